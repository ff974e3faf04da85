/*
 * Checks a normalised build request against its source bundle and collects every problem instead
 * of stopping at the first. validate_request first runs checks that need only the request and
 * bundle. It then resolves a seed, expands the sequence and compiles the plan. Later checks use
 * the compiled nodes and edges, or fall back to the plain expansion when compilation fails. Every
 * check appends ErrorDetail values, each with a code and a JSON pointer, to one shared list.
 * BuilderFiles and files_read support the output checks by naming the files a run derives or
 * reads.
 */
#include "vorn-build/src/contract/request_validation.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "support/src/same_file.hpp"
#include "support/src/text.hpp"
#include "vorn-build/src/contract/build_seed.hpp"
#include "vorn-build/src/contract/caps.hpp"
#include "vorn-build/src/contract/connections.hpp"
#include "vorn-build/src/contract/member_builds.hpp"
#include "vorn-build/src/contract/plan_compiler.hpp"
#include "vorn-build/src/contract/request_input.hpp"
#include "vorn-build/src/contract/request_normalization.hpp"
#include "vorn-build/src/contract/resolved_inputs.hpp"
#include "vorn-build/src/contract/sequence_expansion.hpp"
#include "vorn-build/src/contract/termini.hpp"
#include "vorn-build/src/polymer/templates.hpp"

