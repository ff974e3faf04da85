/*
 * Gives the vorn_json descriptors for the unit, motif and junction library entries, each built on
 * first use and shared by reference afterwards; fields marked kDefault may be missing from the
 * JSON and keep the struct's defaults.
 */
#include "vorn-build/src/contract/libraries.hpp"

namespace vorn_build::contract {

using namespace vorn_json;

const RecordDesc<UnitEntry>& json_record(Tag<UnitEntry>) {
  static const auto d = RecordBuilder<UnitEntry>("UnitEntry")
                            .field("display_name", &UnitEntry::display_name, kDefault)
                            .field("junctions", &UnitEntry::junctions, kDefault)
                            .field("template_resname", &UnitEntry::template_resname, kDefault)
                            .build();
  return d;
}

const RecordDesc<MotifNodeEntry>& json_record(Tag<MotifNodeEntry>) {
  static const auto d = RecordBuilder<MotifNodeEntry>("MotifNodeEntry")
                            .field("id", &MotifNodeEntry::id)
                            .field("token", &MotifNodeEntry::token)
                            .field("applied_resname", &MotifNodeEntry::applied_resname, kDefault)
                            .build();
  return d;
}

const RecordDesc<MotifEdgeEntry>& json_record(Tag<MotifEdgeEntry>) {
  static const auto d = RecordBuilder<MotifEdgeEntry>("MotifEdgeEntry")
                            .field("from", &MotifEdgeEntry::from)
                            .field("to", &MotifEdgeEntry::to)
                            .field("from_junction", &MotifEdgeEntry::from_junction)
                            .field("to_junction", &MotifEdgeEntry::to_junction)
                            .field("bond_order", &MotifEdgeEntry::bond_order, kDefault)
                            .build();
  return d;
}

const RecordDesc<ExposedPortSpec>& json_record(Tag<ExposedPortSpec>) {
  static const auto d = RecordBuilder<ExposedPortSpec>("ExposedPortSpec")
                            .field("node_id", &ExposedPortSpec::node_id)
                            .field("junction", &ExposedPortSpec::junction)
                            .field("port_class", &ExposedPortSpec::port_class, kDefault)
                            .field("default_cap", &ExposedPortSpec::default_cap, kDefault)
                            .field("allowed_caps", &ExposedPortSpec::allowed_caps, kDefault)
                            .build();
  return d;
}

const RecordDesc<MotifEntry>& json_record(Tag<MotifEntry>) {
  static const auto d = RecordBuilder<MotifEntry>("MotifEntry")
                            .field("display_name", &MotifEntry::display_name, kDefault)
                            .field("root_node_id", &MotifEntry::root_node_id, kDefault)
                            .field("nodes", &MotifEntry::nodes, kDefault)
                            .field("edges", &MotifEntry::edges, kDefault)
                            .field("exposed_ports", &MotifEntry::exposed_ports, kDefault)
                            .build();
  return d;
}

const RecordDesc<JunctionSelector>& json_record(Tag<JunctionSelector>) {
  static const auto d = RecordBuilder<JunctionSelector>("JunctionSelector")
                            .field("scope", &JunctionSelector::scope)
                            .field("selector", &JunctionSelector::selector)
                            .build();
  return d;
}

const RecordDesc<JunctionEntry>& json_record(Tag<JunctionEntry>) {
  // A junction names exactly one attach atom but any number, including none, of leaving and anchor
  // atoms.
  static const auto d = RecordBuilder<JunctionEntry>("JunctionEntry")
                            .field("attach_atom", &JunctionEntry::attach_atom)
                            .field("leaving_atoms", &JunctionEntry::leaving_atoms, kDefault)
                            .field("bond_order", &JunctionEntry::bond_order)
                            .field("anchor_atoms", &JunctionEntry::anchor_atoms, kDefault)
                            .field("notes", &JunctionEntry::notes, kDefault)
                            .build();
  return d;
}

}  // namespace vorn_build::contract
