#pragma once
// GROMOS96 trajectories: named blocks (TITLE, TIMESTEP, POSITION or
// POSITIONRED, VELOCITY or VELOCITYRED, BOX), each closed by "END", in
// nanometres, nanometres per picosecond and picoseconds.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zodi-io/src/gro_zodi.hpp"
#include "zodi-io/src/zodi_io.hpp"

namespace zodi_io::gromos96_zodi {

using zodi_core::frame::Vec3f;
using zodi_core::frame::Vec4f;
using zodi_io::gro_zodi::LineReader;

struct Gromos96Frame {
  std::vector<Vec3f> coords;                     // Angstrom
  std::optional<std::vector<Vec3f>> velocities;  // Angstrom/ps
  std::optional<float> time;                     // ps
  CellBox cell;
};

// x, y, z (x 10) from the last three words of a position or velocity line.
ZResult<Vec3f> parse_gromos96_triplet(std::string_view line, std::string_view block);
ZResult<CellBox> parse_gromos96_box_line(std::string_view line);
ZResult<std::optional<float>> parse_gromos96_time_ps(std::string_view line);
// The next frame into `frame` (storage reused); false at the end of the file.
// `pending_line` carries a boundary line from one frame to the next.
ZResult<bool> parse_next_gromos96_frame(LineReader& reader, std::optional<std::string>& pending_line,
                                        Gromos96Frame& frame);
// Box values in nanometres (3 or 9), none without a cell.
std::optional<std::vector<float>> gromos96_box_fields(const CellBox& cell);

class Gromos96ZodiReader final : public ZodiReader {
 public:
  static ZResult<Gromos96ZodiReader> open(std::string_view path);

  size_t n_atoms() const override { return n_atoms_; }
  std::optional<size_t> n_frames_hint() const override { return std::nullopt; }
  ZResult<size_t> read_chunk(size_t max_frames, FrameChunkBuilder& out) override;
  // Opens the file again; on failure the reader keeps its previous state.
  ZStatus reset();

 private:
  Gromos96ZodiReader() = default;
  std::string path_;
  std::optional<std::string> pending_line_;
  Gromos96Frame frame_;
  bool first_frame_ = false;  // frame_ holds the first frame, not yet delivered
  LineReader reader_;
  size_t n_atoms_ = 0;
};

class Gromos96ZodiWriter {
 public:
  static ZResult<Gromos96ZodiWriter> create(std::string_view path, size_t n_atoms);

  ZStatus write_frame(std::span<const Vec3f> coords, const CellBox& cell, size_t step,
                      std::optional<float> time_ps, std::optional<std::span<const Vec3f>> velocities);
  ZStatus flush();

 private:
  Gromos96ZodiWriter() = default;
  gro_zodi::TextFileSink sink_;
  size_t n_atoms_ = 0;
};

}  // namespace zodi_io::gromos96_zodi
