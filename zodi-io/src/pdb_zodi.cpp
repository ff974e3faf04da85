/*
 * Reads a multi-model PDB or PDBQT file as a trajectory by loading every frame when it is opened.
 * open scans the lines and keeps the latest CRYST1 cell. It appends ATOM/HETATM coordinates to one
 * flat frame-major buffer and records one cell per frame, closing a frame at MODEL, at ENDMDL or
 * at the end of the file. Every frame must have the first frame's atom count. After that,
 * read_chunk, read_chunk_selected and skip_frames only move cursor_ over cells_, copying from
 * coords_ into the chunk builder.
 */
#include "zodi-io/src/pdb_zodi.hpp"

#include <algorithm>
#include <cmath>

#include "support/src/number_text.hpp"
#include "support/src/text.hpp"
#include "support/src/unicode.hpp"
#include "zodi-core/src/pdb_gro.hpp"
#include "zodi-io/src/gro_zodi.hpp"

namespace zodi_io::pdb_zodi {

using vorn_support::Err;

namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Byte i starts a UTF-8 character, or lies at or past the end. A continuation byte has the form
// 10xxxxxx, so for 0xA9 the mask gives 0x80 and the result is false.
bool is_boundary(std::string_view s, size_t i) {
  return i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
}

// The 17th character of the line (alternate location), when the line has one.
std::optional<std::string_view> alt_loc(std::string_view line) {
  // Fast path: when the first 17 bytes are all ASCII, byte 16 is the 17th character. Otherwise
  // characters are counted, so a multibyte alternate location is returned whole.
  bool ascii = line.size() >= 17;
  for (size_t i = 0; ascii && i < 17; ++i) ascii = static_cast<unsigned char>(line[i]) < 0x80;
  if (ascii) return line.substr(16, 1);
  if (vorn_support::unicode::char_count(line) < 17) return std::nullopt;
  const std::string_view rest = vorn_support::unicode::skip_chars(line, 16);
  return vorn_support::unicode::take_chars(rest, 1);
}

}  // namespace

std::string_view slice_trim_opt(std::string_view line, size_t start, size_t end) {
  // Rejecting ranges that are out of bounds or off a character boundary yields an empty view.
  // parse_float then fails on it with an empty text.
  if (end > line.size() || start > end || !is_boundary(line, start) || !is_boundary(line, end)) {
    return std::string_view();
  }
  return vorn_support::trim(line.substr(start, end - start));
}

ZResult<float> parse_float(std::string_view text, std::string_view name) {
  auto v = vorn_support::num::parse_f32(text);
  if (!v.ok()) return Err(ZodiError::Parse("invalid " + std::string(name) + " coordinate: " + std::string(text)));
  return *v;
}

ZResult<CellBox> parse_cryst1_box(std::string_view line) {
  namespace pg = zodi_core::pdb_gro;
  auto cell = pg::read_cryst1(line);
  // A CRYST1 line that parses but carries no cell yields CellBox::None.
  if (cell.ok()) return cell->value_or(CellBox::None());
  const pg::Cryst1Fault& f = cell.error();
  switch (f.kind) {
    case pg::Cryst1Fault::Kind::BadField:
      return Err(ZodiError::Parse(std::string("invalid CRYST1 ") + pg::kCryst1FieldNames[f.field] +
                                  " coordinate: " + std::string(f.text)));
    case pg::Cryst1Fault::Kind::SingularGamma:
      return Err(ZodiError::Parse("invalid CRYST1 box: gamma angle produces singular cell"));
    // NegativeZ falls through to the error after the switch.
    case pg::Cryst1Fault::Kind::NegativeZ: break;
  }
  return Err(ZodiError::Parse("invalid CRYST1 box: negative triclinic z component"));
}

