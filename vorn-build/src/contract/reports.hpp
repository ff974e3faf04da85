#pragma once
// Reports of one build: time per phase, the outcome of a relaxation and the
// overlap state of the final coordinates. Written only (inside the run
// summary, the preflight summary and the build manifest's summary).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/src/json.hpp"

namespace vorn_build::contract {

// Whole milliseconds per phase; every addition saturates at the largest
// unsigned 64-bit value.
struct BuildPhaseTimingsMs {
  std::uint64_t compile_plan = 0;
  std::uint64_t resolve_junctions = 0;
  std::uint64_t prepare_graph_specs = 0;
  std::uint64_t build_graph = 0;
  std::uint64_t solver_cleanup = 0;
  std::uint64_t user_relax = 0;
  std::uint64_t artifact_write = 0;
  bool operator==(const BuildPhaseTimingsMs&) const = default;
};

// a + b, or the largest unsigned 64-bit value when the sum would exceed it.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);
// Adds `ms` to one phase slot with saturation.
void add_phase_time(std::uint64_t& slot, std::uint64_t ms);

struct RelaxReport {
  std::string mode;
  std::size_t steps_requested = 0;
  std::size_t steps_executed = 0;
  float initial_max_clash = 0.0f;
  float final_max_clash = 0.0f;
  float rms_displacement = 0.0f;
  std::size_t initial_overlap_pairs = 0;
  std::size_t final_overlap_pairs = 0;
  std::optional<std::size_t> movable_atom_count;       // left out when absent
  float max_atom_displacement_angstrom = 0.0f;
  std::optional<std::string> fallback_mode;             // the five fallback keys:
  std::optional<std::size_t> fallback_steps_requested;  // present together or not at all,
  std::optional<std::size_t> fallback_steps_executed;   // left out when absent
  std::optional<float> pre_fallback_max_clash;
  std::optional<std::size_t> pre_fallback_overlap_pairs;
  std::optional<std::string> raw_coordinates;  // always written, null when absent
  bool operator==(const RelaxReport&) const = default;
};

// One report for a graph-spring pass followed by a targeted-steric fallback
// pass: mode and initial values of the first pass, step counts summed with
// saturation, final values of the fallback, the first pass's final values as
// the pre-fallback ones, the fallback's own counts, the fallback's movable
// atom count when it has one; the two displacement measures are those between
// the coordinates before the first pass and after the fallback.
RelaxReport combine_with_fallback(const RelaxReport& first, const RelaxReport& fallback, float rms_displacement,
                                  float max_atom_displacement_angstrom);

// The overlap measure of overlap.hpp: pairs within three bonds left out.
inline constexpr std::string_view kOverlapMetric = "vdw_overlap_pairs_excluding_1_2_1_3_and_1_4";

struct OverlapStatusSummary {
  std::string status = "not_evaluated";  // "clear", "remaining" or "not_evaluated"
  bool may_report_no_overlaps = false;
  std::string metric = std::string(kOverlapMetric);
  std::optional<std::string> report_source;  // left out when absent
  std::optional<std::size_t> overlap_pairs;   // left out when absent
  std::optional<float> max_overlap_angstrom;  // left out when absent
  bool operator==(const OverlapStatusSummary&) const = default;
};

// Overlap counts measured directly on final coordinates.
struct MeasuredOverlap {
  std::size_t overlap_pairs = 0;
  float max_overlap_angstrom = 0.0f;
};

// The overlap state from the reports of one build, first rule that applies:
// the requested relaxation's report ("relax"), the solver cleanup's report
// ("solver_cleanup"), a direct measurement of the final coordinates
// ("final_structure"), else "not_evaluated".
OverlapStatusSummary overlap_status_summary(const std::optional<RelaxReport>& relax,
                                            const std::optional<RelaxReport>& solver_cleanup,
                                            const std::optional<MeasuredOverlap>& final_structure);

const vorn_json::RecordDesc<BuildPhaseTimingsMs>& json_record(vorn_json::Tag<BuildPhaseTimingsMs>);
const vorn_json::RecordDesc<RelaxReport>& json_record(vorn_json::Tag<RelaxReport>);
const vorn_json::RecordDesc<OverlapStatusSummary>& json_record(vorn_json::Tag<OverlapStatusSummary>);

}  // namespace vorn_build::contract
