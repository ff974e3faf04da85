// vorn_md_agent_lint_selection: checks an atom selection expression before it
// goes into an analysis request. Errors visible in the text alone (empty,
// unbalanced quotes or parentheses) first; then, given a PDB or GRO topology,
// the expression is compiled with the selection language itself and the atoms
// it selects are counted. Never raises for a bad expression or topology.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/src/value.hpp"
#include "support/src/path.hpp"
#include "support/src/text.hpp"
#include "vorn-py/src/agent_contract/contract.hpp"
#include "vorn-py/src/binding/define.hpp"
#include "vorn-py/src/binding/registry.hpp"
#include "vorn-py/src/values.hpp"
#include "zodi-io/src/gro.hpp"
#include "zodi-io/src/pdb.hpp"

namespace vorn_py {

using vorn_json::Value;

Value vorn_md_lint_result(bool valid, std::string_view expression, std::string_view field_type,
                          std::optional<std::uint64_t> matched, std::optional<std::uint64_t> total,
                          std::optional<std::string> error, std::vector<std::string> warnings) {
  Value w = Value::array();
  for (auto& s : warnings) w.push_back(std::move(s));
  Value r = Value::object();
  r["valid"] = valid;
  r["expression"] = expression;
  r["field_type"] = field_type;
  r["matched_atoms"] = matched ? Value(*matched) : Value();
  r["total_atoms"] = total ? Value(*total) : Value();
  r["error"] = error ? Value(std::move(*error)) : Value();
  r["warnings"] = std::move(w);
  return r;
}

namespace {

// The first problem the text alone shows, if any.
std::optional<std::string> text_problem(std::string_view expr) {
  if (expr.empty()) return "Selection expression cannot be empty";
  size_t singles = 0, doubles = 0;
  for (char c : expr) {
    singles += c == '\'';
    doubles += c == '"';
  }
  if (singles % 2 != 0) return "Unbalanced single quotes in selection";
  if (doubles % 2 != 0) return "Unbalanced double quotes in selection";
  std::int64_t depth = 0;
  size_t position = 0;  // in characters, not bytes
  for (char c : expr) {
    if ((static_cast<unsigned char>(c) & 0xC0) == 0x80) continue;  // UTF-8 continuation byte
    if (c == '(') ++depth;
    if (c == ')' && --depth < 0) return "Unbalanced parentheses at position " + std::to_string(position);
    ++position;
  }
  if (depth != 0) return "Unbalanced parentheses in selection";
  return std::nullopt;
}

// The topology at `path` by its extension, or the failure's text (an engine
// error's display text, kind prefix included).
vorn_support::Result<zodi_core::System, std::string> load_topology(const std::string& path) {
  using Loaded = vorn_support::Result<zodi_core::System, std::string>;
  auto done = [](zodi_core::ZResult<zodi_core::System> r) -> Loaded {
    if (r.ok()) return std::move(*r);
    return vorn_support::Err(r.error().to_string());
  };
  auto ext = vorn_support::path::extension(path);
  const std::string lowered = ext ? vorn_support::to_ascii_lower(*ext) : std::string();
  if (lowered == "pdb") {
    zodi_io::pdb::PdbReader reader{path};
    auto strict = reader.read_system();
    // A residue number that is not an integer is read again tolerantly.
    if (!strict.ok() &&
        vorn_support::to_ascii_lower(strict.error().to_string()).find("invalid resid") != std::string::npos)
      return done(reader.read_system_permissive());
    return done(std::move(strict));
  }
  if (lowered == "gro") return done(zodi_io::gro::GroReader{path}.read_system());
  return vorn_support::Err(std::string("system.format must be pdb or gro"));
}

}  // namespace

Value vorn_md_lint_selection_value(std::string_view expr, std::string_view field_type,
                                   const std::optional<std::string>& system_path) {
  const std::string_view trimmed = vorn_support::trim(expr);
  if (auto problem = text_problem(trimmed))
    return vorn_md_lint_result(false, expr, field_type, std::nullopt, std::nullopt, std::move(problem), {});
  if (!system_path) return vorn_md_lint_result(true, expr, field_type, std::nullopt, std::nullopt, std::nullopt, {});

  auto system = load_topology(*system_path);
  if (!system.ok()) {
    return vorn_md_lint_result(true, expr, field_type, std::nullopt, std::nullopt, std::nullopt,
                               {"Could not load topology for atom count: " + system.error()});
  }
  const std::uint64_t total = system->n_atoms();
  auto selection = system->select(trimmed);
  if (!selection.ok())
    return vorn_md_lint_result(false, expr, field_type, std::nullopt, total,
                               "Selection syntax error: " + selection.error().to_string(), {});
  const std::uint64_t matched = selection->size();
  std::vector<std::string> warnings;
  if (matched == 0) warnings.emplace_back("Selection matched zero atoms");
  return vorn_md_lint_result(true, expr, field_type, matched, total, std::nullopt, std::move(warnings));
}

namespace {

using namespace bind;

struct LintSelection {
  static constexpr const char* name = "vorn_md_agent_lint_selection";
  static constexpr const char* signature = "(expr, field_type=\"selection\", system_path=None)";
  static const auto& params() {
    static const Params p{Required<std::string>{"expr"}, Default<std::string>{"field_type", "selection"},
                          DefaultNone<std::string>{"system_path"}};
    return p;
  }
  static PyResult<PyRef> call(std::string& expr, std::string& field_type, std::optional<std::string>& system_path) {
    return json_value_to_py(vorn_md_lint_selection_value(expr, field_type, system_path));
  }
};
VORN_PY_REGISTER_FUNCTION(LintSelection)

}  // namespace

}  // namespace vorn_py
