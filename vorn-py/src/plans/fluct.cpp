// PyRmsfPlan, PyBfactorsPlan, PyAtomicFluctPlan, PyAtomicAdpPlan: per-atom
// fluctuations over a run.
#include "vorn-py/src/binding/registry.hpp"
#include "vorn-py/src/plan_frame.hpp"
#include "zodi-engine/src/plans/geometry/rms.hpp"

namespace vorn_py::plans {

namespace pf = plan_frame;
using bind::Ref;
namespace rms = zodi_engine::plans::geometry::rms;

namespace {
// A single static parameter table, built on the first call, is shared by all four classes in this
// file.
const auto& selection_only_params() {
  static const bind::Params p{bind::Required<Ref<PySelectionClass>>{"selection"}};
  return p;
}
}  // namespace

// A class of this family: `(selection)`, a Series result (or the ADP matrix).
template <class Self, class P, pf::RunForm Form>
struct FluctClass : pf::PlanClass<Self, P, Form> {
  static constexpr const char* signature = "(selection)";
  static const auto& params() { return selection_only_params(); }
  // Needs P to be constructible from a selection alone. PyAtomicAdpPlanClass does not use this
  // template because its plan is built differently.
  static bind::PyResult<pf::PlanObject<P>> create(Ref<PySelectionClass>& sel) {
    return pf::make_plan_object(P(pf::selection_of(sel)));
  }
  static bind::PyResult<bind::PyRef> convert(pf::PlanOutput&& out, P&) { return pf::series_to_py(std::move(out)); }
};

// RMSF runs over a frame list. It also gives the runner a ChunkHint built from the plan's
// selection; the next two classes declare no hint of their own.
struct PyRmsfPlanClass : FluctClass<PyRmsfPlanClass, rms::RmsfPlan, pf::RunForm::FrameList> {
  static constexpr const char* name = "PyRmsfPlan";
  static pf::ChunkHint hint(const rms::RmsfPlan& p) { return pf::ChunkHint::of_selection(p.selection, true); }
};
VORN_PY_REGISTER_CLASS(PyRmsfPlanClass)

struct PyBfactorsPlanClass : FluctClass<PyBfactorsPlanClass, rms::BfactorsPlan, pf::RunForm::FrameList> {
  static constexpr const char* name = "PyBfactorsPlan";
};
VORN_PY_REGISTER_CLASS(PyBfactorsPlanClass)

struct PyAtomicFluctPlanClass : FluctClass<PyAtomicFluctPlanClass, rms::AtomicFluctPlan, pf::RunForm::Whole> {
  static constexpr const char* name = "PyAtomicFluctPlan";
};
VORN_PY_REGISTER_CLASS(PyAtomicFluctPlanClass)

struct PyAtomicAdpPlanClass : pf::PlanClass<PyAtomicAdpPlanClass, rms::AtomicAdpPlan, pf::RunForm::FrameList> {
  // Shares the selection-only parameters but not FluctClass. Its plan is default-constructed and
  // its output is a matrix, not a series.
  static constexpr const char* name = "PyAtomicAdpPlan";
  static constexpr const char* signature = "(selection)";
  static const auto& params() { return selection_only_params(); }
  static bind::PyResult<Value> create(Ref<PySelectionClass>& sel) {
    rms::AtomicAdpPlan plan;
    // The selection is assigned after default construction rather than passed to a constructor.
    plan.selection = pf::selection_of(sel);
    return make(std::move(plan));
  }
  static pf::ChunkHint hint(const rms::AtomicAdpPlan& p) { return pf::ChunkHint::of_selection(p.selection, true); }
  static bind::PyResult<bind::PyRef> convert(pf::PlanOutput&& out, rms::AtomicAdpPlan&) {
    // Returns a matrix where the other three classes in this file return a series.
    return pf::matrix_output_to_py(std::move(out));
  }
};
VORN_PY_REGISTER_CLASS(PyAtomicAdpPlanClass)

}  // namespace vorn_py::plans
