// Loading a packing request: parse, refuse the removed inline polymer build,
// read with field paths, validate.
#include "vorn-pack/src/agent/pipeline.hpp"

namespace vorn_pack::agent {

namespace {

RunErrorEnvelope rejected(std::vector<ErrorDetail> errors, std::optional<std::string> run_id) {
  RunErrorEnvelope env;
  env.run_id = std::move(run_id);
  env.exit_code = 2;
  env.error = errors.front();
  env.errors = std::move(errors);
  return env;
}

// The JSON pointer of the value the text failed at, pieces escaped; none at
// the top-level value.
std::optional<std::string> pointer_of(const std::vector<vorn_json::PathSegment>& path) {
  if (path.empty()) return std::nullopt;
  std::string p;
  for (const vorn_json::PathSegment& s : path) {
    p += '/';
    if (s.kind == vorn_json::PathSegment::Kind::Index) {
      p += std::to_string(s.index);
      continue;
    }
    for (char c : s.key) p += c == '~' ? std::string("~0") : c == '/' ? std::string("~1") : std::string(1, c);
  }
  return p;
}

}  // namespace

vorn_support::Result<BuildRequest, RunErrorEnvelope> load_agent_request(std::string_view text) {
  auto value = vorn_json::parse_keeping_path(text);
  if (!value.ok())
    return vorn_support::Err(rejected(
        {error_detail("E_CONFIG_VALIDATION", pointer_of(value.error().path), value.error().to_string())}, std::nullopt));
  if (value->is_object() && value->find("polymer") != nullptr)
    return vorn_support::Err(rejected({error_detail("E_UNSUPPORTED_FEATURE", std::string("polymer"),
                                                    "inline polymer build was removed from vorn-pack; build polymers "
                                                    "with vorn-build and pass polymer_build or components")},
                                      std::nullopt));
  auto request = read_build_request(*value);
  if (!request.ok()) {
    const vorn_json::Error& e = request.error();
    const std::string path = e.path_text();
    const char* code = (path == "schema_version" || path == "version") ? "E_CONFIG_VERSION" : "E_CONFIG_VALIDATION";
    // A missing field is reported where it belongs, not at the record lacking it.
    const std::string field = !e.missing_field ? path : path == "." ? *e.missing_field : path + "." + *e.missing_field;
    return vorn_support::Err(rejected({error_detail(code, field, e.message)}, std::nullopt));
  }
  std::vector<ErrorDetail> errors = validate_request(*request);
  if (!errors.empty()) return vorn_support::Err(rejected(std::move(errors), request->run_id));
  return std::move(*request);
}

}  // namespace vorn_pack::agent
