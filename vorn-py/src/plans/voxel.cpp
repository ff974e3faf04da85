// The voxel-grid classes, all returning the grid dictionary: PyWaterCountPlan
// and PyCountInVoxelPlan (atom counts per voxel), PyVolmapPlan and
// PyDensityPlan (the same per unit voxel volume) and PyFreeVolumePlan (the
// fraction of frames each voxel was free).
#include <array>
#include <cmath>
#include <optional>

#include "vorn-py/src/binding/registry.hpp"
#include "vorn-py/src/plan_frame.hpp"
#include "zodi-engine/src/plans/analysis/free_volume/free_volume.hpp"
#include "zodi-engine/src/plans/analysis/voxel/voxel.hpp"
#include "zodi-engine/src/plans/analysis/water_count/water_count.hpp"

namespace vorn_py::plans {

namespace pf = plan_frame;
using bind::Ref;
using Triple = std::array<double, 3>;
using zodi_engine::plans::analysis::free_volume::FreeVolumePlan;
using zodi_engine::plans::analysis::voxel::CountInVoxelPlan;
using zodi_engine::plans::analysis::voxel::DensityPlan;
using zodi_engine::plans::analysis::voxel::VolmapPlan;
using zodi_engine::plans::analysis::water_count::WaterCountPlan;

namespace {

// The class parameter D is never used in the body. It only gives each class its own static Params.
// That object is built on the first call for that D, so the name in `first` is fixed by that call.
// PyWaterCountPlanClass names its first argument "water_selection", and the other grid classes
// name it "selection".
template <class D>
const auto& grid_params(const char* first) {
  // The order of these six entries must match the argument order of every create that uses them:
  // first selection, centre selection, box_unit, region_size, then the optional shift and
  // length_scale.
  static const bind::Params p{bind::Required<Ref<PySelectionClass>>{first},
                              bind::Required<Ref<PySelectionClass>>{"center_selection"},
                              bind::Required<Triple>{"box_unit"}, bind::Required<Triple>{"region_size"},
                              bind::DefaultNone<Triple>{"shift"}, bind::DefaultNone<double>{"length_scale"}};
  return p;
}

// The shift and length scale given by the caller, on the counting grid.
void set_grid_options(WaterCountPlan& grid, const std::optional<Triple>& shift, const std::optional<double>& scale) {
  // Fields are written only when the caller gave a value, so an omitted shift or scale leaves
  // whatever the plan already holds. The other grid plans reach this through their grid_plan
  // member.
  if (shift) grid.shift = *shift;
  if (scale) grid.length_scale = *scale;
}

// Every voxel class converts through here. Any output that is not a GridOutput becomes the
// unexpected-output error instead of a dictionary.
bind::PyResult<bind::PyRef> grid_output_to_py(pf::PlanOutput&& out) {
  auto* g = out.get_if<pf::GridOutput>();
  if (g == nullptr) return pf::unexpected_output();
  return pf::grid_to_py(std::move(*g));
}

// Used by the count-in-voxel, density and volmap classes. Its names must stay in step with
// grid_params("selection"). PyWaterCountPlanClass writes its own signature because its first name
// differs.
constexpr const char* kGridSignature = "(selection, center_selection, box_unit, region_size, shift=None, length_scale=None)";

}  // namespace

// Unlike the other grid classes, this one runs as a whole-trajectory plan and sets the grid
// options on the plan itself rather than on a grid_plan member.
struct PyWaterCountPlanClass : pf::PlanClass<PyWaterCountPlanClass, WaterCountPlan, pf::RunForm::Whole> {
  static constexpr const char* name = "PyWaterCountPlan";
  static constexpr const char* signature =
      "(water_selection, center_selection, box_unit, region_size, shift=None, length_scale=None)";
  static const auto& params() { return grid_params<PyWaterCountPlanClass>("water_selection"); }
  static bind::PyResult<Value> create(Ref<PySelectionClass>& water, Ref<PySelectionClass>& center, Triple& unit,
                                      Triple& region, std::optional<Triple>& shift, std::optional<double>& scale) {
    WaterCountPlan plan(pf::selection_of(water), pf::selection_of(center), unit, region);
    set_grid_options(plan, shift, scale);
    return make(std::move(plan));
  }
  static bind::PyResult<bind::PyRef> convert(pf::PlanOutput&& out, WaterCountPlan&) {
    return grid_output_to_py(std::move(out));
  }
};
VORN_PY_REGISTER_CLASS(PyWaterCountPlanClass)

struct PyCountInVoxelPlanClass : pf::PlanClass<PyCountInVoxelPlanClass, CountInVoxelPlan, pf::RunForm::FrameList> {
  // A frame-list plan whose grid options live in its grid_plan member.
  static constexpr const char* name = "PyCountInVoxelPlan";
  static constexpr const char* signature = kGridSignature;
  static const auto& params() { return grid_params<PyCountInVoxelPlanClass>("selection"); }
  static bind::PyResult<Value> create(Ref<PySelectionClass>& sel, Ref<PySelectionClass>& center, Triple& unit,
                                      Triple& region, std::optional<Triple>& shift, std::optional<double>& scale) {
    CountInVoxelPlan plan(pf::selection_of(sel), pf::selection_of(center), unit, region);
    // Shift and scale go to the inner grid plan, not to CountInVoxelPlan directly.
    set_grid_options(plan.grid_plan, shift, scale);
    return make(std::move(plan));
  }
  static bind::PyResult<bind::PyRef> convert(pf::PlanOutput&& out, CountInVoxelPlan&) {
    return grid_output_to_py(std::move(out));
  }
};
VORN_PY_REGISTER_CLASS(PyCountInVoxelPlanClass)

template <class Self, class P>
struct DensityGridClass : pf::PlanClass<Self, P, pf::RunForm::FrameList> {
  // The shared base for PyDensityPlan and PyVolmapPlan. A derived class adds only its name.
  // Passing Self on to grid_params gives each of them a separate Params object.
  static constexpr const char* signature = kGridSignature;
  static const auto& params() { return grid_params<Self>("selection"); }
  // Value and make are spelled through the full base name because members of a dependent base
  // class are not found by unqualified lookup inside a template.
  static bind::PyResult<typename pf::PlanClass<Self, P, pf::RunForm::FrameList>::Value> create(
      Ref<PySelectionClass>& sel, Ref<PySelectionClass>& center, Triple& unit, Triple& region,
      std::optional<Triple>& shift, std::optional<double>& scale) {
    P plan(pf::selection_of(sel), pf::selection_of(center), unit, region);
    set_grid_options(plan.grid_plan, shift, scale);
    return pf::PlanClass<Self, P, pf::RunForm::FrameList>::make(std::move(plan));
  }
  static bind::PyResult<bind::PyRef> convert(pf::PlanOutput&& out, P&) { return grid_output_to_py(std::move(out)); }
};

struct PyDensityPlanClass : DensityGridClass<PyDensityPlanClass, DensityPlan> {
  static constexpr const char* name = "PyDensityPlan";
};
VORN_PY_REGISTER_CLASS(PyDensityPlanClass)

struct PyVolmapPlanClass : DensityGridClass<PyVolmapPlanClass, VolmapPlan> {
  static constexpr const char* name = "PyVolmapPlan";
};
VORN_PY_REGISTER_CLASS(PyVolmapPlanClass)

struct PyFreeVolumePlanClass : pf::PlanClass<PyFreeVolumePlanClass, FreeVolumePlan, pf::RunForm::Whole> {
  // Unlike the other grid classes, box_unit and region_size are optional and go to the constructor
  // as optionals. A probe radius can also be given.
  static constexpr const char* name = "PyFreeVolumePlan";
  static constexpr const char* signature =
      "(selection, center_selection, box_unit=None, region_size=None, probe_radius=None, shift=None, "
      "length_scale=None)";
  static const auto& params() {
    static const bind::Params p{bind::Required<Ref<PySelectionClass>>{"selection"},
                                bind::Required<Ref<PySelectionClass>>{"center_selection"},
                                bind::DefaultNone<Triple>{"box_unit"}, bind::DefaultNone<Triple>{"region_size"},
                                bind::DefaultNone<double>{"probe_radius"}, bind::DefaultNone<Triple>{"shift"},
                                bind::DefaultNone<double>{"length_scale"}};
    return p;
  }
  static bind::PyResult<Value> create(Ref<PySelectionClass>& sel, Ref<PySelectionClass>& center,
                                      std::optional<Triple>& unit, std::optional<Triple>& region,
                                      std::optional<double>& probe, std::optional<Triple>& shift,
                                      std::optional<double>& scale) {
    FreeVolumePlan plan(pf::selection_of(sel), pf::selection_of(center), unit, region);
    // A NaN probe becomes 0, because std::max(NaN, 0.0) would return the NaN itself. Negative
    // values clamp to 0, so -1.5 gives 0.0 and 2.0 stays 2.0.
    if (probe) plan.probe_radius = std::isnan(*probe) ? 0.0 : std::max(*probe, 0.0);
    if (shift) {
      plan.shift = *shift;
      // The flag records that the caller supplied a shift, separately from the shift value itself.
      // That is why this class does not use set_grid_options.
      plan.shift_given = true;
    }
    // The length scale is written only when given, so the plan keeps its own value otherwise.
    if (scale) plan.length_scale = *scale;
    return make(std::move(plan));
  }
  static bind::PyResult<bind::PyRef> convert(pf::PlanOutput&& out, FreeVolumePlan&) {
    return grid_output_to_py(std::move(out));
  }
};
VORN_PY_REGISTER_CLASS(PyFreeVolumePlanClass)

}  // namespace vorn_py::plans
