// PyHbondPlan: hydrogen-bond counts per frame between donors and acceptors
// (distance, and with hydrogens the angle at the hydrogen), as (time, counts).
#include <optional>

#include "vorn-py/src/binding/registry.hpp"
#include "vorn-py/src/plan_frame.hpp"
#include "zodi-engine/src/plans/analysis/hbond/hbond.hpp"

namespace vorn_py::plans {

namespace pf = plan_frame;
using bind::Ref;
using zodi_engine::plans::analysis::hbond::HbondPlan;

// Python binding of HbondPlan: params() declares the keyword arguments in signature order,
// create() receives them already parsed into the typed references below, and convert() turns the
// finished run's output into the Python result.
struct PyHbondPlanClass : pf::PlanClass<PyHbondPlanClass, HbondPlan, pf::RunForm::Whole> {
  static constexpr const char* name = "PyHbondPlan";
  static constexpr const char* signature = "(donors, acceptors, dist_cutoff, hydrogens=None, angle_cutoff=None)";
  static const auto& params() {
    static const bind::Params p{bind::Required<Ref<PySelectionClass>>{"donors"},
                                bind::Required<Ref<PySelectionClass>>{"acceptors"},
                                bind::Required<double>{"dist_cutoff"},
                                bind::DefaultNone<Ref<PySelectionClass>>{"hydrogens"},
                                bind::DefaultNone<double>{"angle_cutoff"}};
    return p;
  }
  static bind::PyResult<Value> create(Ref<PySelectionClass>& donors, Ref<PySelectionClass>& acceptors,
                                      double& dist_cutoff, std::optional<Ref<PySelectionClass>>& hydrogens,
                                      std::optional<double>& angle_cutoff) {
    HbondPlan plan(pf::selection_of(donors), pf::selection_of(acceptors), dist_cutoff);
    // Hydrogens switch the plan to the angle test at the hydrogen; an angle_cutoff given without
    // hydrogens is accepted but never read, since only this branch uses it.
    if (hydrogens) {
      // Checked before with_hydrogens consumes the plan, so a missing cutoff returns an option
      // error rather than a plan.
      if (!angle_cutoff) return pf::option_error("angle_cutoff required when hydrogens are provided");
      return make(std::move(plan).with_hydrogens(pf::selection_of(*hydrogens), *angle_cutoff));
    }
    return make(std::move(plan));
  }
  static bind::PyResult<bind::PyRef> convert(pf::PlanOutput&& out, HbondPlan&) {
    // Any output variant other than TimeSeries is reported through unexpected_output.
    auto* ts = out.get_if<pf::PlanOutput::TimeSeries>();
    if (ts == nullptr) return pf::unexpected_output();
    // No frame: counts keep their one column, shape (0, 1).
    const std::size_t cols = ts->rows == 0 && ts->data.empty() ? 1 : ts->cols;
    // Time and data are moved out of ts, which is not read again; ts->rows and the chosen column
    // count give the shape of the counts array.
    return pf::timeseries_to_py(std::move(ts->time), std::move(ts->data), ts->rows, cols);
  }
};
VORN_PY_REGISTER_CLASS(PyHbondPlanClass)

}  // namespace vorn_py::plans
