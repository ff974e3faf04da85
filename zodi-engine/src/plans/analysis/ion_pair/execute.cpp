/*
 * Turns each frame into group centres, on the device or the host, and marks groups with no atom
 * present as absent. Then it either pairs each ion with its nearest counter-ion and pushes the
 * packed sample into a ring or multi-tau correlator, or, in FFT mode, appends centres, box and
 * cell to series that the device correlates at finalize. finalize turns the per-lag counts into
 * six fractions of kept pairs and clusters, leaving out the combinations with a group absent. The
 * frame clock gives the lag spacing on both paths.
 */
#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include "zodi-engine/src/plans/analysis/group/absent.hpp"
#include "zodi-engine/src/plans/analysis/ion_pair/ion_pair.hpp"
#include "zodi-engine/src/plans/geometry/utils.hpp"
#include "zodi-gpu/src/cuda/context.hpp"

namespace zodi_engine::plans::analysis::ion_pair {

using zodi_core::ZodiError;

namespace {

// The tolerance is handed to the clock with each frame time.
constexpr double kTimeTolerance = 1e-6;

// A group with no atom present is absent from the frame: its centre
// becomes not a number (whatever its masses), so that it is no ion's
// partner or cluster member, and the frame's sample marks it. A group with
// some atoms present is centred over those.
void mark_absent(const std::array<float, 4>* frame, const std::vector<std::vector<std::size_t>>& groups,
                 std::array<double, 3>* centres) {
  // The inner loop stops at the first present atom; a group with every atom missing gets the
  // absent centre, overriding whatever centring produced.
  for (std::size_t g = 0; g < groups.size(); ++g) {
    bool any = false;
    for (const std::size_t a : groups[g]) {
      any = geometry::utils::present(frame[a]);
      if (any) break;
    }
    if (!any) centres[g] = absent::kAbsentCentre;
  }
}

}  // namespace

ZStatus IonPairCorrelationPlan::process_chunk(const FrameChunk& chunk, const System&, const Device&) {
  if (chunk.n_frames == 0) return {};
  // Frames are read at a stride of n_atoms, so fewer coordinates than frames times atoms would
  // read past the buffer.
  if (chunk.coords.size() < chunk.n_frames * chunk.n_atoms)
    return vorn_support::Err(ZodiError::Mismatch("trajectory atom count does not match system"));
  for (const auto& g : groups_)
    for (const std::size_t a : g)
      if (a >= chunk.n_atoms)
        return vorn_support::Err(ZodiError::Mismatch("group atom index " + std::to_string(a) + " out of bounds for " +
                                                     std::to_string(chunk.n_atoms) + " atoms"));
  // Each group made whole in its frame's cell and centred over its atoms
  // present, on the device from coordinates so prepared.
  std::vector<std::array<double, 3>> centres;
  // On the device path, coordinates are first made whole per group on the host, then the device
  // takes mass-weighted centres scaled by length_scale.
  if (gpu_) {
    std::vector<std::array<float, 4>> whole;
    grouping::whole_centre_coords(chunk, groups_, masses_, whole);
    const auto coords = zodi_gpu::cuda::convert_coords(whole);
    const auto c = VORN_TRY(gpu_->ctx.group_com(coords, chunk.n_atoms, chunk.n_frames, gpu_->groups, gpu_->masses,
                                                static_cast<float>(length_scale)));
    // One centre is expected per group per frame: 4 frames of 10 groups give 40.
    if (c.size() != chunk.n_frames * n_groups_)
      return vorn_support::Err(ZodiError::Mismatch("ion_pair_corr centre count mismatch"));
    centres.resize(c.size());
    for (std::size_t i = 0; i < c.size(); ++i) centres[i] = {c[i].x, c[i].y, c[i].z};
  } else {
    centres.resize(chunk.n_frames * n_groups_);
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
      // A singular triclinic cell fails the run, as in every other imaging plan.
      const auto image = VORN_TRY(zodi_core::neighbors::FrameImage::of(chunk.frame_cell(f)));
      grouping::whole_group_centres(chunk.coords.data() + f * chunk.n_atoms, groups_, masses_, image, length_scale,
                                    centres.data() + f * n_groups_);
    }
  }

