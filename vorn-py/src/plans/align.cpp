// PyAlignPlan, PyAverageFramePlan, PyMeanStructurePlan, PyMakeStructurePlan
// and PyPrincipalAxesPlan.
#include "vorn-py/src/binding/registry.hpp"
#include "vorn-py/src/plan_frame.hpp"
#include "zodi-engine/src/plans/geometry/align.hpp"
#include "zodi-engine/src/plans/geometry/trajectory.hpp"

namespace vorn_py::plans {

namespace pf = plan_frame;
using bind::Ref;
namespace align = zodi_engine::plans::geometry::align;
namespace traj = zodi_engine::plans::geometry::trajectory;

// Whole-run form, so run takes no frame_indices. The result is the plan's Matrix output as a
// (rows, cols) array.
struct PyAlignPlanClass : pf::PlanClass<PyAlignPlanClass, align::AlignPlan, pf::RunForm::Whole> {
  static constexpr const char* name = "PyAlignPlan";
  static constexpr const char* signature = "(selection, reference=\"topology\", mass=False, norotate=False)";
  static const auto& params() {
    static const bind::Params p{bind::Required<Ref<PySelectionClass>>{"selection"},
                                bind::Default<std::string>{"reference", "topology"},
                                bind::Default<bool>{"mass", false}, bind::Default<bool>{"norotate", false}};
    return p;
  }
  static bind::PyResult<Value> create(Ref<PySelectionClass>& sel, std::string& reference, bool& mass,
                                      bool& norotate) {
    // The reference text is parsed first, so a bad value raises before any plan is built.
    const bool frame0 = VORN_TRY(pf::parse_reference(reference));
    align::AlignPlan plan;
    plan.selection = pf::selection_of(sel);
    plan.reference_is_frame0 = frame0;
    plan.mass = mass;
    plan.norotate = norotate;
    return make(std::move(plan));
  }
  static bind::PyResult<bind::PyRef> convert(pf::PlanOutput&& out, align::AlignPlan&) {
    return pf::matrix_output_to_py(std::move(out));
  }
};
VORN_PY_REGISTER_CLASS(PyAlignPlanClass)

namespace {
// One Params object, built on first use, shared by all three averaged-structure classes.
const auto& selection_only_params() {
  static const bind::Params p{bind::Required<Ref<PySelectionClass>>{"selection"}};
  return p;
}
}  // namespace

// The averaged-structure classes: `(selection)`, a flat Series result.
template <class Self, class P>
struct AverageClass : pf::PlanClass<Self, P, pf::RunForm::Whole> {
  static constexpr const char* signature = "(selection)";
  static const auto& params() { return selection_only_params(); }
  // Value and make live in a dependent base, which is not looked up without qualification inside
  // this template. PlanObject and make_plan_object are therefore named directly.
  static bind::PyResult<pf::PlanObject<P>> create(Ref<PySelectionClass>& sel) {
    P plan;
    plan.selection = pf::selection_of(sel);
    return pf::make_plan_object(std::move(plan));
  }
  static bind::PyResult<bind::PyRef> convert(pf::PlanOutput&& out, P&) { return pf::series_to_py(std::move(out)); }
};

// The plan's read-selected-atoms flag as the previous run left it.
template <class P>
pf::ChunkHint flag_hint(const P& p) {
  // use_count follows the plan's selected_input flag, so the atom count is offered only when that
  // flag is set; count is always the selection size. No probe is given.
  pf::ChunkHint h;
  h.use_count = p.selected_input;
  h.count = p.selection.size();
  return h;
}

// Defines no hint, so run_class passes a default ChunkHint with use_count false.
struct PyAverageFramePlanClass : AverageClass<PyAverageFramePlanClass, traj::AverageFramePlan> {
  static constexpr const char* name = "PyAverageFramePlan";
};
VORN_PY_REGISTER_CLASS(PyAverageFramePlanClass)

struct PyMeanStructurePlanClass : AverageClass<PyMeanStructurePlanClass, traj::MeanStructurePlan> {
  static constexpr const char* name = "PyMeanStructurePlan";
  // Asked only when the device text does not begin with "cuda".
  static pf::ChunkHint hint(const traj::MeanStructurePlan& p) { return flag_hint(p); }
};
VORN_PY_REGISTER_CLASS(PyMeanStructurePlanClass)

struct PyMakeStructurePlanClass : AverageClass<PyMakeStructurePlanClass, traj::MakeStructurePlan> {
  static constexpr const char* name = "PyMakeStructurePlan";
  static pf::ChunkHint hint(const traj::MakeStructurePlan& p) { return flag_hint(p); }
};
VORN_PY_REGISTER_CLASS(PyMakeStructurePlanClass)

struct PyPrincipalAxesPlanClass
    : pf::PlanClass<PyPrincipalAxesPlanClass, align::PrincipalAxesPlan, pf::RunForm::Whole> {
  static constexpr const char* name = "PyPrincipalAxesPlan";
  static constexpr const char* signature = "(selection, mass_weighted=True)";
  static const auto& params() {
    static const bind::Params p{bind::Required<Ref<PySelectionClass>>{"selection"},
                                bind::Default<bool>{"mass_weighted", true}};
    return p;
  }
  static bind::PyResult<Value> create(Ref<PySelectionClass>& sel, bool& mass_weighted) {
    align::PrincipalAxesPlan plan;
    plan.selection = pf::selection_of(sel);
    plan.mass_weighted = mass_weighted;
    return make(std::move(plan));
  }
  // (axes (frames, 9), moments (frames, 3)).
  static bind::PyResult<bind::PyRef> convert(pf::PlanOutput&& out, align::PrincipalAxesPlan&) {
    // Each row holds 12 floats: 9 axis components, then 3 moments. Dividing the size by 12 avoids
    // overflow: rows = 5 needs at least 60 floats. Any data past 12 x rows is ignored.
    auto* m = out.get_if<pf::PlanOutput::Matrix>();
    if (m == nullptr) return pf::unexpected_output();
    if (m->cols != 12 || m->data.size() / 12 < m->rows)
      return bind::raise(PyExc_RuntimeError, "unexpected principal axes output shape");
    std::vector<float> axes, moments;
    axes.reserve(9 * m->rows);
    moments.reserve(3 * m->rows);
    // Splits each 12-float row into the two outputs, keeping frame order: for frame f, axes gets
    // floats 12f to 12f+8 and moments gets 12f+9 to 12f+11.
    for (std::size_t f = 0; f < m->rows; ++f) {
      const float* row = m->data.data() + 12 * f;
      axes.insert(axes.end(), row, row + 9);
      moments.insert(moments.end(), row + 9, row + 12);
    }
    // matrix_to_py checks the shape again; here it holds by construction, since each array has 9
    // or 3 values per row.
    bind::PyRef a = VORN_TRY(pf::matrix_to_py(std::move(axes), m->rows, 9));
    bind::PyRef b = VORN_TRY(pf::matrix_to_py(std::move(moments), m->rows, 3));
    return bind::make_tuple({&a, &b});
  }
};
VORN_PY_REGISTER_CLASS(PyPrincipalAxesPlanClass)

}  // namespace vorn_py::plans
