/*
 * Accumulates, on a 3-D voxel grid, two per-atom order measures built from each selected atom's
 * four nearest selected neighbours: an angular one (sg) and a distance one (sk), averaged per
 * voxel and over all atoms. init validates the options and resets state, and the first frame
 * processed fixes the grid from the box or from the selection's extent. Every frame then finds
 * neighbours, computes both measures and adds them to the voxel holding the atom. When sgang1 and
 * sgang2 are both given, per-voxel sg is also averaged over blocks of tblock frames, and
 * close_block marks a lower and an upper interface position for each column along axis. finalize
 * divides the sums by the counts.
 */
#include "zodi-engine/src/plans/analysis/hydorder/hydorder.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "support/src/number_text.hpp"
#include "support/src/numeric.hpp"
#include "zodi-engine/src/plans/analysis/sorient/geometry.hpp"
#include "zodi-engine/src/plans/geometry/utils.hpp"

namespace zodi_engine::plans::analysis::hydorder {

using sorient::Vec3d;
using zodi_core::CellBox;
using zodi_core::ZodiError;
namespace num = vorn_support::num;
using sorient::cell_length;
namespace neighbors = zodi_core::neighbors;

namespace {

auto parse(const char* m) { return zodi_core::Err(ZodiError::Parse(m)); }
auto mismatch(const char* m) { return zodi_core::Err(ZodiError::Mismatch(m)); }

// Grids with more voxels than this are refused rather than allocated.
constexpr std::size_t kMaxVoxels = std::size_t{1} << 28;

constexpr double inf_value() { return std::numeric_limits<double>::infinity(); }

// round half away from zero of x to a signed integer, NaN giving 0.
int64_t round_signed(double x) { return num::round_to<int64_t>(x); }

// "atom {index} ({name})" for the messages that name a selected atom.
std::string atom_label(const System& system, uint32_t atom) {
  // An index past the name table, or an empty name, shows as "?".
  std::string name = atom < system.atoms.name_id.size() ? std::string(system.str(system.atoms.name_id[atom])) : "";
  return "atom " + std::to_string(atom) + " (" + (name.empty() ? "?" : name) + ")";
}

// Every selected atom's order needs its own position: the first one with a
// coordinate that is not finite ends the run, named with the frame's index
// in the run.
ZStatus check_finite(std::span<const zodi_core::frame::Vec4f> pos, std::span<const uint32_t> sel,
                     const System& system, uint64_t frame) {
  for (const uint32_t i : sel)
    if (!geometry::utils::present(pos[i]))
      return zodi_core::Err(ZodiError::Mismatch("hydorder requires finite coordinates for every selected atom: " +
                                                atom_label(system, i) + " is not finite in frame " +
                                                std::to_string(frame)));
  return {};
}

// What a grid over the selection's extent too large to allocate adds to
// its message: the selected atom farthest from the middle of the selection
// (the median of each scaled coordinate), the one that stretches the grid.
std::string farthest_atom_note(std::span<const zodi_core::frame::Vec4f> pos, std::span<const uint32_t> sel, double s,
                               const System& system) {
  if (sel.empty()) return {};
  // The middle is the per-axis median; for an even count, nth_element at size / 2 takes the upper
  // middle value, so of 1, 2, 3, 4 it takes 3.
  std::array<double, 3> middle{};
  std::vector<double> x(sel.size());
  for (std::size_t a = 0; a < 3; ++a) {
    for (std::size_t k = 0; k < sel.size(); ++k) x[k] = static_cast<double>(pos[sel[k]][a]) * s;
    const auto mid = x.begin() + static_cast<std::ptrdiff_t>(x.size() / 2);
    std::nth_element(x.begin(), mid, x.end());
    middle[a] = *mid;
  }
  uint32_t far = sel[0];
  double far2 = -1.0;
  // The strict > keeps the first selected atom among equally far ones.
  for (const uint32_t i : sel) {
    double r2 = 0.0;
    for (std::size_t a = 0; a < 3; ++a) {
      const double d = static_cast<double>(pos[i][a]) * s - middle[a];
      r2 += d * d;
    }
    if (r2 > far2) {
      far2 = r2;
      far = i;
    }
  }
  return ": " + atom_label(system, far) + " lies " + num::fixed(std::sqrt(far2), 1) +
         " from the median position of the selected atoms";
}

}  // namespace

std::size_t threshold_bin(std::span<const double> values, std::size_t start, std::size_t end, bool descending,
                          double threshold) {
  // An empty range returns the bin just before start, or 0 when start is 0; close_block reaches
  // this when a one-bin column leaves the upper half empty.
  if (end <= start) return start == 0 ? 0 : start - 1;
  std::vector<std::pair<double, std::size_t>> pairs;
  pairs.reserve(end - start);
  // Each value keeps its bin index, so the result is a bin and not a rank; stable sorting keeps
  // equal values in bin order.
  for (std::size_t i = start; i < end; ++i) pairs.emplace_back(values[i], i);
  // NaN sorts after every number in either direction, so the order is total.
  auto key_less = [](double a, double b) { return std::isnan(b) ? !std::isnan(a) : a < b; };
  if (descending)
    std::stable_sort(pairs.begin(), pairs.end(), [&](const auto& a, const auto& b) {
      if (std::isnan(a.first) || std::isnan(b.first)) return key_less(a.first, b.first);
      return b.first < a.first;
    });
  else
    std::stable_sort(pairs.begin(), pairs.end(), [&](const auto& a, const auto& b) { return key_less(a.first, b.first); });
  std::size_t k = 0;
  while (k + 1 < pairs.size() && (descending ? pairs[k + 1].first >= threshold : pairs[k + 1].first <= threshold)) ++k;
  return pairs[k].second;
}

ZStatus HydOrderPlan::init(const System& system, const Device& device) {
  (void)device;
  if (axis >= 3) return parse("hydorder axis must be 0, 1, or 2");
  if (!sorient::finite_positive(bin)) return parse("hydorder bin must be finite and > 0");
  if (!sorient::finite_positive(length_scale)) return parse("hydorder length_scale must be finite and > 0");
  if (tblock == 0) return parse("hydorder tblock must be > 0");
  // Each atom needs four other selected atoms as neighbours, so five is the minimum.
  if (selection.size() < 5) return mismatch("hydorder requires at least 5 selected atoms");
  // Interface extraction needs both angles; either one alone, or a non-finite one, is refused.
  const bool both = sgang1.has_value() && sgang2.has_value();
  if (sgang1.has_value() != sgang2.has_value() || (both && !(std::isfinite(*sgang1) && std::isfinite(*sgang2))))
    return parse("hydorder requires both sgang1 and sgang2 to enable interface extraction");
  for (const uint32_t a : selection.span())
    if (a >= system.n_atoms()) return mismatch("hydorder selected atom index out of bounds");
  sg_sum.clear();
  sk_sum.clear();
  voxel_counts.clear();
  block_sg.clear();
  lower_interfaces.clear();
  upper_interfaces.clear();
  // With grid_ready false, the first processed frame fixes the grid.
  grid_dims = {0, 0, 0};
  grid_origin = {0.0, 0.0, 0.0};
  grid_bounds = {};
  total_sg = total_sk = 0.0;
  total_count = n_frames = block_frames = n_blocks = 0;
  used_box = false;
  grid_ready = false;
  return {};
}

ZStatus HydOrderPlan::fix_grid(const FrameChunk& chunk, std::size_t f, const System& system) {
  const auto cell = chunk.frame_cell(f);
  const double s = length_scale;
  // With a box the grid spans the cell, with cell length / bin voxels per axis rounded to nearest
  // and at least 1: a length of 31 with bin 2 gives floor(16.0) = 16 voxels.
  if (!cell.is_none()) {
    used_box = true;
    for (std::size_t a = 0; a < 3; ++a) {
      const double l = cell_length(cell, a) * s;
      if (!sorient::finite_positive(l)) return mismatch("hydorder requires positive spatial extent");
      grid_dims[a] = std::max<std::size_t>(num::saturating_cast<std::size_t>(std::floor(l / bin + 0.5)), 1);
      grid_origin[a] = 0.0;
      grid_bounds[a] = {0.0, static_cast<double>(grid_dims[a]) * bin};
    }
  } else {
    used_box = false;
    const auto pos = chunk.frame_coords(f);
    for (std::size_t a = 0; a < 3; ++a) {
      // fmin and fmax ignore the NaN start, so the first value replaces it.
      double lo = std::numeric_limits<double>::quiet_NaN(), hi = lo;
      for (const uint32_t i : selection.span()) {
        const double x = static_cast<double>(pos[i][a]) * s;
        lo = std::fmin(lo, x);
        hi = std::fmax(hi, x);
      }
      if (!std::isfinite(lo) || !std::isfinite(hi)) return mismatch("hydorder could not determine spatial bounds");
      // Atoms all at one coordinate get a one-bin extent. With lo 0, hi 10.4 and bin 1,
      // floor(10.9) = 10 voxels and bounds [0, 10], so the top atoms fall in the last voxel by
      // clamping.
      const double extent = (hi > lo ? hi : lo + bin) - lo;
      if (!sorient::finite_positive(extent)) return mismatch("hydorder requires positive spatial extent");
      grid_dims[a] = std::max<std::size_t>(num::saturating_cast<std::size_t>(std::floor(extent / bin + 0.5)), 1);
      grid_origin[a] = lo;
      grid_bounds[a] = {lo, lo + static_cast<double>(grid_dims[a]) * bin};
    }
  }
  // Saturating products keep an overflowing count above kMaxVoxels instead of wrapping to a small
  // number.
  const std::size_t n = num::sat_mul(num::sat_mul(grid_dims[0], grid_dims[1]), grid_dims[2]);
  if (n > kMaxVoxels) {
    std::string msg = "hydorder grid of " + std::to_string(grid_dims[0]) + " x " + std::to_string(grid_dims[1]) +
                      " x " + std::to_string(grid_dims[2]) + " voxels is too large";
    // Without a box the grid follows the atoms, so the note names the outlier that widened it.
    if (!used_box) msg += farthest_atom_note(chunk.frame_coords(f), selection.span(), s, system);
    return zodi_core::Err(ZodiError::Parse(std::move(msg)));
  }
  sg_sum.assign(n, 0.0);
  sk_sum.assign(n, 0.0);
  voxel_counts.assign(n, 0);
  // block_sg is allocated only when interface extraction is on.
  if (interfaces()) block_sg.assign(n, 0.0);
  grid_ready = true;
  return {};
}

void HydOrderPlan::close_block() {
  // The threshold is the midpoint of the two angles; close_block is called only when interfaces()
  // holds.
  const double theta = (*sgang1 + *sgang2) * 0.5;
  const auto [pa, pb] = sorient::plane_axes(axis);
  const std::size_t n = grid_dims[axis];
  // Each column is split at half, with the lower interface sought in bins [0, half) and the upper
  // in [half, n). A one-bin column gives half = 1, lower bin 0 and, through the empty upper range,
  // upper bin 0 as well.
  const std::size_t half = n >= 2 ? n / 2 : 1;
  const auto voxel = [&](std::size_t ix, std::size_t iy, std::size_t iz) {
    // Flat voxel index with z fastest, (ix, iy, iz) -> iz + nz (iy + ny ix), the same layout
    // process_chunk writes.
    return iz + grid_dims[2] * (iy + grid_dims[1] * ix);
  };
  column_.resize(n);
  for (std::size_t c1 = 0; c1 < grid_dims[pa]; ++c1)
    for (std::size_t c2 = 0; c2 < grid_dims[pb]; ++c2) {
      for (std::size_t j = 0; j < n; ++j) {
        std::array<std::size_t, 3> at{};
        at[axis] = j;
        at[pa] = c1;
        at[pb] = c2;
        column_[j] = block_sg[voxel(at[0], at[1], at[2])];
      }
      const std::size_t lower = threshold_bin(column_, 0, half, false, theta);
      const std::size_t upper = threshold_bin(column_, half, n, true, theta);
      // Interfaces are reported at the centre of their bin along axis, origin + (bin + 0.5) *
      // width, one pair per column, with the first plane axis outermost.
      lower_interfaces.push_back(static_cast<float>(grid_origin[axis] + (static_cast<double>(lower) + 0.5) * bin));
      upper_interfaces.push_back(static_cast<float>(grid_origin[axis] + (static_cast<double>(upper) + 0.5) * bin));
    }
  ++n_blocks;
  // The block sums restart so the next tblock frames form a fresh block; frames left over at the
  // end never close a block.
  std::fill(block_sg.begin(), block_sg.end(), 0.0);
  block_frames = 0;
}

// Keeps the four smallest squared distances in ascending order, with their displacements and
// selection positions. A new entry goes into the first slot it beats and shifts the rest down,
// dropping the fourth.
void HydOrderPlan::Nearest::offer(double q2, const std::array<double, 3>& dir, uint32_t place) {
  // Equal distances keep the order of the selection, as a scan in
  // selection order would.
  for (std::size_t k = 0; k < 4; ++k)
    if (q2 < q[k] || (q2 == q[k] && place < at[k] && q2 < std::numeric_limits<double>::infinity())) {
      for (std::size_t m = 3; m > k; --m) {
        q[m] = q[m - 1];
        d[m] = d[m - 1];
        at[m] = at[m - 1];
      }
      q[k] = q2;
      d[k] = dir;
      at[k] = place;
      return;
    }
}

double HydOrderPlan::search_radius(const FrameChunk& chunk, std::size_t f) const {
  // Ten neighbours expected at the selection's mean density (the volume the
  // cell encloses, or the selection's bounding box): in liquid water about
  // 4.2 Angstrom, beyond which a fourth neighbour is rare; the few atoms
  // short of four search again, wider.
  const double expected = search_neighbours;
  const auto sel = selection.span();
  const auto cell = chunk.frame_cell(f);
  double volume = 0.0;
  if (!cell.is_none()) {
    const auto pc = neighbors::PeriodicCell::of(cell);
    // A cell that yields no periodic volume gives radius 0, as does a degenerate or huge volume
    // below.
    if (!pc) return 0.0;
    volume = pc->volume();
  } else {
    const auto pos = chunk.frame_coords(f);
    std::array<double, 3> lo{inf_value(), inf_value(), inf_value()}, hi{-inf_value(), -inf_value(), -inf_value()};
    for (const uint32_t i : sel)
      for (std::size_t a = 0; a < 3; ++a) {
        lo[a] = std::min(lo[a], static_cast<double>(pos[i][a]));
        hi[a] = std::max(hi[a], static_cast<double>(pos[i][a]));
      }
    // The volume is the bounding box of the raw positions, so a flat selection gives volume 0.
    volume = (hi[0] - lo[0]) * (hi[1] - lo[1]) * (hi[2] - lo[2]);
  }
  if (!(volume > 0.0 && volume < 1e300)) return 0.0;
  const double per_atom = volume / static_cast<double>(sel.size());
  // This is the radius of a sphere holding expected atoms at mean density, cbrt(3 * expected * V/N
  // / (4 pi)). With 10 neighbours and 30 cubic units per atom, 3 * 300 / (4 pi) = 71.6, with a
  // cube root of about 4.15. The volume comes from unscaled coordinates, so the radius is in their
  // units.
  return std::cbrt(expected * per_atom * 3.0 / (4.0 * 3.141592653589793));
}

ZStatus HydOrderPlan::process_chunk(const FrameChunk& chunk, const System& system, const Device& device) {
  (void)device;
  const double s = length_scale;
  const auto sel = selection.span();
  const double inf = std::numeric_limits<double>::infinity();
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    // Checked before the grid is fixed, so the bounds never see a NaN; n_frames names the frame
    // within the whole run.
    VORN_TRY(check_finite(chunk.frame_coords(f), sel, system, n_frames));
    if (!grid_ready) VORN_TRY(fix_grid(chunk, f, system));
    const auto cell = chunk.frame_cell(f);
    std::array<double, 3> l{0.0, 0.0, 0.0};
    if (used_box) {
      // A box-sized grid needs box lengths on every frame to wrap positions.
      if (cell.is_none()) return mismatch("hydorder requires box metadata on every frame once initialized from a box");
      for (std::size_t a = 0; a < 3; ++a) l[a] = cell_length(cell, a) * s;
    }
    const sorient::FrameImage image = VORN_TRY(sorient::FrameImage::of_unscaled_inverse(cell, s));
    const bool with_interfaces = interfaces();
    if (with_interfaces) {
      frame_sg_.assign(sg_sum.size(), 0.0);
      frame_count_.assign(sg_sum.size(), 0);
    }
    const auto pos = chunk.frame_coords(f);
    const double radius = search_radius(chunk, f);
    // An empty record has infinite distances and places past every selection index.
    const Nearest none{{inf, inf, inf, inf}, {}, {UINT32_MAX, UINT32_MAX, UINT32_MAX, UINT32_MAX}};
    nearest_.assign(sel.size(), none);
    // The selection serves as both queries and candidates, so k and e are both positions in sel.
    search.prepare(pos, sel, sel, cell,
                   neighbors::PairQuery{radius, true, neighbors::kScalarPairCost, true});
    // Each pair once: the displacement of one from the other is the exact
    // negative of the reverse one, so both atoms take it.
    search.for_each_near([&](std::size_t k, std::span<const uint32_t> candidates) {
      const uint32_t i = sel[k];
      for (const uint32_t e : candidates) {
        const uint32_t j = sel[e];
        if (j == i) continue;
        const Vec3d d = image.between(pos[j], pos[i]);
        const double q = sorient::dot(d, d);
        nearest_[k].offer(q, d, e);
        nearest_[e].offer(q, {-d[0], -d[1], -d[2]}, static_cast<uint32_t>(k));
      }
    });
    // Every atom beyond the radius is farther than the fourth neighbour
    // found within it (when that lies clearly inside): such an atom's four
    // nearest are settled. The others search again, the radius doubled each
    // time, until theirs are too or the search hands them every atom.
    // (By brute force every atom was a candidate: all are settled.)
    unsettled_.clear();
    // Only a grid search can miss neighbours beyond its radius, so only then is each atom checked.
    if (search.uses_grid())
      for (std::size_t k = 0; k < sel.size(); ++k) unsettled_.push_back(static_cast<uint32_t>(k));
    for (double wider = radius; !unsettled_.empty();) {
      const double reach = wider * s;
      // An atom is settled once its fourth distance lies below the squared reach, with a small
      // margin; reach is the radius times length_scale, in the units of q. A fourth neighbour near
      // the edge is searched again.
      const double accept = reach * reach * (1.0 - 1e-4);
      std::erase_if(unsettled_, [&](uint32_t k) { return nearest_[k].q[3] < accept; });
      if (unsettled_.empty()) break;
      wider *= 2.0;
      unsettled_atoms_.clear();
      for (const uint32_t k : unsettled_) {
        // Unsettled atoms start over, and the wider search offers only to them, since a candidate
        // may itself already be settled.
        nearest_[k] = none;
        unsettled_atoms_.push_back(sel[k]);
      }
      search.prepare(pos, unsettled_atoms_, sel, cell,
                     neighbors::PairQuery{wider, false, neighbors::kScalarPairCost, true});
      search.for_each_near([&](std::size_t t, std::span<const uint32_t> candidates) {
        const uint32_t k = unsettled_[t];
        const uint32_t i = sel[k];
        for (const uint32_t e : candidates) {
          if (sel[e] == i) continue;
          const Vec3d d = image.between(pos[sel[e]], pos[i]);
          nearest_[k].offer(sorient::dot(d, d), d, e);
        }
      });
      // A search that did not use the grid saw every atom, so nothing more can be found.
      if (!search.uses_grid()) break;
    }
    for (std::size_t k = 0; k < sel.size(); ++k) {
      const uint32_t i = sel[k];
      const Nearest& near = nearest_[k];
      const auto& best = near.q;
      const auto& dirs = near.d;
      // A fourth slot still infinite means fewer than four other selected atoms were found; the
      // message counts the ones found.
      if (best[3] == inf) {
        const auto found = std::count_if(best.begin(), best.end(), [&](double q) { return q < inf; });
        return zodi_core::Err(ZodiError::Mismatch("hydorder requires 4 neighbors for every selected atom: " +
                                                  atom_label(system, i) + " has " + std::to_string(found) +
                                                  " in frame " + std::to_string(n_frames)));
      }
      std::array<Vec3d, 4> u{};
      std::array<double, 4> r{};
      for (int k = 0; k < 4; ++k) {
        r[k] = std::sqrt(best[k]);
        // A coincident neighbour leaves a zero direction, which contributes t = 1/3 to each pair
        // it is in.
        if (best[k] > 0.0)
          for (int c = 0; c < 3; ++c) u[k][c] = dirs[k][c] / r[k];
      }
      double sg = 0.0;
      for (int a = 0; a < 3; ++a)
        for (int b = a + 1; b < 4; ++b) {
          // For each of the six neighbour pairs, t is the pair's cosine plus 1/3. A regular
          // tetrahedron has every cosine at -1/3, so sg = 0 there; the factor 3/32 scales the sum.
          const double t = sorient::dot(u[a], u[b]) + 1.0 / 3.0;
          sg += t * t;
        }
      sg *= 3.0 / 32.0;
      const double rbar = (r[0] + r[1] + r[2] + r[3]) * 0.25;
      double sk = 0.0;
      // sk is 0 when the four distances are equal. For 1, 1, 1, 3: rbar is 1.5, the squared
      // deviations sum to 3, and dividing by 12 * 2.25 = 27 gives 0.111.
      if (rbar > 0.0)
        for (int k = 0; k < 4; ++k) sk += (rbar - r[k]) * (rbar - r[k]) / (12.0 * rbar * rbar);
      std::array<std::size_t, 3> idx{0, 0, 0};
      // An axis with a single voxel keeps index 0.
      for (std::size_t a = 0; a < 3; ++a) {
        const std::size_t n = grid_dims[a];
        if (n < 2) continue;
        const double p = static_cast<double>(pos[i][a]) * s;
        const auto ni = static_cast<int64_t>(n);
        if (used_box) {
          if (!sorient::finite_positive(l[a])) continue;
          // With a box, the position is wrapped into [0, l) and mapped over n voxels of width l /
          // n. With n 10, l 20 and p 23: fr is 3 and 10 * 3 / 20 - 0.5 = 1.0, so the voxel is 1.
          double fr = std::fmod(p, l[a]);
          if (fr < 0.0) fr += l[a];
          int64_t k = round_signed(static_cast<double>(n) * fr / l[a] - 0.5) % ni;
          if (k < 0) k += ni;
          idx[a] = static_cast<std::size_t>(k);
        } else {
          // Without a box the index is clamped, so atoms outside the first frame's extent fall in
          // the edge voxels.
          const int64_t k = round_signed((p - grid_origin[a]) / bin - 0.5);
          idx[a] = static_cast<std::size_t>(std::clamp<int64_t>(k, 0, ni - 1));
        }
      }
      const std::size_t v = idx[2] + grid_dims[2] * (idx[1] + grid_dims[1] * idx[0]);
      sg_sum[v] += sg;
      sk_sum[v] += sk;
      // Counts saturate instead of wrapping.
      voxel_counts[v] = num::sat_add<uint64_t>(voxel_counts[v], 1);
      total_sg += sg;
      total_sk += sk;
      total_count = num::sat_add<uint64_t>(total_count, 1);
      if (with_interfaces) {
        frame_sg_[v] += sg;
        frame_count_[v] = num::sat_add<uint64_t>(frame_count_[v], 1);
      }
    }
    if (with_interfaces) {
      const double t = static_cast<double>(tblock);
      // Each voxel adds its frame mean divided by tblock, so after tblock frames block_sg holds
      // the mean over those frames; a voxel that is empty in a frame adds 0 for it.
      for (std::size_t v = 0; v < frame_sg_.size(); ++v)
        if (frame_count_[v] != 0) block_sg[v] += (frame_sg_[v] / static_cast<double>(frame_count_[v])) / t;
      if (++block_frames == tblock) close_block();
    }
    ++n_frames;
  }
  return {};
}

