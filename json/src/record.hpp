#pragma once
// Records declared once, read, written and described from that declaration.
//
// A record type declares its JSON form with one function found by
// argument-dependent lookup, next to the type in its own namespace:
//
//   struct Inner { std::uint64_t a = 0; std::optional<std::string> b; };
//   inline const vorn_json::RecordDesc<Inner>& json_record(vorn_json::Tag<Inner>) {
//     static const auto d = vorn_json::RecordBuilder<Inner>("Inner")
//         .field("a", &Inner::a)
//         .field("b", &Inner::b, vorn_json::kDefault)
//         .build();
//     return d;
//   }
//
// Fields are listed in declaration order (the order of the array form, of the
// missing-field checks and of directly written text). The codec of a field
// follows from its C++ type; name one explicitly where the type alone does
// not tell (`field<vorn_json::Usize>(...)` for a size, which reads as "usize"
// and is described as "uint"). Defaults are the values of a
// value-initialised record (`T{}`), so they live in the member initialisers.
//
// Flags: kDefault (an absent key keeps the default; the schema shows it),
// kSkipIfAbsent (writers leave an absent optional out instead of writing
// null). `flatten` declares a tagged variant whose tag and fields stand in
// the record's own object. std::optional fields are optional: null or an absent
// key reads as none.
//
// Enums of names use `json_enum(Tag<E>)` returning an EnumDesc<E>; a
// std::variant of records uses `json_variant(Tag<V>)` returning a
// VariantDesc<V>, internally tagged (tag key given) or untagged.
//
// Compile cost: a declaration builds a table of fields, each holding its
// member's offset and the shared operation table of its codec
// (`codec_ops<C>`, one per codec type, not per field); reading, writing and
// describing a record walk that table in record.cpp. So a record adds only
// its builder call, a reset and a default instance, whatever its field count.
//
// A hand-written codec is a struct with `using type = ...;`,
// `static constexpr bool is_optional`, and static `read(Source&, type&)`,
// `write(Writer&, const type&)`, `to_value(const type&)` and
// `schema(SchemaContext&)`; name it in `field<Codec>(...)`.
#include <algorithm>
#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "json/src/error.hpp"
#include "json/src/number_format.hpp"
#include "json/src/schema.hpp"
#include "json/src/source.hpp"
#include "json/src/value.hpp"
#include "json/src/writer.hpp"

namespace vorn_json {

template <class T>
struct Tag {};

enum FieldFlag : unsigned {
  kDefault = 1u,
  kSkipIfAbsent = 2u,
};

// The operations of one codec on a value of its type, reached through
// untyped pointers; one table per codec type (`codec_ops<C>`).
struct CodecOps {
  Status (*read)(Source&, void* value);
  void (*write)(Writer&, const void* value);
  Value (*to_value)(const void* value);
  Value (*schema)(SchemaContext&);
  bool (*absent)(const void* value);  // optional codecs: holds none; else null
};

// The operations of a flattened tagged variant on the member that holds it.
struct FlattenOps {
  Status (*read_entries)(Source&, const Entries&, void* value);
  void (*write_members)(Writer&, const void* value);
  void (*put_members)(Object&, const void* value);
  Value (*schema)(SchemaContext&);  // the keys to merge into the record's schema
};

struct FieldInfo {
  std::string key;
  std::vector<std::string> aliases;
  bool has_default = false;
  bool optional = false;
  bool skip_if_absent = false;
  bool flatten = false;
  std::size_t offset = 0;             // of the member in the record
  const CodecOps* ops = nullptr;      // fields other than flattened ones
  const FlattenOps* flat = nullptr;   // flattened fields

  void* member(void* record) const { return static_cast<char*>(record) + offset; }
  const void* member(const void* record) const { return static_cast<const char*>(record) + offset; }
  // Writes the field's value (flattened: its tag and members) of `record`.
  void write_value(Writer& w, const void* record) const;
  template <class T>
  void write(Writer& w, const T& record) const { write_value(w, static_cast<const void*>(&record)); }
};

// A record's declaration without its type: the fields and how to reset and
// default-construct a record.
struct RecordInfo {
  std::string name;              // "Sample", or "ShapeSpec::Box" for a struct variant
  std::string expecting;         // "struct Sample"
  std::string length_expecting;  // "struct Sample with 12 elements"
  std::vector<FieldInfo> fields;
  std::vector<std::size_t> sorted;  // field positions in key order
  bool has_flatten = false;
  void (*reset)(void* record) = nullptr;     // record = T{}
  const void* (*defaults)() = nullptr;       // a value-initialised T

