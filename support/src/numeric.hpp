#pragma once
// Small numeric rules the rest of the system relies on, written once:
//
//   saturating_cast<I>(x)   float -> integer: truncates toward zero, clamps to
//                           the integer's range, NaN gives 0.
//   round_half_away(x)      nearest integer, halves away from zero (2.5 -> 3,
//                           -2.5 -> -3); round_to<I>(x) also converts with saturation.
//   fmax / fmin             the larger / smaller, a NaN argument ignored (both
//                           NaN gives NaN).
//   signum(x)               1.0 for +0.0 and positives, -1.0 for -0.0 and
//                           negatives, NaN for NaN.
//   rem_euclid(a, b)        remainder in [0, |b|).
//   powi(x, n)              x to an integer power by repeated squaring (the
//                           product order is fixed, so results are bit-stable).
//   sat_add / sat_sub / sat_mul   saturating unsigned/signed integer arithmetic.
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace vorn_support::num {

template <class I, class F>
constexpr I saturating_cast(F x) noexcept {
  static_assert(std::is_integral_v<I> && std::is_floating_point_v<F>);
  if (x != x) return 0;
  // The bounds as floats: min is exact (a power of two or zero); max + 1 is a
  // power of two, exact as well.
  constexpr F lo = static_cast<F>(std::numeric_limits<I>::min());
  constexpr F hi_excl = static_cast<F>(std::numeric_limits<I>::max() / 2 + 1) * F(2);
  if (x <= lo) return std::numeric_limits<I>::min();
  if (x >= hi_excl) return std::numeric_limits<I>::max();
  return static_cast<I>(x);
}

// Exactly std::round (the sign of a zero result included); below one half
// in magnitude, where a difference through a periodic image mostly lies,
// without the library call.
inline double round_half_away(double x) noexcept { return std::fabs(x) < 0.5 ? std::copysign(0.0, x) : std::round(x); }
inline float round_half_away(float x) noexcept { return std::fabs(x) < 0.5f ? std::copysign(0.0f, x) : std::round(x); }

template <class I, class F>
I round_to(F x) noexcept {
  return saturating_cast<I>(std::round(x));
}

inline double fmax(double a, double b) noexcept { return std::fmax(a, b); }
inline float fmax(float a, float b) noexcept { return std::fmax(a, b); }
inline double fmin(double a, double b) noexcept { return std::fmin(a, b); }
inline float fmin(float a, float b) noexcept { return std::fmin(a, b); }

template <class F>
F signum(F x) noexcept {
  if (x != x) return x;
  return std::copysign(F(1), x);
}

template <class F>
F rem_euclid(F a, F b) noexcept {
  const F r = std::fmod(a, b);
  return r < 0 ? r + std::fabs(b) : r;
}

template <class F>
F powi(F x, int n) noexcept {
  const bool recip = n < 0;
  F r = 1;
  for (;;) {
    if (n & 1) r *= x;
    n /= 2;
    if (n == 0) break;
    x *= x;
  }
  return recip ? F(1) / r : r;
}

template <class T>
T sat_add(T a, T b) noexcept {
  T r;
  if (__builtin_add_overflow(a, b, &r))
    return (std::is_signed_v<T> && b < 0) ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
  return r;
}

template <class T>
T sat_sub(T a, T b) noexcept {
  T r;
  if (__builtin_sub_overflow(a, b, &r)) {
    if constexpr (std::is_signed_v<T>) return b > 0 ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
    else return 0;
  }
  return r;
}

template <class T>
T sat_mul(T a, T b) noexcept {
  T r;
  if (__builtin_mul_overflow(a, b, &r)) {
    if constexpr (std::is_signed_v<T>)
      return ((a < 0) != (b < 0)) ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
    else return std::numeric_limits<T>::max();
  }
  return r;
}

}  // namespace vorn_support::num
