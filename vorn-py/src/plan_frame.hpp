#pragma once
// The frame every analysis class Py<Name>Plan shares: the object (the engine
// plan in a use cell), the constructor conventions, the whole `run` road
// (holds, chunk size, device, executor, reader dispatch, frame lists, error
// conversion) and the result converters.
//
// Declaring a class takes its descriptor and three functions:
//
//   struct PyRgPlanClass : plan_frame::PlanClass<PyRgPlanClass, rg::RgPlan, plan_frame::RunForm::FrameList> {
//     static constexpr const char* name = "PyRgPlan";
//     static constexpr const char* signature = "(selection, mass_weighted=None)";
//     static const auto& params() {
//       static const bind::Params p{bind::Required<bind::Ref<PySelectionClass>>{"selection"},
//                                   bind::DefaultNone<bool>{"mass_weighted"}};
//       return p;
//     }
//     static bind::PyResult<Value> create(bind::Ref<PySelectionClass>& sel, std::optional<bool>& mw) {
//       return make(rg::RgPlan(sel->selection, mw.value_or(false)));
//     }
//     // Optional: the chunk-size hint (asked only off a "cuda" device text).
//     // Optional: `static constexpr bool frame_count_hint = true;` writes the
//     // reader's frame-count hint into the plan's n_frames_hint before the run;
//     // `run_frame_count = true` writes the frame list's length instead when
//     // the run has one.
//     static plan_frame::ChunkHint hint(const rg::RgPlan& p) { ... }
//     static bind::PyResult<bind::PyRef> convert(PlanOutput&& out, rg::RgPlan&) {
//       return plan_frame::series_to_py(std::move(out));
//     }
//   };
//   VORN_PY_REGISTER_CLASS(PyRgPlanClass)
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorn-py/src/binding/define.hpp"
#include "vorn-py/src/core_classes.hpp"
#include "zodi-core/src/selection.hpp"
#include "zodi-engine/src/executor/plan.hpp"
#include "zodi-engine/src/executor/plan_output.hpp"
#include "zodi-engine/src/plans/analysis/group/grouping.hpp"

namespace vorn_py::plan_frame {

using zodi_engine::executor::GridOutput;
using zodi_engine::executor::PcaOutput;
using zodi_engine::executor::PlanOutput;

// ---- the object ------------------------------------------------------------

// What a plan object owns: its engine plan behind a use guard (boxed so the
// value can be moved into the Python object).
template <class P>
struct PlanObject {
  std::unique_ptr<bind::UseCell<P>> cell;
};

template <class P>
PlanObject<P> make_plan_object(P plan) {
  return PlanObject<P>{std::make_unique<bind::UseCell<P>>(std::move(plan))};
}

enum class RunForm { Whole, FrameList };

// What a class hands to the chunk-size selection besides chunk_frames.
struct ChunkHint {
  bool use_count = false;
  std::size_t count = 0;
  std::optional<std::vector<uint32_t>> probe;

