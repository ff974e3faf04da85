// PyPotentialPlan: charge density, electric field and electrostatic
// potential profiles along one axis, as a dictionary.
#include <optional>
#include <vector>

#include "vorn-py/src/binding/registry.hpp"
#include "vorn-py/src/plan_frame.hpp"
#include "zodi-engine/src/plans/analysis/potential/potential.hpp"

namespace vorn_py::plans {

namespace pf = plan_frame;
using bind::Ref;
using zodi_engine::executor::PotentialOutput;
using zodi_engine::plans::analysis::potential::PotentialPlan;

struct PyPotentialPlanClass : pf::PlanClass<PyPotentialPlanClass, PotentialPlan, pf::RunForm::FrameList> {
  static constexpr const char* name = "PyPotentialPlan";
  static constexpr const char* signature =
      "(selection, charges, axis=\"z\", bin=0.25, n_slices=None, center_selection=None, symmetrize=False, "
      "correct=False, discard_start=0, discard_end=0, length_scale=None)";
  static const auto& params() {
    // The parameters are listed in the same order as create's arguments. n_slices,
    // center_selection and length_scale default to None and arrive as empty optionals.
    static const bind::Params p{bind::Required<Ref<PySelectionClass>>{"selection"},
                                bind::Required<std::vector<double>>{"charges"},
                                bind::Default<std::string>{"axis", "z"},
                                bind::Default<double>{"bin", 0.25},
                                bind::DefaultNone<uint64_t>{"n_slices"},
                                bind::DefaultNone<Ref<PySelectionClass>>{"center_selection"},
                                bind::Default<bool>{"symmetrize", false},
                                bind::Default<bool>{"correct", false},
                                bind::Default<uint64_t>{"discard_start", 0},
                                bind::Default<uint64_t>{"discard_end", 0},
                                bind::DefaultNone<double>{"length_scale"}};
    return p;
  }
  static bind::PyResult<Value> create(Ref<PySelectionClass>& sel, std::vector<double>& charges, std::string& axis,
                                      double& bin, std::optional<uint64_t>& n_slices,
                                      std::optional<Ref<PySelectionClass>>& center, bool& symmetrize, bool& correct,
                                      uint64_t& discard_start, uint64_t& discard_end,
                                      std::optional<double>& length_scale) {
    // The axis text is parsed first, and a parse error returns before any plan exists. convert
    // later maps the index back, with 0 as "x", 1 as "y" and 2 as "z".
    const int a = VORN_TRY(pf::parse_axis(axis));
    PotentialPlan plan;
    // n_slices is assigned only when given. Otherwise the PotentialPlan keeps its
    // default-constructed value.
    if (n_slices) plan.n_slices = static_cast<std::size_t>(*n_slices);
    plan.selection = pf::selection_of(sel);
    // The charges vector is moved into the plan, which leaves the argument empty.
    plan.charges = std::move(charges);
    plan.axis = static_cast<std::size_t>(a);
    plan.bin = bin;
    plan.discard_start = static_cast<std::size_t>(discard_start);
    plan.discard_end = static_cast<std::size_t>(discard_end);
    plan.correct = correct;
    plan.symmetrize = symmetrize;
    // The centre step is applied after every field above has been set. It is called on the moved
    // plan, and its returned plan replaces plan.
    if (center) plan = std::move(plan).with_center_selection(pf::selection_of(*center));
    // length_scale is assigned after the centre step, and only when given.
    if (length_scale) plan.length_scale = *length_scale;
    return make(std::move(plan));
  }
  static bind::PyResult<bind::PyRef> convert(pf::PlanOutput&& out, PotentialPlan&) {
    // The engine output must be a PotentialOutput. Any other kind of output returns
    // unexpected_output.
    auto* p = out.get_if<PotentialOutput>();
    if (p == nullptr) return pf::unexpected_output();
    auto d = VORN_TRY(bind::DictBuilder::create());
    VORN_TRY(d.set("coordinate", VORN_TRY(bind::vector_to_array(std::move(p->coordinate)))));
    VORN_TRY(d.set("charge_density", VORN_TRY(bind::vector_to_array(std::move(p->charge_density)))));
    VORN_TRY(d.set("field", VORN_TRY(bind::vector_to_array(std::move(p->field)))));
    VORN_TRY(d.set("potential", VORN_TRY(bind::vector_to_array(std::move(p->potential)))));
    // Axis 0 is reported as "x" and 1 as "y". Any other value is reported as "z".
    VORN_TRY(d.set_value("axis", p->axis == 0 ? "x" : p->axis == 1 ? "y" : "z"));
    // The two bounds are copied into a new float vector and returned as a two-element array.
    VORN_TRY(d.set("bounds", VORN_TRY(bind::vector_to_array(std::vector<float>{p->bounds[0], p->bounds[1]}))));
    VORN_TRY(d.set_value("slice_width", p->slice_width));
    // The remaining keys are plain scalars taken from the output. They echo the settings and
    // counts the engine reports for this run.
    VORN_TRY(d.set_value("n_frames", p->n_frames));
    VORN_TRY(d.set_value("used_box", p->used_box));
    VORN_TRY(d.set_value("centered", p->centered));
    VORN_TRY(d.set_value("symmetrized", p->symmetrized));
    VORN_TRY(d.set_value("corrected", p->corrected));
    VORN_TRY(d.set_value("length_scale", p->length_scale));
    VORN_TRY(d.set_value("discard_start", p->discard_start));
    VORN_TRY(d.set_value("discard_end", p->discard_end));
    return d.finish();
  }
};
VORN_PY_REGISTER_CLASS(PyPotentialPlanClass)

}  // namespace vorn_py::plans
