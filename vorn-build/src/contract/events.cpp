/*
 * Describes each of the ten run event kinds to the JSON layer as a named record whose fields are
 * written in the order they are listed, and names the variant's tag key and one tag value per
 * kind. event_line serializes a RunEvent through those descriptions, and write_event_line adds a
 * newline and flushes. Every description is a function-local static that is built on first call
 * and returned by reference, so all later calls share one object, and C++ makes that first
 * initialization thread-safe.
 */
#include "vorn-build/src/contract/events.hpp"

namespace vorn_build::contract {

using namespace vorn_json;

namespace event {

namespace {
// Every record builder in this file receives this same kind text.
constexpr const char* kKind = "struct variant";
}

// Every record lists request_id as its first field, which is what places it directly after the tag
// in each event line.
const RecordDesc<RunStarted>& json_record(Tag<RunStarted>) {
  static const auto d = RecordBuilder<RunStarted>("RunEvent::RunStarted", kKind).field("request_id", &RunStarted::request_id).build();
  return d;
}

// std::size_t members such as training_oligomer_n are registered with an explicit Usize type
// argument, here and at every size field below.
const RecordDesc<SourceLoaded>& json_record(Tag<SourceLoaded>) {
  using T = SourceLoaded;
  static const auto d = RecordBuilder<T>("RunEvent::SourceLoaded", kKind)
                            .field("request_id", &T::request_id)
                            .field<Usize>("training_oligomer_n", &T::training_oligomer_n)
                            .field("bundle_id", &T::bundle_id)
                            .build();
  return d;
}

const RecordDesc<PhaseStarted>& json_record(Tag<PhaseStarted>) {
  using T = PhaseStarted;
  static const auto d =
      RecordBuilder<T>("RunEvent::PhaseStarted", kKind).field("request_id", &T::request_id).field("phase", &T::phase).build();
  return d;
}

// The fields go out in this order: request_id, target_repeats, conformation_mode, then the 64-bit
// seed.
const RecordDesc<ChainGrowthStarted>& json_record(Tag<ChainGrowthStarted>) {
  using T = ChainGrowthStarted;
  static const auto d = RecordBuilder<T>("RunEvent::ChainGrowthStarted", kKind)
                            .field("request_id", &T::request_id)
                            .field<Usize>("target_repeats", &T::target_repeats)
                            .field("conformation_mode", &T::conformation_mode)
                            .field("seed", &T::seed)
                            .build();
  return d;
}

// progress_pct is written as the float it holds; it is not derived from completed_repeats and
// target_repeats here, so the emitting code must keep the three values consistent.
const RecordDesc<ChainGrowthProgress>& json_record(Tag<ChainGrowthProgress>) {
  using T = ChainGrowthProgress;
  static const auto d = RecordBuilder<T>("RunEvent::ChainGrowthProgress", kKind)
                            .field("request_id", &T::request_id)
                            .field<Usize>("completed_repeats", &T::completed_repeats)
                            .field<Usize>("target_repeats", &T::target_repeats)
                            .field("progress_pct", &T::progress_pct)
                            .build();
  return d;
}

const RecordDesc<ChainGrowthCompleted>& json_record(Tag<ChainGrowthCompleted>) {
  using T = ChainGrowthCompleted;
  static const auto d = RecordBuilder<T>("RunEvent::ChainGrowthCompleted", kKind)
                            .field("request_id", &T::request_id)
                            .field<Usize>("target_repeats", &T::target_repeats)
                            .field("elapsed_ms", &T::elapsed_ms)
                            .build();
  return d;
}

const RecordDesc<ManifestWritten>& json_record(Tag<ManifestWritten>) {
  using T = ManifestWritten;
  static const auto d =
      RecordBuilder<T>("RunEvent::ManifestWritten", kKind).field("request_id", &T::request_id).field("path", &T::path).build();
  return d;
}

const RecordDesc<PhaseCompleted>& json_record(Tag<PhaseCompleted>) {
  using T = PhaseCompleted;
  static const auto d =
      RecordBuilder<T>("RunEvent::PhaseCompleted", kKind).field("request_id", &T::request_id).field("phase", &T::phase).build();
  return d;
}

// artifacts is the request's ArtifactRequest, so a RunCompleted line repeats the artifact names
// the run was asked for.
const RecordDesc<RunCompleted>& json_record(Tag<RunCompleted>) {
  using T = RunCompleted;
  static const auto d = RecordBuilder<T>("RunEvent::RunCompleted", kKind)
                            .field("request_id", &T::request_id)
                            .field("artifacts", &T::artifacts)
                            .build();
  return d;
}

// error is an ErrorDetail, which nests its own record under the "error" key.
const RecordDesc<RunFailed>& json_record(Tag<RunFailed>) {
  using T = RunFailed;
  static const auto d =
      RecordBuilder<T>("RunEvent::RunFailed", kKind).field("request_id", &T::request_id).field("error", &T::error).build();
  return d;
}

// The ten tag values follow RunEvent's alternatives in order, from run_started to run_failed. A
// new kind needs its tag inserted at the matching position in this list.
const VariantDesc<RunEvent>& json_variant(Tag<RunEvent>) {
  static const VariantDesc<RunEvent> d{"RunEvent",
                                       "event",
                                       {"run_started", "source_loaded", "phase_started", "chain_growth_started",
                                        "chain_growth_progress", "chain_growth_completed", "manifest_written",
                                        "phase_completed", "run_completed", "run_failed"}};
  return d;
}

}  // namespace event

// Builds the line in memory first, so a writer failure cannot leave a partial line on a stream.
std::string event_line(const RunEvent& e) {
  std::string out;
  // This is only a capacity hint; longer lines grow the string as usual.
  out.reserve(128);
  Writer w(out);
  // Writes the "event" key with the active alternative's tag, then that alternative's record
  // fields, into out.
  Variant<RunEvent>::write(w, e);
  return out;
}

void write_event_line(std::FILE* out, const RunEvent& e) {
  // The newline is added to the same buffer so the line and its terminator go out in a single
  // fwrite.
  std::string line = event_line(e);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), out);
  // Flushing after every line lets a reader of the stream see each event as soon as it is written.
  std::fflush(out);
}

}  // namespace vorn_build::contract
