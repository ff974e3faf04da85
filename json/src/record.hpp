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
// A hand-written codec is a struct with `using type = ...;`,
// `static constexpr bool is_optional`, and static `read(Source&, type&)`,
// `write(Writer&, const type&)`, `to_value(const type&)` and
// `schema(SchemaContext&)`; name it in `field<Codec>(...)`.
#include <algorithm>
#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <functional>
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

template <class T>
struct FieldDesc {
  std::string key;
  std::vector<std::string> aliases;
  bool has_default = false;
  bool optional = false;
  bool skip_if_absent = false;
  bool flatten = false;
  std::function<Status(Source&, T&)> read;
  std::function<void(Writer&, const T&)> write;        // the value (flatten: the members)
  std::function<void(Object&, const T&)> put;          // into a value-tree object
  std::function<Value(SchemaContext&)> schema;         // the field's schema (flatten: keys to merge)
  std::function<bool(const T&)> absent;
  std::function<Status(Source&, T&, const Entries&)> read_flat;
};

template <class T>
struct RecordDesc {
  std::string name;              // "Sample", or "ShapeSpec::Box" for a struct variant
  std::string expecting;         // "struct Sample"
  std::string length_expecting;  // "struct Sample with 12 elements"
  std::vector<FieldDesc<T>> fields;
  std::vector<std::size_t> sorted;  // field positions in key order
  bool has_flatten = false;

  int find(std::string_view key) const {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].flatten) continue;
      if (fields[i].key == key) return static_cast<int>(i);
      for (const std::string& a : fields[i].aliases)
        if (a == key) return static_cast<int>(i);
    }
    return -1;
  }
};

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

namespace record_detail {

template <class T>
Status read_map(Source& s, T& out, const RecordDesc<T>& d) {
  std::uint64_t seen[4] = {0, 0, 0, 0};
  Entries flat;
  std::string key;
  for (;;) {
    bool more = false;
    s.push_unknown();
    Status st = s.next_key(key, more);
    s.pop();
    if (!st.ok()) return st;
    if (!more) break;
    int idx = d.find(key);
    if (idx < 0) {
      s.push_key(key);
      st = s.begin_value();
      if (st.ok()) {
        if (d.has_flatten) {
          Value v;
          st = s.read_any(v);
          if (st.ok()) flat.emplace_back(key, std::move(v));
        } else {
          st = s.skip();
        }
      }
      s.pop();
      if (!st.ok()) return st;
      continue;
    }
    const FieldDesc<T>& f = d.fields[static_cast<std::size_t>(idx)];
    std::uint64_t bit = std::uint64_t{1} << (idx & 63);
    if (seen[idx >> 6] & bit) return Err(s.fail("duplicate field `" + f.key + "`"));
    s.push_key(key);
    st = s.begin_value();
    if (st.ok()) st = f.read(s, out);
    s.pop();
    if (!st.ok()) return st;
    seen[idx >> 6] |= bit;
  }
  for (std::size_t i = 0; i < d.fields.size(); ++i) {
    const FieldDesc<T>& f = d.fields[i];
    if (f.flatten) {
      if (auto st = f.read_flat(s, out, flat); !st.ok()) return st;
      continue;
    }
    if ((seen[i >> 6] >> (i & 63)) & 1u) continue;
    if (f.has_default || f.optional) continue;
    return Err(s.fail("missing field `" + f.key + "`"));
  }
  return {};
}

template <class T>
Status read_seq(Source& s, T& out, const RecordDesc<T>& d) {
  for (std::size_t i = 0; i < d.fields.size(); ++i) {
    const FieldDesc<T>& f = d.fields[i];
    bool more = false;
    if (auto st = s.next_element(more); !st.ok()) return st;
    if (!more) {
      if (f.has_default) continue;
      return Err(s.fail(invalid_length(i, d.length_expecting)));
    }
    s.push_index(i);
    Status st = f.read(s, out);
    s.pop();
    if (!st.ok()) return st;
  }
  return {};
}

}  // namespace record_detail

// Reads a record (object form, or array form unless it has a flattened field).
template <class T>
Status read_record(Source& s, T& out, const RecordDesc<T>& d) {
  Compound got;
  if (auto st = s.begin(d.has_flatten ? unsigned{kMap} : unsigned{kSeq | kMap}, d.expecting, got); !st.ok())
    return st;
  // A record read from a value starts from its own defaults, not from what
  // an enclosing record's defaults put in the member.
  out = T{};
  Status inner = got == kMap ? record_detail::read_map(s, out, d) : record_detail::read_seq(s, out, d);
  return s.end(got, std::move(inner));
}

template <class T>
void write_members(Writer& w, const T& v, const RecordDesc<T>& d) {
  if (w.options().sorted_keys && !d.has_flatten) {
    for (std::size_t i : d.sorted) {
      const FieldDesc<T>& f = d.fields[i];
      if (f.skip_if_absent && f.absent(v)) continue;
      w.key(f.key);
      f.write(w, v);
    }
    return;
  }
  for (const FieldDesc<T>& f : d.fields) {
    if (f.flatten) {
      f.write(w, v);
      continue;
    }
    if (f.skip_if_absent && f.absent(v)) continue;
    w.key(f.key);
    f.write(w, v);
  }
}

