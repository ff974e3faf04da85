// PyTranslatePlan, PyRotatePlan, PyScalePlan, PyTransformPlan and
// PyCenterTrajectoryPlan: moved copies of every frame's coordinates, as one
// flat float32 array (frame-major, atoms in system order, x, y, z); and
// PyStripPlan: the coordinates of one selection only, in the same layout.
#include <array>
#include <optional>
#include <string>

#include "vorn-py/src/binding/registry.hpp"
#include "vorn-py/src/plan_frame.hpp"
#include "zodi-engine/src/plans/geometry/structure.hpp"
#include "zodi-engine/src/plans/geometry/transform.hpp"

namespace vorn_py::plans {

namespace pf = plan_frame;
using bind::Ref;
using zodi_engine::plans::geometry::structure::StripPlan;
using zodi_engine::plans::geometry::transform::CenterMode;
using zodi_engine::plans::geometry::transform::CenterTrajectoryPlan;
using zodi_engine::plans::geometry::transform::RotatePlan;
using zodi_engine::plans::geometry::transform::ScalePlan;
using zodi_engine::plans::geometry::transform::TransformPlan;
using zodi_engine::plans::geometry::transform::TranslatePlan;

// Binds TranslatePlan with the Whole run form. Every class in this group converts its output
// through series_to_py.
struct PyTranslatePlanClass : pf::PlanClass<PyTranslatePlanClass, TranslatePlan, pf::RunForm::Whole> {
  static constexpr const char* name = "PyTranslatePlan";
  static constexpr const char* signature = "(delta)";
  static const auto& params() {
    static const bind::Params p{bind::Required<std::array<double, 3>>{"delta"}};
    return p;
  }
  static bind::PyResult<Value> create(std::array<double, 3>& delta) {
    TranslatePlan plan;
    // The three double components are narrowed to float one by one into the plan's delta.
    for (std::size_t k = 0; k < 3; ++k) plan.delta[k] = static_cast<float>(delta[k]);
    return make(std::move(plan));
  }
  static bind::PyResult<bind::PyRef> convert(pf::PlanOutput&& out, TranslatePlan&) {
    return pf::series_to_py(std::move(out));
  }
};
VORN_PY_REGISTER_CLASS(PyTranslatePlanClass)

struct PyRotatePlanClass : pf::PlanClass<PyRotatePlanClass, RotatePlan, pf::RunForm::Whole> {
  static constexpr const char* name = "PyRotatePlan";
  static constexpr const char* signature = "(rotation)";
  static const auto& params() {
    static const bind::Params p{bind::Required<std::array<double, 9>>{"rotation"}};
    return p;
  }
  // The nine rotation values go to the RotatePlan constructor as given; create does no check of
  // its own on them.
  static bind::PyResult<Value> create(std::array<double, 9>& rotation) { return make(RotatePlan(rotation)); }
  static bind::PyResult<bind::PyRef> convert(pf::PlanOutput&& out, RotatePlan&) {
    return pf::series_to_py(std::move(out));
  }
};
VORN_PY_REGISTER_CLASS(PyRotatePlanClass)

struct PyScalePlanClass : pf::PlanClass<PyScalePlanClass, ScalePlan, pf::RunForm::Whole> {
  static constexpr const char* name = "PyScalePlan";
  static constexpr const char* signature = "(scale)";
  static const auto& params() {
    static const bind::Params p{bind::Required<double>{"scale"}};
    return p;
  }
  static bind::PyResult<Value> create(double& scale) {
    ScalePlan plan;
    // Scale is narrowed to float. create applies no range check, so zero or negative values reach
    // the plan as given.
    plan.scale = static_cast<float>(scale);
    return make(std::move(plan));
  }
  static bind::PyResult<bind::PyRef> convert(pf::PlanOutput&& out, ScalePlan&) {
    return pf::series_to_py(std::move(out));
  }
};
VORN_PY_REGISTER_CLASS(PyScalePlanClass)

struct PyTransformPlanClass : pf::PlanClass<PyTransformPlanClass, TransformPlan, pf::RunForm::Whole> {
  static constexpr const char* name = "PyTransformPlan";
  static constexpr const char* signature = "(rotation, translation)";
  static const auto& params() {
    static const bind::Params p{bind::Required<std::array<double, 9>>{"rotation"},
                                bind::Required<std::array<double, 3>>{"translation"}};
    return p;
  }
  // The rotation and translation go to TransformPlan's constructor together, with no check here.
  static bind::PyResult<Value> create(std::array<double, 9>& rotation, std::array<double, 3>& translation) {
    return make(TransformPlan(rotation, translation));
  }
  static bind::PyResult<bind::PyRef> convert(pf::PlanOutput&& out, TransformPlan&) {
    return pf::series_to_py(std::move(out));
  }
};
VORN_PY_REGISTER_CLASS(PyTransformPlanClass)

struct PyStripPlanClass : pf::PlanClass<PyStripPlanClass, StripPlan, pf::RunForm::Whole> {
  static constexpr const char* name = "PyStripPlan";
  static constexpr const char* signature = "(selection)";
  static const auto& params() {
    static const bind::Params p{bind::Required<Ref<PySelectionClass>>{"selection"}};
    return p;
  }
  static bind::PyResult<Value> create(Ref<PySelectionClass>& sel) {
    StripPlan plan;
    // Only the selection is set on a default-built StripPlan.
    plan.selection = pf::selection_of(sel);
    return make(std::move(plan));
  }
  static bind::PyResult<bind::PyRef> convert(pf::PlanOutput&& out, StripPlan&) {
    return pf::series_to_py(std::move(out));
  }
};
VORN_PY_REGISTER_CLASS(PyStripPlanClass)

struct PyCenterTrajectoryPlanClass
    : pf::PlanClass<PyCenterTrajectoryPlanClass, CenterTrajectoryPlan, pf::RunForm::Whole> {
  static constexpr const char* name = "PyCenterTrajectoryPlan";
  static constexpr const char* signature = "(selection, mode=\"box\", point=None, mass_weighted=False)";
  // mode defaults to "box" and point to None, so a plan built from a selection alone uses box
  // mode.
  static const auto& params() {
    static const bind::Params p{bind::Required<Ref<PySelectionClass>>{"selection"},
                                bind::Default<std::string>{"mode", "box"},
                                bind::DefaultNone<std::array<double, 3>>{"point"},
                                bind::Default<bool>{"mass_weighted", false}};
    return p;
  }
  static bind::PyResult<Value> create(Ref<PySelectionClass>& sel, std::string& mode,
                                      std::optional<std::array<double, 3>>& point, bool& mass_weighted) {
    // mode is lowercased for ASCII letters only, so "Box" and "ORIGIN" are accepted. Other
    // characters are left as they are and compared unchanged.
    std::string lower = mode;
    for (char& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    CenterTrajectoryPlan plan;
    if (lower == "origin") {
      plan.mode = CenterMode::Origin;
    } else if (lower == "point") {
      plan.mode = CenterMode::Point;
    } else if (lower == "box") {
      plan.mode = CenterMode::Box;
    } else {
      // Any other text, including an empty string, gets the option error before the selection is
      // set.
      return pf::option_error("mode must be one of: 'box', 'origin', 'point'");
    }
    // point is required only in Point mode and is ignored for box and origin. For example,
    // mode="Point" lowercases to "point" and then fails if point is None.
    if (plan.mode == CenterMode::Point) {
      if (!point) return pf::option_error("point required for mode=point");
      plan.point = *point;
    }
    plan.selection = pf::selection_of(sel);
    // mass_weighted is stored whatever the mode.
    plan.mass_weighted = mass_weighted;
    return make(std::move(plan));
  }
  static bind::PyResult<bind::PyRef> convert(pf::PlanOutput&& out, CenterTrajectoryPlan&) {
    return pf::series_to_py(std::move(out));
  }
};
VORN_PY_REGISTER_CLASS(PyCenterTrajectoryPlanClass)

}  // namespace vorn_py::plans
