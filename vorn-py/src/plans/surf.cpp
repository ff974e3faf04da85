// PySurfPlan and PyMolSurfPlan (bounding-box or solvent-accessible surface
// area per frame) and PyBondiFfvPlan (fractional free volume by random
// insertion with Bondi radii, as a dict of per-frame arrays).
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vorn-py/src/binding/registry.hpp"
#include "vorn-py/src/plan_frame.hpp"
#include "zodi-engine/src/plans/analysis/bondi_ffv/bondi_ffv.hpp"
#include "zodi-engine/src/plans/analysis/surf/surf.hpp"

namespace vorn_py::plans {

namespace pf = plan_frame;
using bind::Ref;
using zodi_engine::plans::analysis::bondi_ffv::BondiFfvPlan;
using zodi_engine::plans::analysis::surf::MolSurfPlan;
using zodi_engine::plans::analysis::surf::SurfAlgorithm;
using zodi_engine::plans::analysis::surf::SurfPlan;

namespace {

// D only gives each plan class its own instantiation, and therefore its own static Params.
// PySurfPlan and PyMolSurfPlan call this with different defaults ("bbox", 1.4 and "sasa", 0.0). A
// single shared static would keep whichever defaults were built first.
template <class D>
const auto& surface_params(const char* algorithm, double probe) {
  // algorithm and probe are read only on the first call for a given D; later calls get the same
  // object back.
  static const bind::Params p{bind::Required<Ref<PySelectionClass>>{"selection"},
                              bind::Default<std::string>{"algorithm", algorithm},
                              bind::Default<double>{"probe_radius", probe},
                              bind::Default<uint64_t>{"n_sphere_points", 64},
                              bind::DefaultNone<std::vector<double>>{"radii"}};
  return p;
}

// Shared by both surface classes, where P is SurfPlan or MolSurfPlan. The plan is built from the
// selection, an algorithm and a probe radius, then given the sphere point count and, when
// supplied, per-atom radii.
template <class P>
bind::PyResult<P> surface_plan(Ref<PySelectionClass>& sel, const std::string& algorithm, double probe, uint64_t n,
                               std::optional<std::vector<double>>& radii) {
  SurfAlgorithm algo;
  // Matching is exact and case-sensitive: "sasa" is accepted, while "SASA" or "Sasa" gets the
  // option error.
  if (algorithm == "bbox") algo = SurfAlgorithm::Bbox;
  else if (algorithm == "sasa") algo = SurfAlgorithm::Sasa;
  else return pf::option_error("algorithm must be 'bbox' or 'sasa'");
  // The probe radius and each entry of radii are narrowed from double to float, and n is cast to
  // size_t.
  P plan(pf::selection_of(sel), algo, static_cast<float>(probe));
  plan.with_n_sphere_points(static_cast<std::size_t>(n));
  if (radii) plan.with_radii(std::vector<float>(radii->begin(), radii->end()));
  return plan;
}

}  // namespace

// Bounding-box area by default, with a 1.4 probe radius. The signature string repeats the defaults
// passed to surface_params and has to be kept in step with them.
struct PySurfPlanClass : pf::PlanClass<PySurfPlanClass, SurfPlan, pf::RunForm::FrameList> {
  static constexpr const char* name = "PySurfPlan";
  static constexpr const char* signature =
      "(selection, algorithm=\"bbox\", probe_radius=1.4, n_sphere_points=64, radii=None)";
  static const auto& params() { return surface_params<PySurfPlanClass>("bbox", 1.4); }
  static bind::PyResult<Value> create(Ref<PySelectionClass>& sel, std::string& algorithm, double& probe, uint64_t& n,
                                      std::optional<std::vector<double>>& radii) {
    return make(VORN_TRY(surface_plan<SurfPlan>(sel, algorithm, probe, n, radii)));
  }
  static bind::PyResult<bind::PyRef> convert(pf::PlanOutput&& out, SurfPlan&) { return pf::series_to_py(std::move(out)); }
};
VORN_PY_REGISTER_CLASS(PySurfPlanClass)

struct PyMolSurfPlanClass : pf::PlanClass<PyMolSurfPlanClass, MolSurfPlan, pf::RunForm::FrameList> {
  static constexpr const char* name = "PyMolSurfPlan";
  static constexpr const char* signature =
      "(selection, algorithm=\"sasa\", probe_radius=0.0, n_sphere_points=64, radii=None)";
  // Same parameters and conversion as PySurfPlan, but the defaults are SASA with a zero probe
  // radius.
  static const auto& params() { return surface_params<PyMolSurfPlanClass>("sasa", 0.0); }
  static bind::PyResult<Value> create(Ref<PySelectionClass>& sel, std::string& algorithm, double& probe, uint64_t& n,
                                      std::optional<std::vector<double>>& radii) {
    return make(VORN_TRY(surface_plan<MolSurfPlan>(sel, algorithm, probe, n, radii)));
  }
  static bind::PyResult<bind::PyRef> convert(pf::PlanOutput&& out, MolSurfPlan&) {
    return pf::series_to_py(std::move(out));
  }
};
VORN_PY_REGISTER_CLASS(PyMolSurfPlanClass)

// The citation of the radius set and the free-volume convention.
inline constexpr const char* kBondiReference = "Bondi 1964; Bondi 1968 (FFV 1.3)";
// Fixes the citation string at 32 characters, so any edit to it fails to compile until this length
// is changed to match.
static_assert(std::char_traits<char>::length(kBondiReference) == 32);

// Binds BondiFfvPlan with the Whole run form. Every option is optional, and convert reads both the
// run's six-column time series and settings kept on the plan.
struct PyBondiFfvPlanClass : pf::PlanClass<PyBondiFfvPlanClass, BondiFfvPlan, pf::RunForm::Whole> {
  static constexpr const char* name = "PyBondiFfvPlan";
  static constexpr const char* signature =
      "(selection, bondi_scale=None, probe_radius=None, seed=None, ninsert_per_nm3=None, length_scale=None)";
  static const auto& params() {
    static const bind::Params p{bind::Required<Ref<PySelectionClass>>{"selection"},
                                bind::DefaultNone<double>{"bondi_scale"}, bind::DefaultNone<double>{"probe_radius"},
                                bind::DefaultNone<int64_t>{"seed"}, bind::DefaultNone<uint64_t>{"ninsert_per_nm3"},
                                bind::DefaultNone<double>{"length_scale"}};
    return p;
  }
  static bind::PyResult<Value> create(Ref<PySelectionClass>& sel, std::optional<double>& bondi_scale,
                                      std::optional<double>& probe, std::optional<int64_t>& seed,
                                      std::optional<uint64_t>& ninsert, std::optional<double>& length_scale) {
    BondiFfvPlan plan(pf::selection_of(sel));
    // Each option overrides the plan's default only when given; None leaves the plan's own value.
    if (bondi_scale) plan.bondi_scale = *bondi_scale;
    // A NaN or negative probe radius becomes 0.0: -0.3 gives 0.0, while 0.12 stays 0.12. The isnan
    // check is needed because std::max(NaN, 0.0) compares NaN < 0.0 as false and returns NaN.
    if (probe) plan.probe_radius = std::isnan(*probe) ? 0.0 : std::max(*probe, 0.0);
    // The signed seed is stored unsigned, so -1 becomes 2^64 - 1. convert casts it back to
    // int64_t, which reports -1 again.
    if (seed) plan.seed = static_cast<uint64_t>(*seed);
    if (ninsert) plan.with_ninsert_per_nm3(*ninsert);
    if (length_scale) plan.length_scale = *length_scale;
    return make(std::move(plan));
  }
  static bind::PyResult<bind::PyRef> convert(pf::PlanOutput&& out, BondiFfvPlan& plan) {
    auto* ts = out.get_if<pf::PlanOutput::TimeSeries>();
    if (ts == nullptr) return pf::unexpected_output();
    // Rejects any output that does not have six columns with data holding exactly rows * 6 values.
    // The column split below relies on both.
    if (ts->cols != 6 || ts->data.size() != ts->rows * 6) return pf::option_error("invalid bondi_ffv shape");
    const std::size_t rows = ts->rows;
    std::vector<std::vector<float>> col(6, std::vector<float>(rows));
    // Splits the row-major data into six columns, where value k of row r sits at r * 6 + k. With
    // rows = 2, data[7] is row 1, column 1, which is the vdW volume.
    for (std::size_t r = 0; r < rows; ++r)
      for (std::size_t k = 0; k < 6; ++k) col[k][r] = ts->data[r * 6 + k];
    // Returns a new vector with each entry divided or multiplied by f. It converts Å^3 to nm^3
    // (divide by 1000, since 1 nm^3 = 1000 Å^3) and a fraction to a percent (multiply by 100).
    const auto scaled = [](const std::vector<float>& v, float f, bool divide) {
      std::vector<float> out(v.size());
      for (std::size_t i = 0; i < v.size(); ++i) out[i] = divide ? v[i] / f : v[i] * f;
      return out;
    };
    auto d = VORN_TRY(bind::DictBuilder::create());
    VORN_TRY(d.set("time", VORN_TRY(bind::vector_to_array(std::move(ts->time)))));
    // Columns 0, 1, 3 and 4 are copied for their first key because scaled reads them again for a
    // second key. Columns 2 and 5 are each used once and are passed with std::move.
    VORN_TRY(d.set("total_volume_a3", VORN_TRY(bind::vector_to_array(std::vector<float>(col[0])))));
    VORN_TRY(d.set("total_volume_nm3", VORN_TRY(bind::vector_to_array(scaled(col[0], 1000.0f, true)))));
    VORN_TRY(d.set("vdw_volume_a3", VORN_TRY(bind::vector_to_array(std::vector<float>(col[1])))));
    VORN_TRY(d.set("vdw_volume_nm3", VORN_TRY(bind::vector_to_array(scaled(col[1], 1000.0f, true)))));
    VORN_TRY(d.set("raw_free_volume_a3", VORN_TRY(bind::vector_to_array(std::move(col[2])))));
    VORN_TRY(d.set("raw_free_volume_fraction", VORN_TRY(bind::vector_to_array(std::vector<float>(col[3])))));
    VORN_TRY(d.set("raw_free_volume_percent", VORN_TRY(bind::vector_to_array(scaled(col[3], 100.0f, false)))));
    VORN_TRY(d.set("fractional_free_volume", VORN_TRY(bind::vector_to_array(std::vector<float>(col[4])))));
    VORN_TRY(d.set("fractional_free_volume_percent", VORN_TRY(bind::vector_to_array(scaled(col[4], 100.0f, false)))));
    VORN_TRY(d.set("density_g_cm3", VORN_TRY(bind::vector_to_array(std::move(col[5])))));
    // These values come from plan rather than from the output: the settings fixed at create, plus
    // total_mass, reported as molar_mass_dalton.
    VORN_TRY(d.set_value("bondi_scale", plan.bondi_scale));
    VORN_TRY(d.set_value("molar_mass_dalton", plan.total_mass));
    VORN_TRY(d.set_value("probe_radius", plan.probe_radius));
    VORN_TRY(d.set_value("ninsert_per_nm3", plan.ninsert_per_nm3));
    VORN_TRY(d.set_value("seed", static_cast<int64_t>(plan.seed)));
    // The citation string goes into every result dict.
    VORN_TRY(d.set_value("reference", kBondiReference));
    return d.finish();
  }
};
VORN_PY_REGISTER_CLASS(PyBondiFfvPlanClass)

}  // namespace vorn_py::plans