  static ChunkHint off() { return {}; }
  // The selection's atom count, with a copy of its indices as the probe
  // selection when `with_probe`.
  static ChunkHint of_selection(const zodi_core::Selection& sel, bool with_probe);
};

// The device test of the hints: trimmed (Unicode white space), ASCII
// lower-cased, at least 4 bytes and beginning with "cuda".
bool is_cuda_device_text(std::string_view device);

// ---- the run road ------------------------------------------------------------

// Steps after the holds: chunk size, frame list, executor with the device,
// dispatch on the reader kind, run; the executor is dropped before return.
// Engine errors are raised as RuntimeError with their display text.
bind::PyResult<PlanOutput> run_road(zodi_engine::executor::Plan& plan, AnyZodiReader& reader,
                                    const zodi_core::System& system, std::optional<uint64_t> chunk_frames,
                                    const std::string& device, const std::optional<std::vector<int64_t>>* frame_indices,
                                    const ChunkHint& hint);

// Run parameters of the two forms.
inline const auto& whole_run_params() {
  static const bind::Params p{bind::Required<bind::Ref<PyTrajectoryClass>>{"zodi"},
                              bind::Required<bind::Ref<PySystemClass>>{"system"},
                              bind::DefaultNone<uint64_t>{"chunk_frames"},
                              bind::Default<std::string>{"device", "auto"}};
  return p;
}
inline const auto& frame_list_run_params() {
  static const bind::Params p{bind::Required<bind::Ref<PyTrajectoryClass>>{"zodi"},
                              bind::Required<bind::Ref<PySystemClass>>{"system"},
                              bind::DefaultNone<uint64_t>{"chunk_frames"},
                              bind::Default<std::string>{"device", "auto"},
                              bind::DefaultNone<std::vector<int64_t>>{"frame_indices"}};
  return p;
}

inline constexpr const char* kWholeRunSignature = "($self, zodi, system, chunk_frames=None, device=\"auto\")";
inline constexpr const char* kFrameListRunSignature =
    "($self, zodi, system, chunk_frames=None, device=\"auto\", frame_indices=None)";

template <class C>
bind::PyResult<bind::PyRef> run_class(typename C::Value& self, bind::Ref<PyTrajectoryClass>& zodi,
                                      bind::Ref<PySystemClass>& system, std::optional<uint64_t>& chunk_frames,
                                      std::string& device, const std::optional<std::vector<int64_t>>* frames) {
  // Holds in the order plan, trajectory, system; all released on every way out.
  auto plan = VORN_TRY(self.cell->exclusive());
  auto reader = VORN_TRY(zodi->state->reader.exclusive());
  PlanOutput out;
  {
    auto sys = VORN_TRY(system->system->share());
    ChunkHint hint;
    if constexpr (requires(const typename C::Plan& p) { C::hint(p); }) {
      if (!is_cuda_device_text(device)) hint = C::hint(*plan);
    }
    // Plans that size stored series by it get the reader's frame count first.
    if constexpr (requires { C::frame_count_hint; }) {
      if constexpr (C::frame_count_hint) plan->n_frames_hint = as_zodi_reader(*reader).n_frames_hint();
    }
    // Plans that size their result by the frames the run delivers get that
    // count: the frame list's length, else the reader's announced count.
    if constexpr (requires { C::run_frame_count; }) {
      if constexpr (C::run_frame_count)
        plan->n_frames_hint = frames != nullptr && frames->has_value()
                                  ? std::optional<std::size_t>((*frames)->size())
                                  : as_zodi_reader(*reader).n_frames_hint();
    }
    out = VORN_TRY(run_road(*plan, *reader, *sys, chunk_frames, device, frames, hint));
  }
  return C::convert(std::move(out), *plan);
}

template <class C>
struct WholeRun {
  static constexpr const char* name = "run";
  static constexpr const char* signature = kWholeRunSignature;
  static const auto& params() { return whole_run_params(); }
  static bind::PyResult<bind::PyRef> call(typename C::Value& self, bind::Ref<PyTrajectoryClass>& zodi,
                                          bind::Ref<PySystemClass>& system, std::optional<uint64_t>& chunk_frames,
                                          std::string& device) {
    return run_class<C>(self, zodi, system, chunk_frames, device, nullptr);
  }
};

template <class C>
struct FrameListRun {
  static constexpr const char* name = "run";
  static constexpr const char* signature = kFrameListRunSignature;
  static const auto& params() { return frame_list_run_params(); }
  static bind::PyResult<bind::PyRef> call(typename C::Value& self, bind::Ref<PyTrajectoryClass>& zodi,
                                          bind::Ref<PySystemClass>& system, std::optional<uint64_t>& chunk_frames,
                                          std::string& device, std::optional<std::vector<int64_t>>& frames) {
    return run_class<C>(self, zodi, system, chunk_frames, device, &frames);
  }
};

// Base of every plan-class descriptor: the value type, the run member of the
// chosen form and `make` for `create`.
template <class Self, class P, RunForm Form>
struct PlanClass {
  using Plan = P;
  using Value = PlanObject<P>;
  using members = bind::Members<std::conditional_t<Form == RunForm::FrameList, FrameListRun<Self>, WholeRun<Self>>>;
  static bind::PyResult<Value> make(P plan) { return make_plan_object(std::move(plan)); }
};

// The plan's copy of a PySelection's selection: the text copied, the index
// list shared.
inline zodi_core::Selection selection_of(const bind::Ref<PySelectionClass>& sel) { return sel->selection; }

// ---- result converters ---------------------------------------------------------

// RuntimeError "unexpected output".
bind::PyErr unexpected_output();

// PlanOutput::Series as a 1-D float32 array over the series' own buffer.
bind::PyResult<bind::PyRef> series_to_py(PlanOutput&& out);
// PlanOutput::Matrix through matrix_to_py.
bind::PyResult<bind::PyRef> matrix_output_to_py(PlanOutput&& out);
// PlanOutput::TimeSeries through timeseries_to_py.
bind::PyResult<bind::PyRef> timeseries_output_to_py(PlanOutput&& out);

// (rows, cols) float32 array over `data`: RuntimeError "matrix shape
// mismatch" when rows x cols differs from its length, "invalid matrix shape"
// when the shape cannot be represented.
bind::PyResult<bind::PyRef> matrix_to_py(std::vector<float>&& data, std::size_t rows, std::size_t cols);
// (time, data) with data of shape (rows, cols): "timeseries shape mismatch",
// "invalid timeseries shape".
bind::PyResult<bind::PyRef> timeseries_to_py(std::vector<float>&& time, std::vector<float>&& data, std::size_t rows,
                                             std::size_t cols);
// {"dims": [nx, ny, nz], "mean", "std" (float32), "first", "last", "min", "max" (uint32)}.
bind::PyResult<bind::PyRef> grid_to_py(GridOutput&& grid);
// {"eigenvalues": 1-D, "eigenvectors": (rows, cols)}: "invalid pca eigenvector shape".
bind::PyResult<bind::PyRef> pca_to_py(PcaOutput&& pca);

// ---- option parsers --------------------------------------------------------------

// " Z " -> 2: trimmed, ASCII lower-cased; ValueError "axis must be one of x, y, or z".
bind::PyResult<int> parse_axis(std::string_view text);

enum class LagMode : uint8_t { Auto = 0, MultiTau = 1, Ring = 2, Fft = 3 };
// Exact: "auto", "multi_tau"/"multi-tau", "ring", "fft"; RuntimeError
// "lag_mode must be 'auto', 'multi_tau', 'ring', or 'fft'".
bind::PyResult<LagMode> parse_lag_mode(std::string_view text);
// "atom", "resid", "chain" or "resid_chain"; the engine's parse error otherwise.
bind::PyResult<zodi_engine::plans::analysis::grouping::GroupBy> parse_group_by(std::string_view text);

// RuntimeError with a class's fixed option text (no kind prefix).
bind::PyErr option_error(std::string_view text);

// Exact "topology" (false) / "frame0" (true); else RuntimeError
// "reference must be 'topology' or 'frame0'".
bind::PyResult<bool> parse_reference(std::string_view text);
// Exact "none" (false) / "orthorhombic" (true); else RuntimeError
// "pbc must be 'orthorhombic' or 'none'".
bind::PyResult<bool> parse_pbc(std::string_view text);

}  // namespace vorn_py::plan_frame
