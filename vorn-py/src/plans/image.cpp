// PyImagePlan, PyAutoImagePlan and PyFixImageBondsPlan: every frame's
// coordinates with the selected atoms wrapped into the primary cell, as one
// flat float32 array (frame-major, all atoms, x, y, z).
#include "vorn-py/src/binding/registry.hpp"
#include "vorn-py/src/plan_frame.hpp"
#include "zodi-engine/src/plans/geometry/cell_plans.hpp"
#include "zodi-engine/src/plans/geometry/transform.hpp"

namespace vorn_py::plans {

namespace pf = plan_frame;
using bind::Ref;
using zodi_engine::plans::geometry::pbc::FixImageBondsPlan;
using zodi_engine::plans::geometry::transform::AutoImagePlan;
using zodi_engine::plans::geometry::transform::ImagePlan;

namespace {

const auto& image_params() {
  static const bind::Params p{bind::Required<Ref<PySelectionClass>>{"selection"}};
  return p;
}

// The descriptor shared by the three classes; they differ in name, engine
// type and run form only.
template <class Self, class P, pf::RunForm Form>
struct ImageClass : pf::PlanClass<Self, P, Form> {
  static constexpr const char* signature = "(selection)";
  static const auto& params() { return image_params(); }
  static bind::PyResult<typename pf::PlanClass<Self, P, Form>::Value> create(Ref<PySelectionClass>& sel) {
    return pf::PlanClass<Self, P, Form>::make(P(pf::selection_of(sel)));
  }
  static bind::PyResult<bind::PyRef> convert(pf::PlanOutput&& out, P&) { return pf::series_to_py(std::move(out)); }
};

}  // namespace

struct PyImagePlanClass : ImageClass<PyImagePlanClass, ImagePlan, pf::RunForm::Whole> {
  static constexpr const char* name = "PyImagePlan";
};
VORN_PY_REGISTER_CLASS(PyImagePlanClass)

struct PyAutoImagePlanClass : ImageClass<PyAutoImagePlanClass, AutoImagePlan, pf::RunForm::Whole> {
  static constexpr const char* name = "PyAutoImagePlan";
};
VORN_PY_REGISTER_CLASS(PyAutoImagePlanClass)

struct PyFixImageBondsPlanClass : ImageClass<PyFixImageBondsPlanClass, FixImageBondsPlan, pf::RunForm::FrameList> {
  static constexpr const char* name = "PyFixImageBondsPlan";
};
VORN_PY_REGISTER_CLASS(PyFixImageBondsPlanClass)

}  // namespace vorn_py::plans
