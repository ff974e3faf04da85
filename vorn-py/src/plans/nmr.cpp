// PyNmrIredPlan: the unit vectors of atom pairs (typically N-H bonds) in
// every frame, and from them either the per-pair Legendre time correlation
// ("timecorr") or the covariance tensor of all vector components ("tensor").
#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "vorn-py/src/binding/arrays.hpp"
#include "vorn-py/src/binding/registry.hpp"
#include "vorn-py/src/plan_frame.hpp"
#include "zodi-engine/src/plans/analysis/nmr/nmr.hpp"

namespace vorn_py::plans {

namespace pf = plan_frame;
using bind::Ref;
using zodi_engine::plans::analysis::nmr::CorrMode;
using zodi_engine::plans::analysis::nmr::NmrIredPlan;

namespace {

// corr[L, j]: the mean over origins of P_order(u(t, j) . u(t + L, j)).
std::vector<float> time_correlation(const std::vector<float>& v, std::size_t frames, std::size_t pairs,
                                    uint32_t order) {
  // The result is laid out lag-major. Entry [lag, j] sits at lag * pairs + j, giving frames *
  // pairs values in total.
  std::vector<float> corr(frames * pairs);
  // Each frame in v holds 3 * pairs floats, and the vector of pair j starts at t * stride + 3 * j.
  // For example, with pairs = 2 the stride is 6, so pair 1 in frame 1 starts at index 9.
  const std::size_t stride = 3 * pairs;
  for (std::size_t lag = 0; lag < frames; ++lag)
    for (std::size_t j = 0; j < pairs; ++j) {
      double sum = 0.0;
      // Lag L has frames - L origins. Lag 0 uses every frame and the last lag uses one. Since lag
      // < frames always holds, the divisor below is never zero.
      for (std::size_t t = 0; t + lag < frames; ++t) {
        const float* a = v.data() + t * stride + 3 * j;
        const float* b = v.data() + (t + lag) * stride + 3 * j;
        const double x = static_cast<double>(a[0]) * b[0] + static_cast<double>(a[1]) * b[1] +
                         static_cast<double>(a[2]) * b[2];
        // With order 2 the dot product x is passed through P2(x) = 1.5x² - 0.5, and any other
        // order uses x itself. For example, x = 0 gives -0.5 for order 2 and 0 otherwise, while x
        // = 1 gives 1 in both cases.
        sum += order == 2 ? 1.5 * x * x - 0.5 : x;
      }
      corr[lag * pairs + j] = static_cast<float>(sum / static_cast<double>(frames - lag));
    }
  return corr;
}

// The N x N second moment of all components over the frames; with order 2
// normalised by its first entry when that is not zero.
std::vector<float> tensor(const std::vector<float>& v, std::size_t frames, std::size_t n, uint32_t order) {
  // The n x n moments are accumulated in doubles. The caller passes n = 3 * pairs, so every
  // component of every vector is paired with every other one.
  std::vector<double> m(n * n, 0.0);
  for (std::size_t f = 0; f < frames; ++f) {
    const float* row = v.data() + f * n;
    for (std::size_t a = 0; a < n; ++a) {
      const double va = row[a];
      double* out = m.data() + a * n;
      for (std::size_t b = 0; b < n; ++b) out[b] += va * static_cast<double>(row[b]);
    }
  }
  // Dividing by frames turns the sums into means. The caller only reaches this function when
  // frames > 0, so the factor is finite.
  const double inv = 1.0 / static_cast<double>(frames);
  for (double& x : m) x *= inv;
  // For order 2 the whole matrix is scaled so that its first entry becomes 1. When that entry is
  // zero, the scaling is skipped instead of dividing by zero.
  if (order == 2 && m[0] != 0.0) {
    const double d = m[0];
    for (double& x : m) x /= d;
  }
  return std::vector<float>(m.begin(), m.end());
}

}  // namespace

struct PyNmrIredPlanClass : pf::PlanClass<PyNmrIredPlanClass, NmrIredPlan, pf::RunForm::FrameList> {
  static constexpr const char* name = "PyNmrIredPlan";
  static constexpr const char* signature =
      "(pairs, order=2, length_scale=0.1, pbc=\"none\", corr_mode=\"tensor\", return_corr=True)";
  static const auto& params() {
    static const bind::Params p{bind::Required<std::vector<std::array<uint64_t, 2>>>{"pairs"},
                                bind::Default<uint64_t>{"order", 2},
                                bind::Default<double>{"length_scale", 0.1},
                                bind::Default<std::string>{"pbc", "none"},
                                bind::Default<std::string>{"corr_mode", "tensor"},
                                bind::Default<bool>{"return_corr", true}};
    return p;
  }
  static bind::PyResult<Value> create(std::vector<std::array<uint64_t, 2>>& pairs, uint64_t& order,
                                      double& length_scale, std::string& pbc, std::string& corr_mode,
                                      bool& return_corr) {
    // Both options are checked before any work is done. An order other than 1 or 2, or an unknown
    // corr_mode, returns an option error.
    if (order != 1 && order != 2) return pf::option_error("order must be 1 or 2");
    if (corr_mode != "tensor" && corr_mode != "timecorr")
      return pf::option_error("corr_mode must be 'tensor' or 'timecorr'");
    const bool periodic = VORN_TRY(pf::parse_pbc(pbc));
    std::vector<std::pair<uint32_t, uint32_t>> p;
    p.reserve(pairs.size());
    // Each atom index is narrowed to uint32_t with static_cast. Values of 2^32 or more wrap modulo
    // 2^32.
    for (const auto& [a, b] : pairs) p.emplace_back(static_cast<uint32_t>(a), static_cast<uint32_t>(b));
    // The pairs, length scale and periodic flag go to the constructor. Order, return_corr and
    // corr_mode are assigned afterwards.
    NmrIredPlan plan(std::move(p), length_scale, periodic);
    plan.order = static_cast<uint32_t>(order);
    plan.return_corr = return_corr;
    // corr_mode was validated above, so any text other than "tensor" must be "timecorr".
    plan.corr_mode = corr_mode == "tensor" ? CorrMode::Tensor : CorrMode::TimeCorr;
    return make(std::move(plan));
  }
  static bind::PyResult<bind::PyRef> convert(pf::PlanOutput&& out, NmrIredPlan& plan) {
    auto* m = out.get_if<pf::PlanOutput::Matrix>();
    if (m == nullptr) return pf::unexpected_output();
    const std::size_t P = plan.pairs.size(), F = m->rows;
    // The matrix is expected to have one row per frame and 3 * P columns. This check guarantees
    // that the reshape to (F, P, 3) below matches the data.
    if (m->cols != 3 * P) return bind::raise(PyExc_RuntimeError, "nmr vector shape mismatch");
    // The data is copied rather than moved because m->data is still read by the correlation step
    // below.
    std::vector<float> copy = m->data;
    bind::PyRef vectors = VORN_TRY(bind::vector_to_array(
        std::move(copy), {static_cast<npy_intp>(F), static_cast<npy_intp>(P), 3}, "invalid nmr vector shape"));
    // Without return_corr the caller gets only the vector array, not a tuple.
    if (!plan.return_corr) return vectors;
    const bool timecorr = plan.corr_mode == CorrMode::TimeCorr;
    std::vector<float> corr;
    // If F or P is zero, corr stays empty. The shape is then (0, P) for timecorr or (0, 0) for
    // tensor.
    npy_intp rows = 0, cols = timecorr ? static_cast<npy_intp>(P) : 0;
    if (F > 0 && P > 0) {
      if (timecorr) {
        corr = time_correlation(m->data, F, P, plan.order);
        rows = static_cast<npy_intp>(F);
      } else {
        // The tensor is built over the full 3P-wide row of each frame. Its shape is therefore (3P,
        // 3P).
        corr = tensor(m->data, F, 3 * P, plan.order);
        rows = cols = static_cast<npy_intp>(3 * P);
      }
    }
    bind::PyRef c = VORN_TRY(bind::vector_to_array(std::move(corr), {rows, cols}, "invalid nmr correlation shape"));
    // The result is a tuple: first the (F, P, 3) vectors, then the correlation array.
    return bind::make_tuple({&vectors, &c});
  }
};
VORN_PY_REGISTER_CLASS(PyNmrIredPlanClass)

}  // namespace vorn_py::plans
