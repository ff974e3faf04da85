#pragma once
// The analysis contract's operations as JSON values, beneath the module
// functions: requests ("vorn-md.agent.v1") checked, normalised and templated
// against the catalog, analyses suggested for a goal, selections linted.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/src/value.hpp"

namespace vorn_py {

// One error: {"code", "context": {}, "message", "path"}.
vorn_json::Value vorn_md_validation_error(std::string_view code, std::string path, std::string message);
// {"errors", "normalized_request" (null when absent), "schema_version",
//  "status", "valid", "warnings"}.
vorn_json::Value vorn_md_validation_result(vorn_json::Array errors, std::vector<std::string> warnings,
                                           std::optional<vorn_json::Value> normalized);
// A topology or trajectory source: a path string becomes {"path": trimmed},
// a non-empty object stays; otherwise the message naming `name`.
std::variant<vorn_json::Value, std::string> vorn_md_coerce_io_spec(const vorn_json::Value& value,
                                                                   std::string_view name);

// Every problem of the request, in the order found, and its canonical form
// when there is none. Never fails.
vorn_json::Value vorn_md_validate_request_value(vorn_json::Value request, bool strict);
// Aliases resolved, analysis names made canonical, field defaults filled in,
// unknown keys dropped on request; anything it cannot interpret is left as is.
vorn_json::Value vorn_md_normalize_request_value(vorn_json::Value request, bool strip_unknown);
// A request skeleton for one analysis; none for a name that is not accepted.
std::optional<vorn_json::Value> vorn_md_template_value(std::string_view analysis_name, bool fill_defaults);

// The words of a text: maximal runs of "_", ASCII digits and letters, with a
// singular stem added for runs of 5 bytes or more ("properties" -> "property",
// "waters" -> "water"); ascending byte order, no repeats.
std::set<std::string> vorn_md_expand_goal_words(std::string_view text);
// {"candidates", "goal", "total_analyses"}: the best `top_n` analyses for the
// goal with score, reasons and the required fields not yet provided.
vorn_json::Value vorn_md_suggest_analyses_value(std::string_view goal, const std::vector<std::string>& provided_fields,
                                                std::uint64_t top_n);

// {"error", "expression", "field_type", "matched_atoms", "total_atoms",
//  "valid", "warnings"}.
vorn_json::Value vorn_md_lint_result(bool valid, std::string_view expression, std::string_view field_type,
                                     std::optional<std::uint64_t> matched, std::optional<std::uint64_t> total,
                                     std::optional<std::string> error, std::vector<std::string> warnings);
// Text checks of a selection expression, then, with a PDB or GRO topology,
// its compilation and atom count.
vorn_json::Value vorn_md_lint_selection_value(std::string_view expr, std::string_view field_type,
                                              const std::optional<std::string>& system_path);

}  // namespace vorn_py
