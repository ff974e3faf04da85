#pragma once
// The analysis contract catalog: what an analysis request
// ("vorn-md.agent.v1") may name, with every field's type, default, bounds and
// choices, the artifacts each analysis writes, topic tags and examples.
//
// One process-wide catalog, built on first use and read-only afterwards, and
// one table of every accepted form of an analysis name. Requests are checked,
// normalised, templated and matched against free-text goals from these.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/src/record.hpp"
#include "json/src/value.hpp"

namespace vorn_py {

// One request field of an analysis. Absent optional members are written as
// null, never left out.
struct VornMdFieldSpec {
  std::string type;           // "string", "integer", "float", "boolean", "array", "path"
  std::string semantic_type;  // "selection", "mask", "charges", "vector", else = type
  std::optional<std::string> description;
  std::optional<vorn_json::Value> default_value;  // key "default"
  std::optional<double> minimum;                  // bounds are doubles, also for integers
  std::optional<double> maximum;
  std::optional<std::string> unit;
  std::optional<std::vector<std::string>> choices;
};

// One artifact an analysis writes.
struct VornMdArtifactSpec {
  std::string kind;    // "histogram", "table", "timeseries", "profile", "artifact", "grid"
  std::string format;  // "npz", "json", "dx"
  std::vector<std::string> fields;
  std::optional<std::string> description;
};

struct VornMdAnalysisContract {
  std::string name;  // canonical, snake case
  std::vector<std::string> aliases;
  std::string description;
  std::vector<std::string> required_fields;
  std::vector<std::string> optional_fields;  // may name fields without a spec
  std::map<std::string, VornMdFieldSpec> fields;
  std::vector<VornMdArtifactSpec> outputs;
  std::vector<std::string> tags;
  std::vector<vorn_json::Value> examples;
};

struct VornMdContractCatalog {
  std::string schema_version;
  std::vector<std::string> analysis_shared_fields;
  std::map<std::string, std::string> cli_to_analysis;
  std::vector<VornMdAnalysisContract> analyses;
};

const vorn_json::RecordDesc<VornMdFieldSpec>& json_record(vorn_json::Tag<VornMdFieldSpec>);
const vorn_json::RecordDesc<VornMdArtifactSpec>& json_record(vorn_json::Tag<VornMdArtifactSpec>);
const vorn_json::RecordDesc<VornMdAnalysisContract>& json_record(vorn_json::Tag<VornMdAnalysisContract>);
const vorn_json::RecordDesc<VornMdContractCatalog>& json_record(vorn_json::Tag<VornMdContractCatalog>);

inline constexpr const char* kAgentSchemaVersion = "vorn-md.agent.v1";

// A new catalog with the content of every analysis (catalog_analyses.cpp).
VornMdContractCatalog vorn_md_agent_contract_catalog_native();

// The process-wide catalog, built the first time it is asked for.
const VornMdContractCatalog& vorn_md_agent_contract_catalog_static();

// Every accepted name form -> canonical analysis name.
const std::map<std::string, std::string, std::less<>>& vorn_md_agent_name_lookup();

// A copy of the contract a caller's name designates: trimmed of Unicode white
// space, then matched exactly (letter case included) against every accepted
// form. None when nothing matches.
std::optional<VornMdAnalysisContract> vorn_md_contract_for_name(std::string_view name);

// The catalog as compact JSON in declaration order (maps and JSON objects
// inside defaults and examples sorted), and the first 16 hex digits of its
// SHA-256 digest.
std::string vorn_md_catalog_text();
std::string vorn_md_catalog_hash();

}  // namespace vorn_py
