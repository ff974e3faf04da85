#pragma once
// Result<T, E>: a value or an error, the return type of every fallible
// operation. Errors are values that travel back to the caller; nothing
// throws across component boundaries.
//
//   Result<int, ZodiError> parse(...);
//   int n = VORN_TRY(parse(...));          // returns the error to our caller
//   return Err(ZodiError::Parse("..."));   // converts to any Result<_, ZodiError>
#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace vorn_support {

template <class E>
struct Err {
  E error;
  explicit Err(E e) : error(std::move(e)) {}
};
template <class E>
Err(E) -> Err<E>;

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  template <class U = T,
            std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                 !std::is_same_v<std::decay_t<U>, Result> &&
                                 !std::is_same_v<std::decay_t<U>, Err<E>>,
                             int> = 0>
  Result(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  template <class G>
  Result(Err<G> e) : v_(std::in_place_index<1>, std::move(e.error)) {}

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { assert(ok()); return *std::get_if<0>(&v_); }
  const T& value() const& { assert(ok()); return *std::get_if<0>(&v_); }
  T&& value() && { assert(ok()); return std::move(*std::get_if<0>(&v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(value()); }

  E& error() & { assert(!ok()); return *std::get_if<1>(&v_); }
  const E& error() const& { assert(!ok()); return *std::get_if<1>(&v_); }
  E&& error() && { assert(!ok()); return std::move(*std::get_if<1>(&v_)); }

  template <class U>
  T value_or(U&& fallback) const& { return ok() ? value() : static_cast<T>(std::forward<U>(fallback)); }

 private:
  std::variant<T, E> v_;
};

// Result<void, E>: success carries nothing.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class G>
  Result(Err<G> e) : err_(std::move(e.error)), has_err_(true) {}

  bool ok() const noexcept { return !has_err_; }
  explicit operator bool() const noexcept { return ok(); }
  void value() const { assert(ok()); }
  E& error() & { assert(!ok()); return err_; }
  const E& error() const& { assert(!ok()); return err_; }
  E&& error() && { assert(!ok()); return std::move(err_); }

 private:
  E err_{};
  bool has_err_ = false;
};

template <class E>
using Status = Result<void, E>;

}  // namespace vorn_support

// Evaluates a Result expression; on error returns the error from the
// enclosing function, else yields the value (GNU statement expression).
#define VORN_TRY(expr)                                                   \
  ({                                                                     \
    auto&& vorn_try_r_ = (expr);                                         \
    if (!vorn_try_r_.ok())                                               \
      return ::vorn_support::Err(std::move(vorn_try_r_).error());        \
    std::move(vorn_try_r_).value();                                      \
  })
