/*
 * Builds one row of `bins` floats per frame from the distances of the selected atoms to their mean
 * position. init clears all state and, when a CUDA context exists and the selection is not empty,
 * uploads the ring indices; from then on process_chunk hands every chunk to the device and
 * otherwise computes the distances on the host. Histogram rows with range_max, and legacy one-hot
 * rows, are appended frame by frame. Without range_max, every distance and the running largest are
 * stored, and finalize builds the rows once the range is known. finalize then returns a frames x
 * bins matrix.
 */
#include "zodi-engine/src/plans/analysis/torsion/multipucker.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "zodi-engine/src/plans/geometry/utils.hpp"

namespace zodi_engine::plans::analysis::torsion {

using zodi_core::ZodiError;

namespace {

// An absent range passes; a NaN range fails, since !(NaN > 0) holds.
ZStatus check_range(const std::optional<float>& r) {
  if (r && !(*r > 0.0f)) return vorn_support::Err(ZodiError::Parse("multipucker histogram range_max must be > 0"));
  return {};
}

// The row of one frame's distances: every d <= r counted in column
// floor(d * bins / r) (the last column for values beyond it), then divided
// by its sum when normalising and the sum is positive.
template <class Distances>
void histogram_row(const Distances& d, std::size_t n, double r, bool normalize, std::vector<float>& row) {
  // Example: bins 4, r 2.0 gives per 2. A distance of 1.3 gives floor(2.6) = 2, so column 2; a
  // distance of exactly 2.0 gives 4, which is clamped to column 3.
  const std::size_t bins = row.size();
  std::fill(row.begin(), row.end(), 0.0f);
  const double per = static_cast<double>(bins) / r;
  for (std::size_t j = 0; j < n; ++j) {
    const double v = d[j];
    // Distances above r and NaN distances are skipped, because NaN <= r is false.
    if (!(v <= r)) continue;
    const double c = std::floor(v * per);
    const std::size_t col = c < static_cast<double>(bins) ? static_cast<std::size_t>(c) : bins - 1;
    row[col] += 1.0f;
  }
  if (!normalize) return;
  float sum = 0.0f;
  for (const float x : row) sum += x;
  // A row in which no distance landed stays all zeros rather than dividing by zero.
  if (sum > 0.0f)
    for (float& x : row) x /= sum;
}

}  // namespace

ZStatus MultiPuckerPlan::init(const System& system, const Device& device) {
  rows_.clear();
  distances_.clear();
  frames_ = 0;
  largest_ = 0.0;
  gpu_.reset();
  const auto idx = selection.span();
  VORN_TRY(geometry::utils::check_indices(idx, system.n_atoms()));
  // The row buffer, and a row per frame, are sized by the caller's bin count:
  // refuse one beyond what an option may ask before anything is allocated.
  VORN_TRY(geometry::utils::check_option_size("multipucker bins", bins));
  row_.assign(bins, 0.0f);
  const auto* ctx = device.cuda_context();
  // An empty selection never gets device state, so process_chunk's empty path always runs on the
  // host.
  if (ctx != nullptr && !idx.empty()) {
    auto ring = VORN_TRY(geometry::pucker::upload_ring(*ctx, idx, system.n_atoms()));
    gpu_.emplace(MultiPuckerGpuState{*ctx, std::move(ring)});
  }
  return {};
}

ZStatus MultiPuckerPlan::process_chunk(const FrameChunk& chunk, const System&, const Device&) {
  const auto idx = selection.span();
  const std::size_t n = idx.size();
  // With no atoms, each frame still gets a zero row so the row count matches the frame count;
  // checked_mul fails on a product that overflows.
  if (n == 0) {
    const std::size_t add = VORN_TRY(geometry::utils::checked_mul(chunk.n_frames, bins));
    rows_.resize(rows_.size() + add, 0.0f);
    frames_ += chunk.n_frames;
    return {};
  }
  // The range is tested on every chunk with frames, and only in histogram mode; legacy mode
  // ignores range_max.
  if (histogram) VORN_TRY(check_range(range_max));
  if (chunk.n_frames == 0) return {};

  if (gpu_) {
    const auto& g = *gpu_;
    // One upload of the chunk: the ring centres are formed on the host.
    VORN_TRY(geometry::utils::check_indices(idx, chunk.n_atoms));
    const auto coords = zodi_gpu::cuda::convert_coords(chunk.coords);
    const auto centres = geometry::pucker::ring_centres(chunk, idx);
    if (histogram && range_max) {
      const auto r = VORN_TRY(
          g.ctx.multipucker_histogram(coords, chunk.n_atoms, chunk.n_frames, g.ring.ring, centres, bins, *range_max,
                                      normalize));
      if (r.size() != chunk.n_frames * bins)
        return vorn_support::Err(ZodiError::Mismatch("multipucker histogram length mismatch"));
      rows_.insert(rows_.end(), r.begin(), r.end());
    } else if (histogram) {
      const auto [d, m] =
          VORN_TRY(g.ctx.multipucker_distances(coords, chunk.n_atoms, chunk.n_frames, g.ring.ring, centres));
      if (d.size() != chunk.n_frames * n || m.size() != chunk.n_frames)
        return vorn_support::Err(ZodiError::Mismatch("multipucker distance length mismatch"));
      // A running maximum over the per-frame maxima; because largest_ starts at 0, a NaN distance
      // can never become the maximum.
      for (const float v : m)
        if (std::isnan(largest_) || static_cast<double>(v) > largest_) largest_ = v;
      distances_.insert(distances_.end(), d.begin(), d.end());
    } else {
      const auto m = VORN_TRY(g.ctx.max_dist_points(coords, chunk.n_atoms, chunk.n_frames, g.ring.ring, centres));
      if (m.size() != chunk.n_frames) return vorn_support::Err(ZodiError::Mismatch("multipucker distance length mismatch"));
      for (const float v : m) {
        const std::size_t at = rows_.size();
        rows_.resize(at + bins, 0.0f);
        // Column 0 only when a frame's largest distance is exactly 0; with bins 1 both cases land
        // in column 0.
        rows_[at + (v == 0.0f ? 0 : bins - 1)] = 1.0f;
      }
    }
    frames_ += chunk.n_frames;
    return {};
  }

  std::vector<double> dist(n);
  const double inv = 1.0 / static_cast<double>(n);
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const auto pos = chunk.frame_coords(f);
    double c[3] = {0.0, 0.0, 0.0};
    for (const uint32_t i : idx)
      for (int k = 0; k < 3; ++k) c[k] += pos[i][k];
    for (int k = 0; k < 3; ++k) c[k] *= inv;
    double largest_sq = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
      const auto& p = pos[idx[j]];
      const double dx = p[0] - c[0], dy = p[1] - c[1], dz = p[2] - c[2];
      const double s = dx * dx + dy * dy + dz * dz;
      if (s > largest_sq) largest_sq = s;
      dist[j] = std::sqrt(s);
    }
    if (!histogram) {
      std::fill(row_.begin(), row_.end(), 0.0f);
      // Three coincident atoms give largest_sq 0, so column 0; any spread gives the last column.
      row_[largest_sq <= 0.0 ? 0 : bins - 1] = 1.0f;
      rows_.insert(rows_.end(), row_.begin(), row_.end());
    } else if (range_max) {
      histogram_row(dist, n, static_cast<double>(*range_max), normalize, row_);
      rows_.insert(rows_.end(), row_.begin(), row_.end());
    } else {
      // The range is taken from the stored values, so that the largest of
      // them falls inside it.
      for (const double d : dist) {
        const float v = static_cast<float>(d);
        distances_.push_back(v);
        if (std::isnan(largest_) || static_cast<double>(v) > largest_) largest_ = v;
      }
    }
    ++frames_;
  }
  return {};
}

