/*
 * Describes to the vorn_json reader and writer how the branch-tree and polymer-graph target
 * records map to JSON objects, one descriptor per record type, each keyed by the JSON names given
 * here.
 */
#include "vorn-build/src/contract/graph_target.hpp"

namespace vorn_build::contract {

using namespace vorn_json;

const RecordDesc<BranchNode>& json_record(Tag<BranchNode>) {
  // Built once, on the first call, and returned by reference on every later one; fields given
  // kDefault may be left out and keep their member defaults, while the others must be present.
  static const auto d = RecordBuilder<BranchNode>("BranchNode")
                            .field("token", &BranchNode::token)
                            .field("children", &BranchNode::children, kDefault)
                            .build();
  return d;
}

const RecordDesc<BranchChild>& json_record(Tag<BranchChild>) {
  static const auto d = RecordBuilder<BranchChild>("BranchChild")
                            .field("parent_junction", &BranchChild::parent_junction)
                            .field("child_junction", &BranchChild::child_junction)
                            .field("sequence", &BranchChild::sequence, kDefault)
                            .field<Usize>("repeat_count", &BranchChild::repeat_count)
                            .field("child", &BranchChild::child, kDefault)
                            .build();
  return d;
}

const RecordDesc<GraphTargetNode>& json_record(Tag<GraphTargetNode>) {
  static const auto d = RecordBuilder<GraphTargetNode>("GraphTargetNode")
                            .field("id", &GraphTargetNode::id)
                            .field("token", &GraphTargetNode::token)
                            .field("applied_resname", &GraphTargetNode::applied_resname, kDefault)
                            .build();
  return d;
}

const RecordDesc<GraphTargetEdge>& json_record(Tag<GraphTargetEdge>) {
  static const auto d = RecordBuilder<GraphTargetEdge>("GraphTargetEdge")
                            .field("id", &GraphTargetEdge::id, kDefault)
                            .field("from", &GraphTargetEdge::from)
                            .field("to", &GraphTargetEdge::to)
                            .field("from_junction", &GraphTargetEdge::from_junction)
                            .field("to_junction", &GraphTargetEdge::to_junction)
                            .field("bond_order", &GraphTargetEdge::bond_order, kDefault)
                            .build();
  return d;
}

}  // namespace vorn_build::contract
