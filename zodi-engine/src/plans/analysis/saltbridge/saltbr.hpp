#pragma once
// SaltBridgePlan: distances between the charge-weighted centres of charged
// atom groups, frame by frame, with per-pair minima and contact counts. Each
// group is made whole in the frame's cell before its centre is taken, over
// its atoms present (an atom not finite counts as not in the group; a group
// left without charge has no centre, and its distances are not a number),
// and the centres are paired at their nearest image (any cell). The group
// and pair tables stay in the plan after finalize (filtered to the kept
// pairs) for the caller to read. A group's charge, as finalize leaves it, is
// that of its atoms present in at least one frame of the run (an atom absent
// from every frame read is not in the group; a run of no frames counts every
// atom), and the group's sign and its pairs' classes follow it, save for a
// group left without charge, which keeps the sign of its full charge.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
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
  // What the caller's own copy of the result takes per pair (its arrays and
  // lists) and per character of a pair label, counted with the plan's pair
  // tables when a run is sized (0: the plan's tables alone).
  uint64_t result_bytes_per_pair = 0;
  uint64_t result_bytes_per_label_char = 0;
  // The frames the run will deliver, when the caller knows them (written
  // before init): their distances are counted when the run is sized.
  std::optional<std::size_t> n_frames_hint;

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
  // The group charges, signs and pair classes without the atoms absent from
  // every frame of the run.
  void drop_unseen_charges();

  std::vector<std::array<double, 3>> centres_;  // per group, reused
  // The group atoms not yet present in any frame of the run (none, in the
  // usual run, after its first frame).
  std::vector<std::size_t> unseen_;
};

// Every pair of charged groups is kept, so the tables grow with the square of
// the groups: the bytes a run holds for them, from the groups' label lengths
// (entry L of `groups_by_label_length`: how many groups have a label of L
// characters). Per pair: its group indices, label, class, minimum distance
// and contact count, one frame of distances, and what the caller's copy of
// the result adds (`per_pair`, and `per_label_char` for each character of
// the pair's label). The largest 64-bit value when the count does not fit
// in 64 bits.
uint64_t pair_table_bytes(std::span<const uint64_t> groups_by_label_length, uint64_t per_pair = 0,
                          uint64_t per_label_char = 0);

}  // namespace zodi_engine::plans::analysis::saltbr
