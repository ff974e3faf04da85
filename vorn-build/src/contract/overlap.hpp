#pragma once
// Van der Waals overlaps of a built structure, and the bonded context they
// leave out. A pair overlaps when its centre distance is more than 0.0001
// below the sum of its contact radii times a clash scale. Pairs within three
// bonds never count: bonded (1-2), sharing a bonded neighbour (1-3) and at
// the two ends of a bonded path of three bonds (1-4). Those are the pairs a
// force field excludes from its plain non-bonded terms (an AMBER topology's
// excluded-atom lists hold exactly them), and 1-4 pairs sit inside contact
// distance in correct geometry (a gauche C-C-C-C, an ester's C-O-C=O), so a
// measure that counted them would report overlaps no relaxation can remove
// without bending a correct structure. Pairs four or more bonds apart count
// like any other (the metric is "vdw_overlap_pairs_excluding_1_2_1_3_and_1_4").
//
// Every measure visits every atom pair that can overlap, in ascending (i, j)
// order, through a spatial hash whose cells are wider than the largest
// possible contact distance; atoms with a non-finite coordinate can overlap
// nothing. The results are those of the plain all-pairs loop.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "vorn-build/src/contract/reports.hpp"
#include "vorn-structure/src/model.hpp"
#include "zodi-core/src/spatial_hash_v2.hpp"

namespace vorn_build::contract {

using Vec3f = std::array<float, 3>;
using vorn_structure::AtomRecord;
using vorn_structure::PackOutput;

// Contact radius by element (trimmed, ASCII upper-cased): C 1.70, H 1.20,
// N 1.55, O 1.52, P 1.80, S 1.80, anything else 1.60.
float contact_radius_angstrom(std::string_view element);
inline constexpr float kLargestContactRadius = 1.80f;

// One neighbour list per atom, ascending and without repeats. A bond naming
// an atom outside the structure is left out altogether.
std::vector<std::vector<std::uint64_t>> bond_adjacency(std::size_t atom_count,
                                                       const std::vector<vorn_structure::model::Bond>& bonds);

// The pairs overlaps leave out: two atoms joined by a bonded path of one,
// two or three bonds. Answered from the neighbour lists, so a highly
// connected atom costs no quadratic table.
class ExcludedPairs {
 public:
  ExcludedPairs() = default;
  explicit ExcludedPairs(const std::vector<std::vector<std::uint64_t>>* adjacency) : adjacency_(adjacency) {}
  bool contains(std::uint64_t a, std::uint64_t b) const;
  // Every excluded pair (lower, higher), ascending; for checks.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs() const;

 private:
  const std::vector<std::vector<std::uint64_t>>* adjacency_ = nullptr;
};

struct RelaxTopologyContext {
  std::vector<std::vector<std::uint64_t>> adjacency;
  ExcludedPairs excluded_pairs() const { return ExcludedPairs(&adjacency); }
};
RelaxTopologyContext build_relax_topology_context(std::size_t atom_count,
                                                  const std::vector<vorn_structure::model::Bond>& bonds);

struct OverlapPair {
  std::uint64_t a = 0;  // lower index
  std::uint64_t b = 0;
  float distance = 0.0f;
  float overlap = 0.0f;  // above 0.0001
  bool operator==(const OverlapPair&) const = default;
};

struct OverlapStats {
  std::vector<OverlapPair> pairs;  // filled on request, ascending (a, b)
  std::size_t overlap_pairs = 0;
  float max_overlap = 0.0f;
};

// The overlap statistics of `positions` (the atoms give the elements); empty
// statistics when the two lists differ in length.
OverlapStats collect_overlap_stats(std::span<const AtomRecord> atoms, std::span<const Vec3f> positions,
                                   const ExcludedPairs& excluded, float clash_scale, bool collect_pairs);

// The overlap state of a build, first rule that applies: the relax report
// ("relax"), the solver cleanup's report ("solver_cleanup"), the built
// structure measured at clash scale 0.9 ("final_structure"), else
// "not_evaluated".
OverlapStatusSummary overlap_status_summary(const PackOutput* structure, const std::optional<RelaxReport>& solver_cleanup,
                                            const std::optional<RelaxReport>& relax);

std::vector<Vec3f> positions_of(const std::vector<AtomRecord>& atoms);

// How far atoms moved: per atom index below both counts the distance between
// its two positions; rms over max(after.size(), 1) atoms, largest 0 when none.
struct Displacement {
  float rms = 0.0f;
  float largest = 0.0f;
};
Displacement displacement_between(std::span<const Vec3f> before, std::span<const Vec3f> after);

// Calls visit(i, j) for i < j, in ascending (i, j) order, for every pair of
// atoms with finite positions that may lie closer than `reach` (a superset:
// the caller measures each pair). Nothing for a reach that is not above 0.
template <class F>
void for_each_close_pair(std::span<const Vec3f> p, float reach, F&& visit) {
  if (!(reach > 0.0f) || p.size() < 2) return;
  auto finite = [](const Vec3f& v) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); };
  Vec3f lo{0, 0, 0}, hi{0, 0, 0};
  std::size_t n_finite = 0;
  for (const Vec3f& v : p) {
    if (!finite(v)) continue;
    for (int a = 0; a < 3; ++a) {
      lo[a] = n_finite == 0 ? v[a] : std::min(lo[a], v[a]);
      hi[a] = n_finite == 0 ? v[a] : std::max(hi[a], v[a]);
    }
    ++n_finite;
  }
  // Cells a little wider than the reach, and no more cells than about eight per atom.
  float cell = reach * 1.001f + 0.001f;
  const double volume = (static_cast<double>(hi[0]) - lo[0] + cell) * (static_cast<double>(hi[1]) - lo[1] + cell) *
                        (static_cast<double>(hi[2]) - lo[2] + cell);
  const double sparse_cell = std::cbrt(volume / (8.0 * static_cast<double>(n_finite) + 64.0));
  if (sparse_cell > cell) cell = static_cast<float>(sparse_cell);
  zodi_core::spatial_hash_v2::SpatialHashV2 hash(lo, hi, cell);
  for (std::size_t i = p.size(); i-- > 0;)
    if (finite(p[i])) hash.insert(i, p[i]);
  std::vector<std::size_t> near;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (!finite(p[i])) continue;
    near.clear();
    hash.for_each_neighbor(p[i], [&](std::size_t j) {
      if (j > i) near.push_back(j);
    });
    std::sort(near.begin(), near.end());
    for (std::size_t j : near) visit(i, j);
  }
}

}  // namespace vorn_build::contract