ZResult<PlanOutput> HydOrderPlan::finalize() {
  executor::HydOrderOutput out;
  out.bin_width = static_cast<float>(bin);
  out.axis = axis;
  out.plane_axes = sorient::plane_axes(axis);
  out.n_frames = n_frames;
  out.used_box = used_box;
  out.length_scale = static_cast<float>(length_scale);
  if (interfaces()) out.interface_threshold = static_cast<float>((*sgang1 + *sgang2) * 0.5);
  out.block_size = tblock;
  // Without data, only the settings are returned and the grids and interfaces stay empty.
  if (!(n_frames > 0 && total_count > 0 && !sg_sum.empty())) return PlanOutput(std::move(out));
  const double total = static_cast<double>(total_count);
  out.sg_mean = static_cast<float>(total_sg / total);
  out.sk_mean = static_cast<float>(total_sk / total);
  out.sg_grid.resize(sg_sum.size());
  out.sk_grid.resize(sg_sum.size());
  for (std::size_t v = 0; v < sg_sum.size(); ++v) {
    // Voxels never visited keep 0 in both grids; the counts returned alongside tell them apart.
    if (voxel_counts[v] == 0) continue;
    const double c = static_cast<double>(voxel_counts[v]);
    out.sg_grid[v] = static_cast<float>(sg_sum[v] / c);
    out.sk_grid[v] = static_cast<float>(sk_sum[v] / c);
  }
  out.counts = std::exchange(voxel_counts, {});
  out.dims = grid_dims;
  for (std::size_t a = 0; a < 3; ++a)
    out.bounds[a] = {static_cast<float>(grid_bounds[a][0]), static_cast<float>(grid_bounds[a][1])};
  out.interface_lower = std::exchange(lower_interfaces, {});
  out.interface_upper = std::exchange(upper_interfaces, {});
  out.interface_blocks = n_blocks;
  // Each interface list holds one value per column of this shape, for each closed block.
  out.interface_shape = {grid_dims[out.plane_axes[0]], grid_dims[out.plane_axes[1]]};
  return PlanOutput(std::move(out));
}

}  // namespace zodi_engine::plans::analysis::hydorder
