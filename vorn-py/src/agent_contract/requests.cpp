// Analysis requests ("vorn-md.agent.v1") against the contract catalog:
// validation with coded errors and paths, normalisation into the canonical
// form, and request templates; the module functions
// vorn_md_agent_generate_template, vorn_md_agent_normalize_request and
// vorn_md_agent_validate_request.
#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "json/src/json.hpp"
#include "support/src/number_text.hpp"
#include "support/src/text.hpp"
#include "vorn-py/src/agent_contract/catalog.hpp"
#include "vorn-py/src/agent_contract/contract.hpp"
#include "vorn-py/src/binding/define.hpp"
#include "vorn-py/src/binding/registry.hpp"
#include "vorn-py/src/values.hpp"

namespace vorn_py {

using vorn_json::Value;

namespace {

// The top-level keys a request may carry, in their documented order.
constexpr std::string_view kTopLevelKeys[] = {"version", "run_id", "system",     "topology",   "trajectory",
                                              "zodi",    "device", "stream",     "chunk_frames", "output_dir",
                                              "checkpoint", "fail_fast", "analyses"};

// Linear search of the 13 accepted keys. The aliases "topology" and "zodi" count as known, so
// validation reports no unknown-field error for them and stripping in normalisation keeps them.
bool is_top_level_key(std::string_view key) {
  return std::find(std::begin(kTopLevelKeys), std::end(kTopLevelKeys), key) != std::end(kTopLevelKeys);
}

// Shared fields come from the catalog. Entry checks skip them, and stripping keeps them in every
// analysis entry whatever the analysis.
bool is_shared_field(std::string_view key) {
  const auto& shared = vorn_md_agent_contract_catalog_static().analysis_shared_fields;
  return std::find(shared.begin(), shared.end(), key) != shared.end();
}

// Only a string whose trimmed text is empty counts as blank; numbers, arrays and objects never do.
// A required field holding "   " is therefore reported as missing.
bool is_blank(const Value& v) { return v.is_string() && vorn_support::trim(v.as_string()).empty(); }

// Both integer kinds pass, but a Float value fails whatever its fraction.
bool is_integer(const Value& v) { return v.kind() == Value::Kind::UInt || v.kind() == Value::Kind::Int; }

// Gives the type name used in "Expected X, got Y" messages; UInt and Int both read "int". The
// return after the switch covers a kind value outside the enumeration.
const char* kind_name(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return "bool";
    case Value::Kind::UInt:
    case Value::Kind::Int: return "int";
    case Value::Kind::Float: return "float";
    case Value::Kind::String: return "str";
    case Value::Kind::Array: return "array";
    case Value::Kind::Object: return "object";
  }
  return "null";
}

// For example, index 2 gives "analyses[2]", which prefixes every path reported for that entry.
std::string entry_path(size_t index) { return "analyses[" + std::to_string(index) + "]"; }

// Moves `from` to `to` unless `to` is present; `from` is removed either way.
void move_alias(vorn_json::Object& request, std::string_view from, std::string_view to) {
  // For example, {"topology": "a.pdb", "system": "b.pdb"} keeps system as "b.pdb" and drops
  // topology entirely.
  auto it = request.find(from);
  if (it == request.end()) return;
  if (request.find(to) == request.end()) request.emplace(std::string(to), std::move(it->second));
  request.erase(it);
}

}  // namespace

// The context object is always empty here; callers add nothing to it.
Value vorn_md_validation_error(std::string_view code, std::string path, std::string message) {
  Value e = Value::object();
  e["code"] = code;
  e["context"] = Value::object();
  e["message"] = std::move(message);
  e["path"] = std::move(path);
  return e;
}

