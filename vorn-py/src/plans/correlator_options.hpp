/*
 * Turns optional Python-side correlator options into plan fields and leaves a field alone when its
 * option is absent, except the lag mode, which is always written. lag_mode_of maps optional text
 * to the engine's LagMode. apply_thinning and apply_lag_options write plain fields directly and
 * rebuild the plan through its with_* methods for group types and multi-tau sizes.
 */
#pragma once
// The options the time-correlation classes share: frame and lag thinning,
// time binning, group types, the lag algorithm and its sizes. One place
// applies them to any plan that has these fields.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vorn-py/src/plan_frame.hpp"
#include "zodi-engine/src/plans/analysis/group/common.hpp"

namespace vorn_py::plans::correlator {

// No text: "auto".
inline bind::PyResult<zodi_engine::plans::analysis::common::LagMode> lag_mode_of(
    const std::optional<std::string>& text) {
  using zodi_engine::plans::analysis::common::LagMode;
  if (!text) return LagMode::Auto;
  // Text that parse_lag_mode rejects returns its error at once, so no mode is produced.
  const plan_frame::LagMode m = VORN_TRY(plan_frame::parse_lag_mode(*text));
  // The conversion goes by numeric value, so the plan_frame and engine LagMode enumerators must
  // keep the same numbering.
  return static_cast<LagMode>(static_cast<uint8_t>(m));
}

template <class Plan>
void apply_thinning(Plan& plan, const std::optional<std::array<uint64_t, 2>>& frame_decimation,
                    const std::optional<std::array<uint64_t, 4>>& dt_decimation,
                    const std::optional<std::array<double, 2>>& time_binning,
                    const std::optional<std::vector<uint64_t>>& group_types) {
  if (frame_decimation)
    plan.frame_decimation = std::array<std::size_t, 2>{(*frame_decimation)[0], (*frame_decimation)[1]};
  if (dt_decimation) {
    const auto& d = *dt_decimation;
    plan.dt_decimation = std::array<std::size_t, 4>{d[0], d[1], d[2], d[3]};
  }
  if (time_binning) plan.time_binning = *time_binning;
  // with_group_types is called on an rvalue, and its result replaces plan, so plan ends up as
  // whatever that method returns.
  if (group_types)
    plan = std::move(plan).with_group_types(std::vector<std::size_t>(group_types->begin(), group_types->end()));
}

template <class Plan>
bind::Status apply_lag_options(Plan& plan, const std::optional<std::string>& lag_mode,
                                 const std::optional<uint64_t>& max_lag,
                                 const std::optional<uint64_t>& memory_budget_bytes,
                                 const std::optional<uint64_t>& multi_tau_m,
                                 const std::optional<uint64_t>& multi_tau_levels) {
  // This runs even when lag_mode is absent, so a missing option resets plan.lag_mode to Auto
  // rather than keeping an earlier value.
  plan.lag_mode = VORN_TRY(lag_mode_of(lag_mode));
  if (max_lag) plan.max_lag = *max_lag;
  if (memory_budget_bytes) plan.memory_budget_bytes = *memory_budget_bytes;
  // Like group types, the multi-tau sizes go through with_* methods whose results replace plan,
  // with m applied before levels.
  if (multi_tau_m) plan = std::move(plan).with_multi_tau_m(*multi_tau_m);
  if (multi_tau_levels) plan = std::move(plan).with_multi_tau_levels(*multi_tau_levels);
  // An empty Status is the success result.
  return {};
}

}  // namespace vorn_py::plans::correlator