template <class T>
void put_members(Object& o, const T& v, const RecordDesc<T>& d) {
  for (const FieldDesc<T>& f : d.fields) {
    if (!f.flatten && f.skip_if_absent && f.absent(v)) continue;
    f.put(o, v);
  }
}

// The object schema of a record: "type", "properties", "required" (sorted,
// left out when empty), with the keys of flattened fields merged in.
template <class T>
Value record_schema(SchemaContext& ctx, const RecordDesc<T>& d) {
  Value s = schema::type("object");
  Value props = Value::object();
  Value required = Value::array();
  static const T defaults{};
  for (const FieldDesc<T>& f : d.fields) {
    if (f.flatten) {
      Value extra = f.schema(ctx);
      for (auto& [k, v] : extra.as_object()) s[k] = v;
      continue;
    }
    Value fs = f.schema(ctx);
    if (f.has_default) {
      Object tmp;
      f.put(tmp, defaults);
      fs = schema::with_default(std::move(fs), tmp.begin()->second);
    } else if (!f.optional) {
      required.push_back(Value(f.key));
    }
    props[f.key] = std::move(fs);
  }
  s["properties"] = std::move(props);
  if (!required.as_array().empty()) {
    schema::sort_strings(required);
    s["required"] = std::move(required);
  }
  return s;
}

template <class T>
struct Rec {
  using type = T;
  static constexpr bool is_optional = false;
  static Status read(Source& s, T& v) { return read_record(s, v, record_of<T>()); }
  static void write(Writer& w, const T& v) {
    const RecordDesc<T>& d = record_of<T>();
    if (w.options().sorted_keys && d.has_flatten) {
      w.value(to_value(v));
      return;
    }
    w.begin_object();
    write_members(w, v, d);
    w.end_object();
  }
  static Value to_value(const T& v) {
    Object o;
    put_members(o, v, record_of<T>());
    return Value(std::move(o));
  }
  static Value schema(SchemaContext& ctx) {
    const RecordDesc<T>& d = record_of<T>();
    return ctx.ref(d.name, [&d](SchemaContext& c) { return record_schema(c, d); });
  }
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
    if (!idx) return Err(outer.fail("missing field `" + d.tag + "`"));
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
    if (inner.ok() && !idx) inner = Err(s.fail("missing field `" + d.tag + "`"));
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

template <class T>
class RecordBuilder {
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
    FieldDesc<T> f;
    f.key = std::move(key);
    f.has_default = (flags & kDefault) != 0;
    f.skip_if_absent = (flags & kSkipIfAbsent) != 0;
    f.optional = Codec::is_optional;
    const std::string k = f.key;
    {
      f.read = [member](Source& s, T& out) { return Codec::read(s, out.*member); };
      f.write = [member](Writer& w, const T& v) { Codec::write(w, v.*member); };
      f.put = [member, k](Object& o, const T& v) { o.insert_or_assign(k, Codec::to_value(v.*member)); };
      f.schema = [](SchemaContext& ctx) { return Codec::schema(ctx); };
      f.absent = [member](const T& v) {
        if constexpr (Codec::is_optional) return !(v.*member).has_value();
        else return false;
      };
    }
    d_.fields.push_back(std::move(f));
    return *this;
  }

  // A tagged variant whose tag and fields stand in the record's own object.
  // Such a record is read only from an object; keys that name none of its
  // own fields are buffered for the variant.
  template <class M>
  RecordBuilder& flatten(std::string key, M T::*member) {
    static_assert(has_variant<M>::value, "only tagged variants can be flattened");
    FieldDesc<T> f;
    f.key = std::move(key);
    f.flatten = true;
    d_.has_flatten = true;
    f.read = [](Source&, T&) { return Status{}; };
    f.read_flat = [member](Source& s, T& out, const Entries& e) { return Variant<M>::read_entries(s, e, out.*member); };
    f.write = [member](Writer& w, const T& v) { Variant<M>::write_members(w, v.*member); };
    f.put = [member](Object& o, const T& v) { Variant<M>::put_members(o, v.*member); };
    f.schema = [](SchemaContext& ctx) { return Variant<M>::own_schema(ctx); };
    f.absent = [](const T&) { return false; };
    d_.fields.push_back(std::move(f));
    return *this;
  }

  // A second name under which the last field is read.
  RecordBuilder& alias(std::string name) {
    d_.fields.back().aliases.push_back(std::move(name));
    return *this;
  }

  RecordDesc<T> build() {
    static_assert(std::is_default_constructible_v<T>, "records are value-initialised before reading");
    // The reader tracks the fields seen in a 256-bit set.
    assert(d_.fields.size() <= 256 && "a record has at most 256 fields");
    d_.expecting = kind_ + " " + d_.name;
    d_.length_expecting = d_.expecting + " with ";
    detail::append_integer(d_.length_expecting, static_cast<std::uint64_t>(d_.fields.size()));
    d_.length_expecting += d_.fields.size() == 1 ? " element" : " elements";
    d_.sorted.resize(d_.fields.size());
    for (std::size_t i = 0; i < d_.sorted.size(); ++i) d_.sorted[i] = i;
    std::sort(d_.sorted.begin(), d_.sorted.end(),
              [this](std::size_t a, std::size_t b) { return d_.fields[a].key < d_.fields[b].key; });
    return std::move(d_);
  }

 private:
  std::string kind_;
  RecordDesc<T> d_;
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