Value vorn_md_validation_result(vorn_json::Array errors, std::vector<std::string> warnings,
                                std::optional<Value> normalized) {
  // Validity depends on errors alone, so warnings never make a result invalid.
  const bool valid = errors.empty();
  Value w = Value::array();
  for (auto& s : warnings) w.push_back(std::move(s));
  Value r = Value::object();
  r["errors"] = Value(std::move(errors));
  r["normalized_request"] = normalized ? std::move(*normalized) : Value();
  r["schema_version"] = kAgentSchemaVersion;
  r["status"] = valid ? "ok" : "error";
  r["valid"] = valid;
  r["warnings"] = std::move(w);
  return r;
}

// For example, "  top.pdb " becomes {"path": "top.pdb"}. An object is returned unchanged without
// looking at its keys, and `name` only prefixes the message, such as "system path cannot be
// empty".
std::variant<Value, std::string> vorn_md_coerce_io_spec(const Value& value, std::string_view name) {
  const std::string key(name);
  if (value.is_string()) {
    std::string_view path = vorn_support::trim(value.as_string());
    if (path.empty()) return key + " path cannot be empty";
    Value spec = Value::object();
    spec["path"] = path;
    return spec;
  }
  if (value.is_object()) {
    if (value.as_object().empty()) return key + " spec cannot be empty";
    return value;
  }
  return key + " must be a path string or object";
}

// A non-object request comes back untouched, so this never fails. Aliases are moved before
// stripping, so their values end up under the canonical keys.
Value vorn_md_normalize_request_value(Value request, bool strip_unknown) {
  if (!request.is_object()) return request;
  vorn_json::Object& top = request.as_object();
  move_alias(top, "topology", "system");
  move_alias(top, "zodi", "trajectory");
  if (strip_unknown) std::erase_if(top, [](const auto& kv) { return !is_top_level_key(kv.first); });

  auto analyses = top.find("analyses");
  // Without an analyses array only the top-level changes apply.
  if (analyses == top.end() || !analyses->second.is_array()) return request;
  for (Value& entry : analyses->second.as_array()) {
    // Entries that are not objects, are empty, lack a string name or name no known analysis are
    // passed over silently and left exactly as given.
    if (!entry.is_object() || entry.as_object().empty()) continue;
    const Value* name = entry.find("name");
    if (name == nullptr || !name->is_string()) continue;
    auto contract = vorn_md_contract_for_name(name->as_string());
    if (!contract) continue;
    vorn_json::Object& fields = entry.as_object();
    // The catalog's canonical name replaces whatever spelling or alias matched.
    fields["name"] = contract->name;
    if (strip_unknown)
      std::erase_if(fields, [&](const auto& kv) {
        return kv.first != "name" && !is_shared_field(kv.first) && !contract->fields.contains(kv.first);
      });
    // Defaults fill only absent keys; an explicit null or a wrong-typed value is kept as is.
    for (const auto& [key, spec] : contract->fields)
      if (spec.default_value && !fields.contains(key)) fields.emplace(key, *spec.default_value);
  }
  return request;
}

