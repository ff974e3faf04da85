/*
 * Turns one port of a parent expansion and one port of a child expansion into one compiled edge.
 * connect_token_expansions finds each port in its expansion and makes a ConnectionEnd from the
 * carrying node's unit token and the junction on that unit. compile_connection then goes from unit
 * to junction name to library entry for each end through resolve_named_junction. It reads the
 * attach and leaving atoms from the entries' selectors with selector_atom_name and copies the
 * conformer settings from connection_settings. The first failing step ends the call with its
 * error.
 */
#include "vorn-build/src/contract/connections.hpp"

#include <algorithm>

#include "support/src/text.hpp"

namespace vorn_build::contract {

namespace {

using vorn_support::Err;

}  // namespace

vorn_pack::PResult<std::string> selector_atom_name(const JunctionSelector& selector) {
  // The scope is compared exactly after trimming, so "Unit" is refused.
  if (vorn_support::trim(selector.scope) != "unit")
    return Err(vorn_pack::PackError::InvalidConfig("unsupported junction selector scope '" + selector.scope +
                                                   "'; only 'unit' is executable"));
  const std::string_view s = vorn_support::trim(selector.selector);
  // Because `s` is already trimmed, a bare "name" (or "name" with only blanks after it) is shorter
  // than five characters and is refused. Any selector that passes therefore leaves a non-empty
  // atom. Example: "  NAME  C1 " trims to "NAME  C1", its prefix lowers to "name ", and " C1"
  // trims to "C1".
  if (s.size() < 5 || vorn_support::to_ascii_lower(s.substr(0, 5)) != "name ")
    return Err(vorn_pack::PackError::InvalidConfig("unsupported junction selector '" + selector.selector +
                                                   "'; only 'name <atom>' is executable"));
  return std::string(vorn_support::trim(s.substr(5)));
}

PlanResult<std::pair<std::string, const JunctionEntry*>> resolve_named_junction(const SourceBundle& bundle,
                                                                                const std::string& token,
                                                                                const std::string& port,
                                                                                const std::string& path) {
  // There are three lookups in this order: unit, junction binding on that unit, library entry. The
  // first one that misses decides the error.
  const auto unit = bundle.unit_library.find(token);
  if (unit == bundle.unit_library.end())
    return Err(error_detail("E_UNKNOWN_TOKEN", path, "sequence token '" + token + "' not present in source unit_library"));
  const auto bound = unit->second.junctions.find(port);
  if (bound == unit->second.junctions.end())
    return Err(error_detail("E_SOURCE_SCHEMA", path,
                            "unit '" + token + "' missing required junction binding '" + port + "'"));
  const auto entry = bundle.junction_library.find(bound->second);
  if (entry == bundle.junction_library.end())
    return Err(error_detail("E_SOURCE_SCHEMA", path, "junction '" + bound->second + "' missing from junction_library"));
  // The returned pointer points into bundle.junction_library, so it stays usable only while that
  // bundle lives and its library is not changed.
  return std::pair<std::string, const JunctionEntry*>(bound->second, &entry->second);
}

PlanResult<CompiledBuildEdge> compile_connection(const SourceBundle& bundle, std::string edge_id,
                                                 const ConnectionEnd& parent, const ConnectionEnd& child,
                                                 const std::optional<ConformerPolicy>& policy,
                                                 const EdgeConformerOverride* edge_override, const std::string& path) {
  // The parent is resolved first, so when both ends are bad the parent's error is the one
  // returned.
  auto [parent_junction, parent_entry] = VORN_TRY(resolve_named_junction(bundle, parent.token, parent.port, path));
  auto [child_junction, child_entry] = VORN_TRY(resolve_named_junction(bundle, child.token, child.port, path));

  // The pack-layer error text is kept as the message, but it is re-coded as E_SOURCE_SCHEMA at the
  // caller's path.
  auto atom = [&path](const JunctionSelector& sel) -> PlanResult<std::string> {
    auto name = selector_atom_name(sel);
    if (!name.ok()) return Err(error_detail("E_SOURCE_SCHEMA", path, name.error().to_string()));
    return std::move(*name);
  };
  // One bad leaving-atom selector fails the whole list. No partial list is returned.
  auto leaving = [&atom](const JunctionEntry& j) -> PlanResult<std::vector<std::string>> {
    std::vector<std::string> out;
    out.reserve(j.leaving_atoms.size());
    for (const JunctionSelector& sel : j.leaving_atoms) out.push_back(VORN_TRY(atom(sel)));
    return out;
  };

  CompiledBuildEdge e;
  // Selectors are read in the order parent attach, child attach, parent leaving, child leaving;
  // the first failure is the one reported.
  e.parent_attach_atom = VORN_TRY(atom(parent_entry->attach_atom));
  e.child_attach_atom = VORN_TRY(atom(child_entry->attach_atom));
  e.parent_leaving_atoms = VORN_TRY(leaving(*parent_entry));
  e.child_leaving_atoms = VORN_TRY(leaving(*child_entry));
  // Example: junction bond orders 1 and 2 give an edge of order 2.
  e.bond_order = std::max(parent_entry->bond_order, child_entry->bond_order);

  ConnectionSettings settings = connection_settings(policy, edge_override);
  e.layout_mode = std::move(settings.layout_mode);
  e.branch_spread = std::move(settings.branch_spread);
  e.torsion_mode = std::move(settings.torsion_mode);
  e.ring_mode = std::move(settings.ring_mode);
  e.torsion_deg = settings.torsion_deg;
  e.torsion_window_deg = settings.torsion_window_deg;

  // The identity fields are filled only after every step that can fail, so a failed call yields no
  // edge at all.
  e.edge_id = std::move(edge_id);
  e.parent_node_id = parent.node_id;
  e.child_node_id = child.node_id;
  e.parent_port = parent.port;
  e.child_port = child.port;
  e.parent_junction = std::move(parent_junction);
  e.child_junction = std::move(child_junction);
  e.parent_node_index = parent.node_index;
  e.child_node_index = child.node_index;
  return e;
}

PlanStatus connect_token_expansions(const SourceBundle& bundle, const std::vector<CompiledBuildNode>& nodes,
                                    std::vector<CompiledBuildEdge>& edges, const TokenExpansion& parent,
                                    const std::string& parent_port, const TokenExpansion& child,
                                    const std::string& child_port, std::string edge_id,
                                    const std::optional<ConformerPolicy>& policy,
                                    const EdgeConformerOverride* edge_override, const std::string& path) {
  // The token of the end is the carrying node's sequence_token, not the expansion's token, and its
  // port is the node's junction, not the offered port name. A motif port therefore resolves
  // against the unit of the node that carries it. `nodes` must hold that node_index.
  auto end_of = [&](const TokenExpansion& x, const std::string& port) -> PlanResult<ConnectionEnd> {
    const auto p = x.ports.find(port);
    if (p == x.ports.end())
      return Err(error_detail("E_SOURCE_SCHEMA", path,
                              "token '" + x.token + "' does not expose required port '" + port + "'"));
    return ConnectionEnd{p->second.node_index, p->second.node_id, nodes[p->second.node_index].sequence_token,
                         p->second.junction};
  };
  const ConnectionEnd from = VORN_TRY(end_of(parent, parent_port));
  const ConnectionEnd to = VORN_TRY(end_of(child, child_port));
  // The edge is appended only after both ends and the connection have succeeded, which keeps
  // `edges` unchanged on any error.
  edges.push_back(VORN_TRY(compile_connection(bundle, std::move(edge_id), from, to, policy, edge_override, path)));
  return {};
}

std::string edge_id_text(const std::string& parent, const std::string& parent_port, const std::string& child,
                         const std::string& child_port, std::uint64_t ordinal) {
  // Example: parent "a", port "tail", child "b", port "head", ordinal 0 give "a:tail->b:head#0".
  return parent + ":" + parent_port + "->" + child + ":" + child_port + "#" + std::to_string(ordinal);
}

}  // namespace vorn_build::contract
