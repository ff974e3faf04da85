// PyVanHovePlan: the self van Hove correlation G(r, t) of a selection as a
// dict of arrays, with an optional running integral of G over r (the share
// of displacements shorter than the radius, the bin holding the radius
// counted by its part below it) and optional curves (rows of G at chosen
// lags) derived after the run.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "vorn-py/src/binding/errors.hpp"
#include "vorn-py/src/binding/registry.hpp"
#include "vorn-py/src/plan_frame.hpp"
#include "zodi-engine/src/plans/analysis/vanhove/vanhove.hpp"

namespace vorn_py::plans {

namespace pf = plan_frame;
using bind::Ref;
using zodi_engine::executor::VanHoveOutput;
using zodi_engine::plans::analysis::vanhove::VanHovePlan;

// ---- curve helpers -------------------------------------------------------------

// For each row of G (rows x columns, row-major), the share of displacements
// shorter than `radius`: r_bin x (g0 + ... + g(q-1)) for the q = floor(radius
// / r_bin) bins that lie wholly below the radius, plus the bin that holds the
// radius counted by its part below it, (radius - q r_bin) x gq (the
// displacements taken as spread evenly over that bin). A radius on a bin
// edge so counts exactly the bins below it, and the profile grows without a
// step as the radius crosses a bin. Bins are summed in double precision and
// reported in single. A row is a density whose bins sum to 1 / r_bin, so a
// row with every displacement inside the radius integrates to 1; a radius of
// 0 integrates to 0. Zeros when there are no columns.
std::vector<float> vanhove_integral_profile(const std::vector<float>& values, std::size_t rows, std::size_t columns,
                                            float r_bin, float radius) {
  std::vector<float> out(rows, 0.0f);
  if (rows == 0 || columns == 0) return out;
  const double width = static_cast<double>(r_bin);
  const double reach = static_cast<double>(radius);
  const double quotient = std::floor(reach / width);
  // Bins wholly below the radius, and the part of the next one below it.
  std::size_t q = columns;
  double part = 0.0;
  if (quotient < static_cast<double>(columns)) {
    q = quotient > 0.0 ? static_cast<std::size_t>(quotient) : 0;
    part = std::max(0.0, reach - static_cast<double>(q) * width);
  }
  for (std::size_t i = 0; i < rows; ++i) {
    const float* g = values.data() + i * columns;
    double s = 0.0;
    for (std::size_t k = 0; k < q; ++k) s += static_cast<double>(g[k]);
    double v = width * s;
    if (q < columns) v += part * static_cast<double>(g[q]);
    out[i] = static_cast<float>(v);
  }
  return out;
}

// The lag rows reported as curves: the given lags (negative ones counted from
// the end, out-of-range ones dropped, order and repeats kept), else every
// step-th row from 0, else none.
std::vector<std::size_t> vanhove_curve_indices(std::size_t rows, const std::optional<std::vector<int64_t>>& lags,
                                               std::optional<uint64_t> step) {
  std::vector<std::size_t> out;
  if (lags) {
    const auto n = static_cast<long double>(rows);
    for (const int64_t v : *lags) {
      long double w = static_cast<long double>(v);
      if (v < 0) w += n;
      if (w >= 0 && w < n) out.push_back(static_cast<std::size_t>(w));
    }
  } else if (step && *step > 0) {
    for (std::size_t i = 0; i < rows; i += *step) {
      out.push_back(i);
      if (rows - i <= *step) break;
    }
  }
  return out;
}

// times[index] for each index, in order.
std::vector<float> vanhove_gather_times(const std::vector<float>& times, const std::vector<std::size_t>& indices) {
  std::vector<float> out;
  out.reserve(indices.size());
  for (const std::size_t i : indices) out.push_back(times[i]);
  return out;
}

namespace {

std::optional<std::size_t> checked_product(std::size_t a, std::size_t b) {
  if (a != 0 && b > std::numeric_limits<std::size_t>::max() / a) return std::nullopt;
  return a * b;
}

bool fits_intp(std::size_t n) { return n <= static_cast<std::size_t>(std::numeric_limits<npy_intp>::max()); }

bind::PyResult<bind::PyRef> vanhove_to_py(pf::PlanOutput&& out, const std::optional<double>& integral_radius,
                                          const std::optional<std::vector<int64_t>>& curve_lags,
                                          const std::optional<int64_t>& curve_step) {
  auto* vh = out.get_if<VanHoveOutput>();
  if (vh == nullptr) return pf::unexpected_output();
  const std::size_t T = vh->n_lag_bins, B = vh->n_r_bins;
  if (vh->time.size() != T || vh->time_sqrt.size() != T)
    return bind::raise(PyExc_RuntimeError, "invalid vanhove time axis shape");
  const auto tb = checked_product(T, B);
  if (vh->r.size() != B || !tb || vh->matrix.size() != *tb || vh->counts.size() != T || !fits_intp(T) ||
      !fits_intp(B))
    return bind::raise(PyExc_RuntimeError, "invalid vanhove matrix shape");

  std::optional<float> radius;
  if (integral_radius) {
    const double r = *integral_radius;
    if (!std::isfinite(r) || r < 0.0)
      return bind::raise(PyExc_ValueError, "integral_radius must be finite and >= 0");
    radius = static_cast<float>(r);
  }
  if (curve_step && *curve_step < 1) return bind::raise(PyExc_ValueError, "curve_step must be positive");

  std::optional<std::vector<float>> integral;
  if (radius) integral = vanhove_integral_profile(vh->matrix, T, B, vh->r_bin, *radius);

  std::optional<std::vector<std::size_t>> indices;
  std::vector<float> curve_time, curve_matrix;
  if (curve_lags || curve_step) {
    std::optional<uint64_t> step;
    if (curve_step) step = static_cast<uint64_t>(*curve_step);
    indices = vanhove_curve_indices(T, curve_lags, step);
    curve_time = vanhove_gather_times(vh->time, *indices);
    const auto kb = checked_product(indices->size(), B);
    if (!kb) return bind::raise(PyExc_RuntimeError, "invalid vanhove curve matrix shape");
    curve_matrix.reserve(*kb);
    for (const std::size_t i : *indices)
      curve_matrix.insert(curve_matrix.end(), vh->matrix.begin() + static_cast<std::ptrdiff_t>(i * B),
                          vh->matrix.begin() + static_cast<std::ptrdiff_t>((i + 1) * B));
    if (curve_matrix.size() != *kb || !fits_intp(indices->size()))
      return bind::raise(PyExc_RuntimeError, "invalid vanhove curve matrix shape");
  }

  auto dict = VORN_TRY(bind::DictBuilder::create());
  VORN_TRY(dict.set("time", VORN_TRY(bind::vector_to_array(std::move(vh->time)))));
  VORN_TRY(dict.set("time_sqrt", VORN_TRY(bind::vector_to_array(std::move(vh->time_sqrt)))));
  VORN_TRY(dict.set("r", VORN_TRY(bind::vector_to_array(std::move(vh->r)))));
  VORN_TRY(dict.set("matrix", VORN_TRY(bind::vector_to_array(
                                  std::move(vh->matrix), {static_cast<npy_intp>(T), static_cast<npy_intp>(B)},
                                  "invalid vanhove matrix shape"))));
  VORN_TRY(dict.set("counts", VORN_TRY(bind::vector_to_array(std::move(vh->counts)))));
  VORN_TRY(dict.set_value("r_bin", static_cast<double>(vh->r_bin)));
  VORN_TRY(dict.set_value("r_max", static_cast<double>(vh->r_max)));
  if (integral) {
    VORN_TRY(dict.set_value("integral_radius", static_cast<double>(*radius)));
    VORN_TRY(dict.set("integral", VORN_TRY(bind::vector_to_array(std::move(*integral)))));
  }
  if (indices) {
    const std::size_t K = indices->size();
    std::vector<int64_t> idx(indices->begin(), indices->end());
    VORN_TRY(dict.set("curve_indices", VORN_TRY(bind::vector_to_array(std::move(idx)))));
    VORN_TRY(dict.set("curve_time", VORN_TRY(bind::vector_to_array(std::move(curve_time)))));
    VORN_TRY(dict.set("curve_matrix", VORN_TRY(bind::vector_to_array(
                                          std::move(curve_matrix),
                                          {static_cast<npy_intp>(K), static_cast<npy_intp>(B)},
                                          "invalid vanhove curve matrix shape"))));
  }
  return dict.finish();
}

}  // namespace

// run: the frame-list road with three post-processing arguments.
struct VanHoveRun {
  static constexpr const char* name = "run";
  static constexpr const char* signature =
      "($self, zodi, system, chunk_frames=None, device=\"auto\", frame_indices=None, integral_radius=None, "
      "curve_lags=None, curve_step=None)";
  static const auto& params() {
    static const bind::Params p{bind::Required<Ref<PyTrajectoryClass>>{"zodi"},
                                bind::Required<Ref<PySystemClass>>{"system"},
                                bind::DefaultNone<uint64_t>{"chunk_frames"},
                                bind::Default<std::string>{"device", "auto"},
                                bind::DefaultNone<std::vector<int64_t>>{"frame_indices"},
                                bind::DefaultNone<double>{"integral_radius"},
                                bind::DefaultNone<std::vector<int64_t>>{"curve_lags"},
                                bind::DefaultNone<int64_t>{"curve_step"}};
    return p;
  }
  static bind::PyResult<bind::PyRef> call(pf::PlanObject<VanHovePlan>& self, Ref<PyTrajectoryClass>& zodi,
                                          Ref<PySystemClass>& system, std::optional<uint64_t>& chunk_frames,
                                          std::string& device, std::optional<std::vector<int64_t>>& frames,
                                          std::optional<double>& integral_radius,
                                          std::optional<std::vector<int64_t>>& curve_lags,
                                          std::optional<int64_t>& curve_step) {
    // Holds in the order plan, trajectory, system; all released on every way out.
    auto plan = VORN_TRY(self.cell->exclusive());
    auto reader = VORN_TRY(zodi->state->reader.exclusive());
    pf::PlanOutput out;
    {
      auto sys = VORN_TRY(system->system->share());
      pf::ChunkHint hint;
      if (!pf::is_cuda_device_text(device)) hint = pf::ChunkHint::of_selection(plan->selection, false);
      out = VORN_TRY(pf::run_road(*plan, *reader, *sys, chunk_frames, device, &frames, hint));
    }
    return vanhove_to_py(std::move(out), integral_radius, curve_lags, curve_step);
  }
};

struct PyVanHovePlanClass : pf::PlanClass<PyVanHovePlanClass, VanHovePlan, pf::RunForm::FrameList> {
  using members = bind::Members<VanHoveRun>;
  static constexpr const char* name = "PyVanHovePlan";
  static constexpr const char* signature =
      "(selection, r_bin=0.1, r_max=10.0, length_scale=None, max_lag=None, sqrt_time_bin=None, "
      "scale_to_average_box=True, remove_pbc_jumps=True, time_scale=None)";
  static const auto& params() {
    static const bind::Params p{bind::Required<Ref<PySelectionClass>>{"selection"},
                                bind::Default<double>{"r_bin", 0.1},
                                bind::Default<double>{"r_max", 10.0},
                                bind::DefaultNone<double>{"length_scale"},
                                bind::DefaultNone<uint64_t>{"max_lag"},
                                bind::DefaultNone<double>{"sqrt_time_bin"},
                                bind::Default<bool>{"scale_to_average_box", true},
                                bind::Default<bool>{"remove_pbc_jumps", true},
                                bind::DefaultNone<double>{"time_scale"}};
    return p;
  }
  static bind::PyResult<Value> create(Ref<PySelectionClass>& sel, double& r_bin, double& r_max,
                                      std::optional<double>& length_scale, std::optional<uint64_t>& max_lag,
                                      std::optional<double>& sqrt_time_bin, bool& scale_to_average_box,
                                      bool& remove_pbc_jumps, std::optional<double>& time_scale) {
    VanHovePlan plan(pf::selection_of(sel));
    plan.r_bin = r_bin;
    plan.r_max = r_max;
    plan.length_scale = length_scale.value_or(1.0);
    if (max_lag) plan.max_lag = static_cast<std::size_t>(*max_lag);
    plan.sqrt_time_bin = sqrt_time_bin;
    plan.scale_to_average_box = scale_to_average_box;
    plan.remove_pbc_jumps = remove_pbc_jumps;
    plan.time_scale = time_scale.value_or(1.0);
    return make(std::move(plan));
  }
};
VORN_PY_REGISTER_CLASS(PyVanHovePlanClass)

}  // namespace vorn_py::plans
