/*
 * Registers the JSON record descriptions of the residue and port records declared in residues.hpp,
 * one json_record overload per type, chosen by its Tag argument. Each description is built once,
 * into a function-local static, and the same object is returned by reference on every call.
 * Members of type uint64_t get the Usize wire type explicitly, wrapped in Opt or List for optional
 * and vector members. kDefault is passed only for the fields given that mark below.
 */
#include "vorn-topology-graph/src/residues.hpp"

namespace vorn_topology_graph {

using vorn_json::kDefault;
using vorn_json::List;
using vorn_json::Opt;
using vorn_json::RecordBuilder;
using vorn_json::RecordDesc;
using vorn_json::Tag;
using vorn_json::Usize;

// attach_atom is optional, but it is registered without kDefault, matching the header's note on
// that member. leaving_atoms is also left unmarked.
const RecordDesc<ResiduePort>& json_record(Tag<ResiduePort>) {
  static const auto d = RecordBuilder<ResiduePort>("ResiduePort")
                            .field("name", &ResiduePort::name)
                            .field("attach_atom", &ResiduePort::attach_atom)
                            .field("leaving_atoms", &ResiduePort::leaving_atoms)
                            .build();
  return d;
}

// Only resid, resname and atom_indices are unmarked. Every optional string, branch_depth and the
// list of nested ResiduePort records carry kDefault. atom_indices needs List<Usize> for its vector
// of uint64_t.
const RecordDesc<Residue>& json_record(Tag<Residue>) {
  static const auto d = RecordBuilder<Residue>("Residue")
                            .field<Usize>("resid", &Residue::resid)
                            .field("resname", &Residue::resname)
                            .field("node_id", &Residue::node_id, kDefault)
                            .field("request_node_id", &Residue::request_node_id, kDefault)
                            .field("sequence_token", &Residue::sequence_token, kDefault)
                            .field("token_kind", &Residue::token_kind, kDefault)
                            .field("source_token", &Residue::source_token, kDefault)
                            .field("motif_instance_id", &Residue::motif_instance_id, kDefault)
                            .field("motif_token", &Residue::motif_token, kDefault)
                            .field<Opt<Usize>>("branch_depth", &Residue::branch_depth, kDefault)
                            .field("branch_path", &Residue::branch_path, kDefault)
                            .field<List<Usize>>("atom_indices", &Residue::atom_indices)
                            .field("ports", &Residue::ports, kDefault)
                            .build();
  return d;
}

// request_node_id and port_class are the kDefault fields; resid takes Usize.
const RecordDesc<OpenPort>& json_record(Tag<OpenPort>) {
  static const auto d = RecordBuilder<OpenPort>("OpenPort")
                            .field("node_id", &OpenPort::node_id)
                            .field("request_node_id", &OpenPort::request_node_id, kDefault)
                            .field<Usize>("resid", &OpenPort::resid)
                            .field("port_name", &OpenPort::port_name)
                            .field("junction", &OpenPort::junction)
                            .field("port_class", &OpenPort::port_class, kDefault)
                            .build();
  return d;
}

// PortPolicy repeats OpenPort's fields and marks and adds default_cap and allowed_caps, both
// kDefault. The header reads an empty allowed_caps as allowing any cap.
const RecordDesc<PortPolicy>& json_record(Tag<PortPolicy>) {
  static const auto d = RecordBuilder<PortPolicy>("PortPolicy")
                            .field("node_id", &PortPolicy::node_id)
                            .field("request_node_id", &PortPolicy::request_node_id, kDefault)
                            .field<Usize>("resid", &PortPolicy::resid)
                            .field("port_name", &PortPolicy::port_name)
                            .field("junction", &PortPolicy::junction)
                            .field("port_class", &PortPolicy::port_class, kDefault)
                            .field("default_cap", &PortPolicy::default_cap, kDefault)
                            .field("allowed_caps", &PortPolicy::allowed_caps, kDefault)
                            .build();
  return d;
}

}  // namespace vorn_topology_graph
