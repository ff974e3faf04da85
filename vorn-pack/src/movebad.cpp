#include "vorn-pack/src/movebad.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "vorn-pack/src/self_image.hpp"
#include "vorn-pack/src/state.hpp"

namespace vorn_pack::movebad {

namespace {

std::size_t molecule_of(const vorn_structure::model::AtomRecord& a) {
  return static_cast<std::size_t>(std::max(a.mol_id, 1) - 1);
}

bool has_constraints(const config::StructureSpec& s) {
  return !s.constraints.empty() || !s.atom_constraints.empty();
}

// A molecule of this many atoms or more is moved as a chain (several tries).
constexpr std::size_t kChainAtoms = 16;
constexpr std::size_t kChainTries = 256;

}  // namespace

MovebadIndex build_movebad_index(std::span<const vorn_structure::model::AtomRecord> atoms,
                                 std::span<const std::size_t> mol_structure, std::size_t n_structures) {
  MovebadIndex idx;
  idx.molecules_by_spec.resize(n_structures);
  for (std::size_t i = 0; i < mol_structure.size(); ++i)
    if (mol_structure[i] < n_structures)
      idx.molecules_by_spec[mol_structure[i]].push_back(static_cast<std::int32_t>(i + 1));
  idx.atoms_by_molecule = gencan::group_atoms_by_molecule(atoms, mol_structure.size());
  return idx;
}

PStatus run_movebad_pass(MovebadState& st, std::optional<std::size_t> subset) {
  const config::PackConfig& cfg = st.config;
  const float movefrac = cfg.movefrac.value_or(0.05f);
  const float p = cfg.precision.value_or(0.01f);
  if (movefrac <= 0.0f) return {};
  const std::size_t n_atoms = st.positions.size();
  const std::size_t n_mol = st.index.atoms_by_molecule.count();

  // Random region for movebadrandom.
  Vec3 low, high;
  if (cfg.sidemax) {
    for (int k = 0; k < 3; ++k) {
      const float c = st.box_origin[k] + st.box_size[k] / 2.0f;
      low[k] = c - *cfg.sidemax;
      high[k] = c + *cfg.sidemax;
    }
  } else if (n_atoms > 0) {
    float rmax = 0.0f;
    for (const auto& ap : st.atom_params) rmax = std::fmax(rmax, ap.radius);
    low = high = st.positions[0];
    for (const Vec3& q : st.positions)
      for (int k = 0; k < 3; ++k) {
        low[k] = std::fmin(low[k], q[k]);
        high[k] = std::fmax(high[k], q[k]);
      }
    for (int k = 0; k < 3; ++k) {
      low[k] -= 1.1f * rmax;
      high[k] += 1.1f * rmax;
    }
  } else {
    for (int k = 0; k < 3; ++k) {
      low[k] = st.box_origin[k];
      high[k] = st.box_origin[k] + st.box_size[k];
    }
  }

  // Half the periodic box's edges (infinite without one): two atoms of one
  // copy are in contact as the objective and the overlap check count it,
  // through an image of the copy other than their direct difference.
  constexpr float kInf = std::numeric_limits<float>::infinity();
  Vec3 half{kInf, kInf, kInf};
  if (st.pbc)
    for (int k = 0; k < 3; ++k) half[k] = 0.5f * st.pbc->length[k];

  // Overlap depth per atom (difference of squares), each pair once.
  std::vector<float> depth(n_atoms, 0.0f);
  auto visit_pairs = [&](std::size_t i, const std::vector<std::uint8_t>* marked) {
    const std::int32_t mi = st.atoms[i].mol_id;
    const float ri = st.atom_params[i].radius;
    const Vec3& pi = st.positions[i];
    st.grid.for_each_near(pi, [&](std::size_t j, const Vec3& dv, float dd) {
      if (j <= i || j >= n_atoms) return;
      if (marked && !(*marked)[j]) return;
      if (st.atoms[j].mol_id == mi) {
        const Vec3& pj = st.positions[j];
        if (!st.pbc || !through_image({pi[0] - pj[0], pi[1] - pj[1], pi[2] - pj[2]}, dv, half)) return;
      }
      const float s = ri + st.atom_params[j].radius;
      const float s2 = s * s;
      if (s2 > dd) {
        const float d = s2 - dd;
        depth[i] = std::fmax(depth[i], d);
        depth[j] = std::fmax(depth[j], d);
      }
    });
  };
  if (!subset) {
    for (std::size_t i = 0; i < n_atoms; ++i) visit_pairs(i, nullptr);
  } else {
    std::vector<std::uint8_t> marked(n_atoms, 0);
    std::vector<std::size_t> listed;
    // The structure's copies and the fixed molecules, which are obstacles to
    // them in every pass.
    for (std::size_t m = 0; m < n_mol; ++m) {
      const std::size_t s = st.mol_structure[m];
      if (s != *subset && !(s < cfg.structures.size() && cfg.structures[s].fixed)) continue;
      for (const std::size_t a : st.index.atoms_by_molecule.of(m)) {
        marked[a] = 1;
        listed.push_back(a);
      }
    }
    std::sort(listed.begin(), listed.end());
    for (const std::size_t i : listed) visit_pairs(i, &marked);
  }

  // Constraint violation per atom.
  std::vector<float> viol(n_atoms, 0.0f);
  for (std::size_t m = 0; m < n_mol; ++m) {
    const std::size_t s = st.mol_structure[m];
    if (s >= cfg.structures.size()) continue;
    if (subset && s != *subset) continue;
    const config::StructureSpec& spec = cfg.structures[s];
    if (!has_constraints(spec)) continue;
    const auto& list = st.index.atoms_by_molecule.of(m);
    for (std::size_t k = 0; k < list.size(); ++k) viol[list[k]] = pack_ops::constraint_violation(spec, k + 1, st.positions[list[k]]);
  }

  // Per molecule maxima, and sums (of squared depths and of violations).
  std::vector<float> ov(n_mol, 0.0f), vi(n_mol, 0.0f), sov(n_mol, 0.0f), svi(n_mol, 0.0f);
  for (std::size_t a = 0; a < n_atoms; ++a) {
    const std::size_t m = molecule_of(st.atoms[a]);
    if (m >= n_mol) continue;
    ov[m] = std::fmax(ov[m], depth[a]);
    vi[m] = std::fmax(vi[m], viol[a]);
    sov[m] += depth[a] * depth[a];
    svi[m] += viol[a];
  }

  // Copies that reach across half the periodic box are measured against
  // their own images too, on a grid of their own (made once per pass).
  std::optional<spatial_hash::AtomGrid> own_grid;
  auto own_image_reach = [&](const pack_ops::TemplateEntry& entry) -> float {
    if (!st.pbc || !may_meet_own_image(entry.templ.diameter, half)) return 0.0f;
    float r = 0.0f;
    for (const auto& ap : entry.atom_params) r = std::fmax(r, ap.radius);
    return 2.0f * r;
  };

  // Overlap (as the objective counts it, with the other molecules on the
  // grid; in a pass over one structure only its copies and the fixed
  // molecules; and with its own images when it reaches them) and constraint
  // violation of molecule m of structure t placed at `at`; a score that
  // reaches `bound` may be left incomplete (it loses to the best try anyway).
  auto trial_score = [&](std::size_t m, std::size_t t, std::span<const Vec3> at,
                         const pack_ops::TemplateEntry& entry, float own_reach, float bound) {
    const std::int32_t self = static_cast<std::int32_t>(m + 1);
    const config::StructureSpec& spec = cfg.structures[t];
    float score = 0.0f;
    for (std::size_t k = 0; k < at.size(); ++k) {
      const float rk = entry.atom_params[k].radius;
      st.grid.for_each_near(at[k], [&](std::size_t j, const Vec3&, float dd) {
        if (j >= n_atoms) return;
        const std::int32_t mj = st.atoms[j].mol_id;
        if (mj == self) return;
        if (subset) {
          const std::size_t sj = st.mol_structure[static_cast<std::size_t>(std::max(mj, 1) - 1)];
          if (sj != *subset && !(sj < cfg.structures.size() && cfg.structures[sj].fixed)) return;
        }
        const float s = rk + st.atom_params[j].radius;
        const float d = s * s - dd;
        if (d > 0.0f) score += d * d;
      });
      if (has_constraints(spec)) score += pack_ops::constraint_violation(spec, k + 1, at[k]);
    }
    // The copy against its own images last, and only as far as the try can
    // still beat `bound`: no term is negative.
    if (own_reach > 0.0f && score < bound) {
      if (!own_grid || own_grid->hash().cell_size() < own_reach)
        own_grid.emplace(st.pbc->min, st.pbc->max, own_reach, st.pbc);
      spatial_hash::for_each_own_image_pair(at, own_reach, *own_grid, [&](std::size_t k, std::size_t l, float dd) {
        const float s = entry.atom_params[k].radius + entry.atom_params[l].radius;
        const float d = s * s - dd;
        if (d > 0.0f) score += d * d;
        return !(score < bound);
      });
    }
    return score;
  };
  // Tries per moved molecule: one for a small molecule, which the optimiser
  // frees wherever it lands; several for a chain. A copy whose atoms are
  // held (a lipid's head above one plane, its tail below another) takes one
  // as well: its turn is the good copy's, in which those atoms are where
  // they belong, while a fresh turn that lies better among the neighbours
  // breaks them, and the optimiser spends many loops turning it back.
  auto tries_of = [](const pack_ops::TemplateEntry& e, const config::StructureSpec& spec) -> std::size_t {
    return e.templ.atoms.size() >= kChainAtoms && spec.atom_constraints.empty() ? kChainTries : 1;
  };

  std::vector<Vec3> trial, spare;
  for (std::size_t t = 0; t < cfg.structures.size(); ++t) {
    if (subset && t != *subset) continue;
    const config::StructureSpec& spec = cfg.structures[t];
    const auto& members = st.index.molecules_by_spec[t];
    if (spec.fixed || members.empty()) continue;

    struct Scored {
      std::int32_t mol;
      float score;
    };
    // A chain is as bad as all its atoms together: one bead deep in a
    // neighbour the optimiser frees, a chain lying along another it does not.
    const bool chain = st.templates[t].templ.atoms.size() >= kChainAtoms;
    std::vector<Scored> scored;
    scored.reserve(members.size());
    std::size_t nbad = 0;
    for (const std::int32_t mol : members) {
      const std::size_t m = static_cast<std::size_t>(mol - 1);
      const bool bad = ov[m] > p || vi[m] > p;
      if (bad) ++nbad;
      scored.push_back({mol, bad ? (chain ? sov[m] + svi[m] : ov[m] + vi[m]) : 0.0f});
    }
    if (nbad == 0) continue;
    const std::size_t nmem = members.size();
    const float frac = std::fmin(movefrac, static_cast<float>(nbad) / static_cast<float>(nmem));
    const std::size_t cap = std::max<std::size_t>(static_cast<std::size_t>(std::floor(frac * static_cast<float>(nmem))), 1);
    const std::size_t n_move = std::min({std::max<std::size_t>(st.templates[t].maxmove, 1), cap, nmem});
    std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) { return a.score < b.score; });

