#pragma once
// UseCell<T>: a value with a use guard, held shared while an operation only
// reads it and exclusively while it changes it. Calls never overlap (the
// interpreter lock is held throughout and never released), so a conflicting
// use is a broken invariant and raises the internal-failure exception.
#include <cstdint>
#include <utility>

#include "vorn-py/src/binding/errors.hpp"

namespace vorn_py::bind {

template <class T>
class UseCell {
 public:
  template <class... A>
  explicit UseCell(A&&... a) : value_(std::forward<A>(a)...) {}
  UseCell(const UseCell&) = delete;
  UseCell& operator=(const UseCell&) = delete;

  class Shared {
   public:
    Shared(Shared&& o) noexcept : c_(std::exchange(o.c_, nullptr)) {}
    Shared& operator=(Shared&&) = delete;
    ~Shared() {
      if (c_ != nullptr) --c_->flag_;
    }
    const T& operator*() const { return c_->value_; }
    const T* operator->() const { return &c_->value_; }

   private:
    friend class UseCell;
    explicit Shared(UseCell* c) : c_(c) {}
    UseCell* c_;
  };

  class Exclusive {
   public:
    Exclusive(Exclusive&& o) noexcept : c_(std::exchange(o.c_, nullptr)) {}
    Exclusive& operator=(Exclusive&&) = delete;
    ~Exclusive() {
      if (c_ != nullptr) c_->flag_ = 0;
    }
    T& operator*() const { return c_->value_; }
    T* operator->() const { return &c_->value_; }

   private:
    friend class UseCell;
    explicit Exclusive(UseCell* c) : c_(c) {}
    UseCell* c_;
  };

  PyResult<Shared> share() {
    if (flag_ < 0) return raise_internal("Already mutably borrowed");
    ++flag_;
    return Shared(this);
  }
  PyResult<Exclusive> exclusive() {
    if (flag_ != 0) return raise_internal("Already borrowed");
    flag_ = -1;
    return Exclusive(this);
  }
  // 0 free, -1 in exclusive use, n > 0 shared by n.
  int64_t use_state() const { return flag_; }

 private:
  int64_t flag_ = 0;
  T value_;
};

}  // namespace vorn_py::bind
