#pragma once
// The direct (cutoff) pair energy of the solvation-grid energy plan:
// Lennard-Jones (Lorentz-Berthelot combination) plus Coulomb
// (138.935456 kJ mol^-1 nm e^-2) between atoms closer than the cutoff,
// with per-pair exceptions and optional periodic imaging of each pair's
// separation (its nearest image).
// Energies are in kJ/mol when the scaled length unit is the nanometre.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "zodi-core/src/error.hpp"
#include "zodi-core/src/frame.hpp"
#include "zodi-core/src/neighbors/periodic_cell.hpp"

namespace zodi_engine::plans::analysis::gist {

using zodi_core::FrameChunk;
using zodi_core::ZResult;

inline constexpr double kCoulomb = 138.935456;

// One exception record: the pair (either order) and its parameters.
struct ExceptionRecord {
  uint32_t i = 0;
  uint32_t j = 0;
  double charge_product = 0.0;
  double sigma = 0.0;
  double epsilon = 0.0;
};

// Exceptions keyed by the unordered pair (min << 32 | max); the last record
// of a pair wins.
class ExceptionTable {
 public:
  ExceptionTable() = default;
  explicit ExceptionTable(std::span<const ExceptionRecord> records);
  bool empty() const { return map_.empty(); }
  const std::array<double, 3>* find(uint32_t a, uint32_t b) const;
  // In iteration order (what the device copies hold).
  const std::unordered_map<uint64_t, std::array<double, 3>>& entries() const { return map_; }

 private:
  std::unordered_map<uint64_t, std::array<double, 3>> map_;
};

// The imaging of one frame in the scaled unit (none without `periodic`).
// Mismatch "gist direct with periodic=true requires box vectors" for a frame
// without a cell; a singular triclinic cell fails as the inverse does.
using zodi_core::neighbors::FrameImage;
ZResult<FrameImage> pbc_geometry(bool periodic, std::span<const zodi_core::CellBox> cells, std::size_t frame,
                                  double length_scale);

// The energy model: per-atom parameters, exceptions, cutoff and scale.
struct PairModel {
  std::vector<double> charges;
  std::vector<double> sigmas;
  std::vector<double> epsilons;
  ExceptionTable exceptions;
  double cutoff = 1.0;
  double length_scale = 1.0;

  // Sum over i of group_a and j of group_b (i != j) of the pair energies in
  // frame `frame`. Mismatch "gist atom index out of bounds for frame" and
  // "gist atom index out of nonbonded parameter bounds".
  ZResult<double> group_energy(const FrameChunk& chunk, std::size_t frame, std::span<const uint32_t> group_a,
                               std::span<const uint32_t> group_b, const FrameImage& geometry) const;
  // One pair, indices already checked.
  double pair_energy(const zodi_core::frame::Vec4f& pi, const zodi_core::frame::Vec4f& pj, uint32_t i, uint32_t j,
                     const FrameImage& geometry) const;
};

}  // namespace zodi_engine::plans::analysis::gist