namespace {

// Both bounds are inclusive and compared as doubles. A value below the minimum and a value above
// the maximum each add their own E_VALUE_RANGE error.
void check_range(const Value& v, const VornMdFieldSpec& spec, const std::string& path, vorn_json::Array& errors) {
  const double x = v.number();
  if (spec.minimum && x < *spec.minimum)
    errors.push_back(vorn_md_validation_error("E_VALUE_RANGE", path,
                                              "Value " + vorn_support::num::display(x) + " below minimum " +
                                                  vorn_support::num::display(*spec.minimum)));
  if (spec.maximum && x > *spec.maximum)
    errors.push_back(vorn_md_validation_error("E_VALUE_RANGE", path,
                                              "Value " + vorn_support::num::display(x) + " above maximum " +
                                                  vorn_support::num::display(*spec.maximum)));
}

// Only string values can match, so a number checked against a choice list always fails. The
// allowed list is rendered with quotes and backslashes escaped, e.g. choices a and b give ["a",
// "b"].
void check_choice(const Value& v, const VornMdFieldSpec& spec, const std::string& path, vorn_json::Array& errors) {
  if (!spec.choices) return;
  const auto& choices = *spec.choices;
  if (v.is_string() && std::find(choices.begin(), choices.end(), v.as_string()) != choices.end()) return;
  std::string listed = "[";
  for (size_t i = 0; i < choices.size(); ++i) {
    if (i > 0) listed += ", ";
    listed += '"';
    for (char c : choices[i]) {
      if (c == '"' || c == '\\') listed += '\\';
      listed += c;
    }
    listed += '"';
  }
  listed += "]";
  errors.push_back(vorn_md_validation_error(
      "E_INVALID_CHOICE", path, "Invalid choice: " + vorn_json::to_compact(v) + ". Must be one of " + listed));
}

// A float field also accepts integers. A type the code does not recognise gets no type check, but
// numbers in it are still range-checked. A type mismatch returns at once, so a field reports
// either one type error or its range and choice errors.
void check_value(const Value& v, const VornMdFieldSpec& spec, const std::string& path, vorn_json::Array& errors) {
  bool type_ok = true, range = false;
  if (spec.type == "integer") {
    type_ok = is_integer(v);
    range = true;
  } else if (spec.type == "float") {
    type_ok = v.is_number();
    range = true;
  } else if (spec.type == "boolean") {
    type_ok = v.is_bool();
  } else if (spec.type == "array") {
    type_ok = v.is_array();
  } else {
    range = v.is_number();
  }
  if (!type_ok) {
    errors.push_back(vorn_md_validation_error("E_FIELD_TYPE", path,
                                              "Expected " + spec.type + ", got " + kind_name(v)));
    return;
  }
  if (range) check_range(v, spec, path, errors);
  check_choice(v, spec, path, errors);
}

// Checks one analysis entry; the canonical copy is appended to `canonical`
// when the entry names an analysis.
void check_entry(const Value& entry, size_t index, bool strict, vorn_json::Array& errors, vorn_json::Array& canonical) {
  // Any problem with the name ends the check without a canonical copy. Once the analysis is known,
  // all further problems accumulate and the copy is still appended; that copy only matters when no
  // errors occur anywhere.
  const std::string p = entry_path(index);
  if (!entry.is_object()) {
    errors.push_back(vorn_md_validation_error("E_SCHEMA_VALIDATION", p, "analysis entry must be an object"));
    return;
  }
  const std::string name_path = p + ".name";
  const Value* name = entry.find("name");
  if (name == nullptr) {
    errors.push_back(vorn_md_validation_error("E_SCHEMA_VALIDATION", name_path, "analysis name is required"));
    return;
  }
  if (!name->is_string()) {
    errors.push_back(vorn_md_validation_error("E_SCHEMA_VALIDATION", name_path, "analysis name must be a string"));
    return;
  }
  const std::string_view trimmed = vorn_support::trim(name->as_string());
  if (trimmed.empty()) {
    errors.push_back(vorn_md_validation_error("E_SCHEMA_VALIDATION", name_path, "analysis name cannot be empty"));
    return;
  }
  auto contract = vorn_md_contract_for_name(trimmed);
  if (!contract) {
    errors.push_back(
        vorn_md_validation_error("E_SCHEMA_VALIDATION", name_path, "unknown analysis: " + std::string(trimmed)));
    return;
  }
  // The copy keeps every original key, unknown ones included. Defaults are added later by
  // normalisation, not here.
  Value copy = entry;
  copy["name"] = contract->name;

  // Null is accepted for out and device, meaning unset.
  if (const Value* out = entry.find("out"); out != nullptr && !out->is_string() && !out->is_null())
    errors.push_back(vorn_md_validation_error("E_SCHEMA_VALIDATION", p + ".out", "out must be a string"));
  if (const Value* device = entry.find("device"); device != nullptr && !device->is_string() && !device->is_null())
    errors.push_back(vorn_md_validation_error("E_SCHEMA_VALIDATION", p + ".device", "device must be a string"));
  // Only a UInt value above zero passes. Null, floats, zero and Int-kind values all fail.
  if (const Value* chunk = entry.find("chunk_frames");
      chunk != nullptr && !(chunk->kind() == Value::Kind::UInt && chunk->as_u64() > 0))
    errors.push_back(vorn_md_validation_error("E_SCHEMA_VALIDATION", p + ".chunk_frames",
                                              "chunk_frames must be a positive integer"));

  // A required field that is present but of the wrong type passes this check and is caught by the
  // field loop below.
  for (const auto& field : contract->required_fields) {
    const Value* v = entry.find(field);
    if (v == nullptr || v->is_null() || is_blank(*v))
      errors.push_back(vorn_md_validation_error("E_REQUIRED_FIELD", p + "." + field,
                                                contract->name + " requires field '" + field + "'"));
  }

  // In non-strict mode unknown fields are neither reported nor removed, so they survive into the
  // normalised request.
  for (const auto& [key, value] : entry.as_object()) {
    if (key == "name" || is_shared_field(key)) continue;
    auto spec = contract->fields.find(key);
    if (spec == contract->fields.end()) {
      if (strict)
        errors.push_back(vorn_md_validation_error("E_UNKNOWN_FIELD", p + "." + key,
                                                  "Unknown field for " + contract->name + ": " + key));
      continue;
    }
    check_value(value, spec->second, p + "." + key, errors);
  }
  canonical.push_back(std::move(copy));
}

// One source pair ("system"/"topology", "trajectory"/"zodi"): the coerced
// value under the canonical key, or the errors found.
void check_source(const vorn_json::Object& request, std::string_view key, std::string_view alias, vorn_json::Array& errors,
                  vorn_json::Object& canonical) {
  // Exactly one key of the pair must be present. Both or neither gives an error at "root", while a
  // bad value gives an error at the key actually used, such as "topology".
  const auto main = request.find(key), other = request.find(alias);
  const std::string k(key), a(alias);
  if (main != request.end() && other != request.end()) {
    errors.push_back(
        vorn_md_validation_error("E_SCHEMA_VALIDATION", "root", "specify only one of `" + k + "` or `" + a + "`"));
    return;
  }
  if (main == request.end() && other == request.end()) {
    errors.push_back(
        vorn_md_validation_error("E_SCHEMA_VALIDATION", "root", "one of `" + k + "` or `" + a + "` is required"));
    return;
  }
  // The key actually given is used both for the error path and for the message prefix.
  const auto& [given, value] = main != request.end() ? *main : *other;
  auto coerced = vorn_md_coerce_io_spec(value, given);
  if (auto* message = std::get_if<std::string>(&coerced)) {
    errors.push_back(vorn_md_validation_error("E_SCHEMA_VALIDATION", given, std::move(*message)));
    return;
  }
  // For example, {"topology": "a.pdb"} leaves canonical with system {"path": "a.pdb"} and no
  // topology key.
  canonical.erase(a);
  canonical[k] = std::move(std::get<Value>(coerced));
}

}  // namespace

