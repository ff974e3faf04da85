// Coded errors and warnings with JSON pointers, the advisory warnings of
// resolved components, error envelopes, event lines and time estimates.
#include <cmath>
#include <cstdio>
#include <limits>

#include "support/src/text.hpp"
#include "vorn-pack/src/agent/pipeline.hpp"
#include "vorn-pack/src/streaming.hpp"

namespace vorn_pack::agent {

std::optional<std::string> json_pointer(std::string_view path) {
  const std::string_view t = vorn_support::trim(path);
  if (t.empty()) return std::nullopt;
  // A blank or whitespace-only path yields no pointer at all, rather than a pointer to the root.
  return vorn_json::json_pointer_of(std::string(t), true);
}

ErrorDetail error_detail(std::string code, std::optional<std::string> path, std::string message) {
  // An absent path and a blank path both leave the pointer empty.
  return ErrorDetail{std::move(code), path ? json_pointer(*path) : std::nullopt, std::move(message), "error"};
}

ErrorDetail warning_detail(std::string code, std::optional<std::string> path, std::string message) {
  return ErrorDetail{std::move(code), path ? json_pointer(*path) : std::nullopt, std::move(message), "warning"};
}

// Leading and trailing slashes are stripped first. Components take precedence over polymer_build,
// which takes precedence over solute. Index 2 with field "/source/" gives "components[2].source".
// A request with none of the three gets no path.
std::optional<std::string> component_warning_path(const BuildRequest& request, std::size_t index,
                                                  std::string_view field) {
  while (!field.empty() && field.front() == '/') field.remove_prefix(1);
  while (!field.empty() && field.back() == '/') field.remove_suffix(1);
  const std::string f(field);
  if (request.components) {
    const std::string head = "components[" + std::to_string(index) + "]";
    return f.empty() ? head : head + "." + f;
  }
  if (request.polymer_build) return f.empty() ? std::string("polymer_build") : "polymer_build." + f;
  if (request.solute) return f.empty() ? std::string("solute") : "solute." + f;
  return std::nullopt;
}

std::vector<ErrorDetail> collect_warnings(const BuildRequest& request, std::span<const ResolvedComponent> components) {
  std::vector<ErrorDetail> out;
  // The position i in the resolved list is also used as the components[i] index of the request
  // path.
  for (std::size_t i = 0; i < components.size(); ++i) {
    const ResolvedComponent& c = components[i];
    bool prmtop = false;
    // Any one of the recorded charge source kinds matching is enough; the warning is raised only
    // when no charge_manifest is present.
    for (const std::string& k : c.charge_source_kinds) prmtop = prmtop || k == "prmtop.total_charge";
    if (!c.charge_manifest && prmtop)
      out.push_back(warning_detail("W_CHARGE_SOURCE_PRMTOP_FALLBACK", component_warning_path(request, i, "source"),
                                   "component '" + c.name +
                                       "' is using prmtop.total_charge fallback; charge_manifest would provide a "
                                       "stronger charge handoff"));
    if (c.source_kind == "polymer_build" && !c.topology_graph_record)
      out.push_back(warning_detail("W_TOPOLOGY_GRAPH_MISSING", component_warning_path(request, i, "topology_graph"),
                                   "component '" + c.name +
                                       "' has no topology_graph handoff; vorn-pack will fall back to "
                                       "coordinate-derived packing hints"));
  }
  return out;
}

std::int32_t exit_code_of(const PackError& e) {
  switch (e.kind()) {
    case PackErrorKind::Parse:
    // Parse and config errors exit with 2; I/O and placement failures exit with 4.
    case PackErrorKind::InvalidConfig: return 2;
    default: return 4;
  }
}

RunErrorEnvelope error_to_envelope(std::optional<std::string> run_id, ErrorDetail detail, std::int32_t exit_code) {
  RunErrorEnvelope env;
  env.run_id = std::move(run_id);
  env.exit_code = exit_code;
  // The detail is copied into the list before it is moved into the single error, so both hold the
  // same detail.
  env.errors.push_back(detail);
  env.error = std::move(detail);
  return env;
}

namespace {

// The request field of an I/O failure, the one kind whose envelope names it.
std::optional<std::string> io_field(const PackError& e) {
  // Other kinds yield no pointer even when they carry a field.
  return e.kind() == PackErrorKind::Io ? e.field() : std::nullopt;
}

}  // namespace

RunErrorEnvelope error_to_envelope(std::optional<std::string> run_id, const PackError& e) {
  const char* code = "E_CONFIG_VALIDATION";
  if (e.kind() == PackErrorKind::Io) code = "E_OUTPUT_WRITE";
  if (e.kind() == PackErrorKind::PlacementFailed) code = "E_RUNTIME_EXEC";
  // Io maps to E_OUTPUT_WRITE, PlacementFailed to E_RUNTIME_EXEC, and Parse and InvalidConfig to
  // E_CONFIG_VALIDATION.
  return error_to_envelope(std::move(run_id), error_detail(code, io_field(e), e.to_string()), exit_code_of(e));
}

PackError naming_file(PackError e, std::string_view path) {
  // Only I/O errors are rebuilt, with the path put in front of their detail; other kinds are
  // returned as given.
  if (e.kind() != PackErrorKind::Io) return e;
  return PackError::Io(zodi_core::IoError::from_message(std::string(path) + ": " + e.detail()));
}

PackError naming_field(const PackError& e, std::string_view field, std::string_view path, std::optional<std::string> at) {
  // Every kind is rebuilt with the message "<field> '<path>': <detail>", e.g. "solute.path
  // 'a.pdb': ...". The error is tied to the given location, or to the field name when none is
  // given.
  std::string d = std::string(field) + " '" + std::string(path) + "': " + e.detail();
  std::string f = at ? std::move(*at) : std::string(field);
  switch (e.kind()) {
    case PackErrorKind::Io: return PackError::Io(zodi_core::IoError::from_message(std::move(d))).at_field(std::move(f));
    case PackErrorKind::Parse: return PackError::Parse(std::move(d)).at_field(std::move(f));
    case PackErrorKind::InvalidConfig: return PackError::InvalidConfig(std::move(d)).at_field(std::move(f));
    // PlacementFailed leaves the switch and is rebuilt by the return below.
    case PackErrorKind::PlacementFailed: break;
  }
  return PackError::PlacementFailed(std::move(d)).at_field(std::move(f));
}

PackError cannot_write(PackError e, std::string_view path, std::string at) {
  if (e.kind() != PackErrorKind::Io) return e;
  return PackError::Io(zodi_core::IoError::from_message("cannot write '" + std::string(path) + "': " + e.detail()))
      .at_field(std::move(at));
}

RunErrorEnvelope input_error_to_envelope(std::optional<std::string> run_id, const PackError& e) {
  // Errors other than I/O are classified as by the general envelope; I/O errors while reading
  // input become E_INPUT_READ with exit code 4.
  if (e.kind() != PackErrorKind::Io) return error_to_envelope(std::move(run_id), e);
  return error_to_envelope(std::move(run_id), error_detail("E_INPUT_READ", e.field(), "input read failed: " + e.to_string()),
                           4);
}

void emit_event(const RunEvent& event, bool stream) {
  if (!stream) return;
  std::string line = to_event_line(event);
  // One newline-terminated line per event on stderr, flushed at once so a reader sees it live.
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::uint64_t elapsed_ms_since(Clock::time_point start) { return streaming::elapsed_ms(Clock::now() - start); }

std::optional<std::uint64_t> eta_ms(Clock::time_point start, float progress_pct) {
  // A negative or NaN progress gives no estimate, and 100% or more gives 0.
  if (!(progress_pct >= 0.0f)) return std::nullopt;
  if (progress_pct >= 100.0f) return std::uint64_t{0};
  const double p = static_cast<double>(progress_pct);
  const double e = static_cast<double>(elapsed_ms_since(start));
  // Remaining time is elapsed × (100 − p) / p. At 25% after 3000 ms this gives 75 / 25 × 3000 =
  // 9000 ms. At 0% the quotient is infinite and is clamped below.
  const double v = std::round((100.0 - p) / p * e);
  if (!(v > 0.0)) return std::uint64_t{0};
  // 2^64 is the first value beyond the uint64 range, so larger or infinite estimates saturate at
  // the maximum.
  if (!(v < 18446744073709551616.0)) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

}  // namespace vorn_pack::agent
