#pragma once
// The packing run: set-up and templates, initial placement (fixed molecules
// at their poses, the others by a constrained random search, largest
// first), the outer optimisation loop (per-structure constraint fits, then
// per-structure and joint overlap minimisation with shrinking radii and
// movebad passes), the optional relaxation, restart files and the packed
// system. Reaching the precision is not required: the result says how the
// run ended.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vorn-pack/src/config.hpp"
#include "vorn-pack/src/error.hpp"
#include "vorn-pack/src/pack_ops.hpp"
#include "vorn-pack/src/spatial_hash.hpp"
#include "vorn-structure/src/model.hpp"
#include "zodi-core/src/pbc.hpp"

namespace vorn_pack::pack {

using pack_ops::Vec3;
using vorn_structure::model::PackOutput;

// Wall-clock time of the phases of one run (filled when VORN_PACK_PROFILE is set).
struct PackProfile {
  std::chrono::nanoseconds templates{0};
  std::chrono::nanoseconds place_core{0};
  std::chrono::nanoseconds movebad{0};
  std::chrono::nanoseconds gencan{0};
  std::chrono::nanoseconds relax{0};

  // "vorn-pack profile (s): total=... templates=... place_core=... movebad=... gencan=... relax=...\n"
  std::string line() const;
  // Prints the line on standard error.
  void report() const;
};

// Atom pairs of different molecules closer than a tolerance (minimum image
// under a periodic box), and under a periodic box pairs of one molecule
// whose nearest image is another than their direct difference (a molecule
// against its own image).
struct OverlapCheck {
  std::uint64_t close_pairs = 0;
  std::optional<float> min_distance;  // the smallest such distance; none when there is no such pair
};

// How a run ended.
struct PackSummary {
  bool converged = false;  // overlap and constraint measures within the precision
  float precision = 0.01f;
  float f = 0.0f;           // penalty of the final state (true radii, every molecule)
  float overlap = 0.0f;     // deepest remaining overlap (radius sum minus distance)
  float constraint = 0.0f;  // largest remaining constraint penalty of an atom
  float tolerance = 2.0f;   // the distance the overlap check measures against
  OverlapCheck check;
};

struct PackRun {
  PackOutput output;
  PackSummary summary;
};

// Where a packing that did not converge stopped: "deepest overlap ... A,
// largest constraint violation ..., n atom pairs of different molecules or
// of a molecule and its image closer than ... A (closest ... A)".
std::string not_converged_figures(const PackSummary& s);
// The note a packed system that did not converge carries into its file:
// "packing not converged to the precision p: " and the figures.
std::string not_converged_note(const PackSummary& s);

// Normalises the configuration and packs; with `check` set, a result with
// close pairs fails with "check failed: overlaps detected". The output of a
// run that did not converge carries `not_converged_note` as its note.
PResult<PackOutput> run(const config::PackConfig& config);
PResult<PackOutput> run_with_stream(const config::PackConfig& config, bool stream);
// The same, with the summary of how the run ended.
PResult<PackRun> run_with_summary(const config::PackConfig& config, bool stream);
// The packing proper on a normalised configuration.
PResult<PackRun> run_once(const config::PackConfig& config, std::uint64_t seed, bool stream);

// The periodic box of a normalised configuration (none when it is not periodic).
PResult<std::optional<zodi_core::pbc::PbcBox>> periodic_box(const config::PackConfig& config);

// Pairs of atoms of different molecules (mol_id) closer than `tolerance`, and
// with a periodic box those of one molecule closer through an image of it.
OverlapCheck check_overlaps(std::span<const vorn_structure::model::AtomRecord> atoms, float tolerance,
                            const std::optional<zodi_core::pbc::PbcBox>& pbc);

// Writes the configuration-level and per-structure restart files.
PStatus write_restart_outputs(const config::PackConfig& config, std::span<const pack_ops::Pose> poses,
                              std::size_t n_molecules, std::span<const std::size_t> mol_structure);

// Empties the grid and files position i under index i.
void rebuild_hash_from_positions(spatial_hash::AtomGrid& grid, std::span<const Vec3> positions);

}  // namespace vorn_pack::pack
