// PyCenterOfMassPlan and PyCenterOfGeometryPlan: the mass-weighted or plain
// centre of one selection per frame, as a (frames, 3) array.
#include "vorn-py/src/binding/registry.hpp"
#include "vorn-py/src/plan_frame.hpp"
#include "zodi-engine/src/plans/geometry/distance.hpp"

namespace vorn_py::plans {

namespace pf = plan_frame;
using bind::Ref;
using zodi_engine::plans::geometry::distance::CenterOfGeometryPlan;
using zodi_engine::plans::geometry::distance::CenterOfMassPlan;

namespace {
// A function-local static, built once and returned by reference, so both centre classes share one
// parameter list with a single required selection.
const auto& centre_params() {
  static const bind::Params p{bind::Required<Ref<PySelectionClass>>{"selection"}};
  return p;
}
}  // namespace

// Binds CenterOfMassPlan with the Whole run form. Its output goes through matrix_output_to_py,
// which gives the (frames, 3) array.
struct PyCenterOfMassPlanClass : pf::PlanClass<PyCenterOfMassPlanClass, CenterOfMassPlan, pf::RunForm::Whole> {
  static constexpr const char* name = "PyCenterOfMassPlan";
  static constexpr const char* signature = "(selection)";
  static const auto& params() { return centre_params(); }
  // selection_of turns the Python selection reference into the engine selection the plan is built
  // from.
  static bind::PyResult<Value> create(Ref<PySelectionClass>& sel) { return make(CenterOfMassPlan(pf::selection_of(sel))); }
  static bind::PyResult<bind::PyRef> convert(pf::PlanOutput&& out, CenterOfMassPlan&) {
    return pf::matrix_output_to_py(std::move(out));
  }
};
VORN_PY_REGISTER_CLASS(PyCenterOfMassPlanClass)

struct PyCenterOfGeometryPlanClass
    : pf::PlanClass<PyCenterOfGeometryPlanClass, CenterOfGeometryPlan, pf::RunForm::Whole> {
  // Differs from the centre-of-mass binding only in the engine plan it builds. Parameters, run
  // form and output conversion are the same.
  static constexpr const char* name = "PyCenterOfGeometryPlan";
  static constexpr const char* signature = "(selection)";
  static const auto& params() { return centre_params(); }
  static bind::PyResult<Value> create(Ref<PySelectionClass>& sel) {
    return make(CenterOfGeometryPlan(pf::selection_of(sel)));
  }
  static bind::PyResult<bind::PyRef> convert(pf::PlanOutput&& out, CenterOfGeometryPlan&) {
    return pf::matrix_output_to_py(std::move(out));
  }
};
VORN_PY_REGISTER_CLASS(PyCenterOfGeometryPlanClass)

}  // namespace vorn_py::plans
