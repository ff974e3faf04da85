/*
 * Supplies the default mode texts, works out the conformer settings of one connection from an
 * optional policy and its per-edge overrides, declares the JSON records of the realization types
 * and counts the members a realization builds. The edge-id form of connection_settings looks up
 * the override and passes it to the pointer form. The pointer form lays the override over either
 * the policy's values or the built-in defaults.
 */
#include "vorn-build/src/contract/realization.hpp"

namespace vorn_build::contract {

using namespace vorn_json;

std::string default_ring_mode() { return "auto"; }
std::string default_torsion_mode() { return "trans"; }
std::string default_branch_spread() { return "even"; }

// The scan goes in list order, so when edge ids repeat only the first entry counts; the returned
// pointer aims into the policy's override list and stays valid only while that list is unchanged.
const EdgeConformerOverride* find_edge_override(const std::optional<ConformerPolicy>& policy, std::string_view edge_id) {
  if (!policy) return nullptr;
  for (const EdgeConformerOverride& o : policy->edge_overrides)
    if (o.edge_id == edge_id) return &o;
  return nullptr;
}

ConnectionSettings connection_settings(const std::optional<ConformerPolicy>& policy, std::string_view edge_id) {
  return connection_settings(policy, find_edge_override(policy, edge_id));
}

ConnectionSettings connection_settings(const std::optional<ConformerPolicy>& policy,
                                       const EdgeConformerOverride* edge_override) {
  ConnectionSettings c;
  // The policy's angle and window come in as they are, unset included; ring mode is always set
  // from a policy, while without one the angle, window and ring mode all stay none.
  if (policy) {
    c.layout_mode = policy->layout_mode;
    c.branch_spread = policy->branch_spread;
    c.torsion_mode = policy->default_torsion;
    c.torsion_deg = policy->default_torsion_deg;
    c.torsion_window_deg = policy->torsion_window_deg;
    c.ring_mode = policy->ring_mode;
  } else {
    // These equal a default-constructed ConformerPolicy's layout, spread and torsion, so having no
    // policy and having an empty one agree on them but differ on ring mode ("auto" versus none).
    c.layout_mode = "auto";
    c.branch_spread = default_branch_spread();
    c.torsion_mode = default_torsion_mode();
  }
  if (edge_override) {
    // The override's torsion mode always replaces the policy's, even when it holds its own
    // default: a policy default other than "trans" becomes "trans" under an override that sets no
    // torsion_mode. The optional fields replace only when set.
    c.torsion_mode = edge_override->torsion_mode;
    if (edge_override->torsion_deg) c.torsion_deg = edge_override->torsion_deg;
    if (edge_override->torsion_window_deg) c.torsion_window_deg = edge_override->torsion_window_deg;
    if (edge_override->ring_mode) c.ring_mode = edge_override->ring_mode;
  }
  return c;
}

const RecordDesc<RelaxSpec>& json_record(Tag<RelaxSpec>) {
  // Fields marked kDefault that are absent from the text keep their member initializers, so a
  // given but empty relax object reads as mode "graph_spring".
  static const auto d = RecordBuilder<RelaxSpec>("RelaxSpec")
                            .field("mode", &RelaxSpec::mode, kDefault)
                            .field<Opt<Usize>>("steps", &RelaxSpec::steps, kDefault)
                            .field("step_scale", &RelaxSpec::step_scale, kDefault)
                            .field("clash_scale", &RelaxSpec::clash_scale, kDefault)
                            .build();
  return d;
}

const RecordDesc<Realization>& json_record(Tag<Realization>) {
  // conformation_mode is the one Realization field declared without kDefault.
  static const auto d = RecordBuilder<Realization>("Realization")
                            .field("conformation_mode", &Realization::conformation_mode)
                            .field("seed", &Realization::seed, kDefault)
                            .field("alignment_axis", &Realization::alignment_axis, kDefault)
                            .field<Opt<Usize>>("ensemble_size", &Realization::ensemble_size, kDefault)
                            .field("relax", &Realization::relax, kDefault)
                            .build();
  return d;
}

const RecordDesc<EdgeConformerOverride>& json_record(Tag<EdgeConformerOverride>) {
  static const auto d = RecordBuilder<EdgeConformerOverride>("EdgeConformerOverride")
                            .field("edge_id", &EdgeConformerOverride::edge_id)
                            .field("torsion_mode", &EdgeConformerOverride::torsion_mode, kDefault)
                            .field("torsion_deg", &EdgeConformerOverride::torsion_deg, kDefault)
                            .field("torsion_window_deg", &EdgeConformerOverride::torsion_window_deg, kDefault)
                            .field("ring_mode", &EdgeConformerOverride::ring_mode, kDefault)
                            .build();
  return d;
}

const RecordDesc<ConformerPolicy>& json_record(Tag<ConformerPolicy>) {
  static const auto d = RecordBuilder<ConformerPolicy>("ConformerPolicy")
                            .field("layout_mode", &ConformerPolicy::layout_mode, kDefault)
                            .field("default_torsion", &ConformerPolicy::default_torsion, kDefault)
                            .field("default_torsion_deg", &ConformerPolicy::default_torsion_deg, kDefault)
                            .field("torsion_window_deg", &ConformerPolicy::torsion_window_deg, kDefault)
                            .field("branch_spread", &ConformerPolicy::branch_spread, kDefault)
                            .field("ring_mode", &ConformerPolicy::ring_mode, kDefault)
                            .field("edge_overrides", &ConformerPolicy::edge_overrides, kDefault)
                            .build();
  return d;
}

std::size_t member_count(const Realization& realization) {
  // An absent ensemble_size means 4, but a given 0 stays 0; any mode other than exactly "ensemble"
  // gives 1, whatever ensemble_size holds.
  return realization.conformation_mode == "ensemble" ? realization.ensemble_size.value_or(4) : 1;
}

}  // namespace vorn_build::contract
