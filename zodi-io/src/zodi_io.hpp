#pragma once
// The trajectory reader interface. Every trajectory reader (XTC, TRR, DCD,
// multi-model PDB, GRO, GROMOS96, checkpoint, H5MD, TNG, and the in-memory and
// collected-frame readers) implements ZodiReader and delivers frames strictly
// forward, in blocks, into a FrameChunkBuilder.
//
// A reader implements n_atoms, n_frames_hint and read_chunk; skip_frames and
// read_chunk_selected have default behaviour built on read_chunk, which a
// reader may replace with its own (and still reach through default_*).
//
// Also here: the topology-reader concept (read_system -> System).
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zodi-core/src/error.hpp"
#include "zodi-core/src/frame.hpp"
#include "zodi-core/src/system.hpp"

namespace zodi_io {

using zodi_core::CellBox;
using zodi_core::FrameChunk;
using zodi_core::FrameChunkBuilder;
using zodi_core::System;
using zodi_core::ZodiError;
using zodi_core::ZResult;
using zodi_core::ZStatus;

class ZodiReader {
 public:
  virtual ~ZodiReader() = default;

  // Atoms per frame, fixed when the reader was opened.
  virtual size_t n_atoms() const = 0;

  // The frame count when known without reading frames; nullopt otherwise.
  virtual std::optional<size_t> n_frames_hint() const = 0;

  // Resets `out` (out.reset(n_atoms(), max_frames)) and delivers up to
  // max_frames frames from the current position, advancing past them.
  // Returns the number delivered; 0 means the trajectory is exhausted.
  virtual ZResult<size_t> read_chunk(size_t max_frames, FrameChunkBuilder& out) = 0;

  // Advances past up to n frames without delivering them (fewer only at the
  // end). Default: default_skip_frames.
  virtual ZResult<size_t> skip_frames(size_t n) { return default_skip_frames(n); }

  // Like read_chunk, but each delivered frame holds only the atoms of
  // `selection`, in its order (repeats delivered twice); `out` ends up with
  // selection.size() atoms per frame. Default: default_read_chunk_selected.
  virtual ZResult<size_t> read_chunk_selected(size_t max_frames, std::span<const uint32_t> selection,
                                              FrameChunkBuilder& out) {
    return default_read_chunk_selected(max_frames, selection, out);
  }

  // The shared default behaviours (callable by readers that override the
  // virtuals but want the default in some cases).
  //
  // Skips in blocks of min(max(n, 1), 256) frames through read_chunk with a
  // private builder that collects neither cells nor times. n = 0 returns 0.
  ZResult<size_t> default_skip_frames(size_t n);
  // Validates the whole selection first (Mismatch "selection index {} out of
  // bounds for trajectory with {} atoms"; nothing read, `out` untouched),
  // reads max(max_frames, 1) frames of all atoms into a private builder with
  // `out`'s collect settings, then copies the selected atoms (with cells,
  // times, lambda and gathered velocities/forces) into `out`. At the end of
  // the trajectory `out` is reset to selection.size() atoms and 0 returned.
  ZResult<size_t> default_read_chunk_selected(size_t max_frames, std::span<const uint32_t> selection,
                                              FrameChunkBuilder& out);

 protected:
  ZodiReader() = default;
  ZodiReader(const ZodiReader&) = default;
  ZodiReader(ZodiReader&&) noexcept = default;
  ZodiReader& operator=(const ZodiReader&) = default;
  ZodiReader& operator=(ZodiReader&&) noexcept = default;

 private:
  // Storage reused by the defaults across calls (a private builder and the
  // gather lists), so steady reads through them allocate nothing per chunk.
  FrameChunkBuilder scratch_;
  std::vector<zodi_core::frame::Vec3f> gather_v_;
  std::vector<zodi_core::frame::Vec3f> gather_f_;
};

// Mismatch "selection index {} out of bounds for trajectory with {} atoms"
// for the first index >= n_atoms; success otherwise. Readers with their own
// read_chunk_selected use it for the same check.
ZStatus check_selection(std::span<const uint32_t> selection, size_t n_atoms);

// The counts a trajectory writer checks each frame against its own atom
// count n_atoms: Mismatch "frame atom count {} does not match writer atom
// count {}" for the coordinates, then the same with "velocity" and "force"
// for velocities and forces when given.
ZStatus check_writer_counts(size_t n_atoms, std::span<const zodi_core::frame::Vec3f> coords,
                            std::optional<std::span<const zodi_core::frame::Vec3f>> velocities = std::nullopt,
                            std::optional<std::span<const zodi_core::frame::Vec3f>> forces = std::nullopt);

// The selection a reader with its own read_chunk_selected was last asked for,
// kept as indices, so that reading on with the same selection checks it once.
struct SelectionCache {
  // Holds `selection` after check_selection passes; nothing to do when it is
  // the selection already held.
  ZStatus update(std::span<const uint32_t> selection, size_t n_atoms);

  std::vector<uint32_t> key;
  std::vector<size_t> indices;
};

// A reader that turns one structure file into a System. Used by static
// dispatch only (PdbReader, PdbqtReader, GroReader).
template <class R>
concept TopologyReader = requires(const R& r) {
  { r.read_system() } -> std::same_as<ZResult<System>>;
};

}  // namespace zodi_io
