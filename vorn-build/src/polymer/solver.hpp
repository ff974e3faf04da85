#pragma once
// Rotatable-edge solver: a deterministic greedy search that turns residues
// about their junction bonds to clear quality-check failures, scoring every
// trial with the build quality check.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/src/json.hpp"
#include "vorn-build/src/polymer/qc.hpp"

namespace vorn_build::polymer {

inline constexpr std::uint64_t kSolverPasses = 3;

struct RotatableEdge {
  std::vector<std::uint64_t> moving_atoms;  // the child side of the bond
  std::string torsion_mode;
  std::optional<float> torsion_deg;
  std::uint64_t parent_atom_index = 0;  // rotation centre
  std::uint64_t child_atom_index = 0;   // with the parent atom, the rotation axis
  std::optional<std::array<float, 2>> torsion_window_deg;
  bool operator==(const RotatableEdge&) const = default;
};

struct BuildSolverReport {
  bool enabled = true;
  std::string mode = "torsion_solve";
  std::uint64_t seed = 0;
  std::uint64_t passes_requested = kSolverPasses;
  std::uint64_t passes_executed = 0;
  std::uint64_t rotatable_edge_count = 0;
  std::uint64_t candidate_evaluations = 0;
  std::uint64_t accepted_moves = 0;
  std::string termination_reason;  // "qc_passed", "no_improvement", "pass_budget_exhausted"
  float best_score = 0.0f;
  std::optional<std::string> hard_fail_reason;
  bool operator==(const BuildSolverReport&) const = default;
};

// The candidate angles of an edge in degrees: sorted ascending, values
// within 0.0001 of the previous kept one dropped.
std::vector<float> solver_candidate_angles(const RotatableEdge& edge);

// The solver's score of a structure (lower is better): bond violations
// dominate clashes, clashes dominate the closest approach under 1.2 A, and
// the mean atom radius breaks ties towards compact structures.
float solver_score(const std::vector<std::array<float, 3>>& positions, const BuildQcReport& report);

// Improves `output` in place; the seed is only recorded.
vorn_pack::PResult<BuildSolverReport> solve_rotatable_edges(PackOutput& output, const BuildQcContext& context,
                                                            const std::vector<RotatableEdge>& edges,
                                                            std::uint64_t seed);

const vorn_json::RecordDesc<BuildSolverReport>& json_record(vorn_json::Tag<BuildSolverReport>);

}  // namespace vorn_build::polymer
