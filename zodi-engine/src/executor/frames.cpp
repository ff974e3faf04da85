/*
 * Implements the frame helpers that are not templates: copying one frame out of a chunk, mapping
 * signed frame indices to positions, and recognising the 0..n-1 list that lets a run stream
 * instead of collect.
 */
#include "zodi-engine/src/executor/frames.hpp"

namespace zodi_engine::executor {

SelectedFrame extract_chunk_frame(const FrameChunk& chunk, std::size_t frame) {
  SelectedFrame out;
  const std::size_t n = chunk.n_atoms;
  // Both bounds are clamped to the coordinate store, so a frame beyond it gives an empty or short
  // copy instead of a read past the end.
  const std::size_t begin = std::min(frame * n, chunk.coords.size());
  const std::size_t end = std::min(begin + n, chunk.coords.size());
  out.coords.assign(chunk.coords.begin() + static_cast<std::ptrdiff_t>(begin),
                    chunk.coords.begin() + static_cast<std::ptrdiff_t>(end));
  out.box = frame < chunk.box.size() ? chunk.box[frame] : CellBox::None();
  if (chunk.time_ps && frame < chunk.time_ps->size()) out.time = (*chunk.time_ps)[frame];
  return out;
}

std::vector<uint64_t> normalize_frame_indices(std::vector<int64_t> indices, uint64_t n_frames) {
  std::vector<uint64_t> out;
  out.reserve(indices.size());
  for (const int64_t i : indices) {
    uint64_t j;
    if (i < 0) {
      // i + n_frames without overflow: keep it only when it lands in range.
      const uint64_t back = static_cast<uint64_t>(-(i + 1)) + 1;  // |i|, also for INT64_MIN
      // With n_frames 10, i = -3 gives back 3 and j 7, while i = -11 gives back 11 and is dropped.
      if (back > n_frames) continue;
      j = n_frames - back;
    } else {
      j = static_cast<uint64_t>(i);
    }
    if (j < n_frames) out.push_back(j);
  }
  return out;
}

bool is_contiguous_prefix(std::span<const uint64_t> indices) {
  for (std::size_t k = 0; k < indices.size(); ++k)
    if (indices[k] != k) return false;
  return true;
}

}  // namespace zodi_engine::executor