    const pack_ops::TemplateEntry& entry = st.templates[t];
    const std::size_t tries = tries_of(entry, spec);
    const float own_reach = tries > 1 ? own_image_reach(entry) : 0.0f;
    for (std::size_t q = nmem - n_move; q < nmem; ++q) {
      const std::size_t m = static_cast<std::size_t>(scored[q].mol - 1);
      const auto& atoms_m = st.index.atoms_by_molecule.of(m);
      if (atoms_m.empty()) continue;
      const std::size_t j = static_cast<std::size_t>(st.rng.below_u64(std::min(cap, nmem)));
      const pack_ops::Pose ref = st.poses[static_cast<std::size_t>(scored[j].mol - 1)];
      if (atoms_m.size() != entry.templ.atoms.size())
        return Err(PackError::PlacementFailed("movebad atom mapping mismatch for target molecule"));
      const float step = std::fmax(0.3f * entry.templ.diameter, 0.001f);
      if (cfg.max_attempts && *cfg.max_attempts == 0) return Err(PackError::PlacementFailed("movebad failed to re-place"));

      // The first try takes the good copy's turn beside it; the others a
      // fresh turn beside a good copy drawn again. A long chain beside a
      // parallel copy of itself lands on it along its whole length, so the
      // try of least overlap and violation is kept.
      Vec3 euler = spec.rotate ? ref.euler : Vec3{0.0f, 0.0f, 0.0f};
      Vec3 centre;
      for (int k = 0; k < 3; ++k)
        centre[k] = cfg.movebadrandom ? st.rng.uniform_f32(low[k], high[k])
                                      : ref.centre[k] + st.rng.uniform_f32(-step, step);
      const pack_ops::Quaternion rot = pack_ops::Quaternion::from_packmol_euler(euler[0], euler[1], euler[2]);
      pack_ops::transform_positions_into(entry.templ, rot, centre, trial);
      if (tries > 1) {
        float best = trial_score(m, t, trial, entry, own_reach, std::numeric_limits<float>::infinity());
        for (std::size_t k2 = 1; k2 < tries && best > 0.0f; ++k2) {
          const pack_ops::Pose other = st.poses[static_cast<std::size_t>(
              scored[static_cast<std::size_t>(st.rng.below_u64(std::min(cap, nmem)))].mol - 1)];
          const pack_ops::Turn turn = pack_ops::draw_turn(spec, st.rng);
          Vec3 c2;
          for (int k = 0; k < 3; ++k)
            c2[k] = cfg.movebadrandom ? st.rng.uniform_f32(low[k], high[k])
                                      : other.centre[k] + st.rng.uniform_f32(-step, step);
          pack_ops::transform_positions_into(entry.templ, turn.q, c2, spare);
          const float score = trial_score(m, t, spare, entry, own_reach, best);
          if (score < best) {
            best = score;
            std::swap(trial, spare);
            euler = turn.euler();
            centre = c2;
          }
        }
      }
      const bool sat = pack_ops::satisfies_structure_constraints(trial, spec, st.pbc);

      for (std::size_t k = 0; k < atoms_m.size(); ++k) {
        const std::size_t a = atoms_m[k];
        st.positions[a] = trial[k];
        st.atoms[a].position = trial[k];
        st.atom_params[a] = entry.atom_params[k];
        st.grid.move(a, trial[k]);
      }
      st.poses[m] = pack_ops::Pose{centre, euler};

      if (!sat && has_constraints(spec)) {
        config::PackConfig quick = cfg;
        quick.gencan_maxit = std::min<std::uint64_t>(std::max<std::uint64_t>(cfg.gencan_maxit.value_or(8), 1), 8);
        auto repaired = gencan::optimize_gencan<pack_ops::Pose>(
            quick, st.atoms, st.positions, st.atom_params, st.poses, st.mol_structure, st.template_atoms, st.pbc,
            false, t, m, streaming::StreamEmitter(false));
        if (!repaired) return Err(std::move(repaired.error()));
        trial.clear();
        for (const std::size_t a : atoms_m) trial.push_back(st.positions[a]);
        if (!pack_ops::satisfies_structure_constraints(trial, spec, st.pbc)) {
          auto again = gencan::optimize_gencan<pack_ops::Pose>(cfg, st.atoms, st.positions, st.atom_params, st.poses,
                                                               st.mol_structure, st.template_atoms, st.pbc, false, t,
                                                               m, streaming::StreamEmitter(false));
          if (!again) return Err(std::move(again.error()));
        }
      }
    }
  }
  return {};
}

}  // namespace vorn_pack::movebad
