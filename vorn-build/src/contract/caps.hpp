#pragma once
// Caps: small residues put on ports that would otherwise stay open.
//
// Termini caps of star and branched targets: a terminus policy naming a unit
// puts one cap node ("{branch path}.head_cap" / ".tail_cap") and one edge on
// every node whose "head" (or "tail") port no edge uses. They are plain nodes
// and edges.
//
// Exposed-port caps of motif instances (every target mode): an open exposed
// port gets the cap the request's port_cap_overrides name for it, else the
// port's default cap; the cap token is expanded as "{instance}::{port}::cap",
// joined to the port and recorded as a CompiledAppliedCap.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vorn-build/src/contract/compiled_plan.hpp"
#include "vorn-build/src/contract/realization.hpp"
#include "vorn-build/src/contract/source_bundle.hpp"
#include "vorn-build/src/contract/target.hpp"

namespace vorn_build::contract {

// The cap unit a termini policy of a star or branched target names (trimmed),
// none for a default policy; E_UNSUPPORTED_TERMINI "unsupported termini
// policy '{}' ; expected default/source_default or a token from unit_library"
// at `path` for anything else, motifs included.
PlanResult<std::optional<std::string>> resolve_cap_token(const std::map<std::string, UnitEntry>& unit_library,
                                                         const std::string& token, const std::string& path);

// True when `allowed` is empty or holds a binding equal to `binding`.
bool cap_binding_allowed(const CapBinding& binding, const std::vector<CapBinding>& allowed);

// The port through which a cap binds: for a unit its requested junction, else
// its only junction, else "head", else "tail"; for a motif its requested
// exposed port, else its only one. Errors (at `path`): E_SOURCE_SCHEMA for a
// port the token lacks or an ambiguous token, E_UNKNOWN_TOKEN for a token in
// neither library.
PlanResult<std::string> resolve_cap_binding(const SourceBundle& bundle, const CapBinding& binding,
                                            const std::string& path);

// `first` when unit `token` binds it, else `second` when it binds that.
PlanResult<std::string> preferred_cap_binding(const std::map<std::string, UnitEntry>& unit_library,
                                              const std::string& token, const std::string& first,
                                              const std::string& second, const std::string& path);

// Adds the termini caps of a star or branched plan (the target's termini
// policies); the plan unchanged when both are default policies.
PlanResult<CompiledBuildPlan> apply_branched_caps(const TerminiPolicy& termini, const SourceBundle& bundle,
                                                  const std::optional<ConformerPolicy>& policy,
                                                  CompiledBuildPlan plan);

// A request's cap override for one exposed port, with the field path of its binding.
struct PortCapOverrideEntry {
  CapBinding cap;
  std::string path;  // "port_cap_overrides[{}].cap"
};

// An exposed port of one motif instance.
struct MotifPortRef {
  std::string request_node_id;  // of the instance
  std::string motif;
  std::string port;
  const ExposedPortSpec* spec = nullptr;
  std::uint64_t node_index = 0;  // the node that carries the port
};

// Caps one open exposed port with the override when given, else the port's
// default cap (the caller calls it only when one of them exists). A binding
// the port does not allow is E_INVALID_TARGET "cap '{}' not allowed on motif
// '{}' port '{}'" at the binding's path.
PlanStatus apply_port_cap(const SourceBundle& bundle, const MotifPortRef& port,
                          const PortCapOverrideEntry* override_entry, CompiledBuildPlan& plan,
                          const std::optional<ConformerPolicy>& policy);

}  // namespace vorn_build::contract
