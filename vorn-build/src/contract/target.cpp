/*
 * Formats the message for an unknown target mode, recognises the spellings that mean the default
 * terminus policy, and declares for vorn_json how BlockSpec, TerminiPolicy, StereoSpec and
 * BuildTarget map to JSON keys. Each descriptor is built once into a function-local static on
 * first use. The message and the policy check only read their argument; the descriptors decide
 * which keys may be left out when a request is read.
 */
#include "vorn-build/src/contract/target.hpp"

#include "support/src/text.hpp"

namespace vorn_build::contract {

using namespace vorn_json;

// Example: mode "ring" gives "target mode 'ring' unsupported; supported: linear_homopolymer,
// linear_sequence_polymer, ..." ending with polymer_graph. The mode is inserted exactly as given.
std::string unsupported_target_mode_message(std::string_view mode) {
  std::string s = "target mode '" + std::string(mode) + "' unsupported; supported: ";
  for (std::size_t i = 0; i < std::size(kTargetModes); ++i) {
    // A separator goes before every mode except the first, so the list has no trailing comma.
    if (i) s += ", ";
    s += kTargetModes[i];
  }
  return s;
}

bool is_default_termini_policy(std::string_view policy) {
  // Example: "  Training " trims to "Training" and matches case-insensitively, giving true;
  // "defaults" gives false.
  const std::string_view t = vorn_support::trim(policy);
  // A blank or all-whitespace policy counts as the default.
  if (t.empty()) return true;
  return vorn_support::eq_ignore_ascii_case(t, "default") || vorn_support::eq_ignore_ascii_case(t, "training") ||
         vorn_support::eq_ignore_ascii_case(t, "source_default");
}

const RecordDesc<BlockSpec>& json_record(Tag<BlockSpec>) {
  static const auto d = RecordBuilder<BlockSpec>("BlockSpec")
                            .field("token", &BlockSpec::token)
                            .field<Usize>("count", &BlockSpec::count)
                            .build();
  return d;
}

const RecordDesc<TerminiPolicy>& json_record(Tag<TerminiPolicy>) {
  // With kDefault, a missing head or tail key keeps the member initialiser, which is "default".
  static const auto d = RecordBuilder<TerminiPolicy>("TerminiPolicy")
                            .field("head", &TerminiPolicy::head, kDefault)
                            .field("tail", &TerminiPolicy::tail, kDefault)
                            .build();
  return d;
}

const RecordDesc<StereoSpec>& json_record(Tag<StereoSpec>) {
  // A missing mode keeps the StereoSpec initialiser "inherit".
  static const auto d = RecordBuilder<StereoSpec>("StereoSpec").field("mode", &StereoSpec::mode, kDefault).build();
  return d;
}

const RecordDesc<BuildTarget>& json_record(Tag<BuildTarget>) {
  using T = BuildTarget;
  // Only mode is required; every other key carries kDefault, so a request supplies just the inputs
  // of its own mode. Optional counts use Opt<Usize>, and composition uses Opt<MapOf<Usize>> for
  // its per-token counts.
  static const auto d = RecordBuilder<T>("BuildTarget")
                            .field("mode", &T::mode)
                            .field("repeat_unit", &T::repeat_unit, kDefault)
                            .field<Opt<Usize>>("n_repeat", &T::n_repeat, kDefault)
                            .field("sequence", &T::sequence, kDefault)
                            .field<Opt<Usize>>("repeat_count", &T::repeat_count, kDefault)
                            .field("blocks", &T::blocks, kDefault)
                            .field<Opt<MapOf<Usize>>>("composition", &T::composition, kDefault)
                            .field<Opt<Usize>>("total_units", &T::total_units, kDefault)
                            .field<Opt<Usize>>("arm_count", &T::arm_count, kDefault)
                            .field<Opt<Usize>>("arm_length", &T::arm_length, kDefault)
                            .field("core_token", &T::core_token, kDefault)
                            .field("core_junctions", &T::core_junctions, kDefault)
                            .field("arm_sequence", &T::arm_sequence, kDefault)
                            .field<Opt<Usize>>("arm_repeat_count", &T::arm_repeat_count, kDefault)
                            .field("branch_tree", &T::branch_tree, kDefault)
                            .field("graph_root", &T::graph_root, kDefault)
                            .field("graph_nodes", &T::graph_nodes, kDefault)
                            .field("graph_edges", &T::graph_edges, kDefault)
                            .field<Fresh<Rec<TerminiPolicy>>>("termini", &T::termini, kDefault)
                            .field<Fresh<Rec<StereoSpec>>>("stereochemistry", &T::stereochemistry, kDefault)
                            .build();
  return d;
}

}  // namespace vorn_build::contract
