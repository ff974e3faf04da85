// PyAnglePlan and PyDihedralPlan: the angle and the dihedral formed by the
// centres of three or four atom groups, per frame.
#include "vorn-py/src/binding/registry.hpp"
#include "vorn-py/src/plan_frame.hpp"
#include "zodi-engine/src/plans/geometry/angle.hpp"

namespace vorn_py::plans {

namespace pf = plan_frame;
using bind::Ref;
using zodi_engine::plans::geometry::angle::AnglePlan;
using zodi_engine::plans::geometry::angle::DihedralPlan;
using zodi_engine::plans::geometry::distance::Pbc;

// Three groups with the same option set. The pbc text is parsed before the plan is built, so
// anything other than exactly "none" or "orthorhombic" raises RuntimeError first.
struct PyAnglePlanClass : pf::PlanClass<PyAnglePlanClass, AnglePlan, pf::RunForm::Whole> {
  static constexpr const char* name = "PyAnglePlan";
  static constexpr const char* signature = "(sel_a, sel_b, sel_c, mass_weighted=False, pbc=\"none\", degrees=True)";
  static const auto& params() {
    static const bind::Params p{bind::Required<Ref<PySelectionClass>>{"sel_a"},
                                bind::Required<Ref<PySelectionClass>>{"sel_b"},
                                bind::Required<Ref<PySelectionClass>>{"sel_c"},
                                bind::Default<bool>{"mass_weighted", false}, bind::Default<std::string>{"pbc", "none"},
                                bind::Default<bool>{"degrees", true}};
    return p;
  }
  static bind::PyResult<Value> create(Ref<PySelectionClass>& a, Ref<PySelectionClass>& b, Ref<PySelectionClass>& c,
                                      bool& mass_weighted, std::string& pbc, bool& degrees) {
    // "Orthorhombic" with a capital letter fails, since parse_pbc matches exactly.
    const bool periodic = VORN_TRY(pf::parse_pbc(pbc));
    AnglePlan plan;
    plan.sel_a = pf::selection_of(a);
    plan.sel_b = pf::selection_of(b);
    plan.sel_c = pf::selection_of(c);
    plan.mass_weighted = mass_weighted;
    // parse_pbc's boolean maps onto the engine's Pbc enum: true gives Orthorhombic, false gives
    // None.
    plan.pbc = periodic ? Pbc::Orthorhombic : Pbc::None;
    plan.degrees = degrees;
    return make(std::move(plan));
  }
  // Series output as a 1-D array with one value per frame the plan emits.
  static bind::PyResult<bind::PyRef> convert(pf::PlanOutput&& out, AnglePlan&) { return pf::series_to_py(std::move(out)); }
};
VORN_PY_REGISTER_CLASS(PyAnglePlanClass)

struct PyDihedralPlanClass : pf::PlanClass<PyDihedralPlanClass, DihedralPlan, pf::RunForm::Whole> {
  // Like PyAnglePlan but with a fourth group and a range360 flag that is passed straight to the
  // plan.
  static constexpr const char* name = "PyDihedralPlan";
  static constexpr const char* signature =
      "(sel_a, sel_b, sel_c, sel_d, mass_weighted=False, pbc=\"none\", degrees=True, range360=False)";
  static const auto& params() {
    static const bind::Params p{bind::Required<Ref<PySelectionClass>>{"sel_a"},
                                bind::Required<Ref<PySelectionClass>>{"sel_b"},
                                bind::Required<Ref<PySelectionClass>>{"sel_c"},
                                bind::Required<Ref<PySelectionClass>>{"sel_d"},
                                bind::Default<bool>{"mass_weighted", false}, bind::Default<std::string>{"pbc", "none"},
                                bind::Default<bool>{"degrees", true}, bind::Default<bool>{"range360", false}};
    return p;
  }
  static bind::PyResult<Value> create(Ref<PySelectionClass>& a, Ref<PySelectionClass>& b, Ref<PySelectionClass>& c,
                                      Ref<PySelectionClass>& d, bool& mass_weighted, std::string& pbc, bool& degrees,
                                      bool& range360) {
    // Invalid pbc text raises RuntimeError before any selection is copied.
    const bool periodic = VORN_TRY(pf::parse_pbc(pbc));
    DihedralPlan plan;
    plan.sel_a = pf::selection_of(a);
    plan.sel_b = pf::selection_of(b);
    plan.sel_c = pf::selection_of(c);
    plan.sel_d = pf::selection_of(d);
    plan.mass_weighted = mass_weighted;
    plan.pbc = periodic ? Pbc::Orthorhombic : Pbc::None;
    plan.degrees = degrees;
    // range360 is stored as given; no check ties it to degrees.
    plan.range360 = range360;
    return make(std::move(plan));
  }
  // Series output; a Matrix or other variant raises RuntimeError "unexpected output".
  static bind::PyResult<bind::PyRef> convert(pf::PlanOutput&& out, DihedralPlan&) {
    return pf::series_to_py(std::move(out));
  }
};
VORN_PY_REGISTER_CLASS(PyDihedralPlanClass)

}  // namespace vorn_py::plans
