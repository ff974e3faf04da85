// PyStructureFactorPlan: g(r) of a selection and its static structure
// factor S(q), as the tuple (r, g(r), q, S(q)).
#include <optional>

#include "vorn-py/src/binding/registry.hpp"
#include "vorn-py/src/plan_frame.hpp"
#include "zodi-engine/src/plans/analysis/structure_factor/structure_factor.hpp"

namespace vorn_py::plans {

namespace pf = plan_frame;
using bind::Ref;
using zodi_engine::executor::StructureFactorOutput;
using zodi_engine::plans::analysis::structure_factor::StructureFactorPlan;

// Binds StructureFactorPlan with the Whole run form. create turns the arguments into a plan, and
// convert returns the four result arrays as one tuple.
struct PyStructureFactorPlanClass
    : pf::PlanClass<PyStructureFactorPlanClass, StructureFactorPlan, pf::RunForm::Whole> {
  static constexpr const char* name = "PyStructureFactorPlan";
  static constexpr const char* signature = "(selection, bins, r_max, q_bins, q_max, pbc=\"orthorhombic\", length_scale=None)";
  static const auto& params() {
    static const bind::Params p{bind::Required<Ref<PySelectionClass>>{"selection"}, bind::Required<uint64_t>{"bins"},
                                bind::Required<double>{"r_max"}, bind::Required<uint64_t>{"q_bins"},
                                bind::Required<double>{"q_max"}, bind::Default<std::string>{"pbc", "orthorhombic"},
                                bind::DefaultNone<double>{"length_scale"}};
    return p;
  }
  static bind::PyResult<Value> create(Ref<PySelectionClass>& sel, uint64_t& bins, double& r_max, uint64_t& q_bins,
                                      double& q_max, std::string& pbc, std::optional<double>& length_scale) {
    // parse_pbc turns the pbc string into a periodic flag. An error from it is passed back through
    // VORN_TRY before any plan exists.
    const bool periodic = VORN_TRY(pf::parse_pbc(pbc));
    // The constructor takes bins and q_bins before periodic, r_max and q_max. The Python order is
    // bins, r_max, q_bins, q_max, so the arguments are reordered here, and both counts are cast to
    // size_t.
    StructureFactorPlan plan(pf::selection_of(sel), static_cast<std::size_t>(bins), static_cast<std::size_t>(q_bins),
                             periodic, r_max, q_max);
    // Only a given length_scale overrides the plan's own value.
    if (length_scale) plan.length_scale = *length_scale;
    return make(std::move(plan));
  }
  static bind::PyResult<bind::PyRef> convert(pf::PlanOutput&& out, StructureFactorPlan&) {
    auto* s = out.get_if<StructureFactorOutput>();
    if (s == nullptr) return pf::unexpected_output();
    bind::PyRef r = VORN_TRY(bind::vector_to_array(std::move(s->r)));
    bind::PyRef g = VORN_TRY(bind::vector_to_array(std::move(s->g_r)));
    bind::PyRef q = VORN_TRY(bind::vector_to_array(std::move(s->q)));
    bind::PyRef sq = VORN_TRY(bind::vector_to_array(std::move(s->s_q)));
    // The tuple order is r, g_r, q, s_q, the same order in which the four arrays were built above.
    return bind::make_tuple({&r, &g, &q, &sq});
  }
};
VORN_PY_REGISTER_CLASS(PyStructureFactorPlanClass)

}  // namespace vorn_py::plans
