// crank_delta: element-wise change between two float64 arrays of one shape,
// plain ("distance") or wrapped into [-180, 180) degrees ("angle").
#include <cmath>
#include <string>
#include <vector>

#include "support/src/text.hpp"
#include "vorn-py/src/binding/define.hpp"
#include "vorn-py/src/binding/registry.hpp"

namespace vorn_py {

namespace {

using namespace bind;

// Two ways of taking the change b - a: Distance keeps it as is, Angle wraps it with wrap_angle.
enum class CrankMode { Distance, Angle };

// Maps any difference in degrees into [-180, 180). std::fmod keeps the sign of its first argument,
// so a negative remainder is lifted by 360. Examples: 190 gives fmod(370, 360) = 10, then -170;
// -190 gives fmod(-10, 360) = -10, then 350, then 170; exactly 180 gives 0, then -180.
double wrap_angle(double d) {
  double r = std::fmod(d + 180.0, 360.0);
  if (r < 0.0) r = r + 360.0;
  return r - 180.0;
}

// Visits every position of `shape` in row-major order with the byte offsets
// of the same position in two arrays.
template <class F>
void for_each_pair(std::span<const npy_intp> shape, std::span<const npy_intp> sa,
                   std::span<const npy_intp> sb, F&& f) {
  // If any extent is zero, f is never called. A 0-d array (empty shape) gets exactly one call at
  // offsets 0, 0.
  const size_t nd = shape.size();
  for (npy_intp d : shape)
    if (d == 0) return;
  if (nd == 0) {
    f(0, 0);
    return;
  }
  std::vector<npy_intp> idx(nd, 0);
  // The last dimension is walked directly with its strides; only the outer dimensions go through
  // the odometer below.
  const npy_intp inner = shape[nd - 1];
  npy_intp oa = 0, ob = 0;
  while (true) {
    for (npy_intp i = 0; i < inner; ++i) f(oa + i * sa[nd - 1], ob + i * sb[nd - 1]);
    // Advance the outer dimensions like an odometer.
    size_t k = nd - 1;
    // Bumps dimension k and, on overflow, takes back its whole span and carries into k-1. For
    // shape (2, 3): after the first row idx[0] becomes 1 and the second row runs; then idx[0]
    // reaches 2 and is reset, and k == 0 ends the walk.
    while (true) {
      if (k == 0) return;
      --k;
      ++idx[k];
      oa += sa[k];
      ob += sb[k];
      if (idx[k] < shape[k]) break;
      oa -= sa[k] * shape[k];
      ob -= sb[k] * shape[k];
      idx[k] = 0;
    }
  }
}

struct CrankDelta {
  static constexpr const char* name = "crank_delta";
  static constexpr const char* signature = "(data0, data1, mode=\"distance\")";
  static const auto& params() {
    static const Params p{Required<ArrayView<double>>{"data0"}, Required<ArrayView<double>>{"data1"},
                          Default<std::string>{"mode", "distance"}};
    return p;
  }

  static PyResult<PyRef> call(ArrayView<double>& data0, ArrayView<double>& data1, std::string& mode_text) {
    // ndim is compared first, so std::equal over data0's shape never reads past the end of data1's
    // shape.
    if (data0.ndim() != data1.ndim() || !std::equal(data0.shape().begin(), data0.shape().end(),
                                                    data1.shape().begin()))
      return raise(PyExc_RuntimeError, "crank requires data0 and data1 with the same shape");
    // The mode is matched case-insensitively after trimming, so " Angle " selects Angle.
    std::string lowered = vorn_support::to_ascii_lower(mode_text);
    std::string_view m = vorn_support::trim(lowered);
    CrankMode mode;
    if (m == "distance") mode = CrankMode::Distance;
    else if (m == "angle") mode = CrankMode::Angle;
    else return raise(PyExc_RuntimeError, "crank mode must be 'distance' or 'angle'");

    std::vector<double> out;
    const double* a = data0.contiguous_data();
    const double* b = data1.contiguous_data();
    // contiguous_data is null for an array that is not laid out plainly. One such array is enough
    // to send both inputs down the strided path below.
    if (a != nullptr && b != nullptr) {
      // Both row-major and aligned: a plain loop the compiler vectorises.
      const size_t n = data0.size();
      out.resize(n);
      double* o = out.data();
      if (mode == CrankMode::Distance) {
        for (size_t i = 0; i < n; ++i) o[i] = b[i] - a[i];
      } else {
        for (size_t i = 0; i < n; ++i) o[i] = wrap_angle(b[i] - a[i]);
      }
      // The result is a new array with data0's shape, filled in row-major order.
      return vector_to_array(std::move(out), data0.shape(), {}, "invalid crank output shape");
    }
    // The strided walk visits positions in row-major order, so pushing values in that order
    // matches the output shape given to vector_to_array.
    out.reserve(data0.size());
    if (mode == CrankMode::Distance) {
      for_each_pair(data0.shape(), data0.strides(), data1.strides(),
                    [&](npy_intp a, npy_intp b) { out.push_back(data1.load(b) - data0.load(a)); });
    } else {
      for_each_pair(data0.shape(), data0.strides(), data1.strides(),
                    [&](npy_intp a, npy_intp b) { out.push_back(wrap_angle(data1.load(b) - data0.load(a))); });
    }
    return vector_to_array(std::move(out), data0.shape(), {}, "invalid crank output shape");
  }
};

}  // namespace

VORN_PY_REGISTER_FUNCTION(CrankDelta)

}  // namespace vorn_py