  int find(std::string_view key) const;
};

template <class T>
struct RecordDesc : RecordInfo {};

template <class E>
struct EnumDesc {
  std::string name;                     // "ConstraintMode"
  std::vector<std::string_view> names;  // JSON names in ordinal order
  std::vector<E> values;                // the value of each name
};

template <class V>
struct VariantDesc {
  std::string name;                     // "ShapeSpec"
  std::string tag;                      // "shape"; empty for an untagged variant
  std::vector<std::string_view> names;  // the tag of each alternative (tagged only)
};

// ------------------------------------------------------------ detection

template <class T, class = void>
struct has_record : std::false_type {};
template <class T>
struct has_record<T, std::void_t<decltype(json_record(Tag<T>{}))>> : std::true_type {};
template <class T, class = void>
struct has_enum : std::false_type {};
template <class T>
struct has_enum<T, std::void_t<decltype(json_enum(Tag<T>{}))>> : std::true_type {};
template <class T, class = void>
struct has_variant : std::false_type {};
template <class T>
struct has_variant<T, std::void_t<decltype(json_variant(Tag<T>{}))>> : std::true_type {};

template <class T>
const RecordDesc<T>& record_of() { return json_record(Tag<T>{}); }

// ------------------------------------------------------------ codecs

namespace codec_detail {
inline Status fixed_fail(Source& s, std::string msg) { return s.fix(Err(s.fail(std::move(msg)))); }
inline std::string int_text(std::uint64_t u) { std::string t = "integer `"; detail::append_integer(t, u); t += "`"; return t; }
inline std::string int_text(std::int64_t i) { std::string t = "integer `"; detail::append_integer(t, i); t += "`"; return t; }

template <class I>
Status read_int(Source& s, I& out, std::string_view name) {
  Number n;
  if (auto st = s.read_number(n, name); !st.ok()) return st;
  constexpr auto lo = std::numeric_limits<I>::min();
  constexpr auto hi = std::numeric_limits<I>::max();
  switch (n.kind) {
    case Number::Kind::UInt:
      if (n.u > static_cast<std::uint64_t>(hi)) return fixed_fail(s, invalid_value(int_text(n.u), name));
      out = static_cast<I>(n.u);
      return {};
    case Number::Kind::Int:
      if constexpr (std::is_signed_v<I>) {
        if (n.i >= static_cast<std::int64_t>(lo)) {
          out = static_cast<I>(n.i);
          return {};
        }
      }
      return fixed_fail(s, invalid_value(int_text(n.i), name));
    case Number::Kind::Float:
      break;
  }
  return fixed_fail(s, invalid_type(describe_number(n), name));
}

template <class F>
Status read_float(Source& s, F& out, std::string_view name) {
  Number n;
  if (auto st = s.read_number(n, name); !st.ok()) return st;
  switch (n.kind) {
    case Number::Kind::UInt: out = static_cast<F>(n.u); break;
    case Number::Kind::Int: out = static_cast<F>(n.i); break;
    case Number::Kind::Float: out = static_cast<F>(n.f); break;
  }
  return {};
}
}  // namespace codec_detail

#define VORN_JSON_INT_CODEC(Name, Type, Expect, Format, Unsigned)                       \
  struct Name {                                                                        \
    using type = Type;                                                                 \
    static constexpr bool is_optional = false;                                         \
    static Status read(Source& s, type& v) { return codec_detail::read_int(s, v, Expect); } \
    static void write(Writer& w, type v) {                                             \
      if constexpr (Unsigned) w.u64(v); else w.i64(v);                                 \
    }                                                                                  \
    static Value to_value(type v) { return Value(v); }                                 \
    static Value schema(SchemaContext&) { return schema::integer(Format, Unsigned); }  \
  };

VORN_JSON_INT_CODEC(U64, std::uint64_t, "u64", "uint64", true)
VORN_JSON_INT_CODEC(Usize, std::size_t, "usize", "uint", true)
VORN_JSON_INT_CODEC(U32, std::uint32_t, "u32", "uint32", true)
VORN_JSON_INT_CODEC(U16, std::uint16_t, "u16", "uint16", true)
VORN_JSON_INT_CODEC(U8, std::uint8_t, "u8", "uint8", true)
VORN_JSON_INT_CODEC(I64, std::int64_t, "i64", "int64", false)
VORN_JSON_INT_CODEC(I32, std::int32_t, "i32", "int32", false)
#undef VORN_JSON_INT_CODEC

struct F32 {
  using type = float;
  static constexpr bool is_optional = false;
  static Status read(Source& s, float& v) { return codec_detail::read_float(s, v, "f32"); }
  static void write(Writer& w, float v) {
    if (w.options().sorted_keys) w.f64(static_cast<double>(v));
    else w.f32(v);
  }
  static Value to_value(float v) { return Value(v); }
  static Value schema(SchemaContext&) { return schema::number("float"); }
};

struct F64 {
  using type = double;
  static constexpr bool is_optional = false;
  static Status read(Source& s, double& v) { return codec_detail::read_float(s, v, "f64"); }
  static void write(Writer& w, double v) { w.f64(v); }
  static Value to_value(double v) { return Value(v); }
  static Value schema(SchemaContext&) { return schema::number("double"); }
};

struct Bool {
  using type = bool;
  static constexpr bool is_optional = false;
  static Status read(Source& s, bool& v) { return s.read_bool(v, "a boolean"); }
  static void write(Writer& w, bool v) { w.boolean(v); }
  static Value to_value(bool v) { return Value(v); }
  static Value schema(SchemaContext&) { return schema::type("boolean"); }
};

struct Str {
  using type = std::string;
  static constexpr bool is_optional = false;
  static Status read(Source& s, std::string& v) { return s.read_string(v, "a string"); }
  static void write(Writer& w, const std::string& v) { w.string(v); }
  static Value to_value(const std::string& v) { return Value(v); }
  static Value schema(SchemaContext&) { return schema::type("string"); }
};

// Any JSON value, taken unchanged.
struct Any {
  using type = Value;
  static constexpr bool is_optional = false;
  static Status read(Source& s, Value& v) { return s.read_any(v); }
  static void write(Writer& w, const Value& v) { w.value(v); }
  static Value to_value(const Value& v) { return v; }
  static Value schema(SchemaContext&) { return Value(true); }
};

template <class C>
struct List {
  using type = std::vector<typename C::type>;
  static constexpr bool is_optional = false;
  static Status read(Source& s, type& v) {
    Compound got;
    if (auto st = s.begin(kSeq, "a sequence", got); !st.ok()) return st;
    Status inner;
    v.clear();
    for (std::size_t k = 0;; ++k) {
      bool more = false;
      inner = s.next_element(more);
      if (!inner.ok() || !more) break;
      s.push_index(k);
      typename C::type e{};
      inner = C::read(s, e);
      s.pop();
      if (!inner.ok()) break;
      v.push_back(std::move(e));
    }
    return s.end(got, std::move(inner));
  }
  static void write(Writer& w, const type& v) {
    w.begin_array();
    for (const auto& e : v) C::write(w, e);
    w.end_array();
  }
  static Value to_value(const type& v) {
    Array a;
    a.reserve(v.size());
    for (const auto& e : v) a.push_back(C::to_value(e));
    return Value(std::move(a));
  }
  static Value schema(SchemaContext& ctx) {
    Value s = schema::type("array");
    s["items"] = C::schema(ctx);
    return s;
  }
};

// A fixed-length array of N values ("an array of length N").
template <class C, std::size_t N>
struct Fixed {
  using type = std::array<typename C::type, N>;
  static constexpr bool is_optional = false;
  static std::string expecting() {
    std::string e = "an array of length ";
    detail::append_integer(e, static_cast<std::uint64_t>(N));
    return e;
  }
  static Status read(Source& s, type& v) {
    Compound got;
    const std::string exp = expecting();
    if (auto st = s.begin(kSeq, exp, got); !st.ok()) return st;
    Status inner;
    for (std::size_t k = 0; k < N; ++k) {
      bool more = false;
      inner = s.next_element(more);
      if (!inner.ok()) break;
      if (!more) {
        inner = Err(s.fail(invalid_length(k, exp)));
        break;
      }
      s.push_index(k);
      inner = C::read(s, v[k]);
      s.pop();
      if (!inner.ok()) break;
    }
    return s.end(got, std::move(inner));
  }
  static void write(Writer& w, const type& v) {
    w.begin_array();
    for (const auto& e : v) C::write(w, e);
    w.end_array();
  }
  static Value to_value(const type& v) {
    Array a;
    for (const auto& e : v) a.push_back(C::to_value(e));
    return Value(std::move(a));
  }
  static Value schema(SchemaContext& ctx) {
    Value s = schema::type("array");
    s["items"] = C::schema(ctx);
    s["maxItems"] = Value(N);
    s["minItems"] = Value(N);
    return s;
  }
};

// A map of free text keys to values, held and written in key order; a
// repeated key replaces the earlier entry.
template <class C>
struct MapOf {
  using type = std::map<std::string, typename C::type>;
  static constexpr bool is_optional = false;
  static Status read(Source& s, type& v) {
    Compound got;
    if (auto st = s.begin(kMap, "a map", got); !st.ok()) return st;
    Status inner;
    v.clear();
    std::string key;
    for (;;) {
      bool more = false;
      s.push_unknown();
      inner = s.next_key(key, more);
      s.pop();
      if (!inner.ok() || !more) break;
      s.push_key(key);
      inner = s.begin_value();
      typename C::type e{};
      if (inner.ok()) inner = C::read(s, e);
      s.pop();
      if (!inner.ok()) break;
      v.insert_or_assign(key, std::move(e));
    }
    return s.end(got, std::move(inner));
  }
  static void write(Writer& w, const type& v) {
    w.begin_object();
    for (const auto& [k, e] : v) {
      w.key(k);
      C::write(w, e);
    }
    w.end_object();
  }
  static Value to_value(const type& v) {
    Object o;
    for (const auto& [k, e] : v) o.emplace(k, C::to_value(e));
    return Value(std::move(o));
  }
  static Value schema(SchemaContext& ctx) {
    Value s = schema::type("object");
    s["additionalProperties"] = C::schema(ctx);
    return s;
  }
};

template <class C>
struct Opt {
  using type = std::optional<typename C::type>;
  static constexpr bool is_optional = true;
  static Status read(Source& s, type& v) {
    bool is_null = false;
    if (auto st = s.take_null(is_null); !st.ok()) return st;
    if (is_null) {
      v.reset();
      return {};
    }
    v.emplace();
    return C::read(s, *v);
  }
  static void write(Writer& w, const type& v) {
    if (v) C::write(w, *v);
    else w.null();
  }
  static Value to_value(const type& v) { return v ? C::to_value(*v) : Value(); }
  static Value schema(SchemaContext& ctx) { return schema::nullable(C::schema(ctx)); }
};

template <class T>
struct Rec;
template <class E>
struct Enum;
template <class V>
struct Variant;

// The codec a C++ type gets when the declaration names none.
template <class T, class = void>
struct DefaultCodecOf;
template <class T>
using DefaultCodec = typename DefaultCodecOf<T>::type;

template <> struct DefaultCodecOf<std::string> { using type = Str; };
template <> struct DefaultCodecOf<bool> { using type = Bool; };
template <> struct DefaultCodecOf<std::uint64_t> { using type = U64; };
template <> struct DefaultCodecOf<std::uint32_t> { using type = U32; };
template <> struct DefaultCodecOf<std::uint16_t> { using type = U16; };
template <> struct DefaultCodecOf<std::uint8_t> { using type = U8; };
template <> struct DefaultCodecOf<std::int64_t> { using type = I64; };
template <> struct DefaultCodecOf<std::int32_t> { using type = I32; };
template <> struct DefaultCodecOf<float> { using type = F32; };
template <> struct DefaultCodecOf<double> { using type = F64; };
template <> struct DefaultCodecOf<Value> { using type = Any; };
template <class X> struct DefaultCodecOf<std::vector<X>> { using type = List<DefaultCodec<X>>; };
template <class X> struct DefaultCodecOf<std::optional<X>> { using type = Opt<DefaultCodec<X>>; };
template <class X, std::size_t N> struct DefaultCodecOf<std::array<X, N>> { using type = Fixed<DefaultCodec<X>, N>; };
template <class X> struct DefaultCodecOf<std::map<std::string, X>> { using type = MapOf<DefaultCodec<X>>; };
template <class T>
struct DefaultCodecOf<T, std::enable_if_t<has_record<T>::value>> { using type = Rec<T>; };
template <class T>
struct DefaultCodecOf<T, std::enable_if_t<has_enum<T>::value>> { using type = Enum<T>; };
template <class T>
struct DefaultCodecOf<T, std::enable_if_t<has_variant<T>::value>> { using type = Variant<T>; };

// ------------------------------------------------------------ records

// Untyped record operations (record.cpp); `record` points at the record
// described by `d`.
namespace record_detail {
Status read_record(Source& s, void* record, const RecordInfo& d);
void write_record(Writer& w, const void* record, const RecordInfo& d);
Value record_value(const void* record, const RecordInfo& d);
void write_members(Writer& w, const void* record, const RecordInfo& d);
void put_members(Object& o, const void* record, const RecordInfo& d);
Value record_ref(SchemaContext& ctx, const RecordInfo& d);
}  // namespace record_detail

// Reads a record (object form, or array form unless it has a flattened
// field). A record read from a value starts from its own defaults, not from
// what an enclosing record's defaults put in the member.
template <class T>
Status read_record(Source& s, T& out, const RecordDesc<T>& d) {
  return record_detail::read_record(s, &out, d);
}

// The fields of a record into an open object (declaration order, or key
// order for sorted writers).
template <class T>
void write_members(Writer& w, const T& v, const RecordDesc<T>& d) {
  record_detail::write_members(w, &v, d);
}

// The fields of a record into a value-tree object.
template <class T>
void put_members(Object& o, const T& v, const RecordDesc<T>& d) {
  record_detail::put_members(o, &v, d);
}

// The object schema of a record: "type", "properties", "required" (sorted,
// left out when empty), with the keys of flattened fields merged in.
Value record_schema(SchemaContext& ctx, const RecordInfo& d);

template <class T>
struct Rec {
  using type = T;
  static constexpr bool is_optional = false;
  static Status read(Source& s, T& v) { return record_detail::read_record(s, &v, record_of<T>()); }
  static void write(Writer& w, const T& v) { record_detail::write_record(w, &v, record_of<T>()); }
  static Value to_value(const T& v) { return record_detail::record_value(&v, record_of<T>()); }
  static Value schema(SchemaContext& ctx) { return record_detail::record_ref(ctx, record_of<T>()); }
};

// ------------------------------------------------------------ enums

template <class E>
struct Enum {
  using type = E;
  static constexpr bool is_optional = false;
  static const EnumDesc<E>& desc() { return json_enum(Tag<E>{}); }
  static Status read(Source& s, E& v) {
    std::size_t idx = 0;
    if (auto st = s.read_unit_variant(desc().names, idx); !st.ok()) return st;
    v = desc().values[idx];
    return {};
  }
  static std::string_view name_of(E v) {
    const EnumDesc<E>& d = desc();
    for (std::size_t k = 0; k < d.values.size(); ++k)
      if (d.values[k] == v) return d.names[k];
    return {};
  }
  static void write(Writer& w, E v) { w.string(name_of(v)); }
  static Value to_value(E v) { return Value(name_of(v)); }
  static Value schema(SchemaContext& ctx) {
    const EnumDesc<E>& d = desc();
    return ctx.ref(d.name, [&d](SchemaContext&) {
      Value s = schema::type("string");
      Value names = Value::array();
      for (std::string_view n : d.names) names.push_back(Value(n));
      s["enum"] = std::move(names);
      return s;
    });
  }
};

// ------------------------------------------------------------ variants

// A std::variant of records. Internally tagged: an object whose tag key names
// the alternative (`names`), the alternative's fields beside it. Untagged:
// the first alternative that reads the value wins.
template <class V>
struct Variant {
  using type = V;
  static constexpr bool is_optional = false;
  static constexpr std::size_t N = std::variant_size_v<V>;
  static const VariantDesc<V>& desc() { return json_variant(Tag<V>{}); }
  static std::string expecting() {
    const VariantDesc<V>& d = desc();
    return (d.tag.empty() ? "untagged enum " : "internally tagged enum ") + d.name;
  }

