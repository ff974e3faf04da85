// PyTorsionDiffusionPlan and PyToroidalDiffusionPlan: per frame the fraction
// of dihedrals (four selected atoms each) in each of four angle states; the
// toroidal class also returns, from run_full and run_full_with_states, the
// counts, probabilities and rate of state changes over a frame lag and every
// frame's states.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vorn-py/src/binding/arrays.hpp"
#include "vorn-py/src/binding/registry.hpp"
#include "vorn-py/src/plan_frame.hpp"
#include "zodi-engine/src/plans/analysis/torsion/torsion.hpp"

namespace vorn_py::plans {

namespace pf = plan_frame;
using bind::Ref;
using zodi_engine::plans::analysis::torsion::ToroidalDiffusionPlan;
using zodi_engine::plans::analysis::torsion::TorsionDiffusionPlan;

// Binds TorsionDiffusionPlan with the Whole run form. Its matrix output is converted by the shared
// matrix helper.
struct PyTorsionDiffusionPlanClass
    : pf::PlanClass<PyTorsionDiffusionPlanClass, TorsionDiffusionPlan, pf::RunForm::Whole> {
  static constexpr const char* name = "PyTorsionDiffusionPlan";
  static constexpr const char* signature = "(selection)";
  static const auto& params() {
    static const bind::Params p{bind::Required<Ref<PySelectionClass>>{"selection"}};
    return p;
  }
  static bind::PyResult<Value> create(Ref<PySelectionClass>& sel) {
    return make(TorsionDiffusionPlan(pf::selection_of(sel)));
  }
  static bind::PyResult<bind::PyRef> convert(pf::PlanOutput&& out, TorsionDiffusionPlan&) {
    return pf::matrix_output_to_py(std::move(out));
  }
};
VORN_PY_REGISTER_CLASS(PyTorsionDiffusionPlanClass)

namespace {

// Selects what run_toroidal returns: the fractions matrix alone, a 4-tuple with the transition
// data, or a 5-tuple that adds the stored per-frame states.
enum class ToroidalResult { Fractions, Full, FullWithStates };

// The three run methods share the run; they differ in what they read from
// the plan afterwards.
bind::PyResult<bind::PyRef> run_toroidal(pf::PlanObject<ToroidalDiffusionPlan>& self, Ref<PyTrajectoryClass>& zodi,
                                         Ref<PySystemClass>& system, std::optional<uint64_t>& chunk_frames,
                                         std::string& device, std::optional<std::vector<int64_t>>& frames,
                                         ToroidalResult what) {
  // The plan and the reader are held exclusively for the whole call. plan is still held after the
  // run because the transition data below is read from it.
  auto plan = VORN_TRY(self.cell->exclusive());
  auto reader = VORN_TRY(zodi->state->reader.exclusive());
  pf::PlanOutput out;
  {
    // The shared hold on the system lives only in this block, so it ends as soon as run_road
    // returns.
    auto sys = VORN_TRY(system->system->share());
    out = VORN_TRY(pf::run_road(*plan, *reader, *sys, chunk_frames, device, &frames, pf::ChunkHint::off()));
  }
  // For plain run the output is converted as it is, and no transition fields are read from the
  // plan.
  if (what == ToroidalResult::Fractions) return pf::matrix_output_to_py(std::move(out));
  auto* m = out.get_if<pf::PlanOutput::Matrix>();
  if (m == nullptr) return pf::unexpected_output();
  // Transition counts form a 4 × 4 table over the four angle states, flattened to 16 values and
  // converted to float. The flat transition matrix uses the same 4 × 4 layout.
  std::vector<float> counts(16);
  for (std::size_t i = 0; i < 16; ++i) counts[i] = static_cast<float>(plan->transition_counts[i]);
  const auto flat = plan->transition_matrix_flat();
  std::vector<float> matrix(flat.begin(), flat.end());
  // Only the second member of the pair returned by transition_rate goes into the result.
  const float rate = plan->transition_rate().second;
  std::vector<uint8_t> states;
  std::size_t stored = 0, dihedrals = 0;
  // States are copied from the plan only for run_full_with_states. Otherwise stored and dihedrals
  // stay 0 and states stays empty; it is never converted in that case, because the Full case
  // returns first.
  if (what == ToroidalResult::FullWithStates) {
    states = plan->stored_states;
    stored = plan->stored_frames;
    dihedrals = plan->n_torsions;
  }
  // The fractions are shaped rows × 4, one column per state. A size that does not fit that shape
  // fails with the given message.
  bind::PyRef fractions = VORN_TRY(bind::vector_to_array(std::move(m->data), {static_cast<npy_intp>(m->rows), 4},
                                                         "invalid toroidal diffusion shape"));
  bind::PyRef c = VORN_TRY(bind::vector_to_array(std::move(counts), {4, 4}, "invalid transition counts shape"));
  bind::PyRef t = VORN_TRY(bind::vector_to_array(std::move(matrix), {4, 4}, "invalid transition matrix shape"));
  bind::PyRef r = VORN_TRY(bind::to_py(rate));
  if (what == ToroidalResult::Full) return bind::make_tuple({&fractions, &c, &t, &r});
  // States are shaped stored_frames × n_torsions. For example, 10 stored frames of 3 dihedrals
  // must supply exactly 30 values.
  bind::PyRef s = VORN_TRY(bind::vector_to_array(
      std::move(states), {static_cast<npy_intp>(stored), static_cast<npy_intp>(dihedrals)},
      "invalid transition states shape"));
  return bind::make_tuple({&fractions, &c, &t, &r, &s});
}

// Each instantiation is one bound method, and What picks its Python name at compile time. All
// three share the frame-list run signature and parameters and differ only in the ToroidalResult
// passed on.
template <ToroidalResult What>
struct ToroidalRun {
  static constexpr const char* name = What == ToroidalResult::Fractions ? "run"
                                      : What == ToroidalResult::Full     ? "run_full"
                                                                         : "run_full_with_states";
  static constexpr const char* signature = pf::kFrameListRunSignature;
  static const auto& params() { return pf::frame_list_run_params(); }
  static bind::PyResult<bind::PyRef> call(pf::PlanObject<ToroidalDiffusionPlan>& self, Ref<PyTrajectoryClass>& zodi,
                                          Ref<PySystemClass>& system, std::optional<uint64_t>& chunk_frames,
                                          std::string& device, std::optional<std::vector<int64_t>>& frames) {
    return run_toroidal(self, zodi, system, chunk_frames, device, frames, What);
  }
};

}  // namespace

// The three ToroidalRun members give this class run, run_full and run_full_with_states, all backed
// by run_toroidal.
struct PyToroidalDiffusionPlanClass
    : pf::PlanClass<PyToroidalDiffusionPlanClass, ToroidalDiffusionPlan, pf::RunForm::FrameList> {
  using members = bind::Members<ToroidalRun<ToroidalResult::Fractions>, ToroidalRun<ToroidalResult::Full>,
                                ToroidalRun<ToroidalResult::FullWithStates>>;
  static constexpr const char* name = "PyToroidalDiffusionPlan";
  static constexpr const char* signature =
      "(selection, mass_weighted=False, transition_lag=1, emit_transitions=False, store_transition_states=False)";
  static const auto& params() {
    static const bind::Params p{bind::Required<Ref<PySelectionClass>>{"selection"},
                                bind::Default<bool>{"mass_weighted", false},
                                bind::Default<uint64_t>{"transition_lag", 1},
                                bind::Default<bool>{"emit_transitions", false},
                                bind::Default<bool>{"store_transition_states", false}};
    return p;
  }
  static bind::PyResult<Value> create(Ref<PySelectionClass>& sel, bool& mass_weighted, uint64_t& transition_lag,
                                      bool& emit_transitions, bool& store_transition_states) {
    // The constructor takes emit_transitions before store_transition_states. transition_lag is
    // cast to size_t and applied through with_transition_lag on the newly built plan.
    return make(ToroidalDiffusionPlan(pf::selection_of(sel), mass_weighted, emit_transitions,
                                      store_transition_states)
                    .with_transition_lag(static_cast<std::size_t>(transition_lag)));
  }
};
VORN_PY_REGISTER_CLASS(PyToroidalDiffusionPlanClass)

}  // namespace vorn_py::plans