namespace vorn_build::contract {

namespace {

using Errors = std::vector<ErrorDetail>;

// A JSON pointer from its pieces, each escaped ("~" as "~0", "/" as "~1"), so
// that library keys holding "." or "[" stay one piece.
std::string pointer(std::initializer_list<std::string_view> pieces) {
  // {"motif_library", "a/b", "nodes"} gives '/motif_library/a~1b/nodes', and a literal '~1' in a
  // key becomes '~01', so the escaping can be reversed.
  std::string p;
  for (std::string_view piece : pieces) {
    p += '/';
    for (char c : piece) {
      if (c == '~') p += "~0";
      else if (c == '/') p += "~1";
      else p += c;
    }
  }
  return p;
}
std::string num(std::size_t i) { return std::to_string(i); }

template <class C>
bool contains(const C& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}
// An absent value and one that trims to empty both count as blank.
bool blank(const std::optional<std::string>& s) { return !s || vorn_support::trim(*s).empty(); }

void add(Errors& out, const char* code, std::string path, std::string message) {
  out.push_back(error_detail(code, std::move(path), std::move(message)));
}
template <class T>
void add_failure(Errors& out, const PlanResult<T>& r) {
  // Keeps only the error of a failed result; the value of a success is dropped.
  if (!r.ok()) out.push_back(r.error());
}

// ---- motif library

void check_motif_library(const SourceBundle& bundle, Errors& out) {
  // Checks each motif in the bundle: its name against unit_library, then its nodes, root, edges,
  // connectivity and exposed ports. Errors in one motif do not stop the checks of the others.
  const auto& units = bundle.unit_library;
  const auto& motifs = bundle.motif_library;
  for (const auto& [m, entry] : motifs)
    if (units.count(m))
      add(out, "E_SOURCE_SCHEMA", pointer({"motif_library", m}),
          "token '" + m + "' collides across unit_library and motif_library");
  for (const auto& [m, entry] : motifs) {
    // A motif without nodes skips the rest, because the default root below is taken from the first
    // node.
    if (entry.nodes.empty()) {
      add(out, "E_SOURCE_SCHEMA", pointer({"motif_library", m, "nodes"}), "motif must contain at least one node");
      continue;
    }
    std::map<std::string, std::size_t> index;
    for (std::size_t i = 0; i < entry.nodes.size(); ++i) {
      const MotifNodeEntry& node = entry.nodes[i];
      const std::string at = pointer({"motif_library", m, "nodes", num(i)});
      // An empty id is reported but still indexed, so a second empty id also counts as a
      // duplicate.
      if (vorn_support::trim(node.id).empty()) add(out, "E_SOURCE_SCHEMA", at + "/id", "motif node id must be non-empty");
      // insert_or_assign keeps the last index for a repeated id, so edges and ports refer to the
      // later node. The earlier node then cannot be reached, which adds the connectivity error
      // below as well.
      const auto [it, fresh] = index.insert_or_assign(node.id, i);
      if (!fresh) add(out, "E_SOURCE_SCHEMA", at + "/id", "duplicate motif node id '" + node.id + "'");
      // A motif token gets both of these errors, a token in neither library gets only the second,
      // and a token in both gets only the first (its collision is reported above).
      if (motifs.count(node.token))
        add(out, "E_SOURCE_SCHEMA", at + "/token", "motif nodes may reference unit_library tokens only");
      if (!units.count(node.token))
        add(out, "E_SOURCE_SCHEMA", at + "/token", "motif node token '" + node.token + "' missing from unit_library");
    }
    // A blank root_node_id means the first node's id.
    const std::string root = blank(entry.root_node_id) ? entry.nodes.front().id : *entry.root_node_id;
    const auto root_at = index.find(root);
    if (root_at == index.end())
      add(out, "E_SOURCE_SCHEMA", pointer({"motif_library", m, "root_node_id"}),
          "motif root_node_id '" + root + "' missing from motif nodes");

    // Edges are stored in both directions, so connectivity is undirected; an edge with an unknown
    // end adds nothing.
    std::vector<std::vector<std::size_t>> adjacency(entry.nodes.size());
    for (std::size_t e = 0; e < entry.edges.size(); ++e) {
      const MotifEdgeEntry& edge = entry.edges[e];
      const std::string at = pointer({"motif_library", m, "edges", num(e)});
      const auto from = index.find(edge.from);
      if (from == index.end()) {
        add(out, "E_SOURCE_SCHEMA", at + "/from", "motif edge references unknown node '" + edge.from + "'");
        continue;
      }
      const auto to = index.find(edge.to);
      if (to == index.end()) {
        add(out, "E_SOURCE_SCHEMA", at + "/to", "motif edge references unknown node '" + edge.to + "'");
        continue;
      }
      adjacency[from->second].push_back(to->second);
      adjacency[to->second].push_back(from->second);
    }
    // Breadth-first search from the root, where visited counts the nodes reached. Three nodes with
    // one edge between two of them leave visited at 2, and the check fails. The search is skipped
    // when the root is unknown, since that is already reported.
    if (root_at != index.end()) {
      std::vector<bool> seen(entry.nodes.size(), false);
      std::deque<std::size_t> queue{root_at->second};
      seen[root_at->second] = true;
      std::size_t visited = 1;
      while (!queue.empty()) {
        const std::size_t u = queue.front();
        queue.pop_front();
        for (std::size_t v : adjacency[u])
          if (!seen[v]) {
            seen[v] = true;
            ++visited;
            queue.push_back(v);
          }
      }
      if (visited != entry.nodes.size())
        add(out, "E_SOURCE_SCHEMA", pointer({"motif_library", m, "edges"}), "motif graph must be connected");
    }

    for (const auto& [p, spec] : entry.exposed_ports) {
      const std::string at = pointer({"motif_library", m, "exposed_ports", p});
      const auto node = index.find(spec.node_id);
      if (node == index.end()) {
        add(out, "E_SOURCE_SCHEMA", at + "/node_id", "motif exposed port references unknown node '" + spec.node_id + "'");
        continue;
      }
      const std::string& token = entry.nodes[node->second].token;
      // The junction check needs the node's unit; a token missing from unit_library is reported
      // above and skipped here.
      if (const auto unit = units.find(token); unit != units.end() && !unit->second.junctions.count(spec.junction))
        add(out, "E_SOURCE_SCHEMA", at + "/junction",
            "motif exposed port '" + p + "' references unknown junction binding '" + spec.junction + "' on token '" +
                token + "'");
      if (spec.default_cap) {
        // default_cap must resolve in the bundle and pass cap_binding_allowed against
        // allowed_caps, and each allowed cap must resolve too, reported at its own index.
        add_failure(out, resolve_cap_binding(bundle, *spec.default_cap, at + "/default_cap"));
        if (!cap_binding_allowed(*spec.default_cap, spec.allowed_caps))
          add(out, "E_SOURCE_SCHEMA", at + "/default_cap",
              "default_cap must also be present in allowed_caps when allowed_caps is non-empty");
      }
      for (std::size_t k = 0; k < spec.allowed_caps.size(); ++k)
        add_failure(out, resolve_cap_binding(bundle, spec.allowed_caps[k], at + "/allowed_caps/" + num(k)));
    }
  }
}

// ---- relax settings and the raw coordinates that need them

void check_relax(const BuildRequest& request, Errors& out) {
  const auto& relax = request.realization.relax;
  // Without relax, asking for raw coordinates is the only possible error.
  if (!relax) {
    if (request.artifacts.raw_coordinates)
      add(out, "E_INVALID_TARGET", "/artifacts/raw_coordinates", "raw_coordinates is only valid when realization.relax is set");
    return;
  }
  if (relax->mode != "graph_spring" && relax->mode != "targeted_steric" && relax->mode != "targeted_stearic")
    add(out, "E_INVALID_TARGET", "/realization/relax/mode", "unsupported relax mode '" + relax->mode + "'");
  // A steps value of 0 is refused, while an absent steps is allowed.
  if (relax->steps && *relax->steps == 0)
    add(out, "E_INVALID_TARGET", "/realization/relax/steps", "relax.steps must be >= 1");
  // Written as !(x > 0) so that a NaN fails as well as zero or a negative value.
  if (relax->step_scale && !(*relax->step_scale > 0.0f))
    add(out, "E_INVALID_TARGET", "/realization/relax/step_scale", "relax.step_scale must be > 0");
  if (relax->clash_scale && !(*relax->clash_scale > 0.0f))
    add(out, "E_INVALID_TARGET", "/realization/relax/clash_scale", "relax.clash_scale must be > 0");
}

// ---- port cap overrides of graph targets

void check_port_cap_overrides(const BuildRequest& request, const SourceBundle& bundle, Errors& out) {
  const auto& overrides = request.port_cap_overrides;
  // No overrides means nothing to check, whatever the target mode.
  if (overrides.empty()) return;
  const BuildTarget& t = request.target;
  if (t.mode != "polymer_graph") {
    add(out, "E_INVALID_TARGET", "/port_cap_overrides", "port_cap_overrides are only supported for polymer_graph requests");
    return;
  }
  std::map<std::string, const GraphTargetNode*> nodes;
  // Nodes are looked up by id; when ids repeat, the last node wins.
  if (t.graph_nodes)
    for (const GraphTargetNode& n : *t.graph_nodes) nodes[n.id] = &n;
  std::set<std::pair<std::string, std::string>> consumed, keys;
  // Each edge consumes the junction named at both of its ends, recorded as (node id, junction)
  // pairs.
  if (t.graph_edges)
    for (const GraphTargetEdge& e : *t.graph_edges) {
      consumed.emplace(e.from, e.from_junction);
      consumed.emplace(e.to, e.to_junction);
    }
  for (std::size_t i = 0; i < overrides.size(); ++i) {
    const PortCapOverride& o = overrides[i];
    const std::string at = "/port_cap_overrides/" + num(i);
    // A repeated (node, port) pair is reported once at the later index, and its other checks are
    // skipped.
    if (!keys.emplace(o.node_id, o.port).second) {
      add(out, "E_INVALID_TARGET", at, "duplicate port cap override for node '" + o.node_id + "' port '" + o.port + "'");
      continue;
    }
    const auto node = nodes.find(o.node_id);
    if (node == nodes.end()) {
      add(out, "E_INVALID_TARGET", at + "/node_id", "override node '" + o.node_id + "' not present in graph_nodes");
      continue;
    }
    // Only nodes whose token is a motif have ports, so a node with a unit token is refused.
    const std::string& token = node->second->token;
    const auto motif = bundle.motif_library.find(token);
    if (motif == bundle.motif_library.end()) {
      add(out, "E_INVALID_TARGET", at + "/node_id", "graph node '" + o.node_id + "' does not reference a motif token");
      continue;
    }
    const auto port = motif->second.exposed_ports.find(o.port);
    if (port == motif->second.exposed_ports.end()) {
      add(out, "E_INVALID_TARGET", at + "/port", "motif token '" + token + "' does not expose port '" + o.port + "'");
      continue;
    }
    // Edges name junctions while overrides name ports, so a port counts as consumed when either
    // its own name or the junction it maps to appears in an edge.
    if (consumed.count({o.node_id, o.port}) || consumed.count({o.node_id, port->second.junction}))
      add(out, "E_INVALID_TARGET", at,
          "port '" + o.port + "' on node '" + o.node_id + "' is already consumed by graph_edges");
    // Cap resolution and the allowed-list test are reported separately, so one bad cap can add two
    // errors.
    add_failure(out, resolve_cap_binding(bundle, o.cap, at + "/cap"));
    if (!cap_binding_allowed(o.cap, port->second.allowed_caps))
      add(out, "E_INVALID_TARGET", at + "/cap",
          "cap '" + o.cap.token + "' not allowed on node '" + o.node_id + "' port '" + o.port + "'");
  }
}

// ---- identity and digest

void check_identity(const BuildRequest& request, const SourceBundle& bundle, Errors& out) {
  // A version mismatch is reported but does not stop the checks below.
  if (request.schema_version != kBuildRequestSchemaVersion)
    add(out, "E_CONFIG_VERSION", "/schema_version",
        "unsupported schema '" + request.schema_version + "'; expected " + std::string(kBuildRequestSchemaVersion));
  const SourceRef& ref = request.source_ref;
  if (ref.bundle_id != bundle.bundle_id)
    add(out, "E_SOURCE_ID", "/source_ref/bundle_id", "source_ref.bundle_id does not match bundle_id");
  // Without a requested digest the bundle file is not read here; with one, a read failure and a
  // mismatch are separate errors.
  if (!ref.bundle_digest) return;
  auto digest = sha256_file(ref.bundle_path);
  // The read error's message is the pack error's text.
  if (!digest.ok()) add(out, "E_SOURCE_LOAD", "/source_ref/bundle_path", digest.error().to_string());
  else if (*digest != *ref.bundle_digest)
    add(out, "E_SOURCE_DIGEST", "/source_ref/bundle_digest",
        "bundle digest mismatch: expected " + *ref.bundle_digest + ", got " + *digest);
}

// ---- target mode and the fields each mode needs

void check_target_mode(const BuildTarget& t, const SourceBundle& bundle, Errors& out) {
  const std::string& mode = t.mode;
  // A mode unknown to the builder and a mode the bundle does not advertise are separate errors, so
  // an unknown mode the bundle does not list gets both.
  const bool known = std::find(std::begin(kTargetModes), std::end(kTargetModes), mode) != std::end(kTargetModes);
  if (!known) add(out, "E_UNSUPPORTED_TARGET", "/target/mode", unsupported_target_mode_message(mode));
  if (!contains(bundle.capabilities.supported_target_modes, mode))
    add(out, "E_UNSUPPORTED_TARGET", "/target/mode", "source bundle does not advertise requested target mode");
  auto invalid = [&out](const char* path, const char* message) { add(out, "E_INVALID_TARGET", path, message); };
  auto empty = [](const auto& list) { return !list || list->empty(); };
  // Each mode matched below checks the fields it needs, and zero counts as absent; a mode no
  // branch matches checks no fields.
  if (mode == "star_polymer") {
    if (blank(t.core_token)) invalid("/target/core_token", "star_polymer requires core_token");
    if (empty(t.core_junctions)) invalid("/target/core_junctions", "star_polymer requires core_junctions");
    if (empty(t.arm_sequence)) invalid("/target/arm_sequence", "star_polymer requires arm_sequence");
    if (!t.arm_repeat_count || *t.arm_repeat_count == 0) invalid("/target/arm_repeat_count", "arm_repeat_count must be >= 1");
  } else if (mode == "block_copolymer") {
    if (empty(t.blocks)) invalid("/target/blocks", "block_copolymer requires blocks");
  } else if (mode == "linear_sequence_polymer") {
    if (empty(t.sequence)) invalid("/target/sequence", "linear_sequence_polymer requires sequence");
    // Sequence mode also needs the bundle's sequence token support, reported under
    // E_UNSUPPORTED_TARGET.
    if (!bundle.capabilities.sequence_token_support)
      add(out, "E_UNSUPPORTED_TARGET", "/target/sequence", "source bundle does not advertise sequence token support");
  } else if (mode == "polymer_graph") {
    if (empty(t.graph_nodes)) invalid("/target/graph_nodes", "polymer_graph requires graph_nodes");
  } else if (mode == "random_copolymer") {
    if (empty(t.composition)) invalid("/target/composition", "random_copolymer requires composition");
  } else if (mode == "branched_polymer") {
    if (!t.branch_tree) invalid("/target/branch_tree", "branched_polymer requires branch_tree");
  } else if (mode == "linear_homopolymer") {
    if (blank(t.repeat_unit)) invalid("/target/repeat_unit", "linear_homopolymer requires repeat_unit");
    if (!t.n_repeat || *t.n_repeat == 0) invalid("/target/n_repeat", "n_repeat must be >= 1");
  }
}

void check_stereochemistry(const BuildTarget& t, const SourceBundle& bundle, Errors& out) {
  static constexpr std::array<std::string_view, 5> kKnown{"inherit", "training", "isotactic", "syndiotactic",
                                                          "atactic"};
  const std::string& mode = t.stereochemistry.mode;
  const char* at = "/target/stereochemistry/mode";
  // The bundle's list and the fixed list are checked independently, so a mode can fail either one
  // or both.
  if (!contains(bundle.capabilities.supported_tacticity_modes, mode))
    add(out, "E_UNSUPPORTED_STEREOCHEMISTRY", at, "source bundle does not advertise requested stereochemistry mode");
  if (std::find(kKnown.begin(), kKnown.end(), mode) == kKnown.end())
    add(out, "E_UNSUPPORTED_STEREOCHEMISTRY", at, "unsupported stereochemistry mode '" + mode + "'");
}

// ---- conformer policy and conformation mode

bool torsion_mode_known(const std::string& m) {
  // The torsion modes accepted both for the policy default and for each edge override.
  return m == "cis" || m == "trans" || m == "gauche_plus" || m == "gauche_minus" || m == "fixed_deg" ||
         m == "sample_window";
}

void check_conformer_policy(const BuildRequest& request, const std::optional<CompiledBuildPlan>& plan, Errors& out) {
  if (!request.conformer_policy) return;
  const ConformerPolicy& c = *request.conformer_policy;
  auto invalid = [&out](std::string path, std::string message) {
    add(out, "E_INVALID_TARGET", std::move(path), std::move(message));
  };
  const std::string& lm = c.layout_mode;
  if (lm != "auto" && lm != "mixed" && lm != "tree_radial" && lm != "cycle_planar")
    invalid("/conformer_policy/layout_mode", "unsupported layout_mode '" + lm + "'");
  if (!torsion_mode_known(c.default_torsion))
    invalid("/conformer_policy/default_torsion", "unsupported default_torsion '" + c.default_torsion + "'");
  if (c.branch_spread != "even" && c.branch_spread != "staggered")
    invalid("/conformer_policy/branch_spread", "unsupported branch_spread '" + c.branch_spread + "'");
  if (c.ring_mode != "auto" && c.ring_mode != "planar" && c.ring_mode != "puckered")
    invalid("/conformer_policy/ring_mode", "unsupported ring_mode '" + c.ring_mode + "'");
  // fixed_deg and sample_window each need their companion value; the other torsion modes need
  // none.
  if (c.default_torsion == "sample_window" && !c.torsion_window_deg)
    invalid("/conformer_policy/torsion_window_deg", "sample_window default_torsion requires torsion_window_deg");
  if (c.default_torsion == "fixed_deg" && !c.default_torsion_deg)
    invalid("/conformer_policy/default_torsion_deg", "fixed_deg default_torsion requires default_torsion_deg");
  // Edge overrides outside polymer_graph are refused, but their contents are still checked below.
  if (!c.edge_overrides.empty() && request.target.mode != "polymer_graph")
    invalid("/conformer_policy/edge_overrides", "edge_overrides are only supported for polymer_graph requests");
  std::set<std::string> edge_ids;
  if (plan)
    for (const CompiledBuildEdge& e : plan->edges) edge_ids.insert(e.edge_id);
  for (std::size_t k = 0; k < c.edge_overrides.size(); ++k) {
    const EdgeConformerOverride& o = c.edge_overrides[k];
    const std::string at = "/conformer_policy/edge_overrides/" + num(k);
    if (!torsion_mode_known(o.torsion_mode)) invalid(at + "/torsion_mode", "unsupported torsion_mode '" + o.torsion_mode + "'");
    if (o.torsion_mode == "fixed_deg" && !o.torsion_deg)
      invalid(at + "/torsion_deg", "fixed_deg edge override requires torsion_deg");
    if (o.torsion_mode == "sample_window" && !o.torsion_window_deg)
      invalid(at + "/torsion_window_deg", "sample_window edge override requires torsion_window_deg");
    // edge_ids is empty when no plan compiled or the plan has no edges; the id check is then
    // skipped rather than refusing every override.
    if (!edge_ids.empty() && !edge_ids.count(o.edge_id))
      invalid(at + "/edge_id", "edge_id '" + o.edge_id + "' not present in compiled graph");
  }
}

void check_conformation_mode(const BuildRequest& request, const SourceBundle& bundle, Errors& out) {
  const Realization& r = request.realization;
  auto base = base_conformation_mode(r.conformation_mode);
  add_failure(out, base);
  // An unsupported mode falls back to 'extended' for the advertise check. So 'spiral' is refused
  // once by base_conformation_mode, and again if the bundle does not list 'extended'.
  const std::string mode = base.ok() ? *base : std::string("extended");
  if (!contains(bundle.capabilities.supported_conformation_modes, mode))
    add(out, "E_UNSUPPORTED_REALIZATION", "/realization/conformation_mode",
        "source bundle does not advertise requested conformation mode");
  // alignment_axis and ensemble_size are checked against the requested mode, not the base mode; an
  // ensemble_size of 0 counts as absent.
  if (r.conformation_mode == "aligned" && blank(r.alignment_axis))
    add(out, "E_INVALID_TARGET", "/realization/alignment_axis", "aligned realization requires alignment_axis");
  if (r.conformation_mode == "ensemble" && (!r.ensemble_size || *r.ensemble_size == 0))
    add(out, "E_INVALID_TARGET", "/realization/ensemble_size", "ensemble realization requires ensemble_size >= 1");
}

// ---- tokens, junctions and termini

void check_build_tokens(const std::vector<std::string>& tokens, const std::optional<CompiledBuildPlan>& plan,
                        const SourceBundle& bundle, Errors& out) {
  // An empty expansion is reported, and the per-token checks below then have nothing to look at.
  if (tokens.empty()) add(out, "E_INVALID_TARGET", "/target", "target expands to an empty sequence");
  // The index i is a position in the plan's nodes when a plan compiled, and otherwise a position
  // in the expanded sequence.
  for (std::size_t i = 0; i < tokens.size(); ++i)
    if (!bundle.unit_library.count(tokens[i]))
      add(out, "E_UNKNOWN_TOKEN", "/target/sequence/" + num(i),
          "sequence token '" + tokens[i] + "' not present in source unit_library");
  const auto& support = bundle.capabilities.sequence_token_support;
  if (!support) return;
  // An empty token list in sequence_token_support means any unit token is accepted.
  if (!support->tokens.empty() && !tokens.empty()) {
    const std::set<std::string> listed(support->tokens.begin(), support->tokens.end());
    for (std::size_t i = 0; i < tokens.size(); ++i)
      if (!listed.count(tokens[i]))
        add(out, "E_UNKNOWN_TOKEN", "/target/sequence/" + num(i),
            "sequence token '" + tokens[i] + "' not present in sequence_token_support");
  }
  if (support->allowed_adjacencies.empty()) return;
  const std::set<std::array<std::string, 2>> allowed(support->allowed_adjacencies.begin(),
                                                     support->allowed_adjacencies.end());
  auto refuse = [&out](const std::string& a, const std::string& b) {
    add(out, "E_INVALID_TARGET", "/target/sequence", "unsupported token adjacency '" + a + "-" + b + "'");
  };
  // With compiled edges, each edge's pair is accepted in either order; without them, consecutive
  // tokens must match a listed pair in sequence order. With only (A, B) allowed, an edge from B to
  // A passes, but the sequence [B, A] is refused.
  if (plan && !plan->edges.empty()) {
    for (const CompiledBuildEdge& e : plan->edges) {
      const std::string& a = plan->nodes[e.parent_node_index].sequence_token;
      const std::string& b = plan->nodes[e.child_node_index].sequence_token;
      if (!allowed.count({a, b}) && !allowed.count({b, a})) refuse(a, b);
    }
  } else {
    for (std::size_t j = 0; j + 1 < tokens.size(); ++j)
      if (!allowed.count({tokens[j], tokens[j + 1]})) refuse(tokens[j], tokens[j + 1]);
  }
}

void check_junction_declarations(const std::vector<std::string>& tokens, const SourceBundle& bundle, Errors& out) {
  // Each token needs 'head' and 'tail' bindings, and each bound junction's selectors must yield
  // atom names. A binding to a junction missing from junction_library is skipped here and reported
  // by the loop over all units below.
  for (const std::string& token : tokens) {
    const auto unit = bundle.unit_library.find(token);
    // Tokens absent from unit_library are reported by check_build_tokens and skipped here.
    if (unit == bundle.unit_library.end()) continue;
    for (const char* binding : {"head", "tail"}) {
      const auto name = unit->second.junctions.find(binding);
      if (name == unit->second.junctions.end()) {
        add(out, "E_SOURCE_SCHEMA", pointer({"unit_library", token, "junctions", binding}),
            "sequence token '" + token + "' must declare '" + binding + "' junction");
        continue;
      }
      const auto junction = bundle.junction_library.find(name->second);
      if (junction == bundle.junction_library.end()) continue;
      const std::string at = pointer({"junction_library", name->second});
      if (auto a = selector_atom_name(junction->second.attach_atom); !a.ok())
        add(out, "E_SOURCE_SCHEMA", at + "/attach_atom/selector", a.error().to_string());
      for (std::size_t k = 0; k < junction->second.leaving_atoms.size(); ++k)
        if (auto l = selector_atom_name(junction->second.leaving_atoms[k]); !l.ok())
          add(out, "E_SOURCE_SCHEMA", at + "/leaving_atoms/" + num(k) + "/selector", l.error().to_string());
    }
  }
  // Runs over every unit in the library, whether or not the target uses it.
  for (const auto& [token, unit] : bundle.unit_library) {
    if (blank(unit.template_resname))
      add(out, "E_SOURCE_SCHEMA", pointer({"unit_library", token, "template_resname"}),
          "sequence-capable unit definitions must declare template_resname");
    for (const auto& [binding, junction] : unit.junctions)
      if (!bundle.junction_library.count(junction))
        add(out, "E_SOURCE_SCHEMA", pointer({"unit_library", token, "junctions"}),
            "junction '" + junction + "' missing from junction_library");
  }
}

void check_named_tokens(const BuildTarget& t, const SourceBundle& bundle, Errors& out) {
  // Motif tokens count as known here, unlike in check_build_tokens, which requires unit tokens.
  auto known = [&bundle](const std::string& token) {
    return bundle.unit_library.count(token) || bundle.motif_library.count(token);
  };
  if (t.sequence)
    for (std::size_t i = 0; i < t.sequence->size(); ++i)
      if (!known((*t.sequence)[i]))
        add(out, "E_UNKNOWN_TOKEN", "/target/sequence/" + num(i),
            "sequence token '" + (*t.sequence)[i] + "' not present in source token libraries");
  if (t.graph_nodes)
    for (std::size_t i = 0; i < t.graph_nodes->size(); ++i)
      if (!known((*t.graph_nodes)[i].token))
        add(out, "E_UNKNOWN_TOKEN", "/target/graph_nodes/" + num(i) + "/token",
            "graph token '" + (*t.graph_nodes)[i].token + "' not present in source token libraries");
}

void check_termini(const BuildTarget& t, const std::vector<std::string>& tokens, const SourceBundle& bundle,
                   Errors& out) {
  const std::array<std::pair<const std::string*, const char*>, 2> ends{
      std::pair{&t.termini.head, "/target/termini/head"}, std::pair{&t.termini.tail, "/target/termini/tail"}};
  // Graph-like modes resolve each end policy with resolve_cap_token only and skip the checks
  // below.
  if (t.mode == "branched_polymer" || t.mode == "polymer_graph" || t.mode == "star_polymer") {
    for (const auto& [policy, at] : ends) add_failure(out, resolve_cap_token(bundle.unit_library, *policy, at));
    return;
  }
  const auto& listed = bundle.capabilities.supported_termini_policies;
  for (std::size_t e = 0; e < ends.size(); ++e) {
    const auto& [policy, at] = ends[e];
    // A linear end policy is accepted when the bundle lists it, when it is 'default' or
    // 'source_default', or when it names a unit token. An accepted policy is then resolved against
    // the first token for the head and the last token for the tail.
    const bool accepted = contains(listed, *policy) || *policy == "default" || *policy == "source_default" ||
                          bundle.unit_library.count(*policy);
    if (!accepted) {
      // A refused policy is not resolved, so it yields one error only.
      add(out, "E_UNSUPPORTED_TERMINI", at, "unsupported termini policy '" + *policy + "'");
      continue;
    }
    if (!tokens.empty())
      add_failure(out, resolve_terminus_token(bundle, *policy, e == 0 ? tokens.front() : tokens.back(), at));
  }
}

// ---- outputs

namespace same_file = vorn_support::same_file;

// A derived file of the run, and the requested artifact it is derived from.
struct DerivedFile {
  const char* from;  // "coordinates" or "raw_coordinates"
  const char* what;
};

// The files a run writes for itself beside the requested coordinates: the
// members of an ensemble ("{stem}.member_{k:03}.{ext}", raw coordinates the
// same) and the builder's staged copy of each ("{stem}_built_solute.pdb").
// Their names are compared as texts made absolute, links not followed.
class BuilderFiles {
 public:
  // Keeps a reference to the request's artifacts, so the ArtifactRequest must outlive this object.
  BuilderFiles(const ArtifactRequest& a, std::size_t members) : a_(a), members_(members) {}