// Errors appear in this order: unknown top-level keys in object order, then version, the two
// sources, the analyses list and each entry. Strictness affects only unknown entry fields; unknown
// top-level keys are always errors.
Value vorn_md_validate_request_value(Value request, bool strict) {
  vorn_json::Array errors;
  if (!request.is_object()) {
    errors.push_back(vorn_md_validation_error("E_SCHEMA_VALIDATION", "root", "request payload must be an object"));
    return vorn_md_validation_result(std::move(errors), {}, std::nullopt);
  }
  const vorn_json::Object& top = request.as_object();
  for (const auto& [key, value] : top)
    if (!is_top_level_key(key))
      errors.push_back(vorn_md_validation_error("E_SCHEMA_VALIDATION", key, "unknown top-level field"));

  if (const Value* version = request.find("version")) {
    if (!version->is_string())
      errors.push_back(vorn_md_validation_error("E_SCHEMA_VALIDATION", "version", "version must be a string"));
    else if (version->as_string() != kAgentSchemaVersion)
      errors.push_back(vorn_md_validation_error("E_SCHEMA_VALIDATION", "version",
                                                "unsupported run config version: " + version->as_string() +
                                                    "; expected " + kAgentSchemaVersion));
  }

  // Checks read the original request while fixes go to this copy, so the two source checks cannot
  // see each other's rewrites.
  Value canonical = request;
  vorn_json::Object& canon = canonical.as_object();
  check_source(top, "system", "topology", errors, canon);
  check_source(top, "trajectory", "zodi", errors, canon);
  if (!canon.contains("version")) canon["version"] = kAgentSchemaVersion;

  const Value* analyses = request.find("analyses");
  // A missing or non-array analyses returns at once, skipping entry checks. An empty array only
  // records an error and goes on.
  if (analyses == nullptr || !analyses->is_array()) {
    errors.push_back(
        vorn_md_validation_error("E_SCHEMA_VALIDATION", "analyses", "analyses must be a non-empty array"));
    return vorn_md_validation_result(std::move(errors), {}, std::nullopt);
  }
  if (analyses->as_array().empty())
    errors.push_back(
        vorn_md_validation_error("E_SCHEMA_VALIDATION", "analyses", "analyses must contain at least one item"));
  vorn_json::Array entries;
  const auto& list = analyses->as_array();
  for (size_t i = 0; i < list.size(); ++i) check_entry(list[i], i, strict, errors, entries);
  canon["analyses"] = Value(std::move(entries));

  std::optional<Value> normalized;
  // Normalisation runs without stripping, which adds field defaults and keeps tolerated unknown
  // fields. Warnings are always empty from this path.
  if (errors.empty()) normalized = vorn_md_normalize_request_value(std::move(canonical), false);
  return vorn_md_validation_result(std::move(errors), {}, std::move(normalized));
}

