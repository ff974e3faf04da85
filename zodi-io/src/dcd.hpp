#pragma once
// DCD trajectories (CHARMM/NAMD): Fortran-style records (length marker,
// payload, the same marker again) of 4 or 8 bytes in either byte order.
// Coordinates are stored in Angstrom as one float32 record per axis; an
// optional unit-cell record of six float32 or float64 values precedes them.
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zodi-io/src/zodi_io.hpp"

namespace zodi_io::dcd {

using zodi_core::frame::Vec3f;
using zodi_core::frame::Vec4f;

// The cell of six unit-cell values in the lengths-first (A, B, C, alpha,
// beta, gamma) layout, angles as cosines (|x| <= 1) or degrees, or in the
// CHARMM/NAMD interleaved layout (A, gamma, B, beta, alpha, C) with three
// cosines or three angles in degrees, or the CHARMM c36 cell matrix (lower
// triangle XX, XY, YY, XZ, YZ, ZZ), recognised, as MDAnalysis does, by a
// negative value or an angle above 180. None when the values make no cell.
std::optional<CellBox> box_from_values(const double values[6], bool interleaved, float scale);

class DcdReader final : public ZodiReader {
 public:
  static ZResult<DcdReader> open(std::string_view path, float length_scale = 1.0f);

  DcdReader(DcdReader&& other) noexcept;
  DcdReader& operator=(DcdReader&& other) noexcept;
  DcdReader(const DcdReader&) = delete;
  DcdReader& operator=(const DcdReader&) = delete;
  ~DcdReader() override;

  size_t n_atoms() const override { return n_atoms_; }
  // The header's frame count (when the header says "CORD" and gives a count
  // above 0), lowered to the number of whole frames the file can hold.
  std::optional<size_t> n_frames_hint() const override { return header_frames_; }
  ZResult<size_t> read_chunk(size_t max_frames, FrameChunkBuilder& out) override;
  ZResult<size_t> skip_frames(size_t n) override;
  ZResult<size_t> read_chunk_selected(size_t max_frames, std::span<const uint32_t> selection,
                                      FrameChunkBuilder& out) override;

  ZResult<size_t> read_chunk_into_coords3(size_t max_frames, std::span<float> out);
  ZResult<size_t> read_chunk_into_coords3_selected(size_t max_frames, std::span<const uint32_t> selection,
                                                   std::span<float> out);
  ZStatus reset();

  bool swap_bytes() const { return swap_bytes_; }
  int marker_size() const { return marker_size_; }

 private:
  DcdReader() = default;
  enum class Walk { Decode, DecodeWithCell, Skip };
  // One frame; false at the end of the file. With DecodeWithCell, *cell gets
  // the frame's cell (None when it has no usable cell record).
  ZResult<bool> next_frame(Walk mode, CellBox* cell);
  ZResult<std::optional<uint64_t>> read_marker_opt();
  ZResult<uint64_t> read_marker();
  ZStatus read_exact(void* dst, size_t n);
  ZStatus skip_record_with_len(uint64_t len);
  ZStatus read_axis_payload_into_buffer(uint64_t len, std::vector<float>& dst);
  ZResult<CellBox> read_unitcell_with_len(uint64_t len);
  ZStatus ensure_arrays();
  void deliver(std::span<Vec4f> slot, const size_t* idx, size_t count);

  std::FILE* fp_ = nullptr;
  std::optional<size_t> header_frames_;
  std::vector<unsigned char> record_bytes_;
  std::vector<float> xs_, ys_, zs_;
  SelectionCache selection_;
  int marker_size_ = 4;
  size_t n_atoms_ = 0;
  uint64_t data_start_ = 0;
  float length_scale_ = 1.0f;
  bool swap_bytes_ = false;
  bool interleaved_cell_ = false;
  // CHARMM header with the unit-cell flag: every frame starts with a cell
  // record, even when its length equals a coordinate record's.
  bool cell_flag_ = false;
};

class DcdWriter {
 public:
  static ZResult<DcdWriter> create(std::string_view path, size_t n_atoms, size_t n_frames);

  DcdWriter(DcdWriter&& other) noexcept;
  DcdWriter& operator=(DcdWriter&& other) noexcept;
  DcdWriter(const DcdWriter&) = delete;
  DcdWriter& operator=(const DcdWriter&) = delete;
  // Writes out what is buffered and sets the header's frame count to the
  // frames written (errors ignored).
  ~DcdWriter();

  ZStatus write_frame(std::span<const Vec3f> coords, const CellBox& cell);
  // Writes out the buffer and sets the header's frame count to the frames written.
  ZStatus flush();
  size_t n_atoms() const { return n_atoms_; }
  size_t frames_written() const { return frames_written_; }

 private:
  DcdWriter() = default;
  ZStatus write_record(const void* payload, uint64_t len);
  ZStatus patch_frame_count();

  std::FILE* fp_ = nullptr;
  size_t n_atoms_ = 0;
  size_t frames_written_ = 0;
  std::vector<float> axis_;
};

}  // namespace zodi_io::dcd