  // What `candidate` is, when it is one of them.
  std::optional<DerivedFile> owner_of(const std::string& candidate) const {
    const std::string key = same_file::lexical_key(candidate);
    const auto staged = [](const std::string& p) { return polymer::stage_polymer_output_path(p); };
    // A single build writes only the staged copy of the coordinates, because its own coordinates
    // are the requested file itself.
    if (members_ == 1) {
      if (key == same_file::lexical_key(staged(a_.coordinates)))
        return DerivedFile{"coordinates", "the builder's staged coordinates"};
      return std::nullopt;
    }
    // The coordinates and, when requested, the raw coordinates both have numbered members; only
    // the coordinate members get a staged copy.
    for (const std::string* base : {&a_.coordinates, a_.raw_coordinates ? &*a_.raw_coordinates : nullptr}) {
      if (!base) continue;
      const char* from = base == &a_.coordinates ? "coordinates" : "raw_coordinates";
      const auto member = [base](std::size_t k) { return derived_member_path(*base, k); };
      if (numbered(key, member)) return DerivedFile{from, "an ensemble member's coordinates"};
      if (base == &a_.coordinates && numbered(key, [&](std::size_t k) { return staged(member(k)); }))
        return DerivedFile{from, "the builder's staged coordinates of an ensemble member"};
    }
    return std::nullopt;
  }

