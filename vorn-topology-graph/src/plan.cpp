/*
 * Registers the JSON record descriptions of the plan, cap and motif records declared in plan.hpp,
 * one json_record overload per record type, chosen by its Tag argument. Each overload builds its
 * description once, into a function-local static on the first call, and returns a reference to
 * that same object on every later call, so a caller may keep the reference. Each field binds a key
 * string to a member pointer. Members of type uint64_t are given the Usize wire type explicitly,
 * wrapped in Opt or List when the member is optional or a vector. Only the fields passed kDefault
 * carry that mark.
 */
#include "vorn-topology-graph/src/plan.hpp"

namespace vorn_topology_graph {

using vorn_json::kDefault;
using vorn_json::List;
using vorn_json::Opt;
using vorn_json::RecordBuilder;
using vorn_json::RecordDesc;
using vorn_json::Tag;
using vorn_json::Usize;

// Both strings of TerminiRequest are registered without kDefault.
const RecordDesc<TerminiRequest>& json_record(Tag<TerminiRequest>) {
  static const auto d = RecordBuilder<TerminiRequest>("TerminiRequest")
                            .field("head", &TerminiRequest::head)
                            .field("tail", &TerminiRequest::tail)
                            .build();
  return d;
}

// Every optional member of BuildPlan is marked kDefault. The two modes, resolved_sequence and the
// nested requested_termini are not. arm_count and max_branch_depth need Opt<Usize> because their
// members are optional uint64_t.
const RecordDesc<BuildPlan>& json_record(Tag<BuildPlan>) {
  static const auto d = RecordBuilder<BuildPlan>("BuildPlan")
                            .field("target_mode", &BuildPlan::target_mode)
                            .field("realization_mode", &BuildPlan::realization_mode)
                            .field("resolved_sequence", &BuildPlan::resolved_sequence)
                            .field("request_root_node_id", &BuildPlan::request_root_node_id, kDefault)
                            .field("expanded_root_node_id", &BuildPlan::expanded_root_node_id, kDefault)
                            .field("root_token", &BuildPlan::root_token, kDefault)
                            .field<Opt<Usize>>("arm_count", &BuildPlan::arm_count, kDefault)
                            .field<Opt<Usize>>("max_branch_depth", &BuildPlan::max_branch_depth, kDefault)
                            .field("graph_has_cycle", &BuildPlan::graph_has_cycle, kDefault)
                            .field("requested_termini", &BuildPlan::requested_termini)
                            .build();
  return d;
}

// Only token is left unmarked; port and junction carry kDefault. The header's equality compares
// all three fields.
const RecordDesc<CapBinding>& json_record(Tag<CapBinding>) {
  static const auto d = RecordBuilder<CapBinding>("CapBinding")
                            .field("token", &CapBinding::token)
                            .field("port", &CapBinding::port, kDefault)
                            .field("junction", &CapBinding::junction, kDefault)
                            .build();
  return d;
}

// resid and cap_resid are uint64_t and so take Usize. The nested cap is a CapBinding record.
// request_node_id is the only field marked kDefault.
const RecordDesc<AppliedCap>& json_record(Tag<AppliedCap>) {
  static const auto d = RecordBuilder<AppliedCap>("AppliedCap")
                            .field("node_id", &AppliedCap::node_id)
                            .field("request_node_id", &AppliedCap::request_node_id, kDefault)
                            .field<Usize>("resid", &AppliedCap::resid)
                            .field("port_name", &AppliedCap::port_name)
                            .field("junction", &AppliedCap::junction)
                            .field("cap", &AppliedCap::cap)
                            .field("application_source", &AppliedCap::application_source)
                            .field("cap_node_id", &AppliedCap::cap_node_id)
                            .field<Usize>("cap_resid", &AppliedCap::cap_resid)
                            .build();
  return d;
}

// All three strings are registered without kDefault.
const RecordDesc<MotifPortBinding>& json_record(Tag<MotifPortBinding>) {
  static const auto d = RecordBuilder<MotifPortBinding>("MotifPortBinding")
                            .field("port_name", &MotifPortBinding::port_name)
                            .field("node_id", &MotifPortBinding::node_id)
                            .field("junction", &MotifPortBinding::junction)
                            .build();
  return d;
}

// expanded_resids needs List<Usize> because its member is a vector of uint64_t. exposed_ports
// holds MotifPortBinding records, and no field is marked kDefault.
const RecordDesc<MotifInstance>& json_record(Tag<MotifInstance>) {
  static const auto d = RecordBuilder<MotifInstance>("MotifInstance")
                            .field("motif_instance_id", &MotifInstance::motif_instance_id)
                            .field("motif_token", &MotifInstance::motif_token)
                            .field("request_node_id", &MotifInstance::request_node_id)
                            .field("expanded_node_ids", &MotifInstance::expanded_node_ids)
                            .field<List<Usize>>("expanded_resids", &MotifInstance::expanded_resids)
                            .field("exposed_ports", &MotifInstance::exposed_ports)
                            .build();
  return d;
}

}  // namespace vorn_topology_graph
