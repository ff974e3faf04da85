// Grid inhomogeneous solvation theory: PyGistGridPlan (water counts and
// orientation histograms per voxel), PyGistDirectPlan (the same with direct
// solute-water and water-water energies per voxel and per-frame records) and
// the module function gist_apply_pme_scaling.
//
// Grids come back as arrays of shape (nx, ny, nz) whose element [a, b, c]
// is the voxel with x index a, y index b and z index c. Voxel (cell) numbers
// in per-frame records are flat x-fastest numbers a + nx (b + ny c), which
// is the position of [a, b, c] when such an array is read in column-major
// order; gist_apply_pme_scaling numbers the cells of any grid that way.
#include <array>
#include <cstdint>
#include <optional>
#include <tuple>
#include <vector>

#include "vorn-py/src/binding/registry.hpp"
#include "vorn-py/src/plan_frame.hpp"
#include "zodi-engine/src/plans/analysis/gist/direct_plan.hpp"
#include "zodi-engine/src/plans/analysis/gist/grid.hpp"
#include "zodi-engine/src/plans/analysis/gist/scaling.hpp"

namespace vorn_py::plans {

namespace pf = plan_frame;
namespace gist = zodi_engine::plans::analysis::gist;
using bind::Ref;
using gist::GistDirectPlan;
using gist::GistGridPlan;
using IndexList = std::vector<uint32_t>;
using ExceptionTuple = std::tuple<uint32_t, uint32_t, double, double, double>;

namespace {

// None stays an empty optional, not an empty list, so callers skip set_indices and keep the plan's
// default frames. A single negative entry rejects the whole list; for example, [0, 5, -1] fails.
// Other values keep their order and any duplicates.
bind::PyResult<std::optional<std::vector<uint64_t>>> frame_list(const std::optional<std::vector<int64_t>>& list) {
  if (!list) return std::optional<std::vector<uint64_t>>{};
  std::vector<uint64_t> out;
  out.reserve(list->size());
  for (const int64_t v : *list) {
    if (v < 0) return pf::option_error("gist frame_indices must be non-negative");
    out.push_back(static_cast<uint64_t>(v));
  }
  return std::optional<std::vector<uint64_t>>(std::move(out));
}

// Per-voxel values (x fastest, `per_voxel` values each) as an array of shape
// (nx, ny, nz[, per_voxel]) with [a, b, c] the voxel (a, b, c).
template <class T, class Get>
bind::PyResult<bind::PyRef> voxel_array(const gist::Dims& dims, std::size_t per_voxel, bool trailing, Get&& get) {
  // dims holds the voxel counts along x, y and z.
  const auto [nx, ny, nz] = dims;
  // The buffer has nx*ny*nz*per_voxel slots. Without a trailing axis, per_voxel must be 1 for the
  // buffer to match the three-axis shape.
  std::vector<T> out(nx * ny * nz * per_voxel);
  std::size_t k = 0;
  // The loops run with a outermost and j innermost, so writes follow the row-major order of shape
  // (nx, ny, nz[, per_voxel]). get is read at the flat x-fastest number. For example, with dims
  // (2, 3, 4), voxel (1, 0, 0) is written at k = 12 but read at flat number 1.
  for (std::size_t a = 0; a < nx; ++a)
    for (std::size_t b = 0; b < ny; ++b)
      for (std::size_t c = 0; c < nz; ++c)
        for (std::size_t j = 0; j < per_voxel; ++j) out[k++] = static_cast<T>(get(a + nx * (b + ny * c), j));
  std::vector<npy_intp> shape{static_cast<npy_intp>(nx), static_cast<npy_intp>(ny), static_cast<npy_intp>(nz)};
  // The trailing axis is dropped for single-value grids such as counts and energies.
  if (trailing) shape.push_back(static_cast<npy_intp>(per_voxel));
  return bind::vector_to_array(std::move(out), std::span<const npy_intp>(shape));
}

// (counts, orientation) out of the plan's matrix, or `shape_error`.
bind::PyResult<std::pair<bind::PyRef, bind::PyRef>> split_matrix(pf::PlanOutput&& out, const gist::Dims& dims,
                                                                  std::size_t bins, const char* shape_error) {
  auto* m = out.get_if<pf::PlanOutput::Matrix>();
  if (m == nullptr) return pf::unexpected_output();
  // The expected matrix has one row per voxel and bins + 1 columns: column 0 is the water count
  // and columns 1..bins are the orientation histogram. With 12 bins there are 13 columns.
  const std::size_t n = dims[0] * dims[1] * dims[2];
  // All three sizes are checked before the lambdas below index data. This prevents those reads
  // from going past the end of a short matrix.
  if (m->rows != n || m->cols != bins + 1 || m->data.size() != n * (bins + 1)) return pf::option_error(shape_error);
  const auto& data = m->data;
  const std::size_t cols = bins + 1;
  bind::PyRef counts =
      VORN_TRY(voxel_array<float>(dims, 1, false, [&](std::size_t v, std::size_t) { return data[v * cols]; }));
  bind::PyRef orient = VORN_TRY(
      voxel_array<float>(dims, bins, true, [&](std::size_t v, std::size_t j) { return data[v * cols + 1 + j]; }));
  return std::pair{std::move(counts), std::move(orient)};
}

// Converts the three origin components in order. The first failed conversion returns its error.
bind::PyResult<bind::PyRef> origin_tuple(const gist::Vec3d& o) {
  bind::PyRef x = VORN_TRY(bind::to_py(o[0]));
  bind::PyRef y = VORN_TRY(bind::to_py(o[1]));
  bind::PyRef z = VORN_TRY(bind::to_py(o[2]));
  return bind::make_tuple({&x, &y, &z});
}

}  // namespace

// The grid-only GIST plan runs over the whole trajectory at once.
struct PyGistGridPlanClass : pf::PlanClass<PyGistGridPlanClass, GistGridPlan, pf::RunForm::Whole> {
  static constexpr const char* name = "PyGistGridPlan";
  static constexpr const char* signature =
      "(oxygen_indices, hydrogen1_indices, hydrogen2_indices, orientation_valid, solute_selection, spacing, "
      "orientation_bins=12, length_scale=1.0, padding=0.5, origin=None, dims=None, frame_indices=None, "
      "max_frames=None)";
  static const auto& params() {
    // frame_indices is read as signed integers so that negatives reach frame_list and get its
    // specific message. origin and dims are fixed-length triples.
    static const bind::Params p{bind::Required<IndexList>{"oxygen_indices"},
                                bind::Required<IndexList>{"hydrogen1_indices"},
                                bind::Required<IndexList>{"hydrogen2_indices"},
                                bind::Required<std::vector<bool>>{"orientation_valid"},
                                bind::Required<Ref<PySelectionClass>>{"solute_selection"},
                                bind::Required<double>{"spacing"},
                                bind::Default<uint64_t>{"orientation_bins", 12},
                                bind::Default<double>{"length_scale", 1.0},
                                bind::Default<double>{"padding", 0.5},
                                bind::DefaultNone<std::array<double, 3>>{"origin"},
                                bind::DefaultNone<std::array<uint64_t, 3>>{"dims"},
                                bind::DefaultNone<std::vector<int64_t>>{"frame_indices"},
                                bind::DefaultNone<uint64_t>{"max_frames"}};
    return p;
  }
  static bind::PyResult<Value> create(IndexList& oxygen, IndexList& h1, IndexList& h2, std::vector<bool>& valid,
                                      Ref<PySelectionClass>& solute, double& spacing, uint64_t& bins,
                                      double& length_scale, double& padding, std::optional<std::array<double, 3>>& origin,
                                      std::optional<std::array<uint64_t, 3>>& dims,
                                      std::optional<std::vector<int64_t>>& frame_indices,
                                      std::optional<uint64_t>& max_frames) {
    // An explicit grid needs both origin and dims. Giving only one is refused rather than filling
    // the other in.
    if (origin.has_value() != dims.has_value())
      return pf::option_error("gist grid requires both origin+dims or neither");
    // With origin and dims, make builds the exact grid and padding is not used. Otherwise
    // make_auto chooses the grid from spacing and padding.
    auto built = origin ? GistGridPlan::make(std::move(oxygen), std::move(h1), std::move(h2), std::move(valid),
                                             pf::selection_of(solute), spacing, *origin,
                                             {static_cast<std::size_t>((*dims)[0]), static_cast<std::size_t>((*dims)[1]),
                                              static_cast<std::size_t>((*dims)[2])},
                                             static_cast<std::size_t>(bins))
                        : GistGridPlan::make_auto(std::move(oxygen), std::move(h1), std::move(h2), std::move(valid),
                                                  pf::selection_of(solute), spacing, padding,
                                                  static_cast<std::size_t>(bins));
    // A failed grid build becomes the Python error, and the moved-from index lists are not used
    // again.
    if (!built.ok()) return to_py_err(std::move(built).error());
    GistGridPlan plan = std::move(built).value();
    // length_scale is set after building, so make and make_auto never receive it.
    plan.length_scale = length_scale;
    // max_frames is written only when given, so the plan's own default stays otherwise.
    if (max_frames) plan.frames.max_frames = static_cast<std::size_t>(*max_frames);
    // A negative frame index aborts creation here, after the grid has already been built.
    auto list = VORN_TRY(frame_list(frame_indices));
    if (list) plan.frames.set_indices(std::move(list));
    return make(std::move(plan));
  }
  static bind::PyResult<bind::PyRef> convert(pf::PlanOutput&& out, GistGridPlan& plan) {
    // Dimensions and bin count are read from the plan rather than from the arguments. This matters
    // for make_auto, where the plan chose the grid itself.
    auto [counts, orient] =
        VORN_TRY(split_matrix(std::move(out), plan.grid.dims, plan.orientation_bins, "gist grid output shape mismatch"));
    // The returned origin is the plan's grid origin, so callers of the automatic grid learn where
    // it was placed.
    bind::PyRef origin = VORN_TRY(origin_tuple(plan.grid.origin));
    bind::PyRef frames = VORN_TRY(bind::to_py(plan.frames.frames_processed));
    // The result tuple is (counts, orientation, origin, frames_processed).
    return bind::make_tuple({&counts, &orient, &origin, &frames});
  }
};
VORN_PY_REGISTER_CLASS(PyGistGridPlanClass)

struct PyGistDirectPlanClass : pf::PlanClass<PyGistDirectPlanClass, GistDirectPlan, pf::RunForm::Whole> {
  static constexpr const char* name = "PyGistDirectPlan";
  static constexpr const char* signature =
      "(oxygen_indices, hydrogen1_indices, hydrogen2_indices, orientation_valid, water_offsets, water_atoms, "
      "solute_indices, charges, sigmas, epsilons, exceptions, spacing, cutoff, periodic, orientation_bins=12, "
      "length_scale=1.0, padding=0.5, frame_indices=None, max_frames=None, record_frame_energies=False, "
      "record_pme_frame_totals=False)";
  static const auto& params() {
    // The table has 21 entries in the same order as create's parameters. There is no origin or
    // dims, because this plan always sizes its grid automatically.
    static const bind::Params p{bind::Required<IndexList>{"oxygen_indices"},
                                bind::Required<IndexList>{"hydrogen1_indices"},
                                bind::Required<IndexList>{"hydrogen2_indices"},
                                bind::Required<std::vector<bool>>{"orientation_valid"},
                                bind::Required<IndexList>{"water_offsets"},
                                bind::Required<IndexList>{"water_atoms"},
                                bind::Required<IndexList>{"solute_indices"},
                                bind::Required<std::vector<double>>{"charges"},
                                bind::Required<std::vector<double>>{"sigmas"},
                                bind::Required<std::vector<double>>{"epsilons"},
                                bind::Required<std::vector<ExceptionTuple>>{"exceptions"},
                                bind::Required<double>{"spacing"},
                                bind::Required<double>{"cutoff"},
                                bind::Required<bool>{"periodic"},
                                bind::Default<uint64_t>{"orientation_bins", 12},
                                bind::Default<double>{"length_scale", 1.0},
                                bind::Default<double>{"padding", 0.5},
                                bind::DefaultNone<std::vector<int64_t>>{"frame_indices"},
                                bind::DefaultNone<uint64_t>{"max_frames"},
                                bind::Default<bool>{"record_frame_energies", false},
                                bind::Default<bool>{"record_pme_frame_totals", false}};
    return p;
  }
  static bind::PyResult<Value> create(IndexList& oxygen, IndexList& h1, IndexList& h2, std::vector<bool>& valid,
                                      IndexList& offsets, IndexList& atoms, IndexList& solute,
                                      std::vector<double>& charges, std::vector<double>& sigmas,
                                      std::vector<double>& epsilons, std::vector<ExceptionTuple>& exceptions,
                                      double& spacing, double& cutoff, bool& periodic, uint64_t& bins,
                                      double& length_scale, double& padding,
                                      std::optional<std::vector<int64_t>>& frame_indices,
                                      std::optional<uint64_t>& max_frames, bool& record_frames, bool& record_pme) {
    // Each exception tuple is copied field by field, in tuple order, into an ExceptionRecord
    // before the build.
    std::vector<gist::ExceptionRecord> records;
    records.reserve(exceptions.size());
    for (const auto& [i, j, q, s, e] : exceptions) records.push_back({i, j, q, s, e});
    // The grid is always automatic here. Note that the engine's argument order differs from the
    // Python order: offsets, spacing, padding and cutoff come before atoms.
    auto built = GistDirectPlan::make_auto(std::move(oxygen), std::move(h1), std::move(h2), std::move(valid), offsets,
                                           spacing, padding, cutoff, std::move(atoms), std::move(solute),
                                           std::move(charges), std::move(sigmas), std::move(epsilons), records,
                                           static_cast<std::size_t>(bins), periodic);
    if (!built.ok()) return to_py_err(std::move(built).error());
    GistDirectPlan plan = std::move(built).value();
    // length_scale() is used as an assignable accessor, unlike the plain field on the grid plan.
    plan.length_scale() = length_scale;
    plan.record_frame_energies = record_frames;
    plan.record_pme_frame_totals = record_pme;
    // As in the grid plan, max_frames and frame indices are applied only when given, after a
    // successful build.
    if (max_frames) plan.frames.max_frames = static_cast<std::size_t>(*max_frames);
    auto list = VORN_TRY(frame_list(frame_indices));
    if (list) plan.frames.set_indices(std::move(list));
    return make(std::move(plan));
  }
  static bind::PyResult<bind::PyRef> convert(pf::PlanOutput&& out, GistDirectPlan& plan) {
    // Counts and orientation are split exactly as in the grid plan. Then the two per-voxel energy
    // grids are added.
    const auto& dims = plan.grid.dims;
    auto [counts, orient] =
        VORN_TRY(split_matrix(std::move(out), dims, plan.orientation_bins, "gist direct output shape mismatch"));
    // Both direct energy vectors must hold one value per voxel before voxel_array indexes them by
    // flat voxel number.
    if (plan.energy_sw_direct.size() != plan.grid.voxels() || plan.energy_ww_direct.size() != plan.grid.voxels())
      return pf::option_error("gist direct output shape mismatch");
    bind::PyRef esw = VORN_TRY(
        voxel_array<double>(dims, 1, false, [&](std::size_t v, std::size_t) { return plan.energy_sw_direct[v]; }));
    bind::PyRef eww = VORN_TRY(
        voxel_array<double>(dims, 1, false, [&](std::size_t v, std::size_t) { return plan.energy_ww_direct[v]; }));
    bind::PyRef origin = VORN_TRY(origin_tuple(plan.grid.origin));
    bind::PyRef frames = VORN_TRY(bind::to_py(plan.frames.frames_processed));
    bind::PyRef sw_total = VORN_TRY(bind::to_py(plan.direct_sw_total));
    bind::PyRef ww_total = VORN_TRY(bind::to_py(plan.direct_ww_total));
    // Each per-frame series is copied into a new vector before conversion, so the plan's own
    // vectors are left unchanged.
    const auto copy = [](const auto& v) { return bind::vector_to_array(std::vector(v)); };
    bind::PyRef sw_frame = VORN_TRY(copy(plan.direct_sw_frame));
    bind::PyRef ww_frame = VORN_TRY(copy(plan.direct_ww_frame));
    // Frame offsets are widened element by element to uint64_t.
    bind::PyRef offsets =
        VORN_TRY(bind::vector_to_array(std::vector<uint64_t>(plan.frame_offsets.begin(), plan.frame_offsets.end())));
    bind::PyRef cells = VORN_TRY(copy(plan.frame_cells));
    bind::PyRef fsw = VORN_TRY(copy(plan.frame_sw));
    bind::PyRef fww = VORN_TRY(copy(plan.frame_ww));
    bind::PyRef psw = VORN_TRY(copy(plan.pme_sw_frame));
    bind::PyRef pww = VORN_TRY(copy(plan.pme_ww_frame));
    // Sixteen outputs are returned. From sw_total onward they are the same values
    // gist_apply_pme_scaling takes, but pme_sw_frame and pme_ww_frame come last here and before
    // frame_offsets there.
    return bind::make_tuple({&counts, &orient, &esw, &eww, &origin, &frames, &sw_total, &ww_total, &sw_frame, &ww_frame,
                             &offsets, &cells, &fsw, &fww, &psw, &pww});
  }
};
VORN_PY_REGISTER_CLASS(PyGistDirectPlanClass)

// ---- gist_apply_pme_scaling ------------------------------------------------------

namespace {

using F64 = bind::ArrayView<double>;

// A grid's values in cell order (first axis fastest), and the matching
// row-major positions.
struct CellOrder {
  // The grid values listed in cell order.
  std::vector<double> values;
  // For each cell number, its position in a row-major array of the same shape.
  std::vector<std::size_t> row_major;
};

// Visits every element of an array of any rank like an odometer, with the first axis fastest.
// Values are read through a.stride and a.load, and the row-major position is optionally recorded.
// For example, with shape (2, 3) the visits are (0,0), (1,0), (0,1), (1,1), (0,2), (1,2), giving
// row_major 0, 3, 1, 4, 2, 5.
CellOrder read_cells(const F64& a, bool with_positions) {
  CellOrder out;
  const int nd = a.ndim();
  const std::size_t n = a.size();
  out.values.resize(n);
  if (with_positions) out.row_major.resize(n);
  // The current multi-index starts at all zeros.
  std::vector<npy_intp> idx(static_cast<std::size_t>(nd), 0);
  std::vector<std::size_t> c_stride(static_cast<std::size_t>(nd), 1);
  // Row-major element strides: the last axis has stride 1, and each earlier axis has the product
  // of the later dimensions. For shape (2, 3) this gives {3, 1}.
  for (int k = nd - 2; k >= 0; --k) c_stride[k] = c_stride[k + 1] * static_cast<std::size_t>(a.dim(k + 1));
  for (std::size_t c = 0; c < n; ++c) {
    npy_intp offset = 0;
    std::size_t pos = 0;
    for (int k = 0; k < nd; ++k) {
      // The memory offset and the row-major position are built from the same multi-index. They
      // differ only in which strides they use.
      offset += idx[k] * a.stride(k);
      pos += static_cast<std::size_t>(idx[k]) * c_stride[k];
    }
    out.values[c] = a.load(offset);
    if (with_positions) out.row_major[c] = pos;
    // Increments the first axis and carries into the next when it wraps. After the last element
    // every axis has wrapped back to 0.
    for (int k = 0; k < nd; ++k) {
      if (++idx[k] < a.dim(k)) break;
      idx[k] = 0;
    }
  }
  return out;
}

template <class T>
std::vector<T> read_1d(const bind::ArrayView<T>& a) {
  std::vector<T> v(a.size());
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = a(static_cast<npy_intp>(i));
  return v;
}

}  // namespace

// A module function rather than a class. It takes the direct-energy arrays and per-frame records,
// then returns the PME-scaled solute-water and water-water grids.
struct GistApplyPmeScaling {
  static constexpr const char* name = "gist_apply_pme_scaling";
  static constexpr const char* signature =
      "(energy_sw_direct, energy_ww_direct, direct_sw_total, direct_ww_total, direct_sw_frame, direct_ww_frame, "
      "pme_sw_frame, pme_ww_frame, frame_offsets, frame_cells, frame_sw, frame_ww)";
  static const auto& params() {
    static const bind::Params p{bind::Required<F64>{"energy_sw_direct"},
                                bind::Required<F64>{"energy_ww_direct"},
                                bind::Required<double>{"direct_sw_total"},
                                bind::Required<double>{"direct_ww_total"},
                                bind::Required<F64>{"direct_sw_frame"},
                                bind::Required<F64>{"direct_ww_frame"},
                                bind::Required<F64>{"pme_sw_frame"},
                                bind::Required<F64>{"pme_ww_frame"},
                                bind::Required<bind::ArrayView<uint64_t>>{"frame_offsets"},
                                bind::Required<bind::ArrayView<uint32_t>>{"frame_cells"},
                                bind::Required<F64>{"frame_sw"},
                                bind::Required<F64>{"frame_ww"}};
    return p;
  }
  static bind::PyResult<bind::PyRef> call(F64& esw, F64& eww, double& sw_total, double& ww_total, F64& dsw, F64& dww,
                                          F64& psw, F64& pww, bind::ArrayView<uint64_t>& offsets,
                                          bind::ArrayView<uint32_t>& cells, F64& fsw, F64& fww) {
    // The shapes must match in rank and in every dimension. This lets the row-major positions read
    // from energy_sw_direct also serve energy_ww_direct.
    const auto same_shape = esw.ndim() == eww.ndim() &&
                            std::equal(esw.shape().begin(), esw.shape().end(), eww.shape().begin());
    if (!same_shape) return pf::option_error("energy_sw_direct and energy_ww_direct must have identical shape");
    // The eight rank checks run in this order, and the first array that is not 1-D gives its
    // message.
    const std::pair<int, const char*> one_d[] = {
        {dsw.ndim(), "direct_sw_frame must be a 1D array"}, {dww.ndim(), "direct_ww_frame must be a 1D array"},
        {psw.ndim(), "pme_sw_frame must be a 1D array"},    {pww.ndim(), "pme_ww_frame must be a 1D array"},
        {offsets.ndim(), "frame_offsets must be a 1D array"}, {cells.ndim(), "frame_cells must be a 1D array"},
        {fsw.ndim(), "frame_sw must be a 1D array"},        {fww.ndim(), "frame_ww must be a 1D array"}};
    for (const auto& [nd, message] : one_d)
      if (nd != 1) return pf::option_error(message);
    // Only the first grid records positions; the second reuses them because the shapes are equal.
    const CellOrder sw = read_cells(esw, true);
    const CellOrder ww = read_cells(eww, false);
    const auto v_dsw = read_1d(dsw), v_dww = read_1d(dww), v_psw = read_1d(psw), v_pww = read_1d(pww);
    const auto v_off = read_1d(offsets);
    const auto v_cells = read_1d(cells);
    const auto v_fsw = read_1d(fsw), v_fww = read_1d(fww);
    // Grid values are passed in cell order (x fastest), which matches the cell numbers in
    // frame_cells.
    gist::PmeScalingInput in{sw.values, ww.values, sw_total, ww_total, v_dsw, v_dww, v_psw, v_pww,
                             v_off,     v_cells,   v_fsw,  v_fww};
    auto scaled = gist::apply_pme_scaling(in);
    // An engine error becomes an option error carrying the engine's detail text.
    if (!scaled.ok()) return pf::option_error(scaled.error().detail());
    const auto& [out_sw, out_ww] = *scaled;
    std::vector<double> grid_sw(out_sw.size()), grid_ww(out_ww.size());
    // Each cell-order result is written back to its row-major position, which undoes read_cells'
    // reordering. With shape (2, 3), result 1 goes to position 3.
    for (std::size_t c = 0; c < out_sw.size(); ++c) {
      grid_sw[sw.row_major[c]] = out_sw[c];
      grid_ww[sw.row_major[c]] = out_ww[c];
    }
    // Both outputs take energy_sw_direct's shape, which equals energy_ww_direct's.
    bind::PyRef a = VORN_TRY(bind::vector_to_array(std::move(grid_sw), esw.shape()));
    bind::PyRef b = VORN_TRY(bind::vector_to_array(std::move(grid_ww), esw.shape()));
    return bind::make_tuple({&a, &b});
  }
};
// Registered as a module-level function under gist_apply_pme_scaling.
VORN_PY_REGISTER_FUNCTION(GistApplyPmeScaling)

}  // namespace vorn_py::plans
