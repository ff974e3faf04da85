/*
 * Declares a plan that owns one conductivity plan and one dielectric plan built from the same
 * selection, grouping and charges, and forwards each call to both. The rvalue-qualified builder
 * methods set options on the inner plans and return the moved plan.
 */
#pragma once
// CurrentPlan: one pass feeding a conductivity analysis and a dielectric
// analysis of the same groups, both results returned together.
#include <cstddef>
#include <vector>

#include "zodi-engine/src/plans/analysis/conductivity/conductivity.hpp"
#include "zodi-engine/src/plans/analysis/dielectric/dielectric.hpp"

namespace zodi_engine::plans::analysis::current {

using executor::Device;
using executor::PlanOutput;
using grouping::GroupBy;
using zodi_core::FrameChunk;
using zodi_core::Selection;
using zodi_core::System;
using zodi_core::ZResult;
using zodi_core::ZStatus;

class CurrentPlan final : public executor::Plan {
 public:
  conductivity::ConductivityPlan conductivity;
  dielectric::DielectricPlan dielectric;

  CurrentPlan(Selection sel, GroupBy by, std::vector<double> charges, double temperature)
      : conductivity(sel, charges, by, temperature), dielectric(sel, std::move(charges), by) {
    dielectric.temperature = temperature;
  }

  CurrentPlan with_group_types(std::vector<std::size_t> types) && {
    // The types are copied into conductivity before being moved into dielectric, so both plans get
    // the same types.
    conductivity.group_types = types;
    dielectric.group_types = std::move(types);
    return std::move(*this);
  }
  CurrentPlan with_multi_tau_m(std::size_t m) && {
    // Only the conductivity plan receives the multi-tau settings, and each value is clamped first.
    conductivity.multi_tau_m = common::clamp_multi_tau_m(m);
    return std::move(*this);
  }
  CurrentPlan with_multi_tau_levels(std::size_t l) && {
    conductivity.multi_tau_levels = common::clamp_multi_tau_levels(l);
    return std::move(*this);
  }

  ZStatus init(const System& system, const Device& device) override;
  ZStatus process_chunk(const FrameChunk& chunk, const System& system, const Device& device) override;
  ZResult<PlanOutput> finalize() override;
  bool requires_box() const override { return true; }
  bool requires_time() const override { return true; }
};

}  // namespace zodi_engine::plans::analysis::current
