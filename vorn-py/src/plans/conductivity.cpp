// PyConductivityPlan: ionic conductivity from the collective charge
// displacement of charged atom groups, optionally resolved by pairs of group
// types, returned as a (time, data) pair; PyDielectricPlan: dielectric
// constants from the total dipole fluctuation, as a dict; PyCurrentPlan: both
// analyses in one pass, as one dict. The conductivity runs hand the reader's
// frame-count hint to the engine plan before it starts.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vorn-py/src/binding/errors.hpp"
#include "vorn-py/src/binding/registry.hpp"
#include "vorn-py/src/plan_frame.hpp"
#include "vorn-py/src/plans/correlator_options.hpp"
#include "zodi-engine/src/plans/analysis/conductivity/conductivity.hpp"
#include "zodi-engine/src/plans/analysis/current/current.hpp"
#include "zodi-engine/src/plans/analysis/dielectric/dielectric.hpp"

namespace vorn_py::plans {

namespace pf = plan_frame;
using bind::Ref;
using zodi_engine::plans::analysis::conductivity::ConductivityPlan;
using zodi_engine::plans::analysis::current::CurrentPlan;
using zodi_engine::plans::analysis::dielectric::DielectricPlan;
using zodi_engine::plans::analysis::grouping::GroupBy;

// Binds ConductivityPlan with the Whole run form. The charges are moved into the plan, and the
// output becomes the (time, data) pair.
struct PyConductivityPlanClass : pf::PlanClass<PyConductivityPlanClass, ConductivityPlan, pf::RunForm::Whole> {
  static constexpr const char* name = "PyConductivityPlan";
  static constexpr const char* signature =
      "(selection, charges, temperature, group_by=\"resid\", transference=False, length_scale=None, "
      "frame_decimation=None, dt_decimation=None, time_binning=None, group_types=None, lag_mode=None, "
      "max_lag=None, memory_budget_bytes=None, multi_tau_m=None, multi_tau_levels=None)";
  // This flag marks the plan as one that receives the reader's frame-count hint before its run
  // starts.
  static constexpr bool frame_count_hint = true;
  static const auto& params() {
    static const bind::Params p{bind::Required<Ref<PySelectionClass>>{"selection"},
                                bind::Required<std::vector<double>>{"charges"},
                                bind::Required<double>{"temperature"},
                                bind::Default<std::string>{"group_by", "resid"},
                                bind::Default<bool>{"transference", false},
                                bind::DefaultNone<double>{"length_scale"},
                                bind::DefaultNone<std::array<uint64_t, 2>>{"frame_decimation"},
                                bind::DefaultNone<std::array<uint64_t, 4>>{"dt_decimation"},
                                bind::DefaultNone<std::array<double, 2>>{"time_binning"},
                                bind::DefaultNone<std::vector<uint64_t>>{"group_types"},
                                bind::DefaultNone<std::string>{"lag_mode"},
                                bind::DefaultNone<uint64_t>{"max_lag"},
                                bind::DefaultNone<uint64_t>{"memory_budget_bytes"},
                                bind::DefaultNone<uint64_t>{"multi_tau_m"},
                                bind::DefaultNone<uint64_t>{"multi_tau_levels"}};
    return p;
  }
  static bind::PyResult<Value> create(Ref<PySelectionClass>& sel, std::vector<double>& charges, double& temperature,
                                      std::string& group_by, bool& transference, std::optional<double>& length_scale,
                                      std::optional<std::array<uint64_t, 2>>& frame_decimation,
                                      std::optional<std::array<uint64_t, 4>>& dt_decimation,
                                      std::optional<std::array<double, 2>>& time_binning,
                                      std::optional<std::vector<uint64_t>>& group_types,
                                      std::optional<std::string>& lag_mode, std::optional<uint64_t>& max_lag,
                                      std::optional<uint64_t>& memory_budget_bytes,
                                      std::optional<uint64_t>& multi_tau_m,
                                      std::optional<uint64_t>& multi_tau_levels) {
    // group_by, "resid" by default, is parsed first. A refused string fails before the charges are
    // moved into a plan.
    const GroupBy by = VORN_TRY(pf::parse_group_by(group_by));
    // The charges vector is moved, so the caller's converted list is left empty.
    ConductivityPlan plan(pf::selection_of(sel), std::move(charges), by, temperature);
    plan.transference = transference;
    // A length_scale of None becomes 1.0.
    plan.length_scale = length_scale.value_or(1.0);
    // Decimation, time binning and group types are applied before the lag options. Each optional
    // that is None is passed as an empty optional.
    correlator::apply_thinning(plan, frame_decimation, dt_decimation, time_binning, group_types);
    // A lag setting that apply_lag_options refuses returns its error, and the plan is dropped.
    VORN_TRY(correlator::apply_lag_options(plan, lag_mode, max_lag, memory_budget_bytes, multi_tau_m, multi_tau_levels));
    return make(std::move(plan));
  }
  // Off the GPU, atom grouping reads only the selected atoms, and a plan that
  // kept an atom-only list from an earlier run sizes chunks by it.
  static pf::ChunkHint hint(const ConductivityPlan& p) {
    // Grouping by atom gives the selection-based hint; every other grouping turns the hint off.
    pf::ChunkHint h = p.group_by == GroupBy::atom() ? pf::ChunkHint::of_selection(p.selection, true)
                                                    : pf::ChunkHint::off();
    // When preferred_selection is present, its size becomes the count even if the hint was turned
    // off above.
    if (const auto pref = p.preferred_selection()) {
      h.use_count = true;
      h.count = pref->size();
    }
    return h;
  }
  // The plan is not consulted; the output goes to the shared time-series converter.
  static bind::PyResult<bind::PyRef> convert(pf::PlanOutput&& out, ConductivityPlan&) {
    return pf::timeseries_output_to_py(std::move(out));
  }
};
VORN_PY_REGISTER_CLASS(PyConductivityPlanClass)

struct PyDielectricPlanClass : pf::PlanClass<PyDielectricPlanClass, DielectricPlan, pf::RunForm::Whole> {
  static constexpr const char* name = "PyDielectricPlan";
  static constexpr const char* signature =
      "(selection, charges, group_by=\"resid\", length_scale=None, group_types=None, temperature=300.0, "
      "make_whole=True)";
  static const auto& params() {
    static const bind::Params p{bind::Required<Ref<PySelectionClass>>{"selection"},
                                bind::Required<std::vector<double>>{"charges"},
                                bind::Default<std::string>{"group_by", "resid"},
                                bind::DefaultNone<double>{"length_scale"},
                                bind::DefaultNone<std::vector<uint64_t>>{"group_types"},
                                bind::Default<double>{"temperature", 300.0},
                                bind::Default<bool>{"make_whole", true}};
    return p;
  }
  static bind::PyResult<Value> create(Ref<PySelectionClass>& sel, std::vector<double>& charges,
                                      std::string& group_by, std::optional<double>& length_scale,
                                      std::optional<std::vector<uint64_t>>& group_types, double& temperature,
                                      bool& make_whole) {
    // Parses group_by in the same way, and a refused string returns before any plan is built.
    const GroupBy by = VORN_TRY(pf::parse_group_by(group_by));
    // Unlike the conductivity plan, no temperature is taken at construction; it is set just below,
    // with 300.0 as the default.
    DielectricPlan plan(pf::selection_of(sel), std::move(charges), by);
    plan.temperature = temperature;
    plan.make_whole = make_whole;
    // A length_scale of None becomes 1.0 here, while the combined current plan keeps the engine's
    // own values when it is None.
    plan.length_scale = length_scale.value_or(1.0);
    // Group types are widened from uint64 to size_t, and the plan returned by with_group_types
    // replaces the old one.
    if (group_types)
      plan = std::move(plan).with_group_types(std::vector<std::size_t>(group_types->begin(), group_types->end()));
    return make(std::move(plan));
  }
  // The hint is always off, whatever the grouping.
  static pf::ChunkHint hint(const DielectricPlan&) { return pf::ChunkHint::off(); }
  static bind::PyResult<bind::PyRef> convert(pf::PlanOutput&& out, DielectricPlan&) {
    // Any output other than a DielectricOutput returns the shared unexpected-output error.
    auto* d = out.get_if<zodi_engine::executor::DielectricOutput>();
    if (d == nullptr) return pf::unexpected_output();
    auto dict = VORN_TRY(bind::DictBuilder::create());
    VORN_TRY(dict.set("time", VORN_TRY(bind::vector_to_array(std::move(d->time)))));
    VORN_TRY(dict.set("rot_sq", VORN_TRY(bind::vector_to_array(std::move(d->rot_sq)))));
    VORN_TRY(dict.set("trans_sq", VORN_TRY(bind::vector_to_array(std::move(d->trans_sq)))));
    VORN_TRY(dict.set("rot_trans", VORN_TRY(bind::vector_to_array(std::move(d->rot_trans)))));
    // The three scalar results follow the four moved arrays.
    VORN_TRY(dict.set_value("dielectric_rot", d->dielectric_rot));
    VORN_TRY(dict.set_value("dielectric_total", d->dielectric_total));
    VORN_TRY(dict.set_value("mu_avg", d->mu_avg));
    return dict.finish();
  }
};
VORN_PY_REGISTER_CLASS(PyDielectricPlanClass)

namespace {

// Checks the conductivity matrix shape before building the dictionary, so a mismatch returns an
// option error and not a wrongly shaped array.
bind::PyResult<bind::PyRef> current_to_py(pf::PlanOutput&& out) {
  auto* c = out.get_if<zodi_engine::executor::CurrentOutput>();
  if (c == nullptr) return pf::unexpected_output();
  // The conductivity arrives as a flat vector plus a row count and a column count.
  const std::size_t rows = c->conductivity_rows, cols = c->conductivity_cols;
  // Guards rows * cols against overflow, then requires it to equal the vector length. For example,
  // 5 rows and 3 columns need 15 values, and 0 columns need an empty vector.
  if ((cols != 0 && rows > SIZE_MAX / cols) || rows * cols != c->conductivity.size())
    return pf::option_error("current conductivity shape mismatch");
  // Both extents must fit PTRDIFF_MAX before they are cast to npy_intp below.
  if (rows > static_cast<std::size_t>(PTRDIFF_MAX) || cols > static_cast<std::size_t>(PTRDIFF_MAX))
    return pf::option_error("invalid current conductivity shape");
  auto dict = VORN_TRY(bind::DictBuilder::create());
  VORN_TRY(dict.set("conductivity_time", VORN_TRY(bind::vector_to_array(std::move(c->conductivity_time)))));
  // Only the conductivity array gets an explicit (rows, cols) shape; the other arrays are moved in
  // flat.
  VORN_TRY(dict.set("conductivity",
                    VORN_TRY(bind::vector_to_array(std::move(c->conductivity),
                                                   {static_cast<npy_intp>(rows), static_cast<npy_intp>(cols)},
                                                   "invalid current conductivity shape"))));
  VORN_TRY(dict.set("time", VORN_TRY(bind::vector_to_array(std::move(c->time)))));
  VORN_TRY(dict.set("md_sq", VORN_TRY(bind::vector_to_array(std::move(c->md_sq)))));
  VORN_TRY(dict.set("mj_sq", VORN_TRY(bind::vector_to_array(std::move(c->mj_sq)))));
  VORN_TRY(dict.set("md_mj", VORN_TRY(bind::vector_to_array(std::move(c->md_mj)))));
  VORN_TRY(dict.set_value("dielectric_rot", c->dielectric_rot));
  VORN_TRY(dict.set_value("dielectric_total", c->dielectric_total));
  VORN_TRY(dict.set_value("mu_avg", c->mu_avg));
  // conductivity_static is optional. When it is empty the key is still set, to None, so the
  // dictionary keeps the same keys.
  if (c->conductivity_static) {
    VORN_TRY(dict.set_value("conductivity_static", *c->conductivity_static));
  } else {
    VORN_TRY(dict.set("conductivity_static", VORN_TRY(bind::none())));
  }
  return dict.finish();
}

}  // namespace

// A run member for PyCurrentPlan. It takes the usual frame-list arguments and routes the result
// through current_to_py.
struct CurrentRun {
  static constexpr const char* name = "run";
  // Uses the shared frame-list run signature and parameters, so the call matches the other
  // FrameList plans.
  static constexpr const char* signature = pf::kFrameListRunSignature;
  static const auto& params() { return pf::frame_list_run_params(); }
  static bind::PyResult<bind::PyRef> call(pf::PlanObject<CurrentPlan>& self, Ref<PyTrajectoryClass>& zodi,
                                          Ref<PySystemClass>& system, std::optional<uint64_t>& chunk_frames,
                                          std::string& device, std::optional<std::vector<int64_t>>& frames) {
    // Takes exclusive hold of the plan, then the reader. If either cannot be taken, its error is
    // returned before anything runs.
    auto plan = VORN_TRY(self.cell->exclusive());
    auto reader = VORN_TRY(zodi->state->reader.exclusive());
    pf::PlanOutput out;
    {
      // The system is only shared, and the braces end that share before the output is converted.
      auto sys = VORN_TRY(system->system->share());
      // Copies the reader's frame-count hint into the conductivity half, because this run does not
      // go through the default path.
      plan->conductivity.n_frames_hint = as_zodi_reader(*reader).n_frames_hint();
      // The requested frames go in by pointer, and chunk sizing is always left without a hint.
      out = VORN_TRY(pf::run_road(*plan, *reader, *sys, chunk_frames, device, &frames, pf::ChunkHint::off()));
    }
    // The plan and reader holds remain until the function returns, after the conversion.
    return current_to_py(std::move(out));
  }
};

// Binds CurrentPlan with the FrameList run form, and CurrentRun provides its run member.
struct PyCurrentPlanClass : pf::PlanClass<PyCurrentPlanClass, CurrentPlan, pf::RunForm::FrameList> {
  using members = bind::Members<CurrentRun>;
  static constexpr const char* name = "PyCurrentPlan";
  static constexpr const char* signature =
      "(selection, charges, temperature=300.0, group_by=\"resid\", length_scale=None, group_types=None, "
      "make_whole=True, frame_decimation=None, dt_decimation=None, time_binning=None, lag_mode=None, "
      "max_lag=None, memory_budget_bytes=None, multi_tau_m=None, multi_tau_levels=None)";
  static const auto& params() {
    static const bind::Params p{bind::Required<Ref<PySelectionClass>>{"selection"},
                                bind::Required<std::vector<double>>{"charges"},
                                bind::Default<double>{"temperature", 300.0},
                                bind::Default<std::string>{"group_by", "resid"},
                                bind::DefaultNone<double>{"length_scale"},
                                bind::DefaultNone<std::vector<uint64_t>>{"group_types"},
                                bind::Default<bool>{"make_whole", true},
                                bind::DefaultNone<std::array<uint64_t, 2>>{"frame_decimation"},
                                bind::DefaultNone<std::array<uint64_t, 4>>{"dt_decimation"},
                                bind::DefaultNone<std::array<double, 2>>{"time_binning"},
                                bind::DefaultNone<std::string>{"lag_mode"},
                                bind::DefaultNone<uint64_t>{"max_lag"},
                                bind::DefaultNone<uint64_t>{"memory_budget_bytes"},
                                bind::DefaultNone<uint64_t>{"multi_tau_m"},
                                bind::DefaultNone<uint64_t>{"multi_tau_levels"}};
    return p;
  }
  static bind::PyResult<Value> create(Ref<PySelectionClass>& sel, std::vector<double>& charges, double& temperature,
                                      std::string& group_by, std::optional<double>& length_scale,
                                      std::optional<std::vector<uint64_t>>& group_types, bool& make_whole,
                                      std::optional<std::array<uint64_t, 2>>& frame_decimation,
                                      std::optional<std::array<uint64_t, 4>>& dt_decimation,
                                      std::optional<std::array<double, 2>>& time_binning,
                                      std::optional<std::string>& lag_mode, std::optional<uint64_t>& max_lag,
                                      std::optional<uint64_t>& memory_budget_bytes,
                                      std::optional<uint64_t>& multi_tau_m,
                                      std::optional<uint64_t>& multi_tau_levels) {
    // Parses the grouping first, so a refused group_by returns before the charges are moved.
    const GroupBy by = VORN_TRY(pf::parse_group_by(group_by));
    // The argument order differs from ConductivityPlan's: the grouping comes before the charges.
    CurrentPlan plan(pf::selection_of(sel), by, std::move(charges), temperature);
    // make_whole applies only to the dielectric half.
    plan.dielectric.make_whole = make_whole;
    // Both halves get the same length_scale, but only when one is given; None leaves each half's
    // own value.
    if (length_scale) plan.conductivity.length_scale = plan.dielectric.length_scale = *length_scale;
    // Group types are set on the whole plan through with_group_types, which is why the thinning
    // call passes nullopt for them.
    if (group_types)
      plan = std::move(plan).with_group_types(std::vector<std::size_t>(group_types->begin(), group_types->end()));
    // The lag options are the conductivity half's.
    correlator::apply_thinning(plan.conductivity, frame_decimation, dt_decimation, time_binning, std::nullopt);
    // A lag setting that apply_lag_options refuses returns its error before the plan is wrapped.
    VORN_TRY(correlator::apply_lag_options(plan.conductivity, lag_mode, max_lag, memory_budget_bytes, multi_tau_m,
                                           multi_tau_levels));
    // The wrapped plan is run only through CurrentRun, which builds the combined dictionary.
    return make(std::move(plan));
  }
};
VORN_PY_REGISTER_CLASS(PyCurrentPlanClass)

}  // namespace vorn_py::plans
