// Reading, writing and describing records through their field tables.
#include "json/src/record.hpp"

#include <algorithm>

namespace vorn_json {

// Linear search over keys and aliases that returns the first match, or -1. Flattened fields have
// no key of their own and never match, so their members arrive as unknown keys.
int RecordInfo::find(std::string_view key) const {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].flatten) continue;
    if (fields[i].key == key) return static_cast<int>(i);
    for (const std::string& a : fields[i].aliases)
      if (a == key) return static_cast<int>(i);
  }
  return -1;
}

void FieldInfo::write_value(Writer& w, const void* record) const {
  if (flatten) flat->write_members(w, member(record));
  else ops->write(w, member(record));
}

namespace record_detail {

namespace {

// A field is left out only when it asks for that and its codec has an absent test that returns
// true; a codec with no such test is always written.
bool skipped(const FieldInfo& f, const void* record) {
  return f.skip_if_absent && f.ops->absent != nullptr && f.ops->absent(f.member(record));
}

Status read_map(Source& s, void* out, const RecordInfo& d) {
  // Bit set of fields already read, indexed by field position. Four words cover the 256 fields
  // that finish allows; for example, field 70 is bit 6 of seen[1].
  std::uint64_t seen[4] = {0, 0, 0, 0};
  Entries flat;
  std::string key;
  for (;;) {
    bool more = false;
    // The unknown segment is on the path only while the key itself is read, so a failure inside
    // next_key is pinned to "?".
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
        // Unknown entries are kept as values only when a flattened field may claim them; otherwise
        // they are skipped.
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
    const FieldInfo& f = d.fields[static_cast<std::size_t>(idx)];
    std::uint64_t bit = std::uint64_t{1} << (idx & 63);
    // A second appearance of a field, by its key or by any alias, fails here before its value is
    // read.
    if (seen[idx >> 6] & bit) return Err(s.fail("duplicate field `" + f.key + "`"));
    s.push_key(key);
    st = s.begin_value();
    if (st.ok()) st = f.ops->read(s, f.member(out));
    s.pop();
    if (!st.ok()) return st;
    // The bit is set only after a successful read; a failed read has already returned.
    seen[idx >> 6] |= bit;
  }
  // After the object, each flattened field reads from the collected entries. Every other unseen
  // field must have a default or be optional; if not, the failure names its key.
  for (std::size_t i = 0; i < d.fields.size(); ++i) {
    const FieldInfo& f = d.fields[i];
    if (f.flatten) {
      if (auto st = f.flat->read_entries(s, flat, f.member(out)); !st.ok()) return st;
      continue;
    }
    if ((seen[i >> 6] >> (i & 63)) & 1u) continue;
    if (f.has_default || f.optional) continue;
    return Err(s.missing(f.key));
  }
  return {};
}

// Records with a flattened field are read only from objects, so every field
// here has a codec.
Status read_seq(Source& s, void* out, const RecordInfo& d) {
  for (std::size_t i = 0; i < d.fields.size(); ++i) {
    const FieldInfo& f = d.fields[i];
    bool more = false;
    if (auto st = s.next_element(more); !st.ok()) return st;
    // The array may run out only on fields with a default. A missing required element fails with
    // the length message, for example "struct P with 3 elements".
    if (!more) {
      if (f.has_default) continue;
      return Err(s.fail(invalid_length(i, d.length_expecting)));
    }
    s.push_index(i);
    Status st = f.ops->read(s, f.member(out));
    s.pop();
    if (!st.ok()) return st;
  }
  return {};
}

}  // namespace

Status read_record(Source& s, void* out, const RecordInfo& d) {
  Compound got;
  // A record with a flattened field accepts only an object; any other record also accepts an array
  // holding its fields in declaration order.
  if (auto st = s.begin(d.has_flatten ? unsigned{kMap} : unsigned{kSeq | kMap}, d.expecting, got); !st.ok())
    return st;
  // reset runs only once begin has succeeded, before any field is read.
  d.reset(out);
  Status inner = got == kMap ? read_map(s, out, d) : read_seq(s, out, d);
  // end receives the status of the field reading whether it succeeded or failed.
  return s.end(got, std::move(inner));
}

void write_members(Writer& w, const void* v, const RecordInfo& d) {
  // The precomputed key order is used only without flattened fields. For a flattened record,
  // write_record builds a Value instead of calling this.
  if (w.options().sorted_keys && !d.has_flatten) {
    for (std::size_t i : d.sorted) {
      const FieldInfo& f = d.fields[i];
      if (skipped(f, v)) continue;
      w.key(f.key);
      f.ops->write(w, f.member(v));
    }
    return;
  }
  for (const FieldInfo& f : d.fields) {
    if (f.flatten) {
      f.flat->write_members(w, f.member(v));
      continue;
    }
    if (skipped(f, v)) continue;
    w.key(f.key);
    f.ops->write(w, f.member(v));
  }
}

void put_members(Object& o, const void* v, const RecordInfo& d) {
  for (const FieldInfo& f : d.fields) {
    if (f.flatten) {
      f.flat->put_members(o, f.member(v));
      continue;
    }
    if (skipped(f, v)) continue;
    // insert_or_assign lets a later field or flattened member with the same key replace an earlier
    // one.
    o.insert_or_assign(f.key, f.ops->to_value(f.member(v)));
  }
}

void write_record(Writer& w, const void* v, const RecordInfo& d) {
  // Flattened members cannot be merged into the fixed key order, so the whole record is built as
  // an Object and written as one value.
  if (w.options().sorted_keys && d.has_flatten) {
    w.value(record_value(v, d));
    return;
  }
  w.begin_object();
  write_members(w, v, d);
  w.end_object();
}

Value record_value(const void* v, const RecordInfo& d) {
  Object o;
  put_members(o, v, d);
  return Value(std::move(o));
}

Value record_ref(SchemaContext& ctx, const RecordInfo& d) {
  // The record's name is the key given to ctx.ref, together with a callback that builds the full
  // schema from d.
  return ctx.ref(d.name, [&d](SchemaContext& c) { return record_schema(c, d); });
}

void RecordInfoBuilder::add(std::string key, std::size_t offset, const CodecOps* ops, bool optional,
                            unsigned flags) {
  FieldInfo f;
  f.key = std::move(key);
  f.has_default = (flags & kDefault) != 0;
  f.skip_if_absent = (flags & kSkipIfAbsent) != 0;
  f.optional = optional;
  f.offset = offset;
  f.ops = ops;
  d_.fields.push_back(std::move(f));
}

void RecordInfoBuilder::add_flat(std::string key, std::size_t offset, const FlattenOps* flat) {
  FieldInfo f;
  f.key = std::move(key);
  f.flatten = true;
  f.offset = offset;
  f.flat = flat;
  d_.has_flatten = true;
  d_.fields.push_back(std::move(f));
}

// The alias goes to the field added last, so it must follow add or add_flat.
void RecordInfoBuilder::add_alias(std::string name) { d_.fields.back().aliases.push_back(std::move(name)); }

void RecordInfoBuilder::finish(const std::string& kind) {
  // The reader tracks the fields seen in a 256-bit set.
  assert(d_.fields.size() <= 256 && "a record has at most 256 fields");
  // Example: kind "struct", name "P" and two fields give "struct P" and "struct P with 2
  // elements"; one field gives "1 element".
  d_.expecting = kind + " " + d_.name;
  d_.length_expecting = d_.expecting + " with ";
  detail::append_integer(d_.length_expecting, static_cast<std::uint64_t>(d_.fields.size()));
  d_.length_expecting += d_.fields.size() == 1 ? " element" : " elements";
  // Field indices ordered by key, used by write_members for sorted output.
  d_.sorted.resize(d_.fields.size());
  for (std::size_t i = 0; i < d_.sorted.size(); ++i) d_.sorted[i] = i;
  std::sort(d_.sorted.begin(), d_.sorted.end(),
            [this](std::size_t a, std::size_t b) { return d_.fields[a].key < d_.fields[b].key; });
}

}  // namespace record_detail

Value record_schema(SchemaContext& ctx, const RecordInfo& d) {
  Value s = schema::type("object");
  Value props = Value::object();
  Value required = Value::array();
  const void* defaults = d.defaults();
  for (const FieldInfo& f : d.fields) {
    if (f.flatten) {
      Value extra = f.flat->schema(ctx);
      // Top-level members of a flattened schema are copied into s, replacing same-named entries
      // such as "type". "properties" is assigned after the loop, so it overrides any "properties"
      // copied here.
      for (auto& [k, v] : extra.as_object()) s[k] = v;
      continue;
    }
    Value fs = f.ops->schema(ctx);
    // A default is taken from the record returned by defaults(). A defaulted field is never
    // required, and an optional field gets neither a default nor a required entry.
    if (f.has_default) {
      fs = schema::with_default(std::move(fs), f.ops->to_value(f.member(defaults)));
    } else if (!f.optional) {
      required.push_back(Value(f.key));
    }
    props[f.key] = std::move(fs);
  }
  s["properties"] = std::move(props);
  // "required" is written only when at least one field is required, and its names are sorted.
  if (!required.as_array().empty()) {
    schema::sort_strings(required);
    s["required"] = std::move(required);
  }
  return s;
}

}  // namespace vorn_json
