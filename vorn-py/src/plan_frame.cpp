/*
 * Runs an analysis plan over a trajectory and turns its output into Python values. run_road
 * settles the chunk size from the caller's value and the class's ChunkHint, and resolves any
 * frame-index list against the reader. It then builds an executor on a clone of the system with
 * the device and chunk size, and dispatches on the reader's concrete type. Engine errors become
 * Python exceptions through to_py_err. The converters check that the output holds the expected
 * variant and that rows x cols matches the buffer before building arrays, tuples or dicts. The
 * parsers map option strings to engine values or raise.
 */
#include "vorn-py/src/plan_frame.hpp"

#include <algorithm>
#include <limits>

#include "support/src/text.hpp"
#include "zodi-engine/src/executor/executor.hpp"
#include "zodi-engine/src/executor/frames.hpp"

namespace vorn_py::plan_frame {

using zodi_engine::executor::Executor;

// The count is always set and use_count always true. The probe is a full copy of the selection's
// indices, so it is made only when with_probe asks for it.
ChunkHint ChunkHint::of_selection(const zodi_core::Selection& sel, bool with_probe) {
  ChunkHint h;
  h.use_count = true;
  h.count = sel.size();
  if (with_probe) h.probe = std::vector<uint32_t>(sel.span().begin(), sel.span().end());
  return h;
}

// " CUDA:1 " passes after trimming and lowering, and so does "cudax", since only the first four
// bytes are compared.
bool is_cuda_device_text(std::string_view device) {
  const std::string lower = vorn_support::to_ascii_lower(vorn_support::trim(device));
  return lower.size() >= 4 && lower.compare(0, 4, "cuda") == 0;
}

bind::PyResult<PlanOutput> run_road(zodi_engine::executor::Plan& plan, AnyZodiReader& reader,
                                    const zodi_core::System& system, std::optional<uint64_t> chunk_frames,
                                    const std::string& device, const std::optional<std::vector<int64_t>>* frame_indices,
                                    const ChunkHint& hint) {
  // The span views the storage inside hint.probe, so hint must stay alive until
  // resolve_chunk_frames returns. With no probe in the hint, probe stays nullopt.
  std::optional<std::span<const uint32_t>> probe;
  if (hint.probe) probe = std::span<const uint32_t>(*hint.probe);
  // The chunk is computed before the frame list because resolve_frame_indices takes it as an
  // argument.
  const std::size_t chunk =
      VORN_TRY(resolve_chunk_frames(reader, chunk_frames, hint.use_count, hint.count, probe));

  // frame_indices is null for the whole-run form and holds nullopt when the caller passed None.
  // Both cases run every frame through run_plan.
  const bool listed = frame_indices != nullptr && frame_indices->has_value();
  std::vector<uint64_t> frames;
  if (listed) {
    // Negative indices count from the end of what is left to read: the
    // remaining frames are counted and the reader is brought back to where it
    // stood, so negative and non-negative indices count from one place.
    auto resolved = visit_reader(reader, [&](auto& r) {
      // The reset callback works on the outer AnyZodiReader, not the visited r, so the rewind goes
      // through the same reset_zodi path whatever the reader kind.
      return zodi_engine::executor::resolve_frame_indices(r, **frame_indices, chunk,
                                                          [&]() { return reset_zodi(reader); });
    });
    if (!resolved.ok()) return to_py_err(std::move(resolved).error());
    frames = std::move(resolved).value();
  }

  // Pre-set to an error so result has a value before the block assigns it. Every path through the
  // block either returns or overwrites it.
  zodi_core::ZResult<PlanOutput> result = vorn_support::Err(zodi_core::ZodiError::Invalid("plan not run"));
  {
    // The executor lives only in this block, so it is destroyed before the result is examined or
    // returned. It works on its own clone of the system, not on the shared one.
    Executor executor(system.clone());
    // A bad device text returns here, before chunk setup or any frame is read.
    auto dev = executor.set_device_spec(device);
    if (!dev.ok()) return to_py_err(std::move(dev).error());
    executor.with_chunk_frames(chunk);
    result = visit_reader(reader, [&](auto& r) -> zodi_core::ZResult<PlanOutput> {
      // The listed form runs only the resolved frames; otherwise the whole reader is run.
      if (listed) return executor.run_plan_on_selected_frames(plan, r, frames);
      return executor.run_plan(plan, r);
    });
  }
  if (!result.ok()) return to_py_err(std::move(result).error());
  return std::move(result).value();
}

// Shared by every converter when the PlanOutput variant is not the one it expects.
bind::PyErr unexpected_output() { return bind::raise(PyExc_RuntimeError, "unexpected output"); }

bind::PyErr option_error(std::string_view text) { return bind::raise(PyExc_RuntimeError, text); }

// The output is consumed: its values are moved into the array and the rest of out is left to the
// caller.
bind::PyResult<bind::PyRef> series_to_py(PlanOutput&& out) {
  auto* s = out.get_if<PlanOutput::Series>();
  if (s == nullptr) return unexpected_output();
  return bind::vector_to_array(std::move(s->values));
}

bind::PyResult<bind::PyRef> matrix_output_to_py(PlanOutput&& out) {
  auto* m = out.get_if<PlanOutput::Matrix>();
  if (m == nullptr) return unexpected_output();
  return matrix_to_py(std::move(m->data), m->rows, m->cols);
}

bind::PyResult<bind::PyRef> timeseries_output_to_py(PlanOutput&& out) {
  auto* ts = out.get_if<PlanOutput::TimeSeries>();
  if (ts == nullptr) return unexpected_output();
  return timeseries_to_py(std::move(ts->time), std::move(ts->data), ts->rows, ts->cols);
}

namespace {

// rows x cols when it fits; nullopt on overflow.
std::optional<std::size_t> product(std::size_t rows, std::size_t cols) {
  // Dividing instead of multiplying detects overflow: with rows = 2, any cols above max/2 is
  // rejected. rows = 0 skips the division and yields 0.
  if (rows != 0 && cols > std::numeric_limits<std::size_t>::max() / rows) return std::nullopt;
  return rows * cols;
}

bool representable(std::size_t rows, std::size_t cols) {
  // npy_intp is signed, so a size_t above its maximum would turn negative in the cast below.
  constexpr auto kMax = static_cast<std::size_t>(std::numeric_limits<npy_intp>::max());
  return rows <= kMax && cols <= kMax;
}

}  // namespace

bind::PyResult<bind::PyRef> matrix_to_py(std::vector<float>&& data, std::size_t rows, std::size_t cols) {
  const auto n = product(rows, cols);
  // The length must equal rows x cols exactly, so rows 3 and cols 4 need 12 floats. On mismatch
  // the buffer is released at once by swapping with an empty vector.
  if (!n || *n != data.size()) {
    std::vector<float>().swap(data);
    return bind::raise(PyExc_RuntimeError, "matrix shape mismatch");
  }
  // Checked after the length match. The cast on the next line relies on this check.
  if (!representable(rows, cols)) return bind::raise(PyExc_RuntimeError, "invalid matrix shape");
  const npy_intp shape[2] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(cols)};
  return bind::vector_to_array(std::move(data), std::span<const npy_intp>(shape, 2), {}, "invalid matrix shape");
}

