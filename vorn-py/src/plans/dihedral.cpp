// Dihedral classes: the angles of many groups of four centres per frame
// (PyMultiDihedralPlan, PyPermuteDihedralsPlan), their RMS deviation from
// reference angles (PyDihedralRmsPlan), and the coordinate edits that turn
// atoms about a dihedral axis (PySetDihedralPlan, PyRotateDihedralPlan).
#include <array>
#include <vector>

#include "vorn-py/src/binding/registry.hpp"
#include "vorn-py/src/plan_frame.hpp"
#include "zodi-engine/src/plans/geometry/dihedral.hpp"
#include "zodi-engine/src/plans/geometry/pucker.hpp"

namespace vorn_py::plans {

namespace pf = plan_frame;
using bind::Ref;
using zodi_engine::plans::geometry::dihedral::DihedralDef;
using zodi_engine::plans::geometry::dihedral::DihedralRmsPlan;
using zodi_engine::plans::geometry::dihedral::MultiDihedralPlan;
using zodi_engine::plans::geometry::dihedral::PermuteDihedralsPlan;
using zodi_engine::plans::geometry::pucker::RotateDihedralPlan;
using zodi_engine::plans::geometry::pucker::SetDihedralPlan;

namespace {

using Group = std::array<Ref<PySelectionClass>, 4>;

// Builds one DihedralDef per four-selection group, in input order; an empty list gives an empty
// result.
std::vector<DihedralDef> clone_groups(const std::vector<Group>& groups) {
  std::vector<DihedralDef> out;
  // Reserving first means the loop never reallocates.
  out.reserve(groups.size());
  for (const auto& g : groups)
    out.push_back(DihedralDef{pf::selection_of(g[0]), pf::selection_of(g[1]), pf::selection_of(g[2]),
                              pf::selection_of(g[3])});
  return out;
}

// One function-local static parameter list, built on first use, serves both classes derived from
// MultiClass.
const auto& multi_params() {
  static const bind::Params p{bind::Required<std::vector<Group>>{"groups"}, bind::Default<bool>{"mass_weighted", false},
                              bind::Default<std::string>{"pbc", "none"}, bind::Default<bool>{"degrees", true},
                              bind::Default<bool>{"range360", false}};
  return p;
}

// The atom-list chunk hint as the plan's last initialisation left it.
pf::ChunkHint atom_list_hint(const MultiDihedralPlan& p) {
  pf::ChunkHint h;
  // The count is recorded even when use_count is false, which happens when use_selected is off or
  // no atoms were collected.
  h.use_count = p.use_selected && !p.atoms.empty();
  h.count = p.atoms.size();
  return h;
}

// This is a CRTP base that supplies the signature, parameters, construction, chunk hint and output
// conversion, so each derived class only adds its name. Self is the derived class, and P must
// accept the five-argument constructor used in create.
template <class Self, class P, pf::RunForm Form>
struct MultiClass : pf::PlanClass<Self, P, Form> {
  static constexpr const char* signature = "(groups, mass_weighted=False, pbc=\"none\", degrees=True, range360=False)";
  static const auto& params() { return multi_params(); }
  static bind::PyResult<typename pf::PlanClass<Self, P, Form>::Value> create(std::vector<Group>& groups,
                                                                             bool& mass_weighted, std::string& pbc,
                                                                             bool& degrees, bool& range360) {
    // The pbc text is checked before any groups are cloned, so a bad value fails early.
    const bool periodic = VORN_TRY(pf::parse_pbc(pbc));
    return pf::PlanClass<Self, P, Form>::make(P(clone_groups(groups), mass_weighted, periodic, degrees, range360));
  }
  // P is passed where a const MultiDihedralPlan& is expected, so each P used here must bind to
  // that reference.
  static pf::ChunkHint hint(const P& p) { return atom_list_hint(p); }
  static bind::PyResult<bind::PyRef> convert(pf::PlanOutput&& out, P&) {
    // Both multi-group classes return the plan's matrix output as is.
    return pf::matrix_output_to_py(std::move(out));
  }
};

}  // namespace

// This class runs over a list of frames, unlike PyPermuteDihedralsPlan below, which uses the Whole
// run form.
struct PyMultiDihedralPlanClass : MultiClass<PyMultiDihedralPlanClass, MultiDihedralPlan, pf::RunForm::FrameList> {
  static constexpr const char* name = "PyMultiDihedralPlan";
};
VORN_PY_REGISTER_CLASS(PyMultiDihedralPlanClass)

struct PyPermuteDihedralsPlanClass
    : MultiClass<PyPermuteDihedralsPlanClass, PermuteDihedralsPlan, pf::RunForm::Whole> {
  // It shares every parameter and conversion with PyMultiDihedralPlan; only the plan type and run
  // form differ.
  static constexpr const char* name = "PyPermuteDihedralsPlan";
};
VORN_PY_REGISTER_CLASS(PyPermuteDihedralsPlanClass)

struct PyDihedralRmsPlanClass : pf::PlanClass<PyDihedralRmsPlanClass, DihedralRmsPlan, pf::RunForm::FrameList> {
  static constexpr const char* name = "PyDihedralRmsPlan";
  static constexpr const char* signature =
      "(groups, reference=\"topology\", mass_weighted=False, pbc=\"none\", degrees=True, range360=False)";
  static const auto& params() {
    static const bind::Params p{bind::Required<std::vector<Group>>{"groups"},
                                bind::Default<std::string>{"reference", "topology"},
                                bind::Default<bool>{"mass_weighted", false}, bind::Default<std::string>{"pbc", "none"},
                                bind::Default<bool>{"degrees", true}, bind::Default<bool>{"range360", false}};
    return p;
  }
  static bind::PyResult<Value> create(std::vector<Group>& groups, std::string& reference, bool& mass_weighted,
                                      std::string& pbc, bool& degrees, bool& range360) {
    // The reference text is parsed before pbc, so when both are invalid the reference error is the
    // one reported.
    const bool frame0 = VORN_TRY(pf::parse_reference(reference));
    const bool periodic = VORN_TRY(pf::parse_pbc(pbc));
    // The constructor takes the reference flag second, between the groups and mass_weighted.
    return make(DihedralRmsPlan(clone_groups(groups), frame0, mass_weighted, periodic, degrees, range360));
  }
  static bind::PyResult<bind::PyRef> convert(pf::PlanOutput&& out, DihedralRmsPlan&) {
    // The RMS result is converted as a series.
    return pf::series_to_py(std::move(out));
  }
};
VORN_PY_REGISTER_CLASS(PyDihedralRmsPlanClass)

struct PySetDihedralPlanClass : pf::PlanClass<PySetDihedralPlanClass, SetDihedralPlan, pf::RunForm::FrameList> {
  static constexpr const char* name = "PySetDihedralPlan";
  static constexpr const char* signature =
      "(sel_a, sel_b, sel_c, sel_d, rotate_selection, target, mass_weighted=False, pbc=\"none\", degrees=True, "
      "range360=False)";
  static const auto& params() {
    static const bind::Params p{
        bind::Required<Ref<PySelectionClass>>{"sel_a"},  bind::Required<Ref<PySelectionClass>>{"sel_b"},
        bind::Required<Ref<PySelectionClass>>{"sel_c"},  bind::Required<Ref<PySelectionClass>>{"sel_d"},
        bind::Required<Ref<PySelectionClass>>{"rotate_selection"}, bind::Required<double>{"target"},
        bind::Default<bool>{"mass_weighted", false},     bind::Default<std::string>{"pbc", "none"},
        bind::Default<bool>{"degrees", true},            bind::Default<bool>{"range360", false}};
    return p;
  }
  static bind::PyResult<Value> create(Ref<PySelectionClass>& a, Ref<PySelectionClass>& b, Ref<PySelectionClass>& c,
                                      Ref<PySelectionClass>& d, Ref<PySelectionClass>& moving, double& target,
                                      bool& mass_weighted, std::string& pbc, bool& degrees, bool& range360) {
    // Only pbc needs parsing here; every other argument is stored as given.
    const bool periodic = VORN_TRY(pf::parse_pbc(pbc));
    SetDihedralPlan plan;
    plan.sel_a = pf::selection_of(a);
    plan.sel_b = pf::selection_of(b);
    plan.sel_c = pf::selection_of(c);
    plan.sel_d = pf::selection_of(d);
    // rotate_selection names the atoms to be moved, kept separate from the four selections that
    // define the angle.
    plan.rotate_selection = pf::selection_of(moving);
    plan.target = target;
    plan.mass_weighted = mass_weighted;
    plan.pbc = periodic;
    plan.degrees = degrees;
    plan.range360 = range360;
    // The edit's output is converted as a series, like the other single-result classes in this
    // file.
    return make(std::move(plan));
  }
  static bind::PyResult<bind::PyRef> convert(pf::PlanOutput&& out, SetDihedralPlan&) {
    return pf::series_to_py(std::move(out));
  }
};
VORN_PY_REGISTER_CLASS(PySetDihedralPlanClass)

struct PyRotateDihedralPlanClass
    : pf::PlanClass<PyRotateDihedralPlanClass, RotateDihedralPlan, pf::RunForm::FrameList> {
  static constexpr const char* name = "PyRotateDihedralPlan";
  static constexpr const char* signature =
      "(sel_a, sel_b, sel_c, sel_d, rotate_selection, angle, mass_weighted=False, degrees=True)";
  // Unlike PySetDihedralPlan, this class takes no pbc or range360 argument.
  static const auto& params() {
    static const bind::Params p{
        bind::Required<Ref<PySelectionClass>>{"sel_a"},  bind::Required<Ref<PySelectionClass>>{"sel_b"},
        bind::Required<Ref<PySelectionClass>>{"sel_c"},  bind::Required<Ref<PySelectionClass>>{"sel_d"},
        bind::Required<Ref<PySelectionClass>>{"rotate_selection"}, bind::Required<double>{"angle"},
        bind::Default<bool>{"mass_weighted", false},     bind::Default<bool>{"degrees", true}};
    return p;
  }
  static bind::PyResult<Value> create(Ref<PySelectionClass>& a, Ref<PySelectionClass>& b, Ref<PySelectionClass>& c,
                                      Ref<PySelectionClass>& d, Ref<PySelectionClass>& moving, double& angle,
                                      bool& mass_weighted, bool& degrees) {
    // Because pbc and range360 are never assigned here, RotateDihedralPlan keeps whatever defaults
    // it has for them, if any.
    RotateDihedralPlan plan;
    plan.sel_a = pf::selection_of(a);
    plan.sel_b = pf::selection_of(b);
    plan.sel_c = pf::selection_of(c);
    plan.sel_d = pf::selection_of(d);
    plan.rotate_selection = pf::selection_of(moving);
    plan.angle = angle;
    plan.mass_weighted = mass_weighted;
    plan.degrees = degrees;
    return make(std::move(plan));
  }
  static bind::PyResult<bind::PyRef> convert(pf::PlanOutput&& out, RotateDihedralPlan&) {
    return pf::series_to_py(std::move(out));
  }
};
VORN_PY_REGISTER_CLASS(PyRotateDihedralPlanClass)

}  // namespace vorn_py::plans
