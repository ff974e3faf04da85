#pragma once
// What the two solvation-grid (GIST) plans share: the grid of cubic voxels
// (x fastest: voxel (ix, iy, iz) at ix + nx (iy + ny iz)), the automatic
// grid around the solute, the per-frame solute centre, the voxel and the
// orientation bin of one water, and the choice of frames (an index list
// and a frame limit, counted from the run's first frame).
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zodi-core/src/error.hpp"
#include "zodi-core/src/frame.hpp"

namespace zodi_engine::plans::analysis::gist {

using zodi_core::FrameChunk;
using zodi_core::ZResult;
using zodi_core::ZStatus;
using Vec3d = std::array<double, 3>;
using Dims = std::array<std::size_t, 3>;

inline constexpr uint32_t kNoCell = 0xFFFFFFFFu;

// The bin of the cosine between a and b over `bins` equal cosine bins
// (cosine 1 in the last); none when |a|^2 or |b|^2 is exactly 0, or the
// cosine is not a number (a vector that is not finite).
std::optional<std::size_t> orientation_bin(const Vec3d& a, const Vec3d& b, std::size_t bins);

// The unweighted mean of the scaled positions of the listed atoms (Mismatch
// "gist solute selection index out of bounds"), or of all atoms (Mismatch
// "gist requires at least one atom" for an empty frame). An atom with a
// coordinate that is not finite is absent: the mean is that of the others
// (not a number when none is left).
ZResult<Vec3d> mean_center_indices(const FrameChunk& chunk, std::size_t frame, std::span<const uint32_t> indices,
                                   double length_scale);
ZResult<Vec3d> mean_center_all_atoms(const FrameChunk& chunk, std::size_t frame, double length_scale);
// The solute centre: of the listed atoms, or of all atoms when none are listed.
ZResult<Vec3d> solute_center(const FrameChunk& chunk, std::size_t frame, std::span<const uint32_t> solute,
                             double length_scale);

struct GistGrid {
  Vec3d origin{0.0, 0.0, 0.0};
  Dims dims{0, 0, 0};
  double spacing = 1.0;

  std::size_t voxels() const { return dims[0] * dims[1] * dims[2]; }
  // The voxel holding scaled point p, or none outside the grid (or for a
  // point that is not a number).
  std::optional<std::size_t> voxel_of(const Vec3d& p) const;
  // Whether scaled point p lies within `margin` voxels of the grid (a
  // point that is not a number does not).
  bool near(const Vec3d& p, double margin) const;
};

// One water placed on the host: its voxel gains a count (saturating) and,
// when its orientation is to be binned and both hydrogens are in the frame,
// the orientation bin of (hydrogen midpoint - oxygen, oxygen - centre) gains
// one. Returns the voxel, none outside the grid; Mismatch "gist oxygen index
// out of bounds" for an oxygen beyond the frame.
ZResult<std::optional<std::size_t>> place_water(std::span<const zodi_core::frame::Vec4f> pos, uint32_t oxygen,
                                                uint32_t h1, uint32_t h2, bool orient, const Vec3d& centre,
                                                double length_scale, const GistGrid& grid, std::size_t bins,
                                                std::vector<uint32_t>& counts, std::vector<uint32_t>& orient_counts);

// Parse "gist grid of {nx} x {ny} x {nz} voxels with {bins} orientation bins
// is too large" unless the voxel count fits in a signed 32-bit integer and
// voxels x bins in an unsigned one (what the device path can address);
// otherwise the voxel count.
ZResult<std::size_t> check_gist_grid(const Dims& dims, std::size_t bins);

// The automatic grid of a frame: the scaled extent of the solute (all atoms
// when none are listed; coordinates that are not finite passed over),
// widened by `padding` on every side, in voxels of `spacing` (at least one
// per axis).
ZResult<GistGrid> derive_auto_grid(const FrameChunk& chunk, std::size_t frame, std::span<const uint32_t> solute,
                                   double length_scale, double spacing, double padding);

// Which frames of a run are accepted: at most max_frames, and only those
// named by the (sorted, repeat-free) index list when one is set.
struct FrameChoice {
  std::optional<std::size_t> max_frames;
  std::optional<std::vector<uint64_t>> frame_indices;
  std::size_t index_cursor = 0;
  std::size_t frames_processed = 0;
  std::size_t frames_seen = 0;

  void restart() { index_cursor = frames_processed = frames_seen = 0; }
  // Frame g of the run (consumes a matching list entry).
  bool keep(uint64_t g);
  // Stores the list sorted ascending without repeats (none clears it).
  void set_indices(std::optional<std::vector<uint64_t>> list);
};

}  // namespace zodi_engine::plans::analysis::gist