  template <std::size_t I = 0>
  static Status read_alt(Source& s, std::size_t idx, V& v) {
    if constexpr (I < N) {
      if (idx == I) {
        using A = std::variant_alternative_t<I, V>;
        A a{};
        if (auto st = DefaultCodec<A>::read(s, a); !st.ok()) return st;
        v = std::move(a);
        return {};
      }
      return read_alt<I + 1>(s, idx, v);
    } else {
      return {};
    }
  }

  // The alternative named by the tag among buffered entries (the tag may be
  // a name or an index); the rest of the entries are its fields.
  static Status read_entries(Source& outer, const Entries& entries, V& v) {
    const VariantDesc<V>& d = desc();
    std::optional<std::size_t> idx;
    Entries rest;
    for (const auto& [k, val] : entries) {
      if (k == d.tag) {
        if (idx) return Err(outer.fail("duplicate field `" + d.tag + "`"));
        ValueSource tag_src(val, ValueFlavour::Buffered, outer.path(), false);
        std::size_t i = 0;
        if (auto st = tag_src.read_variant_name(d.names, i); !st.ok()) return st;
        idx = i;
      } else {
        rest.emplace_back(k, val);
      }
    }
    if (!idx) return Err(outer.missing(d.tag));
    ValueSource body(rest, ValueFlavour::Buffered, outer.path(), false);
    return read_alt(body, *idx, v);
  }

