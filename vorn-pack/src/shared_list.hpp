#pragma once
// A read-only list that is a window on storage shared by many records, so
// that thousands of copies of one molecule hold one copy of what they have in
// common. Built from a vector or a braced list, or grown by push_back, it owns
// its items (copying them out of shared storage first when needed); copies of
// a list share its storage.
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

namespace vorn_pack {

template <class T>
class SharedList {
 public:
  using value_type = T;
  using iterator = const T*;
  using const_iterator = const T*;

  SharedList() = default;
  SharedList(std::initializer_list<T> items) : SharedList(std::vector<T>(items)) {}
  SharedList(std::vector<T> items) : owner_(std::make_shared<std::vector<T>>(std::move(items))) { refresh(); }
  // Items [offset, offset + count) of `storage` (which must hold them).
  SharedList(std::shared_ptr<std::vector<T>> storage, std::size_t offset, std::size_t count)
      : owner_(std::move(storage)), data_(owner_->data() + offset), size_(count) {}

  SharedList(const SharedList&) = default;
  SharedList& operator=(const SharedList&) = default;
  SharedList(SharedList&& o) noexcept
      : owner_(std::move(o.owner_)), data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
  SharedList& operator=(SharedList&& o) noexcept {
    owner_ = std::move(o.owner_);
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
    return *this;
  }

  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  const T* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const T& operator[](std::size_t i) const { return data_[i]; }

  void push_back(const T& item) {
    own().push_back(item);
    refresh();
  }
  void clear() { *this = SharedList(); }

  friend bool operator==(const SharedList& a, const std::vector<T>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!(a[i] == b[i])) return false;
    return true;
  }

 private:
  // The whole of a storage nobody else holds, copied out of a shared one first.
  std::vector<T>& own() {
    if (!owner_ || owner_.use_count() != 1 || data_ != owner_->data() || size_ != owner_->size())
      owner_ = std::make_shared<std::vector<T>>(begin(), end());
    return *owner_;
  }
  void refresh() {
    data_ = owner_->data();
    size_ = owner_->size();
  }

  std::shared_ptr<std::vector<T>> owner_;
  const T* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace vorn_pack
