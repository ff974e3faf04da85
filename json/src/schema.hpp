#pragma once
// Draft-07 schema documents built from the record declarations.
//
// Conventions: every record (and every enum or variant type) is described
// once under "definitions" and referred to by {"$ref": "#/definitions/Name"};
// an optional value adds "null" to its "type", or becomes
// {"anyOf": [<ref>, {"type": "null"}]} when it has no "type"; a "$ref" that
// would stand beside other keywords (a "default") moves into
// "allOf": [{"$ref": ...}]; a field with a default carries "default"; the
// document is a value tree, so its keys come out sorted at every level.
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "json/src/value.hpp"

namespace vorn_json {

inline constexpr std::string_view kDraft07 = "http://json-schema.org/draft-07/schema#";

class SchemaContext;

// A callable `Value(SchemaContext&)` borrowed for the length of one call.
class SchemaBuild {
 public:
  template <class F, std::enable_if_t<!std::is_same_v<std::decay_t<F>, SchemaBuild>, int> = 0>
  SchemaBuild(F&& f)  // NOLINT(google-explicit-constructor): takes lambdas in place
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* o, SchemaContext& c) -> Value { return (*static_cast<std::remove_reference_t<F>*>(o))(c); }) {}
  Value operator()(SchemaContext& c) const { return call_(obj_, c); }

 private:
  void* obj_;
  Value (*call_)(void*, SchemaContext&);
};

class SchemaContext {
 public:
  // {"$ref": "#/definitions/<name>"}; builds the definition the first time.
  Value ref(const std::string& name, SchemaBuild build);
  const Object& definitions() const { return definitions_; }

 private:
  Object definitions_;
};

namespace schema {
Value integer(std::string_view format, bool unsigned_);
Value number(std::string_view format);
Value type(std::string_view t);
// The schema of an optional value of the given schema.
Value nullable(Value inner);
// Adds "default" beside a schema (moving a lone "$ref" into "allOf").
Value with_default(Value s, Value def);
// Sorts an array of strings by bytes.
void sort_strings(Value& arr);
// The root document: "$schema", "title", the root's own keys, "definitions".
Value document(std::string_view title, Value root, const SchemaContext& ctx);
}  // namespace schema

}  // namespace vorn_json
