/*
 * Builds a mean charge-density profile of a selection in slices along one axis, then integrates it
 * twice into the field and the potential. init checks the options and resets the run state. The
 * first frame that process_chunk sees fixes, through fix_bounds, the slice count and whether
 * slices span the orthorhombic box or the selection's extent in that frame. Every frame then adds
 * each selected atom's charge over the slice volume to its slice. finalize averages over frames,
 * optionally removes mean offsets, integrates, scales and optionally mirrors the profiles. The
 * fields used_box, centered, lower, upper and area carry these decisions between the calls.
 */
#include "zodi-engine/src/plans/analysis/potential/potential.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "support/src/numeric.hpp"
#include "zodi-engine/src/plans/analysis/sorient/geometry.hpp"
#include "zodi-engine/src/plans/geometry/utils.hpp"

namespace zodi_engine::plans::analysis::potential {

using zodi_core::ZodiError;
namespace num = vorn_support::num;
using sorient::finite_positive;

namespace {

auto parse(const char* m) { return zodi_core::Err(ZodiError::Parse(m)); }
auto mismatch(const char* m) { return zodi_core::Err(ZodiError::Mismatch(m)); }

// Cap on the slice count, 2^26 = 67108864, checked both for a given n_slices and for one derived
// from the extent, before charge_sum is sized.
constexpr std::size_t kMaxSlices = std::size_t{1} << 26;
// In finalize, a slice whose mean density has magnitude below this counts as empty and is left out
// of the offset corrections.
constexpr double kTiny = 2.2250738585072014e-308;

// The two cross axes of `axis`, in the order their spans are multiplied.
std::array<std::size_t, 2> cross_axes(std::size_t axis) {
  if (axis == 0) return {2, 1};
  if (axis == 1) return {2, 0};
  return {1, 0};
}

}  // namespace

// Trapezoid running sum: r[s] = 0 and r[j] = r[j-1] + dx * (v[j-1] + v[j]) / 2, since v[j-1] +
// (v[j] - v[j-1]) / 2 is that mean. For example, v = {2, 4, 6} with s = e = 0 and dx = 1 gives {0,
// 3, 8}.
std::vector<double> integrate_profile(std::span<const double> v, std::size_t s, std::size_t e, double dx) {
  std::vector<double> r(v.size(), 0.0);
  // Too large a discard, or s >= size - e, leaves the whole result at zero.
  if (v.size() < e) return r;
  const std::size_t end = v.size() - e;
  double acc = 0.0;
  for (std::size_t j = s; j < end; ++j) {
    if (j > s) acc += dx * (v[j - 1] + (v[j] - v[j - 1]) * 0.5);
    r[j] = acc;
  }
  return r;
}

ZStatus PotentialPlan::init(const System& system, const Device& device) {
  (void)device;
  if (axis >= 3) return parse("potential axis must be 0, 1, or 2");
  if (!finite_positive(bin)) return parse("potential bin must be finite and > 0");
  if (!finite_positive(length_scale)) return parse("potential length_scale must be finite and > 0");
  if (charges.size() != system.n_atoms()) return mismatch("potential charges length must match system atom count");
  for (const double q : charges)
    if (!std::isfinite(q)) return parse("potential charges must contain only finite values");
  if (n_slices) {
    if (*n_slices == 0) return parse("potential n_slices must be > 0");
    // At least one slice must survive the discards: n_slices 10 with 4 + 6 discarded is rejected.
    if (num::sat_add(discard_start, discard_end) >= *n_slices)
      return parse("potential discard_start + discard_end must be smaller than n_slices");
    if (*n_slices > kMaxSlices)
      return zodi_core::Err(ZodiError::Parse("potential profile of " + std::to_string(*n_slices) + " slices is too large"));
  }
  VORN_TRY(geometry::utils::check_indices(selection.span(), system.n_atoms()));
  if (center_selection) VORN_TRY(geometry::utils::check_indices(center_selection->span(), system.n_atoms()));
  // Symmetrizing with no centre selection centres on the selection itself.
  if (symmetrize && !center_selection) center_selection = selection;
  centered = center_selection.has_value();
  // The run state is cleared so that the next process_chunk calls fix_bounds again from its first
  // frame.
  charge_sum.clear();
  used_box = bounds_fixed = false;
  slice_count = 0;
  lower = upper = 0.0;
  n_frames = 0;
  extent_sum = area = 0.0;
  return {};
}

// Mass-weighted mean along the axis; atoms past the mass array, or with nonpositive or NaN mass,
// weigh 0. If no atom has weight, the plain mean is used. For example, masses 1 and 3 at x = 0 and
// 4 give 12 / 4 = 3. Only box mode with period > 0 wraps the result into [0, period).
double PotentialPlan::center_coordinate(const FrameChunk& chunk, std::span<const float> masses, std::size_t frame,
                                        double period) const {
  if (!center_selection || center_selection->size() == 0) return 0.0;
  const auto pos = chunk.frame_coords(frame);
  double wsum = 0.0, wx = 0.0, plain = 0.0;
  for (const uint32_t i : center_selection->span()) {
    const double x = static_cast<double>(pos[i][axis]) * length_scale;
    const float m = i < masses.size() ? masses[i] : 0.0f;
    const double w = m > 0.0f ? static_cast<double>(m) : 0.0;  // negative and NaN weigh 0
    if (w > 0.0) {
      wsum += w;
      wx += w * x;
    }
    plain += x;
  }
  double r = wsum > 0.0 ? wx / wsum : plain / static_cast<double>(center_selection->size());
  if (period > 0.0 && used_box) {
    r = std::fmod(r, period);
    if (r < 0.0) r += period;
  }
  return r;
}

ZStatus PotentialPlan::fix_bounds(const FrameChunk& chunk, std::span<const float> masses, std::size_t f) {
  const auto cell = chunk.frame_cell(f);
  double v;
  if (cell.is_orthorhombic()) {
    used_box = true;
    v = static_cast<double>(cell.v[axis]) * length_scale;
  } else {
    used_box = false;
    const double c0 = center_coordinate(chunk, masses, f, 0.0);
    const auto pos = chunk.frame_coords(f);
    const auto [a1, a2] = cross_axes(axis);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // NaN seeds: fmin and fmax return the other argument when one is NaN, so the first numeric
    // coordinate sets each bound and NaN coordinates never do.
    double pmin = nan, pmax = nan, pabs = nan, c1lo = nan, c1hi = nan, c2lo = nan, c2hi = nan;
    for (const uint32_t i : selection.span()) {
      const double p = static_cast<double>(pos[i][axis]) * length_scale - c0;
      pmin = std::fmin(pmin, p);
      pmax = std::fmax(pmax, p);
      pabs = std::fmax(pabs, std::fabs(p));
      const double x1 = static_cast<double>(pos[i][a1]) * length_scale;
      const double x2 = static_cast<double>(pos[i][a2]) * length_scale;
      c1lo = std::fmin(c1lo, x1);
      c1hi = std::fmax(c1hi, x1);
      c2lo = std::fmin(c2lo, x2);
      c2hi = std::fmax(c2hi, x2);
    }
    if (!std::isfinite(c1lo) || !std::isfinite(c1hi) || !std::isfinite(c2lo) || !std::isfinite(c2hi) ||
        (!centered && !std::isfinite(pmin)))
      return mismatch("potential could not determine profile bounds from the selected atoms");
    // A flat cross extent falls back to one bin width, so the area stays positive: all atoms at
    // the same x1 give s1 = bin.
    const double s1 = c1hi > c1lo ? c1hi - c1lo : bin;
    const double s2 = c2hi > c2lo ? c2hi - c2lo : bin;
    area = s1 * s2;
    if (centered) {
      // Centred bounds are symmetric about 0 and reach the farthest atom: a largest |p| of 1.2
      // gives [-1.2, 1.2], and they are never narrower than one bin.
      v = std::isnan(pabs) ? bin : std::max(bin, 2.0 * pabs);
      lower = -v / 2.0;
      upper = v / 2.0;
    } else {
      lower = pmin;
      // If all atoms share one coordinate, the range is one bin wide.
      upper = pmax > pmin ? pmax : pmin + bin;
      v = upper - lower;
    }
  }
  if (n_slices) {
    slice_count = *n_slices;
  } else {
    if (!finite_positive(v)) return mismatch("potential requires positive spatial extent");
    // The discard and size checks repeat here because the count is only now known.
    slice_count = sorient::slice_count_of(v, bin);
    if (num::sat_add(discard_start, discard_end) >= slice_count)
      return parse("potential discard_start + discard_end must be smaller than the number of slices");
    if (slice_count > kMaxSlices)
      return zodi_core::Err(ZodiError::Parse("potential profile of " + std::to_string(slice_count) + " slices is too large"));
  }
  // Box mode takes its bounds from this frame's box length; process_chunk still uses each frame's
  // own length when binning.
  if (used_box) {
    lower = centered ? -v / 2.0 : 0.0;
    upper = centered ? v / 2.0 : v;
  }
  charge_sum.assign(slice_count, 0.0);
  bounds_fixed = true;
  return {};
}

ZStatus PotentialPlan::process_chunk(const FrameChunk& chunk, const System& system, const Device& device) {
  (void)device;
  if (selection.size() == 0) {
    n_frames += chunk.n_frames;
    return {};
  }
  const auto masses = std::span<const float>(system.atoms.mass);
  const auto [a1, a2] = cross_axes(axis);
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    // Only the first processed frame fixes the mode and slice count; later frames are binned into
    // those same slices.
    if (!bounds_fixed) VORN_TRY(fix_bounds(chunk, masses, f));
    const std::size_t n = slice_count;
    const auto cell = chunk.frame_cell(f);
    double l, a;
    if (used_box) {
      if (!cell.is_orthorhombic())
        return mismatch("potential currently requires orthorhombic boxes when box metadata is present");
      l = static_cast<double>(cell.v[axis]) * length_scale;
      if (!finite_positive(l)) return mismatch("potential requires positive axis extent");
      a = static_cast<double>(cell.v[a1]) * length_scale * (static_cast<double>(cell.v[a2]) * length_scale);
    } else {
      l = upper - lower;
      if (!finite_positive(l)) return mismatch("potential requires positive axis extent");
      a = area;
    }
    if (!finite_positive(a)) return mismatch("potential requires positive cross-sectional area");
    // Example: a 4 x 4 x 10 box with 40 slices gives a volume of 16 * 10 / 40 = 4, so a charge of
    // 1 adds 0.25 to its slice.
    const double vol = a * l / static_cast<double>(n);
    if (!std::isfinite(vol) || vol == 0.0) return mismatch("potential requires positive slice volume");
    // In box mode the centre is wrapped into [0, l), as d below is measured relative to it.
    const double c = center_coordinate(chunk, masses, f, l);
    const auto pos = chunk.frame_coords(f);
    for (const uint32_t i : selection.span()) {
      const double x = static_cast<double>(pos[i][axis]) * length_scale;
      std::optional<std::size_t> k;
      if (used_box && centered) {
        // This wraps the atom's offset from the centre into [-l/2, l/2). With l = 10, c = 9 and x
        // = 1: fmod(-3, 10) = -3, then +10 gives 7, and -5 gives 2, so the atom lies 2 past the
        // centre across the boundary.
        double d = std::fmod(x - c + l / 2.0, l);
        if (d < 0.0) d += l;
        d -= l / 2.0;
        k = sorient::slice_in_range(d, -l / 2.0, l / 2.0, n);
      } else if (used_box) {
        k = sorient::slice_in_cell(x, l, n);
      } else {
        k = sorient::slice_in_range(centered ? x - c : x, lower, upper, n);
      }
      // An atom with no slice, such as one outside lower..upper in extent mode, adds nothing.
      if (k) charge_sum[*k] += charges[i] / vol;
    }
    // The summed lengths give finalize the mean box length for box-mode bounds.
    extent_sum += l;
    ++n_frames;
  }
  return {};
}