  static Status read(Source& s, V& v) {
    const VariantDesc<V>& d = desc();
    if (d.tag.empty()) {
      Value buffered;
      if (auto st = s.read_any(buffered); !st.ok()) return st;
      bool matched = try_untagged(s, buffered, v);
      if (matched) return {};
      return Err(s.fail("data did not match any variant of untagged enum " + d.name));
    }
    Compound got;
    if (auto st = s.begin(kSeq | kMap, expecting(), got); !st.ok()) return st;
    if (got == kSeq) return read_seq(s, v);
    Entries rest;
    std::optional<std::size_t> idx;
    Status inner;
    std::string key;
    for (;;) {
      bool more = false;
      s.push_unknown();
      inner = s.next_key(key, more);
      s.pop();
      if (!inner.ok() || !more) break;
      if (key == d.tag && idx) {
        inner = Err(s.fail("duplicate field `" + d.tag + "`"));
        break;
      }
      s.push_key(key);
      inner = s.begin_value();
      if (inner.ok()) {
        if (key == d.tag) {
          std::size_t i = 0;
          inner = s.read_variant_name(d.names, i);
          if (inner.ok()) idx = i;
        } else {
          Value val;
          inner = s.read_any(val);
          if (inner.ok()) rest.emplace_back(key, std::move(val));
        }
      }
      s.pop();
      if (!inner.ok()) break;
    }
    if (inner.ok() && !idx) inner = Err(s.missing(d.tag));
    if (auto st = s.end(got, std::move(inner)); !st.ok()) return st;
    ValueSource body(rest, ValueFlavour::Buffered, s.path(), false);
    return read_alt(body, *idx, v);
  }

