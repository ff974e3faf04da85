// PyRmsdPerResPlan (per-residue RMSD per frame) and PyPairwiseRmsdPlan (the
// frame-by-frame matrix).
#include "vorn-py/src/binding/registry.hpp"
#include "vorn-py/src/plan_frame.hpp"
#include "zodi-engine/src/plans/geometry/rms.hpp"
#include "zodi-engine/src/plans/rmsd/pairwise.hpp"

namespace vorn_py::plans {

namespace pf = plan_frame;
using bind::Ref;
using zodi_engine::plans::geometry::rms::RmsdPerResPlan;
using zodi_engine::plans::rmsd::PairwiseMetric;
using zodi_engine::plans::rmsd::PairwiseRmsdPlan;

// Python wrapper around RmsdPerResPlan that is run whole; convert pairs the plan's residue numbers
// with the output matrix.
struct PyRmsdPerResPlanClass : pf::PlanClass<PyRmsdPerResPlanClass, RmsdPerResPlan, pf::RunForm::Whole> {
  static constexpr const char* name = "PyRmsdPerResPlan";
  static constexpr const char* signature = "(selection, reference=\"topology\", align=True)";
  static const auto& params() {
    static const bind::Params p{bind::Required<Ref<PySelectionClass>>{"selection"},
                                bind::Default<std::string>{"reference", "topology"},
                                bind::Default<bool>{"align", true}};
    return p;
  }
  static bind::PyResult<Value> create(Ref<PySelectionClass>& sel, std::string& reference, bool& align) {
    const bool frame0 = VORN_TRY(pf::parse_reference(reference));
    // Fields are assigned on a default-constructed plan; any others keep their defaults.
    RmsdPerResPlan plan;
    plan.selection = pf::selection_of(sel);
    plan.reference_is_frame0 = frame0;
    plan.align = align;
    return make(std::move(plan));
  }
  // (residue numbers int32, matrix float32 (frames, residues)).
  static bind::PyResult<bind::PyRef> convert(pf::PlanOutput&& out, RmsdPerResPlan& plan) {
    // The residue numbers are copied, so the plan keeps its own list. The copy is taken before the
    // output type is checked, so it is made even when the output is rejected.
    std::vector<int32_t> resids = plan.resids;
    auto* m = out.get_if<pf::PlanOutput::Matrix>();
    if (m == nullptr) return pf::unexpected_output();
    // The matrix keeps the engine's rows and cols as its shape.
    bind::PyRef matrix = VORN_TRY(pf::matrix_to_py(std::move(m->data), m->rows, m->cols));
    bind::PyRef ids = VORN_TRY(bind::vector_to_array(std::move(resids)));
    // The ids come first in the tuple, then the matrix.
    return bind::make_tuple({&ids, &matrix});
  }
};
VORN_PY_REGISTER_CLASS(PyRmsdPerResPlanClass)

struct PyPairwiseRmsdPlanClass : pf::PlanClass<PyPairwiseRmsdPlanClass, PairwiseRmsdPlan, pf::RunForm::FrameList> {
  static constexpr const char* name = "PyPairwiseRmsdPlan";
  static constexpr const char* signature = "(selection, metric=\"rms\", pbc=\"none\")";
  static const auto& params() {
    static const bind::Params p{bind::Required<Ref<PySelectionClass>>{"selection"},
                                bind::Default<std::string>{"metric", "rms"},
                                bind::Default<std::string>{"pbc", "none"}};
    return p;
  }
  static bind::PyResult<Value> create(Ref<PySelectionClass>& sel, std::string& metric, std::string& pbc) {
    // The metric name must match exactly and is case-sensitive; m is left unset only on the path
    // that returns an error.
    PairwiseMetric m;
    if (metric == "rms") m = PairwiseMetric::Rms;
    else if (metric == "nofit") m = PairwiseMetric::NoFit;
    else if (metric == "dme") m = PairwiseMetric::Dme;
    else return pf::option_error("metric must be 'rms', 'nofit', or 'dme'");
    // The metric is checked before pbc, so a bad metric is reported first.
    const bool periodic = VORN_TRY(pf::parse_pbc(pbc));
    PairwiseRmsdPlan plan;
    plan.selection = pf::selection_of(sel);
    plan.metric = m;
    plan.pbc = periodic;
    return make(std::move(plan));
  }
  // Same chunk hint as RmsdPlan: the selection with true.
  static pf::ChunkHint hint(const PairwiseRmsdPlan& p) { return pf::ChunkHint::of_selection(p.selection, true); }
  static bind::PyResult<bind::PyRef> convert(pf::PlanOutput&& out, PairwiseRmsdPlan&) {
    // The frame-by-frame matrix goes through the shared matrix conversion.
    return pf::matrix_output_to_py(std::move(out));
  }
};
VORN_PY_REGISTER_CLASS(PyPairwiseRmsdPlanClass)

}  // namespace vorn_py::plans
