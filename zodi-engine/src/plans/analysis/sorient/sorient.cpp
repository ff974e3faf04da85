/*
 * Accumulates, frame by frame, how three-atom solvent molecules point relative to solute reference
 * points. It builds a histogram of cos θ1 between the bisector and the reference-to-atom-1
 * direction, a histogram of |cos θ2| against a second direction, radial profiles of mean cos θ1
 * and of 3cos²θ2 − 1, and sums over the window r_min ≤ r < r_max. `init` checks the options and
 * resets every accumulator. The first frame sizes the bins through `start_histograms`.
 * `process_chunk` builds each molecule's vectors, lets the shared pair search find the reference
 * and atom-1 pairs within the profile extent, and feeds each pair to `add_pair`. `finalize`
 * normalises the sums into the output.
 */
#include "zodi-engine/src/plans/analysis/sorient/sorient.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "support/src/numeric.hpp"
#include "zodi-engine/src/plans/geometry/utils.hpp"

namespace zodi_engine::plans::analysis::sorient {

using zodi_core::ZodiError;
using geometry::utils::present;
namespace num = vorn_support::num;

namespace {

auto parse(const char* m) { return zodi_core::Err(ZodiError::Parse(m)); }
auto mismatch(const char* m) { return zodi_core::Err(ZodiError::Mismatch(m)); }

// The cap of 2^26 bins applies to the cos θ1 histogram and the radial profile. The |cos θ2|
// histogram has about half as many bins as the cos θ1 one.
constexpr std::size_t kMaxBins = std::size_t{1} << 26;

// A count below 1 becomes 1, so every histogram has at least one bin.
std::size_t bin_count(double x) { return std::max<std::size_t>(num::saturating_cast<std::size_t>(x), 1); }

Vec3d cross(const Vec3d& a, const Vec3d& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

// The bin of v in [0, 1] over n bins: 0 below 2 bins, the last one from 1 on.
std::size_t unit_bin(double v, std::size_t n) {
  // Example: n 4 and v 0.6 give floor(2.4) = 2. A negative v falls in bin 0, and v ≥ 1 in bin 3.
  if (n < 2) return 0;
  if (v >= 1.0) return n - 1;
  return std::min(num::saturating_cast<std::size_t>(std::floor(static_cast<double>(n) * std::max(v, 0.0))), n - 1);
}

}  // namespace

ZStatus SOrientPlan::init(const System& system, const Device& device) {
  (void)device;
  // The keep carries whole-making state from frame to frame, so a new run must not start from the
  // last run's state.
  solute_keep_.clear();
  const std::size_t n_atoms = system.n_atoms();
  if (solute_selection.size() == 0) return mismatch("sorient requires a non-empty solute selection");
  if (atom2_indices.size() != atom1_indices.size() || atom3_indices.size() != atom1_indices.size())
    return mismatch("sorient solvent triplet index vectors must have identical length");
  if (!finite_non_negative(r_min)) return parse("sorient r_min must be finite and >= 0");
  if (!std::isfinite(r_max) || !(r_min < r_max)) return parse("sorient r_max must be finite and > r_min");
  if (!finite_positive(cbin)) return parse("sorient cbin must be finite and > 0");
  if (!finite_positive(rbin)) return parse("sorient rbin must be finite and > 0");
  if (r_profile_max && !finite_positive(*r_profile_max)) return parse("sorient r_profile_max must be finite and > 0");
  if (!finite_positive(length_scale)) return parse("sorient length_scale must be finite and > 0");
  // Masses are required for every atom even when `use_com` is off.
  if (system.atoms.mass.size() != n_atoms) return mismatch("sorient requires per-atom masses for COM reference mode");
  for (const auto* list : {&atom1_indices, &atom2_indices, &atom3_indices})
    for (const uint32_t a : *list)
      if (a >= n_atoms) return mismatch("sorient atom index out of bounds");
  for (const uint32_t a : solute_selection.span())
    if (a >= n_atoms) return mismatch("sorient atom index out of bounds");

  // Everything is reset so a plan that is run again starts empty. Because `hist_ready` is cleared,
  // the next run's first frame sizes the bins afresh.
  cos1_hist.clear();
  abs_cos2_hist.clear();
  profile_cos_sum.clear();
  profile_p2_sum.clear();
  profile_count.clear();
  n_r_bins = n_cos_bins = n_abs_bins = 0;
  profile_extent = 0.0;
  window_count = 0;
  window_cos_sum = window_p2_sum = 0.0;
  n_frames = 0;
  // One reference per frame with a centre of mass, otherwise one per solute atom. This is the
  // per-frame count `finalize` divides by.
  n_refs = use_com ? 1 : solute_selection.size();
  present_refs = 0.0;
  refs_absent = false;
  used_box = false;
  hist_ready = false;
  return {};
}

ZStatus SOrientPlan::start_histograms(const zodi_core::CellBox& cell) {
  used_box = !cell.is_none();
  double e;
  // With no explicit extent, a cell gives 0.495 of its smallest scaled length, just under half of
  // it, and no cell gives 10 × r_max. Example: cbin 0.1 gives 20 cos bins and 10 |cos| bins. rbin
  // 0.2 with an extent of 4.95 gives ceil(24.75) = 25 bins, so profile_extent = 5.0 is rounded up
  // to whole bins.
  if (r_profile_max) e = *r_profile_max;
  else if (!cell.is_none()) e = 0.495 * smallest_cell_length(cell) * length_scale;
  else e = 10.0 * r_max;
  if (!finite_positive(e)) return parse("sorient requires positive radial profile extent");
  n_cos_bins = bin_count(std::round(2.0 / cbin));
  n_abs_bins = bin_count(std::round(1.0 / cbin));
  n_r_bins = bin_count(std::ceil(e / rbin));
  if (n_cos_bins > kMaxBins || n_r_bins > kMaxBins)
    return zodi_core::Err(ZodiError::Parse("sorient histogram of " + std::to_string(std::max(n_cos_bins, n_r_bins)) +
                                           " bins is too large"));
  profile_extent = static_cast<double>(n_r_bins) * rbin;
  cos1_hist.assign(n_cos_bins, 0);
  abs_cos2_hist.assign(n_abs_bins, 0);
  profile_cos_sum.assign(n_r_bins, 0.0);
  profile_p2_sum.assign(n_r_bins, 0.0);
  profile_count.assign(n_r_bins, 0);
  hist_ready = true;
  return {};
}

void SOrientPlan::add_pair(const Vec3d& d, double r2, std::size_t k) {
  const Molecule& m = mols_[k];
  // d and r2 come from `for_each_within` for a reference and atom 1 of molecule k. A molecule
  // without a bisector adds cos1 0 and cos2 0, which makes p2 = −1.
  const double r = std::sqrt(r2);
  double cos1 = 0.0, cos2 = 0.0;
  if (m.has_bisector) {
    const Vec3d rhat{d[0] / r, d[1] / r, d[2] / r};
    cos1 = std::clamp(dot(rhat, m.bhat), -1.0, 1.0);
    if (m.has_normal) cos2 = std::clamp(dot(rhat, m.w) / m.w_length, -1.0, 1.0);
  }
  // p2 is 3cos²θ2 − 1: 2 for cos2 ±1, and −1 for cos2 0.
  const double p2 = 3.0 * cos2 * cos2 - 1.0;
  // Every pair within the extent goes into the profile, and distances past the last bin are
  // clamped into it. Only pairs inside the window reach the histograms.
  const std::size_t j = std::min(num::saturating_cast<std::size_t>(std::floor(r / rbin)), n_r_bins - 1);
  profile_cos_sum[j] += cos1;
  profile_p2_sum[j] += p2;
  profile_count[j] = num::sat_add<uint64_t>(profile_count[j], 1);
  if (r_min <= r && r < r_max) {
    // cos1 is mapped onto [0, 1], so −1 lands in the first bin and +1 in the last.
    const std::size_t bc = unit_bin((cos1 + 1.0) * 0.5, n_cos_bins);
    const std::size_t ba = unit_bin(std::fabs(cos2), n_abs_bins);
    cos1_hist[bc] = num::sat_add<uint64_t>(cos1_hist[bc], 1);
    abs_cos2_hist[ba] = num::sat_add<uint64_t>(abs_cos2_hist[ba], 1);
    window_count = num::sat_add<uint64_t>(window_count, 1);
    window_cos_sum += cos1;
    window_p2_sum += p2;
  }
}

// Puts the first n entries of `kept_` in ascending order, either with std::sort or by setting and
// scanning bits over the words from lo to hi. Example: 8 molecules spread over 0..6399 span 100
// words, and 8 · 3 = 24 < 400, so they are sorted. 64 molecules within 0..127 span 2 words and
// take the bit scan. The scan depends on `kept_bits_` being all zero on entry and on no index
// repeating.
void SOrientPlan::sort_kept(std::size_t n) {
  if (n < 2) return;
  uint32_t lo = kept_[0], hi = kept_[0];
  for (std::size_t t = 1; t < n; ++t) {
    lo = std::min(lo, kept_[t]);
    hi = std::max(hi, kept_[t]);
  }
  const std::size_t first = lo / 64, words = hi / 64 - first + 1;
  // A sort for a few molecules spread wide, else a scan of their bits.
  if (static_cast<double>(n) * std::log2(static_cast<double>(n)) < 4.0 * static_cast<double>(words)) {
    std::sort(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(n));
    return;
  }
  uint64_t* bits = kept_bits_.data() + first;
  for (std::size_t t = 0; t < n; ++t) bits[kept_[t] / 64 - first] |= uint64_t{1} << (kept_[t] % 64);
  std::size_t out = 0;
  for (std::size_t w = 0; w < words; ++w) {
    // b &= b - 1 clears the lowest set bit and ctz finds its place, so the indices come out
    // ascending. Each word is zeroed afterwards for the next call.
    for (uint64_t b = bits[w]; b != 0; b &= b - 1)
      kept_[out++] = static_cast<uint32_t>((first + w) * 64 + static_cast<std::size_t>(__builtin_ctzll(b)));
    bits[w] = 0;
  }
}

ZStatus SOrientPlan::process_chunk(const FrameChunk& chunk, const System& system, const Device& device) {
  (void)device;
  const double s = length_scale;
  const auto masses = std::span<const float>(system.atoms.mass);
  const auto solute = solute_selection.span();
  const std::size_t n_mol = atom1_indices.size();
  // The scratch arrays are indexed by molecule. The n_mol/64 + 1 words of bits cover every index
  // from 0 to n_mol-1.
  kept_.resize(n_mol);
  near_d_.resize(n_mol);
  near_r2_.resize(n_mol);
  kept_bits_.assign(n_mol / 64 + 1, 0);
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const auto cell = chunk.frame_cell(f);
    // The bins and the profile extent are fixed by the first frame's cell only. Later frames only
    // update `used_box`.
    if (!hist_ready) VORN_TRY(start_histograms(cell));
    if (!cell.is_none()) used_box = true;
    const auto pos = chunk.frame_coords(f);
    // The cell's inverse is needed only where something is imaged.
    const bool images = n_mol > 0 || (use_com && solute.size() > 1);
    FrameImage image;
    // Otherwise the image is left default-constructed.
    if (images) image = VORN_TRY(FrameImage::of_unscaled_inverse(cell, s));
    VORN_TRY(reference_positions_into(pos, solute, masses, s, image, use_com, refs_, &solute_keep_));
    std::size_t here = 0;
    // Absent references give a NaN centre. If any frame loses a reference, `refs_absent` stays
    // set, and `finalize` then divides by `present_refs` instead of n_refs × frames.
    for (const Vec3d& c : refs_) here += std::isfinite(c[0]) && std::isfinite(c[1]) && std::isfinite(c[2]) ? 1 : 0;
    present_refs += static_cast<double>(here);
    refs_absent = refs_absent || here != refs_.size();
    // With no molecules the frame is still counted, so the frame totals stay correct.
    if (n_mol == 0) {
      ++n_frames;
      continue;
    }
    // What each molecule contributes whatever the reference point: atom 1
    // in the scaled unit, the unit bisector and the second direction.
    mols_.resize(n_mol);
    p1_.resize(n_mol);
    px_.resize(n_mol);
    py_.resize(n_mol);
    pz_.resize(n_mol);
    for (std::size_t k = 0; k < n_mol; ++k) {
      const auto& p1 = pos[atom1_indices[k]];
      Molecule& m = mols_[k];
      // A molecule with an atom that is not finite is absent: in no pair.
      if (!(present(p1) && present(pos[atom2_indices[k]]) && present(pos[atom3_indices[k]]))) {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        p1_[k] = {nan, nan, nan};
        px_[k] = py_[k] = pz_[k] = nan;
        m.has_bisector = m.has_normal = false;
        continue;
      }
      p1_[k] = scaled_position(p1, s);
      px_[k] = p1_[k][0];
      py_[k] = p1_[k][1];
      pz_[k] = p1_[k][2];
      // These are nearest-image displacements between atom 1 and atoms 2 and 3. The unnormalised
      // bisector b is their sum, so if they cancel to zero length the molecule has no bisector.
      const Vec3d e12 = image.between(pos[atom2_indices[k]], p1);
      const Vec3d e13 = image.between(pos[atom3_indices[k]], p1);
      const Vec3d b = add(e12, e13);
      const double b2 = dot(b, b);
      m.has_bisector = b2 > 0.0;
      m.has_normal = false;
      if (!m.has_bisector) continue;
      const double bl = std::sqrt(b2);
      m.bhat = {b[0] / bl, b[1] / bl, b[2] / bl};
      // The second direction is the 2–3 displacement, or with use_vector23 off the normal bhat ×
      // e13. It is stored unnormalised and divided by w_length in `add_pair`.
      m.w = use_vector23 ? image.between(pos[atom3_indices[k]], pos[atom2_indices[k]]) : cross(m.bhat, e13);
      const double w2 = dot(m.w, m.w);
      m.has_normal = w2 > 0.0;
      if (m.has_normal) m.w_length = std::sqrt(w2);
    }
    // Reference points in order, each with its molecules in ascending
    // order (the sums depend on it): the search hands a point its
    // candidates, in order by brute force and in cell order on a grid.
    const double ext2 = profile_extent * profile_extent;
    // Candidates are sought out to profile_extent. ext2 then keeps only the pairs whose nearest
    // image is truly within it.
    pairs_search_.prepare(refs_, p1_, cell, s, profile_extent);
    const bool grid = pairs_search_.search.uses_grid();
    pairs_search_.search.for_each_near_in_order([&](std::size_t r, std::span<const uint32_t> near) {
      const Vec3d c = refs_[r];
      if (!grid) {
        image.for_each_within(c, near, px_.data(), py_.data(), pz_.data(), ext2,
                              [&](uint32_t k, const Vec3d& d, double r2) { add_pair(d, r2, k); });
        return;
      }
      // On a grid the pairs are first gathered by molecule index, then sorted, then added.
      std::size_t n = 0;
      image.for_each_within(c, near, px_.data(), py_.data(), pz_.data(), ext2,
                            [&](uint32_t k, const Vec3d& d, double r2) {
                              near_d_[k] = d;
                              near_r2_[k] = r2;
                              kept_[n++] = k;
                            });
      sort_kept(n);
      for (std::size_t t = 0; t < n; ++t) {
        const uint32_t k = kept_[t];
        add_pair(near_d_[k], near_r2_[k], k);
      }
    });
    ++n_frames;
  }
  return {};
}

ZResult<PlanOutput> SOrientPlan::finalize() {
  executor::SOrientOutput out;
  out.r_window = {static_cast<float>(r_min), static_cast<float>(r_max)};
  out.n_reference_positions = n_refs;
  out.cbin = static_cast<float>(cbin);
  out.rbin = static_cast<float>(rbin);
  out.length_scale = static_cast<float>(length_scale);
  out.use_vector23 = use_vector23;
  out.use_com = use_com;
  out.used_box = used_box;
  // Without frames or bins, only the option fields are filled.
  if (!(n_frames > 0 && hist_ready)) return PlanOutput(std::move(out));
  const double w = static_cast<double>(window_count);
  // Example: 3 references over 10 frames give 30. If one frame lost one reference, `present_refs`
  // gives 29.
  const double denom = !refs_absent ? static_cast<double>(std::max<std::size_t>(n_refs, 1)) *
                                          static_cast<double>(std::max<uint64_t>(n_frames, 1))
                                    : std::max(present_refs, 1.0);
  const double nc = static_cast<double>(n_cos_bins), na = static_cast<double>(n_abs_bins);
  for (std::size_t i = 0; i < n_cos_bins; ++i) {
    out.cos_theta1.push_back(static_cast<float>((static_cast<double>(i) + 0.5) * (2.0 / nc) - 1.0));
    // A density over cos θ1: the count divided by the window count times the bin width 2/nc, so
    // the bins integrate to 1.
    out.cos_theta1_distribution.push_back(
        window_count == 0 ? 0.0f : static_cast<float>(static_cast<double>(cos1_hist[i]) / (w * 2.0 / nc)));
  }
  for (std::size_t i = 0; i < n_abs_bins; ++i) {
    out.abs_cos_theta2.push_back(static_cast<float>((static_cast<double>(i) + 0.5) * (1.0 / na)));
    out.abs_cos_theta2_distribution.push_back(
        window_count == 0 ? 0.0f : static_cast<float>(static_cast<double>(abs_cos2_hist[i]) / (w * 1.0 / na)));
  }
  double cum_cos = 0.0, cum_p2 = 0.0;
  for (std::size_t i = 0; i < n_r_bins; ++i) {
    const double cnt = static_cast<double>(profile_count[i]);
    // r is the bin centre, and cumulative_r is the bin's outer edge, up to which the running sums
    // are taken per reference per frame.
    out.r.push_back(static_cast<float>((static_cast<double>(i) + 0.5) * rbin));
    out.mean_cos_theta1.push_back(profile_count[i] == 0 ? 0.0f : static_cast<float>(profile_cos_sum[i] / cnt));
    out.mean_p2_theta2.push_back(profile_count[i] == 0 ? 0.0f : static_cast<float>(profile_p2_sum[i] / cnt));
    out.cumulative_r.push_back(static_cast<float>((static_cast<double>(i) + 1.0) * rbin));
    cum_cos += profile_cos_sum[i];
    cum_p2 += profile_p2_sum[i];
    out.cumulative_cos_theta1.push_back(static_cast<float>(cum_cos / denom));
    out.cumulative_p2_theta2.push_back(static_cast<float>(cum_p2 / denom));
    // Pairs per unit of r per frame, summed over the references.
    out.count_density.push_back(static_cast<float>(cnt / (static_cast<double>(n_frames) * rbin)));
  }
  // The counts are moved into the output, and `profile_count` is left empty.
  out.counts = std::exchange(profile_count, {});
  out.window_count = window_count;
  out.n_frames = n_frames;
  // Window pairs per reference per frame.
  out.average_shell_size = static_cast<float>(w / denom);
  if (window_count > 0) {
    out.window_mean_cos_theta1 = static_cast<float>(window_cos_sum / w);
    out.window_mean_p2_theta2 = static_cast<float>(window_p2_sum / w);
  }
  out.r_profile_max = static_cast<float>(profile_extent);
  return PlanOutput(std::move(out));
}

}  // namespace zodi_engine::plans::analysis::sorient
