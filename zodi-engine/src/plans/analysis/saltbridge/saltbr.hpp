#pragma once
// SaltBridgePlan: distances between the charge-weighted centres of charged
// atom groups, frame by frame, with per-pair minima and contact counts. The
// group and pair tables stay in the plan after finalize (filtered to the
// kept pairs) for the caller to read.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zodi-core/src/selection.hpp"
#include "zodi-engine/src/executor/plan.hpp"
#include "zodi-engine/src/plans/analysis/group/grouping.hpp"

namespace zodi_engine::plans::analysis::saltbr {

using executor::Device;
using executor::PlanOutput;
using grouping::GroupBy;
using zodi_core::FrameChunk;
using zodi_core::Selection;
using zodi_core::System;
using zodi_core::ZResult;
using zodi_core::ZStatus;

class SaltBridgePlan final : public executor::Plan {
 public:
  std::optional<double> truncate;
  std::optional<double> contact_cutoff;
  Selection selection;
  std::vector<double> charges;
  GroupBy group_by;
  double length_scale = 1.0;

  std::vector<std::vector<std::size_t>> groups;
  std::vector<std::string> group_labels;
  std::vector<double> group_charge;
  std::vector<int8_t> group_sign;
  std::vector<std::array<uint32_t, 2>> pair_group_index;
  std::vector<std::string> pair_labels;
  std::vector<uint8_t> pair_class;
  std::vector<float> time;
  std::vector<float> distances;  // frame-major, P per frame
  std::vector<float> min_distance;
  std::vector<uint64_t> contact_count;
  uint64_t frames = 0;

  SaltBridgePlan() = default;
  SaltBridgePlan(Selection sel, std::vector<double> q, GroupBy by, std::optional<double> trunc,
                 std::optional<double> cutoff, double scale)
      : truncate(trunc),
        contact_cutoff(cutoff),
        selection(std::move(sel)),
        charges(std::move(q)),
        group_by(by),
        length_scale(scale) {}

  ZStatus init(const System& system, const Device& device) override;
  ZStatus process_chunk(const FrameChunk& chunk, const System& system, const Device& device) override;
  ZResult<PlanOutput> finalize() override;

  bool requires_box() const override { return true; }
  bool requires_time() const override { return true; }

 private:
  std::vector<std::array<double, 3>> centres_;  // per group, reused
};

}  // namespace zodi_engine::plans::analysis::saltbr
