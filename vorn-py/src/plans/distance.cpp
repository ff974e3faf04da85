// PyDistancePlan, PyLowestCurvePlan, PyPairwiseDistancePlan,
// PyDistanceToPointPlan and PyDistanceToReferencePlan: distances between
// group centres, between atoms, and from atoms to a point or a reference;
// PyWatershellPlan and PyNativeContactsPlan: contacts within a cutoff.
#include <array>

#include "vorn-py/src/binding/registry.hpp"
#include "vorn-py/src/plan_frame.hpp"
#include "zodi-engine/src/plans/geometry/angle.hpp"
#include "zodi-engine/src/plans/geometry/contacts.hpp"
#include "zodi-engine/src/plans/geometry/distance.hpp"

namespace vorn_py::plans {

namespace pf = plan_frame;
using bind::Ref;
using zodi_engine::plans::geometry::angle::DistanceToPointPlan;
using zodi_engine::plans::geometry::angle::DistanceToReferencePlan;
using zodi_engine::plans::geometry::contacts::NativeContactsPlan;
using zodi_engine::plans::geometry::contacts::WatershellPlan;
using zodi_engine::plans::geometry::distance::DistancePlan;
using zodi_engine::plans::geometry::distance::LowestCurvePlan;
using zodi_engine::plans::geometry::distance::PairwiseDistancePlan;
using zodi_engine::plans::geometry::distance::Pbc;

namespace {
// Periodic input maps to an orthorhombic cell and anything else to no periodicity, so these
// bindings can reach no other cell shape.
Pbc pbc_of(bool periodic) { return periodic ? Pbc::Orthorhombic : Pbc::None; }

// mass_weighted defaults to true here, while the dihedral classes default it to false.
const auto& two_groups_params() {
  static const bind::Params p{bind::Required<Ref<PySelectionClass>>{"sel_a"},
                              bind::Required<Ref<PySelectionClass>>{"sel_b"},
                              bind::Default<bool>{"mass_weighted", true}, bind::Default<std::string>{"pbc", "none"}};
  return p;
}
}  // namespace

// The Whole run form is used by every class in this file.
struct PyDistancePlanClass : pf::PlanClass<PyDistancePlanClass, DistancePlan, pf::RunForm::Whole> {
  static constexpr const char* name = "PyDistancePlan";
  static constexpr const char* signature = "(sel_a, sel_b, mass_weighted=True, pbc=\"none\")";
  static const auto& params() { return two_groups_params(); }
  static bind::PyResult<Value> create(Ref<PySelectionClass>& a, Ref<PySelectionClass>& b, bool& mass_weighted,
                                      std::string& pbc) {
    // A pbc text that parse_pbc rejects returns before a plan exists.
    const bool periodic = VORN_TRY(pf::parse_pbc(pbc));
    DistancePlan plan;
    plan.sel_a = pf::selection_of(a);
    plan.sel_b = pf::selection_of(b);
    plan.mass_weighted = mass_weighted;
    // pbc_of turns the parsed flag into the plan's Pbc enum.
    plan.pbc = pbc_of(periodic);
    return make(std::move(plan));
  }
  static bind::PyResult<bind::PyRef> convert(pf::PlanOutput&& out, DistancePlan&) {
    return pf::series_to_py(std::move(out));
  }
};
VORN_PY_REGISTER_CLASS(PyDistancePlanClass)

struct PyLowestCurvePlanClass : pf::PlanClass<PyLowestCurvePlanClass, LowestCurvePlan, pf::RunForm::Whole> {
  // The parameters and the body of create are the same as PyDistancePlan's; only the plan type
  // differs.
  static constexpr const char* name = "PyLowestCurvePlan";
  static constexpr const char* signature = "(sel_a, sel_b, mass_weighted=True, pbc=\"none\")";
  static const auto& params() { return two_groups_params(); }
  static bind::PyResult<Value> create(Ref<PySelectionClass>& a, Ref<PySelectionClass>& b, bool& mass_weighted,
                                      std::string& pbc) {
    const bool periodic = VORN_TRY(pf::parse_pbc(pbc));
    LowestCurvePlan plan;
    plan.sel_a = pf::selection_of(a);
    plan.sel_b = pf::selection_of(b);
    plan.mass_weighted = mass_weighted;
    plan.pbc = pbc_of(periodic);
    return make(std::move(plan));
  }
  static bind::PyResult<bind::PyRef> convert(pf::PlanOutput&& out, LowestCurvePlan&) {
    return pf::series_to_py(std::move(out));
  }
};
VORN_PY_REGISTER_CLASS(PyLowestCurvePlanClass)

struct PyPairwiseDistancePlanClass
    : pf::PlanClass<PyPairwiseDistancePlanClass, PairwiseDistancePlan, pf::RunForm::Whole> {
  static constexpr const char* name = "PyPairwiseDistancePlan";
  static constexpr const char* signature = "(sel_a, sel_b, pbc=\"none\")";
  static const auto& params() {
    static const bind::Params p{bind::Required<Ref<PySelectionClass>>{"sel_a"},
                                bind::Required<Ref<PySelectionClass>>{"sel_b"},
                                bind::Default<std::string>{"pbc", "none"}};
    return p;
  }
  static bind::PyResult<Value> create(Ref<PySelectionClass>& a, Ref<PySelectionClass>& b, std::string& pbc) {
    const bool periodic = VORN_TRY(pf::parse_pbc(pbc));
    // PairwiseDistancePlan is built through its constructor, which takes the two selections and
    // then the Pbc value.
    return make(PairwiseDistancePlan(pf::selection_of(a), pf::selection_of(b), pbc_of(periodic)));
  }
  // The atoms the CPU run reads: their count and a copy as the probe.
  static pf::ChunkHint hint(const PairwiseDistancePlan& p) {
    pf::ChunkHint h;
    // use_count is always set, so an empty io_indices still yields a hint with count 0 and an
    // empty probe.
    h.use_count = true;
    h.count = p.io_indices.size();
    // The probe is a copy of io_indices, so the plan keeps its own list.
    h.probe = p.io_indices;
    return h;
  }
  static bind::PyResult<bind::PyRef> convert(pf::PlanOutput&& out, PairwiseDistancePlan&) {
    return pf::matrix_output_to_py(std::move(out));
  }
};
VORN_PY_REGISTER_CLASS(PyPairwiseDistancePlanClass)

struct PyDistanceToPointPlanClass
    : pf::PlanClass<PyDistanceToPointPlanClass, DistanceToPointPlan, pf::RunForm::Whole> {
  static constexpr const char* name = "PyDistanceToPointPlan";
  static constexpr const char* signature = "(selection, point, pbc=\"none\")";
  static const auto& params() {
    // point must convert to exactly three doubles.
    static const bind::Params p{bind::Required<Ref<PySelectionClass>>{"selection"},
                                bind::Required<std::array<double, 3>>{"point"},
                                bind::Default<std::string>{"pbc", "none"}};
    return p;
  }
  static bind::PyResult<Value> create(Ref<PySelectionClass>& sel, std::array<double, 3>& point, std::string& pbc) {
    const bool periodic = VORN_TRY(pf::parse_pbc(pbc));
    DistanceToPointPlan plan;
    plan.selection = pf::selection_of(sel);
    plan.point = point;
    plan.pbc = pbc_of(periodic);
    return make(std::move(plan));
  }
  static bind::PyResult<bind::PyRef> convert(pf::PlanOutput&& out, DistanceToPointPlan&) {
    // Unlike PyDistancePlan, this result goes through the matrix conversion.
    return pf::matrix_output_to_py(std::move(out));
  }
};
VORN_PY_REGISTER_CLASS(PyDistanceToPointPlanClass)

struct PyDistanceToReferencePlanClass
    : pf::PlanClass<PyDistanceToReferencePlanClass, DistanceToReferencePlan, pf::RunForm::Whole> {
  static constexpr const char* name = "PyDistanceToReferencePlan";
  static constexpr const char* signature = "(selection, reference=\"topology\", pbc=\"none\")";
  static const auto& params() {
    static const bind::Params p{bind::Required<Ref<PySelectionClass>>{"selection"},
                                bind::Default<std::string>{"reference", "topology"},
                                bind::Default<std::string>{"pbc", "none"}};
    return p;
  }
  static bind::PyResult<Value> create(Ref<PySelectionClass>& sel, std::string& reference, std::string& pbc) {
    // reference is parsed before pbc, so its error wins when both are invalid.
    const bool frame0 = VORN_TRY(pf::parse_reference(reference));
    const bool periodic = VORN_TRY(pf::parse_pbc(pbc));
    DistanceToReferencePlan plan;
    plan.selection = pf::selection_of(sel);
    // The parsed flag is true when the reference is frame 0 and false for the topology.
    plan.reference_is_frame0 = frame0;
    plan.pbc = pbc_of(periodic);
    return make(std::move(plan));
  }
  static bind::PyResult<bind::PyRef> convert(pf::PlanOutput&& out, DistanceToReferencePlan&) {
    return pf::matrix_output_to_py(std::move(out));
  }
};
VORN_PY_REGISTER_CLASS(PyDistanceToReferencePlanClass)

struct PyWatershellPlanClass : pf::PlanClass<PyWatershellPlanClass, WatershellPlan, pf::RunForm::Whole> {
  static constexpr const char* name = "PyWatershellPlan";
  static constexpr const char* signature = "(target, probe, cutoff, pbc=\"none\")";
  static const auto& params() {
    static const bind::Params p{bind::Required<Ref<PySelectionClass>>{"target"},
                                bind::Required<Ref<PySelectionClass>>{"probe"}, bind::Required<double>{"cutoff"},
                                bind::Default<std::string>{"pbc", "none"}};
    return p;
  }
  static bind::PyResult<Value> create(Ref<PySelectionClass>& target, Ref<PySelectionClass>& probe, double& cutoff,
                                      std::string& pbc) {
    const bool periodic = VORN_TRY(pf::parse_pbc(pbc));
    WatershellPlan plan;
    plan.target = pf::selection_of(target);
    plan.probe = pf::selection_of(probe);
    // cutoff is stored as given, with no range check here.
    plan.cutoff = cutoff;
    plan.pbc = pbc_of(periodic);
    return make(std::move(plan));
  }
  static bind::PyResult<bind::PyRef> convert(pf::PlanOutput&& out, WatershellPlan&) {
    return pf::series_to_py(std::move(out));
  }
};
VORN_PY_REGISTER_CLASS(PyWatershellPlanClass)

struct PyNativeContactsPlanClass
    : pf::PlanClass<PyNativeContactsPlanClass, NativeContactsPlan, pf::RunForm::Whole> {
  static constexpr const char* name = "PyNativeContactsPlan";
  // reference defaults to frame0 here, while the other reference-taking classes default to
  // topology.
  static constexpr const char* signature =
      "(sel_a, sel_b=None, reference=\"frame0\", cutoff=7.0, pbc=\"none\")";
  static const auto& params() {
    static const bind::Params p{bind::Required<Ref<PySelectionClass>>{"sel_a"},
                                bind::DefaultNone<Ref<PySelectionClass>>{"sel_b"},
                                bind::Default<std::string>{"reference", "frame0"}, bind::Default<double>{"cutoff", 7.0},
                                bind::Default<std::string>{"pbc", "none"}};
    return p;
  }
  // The checks and the record; sel_b absent shares sel_a's index list.
  static bind::PyResult<NativeContactsPlan> build(const zodi_core::Selection& a,
                                                  std::optional<zodi_core::Selection> b, std::string_view reference,
                                                  double cutoff, std::string_view pbc) {
    // The reference text is parsed before pbc, and either failure returns before the plan is
    // built.
    const bool frame0 = VORN_TRY(pf::parse_reference(reference));
    const bool periodic = VORN_TRY(pf::parse_pbc(pbc));
    NativeContactsPlan plan;
    plan.sel_a = a;
    // When b is absent, sel_b becomes a copy of sel_a.
    plan.sel_b = b ? std::move(*b) : a;
    plan.cutoff = cutoff;
    plan.pbc = pbc_of(periodic);
    plan.reference_is_frame0 = frame0;
    // same_selection is computed after sel_b is settled, so the copy made for an absent b is
    // tested the same way as a passed selection.
    plan.same_selection = plan.sel_a.shares_indices_with(plan.sel_b);
    return plan;
  }
  static bind::PyResult<Value> create(Ref<PySelectionClass>& a, std::optional<Ref<PySelectionClass>>& b,
                                      std::string& reference, double& cutoff, std::string& pbc) {
    std::optional<zodi_core::Selection> second;
    // Only a supplied sel_b is converted; otherwise second stays empty and build falls back to
    // sel_a.
    if (b) second = pf::selection_of(*b);
    // An error from build propagates before make is called.
    return make(VORN_TRY(build(pf::selection_of(a), std::move(second), reference, cutoff, pbc)));
  }
  static bind::PyResult<bind::PyRef> convert(pf::PlanOutput&& out, NativeContactsPlan&) {
    // The contact result is converted as a series.
    return pf::series_to_py(std::move(out));
  }
};
VORN_PY_REGISTER_CLASS(PyNativeContactsPlanClass)

}  // namespace vorn_py::plans
