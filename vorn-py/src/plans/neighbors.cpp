// PyMindistPlan, PyHausdorffPlan, PyClosestAtomPlan, PyClosestPlan and
// PySearchNeighborsPlan: the minimum and Hausdorff distances of two
// selections, the atom nearest a point, the probe atoms nearest a target,
// and the number of probe atoms within a cutoff of a target, per frame.
#include <array>

#include "vorn-py/src/binding/registry.hpp"
#include "vorn-py/src/plan_frame.hpp"
#include "zodi-engine/src/plans/geometry/closest.hpp"
#include "zodi-engine/src/plans/geometry/neighbors.hpp"

namespace vorn_py::plans {

namespace pf = plan_frame;
using bind::Ref;
using zodi_engine::plans::geometry::closest::ClosestPlan;
using zodi_engine::plans::geometry::neighbors::ClosestAtomPlan;
using zodi_engine::plans::geometry::neighbors::HausdorffPlan;
using zodi_engine::plans::geometry::neighbors::MindistPlan;
using zodi_engine::plans::geometry::neighbors::Pbc;
using zodi_engine::plans::geometry::neighbors::SearchNeighborsPlan;

namespace {
// Python can reach only two periodicity states. The flag true gives Pbc::Orthorhombic and false
// gives Pbc::None. No other Pbc value can be chosen from this binding.
Pbc periodic_flag(bool periodic) { return periodic ? Pbc::Orthorhombic : Pbc::None; }

// The Mindist and Hausdorff classes share this parameter list. The function-local static is built
// on the first call and then returned by reference, so both classes use the same Params object.
const auto& pair_params() {
  static const bind::Params p{bind::Required<Ref<PySelectionClass>>{"sel_a"},
                              bind::Required<Ref<PySelectionClass>>{"sel_b"},
                              bind::Default<std::string>{"pbc", "none"}};
  return p;
}

// The engine record of a two-selection distance plan.
template <class P>
bind::PyResult<P> pair_plan(Ref<PySelectionClass>& a, Ref<PySelectionClass>& b, const std::string& pbc) {
  // The pbc text is parsed before the plan record exists. If parse_pbc reports an error, that
  // error is returned and no field of the plan is filled.
  const bool periodic = VORN_TRY(pf::parse_pbc(pbc));
  // P is default-constructed and then filled field by field. Any engine type used with this
  // template must therefore expose sel_a, sel_b and pbc members that can be assigned.
  P plan;
  plan.sel_a = pf::selection_of(a);
  plan.sel_b = pf::selection_of(b);
  plan.pbc = periodic_flag(periodic);
  return plan;
}
}  // namespace

struct PyMindistPlanClass : pf::PlanClass<PyMindistPlanClass, MindistPlan, pf::RunForm::Whole> {
  static constexpr const char* name = "PyMindistPlan";
  static constexpr const char* signature = "(sel_a, sel_b, pbc=\"none\")";
  static const auto& params() { return pair_params(); }
  static bind::PyResult<Value> create(Ref<PySelectionClass>& a, Ref<PySelectionClass>& b, std::string& pbc) {
    // Both pair classes build their record through pair_plan. The only difference between them is
    // the engine type named in the template argument.
    return make(VORN_TRY(pair_plan<MindistPlan>(a, b, pbc)));
  }
  // The minimum-distance output is turned into Python through the series converter, the same path
  // used by the Hausdorff, closest-atom and neighbor-count classes.
  static bind::PyResult<bind::PyRef> convert(pf::PlanOutput&& out, MindistPlan&) {
    return pf::series_to_py(std::move(out));
  }
};
VORN_PY_REGISTER_CLASS(PyMindistPlanClass)

struct PyHausdorffPlanClass : pf::PlanClass<PyHausdorffPlanClass, HausdorffPlan, pf::RunForm::Whole> {
  static constexpr const char* name = "PyHausdorffPlan";
  static constexpr const char* signature = "(sel_a, sel_b, pbc=\"none\")";
  static const auto& params() { return pair_params(); }
  static bind::PyResult<Value> create(Ref<PySelectionClass>& a, Ref<PySelectionClass>& b, std::string& pbc) {
    return make(VORN_TRY(pair_plan<HausdorffPlan>(a, b, pbc)));
  }
  static bind::PyResult<bind::PyRef> convert(pf::PlanOutput&& out, HausdorffPlan&) {
    return pf::series_to_py(std::move(out));
  }
};
VORN_PY_REGISTER_CLASS(PyHausdorffPlanClass)

struct PyClosestAtomPlanClass : pf::PlanClass<PyClosestAtomPlanClass, ClosestAtomPlan, pf::RunForm::Whole> {
  static constexpr const char* name = "PyClosestAtomPlan";
  static constexpr const char* signature = "(selection, point, pbc=\"none\")";
  static const auto& params() {
    // The point is typed as a fixed array of three doubles. It is stored unchanged in the plan,
    // and the periodicity is parsed with the same helper as the pair classes.
    static const bind::Params p{bind::Required<Ref<PySelectionClass>>{"selection"},
                                bind::Required<std::array<double, 3>>{"point"},
                                bind::Default<std::string>{"pbc", "none"}};
    return p;
  }
  static bind::PyResult<Value> create(Ref<PySelectionClass>& sel, std::array<double, 3>& point, std::string& pbc) {
    const bool periodic = VORN_TRY(pf::parse_pbc(pbc));
    ClosestAtomPlan plan;
    plan.selection = pf::selection_of(sel);
    plan.point = point;
    plan.pbc = periodic_flag(periodic);
    return make(std::move(plan));
  }
  static bind::PyResult<bind::PyRef> convert(pf::PlanOutput&& out, ClosestAtomPlan&) {
    return pf::series_to_py(std::move(out));
  }
};
VORN_PY_REGISTER_CLASS(PyClosestAtomPlanClass)

struct PyClosestPlanClass : pf::PlanClass<PyClosestPlanClass, ClosestPlan, pf::RunForm::Whole> {
  static constexpr const char* name = "PyClosestPlan";
  static constexpr const char* signature = "(target, probe, n_solvents, pbc=\"none\")";
  static const auto& params() {
    static const bind::Params p{bind::Required<Ref<PySelectionClass>>{"target"},
                                bind::Required<Ref<PySelectionClass>>{"probe"},
                                bind::Required<std::size_t>{"n_solvents"}, bind::Default<std::string>{"pbc", "none"}};
    return p;
  }
  static bind::PyResult<Value> create(Ref<PySelectionClass>& target, Ref<PySelectionClass>& probe,
                                      std::size_t& n_solvents, std::string& pbc) {
    // As in pair_plan, the pbc text is parsed first. A bad value ends create before the
    // ClosestPlan is built.
    const bool periodic = VORN_TRY(pf::parse_pbc(pbc));
    ClosestPlan plan;
    plan.target = pf::selection_of(target);
    plan.probe = pf::selection_of(probe);
    // The requested count is stored as passed from Python.
    plan.n_solvents = n_solvents;
    plan.pbc = periodic_flag(periodic);
    return make(std::move(plan));
  }
  static bind::PyResult<bind::PyRef> convert(pf::PlanOutput&& out, ClosestPlan&) {
    // ClosestPlan is the only class in this file whose output goes through matrix_output_to_py.
    // The other four use series_to_py.
    return pf::matrix_output_to_py(std::move(out));
  }
};
VORN_PY_REGISTER_CLASS(PyClosestPlanClass)

struct PySearchNeighborsPlanClass
    : pf::PlanClass<PySearchNeighborsPlanClass, SearchNeighborsPlan, pf::RunForm::Whole> {
  static constexpr const char* name = "PySearchNeighborsPlan";
  static constexpr const char* signature = "(target, probe, cutoff, pbc=\"none\")";
  static const auto& params() {
    // The cutoff comes third and is required. It sits between the probe selection and the optional
    // pbc, which matches the order of create's arguments.
    static const bind::Params p{bind::Required<Ref<PySelectionClass>>{"target"},
                                bind::Required<Ref<PySelectionClass>>{"probe"}, bind::Required<double>{"cutoff"},
                                bind::Default<std::string>{"pbc", "none"}};
    return p;
  }
  static bind::PyResult<Value> create(Ref<PySelectionClass>& target, Ref<PySelectionClass>& probe, double& cutoff,
                                      std::string& pbc) {
    const bool periodic = VORN_TRY(pf::parse_pbc(pbc));
    SearchNeighborsPlan plan;
    plan.target = pf::selection_of(target);
    plan.probe = pf::selection_of(probe);
    // The cutoff is stored as a double, just as it arrived from Python.
    plan.cutoff = cutoff;
    plan.pbc = periodic_flag(periodic);
    return make(std::move(plan));
  }
  static bind::PyResult<bind::PyRef> convert(pf::PlanOutput&& out, SearchNeighborsPlan&) {
    // The count per frame is returned through the series converter.
    return pf::series_to_py(std::move(out));
  }
};
VORN_PY_REGISTER_CLASS(PySearchNeighborsPlanClass)

}  // namespace vorn_py::plans
