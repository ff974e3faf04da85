#pragma once
// Build quality check: stretched inter-residue bonds and non-bonded clashes of
// a built polymer, and the report that carries them.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/src/json.hpp"
#include "vorn-pack/src/error.hpp"
#include "vorn-structure/src/model.hpp"

namespace vorn_build::polymer {

using vorn_pack::PackError;
using vorn_pack::PResult;
using vorn_pack::PStatus;
using vorn_structure::PackOutput;

// Non-bonded pairs closer than this are severe clashes.
inline constexpr float kSevereClashAngstrom = 0.8f;
// At most this many clash examples are recorded (and counted).
inline constexpr std::size_t kMaxClashExamples = 8;

// One inter-residue bond whose length the check measures.
struct BuildBondExpectation {
  std::string edge_id;
  std::uint64_t parent_resid = 0;
  std::uint64_t child_resid = 0;
  std::string parent_atom;
  std::string child_atom;
  std::uint64_t parent_atom_index = 0;
  std::uint64_t child_atom_index = 0;
  float expected_distance_angstrom = 0.0f;
  bool operator==(const BuildBondExpectation&) const = default;
};

struct BuildQcContext {
  std::vector<BuildBondExpectation> bond_expectations;
  std::uint64_t inter_residue_bond_count = 0;
  bool terminal_connectivity_consistent = false;
  bool sequence_token_template_consistent = false;
  bool operator==(const BuildQcContext&) const = default;
};

struct BondQcViolation {
  std::string edge_id;
  std::uint64_t parent_resid = 0;
  std::uint64_t child_resid = 0;
  std::string parent_atom;
  std::string child_atom;
  float measured_distance_angstrom = 0.0f;
  float expected_distance_angstrom = 0.0f;
  bool operator==(const BondQcViolation&) const = default;
};

struct ClashQcViolation {
  std::uint64_t atom_a = 0;  // 1-based
  std::uint64_t atom_b = 0;  // 1-based, > atom_a
  float distance_angstrom = 0.0f;
  bool operator==(const ClashQcViolation&) const = default;
};

struct BuildQcReport {
  std::uint64_t inter_residue_bond_count = 0;
  bool terminal_connectivity_consistent = false;
  bool sequence_token_template_consistent = false;
  std::optional<float> min_nonbonded_distance_angstrom;
  std::uint64_t severe_nonbonded_clash_count = 0;  // = number of recorded examples (at most 8)
  std::vector<BondQcViolation> severe_bond_violations;
  std::vector<ClashQcViolation> severe_clash_examples;
  bool operator==(const BuildQcReport&) const = default;
};

// Measures every expected junction bond and every non-bonded pair (pairs in
// the bond list are bonded, whichever way round they are listed). The minimum
// non-bonded distance is exact; the clash examples are the first eight
// clashing pairs in (i, j) order. Non-bonded pairs are found with a cell list,
// so the cost grows with the atom count, not its square.
BuildQcReport recompute_build_qc_report(const PackOutput& output, const BuildQcContext& context);

// Bonded atom pairs, looked up in either order.
class BondLookup {
 public:
  BondLookup(const std::vector<vorn_structure::model::Bond>& bonds, std::size_t atom_count);
  bool bonded(std::size_t i, std::size_t j) const;

 private:
  std::vector<std::size_t> start_;  // CSR of the higher partners of each atom, sorted
  std::vector<std::size_t> partner_;
};

// Points binned into cells at least `cutoff` wide (and not many more cells
// than points). `for_each_near(p, f)` calls f(index) for every binned point in
// the cells around p: all those within `cutoff` of p, and some farther. A
// point outside the binned points' bounds is taken to the nearest cells,
// which still holds every binned point within `cutoff` of it.
class CellGrid {
 public:
  using Vec3 = std::array<float, 3>;
  // Bins positions[i] for every i of `members`, or of all when it is null.
  void build(const std::vector<Vec3>& positions, const std::vector<std::uint32_t>* members, float cutoff);
  template <class F>
  void for_each_near(const Vec3& p, F&& f) const {
    const std::size_t cx = cell(p, 0), cy = cell(p, 1), cz = cell(p, 2);
    for (std::size_t x = cx > 0 ? cx - 1 : 0; x <= std::min(cx + 1, dims_[0] - 1); ++x)
      for (std::size_t y = cy > 0 ? cy - 1 : 0; y <= std::min(cy + 1, dims_[1] - 1); ++y)
        for (std::size_t z = cz > 0 ? cz - 1 : 0; z <= std::min(cz + 1, dims_[2] - 1); ++z) {
          const std::size_t c = (x * dims_[1] + y) * dims_[2] + z;
          for (std::size_t k = start_[c]; k < start_[c + 1]; ++k) f(static_cast<std::size_t>(atoms_[k]));
        }
  }

 private:
  std::size_t cell(const Vec3& p, int a) const {
    const double t = (static_cast<double>(p[a]) - lo_[a]) / size_[a];
    if (!(t > 0.0)) return 0;
    return std::min(static_cast<std::size_t>(t), dims_[a] - 1);
  }
  std::array<std::size_t, 3> dims_{1, 1, 1};
  std::array<double, 3> lo_{}, size_{1.0, 1.0, 1.0};
  std::vector<std::size_t> start_, fill_;
  std::vector<std::uint32_t> atoms_, atom_cell_;
};

// The same check on bare positions, reusing its buffers between calls.
class QcScanner {
 public:
  using Vec3 = std::array<float, 3>;
  QcScanner(const std::vector<vorn_structure::model::Bond>& bonds, std::size_t atom_count);
  BuildQcReport report(const std::vector<Vec3>& positions, const BuildQcContext& context);

 private:
  void scan_brute_force(const std::vector<Vec3>& positions);
  bool scan_cells(const std::vector<Vec3>& positions, float cutoff);
  void note_pair(std::size_t i, std::size_t j, float d);

  std::size_t n_ = 0;
  BondLookup bonds_;
  CellGrid grid_;
  // Scan state.
  std::optional<float> min_;
  std::vector<std::pair<std::size_t, std::size_t>> clash_pairs_;  // the smallest eight, sorted
  std::vector<float> clash_dist_;
  bool found_ = false;
};

// Bond violations of `context`'s expectations at these positions.
std::vector<BondQcViolation> bond_violations(const std::vector<std::array<float, 3>>& positions,
                                             const BuildQcContext& context);
// |b - a| in 32-bit floats, as every distance of the check.
float qc_distance(const std::array<float, 3>& a, const std::array<float, 3>& b);

// Success, or the first bond violation, else the first clash, as an
// invalid-configuration error.
PStatus ensure_build_qc_passes(const BuildQcReport& report);

// Covalent radius in Angstrom by element symbol (trimmed, any case); 0.80
// for elements without an entry.
float covalent_radius_angstrom(std::string_view element);

const vorn_json::RecordDesc<BondQcViolation>& json_record(vorn_json::Tag<BondQcViolation>);
const vorn_json::RecordDesc<ClashQcViolation>& json_record(vorn_json::Tag<ClashQcViolation>);
const vorn_json::RecordDesc<BuildQcReport>& json_record(vorn_json::Tag<BuildQcReport>);

}  // namespace vorn_build::polymer
