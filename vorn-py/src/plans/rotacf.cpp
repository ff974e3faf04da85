// PyRotAcfPlan (rotational autocorrelation of one orientation per atom
// group) and PyXcorrPlan (cross-correlation of two selection centres'
// displacements), whose runs hand the reader's frame-count hint to the
// engine plan before it starts, and PyDipoleAlignmentPlan (per-frame
// alignment of group dipoles); all three return (time, data) pairs.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "vorn-py/src/binding/errors.hpp"
#include "vorn-py/src/binding/registry.hpp"
#include "vorn-py/src/plan_frame.hpp"
#include "vorn-py/src/plans/correlator_options.hpp"
#include "zodi-engine/src/plans/analysis/dipole/dipole.hpp"
#include "zodi-engine/src/plans/analysis/rotacf/rotacf.hpp"
#include "zodi-engine/src/plans/analysis/xcorr/xcorr.hpp"

namespace vorn_py::plans {

namespace pf = plan_frame;
using bind::Ref;
using zodi_engine::plans::analysis::grouping::GroupBy;
namespace ra = zodi_engine::plans::analysis::rotacf;
using zodi_engine::plans::analysis::dipole::DipoleAlignmentPlan;
using zodi_engine::plans::analysis::xcorr::XcorrPlan;

namespace {

// Two 1-based positions give the vector form, three the plane form.
bind::PyResult<ra::OrientationSpec> orientation_of(const std::optional<std::vector<uint64_t>>& o) {
  // Although orientation defaults to None in the signature, None is refused here, so in practice
  // the rotacf plan needs it.
  if (!o) return pf::option_error("orientation indices required for rotacf plan");
  // Every entry is checked for zero before the length is checked, so [0] reports the 1-based error
  // rather than the length error.
  for (const uint64_t v : *o)
    if (v == 0) return pf::option_error("orientation indices are 1-based and must be >= 1");
  const auto& v = *o;
  // For example, [1, 3] becomes VectorIndices{1, 3}; the values are passed on unchanged and still
  // 1-based.
  if (v.size() == 2) return ra::OrientationSpec(ra::VectorIndices{{v[0], v[1]}});
  if (v.size() == 3) return ra::OrientationSpec(ra::PlaneIndices{{v[0], v[1], v[2]}});
  // Reached for lengths 0, 1 and 4 or more.
  return pf::option_error("orientation must be length-2 (vector) or length-3 (plane) indices");
}

}  // namespace

// Python wrapper around RotAcfPlan that is run over a frame list; create layers group parsing, the
// orientation, the length scale, thinning, then lag options onto one plan.
struct PyRotAcfPlanClass : pf::PlanClass<PyRotAcfPlanClass, ra::RotAcfPlan, pf::RunForm::FrameList> {
  static constexpr const char* name = "PyRotAcfPlan";
  static constexpr const char* signature =
      "(selection, group_by=\"resid\", orientation=None, p2_legendre=True, length_scale=None, "
      "frame_decimation=None, dt_decimation=None, time_binning=None, group_types=None, lag_mode=None, "
      "max_lag=None, memory_budget_bytes=None, multi_tau_m=None, multi_tau_levels=None)";
  // Set here and on the cross-correlation plan; the dipole alignment plan does not set it.
  static constexpr bool frame_count_hint = true;
  static const auto& params() {
    // The entries must stay in the order of create's arguments, and their defaults must agree with
    // the signature string.
    static const bind::Params p{bind::Required<Ref<PySelectionClass>>{"selection"},
                                bind::Default<std::string>{"group_by", "resid"},
                                bind::DefaultNone<std::vector<uint64_t>>{"orientation"},
                                bind::Default<bool>{"p2_legendre", true},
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
  static bind::PyResult<Value> create(Ref<PySelectionClass>& sel, std::string& group_by,
                                      std::optional<std::vector<uint64_t>>& orientation, bool& p2_legendre,
                                      std::optional<double>& length_scale,
                                      std::optional<std::array<uint64_t, 2>>& frame_decimation,
                                      std::optional<std::array<uint64_t, 4>>& dt_decimation,
                                      std::optional<std::array<double, 2>>& time_binning,
                                      std::optional<std::vector<uint64_t>>& group_types,
                                      std::optional<std::string>& lag_mode, std::optional<uint64_t>& max_lag,
                                      std::optional<uint64_t>& memory_budget_bytes,
                                      std::optional<uint64_t>& multi_tau_m,
                                      std::optional<uint64_t>& multi_tau_levels) {
    // group_by is parsed before the orientation, so its error is reported first.
    const GroupBy by = VORN_TRY(pf::parse_group_by(group_by));
    ra::OrientationSpec o = VORN_TRY(orientation_of(orientation));
    ra::RotAcfPlan plan(pf::selection_of(sel), by, std::move(o), p2_legendre);
    // A None length_scale becomes 1.0.
    plan.length_scale = length_scale.value_or(1.0);
    // Thinning options are applied without a result check, whereas lag options can fail and are
    // wrapped in VORN_TRY; thinning is set first.
    correlator::apply_thinning(plan, frame_decimation, dt_decimation, time_binning, group_types);
    VORN_TRY(correlator::apply_lag_options(plan, lag_mode, max_lag, memory_budget_bytes, multi_tau_m, multi_tau_levels));
    return make(std::move(plan));
  }
  static bind::PyResult<bind::PyRef> convert(pf::PlanOutput&& out, ra::RotAcfPlan&) {
    // The output becomes a (time, data) pair through the shared time-series conversion.
    return pf::timeseries_output_to_py(std::move(out));
  }
};
VORN_PY_REGISTER_CLASS(PyRotAcfPlanClass)

struct PyXcorrPlanClass : pf::PlanClass<PyXcorrPlanClass, XcorrPlan, pf::RunForm::Whole> {
  // Python wrapper around XcorrPlan that is run whole with two selections; it takes the lag
  // options but none of the thinning options.
  static constexpr const char* name = "PyXcorrPlan";
  static constexpr const char* signature =
      "(sel_a, sel_b, reference=\"topology\", mass_weighted=False, lag_mode=None, max_lag=None, "
      "memory_budget_bytes=None, multi_tau_m=None, multi_tau_levels=None)";
  static constexpr bool frame_count_hint = true;
  static const auto& params() {
    static const bind::Params p{bind::Required<Ref<PySelectionClass>>{"sel_a"},
                                bind::Required<Ref<PySelectionClass>>{"sel_b"},
                                bind::Default<std::string>{"reference", "topology"},
                                bind::Default<bool>{"mass_weighted", false},
                                bind::DefaultNone<std::string>{"lag_mode"},
                                bind::DefaultNone<uint64_t>{"max_lag"},
                                bind::DefaultNone<uint64_t>{"memory_budget_bytes"},
                                bind::DefaultNone<uint64_t>{"multi_tau_m"},
                                bind::DefaultNone<uint64_t>{"multi_tau_levels"}};
    return p;
  }
  static bind::PyResult<Value> create(Ref<PySelectionClass>& sel_a, Ref<PySelectionClass>& sel_b,
                                      std::string& reference, bool& mass_weighted,
                                      std::optional<std::string>& lag_mode, std::optional<uint64_t>& max_lag,
                                      std::optional<uint64_t>& memory_budget_bytes,
                                      std::optional<uint64_t>& multi_tau_m,
                                      std::optional<uint64_t>& multi_tau_levels) {
    // The reference name is parsed before the plan is built; a rejected name raises first.
    const bool frame0 = VORN_TRY(pf::parse_reference(reference));
    XcorrPlan plan(pf::selection_of(sel_a), pf::selection_of(sel_b), frame0, mass_weighted);
    // A failure in the lag options raises before the plan is wrapped.
    VORN_TRY(correlator::apply_lag_options(plan, lag_mode, max_lag, memory_budget_bytes, multi_tau_m, multi_tau_levels));
    return make(std::move(plan));
  }
  static bind::PyResult<bind::PyRef> convert(pf::PlanOutput&& out, XcorrPlan&) {
    return pf::timeseries_output_to_py(std::move(out));
  }
};
VORN_PY_REGISTER_CLASS(PyXcorrPlanClass)

struct PyDipoleAlignmentPlanClass
    : pf::PlanClass<PyDipoleAlignmentPlanClass, DipoleAlignmentPlan, pf::RunForm::Whole> {
  // DipoleAlignmentPlan needs per-atom charges and takes neither lag options nor a frame-count
  // hint.
  static constexpr const char* name = "PyDipoleAlignmentPlan";
  static constexpr const char* signature =
      "(selection, charges, group_by=\"resid\", length_scale=None, group_types=None)";
  static const auto& params() {
    static const bind::Params p{bind::Required<Ref<PySelectionClass>>{"selection"},
                                bind::Required<std::vector<double>>{"charges"},
                                bind::Default<std::string>{"group_by", "resid"},
                                bind::DefaultNone<double>{"length_scale"},
                                bind::DefaultNone<std::vector<uint64_t>>{"group_types"}};
    return p;
  }
  static bind::PyResult<Value> create(Ref<PySelectionClass>& sel, std::vector<double>& charges,
                                      std::string& group_by, std::optional<double>& length_scale,
                                      std::optional<std::vector<uint64_t>>& group_types) {
    const GroupBy by = VORN_TRY(pf::parse_group_by(group_by));
    // charges is moved into the plan, and length_scale defaults to 1.0 as in RotAcfPlan.
    DipoleAlignmentPlan plan(pf::selection_of(sel), std::move(charges), by, length_scale.value_or(1.0));
    // The uint64_t entries are copied into size_t ones. with_group_types is called on an rvalue
    // and its result is assigned back, so plan becomes the returned value; when group_types is
    // None the plan is left as built.
    if (group_types)
      plan = std::move(plan).with_group_types(std::vector<std::size_t>(group_types->begin(), group_types->end()));
    return make(std::move(plan));
  }
  static bind::PyResult<bind::PyRef> convert(pf::PlanOutput&& out, DipoleAlignmentPlan&) {
    return pf::timeseries_output_to_py(std::move(out));
  }
};
VORN_PY_REGISTER_CLASS(PyDipoleAlignmentPlanClass)

}  // namespace vorn_py::plans