namespace {

// The placeholder of a required number: its default, else zero moved inside
// the field's bounds, so a template passes its own validation.
Value number_placeholder(const VornMdFieldSpec& spec, bool integral) {
  // Returns the default unchanged if one exists; otherwise 0 is clamped into the bounds. For
  // example, min 1 and max 10 give 1, min -5 leaves 0, and a float with min 0.5 gives 0.5, while
  // an integer with min 0.5 gives 1.
  if (spec.default_value) return *spec.default_value;
  double x = 0.0;
  if (spec.minimum && x < *spec.minimum) x = *spec.minimum;
  if (spec.maximum && x > *spec.maximum) x = *spec.maximum;
  if (!integral) return x;
  // The least integer inside the bounds (the catalog's integer bounds are whole).
  x = std::ceil(x);
  // Negatives become Int and the rest UInt; is_integer accepts both kinds.
  return x < 0 ? Value(static_cast<std::int64_t>(x)) : Value(static_cast<std::uint64_t>(x));
}

Value required_placeholder(const std::string& field, const VornMdFieldSpec& spec) {
  // Semantic types are tested before plain types, so a selection or mask field always gets
  // "<field_expression>" and a charges field gets "by_resname".
  if (spec.semantic_type == "selection" || spec.semantic_type == "mask") return "<" + field + "_expression>";
  if (spec.semantic_type == "charges") return "by_resname";
  if (spec.type == "array") return Value::array();
  if (spec.type == "float") return number_placeholder(spec, false);
  if (spec.type == "integer") return number_placeholder(spec, true);
  // Without a default, false is used.
  if (spec.type == "boolean") return spec.default_value ? *spec.default_value : Value(false);
  return "<" + field + ">";
}

Value path_spec(const char* path) {
  Value v = Value::object();
  v["path"] = path;
  return v;
}

}  // namespace

