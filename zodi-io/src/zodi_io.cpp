/*
 * Shared checks and fallback reading logic for trajectory readers and writers. check_selection and
 * check_writer_counts turn bad indices and count mismatches into Mismatch errors. SelectionCache
 * keeps the last validated selection, so repeating a selection skips the check. ZodiReader's
 * default methods build skipping and selected reads on a subclass's read_chunk. They use the
 * scratch builder as a full-system buffer and return its storage after each use.
 */
#include "zodi-io/src/zodi_io.hpp"

#include <algorithm>
#include <string>

namespace zodi_io {

using zodi_core::frame::Vec3f;
using zodi_core::frame::Vec4f;

// Reports the first index that is not below n_atoms, e.g. index 10 in a 10-atom trajectory; an
// empty selection always passes.
ZStatus check_selection(std::span<const uint32_t> selection, size_t n_atoms) {
  for (uint32_t i : selection)
    if (i >= n_atoms)
      return vorn_support::Err(ZodiError::Mismatch("selection index " + std::to_string(i) +
                                                   " out of bounds for trajectory with " +
                                                   std::to_string(n_atoms) + " atoms"));
  return {};
}

ZStatus check_writer_counts(size_t n_atoms, std::span<const zodi_core::frame::Vec3f> coords,
                            std::optional<std::span<const zodi_core::frame::Vec3f>> velocities,
                            std::optional<std::span<const zodi_core::frame::Vec3f>> forces) {
  // Checks run in the order frame, velocity, force, and only the first mismatch is reported.
  // Absent velocities or forces are not checked.
  auto mismatch = [&](const char* what, size_t given) {
    return vorn_support::Err(ZodiError::Mismatch(std::string(what) + " atom count " + std::to_string(given) +
                                                 " does not match writer atom count " + std::to_string(n_atoms)));
  };
  if (coords.size() != n_atoms) return mismatch("frame", coords.size());
  if (velocities && velocities->size() != n_atoms) return mismatch("velocity", velocities->size());
  if (forces && forces->size() != n_atoms) return mismatch("force", forces->size());
  return {};
}

ZStatus SelectionCache::update(std::span<const uint32_t> selection, size_t n_atoms) {
  // A selection equal to the cached key returns at once without validation; an empty selection
  // matches an empty cache the same way.
  if (selection.size() == key.size() && std::equal(selection.begin(), selection.end(), key.begin())) return {};
  VORN_TRY(check_selection(selection, n_atoms));
  // indices and key are replaced only after validation succeeds, so a rejected selection leaves
  // the previous cache in place.
  indices.assign(selection.begin(), selection.end());
  key.assign(selection.begin(), selection.end());
  return {};
}

ZResult<size_t> ZodiReader::default_skip_frames(size_t n) {
  if (n == 0) return size_t{0};
  // Reads in batches of at most 256 frames: skipping 600 reads 256, 256, then 88, and stops early
  // if a read returns 0 at end of file.
  const size_t chunk = std::min<size_t>(std::max<size_t>(n, 1), 256);
  FrameChunkBuilder& priv = scratch_;
  // Every extra is switched off, so skipped frames carry only coordinates.
  priv.collect_box = false;
  priv.collect_time = false;
  priv.collect_velocities = false;
  priv.collect_forces = false;
  priv.collect_lambda = false;
  size_t skipped = 0;
  while (skipped < n) {
    const size_t r = VORN_TRY(read_chunk(std::min(chunk, n - skipped), priv));
    if (r == 0) break;
    skipped += r;
  }
  // Leaves the scratch builder sized for zero atoms and zero frames once skipping ends.
  priv.reset(0, 0);
  return skipped;
}

ZResult<size_t> ZodiReader::default_read_chunk_selected(size_t max_frames, std::span<const uint32_t> selection,
                                                        FrameChunkBuilder& out) {
  const size_t n = n_atoms();
  // The selection is checked against the full atom count before any frame is read.
  VORN_TRY(check_selection(selection, n));
  // At least one frame is requested, even when max_frames is 0.
  const size_t f = std::max<size_t>(max_frames, 1);
  FrameChunkBuilder& priv = scratch_;
  // The scratch builder collects the same extras the caller asked for, so they can be gathered
  // below.
  priv.collect_box = out.collect_box;
  priv.collect_time = out.collect_time;
  priv.collect_velocities = out.collect_velocities;
  priv.collect_forces = out.collect_forces;
  priv.collect_lambda = out.collect_lambda;

  const size_t r = VORN_TRY(read_chunk(f, priv));
  // At end of file out is still reset to the selection size, so the caller gets an empty chunk of
  // the right shape.
  if (r == 0) {
    out.reset(selection.size(), f);
    return size_t{0};
  }
  FrameChunk chunk = VORN_TRY(priv.finish_take());
  out.reset(selection.size(), f);

  const size_t m = selection.size();
  // The gather buffers are reused across calls and sized to the selection only when the chunk has
  // that extra.
  gather_v_.resize(chunk.velocities ? m : 0);
  gather_f_.resize(chunk.forces ? m : 0);
  // A chunk's frame count is what the private builder received; guard the
  // gathers against a reader that delivered fewer atoms than it announced.
  const size_t frames = chunk.n_frames;
  const size_t atoms = chunk.n_atoms;
  // Rows are addressed as i * atoms, with selection indices checked against n, so the chunk's atom
  // count must equal n. An empty selection skips this check.
  if (atoms != n && m != 0) {
    priv.reclaim(std::move(chunk));
    return vorn_support::Err(ZodiError::Mismatch("trajectory atom count changed while reading"));
  }
  for (size_t i = 0; i < frames; ++i) {
    const std::optional<float> time = chunk.frame_time(i);
    std::optional<float> lam;
    // Lambda is taken only when the chunk holds a value for this frame.
    if (chunk.lambda && i < chunk.lambda->size()) lam = (*chunk.lambda)[i];
    const CellBox cell = chunk.frame_box(i);
    std::span<Vec4f> slice = out.start_frame(cell, time);
    const Vec4f* src = chunk.coords.data() + i * atoms;
    for (size_t j = 0; j < m; ++j) slice[j] = src[selection[j]];
    std::optional<std::span<const Vec3f>> vel, frc;
    if (chunk.velocities) {
      const Vec3f* vs = chunk.velocities->data() + i * atoms;
      for (size_t j = 0; j < m; ++j) gather_v_[j] = vs[selection[j]];
      vel = std::span<const Vec3f>(gather_v_);
    }
    if (chunk.forces) {
      const Vec3f* fs = chunk.forces->data() + i * atoms;
      for (size_t j = 0; j < m; ++j) gather_f_[j] = fs[selection[j]];
      frc = std::span<const Vec3f>(gather_f_);
    }
    // The spans point into gather_v_ and gather_f_, which the next frame overwrites.
    auto st = out.set_frame_extras(vel, frc, lam);
    if (!st) {
      // Every exit after finish_take returns the chunk's storage to the scratch builder through
      // reclaim.
      priv.reclaim(std::move(chunk));
      return vorn_support::Err(std::move(st).error());
    }
  }
  priv.reclaim(std::move(chunk));
  return frames;
}

}  // namespace zodi_io
