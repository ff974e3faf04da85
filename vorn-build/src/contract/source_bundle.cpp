/*
 * Validates a source bundle's schema version and checks a token order against the bundle's
 * sequence token support. It also defines the JSON records used to read the bundle and its parts.
 * Members registered with kDefault are separate from those registered without it, which are
 * schema_version, bundle_id, training_context, capabilities, artifacts, mode and
 * source_coordinates.
 */
#include "vorn-build/src/contract/source_bundle.hpp"

#include <algorithm>

namespace vorn_build::contract {

using namespace vorn_json;

// The version is compared byte for byte, so different case or extra whitespace is refused. The
// message quotes the bundle's actual text; for example, "v2" gives "unsupported source bundle
// schema 'v2'; expected polymer-param-source.bundle.v1".
std::optional<std::string> source_bundle_version_error(const SourceBundle& bundle) {
  if (bundle.schema_version == kSourceBundleSchemaVersion) return std::nullopt;
  return "unsupported source bundle schema '" + bundle.schema_version + "'; expected " +
         std::string(kSourceBundleSchemaVersion);
}

// The token check and the adjacency check are independent, and either can be skipped by leaving
// its list empty. Adjacency is ordered, so with [[A,B]] allowed, A B passes but A B A fails at the
// pair (B, A). An empty token list, or one with a single token, passes the adjacency check.
bool sequence_allowed(const SourceCapabilities& caps, const std::vector<std::string>& tokens) {
  if (!caps.sequence_token_support) return true;
  const SequenceTokenSupport& s = *caps.sequence_token_support;
  if (!s.tokens.empty()) {
    for (const std::string& t : tokens)
      if (std::find(s.tokens.begin(), s.tokens.end(), t) == s.tokens.end()) return false;
  }
  if (!s.allowed_adjacencies.empty()) {
    for (std::size_t i = 1; i < tokens.size(); ++i) {
      // The neighbouring pair is built as a std::array so that std::find can compare it with each
      // allowed entry through array equality.
      const std::array<std::string, 2> pair{tokens[i - 1], tokens[i]};
      if (std::find(s.allowed_adjacencies.begin(), s.allowed_adjacencies.end(), pair) == s.allowed_adjacencies.end())
        return false;
    }
  }
  return true;
}

const RecordDesc<TrainingContext>& json_record(Tag<TrainingContext>) {
  // training_oligomer_n is read through the Usize codec into a size_t that defaults to 0.
  static const auto d = RecordBuilder<TrainingContext>("TrainingContext")
                            .field("mode", &TrainingContext::mode)
                            .field<Usize>("training_oligomer_n", &TrainingContext::training_oligomer_n, kDefault)
                            .field("notes", &TrainingContext::notes, kDefault)
                            .build();
  return d;
}

const RecordDesc<SourceArtifacts>& json_record(Tag<SourceArtifacts>) {
  static const auto d = RecordBuilder<SourceArtifacts>("SourceArtifacts")
                            .field("source_coordinates", &SourceArtifacts::source_coordinates)
                            .field("source_topology_ref", &SourceArtifacts::source_topology_ref, kDefault)
                            .field("forcefield_ref", &SourceArtifacts::forcefield_ref, kDefault)
                            .field("source_charge_manifest", &SourceArtifacts::source_charge_manifest, kDefault)
                            .build();
  return d;
}

const RecordDesc<SequenceTokenSupport>& json_record(Tag<SequenceTokenSupport>) {
  static const auto d = RecordBuilder<SequenceTokenSupport>("SequenceTokenSupport")
                            .field("tokens", &SequenceTokenSupport::tokens, kDefault)
                            .field("allowed_adjacencies", &SequenceTokenSupport::allowed_adjacencies, kDefault)
                            .build();
  return d;
}

const RecordDesc<SourceCapabilities>& json_record(Tag<SourceCapabilities>) {
  using C = SourceCapabilities;
  // sequence_token_support is optional; when it is absent, sequence_allowed accepts every
  // sequence.
  static const auto d = RecordBuilder<C>("SourceCapabilities")
                            .field("supported_target_modes", &C::supported_target_modes, kDefault)
                            .field("supported_conformation_modes", &C::supported_conformation_modes, kDefault)
                            .field("supported_tacticity_modes", &C::supported_tacticity_modes, kDefault)
                            .field("supported_termini_policies", &C::supported_termini_policies, kDefault)
                            .field("sequence_token_support", &C::sequence_token_support, kDefault)
                            .field("charge_transfer_supported", &C::charge_transfer_supported, kDefault)
                            .build();
  return d;
}

// The three libraries are std::map members, so entries are held in ascending key order regardless
// of their order in the document.
const RecordDesc<SourceBundle>& json_record(Tag<SourceBundle>) {
  using B = SourceBundle;
  static const auto d = RecordBuilder<B>("SourceBundle")
                            .field("schema_version", &B::schema_version)
                            .field("bundle_id", &B::bundle_id)
                            .field("training_context", &B::training_context)
                            .field("provenance", &B::provenance, kDefault)
                            .field("unit_library", &B::unit_library, kDefault)
                            .field("motif_library", &B::motif_library, kDefault)
                            .field("junction_library", &B::junction_library, kDefault)
                            .field("capabilities", &B::capabilities)
                            .field("artifacts", &B::artifacts)
                            .field("charge_model", &B::charge_model, kDefault)
                            .build();
  return d;
}

}  // namespace vorn_build::contract
