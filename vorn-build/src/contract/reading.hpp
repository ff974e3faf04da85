#pragma once
// Path-tracking reading of the build contract documents (the build request and
// the source bundle), and the JSON helpers shared by every contract record.
//
// `read_with_path` reads one JSON value from the start of the text in a single
// forward pass, straight into the record, and stops at the end of that value:
// text after it is not examined. Arrays and objects that become records,
// lists, maps or free JSON values nest at most 127 deep; values of undeclared
// keys are read over without that limit and dropped. On failure it gives the
// path from the top of the document down to the value the failure is pinned
// to, and the reader's message ending in " at line {} column {}".
//
// Record conventions (every contract record follows them through its
// `json_record` declaration): object form or array form in declaration order;
// undeclared keys ignored; a repeated key refused; absent fields settled in
// declaration order; null accepted only by optional fields. Number types are
// named in messages as "u64" (unsigned 64-bit), "usize" (unsigned size),
// "u8" (unsigned 8-bit) and "f32" (32-bit float).
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/src/json.hpp"
#include "support/src/result.hpp"

namespace vorn_build::contract {

using PathSegment = vorn_json::PathSegment;

// Arrays and objects of a contract document may nest at most 127 deep.
inline constexpr int kContractDepthLimit = 128;

// The failure of a path-tracking read.
struct FieldPathError {
  // Steps from the top-level value down to the failing value; empty when the
  // failure is pinned to the top-level value itself.
  std::vector<PathSegment> path;
  // The reader's message, ending in " at line {} column {}".
  std::string message;
  // For "missing field": the field's name (the path is the record's).
  std::optional<std::string> missing_field;

  // "target.blocks[1].count"; "." for the empty path.
  std::string path_text() const;
  // "/target/blocks/1/count"; none for the empty path. Pieces are not escaped.
  std::optional<std::string> json_pointer() const;
  // The pointer of the failing field: json_pointer(), followed by the
  // missing field's name when a field is missing ("/request_id" at the top).
  std::optional<std::string> field_pointer() const;
  // "{path_text}: {message}"
  std::string to_string() const;
};

template <class T>
using PathResult = vorn_support::Result<T, FieldPathError>;

FieldPathError field_path_error(const vorn_json::Error& e);

// Reads a record of kind T (the build request or the source bundle) from the
// start of `text`.
template <class T>
PathResult<T> read_with_path(std::string_view text) {
  auto r = vorn_json::read<T>(text, vorn_json::ReadOptions{kContractDepthLimit, false});
  if (!r.ok()) return vorn_support::Err(field_path_error(r.error()));
  return std::move(*r);
}

// ---- written forms shared by the contract records

// Compact text: no white space, keys in declaration order.
template <class T>
std::string to_compact_text(const T& record) {
  return vorn_json::to_text(record);
}
// Pretty text: two-space indentation, keys in declaration order, no newline.
template <class T>
std::string to_pretty_text(const T& record) {
  vorn_json::WriteOptions o;
  o.pretty = true;
  return vorn_json::to_text(record, o);
}
// Value tree: keys sorted at every level, 32-bit floats widened.
template <class T>
vorn_json::Value to_json_value(const T& record) {
  return vorn_json::to_value(record);
}
// The draft-07 schema document with T as its root.
template <class T>
vorn_json::Value schema_document() {
  return vorn_json::schema_document<T>();
}

// Codec of a record-valued field whose absent keys take the defaults of the
// field's own record type: the value is read into a fresh `T{}` rather than
// into the member as the enclosing record's default left it (a missing
// termini object gives empty policies, a given but empty one "default").
template <class C>
struct Fresh {
  using type = typename C::type;
  static constexpr bool is_optional = C::is_optional;
  static vorn_json::Status read(vorn_json::Source& s, type& v) {
    type fresh{};
    if (auto st = C::read(s, fresh); !st.ok()) return st;
    v = std::move(fresh);
    return {};
  }
  static void write(vorn_json::Writer& w, const type& v) { C::write(w, v); }
  static vorn_json::Value to_value(const type& v) { return C::to_value(v); }
  static vorn_json::Value schema(vorn_json::SchemaContext& ctx) { return C::schema(ctx); }
};

// ---- an owning pointer with value semantics, for recursive records

// Holds at most one T on the heap; copying copies the T.
template <class T>
class Boxed {
 public:
  Boxed() = default;
  Boxed(std::nullopt_t) {}
  explicit Boxed(T v) : p_(std::make_unique<T>(std::move(v))) {}
  Boxed(const Boxed& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;
  ~Boxed() = default;

  bool has_value() const noexcept { return p_ != nullptr; }
  explicit operator bool() const noexcept { return has_value(); }
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  T& emplace() {
    p_ = std::make_unique<T>();
    return *p_;
  }
  void reset() { p_.reset(); }

  friend bool operator==(const Boxed& a, const Boxed& b) {
    if (!a.p_ || !b.p_) return !a.p_ && !b.p_;
    return *a.p_ == *b.p_;
  }

 private:
  std::unique_ptr<T> p_;
};

// Codec of an optional record held in a Boxed: null or absent reads as none.
template <class T>
struct OptBoxed {
  using type = Boxed<T>;
  static constexpr bool is_optional = true;
  static vorn_json::Status read(vorn_json::Source& s, type& v) {
    bool is_null = false;
    if (auto st = s.take_null(is_null); !st.ok()) return st;
    if (is_null) {
      v.reset();
      return {};
    }
    return vorn_json::Rec<T>::read(s, v.emplace());
  }
  static void write(vorn_json::Writer& w, const type& v) {
    if (v) vorn_json::Rec<T>::write(w, *v);
    else w.null();
  }
  static vorn_json::Value to_value(const type& v) { return v ? vorn_json::Rec<T>::to_value(*v) : vorn_json::Value(); }
  static vorn_json::Value schema(vorn_json::SchemaContext& ctx) {
    return vorn_json::schema::nullable(vorn_json::Rec<T>::schema(ctx));
  }
};

}  // namespace vorn_build::contract

// A Boxed record reads and writes as an optional record.
template <class T>
struct vorn_json::DefaultCodecOf<vorn_build::contract::Boxed<T>> {
  using type = vorn_build::contract::OptBoxed<T>;
};