  // Array form: the tag first, then the alternative's fields by position.
  static Status read_seq(Source& s, V& v) {
    const VariantDesc<V>& d = desc();
    std::optional<std::size_t> idx;
    Array rest;
    bool more = false;
    Status inner = s.next_element(more);
    if (inner.ok()) {
      if (!more) {
        inner = Err(s.fail("missing field `" + d.tag + "`"));
      } else {
        std::size_t i = 0;
        s.push_index(0);
        inner = s.read_variant_name(d.names, i);
        s.pop();
        if (inner.ok()) idx = i;
      }
    }
    for (std::size_t k = 1; inner.ok(); ++k) {
      inner = s.next_element(more);
      if (!inner.ok() || !more) break;
      Value e;
      s.push_index(k);
      inner = s.read_any(e);
      s.pop();
      if (inner.ok()) rest.push_back(std::move(e));
    }
    if (auto st = s.end(kSeq, std::move(inner)); !st.ok()) return st;
    const Value body_value(std::move(rest));
    ValueSource body(body_value, ValueFlavour::Buffered, s.path(), false);
    return read_alt(body, *idx, v);
  }

  template <std::size_t I = 0>
  static bool try_untagged(Source& s, const Value& buffered, V& v) {
    if constexpr (I < N) {
      using A = std::variant_alternative_t<I, V>;
      ValueSource src(buffered, ValueFlavour::Buffered, s.path(), false);
      A a{};
      if (DefaultCodec<A>::read(src, a).ok()) {
        v = std::move(a);
        return true;
      }
      return try_untagged<I + 1>(s, buffered, v);
    } else {
      return false;
    }
  }

