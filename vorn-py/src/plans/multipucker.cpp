// PyMultiPuckerPlan: per frame, a row of `bins` values describing how far the
// selected atoms spread around their common centre: a histogram of their
// distances ("histogram") or a one-hot spread flag ("legacy").
#include <optional>
#include <string>

#include "vorn-py/src/binding/registry.hpp"
#include "vorn-py/src/plan_frame.hpp"
#include "zodi-engine/src/plans/analysis/torsion/multipucker.hpp"

namespace vorn_py::plans {

namespace pf = plan_frame;
using bind::Ref;
using zodi_engine::plans::analysis::torsion::MultiPuckerPlan;

struct PyMultiPuckerPlanClass : pf::PlanClass<PyMultiPuckerPlanClass, MultiPuckerPlan, pf::RunForm::FrameList> {
  static constexpr const char* name = "PyMultiPuckerPlan";
  static constexpr const char* signature = "(selection, bins=10, mode=\"legacy\", range_max=None, normalize=True)";
  static const auto& params() {
    static const bind::Params p{bind::Required<Ref<PySelectionClass>>{"selection"},
                                bind::Default<uint64_t>{"bins", 10},
                                bind::Default<std::string>{"mode", "legacy"},
                                bind::DefaultNone<float>{"range_max"},
                                bind::Default<bool>{"normalize", true}};
    return p;
  }
  static bind::PyResult<Value> create(Ref<PySelectionClass>& sel, uint64_t& bins, std::string& mode,
                                      std::optional<float>& range_max, bool& normalize) {
    // The mode is compared exactly as written, so a different case such as "Legacy" returns an
    // option error and no plan is built.
    if (mode != "legacy" && mode != "histogram") return pf::option_error("mode must be 'legacy' or 'histogram'");
    // The plan is constructed from the selection and the bin count before any option field is set.
    // The Python bin count is only cast to std::size_t here.
    MultiPuckerPlan plan(pf::selection_of(sel), static_cast<std::size_t>(bins));
    // Because mode has already been checked at this point, any value other than "histogram" here
    // can only be "legacy", which leaves the flag false.
    plan.histogram = mode == "histogram";
    // range_max is copied as an optional. Passing None keeps it empty rather than setting a
    // number.
    plan.range_max = range_max;
    plan.normalize = normalize;
    return make(std::move(plan));
  }
  static bind::PyResult<bind::PyRef> convert(pf::PlanOutput&& out, MultiPuckerPlan&) {
    return pf::matrix_output_to_py(std::move(out));
  }
};
VORN_PY_REGISTER_CLASS(PyMultiPuckerPlanClass)

}  // namespace vorn_py::plans