// An unknown name gives no template, and the module function turns that into a RuntimeError. A
// required field absent from the contract's field specs is left out of the entry.
std::optional<Value> vorn_md_template_value(std::string_view analysis_name, bool fill_defaults) {
  auto contract = vorn_md_contract_for_name(analysis_name);
  if (!contract) return std::nullopt;
  Value entry = Value::object();
  entry["name"] = contract->name;
  for (const auto& field : contract->required_fields)
    if (auto spec = contract->fields.find(field); spec != contract->fields.end())
      entry[field] = required_placeholder(field, spec->second);
  // With fill_defaults, optional fields that have a default are added; optional fields without one
  // never appear.
  if (fill_defaults)
    for (const auto& field : contract->optional_fields)
      if (auto spec = contract->fields.find(field); spec != contract->fields.end() && spec->second.default_value)
        entry[field] = *spec->second.default_value;
  Value t = Value::object();
  t["analyses"].push_back(std::move(entry));
  // The source placeholders are non-empty paths, so source coercion accepts them.
  t["system"] = path_spec("<topology-path>");
  t["trajectory"] = path_spec("<trajectory-path>");
  t["version"] = kAgentSchemaVersion;
  return t;
}

namespace {

using namespace bind;

// The request text as a value; RuntimeError with the reader's message
// ("... at line L column C") when it is not JSON.
PyResult<Value> parse_request(const std::string& text) {
  // Only invalid JSON raises. Any JSON value, including a non-object, is handed to the callers,
  // which report or pass it through.
  auto parsed = vorn_json::parse(text);
  if (!parsed.ok()) return raise(PyExc_RuntimeError, parsed.error().to_string());
  return std::move(*parsed);
}

struct GenerateTemplate {
  static constexpr const char* name = "vorn_md_agent_generate_template";
  static constexpr const char* signature = "(analysis_name, fill_defaults=False)";
  static const auto& params() {
    static const Params p{Required<std::string>{"analysis_name"}, Default<bool>{"fill_defaults", false}};
    return p;
  }
  static PyResult<PyRef> call(std::string& analysis_name, bool fill_defaults) {
    auto t = vorn_md_template_value(analysis_name, fill_defaults);
    // The message repeats the name exactly as passed in, untrimmed.
    if (!t) return raise(PyExc_RuntimeError, "unknown analysis: " + analysis_name);
    return json_value_to_py(*t);
  }
};
VORN_PY_REGISTER_FUNCTION(GenerateTemplate)

struct NormalizeRequest {
  static constexpr const char* name = "vorn_md_agent_normalize_request";
  static constexpr const char* signature = "(json, strip_unknown=False)";
  static const auto& params() {
    static const Params p{Required<std::string>{"json"}, Default<bool>{"strip_unknown", false}};
    return p;
  }
  static PyResult<PyRef> call(std::string& json, bool strip_unknown) {
    // VORN_TRY returns the parse error to Python unchanged.
    Value request = VORN_TRY(parse_request(json));
    // Normalisation never raises for parsed JSON; anything it cannot interpret comes back as is.
    return json_value_to_py(vorn_md_normalize_request_value(std::move(request), strip_unknown));
  }
};
VORN_PY_REGISTER_FUNCTION(NormalizeRequest)

struct ValidateRequest {
  static constexpr const char* name = "vorn_md_agent_validate_request";
  static constexpr const char* signature = "(json, strict=False)";
  static const auto& params() {
    static const Params p{Required<std::string>{"json"}, Default<bool>{"strict", false}};
    return p;
  }
  static PyResult<PyRef> call(std::string& json, bool strict) {
    Value request = VORN_TRY(parse_request(json));
    // Contract violations come back inside the result dict rather than being raised; only
    // unparsable text raises.
    return json_value_to_py(vorn_md_validate_request_value(std::move(request), strict));
  }
};
VORN_PY_REGISTER_FUNCTION(ValidateRequest)

}  // namespace

}  // namespace vorn_py