ZResult<PdbZodiReader> PdbZodiReader::open(std::string_view path) {
  gro_zodi::LineReader reader = VORN_TRY(gro_zodi::LineReader::open(path));
  PdbZodiReader r;
  std::vector<size_t> counts;  // atoms per closed frame
  size_t current = 0;          // atoms in the frame being collected
  CellBox cell = CellBox::None();
  bool seen_model = false, in_model = false;
  // Closing a frame with no atoms records nothing, so back-to-back MODEL lines or empty blocks add
  // no frame. The cell stored is the latest CRYST1 seen, and it carries over to later frames until
  // another CRYST1 appears.
  auto close = [&]() {
    if (current == 0) return;
    counts.push_back(current);
    r.cells_.push_back(cell);
    current = 0;
  };
  for (;;) {
    std::optional<std::string_view> next = VORN_TRY(reader.next());
    if (!next) break;
    std::string_view line = *next;
    // Drops the carriage return of CRLF files so prefixes and columns line up.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (starts_with(line, "CRYST1")) {
      cell = VORN_TRY(parse_cryst1_box(line));
    } else if (starts_with(line, "MODEL")) {
      // MODEL also closes the atoms collected so far, so atom lines before the first MODEL become
      // a frame of their own.
      close();
      seen_model = true;
      in_model = true;
    } else if (starts_with(line, "ENDMDL")) {
      // ENDMDL is ignored until a MODEL has been seen.
      if (seen_model) {
        close();
        in_model = false;
      }
    } else if (starts_with(line, "ATOM") || starts_with(line, "HETATM")) {
      // Once any MODEL has appeared, atom lines between ENDMDL and the next MODEL are skipped.
      // Before the first MODEL, every atom line counts.
      if (seen_model && !in_model) continue;
      // Lines too short to have an alternate location are kept; only locations other than blank or
      // "A" are dropped.
      if (std::optional<std::string_view> alt = alt_loc(line); alt && *alt != " " && *alt != "A") continue;
      // Coordinates come from byte ranges [30,38), [38,46) and [46,54).
      const float x = VORN_TRY(parse_float(slice_trim_opt(line, 30, 38), "x"));
      const float y = VORN_TRY(parse_float(slice_trim_opt(line, 38, 46), "y"));
      const float z = VORN_TRY(parse_float(slice_trim_opt(line, 46, 54), "z"));
      r.coords_.push_back(Vec3f{x, y, z});
      ++current;
    }
  }
  // This final close captures the last frame of a file with no ENDMDL or no MODEL at all.
  close();
  if (counts.empty()) return Err(ZodiError::Parse("no atoms found in PDB/PDBQT"));
  r.n_atoms_ = counts[0];
  // For example, counts {3, 3, 2} fail with "frame 2 atom count mismatch in PDB/PDBQT".
  for (size_t i = 0; i < counts.size(); ++i) {
    if (counts[i] != r.n_atoms_) {
      return Err(ZodiError::Parse("frame " + std::to_string(i) + " atom count mismatch in PDB/PDBQT"));
    }
  }
  // Atoms outside every closed frame cannot remain: close() runs at the end.
  r.coords_.shrink_to_fit();
  return r;
}

ZResult<size_t> PdbZodiReader::read_chunk(size_t max_frames, FrameChunkBuilder& out) {
  // A max_frames of 0 is treated as 1.
  const size_t m = std::max<size_t>(max_frames, 1);
  out.reset(n_atoms_, m);
  size_t done = 0;
  while (done < m && cursor_ < cells_.size()) {
    std::span<Vec4f> slot = out.start_frame(cells_[cursor_], std::nullopt);
    const Vec3f* src = coords_.data() + cursor_ * n_atoms_;
    // Copying at most the slot size guards against a builder slot shorter than n_atoms_.
    const size_t k = std::min(n_atoms_, slot.size());
    for (size_t j = 0; j < k; ++j) slot[j] = Vec4f{src[j][0], src[j][1], src[j][2], 1.0f};
    VORN_TRY(out.set_no_frame_extras());
    ++cursor_;
    ++done;
  }
  return done;
}

ZResult<size_t> PdbZodiReader::skip_frames(size_t n) {
  // cursor_ never exceeds cells_.size(), so this cannot underflow. With 5 frames, cursor 3 and n =
  // 10, it skips and returns 2.
  const size_t k = std::min(n, cells_.size() - cursor_);
  cursor_ += k;
  return k;
}

ZResult<size_t> PdbZodiReader::read_chunk_selected(size_t max_frames, std::span<const uint32_t> selection,
                                                   FrameChunkBuilder& out) {
  // The selection is checked against n_atoms_ before any src[selection[i]] lookup, and the builder
  // is sized to the selection rather than to the whole frame.
  VORN_TRY(check_selection(selection, n_atoms_));
  const size_t m = std::max<size_t>(max_frames, 1);
  out.reset(selection.size(), m);
  size_t done = 0;
  while (done < m && cursor_ < cells_.size()) {
    std::span<Vec4f> slot = out.start_frame(cells_[cursor_], std::nullopt);
    const Vec3f* src = coords_.data() + cursor_ * n_atoms_;
    const size_t k = std::min(selection.size(), slot.size());
    for (size_t i = 0; i < k; ++i) {
      const Vec3f& p = src[selection[i]];
      slot[i] = Vec4f{p[0], p[1], p[2], 1.0f};
    }
    VORN_TRY(out.set_no_frame_extras());
    ++cursor_;
    ++done;
  }
  return done;
}

}  // namespace zodi_io::pdb_zodi