bind::PyResult<bind::PyRef> timeseries_to_py(std::vector<float>&& time, std::vector<float>&& data, std::size_t rows,
                                             std::size_t cols) {
  const auto n = product(rows, cols);
  // Only data is checked against the shape; time is converted as a 1-D array of whatever length it
  // has.
  if (!n || *n != data.size()) {
    std::vector<float>().swap(time);
    std::vector<float>().swap(data);
    return bind::raise(PyExc_RuntimeError, "timeseries shape mismatch");
  }
  // time is converted before the shape test, so an unrepresentable shape raises after this array
  // already exists.
  bind::PyRef t = VORN_TRY(bind::vector_to_array(std::move(time)));
  if (!representable(rows, cols)) return bind::raise(PyExc_RuntimeError, "invalid timeseries shape");
  const npy_intp shape[2] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(cols)};
  bind::PyRef d = VORN_TRY(
      bind::vector_to_array(std::move(data), std::span<const npy_intp>(shape, 2), {}, "invalid timeseries shape"));
  // Python receives (time, data) in that order.
  return bind::make_tuple({&t, &d});
}

bind::PyResult<bind::PyRef> grid_to_py(GridOutput&& grid) {
  auto dict = VORN_TRY(bind::DictBuilder::create());
  // Copied into size_t so to_py_list gets a plain vector, whatever container type dims is. Each
  // set that fails returns at once, and the partly built dict is dropped.
  std::vector<std::size_t> dims(grid.dims.begin(), grid.dims.end());
  VORN_TRY(dict.set("dims", VORN_TRY(bind::to_py_list(dims))));
  VORN_TRY(dict.set("mean", VORN_TRY(bind::vector_to_array(std::move(grid.mean)))));
  VORN_TRY(dict.set("std", VORN_TRY(bind::vector_to_array(std::move(grid.std)))));
  VORN_TRY(dict.set("first", VORN_TRY(bind::vector_to_array(std::move(grid.first)))));
  VORN_TRY(dict.set("last", VORN_TRY(bind::vector_to_array(std::move(grid.last)))));
  VORN_TRY(dict.set("min", VORN_TRY(bind::vector_to_array(std::move(grid.min)))));
  VORN_TRY(dict.set("max", VORN_TRY(bind::vector_to_array(std::move(grid.max)))));
  return dict.finish();
}

