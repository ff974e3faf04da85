#pragma once
// Frame chunks: blocks of consecutive trajectory frames, and the builder that
// owns their reusable storage.
//
// The cycle, per chunk:
//   reader:   out.reset(n_atoms, max_frames);
//             for each frame: auto xyz = out.start_frame(cell, time);
//                             fill xyz[i] = {x, y, z, 1.0f};
//                             [out.set_frame_extras(vel, frc, lambda);]
//   consumer: auto chunk = VORN_TRY(builder.finish_take());
//             ... use chunk ...
//             builder.reclaim(std::move(chunk));
// After one warm-up chunk, the cycle allocates nothing: finish_take moves the
// lists out, reclaim moves them back, reset keeps their storage.
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zodi-core/src/error.hpp"
#include "zodi-core/src/pbc_utils.hpp"

namespace zodi_core::frame {

using zodi_core::CellBox;
using Vec4f = std::array<float, 4>;  // x, y, z, w
using Vec3f = std::array<float, 3>;
// Lists of these are contiguous float arrays (x, y, z, w, x, y, z, w, ...).
static_assert(sizeof(Vec4f) == 4 * sizeof(float) && sizeof(Vec3f) == 3 * sizeof(float));

// Whether an atom's three coordinates are finite: an atom that is not is
// absent from the frame.
inline bool finite_xyz(const Vec4f& p) noexcept {
  return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
}

// One block of frames. Positions are frame-major: entry frame * n_atoms + atom.
struct FrameChunk {
  std::vector<Vec4f> coords;                          // Angstrom, w = 1
  std::vector<CellBox> box;                           // one per frame, or empty
  std::optional<std::vector<float>> time_ps;          // one per frame when present
  std::optional<std::vector<Vec3f>> velocities;       // frame-major, Angstrom/ps
  std::optional<std::vector<Vec3f>> forces;           // frame-major, kJ/mol/nm
  std::optional<std::vector<float>> lambda;           // one per frame
  size_t n_atoms = 0;
  size_t n_frames = 0;

  // The n_atoms positions of frame k (k < n_frames).
  std::span<const Vec4f> frame_coords(size_t k) const {
    return std::span<const Vec4f>(coords).subspan(k * n_atoms, n_atoms);
  }
  // The cell of frame k, or CellBox::None when the chunk carries no cells.
  CellBox frame_box(size_t k) const { return k < box.size() ? box[k] : CellBox::None(); }
  // The cell of frame k as the analyses take it: CellBox::None where the
  // frame has none or its cell is absent (CellBox::is_absent).
  CellBox frame_cell(size_t k) const { return frame_box(k).or_none(); }
  // The time of frame k, when the chunk carries times.
  std::optional<float> frame_time(size_t k) const {
    if (time_ps && k < time_ps->size()) return (*time_ps)[k];
    return std::nullopt;
  }
};

class FrameChunkBuilder {
 public:
  // Consumer settings: set between construction and the first read; never
  // changed by reset, finish_take or reclaim.
  bool collect_box = true;
  bool collect_time = true;
  bool collect_velocities = false;
  bool collect_forces = false;
  bool collect_lambda = false;

  // An empty builder with no reserved room (n_atoms 0).
  FrameChunkBuilder() = default;
  // An idle builder with room reserved for a full chunk of positions, cells
  // and times (the lists collected by default); the extras get theirs from
  // the first reset after their collection is switched on.
  FrameChunkBuilder(size_t n_atoms, size_t max_frames);
  static FrameChunkBuilder make(size_t n_atoms, size_t max_frames) {
    return FrameChunkBuilder(n_atoms, max_frames);
  }

  // Sets n_atoms, empties every list (storage kept), n_frames 0, have_ flags
  // false; reserves coords for n_atoms * max_frames and each collected list
  // for a full chunk.
  void reset(size_t n_atoms, size_t max_frames);

  // Begins a frame: records its cell (when collect_box) and time (when
  // collect_time; 0.0 when none is given), extends coords by n_atoms entries
  // of zeros and returns them for the reader to fill (w included). Checks
  // nothing; may go past the max_frames of the last reset.
  std::span<Vec4f> start_frame(const CellBox& cell, std::optional<float> time);

  // Attaches the current frame's extras. Call exactly once after each
  // start_frame when any extra is collected, also for frames without extras.
  // Errors (Parse): "frame extras require an active frame in the chunk
  // builder", "frame chunk velocity buffer size mismatch", "frame chunk force
  // buffer size mismatch".
  ZStatus set_frame_extras(std::optional<std::span<const Vec3f>> velocities,
                           std::optional<std::span<const Vec3f>> forces, std::optional<float> lambda);

  // Declares that the current frame has no extras: what readers of formats
  // without velocities, forces or lambda call after each start_frame, so a
  // consumer that asks for them gets none (absent lists) rather than a
  // size mismatch.
  ZStatus set_no_frame_extras() { return set_frame_extras(std::nullopt, std::nullopt, std::nullopt); }

  // Checks the lists and moves them out as a chunk; see the presence rules on
  // FrameChunk. On failure (Parse, "frame chunk ... buffer size mismatch")
  // the builder is untouched.
  ZResult<FrameChunk> finish_take();

  // Takes a consumed chunk's storage back; all lists emptied, n_frames 0.
  void reclaim(FrameChunk chunk);

  size_t n_atoms() const { return n_atoms_; }
  size_t n_frames() const { return n_frames_; }
  bool have_time() const { return have_time_; }
  bool have_velocities() const { return have_velocities_; }
  bool have_forces() const { return have_forces_; }
  bool have_lambda() const { return have_lambda_; }

  // Read-only views of the lists being built (tests and diagnostics).
  const std::vector<Vec4f>& coords() const { return coords_; }
  const std::vector<CellBox>& boxes() const { return boxes_; }
  const std::vector<float>& times() const { return time_; }
  const std::vector<Vec3f>& velocities() const { return velocities_; }
  const std::vector<Vec3f>& forces() const { return forces_; }
  const std::vector<float>& lambdas() const { return lambda_; }

 private:
  std::vector<Vec4f> coords_;
  std::vector<CellBox> boxes_;
  std::vector<float> time_;
  std::vector<Vec3f> velocities_;
  std::vector<Vec3f> forces_;
  std::vector<float> lambda_;
  size_t n_atoms_ = 0;
  size_t n_frames_ = 0;
  bool have_time_ = false;
  bool have_velocities_ = false;
  bool have_forces_ = false;
  bool have_lambda_ = false;
};

}  // namespace zodi_core::frame

namespace zodi_core {
using frame::FrameChunk;
using frame::FrameChunkBuilder;
}
