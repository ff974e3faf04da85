// PyEquipartitionPlan: kinetic temperature of atom groups per frame, per
// group type and over all groups, returned as a (time, data) pair.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vorn-py/src/binding/errors.hpp"
#include "vorn-py/src/binding/registry.hpp"
#include "vorn-py/src/plan_frame.hpp"
#include "zodi-engine/src/plans/analysis/equipartition/equipartition.hpp"

namespace vorn_py::plans {

namespace pf = plan_frame;
using bind::Ref;
using zodi_engine::plans::analysis::equipartition::EquipartitionPlan;
using zodi_engine::plans::analysis::grouping::GroupBy;

// Equipartition runs over the whole trajectory at once (RunForm::Whole).
struct PyEquipartitionPlanClass : pf::PlanClass<PyEquipartitionPlanClass, EquipartitionPlan, pf::RunForm::Whole> {
  static constexpr const char* name = "PyEquipartitionPlan";
  static constexpr const char* signature =
      "(selection, group_by=\"resid\", velocity_scale=None, length_scale=None, group_types=None)";
  static const auto& params() {
    // The two scales are None by default and become 1.0 in create. group_types set to None leaves
    // the plan's grouping as built.
    static const bind::Params p{bind::Required<Ref<PySelectionClass>>{"selection"},
                                bind::Default<std::string>{"group_by", "resid"},
                                bind::DefaultNone<double>{"velocity_scale"},
                                bind::DefaultNone<double>{"length_scale"},
                                bind::DefaultNone<std::vector<uint64_t>>{"group_types"}};
    return p;
  }
  static bind::PyResult<Value> create(Ref<PySelectionClass>& sel, std::string& group_by,
                                      std::optional<double>& velocity_scale, std::optional<double>& length_scale,
                                      std::optional<std::vector<uint64_t>>& group_types) {
    // The group_by string is parsed first. An unknown name returns its error before any plan is
    // constructed.
    const GroupBy by = VORN_TRY(pf::parse_group_by(group_by));
    EquipartitionPlan plan(pf::selection_of(sel), by);
    // An omitted scale becomes 1.0, which is the same value the signature's None stands for.
    plan.velocity_scale = velocity_scale.value_or(1.0);
    plan.length_scale = length_scale.value_or(1.0);
    // with_group_types takes the plan as an rvalue and returns a new plan, so the result is
    // assigned back. An empty list is not None and is still applied. Each uint64 entry is
    // converted to std::size_t.
    if (group_types)
      plan = std::move(plan).with_group_types(std::vector<std::size_t>(group_types->begin(), group_types->end()));
    return make(std::move(plan));
  }
  static bind::PyResult<bind::PyRef> convert(pf::PlanOutput&& out, EquipartitionPlan&) {
    // Output is converted by the shared time-series helper into the (time, data) pair.
    return pf::timeseries_output_to_py(std::move(out));
  }
};
VORN_PY_REGISTER_CLASS(PyEquipartitionPlanClass)

}  // namespace vorn_py::plans
