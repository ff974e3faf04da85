// PyAtomicCorrPlan: the autocorrelation of per-atom displacements from a
// reference structure over lags in frames, returned as (time, data).
#include <optional>
#include <string>

#include "vorn-py/src/binding/registry.hpp"
#include "vorn-py/src/plan_frame.hpp"
#include "vorn-py/src/plans/correlator_options.hpp"
#include "zodi-engine/src/plans/analysis/atomiccorr/atomiccorr.hpp"

namespace vorn_py::plans {

namespace pf = plan_frame;
using bind::Ref;
using zodi_engine::plans::analysis::atomiccorr::AtomicCorrPlan;

// Binds AtomicCorrPlan with the Whole run form: create turns the Python arguments into an engine
// plan, and convert hands the run's output to the shared time-series converter.
struct PyAtomicCorrPlanClass : pf::PlanClass<PyAtomicCorrPlanClass, AtomicCorrPlan, pf::RunForm::Whole> {
  static constexpr const char* name = "PyAtomicCorrPlan";
  static constexpr const char* signature =
      "(selection, reference=\"topology\", lag_mode=None, max_lag=None, memory_budget_bytes=None, "
      "multi_tau_m=None, multi_tau_levels=None)";
  // This is the same flag PyConductivityPlan sets, where the reader's frame-count hint is handed
  // to the engine plan before a run starts.
  static constexpr bool frame_count_hint = true;
  static const auto& params() {
    static const bind::Params p{bind::Required<Ref<PySelectionClass>>{"selection"},
                                bind::Default<std::string>{"reference", "topology"},
                                bind::DefaultNone<std::string>{"lag_mode"},
                                bind::DefaultNone<uint64_t>{"max_lag"},
                                bind::DefaultNone<uint64_t>{"memory_budget_bytes"},
                                bind::DefaultNone<uint64_t>{"multi_tau_m"},
                                bind::DefaultNone<uint64_t>{"multi_tau_levels"}};
    return p;
  }
  static bind::PyResult<Value> create(Ref<PySelectionClass>& sel, std::string& reference,
                                      std::optional<std::string>& lag_mode, std::optional<uint64_t>& max_lag,
                                      std::optional<uint64_t>& memory_budget_bytes,
                                      std::optional<uint64_t>& multi_tau_m,
                                      std::optional<uint64_t>& multi_tau_levels) {
    // The reference text becomes the frame0 flag, with "topology" as the default; a string that
    // parse_reference refuses ends create here with its error, before any plan exists.
    const bool frame0 = VORN_TRY(pf::parse_reference(reference));
    AtomicCorrPlan plan(pf::selection_of(sel), frame0);
    // Lag options go onto the built plan; if apply_lag_options refuses the combination, its error
    // is returned and the half-set plan is dropped.
    VORN_TRY(correlator::apply_lag_options(plan, lag_mode, max_lag, memory_budget_bytes, multi_tau_m, multi_tau_levels));
    return make(std::move(plan));
  }
  // The plan argument is not used: the whole output is moved into timeseries_output_to_py, which
  // builds the (time, data) pair.
  static bind::PyResult<bind::PyRef> convert(pf::PlanOutput&& out, AtomicCorrPlan&) {
    return pf::timeseries_output_to_py(std::move(out));
  }
};
VORN_PY_REGISTER_CLASS(PyAtomicCorrPlanClass)

}  // namespace vorn_py::plans