ZResult<PlanOutput> MultiPuckerPlan::finalize() {
  const std::size_t n = selection.size();
  if (histogram && !range_max && n > 0) {
    if (distances_.size() != frames_ * n)
      return vorn_support::Err(ZodiError::Invalid("multipucker histogram internal distance buffer mismatch"));
    // The largest distance lands in the last column: with largest 3.0 and bins 3, floor(3.0 * 1) =
    // 3 is clamped to column 2. All-zero distances use range 1, so every value falls in column 0.
    const double r = largest_ > 0.0 ? largest_ : 1.0;
    if (gpu_) {
      rows_ = VORN_TRY(gpu_->ctx.multipucker_histogram_from_distances(distances_, n, frames_, bins,
                                                                       static_cast<float>(r), normalize));
    } else {
      rows_.clear();
      const std::size_t total = VORN_TRY(geometry::utils::checked_mul(frames_, bins));
      rows_.reserve(total);
      for (std::size_t f = 0; f < frames_; ++f) {
        histogram_row(distances_.data() + f * n, n, r, normalize, row_);
        rows_.insert(rows_.end(), row_.begin(), row_.end());
      }
    }
  }
  distances_.clear();
  largest_ = 0.0;
  PlanOutput::Matrix m;
  // rows_ is left empty, so a second finalize without init gives no data but keeps the old frame
  // count.
  m.data = std::exchange(rows_, {});
  m.rows = frames_;
  m.cols = bins;
  return PlanOutput(std::move(m));
}

}  // namespace zodi_engine::plans::analysis::torsion
