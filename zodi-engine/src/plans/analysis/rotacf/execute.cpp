#include <algorithm>
#include <cmath>
#include <limits>

#include "zodi-core/src/neighbors/periodic_cell.hpp"
#include "zodi-engine/src/plans/analysis/group/absent.hpp"
#include "zodi-engine/src/plans/analysis/group/real_spectra.hpp"
#include "zodi-engine/src/plans/analysis/rotacf/accumulate.hpp"
#include "zodi-engine/src/plans/analysis/rotacf/rotacf.hpp"
#include "zodi-engine/src/plans/geometry/utils.hpp"
#include "zodi-gpu/src/cuda/context.hpp"

namespace zodi_engine::plans::analysis::rotacf {

using zodi_core::ZodiError;

namespace {

PlanOutput empty_series() { return PlanOutput(PlanOutput::TimeSeries{{}, {}, 0, 0}); }

constexpr float kAbsent = std::numeric_limits<float>::quiet_NaN();

// A group's orientation is absent from a frame when it is not finite (an
// anchor atom was not): every component not a number, so that each pair
// with it is not measured.
void mark_absent(float* u) {
  if (!absent::present(u, 3)) u[0] = u[1] = u[2] = kAbsent;
}

using Step = std::array<double, 3>;

// The anchors' differences in one group, in the coordinates' unit: the
// second anchor less the first (a vector), or the first less the second and
// the first less the third (a plane), as they lie in the group made whole
// over its atoms present (FrameImage::whole_group from its first atom
// present), so a molecule reaching across more than half the shortest
// lattice vector keeps its shape however its atoms are listed and whichever
// of them is absent. Where the group lies whole as read, each at its
// nearest image; otherwise as FrameImage::pair_vectors finds them from the
// part of the group that joins them, or from the group made whole into
// `whole`, with its keep, where that part reaches far. Not finite where an
// anchor is not.
void anchor_steps(const std::array<float, 4>* p, const std::vector<std::size_t>& group, const Anchors& a,
                  const Anchors& entries, bool vector, const zodi_core::neighbors::FrameImage& image,
                  std::vector<Step>& whole, zodi_core::neighbors::WholeKeep* keep, Step* out) {
  // (Atoms before the first present are absent: the group starts there.)
  std::size_t first = 0;
  while (first < group.size() && !geometry::utils::present(p[group[first]])) ++first;
  const std::size_t n = group.size() - first;
  const std::size_t* atoms = group.data() + first;
  bool made = false;
  if (image.whole_by_steps() && n > 1) {
    const auto& r0 = p[atoms[0]];
    // Nothing to make where the group lies whole as read: every difference
    // among its atoms is then its own nearest image.
    zodi_core::neighbors::WholeExtent extent;
    for (std::size_t k = 1; k < n; ++k) {
      double d[3];
      for (std::size_t c = 0; c < 3; ++c) d[c] = static_cast<double>(p[atoms[k]][c] - r0[c]);
      extent.add(d, d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    }
    // (An anchor absent leaves the orientation absent, whatever the rest.)
    const bool anchors_here = entries[0] >= first && entries[1] >= first && entries[2] >= first;
    made = anchors_here && !image.lies_whole(extent);
  }
  if (made) {
    const auto raw = [&](std::size_t k, double* d) {
      for (std::size_t c = 0; c < 3; ++c) d[c] = static_cast<double>(p[atoms[k]][c] - p[atoms[0]][c]);
    };
    const auto entry = [&](std::size_t c) { return static_cast<uint32_t>(entries[c] - first); };
    const std::array<uint32_t, 2> pairs[2] = {{entry(0), entry(1)}, {entry(0), entry(2)}};
    Step v[2];
    if (image.pair_vectors(n, raw, std::span<const std::array<uint32_t, 2>>(pairs, vector ? 1 : 2), v, nullptr,
                           keep)) {
      whole[entry(0)] = {0.0, 0.0, 0.0};
      whole[entry(1)] = v[0];
      if (!vector) whole[entry(2)] = v[1];
    } else {
      whole[0] = {0.0, 0.0, 0.0};
      image.whole_group(
          n, raw, [&](std::size_t k, const double* d) { whole[k] = {d[0], d[1], d[2]}; }, nullptr, keep);
    }
  }
  auto diff = [&](std::size_t i, std::size_t j, double* d) {
    for (int k = 0; k < 3; ++k) d[k] = static_cast<double>(p[a[j]][k] - p[a[i]][k]);
    image.apply(d);
    if (made) {
      const auto &wi = whole[entries[i] - first], &wj = whole[entries[j] - first];
      const double u[3] = {wj[0] - wi[0], wj[1] - wi[1], wj[2] - wi[2]};
      const double e[3] = {d[0] - u[0], d[1] - u[1], d[2] - u[2]};
      if (std::isfinite(u[0] + u[1] + u[2]) && !(e[0] * e[0] + e[1] * e[1] + e[2] * e[2] < image.half_lattice2()))
        for (int k = 0; k < 3; ++k) d[k] = u[k];
    }
  };
  if (vector) {
    diff(0, 1, out[0].data());
  } else {
    diff(1, 0, out[0].data());  // P_a - P_b
    diff(2, 0, out[1].data());  // P_a - P_c
  }
}

// Unit orientation of one group from its anchor steps (anchor_steps) scaled
// by s: zero for a degenerate one, not a number for one with an anchor that
// is not finite.
void orientation_of(const Step* steps, bool vector, double s, float* out) {
  double v[3];
  if (vector) {
    for (int k = 0; k < 3; ++k) v[k] = steps[0][k] * s;
  } else {
    double e[3], f[3];
    for (int k = 0; k < 3; ++k) e[k] = steps[0][k] * s, f[k] = steps[1][k] * s;
    v[0] = e[1] * f[2] - e[2] * f[1];
    v[1] = e[2] * f[0] - e[0] * f[2];
    v[2] = e[0] * f[1] - e[1] * f[0];
  }
  const double n2 = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
  if (!std::isfinite(n2)) {
    out[0] = out[1] = out[2] = kAbsent;
  } else if (n2 > 0.0) {
    const double inv = 1.0 / std::sqrt(n2);
    for (int k = 0; k < 3; ++k) out[k] = static_cast<float>(v[k] * inv);
  } else {
    out[0] = out[1] = out[2] = 0.0f;
  }
}

}  // namespace

ZStatus RotAcfPlan::init(const System& system, const Device& device) {
  groups_.reset();
  gpu_.reset();
  keeps_.clear();
  anchors_.clear();
  multi_tau_.reset();
  ring_.reset();
  lags_.clear();
  acc_.clear();
  series_.clear();
  n_groups_ = 0;
  samples_ = 0;
  clock_.reset();
  effective_ = lag_mode;

  VORN_TRY(check_thinning("rotacf"));

  grouping::GroupSpec spec{selection, group_types, group_by};
  auto map = VORN_TRY(spec.build(system));
  anchors_ = VORN_TRY(resolve_orientation(orientation, map, system));
  n_groups_ = map.groups.size();
  type_ids_ = map.type_ids();
  type_counts_ = map.type_counts();
  inv_type_counts_.assign(type_counts_.size(), 0.0);
  for (std::size_t t = 0; t < type_counts_.size(); ++t)
    if (type_counts_[t] > 0) inv_type_counts_[t] = 1.0 / static_cast<double>(type_counts_[t]);
  inv_group_count_ = n_groups_ > 0 ? 1.0 / static_cast<double>(n_groups_) : 0.0;
  // Where each anchor lies in its group, and room for the longest group.
  anchor_entries_.assign(n_groups_, Anchors{0, 0, 0});
  std::size_t longest = 1;
  for (std::size_t g = 0; g < n_groups_; ++g) {
    const auto& atoms = map.groups[g];
    for (std::size_t c = 0; c < 3; ++c) {
      const auto at = std::find(atoms.begin(), atoms.end(), anchors_[g][c]);
      anchor_entries_[g][c] = at == atoms.end() ? 0 : static_cast<std::size_t>(at - atoms.begin());
    }
    longest = std::max(longest, atoms.size());
  }
  whole_.assign(longest, {0.0, 0.0, 0.0});
  groups_ = std::move(map);
  sample_.assign(3 * n_groups_, 0.0f);
  tensor_sample_.clear();
  dt_dec_ = lag_thinning();

  effective_ = common::resolve_budget_rule(lag_mode, n_frames_hint, n_groups_, memory_budget_bytes);
  const std::size_t c = width();
  const std::size_t ring_lag = common::ring_max_lag(max_lag, memory_budget_bytes, n_groups_, 3);
  VORN_TRY(common::check_correlator_size("rotacf", effective_, multi_tau_m, accumulate::kTensorDim * n_groups_,
                                         ring_lag, 3 * n_groups_, memory_budget_bytes));
  if (effective_ == LagMode::MultiTau) {
    // Coarse levels average samples: they carry u u^T beside u (see
    // accumulate::tensor_sample).
    common::open_multi_tau(multi_tau_, n_groups_, accumulate::kTensorDim, multi_tau_m, multi_tau_levels, false, lags_,
                           acc_, c);
    tensor_sample_.assign(accumulate::kTensorDim * n_groups_, 0.0f);
  } else if (effective_ == LagMode::Ring) {
    common::open_ring(ring_, n_groups_, 3, ring_lag, lags_, acc_, c);
  } else {
    reserve_series(series_, 3 * n_groups_);
  }

  if (const auto* ctx = device.cuda_context()) {
    const auto flat = grouping::anchors_to_u32(anchors_);
    auto a = VORN_TRY(ctx->anchors(flat));
    gpu_.emplace(GpuState{*ctx, std::move(a), vector});
  }
  return {};
}

ZStatus RotAcfPlan::process_chunk(const FrameChunk& chunk, const System& system, const Device& device) {
  (void)device;
  if (!groups_) return vorn_support::Err(ZodiError::Mismatch("rotacf groups not initialized"));
  if (chunk.n_frames == 0 || n_groups_ == 0) return {};
  if (chunk.n_atoms != system.n_atoms() || chunk.coords.size() < chunk.n_frames * chunk.n_atoms)
    return vorn_support::Err(ZodiError::Mismatch("trajectory atom count does not match system"));
  const std::size_t ng = n_groups_;
  if (gpu_) {
    // The device takes each group's anchors where the host puts them: the
    // first at the origin, the others at its steps to them as they lie in
    // the group made whole (as the host path takes them), or not a number
    // where one is absent. Anchors are atoms of their own group, so that no
    // group's anchors meet another's.
    gpu_coords_.resize(chunk.n_frames * chunk.n_atoms);
    for (std::size_t k = 0; k < gpu_coords_.size(); ++k) {
      const auto& x = chunk.coords[k];
      gpu_coords_[k] = zodi_gpu::cuda::Float4{x[0], x[1], x[2], x[3]};
    }
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
      const auto* p = chunk.coords.data() + f * chunk.n_atoms;
      auto* out = gpu_coords_.data() + f * chunk.n_atoms;
      const auto image = zodi_core::neighbors::FrameImage::or_none(chunk.frame_cell(f));
      for (std::size_t g = 0; g < ng; ++g) {
        Step e[2];
        const auto& a = anchors_[g];
        anchor_steps(p, groups_->groups[g], a, anchor_entries_[g], vector, image, whole_,
                     grouping::keep_of(&keeps_, g, ng), e);
        const auto put = [&](std::size_t atom, const Step& at) {
          out[atom] = zodi_gpu::cuda::Float4{static_cast<float>(at[0]), static_cast<float>(at[1]),
                                             static_cast<float>(at[2]), out[atom].w};
        };
        const Step origin{0.0, 0.0, 0.0};
        if (vector) {
          put(a[1], e[0]);
        } else {
          put(a[1], Step{-e[0][0], -e[0][1], -e[0][2]});
          put(a[2], Step{-e[1][0], -e[1][1], -e[1][2]});
        }
        const bool here = std::isfinite(e[0][0] + e[0][1] + e[0][2]) &&
                          (vector || std::isfinite(e[1][0] + e[1][1] + e[1][2]));
        put(a[0], here ? origin : Step{kAbsent, kAbsent, kAbsent});
      }
    }
    const float s = static_cast<float>(length_scale);
    gpu_orient_ = VORN_TRY(
        gpu_->vector ? gpu_->ctx.orientation_vector(gpu_coords_, chunk.n_atoms, chunk.n_frames, s, gpu_->anchors)
                     : gpu_->ctx.orientation_plane(gpu_coords_, chunk.n_atoms, chunk.n_frames, s, gpu_->anchors));
    if (gpu_orient_.size() < chunk.n_frames * ng)
      return vorn_support::Err(ZodiError::Mismatch("rotacf orientation count mismatch"));
  }
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    if (!keep_frame(clock_, chunk, f)) continue;
    if (gpu_) {
      const auto* o = gpu_orient_.data() + f * ng;
      for (std::size_t g = 0; g < ng; ++g) {
        sample_[3 * g] = o[g].x;
        sample_[3 * g + 1] = o[g].y;
        sample_[3 * g + 2] = o[g].z;
        mark_absent(&sample_[3 * g]);
      }
    } else {
      const auto* p = chunk.coords.data() + f * chunk.n_atoms;
      const auto image = zodi_core::neighbors::FrameImage::or_none(chunk.frame_cell(f));
      for (std::size_t g = 0; g < ng; ++g) {
        Step e[2];
        anchor_steps(p, groups_->groups[g], anchors_[g], anchor_entries_[g], vector, image, whole_,
                     grouping::keep_of(&keeps_, g, ng), e);
        orientation_of(e, vector, length_scale, &sample_[3 * g]);
      }
    }
    push_sample();
    ++samples_;
  }
  return {};
}

