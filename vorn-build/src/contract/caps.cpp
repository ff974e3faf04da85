/*
 * Turns termini policies and motif port caps into extra nodes and edges of a compiled build plan.
 * apply_branched_caps resolves the head and tail termini tokens and adds a cap unit on every
 * pre-existing node whose head or tail port is still free. apply_port_cap attaches a cap to one
 * exposed motif port, using the request override or else the bundle default, and records it among
 * the plan's applied caps. Every failure comes back as a coded error with a request path, and
 * VORN_TRY returns it at once.
 */
#include "vorn-build/src/contract/caps.hpp"

#include <set>
#include <utility>

#include "support/src/text.hpp"
#include "vorn-build/src/contract/connections.hpp"
#include "vorn-build/src/contract/token_expansion.hpp"

namespace vorn_build::contract {

namespace {

using vorn_support::Err;

}  // namespace

// A default policy yields an empty optional, meaning no cap. Any other token counts only once it
// is trimmed and found as a key of the unit library, so motif tokens are refused here.
PlanResult<std::optional<std::string>> resolve_cap_token(const std::map<std::string, UnitEntry>& unit_library,
                                                         const std::string& token, const std::string& path) {
  if (is_default_termini_policy(token)) return std::optional<std::string>();
  std::string t(vorn_support::trim(token));
  if (unit_library.count(t) != 0) return std::optional<std::string>(std::move(t));
  return Err(error_detail("E_UNSUPPORTED_TERMINI", path,
                          "unsupported termini policy '" + t +
                              "' ; expected default/source_default or a token from unit_library"));
}

// An empty allowed list places no restriction. Otherwise the binding must equal one entry exactly,
// which compares every field.
bool cap_binding_allowed(const CapBinding& binding, const std::vector<CapBinding>& allowed) {
  if (allowed.empty()) return true;
  for (const CapBinding& a : allowed)
    if (a == binding) return true;
  return false;
}

// Units are searched before motifs, so a token present in both libraries resolves as a unit. For a
// unit with no requested junction, the order is the only junction, then "head", then "tail"; with
// junctions {head, tail}, "head" is chosen.
PlanResult<std::string> resolve_cap_binding(const SourceBundle& bundle, const CapBinding& binding,
                                            const std::string& path) {
  const std::string& token = binding.token;
  if (const auto unit = bundle.unit_library.find(token); unit != bundle.unit_library.end()) {
    const auto& junctions = unit->second.junctions;
    if (binding.junction) {
      if (junctions.count(*binding.junction) != 0) return *binding.junction;
      return Err(error_detail("E_SOURCE_SCHEMA", path,
                              "cap token '" + token + "' does not expose requested junction '" + *binding.junction + "'"));
    }
    if (junctions.size() == 1) return junctions.begin()->first;
    if (junctions.count("head") != 0) return std::string("head");
    if (junctions.count("tail") != 0) return std::string("tail");
    return Err(error_detail("E_SOURCE_SCHEMA", path, "cap token '" + token + "' is ambiguous; provide cap.junction"));
  }
  if (const auto motif = bundle.motif_library.find(token); motif != bundle.motif_library.end()) {
    const auto& ports = motif->second.exposed_ports;
    if (binding.port) {
      if (ports.count(*binding.port) != 0) return *binding.port;
      return Err(error_detail("E_SOURCE_SCHEMA", path,
                              "cap motif '" + token + "' does not expose requested port '" + *binding.port + "'"));
    }
    // A motif has no head/tail fallback: if it has several ports and none is named, the binding is
    // refused as ambiguous.
    if (ports.size() == 1) return ports.begin()->first;
    return Err(error_detail("E_SOURCE_SCHEMA", path, "cap motif '" + token + "' is ambiguous; provide cap.port"));
  }
  return Err(error_detail("E_UNKNOWN_TOKEN", path, "cap token '" + token + "' missing from source token libraries"));
}

// Returns `first` when the unit exposes that junction, else `second`. add_cap passes the opposite
// side first, so capping a head port binds a cap unit through its tail when it has one.
PlanResult<std::string> preferred_cap_binding(const std::map<std::string, UnitEntry>& unit_library,
                                              const std::string& token, const std::string& first,
                                              const std::string& second, const std::string& path) {
  const auto unit = unit_library.find(token);
  if (unit == unit_library.end())
    return Err(error_detail("E_UNKNOWN_TOKEN", path, "sequence token '" + token + "' not present in source unit_library"));
  if (unit->second.junctions.count(first) != 0) return first;
  if (unit->second.junctions.count(second) != 0) return second;
  return Err(error_detail("E_SOURCE_SCHEMA", path,
                          "cap token '" + token + "' must expose '" + first + "' or '" + second + "' junction binding"));
}

PlanResult<CompiledBuildPlan> apply_branched_caps(const TerminiPolicy& termini, const SourceBundle& bundle,
                                                  const std::optional<ConformerPolicy>& policy,
                                                  CompiledBuildPlan plan) {
  const std::string head_path = "target.termini.head";
  const std::string tail_path = "target.termini.tail";
  const std::optional<std::string> head = VORN_TRY(resolve_cap_token(bundle.unit_library, termini.head, head_path));
  const std::optional<std::string> tail = VORN_TRY(resolve_cap_token(bundle.unit_library, termini.tail, tail_path));
  // Neither terminus asks for a cap, so the plan is returned untouched.
  if (!head && !tail) return plan;

  // n is fixed before any cap is added, so caps appended in the loop are never themselves capped.
  // used records the ports each node already spends on edges; edge ends indexing outside the plan
  // are skipped.
  const std::size_t n = plan.nodes.size();
  std::vector<std::set<std::string>> used(n);
  for (const CompiledBuildEdge& e : plan.edges) {
    if (e.parent_node_index < n) used[e.parent_node_index].insert(e.parent_port);
    if (e.child_node_index < n) used[e.child_node_index].insert(e.child_port);
  }

  // One cap on port `port` of node i, binding through the cap's preferred port.
  auto add_cap = [&](std::size_t i, const CompiledBuildNode& capped, const std::string& cap_token,
                     const std::string& port, const std::string& cap_side, const std::string& path) -> PlanStatus {
    // Room is checked before the push, and cap_index is the size before the push, which is the
    // index the new node will get.
    VORN_TRY(plan_room(plan.nodes.size(), 1));
    const std::uint64_t cap_index = plan.nodes.size();
    // For example, capping the head of a node whose branch_path is "b" gives the cap id
    // "b.head_cap".
    const std::string cap_id = capped.branch_path + "." + port + "_cap";
    plan.nodes.push_back(VORN_TRY(compiled_node(cap_id, capped.request_node_id, cap_token, "unit", cap_token,
                                                std::nullopt, std::nullopt, bundle.unit_library,
                                                capped.branch_depth + 1, cap_id, std::nullopt)));
    // The edge's ordinal is counted before the push and starts at 1, so the first edge of an empty
    // list is numbered 1.
    std::string edge_id = edge_id_text(capped.node_id, port, cap_id, cap_side, plan.edges.size() + 1);
    const std::string cap_port = VORN_TRY(preferred_cap_binding(bundle.unit_library, cap_token, cap_side, port, path));
    plan.edges.push_back(VORN_TRY(compile_connection(bundle, std::move(edge_id),
                                                     ConnectionEnd{i, capped.node_id, capped.sequence_token, port},
                                                     ConnectionEnd{cap_index, cap_id, cap_token, cap_port}, policy,
                                                     nullptr, path)));
    return {};
  };

  for (std::size_t i = 0; i < n; ++i) {
    // Copied by value because add_cap pushes onto plan.nodes, which may reallocate and leave a
    // reference dangling.
    const CompiledBuildNode node = plan.nodes[i];
    // Head is capped before tail, which fixes the order of cap nodes and edge ordinals for each
    // node.
    if (head && used[i].count("head") == 0) VORN_TRY(add_cap(i, node, *head, "head", "tail", head_path));
    if (tail && used[i].count("tail") == 0) VORN_TRY(add_cap(i, node, *tail, "tail", "head", tail_path));
  }
  return plan;
}

// The caller must pass either an override or a port whose spec has a default cap, because
// default_cap is dereferenced without a check.
PlanStatus apply_port_cap(const SourceBundle& bundle, const MotifPortRef& port,
                          const PortCapOverrideEntry* override_entry, CompiledBuildPlan& plan,
                          const std::optional<ConformerPolicy>& policy) {
  const ExposedPortSpec& spec = *port.spec;
  CapBinding binding;
  std::string source;
  std::string path;
  if (override_entry) {
    binding = override_entry->cap;
    source = "request_override";
    path = override_entry->path;
  } else {
    binding = *spec.default_cap;
    source = "bundle_default";
    path = "motif_library." + port.motif + ".exposed_ports." + port.port + ".default_cap";
  }
  // Allowance is checked against the port's list whichever source the binding came from, so an
  // override cannot bypass the motif's restrictions.
  if (!cap_binding_allowed(binding, spec.allowed_caps))
    return Err(error_detail("E_INVALID_TARGET", path,
                            "cap '" + binding.token + "' not allowed on motif '" + port.motif + "' port '" + port.port + "'"));
  // The cap port is resolved before the cap is expanded, so a binding that cannot be resolved adds
  // no nodes to the plan.
  const std::string cap_port = VORN_TRY(resolve_cap_binding(bundle, binding, path));

  const std::string cap_id = port.request_node_id + "::" + port.port + "::cap";
  const TokenExpansion cap = VORN_TRY(append_token_expansion(bundle, binding.token, cap_id, cap_id,
                                                             port.request_node_id + ".cap." + port.port, std::nullopt,
                                                             plan.nodes, plan.edges, policy));

  // Taken only after append_token_expansion has grown plan.nodes, since an earlier reference could
  // have been invalidated.
  const CompiledBuildNode& capped = plan.nodes[port.node_index];
  TokenExpansion view;
  view.request_node_id = port.request_node_id;
  view.token = port.motif;
  view.motif_instance_id = "motif::" + port.request_node_id;
  view.motif_token = port.motif;
  view.root_node_index = port.node_index;
  view.ports.emplace(port.port, ResolvedTokenPort{capped.node_id, spec.junction, port.request_node_id, port.port,
                                                  spec.port_class, spec.default_cap, spec.allowed_caps, port.node_index});

  const std::string cap_node_id = plan.nodes[cap.root_node_index].node_id;
  std::string edge_id = edge_id_text(capped.node_id, port.port, cap_node_id, cap_port, plan.edges.size() + 1);
  VORN_TRY(connect_token_expansions(bundle, plan.nodes, plan.edges, view, port.port, cap, cap_port, std::move(edge_id),
                                    policy, nullptr, path));

  CompiledAppliedCap record;
  // Read again by index rather than through `capped`, after connect_token_expansions has received
  // plan.nodes.
  record.node_id = plan.nodes[port.node_index].node_id;
  record.request_node_id = port.request_node_id;
  record.port_name = port.port;
  record.junction = spec.junction;
  record.cap = std::move(binding);
  record.application_source = std::move(source);
  record.cap_node_id = cap_node_id;
  // Residue numbers are node indices plus one; for example, a node at index 4 is residue 5.
  record.resid = port.node_index + 1;
  record.cap_resid = cap.root_node_index + 1;
  plan.applied_caps.push_back(std::move(record));
  return {};
}

}  // namespace vorn_build::contract
