#pragma once
// Value types shared by the optimiser and its objective (the penalty value of
// one evaluation, the box bounds of the variable vector, the per-molecule
// record of one call) and the map between rigid-molecule poses and the
// optimiser's variables.
//
// Variables: six per molecule with `free` set, in molecule order: centre x,
// y, z, then the Euler angles a1, a2, a3. The pose type is the caller's: any
// record with `centre` and `euler`, three floats each.
#include <array>
#include <cmath>
#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "vorn-pack/src/config.hpp"
#include "vorn-pack/src/shared_list.hpp"
#include "vorn-structure/src/model.hpp"
#include "zodi-core/src/constraints.hpp"
#include "zodi-core/src/pbc.hpp"

namespace vorn_pack::gencan_objective {

// Unbounded variables carry these bounds.
inline constexpr float kUnboundedLower = -1e20f;
inline constexpr float kUnboundedUpper = 1e20f;

// One evaluation of the packing penalty: the total f, the overlap measure and
// the constraint-violation measure.
struct PenaltyValue {
  float f = 0.0f;
  float overlap = 0.0f;
  float constraint = 0.0f;
};

// Lower and upper bound of every variable; a pinned variable has equal bounds.
struct Bounds {
  std::vector<float> lower;
  std::vector<float> upper;
};

// One molecule of an optimiser call or evaluation. The copies of one
// structure share their template and constraint lists.
struct MolInfo {
  SharedList<std::size_t> atoms;             // global atom indices, ascending; entry l is template atom l
  SharedList<std::array<float, 3>> template_;  // template coordinates in the molecule's own frame
  SharedList<zodi_core::constraints::ConstraintSpec> constraints;
  SharedList<std::pair<std::size_t, zodi_core::constraints::ConstraintSpec>> atom_constraints;
  std::optional<config::RotBounds> rot_bounds;  // (min, max) of a1, a2, a3
  bool free = false;     // owns six variables in this call
  bool fixed = false;    // a fixed structure's copy: never a variable, but its atoms meet the free ones
  bool movable = false;  // the centre may move
  bool rotate = false;   // the angles may change
};

using Mat3 = std::array<std::array<float, 3>, 3>;

// R(a1, a2, a3), applied to template coordinates as R t (row by column).
inline Mat3 euler_rotation(float a1, float a2, float a3) {
  const float s1 = std::sin(a1), c1 = std::cos(a1);
  const float s2 = std::sin(a2), c2 = std::cos(a2);
  const float s3 = std::sin(a3), c3 = std::cos(a3);
  Mat3 r;
  r[0] = {c1 * c2 - s1 * s2 * c3, c1 * s2 * c3 + s1 * c2, s2 * s3};
  r[1] = {-s1 * c2 * c3 - c1 * s2, c1 * c2 * c3 - s1 * s2, c2 * s3};
  r[2] = {s1 * s3, -c1 * s3, c3};
  return r;
}

// centre + R t.
inline std::array<float, 3> place(const std::array<float, 3>& centre, const Mat3& r, const std::array<float, 3>& t) {
  return {centre[0] + (r[0][0] * t[0] + r[0][1] * t[1] + r[0][2] * t[2]),
          centre[1] + (r[1][0] * t[0] + r[1][1] * t[1] + r[1][2] * t[2]),
          centre[2] + (r[2][0] * t[0] + r[2][1] * t[1] + r[2][2] * t[2])};
}

// The variable vector: centre then angles of every free molecule.
template <class Pose>
std::vector<float> pack_variables(std::span<const Pose> poses, std::span<const MolInfo> molecules) {
  std::vector<float> x;
  x.reserve(6 * molecules.size());
  for (std::size_t j = 0; j < molecules.size(); ++j) {
    if (!molecules[j].free) continue;
    const Pose& p = poses[j];
    for (int k = 0; k < 3; ++k) x.push_back(p.centre[k]);
    for (int k = 0; k < 3; ++k) x.push_back(p.euler[k]);
  }
  return x;
}

// Bounds of the variables: a centre that may not move and angles that may
// not change are pinned at the pose; rotation bounds confine the angles; a
// periodic box confines the centres (as Packmol keeps every free molecule in
// the cell); everything else is unbounded.
template <class Pose>
Bounds build_bounds(std::span<const MolInfo> molecules, std::span<const Pose> poses,
                    const std::optional<zodi_core::pbc::PbcBox>& pbc = std::nullopt) {
  Bounds b;
  b.lower.reserve(6 * molecules.size());
  b.upper.reserve(6 * molecules.size());
  for (std::size_t j = 0; j < molecules.size(); ++j) {
    const MolInfo& m = molecules[j];
    if (!m.free) continue;
    const Pose& p = poses[j];
    for (int k = 0; k < 3; ++k) {
      if (!m.movable) {
        b.lower.push_back(p.centre[k]);
        b.upper.push_back(p.centre[k]);
      } else if (pbc) {
        b.lower.push_back(pbc->min[k]);
        b.upper.push_back(pbc->max[k]);
      } else {
        b.lower.push_back(kUnboundedLower);
        b.upper.push_back(kUnboundedUpper);
      }
    }
    for (int k = 0; k < 3; ++k) {
      if (!m.rotate) {
        b.lower.push_back(p.euler[k]);
        b.upper.push_back(p.euler[k]);
      } else if (m.rot_bounds) {
        b.lower.push_back((*m.rot_bounds)[k][0]);
        b.upper.push_back((*m.rot_bounds)[k][1]);
      } else {
        b.lower.push_back(kUnboundedLower);
        b.upper.push_back(kUnboundedUpper);
      }
    }
  }
  return b;
}

// Writes the free molecules' poses from x and moves their atoms (the flat
// positions, and the atom records unless `atoms` is empty). Stops at the
// first incomplete block of six variables.
template <class Pose>
void update_positions(std::span<const float> x, std::span<Pose> poses, std::span<const MolInfo> molecules,
                      std::span<vorn_structure::model::AtomRecord> atoms,
                      std::span<std::array<float, 3>> positions) {
  std::size_t o = 0;
  for (std::size_t j = 0; j < molecules.size(); ++j) {
    const MolInfo& m = molecules[j];
    if (!m.free) continue;
    if (!(o + 5 < x.size())) return;
    Pose& p = poses[j];
    p.centre = {x[o], x[o + 1], x[o + 2]};
    p.euler = {x[o + 3], x[o + 4], x[o + 5]};
    const Mat3 r = euler_rotation(x[o + 3], x[o + 4], x[o + 5]);
    const std::array<float, 3> c = {x[o], x[o + 1], x[o + 2]};
    for (std::size_t l = 0; l < m.atoms.size(); ++l) {
      const std::size_t a = m.atoms[l];
      const std::array<float, 3> q = place(c, r, m.template_[l]);
      positions[a] = q;
      if (!atoms.empty()) atoms[a].position = q;
    }
    o += 6;
  }
}

// x + alpha * d clipped into the bounds (lower bound first, then upper) over
// the shortest of the four lists; entries of x beyond that are copied.
std::vector<float> project_step(std::span<const float> x, std::span<const float> d, const Bounds& bounds,
                                float alpha);
// The same into a caller's vector (resized to the length of x).
void project_step_into(std::span<const float> x, std::span<const float> d, const Bounds& bounds, float alpha,
                       std::vector<float>& out);

}  // namespace vorn_pack::gencan_objective