void RotAcfPlan::push_sample() {
  const std::size_t c = width();
  const std::span<const float> sample(sample_);
  if (effective_ == LagMode::Ring) {
    common::push_sample(
        sample, ring_, multi_tau_, lags_, acc_,
        [&](std::size_t row, std::span<const float> older, std::span<const float> newer) {
          accumulate::accumulate_rotacf(acc_, row, type_ids_, inv_type_counts_, inv_group_count_, older, newer);
        },
        c, dt_dec_);
  } else if (effective_ == LagMode::MultiTau) {
    for (std::size_t g = 0; g < n_groups_; ++g)
      accumulate::tensor_sample(sample_.data() + 3 * g, tensor_sample_.data() + accumulate::kTensorDim * g);
    common::push_sample(
        std::span<const float>(tensor_sample_), ring_, multi_tau_, lags_, acc_,
        [&](std::size_t row, std::span<const float> older, std::span<const float> newer) {
          accumulate::accumulate_rotacf_tensor(acc_, row, type_ids_, inv_type_counts_, inv_group_count_, older,
                                               newer);
        },
        c, dt_dec_);
  } else {
    series_.insert(series_.end(), sample.begin(), sample.end());
  }
}

ZResult<PlanOutput> RotAcfPlan::finalize() {
  const std::size_t frames =
      effective_ == LagMode::Fft ? (n_groups_ == 0 ? 0 : series_.size() / (3 * n_groups_)) : samples_;
  if (n_groups_ == 0 || frames < 2) return empty_series();
  if (!clock_.uniform) return vorn_support::Err(common::uniform_spacing_error("rotacf", clock_));
  const double dt = clock_.lag_dt();
  if (effective_ == LagMode::Fft) return finalize_fft(frames, dt);

  // Lags the lag decimation skips carry origins but no sums, and lags no
  // pair reached carry nothing: both are left out, as the fft paths leave
  // them out.
  const auto rows = common::measured_rows(ring_, multi_tau_, lags_, acc_, width(), dt_dec_);
  return PlanOutput(finalize_rotacf(rows.lags, rows.sums, rows.counts, dt, cols(), p2_legendre, type_counts_));
}

