/*
 * Implements the executor's run loop and its device setters. run_plan checks the reader's atom
 * count against the system, initialises the plan, then asks for a preferred atom selection. With a
 * selection, each chunk holds only the selected atoms and goes to process_chunk_selected; without
 * one, whole frames go to process_chunk. Either loop stops at an empty read or at the first error.
 * Each chunk is handed back to the builder before the next read, and finalize runs only after a
 * clean end.
 */
#include "zodi-engine/src/executor/executor.hpp"

#include <string>

#include "zodi-core/src/neighbors/periodic_cell.hpp"

namespace zodi_engine::executor {

using zodi_core::FrameChunk;
using zodi_core::FrameChunkBuilder;
using zodi_core::ZodiError;

ZStatus validate_selection(std::span<const uint32_t> indices, uint64_t n_atoms) {
  for (const uint32_t i : indices) {
    if (static_cast<uint64_t>(i) >= n_atoms)
      return vorn_support::Err(ZodiError::Mismatch("selection index " + std::to_string(i) +
                                                   " out of bounds for trajectory with " +
                                                   std::to_string(n_atoms) + " atoms"));
  }
  return {};
}

ZResult<Executor> Executor::with_device_spec(std::string_view spec) && {
  ZResult<Device> device = Device::from_spec(spec);
  if (!device.ok()) return vorn_support::Err(std::move(device).error());
  device_ = std::move(device).value();
  return std::move(*this);
}

ZStatus Executor::set_device_spec(std::string_view spec) {
  // VORN_TRY returns before the assignment, so a failed spec leaves the current device in place.
  Device device = VORN_TRY(Device::from_spec(spec));
  device_ = std::move(device);
  return {};
}

ZResult<PlanOutput> Executor::run_plan(Plan& plan, zodi_io::ZodiReader& reader) const {
  const std::size_t n_atoms = reader.n_atoms();
  // This is checked before plan.init, so a mismatched reader leaves the plan untouched.
  if (n_atoms != system_.n_atoms())
    return vorn_support::Err(ZodiError::Mismatch("trajectory atom count does not match system"));

  // (The frames of the run share the room that makes groups whole.)
  const zodi_core::neighbors::WholeRunRoom whole_room;
  VORN_TRY(plan.init(system_, device_));
  std::optional<std::vector<uint32_t>> selection = plan.preferred_selection();
  const bool box = plan.requires_box();
  const bool time = plan.requires_time();

  if (selection) {
    VORN_TRY(validate_selection(*selection, system_.n_atoms()));
    const std::span<const uint32_t> sel(*selection);
    // Each frame of this builder holds only the selected atoms, in selection order.
    FrameChunkBuilder builder(sel.size(), chunk_frames_);
    builder.collect_box = box;
    builder.collect_time = time;
    for (;;) {
      const std::size_t n = VORN_TRY(reader.read_chunk_selected(chunk_frames_, sel, builder));
      if (n == 0) break;
      FrameChunk chunk = VORN_TRY(builder.finish_take());
      VORN_TRY(plan.process_chunk_selected(chunk, sel, system_, device_));
      // Handing the chunk back lets the builder reuse its storage for the next read.
      builder.reclaim(std::move(chunk));
    }
  } else {
    FrameChunkBuilder builder(n_atoms, chunk_frames_);
    builder.collect_box = box;
    builder.collect_time = time;
    for (;;) {
      const std::size_t n = VORN_TRY(reader.read_chunk(chunk_frames_, builder));
      if (n == 0) break;
      FrameChunk chunk = VORN_TRY(builder.finish_take());
      VORN_TRY(plan.process_chunk(chunk, system_, device_));
      builder.reclaim(std::move(chunk));
    }
  }
  selection.reset();
  return plan.finalize();
}

}  // namespace zodi_engine::executor
