/*
 * Gives each answer record of the packing contract its JSON description: the resolved inputs
 * summary, the error, success and validation envelopes, and the run events. Every json_record and
 * json_variant function builds its descriptor once, in a function-local static, and returns the
 * same object on every later call. The builder's field order is the key order of the written
 * object, and kSkipIfAbsent marks the optional keys that are dropped rather than written.
 * OneOrManyStrings has its own codec instead of a record, and the two variant descriptors let the
 * library write events and produce the result and event schema documents.
 */
#include "vorn-pack/src/agent/records_envelope.hpp"

#include <algorithm>

namespace vorn_pack::agent {

using vorn_json::kDefault;
using vorn_json::kSkipIfAbsent;
using vorn_json::MapOf;
using vorn_json::RecordBuilder;
using vorn_json::RecordDesc;
using vorn_json::Status;
using vorn_json::Tag;
using vorn_json::Usize;
using vorn_json::Value;

// ---------------------------------------------------------------- resolved inputs summary

std::optional<OneOrManyStrings> one_or_many(std::vector<std::string> values) {
  // std::unique only removes adjacent repeats, so the sort must come first; it also gives the
  // ascending byte order. For example, {"b","a","b"} becomes {"a","b"}.
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  // An empty input yields no value at all, never an empty list, so the summary field ends up null.
  if (values.empty()) return std::nullopt;
  // A single distinct value, such as {"x","x"}, collapses to the bare string "x" rather than a
  // one-element list.
  if (values.size() == 1) return OneOrManyStrings{std::move(values.front())};
  return OneOrManyStrings{std::move(values)};
}

// The value is read whole into a buffer first, so that it can be tried once as a string and again
// as a list without reading the source twice.
Status OneOrManyStringsCodec::read(vorn_json::Source& s, OneOrManyStrings& v) {
  Value buffered;
  if (auto st = s.read_any(buffered); !st.ok()) return st;
  if (buffered.is_string()) {
    v.value = buffered.as_string();
    return {};
  }
  // The buffered value is replayed through a ValueSource so that the list reader can try it; a
  // failure here is dropped, not returned.
  vorn_json::ValueSource again(buffered, vorn_json::ValueFlavour::Buffered, {}, false);
  std::vector<std::string> list;
  if (vorn_json::List<vorn_json::Str>::read(again, list).ok()) {
    v.value = std::move(list);
    return {};
  }
  // Any other shape, such as a number or a list holding a non-string, gets the single
  // untagged-enum message; it is raised on the original source s, not on the replay.
  return s.fix(vorn_json::Err(s.fail("data did not match any variant of untagged enum OneOrManyStrings")));
}

// Writing follows the variant's active alternative, so a single string stays a bare string and a
// list stays a list, even a list of one.
void OneOrManyStringsCodec::write(vorn_json::Writer& w, const OneOrManyStrings& v) {
  if (const auto* one = std::get_if<std::string>(&v.value)) w.string(*one);
  else vorn_json::List<vorn_json::Str>::write(w, std::get<std::vector<std::string>>(v.value));
}

Value OneOrManyStringsCodec::to_value(const OneOrManyStrings& v) {
  if (const auto* one = std::get_if<std::string>(&v.value)) return Value(*one);
  return vorn_json::List<vorn_json::Str>::to_value(std::get<std::vector<std::string>>(v.value));
}

// The definition is registered under the name "OneOrManyStrings" and built by the lambda. It
// allows either a string or an array of strings.
Value OneOrManyStringsCodec::schema(vorn_json::SchemaContext& ctx) {
  return ctx.ref("OneOrManyStrings", [](vorn_json::SchemaContext& c) {
    vorn_json::Array alts{vorn_json::schema::type("string"), vorn_json::List<vorn_json::Str>::schema(c)};
    Value s = Value::object();
    s["anyOf"] = Value(std::move(alts));
    return s;
  });
}

const RecordDesc<NeutralizationPreconditions>& json_record(Tag<NeutralizationPreconditions>) {
  // The static is initialised on the first call only, and C++ makes that first initialisation
  // thread-safe. The same applies to every descriptor below.
  static const auto d = RecordBuilder<NeutralizationPreconditions>("NeutralizationPreconditions")
                            .field("requested", &NeutralizationPreconditions::requested)
                            .field("satisfied", &NeutralizationPreconditions::satisfied)
                            .field("missing_charge_components", &NeutralizationPreconditions::missing_charge_components)
                            .build();
  return d;
}

const RecordDesc<SaltSummary>& json_record(Tag<SaltSummary>) {
  // The species map is written with unsigned size values through MapOf<Usize>; the optional name,
  // formula and molar carry no skip flag.
  static const auto d = RecordBuilder<SaltSummary>("SaltSummary")
                            .field("name", &SaltSummary::name)
                            .field("formula", &SaltSummary::formula)
                            .field<MapOf<Usize>>("species", &SaltSummary::species)
                            .field("molar", &SaltSummary::molar)
                            .build();
  return d;
}

const RecordDesc<ResolvedInputsSummary>& json_record(Tag<ResolvedInputsSummary>) {
  using R = ResolvedInputsSummary;
  // The two counts go through Usize. The optional version and charge fields carry no kSkipIfAbsent
  // here, unlike the envelope records.
  static const auto d = RecordBuilder<R>("ResolvedInputsSummary")
                            .field("morphology_mode", &R::morphology_mode)
                            .field<Usize>("component_inventory_count", &R::component_inventory_count)
                            .field<Usize>("component_instance_count", &R::component_instance_count)
                            .field("polymer_build_handoff_present", &R::polymer_build_handoff_present)
                            .field("polymer_build_manifest_version", &R::polymer_build_manifest_version)
                            .field("topology_graph_present", &R::topology_graph_present)
                            .field("topology_graph_version", &R::topology_graph_version)
                            .field("output_format", &R::output_format)
                            .field("md_package", &R::md_package)
                            .field("write_conect", &R::write_conect)
                            .field("preserve_topology_graph", &R::preserve_topology_graph)
                            .field("charge_source_kind", &R::charge_source_kind)
                            .field("charge_source_kinds", &R::charge_source_kinds)
                            .field("neutralization_preconditions", &R::neutralization_preconditions)
                            .field("salt", &R::salt)
                            .build();
  return d;
}

// ---------------------------------------------------------------- envelopes

const RecordDesc<ErrorDetail>& json_record(Tag<ErrorDetail>) {
  // Only path may be left out of the object; code, message and severity are always written.
  static const auto d = RecordBuilder<ErrorDetail>("ErrorDetail")
                            .field("code", &ErrorDetail::code)
                            .field("path", &ErrorDetail::path, kSkipIfAbsent)
                            .field("message", &ErrorDetail::message)
                            .field("severity", &ErrorDetail::severity)
                            .build();
  return d;
}

const RecordDesc<ArtifactEnvelope>& json_record(Tag<ArtifactEnvelope>) {
  // coordinates and manifest are always present; md_package appears only when set.
  static const auto d = RecordBuilder<ArtifactEnvelope>("ArtifactEnvelope")
                            .field("coordinates", &ArtifactEnvelope::coordinates)
                            .field("manifest", &ArtifactEnvelope::manifest)
                            .field("md_package", &ArtifactEnvelope::md_package, kSkipIfAbsent)
                            .build();
  return d;
}

const RecordDesc<RunSummary>& json_record(Tag<RunSummary>) {
  // packing_converged is the only field of the summary marked kDefault. ion_counts is a map with
  // Usize values, written even when empty.
  static const auto d = RecordBuilder<RunSummary>("RunSummary")
                            .field<Usize>("component_count", &RunSummary::component_count)
                            .field<Usize>("total_atoms", &RunSummary::total_atoms)
                            .field<Usize>("water_count", &RunSummary::water_count)
                            .field<MapOf<Usize>>("ion_counts", &RunSummary::ion_counts)
                            .field("packing_converged", &RunSummary::packing_converged, kDefault)
                            .build();
  return d;
}

const RecordDesc<RunSuccessEnvelope>& json_record(Tag<RunSuccessEnvelope>) {
  using E = RunSuccessEnvelope;
  // run_id is the only key that can be missing; warnings is written even when the vector is empty.
  static const auto d = RecordBuilder<E>("RunSuccessEnvelope")
                            .field("schema_version", &E::schema_version)
                            .field("status", &E::status)
                            .field("run_id", &E::run_id, kSkipIfAbsent)
                            .field("output_dir", &E::output_dir)
                            .field("artifacts", &E::artifacts)
                            .field("summary", &E::summary)
                            .field("manifest_path", &E::manifest_path)
                            .field("warnings", &E::warnings)
                            .build();
  return d;
}

const RecordDesc<RunErrorEnvelope>& json_record(Tag<RunErrorEnvelope>) {
  using E = RunErrorEnvelope;
  // Both the single error and the errors list are always written. artifacts is left out when the
  // failed run wrote no files.
  static const auto d = RecordBuilder<E>("RunErrorEnvelope")
                            .field("schema_version", &E::schema_version)
                            .field("status", &E::status)
                            .field("run_id", &E::run_id, kSkipIfAbsent)
                            .field("exit_code", &E::exit_code)
                            .field("error", &E::error)
                            .field("errors", &E::errors)
                            .field("warnings", &E::warnings)
                            .field("artifacts", &E::artifacts, kSkipIfAbsent)
                            .build();
  return d;
}

const RecordDesc<ValidateSuccessEnvelope>& json_record(Tag<ValidateSuccessEnvelope>) {
  using E = ValidateSuccessEnvelope;
  static const auto d = RecordBuilder<E>("ValidateSuccessEnvelope")
                            .field("schema_version", &E::schema_version)
                            .field("status", &E::status)
                            .field("valid", &E::valid)
                            .field("normalized_request", &E::normalized_request)
                            .field("resolved_inputs", &E::resolved_inputs)
                            .field("warnings", &E::warnings)
                            .build();
  return d;
}

const vorn_json::VariantDesc<ResultEnvelopeSchema>& json_variant(Tag<ResultEnvelopeSchema>) {
  // The empty tag key and the empty name list describe an untagged variant; result_schema is its
  // only use in this file.
  static const vorn_json::VariantDesc<ResultEnvelopeSchema> d{"ResultEnvelopeSchema", "", {}};
  return d;
}

// The schema is derived from the two envelope descriptors above, so any change to their fields
// changes this document as well.
Value result_schema() { return vorn_json::schema_document<ResultEnvelopeSchema>(); }

// ---------------------------------------------------------------- run events

const RecordDesc<RunStartedEvent>& json_record(Tag<RunStartedEvent>) {
  using E = RunStartedEvent;
  // Each event record is named with a "RunEvent::" prefix and the "struct variant" label. Its keys
  // follow the "event" tag key that the RunEvent descriptor adds.
  static const auto d = RecordBuilder<E>("RunEvent::RunStarted", "struct variant")
                            .field("schema_version", &E::schema_version)
                            .field("run_id", &E::run_id)
                            .field("elapsed_ms", &E::elapsed_ms)
                            .build();
  return d;
}

const RecordDesc<PhaseStartedEvent>& json_record(Tag<PhaseStartedEvent>) {
  using E = PhaseStartedEvent;
  static const auto d = RecordBuilder<E>("RunEvent::PhaseStarted", "struct variant")
                            .field("schema_version", &E::schema_version)
                            .field("run_id", &E::run_id)
                            .field("phase", &E::phase)
                            .field("elapsed_ms", &E::elapsed_ms)
                            .build();
  return d;
}

const RecordDesc<PhaseProgressEvent>& json_record(Tag<PhaseProgressEvent>) {
  using E = PhaseProgressEvent;
  // eta_ms and artifact are dropped when absent; progress_pct is always written.
  static const auto d = RecordBuilder<E>("RunEvent::PhaseProgress", "struct variant")
                            .field("schema_version", &E::schema_version)
                            .field("run_id", &E::run_id)
                            .field("phase", &E::phase)
                            .field("progress_pct", &E::progress_pct)
                            .field("elapsed_ms", &E::elapsed_ms)
                            .field("eta_ms", &E::eta_ms, kSkipIfAbsent)
                            .field("artifact", &E::artifact, kSkipIfAbsent)
                            .build();
  return d;
}

const RecordDesc<PhaseCompletedEvent>& json_record(Tag<PhaseCompletedEvent>) {
  using E = PhaseCompletedEvent;
  // artifact is the only optional key of a completed phase.
  static const auto d = RecordBuilder<E>("RunEvent::PhaseCompleted", "struct variant")
                            .field("schema_version", &E::schema_version)
                            .field("run_id", &E::run_id)
                            .field("phase", &E::phase)
                            .field("elapsed_ms", &E::elapsed_ms)
                            .field("artifact", &E::artifact, kSkipIfAbsent)
                            .build();
  return d;
}

const RecordDesc<RunCompletedEvent>& json_record(Tag<RunCompletedEvent>) {
  using E = RunCompletedEvent;
  // The final envelope is nested whole, with the same field rules as a standalone success
  // envelope.
  static const auto d = RecordBuilder<E>("RunEvent::RunCompleted", "struct variant")
                            .field("schema_version", &E::schema_version)
                            .field("run_id", &E::run_id)
                            .field("elapsed_ms", &E::elapsed_ms)
                            .field("final_envelope", &E::final_envelope)
                            .build();
  return d;
}

const RecordDesc<RunFailedEvent>& json_record(Tag<RunFailedEvent>) {
  using E = RunFailedEvent;
  // This event embeds the error envelope, including its optional artifacts.
  static const auto d = RecordBuilder<E>("RunEvent::RunFailed", "struct variant")
                            .field("schema_version", &E::schema_version)
                            .field("run_id", &E::run_id)
                            .field("elapsed_ms", &E::elapsed_ms)
                            .field("final_envelope", &E::final_envelope)
                            .build();
  return d;
}

const vorn_json::VariantDesc<RunEvent>& json_variant(Tag<RunEvent>) {
  // The tag names match the RunEvent alternatives by position, so a new alternative or a
  // reordering of the variant needs the same change to this list.
  static const vorn_json::VariantDesc<RunEvent> d{
      "RunEvent",
      "event",
      {"run_started", "phase_started", "phase_progress", "phase_completed", "run_completed", "run_failed"}};
  return d;
}

// The whole text comes from the RunEvent variant descriptor, so the tag and field order follow the
// descriptors above.
std::string to_event_line(const RunEvent& event) { return vorn_json::to_text(event); }

// The event schema is derived from the same descriptors that to_event_line writes with.
Value event_schema() { return vorn_json::schema_document<RunEvent>(); }

}  // namespace vorn_pack::agent
