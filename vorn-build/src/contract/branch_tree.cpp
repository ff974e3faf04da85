/*
 * Compiles the children of one branch node into plan nodes and edges. Each token is expanded and
 * connected to the one before it, then the function recurses into any nested branch node.
 * Everything is appended to the caller's `nodes` and `edges`, whose current size also numbers each
 * new edge id. On the first error the function returns, and whatever was already appended stays in
 * the lists.
 */
#include "vorn-build/src/contract/branch_tree.hpp"

#include <set>
#include <utility>

#include "support/src/text.hpp"
#include "vorn-build/src/contract/connections.hpp"
#include "vorn-build/src/contract/token_expansion.hpp"

namespace vorn_build::contract {

PlanStatus compile_branch_children(const SourceBundle& bundle, const TokenExpansion& parent,
                                   const std::vector<BranchChild>& children, const std::string& parent_path,
                                   std::vector<CompiledBuildNode>& nodes, std::vector<CompiledBuildEdge>& edges,
                                   const std::optional<ConformerPolicy>& policy) {
  using vorn_support::Err;
  // Holds the parent junction names seen among these siblings only; a deeper node starts its own
  // set in the recursive call.
  std::set<std::string> used;
  for (std::size_t i = 0; i < children.size(); ++i) {
    const BranchChild& child = children[i];
    const std::string q = parent_path + ".children[" + std::to_string(i) + "]";
    auto invalid = [&q](const char* field, std::string message) {
      return Err(error_detail("E_INVALID_TARGET", q + "." + field, std::move(message)));
    };
    if (vorn_support::trim(child.parent_junction).empty())
      return invalid("parent_junction", "parent_junction is required");
    if (vorn_support::trim(child.child_junction).empty()) return invalid("child_junction", "child_junction is required");
    if (!used.insert(child.parent_junction).second)
      return invalid("parent_junction", "junction '" + child.parent_junction + "' reused on the same node");
    if (child.sequence.empty()) return invalid("sequence", "branch child sequence must be non-empty");
    if (child.repeat_count == 0) return invalid("repeat_count", "repeat_count must be >= 1");
    // The size test comes first and the sequence is already known to be non-empty, so the division
    // is never by zero. This bounds sequence length times repeat_count without multiplying, since
    // the product could wrap.
    if (child.sequence.size() > kMaxPlanNodes || child.repeat_count > kMaxPlanNodes / child.sequence.size())
      return Err(too_many_residues(q + ".repeat_count"));

    // The first chain token attaches to the parent expansion, and each later token to the one just
    // before it.
    TokenExpansion previous = parent;
    // k runs across repeats: sequence [A, B] with repeat_count 2 gives ids ending .1 to .4, not
    // .1, .2, .1, .2.
    std::size_t k = 0;
    for (std::size_t r = 0; r < child.repeat_count; ++r) {
      for (const std::string& token : child.sequence) {
        ++k;
        const std::string id = q + "." + std::to_string(k);
        TokenExpansion current =
            VORN_TRY(append_token_expansion(bundle, token, id, id, id, std::nullopt, nodes, edges, policy));
        // Only the first token joins through the named junctions; for example, k = 3 joins the
        // previous token's tail to this token's head.
        const std::string& from_port = k == 1 ? child.parent_junction : std::string("tail");
        const std::string& to_port = k == 1 ? child.child_junction : std::string("head");
        // The edge id numbers the edge about to be appended as edges.size() + 1, so ids follow
        // plan-wide order.
        VORN_TRY(connect_token_expansions(bundle, nodes, edges, previous, from_port, current, to_port,
                                          edge_id_text(previous.request_node_id, from_port, id, to_port, edges.size() + 1),
                                          policy, nullptr, q));
        previous = std::move(current);
      }
    }

    // The chain is never empty here, so `previous` is its last token and the nested node hangs
    // from that token's tail.
    if (child.child) {
      const std::string b = q + ".branch";
      const TokenExpansion branch =
          VORN_TRY(append_token_expansion(bundle, child.child->token, b, b, b, std::nullopt, nodes, edges, policy));
      VORN_TRY(connect_token_expansions(bundle, nodes, edges, previous, "tail", branch, "head",
                                        edge_id_text(previous.request_node_id, "tail", b, "head", edges.size() + 1),
                                        policy, nullptr, b));
      // The nested node's label is passed as the parent path, so its children's paths read like
      // P.children[0].branch.children[0].
      VORN_TRY(compile_branch_children(bundle, branch, child.child->children, b, nodes, edges, policy));
    }
  }
  return {};
}

}  // namespace vorn_build::contract
