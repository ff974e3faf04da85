/*
 * Test doubles for executor tests. RecordingReader makes synthetic frames whose positions, cell
 * and time are fixed functions of the frame index, so a test can tell which frame a chunk holds.
 * It logs each read and skip as an Op, can fail on a chosen read and can cap the frames per read.
 * RecordingPlan logs init, chunk and finalize as text events, keeps a copy of every chunk, and
 * returns atom 0's x per frame, its frame index, as a Series. Its flags set the box and time
 * requirements, the failure points and the preferred selection. SelectedRecordingPlan also records
 * the selection passed to the selected-atom step.
 */
#pragma once
// Test doubles for the executor: an in-memory reader that records every call
// and a plan that records everything it is handed.
#include <optional>
#include <string>
#include <vector>

#include "zodi-core/src/system.hpp"
#include "zodi-engine/src/executor/executor.hpp"
#include "zodi-io/src/zodi_io.hpp"

namespace engine_test {

using zodi_core::CellBox;
using zodi_core::FrameChunk;
using zodi_core::FrameChunkBuilder;
using zodi_core::System;
using zodi_core::ZodiError;
using zodi_core::ZResult;
using zodi_core::ZStatus;
using zodi_core::frame::Vec4f;
using namespace zodi_engine::executor;

// Frame f, atom a sits at (f, a, 0.5); its cell is orthorhombic (10 + f, 20,
// 30) and its time 0.5 f.
inline Vec4f atom_pos(std::size_t f, std::size_t a) {
  // x holds the frame index and y the atom index, so a position identifies both.
  return {static_cast<float>(f), static_cast<float>(a), 0.5f, 1.0f};
}
inline CellBox frame_box(std::size_t f) { return CellBox::Orthorhombic(10.0f + static_cast<float>(f), 20.0f, 30.0f); }
inline float frame_time(std::size_t f) { return 0.5f * static_cast<float>(f); }

struct Op {
  char kind;  // 'r' read_chunk, 's' skip_frames
  std::size_t n;
  friend bool operator==(const Op&, const Op&) = default;
};

inline std::ostream& operator<<(std::ostream& os, const Op& op) { return os << op.kind << op.n; }

class RecordingReader final : public zodi_io::ZodiReader {
 public:
  RecordingReader(std::size_t n_atoms, std::size_t n_frames) : n_atoms_(n_atoms), n_frames_(n_frames) {}

  std::size_t n_atoms() const override { return n_atoms_; }
  std::optional<std::size_t> n_frames_hint() const override { return hint; }

  // The call is logged and counted before any failure check, so a failing read still shows up in
  // `ops`.
  ZResult<std::size_t> read_chunk(std::size_t max_frames, FrameChunkBuilder& out) override {
    ops.push_back({'r', max_frames});
    ++reads;
    if (fail_on_read && reads == *fail_on_read)
      return vorn_support::Err(ZodiError::Parse("corrupt frame in test trajectory"));
    // A request for 0 frames is treated as 1.
    const std::size_t m = std::max<std::size_t>(max_frames, 1);
    // Delivers the fewest of the request, the frames left and the per-read cap. For example, a
    // request of 128 with 44 left gives 44.
    const std::size_t take = std::min({m, n_frames_ - cursor, max_per_read});
    // At the end of the trajectory it returns 0 without touching the builder.
    if (take == 0) return std::size_t{0};
    out.reset(n_atoms_, m);
    for (std::size_t k = 0; k < take; ++k, ++cursor) {
      auto slot = out.start_frame(frame_box(cursor), frame_time(cursor));
      for (std::size_t a = 0; a < n_atoms_; ++a) slot[a] = atom_pos(cursor, a);
    }
    return take;
  }

  ZResult<std::size_t> skip_frames(std::size_t n) override {
    ops.push_back({'s', n});
    // A skip is clamped to the frames left and returns how many were skipped.
    const std::size_t k = std::min(n, n_frames_ - cursor);
    cursor += k;
    return k;
  }

  // Only moves the cursor back to the first frame and counts the call.
  ZStatus rewind() {
    ++rewinds;
    cursor = 0;
    return {};
  }

  std::size_t cursor = 0;
  std::size_t reads = 0;
  std::size_t rewinds = 0;
  std::vector<Op> ops;
  std::optional<std::size_t> hint;
  std::optional<std::size_t> fail_on_read;  // 1-based read that fails
  std::size_t max_per_read = SIZE_MAX;      // deliver at most this many per read

 private:
  std::size_t n_atoms_;
  std::size_t n_frames_;
};

inline System make_system(std::size_t n_atoms) {
  System s;
  for (std::size_t a = 0; a < n_atoms; ++a) s.atoms.push(0, 0, static_cast<int32_t>(a), 0, 0, 1.0f);
  return s;
}

// Records each call; the frame ids it saw (x of atom 0, or of the first
// selected atom) become its Series output.
class RecordingPlan : public Plan {
 public:
  ZStatus init(const System&, const Device&) override {
    ++inits;
    events.push_back("init");
    // The call is counted and logged before refusing, so tests can see that init ran.
    if (fail_init) return vorn_support::Err(ZodiError::Invalid("init refused"));
    return {};
  }
  ZStatus process_chunk(const FrameChunk& chunk, const System&, const Device&) override {
    return record(chunk, "chunk");
  }
  zodi_core::ZResult<PlanOutput> finalize() override {
    ++finals;
    events.push_back("finalize");
    return PlanOutput(PlanOutput::Series{frame_ids});
  }
  bool requires_box() const override { return box; }
  bool requires_time() const override { return time; }
  std::optional<std::vector<uint32_t>> preferred_selection() const override { return selection; }

  // Copies and logs the chunk, then records atom 0's x for each frame; chunks with no atoms add no
  // ids. A refusal comes after recording, so the refused chunk still appears in the events.
  ZStatus record(const FrameChunk& chunk, const char* what) {
    chunks.push_back(chunk);
    events.push_back(std::string(what) + " " + std::to_string(chunk.n_frames));
    for (std::size_t f = 0; f < chunk.n_frames; ++f)
      if (chunk.n_atoms > 0) frame_ids.push_back(chunk.coords[f * chunk.n_atoms][0]);
    if (fail_on_chunk && chunks.size() == *fail_on_chunk)
      return vorn_support::Err(ZodiError::Mismatch("plan refused chunk"));
    return {};
  }

  bool box = true;
  bool time = true;
  bool fail_init = false;
  // Counts chunks recorded through either step, 1-based.
  std::optional<std::size_t> fail_on_chunk;  // 1-based
  std::optional<std::vector<uint32_t>> selection;

  int inits = 0;
  int finals = 0;
  std::vector<FrameChunk> chunks;
  std::vector<float> frame_ids;
  std::vector<std::string> events;
};

// A plan with its own selected-atom step, recording the selection it gets.
class SelectedRecordingPlan : public RecordingPlan {
 public:
  ZStatus process_chunk_selected(const FrameChunk& chunk, std::span<const uint32_t> sel, const System&,
                                 const Device&) override {
    seen_selection.assign(sel.begin(), sel.end());
    return record(chunk, "selected");
  }
  std::vector<uint32_t> seen_selection;
};

inline std::vector<float> ids(std::initializer_list<int> v) {
  // Converts int literals to the float frame ids the plans record.
  std::vector<float> out;
  for (int x : v) out.push_back(static_cast<float>(x));
  return out;
}

}  // namespace engine_test
