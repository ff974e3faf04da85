// PyDensityMapPlan: a two-dimensional density map of a selection, averaged
// over one axis and over the frames, as a dictionary.
#include <optional>
#include <string>

#include "support/src/text.hpp"
#include "vorn-py/src/binding/registry.hpp"
#include "vorn-py/src/plan_frame.hpp"
#include "zodi-engine/src/plans/analysis/densmap/densmap.hpp"

namespace vorn_py::plans {

namespace pf = plan_frame;
using bind::Ref;
using zodi_engine::executor::DensityMapOutput;
using zodi_engine::plans::analysis::densmap::DensityMapPlan;
using zodi_engine::plans::analysis::densmap::DensityUnit;

namespace {

// Matching ignores case and surrounding whitespace, so " NM-3 " is read as nm-3. Three spellings
// give per-volume and three give per-area, and only "count" gives Count. Anything else raises
// ValueError naming the canonical three.
bind::PyResult<DensityUnit> parse_unit(std::string_view text) {
  const std::string t = vorn_support::to_ascii_lower(vorn_support::trim(text));
  if (t == "nm-3" || t == "number" || t == "number_density") return DensityUnit::PerVolume;
  if (t == "nm-2" || t == "area_density" || t == "column_density") return DensityUnit::PerArea;
  if (t == "count") return DensityUnit::Count;
  return bind::raise(PyExc_ValueError, "densmap unit must be one of nm-3, nm-2, count");
}

// Maps 0 to x and 1 to y, and every other value, 2 included, to z.
const char* axis_letter(std::size_t axis) { return axis == 0 ? "x" : axis == 1 ? "y" : "z"; }

}  // namespace

struct PyDensityMapPlanClass : pf::PlanClass<PyDensityMapPlanClass, DensityMapPlan, pf::RunForm::FrameList> {
  static constexpr const char* name = "PyDensityMapPlan";
  static constexpr const char* signature =
      "(selection, average=\"z\", bin=0.25, n1=None, n2=None, xmin=None, xmax=None, unit=\"nm-3\", "
      "length_scale=None)";
  // The entry order here must match create's parameter order, which receives them positionally.
  static const auto& params() {
    static const bind::Params p{bind::Required<Ref<PySelectionClass>>{"selection"},
                                bind::Default<std::string>{"average", "z"}, bind::Default<double>{"bin", 0.25},
                                bind::DefaultNone<uint64_t>{"n1"}, bind::DefaultNone<uint64_t>{"n2"},
                                bind::DefaultNone<double>{"xmin"}, bind::DefaultNone<double>{"xmax"},
                                bind::Default<std::string>{"unit", "nm-3"}, bind::DefaultNone<double>{"length_scale"}};
    return p;
  }
  static bind::PyResult<Value> create(Ref<PySelectionClass>& sel, std::string& average, double& bin,
                                      std::optional<uint64_t>& n1, std::optional<uint64_t>& n2,
                                      std::optional<double>& xmin, std::optional<double>& xmax, std::string& unit,
                                      std::optional<double>& length_scale) {
    // Both text options are parsed before the plan is built, so a bad axis or unit fails without
    // touching a plan.
    const int axis = VORN_TRY(pf::parse_axis(average));
    const DensityUnit u = VORN_TRY(parse_unit(unit));
    DensityMapPlan plan;
    // A None count leaves the plan's own default in place; xmin and xmax are copied as optionals,
    // so None stays None.
    if (n1) plan.n1 = static_cast<std::size_t>(*n1);
    if (n2) plan.n2 = static_cast<std::size_t>(*n2);
    plan.xmin = xmin;
    plan.xmax = xmax;
    plan.selection = pf::selection_of(sel);
    plan.average = static_cast<std::size_t>(axis);
    plan.bin = bin;
    // A missing length_scale becomes 1.0.
    plan.length_scale = length_scale.value_or(1.0);
    // The plane axes are derived from the averaged axis, so this must come after plan.average is
    // set.
    plan.plane_axes = DensityMapPlan::plane_axes_of(plan.average);
    plan.unit = u;
    return make(std::move(plan));
  }
  static bind::PyResult<bind::PyRef> convert(pf::PlanOutput&& out, DensityMapPlan&) {
    auto* m = out.get_if<DensityMapOutput>();
    // Any output variant other than DensityMapOutput is reported as an unexpected output.
    if (m == nullptr) return pf::unexpected_output();
    std::size_t cells = 0;
    // The matrix must hold exactly n1 times n2 cells; for example n1 = 100 and n2 = 200 requires
    // 20000 values. A product that overflows std::size_t is rejected the same way, before any
    // reshape is tried.
    if (__builtin_mul_overflow(m->n1, m->n2, &cells) || cells != m->matrix.size())
      return pf::option_error("density map shape mismatch");
    auto d = VORN_TRY(bind::DictBuilder::create());
    VORN_TRY(d.set("axis1", VORN_TRY(bind::vector_to_array(std::move(m->axis1)))));
    VORN_TRY(d.set("axis2", VORN_TRY(bind::vector_to_array(std::move(m->axis2)))));
    // The flat matrix becomes an n1 by n2 array; the size check above already guarantees that the
    // element count fits.
    VORN_TRY(d.set("matrix", VORN_TRY(bind::vector_to_array(std::move(m->matrix),
                                                             {static_cast<npy_intp>(m->n1), static_cast<npy_intp>(m->n2)},
                                                             "invalid density map shape"))));
    VORN_TRY(d.set("plane_axes", VORN_TRY(bind::to_py_list(std::vector<std::string>{
                                     axis_letter(m->plane_axes[0]), axis_letter(m->plane_axes[1])}))));
    VORN_TRY(d.set_value("average_axis", axis_letter(m->average_axis)));
    VORN_TRY(d.set_value("unit", m->unit));
    VORN_TRY(d.set_value("n_frames", m->n_frames));
    // The four bounds become a 2 by 2 array filled row-major, bounds[0] and bounds[1] forming the
    // first row.
    std::vector<float> bounds{m->bounds[0], m->bounds[1], m->bounds[2], m->bounds[3]};
    VORN_TRY(d.set("bounds", VORN_TRY(bind::vector_to_array(std::move(bounds), {2, 2}))));
    std::vector<float> widths{m->bin_width[0], m->bin_width[1]};
    VORN_TRY(d.set("bin_width", VORN_TRY(bind::vector_to_array(std::move(widths)))));
    VORN_TRY(d.set_value("used_box", m->used_box));
    VORN_TRY(d.set_value("length_scale", m->length_scale));
    return d.finish();
  }
};
VORN_PY_REGISTER_CLASS(PyDensityMapPlanClass)

}  // namespace vorn_py::plans
