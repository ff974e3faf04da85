#include "vorn-build/src/polymer/qc.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "support/src/text.hpp"

namespace vorn_build::polymer {

namespace {

using Vec3 = QcScanner::Vec3;

float distance(const Vec3& a, const Vec3& b) {
  const float dx = b[0] - a[0], dy = b[1] - a[1], dz = b[2] - a[2];
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

std::string fixed3(float v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", static_cast<double>(v));
  return buf;
}

// Cutoff of the first cell scan: every molecule with an angle has non-bonded
// pairs (1-3 neighbours) closer than this, so one scan usually settles the
// minimum.
constexpr float kFirstCutoff = 2.5f;
constexpr std::size_t kMaxCellsPerAtom = 4;

}  // namespace

QcScanner::QcScanner(const std::vector<vorn_structure::model::Bond>& bonds, std::size_t atom_count)
    : n_(atom_count) {
  bond_start_.assign(n_ + 1, 0);
  for (const auto& [a, b] : bonds) {
    const auto lo = std::min(a, b), hi = std::max(a, b);
    if (lo != hi && hi < n_) ++bond_start_[lo + 1];
  }
  for (std::size_t i = 0; i < n_; ++i) bond_start_[i + 1] += bond_start_[i];
  bond_partner_.resize(bond_start_[n_]);
  std::vector<std::size_t> fill(bond_start_.begin(), bond_start_.end() - 1);
  for (const auto& [a, b] : bonds) {
    const auto lo = std::min(a, b), hi = std::max(a, b);
    if (lo != hi && hi < n_) bond_partner_[fill[lo]++] = hi;
  }
  for (std::size_t i = 0; i < n_; ++i)
    std::sort(bond_partner_.begin() + static_cast<std::ptrdiff_t>(bond_start_[i]),
              bond_partner_.begin() + static_cast<std::ptrdiff_t>(bond_start_[i + 1]));
}

bool QcScanner::bonded(std::size_t i, std::size_t j) const {
  return std::binary_search(bond_partner_.begin() + static_cast<std::ptrdiff_t>(bond_start_[i]),
                            bond_partner_.begin() + static_cast<std::ptrdiff_t>(bond_start_[i + 1]), j);
}

void QcScanner::note_pair(std::size_t i, std::size_t j, float d) {
  if (bonded(i, j)) return;
  found_ = true;
  // fmin keeps a number over NaN, so a NaN distance never replaces one.
  min_ = min_ ? std::fmin(*min_, d) : d;
  if (!(d < kSevereClashAngstrom)) return;
  const std::pair<std::size_t, std::size_t> key{i, j};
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

void QcScanner::scan_brute_force(const std::vector<Vec3>& p) {
  for (std::size_t i = 0; i < n_; ++i)
    for (std::size_t j = i + 1; j < n_; ++j) note_pair(i, j, distance(p[i], p[j]));
}

// Notes every non-bonded pair closer than `cutoff` (and possibly some
// farther); true when at least one non-bonded pair was noted.
bool QcScanner::scan_cells(const std::vector<Vec3>& p, float cutoff) {
  Vec3 lo = p[0], hi = p[0];
  for (const auto& x : p)
    for (int a = 0; a < 3; ++a) {
      lo[a] = std::min(lo[a], x[a]);
      hi[a] = std::max(hi[a], x[a]);
    }
  // Cells at least `cutoff` wide (slightly more, so rounding in the cell
  // index never separates two atoms closer than the cutoff by two cells),
  // and not many more cells than atoms.
  const double width = static_cast<double>(cutoff) * 1.001 + 1e-6;
  std::array<std::size_t, 3> dims{};
  std::array<double, 3> size{};
  const double max_cells = static_cast<double>(kMaxCellsPerAtom * n_ + 64);
  double total = 1.0;
  for (int a = 0; a < 3; ++a) {
    const double extent = static_cast<double>(hi[a]) - static_cast<double>(lo[a]);
    dims[a] = static_cast<std::size_t>(std::max(1.0, std::floor(extent / width)));
    total *= static_cast<double>(dims[a]);
  }
  if (total > max_cells) {
    const double shrink = std::cbrt(total / max_cells);
    for (int a = 0; a < 3; ++a) dims[a] = std::max<std::size_t>(1, static_cast<std::size_t>(static_cast<double>(dims[a]) / shrink));
  }
  for (int a = 0; a < 3; ++a) {
    const double extent = static_cast<double>(hi[a]) - static_cast<double>(lo[a]);
    size[a] = std::max(width, extent / static_cast<double>(dims[a]));
  }
  const std::size_t n_cells = dims[0] * dims[1] * dims[2];
  cell_start_.assign(n_cells + 1, 0);  // counts, then starts
  atom_cell_.resize(n_);
  cell_atoms_.resize(n_);
  const auto coord = [&](const Vec3& x, int a) {
    const auto c = static_cast<std::size_t>((static_cast<double>(x[a]) - static_cast<double>(lo[a])) / size[a]);
    return std::min(c, dims[a] - 1);
  };
  for (std::size_t i = 0; i < n_; ++i) {
    const std::size_t c = (coord(p[i], 0) * dims[1] + coord(p[i], 1)) * dims[2] + coord(p[i], 2);
    atom_cell_[i] = static_cast<std::uint32_t>(c);
    ++cell_start_[c + 1];
  }
  for (std::size_t c = 0; c < n_cells; ++c) cell_start_[c + 1] += cell_start_[c];
  fill_.assign(cell_start_.begin(), cell_start_.end() - 1);
  for (std::size_t i = 0; i < n_; ++i) cell_atoms_[fill_[atom_cell_[i]]++] = static_cast<std::uint32_t>(i);
  const bool found_before = found_;
  found_ = false;
  for (std::size_t i = 0; i < n_; ++i) {
    const std::size_t c = atom_cell_[i];
    const std::size_t cx = c / (dims[1] * dims[2]), cy = (c / dims[2]) % dims[1], cz = c % dims[2];
    for (std::size_t x = cx > 0 ? cx - 1 : 0; x <= std::min(cx + 1, dims[0] - 1); ++x)
      for (std::size_t y = cy > 0 ? cy - 1 : 0; y <= std::min(cy + 1, dims[1] - 1); ++y)
        for (std::size_t z = cz > 0 ? cz - 1 : 0; z <= std::min(cz + 1, dims[2] - 1); ++z) {
          const std::size_t cc = (x * dims[1] + y) * dims[2] + z;
          for (std::size_t k = cell_start_[cc]; k < cell_start_[cc + 1]; ++k) {
            const std::size_t j = cell_atoms_[k];
            if (j <= i) continue;
            const float d = distance(p[i], p[j]);
            if (d <= cutoff) note_pair(i, j, d);
          }
        }
  }
  const bool found = found_;
  found_ = found_before || found;
  return found;
}

BuildQcReport QcScanner::report(const std::vector<Vec3>& p, const BuildQcContext& context) {
  BuildQcReport r;
  r.inter_residue_bond_count = context.inter_residue_bond_count;
  r.terminal_connectivity_consistent = context.terminal_connectivity_consistent;
  r.sequence_token_template_consistent = context.sequence_token_template_consistent;
  for (const auto& e : context.bond_expectations) {
    if (e.parent_atom_index >= n_ || e.child_atom_index >= n_) continue;
    const float expected = e.expected_distance_angstrom;
    const float d = distance(p[e.parent_atom_index], p[e.child_atom_index]);
    const float limit = std::fmax(expected + 2.0f, 1.8f * expected);
    if (d > limit)
      r.severe_bond_violations.push_back(
          {e.edge_id, e.parent_resid, e.child_resid, e.parent_atom, e.child_atom, d, expected});
  }

  min_.reset();
  clash_pairs_.clear();
  clash_dist_.clear();
  found_ = false;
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
  r.severe_nonbonded_clash_count = r.severe_clash_examples.size();
  return r;
}

BuildQcReport recompute_build_qc_report(const PackOutput& output, const BuildQcContext& context) {
  std::vector<Vec3> positions(output.atoms.size());
  for (std::size_t i = 0; i < positions.size(); ++i) positions[i] = output.atoms[i].position;
  QcScanner scanner(output.bonds, positions.size());
  return scanner.report(positions, context);
}

PStatus ensure_build_qc_passes(const BuildQcReport& report) {
  if (!report.severe_bond_violations.empty()) {
    const auto& v = report.severe_bond_violations.front();
    return vorn_pack::Err(PackError::InvalidConfig("build QC failed: inter-residue bond '" + v.edge_id + "' measured " +
                                                   fixed3(v.measured_distance_angstrom) + " A; expected " +
                                                   fixed3(v.expected_distance_angstrom) + " A"));
  }
  if (report.severe_nonbonded_clash_count != 0 && !report.severe_clash_examples.empty()) {
    const auto& c = report.severe_clash_examples.front();
    return vorn_pack::Err(PackError::InvalidConfig("build QC failed: severe nonbonded clash between atoms " +
                                                   std::to_string(c.atom_a) + " and " + std::to_string(c.atom_b) +
                                                   " at " + fixed3(c.distance_angstrom) + " A"));
  }
  return {};
}

float covalent_radius_angstrom(std::string_view element) {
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
