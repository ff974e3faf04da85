// PyVectorPlan (the vector between two group centres per frame) and the
// velocity classes PyGetVelocityPlan and PySetVelocityPlan.
#include "vorn-py/src/binding/registry.hpp"
#include "vorn-py/src/plan_frame.hpp"
#include "zodi-engine/src/plans/vector/vector.hpp"

namespace vorn_py::plans {

namespace pf = plan_frame;
using bind::Ref;
using zodi_engine::plans::geometry::trajectory::GetVelocityPlan;
using zodi_engine::plans::geometry::trajectory::SetVelocityPlan;
using zodi_engine::plans::geometry::trajectory::VectorPlan;

// Binds the engine's VectorPlan as a whole-trajectory plan. Construction validates the pbc text
// before any plan is built, and the result is handed unchanged to the shared matrix conversion.
struct PyVectorPlanClass : pf::PlanClass<PyVectorPlanClass, VectorPlan, pf::RunForm::Whole> {
  static constexpr const char* name = "PyVectorPlan";
  static constexpr const char* signature = "(sel_a, sel_b, mass_weighted=True, pbc=\"none\")";
  static const auto& params() {
    static const bind::Params p{bind::Required<Ref<PySelectionClass>>{"sel_a"},
                                bind::Required<Ref<PySelectionClass>>{"sel_b"},
                                bind::Default<bool>{"mass_weighted", true}, bind::Default<std::string>{"pbc", "none"}};
    return p;
  }
  static bind::PyResult<Value> create(Ref<PySelectionClass>& a, Ref<PySelectionClass>& b, bool& mass_weighted,
                                      std::string& pbc) {
    // The pbc text is parsed before anything else, so unrecognised text returns the parse error
    // through VORN_TRY and no plan is made.
    const bool periodic = VORN_TRY(pf::parse_pbc(pbc));
    VectorPlan plan;
    plan.sel_a = pf::selection_of(a);
    plan.sel_b = pf::selection_of(b);
    plan.mass_weighted = mass_weighted;
    plan.pbc = periodic;
    return make(std::move(plan));
  }
  // The plan argument is unused: the output alone decides the Python result, through the same
  // matrix conversion the two velocity classes below use.
  static bind::PyResult<bind::PyRef> convert(pf::PlanOutput&& out, VectorPlan&) {
    return pf::matrix_output_to_py(std::move(out));
  }
};
VORN_PY_REGISTER_CLASS(PyVectorPlanClass)

struct PyGetVelocityPlanClass : pf::PlanClass<PyGetVelocityPlanClass, GetVelocityPlan, pf::RunForm::Whole> {
  // Reads velocities for a selection; the only construction input is the selection.
  static constexpr const char* name = "PyGetVelocityPlan";
  static constexpr const char* signature = "(selection)";
  static const auto& params() {
    static const bind::Params p{bind::Required<Ref<PySelectionClass>>{"selection"}};
    return p;
  }
  static bind::PyResult<Value> create(Ref<PySelectionClass>& sel) {
    return make(GetVelocityPlan(pf::selection_of(sel)));
  }
  static bind::PyResult<bind::PyRef> convert(pf::PlanOutput&& out, GetVelocityPlan&) {
    return pf::matrix_output_to_py(std::move(out));
  }
};
VORN_PY_REGISTER_CLASS(PyGetVelocityPlanClass)

struct PySetVelocityPlanClass : pf::PlanClass<PySetVelocityPlanClass, SetVelocityPlan, pf::RunForm::Whole> {
  // Assigns velocities to a selection from a temperature and a seed.
  static constexpr const char* name = "PySetVelocityPlan";
  static constexpr const char* signature = "(selection, temperature=298.0, seed=10)";
  static const auto& params() {
    static const bind::Params p{bind::Required<Ref<PySelectionClass>>{"selection"},
                                bind::Default<double>{"temperature", 298.0}, bind::Default<uint64_t>{"seed", 10}};
    return p;
  }
  // Temperature and seed go unchanged to the SetVelocityPlan constructor. There is no range check
  // here, so any double, including a negative one, reaches the plan.
  static bind::PyResult<Value> create(Ref<PySelectionClass>& sel, double& temperature, uint64_t& seed) {
    return make(SetVelocityPlan(pf::selection_of(sel), temperature, seed));
  }
  // Shares the matrix conversion with PyVectorPlan and PyGetVelocityPlan, so all three return the
  // same form of output.
  static bind::PyResult<bind::PyRef> convert(pf::PlanOutput&& out, SetVelocityPlan&) {
    return pf::matrix_output_to_py(std::move(out));
  }
};
VORN_PY_REGISTER_CLASS(PySetVelocityPlanClass)

}  // namespace vorn_py::plans