ZResult<PlanOutput> PotentialPlan::finalize() {
  executor::PotentialOutput out;
  out.axis = axis;
  out.n_frames = n_frames;
  out.used_box = used_box;
  out.centered = centered;
  out.symmetrized = symmetrize;
  out.corrected = correct;
  out.length_scale = static_cast<float>(length_scale);
  out.discard_start = discard_start;
  out.discard_end = discard_end;
  // With no frames or slices, only the metadata is returned, with no profiles.
  if (n_frames == 0 || slice_count == 0) return PlanOutput(std::move(out));
  const std::size_t n = slice_count;
  double a, b;
  if (used_box) {
    const double e = extent_sum / static_cast<double>(n_frames);
    a = centered ? -e / 2.0 : 0.0;
    b = centered ? e / 2.0 : e;
  } else {
    a = lower;
    b = upper;
  }
  const double dx = (b - a) / static_cast<double>(n);
  std::vector<double> rho = std::exchange(charge_sum, {});
  // Each slice now holds the mean density over frames.
  for (auto& x : rho) x /= static_cast<double>(n_frames);
  // This averages `of` over the slices whose current rho is not empty.
  const auto mean_over_filled = [&](const std::vector<double>& of) {
    double sum = 0.0;
    std::size_t cnt = 0;
    for (std::size_t k = 0; k < n; ++k)
      if (std::fabs(rho[k]) >= kTiny) {
        sum += of[k];
        ++cnt;
      }
    return std::pair{sum, cnt};
  };
  // Subtracts the mean density of the filled slices from them, so that they sum to zero. For
  // example, {0, 2, 4} has a filled mean of 3 and becomes {0, -1, 1}.
  if (correct) {
    const auto [sum, cnt] = mean_over_filled(rho);
    if (cnt > 0) {
      const double m = sum / static_cast<double>(cnt);
      for (auto& x : rho)
        if (std::fabs(x) >= kTiny) x -= m;
    }
  }
  std::vector<double> field = integrate_profile(rho, discard_start, discard_end, dx);
  // Field offset removal over the slices filled by the corrected rho. It happens before the second
  // integration, so the potential is built from the shifted field.
  if (correct) {
    const auto [sum, cnt] = mean_over_filled(field);
    if (cnt > 0) {
      const double m = sum / static_cast<double>(cnt);
      for (std::size_t k = 0; k < n; ++k)
        if (std::fabs(rho[k]) >= kTiny) field[k] -= m;
    }
  }
  std::vector<double> pot = integrate_profile(field, discard_start, discard_end, dx);
  // The field is scaled by the constant; the potential is scaled by its negative, as it is minus
  // the integral of the field.
  for (auto& x : field) x *= kFieldFactor;
  for (auto& x : pot) x *= -kFieldFactor;
  // Averages mirror pairs (k, n-1-k) in each profile. With n = 5 these are (0, 4) and (1, 3), and
  // slice 2 is unchanged.
  if (symmetrize)
    for (auto* v : {&rho, &field, &pot})
      for (std::size_t k = 0; k < n / 2; ++k) {
        const double m = ((*v)[k] + (*v)[n - 1 - k]) * 0.5;
        (*v)[k] = m;
        (*v)[n - 1 - k] = m;
      }
  const auto to_f32 = [](const std::vector<double>& v) { return std::vector<float>(v.begin(), v.end()); };
  out.coordinate = sorient::slice_centres(n, a, b);
  out.charge_density = to_f32(rho);
  out.field = to_f32(field);
  out.potential = to_f32(pot);
  out.bounds = {static_cast<float>(a), static_cast<float>(b)};
  out.slice_width = static_cast<float>(dx);
  return PlanOutput(std::move(out));
}

}  // namespace zodi_engine::plans::analysis::potential
