/*
 * Supplies the default relaxation overlap metric and the JSON field descriptions of the
 * connection, cycle, alignment, conformer and relaxation records. Each json_record overload,
 * picked by its Tag<T> argument, builds its description once into a static local and returns a
 * reference to it. Residue ids and step or pair counts, all std::uint64_t, go through Usize or
 * List<Usize>. The members bound with kDefault are the std::optional ones plus the relaxation
 * overlap counts and metric.
 */
#include "vorn-topology-graph/src/connections.hpp"

namespace vorn_topology_graph {

using vorn_json::kDefault;
using vorn_json::List;
using vorn_json::RecordBuilder;
using vorn_json::RecordDesc;
using vorn_json::Tag;
using vorn_json::Usize;

// Returned by value on each call. RelaxMetadata's member initializer calls it, so every
// default-constructed record starts with this string.
std::string default_relax_overlap_metric() { return "vdw_overlap_pairs_excluding_1_2_and_1_3"; }

// edge_id is the only optional key. bond_order, a std::uint8_t, is bound by its own type rather
// than through Usize, and both leaving-atom lists are plain string vectors.
const RecordDesc<ConnectionDefinition>& json_record(Tag<ConnectionDefinition>) {
  using C = ConnectionDefinition;
  static const auto d = RecordBuilder<C>("ConnectionDefinition")
                            .field("edge_id", &C::edge_id, kDefault)
                            .field<Usize>("parent_resid", &C::parent_resid)
                            .field<Usize>("child_resid", &C::child_resid)
                            .field("parent_port", &C::parent_port)
                            .field("child_port", &C::child_port)
                            .field("parent_junction", &C::parent_junction)
                            .field("child_junction", &C::child_junction)
                            .field("parent_attach_atom", &C::parent_attach_atom)
                            .field("child_attach_atom", &C::child_attach_atom)
                            .field("parent_leaving_atoms", &C::parent_leaving_atoms)
                            .field("child_leaving_atoms", &C::child_leaving_atoms)
                            .field("bond_order", &C::bond_order)
                            .build();
  return d;
}

// Only residue_ids goes through List<Usize>; node_ids and edge_ids are string lists, and no key is
// marked kDefault.
const RecordDesc<CycleRecord>& json_record(Tag<CycleRecord>) {
  static const auto d = RecordBuilder<CycleRecord>("CycleRecord")
                            .field("cycle_id", &CycleRecord::cycle_id)
                            .field("node_ids", &CycleRecord::node_ids)
                            .field<List<Usize>>("residue_ids", &CycleRecord::residue_ids)
                            .field("edge_ids", &CycleRecord::edge_ids)
                            .build();
  return d;
}

const RecordDesc<AlignmentPath>& json_record(Tag<AlignmentPath>) {
  static const auto d = RecordBuilder<AlignmentPath>("AlignmentPath")
                            .field("kind", &AlignmentPath::kind)
                            .field<List<Usize>>("residue_ids", &AlignmentPath::residue_ids)
                            .field("node_ids", &AlignmentPath::node_ids)
                            .build();
  return d;
}

// The three trailing keys bind std::optional members and carry kDefault; torsion_window_deg is a
// two-float array.
const RecordDesc<ConformerEdge>& json_record(Tag<ConformerEdge>) {
  static const auto d = RecordBuilder<ConformerEdge>("ConformerEdge")
                            .field("edge_id", &ConformerEdge::edge_id)
                            .field("layout_mode", &ConformerEdge::layout_mode)
                            .field("torsion_mode", &ConformerEdge::torsion_mode)
                            .field("torsion_deg", &ConformerEdge::torsion_deg, kDefault)
                            .field("torsion_window_deg", &ConformerEdge::torsion_window_deg, kDefault)
                            .field("ring_mode", &ConformerEdge::ring_mode, kDefault)
                            .build();
  return d;
}

const RecordDesc<RelaxMetadata>& json_record(Tag<RelaxMetadata>) {
  using R = RelaxMetadata;
  // The overlap pair counts and overlap_metric carry kDefault next to their member defaults of 0
  // and default_relax_overlap_metric(), so a document that leaves them out keeps those values.
  // Step counts, clash values and rms_displacement are required.
  static const auto d = RecordBuilder<R>("RelaxMetadata")
                            .field("mode", &R::mode)
                            .field<Usize>("steps_requested", &R::steps_requested)
                            .field<Usize>("steps_executed", &R::steps_executed)
                            .field("initial_max_clash", &R::initial_max_clash)
                            .field("final_max_clash", &R::final_max_clash)
                            .field<Usize>("initial_overlap_pairs", &R::initial_overlap_pairs, kDefault)
                            .field<Usize>("final_overlap_pairs", &R::final_overlap_pairs, kDefault)
                            .field("overlap_metric", &R::overlap_metric, kDefault)
                            .field("rms_displacement", &R::rms_displacement)
                            .field("raw_coordinates", &R::raw_coordinates, kDefault)
                            .build();
  return d;
}

}  // namespace vorn_topology_graph
