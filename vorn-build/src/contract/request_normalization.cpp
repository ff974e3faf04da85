/*
 * Rewrites and prepares requests on either side of validation. normalize_request_for_execution
 * checks a linear homopolymer target against the bundle's allowed token adjacencies. It then
 * returns the request unchanged, promotes it to an explicit head-repeat-tail sequence with a
 * warning and a summary, or refuses it. prepare_build_execution compiles the plan with the
 * resolved seed and resolves junction atoms once per distinct token through applied_junction. It
 * also converts compiled nodes and edges into builder specs and times each of the three phases.
 */
#include "vorn-build/src/contract/request_normalization.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "json/src/json.hpp"
#include "support/src/text.hpp"
#include "vorn-build/src/contract/connections.hpp"
#include "vorn-build/src/contract/phase_timer.hpp"
#include "vorn-build/src/contract/plan_compiler.hpp"
#include "vorn-build/src/contract/target.hpp"

namespace vorn_build::contract {

using vorn_support::Err;

namespace {

// ["A", "M", "M", "M"]: each token as a quoted, escaped JSON string.
std::string example_list(const std::vector<std::string>& tokens) {
  std::string s = "[";
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (i) s += ", ";
    // The JSON writer is used so that quotes and control characters in a token come out escaped.
    s += vorn_json::to_compact(vorn_json::Value(tokens[i]));
  }
  return s + "]";
}

}  // namespace

vorn_support::Result<ExecutionNormalization, std::vector<ErrorDetail>> normalize_request_for_execution(
    const BuildRequest& request, const SourceBundle& bundle) {
  // Starts as a copy of the request; every early return below hands it back unchanged and without
  // a warning.
  ExecutionNormalization out{request, std::nullopt, {}};
  const BuildTarget& t = request.target;
  if (t.mode != "linear_homopolymer") return out;
  if (!is_default_termini_policy(t.termini.head) || !is_default_termini_policy(t.termini.tail)) return out;
  const std::string repeat(vorn_support::trim(t.repeat_unit.value_or("")));
  if (repeat.empty()) return out;
  if (!t.n_repeat || *t.n_repeat == 0) return out;
  const std::size_t n = *t.n_repeat;
  const SourceCapabilities& caps = bundle.capabilities;
  if (!caps.sequence_token_support) return out;
  const auto& modes = caps.supported_target_modes;
  if (std::find(modes.begin(), modes.end(), "linear_sequence_polymer") == modes.end()) return out;
  const auto& pairs = caps.sequence_token_support->allowed_adjacencies;
  auto distinct = [](const std::array<std::string, 2>& p) { return p[0] != p[1]; };
  // Self pairs such as (M, M) are ignored throughout, so a bundle that lists only self pairs never
  // triggers promotion.
  if (std::none_of(pairs.begin(), pairs.end(), distinct)) return out;

  auto allowed = [&](const std::string& a, const std::string& b) {
    return std::any_of(pairs.begin(), pairs.end(),
                       [&](const std::array<std::string, 2>& p) { return distinct(p) && p[0] == a && p[1] == b; });
  };
  std::set<std::string> heads, tails;
  for (const auto& p : pairs) {
    if (!distinct(p)) continue;
    // A head is a token allowed before the repeat but never after it, and a tail is the reverse.
    // With repeat 'M' and pairs (H, M), (M, M), (M, T), heads is {H} and tails is {T}.
    if (p[1] == repeat && !allowed(repeat, p[0])) heads.insert(p[0]);
    if (p[0] == repeat && !allowed(p[1], repeat)) tails.insert(p[1]);
  }
  // Neither end is terminal-specific, so the homopolymer stays as requested.
  if (heads.empty() && tails.empty()) return out;
  // The explicit sequence holds n + 2 tokens; beyond the plan bound no plan
  // could be compiled from it.
  if (n > kMaxPlanNodes - 2) return Err(std::vector<ErrorDetail>{too_many_residues("/target/n_repeat")});

  // Exactly one candidate at each end makes the sequence unambiguous; with n = 2 and the pairs
  // above, the sequence is [H, M, M, T].
  if (heads.size() == 1 && tails.size() == 1) {
    const std::string& head = *heads.begin();
    const std::string& tail = *tails.begin();
    std::vector<std::string> sequence;
    sequence.reserve(n + 2);
    sequence.push_back(head);
    sequence.insert(sequence.end(), n, repeat);
    sequence.push_back(tail);
    BuildTarget& promoted = out.request.target;
    promoted.mode = "linear_sequence_polymer";
    promoted.sequence = sequence;
    // The repeat fields are cleared so the promoted target carries only the explicit sequence; the
    // summary below keeps the requested mode, unit and count.
    promoted.repeat_count = 1;
    promoted.n_repeat.reset();
    promoted.repeat_unit.reset();
    out.warnings.push_back(warning_detail(
        "W_TERMINAL_SEQUENCE_AUTOPROMOTED", std::string("/target"),
        "terminal-aware source bundle auto-promoted linear_homopolymer to linear_sequence_polymer with explicit "
        "termini sequence [" + head + ", ..., " + tail + "]"));
    TargetNormalizationSummary summary;
    summary.head_token = head;
    summary.tail_token = tail;
    summary.sequence = std::move(sequence);
    summary.requested_mode = t.mode;
    summary.requested_repeat_unit = t.repeat_unit;
    summary.requested_n_repeat = n;
    out.target_normalization = std::move(summary);
    return out;
  }
  // When an end has zero or several candidates, the error shows one possible sequence. It uses the
  // first candidate of each set in sorted order and leaves out an end that has none: heads {G, H}
  // with tails {T} give [G, M, M, T].
  std::vector<std::string> example;
  if (!heads.empty()) example.push_back(*heads.begin());
  example.insert(example.end(), n, repeat);
  if (!tails.empty()) example.push_back(*tails.begin());
  return Err(std::vector<ErrorDetail>{error_detail(
      "E_TERMINAL_SEQUENCE_REQUIRED", std::string("/target"),
      "terminal-aware source bundle requires explicit sequence mode for repeat token '" + repeat +
          "'; use linear_sequence_polymer with sequence like " + example_list(example))});
}

