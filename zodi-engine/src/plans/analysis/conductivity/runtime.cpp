#include "zodi-engine/src/plans/analysis/conductivity/conductivity.hpp"
#include "zodi-engine/src/plans/analysis/group/absent.hpp"
#include "zodi-gpu/src/cuda/context.hpp"

namespace zodi_engine::plans::analysis::conductivity {

using zodi_core::CellBox;
using zodi_core::ZodiError;

ZStatus ConductivityPlan::process_chunk_state(const FrameChunk& chunk, bool selected) {
  if (chunk.n_frames == 0) return {};
  if (!selected) {
    if (!groups_) return vorn_support::Err(ZodiError::Mismatch("conductivity grouping state not initialized"));
    if (chunk.n_atoms != n_atoms_)
      return vorn_support::Err(
          ZodiError::Mismatch("conductivity plan expected full-atom chunk for non-atom grouping"));
  }
  if (n_groups_ == 0) return {};
  profile_.chunk();
  const std::size_t ng = n_groups_;
  const double scale = length_scale;
  if (gpu_) {
    const auto t0 = profile_.now();
    // The device takes plain centres: the atoms are unwrapped in time on the
    // host first.
    unwrap_.advance_chunk(chunk, selected, unwrapped_coords_, absent_);
    const auto coords = zodi_gpu::cuda::convert_coords(unwrapped_coords_);
    gpu_centres_ = VORN_TRY(gpu_->ctx.group_com(coords, chunk.n_atoms, chunk.n_frames, gpu_->groups, gpu_->masses,
                                                static_cast<float>(scale)));
    if (gpu_centres_.size() < chunk.n_frames * ng)
      return vorn_support::Err(ZodiError::Mismatch("conductivity group centre count mismatch"));
    profile_.read_since(t0);
  }
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const auto t0 = profile_.now();
    const CellBox box = chunk.frame_cell(f);
    // Every frame read moves the unwrapped atoms, kept or not.
    if (!gpu_) unwrap_.advance(chunk.coords.data() + f * chunk.n_atoms, box, selected);
    if (!keep_frame(clock_, chunk, f)) continue;
    const auto t1 = profile_.now();
    profile_.unwrap_since(t0);

    const bool ortho = box.kind == CellBox::Kind::Orthorhombic;
    if (ortho) {
      volume_sum_ += scale * scale * scale * static_cast<double>(box.v[0]) * static_cast<double>(box.v[1]) *
                     static_cast<double>(box.v[2]);
      volume_count_ += 1;
    }

    if (gpu_) {
      absent::device_centres(gpu_centres_.data() + f * ng, absent_.data() + f * ng, ng, current_.data());
    } else {
      unwrap_.centres(scale, current_);
    }
    origin_.shift(current_);
    hold_absent();
    const auto t2 = profile_.now();
    profile_.read_since(t1);

    push_sample();
    frames_kept_ += 1;
    profile_.frame();
    profile_.accumulate_since(t2);
  }
  return {};
}

// A charge current is carried by the ions present. A group absent from a
// frame (an atom not finite) stands where it last was present, so it adds
// no current in that frame and the whole way it went meanwhile once it is
// back; a group first present after the first kept frame adds from where it
// appears. So M(t) = sum q (held - start), start 0 for the groups present in
// the first frame: with every group present M is what it always was, every
// lag pair between frames without the absent group is exact, and the lag
// normaliser stays the count of frame pairs. A group never present adds
// nothing, as in the run without it.
void ConductivityPlan::hold_absent() {
  for (std::size_t g = 0; g < n_groups_; ++g) {
    auto& c = current_[g];
    if (absent::present(c)) {
      if (!seen_[g]) {
        seen_[g] = 1;
        if (frames_kept_ > 0) start_[g] = c;
      }
      held_[g] = c;
    }
    for (std::size_t k = 0; k < 3; ++k) c[k] = held_[g][k] - start_[g][k];
  }
}

void ConductivityPlan::push_sample() {
  if (collective_mode_) {
    std::array<std::array<double, 3>, 1> m{};
    const auto& unwrapped = current_;
    for (const std::size_t g : charged_)
      for (std::size_t k = 0; k < 3; ++k) m[0][k] += group_charge_[g] * unwrapped[g][k];
    collective_origin_.shift(m);
    for (std::size_t k = 0; k < 3; ++k) collective_[k] = static_cast<float>(m[0][k]);
  } else {
    const auto& unwrapped = current_;
    for (std::size_t g = 0; g < n_groups_; ++g)
      for (int k = 0; k < 3; ++k) sample_[3 * g + k] = static_cast<float>(unwrapped[g][k]);
  }
  const std::span<const float> sample =
      collective_mode_ ? std::span<const float>(collective_.data(), 3) : std::span<const float>(sample_);
  if (effective_ == LagMode::Ring || effective_ == LagMode::MultiTau) {
    common::push_sample(
        sample, ring_, multi_tau_, lags_, acc_,
        [&](std::size_t row, std::span<const float> older, std::span<const float> newer) {
          accumulate_pair(row, older, newer);
        },
        n_cols(), dt_dec_);
  } else if (gpu_series_) {
    series_.insert(series_.end(), sample_.begin(), sample_.end());
  } else {
    const std::size_t nt = type_counts_.size();
    const std::size_t last = transference ? nt : 0;
    for (auto& s : series_sums_) s = {0.0, 0.0, 0.0};
    for (const std::size_t g : charged_) {
      const double q = group_charge_[g];
      const std::size_t a = type_ids_[g];
      for (int k = 0; k < 3; ++k) {
        const double v = q * current_[g][k];
        if (transference && a < nt) series_sums_[a][k] += v;
        series_sums_[last][k] += v;
      }
    }
    for (const auto& s : series_sums_) collective_series_.insert(collective_series_.end(), s.begin(), s.end());
  }
}

void ConductivityPlan::accumulate_pair(std::size_t row, std::span<const float> older, std::span<const float> newer) {
  const std::size_t nc = n_cols();
  if ((row + 1) * nc > acc_.size()) return;
  double* out = acc_.data() + row * nc;
  if (collective_mode_) {
    double s = 0.0;
    for (int k = 0; k < 3; ++k) {
      const double d = static_cast<double>(newer[k] - older[k]);
      s += d * d;
    }
    out[0] += s;
    return;
  }
  const std::size_t nt = type_counts_.size();
  for (auto& s : type_sums_) s = {0.0, 0.0, 0.0};
  double tot[3] = {0.0, 0.0, 0.0};
  for (const std::size_t g : charged_) {
    const double q = group_charge_[g];
    const std::size_t a = type_ids_[g];
    for (int k = 0; k < 3; ++k) {
      const double d = static_cast<double>(newer[3 * g + k] - older[3 * g + k]) * q;
      if (a < nt) type_sums_[a][k] += d;
      tot[k] += d;
    }
  }
  auto dot = [](const std::array<double, 3>& x, const std::array<double, 3>& y) {
    return x[0] * y[0] + x[1] * y[1] + x[2] * y[2];
  };
  for (std::size_t a = 0; a < nt; ++a) {
    out[a * nt + a] += dot(type_sums_[a], type_sums_[a]);
    for (std::size_t b = a + 1; b < nt; ++b) {
      const double p = dot(type_sums_[a], type_sums_[b]);
      out[a * nt + b] += p;
      out[b * nt + a] += p;
    }
  }
  out[nt * nt] += tot[0] * tot[0] + tot[1] * tot[1] + tot[2] * tot[2];
}

}  // namespace zodi_engine::plans::analysis::conductivity