  // Runs after either path, so absence is marked the same way whichever path computed the centres.
  for (std::size_t f = 0; f < chunk.n_frames; ++f)
    mark_absent(chunk.coords.data() + f * chunk.n_atoms, groups_, centres.data() + f * n_groups_);

  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const auto t = chunk.frame_time(f);
    // A frame without a time uses the count of frames delivered so far.
    clock_.record(t ? static_cast<double>(*t) : static_cast<double>(clock_.delivered), kTimeTolerance);
    ++clock_.delivered;
    const zodi_core::CellBox cell = chunk.frame_cell(f);
    std::optional<std::array<double, 3>> box;
    // Only an orthorhombic cell gives box lengths; the box series gets zeros for any other frame.
    if (cell.is_orthorhombic())
      box = std::array<double, 3>{static_cast<double>(cell.v[0]) * length_scale,
                                  static_cast<double>(cell.v[1]) * length_scale,
                                  static_cast<double>(cell.v[2]) * length_scale};
    const auto* frame = centres.data() + f * n_groups_;
    if (effective_ == LagMode::Fft) {
      // A triclinic cell goes to the device as its rows and its inverse's,
      // scaled as the centres are (a singular one fails the run, as on the
      // host); the frames before the first such cell get rows of zeros.
      if (cell.is_triclinic() && !skewed_series_) {
        skewed_series_ = true;
        // box_series_ holds three floats per frame so far, so after 4 frames this writes 24 zero
        // rows; from here on every frame appends six rows.
        cell_series_.assign(6 * (box_series_.size() / 3), zodi_gpu::cuda::Float4{0.0f, 0.0f, 0.0f, 0.0f});
      }
      if (skewed_series_) {
        std::array<zodi_gpu::cuda::Float4, 6> rows{};
        if (cell.is_triclinic()) {
          const auto [m, inv] = VORN_TRY(zodi_core::pbc_utils::cell_and_inv_from_box(cell));
          for (std::size_t r = 0; r < 3; ++r) {
            rows[r] = {static_cast<float>(m[3 * r] * length_scale), static_cast<float>(m[3 * r + 1] * length_scale),
                       static_cast<float>(m[3 * r + 2] * length_scale), 0.0f};
            rows[3 + r] = {static_cast<float>(inv[3 * r] / length_scale),
                           static_cast<float>(inv[3 * r + 1] / length_scale),
                           static_cast<float>(inv[3 * r + 2] / length_scale), 0.0f};
          }
          rows[0].w = 2.0f;
        }
        cell_series_.insert(cell_series_.end(), rows.begin(), rows.end());
      }
      // An absent group's centre not a number: the device pairs none with it.
      for (std::size_t g = 0; g < n_groups_; ++g)
        for (int k = 0; k < 3; ++k) centre_series_.push_back(static_cast<float>(frame[g][k]));
      for (int k = 0; k < 3; ++k) box_series_.push_back(box ? static_cast<float>((*box)[k]) : 0.0f);
      // FFT frames are only stored; processed_ counts host-paired frames alone.
      continue;
    }
    // A singular triclinic cell fails the run, as in every other imaging plan.
    const auto image = VORN_TRY(zodi_core::neighbors::FrameImage::of(cell, length_scale));
    // pair_frame reads the frame's centres from centres_.
    std::copy(frame, frame + n_groups_, centres_.begin());
    pair_frame(image);
    push_sample();
    ++processed_;
  }
  return {};
}