 private:
  // Whether `key` is name(k) for a member k below the member count. The
  // names differ only in the member number, so the number is read from the
  // candidate rather than every name of a large ensemble being made.
  template <class Name>
  bool numbered(const std::string& key, Name&& name) const {
    // Rendering names 0 and 1 locates the member number. The prefix ends where the trailing digits
    // of their common start begin, and the suffix starts one past the first differing character.
    // For names like 'x.member_001.pdb' and 'x.member_002.pdb', the prefix is 'x.member_' and the
    // suffix is '.pdb'.
    const std::string first = same_file::lexical_key(name(0)), second = same_file::lexical_key(name(1));
    std::size_t at = 0;
    while (at < first.size() && at < second.size() && first[at] == second[at]) ++at;
    std::size_t begin = at;
    while (begin > 0 && first[begin - 1] >= '0' && first[begin - 1] <= '9') --begin;
    // When name(0) runs out before it differs from name(1), no number position exists.
    if (at >= first.size()) return false;
    const std::string_view prefix(first.data(), begin), suffix(first.data() + at + 1, first.size() - at - 1);
    if (key.size() <= prefix.size() + suffix.size() || key.compare(0, prefix.size(), prefix) != 0 ||
        key.compare(key.size() - suffix.size(), suffix.size(), suffix) != 0)
      return false;
    const std::string_view digits(key.data() + prefix.size(), key.size() - prefix.size() - suffix.size());
    // At most 18 digits keeps stoull within range, and any non-digit fails the match.
    if (digits.size() > 18 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    const std::size_t number = std::stoull(std::string(digits));
    // The number is 1-based, so number 1 is checked against name(0). Rendering that name again
    // rejects a number written with different padding than name produces.
    return number >= 1 && number <= members_ && same_file::lexical_key(name(number - 1)) == key;
  }

  const ArtifactRequest& a_;
  std::size_t members_;
};

// The files a build reads: the source bundle and every file it names.
same_file::ReadFiles files_read(const BuildRequest& request, const SourceBundle& bundle) {
  same_file::ReadFiles files;
  const std::string& bundle_path = request.source_ref.bundle_path;
  // The bundle path is added as given. Each artifact the bundle names is resolved relative to the
  // bundle's folder, and blank refs are left out.
  files.add("source_ref.bundle_path", bundle_path);
  const SourceArtifacts& a = bundle.artifacts;
  const std::string of = " of the source bundle '" + bundle_path + "'";
  // Copied into an optional so that all four entries share one pointer type.
  const std::optional<std::string> coordinates = a.source_coordinates;
  for (const auto& [key, p] : {std::pair{"source_coordinates", &coordinates},
                               std::pair{"source_topology_ref", &a.source_topology_ref},
                               std::pair{"forcefield_ref", &a.forcefield_ref},
                               std::pair{"source_charge_manifest", &a.source_charge_manifest}})
    if (!blank(*p)) files.add(std::string("artifacts.") + key + of, resolve_relative(bundle_path, **p));
  return files;
}

void check_outputs(const BuildRequest& request, const SourceBundle& bundle, Errors& out) {
  const ArtifactRequest& a = request.artifacts;
  // The three required paths always take part, and each optional path only when the request sets
  // it.
  std::vector<std::pair<const std::string*, const char*>> paths{
      {&a.coordinates, "coordinates"}, {&a.build_manifest, "build_manifest"}, {&a.charge_manifest, "charge_manifest"}};
  for (const auto& [optional, field] : {std::pair{&a.raw_coordinates, "raw_coordinates"}, std::pair{&a.inpcrd, "inpcrd"},
                                        std::pair{&a.topology, "topology"}, std::pair{&a.topology_graph, "topology_graph"},
                                        std::pair{&a.ensemble_manifest, "ensemble_manifest"}})
    if (*optional) paths.emplace_back(&**optional, field);
  // Two requested paths that are one file, by any spelling or link: the first such pair.
  std::vector<same_file::FileIdentity> identities;
  // identify is called once per path, before the pairwise loop.
  for (const auto& [p, field] : paths) identities.push_back(same_file::identify(*p));
  std::optional<std::pair<std::size_t, std::size_t>> collision;
  for (std::size_t i = 0; i < paths.size() && !collision; ++i)
    for (std::size_t j = i + 1; j < paths.size() && !collision; ++j)
      if (*paths[i].first == *paths[j].first || same_file::same_file(identities[i], identities[j])) collision = {i, j};
  if (collision) {
    const auto& [p, field] = paths[collision->first];
    const auto& [q, other] = paths[collision->second];
    add(out, "E_OUTPUT_COLLISION", "/artifacts",
        "output artifact paths must differ: artifacts." + std::string(field) + " '" + *p + "' and artifacts." + other +
            " '" + *q + "' are one file");
  }
  const Realization& r = request.realization;
  // Ensemble runs derive ensemble_size members, or 4 when it is absent; any other mode counts as
  // one member.
  const BuilderFiles builder(a, r.conformation_mode == "ensemble" ? r.ensemble_size.value_or(4) : 1);
  // Each requested path is tested against the derived files, so the request cannot name a file the
  // run writes for itself.
  for (const auto& [path, field] : paths)
    if (const auto owner = builder.owner_of(*path))
      add(out, "E_OUTPUT_COLLISION", std::string("/artifacts/") + field,
          "artifacts." + std::string(field) + " '" + *path + "' is " + owner->what + "; choose another path");

  // No file the run writes, the paths it derives by default among them, is
  // one the request reads.
  const same_file::ReadFiles inputs = files_read(request, bundle);
  const ResolvedArtifactSummary written = resolve_artifact_summary(a, r, topology_transfer_supported(bundle));
  // Paths absent from the summary are skipped; a path that matches a read file reports the field
  // and the input it would overwrite.
  for (const auto& [field, p] : artifact_paths_by_key(written))
    if (const auto* input = p ? inputs.find(*p) : nullptr)
      add(out, "E_OUTPUT_COLLISION", std::string("/artifacts/") + field,
          same_file::overwrites_input_message(std::string("artifacts.") + field, *p, *input));
  for (const same_file::ReadFiles::Entry& input : inputs.entries()) {
    auto owner = builder.owner_of(input.path);
    // An input is tested by its path as written and, failing that, by its resolved form.
    if (!owner) owner = builder.owner_of(input.identity.resolved);
    // The error points at the artifact field the derived file comes from, coordinates or
    // raw_coordinates.
    if (owner)
      add(out, "E_OUTPUT_COLLISION", std::string("/artifacts/") + owner->from,
          same_file::read_input_text(input) + " is " + owner->what + ", which the run writes beside artifacts." +
              owner->from + "; choose another path");
  }

  // Requesting topology output needs a transferable source topology, and this is reported even
  // when the paths are otherwise accepted.
  if (a.topology && !topology_transfer_supported(bundle))
    add(out, "E_UNSUPPORTED_TARGET", "/artifacts/topology",
        "artifacts.topology requires bundle.artifacts.source_topology_ref to point to a transferable .prmtop; "
        "update the source bundle or omit topology transfer outputs");
}

}  // namespace

PlanResult<std::string> validation_depth(const std::string& depth) {
  // Only an exact match is accepted: 'Deep' or ' deep' is refused.
  if (depth == "shallow" || depth == "deep") return depth;
  return vorn_support::Err(error_detail("E_INVALID_REQUEST", std::string("/validation/depth"),
                                        "unsupported validation depth '" + depth + "'; expected 'shallow' or 'deep'"));
}

std::vector<ErrorDetail> validate_request(const BuildRequest& request, const SourceBundle& bundle) {
  // Checks append to one list and never stop early, so a request can report many errors at once.
  Errors out;
  check_motif_library(bundle, out);
  check_relax(request, out);
  check_port_cap_overrides(request, bundle, out);
  add_failure(out, validation_depth(request.validation.depth));
  check_identity(request, bundle, out);
  check_target_mode(request.target, bundle, out);

  // The fallback seed lets expansion and compilation run even when the seed itself is invalid,
  // with its error already added.
  std::uint64_t seed = 1234567;
  if (auto s = resolve_seed(request); s.ok()) seed = s->seed;
  else out.push_back(s.error());

  std::vector<std::string> expanded;
  if (auto e = expand_sequence(request.target, seed); e.ok()) {
    expanded = std::move(*e);
  } else {
    const std::string& mode = request.target.mode;
    // Expansion errors are kept only for linear modes; graph-like modes rely on the plan
    // compiler's errors instead.
    if (mode != "branched_polymer" && mode != "polymer_graph" && mode != "star_polymer") out.push_back(e.error());
  }

  std::optional<CompiledBuildPlan> plan;
  // A failed compile is reported and leaves plan empty, so the checks below fall back to the
  // expanded tokens.
  if (auto p = compile_build_plan(request, bundle, seed); p.ok()) plan = std::move(*p);
  else out.push_back(p.error());
  std::vector<std::string> tokens;
  if (plan) {
    tokens.reserve(plan->nodes.size());
    for (const CompiledBuildNode& n : plan->nodes) tokens.push_back(n.sequence_token);
  } else {
    // With no plan, tokens are the expanded sequence, which is empty for a graph-like mode whose
    // expansion failed.
    tokens = expanded;
  }

  // The remaining checks depend on plan or tokens, so they must run after both are settled.
  check_conformer_policy(request, plan, out);
  check_build_tokens(tokens, plan, bundle, out);
  check_junction_declarations(tokens, bundle, out);
  check_named_tokens(request.target, bundle, out);
  check_conformation_mode(request, bundle, out);
  check_stereochemistry(request.target, bundle, out);
  check_termini(request.target, tokens, bundle, out);
  check_outputs(request, bundle, out);
  return out;
}

}  // namespace vorn_build::contract