  // The tag and the alternative's members, into an open object.
  static void write_members(Writer& w, const V& v) {
    const VariantDesc<V>& d = desc();
    std::visit(
        [&](const auto& a) {
          using A = std::decay_t<decltype(a)>;
          w.key(d.tag);
          w.string(d.names[v.index()]);
          if constexpr (has_record<A>::value) vorn_json::write_members(w, a, record_of<A>());
        },
        v);
  }
  static void put_members(Object& o, const V& v) {
    const VariantDesc<V>& d = desc();
    std::visit(
        [&](const auto& a) {
          using A = std::decay_t<decltype(a)>;
          o.insert_or_assign(d.tag, Value(d.names[v.index()]));
          if constexpr (has_record<A>::value) vorn_json::put_members(o, a, record_of<A>());
        },
        v);
  }
  static void write(Writer& w, const V& v) {
    if (desc().tag.empty()) {
      std::visit([&](const auto& a) { DefaultCodec<std::decay_t<decltype(a)>>::write(w, a); }, v);
      return;
    }
    if (w.options().sorted_keys) {
      w.value(to_value(v));
      return;
    }
    w.begin_object();
    write_members(w, v);
    w.end_object();
  }
  static Value to_value(const V& v) {
    if (desc().tag.empty())
      return std::visit([](const auto& a) { return DefaultCodec<std::decay_t<decltype(a)>>::to_value(a); }, v);
    Object o;
    put_members(o, v);
    return Value(std::move(o));
  }

