// PyBundlePlan: a bundle of helices followed frame by frame, returned as a
// dictionary of 24 entries: labels, times, the bundle axis, per-helix points,
// directions, lengths, distances and tilts, the kink measures (None without
// a kink selection) and the run's flags.
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "vorn-py/src/binding/arrays.hpp"
#include "vorn-py/src/binding/registry.hpp"
#include "vorn-py/src/plan_frame.hpp"
#include "zodi-engine/src/plans/analysis/bundle/bundle.hpp"

namespace vorn_py::plans {

namespace pf = plan_frame;
using bind::Ref;
using zodi_engine::executor::BundleOutput;
using zodi_engine::plans::analysis::bundle::BundlePlan;

namespace {

// One column and the shape it takes: (F, 3), (F, A, 3) or (F, A).
struct Column {
  // Dictionary key under which this column is stored.
  const char* key;
  // Points into the BundleOutput being converted, so the column moves that vector's data and does
  // not copy it.
  std::vector<float>* values;
  int shape;  // 0: (F, 3), 1: (F, A, 3), 2: (F, A)
  // Text of the RuntimeError raised when the vector's length does not match the shape.
  const char* message;
};

// Returns true only when a vector of this size can be viewed in the given shape as a NumPy array.
// For example, f = 10 and a = 4 with shape 1 need exactly 120 floats.
bool fits(uint64_t f, uint64_t a, int shape, std::size_t size) {
  // Floats per frame: 3 for shape 0, 3 * a for shape 1 and a for shape 2. If 3 * a wraps around,
  // the next line rejects it.
  const uint64_t per = shape == 0 ? 3 : shape == 1 ? 3 * a : a;
  // Guards 3 * a against overflow. The check also runs for shape 2, where it limits a to a third
  // of the range.
  if (shape != 0 && a > std::numeric_limits<uint64_t>::max() / 3) return false;
  // Guards f * per against overflow. When per is 0 (a = 0 with shape 1 or 2), the product is 0, so
  // only an empty vector fits, whatever f is.
  if (per != 0 && f > std::numeric_limits<uint64_t>::max() / per) return false;
  // Both extents must also fit npy_intp, the NumPy dimension type, so the casts in shaped cannot
  // wrap. This holds even for shape 0, which does not use a.
  return f * per == size && f <= static_cast<uint64_t>(std::numeric_limits<npy_intp>::max()) &&
         a <= static_cast<uint64_t>(std::numeric_limits<npy_intp>::max());
}

// Call only after fits has passed for this column. The npy_intp casts rely on that check.
bind::PyResult<bind::PyRef> shaped(const Column& c, uint64_t f, uint64_t a) {
  const npy_intp F = static_cast<npy_intp>(f), A = static_cast<npy_intp>(a);
  // std::exchange leaves the BundleOutput field empty. Each column must therefore be shaped only
  // once; a second call would see an empty vector.
  std::vector<float> v = std::exchange(*c.values, {});
  if (c.shape == 0) return bind::vector_to_array(std::move(v), {F, 3}, c.message);
  if (c.shape == 1) return bind::vector_to_array(std::move(v), {F, A, 3}, c.message);
  return bind::vector_to_array(std::move(v), {F, A}, c.message);
}

}  // namespace

// Binds BundlePlan with the FrameList run form. convert checks the shape of every column before it
// moves any data, so a bad shape raises before the output is partly consumed.
struct PyBundlePlanClass : pf::PlanClass<PyBundlePlanClass, BundlePlan, pf::RunForm::FrameList> {
  static constexpr const char* name = "PyBundlePlan";
  static constexpr const char* signature =
      "(top_selection, bottom_selection, n_axes, kink_selection=None, use_z_reference=False, mass_weighted=True, "
      "length_scale=None)";
  static const auto& params() {
    static const bind::Params p{bind::Required<Ref<PySelectionClass>>{"top_selection"},
                                bind::Required<Ref<PySelectionClass>>{"bottom_selection"},
                                bind::Required<uint64_t>{"n_axes"},
                                bind::DefaultNone<Ref<PySelectionClass>>{"kink_selection"},
                                bind::Default<bool>{"use_z_reference", false},
                                bind::Default<bool>{"mass_weighted", true},
                                bind::DefaultNone<double>{"length_scale"}};
    return p;
  }
  static bind::PyResult<Value> create(Ref<PySelectionClass>& top, Ref<PySelectionClass>& bottom, uint64_t& n_axes,
                                      std::optional<Ref<PySelectionClass>>& kink, bool& use_z_reference,
                                      bool& mass_weighted, std::optional<double>& length_scale) {
    // n_axes is cast to size_t, and a length_scale of None becomes 1.0.
    BundlePlan plan(pf::selection_of(top), pf::selection_of(bottom), static_cast<std::size_t>(n_axes),
                    use_z_reference, mass_weighted, length_scale.value_or(1.0));
    // with_kink_selection is called on an rvalue and its result replaces the plan. Without a kink
    // selection the plan keeps none, and convert later writes None for the kink keys.
    if (kink) plan = std::move(plan).with_kink_selection(pf::selection_of(*kink));
    return make(std::move(plan));
  }
  // The atoms the previous run read (none before the first run).
  static pf::ChunkHint hint(const BundlePlan& p) {
    pf::ChunkHint h;
    // The count and the probe both come from io_selection, so the hint changes after each run as
    // that list changes.
    h.use_count = true;
    h.count = p.io_selection.size();
    h.probe = p.io_selection;
    return h;
  }
  static bind::PyResult<bind::PyRef> convert(pf::PlanOutput&& out, BundlePlan&) {
    auto* b = out.get_if<BundleOutput>();
    // Any output other than a BundleOutput returns the shared unexpected-output error, and nothing
    // is converted.
    if (b == nullptr) return pf::unexpected_output();
    const uint64_t f = b->frames, a = b->axes;
    // The eleven columns every run fills, each with its shape code and its error text.
    const Column always[] = {{"reference_axis", &b->reference_axis, 0, "invalid bundle reference-axis shape"},
                             {"top", &b->top, 1, "invalid bundle top shape"},
                             {"bottom", &b->bottom, 1, "invalid bundle bottom shape"},
                             {"mid", &b->mid, 1, "invalid bundle mid shape"},
                             {"direction", &b->direction, 1, "invalid bundle direction shape"},
                             {"length", &b->length, 2, "invalid bundle length shape"},
                             {"distance", &b->distance, 2, "invalid bundle distance shape"},
                             {"z_shift", &b->z_shift, 2, "invalid bundle z-shift shape"},
                             {"tilt", &b->tilt, 2, "invalid bundle tilt shape"},
                             {"radial_tilt", &b->radial_tilt, 2, "invalid bundle radial-tilt shape"},
                             {"lateral_tilt", &b->lateral_tilt, 2, "invalid bundle lateral-tilt shape"}};
    // The four kink columns are used only when has_kink is set.
    const Column kinks[] = {{"kink", &b->kink, 1, "invalid bundle kink shape"},
                            {"kink_angle", &b->kink_angle, 2, "invalid bundle kink-angle shape"},
                            {"kink_radial", &b->kink_radial, 2, "invalid bundle kink-radial shape"},
                            {"kink_lateral", &b->kink_lateral, 2, "invalid bundle kink-lateral shape"}};
    // All checks run before any column is moved out. A bad shape raises RuntimeError with that
    // column's message while every vector is still intact.
    for (const auto& c : always)
      if (!fits(f, a, c.shape, c.values->size())) return bind::raise(PyExc_RuntimeError, c.message);
    // The kink sizes are checked only when has_kink is set; otherwise their lengths are never
    // looked at.
    if (b->has_kink)
      for (const auto& c : kinks)
        if (!fits(f, a, c.shape, c.values->size())) return bind::raise(PyExc_RuntimeError, c.message);
    auto d = VORN_TRY(bind::DictBuilder::create());
    bind::PyRef labels = VORN_TRY(bind::to_py_list(b->labels));
    VORN_TRY(d.set("labels", std::move(labels)));
    // Time is moved out with no shape argument, so its length is not checked against frames.
    bind::PyRef time = VORN_TRY(bind::vector_to_array(std::exchange(b->time, {})));
    VORN_TRY(d.set("time", std::move(time)));
    for (const auto& c : always) {
      bind::PyRef arr = VORN_TRY(shaped(c, f, a));
      VORN_TRY(d.set(c.key, std::move(arr)));
    }
    // Kink keys are set in both branches, so the dictionary has the same keys whether or not a
    // kink selection was given.
    for (const auto& c : kinks) {
      if (b->has_kink) {
        bind::PyRef v = VORN_TRY(shaped(c, f, a));
        VORN_TRY(d.set(c.key, std::move(v)));
      } else {
        // borrow takes a new reference to None, so the dictionary owns one like any other value.
        VORN_TRY(d.set(c.key, bind::PyRef::borrow(Py_None)));
      }
    }
    // Seven scalar flags complete the dictionary after labels, time and the fifteen column keys.
    VORN_TRY(d.set_value("frames", f));
    VORN_TRY(d.set_value("axes", a));
    VORN_TRY(d.set_value("has_kink", b->has_kink));
    VORN_TRY(d.set_value("use_z_reference", b->use_z_reference));
    VORN_TRY(d.set_value("mass_weighted", b->mass_weighted));
    VORN_TRY(d.set_value("used_box", b->used_box));
    VORN_TRY(d.set_value("length_scale", b->length_scale));
    // finish returns the built dictionary. Any failed step before it has already returned its
    // error through VORN_TRY.
    return d.finish();
  }
};
VORN_PY_REGISTER_CLASS(PyBundlePlanClass)

}  // namespace vorn_py::plans
