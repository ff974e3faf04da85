#pragma once
// Reader-generic frame services of the executor: counting frames, copying
// frames out of chunks (SelectedFrame), strided and listed frame collection,
// and the index-list helpers of frame-list runs.
//
// Every frame position counts from the reader's position when the call
// starts; none of these functions rewinds the reader (count_remaining_frames
// rewinds and returns the reader to where it stood). The functions are
// templates over the reader type, so with a concrete (final) reader every
// reader call is direct; instantiated with zodi_io::ZodiReader they go
// through the interface.
#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "zodi-core/src/error.hpp"
#include "zodi-core/src/frame.hpp"
#include "zodi-core/src/pbc_utils.hpp"

namespace zodi_engine::executor {

using zodi_core::CellBox;
using zodi_core::FrameChunk;
using zodi_core::FrameChunkBuilder;
using zodi_core::ZodiError;
using zodi_core::ZResult;
using zodi_core::ZStatus;
using zodi_core::frame::Vec4f;

// What the frame services need of a reader.
template <class R>
concept FrameReader = requires(R& r, std::size_t n, FrameChunkBuilder& b) {
  { r.n_atoms() } -> std::convertible_to<std::size_t>;
  { r.read_chunk(n, b) } -> std::same_as<ZResult<std::size_t>>;
  { r.skip_frames(n) } -> std::same_as<ZResult<std::size_t>>;
};

// One frame held outside any chunk, owning its data.
struct SelectedFrame {
  std::vector<Vec4f> coords;  // one entry per atom: x, y, z, w
  std::optional<float> time;  // ps; absent when times were not collected
  CellBox box;                // CellBox::None when cells were not collected
};

// A copy of frame `frame` (below chunk.n_frames) of the chunk: its positions,
// its cell when the chunk carries cells, its time when it carries times.
SelectedFrame extract_chunk_frame(const FrameChunk& chunk, std::size_t frame);

// Negative indices count from the end (i + n_frames); indices still outside
// 0 .. n_frames - 1 are dropped; order and repeats stay.
std::vector<uint64_t> normalize_frame_indices(std::vector<int64_t> indices, uint64_t n_frames);

// True when the list is exactly 0, 1, ..., n - 1 (the empty list included).
bool is_contiguous_prefix(std::span<const uint64_t> indices);

// Frames read from the reader's position to its end, in chunks of
// max(chunk_frames, 1) with a scratch builder. The reader is left at its end.
template <FrameReader R>
ZResult<uint64_t> count_frames(R& reader, std::size_t chunk_frames) {
  const std::size_t chunk = std::max<std::size_t>(chunk_frames, 1);
  FrameChunkBuilder builder(reader.n_atoms(), chunk);
  uint64_t total = 0;
  for (;;) {
    const std::size_t n = VORN_TRY(reader.read_chunk(chunk, builder));
    if (n == 0) return total;
    total += n;
  }
}

namespace detail {
// Skips are asked in blocks of at most this many frames, so no reader sees a
// count near the top of its integer range.
inline constexpr std::size_t kSkipBlock = std::size_t{1} << 20;

// Skips n frames in bounded blocks; the frames passed (fewer than n only at
// the end of the trajectory).
template <FrameReader R>
ZResult<uint64_t> skip_exact(R& reader, uint64_t n) {
  uint64_t skipped = 0;
  while (skipped < n) {
    const std::size_t ask = static_cast<std::size_t>(std::min<uint64_t>(n - skipped, kSkipBlock));
    const std::size_t k = VORN_TRY(reader.skip_frames(ask));
    skipped += k;
    if (k < ask) break;
  }
  return skipped;
}
}  // namespace detail

// Frames begin, begin + step, ... below end, with their positions.
struct StridedFrames {
  std::vector<SelectedFrame> frames;
  std::vector<uint64_t> indices;
};

namespace detail {
// Reservation ahead of a strided walk: the expected count, but never more
// than this many records, so a far-away `end` cannot ask for huge storage.
inline constexpr uint64_t kMaxStridedReserve = 4096;
}  // namespace detail

// Strided collection. begin >= end: nothing, without touching the reader.
// step 0: Parse "step must be >= 1". The frames carry cells only with
// requires_box and times only with requires_time. The end of the trajectory
// ends the walk without error.
template <FrameReader R>
ZResult<StridedFrames> collect_strided_frames_with_requirements(R& reader, uint64_t begin, uint64_t end,
                                                                uint64_t step, std::size_t chunk_frames,
                                                                bool requires_box, bool requires_time) {
  StridedFrames out;
  if (begin >= end) return out;
  if (step == 0) return vorn_support::Err(ZodiError::Parse("step must be >= 1"));
  const std::size_t chunk = std::max<std::size_t>(chunk_frames, 1);
  const std::size_t n_atoms = reader.n_atoms();
  const uint64_t expected = (end - begin - 1) / step + 1;
  const uint64_t reserve = std::min(expected, detail::kMaxStridedReserve);
  out.frames.reserve(static_cast<std::size_t>(reserve));
  out.indices.reserve(static_cast<std::size_t>(reserve));

  uint64_t position = 0;
  if (begin > 0) {
    const uint64_t skipped = VORN_TRY(detail::skip_exact(reader, begin));
    if (skipped < begin) return out;
    position = begin;
  }

  if (step == 1) {
    FrameChunkBuilder builder(n_atoms, chunk);
    builder.collect_box = requires_box;
    builder.collect_time = requires_time;
    uint64_t remaining = end - position;
    while (remaining > 0) {
      const std::size_t asked = static_cast<std::size_t>(std::min<uint64_t>(remaining, chunk));
      const std::size_t n = VORN_TRY(reader.read_chunk(asked, builder));
      if (n == 0) break;
      FrameChunk taken = VORN_TRY(builder.finish_take());
      for (std::size_t j = 0; j < taken.n_frames; ++j) {
        out.frames.push_back(extract_chunk_frame(taken, j));
        out.indices.push_back(position + j);
      }
      position += taken.n_frames;
      builder.reclaim(std::move(taken));
      if (n >= remaining) break;
      remaining -= n;
    }
    return out;
  }

  // One frame per read; the gaps are skipped.
  FrameChunkBuilder single(n_atoms, 1);
  single.collect_box = requires_box;
  single.collect_time = requires_time;
  while (position < end) {
    const std::size_t n = VORN_TRY(reader.read_chunk(1, single));
    if (n == 0) break;
    FrameChunk taken = VORN_TRY(single.finish_take());
    if (taken.n_frames > 0) {
      out.frames.push_back(extract_chunk_frame(taken, 0));
      out.indices.push_back(position);
    }
    single.reclaim(std::move(taken));
    position += 1;
    if (position >= end) break;
    const uint64_t gap = std::min(step - 1, end - position);
    const uint64_t skipped = VORN_TRY(detail::skip_exact(reader, gap));
    if (skipped < gap) break;
    position += gap;
  }
  return out;
}

// The frames named by `frame_indices` (caller's order, repeats allowed), in
// one forward pass: each wanted frame is decoded once, gaps are skipped, runs
// of consecutive frames are read in chunks of at most max(chunk_frames, 1).
// Result: one frame per entry whose frame exists, in the caller's order
// (entries at or past the end are left out). The reader is left just after
// the largest position read, or at the end of the trajectory.
template <FrameReader R>
ZResult<std::vector<SelectedFrame>> collect_selected_frames_with_requirements(
    R& reader, std::span<const uint64_t> frame_indices, std::size_t chunk_frames, bool requires_box,
    bool requires_time) {
  std::vector<SelectedFrame> result;
  if (frame_indices.empty()) return result;
  const std::size_t chunk = std::max<std::size_t>(chunk_frames, 1);
  FrameChunkBuilder builder(reader.n_atoms(), chunk);
  builder.collect_box = requires_box;
  builder.collect_time = requires_time;

  // (frame, slot) pairs in frame order.
  std::vector<std::pair<uint64_t, std::size_t>> pairs;
  pairs.reserve(frame_indices.size());
  for (std::size_t p = 0; p < frame_indices.size(); ++p) pairs.emplace_back(frame_indices[p], p);
  std::sort(pairs.begin(), pairs.end());
  std::vector<std::optional<SelectedFrame>> slots(frame_indices.size());

  uint64_t current = 0;
  std::size_t next = 0;
  bool ended = false;
  while (next < pairs.size() && !ended) {
    const uint64_t first = pairs[next].first;
    if (current < first) {
      const uint64_t skipped = VORN_TRY(detail::skip_exact(reader, first - current));
      current += skipped;
      if (current < first) break;
    }
    // The run of consecutive wanted frames starting at `first`.
    uint64_t last = first;
    for (std::size_t k = next + 1; k < pairs.size(); ++k) {
      if (pairs[k].first == last || pairs[k].first == last + 1)
        last = pairs[k].first;
      else
        break;
    }
    uint64_t run_length = last - first + 1;
    while (run_length > 0) {
      const std::size_t asked = static_cast<std::size_t>(std::min<uint64_t>(chunk, run_length));
      const std::size_t n = VORN_TRY(reader.read_chunk(asked, builder));
      if (n == 0) {
        ended = true;
        break;
      }
      FrameChunk taken = VORN_TRY(builder.finish_take());
      for (std::size_t j = 0; j < taken.n_frames; ++j, ++current) {
        if (next >= pairs.size() || pairs[next].first != current) continue;
        std::size_t stop = next + 1;
        while (stop < pairs.size() && pairs[stop].first == current) ++stop;
        SelectedFrame frame = extract_chunk_frame(taken, j);
        for (std::size_t k = next; k + 1 < stop; ++k) slots[pairs[k].second] = frame;
        slots[pairs[stop - 1].second] = std::move(frame);
        next = stop;
      }
      const std::size_t delivered = taken.n_frames;
      builder.reclaim(std::move(taken));
      if (n < asked) {
        ended = true;
        break;
      }
      run_length = delivered >= run_length ? 0 : run_length - delivered;
    }
  }

  std::size_t found = 0;
  for (const auto& s : slots) found += s.has_value();
  result.reserve(found);
  for (auto& s : slots)
    if (s) result.push_back(std::move(*s));
  return result;
}

namespace detail {
// Skips to the end of the trajectory in bounded blocks; the frames passed.
template <FrameReader R>
ZResult<uint64_t> skip_to_end(R& reader) {
  uint64_t total = 0;
  for (;;) {
    const std::size_t k = VORN_TRY(reader.skip_frames(kSkipBlock));
    total += k;
    if (k < kSkipBlock) return total;
  }
}
}  // namespace detail

// The frames from the reader's position to its end, leaving the reader where
// it stood: a counting pass (count_frames), then `rewind()` (-> ZStatus,
// back to the first frame), a skip to the end that gives the total, another
// rewind and a skip over the frames the reader had passed before the call.
// Negative frame indices normalised against this count refer to the same
// frames as non-negative ones, which count from the reader's position.
template <FrameReader R, class Rewind>
ZResult<uint64_t> count_remaining_frames(R& reader, std::size_t chunk_frames, Rewind&& rewind) {
  const uint64_t remaining = VORN_TRY(count_frames(reader, chunk_frames));
  VORN_TRY(rewind());
  const uint64_t total = VORN_TRY(detail::skip_to_end(reader));
  if (total < remaining)
    return vorn_support::Err(ZodiError::Io(zodi_core::IoError::from_message(
        "trajectory holds fewer frames after rewinding than were counted")));
  VORN_TRY(rewind());
  const uint64_t passed = total - remaining;
  const uint64_t skipped = VORN_TRY(detail::skip_exact(reader, passed));
  if (skipped < passed)
    return vorn_support::Err(ZodiError::Io(zodi_core::IoError::from_message(
        "trajectory ended before the reader's position while restoring it")));
  return remaining;
}

// A caller's frame list as positions from the reader's position. A list
// without negative indices is returned unchanged; otherwise the remaining
// frames are counted in place (count_remaining_frames) and the list is
// normalised against that count.
template <FrameReader R, class Rewind>
ZResult<std::vector<uint64_t>> resolve_frame_indices(R& reader, std::vector<int64_t> indices,
                                                     std::size_t chunk_frames, Rewind&& rewind) {
  const bool any_negative = std::any_of(indices.begin(), indices.end(), [](int64_t i) { return i < 0; });
  if (!any_negative) return std::vector<uint64_t>(indices.begin(), indices.end());
  const uint64_t n = VORN_TRY(count_remaining_frames(reader, chunk_frames, rewind));
  return normalize_frame_indices(std::move(indices), n);
}

}  // namespace zodi_engine::executor
