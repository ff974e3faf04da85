/*
 * Replays frames held in memory into a chunk builder, advancing a cursor so that successive calls
 * return the list in order and return zero once it is used up.
 */
#include "zodi-engine/src/executor/readers.hpp"

#include <algorithm>

namespace zodi_engine::executor {

ZResult<std::size_t> SelectedFramesReader::read_chunk(std::size_t max_frames, FrameChunkBuilder& out) {
  if (cursor_ >= frames_.size()) return std::size_t{0};
  // A request for zero frames still takes one, so every call before the end makes progress.
  const std::size_t m = std::max<std::size_t>(max_frames, 1);
  out.reset(n_atoms_, m);
  // Example: five frames left and max_frames 8 gives take 5.
  const std::size_t take = std::min(m, frames_.size() - cursor_);
  for (std::size_t k = 0; k < take; ++k, ++cursor_) {
    const SelectedFrame& f = frames_[cursor_];
    std::span<Vec4f> slot = out.start_frame(f.box, f.time);
    // Every collected frame holds n_atoms positions; copy no more than both have.
    const std::size_t n = std::min(slot.size(), f.coords.size());
    std::copy_n(f.coords.begin(), n, slot.begin());
    VORN_TRY(out.set_no_frame_extras());
  }
  return take;
}

}  // namespace zodi_engine::executor