PlanResult<std::string> base_conformation_mode(const std::string& mode) {
  // The comparison is exact, so a different letter case or surrounding spaces make the mode
  // unsupported.
  if (mode == "extended" || mode == "aligned") return std::string("extended");
  if (mode == "random_walk" || mode == "ensemble") return std::string("random_walk");
  return Err(error_detail("E_UNSUPPORTED_REALIZATION", std::string("/realization/conformation_mode"),
                          "unsupported conformation mode '" + mode + "'"));
}

namespace {

ErrorDetail junction_failure(const vorn_pack::PackError& e) {
  // Junction errors carry no pointer and take the pack error's text as their message.
  return error_detail("E_SOURCE_SCHEMA", std::nullopt, e.to_string());
}
ErrorDetail junction_failure(std::string message) {
  // A plain message is wrapped in InvalidConfig so it gets the same text form as selector
  // failures.
  return junction_failure(vorn_pack::PackError::InvalidConfig(std::move(message)));
}

// The attach atom and leaving atoms of one junction.
PlanStatus junction_atoms(const JunctionEntry& j, std::optional<std::string>& attach,
                          std::vector<std::string>& leaving) {
  // attach and leaving are written in place and may be partly filled when an error is returned;
  // the caller then drops them along with the error.
  auto a = selector_atom_name(j.attach_atom);
  if (!a.ok()) return Err(junction_failure(a.error()));
  attach = std::move(*a);
  for (const JunctionSelector& s : j.leaving_atoms) {
    auto l = selector_atom_name(s);
    if (!l.ok()) return Err(junction_failure(l.error()));
    leaving.push_back(std::move(*l));
  }
  return {};
}

PlanResult<AppliedJunctionSummary> applied_junction(const SourceBundle& bundle, const std::string& token) {
  // Follows the chain token to unit, then the unit's 'head' and 'tail' binding names to
  // junction_library entries, then each entry's selectors to atom names. The first missing link
  // ends the lookup with its own message.
  const auto unit = bundle.unit_library.find(token);
  if (unit == bundle.unit_library.end())
    return Err(junction_failure("sequence token '" + token + "' missing from unit_library"));
  const auto& bindings = unit->second.junctions;
  const auto head = bindings.find("head");
  if (head == bindings.end()) return Err(junction_failure("unit '" + token + "' missing required 'head' junction binding"));
  const auto tail = bindings.find("tail");
  if (tail == bindings.end()) return Err(junction_failure("unit '" + token + "' missing required 'tail' junction binding"));
  const auto head_j = bundle.junction_library.find(head->second);
  if (head_j == bundle.junction_library.end())
    return Err(junction_failure("junction '" + head->second + "' missing from junction_library"));
  const auto tail_j = bundle.junction_library.find(tail->second);
  if (tail_j == bundle.junction_library.end())
    return Err(junction_failure("junction '" + tail->second + "' missing from junction_library"));
  AppliedJunctionSummary s;
  VORN_TRY(junction_atoms(head_j->second, s.head_attach_atom, s.head_leaving_atoms));
  VORN_TRY(junction_atoms(tail_j->second, s.tail_attach_atom, s.tail_leaving_atoms));
  return s;
}

}  // namespace