bind::PyResult<bind::PyRef> pca_to_py(PcaOutput&& pca) {
  auto dict = VORN_TRY(bind::DictBuilder::create());
  VORN_TRY(dict.set("eigenvalues", VORN_TRY(bind::vector_to_array(std::move(pca.eigenvalues)))));
  // eigenvalues are stored before the eigenvector shape is checked. eigenvectors must hold exactly
  // rows x cols values.
  const auto n = product(pca.rows, pca.cols);
  if (!n || *n != pca.eigenvectors.size() || !representable(pca.rows, pca.cols))
    return bind::raise(PyExc_RuntimeError, "invalid pca eigenvector shape");
  const npy_intp shape[2] = {static_cast<npy_intp>(pca.rows), static_cast<npy_intp>(pca.cols)};
  VORN_TRY(dict.set("eigenvectors", VORN_TRY(bind::vector_to_array(std::move(pca.eigenvectors),
                                                                    std::span<const npy_intp>(shape, 2), {},
                                                                    "invalid pca eigenvector shape"))));
  return dict.finish();
}

bind::PyResult<int> parse_axis(std::string_view text) {
  // " Y " gives 1. Unlike the other parsers here, input is trimmed and case-folded, and failure
  // raises ValueError.
  const std::string t = vorn_support::to_ascii_lower(vorn_support::trim(text));
  if (t == "x") return 0;
  if (t == "y") return 1;
  if (t == "z") return 2;
  return bind::raise(PyExc_ValueError, "axis must be one of x, y, or z");
}

bind::PyResult<LagMode> parse_lag_mode(std::string_view text) {
  // Exact, case-sensitive match with no trimming; " fft" or "FFT" raises RuntimeError.
  if (text == "auto") return LagMode::Auto;
  if (text == "multi_tau" || text == "multi-tau") return LagMode::MultiTau;
  if (text == "ring") return LagMode::Ring;
  if (text == "fft") return LagMode::Fft;
  return bind::raise(PyExc_RuntimeError, "lag_mode must be 'auto', 'multi_tau', 'ring', or 'fft'");
}

bind::PyResult<zodi_engine::plans::analysis::grouping::GroupBy> parse_group_by(std::string_view text) {
  auto r = zodi_engine::plans::analysis::grouping::GroupBy::parse(text);
  // Parse failures keep the engine's own error, converted by to_py_err.
  if (!r.ok()) return to_py_err(std::move(r).error());
  return *r;
}

bind::PyResult<bool> parse_reference(std::string_view text) {
  // false selects the topology as reference and true selects frame 0. Matching is exact, so
  // "Topology" fails.
  if (text == "topology") return false;
  if (text == "frame0") return true;
  return option_error("reference must be 'topology' or 'frame0'");
}

bind::PyResult<bool> parse_pbc(std::string_view text) {
  // Exact match; false means no periodic boundary handling.
  if (text == "none") return false;
  if (text == "orthorhombic") return true;
  return option_error("pbc must be 'orthorhombic' or 'none'");
}

}  // namespace vorn_py::plan_frame
