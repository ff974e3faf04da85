// Structure checks and atom mapping: the nearest sel_b atom of each sel_a
// atom (PyAtomMapPlan), whether selected coordinates are finite
// (PyCheckStructurePlan), and signed chirality volumes (PyCheckChiralityPlan).
#include <array>
#include <vector>

#include "vorn-py/src/binding/registry.hpp"
#include "vorn-py/src/plan_frame.hpp"
#include "zodi-engine/src/plans/geometry/structure.hpp"

namespace vorn_py::plans {

namespace pf = plan_frame;
using bind::Ref;
using zodi_engine::plans::geometry::structure::AtomMapPlan;
using zodi_engine::plans::geometry::structure::CheckChiralityPlan;
using zodi_engine::plans::geometry::structure::CheckStructurePlan;
using zodi_engine::plans::geometry::structure::ChiralityGroup;

// Binds AtomMapPlan with the Whole run form. pbc defaults to "none", unlike the cell plans.
struct PyAtomMapPlanClass : pf::PlanClass<PyAtomMapPlanClass, AtomMapPlan, pf::RunForm::Whole> {
  static constexpr const char* name = "PyAtomMapPlan";
  static constexpr const char* signature = "(sel_a, sel_b, pbc=\"none\")";
  static const auto& params() {
    static const bind::Params p{bind::Required<Ref<PySelectionClass>>{"sel_a"},
                                bind::Required<Ref<PySelectionClass>>{"sel_b"},
                                bind::Default<std::string>{"pbc", "none"}};
    return p;
  }
  static bind::PyResult<Value> create(Ref<PySelectionClass>& a, Ref<PySelectionClass>& b, std::string& pbc) {
    // parse_pbc turns the text into a periodic flag. A refused string returns its error before any
    // plan is built.
    const bool periodic = VORN_TRY(pf::parse_pbc(pbc));
    // The plan is default-built and its public fields are then set one by one.
    AtomMapPlan plan;
    plan.sel_a = pf::selection_of(a);
    plan.sel_b = pf::selection_of(b);
    plan.pbc = periodic;
    return make(std::move(plan));
  }
  // The mapping comes back through the matrix converter.
  static bind::PyResult<bind::PyRef> convert(pf::PlanOutput&& out, AtomMapPlan&) {
    return pf::matrix_output_to_py(std::move(out));
  }
};
VORN_PY_REGISTER_CLASS(PyAtomMapPlanClass)

struct PyCheckStructurePlanClass
    : pf::PlanClass<PyCheckStructurePlanClass, CheckStructurePlan, pf::RunForm::Whole> {
  static constexpr const char* name = "PyCheckStructurePlan";
  static constexpr const char* signature = "(selection)";
  static const auto& params() {
    // Takes one required selection, the same as the centre plans, but with its own static list.
    static const bind::Params p{bind::Required<Ref<PySelectionClass>>{"selection"}};
    return p;
  }
  static bind::PyResult<Value> create(Ref<PySelectionClass>& sel) {
    CheckStructurePlan plan;
    plan.selection = pf::selection_of(sel);
    return make(std::move(plan));
  }
  static bind::PyResult<bind::PyRef> convert(pf::PlanOutput&& out, CheckStructurePlan&) {
    // Unlike the other two checks, this one returns a flat series rather than a matrix.
    return pf::series_to_py(std::move(out));
  }
};
VORN_PY_REGISTER_CLASS(PyCheckStructurePlanClass)

struct PyCheckChiralityPlanClass
    : pf::PlanClass<PyCheckChiralityPlanClass, CheckChiralityPlan, pf::RunForm::FrameList> {
  using Group = std::array<Ref<PySelectionClass>, 4>;
  // Binds CheckChiralityPlan with the FrameList run form. Each entry of groups must convert to
  // exactly four selections.
  static constexpr const char* name = "PyCheckChiralityPlan";
  static constexpr const char* signature = "(groups, mass_weighted=False)";
  static const auto& params() {
    static const bind::Params p{bind::Required<std::vector<Group>>{"groups"},
                                bind::Default<bool>{"mass_weighted", false}};
    return p;
  }
  static bind::PyResult<Value> create(std::vector<Group>& groups, bool& mass_weighted) {
    CheckChiralityPlan plan;
    plan.groups.reserve(groups.size());
    // Each group's four selections keep their order 0 to 3 in the ChiralityGroup, and the groups
    // keep the order given. An empty list is not refused here and gives a plan with no groups.
    for (const auto& g : groups)
      plan.groups.push_back(ChiralityGroup{pf::selection_of(g[0]), pf::selection_of(g[1]), pf::selection_of(g[2]),
                                           pf::selection_of(g[3])});
    // mass_weighted defaults to false.
    plan.mass_weighted = mass_weighted;
    return make(std::move(plan));
  }
  static bind::PyResult<bind::PyRef> convert(pf::PlanOutput&& out, CheckChiralityPlan&) {
    // The signed volumes come back through the matrix converter.
    return pf::matrix_output_to_py(std::move(out));
  }
};
VORN_PY_REGISTER_CLASS(PyCheckChiralityPlanClass)

}  // namespace vorn_py::plans
