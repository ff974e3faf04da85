#pragma once
// Plan: the interface every analysis plan implements. The executor drives a
// plan through it: init once, one process call per chunk, finalize once.
// Plans are reached only through this interface, so the executor's chunk
// loop exists once, whatever the plan.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zodi-core/src/error.hpp"
#include "zodi-core/src/frame.hpp"
#include "zodi-core/src/system.hpp"
#include "zodi-engine/src/executor/device.hpp"
#include "zodi-engine/src/executor/plan_output.hpp"

namespace zodi_engine::executor {

using zodi_core::FrameChunk;
using zodi_core::System;
using zodi_core::ZStatus;

class Plan {
 public:
  virtual ~Plan() = default;

  // Called once at the start of every run, before any chunk. A plan may
  // settle its requirements and preferred selection here.
  virtual ZStatus init(const System& system, const Device& device) = 0;

  // One chunk of whole frames (the plan borrows it for the call only).
  virtual ZStatus process_chunk(const FrameChunk& chunk, const System& system, const Device& device) = 0;

  // One chunk holding only the atoms of `selection`, in its order: atom j of
  // the chunk is system atom selection[j]. Default: process_chunk.
  virtual ZStatus process_chunk_selected(const FrameChunk& chunk, std::span<const uint32_t> selection,
                                         const System& system, const Device& device) {
    (void)selection;
    return process_chunk(chunk, system, device);
  }

  // Called once after the last chunk; its result is the run's result.
  virtual zodi_core::ZResult<PlanOutput> finalize() = 0;

  // Atoms per frame the plan will read, for sizing chunks (not used by the
  // executor).
  virtual std::optional<std::size_t> preferred_n_atoms_hint(const System& system) const {
    (void)system;
    return std::nullopt;
  }

  // Requirements, asked after init (and, for frame lists, also before it).
  virtual bool requires_box() const { return true; }
  virtual bool requires_time() const { return true; }
  // When present, only these atoms are read, in this order (repeats allowed)
  // and chunks go to process_chunk_selected. The list is the caller's.
  virtual std::optional<std::vector<uint32_t>> preferred_selection() const { return std::nullopt; }
};

}  // namespace zodi_engine::executor
