/*
 * Reads and writes GROMOS96 text trajectories, where a frame is a run of TITLE, TIMESTEP,
 * POSITION(RED), VELOCITY(RED) and BOX blocks closed by END, converting nanometres to Angstrom and
 * back. parse_next_gromos96_frame walks the lines as a state machine over the current block and
 * learns a frame has ended only on reading the next frame's header, which it hands back in
 * pending_line, so the same pending_line must go with the same reader on the next call. The reader
 * parses the first frame at open, and the writer formats whole frames into the sink's text.
 */
#include "zodi-io/src/gromos96_zodi.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "support/src/number_text.hpp"
#include "support/src/pad.hpp"
#include "support/src/text.hpp"

namespace zodi_io::gromos96_zodi {

using vorn_support::Err;
using zodi_io::gro_zodi::append_right_fixed;
using zodi_io::gro_zodi::Words;
namespace num = vorn_support::num;
namespace pad = vorn_support::pad;

namespace {

enum class Block { None, Title, Timestep, Position, PositionRed, Velocity, VelocityRed, Box };

// Names used in parse errors; other blocks never reach the triplet parser, so they map to the
// empty text.
const char* block_name(Block b) {
  switch (b) {
    case Block::Position: return "POSITION";
    case Block::PositionRed: return "POSITIONRED";
    case Block::Velocity: return "VELOCITY";
    case Block::VelocityRed: return "VELOCITYRED";
    default: return "";
  }
}


}  // namespace

// Only the last three words are read, so leading residue and atom columns are ignored; e.g. "1 SOL
// OW 1 0.126 1.624 1.679" gives (1.26, 16.24, 16.79). Fewer than three words fail.
ZResult<Vec3f> parse_gromos96_triplet(std::string_view line, std::string_view block) {
  std::string_view last[3];
  size_t count = 0;
  Words words(line);
  std::string_view w;
  while (words.next(w)) {
    last[0] = last[1];
    last[1] = last[2];
    last[2] = w;
    ++count;
  }
  if (count < 3) {
    return Err(ZodiError::Parse("invalid Gromos96 " + std::string(block) + " line: " + std::string(line)));
  }
  Vec3f v;
  for (int k = 0; k < 3; ++k) {
    auto f = num::parse_f32(last[k]);
    if (!f.ok()) {
      return Err(ZodiError::Parse("invalid Gromos96 " + std::string(block) + " value '" + std::string(last[k]) + "'"));
    }
    v[k] = *f * 10.0f;
  }
  return v;
}

// Same 3-or-9 rule and triclinic order as the GRO box line, but no values is an error; each line
// of a BOX block replaces the previous cell.
ZResult<CellBox> parse_gromos96_box_line(std::string_view line) {
  float v[9] = {};
  size_t count = 0;
  Words words(line);
  std::string_view w;
  while (words.next(w)) {
    auto f = num::parse_f32(w);
    if (!f.ok()) return Err(ZodiError::Parse("invalid Gromos96 box value '" + std::string(w) + "'"));
    if (count < 9) v[count] = *f * 10.0f;
    ++count;
  }
  if (count == 9) return CellBox::Triclinic({v[0], v[3], v[4], v[5], v[1], v[6], v[7], v[8], v[2]});
  if (count == 3) return CellBox::Orthorhombic(v[0], v[1], v[2]);
  return Err(ZodiError::Parse("Gromos96 BOX section must contain 3 or 9 values"));
}

// The time is the last word, e.g. "  500   1.000000" gives 1.0; a line with no words gives none.
ZResult<std::optional<float>> parse_gromos96_time_ps(std::string_view line) {
  std::string_view last, w;
  bool any = false;
  Words words(line);
  while (words.next(w)) {
    last = w;
    any = true;
  }
  if (!any) return std::optional<float>();
  auto f = num::parse_f32(last);
  if (!f.ok()) return Err(ZodiError::Parse("invalid Gromos96 time '" + std::string(last) + "'"));
  return std::optional<float>(*f);
}

ZResult<bool> parse_next_gromos96_frame(LineReader& reader, std::optional<std::string>& pending_line,
                                        Gromos96Frame& frame) {
  Block block = Block::None;
  bool seen = false;
  std::optional<std::string> title;
  std::vector<Vec3f> velocities = frame.velocities ? std::move(*frame.velocities) : std::vector<Vec3f>();
  velocities.clear();
  bool has_velocities = false;
  frame.coords.clear();
  frame.time.reset();
  frame.cell = CellBox::None();
  std::string held;

  // No coordinates but a title or time is an error; nothing at all means no more frames, e.g. a
  // lone trailing BOX block ends reading quietly. A TIMESTEP time wins over a "t=" in the title.
  auto finalize = [&]() -> ZResult<bool> {
    if (frame.coords.empty()) {
      if (title || frame.time) return Err(ZodiError::Parse("Gromos96 frame missing POSITION/POSITIONRED section"));
      return false;
    }
    if (!frame.time && title) frame.time = gro_zodi::title_time_ps(*title);
    if (has_velocities && velocities.size() != frame.coords.size()) {
      return Err(ZodiError::Parse("Gromos96 velocity count " + std::to_string(velocities.size()) +
                                  " does not match coordinate count " + std::to_string(frame.coords.size())));
    }
    if (has_velocities) {
      frame.velocities = std::move(velocities);
    } else {
      frame.velocities.reset();
    }
    return true;
  };

  for (;;) {
    std::string_view line;
    // A header read by the previous call is replayed first; held owns its text so the view stays
    // valid.
    if (pending_line) {
      held = std::move(*pending_line);
      pending_line.reset();
      line = held;
    } else {
      std::optional<std::string_view> next = VORN_TRY(reader.next());
      if (!next) {
        // At end of file the frame is finished if any block header was seen, otherwise there are
        // no more frames.
        if (seen) return finalize();
        return false;
      }
      line = *next;
    }
    const std::string_view s = vorn_support::trim(gro_zodi::strip_line_end(line));
    if (s.empty()) continue;
    // Outside a block, lines other than the seven block names, including a stray END, are skipped.
    if (block == Block::None) {
      Block named = Block::None;
      if (s == "TITLE") named = Block::Title;
      else if (s == "TIMESTEP") named = Block::Timestep;
      else if (s == "POSITION") named = Block::Position;
      else if (s == "POSITIONRED") named = Block::PositionRed;
      else if (s == "VELOCITY") named = Block::Velocity;
      else if (s == "VELOCITYRED") named = Block::VelocityRed;
      else if (s == "BOX") named = Block::Box;
      if (named == Block::None) continue;
      const bool boundary = named == Block::Title || named == Block::Timestep || named == Block::Position ||
                            named == Block::PositionRed;
      // A new TITLE, TIMESTEP, POSITION or POSITIONRED after coordinates starts the next frame:
      // its header is saved for the next call and this frame is finished.
      if (boundary && !frame.coords.empty()) {
        pending_line = std::string(s);
        return finalize();
      }
      block = named;
      seen = true;
      // Marked at the header, so an empty velocity block still fails the count check in finalize.
      if (named == Block::Velocity || named == Block::VelocityRed) has_velocities = true;
      continue;
    }
    if (s == "END") {
      block = Block::None;
      continue;
    }
    switch (block) {
      // Only the first title line is kept; each TIMESTEP line overwrites the time, so the last one
      // wins.
      case Block::Title:
        if (!title) title = std::string(s);
        break;
      case Block::Timestep:
        frame.time = VORN_TRY(parse_gromos96_time_ps(s));
        break;
      case Block::Position:
      case Block::PositionRed:
        frame.coords.push_back(VORN_TRY(parse_gromos96_triplet(s, block_name(block))));
        break;
      case Block::Velocity:
      case Block::VelocityRed:
        velocities.push_back(VORN_TRY(parse_gromos96_triplet(s, block_name(block))));
        break;
      case Block::Box:
        frame.cell = VORN_TRY(parse_gromos96_box_line(s));
        break;
      case Block::None:
        break;
    }
  }
}

// Three fields for an orthorhombic box or a triclinic one whose off-diagonal values are all within
// 1e-6 of zero, nine in file order otherwise, and none for any other cell, which leaves out BOX.
std::optional<std::vector<float>> gromos96_box_fields(const CellBox& cell) {
  if (cell.is_orthorhombic()) return std::vector<float>{cell.v[0] * 0.1f, cell.v[1] * 0.1f, cell.v[2] * 0.1f};
  if (!cell.is_triclinic()) return std::nullopt;
  const auto& m = cell.v;
  auto small = [](float v) { return std::fabs(v) <= 1e-6f; };  // NaN is not small
  if (small(m[1]) && small(m[2]) && small(m[3]) && small(m[5]) && small(m[6]) && small(m[7])) {
    return std::vector<float>{m[0] * 0.1f, m[4] * 0.1f, m[8] * 0.1f};
  }
  return std::vector<float>{m[0] * 0.1f, m[4] * 0.1f, m[8] * 0.1f, m[1] * 0.1f, m[2] * 0.1f,
                            m[3] * 0.1f, m[5] * 0.1f, m[6] * 0.1f, m[7] * 0.1f};
}

// ---------------------------------------------------------------- reader

ZResult<Gromos96ZodiReader> Gromos96ZodiReader::open(std::string_view path) {
  Gromos96ZodiReader r;
  r.path_ = std::string(path);
  r.reader_ = VORN_TRY(LineReader::open(path));
  if (!VORN_TRY(parse_next_gromos96_frame(r.reader_, r.pending_line_, r.frame_))) {
    return Err(ZodiError::Parse("no frames found in Gromos96 trajectory"));
  }
  // finalize never returns true without coordinates, so n_atoms_ is at least 1.
  r.n_atoms_ = r.frame_.coords.size();
  r.first_frame_ = true;
  return r;
}

// Parsed in a separate reader first, so a failure leaves this one unchanged; the saved header line
// is replaced too.
ZStatus Gromos96ZodiReader::reset() {
  Gromos96ZodiReader fresh = VORN_TRY(open(path_));
  reader_ = std::move(fresh.reader_);
  pending_line_ = std::move(fresh.pending_line_);
  frame_ = std::move(fresh.frame_);
  n_atoms_ = fresh.n_atoms_;
  first_frame_ = true;
  return {};
}

ZResult<size_t> Gromos96ZodiReader::read_chunk(size_t max_frames, FrameChunkBuilder& out) {
  // 0 frames is treated as 1; each frame must match the first frame's atom count.
  const size_t m = std::max<size_t>(max_frames, 1);
  out.reset(n_atoms_, m);
  size_t done = 0;
  while (done < m) {
    if (first_frame_) {
      first_frame_ = false;
    } else if (!VORN_TRY(parse_next_gromos96_frame(reader_, pending_line_, frame_))) {
      break;
    }
    VORN_TRY(gro_zodi::check_frame_atoms("Gromos96", frame_.coords.size(), n_atoms_));
    VORN_TRY(gro_zodi::deliver_text_frame(out, frame_.coords, frame_.cell, frame_.time, frame_.velocities));
    ++done;
  }
  return done;
}

// ---------------------------------------------------------------- writer

ZResult<Gromos96ZodiWriter> Gromos96ZodiWriter::create(std::string_view path, size_t n_atoms) {
  if (n_atoms == 0) return Err(ZodiError::Invalid("Gromos96 trajectory writer requires at least one atom"));
  Gromos96ZodiWriter w;
  w.sink_ = VORN_TRY(gro_zodi::TextFileSink::create(path));
  w.n_atoms_ = n_atoms;
  return w;
}

ZStatus Gromos96ZodiWriter::write_frame(std::span<const Vec3f> coords, const CellBox& cell, size_t step,
                                        std::optional<float> time_ps,
                                        std::optional<std::span<const Vec3f>> velocities) {
  VORN_TRY(check_writer_counts(n_atoms_, coords, velocities));
  // Without a time the step number is used as the time.
  const float t = time_ps ? *time_ps : static_cast<float>(step);
  std::string& out = sink_.text();
  std::string tmp;
  out.clear();
  out += "TITLE\n";
  gro_zodi::append_frame_title(out, tmp, t, step);
  out += "\nEND\nTIMESTEP\n";
  pad::append_right(out, std::to_string(step), 15);
  append_right_fixed(out, tmp, t, 6, 15);
  out += "\nEND\nPOSITIONRED\n";
  // Each row is three nanometre values with 9 decimals in 15 columns; an error from
  // sink_.spill_if_full stops the frame partway.
  auto block = [&](std::span<const Vec3f> rows) -> ZStatus {
    for (const Vec3f& r : rows) {
      for (int k = 0; k < 3; ++k) append_right_fixed(out, tmp, r[k] * 0.1f, 9, 15);
      out += '\n';
      VORN_TRY(sink_.spill_if_full());
    }
    out += "END\n";
    return {};
  };
  VORN_TRY(block(coords));
  if (velocities) {
    out += "VELOCITYRED\n";
    VORN_TRY(block(*velocities));
  }
  if (std::optional<std::vector<float>> box = gromos96_box_fields(cell)) {
    out += "BOX\n";
    for (float v : *box) append_right_fixed(out, tmp, v, 9, 15);
    out += "\nEND\n";
  }
  return sink_.spill();
}

ZStatus Gromos96ZodiWriter::flush() { return sink_.flush(); }

}  // namespace zodi_io::gromos96_zodi
