// PyWaveletPlan: the distance between the centres of two selections, frame
// by frame, returned as its multilevel Haar-type detail coefficients, one
// row per level.
#include <string>

#include "vorn-py/src/binding/registry.hpp"
#include "vorn-py/src/plan_frame.hpp"
#include "zodi-engine/src/plans/analysis/wavelet/wavelet.hpp"

namespace vorn_py::plans {

namespace pf = plan_frame;
using bind::Ref;
using zodi_engine::plans::analysis::wavelet::WaveletPlan;

// Binds WaveletPlan as a Python class through pf::PlanClass. create builds the plan from the
// Python arguments, and convert turns the plan's output into a Python value.
struct PyWaveletPlanClass : pf::PlanClass<PyWaveletPlanClass, WaveletPlan, pf::RunForm::Whole> {
  static constexpr const char* name = "PyWaveletPlan";
  static constexpr const char* signature = "(sel_a, sel_b, mass_weighted=False, pbc=\"none\")";
  static const auto& params() {
    // The four entries line up, in order, with create's four parameters. mass_weighted defaults to
    // false, and pbc defaults to the text "none".
    static const bind::Params p{bind::Required<Ref<PySelectionClass>>{"sel_a"},
                                bind::Required<Ref<PySelectionClass>>{"sel_b"},
                                bind::Default<bool>{"mass_weighted", false},
                                bind::Default<std::string>{"pbc", "none"}};
    return p;
  }
  static bind::PyResult<Value> create(Ref<PySelectionClass>& sel_a, Ref<PySelectionClass>& sel_b,
                                      bool& mass_weighted, std::string& pbc) {
    // The pbc text is reduced to one periodic flag before the plan is built. If parsing fails,
    // that error is returned and no plan is made.
    const bool periodic = VORN_TRY(pf::parse_pbc(pbc));
    return make(WaveletPlan(pf::selection_of(sel_a), pf::selection_of(sel_b), mass_weighted, periodic));
  }
  static bind::PyResult<bind::PyRef> convert(pf::PlanOutput&& out, WaveletPlan&) {
    // The output is moved into a Python matrix, one row per level. The plan argument is not read
    // here.
    return pf::matrix_output_to_py(std::move(out));
  }
};
VORN_PY_REGISTER_CLASS(PyWaveletPlanClass)

}  // namespace vorn_py::plans
