// PyTrajectoryClusterPlan: frames grouped by structural similarity of one
// selection (DBSCAN on pairwise minimal RMSD, or seeded k-means), returned
// as {"labels", "centroids", "sizes", "method", "n_frames"}.
#include <cstdint>
#include <optional>
#include <string>

#include "support/src/text.hpp"
#include "vorn-py/src/binding/registry.hpp"
#include "vorn-py/src/plan_frame.hpp"
#include "zodi-engine/src/plans/analysis/cluster/clustering.hpp"

namespace vorn_py::plans {

namespace pf = plan_frame;
using bind::Ref;
using zodi_engine::executor::ClusteringOutput;
using zodi_engine::plans::analysis::clustering::ClusterMethod;
using zodi_engine::plans::analysis::clustering::TrajectoryClusterPlan;

// Binds TrajectoryClusterPlan with the FrameList run form. The method name picks which parameter
// set goes into ClusterMethod, and convert unpacks ClusteringOutput into a dictionary.
struct PyTrajectoryClusterPlanClass
    : pf::PlanClass<PyTrajectoryClusterPlanClass, TrajectoryClusterPlan, pf::RunForm::FrameList> {
  static constexpr const char* name = "PyTrajectoryClusterPlan";
  static constexpr const char* signature =
      "(selection, method=\"dbscan\", eps=2.0, min_samples=5, n_clusters=8, max_iter=100, tol=1.0e-4, seed=0, "
      "memory_budget_bytes=None)";
  static const auto& params() {
    static const bind::Params p{bind::Required<Ref<PySelectionClass>>{"selection"},
                                bind::Default<std::string>{"method", "dbscan"},
                                bind::Default<double>{"eps", 2.0},
                                bind::Default<uint64_t>{"min_samples", 5},
                                bind::Default<uint64_t>{"n_clusters", 8},
                                bind::Default<uint64_t>{"max_iter", 100},
                                bind::Default<double>{"tol", 1.0e-4},
                                bind::Default<uint64_t>{"seed", 0},
                                bind::DefaultNone<uint64_t>{"memory_budget_bytes"}};
    return p;
  }
  static bind::PyResult<Value> create(Ref<PySelectionClass>& selection, std::string& method, double& eps,
                                      uint64_t& min_samples, uint64_t& n_clusters, uint64_t& max_iter, double& tol,
                                      uint64_t& seed, std::optional<uint64_t>& memory_budget_bytes) {
    // The method name is trimmed and lowercased, so " KMeans " is read as "kmeans".
    const std::string m = vorn_support::to_ascii_lower(vorn_support::trim(method));
    // Any other name is refused before the selection is read or a plan is built.
    if (m != "dbscan" && m != "kmeans") return pf::option_error("method must be 'dbscan' or 'kmeans'");
    // Only the chosen method's parameters are kept.
    const ClusterMethod cm =
        m == "dbscan"
            ? ClusterMethod{ClusterMethod::Dbscan{static_cast<float>(eps), static_cast<std::size_t>(min_samples)}}
            : ClusterMethod{ClusterMethod::KMeans{static_cast<std::size_t>(n_clusters),
                                                  static_cast<std::size_t>(max_iter), static_cast<float>(tol), seed}};
    // eps and tol were narrowed to float and the counts cast to size_t above. A
    // memory_budget_bytes of None passes through as an empty optional.
    return make(TrajectoryClusterPlan(pf::selection_of(selection), cm, memory_budget_bytes));
  }
  // The chunk hint follows the selection held by the plan.
  static pf::ChunkHint hint(const TrajectoryClusterPlan& p) { return pf::ChunkHint::of_selection(p.selection, true); }
  static bind::PyResult<bind::PyRef> convert(pf::PlanOutput&& out, TrajectoryClusterPlan&) {
    // Any output other than a ClusteringOutput returns the shared unexpected-output error.
    auto* c = out.get_if<ClusteringOutput>();
    if (c == nullptr) return pf::unexpected_output();
    auto dict = VORN_TRY(bind::DictBuilder::create());
    // Each vector is moved into an array with no shape argument, so its length is not checked
    // here.
    VORN_TRY(dict.set("labels", VORN_TRY(bind::vector_to_array(std::move(c->labels)))));
    VORN_TRY(dict.set("centroids", VORN_TRY(bind::vector_to_array(std::move(c->centroids)))));
    VORN_TRY(dict.set("sizes", VORN_TRY(bind::vector_to_array(std::move(c->sizes)))));
    // method and n_frames are stored as scalars after the three arrays.
    VORN_TRY(dict.set_value("method", c->method));
    VORN_TRY(dict.set_value("n_frames", c->n_frames));
    return dict.finish();
  }
};
VORN_PY_REGISTER_CLASS(PyTrajectoryClusterPlanClass)

}  // namespace vorn_py::plans