void IonPairCorrelationPlan::pair_frame(const zodi_core::neighbors::FrameImage& image) {
  std::fill(partner_.begin(), partner_.end(), kNoPartner);
  std::fill(signature_.begin(), signature_.end(), 0);
  // For each present ion, every counter-ion within the cutoff joins its cluster list, up to
  // max_cluster in list order, and the nearest becomes its partner; the strict < keeps the earlier
  // one on equal distance. An absent counter-ion's distance is not a number, so !(r < cutoff)
  // skips it. An ion with nothing in range keeps kNoPartner and the signature of an empty list.
  auto scan = [&](const std::vector<std::size_t>& ions, const std::vector<std::size_t>& counter, double cutoff) {
    for (const std::size_t i : ions) {
      const auto& ci = centres_[i];
      if (!absent::present(ci)) {
        partner_[i] = kAbsentGroup;
        continue;
      }
      double best = std::numeric_limits<double>::max();
      recorded_.clear();
      for (const std::size_t j : counter) {
        double d[3] = {centres_[j][0] - ci[0], centres_[j][1] - ci[1], centres_[j][2] - ci[2]};
        const double r = std::sqrt(image.apply(d));
        if (!(r < cutoff)) continue;
        if (recorded_.size() < max_cluster) recorded_.push_back(static_cast<uint32_t>(j));
        if (r < best) {
          best = r;
          partner_[i] = static_cast<uint32_t>(j);
        }
      }
      signature_[i] = cluster_signature(recorded_);
    }
  };
  scan(cations_, anions_, rclust_cat);
  scan(anions_, cations_, rclust_ani);
  // Other groups keep kNoPartner unless they are absent.
  for (const std::size_t g : others_)
    if (!absent::present(centres_[g])) partner_[g] = kAbsentGroup;
  for (std::size_t g = 0; g < n_groups_; ++g) {
    // Words travel as float bits: the partner, then the signature's low and high 32 bits.
    sample_[3 * g] = std::bit_cast<float>(partner_[g]);
    sample_[3 * g + 1] = std::bit_cast<float>(static_cast<uint32_t>(signature_[g]));
    sample_[3 * g + 2] = std::bit_cast<float>(static_cast<uint32_t>(signature_[g] >> 32));
  }
}

void IonPairCorrelationPlan::push_sample() {
  // The correlator calls back for each lag row with the sample that far back and the current one.
  common::push_sample(std::span<const float>(sample_), ring_, multi_tau_, lags_, counters_,
                      [&](std::size_t row, std::span<const float> older, std::span<const float> newer) {
                        accumulate_ion_pair(counters_, row, cations_, anions_, others_, newer, older);
                      });
}

namespace {

// One output row: time, then pair (all, cations, anions) and cluster (all,
// cations, anions) fractions over the n origins of each group, less the
// combinations not measured; a divisor that is not positive gives 0.
void push_row(PlanOutput::TimeSeries& ts, double time, const Counters& c, double n, double n_groups, double n_cat,
              double n_ani) {
  auto frac = [](double num, double den) { return den > 0.0 ? static_cast<float>(num / den) : 0.0f; };
  // With 10 origins of 5 groups there are 50 combinations; if 3 are unmeasured, all is 47.
  const double all = n * n_groups - (c[4] + c[5] + c[6]), cat = n_cat * n - c[4], ani = n_ani * n - c[5];
  ts.time.push_back(static_cast<float>(time));
  ts.data.insert(ts.data.end(), {frac(c[0] + c[1], all), frac(c[0], cat), frac(c[1], ani), frac(c[2] + c[3], all),
                                 frac(c[2], cat), frac(c[3], ani)});
  ++ts.rows;
}

// The lag-0 row: time 0, every fraction 1.
void push_lag0(PlanOutput::TimeSeries& ts) {
  ts.time.push_back(0.0f);
  ts.data.insert(ts.data.end(), 6, 1.0f);
  ++ts.rows;
}

}  // namespace

ZResult<PlanOutput> IonPairCorrelationPlan::finalize() {
  const double dt = clock_.lag_dt();
  if (effective_ == LagMode::Fft) return finalize_fft(dt);
  PlanOutput::TimeSeries ts;
  ts.cols = 6;
  // With no host-paired frames the result is an empty six-column series.
  if (processed_ == 0) return PlanOutput(std::move(ts));
  // Brings lags_ and counters_ up to the multi-tau levels reached before the rows are read.
  if (multi_tau_) common::grow_lag_rows(*multi_tau_, lags_, counters_);
  const double G = static_cast<double>(n_groups_), Nc = static_cast<double>(cations_.size()),
               Na = static_cast<double>(anions_.size());
  push_lag0(ts);
  const std::vector<uint64_t>& counts = ring_ ? ring_->counts() : multi_tau_->counts();
  for (std::size_t r = 0; r < lags_.size(); ++r) {
    // Ring counts are indexed by lag value, multi-tau counts by row.
    const std::size_t ci = ring_ ? static_cast<std::size_t>(lags_[r]) : r;
    const uint64_t n = ci < counts.size() ? counts[ci] : 0;
    // A lag with no origin is skipped rather than written as zeros.
    if (n == 0) continue;
    push_row(ts, static_cast<double>(lags_[r]) * dt, counters_[r], static_cast<double>(n), G, Nc, Na);
  }
  return PlanOutput(std::move(ts));
}

