// PyMatrixPlan, PyPcaPlan and PyProjectionPlan: distance, covariance and
// correlation matrices of a selection, its principal components, and the
// projection of every frame onto given eigenvectors.
#include "vorn-py/src/binding/registry.hpp"
#include "vorn-py/src/plan_frame.hpp"
#include "zodi-engine/src/plans/matrix/matrix.hpp"

namespace vorn_py::plans {

namespace pf = plan_frame;
using bind::Ref;
using zodi_engine::plans::matrix::AnalyzeModesPlan;
using zodi_engine::plans::matrix::MatrixMode;
using zodi_engine::plans::matrix::MatrixPlan;
using zodi_engine::plans::matrix::PcaPlan;
using zodi_engine::plans::matrix::ProjectionPlan;

namespace {

// Matches are exact and case-sensitive: "Covar" or "dist " fall through to the option error.
bind::PyResult<MatrixMode> parse_matrix_mode(const std::string& mode) {
  if (mode == "dist") return MatrixMode::Dist;
  if (mode == "covar") return MatrixMode::Covar;
  if (mode == "mwcovar") return MatrixMode::MwCovar;
  if (mode == "correl") return MatrixMode::Correl;
  return pf::option_error("mode must be 'dist', 'covar', 'mwcovar', or 'correl'");
}

// Only a PcaOutput is accepted; any other variant is reported through unexpected_output.
bind::PyResult<bind::PyRef> pca_output_to_py(pf::PlanOutput&& out) {
  auto* p = out.get_if<pf::PcaOutput>();
  if (!p) return pf::unexpected_output();
  return pf::pca_to_py(std::move(*p));
}

}  // namespace

// Python binding of MatrixPlan with the Whole run form; mode picks one of four matrix kinds and
// pbc whether the box is used.
struct PyMatrixPlanClass : pf::PlanClass<PyMatrixPlanClass, MatrixPlan, pf::RunForm::Whole> {
  static constexpr const char* name = "PyMatrixPlan";
  static constexpr const char* signature = "(selection, mode, pbc=\"none\")";
  static const auto& params() {
    static const bind::Params p{bind::Required<Ref<PySelectionClass>>{"selection"},
                                bind::Required<std::string>{"mode"}, bind::Default<std::string>{"pbc", "none"}};
    return p;
  }
  static bind::PyResult<Value> create(Ref<PySelectionClass>& sel, std::string& mode, std::string& pbc) {
    // mode is parsed before pbc, so when both strings are invalid the mode error is the one
    // returned.
    const MatrixMode m = VORN_TRY(parse_matrix_mode(mode));
    // parse_pbc turns the string into the periodic flag; the default "none" is passed through it
    // like any other value.
    const bool periodic = VORN_TRY(pf::parse_pbc(pbc));
    return make(MatrixPlan(pf::selection_of(sel), m, periodic));
  }
  static bind::PyResult<bind::PyRef> convert(pf::PlanOutput&& out, MatrixPlan&) {
    // Shares the matrix converter with PyProjectionPlan.
    return pf::matrix_output_to_py(std::move(out));
  }
};
VORN_PY_REGISTER_CLASS(PyMatrixPlanClass)

// The principal-component class and its normal-mode twin: the same
// arguments and result, each with its own engine plan type.
template <class Self, class Plan>
struct PcaLikeClass : pf::PlanClass<Self, Plan, pf::RunForm::Whole> {
  // Both subclasses reuse this signature, parameter list and converter, and differ only in name
  // and engine plan type.
  static constexpr const char* signature = "(selection, n_components, mass_weighted=False)";
  static const auto& params() {
    static const bind::Params p{bind::Required<Ref<PySelectionClass>>{"selection"},
                                bind::Required<uint64_t>{"n_components"}, bind::Default<bool>{"mass_weighted", false}};
    return p;
  }
  static bind::PyResult<typename pf::PlanClass<Self, Plan, pf::RunForm::Whole>::Value> create(
      Ref<PySelectionClass>& sel, uint64_t& n_components, bool& mass_weighted) {
    // Self::make is the derived class's factory; n_components is narrowed from uint64_t to size_t
    // before the plan sees it.
    return Self::make(Plan(pf::selection_of(sel), static_cast<std::size_t>(n_components), mass_weighted));
  }
  // Both plans' outputs go through pca_output_to_py, so each must yield a PcaOutput.
  static bind::PyResult<bind::PyRef> convert(pf::PlanOutput&& out, Plan&) { return pca_output_to_py(std::move(out)); }
};

struct PyPcaPlanClass : PcaLikeClass<PyPcaPlanClass, PcaPlan> {
  static constexpr const char* name = "PyPcaPlan";
};
VORN_PY_REGISTER_CLASS(PyPcaPlanClass)

struct PyAnalyzeModesPlanClass : PcaLikeClass<PyAnalyzeModesPlanClass, AnalyzeModesPlan> {
  static constexpr const char* name = "PyAnalyzeModesPlan";
};
VORN_PY_REGISTER_CLASS(PyAnalyzeModesPlanClass)

struct PyProjectionPlanClass : pf::PlanClass<PyProjectionPlanClass, ProjectionPlan, pf::RunForm::FrameList> {
  static constexpr const char* name = "PyProjectionPlan";
  static constexpr const char* signature =
      "(selection, eigenvectors, n_components, n_features, mean=None, mass_weighted=False)";
  static const auto& params() {
    static const bind::Params p{bind::Required<Ref<PySelectionClass>>{"selection"},
                                bind::Required<std::vector<double>>{"eigenvectors"},
                                bind::Required<uint64_t>{"n_components"},
                                bind::Required<uint64_t>{"n_features"},
                                bind::DefaultNone<std::vector<double>>{"mean"},
                                bind::Default<bool>{"mass_weighted", false}};
    return p;
  }
  static bind::PyResult<Value> create(Ref<PySelectionClass>& sel, std::vector<double>& eigenvectors,
                                      uint64_t& n_components, uint64_t& n_features,
                                      std::optional<std::vector<double>>& mean, bool& mass_weighted) {
    // Eigenvectors and mean are moved into the plan; create() returns either a plan or an error
    // rather than constructing directly.
    auto plan = ProjectionPlan::create(pf::selection_of(sel), std::move(eigenvectors),
                                       static_cast<std::size_t>(n_components), static_cast<std::size_t>(n_features),
                                       std::move(mean), mass_weighted);
    // A failed create() is turned into a Python exception before make() is reached.
    if (!plan.ok()) return to_py_err(std::move(plan.error()));
    return make(std::move(plan).value());
  }
  static bind::PyResult<bind::PyRef> convert(pf::PlanOutput&& out, ProjectionPlan&) {
    // Shares the matrix converter with PyMatrixPlan.
    return pf::matrix_output_to_py(std::move(out));
  }
};
VORN_PY_REGISTER_CLASS(PyProjectionPlanClass)

}  // namespace vorn_py::plans
