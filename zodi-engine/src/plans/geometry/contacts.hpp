#pragma once
// Contact counts per frame: the number of probe atoms within a cutoff of a
// target selection (WatershellPlan) and the fraction of a reference
// structure's atom contacts still present (NativeContactsPlan).
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "zodi-core/src/neighbors/pair_search.hpp"
#include "zodi-core/src/selection.hpp"
#include "zodi-engine/src/executor/plan.hpp"
#include "zodi-engine/src/plans/geometry/distance.hpp"
#include "zodi-engine/src/plans/geometry/neighbors.hpp"
#include "zodi-gpu/src/cuda/buffers.hpp"

namespace zodi_engine::plans::geometry::contacts {

using distance::Pbc;
using executor::Device;
using executor::PlanOutput;
using zodi_core::FrameChunk;
using zodi_core::Selection;
using zodi_core::System;
using zodi_core::ZResult;
using zodi_core::ZStatus;
using Pos4 = std::array<float, 4>;

// Probe atoms whose nearest target atom is at most `cutoff` away, one count
// per frame: the neighbour-count record and computation under its own name.
using WatershellPlan = neighbors::SearchNeighborsPlan;

class NativeContactsPlan final : public executor::Plan {
 public:
  Selection sel_a;
  Selection sel_b;  // may share sel_a's index list
  std::vector<std::pair<uint32_t, uint32_t>> pairs;  // native pairs, global atom indices
  std::vector<float> results;  // one fraction per frame
  double cutoff = 7.0;
  std::optional<zodi_gpu::cuda::GpuPairList> gpu;
  Pbc pbc = Pbc::None;
  bool reference_is_frame0 = true;
  bool has_reference = false;
  bool same_selection = false;
  zodi_core::neighbors::PairSearch search;  // finds the native pairs

  ZStatus init(const System& system, const Device& device) override;
  ZStatus process_chunk(const FrameChunk& chunk, const System& system, const Device& device) override;
  ZResult<PlanOutput> finalize() override;

  // The native pairs of reference positions `ref` (one per system atom),
  // imaged with `edges` when given and imaging is on. Cannot fail.
  void build_reference(std::span<const Pos4> ref, std::optional<std::array<double, 3>> edges);
  // The pairs on the device (dropped when there are none).
  ZStatus upload_pairs(const Device& device);
};

}  // namespace zodi_engine::plans::geometry::contacts
