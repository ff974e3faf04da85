/*
 * Checks built coordinates before the PDB is written. In the build, non_finite_position runs
 * before fit_into_pdb_columns, which relies on every coordinate being finite.
 */
#include "vorn-build/src/polymer/coordinate_bounds.hpp"

#include <cmath>
#include <cstdio>

#include "support/src/number_text.hpp"

namespace vorn_build::polymer {

namespace {

constexpr float kPdbLowest = -999.999f;
constexpr float kPdbHighest = 9999.999f;

}  // namespace

std::optional<std::string> non_finite_position(const vorn_structure::PackOutput& structure) {
  for (std::size_t i = 0; i < structure.atoms.size(); ++i) {
    const auto& a = structure.atoms[i];
    const auto& p = a.position;
    if (std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2])) continue;
    namespace num = vorn_support::num;
    // Atoms are reported one-based, so index 11 reads "atom 12".
    return "atom " + std::to_string(i + 1) + " (" + a.name + ") has a non-finite position (" + num::display(p[0]) +
           ", " + num::display(p[1]) + ", " + num::display(p[2]) + ")";
  }
  return std::nullopt;
}

std::optional<std::string> fit_into_pdb_columns(vorn_structure::PackOutput& structure, std::size_t residue_count) {
  auto& atoms = structure.atoms;
  if (atoms.empty()) return std::nullopt;
  float lo[3], hi[3];
  // The bounds are seeded from the first atom rather than from infinities; fmin and fmax would
  // skip a NaN operand, so this step assumes finite positions.
  for (int k = 0; k < 3; ++k) lo[k] = hi[k] = atoms.front().position[k];
  for (const auto& a : atoms)
    for (int k = 0; k < 3; ++k) {
      lo[k] = std::fmin(lo[k], a.position[k]);
      hi[k] = std::fmax(hi[k], a.position[k]);
    }
  bool inside = true;
  // Example: x running from -1500 to 2000 fails this test. Its extent of 3500 still fits, so the
  // chain is shifted to 0..3500 instead of being refused.
  for (int k = 0; k < 3; ++k) inside = inside && lo[k] >= kPdbLowest && hi[k] <= kPdbHighest;
  if (inside) return std::nullopt;
  static const char kAxis[3] = {'x', 'y', 'z'};
  for (int k = 0; k < 3; ++k) {
    // In double: the extent of far-apart float coordinates must not round below the limit.
    const double extent = static_cast<double>(hi[k]) - static_cast<double>(lo[k]);
    // An extent exactly at the limit is accepted, since after the shift its maximum equals
    // kPdbHighest.
    if (extent <= static_cast<double>(kPdbColumnExtent)) continue;
    char text[64];
    std::snprintf(text, sizeof text, "%.3f", extent);
    return "a chain of " + std::to_string(residue_count) + " residues spans " + text + " A along " + kAxis[k] +
           "; PDB coordinate columns hold at most 9999.999 A (-999.999 to 9999.999): build a shorter chain or a "
           "non-extended conformation";
  }
  // Subtracting the lower corner puts each axis in [0, extent]. A refusal returns before this,
  // leaving the atoms unmoved.
  for (auto& a : atoms)
    for (int k = 0; k < 3; ++k) a.position[k] -= lo[k];
  return std::nullopt;
}

}  // namespace vorn_build::polymer
