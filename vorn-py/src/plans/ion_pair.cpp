// PyIonPairCorrelationPlan: how long cations and anions keep the same
// partner and the same cluster of counter-ions, as (time, data) with six
// columns: pair persistence of all ions, cations, anions, then cluster
// persistence of the same three.
#include <optional>
#include <string>
#include <vector>

#include "vorn-py/src/binding/registry.hpp"
#include "vorn-py/src/plan_frame.hpp"
#include "vorn-py/src/plans/correlator_options.hpp"
#include "zodi-engine/src/plans/analysis/ion_pair/ion_pair.hpp"

namespace vorn_py::plans {

namespace pf = plan_frame;
using bind::Ref;
using zodi_engine::plans::analysis::grouping::GroupBy;
using zodi_engine::plans::analysis::ion_pair::IonPairCorrelationPlan;

// Python binding of IonPairCorrelationPlan with the Whole run form; create() parses the grouping
// and the lag options and convert() returns the (time, data) pair.
struct PyIonPairCorrelationPlanClass
    : pf::PlanClass<PyIonPairCorrelationPlanClass, IonPairCorrelationPlan, pf::RunForm::Whole> {
  static constexpr const char* name = "PyIonPairCorrelationPlan";
  static constexpr const char* signature =
      "(selection, rclust_cat, rclust_ani, group_by=\"resid\", cation_type=0, anion_type=1, max_cluster=10, "
      "length_scale=None, group_types=None, lag_mode=None, max_lag=None, memory_budget_bytes=None, "
      "multi_tau_m=None, multi_tau_levels=None)";
  // Asks the run to pass the reader's frame-count hint to the plan before it starts.
  static constexpr bool frame_count_hint = true;
  static const auto& params() {
    static const bind::Params p{bind::Required<Ref<PySelectionClass>>{"selection"},
                                bind::Required<double>{"rclust_cat"},
                                bind::Required<double>{"rclust_ani"},
                                bind::Default<std::string>{"group_by", "resid"},
                                bind::Default<uint64_t>{"cation_type", 0},
                                bind::Default<uint64_t>{"anion_type", 1},
                                bind::Default<uint64_t>{"max_cluster", 10},
                                bind::DefaultNone<double>{"length_scale"},
                                bind::DefaultNone<std::vector<uint64_t>>{"group_types"},
                                bind::DefaultNone<std::string>{"lag_mode"},
                                bind::DefaultNone<uint64_t>{"max_lag"},
                                bind::DefaultNone<uint64_t>{"memory_budget_bytes"},
                                bind::DefaultNone<uint64_t>{"multi_tau_m"},
                                bind::DefaultNone<uint64_t>{"multi_tau_levels"}};
    return p;
  }
  static bind::PyResult<Value> create(Ref<PySelectionClass>& sel, double& rclust_cat, double& rclust_ani,
                                      std::string& group_by, uint64_t& cation_type, uint64_t& anion_type,
                                      uint64_t& max_cluster, std::optional<double>& length_scale,
                                      std::optional<std::vector<uint64_t>>& group_types,
                                      std::optional<std::string>& lag_mode, std::optional<uint64_t>& max_lag,
                                      std::optional<uint64_t>& memory_budget_bytes,
                                      std::optional<uint64_t>& multi_tau_m,
                                      std::optional<uint64_t>& multi_tau_levels) {
    // group_by is parsed first, so an unknown grouping string returns an error before any plan is
    // constructed.
    const GroupBy by = VORN_TRY(pf::parse_group_by(group_by));
    // The constructor takes the ion types before the two cluster cutoffs, an order unlike the
    // Python signature; max_cluster is applied every time, 10 when omitted.
    IonPairCorrelationPlan plan = IonPairCorrelationPlan(pf::selection_of(sel), by, cation_type, anion_type,
                                                         rclust_cat, rclust_ani)
                                      .with_max_cluster(max_cluster);
    // Overridden only when given; otherwise the length scale set by the constructor stays.
    if (length_scale) plan.length_scale = *length_scale;
    // Group types arrive as uint64_t and are copied element by element into the size_t vector the
    // plan takes.
    if (group_types)
      plan = std::move(plan).with_group_types(std::vector<std::size_t>(group_types->begin(), group_types->end()));
    // Lag options are applied after all other settings; an invalid combination returns its error
    // and no plan is made.
    VORN_TRY(correlator::apply_lag_options(plan, lag_mode, max_lag, memory_budget_bytes, multi_tau_m, multi_tau_levels));
    return make(std::move(plan));
  }
  static bind::PyResult<bind::PyRef> convert(pf::PlanOutput&& out, IonPairCorrelationPlan&) {
    // The shared converter checks the output variant and builds the (time, data) pair.
    return pf::timeseries_output_to_py(std::move(out));
  }
};
VORN_PY_REGISTER_CLASS(PyIonPairCorrelationPlanClass)

}  // namespace vorn_py::plans
