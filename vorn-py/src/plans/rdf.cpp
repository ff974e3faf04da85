// PyRdfPlan and PyPairDistPlan: radial distribution functions and pair
// distance histograms between two selections.
#include "vorn-py/src/binding/registry.hpp"
#include "vorn-py/src/plan_frame.hpp"
#include "zodi-engine/src/plans/rdf/rdf.hpp"

namespace vorn_py::plans {

namespace pf = plan_frame;
using bind::Ref;
using zodi_engine::plans::rdf::PairDistPlan;
using zodi_engine::plans::rdf::RdfPlan;

namespace {

// A counter array beyond this many bins is refused rather than attempted.
constexpr uint64_t kMaxHistogramBins = uint64_t{1} << 26;

// Both histogram plans share this table, so they accept the same five parameters in the same
// order: two selections, bins, r_max, and a pbc name that defaults to "orthorhombic".
const auto& histogram_params() {
  static const bind::Params p{bind::Required<Ref<PySelectionClass>>{"sel_a"},
                              bind::Required<Ref<PySelectionClass>>{"sel_b"}, bind::Required<uint64_t>{"bins"},
                              bind::Required<double>{"r_max"}, bind::Default<std::string>{"pbc", "orthorhombic"}};
  return p;
}

// The pbc name is parsed first, so a bad name is reported before an oversized bins. bins equal to
// 1 << 26 passes and one more is refused; zero is not checked here. On success it returns whether
// periodic boundaries apply.
bind::PyResult<bool> check_histogram_options(uint64_t bins, const std::string& pbc) {
  const bool periodic = VORN_TRY(pf::parse_pbc(pbc));
  if (bins > kMaxHistogramBins) return bind::raise(PyExc_ValueError, "bins is too large");
  return periodic;
}

}  // namespace

// Python wrapper around RdfPlan that is run over a frame list; convert returns the tuple (r, g,
// counts).
struct PyRdfPlanClass : pf::PlanClass<PyRdfPlanClass, RdfPlan, pf::RunForm::FrameList> {
  static constexpr const char* name = "PyRdfPlan";
  static constexpr const char* signature = "(sel_a, sel_b, bins, r_max, pbc=\"orthorhombic\")";
  static const auto& params() { return histogram_params(); }
  static bind::PyResult<Value> create(Ref<PySelectionClass>& a, Ref<PySelectionClass>& b, uint64_t& bins,
                                      double& r_max, std::string& pbc) {
    // The value checks run before any selection is converted, so a bad option fails without
    // building a plan.
    const bool periodic = VORN_TRY(check_histogram_options(bins, pbc));
    // bins is narrowed to size_t only after the bound check, and 1 << 26 fits even a 32-bit
    // size_t; r_max is narrowed to float.
    return make(RdfPlan(pf::selection_of(a), pf::selection_of(b), static_cast<std::size_t>(bins),
                        static_cast<float>(r_max), periodic));
  }
  static bind::PyResult<bind::PyRef> convert(pf::PlanOutput&& out, RdfPlan&) {
    // This plan's output is the executor's RdfOutput type, not a PlanOutput member type like the
    // pair-distance histogram.
    auto* rdf = out.get_if<zodi_engine::executor::RdfOutput>();
    if (rdf == nullptr) return pf::unexpected_output();
    bind::PyRef r = VORN_TRY(bind::vector_to_array(std::move(rdf->r)));
    bind::PyRef g = VORN_TRY(bind::vector_to_array(std::move(rdf->g)));
    bind::PyRef counts = VORN_TRY(bind::vector_to_array(std::move(rdf->counts)));
    // The tuple order is r, g, counts; make_tuple takes the addresses of the three refs.
    return bind::make_tuple({&r, &g, &counts});
  }
};
VORN_PY_REGISTER_CLASS(PyRdfPlanClass)

struct PyPairDistPlanClass : pf::PlanClass<PyPairDistPlanClass, PairDistPlan, pf::RunForm::FrameList> {
  // PairDistPlan shares the parameters and option checks of the RDF plan but returns only bin
  // centres and counts.
  static constexpr const char* name = "PyPairDistPlan";
  static constexpr const char* signature = "(sel_a, sel_b, bins, r_max, pbc=\"orthorhombic\")";
  static const auto& params() { return histogram_params(); }
  static bind::PyResult<Value> create(Ref<PySelectionClass>& a, Ref<PySelectionClass>& b, uint64_t& bins,
                                      double& r_max, std::string& pbc) {
    const bool periodic = VORN_TRY(check_histogram_options(bins, pbc));
    return make(PairDistPlan(pf::selection_of(a), pf::selection_of(b), static_cast<std::size_t>(bins),
                             static_cast<float>(r_max), periodic));
  }
  static bind::PyResult<bind::PyRef> convert(pf::PlanOutput&& out, PairDistPlan&) {
    // The Histogram variant is required; anything else gives the unexpected-output error.
    auto* h = out.get_if<pf::PlanOutput::Histogram>();
    if (h == nullptr) return pf::unexpected_output();
    bind::PyRef centers = VORN_TRY(bind::vector_to_array(std::move(h->centers)));
    bind::PyRef counts = VORN_TRY(bind::vector_to_array(std::move(h->counts)));
    // The tuple order is centers, then counts.
    return bind::make_tuple({&centers, &counts});
  }
};
VORN_PY_REGISTER_CLASS(PyPairDistPlanClass)

}  // namespace vorn_py::plans