  template <std::size_t I = 0>
  static void alt_schemas(SchemaContext& ctx, Array& out) {
    if constexpr (I < N) {
      using A = std::variant_alternative_t<I, V>;
      const VariantDesc<V>& d = desc();
      if constexpr (!has_record<A>::value) {
        out.push_back(DefaultCodec<A>::schema(ctx));
      } else if (d.tag.empty()) {
        out.push_back(DefaultCodec<A>::schema(ctx));
      } else {
        Value s = record_schema(ctx, record_of<A>());
        Value tag = schema::type("string");
        Value names = Value::array();
        names.push_back(Value(d.names[I]));
        tag["enum"] = std::move(names);
        s["properties"][d.tag] = std::move(tag);
        Value& req = s["required"];
        req.push_back(Value(d.tag));
        schema::sort_strings(req);
        out.push_back(std::move(s));
      }
      alt_schemas<I + 1>(ctx, out);
    }
  }
  // The keys of the variant's own schema: {"oneOf": [...]} or {"anyOf": [...]}.
  static Value own_schema(SchemaContext& ctx) {
    Array alts;
    alt_schemas(ctx, alts);
    Value s = Value::object();
    s[desc().tag.empty() ? "anyOf" : "oneOf"] = Value(std::move(alts));
    return s;
  }
  static Value schema(SchemaContext& ctx) {
    return ctx.ref(desc().name, [](SchemaContext& c) { return own_schema(c); });
  }
};

// ------------------------------------------------------------ builder

struct AutoCodec {};

namespace record_detail {
template <class C>
Status erased_read(Source& s, void* p) { return C::read(s, *static_cast<typename C::type*>(p)); }
template <class C>
void erased_write(Writer& w, const void* p) { C::write(w, *static_cast<const typename C::type*>(p)); }
template <class C>
Value erased_to_value(const void* p) { return C::to_value(*static_cast<const typename C::type*>(p)); }
template <class C>
Value erased_schema(SchemaContext& ctx) { return C::schema(ctx); }
template <class C>
bool erased_absent(const void* p) { return !static_cast<const typename C::type*>(p)->has_value(); }
template <class C>
constexpr bool (*absent_of())(const void*) {
  if constexpr (C::is_optional) return &erased_absent<C>;
  else return nullptr;
}

template <class V>
Status flat_read(Source& s, const Entries& e, void* p) { return Variant<V>::read_entries(s, e, *static_cast<V*>(p)); }
template <class V>
void flat_write(Writer& w, const void* p) { Variant<V>::write_members(w, *static_cast<const V*>(p)); }
template <class V>
void flat_put(Object& o, const void* p) { Variant<V>::put_members(o, *static_cast<const V*>(p)); }
template <class V>
Value flat_schema(SchemaContext& ctx) { return Variant<V>::own_schema(ctx); }

template <class T>
void reset(void* p) { *static_cast<T*>(p) = T{}; }
template <class T>
const void* defaults() {
  static const T d{};
  return &d;
}

// The untyped part of a builder.
class RecordInfoBuilder {
 protected:
  void add(std::string key, std::size_t offset, const CodecOps* ops, bool optional, unsigned flags);
  void add_flat(std::string key, std::size_t offset, const FlattenOps* flat);
  void add_alias(std::string name);
  // Settles the messages and key order; `kind` "struct" or "struct variant".
  void finish(const std::string& kind);

  RecordInfo d_;
};
}  // namespace record_detail

// The operation table of codec C, shared by every field that uses it.
template <class C>
inline constexpr CodecOps codec_ops{&record_detail::erased_read<C>, &record_detail::erased_write<C>,
                                    &record_detail::erased_to_value<C>, &record_detail::erased_schema<C>,
                                    record_detail::absent_of<C>()};

template <class V>
inline constexpr FlattenOps flatten_ops{&record_detail::flat_read<V>, &record_detail::flat_write<V>,
                                        &record_detail::flat_put<V>, &record_detail::flat_schema<V>};

template <class T>
class RecordBuilder : private record_detail::RecordInfoBuilder {
 public:
  // `kind` is "struct" for a record, "struct variant" for an alternative of
  // a tagged variant (name then reads "ShapeSpec::Box").
  explicit RecordBuilder(std::string name, std::string kind = "struct") : kind_(std::move(kind)) {
    d_.name = std::move(name);
  }

