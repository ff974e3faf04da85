/*
 * Combines relaxation reports, picks the source of the overlap summary and declares the JSON
 * records of the build reports. Phase times and step counts are summed with saturating_add, so
 * totals stop at the largest unsigned 64-bit value instead of wrapping. overlap_status_summary
 * takes the first source present among the relax report, the solver cleanup report and a direct
 * measurement.
 */
#include "vorn-build/src/contract/reports.hpp"

#include <limits>

namespace vorn_build::contract {

using namespace vorn_json;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Comparing a with max - b never forms the overflowing sum: a = max - 1 and b = 2 give max - 1 >
  // max - 2, so max comes back.
  return a > max - b ? max : a + b;
}

void add_phase_time(std::uint64_t& slot, std::uint64_t ms) { slot = saturating_add(slot, ms); }

RelaxReport combine_with_fallback(const RelaxReport& first, const RelaxReport& fallback, float rms_displacement,
                                  float max_atom_displacement_angstrom) {
  RelaxReport r;
  r.mode = first.mode;
  // The totals cover both passes; each pass's own counts stay visible through the first pass's and
  // the fallback fields.
  r.steps_requested = saturating_add(first.steps_requested, fallback.steps_requested);
  r.steps_executed = saturating_add(first.steps_executed, fallback.steps_executed);
  r.initial_max_clash = first.initial_max_clash;
  r.final_max_clash = fallback.final_max_clash;
  r.rms_displacement = rms_displacement;
  r.initial_overlap_pairs = first.initial_overlap_pairs;
  r.final_overlap_pairs = fallback.final_overlap_pairs;
  // The test is on presence, not value: a fallback count of 0 still wins over the first pass's
  // count.
  r.movable_atom_count = fallback.movable_atom_count ? fallback.movable_atom_count : first.movable_atom_count;
  r.max_atom_displacement_angstrom = max_atom_displacement_angstrom;
  r.fallback_mode = fallback.mode;
  r.fallback_steps_requested = fallback.steps_requested;
  r.fallback_steps_executed = fallback.steps_executed;
  r.pre_fallback_max_clash = first.final_max_clash;
  r.pre_fallback_overlap_pairs = first.final_overlap_pairs;
  // The same presence rule applies here: the first pass's raw coordinates, when present, win even
  // though the fallback ran later.
  r.raw_coordinates = first.raw_coordinates ? first.raw_coordinates : fallback.raw_coordinates;
  return r;
}

OverlapStatusSummary overlap_status_summary(const std::optional<RelaxReport>& relax,
                                            const std::optional<RelaxReport>& solver_cleanup,
                                            const std::optional<MeasuredOverlap>& final_structure) {
  OverlapStatusSummary s;
  // Each source sets all five fields together; "clear" and may_report_no_overlaps both need
  // exactly zero pairs, whatever the maximum overlap.
  auto settle = [&s](const char* source, std::size_t pairs, float max_overlap) {
    s.report_source = source;
    s.overlap_pairs = pairs;
    s.max_overlap_angstrom = max_overlap;
    s.status = pairs == 0 ? "clear" : "remaining";
    s.may_report_no_overlaps = pairs == 0;
  };
  // Only the first present source is used: a relax report hides the cleanup report and the
  // measurement even when it shows more pairs. With no source, status stays "not_evaluated" and
  // the three optional fields stay empty.
  if (relax) settle("relax", relax->final_overlap_pairs, relax->final_max_clash);
  else if (solver_cleanup) settle("solver_cleanup", solver_cleanup->final_overlap_pairs, solver_cleanup->final_max_clash);
  else if (final_structure) settle("final_structure", final_structure->overlap_pairs, final_structure->max_overlap_angstrom);
  return s;
}

const RecordDesc<BuildPhaseTimingsMs>& json_record(Tag<BuildPhaseTimingsMs>) {
  using T = BuildPhaseTimingsMs;
  // No timing field is marked skippable, so every phase is written, zeros included.
  static const auto d = RecordBuilder<T>("BuildPhaseTimingsMs")
                            .field("compile_plan", &T::compile_plan)
                            .field("resolve_junctions", &T::resolve_junctions)
                            .field("prepare_graph_specs", &T::prepare_graph_specs)
                            .field("build_graph", &T::build_graph)
                            .field("solver_cleanup", &T::solver_cleanup)
                            .field("user_relax", &T::user_relax)
                            .field("artifact_write", &T::artifact_write)
                            .build();
  return d;
}

const RecordDesc<RelaxReport>& json_record(Tag<RelaxReport>) {
  using T = RelaxReport;
  // The key order follows this declaration, from mode to raw_coordinates, with the five fallback
  // keys placed after max_atom_displacement_angstrom.
  static const auto d = RecordBuilder<T>("RelaxReport")
                            .field("mode", &T::mode)
                            .field<Usize>("steps_requested", &T::steps_requested)
                            .field<Usize>("steps_executed", &T::steps_executed)
                            .field("initial_max_clash", &T::initial_max_clash)
                            .field("final_max_clash", &T::final_max_clash)
                            .field("rms_displacement", &T::rms_displacement)
                            .field<Usize>("initial_overlap_pairs", &T::initial_overlap_pairs)
                            .field<Usize>("final_overlap_pairs", &T::final_overlap_pairs)
                            .field<Opt<Usize>>("movable_atom_count", &T::movable_atom_count, kSkipIfAbsent)
                            .field("max_atom_displacement_angstrom", &T::max_atom_displacement_angstrom)
                            .field("fallback_mode", &T::fallback_mode, kSkipIfAbsent)
                            .field<Opt<Usize>>("fallback_steps_requested", &T::fallback_steps_requested, kSkipIfAbsent)
                            .field<Opt<Usize>>("fallback_steps_executed", &T::fallback_steps_executed, kSkipIfAbsent)
                            .field("pre_fallback_max_clash", &T::pre_fallback_max_clash, kSkipIfAbsent)
                            .field<Opt<Usize>>("pre_fallback_overlap_pairs", &T::pre_fallback_overlap_pairs, kSkipIfAbsent)
                            .field("raw_coordinates", &T::raw_coordinates)
                            .build();
  return d;
}

const RecordDesc<OverlapStatusSummary>& json_record(Tag<OverlapStatusSummary>) {
  using T = OverlapStatusSummary;
  // In summaries from overlap_status_summary, the last three keys appear only when a source was
  // found, while metric is written in every case.
  static const auto d = RecordBuilder<T>("OverlapStatusSummary")
                            .field("status", &T::status)
                            .field("may_report_no_overlaps", &T::may_report_no_overlaps)
                            .field("metric", &T::metric)
                            .field("report_source", &T::report_source, kSkipIfAbsent)
                            .field<Opt<Usize>>("overlap_pairs", &T::overlap_pairs, kSkipIfAbsent)
                            .field("max_overlap_angstrom", &T::max_overlap_angstrom, kSkipIfAbsent)
                            .build();
  return d;
}

}  // namespace vorn_build::contract
