// PyMsdPlan (mean-square displacement of atom groups over lag times) and
// PyVelocityAutoCorrPlan (velocity autocorrelation over lags in frames),
// both returning (time, data) pairs. Their runs hand the reader's frame-count
// hint to the engine plan before it starts.
#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "vorn-py/src/binding/errors.hpp"
#include "vorn-py/src/binding/registry.hpp"
#include "vorn-py/src/plan_frame.hpp"
#include "vorn-py/src/plans/correlator_options.hpp"
#include "zodi-engine/src/plans/analysis/msd/msd.hpp"
#include "zodi-engine/src/plans/analysis/vacf/velocity_autocorr.hpp"

namespace vorn_py::plans {

namespace pf = plan_frame;
using bind::Ref;
using zodi_engine::plans::analysis::grouping::GroupBy;
using zodi_engine::plans::analysis::msd::MsdPlan;
using zodi_engine::plans::analysis::velocity_autocorr::VelocityAutoCorrPlan;

// Python binding of MsdPlan with the FrameList run form; create() normalises the axis and applies
// the thinning and lag options, and hint() picks the chunk-size source from the grouping.
struct PyMsdPlanClass : pf::PlanClass<PyMsdPlanClass, MsdPlan, pf::RunForm::FrameList> {
  static constexpr const char* name = "PyMsdPlan";
  static constexpr const char* signature =
      "(selection, group_by=\"resid\", axis=None, length_scale=None, frame_decimation=None, dt_decimation=None, "
      "time_binning=None, group_types=None, lag_mode=None, max_lag=None, memory_budget_bytes=None, "
      "multi_tau_m=None, multi_tau_levels=None)";
  // Asks the run to pass the reader's frame-count hint to the plan before it starts.
  static constexpr bool frame_count_hint = true;
  static const auto& params() {
    static const bind::Params p{bind::Required<Ref<PySelectionClass>>{"selection"},
                                bind::Default<std::string>{"group_by", "resid"},
                                bind::DefaultNone<std::array<double, 3>>{"axis"},
                                bind::DefaultNone<double>{"length_scale"},
                                bind::DefaultNone<std::array<uint64_t, 2>>{"frame_decimation"},
                                bind::DefaultNone<std::array<uint64_t, 4>>{"dt_decimation"},
                                bind::DefaultNone<std::array<double, 2>>{"time_binning"},
                                bind::DefaultNone<std::vector<uint64_t>>{"group_types"},
                                bind::DefaultNone<std::string>{"lag_mode"},
                                bind::DefaultNone<uint64_t>{"max_lag"},
                                bind::DefaultNone<uint64_t>{"memory_budget_bytes"},
                                bind::DefaultNone<uint64_t>{"multi_tau_m"},
                                bind::DefaultNone<uint64_t>{"multi_tau_levels"}};
    return p;
  }
  static bind::PyResult<Value> create(Ref<PySelectionClass>& sel, std::string& group_by,
                                      std::optional<std::array<double, 3>>& axis, std::optional<double>& length_scale,
                                      std::optional<std::array<uint64_t, 2>>& frame_decimation,
                                      std::optional<std::array<uint64_t, 4>>& dt_decimation,
                                      std::optional<std::array<double, 2>>& time_binning,
                                      std::optional<std::vector<uint64_t>>& group_types,
                                      std::optional<std::string>& lag_mode, std::optional<uint64_t>& max_lag,
                                      std::optional<uint64_t>& memory_budget_bytes,
                                      std::optional<uint64_t>& multi_tau_m,
                                      std::optional<uint64_t>& multi_tau_levels) {
    // An unknown group_by string returns its error before any plan is constructed.
    const GroupBy by = VORN_TRY(pf::parse_group_by(group_by));
    MsdPlan plan(pf::selection_of(sel), by);
    // The axis is scaled to unit length: (3, 4, 0) gives s = 25, n = 5 and (0.6, 0.8, 0). A zero
    // vector fails the s > 0 test and is stored unchanged, avoiding a division by zero.
    if (axis) {
      auto a = *axis;
      const double s = a[0] * a[0] + a[1] * a[1] + a[2] * a[2];
      if (s > 0.0) {
        const double n = std::sqrt(s);
        for (double& v : a) v /= n;
      }
      plan.axis = a;
    }
    // Unlike the axis, length_scale is always written, 1.0 when omitted.
    plan.length_scale = length_scale.value_or(1.0);
    // Thinning returns no status, so only the lag options below can fail create().
    correlator::apply_thinning(plan, frame_decimation, dt_decimation, time_binning, group_types);
    // Lag options go last; an invalid combination returns its error and no plan is made.
    VORN_TRY(correlator::apply_lag_options(plan, lag_mode, max_lag, memory_budget_bytes, multi_tau_m, multi_tau_levels));
    return make(std::move(plan));
  }
  // Atom grouping reads only the selected atoms: the chunk size follows them.
  static pf::ChunkHint hint(const MsdPlan& p) {
    // The second argument of of_selection is passed as true here.
    if (p.group_by == GroupBy::atom()) return pf::ChunkHint::of_selection(p.selection, true);
    // Every other grouping, including the default resid, turns the chunk hint off.
    return pf::ChunkHint::off();
  }
  static bind::PyResult<bind::PyRef> convert(pf::PlanOutput&& out, MsdPlan&) {
    // The shared converter checks the output variant and builds the (time, data) pair.
    return pf::timeseries_output_to_py(std::move(out));
  }
};
VORN_PY_REGISTER_CLASS(PyMsdPlanClass)

struct PyVelocityAutoCorrPlanClass
    : pf::PlanClass<PyVelocityAutoCorrPlanClass, VelocityAutoCorrPlan, pf::RunForm::Whole> {
  // Python binding of VelocityAutoCorrPlan with the Whole run form; it takes no grouping, only the
  // two flags and the lag options.
  static constexpr const char* name = "PyVelocityAutoCorrPlan";
  static constexpr const char* signature =
      "(selection, normalize=False, include_zero=False, lag_mode=None, max_lag=None, memory_budget_bytes=None, "
      "multi_tau_m=None, multi_tau_levels=None)";
  // Asks the run to pass the reader's frame-count hint to the plan before it starts.
  static constexpr bool frame_count_hint = true;
  static const auto& params() {
    static const bind::Params p{bind::Required<Ref<PySelectionClass>>{"selection"},
                                bind::Default<bool>{"normalize", false},
                                bind::Default<bool>{"include_zero", false},
                                bind::DefaultNone<std::string>{"lag_mode"},
                                bind::DefaultNone<uint64_t>{"max_lag"},
                                bind::DefaultNone<uint64_t>{"memory_budget_bytes"},
                                bind::DefaultNone<uint64_t>{"multi_tau_m"},
                                bind::DefaultNone<uint64_t>{"multi_tau_levels"}};
    return p;
  }
  static bind::PyResult<Value> create(Ref<PySelectionClass>& sel, bool& normalize, bool& include_zero,
                                      std::optional<std::string>& lag_mode, std::optional<uint64_t>& max_lag,
                                      std::optional<uint64_t>& memory_budget_bytes,
                                      std::optional<uint64_t>& multi_tau_m,
                                      std::optional<uint64_t>& multi_tau_levels) {
    // normalize and include_zero go straight to the constructor; only the lag options below can
    // fail.
    VelocityAutoCorrPlan plan(pf::selection_of(sel), normalize, include_zero);
    VORN_TRY(correlator::apply_lag_options(plan, lag_mode, max_lag, memory_budget_bytes, multi_tau_m, multi_tau_levels));
    return make(std::move(plan));
  }
  static bind::PyResult<bind::PyRef> convert(pf::PlanOutput&& out, VelocityAutoCorrPlan&) {
    // Same (time, data) conversion as the MSD and ion-pair plans.
    return pf::timeseries_output_to_py(std::move(out));
  }
};
VORN_PY_REGISTER_CLASS(PyVelocityAutoCorrPlanClass)

}  // namespace vorn_py::plans
