/*
 * Turns one sequence token into compiled build nodes appended to the caller's plan vectors.
 * append_token_expansion looks the token up in the unit library first and hands it to
 * append_motif_token only when it is absent there. Both paths build every node through
 * compiled_node, which itself requires the node's token to be a unit, so a motif's nodes cannot be
 * motifs. The returned TokenExpansion records the root node index and the ports that later
 * connections attach to, each port carrying its node's index in `nodes`.
 */
#include "vorn-build/src/contract/token_expansion.hpp"

#include <algorithm>
#include <utility>

#include "support/src/text.hpp"
#include "support/src/unicode.hpp"
#include "vorn-build/src/contract/connections.hpp"

namespace vorn_build::contract {

namespace {

using vorn_support::Err;

// The first three characters of `s`, ASCII letters upper-cased.
std::string resname_of(const std::string& s) {
  // For example, "glycine" gives "GLY" and "ala" gives "ALA"; a string shorter than three
  // characters is kept whole.
  return vorn_support::to_ascii_upper(vorn_support::unicode::take_chars(s, 3));
}

}  // namespace

PlanResult<CompiledBuildNode> compiled_node(std::string node_id, std::string request_node_id, std::string token,
                                            std::string token_kind, std::string source_token,
                                            std::optional<std::string> motif_instance_id,
                                            std::optional<std::string> motif_token,
                                            const std::map<std::string, UnitEntry>& unit_library,
                                            std::uint64_t branch_depth, std::string branch_path,
                                            const std::optional<std::string>& applied_resname) {
  const auto unit = unit_library.find(token);
  if (unit == unit_library.end())
    return Err(error_detail("E_UNKNOWN_TOKEN", std::nullopt,
                            "sequence token '" + token + "' not present in source unit_library"));
  CompiledBuildNode n;
  // A template name that is present but empty is still used; only an absent one falls back to the
  // token.
  n.template_resname = unit->second.template_resname ? *unit->second.template_resname : token;
  n.applied_resname = applied_resname ? resname_of(*applied_resname) : std::string();
  // Covers both an absent `applied_resname` and one that yields an empty string, so the node
  // always gets a name derived from some input.
  if (n.applied_resname.empty()) n.applied_resname = resname_of(token);
  n.node_id = std::move(node_id);
  n.request_node_id = std::move(request_node_id);
  n.sequence_token = std::move(token);
  n.token_kind = std::move(token_kind);
  n.source_token = std::move(source_token);
  n.motif_instance_id = std::move(motif_instance_id);
  n.motif_token = std::move(motif_token);
  n.branch_depth = branch_depth;
  n.branch_path = std::move(branch_path);
  return n;
}

PlanResult<TokenExpansion> append_token_expansion(const SourceBundle& bundle, const std::string& token,
                                                  const std::string& request_node_id, const std::string& node_id,
                                                  const std::string& branch_path,
                                                  const std::optional<std::string>& applied_resname,
                                                  std::vector<CompiledBuildNode>& nodes,
                                                  std::vector<CompiledBuildEdge>& edges,
                                                  const std::optional<ConformerPolicy>& policy) {
  const auto unit = bundle.unit_library.find(token);
  if (unit == bundle.unit_library.end()) {
    // Only names missing from both libraries error here; the motif branch repeats its own lookup.
    if (bundle.motif_library.count(token) == 0)
      return Err(error_detail("E_UNKNOWN_TOKEN", std::nullopt,
                              "sequence token '" + token + "' not present in source token libraries"));
    return append_motif_token(bundle, token, request_node_id, node_id, branch_path, nodes, edges, policy);
  }
  // Room for the single node is checked before anything is appended, so a refusal leaves `nodes`
  // unchanged.
  VORN_TRY(plan_room(nodes.size(), 1));
  // Taken before the push, so it equals the new node's position; every port below stores it.
  const std::uint64_t index = nodes.size();
  nodes.push_back(VORN_TRY(compiled_node(node_id, request_node_id, token, "unit", token, std::nullopt, std::nullopt,
                                         bundle.unit_library, 0, branch_path, applied_resname)));
  TokenExpansion x;
  x.request_node_id = request_node_id;
  x.token = token;
  x.root_node_index = index;
  // Each junction of the unit becomes a port of the same name, with no port class, no default cap
  // and no allowed caps.
  for (const auto& [port, junction_name] : unit->second.junctions) {
    (void)junction_name;  // resolved when the port is connected
    x.ports.emplace(port, ResolvedTokenPort{node_id, port, request_node_id, port, std::nullopt, std::nullopt, {}, index});
  }
  return x;
}

PlanResult<TokenExpansion> append_motif_token(const SourceBundle& bundle, const std::string& motif,
                                              const std::string& request_node_id, const std::string& node_id,
                                              const std::string& branch_path, std::vector<CompiledBuildNode>& nodes,
                                              std::vector<CompiledBuildEdge>& edges,
                                              const std::optional<ConformerPolicy>& policy) {
  const auto found = bundle.motif_library.find(motif);
  if (found == bundle.motif_library.end())
    return Err(error_detail("E_UNKNOWN_TOKEN", std::nullopt,
                            "motif token '" + motif + "' not present in source motif_library"));
  const MotifEntry& m = found->second;
  const std::string at = "motif_library." + motif;
  // Rejecting an empty node list also keeps `m.nodes.front()` valid for the root fallback below.
  if (m.nodes.empty())
    return Err(error_detail("E_SOURCE_SCHEMA", at + ".nodes", "motif must declare at least one node"));
  // Room for all motif nodes is checked at once, before any of them is appended.
  VORN_TRY(plan_room(nodes.size(), m.nodes.size()));

  // Shared by every node of this expansion, so two motif tokens in one plan need distinct request
  // node ids to stay apart.
  const std::string instance = "motif::" + request_node_id;
  struct Local {
    std::uint64_t index;
    std::string expanded_id;
  };
  std::map<std::string, Local> local;  // a later node with a repeated id replaces the earlier
  for (const MotifNodeEntry& mn : m.nodes) {
    std::string expanded = node_id + "::" + mn.id;
    const std::uint64_t index = nodes.size();
    // Each node's branch path extends the caller's with its motif-local id, and its depth is
    // always 0.
    nodes.push_back(VORN_TRY(compiled_node(expanded, request_node_id, mn.token, "motif", motif, instance, motif,
                                           bundle.unit_library, 0, branch_path + "::" + mn.id, mn.applied_resname)));
    local[mn.id] = Local{index, std::move(expanded)};
  }

  // Edges are resolved only after all nodes exist, so an edge may name a node declared after it;
  // an unknown endpoint errors with the edge's own path.
  for (std::size_t i = 0; i < m.edges.size(); ++i) {
    const MotifEdgeEntry& me = m.edges[i];
    const std::string edge_at = at + ".edges[" + std::to_string(i) + "]";
    const auto from = local.find(me.from);
    if (from == local.end())
      return Err(error_detail("E_SOURCE_SCHEMA", edge_at + ".from", "motif edge references unknown node '" + me.from + "'"));
    const auto to = local.find(me.to);
    if (to == local.end())
      return Err(error_detail("E_SOURCE_SCHEMA", edge_at + ".to", "motif edge references unknown node '" + me.to + "'"));
    const Local& a = from->second;
    const Local& b = to->second;
    CompiledBuildEdge e = VORN_TRY(compile_connection(
        bundle, edge_id_text(a.expanded_id, me.from_junction, b.expanded_id, me.to_junction, edges.size() + 1),
        ConnectionEnd{a.index, a.expanded_id, nodes[a.index].sequence_token, me.from_junction},
        ConnectionEnd{b.index, b.expanded_id, nodes[b.index].sequence_token, me.to_junction}, policy, nullptr, edge_at));
    // Keeps whichever bond order is larger, the compiled connection's or the motif edge's own.
    e.bond_order = std::max(e.bond_order, me.bond_order);
    edges.push_back(std::move(e));
  }

  TokenExpansion x;
  x.request_node_id = request_node_id;
  x.token = motif;
  x.motif_instance_id = instance;
  x.motif_token = motif;
  for (const auto& [port, spec] : m.exposed_ports) {
    // With a repeated motif node id, the port resolves to the last node declared under that id.
    const auto node = local.find(spec.node_id);
    if (node == local.end())
      return Err(error_detail("E_SOURCE_SCHEMA", at + ".exposed_ports." + port + ".node_id",
                              "motif exposed port references unknown node '" + spec.node_id + "'"));
    x.ports.emplace(port, ResolvedTokenPort{node->second.expanded_id, spec.junction, request_node_id, port,
                                            spec.port_class, spec.default_cap, spec.allowed_caps, node->second.index});
  }

  const std::string* root_id = &m.nodes.front().id;
  // A root id that is blank after trimming falls back to the first declared node; a nonblank one
  // is looked up untrimmed, so surrounding spaces make it miss.
  if (m.root_node_id && !vorn_support::trim(*m.root_node_id).empty()) root_id = &*m.root_node_id;
  const auto root = local.find(*root_id);
  // A missing root errors only after all nodes, edges and ports have been appended.
  if (root == local.end())
    return Err(error_detail("E_SOURCE_SCHEMA", at + ".root_node_id",
                            "motif root_node_id '" + *root_id + "' not present in motif nodes"));
  x.root_node_index = root->second.index;
  return x;
}

}  // namespace vorn_build::contract
