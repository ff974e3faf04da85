// Polymer chain classes: per-chain sizes (PyEndToEndPlan, PyContourLengthPlan,
// PyChainRgPlan), bond length and angle histograms
// (PyBondLengthDistributionPlan, PyBondAngleDistributionPlan) and the
// persistence length (PyPersistenceLengthPlan).
#include "vorn-py/src/binding/arrays.hpp"
#include "vorn-py/src/binding/registry.hpp"
#include "vorn-py/src/plan_frame.hpp"
#include "zodi-engine/src/plans/polymer/histogram.hpp"
#include "zodi-engine/src/plans/polymer/persistence.hpp"
#include "zodi-engine/src/plans/polymer/size.hpp"

namespace vorn_py::plans {

namespace pf = plan_frame;
using bind::Ref;
using zodi_engine::plans::polymer::bond_angle::BondAngleDistributionPlan;
using zodi_engine::plans::polymer::bond_length::BondLengthDistributionPlan;
using zodi_engine::plans::polymer::chain_rg::ChainRgPlan;
using zodi_engine::plans::polymer::contour::ContourLengthPlan;
using zodi_engine::plans::polymer::end_to_end::EndToEndPlan;
using zodi_engine::plans::polymer::persistence::PersistenceLengthPlan;

namespace {

// Larger bin counts would ask for gigabytes of counters: refused.
constexpr uint64_t kMaxBins = uint64_t{1} << 26;

// Four classes share this single required selection parameter: end-to-end, contour length, chain
// Rg and persistence length. The static list is built once and returned by reference.
const auto& selection_params() {
  static const bind::Params p{bind::Required<Ref<PySelectionClass>>{"selection"}};
  return p;
}

// A histogram output becomes a Python tuple of (centers, counts), and any other output kind
// returns unexpected_output. Both vectors are moved into arrays, so their contents leave out.
bind::PyResult<bind::PyRef> histogram_to_py(pf::PlanOutput&& out) {
  auto* h = out.get_if<pf::PlanOutput::Histogram>();
  if (h == nullptr) return pf::unexpected_output();
  bind::PyRef centers = VORN_TRY(bind::vector_to_array(std::move(h->centers)));
  bind::PyRef counts = VORN_TRY(bind::vector_to_array(std::move(h->counts)));
  return bind::make_tuple({&centers, &counts});
}

}  // namespace

// ---- per-chain sizes ---------------------------------------------------------------

// The run of PyEndToEndPlan: its chunk-size hint is the engine plan's own
// atom-count hint for the run's system (two atoms per chain).
struct EndToEndRun {
  // This member is exposed under the name "run". It uses the whole-run signature and parameter
  // list from plan_frame, so it takes the same arguments as the runs of the other whole-run
  // classes.
  static constexpr const char* name = "run";
  static constexpr const char* signature = pf::kWholeRunSignature;
  static const auto& params() { return pf::whole_run_params(); }
  static bind::PyResult<bind::PyRef> call(pf::PlanObject<EndToEndPlan>& self, Ref<PyTrajectoryClass>& zodi,
                                          Ref<PySystemClass>& system, std::optional<uint64_t>& chunk_frames,
                                          std::string& device) {
    // The plan cell and the trajectory reader are both taken through exclusive(). An error from
    // either one is returned before the run starts.
    auto plan = VORN_TRY(self.cell->exclusive());
    auto reader = VORN_TRY(zodi->state->reader.exclusive());
    pf::PlanOutput out;
    {
      auto sys = VORN_TRY(system->system->share());
      pf::ChunkHint hint;
      // A count hint is only considered when the device text is not a CUDA device. On CUDA, the
      // default ChunkHint is passed unchanged.
      if (!pf::is_cuda_device_text(device)) {
        // If the engine plan returns no preferred atom count for this system, use_count stays
        // false and the default hint is used.
        if (const auto n = plan->preferred_n_atoms_hint(*sys)) {
          hint.use_count = true;
          hint.count = *n;
        }
      }
      out = VORN_TRY(pf::run_road(*plan, *reader, *sys, chunk_frames, device, nullptr, hint));
    }
    // The end-to-end output is converted as a matrix, just like the contour-length and chain Rg
    // outputs.
    return pf::matrix_output_to_py(std::move(out));
  }
};

// This class defines no hint and no convert of its own. Running it and converting its output both
// happen in EndToEndRun::call, which is attached through members.
struct PyEndToEndPlanClass : pf::PlanClass<PyEndToEndPlanClass, EndToEndPlan, pf::RunForm::Whole> {
  using members = bind::Members<EndToEndRun>;
  static constexpr const char* name = "PyEndToEndPlan";
  static constexpr const char* signature = "(selection)";
  static const auto& params() { return selection_params(); }
  static bind::PyResult<Value> create(Ref<PySelectionClass>& sel) { return make(EndToEndPlan(pf::selection_of(sel))); }
};
VORN_PY_REGISTER_CLASS(PyEndToEndPlanClass)

struct PyContourLengthPlanClass : pf::PlanClass<PyContourLengthPlanClass, ContourLengthPlan, pf::RunForm::Whole> {
  static constexpr const char* name = "PyContourLengthPlan";
  static constexpr const char* signature = "(selection)";
  static const auto& params() { return selection_params(); }
  static bind::PyResult<Value> create(Ref<PySelectionClass>& sel) {
    return make(ContourLengthPlan(pf::selection_of(sel)));
  }
  // The chunk hint is derived from the plan's own selection, in the same way for every histogram
  // and size class here except end-to-end.
  static pf::ChunkHint hint(const ContourLengthPlan& p) { return pf::ChunkHint::of_selection(p.selection, true); }
  static bind::PyResult<bind::PyRef> convert(pf::PlanOutput&& out, ContourLengthPlan&) {
    return pf::matrix_output_to_py(std::move(out));
  }
};
VORN_PY_REGISTER_CLASS(PyContourLengthPlanClass)

struct PyChainRgPlanClass : pf::PlanClass<PyChainRgPlanClass, ChainRgPlan, pf::RunForm::Whole> {
  static constexpr const char* name = "PyChainRgPlan";
  static constexpr const char* signature = "(selection)";
  static const auto& params() { return selection_params(); }
  static bind::PyResult<Value> create(Ref<PySelectionClass>& sel) { return make(ChainRgPlan(pf::selection_of(sel))); }
  static pf::ChunkHint hint(const ChainRgPlan& p) { return pf::ChunkHint::of_selection(p.selection, true); }
  static bind::PyResult<bind::PyRef> convert(pf::PlanOutput&& out, ChainRgPlan&) {
    return pf::matrix_output_to_py(std::move(out));
  }
};
VORN_PY_REGISTER_CLASS(PyChainRgPlanClass)

// ---- histograms ----------------------------------------------------------------------

struct PyBondLengthDistributionPlanClass
    : pf::PlanClass<PyBondLengthDistributionPlanClass, BondLengthDistributionPlan, pf::RunForm::Whole> {
  static constexpr const char* name = "PyBondLengthDistributionPlan";
  static constexpr const char* signature = "(selection, bins, r_max)";
  static const auto& params() {
    static const bind::Params p{bind::Required<Ref<PySelectionClass>>{"selection"}, bind::Required<uint64_t>{"bins"},
                                bind::Required<double>{"r_max"}};
    return p;
  }
  static bind::PyResult<Value> create(Ref<PySelectionClass>& sel, uint64_t& bins, double& r_max) {
    // The bin count is checked before the plan is built. For example, 2^26 bins (67,108,864) is
    // accepted, while one more raises ValueError.
    if (bins > kMaxBins) return bind::raise(PyExc_ValueError, "bins is too large");
    // r_max arrives as a double and is narrowed to float for the engine plan.
    return make(BondLengthDistributionPlan(pf::selection_of(sel), static_cast<std::size_t>(bins),
                                           static_cast<float>(r_max)));
  }
  static pf::ChunkHint hint(const BondLengthDistributionPlan& p) {
    return pf::ChunkHint::of_selection(p.selection, true);
  }
  static bind::PyResult<bind::PyRef> convert(pf::PlanOutput&& out, BondLengthDistributionPlan&) {
    return histogram_to_py(std::move(out));
  }
};
VORN_PY_REGISTER_CLASS(PyBondLengthDistributionPlanClass)

struct PyBondAngleDistributionPlanClass
    : pf::PlanClass<PyBondAngleDistributionPlanClass, BondAngleDistributionPlan, pf::RunForm::Whole> {
  static constexpr const char* name = "PyBondAngleDistributionPlan";
  static constexpr const char* signature = "(selection, bins, degrees=True)";
  static const auto& params() {
    static const bind::Params p{bind::Required<Ref<PySelectionClass>>{"selection"}, bind::Required<uint64_t>{"bins"},
                                bind::Default<bool>{"degrees", true}};
    return p;
  }
  static bind::PyResult<Value> create(Ref<PySelectionClass>& sel, uint64_t& bins, bool& degrees) {
    // The angle histogram uses the same bin limit as the bond-length histogram.
    if (bins > kMaxBins) return bind::raise(PyExc_ValueError, "bins is too large");
    return make(BondAngleDistributionPlan(pf::selection_of(sel), static_cast<std::size_t>(bins), degrees));
  }
  static pf::ChunkHint hint(const BondAngleDistributionPlan& p) {
    return pf::ChunkHint::of_selection(p.selection, true);
  }
  static bind::PyResult<bind::PyRef> convert(pf::PlanOutput&& out, BondAngleDistributionPlan&) {
    return histogram_to_py(std::move(out));
  }
};
VORN_PY_REGISTER_CLASS(PyBondAngleDistributionPlanClass)

// ---- persistence length ------------------------------------------------------------

struct PyPersistenceLengthPlanClass
    : pf::PlanClass<PyPersistenceLengthPlanClass, PersistenceLengthPlan, pf::RunForm::Whole> {
  static constexpr const char* name = "PyPersistenceLengthPlan";
  static constexpr const char* signature = "(selection)";
  static const auto& params() { return selection_params(); }
  static bind::PyResult<Value> create(Ref<PySelectionClass>& sel) {
    return make(PersistenceLengthPlan(pf::selection_of(sel)));
  }
  static bind::PyResult<bind::PyRef> convert(pf::PlanOutput&& out, PersistenceLengthPlan&) {
    // Only a Persistence output is accepted here. It is unpacked into a dictionary in which
    // bond_autocorrelation and fit become arrays, while lb, lp and kuhn_length become scalars.
    auto* p = out.get_if<pf::PlanOutput::Persistence>();
    if (p == nullptr) return pf::unexpected_output();
    auto dict = VORN_TRY(bind::DictBuilder::create());
    // The autocorrelation vector is moved into its array, so p no longer holds it afterwards.
    VORN_TRY(dict.set("bond_autocorrelation", VORN_TRY(bind::vector_to_array(std::move(p->bond_autocorrelation)))));
    VORN_TRY(dict.set_value("lb", p->lb));
    VORN_TRY(dict.set_value("lp", p->lp));
    VORN_TRY(dict.set("fit", VORN_TRY(bind::vector_to_array(std::move(p->fit)))));
    VORN_TRY(dict.set_value("kuhn_length", p->kuhn_length));
    return dict.finish();
  }
};
VORN_PY_REGISTER_CLASS(PyPersistenceLengthPlanClass)

}  // namespace vorn_py::plans
