#pragma once
// The two trajectory readers of frame-list runs: FrameLimitReader stops a
// borrowed reader after a number of frames; SelectedFramesReader replays
// frames collected in memory.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "zodi-engine/src/executor/frames.hpp"
#include "zodi-io/src/zodi_io.hpp"

namespace zodi_engine::executor {

// Delivers at most `remaining` more frames of the inner reader, which it
// borrows exclusively (nothing is released when the wrapper goes).
template <class R>
class FrameLimitReader final : public zodi_io::ZodiReader {
 public:
  FrameLimitReader(R& inner, uint64_t remaining) : inner_(&inner), remaining_(remaining) {}

  std::size_t n_atoms() const override { return inner_->n_atoms(); }

  std::optional<std::size_t> n_frames_hint() const override {
    const std::optional<std::size_t> h = inner_->n_frames_hint();
    const uint64_t r = remaining_;
    return static_cast<std::size_t>(h ? std::min<uint64_t>(r, *h) : r);
  }

  ZResult<std::size_t> read_chunk(std::size_t max_frames, FrameChunkBuilder& out) override {
    if (remaining_ == 0) return std::size_t{0};
    const std::size_t ask = limit(std::max<std::size_t>(max_frames, 1));
    const std::size_t k = VORN_TRY(inner_->read_chunk(ask, out));
    consume(k);
    return k;
  }

  ZResult<std::size_t> skip_frames(std::size_t n) override {
    if (remaining_ == 0) return std::size_t{0};
    const std::size_t k = VORN_TRY(inner_->skip_frames(limit(n)));
    consume(k);
    return k;
  }

  ZResult<std::size_t> read_chunk_selected(std::size_t max_frames, std::span<const uint32_t> selection,
                                           FrameChunkBuilder& out) override {
    if (remaining_ == 0) return std::size_t{0};
    const std::size_t ask = limit(std::max<std::size_t>(max_frames, 1));
    const std::size_t k = VORN_TRY(inner_->read_chunk_selected(ask, selection, out));
    consume(k);
    return k;
  }

  uint64_t remaining() const noexcept { return remaining_; }

 private:
  std::size_t limit(std::size_t n) const noexcept {
    return static_cast<std::size_t>(std::min<uint64_t>(n, remaining_));
  }
  void consume(std::size_t k) noexcept { remaining_ = k >= remaining_ ? 0 : remaining_ - k; }

  R* inner_;
  uint64_t remaining_;
};

// Replays collected frames in list order. Skipping and selected reads are
// the interface defaults.
class SelectedFramesReader final : public zodi_io::ZodiReader {
 public:
  SelectedFramesReader(std::vector<SelectedFrame> frames, std::size_t n_atoms)
      : frames_(std::move(frames)), n_atoms_(n_atoms) {}

  std::size_t n_atoms() const override { return n_atoms_; }
  // The total number of frames, whatever the cursor.
  std::optional<std::size_t> n_frames_hint() const override { return frames_.size(); }
  ZResult<std::size_t> read_chunk(std::size_t max_frames, FrameChunkBuilder& out) override;

  std::size_t cursor() const noexcept { return cursor_; }
  const std::vector<SelectedFrame>& frames() const noexcept { return frames_; }

 private:
  std::vector<SelectedFrame> frames_;
  std::size_t n_atoms_;
  std::size_t cursor_ = 0;
};

}  // namespace zodi_engine::executor
