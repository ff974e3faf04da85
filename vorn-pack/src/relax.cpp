/*
 * Pushes apart molecules whose atoms overlap, moving each movable molecule rigidly along the
 * summed overlap directions of its atoms. Each sweep builds a fresh AtomGrid over the current
 * atoms. Atoms are filed one by one, so each pair from two different molecules is tested once, and
 * a push is added up per molecule. The loop stops early once the deepest overlap is at most the
 * precision. Each move is scaled by step over the molecule's atom count and clamped to keep the
 * centre inside the box. A move is dropped when the structure constraints reject the shifted
 * atoms. Otherwise positions, atoms[].position and poses[].centre all move by the same shift.
 */
#include "vorn-pack/src/relax.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "support/src/random.hpp"
#include "vorn-pack/src/mol_info.hpp"
#include "vorn-pack/src/spatial_hash.hpp"

namespace vorn_pack::relax {

PStatus relax_overlaps(const config::PackConfig& config, std::span<vorn_structure::model::AtomRecord> atoms,
                       std::span<Vec3> positions, std::span<const atom_params::AtomParams> atom_params,
                       std::span<pack_ops::Pose> poses, std::size_t n_molecules, float radius_scale,
                       std::span<const std::size_t> mol_structure, std::span<const pack_ops::TemplateEntry> templates,
                       const Vec3& box_size, const Vec3& box_origin, const std::optional<zodi_core::pbc::PbcBox>& pbc) {
  const std::uint64_t steps = config.relax_steps.value_or(0);
  const float step = config.relax_step.value_or(0.5f);
  const float max_r = gencan::max_radius_of(atom_params);
  // The negated comparisons also stop on a NaN step or radius, not only on zero or negative ones.
  if (steps == 0 || positions.empty() || !(step > 0.0f) || n_molecules == 0 || !(max_r > 0.0f)) return {};
  const float p = config.precision.value_or(0.01f);
  // For example, radius_scale 1, fbins 1.3 and max_r 1.5 give a cell of 3.9; the floor keeps a
  // zero product from making zero-size cells.
  const float cell = std::fmax(radius_scale * config.fbins.value_or(gencan::kDefaultFbins) * 2.0f * max_r, 0.000001f);

  // Atoms, radius and mobility of every molecule.
  std::vector<std::vector<std::size_t>> members(n_molecules);
  // Atoms outside every molecule keep the value n_molecules, and the pair test skips them.
  std::vector<std::size_t> mol_of(positions.size(), n_molecules);
  for (std::size_t a = 0; a < positions.size(); ++a) {
    // mol_id is one-based, so id 3 maps to molecule 2; an id of 0 or less maps to molecule 0.
    const std::size_t m = static_cast<std::size_t>(std::max(atoms[a].mol_id, 1) - 1);
    if (m < n_molecules) {
      members[m].push_back(a);
      mol_of[a] = m;
    }
  }
  std::vector<float> mol_radius(n_molecules, 0.0f);
  std::vector<std::uint8_t> movable(n_molecules, 1);
  // Molecules past the end of mol_structure keep radius 0 and stay movable.
  for (std::size_t m = 0; m < n_molecules && m < mol_structure.size(); ++m) {
    const std::size_t s = mol_structure[m];
    if (s < templates.size()) mol_radius[m] = templates[s].templ.radius;
    if (s < config.structures.size()) movable[m] = config.structures[s].fixed ? 0 : 1;
  }

  std::vector<Vec3> push(n_molecules);
  std::vector<Vec3> shifted;
  for (std::uint64_t sweep = 0; sweep < steps; ++sweep) {
    // The bounds are taken again each sweep because atoms moved in the sweep before; they are
    // padded by one cell on each side.
    Vec3 lo = positions[0], hi = positions[0];
    for (const Vec3& q : positions)
      for (int k = 0; k < 3; ++k) {
        lo[k] = std::fmin(lo[k], q[k]);
        hi[k] = std::fmax(hi[k], q[k]);
      }
    for (int k = 0; k < 3; ++k) {
      lo[k] -= cell;
      hi[k] += cell;
    }
    spatial_hash::AtomGrid grid(lo, hi, cell, pbc);
    std::fill(push.begin(), push.end(), Vec3{0.0f, 0.0f, 0.0f});
    float deepest = 0.0f;
    // Atom i is tested before it is filed, so only atoms j < i are in the grid and each pair is
    // seen once.
    for (std::size_t i = 0; i < positions.size(); ++i) {
      const std::size_t a = mol_of[i];
      grid.for_each_near(positions[i], [&](std::size_t j, const Vec3& d, float dd) {
        const std::size_t b = mol_of[j];
        if (a >= n_molecules || b >= n_molecules || a == b) return;
        const float s = atom_params[i].radius + atom_params[j].radius;
        // The negated test also skips a NaN distance.
        if (!(dd < s * s)) return;
        const float len = std::sqrt(dd);
        const float ov = s - len;
        // The deepest overlap counts even when both molecules are fixed, so such a pair can keep
        // the loop running to the last sweep.
        deepest = std::fmax(deepest, ov);
        Vec3 n;
        if (len > 0.000001f) {
          n = {d[0] / len, d[1] / len, d[2] / len};
        } else {
          // Coincident atoms get a direction derived from their two indices, so the same pair is
          // pushed the same way every time.
          n = vorn_support::rng::mmix_pair_direction(static_cast<std::uint64_t>(i), static_cast<std::uint64_t>(j));
        }
        // d is p_i - p_j, so n points from j to i, and a moves along +n while b moves along -n.
        // For example, radii 1 and 1 at distance 1.5 give ov 0.5, so each side gets 0.25, or the
        // movable side gets the whole 0.5.
        if (movable[a] && movable[b]) {
          for (int k = 0; k < 3; ++k) {
            push[a][k] += n[k] * (ov / 2.0f);
            push[b][k] -= n[k] * (ov / 2.0f);
          }
        } else if (movable[a]) {
          for (int k = 0; k < 3; ++k) push[a][k] += n[k] * ov;
        } else if (movable[b]) {
          for (int k = 0; k < 3; ++k) push[b][k] -= n[k] * ov;
        }
      });
      grid.insert(i, positions[i]);
    }
    // The check runs before any move, so the last measured state is the one that is kept.
    if (deepest <= p) break;

    for (std::size_t m = 0; m < n_molecules; ++m) {
      if (!movable[m]) continue;
      // For example, a summed push of 2.0 over 4 atoms with step 0.5 moves the centre by 0.25.
      const float k = static_cast<float>(std::max<std::size_t>(members[m].size(), 1));
      Vec3 t;
      for (int c = 0; c < 3; ++c) t[c] = push[m][c] * step / k;
      if (!(std::sqrt(t[0] * t[0] + t[1] * t[1] + t[2] * t[2]) > 0.000001f)) continue;
      const Vec3 old = poses[m].centre;
      Vec3 centre;
      for (int c = 0; c < 3; ++c) {
        centre[c] = old[c] + t[c];
        const float r = mol_radius[m];
        // The clamp is applied only when the box is wider than the molecule's diameter on that
        // axis; otherwise its range would be empty.
        if (box_size[c] > 2.0f * r)
          centre[c] = std::clamp(centre[c], box_origin[c] + r, box_origin[c] + box_size[c] - r);
      }
      // The shift is taken again after clamping, and it is zero when the centre already sits on
      // the clamp bound.
      const Vec3 shift{centre[0] - old[0], centre[1] - old[1], centre[2] - old[2]};
      if (!(std::sqrt(shift[0] * shift[0] + shift[1] * shift[1] + shift[2] * shift[2]) > 0.000001f)) continue;
      shifted.clear();
      for (const std::size_t a : members[m])
        shifted.push_back({positions[a][0] + shift[0], positions[a][1] + shift[1], positions[a][2] + shift[2]});
      // An index past the end of config.structures marks the molecule as having no constraints, so
      // it is always accepted.
      const std::size_t s = m < mol_structure.size() ? mol_structure[m] : config.structures.size();
      const bool ok = s >= config.structures.size() ||
                      pack_ops::satisfies_structure_constraints(shifted, config.structures[s], pbc);
      if (!ok) continue;
      for (std::size_t q = 0; q < members[m].size(); ++q) {
        positions[members[m][q]] = shifted[q];
        atoms[members[m][q]].position = shifted[q];
      }
      for (int c = 0; c < 3; ++c) poses[m].centre[c] += shift[c];
    }
  }
  return {};
}

}  // namespace vorn_pack::relax
