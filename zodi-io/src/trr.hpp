#pragma once
// GROMACS TRR trajectories: full-precision frames with an optional box,
// coordinates, velocities and forces, a step, a time and a lambda value
// (nanometres and picoseconds in the file; forces are never converted).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "xdrfile/src/xdrfile.hpp"
#include "zodi-io/src/xtc.hpp"
#include "zodi-io/src/zodi_io.hpp"

namespace zodi_io::trr {

using zodi_core::frame::Vec3f;
using zodi_core::frame::Vec4f;
using zodi_io::xtc::XdrTask;

// One frame as the collection routines return it.
struct TrrFrameData {
  std::vector<Vec4f> coords;                     // Angstrom, w = 1
  std::optional<std::vector<Vec3f>> velocities;  // Angstrom/ps, when requested
  std::optional<std::vector<Vec3f>> forces;      // file units, when requested
  std::optional<float> time;                     // ps, when requested
  std::optional<float> lambda;                   // when requested
  CellBox cell;                                  // None when the box was not requested
};

// ZodiError::Parse "trr error: {}" with the library failure text.
ZodiError map_trr_code(int status, XdrTask task);
// Invalid "TRR path is not valid UTF-8" / "TRR path contains interior NUL".
ZResult<std::string> path_to_cstring(std::string_view path);

class TrrReader final : public ZodiReader {
 public:
  static ZResult<TrrReader> open(std::string_view path);

  TrrReader(TrrReader&& other) noexcept;
  TrrReader& operator=(TrrReader&& other) noexcept;
  TrrReader(const TrrReader&) = delete;
  TrrReader& operator=(const TrrReader&) = delete;
  ~TrrReader() override;

  size_t n_atoms() const override { return n_atoms_; }
  std::optional<size_t> n_frames_hint() const override { return n_frames_hint_; }
  ZResult<size_t> read_chunk(size_t max_frames, FrameChunkBuilder& out) override;
  ZResult<size_t> skip_frames(size_t n) override;

  // Frames begin, begin + step, ... below end, counted from the current
  // position, with their indices.
  ZResult<std::pair<std::vector<TrrFrameData>, std::vector<size_t>>> collect_strided_frames(
      size_t begin, size_t end, size_t step, bool include_box, bool include_time, bool include_velocities,
      bool include_forces, bool include_lambda);
  // The requested frames in request order (repeats copied; beyond the end dropped).
  ZResult<std::vector<TrrFrameData>> collect_selected_frames(std::span<const size_t> frame_indices, bool include_box,
                                                             bool include_time, bool include_velocities,
                                                             bool include_forces, bool include_lambda);
  ZStatus reset();

  // The next frame, or none at the end of the file.
  ZResult<std::optional<TrrFrameData>> read_next_frame(bool include_box, bool include_time, bool include_velocities,
                                                       bool include_forces, bool include_lambda);

 private:
  TrrReader() = default;
  // Reads into the buffers; false at the end of the file.
  ZResult<bool> read_raw(bool velocities, bool forces);
  // One frame consumed without its velocity and force blocks; false at the end.
  ZResult<bool> skip_one();

  XDRFILE* handle_ = nullptr;
  size_t n_atoms_ = 0;
  std::optional<size_t> n_frames_hint_;
  uint64_t next_frame_ = 0;  // index in the file of the next frame read
  int step_ = 0;
  float time_ = 0.0f;
  float lambda_ = 0.0f;
  xdr_matrix box_{};
  std::vector<Vec3f> x_, v_, f_;  // as stored (nm, nm/ps, file units)
  std::vector<Vec3f> v_scaled_;   // Angstrom/ps, for the builder
};

class TrrWriter {
 public:
  static ZResult<TrrWriter> create(std::string_view path, size_t n_atoms);

  TrrWriter(TrrWriter&& other) noexcept;
  TrrWriter& operator=(TrrWriter&& other) noexcept;
  TrrWriter(const TrrWriter&) = delete;
  TrrWriter& operator=(const TrrWriter&) = delete;
  ~TrrWriter();

  ZStatus write_frame(std::span<const Vec3f> coords, const CellBox& cell, uint64_t step,
                      std::optional<float> time_ps, std::optional<float> lambda,
                      std::optional<std::span<const Vec3f>> velocities, std::optional<std::span<const Vec3f>> forces);
  ZStatus flush();
  size_t n_atoms() const { return n_atoms_; }

 private:
  TrrWriter() = default;
  XDRFILE* handle_ = nullptr;
  size_t n_atoms_ = 0;
  std::vector<Vec3f> x_, v_;  // nm, nm/ps
};

}  // namespace zodi_io::trr
