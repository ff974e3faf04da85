// The process-wide analysis contract catalog, its name lookup, its text and
// hash, and the three module functions that hand it out:
// vorn_md_agent_contract_catalog, vorn_md_agent_plan_schema and
// vorn_md_agent_capabilities.
#include "vorn-py/src/agent_contract/catalog.hpp"

#include <string>
#include <utility>

#include "json/src/json.hpp"
#include "support/src/digest.hpp"
#include "support/src/text.hpp"
#include "vorn-py/src/binding/define.hpp"
#include "vorn-py/src/binding/registry.hpp"
#include "vorn-py/src/values.hpp"

namespace vorn_py {

// The static local is built on the first call and reused afterwards. The JSON key "default" maps
// to default_value, and every other key matches its member name.
const vorn_json::RecordDesc<VornMdFieldSpec>& json_record(vorn_json::Tag<VornMdFieldSpec>) {
  static const auto d = vorn_json::RecordBuilder<VornMdFieldSpec>("VornMdFieldSpec")
                            .field("type", &VornMdFieldSpec::type)
                            .field("semantic_type", &VornMdFieldSpec::semantic_type)
                            .field("description", &VornMdFieldSpec::description)
                            .field("default", &VornMdFieldSpec::default_value)
                            .field("minimum", &VornMdFieldSpec::minimum)
                            .field("maximum", &VornMdFieldSpec::maximum)
                            .field("unit", &VornMdFieldSpec::unit)
                            .field("choices", &VornMdFieldSpec::choices)
                            .build();
  return d;
}

const vorn_json::RecordDesc<VornMdArtifactSpec>& json_record(vorn_json::Tag<VornMdArtifactSpec>) {
  static const auto d = vorn_json::RecordBuilder<VornMdArtifactSpec>("VornMdArtifactSpec")
                            .field("kind", &VornMdArtifactSpec::kind)
                            .field("format", &VornMdArtifactSpec::format)
                            .field("fields", &VornMdArtifactSpec::fields)
                            .field("description", &VornMdArtifactSpec::description)
                            .build();
  return d;
}

// Listing required_fields, optional_fields and fields gives the key order used when a contract is
// written out.
const vorn_json::RecordDesc<VornMdAnalysisContract>& json_record(vorn_json::Tag<VornMdAnalysisContract>) {
  static const auto d = vorn_json::RecordBuilder<VornMdAnalysisContract>("VornMdAnalysisContract")
                            .field("name", &VornMdAnalysisContract::name)
                            .field("aliases", &VornMdAnalysisContract::aliases)
                            .field("description", &VornMdAnalysisContract::description)
                            .field("required_fields", &VornMdAnalysisContract::required_fields)
                            .field("optional_fields", &VornMdAnalysisContract::optional_fields)
                            .field("fields", &VornMdAnalysisContract::fields)
                            .field("outputs", &VornMdAnalysisContract::outputs)
                            .field("tags", &VornMdAnalysisContract::tags)
                            .field("examples", &VornMdAnalysisContract::examples)
                            .build();
  return d;
}

// This top-level descriptor fixes the key order of the catalog text that is hashed below.
const vorn_json::RecordDesc<VornMdContractCatalog>& json_record(vorn_json::Tag<VornMdContractCatalog>) {
  static const auto d = vorn_json::RecordBuilder<VornMdContractCatalog>("VornMdContractCatalog")
                            .field("schema_version", &VornMdContractCatalog::schema_version)
                            .field("analysis_shared_fields", &VornMdContractCatalog::analysis_shared_fields)
                            .field("cli_to_analysis", &VornMdContractCatalog::cli_to_analysis)
                            .field("analyses", &VornMdContractCatalog::analyses)
                            .build();
  return d;
}

const VornMdContractCatalog& vorn_md_agent_contract_catalog_static() {
  // Built once on first use. Every lookup, text and hash in this file reads this one instance, so
  // all of them agree within a process.
  static const VornMdContractCatalog catalog = vorn_md_agent_contract_catalog_native();
  return catalog;
}

namespace {

// Takes its argument by value and rewrites the copy in place.
std::string dashes_to_underscores(std::string s) {
  for (char& c : s)
    if (c == '-') c = '_';
  return s;
}
std::string underscores_to_dashes(std::string s) {
  for (char& c : s)
    if (c == '_') c = '-';
  return s;
}

// Each key is stored twice, as given and with dashes turned into underscores, mapping to the
// analysis's canonical name. Each analysis adds its own name, its aliases, and its name with
// underscores as dashes, so "a_b" is found as either "a_b" or "a-b". insert_or_assign lets a later
// put replace an earlier one.
std::map<std::string, std::string, std::less<>> build_name_lookup() {
  const VornMdContractCatalog& catalog = vorn_md_agent_contract_catalog_static();
  std::map<std::string, std::string, std::less<>> table;
  auto put = [&table](const std::string& key, const std::string& name) {
    table.insert_or_assign(key, name);
    table.insert_or_assign(dashes_to_underscores(key), name);
  };
  for (const auto& a : catalog.analyses) {
    put(a.name, a.name);
    for (const auto& alias : a.aliases) put(alias, a.name);
    put(underscores_to_dashes(a.name), a.name);
  }
  // The CLI mappings come last, so on a key clash they replace an analysis name or alias entry.
  for (const auto& [cli, name] : catalog.cli_to_analysis) put(cli, name);
  return table;
}

}  // namespace

// std::less<> is a transparent comparator, so find can take the trimmed string_view without
// building a std::string.
const std::map<std::string, std::string, std::less<>>& vorn_md_agent_name_lookup() {
  static const auto table = build_name_lookup();
  return table;
}

std::optional<VornMdAnalysisContract> vorn_md_contract_for_name(std::string_view name) {
  const auto& table = vorn_md_agent_name_lookup();
  // Leading and trailing whitespace is trimmed but case is kept, so a lookup must match the stored
  // case.
  auto it = table.find(vorn_support::trim(name));
  if (it == table.end()) return std::nullopt;
  // The table gives only the canonical name; a linear scan then finds that analysis and returns a
  // copy of its contract.
  for (const auto& a : vorn_md_agent_contract_catalog_static().analyses)
    if (a.name == it->second) return a;
  // Reached when a table entry, such as a CLI mapping, names something that is not in analyses.
  return std::nullopt;
}

std::string vorn_md_catalog_text() { return vorn_json::to_text(vorn_md_agent_contract_catalog_static()); }

// Keeps the first 16 hex digits, 64 bits, of the SHA-256 of the catalog text, so any change to
// that text changes the hash.
std::string vorn_md_catalog_hash() {
  return vorn_support::digest::sha256_hex(vorn_md_catalog_text()).substr(0, 16);
}

namespace {

using namespace bind;

// Each struct supplies the Python function name, its signature text, its parameter list and a
// static call; VORN_PY_REGISTER_FUNCTION registers it.
struct ContractCatalog {
  static constexpr const char* name = "vorn_md_agent_contract_catalog";
  static constexpr const char* signature = "()";
  static const auto& params() {
    static const Params<> p{};
    return p;
  }
  static PyResult<PyRef> call() {
    // The whole catalog is turned into fresh Python objects on each call.
    return json_value_to_py(vorn_json::to_value(vorn_md_agent_contract_catalog_static()));
  }
};
VORN_PY_REGISTER_FUNCTION(ContractCatalog)

struct PlanSchema {
  static constexpr const char* name = "vorn_md_agent_plan_schema";
  static constexpr const char* signature = "(name)";
  static const auto& params() {
    static const Params p{Required<std::string>{"name"}};
    return p;
  }
  static PyResult<PyRef> call(std::string& name) {
    auto contract = vorn_md_contract_for_name(name);
    // The error repeats the name as it was passed in, before trimming.
    if (!contract) return raise(PyExc_RuntimeError, "unknown plan: " + name);
    return json_value_to_py(vorn_json::to_value(*contract));
  }
};
VORN_PY_REGISTER_FUNCTION(PlanSchema)

struct Capabilities {
  static constexpr const char* name = "vorn_md_agent_capabilities";
  static constexpr const char* signature = "()";
  static const auto& params() {
    static const Params<> p{};
    return p;
  }
  static PyResult<PyRef> call() {
    vorn_json::Value plans = vorn_json::Value::array();
    // Lists only the canonical analysis names, in catalog order, without aliases or CLI names.
    for (const auto& a : vorn_md_agent_contract_catalog_static().analyses) plans.push_back(a.name);
    vorn_json::Value doc = vorn_json::Value::object();
    doc["available_plans"] = std::move(plans);
    // A client can compare this hash with an earlier one to tell whether the catalog has changed.
    doc["plan_catalog_hash"] = vorn_md_catalog_hash();
    doc["schema_version"] = kAgentSchemaVersion;
    doc["supports_selection_linting"] = true;
    doc["supports_streaming"] = true;
    return json_value_to_py(doc);
  }
};
VORN_PY_REGISTER_FUNCTION(Capabilities)

}  // namespace

}  // namespace vorn_py
