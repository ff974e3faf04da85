/*
 * Checks a built structure for stretched junction bonds and non-bonded clashes. BondLookup stores
 * each bond once, under its lower atom, so QcScanner can skip bonded pairs. CellGrid bins
 * positions so that a scan compares only points in neighbouring cells. QcScanner::report first
 * measures the expected bonds, then scans non-bonded pairs with a cutoff that doubles until a pair
 * turns up; it compares every pair instead when coordinates are not finite or the cutoff
 * overflows. The scan state (minimum, sorted clash examples, found flag) is reset at the start of
 * every report, so one scanner can serve many position sets of the same atom count.
 */
#include "vorn-build/src/polymer/qc.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "support/src/text.hpp"

namespace vorn_build::polymer {

namespace {

using Vec3 = QcScanner::Vec3;

// Plain float arithmetic: a NaN or infinite coordinate makes the result NaN or infinite, and the
// callers test for that.
float distance(const Vec3& a, const Vec3& b) {
  const float dx = b[0] - a[0], dy = b[1] - a[1], dz = b[2] - a[2];
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// Three decimals for error messages, e.g. 1.23456 gives "1.235"; 64 bytes holds any float printed
// this way.
std::string fixed3(float v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", static_cast<double>(v));
  return buf;
}

// Cutoff of the first cell scan: every molecule with an angle has non-bonded
// pairs (1-3 neighbours) closer than this, so one scan usually settles the
// minimum.
constexpr float kFirstCutoff = 2.5f;
// Caps the grid at this many cells per binned point plus 64, so sparse, spread-out inputs do not
// allocate huge empty grids.
constexpr std::size_t kMaxCellsPerAtom = 4;

}  // namespace

// Compressed row layout: start_[i]..start_[i+1] indexes the partners of atom i that have a higher
// index. Self-bonds and bonds touching an index at or past n are dropped. Duplicate bonds are
// kept, which binary search tolerates. Example with n = 3 and bonds (2,0),(0,1): both count under
// atom 0, giving start_ = [0,2,2,2] and, after sorting, partner_ = [1,2].
BondLookup::BondLookup(const std::vector<vorn_structure::model::Bond>& bonds, std::size_t n) {
  start_.assign(n + 1, 0);
  for (const auto& [a, b] : bonds) {
    const auto lo = std::min(a, b), hi = std::max(a, b);
    // Counts go into start_[lo + 1] so the prefix sum below turns them into row starts.
    if (lo != hi && hi < n) ++start_[lo + 1];
  }
  for (std::size_t i = 0; i < n; ++i) start_[i + 1] += start_[i];
  partner_.resize(start_[n]);
  // Each atom's next free slot, beginning at its row start.
  std::vector<std::size_t> fill(start_.begin(), start_.end() - 1);
  for (const auto& [a, b] : bonds) {
    const auto lo = std::min(a, b), hi = std::max(a, b);
    if (lo != hi && hi < n) partner_[fill[lo]++] = hi;
  }
  // Sorted rows let bonded() use binary search.
  for (std::size_t i = 0; i < n; ++i)
    std::sort(partner_.begin() + static_cast<std::ptrdiff_t>(start_[i]),
              partner_.begin() + static_cast<std::ptrdiff_t>(start_[i + 1]));
}

// Puts the lower index first, because the constructor stored each pair under its lower atom.
bool BondLookup::bonded(std::size_t i, std::size_t j) const {
  if (j < i) std::swap(i, j);
  // A j at or past the atom count was never stored, so it is reported unbonded without reading
  // past start_.
  if (j + 1 >= start_.size()) return false;
  return std::binary_search(partner_.begin() + static_cast<std::ptrdiff_t>(start_[i]),
                            partner_.begin() + static_cast<std::ptrdiff_t>(start_[i + 1]), j);
}

// Bins the chosen points inside their bounding box, then counts points per cell and prefix-sums
// the counts into start_. After that, atoms_[start_[c]..start_[c+1]] lists the position indices in
// cell c. With no points, the box collapses to the origin and one cell.
void CellGrid::build(const std::vector<Vec3>& p, const std::vector<std::uint32_t>* members, float cutoff) {
  const std::size_t count = members ? members->size() : p.size();
  const auto at = [&](std::size_t k) -> const Vec3& { return p[members ? (*members)[k] : k]; };
  Vec3 lo{0.0f, 0.0f, 0.0f}, hi{0.0f, 0.0f, 0.0f};
  if (count > 0) lo = hi = at(0);
  for (std::size_t k = 0; k < count; ++k)
    for (int a = 0; a < 3; ++a) {
      lo[a] = std::min(lo[a], at(k)[a]);
      hi[a] = std::max(hi[a], at(k)[a]);
    }
  // Cells at least `cutoff` wide (slightly more, so rounding in the cell
  // index never separates two points closer than the cutoff by two cells).
  const double width = static_cast<double>(cutoff) * 1.001 + 1e-6;
  const double max_cells = static_cast<double>(kMaxCellsPerAtom * count + 64);
  double total = 1.0;
  for (int a = 0; a < 3; ++a) {
    const double extent = static_cast<double>(hi[a]) - static_cast<double>(lo[a]);
    // At least one cell per axis, so a flat or single-point set still has a cell.
    dims_[a] = static_cast<std::size_t>(std::max(1.0, std::floor(extent / width)));
    total *= static_cast<double>(dims_[a]);
  }
  // Example: 10 points with extents of 100 on each axis at cutoff 2.5 give floor(100 / 2.5025) =
  // 39 cells per axis, 59319 in all, against 104 allowed. cbrt(59319 / 104) is about 8.29, so each
  // axis gets 4 cells, 64 in all.
  if (total > max_cells) {
    const double shrink = std::cbrt(total / max_cells);
    for (int a = 0; a < 3; ++a)
      dims_[a] = std::max<std::size_t>(1, static_cast<std::size_t>(static_cast<double>(dims_[a]) / shrink));
  }
  for (int a = 0; a < 3; ++a) {
    lo_[a] = lo[a];
    const double extent = static_cast<double>(hi[a]) - static_cast<double>(lo[a]);
    // Cells stay at least `width` wide even after shrinking, so points within the cutoff are at
    // most one cell apart on each axis; wider cells only add candidates.
    size_[a] = std::max(width, extent / static_cast<double>(dims_[a]));
  }
  const std::size_t n_cells = dims_[0] * dims_[1] * dims_[2];
  start_.assign(n_cells + 1, 0);  // counts, then starts
  atom_cell_.resize(count);
  atoms_.resize(count);
  for (std::size_t k = 0; k < count; ++k) {
    const Vec3& x = at(k);
    // Row-major cell index, the same layout for_each_near walks.
    const std::size_t c = (cell(x, 0) * dims_[1] + cell(x, 1)) * dims_[2] + cell(x, 2);
    atom_cell_[k] = static_cast<std::uint32_t>(c);
    ++start_[c + 1];
  }
  for (std::size_t c = 0; c < n_cells; ++c) start_[c + 1] += start_[c];
  fill_.assign(start_.begin(), start_.end() - 1);
  for (std::size_t k = 0; k < count; ++k)
    atoms_[fill_[atom_cell_[k]]++] = static_cast<std::uint32_t>(members ? (*members)[k] : k);
}

// Lets other files measure with the same float rounding as the check.
float qc_distance(const Vec3& a, const Vec3& b) { return distance(a, b); }

// An expectation whose atom index lies outside the positions is skipped, not reported.
std::vector<BondQcViolation> bond_violations(const std::vector<Vec3>& p, const BuildQcContext& context) {
  std::vector<BondQcViolation> out;
  for (const auto& e : context.bond_expectations) {
    if (e.parent_atom_index >= p.size() || e.child_atom_index >= p.size()) continue;
    const float expected = e.expected_distance_angstrom;
    const float d = distance(p[e.parent_atom_index], p[e.child_atom_index]);
    // fmax: a NaN 1.8 x expected leaves expected + 2.
    const float limit = std::fmax(expected + 2.0f, 1.8f * expected);
    // A bond whose length is not a number is as broken as a stretched one.
    if (d > limit || std::isnan(d)) out.push_back({e.edge_id, e.parent_resid, e.child_resid, e.parent_atom, e.child_atom, d, expected});
  }
  return out;
}

QcScanner::QcScanner(const std::vector<vorn_structure::model::Bond>& bonds, std::size_t atom_count)
    : n_(atom_count), bonds_(bonds, atom_count) {}

// Records one pair, with i < j as every scan passes them. Bonded pairs are ignored and leave
// found_ unset, so a scan that meets only bonded pairs counts as finding nothing.
void QcScanner::note_pair(std::size_t i, std::size_t j, float d) {
  if (bonds_.bonded(i, j)) return;
  found_ = true;
  // fmin keeps a number over NaN, so a NaN distance never replaces one.
  min_ = min_ ? std::fmin(*min_, d) : d;
  // Two atoms whose distance is not a number are not known to be apart: a fault, not a clear pair.
  if (!(d < kSevereClashAngstrom) && !std::isnan(d)) return;
  const std::pair<std::size_t, std::size_t> key{i, j};
  // A full list refuses a pair that sorts after its largest entry, so the list always holds the
  // eight smallest (i, j) clashing pairs seen; clash_dist_ moves in step with it.
  if (clash_pairs_.size() == kMaxClashExamples && !(key < clash_pairs_.back())) return;
  const auto at = std::lower_bound(clash_pairs_.begin(), clash_pairs_.end(), key);
  const auto k = at - clash_pairs_.begin();
  clash_pairs_.insert(at, key);
  clash_dist_.insert(clash_dist_.begin() + k, d);
  if (clash_pairs_.size() > kMaxClashExamples) {
    clash_pairs_.pop_back();
    clash_dist_.pop_back();
  }
}

// Compares all n(n-1)/2 pairs; used when positions are not finite, since the grid cannot bin them.
void QcScanner::scan_brute_force(const std::vector<Vec3>& p) {
  for (std::size_t i = 0; i < n_; ++i)
    for (std::size_t j = i + 1; j < n_; ++j) note_pair(i, j, distance(p[i], p[j]));
}

// Notes every non-bonded pair closer than `cutoff` (and possibly some
// farther); true when at least one non-bonded pair was noted.
bool QcScanner::scan_cells(const std::vector<Vec3>& p, float cutoff) {
  // Rebuilt at each cutoff, because cell widths follow the cutoff.
  grid_.build(p, nullptr, cutoff);
  // found_ is cleared so the return value reflects this scan alone; the earlier value is ORed back
  // afterwards.
  const bool found_before = found_;
  found_ = false;
  for (std::size_t i = 0; i < n_; ++i)
    grid_.for_each_near(p[i], [&](std::size_t j) {
      if (j <= i) return;
      const float d = distance(p[i], p[j]);
      // Pairs beyond the cutoff are dropped even though the grid yields them. A scan that finds
      // nothing therefore changes no state, and the next, wider scan cannot note a pair twice.
      if (d <= cutoff) note_pair(i, j, d);
    });
  const bool found = found_;
  found_ = found_before || found;
  return found;
}

// positions must hold at least the atom count given at construction; only the first n_ are
// scanned.
BuildQcReport QcScanner::report(const std::vector<Vec3>& p, const BuildQcContext& context) {
  BuildQcReport r;
  r.inter_residue_bond_count = context.inter_residue_bond_count;
  r.terminal_connectivity_consistent = context.terminal_connectivity_consistent;
  r.sequence_token_template_consistent = context.sequence_token_template_consistent;
  r.severe_bond_violations = bond_violations(p, context);

  // Reset so each report depends only on its own positions.
  min_.reset();
  clash_pairs_.clear();
  clash_dist_.clear();
  found_ = false;
  // Fewer than two atoms have no pair, so the minimum stays empty and no clash is recorded.
  if (n_ >= 2) {
    const bool finite = std::all_of(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(n_), [](const Vec3& x) {
      return std::isfinite(x[0]) && std::isfinite(x[1]) && std::isfinite(x[2]);
    });
    if (!finite) {
      scan_brute_force(p);
    } else {
      Vec3 lo = p[0], hi = p[0];
      for (std::size_t i = 0; i < n_; ++i)
        for (int a = 0; a < 3; ++a) {
          lo[a] = std::min(lo[a], p[i][a]);
          hi[a] = std::max(hi[a], p[i][a]);
        }
      const double diagonal = std::sqrt(std::pow(static_cast<double>(hi[0]) - lo[0], 2) +
                                        std::pow(static_cast<double>(hi[1]) - lo[1], 2) +
                                        std::pow(static_cast<double>(hi[2]) - lo[2], 2));
      // Widen the cutoff until a non-bonded pair turns up: the closest pair
      // found is then the closest of all. Past the diagonal every pair has
      // been seen, so none turning up means every pair is bonded.
      for (float cutoff = kFirstCutoff;; cutoff *= 2.0f) {
        // Doubling from 2.5 can reach float infinity on huge coordinate spreads; the partial state
        // is then discarded and every pair is compared.
        if (!std::isfinite(cutoff) || static_cast<double>(cutoff) > 1e30) {
          min_.reset();
          clash_pairs_.clear();
          clash_dist_.clear();
          scan_brute_force(p);
          break;
        }
        if (scan_cells(p, cutoff) || static_cast<double>(cutoff) >= diagonal) break;
      }
    }
  }
  r.min_nonbonded_distance_angstrom = min_;
  for (std::size_t k = 0; k < clash_pairs_.size(); ++k)
    r.severe_clash_examples.push_back({clash_pairs_[k].first + 1, clash_pairs_[k].second + 1, clash_dist_[k]});
  // The count equals the number of kept examples, so it never exceeds kMaxClashExamples.
  r.severe_nonbonded_clash_count = r.severe_clash_examples.size();
  return r;
}

BuildQcReport recompute_build_qc_report(const PackOutput& output, const BuildQcContext& context) {
  std::vector<Vec3> positions(output.atoms.size());
  for (std::size_t i = 0; i < positions.size(); ++i) positions[i] = output.atoms[i].position;
  QcScanner scanner(output.bonds, positions.size());
  return scanner.report(positions, context);
}

// Only the first entry of the first non-empty list is reported, with bond violations ahead of
// clashes.
PStatus ensure_build_qc_passes(const BuildQcReport& report) {
  if (!report.severe_bond_violations.empty()) {
    const auto& v = report.severe_bond_violations.front();
    return vorn_pack::Err(PackError::InvalidConfig("build QC failed: inter-residue bond '" + v.edge_id + "' measured " +
                                                   fixed3(v.measured_distance_angstrom) + " A; expected " +
                                                   fixed3(v.expected_distance_angstrom) + " A"));
  }
  // Both the count and the example list must be non-zero for a clash failure, so front() is never
  // read on an empty list.
  if (report.severe_nonbonded_clash_count != 0 && !report.severe_clash_examples.empty()) {
    const auto& c = report.severe_clash_examples.front();
    return vorn_pack::Err(PackError::InvalidConfig("build QC failed: severe nonbonded clash between atoms " +
                                                   std::to_string(c.atom_a) + " and " + std::to_string(c.atom_b) +
                                                   " at " + fixed3(c.distance_angstrom) + " A"));
  }
  return {};
}

float covalent_radius_angstrom(std::string_view element) {
  // Trims and upper-cases ASCII letters, so "cl", " Cl " and "CL" match the same entry.
  std::string e(vorn_support::trim(element));
  for (char& c : e)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  static constexpr struct { const char* symbol; float radius; } kRadii[] = {
      {"H", 0.31f}, {"B", 0.85f}, {"C", 0.76f}, {"N", 0.71f}, {"O", 0.66f}, {"F", 0.57f},
      {"P", 1.07f}, {"S", 1.05f}, {"I", 1.39f}, {"CL", 1.02f}, {"BR", 1.20f}, {"SI", 1.11f}};
  for (const auto& r : kRadii)
    if (e == r.symbol) return r.radius;
  return 0.80f;
}

// The field names are the JSON keys; the descriptor is built on the first call and reused.
const vorn_json::RecordDesc<BondQcViolation>& json_record(vorn_json::Tag<BondQcViolation>) {
  using T = BondQcViolation;
  static const auto d = vorn_json::RecordBuilder<T>("BondQcViolation")
                            .field("edge_id", &T::edge_id)
                            .field<vorn_json::Usize>("parent_resid", &T::parent_resid)
                            .field<vorn_json::Usize>("child_resid", &T::child_resid)
                            .field("parent_atom", &T::parent_atom)
                            .field("child_atom", &T::child_atom)
                            .field("measured_distance_angstrom", &T::measured_distance_angstrom)
                            .field("expected_distance_angstrom", &T::expected_distance_angstrom)
                            .build();
  return d;
}

const vorn_json::RecordDesc<ClashQcViolation>& json_record(vorn_json::Tag<ClashQcViolation>) {
  using T = ClashQcViolation;
  static const auto d = vorn_json::RecordBuilder<T>("ClashQcViolation")
                            .field<vorn_json::Usize>("atom_a", &T::atom_a)
                            .field<vorn_json::Usize>("atom_b", &T::atom_b)
                            .field("distance_angstrom", &T::distance_angstrom)
                            .build();
  return d;
}

// The optional minimum and both violation lists are serialised through their own descriptors
// above.
const vorn_json::RecordDesc<BuildQcReport>& json_record(vorn_json::Tag<BuildQcReport>) {
  using T = BuildQcReport;
  static const auto d = vorn_json::RecordBuilder<T>("BuildQcReport")
                            .field<vorn_json::Usize>("inter_residue_bond_count", &T::inter_residue_bond_count)
                            .field("terminal_connectivity_consistent", &T::terminal_connectivity_consistent)
                            .field("sequence_token_template_consistent", &T::sequence_token_template_consistent)
                            .field("min_nonbonded_distance_angstrom", &T::min_nonbonded_distance_angstrom)
                            .field<vorn_json::Usize>("severe_nonbonded_clash_count", &T::severe_nonbonded_clash_count)
                            .field("severe_bond_violations", &T::severe_bond_violations)
                            .field("severe_clash_examples", &T::severe_clash_examples)
                            .build();
  return d;
}

}  // namespace vorn_build::polymer
