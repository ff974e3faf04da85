// PyRgPlan and PyRadgyrTensorPlan: the radius of gyration per frame, alone
// or with the gyration tensor.
#include "vorn-py/src/binding/registry.hpp"
#include "vorn-py/src/plan_frame.hpp"
#include "zodi-engine/src/plans/rg/rg.hpp"

namespace vorn_py::plans {

namespace pf = plan_frame;
using bind::Ref;
using zodi_engine::plans::rg::RadgyrTensorPlan;
using zodi_engine::plans::rg::RgPlan;

// Python wrapper around RgPlan that is run over a frame list, giving one value per frame through
// series_to_py, plus a chunk hint that depends on the plan's own flag.
struct PyRgPlanClass : pf::PlanClass<PyRgPlanClass, RgPlan, pf::RunForm::FrameList> {
  static constexpr const char* name = "PyRgPlan";
  // mass_weighted defaults to None here and None becomes false in create, so None and False act
  // alike; the tensor plan below uses a plain False default.
  static constexpr const char* signature = "(selection, mass_weighted=None)";
  static const auto& params() {
    static const bind::Params p{bind::Required<Ref<PySelectionClass>>{"selection"},
                                bind::DefaultNone<bool>{"mass_weighted"}};
    return p;
  }
  static bind::PyResult<Value> create(Ref<PySelectionClass>& sel, std::optional<bool>& mass_weighted) {
    return make(RgPlan(pf::selection_of(sel), mass_weighted.value_or(false)));
  }
  // Selected atoms only once a run has set the plan's flag.
  static pf::ChunkHint hint(const RgPlan& p) {
    // While selected_input is false no chunk hint applies at all. Once it is set, the hint covers
    // the selection with false as its second argument, whereas the RMSD plans pass true.
    if (!p.selected_input) return pf::ChunkHint::off();
    return pf::ChunkHint::of_selection(p.selection, false);
  }
  static bind::PyResult<bind::PyRef> convert(pf::PlanOutput&& out, RgPlan&) { return pf::series_to_py(std::move(out)); }
};
VORN_PY_REGISTER_CLASS(PyRgPlanClass)

struct PyRadgyrTensorPlanClass : pf::PlanClass<PyRadgyrTensorPlanClass, RadgyrTensorPlan, pf::RunForm::FrameList> {
  // RadgyrTensorPlan takes the same selection and mass_weighted flag but yields a matrix,
  // converted by matrix_output_to_py.
  static constexpr const char* name = "PyRadgyrTensorPlan";
  static constexpr const char* signature = "(selection, mass_weighted=False)";
  static const auto& params() {
    static const bind::Params p{bind::Required<Ref<PySelectionClass>>{"selection"},
                                bind::Default<bool>{"mass_weighted", false}};
    return p;
  }
  static bind::PyResult<Value> create(Ref<PySelectionClass>& sel, bool& mass_weighted) {
    return make(RadgyrTensorPlan(pf::selection_of(sel), mass_weighted));
  }
  static bind::PyResult<bind::PyRef> convert(pf::PlanOutput&& out, RadgyrTensorPlan&) {
    return pf::matrix_output_to_py(std::move(out));
  }
};
VORN_PY_REGISTER_CLASS(PyRadgyrTensorPlanClass)

}  // namespace vorn_py::plans
