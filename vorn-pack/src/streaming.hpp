#pragma once
// Progress events of a packing run: one compact JSON object per line on the
// standard error stream, keys sorted, when the run's stream switch is on.
// Each emit_* call builds nothing when the stream is off.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "json/src/value.hpp"
#include "vorn-structure/src/ndjson.hpp"

namespace vorn_pack::streaming {

enum class PackPhase : std::uint8_t { TemplateLoad = 0, CorePlacement, Movebad, Gencan, Relax };

// "template_load", "core_placement", "movebad", "gencan", "relax".
const char* phase_name(PackPhase p) noexcept;

struct StreamEmitter {
  vorn_structure::ndjson::NdjsonEmitter ndjson;
  explicit StreamEmitter(bool enabled = false) : ndjson{enabled} {}
  bool enabled() const noexcept { return ndjson.enabled; }
};

struct PackStarted {
  std::uint64_t total_molecules = 0;
  std::array<float, 3> box_size{};
  std::array<float, 3> box_origin{};
  std::optional<std::string> output_path;
};

struct PhaseStarted {
  PackPhase phase = PackPhase::TemplateLoad;
  std::optional<std::uint64_t> total_molecules;
  std::optional<std::uint64_t> max_iterations;
};

struct PhaseComplete {
  PackPhase phase = PackPhase::TemplateLoad;
  std::uint64_t elapsed_ms = 0;
  std::optional<std::uint64_t> iterations;
  std::optional<float> final_obj_value;
};

struct MoleculePlaced {
  std::uint64_t molecule_index = 0;  // 1 for the first molecule placed
  std::uint64_t total_molecules = 0;
  std::string molecule_name;
  bool successful = true;
};

struct GencanIteration {
  std::uint64_t iteration = 0;  // from 0 within one optimiser call
  std::uint64_t max_iterations = 0;
  float obj_value = 0;
  float obj_overlap = 0;
  float obj_constraint = 0;
  float pg_sup = 0;
  float pg_norm = 0;
  std::uint64_t elapsed_ms = 0;
};

// The event objects (exposed for inspection; the emit_* calls write them).
vorn_json::Value pack_started_event(const PackStarted& e);
vorn_json::Value phase_started_event(const PhaseStarted& e);
vorn_json::Value phase_complete_event(const PhaseComplete& e);
vorn_json::Value molecule_placed_event(const MoleculePlaced& e);
vorn_json::Value gencan_iteration_event(const GencanIteration& e);

void emit_pack_started(const StreamEmitter& s, const PackStarted& e);
void emit_phase_started(const StreamEmitter& s, const PhaseStarted& e);
void emit_phase_complete(const StreamEmitter& s, const PhaseComplete& e);
void emit_molecule_placed(const StreamEmitter& s, const MoleculePlaced& e);
void emit_gencan_iteration(const StreamEmitter& s, const GencanIteration& e);

// done / total * 100 in double precision; 0 when total is 0.
double progress_pct(std::uint64_t done, std::uint64_t total) noexcept;
// Estimated milliseconds left of an optimiser call.
std::uint64_t eta_ms(std::uint64_t iteration, std::uint64_t max_iterations, std::uint64_t elapsed_ms) noexcept;
// Whole milliseconds of a duration, saturating; 0 for a negative duration.
std::uint64_t elapsed_ms(std::chrono::nanoseconds d) noexcept;

}  // namespace vorn_pack::streaming