PlanResult<PreparedBuildExecution> prepare_build_execution(const BuildRequest& request, const SourceBundle& bundle,
                                                           std::uint64_t seed) {
  PreparedBuildExecution p;
  // Each PhaseTimer starts when it is constructed, and elapsed_ms is read right after its phase,
  // so the three timings do not overlap.
  PhaseTimer compile;
  std::optional<CompiledBuildPlan> plan = VORN_TRY(compile_build_plan(request, bundle, seed));
  // A successful compile that yields no plan is reported as an empty expansion.
  if (!plan)
    return Err(error_detail("E_INVALID_TARGET", std::string("/target"), "target expands to an empty sequence"));
  p.plan = std::move(*plan);
  p.timings_ms.compile_plan = compile.elapsed_ms();

  p.sequence_tokens.reserve(p.plan.nodes.size());
  for (const CompiledBuildNode& n : p.plan.nodes) p.sequence_tokens.push_back(n.sequence_token);

  PhaseTimer junctions;
  for (const std::string& token : p.sequence_tokens) {
    // Tokens repeat along the chain, so each distinct token is resolved once and shared through
    // the map.
    if (p.applied_junctions.count(token)) continue;
    p.applied_junctions.emplace(token, VORN_TRY(applied_junction(bundle, token)));
  }
  p.timings_ms.resolve_junctions = junctions.elapsed_ms();

  PhaseTimer specs;
  p.base_conformation_mode = VORN_TRY(base_conformation_mode(request.realization.conformation_mode));
  p.graph_nodes.reserve(p.plan.nodes.size());
  for (const CompiledBuildNode& n : p.plan.nodes)
    p.graph_nodes.push_back(polymer::GraphNodeSpec{n.sequence_token, n.template_resname, n.applied_resname});
  p.graph_edges.reserve(p.plan.edges.size());
  for (const CompiledBuildEdge& e : p.plan.edges) {
    polymer::GraphEdgeSpec g;
    g.edge_id = e.edge_id;
    g.from = e.parent_node_index;
    g.to = e.child_node_index;
    g.parent_port = e.parent_port;
    g.child_port = e.child_port;
    g.parent_attach_atom = e.parent_attach_atom;
    g.parent_leaving_atoms = e.parent_leaving_atoms;
    g.child_attach_atom = e.child_attach_atom;
    g.child_leaving_atoms = e.child_leaving_atoms;
    g.bond_order = e.bond_order;
    g.layout_mode = e.layout_mode;
    g.branch_spread = e.branch_spread;
    g.torsion_mode = e.torsion_mode;
    g.ring_mode = e.ring_mode;
    g.torsion_deg = e.torsion_deg;
    g.torsion_window_deg = e.torsion_window_deg;
    p.graph_edges.push_back(std::move(g));
  }
  // root_node_index is the first node whose id equals the expanded root id; when nothing matches
  // it stays at 0.
  for (std::size_t i = 0; i < p.plan.nodes.size(); ++i)
    if (p.plan.nodes[i].node_id == p.plan.expanded_root_node_id) {
      p.root_node_index = i;
      break;
    }
  p.timings_ms.prepare_graph_specs = specs.elapsed_ms();
  return p;
}

}  // namespace vorn_build::contract
