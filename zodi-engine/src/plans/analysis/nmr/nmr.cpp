/*
 * Collects, for every frame, the unit vector from the first to the second atom of each pair into a
 * flat float stack of frames x pairs x 3, which finalize hands over as a matrix. init uploads the
 * pairs when a CUDA device is present and there is at least one pair. process_chunk then computes
 * the vectors on the device, or on the host with an optional per-axis minimum image taken from
 * each frame's box lengths.
 */
#include "zodi-engine/src/plans/analysis/nmr/nmr.hpp"

#include <cmath>

#include "zodi-core/src/pbc_utils.hpp"

namespace zodi_engine::plans::analysis::nmr {

using zodi_core::ZodiError;
using zodi_gpu::cuda::Float4;

ZStatus NmrIredPlan::init(const System&, const Device& device) {
  vectors_.clear();
  frames_ = 0;
  gpu_.reset();
  if (const auto* ctx = device.cuda_context(); ctx && !pairs.empty()) {
    std::vector<uint32_t> triplets;
    triplets.reserve(3 * pairs.size());
    // Each pair is passed to the device as the three indices a, b, a.
    for (const auto& [a, b] : pairs) triplets.insert(triplets.end(), {a, b, a});
    auto anchors = VORN_TRY(ctx->anchors(triplets));
    gpu_.emplace(GpuState{*ctx, std::move(anchors)});
  }
  return {};
}

ZStatus NmrIredPlan::process_chunk(const FrameChunk& chunk, const System&, const Device&) {
  // With no pairs only the frames are counted, which gives a matrix of frames rows and 0 columns.
  if (pairs.empty()) {
    frames_ += chunk.n_frames;
    return {};
  }
  // Every index is checked against the chunk before any frame is read.
  for (const auto& [a, b] : pairs)
    if (a >= chunk.n_atoms || b >= chunk.n_atoms)
      return vorn_support::Err(ZodiError::Parse("nmr pair index out of bounds for frame chunk"));
  // Box lengths, scaled like the coordinates, are needed only with pbc; a frame whose box lengths
  // cannot be read fails the whole chunk.
  std::vector<std::array<double, 3>> lengths(pbc ? chunk.n_frames : 0);
  for (std::size_t f = 0; f < lengths.size(); ++f) {
    const auto l = VORN_TRY(zodi_core::pbc_utils::box_lengths(chunk.frame_box(f)));
    for (int k = 0; k < 3; ++k) lengths[f][k] = l[k] * length_scale;
  }
  if (chunk.n_frames == 0) return {};

  if (gpu_) {
    const auto coords = zodi_gpu::cuda::convert_coords(chunk.coords);
    const float scale = static_cast<float>(length_scale);
    std::vector<Float4> v;
    if (pbc) {
      std::vector<Float4> boxes(chunk.n_frames);
      for (std::size_t f = 0; f < chunk.n_frames; ++f)
        boxes[f] = Float4{static_cast<float>(lengths[f][0]), static_cast<float>(lengths[f][1]),
                          static_cast<float>(lengths[f][2]), 0.0f};
      // The device receives each frame's box lengths as a Float4 whose w is 0.
      v = VORN_TRY(gpu_->ctx.orientation_vector_pbc(coords, chunk.n_atoms, chunk.n_frames, scale, gpu_->anchors, boxes));
    } else {
      v = VORN_TRY(gpu_->ctx.orientation_vector(coords, chunk.n_atoms, chunk.n_frames, scale, gpu_->anchors));
    }
    // The device must return one vector per frame and pair, frame after frame, as the host path
    // stores them.
    if (v.size() != chunk.n_frames * pairs.size())
      return vorn_support::Err(ZodiError::Mismatch("nmr vector count mismatch"));
    vectors_.reserve(vectors_.size() + 3 * v.size());
    for (const auto& u : v) vectors_.insert(vectors_.end(), {u.x, u.y, u.z});
    frames_ += chunk.n_frames;
    return {};
  }

  vectors_.reserve(vectors_.size() + 3 * pairs.size() * chunk.n_frames);
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const auto pos = chunk.frame_coords(f);
    for (const auto& [a, b] : pairs) {
      double d[3];
      for (int k = 0; k < 3; ++k) d[k] = static_cast<double>(pos[b][k] - pos[a][k]) * length_scale;
      if (pbc)
        for (int k = 0; k < 3; ++k) {
          const double l = lengths[f][k];
          // Per-axis minimum image: with l = 10 and d = 7, d becomes 7 - 10 = -3. A zero length
          // leaves that axis as it is.
          if (l > 0.0) d[k] -= std::round(d[k] / l) * l;
        }
      const double n2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
      if (n2 > 0.0) {
        const double n = std::sqrt(n2);
        vectors_.insert(vectors_.end(),
                        {static_cast<float>(d[0] / n), static_cast<float>(d[1] / n), static_cast<float>(d[2] / n)});
      } else {
        // Coincident atoms give a zero vector rather than a division by zero.
        vectors_.insert(vectors_.end(), {0.0f, 0.0f, 0.0f});
      }
    }
    ++frames_;
  }
  return {};
}

ZResult<PlanOutput> NmrIredPlan::finalize() {
  PlanOutput::Matrix m;
  // The vectors are moved out, which leaves the buffer empty.
  m.data = std::exchange(vectors_, {});
  m.rows = frames_;
  m.cols = 3 * pairs.size();
  return PlanOutput(std::move(m));
}

}  // namespace zodi_engine::plans::analysis::nmr
