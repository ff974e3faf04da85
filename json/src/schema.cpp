/*
 * Builds draft-07 JSON Schema fragments as value trees and joins them into one document.
 * SchemaContext collects named definitions. ref builds a name's definition the first time it is
 * asked for, and on every call returns a {"$ref"} pointing at it. The free functions make or
 * adjust single schemas. document copies the context's definitions beside the root's keys, so it
 * must be called after every ref has run.
 */
#include "json/src/schema.hpp"

#include <algorithm>

namespace vorn_json {

Value SchemaContext::ref(const std::string& name, SchemaBuild build) {
  if (definitions_.find(name) == definitions_.end()) {
    // During build, a nested ref for the same name finds this entry and returns its $ref at once
    // instead of recursing.
    definitions_.emplace(name, Value(true));  // placeholder, for records that refer to themselves
    Value def = build(*this);
    // The entry is looked up again by name rather than through a held iterator, because build may
    // have added other definitions meanwhile.
    definitions_[name] = std::move(def);
  }
  Value r = Value::object();
  r["$ref"] = Value("#/definitions/" + name);
  return r;
}

namespace schema {

Value integer(std::string_view format, bool unsigned_) {
  Value s = Value::object();
  s["type"] = Value("integer");
  s["format"] = Value(format);
  if (unsigned_) s["minimum"] = Value(0.0);
  return s;
}

Value number(std::string_view format) {
  Value s = Value::object();
  s["type"] = Value("number");
  s["format"] = Value(format);
  return s;
}

Value type(std::string_view t) {
  Value s = Value::object();
  s["type"] = Value(t);
  return s;
}

Value nullable(Value inner) {
  if (inner.is_bool()) return inner;
  if (inner.is_object()) {
    Object& o = inner.as_object();
    auto it = o.find("type");
    if (it != o.end()) {
      if (it->second.is_string()) {
        // For example, {"type":"string"} becomes {"type":["string","null"]}.
        Array types{it->second, Value("null")};
        it->second = Value(std::move(types));
      } else if (it->second.is_array()) {
        bool has_null = false;
        for (const Value& t : it->second.as_array()) has_null |= (t == Value("null"));
        // A list that already holds "null", such as ["integer","null"], is left unchanged, so null
        // never appears twice.
        if (!has_null) it->second.push_back(Value("null"));
      }
      return inner;
    }
  }
  // When there is no "type" keyword, as with a lone $ref, the schema is wrapped as
  // {"anyOf":[inner,{"type":"null"}]}.
  Value s = Value::object();
  Array any{std::move(inner), type("null")};
  s["anyOf"] = Value(std::move(any));
  return s;
}

Value with_default(Value s, Value def) {
  // A boolean schema cannot carry keywords, so it is replaced by an object that holds only the
  // default.
  if (s.is_bool()) {
    Value o = Value::object();
    o["default"] = std::move(def);
    return o;
  }
  // Draft-07 ignores keywords that stand beside $ref, so a lone {"$ref":...} is wrapped in allOf
  // before "default" is added.
  if (s.is_object() && s.as_object().size() == 1 && s.find("$ref")) {
    Value o = Value::object();
    Array all{std::move(s)};
    o["allOf"] = Value(std::move(all));
    o["default"] = std::move(def);
    return o;
  }
  s["default"] = std::move(def);
  return s;
}

void sort_strings(Value& arr) {
  std::vector<std::string> names;
  for (const Value& v : arr.as_array()) names.push_back(v.as_string());
  std::sort(names.begin(), names.end());
  Array sorted;
  for (std::string& n : names) sorted.push_back(Value(std::move(n)));
  arr = Value(std::move(sorted));
}

Value document(std::string_view title, Value root, const SchemaContext& ctx) {
  Value doc = root.is_object() ? std::move(root) : Value::object();
  doc["$schema"] = Value(kDraft07);
  doc["title"] = Value(title);
  // The key is written only when at least one ref has run.
  if (!ctx.definitions().empty()) doc["definitions"] = Value(ctx.definitions());
  return doc;
}

}  // namespace schema
}  // namespace vorn_json
