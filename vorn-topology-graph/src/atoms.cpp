/*
 * Defines the JSON field descriptions of the atom-level topology records. Each json_record
 * overload is chosen by its Tag<T> argument and returns a description built from a chain of field
 * bindings, each pairing a JSON key with a member. The static local is initialised once, even
 * under concurrent first calls, and stays alive for the whole program, so callers may keep the
 * reference. Every std::uint64_t member is bound through Usize, and vectors of them through
 * List<Usize>, while other members are bound by their own type.
 */
#include "vorn-topology-graph/src/atoms.hpp"

namespace vorn_topology_graph {

using vorn_json::kDefault;
using vorn_json::List;
using vorn_json::Opt;
using vorn_json::RecordBuilder;
using vorn_json::RecordDesc;
using vorn_json::Tag;
using vorn_json::Usize;

// index and neighbors are the only atom fields bound through Usize. No field here is marked
// kDefault, unlike the optional members of BranchPoint.
const RecordDesc<Atom>& json_record(Tag<Atom>) {
  static const auto d = RecordBuilder<Atom>("Atom")
                            .field<Usize>("index", &Atom::index)
                            .field("name", &Atom::name)
                            .field("element", &Atom::element)
                            .field("resid", &Atom::resid)
                            .field("resname", &Atom::resname)
                            .field("charge_e", &Atom::charge_e)
                            .field("mass", &Atom::mass)
                            .field("atom_type_index", &Atom::atom_type_index)
                            .field("amber_atom_type", &Atom::amber_atom_type)
                            .field("lj_class", &Atom::lj_class)
                            .field("position", &Atom::position)
                            .field<List<Usize>>("neighbors", &Atom::neighbors)
                            .build();
  return d;
}

const RecordDesc<Pair>& json_record(Tag<Pair>) {
  static const auto d =
      RecordBuilder<Pair>("Pair").field<Usize>("a", &Pair::a).field<Usize>("b", &Pair::b).build();
  return d;
}

const RecordDesc<Angle>& json_record(Tag<Angle>) {
  static const auto d = RecordBuilder<Angle>("Angle")
                            .field<Usize>("a", &Angle::a)
                            .field<Usize>("b", &Angle::b)
                            .field<Usize>("c", &Angle::c)
                            .build();
  return d;
}

const RecordDesc<Torsion>& json_record(Tag<Torsion>) {
  static const auto d = RecordBuilder<Torsion>("Torsion")
                            .field<Usize>("a", &Torsion::a)
                            .field<Usize>("b", &Torsion::b)
                            .field<Usize>("c", &Torsion::c)
                            .field<Usize>("d", &Torsion::d)
                            .build();
  return d;
}

// atom_index is bound as a single Usize and excluded_atoms as a List<Usize>.
const RecordDesc<Exclusion>& json_record(Tag<Exclusion>) {
  static const auto d = RecordBuilder<Exclusion>("Exclusion")
                            .field<Usize>("atom_index", &Exclusion::atom_index)
                            .field<List<Usize>>("excluded_atoms", &Exclusion::excluded_atoms)
                            .build();
  return d;
}

// The atom ends a and b are Usize, while resid_a and resid_b are signed 32-bit and bound by their
// own type.
const RecordDesc<InterResidueBond>& json_record(Tag<InterResidueBond>) {
  static const auto d = RecordBuilder<InterResidueBond>("InterResidueBond")
                            .field<Usize>("a", &InterResidueBond::a)
                            .field<Usize>("b", &InterResidueBond::b)
                            .field("resid_a", &InterResidueBond::resid_a)
                            .field("resid_b", &InterResidueBond::resid_b)
                            .build();
  return d;
}

// Only the two std::optional members carry kDefault; atom_index and degree are bound as required
// fields.
const RecordDesc<BranchPoint>& json_record(Tag<BranchPoint>) {
  static const auto d = RecordBuilder<BranchPoint>("BranchPoint")
                            .field<Usize>("atom_index", &BranchPoint::atom_index)
                            .field<Usize>("degree", &BranchPoint::degree)
                            .field("resid", &BranchPoint::resid, kDefault)
                            .field("atom_name", &BranchPoint::atom_name, kDefault)
                            .build();
  return d;
}

// The three per-atom tables hold int32 and string elements, so no Usize binding is needed, and
// nothing here ties their lengths together.
const RecordDesc<NonbondedTyping>& json_record(Tag<NonbondedTyping>) {
  static const auto d = RecordBuilder<NonbondedTyping>("NonbondedTyping")
                            .field("atom_type_indices", &NonbondedTyping::atom_type_indices)
                            .field("amber_atom_types", &NonbondedTyping::amber_atom_types)
                            .field("lj_classes", &NonbondedTyping::lj_classes)
                            .build();
  return d;
}

}  // namespace vorn_topology_graph