ZResult<PlanOutput> RotAcfPlan::finalize_fft(std::size_t frames, double dt) {
  const std::size_t c = cols(), wd = width();
  const std::size_t nt = type_counts_.size();
  std::vector<uint64_t> lags, counts;
  for (std::size_t k = 1; k < frames; ++k)
    if (common::lag_used(dt_dec_, k)) lags.push_back(k);
  std::vector<double> acc(lags.size() * wd, 0.0);

  // The device sweep measures every pair: with a group absent from some
  // frame the host's, which leaves those pairs out, serves.
  const bool all_present = std::all_of(series_.begin(), series_.end(), [](float v) { return std::isfinite(v); });
  if (gpu_ && all_present) {
    const auto bins = VORN_TRY(common::frame_lag_bins("rotacf", frames, dt, time_binning));
    std::vector<uint32_t> tids(type_ids_.begin(), type_ids_.end());
    std::vector<uint32_t> tcounts(type_counts_.begin(), type_counts_.end());
    zodi_gpu::cuda::GpuContext::LagDecimation lag_dec;
    if (dt_decimation) lag_dec = *dt_decimation;
    const std::size_t ndframe = frames - 1;
    auto r = VORN_TRY(gpu_->ctx.rotacf_time_lag(series_, bins.frame_numbers, bins.eps_num, bins.eps_add, tids, tcounts,
                                                n_groups_, nt, ndframe, std::nullopt, lag_dec));
    const std::size_t w = nt + 1;
    if (!r.corr.empty() && !r.corr_p2.empty()) {
      if (r.corr.size() < (ndframe + 1) * w || r.corr_p2.size() < (ndframe + 1) * w || r.n_diff.size() < ndframe + 1)
        return vorn_support::Err(ZodiError::Mismatch("rotacf time-lag result size mismatch"));
      for (std::size_t j = 0; j < lags.size(); ++j) {
        const std::size_t k = static_cast<std::size_t>(lags[j]);
        for (std::size_t t = 0; t < w; ++t) {
          acc[j * wd + t] = static_cast<double>(r.corr[k * w + t]);
          acc[j * wd + w + t] = static_cast<double>(r.corr_p2[k * w + t]);
        }
        counts.push_back(r.n_diff[k]);
      }
      // A bin without pairs is no measurement.
      const auto rows = common::measured_rows(lags, acc, wd, counts, false, std::nullopt);
      return PlanOutput(finalize_rotacf(rows.lags, rows.sums, rows.counts, dt, c, p2_legendre, type_counts_));
    }
  }

  for (const uint64_t k : lags) counts.push_back(frames - k);
  // Power spectra of every group's nine series (x, y, z and the products
  // xx, yy, zz, xy, xz, yz), summed per column with the column's weight;
  // one inverse per column then gives the summed raw autocorrelations:
  // P1 sums from x, y, z, squared-cosine sums from the products
  // (xx^2 + yy^2 + zz^2 + 2 (xy^2 + xz^2 + yz^2) = (u . u')^2).
  // A group absent from some frames enters those as zeros, and its pairs
  // not measured (K - k less the autocorrelation of its 0/1 presence series)
  // as missing weight.
  auto fft = VORN_TRY(spectra::RealSpectra::create(frames));
  const std::size_t h = fft.bins();
  const std::size_t w = nt + 1;
  std::vector<double> p1_spec(w * h, 0.0), q_spec(w * h, 0.0), spec(9 * h);
  absent::MissingPairs missing(w, fft);
  const std::size_t row = 3 * n_groups_;
  std::array<std::vector<float>, 9> s;
  for (auto& v : s) v.resize(frames);
  std::vector<float> presence;
  for (std::size_t g = 0; g < n_groups_; ++g) {
    bool gaps = false;
    for (std::size_t i = 0; i < frames; ++i) {
      const float* u = series_.data() + i * row + 3 * g;
      const bool here = std::isfinite(u[0]);
      gaps = gaps || !here;
      const float x = here ? u[0] : 0.0f, y = here ? u[1] : 0.0f, z = here ? u[2] : 0.0f;
      s[0][i] = x;
      s[1][i] = y;
      s[2][i] = z;
      s[3][i] = x * x;
      s[4][i] = y * y;
      s[5][i] = z * z;
      s[6][i] = x * y;
      s[7][i] = x * z;
      s[8][i] = y * z;
    }
    std::fill(spec.begin(), spec.end(), 0.0);
    auto part = [&](int q) { return std::span<double>(spec.data() + static_cast<std::size_t>(q) * h, h); };
    for (int q = 0; q < 8; q += 2) fft.add_power_pair(s[q], s[q + 1], 1.0, part(q), 1.0, part(q + 1));
    fft.add_power_pair(s[8], {}, 1.0, part(8), 0.0, {});
    const std::size_t t = type_ids_[g];
    const double wt = t < nt ? inv_type_counts_[t] : 0.0;
    for (std::size_t k = 0; k < h; ++k) {
      const double p1 = spec[k] + spec[h + k] + spec[2 * h + k];
      const double q = spec[3 * h + k] + spec[4 * h + k] + spec[5 * h + k] +
                       2.0 * (spec[6 * h + k] + spec[7 * h + k] + spec[8 * h + k]);
      if (t < nt) {
        p1_spec[t * h + k] += p1 * wt;
        q_spec[t * h + k] += q * wt;
      }
      p1_spec[nt * h + k] += p1 * inv_group_count_;
      q_spec[nt * h + k] += q * inv_group_count_;
    }
    if (!gaps) continue;
    presence.resize(frames);
    for (std::size_t i = 0; i < frames; ++i) presence[i] = std::isfinite(series_[i * row + 3 * g]) ? 1.0f : 0.0f;
    missing.add_typed(fft, std::span<const float>(presence), t, inv_type_counts_, inv_group_count_);
  }
  std::vector<double> p1(frames), q(frames);
  for (std::size_t col = 0; col < w; ++col) {
    fft.autocorr_pair(std::span<const double>(p1_spec.data() + col * h, h),
                      std::span<const double>(q_spec.data() + col * h, h), p1, q);
    for (std::size_t j = 0; j < lags.size(); ++j) {
      const std::size_t k = static_cast<std::size_t>(lags[j]);
      acc[j * wd + col] = p1[k];
      acc[j * wd + w + col] = q[k];
    }
    if (!missing.any(col)) continue;
    missing.lags(fft, col, p1);
    for (std::size_t j = 0; j < lags.size(); ++j) acc[j * wd + c + col] = p1[static_cast<std::size_t>(lags[j])];
  }
  return PlanOutput(finalize_rotacf(lags, acc, counts, dt, c, p2_legendre, type_counts_));
}

}  // namespace zodi_engine::plans::analysis::rotacf
