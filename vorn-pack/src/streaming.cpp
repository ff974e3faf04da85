/*
 * Turns the packer's progress records into JSON objects and writes them through the stream
 * emitter. Each *_event function builds one object field by field. Absent optionals become JSON
 * null. Derived fields such as progress_pct and eta_ms come from the arithmetic helpers defined
 * here. Each emit_* wrapper checks the emitter's switch before building anything, so a disabled
 * stream costs only that test. The helpers saturate instead of wrapping and return 0 for inputs
 * they cannot use.
 */
#include "vorn-pack/src/streaming.hpp"

#include <limits>

namespace vorn_pack::streaming {

namespace {

using vorn_json::Value;

// An absent optional becomes an explicit JSON null, so the key is still written rather than left
// out of the object.
template <class T>
Value opt(const std::optional<T>& v) {
  return v ? Value(*v) : Value(nullptr);
}

// A three-component point is written as a JSON array of its numbers in x, y, z order.
Value point(const std::array<float, 3>& p) { return Value(vorn_json::Array{Value(p[0]), Value(p[1]), Value(p[2])}); }

}  // namespace

const char* phase_name(PackPhase p) noexcept {
  switch (p) {
    case PackPhase::TemplateLoad: return "template_load";
    case PackPhase::CorePlacement: return "core_placement";
    case PackPhase::Movebad: return "movebad";
    case PackPhase::Gencan: return "gencan";
    case PackPhase::Relax: return "relax";
  }
  // Reached only for a value outside the five named enumerators, such as one cast from a raw
  // integer; the phase key then holds an empty string.
  return "";
}

double progress_pct(std::uint64_t done, std::uint64_t total) noexcept {
  if (total == 0) return 0.0;
  return static_cast<double>(done) / static_cast<double>(total) * 100.0;
}

// Projects the whole call's time as elapsed * max_iterations / iteration and returns what is left.
// Example: 250 ms at iteration 10 of 40 gives 250 * 40 / 10 = 1000 ms in all, so 750 ms remain. At
// iteration 0, or with no time elapsed, there is nothing to extrapolate from, so 0.
std::uint64_t eta_ms(std::uint64_t iteration, std::uint64_t max_iterations, std::uint64_t elapsed) noexcept {
  if (iteration == 0 || elapsed == 0) return 0;
  // elapsed * max / iteration; the product saturates instead of wrapping.
  std::uint64_t product = 0;
  // On overflow the product is pinned to the largest value, so the estimate becomes very large
  // instead of wrapping to a small number.
  if (__builtin_mul_overflow(elapsed, max_iterations, &product)) product = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t total = product / iteration;
  // When the projection does not exceed the time already spent (iteration past max_iterations, or
  // max_iterations 0), the result is 0 rather than an unsigned underflow.
  return total > elapsed ? total - elapsed : 0;
}

std::uint64_t elapsed_ms(std::chrono::nanoseconds d) noexcept {
  const auto ns = d.count();
  if (ns <= 0) return 0;
  // Seconds and the sub-second remainder are split before scaling, so the nanosecond count is
  // never multiplied. The remainder truncates to whole milliseconds: 1 999 999 999 ns gives 1 s
  // and 999 ms, so 1999.
  const std::uint64_t secs = static_cast<std::uint64_t>(ns / 1000000000);
  const std::uint64_t sub = static_cast<std::uint64_t>(ns % 1000000000) / 1000000;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Written as secs > (max - sub) / 1000 so that the test itself cannot overflow; when it holds,
  // the result saturates.
  if (secs > (kMax - sub) / 1000) return kMax;
  return secs * 1000 + sub;
}

Value pack_started_event(const PackStarted& e) {
  Value v = Value::object();
  v["event"] = "pack_started";
  v["total_molecules"] = e.total_molecules;
  v["box_size"] = point(e.box_size);
  v["box_origin"] = point(e.box_origin);
  v["output_path"] = opt(e.output_path);
  return v;
}

Value phase_started_event(const PhaseStarted& e) {
  Value v = Value::object();
  v["event"] = "phase_started";
  v["phase"] = phase_name(e.phase);
  v["total_molecules"] = opt(e.total_molecules);
  v["max_iterations"] = opt(e.max_iterations);
  return v;
}

Value phase_complete_event(const PhaseComplete& e) {
  Value v = Value::object();
  v["event"] = "phase_complete";
  v["phase"] = phase_name(e.phase);
  v["elapsed_ms"] = e.elapsed_ms;
  v["iterations"] = opt(e.iterations);
  v["final_obj_value"] = opt(e.final_obj_value);
  return v;
}

Value molecule_placed_event(const MoleculePlaced& e) {
  Value v = Value::object();
  v["event"] = "molecule_placed";
  v["molecule_index"] = e.molecule_index;
  v["total_molecules"] = e.total_molecules;
  v["molecule_name"] = e.molecule_name;
  v["successful"] = e.successful;
  // The index counts from 1, so placing the last of 8 molecules reports 8 / 8 = 100%.
  v["progress_pct"] = progress_pct(e.molecule_index, e.total_molecules);
  return v;
}

Value gencan_iteration_event(const GencanIteration& e) {
  Value v = Value::object();
  v["event"] = "gencan_iteration";
  v["iteration"] = e.iteration;
  v["max_iterations"] = e.max_iterations;
  v["obj_value"] = e.obj_value;
  v["obj_overlap"] = e.obj_overlap;
  v["obj_constraint"] = e.obj_constraint;
  v["pg_sup"] = e.pg_sup;
  v["pg_norm"] = e.pg_norm;
  v["elapsed_ms"] = e.elapsed_ms;
  // The iteration counts from 0 within a call, so the first event reports 0% and an eta of 0.
  v["progress_pct"] = progress_pct(e.iteration, e.max_iterations);
  v["eta_ms"] = eta_ms(e.iteration, e.max_iterations, e.elapsed_ms);
  return v;
}

void emit_pack_started(const StreamEmitter& s, const PackStarted& e) {
  // Every emit_* wrapper tests enabled() first, so with the stream off no event object is ever
  // built.
  if (s.enabled()) s.ndjson.emit(pack_started_event(e));
}
void emit_phase_started(const StreamEmitter& s, const PhaseStarted& e) {
  if (s.enabled()) s.ndjson.emit(phase_started_event(e));
}
void emit_phase_complete(const StreamEmitter& s, const PhaseComplete& e) {
  if (s.enabled()) s.ndjson.emit(phase_complete_event(e));
}
void emit_molecule_placed(const StreamEmitter& s, const MoleculePlaced& e) {
  if (s.enabled()) s.ndjson.emit(molecule_placed_event(e));
}
void emit_gencan_iteration(const StreamEmitter& s, const GencanIteration& e) {
  if (s.enabled()) s.ndjson.emit(gencan_iteration_event(e));
}

}  // namespace vorn_pack::streaming
