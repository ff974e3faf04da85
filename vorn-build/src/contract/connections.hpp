#pragma once
// Connections between expanded tokens: one port of a parent expansion joined
// to one port of a child expansion becomes one compiled edge, carrying the
// junction-library entries the two unit ports are bound to, the atoms that
// bond and leave on each side, the bond order and the conformer settings of
// the new bond.
//
// A junction selector names one atom of a unit's template residue: scope
// "unit" (trimmed, exact) and selector "name <atom>" ("name" in any ASCII
// case followed by one space; the atom is the rest, trimmed, case kept).
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vorn-build/src/contract/compiled_plan.hpp"
#include "vorn-build/src/contract/realization.hpp"
#include "vorn-build/src/contract/source_bundle.hpp"
#include "vorn-pack/src/error.hpp"

namespace vorn_build::contract {

// The atom a selector names, or an invalid-configuration error:
// "unsupported junction selector scope '{}'; only 'unit' is executable" or
// "unsupported junction selector '{}'; only 'name <atom>' is executable"
// (the scope or selector as written).
vorn_pack::PResult<std::string> selector_atom_name(const JunctionSelector& selector);

// The junction-library name bound to `port` of unit `token`, with its entry.
// E_UNKNOWN_TOKEN for a token that is no unit, E_SOURCE_SCHEMA for a port the
// unit does not bind or a junction missing from the library; all at `path`.
PlanResult<std::pair<std::string, const JunctionEntry*>> resolve_named_junction(const SourceBundle& bundle,
                                                                                const std::string& token,
                                                                                const std::string& port,
                                                                                const std::string& path);

// One side of a connection: the node (index, id, unit token) and the port on its unit.
struct ConnectionEnd {
  std::uint64_t node_index = 0;
  std::string node_id;
  std::string token;
  std::string port;
};

// Builds the edge between two unit ports. Selector failures are
// E_SOURCE_SCHEMA "invalid config: {selector message}" at `path`; the bond
// order is the larger of the two junctions'; the conformer settings come
// from the override when one is given, else from the policy, else the
// contract's defaults.
PlanResult<CompiledBuildEdge> compile_connection(const SourceBundle& bundle, std::string edge_id,
                                                 const ConnectionEnd& parent, const ConnectionEnd& child,
                                                 const std::optional<ConformerPolicy>& policy,
                                                 const EdgeConformerOverride* edge_override, const std::string& path);

// Joins port `parent_port` of `parent` to port `child_port` of `child` and
// appends the edge; a port the expansion does not offer is E_SOURCE_SCHEMA
// "token '{}' does not expose required port '{}'" at `path`, parent first.
// Nothing is appended on failure.
PlanStatus connect_token_expansions(const SourceBundle& bundle, const std::vector<CompiledBuildNode>& nodes,
                                    std::vector<CompiledBuildEdge>& edges, const TokenExpansion& parent,
                                    const std::string& parent_port, const TokenExpansion& child,
                                    const std::string& child_port, std::string edge_id,
                                    const std::optional<ConformerPolicy>& policy,
                                    const EdgeConformerOverride* edge_override, const std::string& path);

// "{parent}:{parent_port}->{child}:{child_port}#{ordinal}", the id of every compiled edge.
std::string edge_id_text(const std::string& parent, const std::string& parent_port, const std::string& child,
                         const std::string& child_port, std::uint64_t ordinal);

}  // namespace vorn_build::contract
