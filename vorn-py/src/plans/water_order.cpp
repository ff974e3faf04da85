// Water structure classes returning dictionaries: PyH2OrderPlan (water
// orientation profile along an axis) and PyHydOrderPlan (tetrahedral order
// on a voxel grid, with optional interfaces).
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "vorn-py/src/binding/registry.hpp"
#include "vorn-py/src/plan_frame.hpp"
#include "zodi-engine/src/plans/analysis/h2order/h2order.hpp"
#include "zodi-engine/src/plans/analysis/hydorder/hydorder.hpp"

namespace vorn_py::plans {

namespace pf = plan_frame;
using bind::Ref;
using zodi_engine::executor::H2OrderOutput;
using zodi_engine::executor::HydOrderOutput;
using zodi_engine::plans::analysis::h2order::H2OrderPlan;
using zodi_engine::plans::analysis::hydorder::HydOrderPlan;

namespace {

// Maps axis 0 to "x", 1 to "y" and any other index, not only 2, to "z".
const char* axis_letter(std::size_t axis) { return axis == 0 ? "x" : axis == 1 ? "y" : "z"; }

}  // namespace

// The water orientation profile plan. It takes raw atom index lists and charges rather than a
// selection object, and its output is unpacked into a dictionary of arrays and scalars.
struct PyH2OrderPlanClass : pf::PlanClass<PyH2OrderPlanClass, H2OrderPlan, pf::RunForm::FrameList> {
  static constexpr const char* name = "PyH2OrderPlan";
  static constexpr const char* signature =
      "(oxygen_indices, hydrogen1_indices, hydrogen2_indices, charges, axis=\"z\", bin=0.25, n_slices=None, "
      "length_scale=None)";
  static const auto& params() {
    static const bind::Params p{bind::Required<std::vector<uint32_t>>{"oxygen_indices"},
                                bind::Required<std::vector<uint32_t>>{"hydrogen1_indices"},
                                bind::Required<std::vector<uint32_t>>{"hydrogen2_indices"},
                                bind::Required<std::vector<double>>{"charges"},
                                bind::Default<std::string>{"axis", "z"},
                                bind::Default<double>{"bin", 0.25},
                                bind::DefaultNone<uint64_t>{"n_slices"},
                                bind::DefaultNone<double>{"length_scale"}};
    return p;
  }
  static bind::PyResult<Value> create(std::vector<uint32_t>& oxygen, std::vector<uint32_t>& h1,
                                      std::vector<uint32_t>& h2, std::vector<double>& charges, std::string& axis,
                                      double& bin, std::optional<uint64_t>& n_slices,
                                      std::optional<double>& length_scale) {
    // The axis text is parsed first, so bad text fails before any vector is moved out of the
    // arguments.
    const int a = VORN_TRY(pf::parse_axis(axis));
    H2OrderPlan plan;
    // n_slices is written only when given. Otherwise the plan keeps the value it was built with.
    if (n_slices) plan.n_slices = static_cast<std::size_t>(*n_slices);
    // The index lists and charges are moved in as given. Their lengths are not compared with each
    // other here.
    plan.oxygen_indices = std::move(oxygen);
    plan.hydrogen1_indices = std::move(h1);
    plan.hydrogen2_indices = std::move(h2);
    plan.charges = std::move(charges);
    plan.axis = static_cast<std::size_t>(a);
    plan.bin = bin;
    // An omitted length scale becomes 1.0.
    plan.length_scale = length_scale.value_or(1.0);
    return make(std::move(plan));
  }
  static bind::PyResult<bind::PyRef> convert(pf::PlanOutput&& out, H2OrderPlan&) {
    auto* h = out.get_if<H2OrderOutput>();
    if (h == nullptr) return pf::unexpected_output();
    std::size_t n = 0;
    // The dipole buffer must hold exactly dipole_shape[0] x dipole_shape[1] values, for example 12
    // for a shape of 4 by 3. An overflowing product also fails, which gives an option error
    // instead of a misshaped array.
    if (__builtin_mul_overflow(h->dipole_shape[0], h->dipole_shape[1], &n) || n != h->dipole.size())
      return pf::option_error("h2order dipole shape mismatch");
    // The dipole array is built before the dictionary, so a shape failure returns early and no
    // dictionary is created.
    bind::PyRef dipole = VORN_TRY(bind::vector_to_array(
        std::move(h->dipole), {static_cast<npy_intp>(h->dipole_shape[0]), static_cast<npy_intp>(h->dipole_shape[1])},
        "invalid h2order dipole shape"));
    auto d = VORN_TRY(bind::DictBuilder::create());
    VORN_TRY(d.set("coordinate", VORN_TRY(bind::vector_to_array(std::move(h->coordinate)))));
    VORN_TRY(d.set("order", VORN_TRY(bind::vector_to_array(std::move(h->order)))));
    VORN_TRY(d.set("dipole", std::move(dipole)));
    VORN_TRY(d.set("counts", VORN_TRY(bind::vector_to_array(std::move(h->counts)))));
    // The axis is reported as a letter taken from the output, not from the text the caller passed.
    VORN_TRY(d.set_value("axis", axis_letter(h->axis)));
    // The two bound values are copied into a fresh two-element float array.
    VORN_TRY(d.set("bounds", VORN_TRY(bind::vector_to_array(std::vector<float>{h->bounds[0], h->bounds[1]}))));
    VORN_TRY(d.set_value("slice_width", h->slice_width));
    VORN_TRY(d.set_value("n_frames", h->n_frames));
    VORN_TRY(d.set_value("used_box", h->used_box));
    VORN_TRY(d.set_value("length_scale", h->length_scale));
    VORN_TRY(d.set_value("dipole_unit", h->dipole_unit));
    return d.finish();
  }
};
VORN_PY_REGISTER_CLASS(PyH2OrderPlanClass)

struct PyHydOrderPlanClass : pf::PlanClass<PyHydOrderPlanClass, HydOrderPlan, pf::RunForm::FrameList> {
  // A tetrahedral order grid plan. Its output carries three voxel grids, per-axis bin centres and
  // two stacks of interface maps.
  static constexpr const char* name = "PyHydOrderPlan";
  static constexpr const char* signature =
      "(selection, axis=\"z\", bin=1.0, tblock=1, sgang1=None, sgang2=None, length_scale=None)";
  static const auto& params() {
    static const bind::Params p{bind::Required<Ref<PySelectionClass>>{"selection"},
                                bind::Default<std::string>{"axis", "z"}, bind::Default<double>{"bin", 1.0},
                                bind::Default<uint64_t>{"tblock", 1}, bind::DefaultNone<double>{"sgang1"},
                                bind::DefaultNone<double>{"sgang2"}, bind::DefaultNone<double>{"length_scale"}};
    return p;
  }
  static bind::PyResult<Value> create(Ref<PySelectionClass>& sel, std::string& axis, double& bin, uint64_t& tblock,
                                      std::optional<double>& sgang1, std::optional<double>& sgang2,
                                      std::optional<double>& length_scale) {
    // The axis is parsed before the plan exists, so invalid text fails with no partial plan.
    const int a = VORN_TRY(pf::parse_axis(axis));
    HydOrderPlan plan;
    // The two angle arguments are passed through as optionals, so an omitted one stays empty in
    // the plan.
    plan.sgang1 = sgang1;
    plan.sgang2 = sgang2;
    plan.selection = pf::selection_of(sel);
    plan.axis = static_cast<std::size_t>(a);
    plan.bin = bin;
    // tblock defaults to 1 in params and is cast to size_t unchanged, with no range check here.
    plan.tblock = static_cast<std::size_t>(tblock);
    plan.length_scale = length_scale.value_or(1.0);
    return make(std::move(plan));
  }
  static bind::PyResult<bind::PyRef> convert(pf::PlanOutput&& out, HydOrderPlan&) {
    auto* h = out.get_if<HydOrderOutput>();
    if (h == nullptr) return pf::unexpected_output();
    const auto [nx, ny, nz] = h->dims;
    // Each grid must hold nx x ny x nz values, for example 10 x 10 x 5 = 500. It becomes a 3D
    // array of shape (nx, ny, nz) in the buffer's order. A size mismatch gives an option error.
    const auto grid = [&](auto&& v, const char* message) -> bind::PyResult<bind::PyRef> {
      std::size_t n = 0;
      if (__builtin_mul_overflow(nx * ny, nz, &n) || n != v.size()) return pf::option_error(message);
      return bind::vector_to_array(std::move(v),
                                   {static_cast<npy_intp>(nx), static_cast<npy_intp>(ny), static_cast<npy_intp>(nz)},
                                   message);
    };
    // The sg, sk and count grids all pass the same shape check. Each is moved out of the output,
    // so those vectors are empty afterwards.
    bind::PyRef sg = VORN_TRY(grid(std::move(h->sg_grid), "invalid hydorder sg grid shape"));
    bind::PyRef sk = VORN_TRY(grid(std::move(h->sk_grid), "invalid hydorder sk grid shape"));
    bind::PyRef counts = VORN_TRY(grid(std::move(h->counts), "invalid hydorder count grid shape"));
    std::vector<float> bounds;
    // Each axis contributes its lower and upper bound in turn. The six floats are then shaped as 3
    // rows by 2 columns.
    for (const auto& b : h->bounds) bounds.insert(bounds.end(), {b[0], b[1]});
    bind::PyRef bounds_arr = VORN_TRY(bind::vector_to_array(std::move(bounds), {3, 2}));
    const auto [na, nb] = h->interface_shape;
    // Each interface stack must hold interface_blocks x na x nb values, for example 4 x 20 x 30 =
    // 2400. It is shaped (blocks, na, nb) with the block index first.
    const auto iface = [&](std::vector<float>&& v, const char* message) -> bind::PyResult<bind::PyRef> {
      std::size_t n = 0;
      if (__builtin_mul_overflow(na * nb, static_cast<std::size_t>(h->interface_blocks), &n) || n != v.size())
        return pf::option_error(message);
      return bind::vector_to_array(
          std::move(v), {static_cast<npy_intp>(h->interface_blocks), static_cast<npy_intp>(na), static_cast<npy_intp>(nb)},
          message);
    };
    bind::PyRef lower = VORN_TRY(iface(std::move(h->interface_lower), "invalid hydorder lower interface shape"));
    bind::PyRef upper = VORN_TRY(iface(std::move(h->interface_upper), "invalid hydorder upper interface shape"));
    // The centre of bin i on axis k is (i + 0.5) x bin_width + the lower bound. With a width of
    // 1.0 and a lower bound of -5 this gives -4.5, -3.5 and so on. One bin width serves all three
    // axes.
    std::array<std::vector<float>, 3> centres;
    for (std::size_t k = 0; k < 3; ++k)
      for (std::size_t i = 0; i < h->dims[k]; ++i)
        centres[k].push_back((static_cast<float>(i) + 0.5f) * h->bin_width + h->bounds[k][0]);
    auto d = VORN_TRY(bind::DictBuilder::create());
    VORN_TRY(d.set_value("sg_mean", h->sg_mean));
    VORN_TRY(d.set_value("sk_mean", h->sk_mean));
    VORN_TRY(d.set("sg_grid", std::move(sg)));
    VORN_TRY(d.set("sk_grid", std::move(sk)));
    VORN_TRY(d.set("counts", std::move(counts)));
    VORN_TRY(d.set("x", VORN_TRY(bind::vector_to_array(std::move(centres[0])))));
    VORN_TRY(d.set("y", VORN_TRY(bind::vector_to_array(std::move(centres[1])))));
    VORN_TRY(d.set("z", VORN_TRY(bind::vector_to_array(std::move(centres[2])))));
    // dims goes out as a Python list, not an array.
    VORN_TRY(d.set("dims", VORN_TRY(bind::to_py_list(std::vector<std::size_t>{nx, ny, nz}))));
    VORN_TRY(d.set("bounds", std::move(bounds_arr)));
    VORN_TRY(d.set_value("bin_width", h->bin_width));
    VORN_TRY(d.set_value("axis", axis_letter(h->axis)));
    // The two in-plane axes are reported as letters, in the order the output stores them.
    VORN_TRY(d.set("plane_axes", VORN_TRY(bind::to_py_list(std::vector<std::string>{
                                     axis_letter(h->plane_axes[0]), axis_letter(h->plane_axes[1])}))));
    VORN_TRY(d.set_value("n_frames", h->n_frames));
    VORN_TRY(d.set_value("used_box", h->used_box));
    VORN_TRY(d.set_value("length_scale", h->length_scale));
    VORN_TRY(d.set("interface_lower", std::move(lower)));
    VORN_TRY(d.set("interface_upper", std::move(upper)));
    VORN_TRY(d.set_value("interface_blocks", h->interface_blocks));
    // The key is always present: it holds the threshold when the output has one and None
    // otherwise.
    if (h->interface_threshold) VORN_TRY(d.set_value("interface_threshold", *h->interface_threshold));
    else VORN_TRY(d.set("interface_threshold", VORN_TRY(bind::none())));
    VORN_TRY(d.set_value("block_size", h->block_size));
    return d.finish();
  }
};
VORN_PY_REGISTER_CLASS(PyHydOrderPlanClass)

}  // namespace vorn_py::plans
