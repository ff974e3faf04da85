/*
 * Turns a build request's target into a compiled plan of residue nodes and edges.
 * compile_build_plan picks a builder by target.mode; each builder appends token expansions into
 * one growing node and edge list and joins them port to port, referring to nodes by index. Star
 * and branched plans then receive termini caps, and every plan goes through finish_plan, which
 * caps unbound exposed motif ports before finalize_plan_metrics fills depths, paths and counts.
 * Any error stops the compilation at once through VORN_TRY.
 */
#include "vorn-build/src/contract/plan_compiler.hpp"

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/src/text.hpp"
#include "vorn-build/src/contract/branch_tree.hpp"
#include "vorn-build/src/contract/caps.hpp"
#include "vorn-build/src/contract/connections.hpp"
#include "vorn-build/src/contract/graph_plan.hpp"
#include "vorn-build/src/contract/plan_metrics.hpp"
#include "vorn-build/src/contract/sequence_expansion.hpp"
#include "vorn-build/src/contract/termini.hpp"
#include "vorn-build/src/contract/token_expansion.hpp"

namespace vorn_build::contract {

namespace {

using vorn_support::Err;

ErrorDetail invalid_target(const char* path, std::string message) {
  return error_detail("E_INVALID_TARGET", std::string(path), std::move(message));
}

PlanResult<std::optional<CompiledBuildPlan>> sequence_plan(const BuildRequest& request, const SourceBundle& bundle,
                                                           std::uint64_t seed) {
  // Within this builder the seed reaches only the sequence expansion.
  std::vector<std::string> tokens = VORN_TRY(expand_sequence(request.target, seed));
  // An empty expansion is not an error: the caller gets an empty optional, and compile_build_plan
  // returns it without the finishing pass.
  if (tokens.empty()) return std::optional<CompiledBuildPlan>();
  const TerminiPolicy& termini = request.target.termini;
  // The head and tail termini replace the first and last tokens in place; with a single token both
  // resolve on that one token, tail after head.
  tokens.front() = VORN_TRY(resolve_terminus_token(bundle, termini.head, tokens.front(), "target.termini.head"));
  tokens.back() = VORN_TRY(resolve_terminus_token(bundle, termini.tail, tokens.back(), "target.termini.tail"));

  CompiledBuildPlan plan;
  std::optional<TokenExpansion> previous;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    // Ids count from 1, so the third token is "linear.3", and that same string is passed for all
    // three id arguments.
    const std::string id = "linear." + std::to_string(i + 1);
    TokenExpansion current = VORN_TRY(append_token_expansion(bundle, tokens[i], id, id, id, std::nullopt, plan.nodes,
                                                             plan.edges, request.conformer_policy));
    if (previous) {
      // Each token's tail port is joined to the next token's head; the number given to
      // edge_id_text is i, the later token's position, and errors point at that sequence entry.
      VORN_TRY(connect_token_expansions(bundle, plan.nodes, plan.edges, *previous, "tail", current, "head",
                                        edge_id_text(previous->request_node_id, "tail", id, "head", i),
                                        request.conformer_policy, nullptr, "/target/sequence/" + std::to_string(i)));
    } else {
      // The first token has no predecessor; its root node becomes the plan's expanded root, which
      // finalize_plan_metrics looks up by id.
      plan.expanded_root_node_id = plan.nodes[current.root_node_index].node_id;
    }
    previous = std::move(current);
  }
  plan.request_root_node_id = "linear.1";
  plan.root_token = tokens.front();
  return std::optional<CompiledBuildPlan>(VORN_TRY(finalize_plan_metrics(std::move(plan))));
}

PlanResult<CompiledBuildPlan> star_plan(const BuildRequest& request, const SourceBundle& bundle) {
  const BuildTarget& t = request.target;
  // The checks run in a fixed order, so a target missing several fields reports the first of core
  // token, junctions, arm sequence and repeat count.
  if (!t.core_token || vorn_support::trim(*t.core_token).empty())
    return Err(invalid_target("/target/core_token", "star_polymer requires core_token"));
  if (!t.core_junctions || t.core_junctions->empty())
    return Err(invalid_target("/target/core_junctions", "star_polymer requires core_junctions"));
  std::set<std::string> seen;
  for (const std::string& j : *t.core_junctions)
    if (!seen.insert(j).second) return Err(invalid_target("/target/core_junctions", "duplicate core junction '" + j + "'"));
  if (!t.arm_sequence || t.arm_sequence->empty())
    return Err(invalid_target("/target/arm_sequence", "star_polymer requires arm_sequence"));
  if (!t.arm_repeat_count || *t.arm_repeat_count == 0)
    return Err(invalid_target("/target/arm_repeat_count", "arm_repeat_count must be >= 1"));
  const std::vector<std::string>& arm = *t.arm_sequence;
  // Dividing instead of multiplying keeps the check itself from overflowing: with an arm of 3
  // tokens, up to kMaxPlanNodes / 3 repeats pass, so arm_length never exceeds kMaxPlanNodes.
  if (arm.size() > kMaxPlanNodes || *t.arm_repeat_count > kMaxPlanNodes / arm.size())
    return Err(too_many_residues("/target/arm_repeat_count"));
  const std::size_t arm_length = arm.size() * *t.arm_repeat_count;

  CompiledBuildPlan plan;
  const std::string core(vorn_support::trim(*t.core_token));
  const TokenExpansion root = VORN_TRY(append_token_expansion(bundle, core, "root", "root", "root", std::nullopt,
                                                              plan.nodes, plan.edges, request.conformer_policy));
  for (std::size_t j = 0; j < t.core_junctions->size(); ++j) {
    const std::string& junction = (*t.core_junctions)[j];
    const std::string path = "/target/core_junctions/" + std::to_string(j);
    // Every arm starts again from the core; previous is a copy, so root stays as it was for the
    // next junction.
    TokenExpansion previous = root;
    for (std::size_t k = 1; k <= arm_length; ++k) {
      const std::string id = "arm" + std::to_string(j + 1) + "." + std::to_string(k);
      // The arm sequence repeats by k modulo its length: an arm of A, B with repeat count 2 gives
      // A, B, A, B as arm1.1 to arm1.4.
      TokenExpansion current = VORN_TRY(append_token_expansion(bundle, arm[(k - 1) % arm.size()], id, id, id,
                                                               std::nullopt, plan.nodes, plan.edges,
                                                               request.conformer_policy));
      // Only an arm's first residue hangs on the core's junction port; each later residue joins
      // the previous one's tail.
      const std::string& from_port = k == 1 ? junction : std::string("tail");
      VORN_TRY(connect_token_expansions(bundle, plan.nodes, plan.edges, previous, from_port, current, "head",
                                        edge_id_text(previous.request_node_id, from_port, id, "head", plan.edges.size() + 1),
                                        request.conformer_policy, nullptr, path));
      previous = std::move(current);
    }
  }
  plan.request_root_node_id = "root";
  plan.expanded_root_node_id = plan.nodes[root.root_node_index].node_id;
  plan.root_token = core;
  // Termini caps go on only after every arm exists, and the metrics pass follows.
  plan = VORN_TRY(apply_branched_caps(t.termini, bundle, request.conformer_policy, std::move(plan)));
  return finalize_plan_metrics(std::move(plan));
}

PlanResult<CompiledBuildPlan> branched_plan(const BuildRequest& request, const SourceBundle& bundle) {
  const BuildTarget& t = request.target;
  if (!t.branch_tree) return Err(invalid_target("/target/branch_tree", "branched_polymer requires branch_tree"));
  CompiledBuildPlan plan;
  const TokenExpansion root = VORN_TRY(append_token_expansion(bundle, t.branch_tree->token, "root", "root", "root",
                                                              std::nullopt, plan.nodes, plan.edges,
                                                              request.conformer_policy));
  // The tree's children are appended under the root expansion into the same node and edge lists.
  VORN_TRY(compile_branch_children(bundle, root, t.branch_tree->children, "target.branch_tree", plan.nodes, plan.edges,
                                   request.conformer_policy));
  plan.request_root_node_id = "root";
  plan.expanded_root_node_id = plan.nodes[root.root_node_index].node_id;
  plan.root_token = t.branch_tree->token;
  plan = VORN_TRY(apply_branched_caps(t.termini, bundle, request.conformer_policy, std::move(plan)));
  return finalize_plan_metrics(std::move(plan));
}

// Caps the open exposed ports of the plan's motif instances, then measures again.
PlanResult<CompiledBuildPlan> finish_plan(const BuildRequest& request, const SourceBundle& bundle,
                                          CompiledBuildPlan plan) {
  // The ports each node index already uses on either end of an edge; a cap goes only on a port not
  // listed here.
  std::vector<std::set<std::string>> used(plan.nodes.size());
  for (const CompiledBuildEdge& e : plan.edges) {
    used[e.parent_node_index].insert(e.parent_port);
    used[e.child_node_index].insert(e.child_port);
  }

  std::map<std::pair<std::string, std::string>, PortCapOverrideEntry> overrides;
  for (std::size_t i = 0; i < request.port_cap_overrides.size(); ++i) {
    const PortCapOverride& o = request.port_cap_overrides[i];
    const std::string at = "port_cap_overrides[" + std::to_string(i) + "]";
    // Overrides are keyed by (node id, port); the position text travels with each so later errors
    // name that override's cap field.
    if (!overrides.emplace(std::pair(o.node_id, o.port), PortCapOverrideEntry{o.cap, at + ".cap"}).second)
      return Err(error_detail("E_INVALID_TARGET", at,
                              "duplicate port cap override for node '" + o.node_id + "' port '" + o.port + "'"));
  }

  // Instances (request node id, motif) with their node indices, before any cap is added.
  std::map<std::pair<std::string, std::string>, std::vector<std::size_t>> instances;
  for (std::size_t i = 0; i < plan.nodes.size(); ++i) {
    const CompiledBuildNode& n = plan.nodes[i];
    // Nodes without a motif token get no port caps; grouping before any cap is added keeps cap
    // nodes added below out of this pass.
    if (n.motif_token) instances[std::pair(n.request_node_id, *n.motif_token)].push_back(i);
  }

  for (const auto& [key, members] : instances) {
    const auto& [request_node_id, motif] = key;
    const auto entry = bundle.motif_library.find(motif);
    // A motif absent from the library is skipped, and its ports stay open.
    if (entry == bundle.motif_library.end()) continue;
    std::map<std::string, std::size_t> local;
    // Maps each motif-local node id to its plan index within this one instance, so a port's node
    // is found only among the instance's own nodes.
    for (std::size_t i : members) local[motif_local_id(plan.nodes[i].node_id)] = i;
    for (const auto& [port, spec] : entry->second.exposed_ports) {
      const auto node = local.find(spec.node_id);
      if (node == local.end())
        return Err(error_detail("E_RUNTIME_BUILD", std::nullopt,
                                "compiled motif port '" + port + "' for node '" + spec.node_id +
                                    "' missing from expanded graph"));
      const std::size_t k = node->second;
      const auto override_entry = overrides.find(std::pair(request_node_id, port));
      const PortCapOverrideEntry* chosen = override_entry == overrides.end() ? nullptr : &override_entry->second;
      // A junction already bound keeps its edge, and an override naming it is refused with an
      // error.
      if (used[k].count(spec.junction) != 0) {
        if (chosen)
          return Err(error_detail("E_INVALID_TARGET", "port_cap_overrides." + request_node_id + "." + port,
                                  "port '" + port + "' on node '" + request_node_id + "' is already bound by the graph"));
        continue;
      }
      // With neither an override nor a default cap, the port stays open.
      if (!chosen && !spec.default_cap) continue;
      VORN_TRY(apply_port_cap(bundle, MotifPortRef{request_node_id, motif, port, &spec, k}, chosen, plan,
                              request.conformer_policy));
      // Marking the junction used stops a later exposed port naming the same junction on this node
      // from being capped a second time.
      used[k].insert(spec.junction);
    }
  }
  return finalize_plan_metrics(std::move(plan));
}

}  // namespace

PlanResult<std::optional<CompiledBuildPlan>> compile_build_plan(const BuildRequest& request, const SourceBundle& bundle,
                                                                std::uint64_t seed) {
  // Any mode other than the three named here goes to the single-chain builder, which receives the
  // target as given.
  const std::string& mode = request.target.mode;
  CompiledBuildPlan plan;
  if (mode == "branched_polymer") {
    plan = VORN_TRY(branched_plan(request, bundle));
  } else if (mode == "polymer_graph") {
    plan = VORN_TRY(compile_graph_plan(request, bundle));
  } else if (mode == "star_polymer") {
    plan = VORN_TRY(star_plan(request, bundle));
  } else {
    std::optional<CompiledBuildPlan> chain = VORN_TRY(sequence_plan(request, bundle, seed));
    if (!chain) return std::optional<CompiledBuildPlan>();
    plan = std::move(*chain);
  }
  // Every plan, whichever builder made it, passes through finish_plan, so port caps and the
  // closing metrics pass apply to all.
  return std::optional<CompiledBuildPlan>(VORN_TRY(finish_plan(request, bundle, std::move(plan))));
}

}  // namespace vorn_build::contract
