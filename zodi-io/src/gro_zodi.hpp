#pragma once
// Trajectories stored as a sequence of GRO text frames (title line, atom-count
// line, one line per atom, box line), in nanometres and nanometres per
// picosecond. Also the buffered line reader and word splitting shared by the
// text trajectory formats (GRO, GROMOS96, multi-model PDB).
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zodi-io/src/zodi_io.hpp"

namespace zodi_io::gro_zodi {

using zodi_core::frame::Vec3f;
using zodi_core::frame::Vec4f;

// Lines of a text file through an 8,192-byte buffer. A line ends at a line
// feed (not included); the last line needs none. Lines that are not valid
// UTF-8 fail with an I/O error.
class LineReader {
 public:
  static ZResult<LineReader> open(std::string_view path);
  LineReader() = default;
  LineReader(LineReader&& other) noexcept;
  LineReader& operator=(LineReader&& other) noexcept;
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;
  ~LineReader();

  // The next line (valid until the next call), or none at the end of the file.
  ZResult<std::optional<std::string_view>> next();
  // Bytes not yet read (a bound for reservations sized by file content).
  uint64_t remaining() const;
  bool is_open() const { return fp_ != nullptr; }

 private:
  std::FILE* fp_ = nullptr;
  char* buf_ = nullptr;
  size_t cap_ = 0;
  uint64_t pos_ = 0;
  uint64_t size_ = 0;
};

// Words of a line separated by Unicode white space: `next` gives them in
// order without allocating.
class Words {
 public:
  explicit Words(std::string_view s) : s_(s) {}
  bool next(std::string_view& word);

 private:
  std::string_view s_;
  size_t i_ = 0;
};

// The line without every trailing carriage return and line feed.
std::string_view strip_line_end(std::string_view line);
// Time after the first "t=" of a title: the next word when it is a number.
std::optional<float> title_time_ps(std::string_view title);

struct GroZodiFrame {
  std::vector<Vec3f> coordinates;                // Angstrom
  std::optional<std::vector<Vec3f>> velocities;  // Angstrom/ps
  std::optional<float> time;                     // ps
  CellBox cell;
};

// Position, whether velocities were present, velocity (all in file units x 10).
struct GroAtomValues {
  Vec3f position;
  bool has_velocity = false;
  Vec3f velocity;
};

ZResult<GroAtomValues> parse_gro_atom_line(std::string_view line);
ZResult<CellBox> parse_gro_box_line(std::string_view line);
std::optional<float> parse_gro_time_ps(std::string_view title);
ZResult<std::optional<std::string_view>> read_optional_line(LineReader& reader);
// Parses the next frame into `frame` (its storage reused); false at the end.
ZResult<bool> parse_next_gro_frame(LineReader& reader, GroZodiFrame& frame);
// The box line (no newline) for a cell, values in nanometres.
std::string gro_box_line(const CellBox& cell);

class GroZodiReader final : public ZodiReader {
 public:
  static ZResult<GroZodiReader> open(std::string_view path);

  size_t n_atoms() const override { return n_atoms_; }
  std::optional<size_t> n_frames_hint() const override { return std::nullopt; }
  ZResult<size_t> read_chunk(size_t max_frames, FrameChunkBuilder& out) override;
  // Opens the file again and starts over at its first frame; on failure the
  // reader keeps its previous state.
  ZStatus reset();

 private:
  GroZodiReader() = default;
  std::string path_;
  LineReader reader_;
  GroZodiFrame frame_;
  bool pending_ = false;  // frame_ holds the first frame, not yet delivered
  size_t n_atoms_ = 0;
};

class GroZodiWriter {
 public:
  static ZResult<GroZodiWriter> create(std::string_view path, size_t n_atoms);
  GroZodiWriter(GroZodiWriter&& other) noexcept;
  GroZodiWriter& operator=(GroZodiWriter&& other) noexcept;
  GroZodiWriter(const GroZodiWriter&) = delete;
  GroZodiWriter& operator=(const GroZodiWriter&) = delete;
  ~GroZodiWriter();

  ZStatus write_frame(std::span<const Vec3f> coords, const CellBox& cell, size_t step, std::optional<float> time_ps,
                      std::optional<std::span<const Vec3f>> velocities);
  ZStatus flush();

 private:
  GroZodiWriter() = default;
  std::FILE* fp_ = nullptr;
  size_t n_atoms_ = 0;
  std::string text_;
};

}  // namespace zodi_io::gro_zodi