ZResult<PlanOutput> IonPairCorrelationPlan::finalize_fft(double dt) {
  PlanOutput::TimeSeries ts;
  // Less than one full frame of centres gives an empty series.
  if (n_groups_ == 0 || centre_series_.size() < 3 * n_groups_) return PlanOutput(std::move(ts));
  if (!gpu_) return vorn_support::Err(ZodiError::Unsupported("ion_pair_corr fft requires cuda"));
  // Each frame holds three floats per group, so 600 floats of 20 groups make 10 frames.
  const std::size_t N = centre_series_.size() / (3 * n_groups_);
  std::vector<uint32_t> cat(cations_.begin(), cations_.end()), ani(anions_.begin(), anions_.end());
  const auto r = VORN_TRY(gpu_->ctx.ion_pair_correlations(centre_series_, box_series_, static_cast<float>(rclust_cat),
                                                           static_cast<float>(rclust_ani), cat, ani, n_groups_, N,
                                                           max_cluster, cell_series_));
  if (r.cat_pair.size() < N || r.ani_pair.size() < N || r.cat_cluster.size() < N || r.ani_cluster.size() < N)
    return vorn_support::Err(ZodiError::Mismatch("ion_pair_corr lag count length mismatch"));
  ts.cols = 6;
  const double G = static_cast<double>(n_groups_), Nc = static_cast<double>(cat.size()),
               Na = static_cast<double>(ani.size());
  // The device counts the pairs kept among the groups present at both ends;
  // those not measured come from each group's presence in the series.
  std::array<std::vector<double>, 3> missing;
  VORN_TRY(missing_combinations(N, missing));
  push_lag0(ts);
  // Lag tau has N - tau origins: 100 frames give 97 at tau 3.
  for (std::size_t tau = 1; tau < N; ++tau) {
    const Counters c{static_cast<double>(r.cat_pair[tau]),    static_cast<double>(r.ani_pair[tau]),
                     static_cast<double>(r.cat_cluster[tau]), static_cast<double>(r.ani_cluster[tau]),
                     missing[0][tau],                         missing[1][tau],
                     missing[2][tau]};
    push_row(ts, static_cast<double>(tau) * dt, c, static_cast<double>(N - tau), G, Nc, Na);
  }
  return PlanOutput(std::move(ts));
}

ZStatus IonPairCorrelationPlan::missing_combinations(std::size_t frames,
                                                     std::array<std::vector<double>, 3>& missing) const {
  for (auto& m : missing) m.assign(frames, 0.0);
  // If no centre is absent anywhere, every missing count stays zero and no transform is made.
  bool any = false;
  for (std::size_t i = 0; i < frames * n_groups_ && !any; ++i) any = !absent::present(&centre_series_[3 * i], 3);
  if (!any) return {};
  auto fft = VORN_TRY(spectra::RealSpectra::create(frames));
  absent::MissingPairs gaps(3, fft);
  std::vector<float> presence(frames);
  const double one = 1.0;
  // Each group absent in at least one frame adds its 0/1 presence series to its column (0 cations,
  // 1 anions, 2 others) with weight one; groups present throughout are not added.
  auto add = [&](const std::vector<std::size_t>& list, std::size_t column) {
    for (const std::size_t g : list) {
      bool gap = false;
      for (std::size_t f = 0; f < frames; ++f) {
        presence[f] = absent::present(&centre_series_[3 * (f * n_groups_ + g)], 3) ? 1.0f : 0.0f;
        gap = gap || presence[f] == 0.0f;
      }
      if (gap)
        gaps.add(fft, std::span<const float>(presence), std::span<const std::size_t>(&column, 1),
                 std::span<const double>(&one, 1));
    }
  };
  add(cations_, 0);
  add(anions_, 1);
  add(others_, 2);
  // Whole combinations: the summed autocorrelations are integers.
  for (std::size_t c = 0; c < 3; ++c) {
    gaps.lags(fft, c, missing[c]);
    for (double& m : missing[c]) m = std::round(m);
  }
  return {};
}

}  // namespace zodi_engine::plans::analysis::ion_pair
