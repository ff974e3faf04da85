// PyRotationMatrixPlan and PyAlignPrincipalAxisPlan: one rigid transform per
// frame.
#include "vorn-py/src/binding/registry.hpp"
#include "vorn-py/src/plan_frame.hpp"
#include "zodi-engine/src/plans/geometry/align_matrix.hpp"

namespace vorn_py::plans {

namespace pf = plan_frame;
using bind::Ref;
using zodi_engine::plans::geometry::align_matrix::AlignPrincipalAxisPlan;
using zodi_engine::plans::geometry::align_matrix::RotationMatrixPlan;

// Frame-list form, so run accepts frame_indices. The options fill an embedded align configuration,
// and the output is the plan's Matrix.
struct PyRotationMatrixPlanClass
    : pf::PlanClass<PyRotationMatrixPlanClass, RotationMatrixPlan, pf::RunForm::FrameList> {
  static constexpr const char* name = "PyRotationMatrixPlan";
  static constexpr const char* signature = "(selection, reference=\"topology\", mass=False)";
  static const auto& params() {
    static const bind::Params p{bind::Required<Ref<PySelectionClass>>{"selection"},
                                bind::Default<std::string>{"reference", "topology"},
                                bind::Default<bool>{"mass", false}};
    return p;
  }
  static bind::PyResult<Value> create(Ref<PySelectionClass>& sel, std::string& reference, bool& mass) {
    // Same exact matching as PyAlignPlan: "topology" or "frame0", else RuntimeError.
    const bool frame0 = VORN_TRY(pf::parse_reference(reference));
    RotationMatrixPlan plan;
    plan.align.selection = pf::selection_of(sel);
    plan.align.reference_is_frame0 = frame0;
    plan.align.mass = mass;
    // norotate is always false here; unlike PyAlignPlan, the caller cannot set it.
    plan.align.norotate = false;
    return make(std::move(plan));
  }
  static bind::PyResult<bind::PyRef> convert(pf::PlanOutput&& out, RotationMatrixPlan&) {
    return pf::matrix_output_to_py(std::move(out));
  }
};
VORN_PY_REGISTER_CLASS(PyRotationMatrixPlanClass)

struct PyAlignPrincipalAxisPlanClass
    : pf::PlanClass<PyAlignPrincipalAxisPlanClass, AlignPrincipalAxisPlan, pf::RunForm::Whole> {
  // Whole-run form with no reference option. Only the selection and mass are set; every other plan
  // field keeps its default.
  static constexpr const char* name = "PyAlignPrincipalAxisPlan";
  static constexpr const char* signature = "(selection, mass=False)";
  static const auto& params() {
    static const bind::Params p{bind::Required<Ref<PySelectionClass>>{"selection"},
                                bind::Default<bool>{"mass", false}};
    return p;
  }
  static bind::PyResult<Value> create(Ref<PySelectionClass>& sel, bool& mass) {
    AlignPrincipalAxisPlan plan;
    plan.selection = pf::selection_of(sel);
    plan.mass = mass;
    return make(std::move(plan));
  }
  // Matrix output as a (rows, cols) array; a different output variant raises "unexpected output".
  static bind::PyResult<bind::PyRef> convert(pf::PlanOutput&& out, AlignPrincipalAxisPlan&) {
    return pf::matrix_output_to_py(std::move(out));
  }
};
VORN_PY_REGISTER_CLASS(PyAlignPrincipalAxisPlanClass)

}  // namespace vorn_py::plans
