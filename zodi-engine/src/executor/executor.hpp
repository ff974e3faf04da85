#pragma once
// Executor: drives one plan over one trajectory reader. It checks the atom
// count, initialises the plan, reads chunks of frames into one reusable
// chunk buffer, hands each chunk to the plan and finalises the plan. The
// chunk loop is written once: plans are reached through the Plan interface
// and readers through zodi_io::ZodiReader.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "zodi-core/src/error.hpp"
#include "zodi-core/src/system.hpp"
#include "zodi-engine/src/executor/device.hpp"
#include "zodi-engine/src/executor/frames.hpp"
#include "zodi-engine/src/executor/plan.hpp"
#include "zodi-engine/src/executor/plan_output.hpp"
#include "zodi-engine/src/executor/readers.hpp"
#include "zodi-io/src/zodi_io.hpp"

namespace zodi_engine::executor {

using zodi_core::System;
using zodi_core::ZResult;
using zodi_core::ZStatus;

// Mismatch "selection index {} out of bounds for trajectory with {} atoms"
// for the first index (in list order) not below n_atoms.
ZStatus validate_selection(std::span<const uint32_t> indices, uint64_t n_atoms);

class Executor {
 public:
  static constexpr std::size_t kDefaultChunkFrames = 128;

  // Takes ownership of the system; 128 frames per chunk; the CPU device.
  explicit Executor(System system) : system_(std::move(system)) {}
  static Executor create(System system) { return Executor(std::move(system)); }

  // chunk_frames = max(n, 1).
  Executor& with_chunk_frames(std::size_t n) & {
    chunk_frames_ = n == 0 ? 1 : n;
    return *this;
  }
  Executor with_chunk_frames(std::size_t n) && {
    with_chunk_frames(n);
    return std::move(*this);
  }

  // Replaces the device from a device string (the old device, and its
  // context reference, are dropped). On failure the executor is consumed and
  // the error returned.
  ZResult<Executor> with_device_spec(std::string_view spec) &&;
  // The same on an executor the caller keeps; on failure it is unchanged.
  ZStatus set_device_spec(std::string_view spec);
  void set_device(Device device) { device_ = std::move(device); }

  // Runs the plan over every remaining frame of the reader. Returns the
  // plan's finalize result or the first error; the reader is left where the
  // run stopped and is never rewound.
  ZResult<PlanOutput> run_plan(Plan& plan, zodi_io::ZodiReader& reader) const;

  // Runs the plan over the frames named by `indices` (positions from the
  // reader's current position, caller's order, repeats allowed). A list
  // 0 .. n-1 streams through a FrameLimitReader; any other list is collected
  // in one forward pass and replayed in the caller's order. Positions past
  // the end yield no frame. Generic over the reader only; the plan loop is
  // the one of run_plan.
  template <FrameReader R>
  ZResult<PlanOutput> run_plan_on_selected_frames(Plan& plan, R& reader,
                                                  std::span<const uint64_t> indices) const {
    if (is_contiguous_prefix(indices)) {
      FrameLimitReader<R> limited(reader, indices.size());
      return run_plan(plan, limited);
    }
    std::vector<SelectedFrame> frames = VORN_TRY(collect_selected_frames_with_requirements(
        reader, indices, chunk_frames_, plan.requires_box(), plan.requires_time()));
    SelectedFramesReader replay(std::move(frames), reader.n_atoms());
    return run_plan(plan, replay);
  }

  const System& system() const noexcept { return system_; }
  std::size_t chunk_frames() const noexcept { return chunk_frames_; }
  const Device& device() const noexcept { return device_; }

 private:
  System system_;
  std::size_t chunk_frames_ = kDefaultChunkFrames;
  Device device_;
};

}  // namespace zodi_engine::executor
