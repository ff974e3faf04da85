#pragma once
// Multi-model PDB and PDBQT files read as trajectories: the models (MODEL ...
// ENDMDL blocks, or the whole file when it has none) are the frames. Only the
// coordinates of ATOM/HETATM lines and the cell of CRYST1 lines are taken.
// The whole file is parsed when the reader is opened.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zodi-io/src/zodi_io.hpp"

namespace zodi_io::pdb_zodi {

using zodi_core::frame::Vec3f;
using zodi_core::frame::Vec4f;

// Bytes [start, end) of the line, trimmed; empty when the range runs past the
// end of the line or does not fall on character boundaries.
std::string_view slice_trim_opt(std::string_view line, size_t start, size_t end);
// Parse "invalid {name} coordinate: {text}" on failure.
ZResult<float> parse_float(std::string_view text, std::string_view name);
// The cell of a CRYST1 record (zodi_core::pdb_gro::read_cryst1): CellBox::None
// for absent lengths, an all-zero record or the 1 A placeholder. Errors
// (Parse): "invalid CRYST1 {a..gamma} coordinate: {text}", "invalid CRYST1
// box: gamma angle produces singular cell", "invalid CRYST1 box: negative
// triclinic z component".
ZResult<CellBox> parse_cryst1_box(std::string_view line);

class PdbZodiReader final : public ZodiReader {
 public:
  static ZResult<PdbZodiReader> open(std::string_view path);

  size_t n_atoms() const override { return n_atoms_; }
  std::optional<size_t> n_frames_hint() const override { return cells_.size(); }
  ZResult<size_t> read_chunk(size_t max_frames, FrameChunkBuilder& out) override;
  ZResult<size_t> skip_frames(size_t n) override;
  ZResult<size_t> read_chunk_selected(size_t max_frames, std::span<const uint32_t> selection,
                                      FrameChunkBuilder& out) override;
  // Back to the first frame; never fails.
  ZStatus reset() {
    cursor_ = 0;
    return {};
  }
  size_t n_frames() const { return cells_.size(); }

 private:
  PdbZodiReader() = default;
  std::vector<Vec3f> coords_;  // frame-major, n_atoms per frame
  std::vector<CellBox> cells_;
  size_t cursor_ = 0;
  size_t n_atoms_ = 0;
};

}  // namespace zodi_io::pdb_zodi
