// rotdif_fit: a rotational diffusion coefficient from one column of a
// rotational correlation curve, assuming exp(-l(l+1) D t) decay: a least-
// squares line through ln(value) against time over the usable points.
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "vorn-py/src/binding/arrays.hpp"
#include "vorn-py/src/binding/define.hpp"
#include "vorn-py/src/binding/registry.hpp"

namespace vorn_py {

namespace {

using namespace bind;

// These defaults (d 0, tau infinite, slope and intercept 0) are what come back when fewer than two
// points qualify or all kept times are equal. In those cases n still counts the points that were
// used.
struct FitResult {
  double d = 0.0;
  double tau = std::numeric_limits<double>::infinity();
  double slope = 0.0;
  double intercept = 0.0;
  std::size_t n = 0;
};

// Rows with a finite positive time (inside the window) and a finite
// positive value; l(l+1) = k.
FitResult fit_decay(const ArrayView<double>& time, const ArrayView<double>& data, npy_intp column, double k,
                    const std::optional<std::array<double, 2>>& window) {
  // The window ends are sorted, so [10, 2] acts as [2, 10]. Both ends are inclusive.
  double lo = 0.0, hi = 0.0;
  if (window) {
    lo = std::min((*window)[0], (*window)[1]);
    hi = std::max((*window)[0], (*window)[1]);
  }
  double sx = 0.0, sv = 0.0, sxx = 0.0, sxv = 0.0;
  FitResult r;
  for (npy_intp i = 0; i < time.dim(0); ++i) {
    const double t = time(i), y = data(i, column);
    // Values must be positive because ln is taken next. Times must be finite and positive too.
    if (!std::isfinite(t) || !(t > 0.0) || !std::isfinite(y) || !(y > 0.0)) continue;
    if (window && !(lo <= t && t <= hi)) continue;
    const double v = std::log(y);
    sx += t;
    sv += v;
    sxx += t * t;
    sxv += t * v;
    ++r.n;
  }
  if (r.n < 2) return r;
  const double n = static_cast<double>(r.n);
  // den is n times the spread of the kept times, and it is zero when they are all equal. For
  // example, two points both at t = 5 give 2*50 - 10*10 = 0.
  const double den = n * sxx - sx * sx;
  if (std::fabs(den) <= std::numeric_limits<double>::epsilon()) return r;
  // Ordinary least squares of ln(value) on t. The intercept then follows from the means of t and
  // ln(value).
  r.slope = (n * sxv - sx * sv) / den;
  r.intercept = (sv - sx * r.slope) / n;
  // A decaying curve has a negative slope. For example, slope -0.5 gives tau 2. A flat or rising
  // fit leaves tau infinite.
  r.tau = r.slope < 0.0 ? -1.0 / r.slope : std::numeric_limits<double>::infinity();
  // From ln C = ln A - k D t it follows that D = -slope/k. With p2 (k 6) and slope -0.5, D is
  // about 0.0833. A non-positive or NaN D is clamped to 0.
  r.d = -r.slope / k;
  if (!(r.d > 0.0)) r.d = 0.0;
  return r;
}

}  // namespace

struct RotdifFit {
  static constexpr const char* name = "rotdif_fit";
  static constexpr const char* signature = "(time, data, fit_component=\"p2\", fit_window=None)";
  static const auto& params() {
    static const Params p{Required<ArrayView<double>>{"time"}, Required<ArrayView<double>>{"data"},
                          Default<std::string>{"fit_component", "p2"},
                          DefaultNone<std::array<double, 2>>{"fit_window"}};
    return p;
  }
  static PyResult<PyRef> call(ArrayView<double>& time, ArrayView<double>& data, std::string& fit_component,
                              std::optional<std::array<double, 2>>& fit_window) {
    if (time.ndim() != 1) return raise(PyExc_RuntimeError, "time must be a 1D array");
    if (data.ndim() != 2) return raise(PyExc_RuntimeError, "data must be a 2D array");
    if (time.dim(0) != data.dim(0)) return raise(PyExc_RuntimeError, "time and data row counts must match");
    if (fit_component != "p1" && fit_component != "p2")
      return raise(PyExc_RuntimeError, "fit_component must be 'p1' or 'p2'");
    // p1 reads column 0 with k = 2, which is l(l+1) for l=1. p2 reads column 1 with k = 6, for
    // l=2.
    const npy_intp column = fit_component == "p1" ? 0 : 1;
    if (column >= data.dim(1))
      return raise(PyExc_RuntimeError, "data must have at least " + std::to_string(column + 1) + " columns");
    const FitResult r = fit_decay(time, data, column, column == 0 ? 2.0 : 6.0, fit_window);
    PyRef d = VORN_TRY(to_py(r.d));
    PyRef tau = VORN_TRY(to_py(r.tau));
    PyRef slope = VORN_TRY(to_py(r.slope));
    PyRef intercept = VORN_TRY(to_py(r.intercept));
    PyRef n = VORN_TRY(to_py(static_cast<uint64_t>(r.n)));
    // The result is the tuple (d, tau, slope, intercept, n).
    return make_tuple({&d, &tau, &slope, &intercept, &n});
  }
};
VORN_PY_REGISTER_FUNCTION(RotdifFit)

}  // namespace vorn_py