  template <class C = AutoCodec, class M>
  RecordBuilder& field(std::string key, M T::*member, unsigned flags = 0) {
    using Codec = std::conditional_t<std::is_same_v<C, AutoCodec>, DefaultCodec<M>, C>;
    static_assert(std::is_same_v<typename Codec::type, M>, "codec does not fit the member type");
    add(std::move(key), offset_of(member), &codec_ops<Codec>, Codec::is_optional, flags);
    return *this;
  }

  // A tagged variant whose tag and fields stand in the record's own object.
  // Such a record is read only from an object; keys that name none of its
  // own fields are buffered for the variant.
  template <class M>
  RecordBuilder& flatten(std::string key, M T::*member) {
    static_assert(has_variant<M>::value, "only tagged variants can be flattened");
    add_flat(std::move(key), offset_of(member), &flatten_ops<M>);
    return *this;
  }

  // A second name under which the last field is read.
  RecordBuilder& alias(std::string name) {
    add_alias(std::move(name));
    return *this;
  }

  RecordDesc<T> build() {
    static_assert(std::is_default_constructible_v<T>, "records are value-initialised before reading");
    d_.reset = &record_detail::reset<T>;
    d_.defaults = &record_detail::defaults<T>;
    finish(kind_);
    RecordDesc<T> out;
    static_cast<RecordInfo&>(out) = std::move(d_);
    return out;
  }

 private:
  template <class M>
  std::size_t offset_of(M T::*member) const {
    const T& probe = *static_cast<const T*>(record_detail::defaults<T>());
    return static_cast<std::size_t>(reinterpret_cast<const char*>(&(probe.*member)) -
                                    reinterpret_cast<const char*>(&probe));
  }

  std::string kind_;
};

// ------------------------------------------------------------ entry points

struct ReadOptions {
  // Arrays and objects may nest at most depth_limit - 1 deep.
  int depth_limit = 128;
  // Whether text after the value fails with "trailing characters"; when
  // false the reader stops at the end of the value.
  bool reject_trailing = false;
};

// Reads a T from JSON text in one pass, with the path of a failure.
template <class T, class C = DefaultCodec<T>>
Result<T> read(std::string_view text, ReadOptions opts = {}) {
  TextSource src(text, opts.depth_limit);
  T out{};
  Status st = C::read(src, out);
  if (st.ok() && opts.reject_trailing) st = src.finish();
  if (!st.ok()) return Err(std::move(st).error());
  return out;
}

// Reads a T from a parsed value tree (failures have a path, no position).
template <class T, class C = DefaultCodec<T>>
Result<T> read_value(const Value& v) {
  ValueSource src(v, ValueFlavour::Document);
  T out{};
  Status st = C::read(src, out);
  if (!st.ok()) return Err(std::move(st).error());
  return out;
}

// The value tree of a T (object keys sorted, floats widened to double).
template <class T, class C = DefaultCodec<T>>
Value to_value(const T& v) {
  return C::to_value(v);
}

// Writes a T directly as text, records in declaration order.
template <class T, class C = DefaultCodec<T>>
void write(Writer& w, const T& v) {
  C::write(w, v);
}

template <class T, class C = DefaultCodec<T>>
std::string to_text(const T& v, WriteOptions opts = {}) {
  std::string out;
  Writer w(out, opts);
  C::write(w, v);
  return out;
}

// The draft-07 schema document whose root is T (a record or a variant).
template <class T>
Value schema_document() {
  SchemaContext ctx;
  if constexpr (has_record<T>::value) {
    const RecordDesc<T>& d = record_of<T>();
    Value root = record_schema(ctx, d);
    return schema::document(d.name, std::move(root), ctx);
  } else {
    static_assert(has_variant<T>::value, "schema roots are records or variants");
    Value root = Variant<T>::own_schema(ctx);
    return schema::document(Variant<T>::desc().name, std::move(root), ctx);
  }
}

// The schema document as pretty text (no trailing newline).
template <class T>
std::string schema_text() {
  return to_pretty(schema_document<T>());
}

}  // namespace vorn_json
