// PySuperposePlan: every frame moved by its best fit onto the reference.
#include "vorn-py/src/binding/registry.hpp"
#include "vorn-py/src/plan_frame.hpp"
#include "zodi-engine/src/plans/geometry/align.hpp"

namespace vorn_py::plans {

namespace pf = plan_frame;
using bind::Ref;
using zodi_engine::plans::geometry::align::SuperposePlan;

// Binds SuperposePlan with the FrameList run form. Its per-frame output goes back through the
// shared series conversion.
struct PySuperposePlanClass : pf::PlanClass<PySuperposePlanClass, SuperposePlan, pf::RunForm::FrameList> {
  static constexpr const char* name = "PySuperposePlan";
  static constexpr const char* signature = "(selection, reference=\"topology\", mass=False, norotate=False)";
  static const auto& params() {
    static const bind::Params p{bind::Required<Ref<PySelectionClass>>{"selection"},
                                bind::Default<std::string>{"reference", "topology"},
                                bind::Default<bool>{"mass", false}, bind::Default<bool>{"norotate", false}};
    return p;
  }
  static bind::PyResult<Value> create(Ref<PySelectionClass>& sel, std::string& reference, bool& mass,
                                      bool& norotate) {
    // parse_reference maps the reference string to the flag stored as reference_is_frame0. The
    // default "topology" goes through the same parse, and an error from it is returned before a
    // plan is built.
    const bool frame0 = VORN_TRY(pf::parse_reference(reference));
    SuperposePlan plan;
    plan.selection = pf::selection_of(sel);
    plan.reference_is_frame0 = frame0;
    // mass and norotate are copied straight onto the plan. What they change is decided inside
    // SuperposePlan.
    plan.mass = mass;
    plan.norotate = norotate;
    return make(std::move(plan));
  }
  static bind::PyResult<bind::PyRef> convert(pf::PlanOutput&& out, SuperposePlan&) {
    return pf::series_to_py(std::move(out));
  }
};
VORN_PY_REGISTER_CLASS(PySuperposePlanClass)

}  // namespace vorn_py::plans
