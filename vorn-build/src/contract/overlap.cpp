/*
 * Measures non-bonded contact overlaps of a structure. Bonds become sorted neighbour lists, an
 * ExcludedPairs view over those lists answers whether two atoms are within three bonds, and
 * collect_overlap_stats scores the candidate pairs from for_each_close_pair against per-element
 * radii times the clash scale, skipping excluded pairs. The topology context owns the lists, so an
 * ExcludedPairs it hands out must not outlive it.
 */
#include "vorn-build/src/contract/overlap.hpp"

#include "support/src/text.hpp"

namespace vorn_build::contract {

float contact_radius_angstrom(std::string_view element) {
  // Whitespace and case are ignored, so " c " and "C" both give 1.70; an empty or unknown symbol
  // falls to 1.60.
  const std::string e = vorn_support::to_ascii_upper(vorn_support::trim(element));
  if (e == "C") return 1.70f;
  if (e == "H") return 1.20f;
  if (e == "N") return 1.55f;
  if (e == "O") return 1.52f;
  if (e == "P" || e == "S") return 1.80f;
  return 1.60f;
}

std::vector<std::vector<std::uint64_t>> bond_adjacency(std::size_t atom_count,
                                                       const std::vector<vorn_structure::model::Bond>& bonds) {
  std::vector<std::vector<std::uint64_t>> adj(atom_count);
  for (const auto& [a, b] : bonds) {
    // Skipping a bond with an out-of-range end keeps every index into adj valid; its in-range end
    // gains no neighbour from it either.
    if (a >= atom_count || b >= atom_count) continue;
    adj[a].push_back(b);
    adj[b].push_back(a);
  }
  for (auto& list : adj) {
    // Sorting is what lets ExcludedPairs use binary_search, and dropping repeats keeps a
    // duplicated bond from listing a neighbour twice.
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }
  return adj;
}

bool ExcludedPairs::contains(std::uint64_t a, std::uint64_t b) const {
  // An atom is never excluded from itself, and indices beyond the lists, or a default-built
  // object, exclude nothing.
  if (adjacency_ == nullptr || a >= adjacency_->size() || b >= adjacency_->size() || a == b) return false;
  const auto& adj = *adjacency_;
  const auto& na = adj[a];
  const auto& nb = adj[b];
  if (std::binary_search(na.begin(), na.end(), b)) return true;
  // One atom between them (a common neighbour) or two (a neighbour of a
  // bonded to a neighbour of b).
  for (std::uint64_t x : na) {
    // x neighbours a, so finding it among b's neighbours means a-x-b, a 1-3 pair; otherwise each
    // neighbour y of b is tried in x's list for a-x-y-b.
    if (std::binary_search(nb.begin(), nb.end(), x)) return true;
    const auto& nx = adj[x];
    for (std::uint64_t y : nb)
      if (std::binary_search(nx.begin(), nx.end(), y)) return true;
  }
  return false;
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> ExcludedPairs::pairs() const {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  if (adjacency_ == nullptr) return out;
  const auto& adj = *adjacency_;
  auto add = [&out](std::uint64_t i, std::uint64_t j) {
    // Walks can come back to a (a-x-a), so the self pair is dropped; storing (min, max) lets sort
    // and unique merge a pair found from both ends.
    if (i != j) out.emplace_back(std::min(i, j), std::max(i, j));
  };
  // Every path a-x, a-x-y and a-x-y-z from each atom a.
  for (std::uint64_t a = 0; a < adj.size(); ++a)
    for (std::uint64_t x : adj[a]) {
      add(a, x);
      for (std::uint64_t y : adj[x]) {
        add(a, y);
        for (std::uint64_t z : adj[y]) add(a, z);
      }
    }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

RelaxTopologyContext build_relax_topology_context(std::size_t atom_count,
                                                  const std::vector<vorn_structure::model::Bond>& bonds) {
  return RelaxTopologyContext{bond_adjacency(atom_count, bonds)};
}

OverlapStats collect_overlap_stats(std::span<const AtomRecord> atoms, std::span<const Vec3f> positions,
                                   const ExcludedPairs& excluded, float clash_scale, bool collect_pairs) {
  OverlapStats s;
  if (atoms.size() != positions.size()) return s;
  std::vector<float> radius(atoms.size());
  for (std::size_t i = 0; i < atoms.size(); ++i) radius[i] = contact_radius_angstrom(atoms[i].element);
  // The reach assumes the largest radius on both atoms, so no pair that could overlap at this
  // scale is left out: at 0.9 it is 3.24, no smaller than any radius sum times 0.9.
  for_each_close_pair(positions, 2.0f * kLargestContactRadius * clash_scale, [&](std::size_t i, std::size_t j) {
    const Vec3f& p = positions[i];
    const Vec3f& q = positions[j];
    const float dx = p[0] - q[0], dy = p[1] - q[1], dz = p[2] - q[2];
    const float distance = std::sqrt(dx * dx + dy * dy + dz * dz);
    // At scale 0.9 a C and an O (1.70 + 1.52 = 3.22, scaled 2.898) lying 2.5 apart overlap by
    // 0.398; a NaN result fails the >= test and becomes 0.
    float overlap = (radius[i] + radius[j]) * clash_scale - distance;
    if (!(overlap >= 0.0f)) overlap = 0.0f;
    // The bonded context is looked up only for the few pairs that overlap.
    if (!(overlap > 0.0001f) || excluded.contains(i, j)) return;
    ++s.overlap_pairs;
    s.max_overlap = std::max(s.max_overlap, overlap);
    if (collect_pairs) s.pairs.push_back(OverlapPair{i, j, distance, overlap});
  });
  return s;
}

std::vector<Vec3f> positions_of(const std::vector<AtomRecord>& atoms) {
  std::vector<Vec3f> p;
  p.reserve(atoms.size());
  for (const AtomRecord& a : atoms) p.push_back(a.position);
  return p;
}

Displacement displacement_between(std::span<const Vec3f> before, std::span<const Vec3f> after) {
  const std::size_t n = std::min(before.size(), after.size());
  double sum = 0.0;
  Displacement d;
  for (std::size_t i = 0; i < n; ++i) {
    const float dx = after[i][0] - before[i][0], dy = after[i][1] - before[i][1], dz = after[i][2] - before[i][2];
    const float r = std::sqrt(dx * dx + dy * dy + dz * dz);
    sum += static_cast<double>(r) * r;
    d.largest = std::max(d.largest, r);
  }
  // The mean is over after.size(), with 1 as a floor, so an empty set gives rms 0 rather than a
  // division by zero.
  d.rms = static_cast<float>(std::sqrt(sum / static_cast<double>(std::max<std::size_t>(after.size(), 1))));
  return d;
}

OverlapStatusSummary overlap_status_summary(const PackOutput* structure, const std::optional<RelaxReport>& solver_cleanup,
                                            const std::optional<RelaxReport>& relax) {
  std::optional<MeasuredOverlap> measured;
  // Measured here only when neither report exists; the context is local, and its excluded pairs
  // are used before it goes out of scope.
  if (!relax && !solver_cleanup && structure != nullptr) {
    const RelaxTopologyContext ctx = build_relax_topology_context(structure->atoms.size(), structure->bonds);
    const std::vector<Vec3f> p = positions_of(structure->atoms);
    const OverlapStats s = collect_overlap_stats(structure->atoms, p, ctx.excluded_pairs(), 0.9f, false);
    measured = MeasuredOverlap{s.overlap_pairs, s.max_overlap};
  }
  return overlap_status_summary(relax, solver_cleanup, measured);
}

}  // namespace vorn_build::contract
