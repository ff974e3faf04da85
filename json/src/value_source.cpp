// Typed reading from a value tree or from buffered object entries.
#include "json/src/number_format.hpp"
#include "json/src/source.hpp"

namespace vorn_json {

// Only the address of root is kept, so root must outlive this source and every read through it.
ValueSource::ValueSource(const Value& root, ValueFlavour flavour, Chain base, bool track)
    : flavour_(flavour), cur_(&root) {
  chain_ = std::move(base);
  track_ = track;
}

// cur_ is not set here; the methods below treat a null cur_ as standing for these buffered
// entries.
ValueSource::ValueSource(const Entries& entries, ValueFlavour flavour, Chain base, bool track)
    : flavour_(flavour), root_entries_(&entries) {
  chain_ = std::move(base);
  track_ = track;
}

Status ValueSource::type_error(std::string_view expecting) const {
  // A null cur_ stands for the buffered entries, so it is described as "map".
  return Err(fail(invalid_type(cur_ ? describe(*cur_) : std::string("map"), expecting)));
}

Status ValueSource::read_string(std::string& out, std::string_view expecting) {
  if (!cur_ || !cur_->is_string()) return type_error(expecting);
  out = cur_->as_string();
  return {};
}

Status ValueSource::read_bool(bool& out, std::string_view expecting) {
  if (!cur_ || !cur_->is_bool()) return type_error(expecting);
  out = cur_->as_bool();
  return {};
}

// The value's own form is copied rather than converted, so a u64 such as 18446744073709551615
// reaches the caller exact.
Status ValueSource::read_number(Number& out, std::string_view expecting) {
  if (!cur_) return type_error(expecting);
  switch (cur_->kind()) {
    case Value::Kind::UInt: out.kind = Number::Kind::UInt; out.u = cur_->as_u64(); return {};
    case Value::Kind::Int: out.kind = Number::Kind::Int; out.i = cur_->as_i64(); return {};
    case Value::Kind::Float: out.kind = Number::Kind::Float; out.f = cur_->as_f64(); return {};
    default: return type_error(expecting);
  }
}

// This never fails; when there is no current value it reports "not null".
Status ValueSource::take_null(bool& is_null) {
  is_null = cur_ && cur_->is_null();
  return {};
}

Status ValueSource::read_any(Value& out) {
  if (cur_) {
    out = *cur_;
  } else {
    Object o;
    // insert_or_assign lets a key repeated in the entries keep its last value, and the map sorts
    // the keys.
    for (const auto& [k, v] : *root_entries_) o.insert_or_assign(k, v);
    out = Value(std::move(o));
  }
  return {};
}

Status ValueSource::read_variant_name(const std::vector<std::string_view>& names, std::size_t& index) {
  if (cur_ && cur_->is_string()) {
    const std::string& name = cur_->as_string();
    for (std::size_t k = 0; k < names.size(); ++k) {
      if (names[k] == name) {
        index = k;
        return {};
      }
    }
    return Err(fail(unknown_variant(name, names)));
  }
  // Buffered entries also take the alternative's index; a parsed document
  // names it only by text.
  if (cur_ && cur_->kind() == Value::Kind::UInt && flavour_ == ValueFlavour::Buffered) {
    std::uint64_t u = cur_->as_u64();
    if (u < names.size()) {
      index = static_cast<std::size_t>(u);
      return {};
    }
    std::string found = "integer `";
    detail::append_integer(found, u);
    found += "`";
    std::string exp = "variant index 0 <= i < ";
    detail::append_integer(exp, static_cast<std::uint64_t>(names.size()));
    return Err(fail(invalid_value(found, exp)));
  }
  return type_error("variant identifier");
}

Status ValueSource::read_unit_variant(const std::vector<std::string_view>& names, std::size_t& index) {
  if (cur_ && cur_->is_string()) return read_variant_name(names, index);
  if (cur_ && cur_->is_object()) {
    const Object& o = cur_->as_object();
    if (o.size() != 1) return Err(fail(invalid_value("map", "map with a single key")));
    // The single key is wrapped in a local Value and cur_ is pointed at it, so read_variant_name's
    // matching is reused; cur_ is restored before any return, because key dies with this block.
    Value key(o.begin()->first);
    const Value* saved = cur_;
    cur_ = &key;
    Status st = read_variant_name(names, index);
    cur_ = saved;
    if (!st.ok()) return st;
    // A unit variant given as a map must carry null, as in {"A":null}.
    if (!o.begin()->second.is_null()) {
      return Err(fail(invalid_type(describe(o.begin()->second), "unit variant")));
    }
    return {};
  }
  return type_error("string or map");
}

// accept is a bit set of kSeq and kMap; a null cur_ can only open as a map over the buffered
// entries, which are walked by position.
Status ValueSource::begin(unsigned accept, std::string_view expecting, Compound& got) {
  Frame f;
  if (!cur_) {
    if (!(accept & kMap)) return type_error(expecting);
    f.entries = root_entries_;
    got = kMap;
  } else if (cur_->is_array() && (accept & kSeq)) {
    f.container = cur_;
    got = kSeq;
  } else if (cur_->is_object() && (accept & kMap)) {
    f.container = cur_;
    f.it = cur_->as_object().begin();
    got = kMap;
  } else {
    return type_error(expecting);
  }
  frames_.push_back(f);
  return {};
}

Status ValueSource::next_element(bool& more) {
  // The caller must have opened a sequence; each call moves cur_ to the next element for the
  // following read.
  Frame& f = frames_.back();
  const Array& a = f.container->as_array();
  more = f.pos < a.size();
  if (more) cur_ = &a[f.pos++];
  return {};
}

Status ValueSource::next_key(std::string& key, bool& more) {
  Frame& f = frames_.back();
  if (f.entries) {
    more = f.pos < f.entries->size();
    if (more) {
      key = (*f.entries)[f.pos].first;
      cur_ = &(*f.entries)[f.pos].second;
      ++f.pos;
    }
    return {};
  }
  // Object frames step a map iterator in key order and count pos as well.
  const Object& o = f.container->as_object();
  more = f.it != o.end();
  if (more) {
    key = f.it->first;
    cur_ = &f.it->second;
    ++f.it;
    ++f.pos;
  }
  return {};
}

Status ValueSource::end(Compound got, Status inner) {
  Frame f = frames_.back();
  frames_.pop_back();
  // cur_ goes back to the container, which is null for an entries frame, before the inner error is
  // returned, so the source is left at the enclosing value.
  cur_ = f.container;
  if (!inner.ok()) return inner;
  if (got == kSeq) {
    std::size_t total = f.container->as_array().size();
    // Only sequences are checked for unread items. In the buffered flavour, a three-element array
    // with one element read fails with found 3 and expected "1 element in sequence".
    if (f.pos < total) {
      if (flavour_ == ValueFlavour::Document) return Err(fail(invalid_length(total, "fewer elements in array")));
      std::string exp;
      detail::append_integer(exp, static_cast<std::uint64_t>(f.pos));
      exp += f.pos == 1 ? " element in sequence" : " elements in sequence";
      return Err(fail(invalid_length(total, exp)));
    }
  }
  return {};
}

}  // namespace vorn_json
