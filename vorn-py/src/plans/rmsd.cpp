// PyRmsdPlan, PySymmRmsdPlan, PyDistanceRmsdPlan: one RMSD value per frame.
#include "vorn-py/src/binding/registry.hpp"
#include "vorn-py/src/plan_frame.hpp"
#include "zodi-engine/src/plans/rmsd/pairwise.hpp"
#include "zodi-engine/src/plans/rmsd/rmsd.hpp"

namespace vorn_py::plans {

namespace pf = plan_frame;
using bind::Ref;
using zodi_engine::plans::rmsd::DistanceRmsdPlan;
using zodi_engine::plans::rmsd::RmsdPlan;
using zodi_engine::plans::rmsd::SymmRmsdPlan;

namespace {
// RmsdPlan and SymmRmsdPlan share this table: a selection, a reference name that defaults to
// "topology", and align, which defaults to True.
const auto& rmsd_params() {
  static const bind::Params p{bind::Required<Ref<PySelectionClass>>{"selection"},
                              bind::Default<std::string>{"reference", "topology"}, bind::Default<bool>{"align", true}};
  return p;
}
}  // namespace

// RmsdPlan is run over a frame list and always gives a chunk hint; the symmetric and distance
// variants below are run whole and give no hint.
struct PyRmsdPlanClass : pf::PlanClass<PyRmsdPlanClass, RmsdPlan, pf::RunForm::FrameList> {
  static constexpr const char* name = "PyRmsdPlan";
  static constexpr const char* signature = "(selection, reference=\"topology\", align=True)";
  static const auto& params() { return rmsd_params(); }
  static bind::PyResult<Value> create(Ref<PySelectionClass>& sel, std::string& reference, bool& align) {
    // parse_reference turns the reference name into a flag for whether frame 0 is the reference; a
    // name it rejects raises before any plan is built.
    const bool frame0 = VORN_TRY(pf::parse_reference(reference));
    return make(RmsdPlan(pf::selection_of(sel), frame0, align));
  }
  // The hint always covers the plan's selection with true as its second argument, unlike RgPlan,
  // whose hint depends on a flag.
  static pf::ChunkHint hint(const RmsdPlan& p) { return pf::ChunkHint::of_selection(p.selection, true); }
  static bind::PyResult<bind::PyRef> convert(pf::PlanOutput&& out, RmsdPlan&) { return pf::series_to_py(std::move(out)); }
};
VORN_PY_REGISTER_CLASS(PyRmsdPlanClass)

struct PySymmRmsdPlanClass : pf::PlanClass<PySymmRmsdPlanClass, SymmRmsdPlan, pf::RunForm::Whole> {
  // Same parameters and reference parsing as RmsdPlan, but with RunForm::Whole and no chunk hint.
  static constexpr const char* name = "PySymmRmsdPlan";
  static constexpr const char* signature = "(selection, reference=\"topology\", align=True)";
  static const auto& params() { return rmsd_params(); }
  static bind::PyResult<Value> create(Ref<PySelectionClass>& sel, std::string& reference, bool& align) {
    const bool frame0 = VORN_TRY(pf::parse_reference(reference));
    return make(SymmRmsdPlan(pf::selection_of(sel), frame0, align));
  }
  static bind::PyResult<bind::PyRef> convert(pf::PlanOutput&& out, SymmRmsdPlan&) {
    return pf::series_to_py(std::move(out));
  }
};
VORN_PY_REGISTER_CLASS(PySymmRmsdPlanClass)

struct PyDistanceRmsdPlanClass : pf::PlanClass<PyDistanceRmsdPlanClass, DistanceRmsdPlan, pf::RunForm::Whole> {
  static constexpr const char* name = "PyDistanceRmsdPlan";
  // There is no align parameter here; pbc defaults to "none", where the histogram plans default to
  // "orthorhombic".
  static constexpr const char* signature = "(selection, reference=\"topology\", pbc=\"none\")";
  static const auto& params() {
    static const bind::Params p{bind::Required<Ref<PySelectionClass>>{"selection"},
                                bind::Default<std::string>{"reference", "topology"},
                                bind::Default<std::string>{"pbc", "none"}};
    return p;
  }
  static bind::PyResult<Value> create(Ref<PySelectionClass>& sel, std::string& reference, std::string& pbc) {
    // The reference is parsed before pbc, so when both names are invalid the reference error is
    // the one raised.
    const bool frame0 = VORN_TRY(pf::parse_reference(reference));
    const bool periodic = VORN_TRY(pf::parse_pbc(pbc));
    // The plan is default-constructed and three fields are set, so any other field keeps its
    // default value.
    DistanceRmsdPlan plan;
    plan.selection = pf::selection_of(sel);
    plan.reference_is_frame0 = frame0;
    plan.pbc = periodic;
    return make(std::move(plan));
  }
  static bind::PyResult<bind::PyRef> convert(pf::PlanOutput&& out, DistanceRmsdPlan&) {
    return pf::series_to_py(std::move(out));
  }
};
VORN_PY_REGISTER_CLASS(PyDistanceRmsdPlanClass)

}  // namespace vorn_py::plans
