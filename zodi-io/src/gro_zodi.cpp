/*
 * Reads and writes GRO text trajectories and holds the line reader and word splitter that the
 * other text formats use. LineReader yields one line at a time from a buffered file, Words splits
 * a line on Unicode white space, and parse_next_gro_frame combines the title, atom and box line
 * parsers into one frame in Angstrom. GroZodiReader parses the first frame at open to fix the atom
 * count and then checks every later frame against it. GroZodiWriter formats a frame into its own
 * string in nanometres and writes it whenever it reaches 8,192 bytes and again at the frame's end.
 */
#include "zodi-io/src/gro_zodi.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "support/src/number_text.hpp"
#include "support/src/pad.hpp"
#include "support/src/text.hpp"
#include "support/src/unicode.hpp"

namespace zodi_io::gro_zodi {

using vorn_support::Err;
using zodi_core::IoError;
namespace num = vorn_support::num;
namespace pad = vorn_support::pad;

namespace {

constexpr size_t kBufferBytes = 8192;

// Callers clear errno first; if the failing call left it at 0, EIO is reported instead.
ZodiError io_errno() { return ZodiError::Io(IoError::from_errno(errno != 0 ? errno : EIO)); }

// Byte length of the white-space character at i, 0 when there is none.
size_t space_at(std::string_view s, size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  // ASCII white space is the space and bytes 0x09 to 0x0d; other bytes are decoded as UTF-8, and a
  // byte that does not decode is not white space.
  if (c < 0x80) return (c == ' ' || (c >= 0x09 && c <= 0x0d)) ? 1 : 0;
  char32_t cp;
  const size_t len = vorn_support::unicode::decode_at(s, i, cp);
  if (len == 0) return 0;
  return vorn_support::is_unicode_whitespace(cp) ? len : 0;
}

ZodiError truncated(const char* part) {
  return ZodiError::Parse(std::string("truncated GRO frame while reading ") + part);
}

void append_right_fixed(std::string& out, std::string& tmp, double v, int decimals, size_t width) {
  tmp.clear();
  num::append_fixed(tmp, v, decimals);
  pad::append_right(out, tmp, width);
}

}  // namespace

// ---------------------------------------------------------------- text helpers

LineReader::LineReader(LineReader&& o) noexcept
    : fp_(std::exchange(o.fp_, nullptr)),
      buf_(std::exchange(o.buf_, nullptr)),
      cap_(std::exchange(o.cap_, 0)),
      pos_(o.pos_),
      size_(o.size_) {}

// Closes this reader's own file and frees its buffer before taking the other's; the source keeps
// neither.
LineReader& LineReader::operator=(LineReader&& o) noexcept {
  if (this != &o) {
    if (fp_ != nullptr) std::fclose(fp_);
    std::free(buf_);
    fp_ = std::exchange(o.fp_, nullptr);
    buf_ = std::exchange(o.buf_, nullptr);
    cap_ = std::exchange(o.cap_, 0);
    pos_ = o.pos_;
    size_ = o.size_;
  }
  return *this;
}

// buf_ is grown by getline, which allocates with malloc, so it is released with std::free.
LineReader::~LineReader() {
  if (fp_ != nullptr) std::fclose(fp_);
  std::free(buf_);
}

ZResult<LineReader> LineReader::open(std::string_view path) {
  // A NUL inside the path would cut the C string given to fopen short.
  if (path.find('\0') != std::string_view::npos) return Err(ZodiError::Invalid("path contains interior NUL"));
  const std::string p(path);
  LineReader r;
  errno = 0;
  r.fp_ = std::fopen(p.c_str(), "rb");
  if (r.fp_ == nullptr) return Err(io_errno());
  std::setvbuf(r.fp_, nullptr, _IOFBF, kBufferBytes);
  struct stat st;
  // fstat gives the size used by remaining() and catches directories; on these early returns the
  // destructor of r closes the file.
  if (fstat(fileno(r.fp_), &st) != 0) return Err(io_errno());
  if (S_ISDIR(st.st_mode)) return Err(ZodiError::Io(IoError::from_errno(EISDIR)));
  r.size_ = static_cast<uint64_t>(st.st_size);
  return r;
}

// getline returns a negative count both at end of file and on error; ferror tells them apart, so
// only a read error becomes Err.
ZResult<std::optional<std::string_view>> LineReader::next() {
  errno = 0;
  const ssize_t n = getline(&buf_, &cap_, fp_);
  if (n < 0) {
    if (std::ferror(fp_)) return Err(io_errno());
    return std::optional<std::string_view>();
  }
  pos_ += static_cast<uint64_t>(n);
  std::string_view line(buf_, static_cast<size_t>(n));
  // Only one line feed is removed; a carriage return before it stays, so callers also use
  // strip_line_end.
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!vorn_support::unicode::is_valid_utf8(line)) {
    return Err(ZodiError::Io(IoError::from_message("stream did not contain valid UTF-8")));
  }
  return std::optional<std::string_view>(line);
}

// Clamped at 0 when more bytes were read than fstat reported, e.g. size 100 and pos 120 give 0.
uint64_t LineReader::remaining() const { return size_ > pos_ ? size_ - pos_ : 0; }

bool Words::next(std::string_view& word) {
  const size_t n = s_.size();
  while (i_ < n) {
    const size_t w = space_at(s_, i_);
    if (w == 0) break;
    i_ += w;
  }
  if (i_ >= n) return false;
  const size_t start = i_;
  while (i_ < n && space_at(s_, i_) == 0) {
    const unsigned char c = static_cast<unsigned char>(s_[i_]);
    if (c < 0x80) {
      ++i_;
    } else {
      char32_t cp;
      const size_t len = vorn_support::unicode::decode_at(s_, i_, cp);
      // A byte that does not decode still advances by one, so the loop always makes progress.
      i_ += len == 0 ? 1 : len;
    }
  }
  word = s_.substr(start, i_ - start);
  return true;
}

std::string_view strip_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  return line;
}

std::optional<float> title_time_ps(std::string_view title) {
  // Plain substring search, so the first "t=" anywhere counts. E.g. "Water t=  10.00000 step= 5"
  // leaves "  10.00000 step= 5", whose first word parses to 10.0; "t=abc" gives no time.
  const size_t at = title.find("t=");
  if (at == std::string_view::npos) return std::nullopt;
  Words words(title.substr(at + 2));
  std::string_view w;
  if (!words.next(w)) return std::nullopt;
  auto v = num::parse_f32(w);
  if (!v.ok()) return std::nullopt;
  return *v;
}

// ---------------------------------------------------------------- parsing

std::optional<float> parse_gro_time_ps(std::string_view title) { return title_time_ps(title); }

// The first 20 bytes hold the fixed-width residue and atom fields and are skipped; the numbers
// after them are read as separate words, not fixed columns. A line shorter than 20 bytes, or whose
// byte 20 is a UTF-8 continuation byte, is read whole so no character is split.
ZResult<GroAtomValues> parse_gro_atom_line(std::string_view line) {
  std::string_view text;
  if (line.size() < 20) {
    text = line;
  } else if (line.size() == 20) {
    text = std::string_view();
  } else if ((static_cast<unsigned char>(line[20]) & 0xC0) == 0x80) {
    text = line;  // offset 20 falls inside a character
  } else {
    text = line.substr(20);
  }
  float v[6] = {0, 0, 0, 0, 0, 0};
  size_t count = 0;
  Words words(text);
  std::string_view w;
  while (words.next(w)) {
    auto f = num::parse_f32(w);
    if (!f.ok()) return Err(ZodiError::Parse("invalid GRO numeric field '" + std::string(w) + "'"));
    if (count < 6) v[count] = *f;
    ++count;
  }
  // Three to five numbers give a position only, six or more also a velocity; words past the sixth
  // are checked but dropped. E.g. "0.126 1.624 1.679 0.1227 -0.0580 0.0434" gives position (1.26,
  // 16.24, 16.79).
  if (count < 3) return Err(ZodiError::Parse("invalid GRO atom line: " + std::string(line)));
  GroAtomValues a;
  a.position = Vec3f{v[0] * 10.0f, v[1] * 10.0f, v[2] * 10.0f};
  if (count >= 6) {
    a.has_velocity = true;
    a.velocity = Vec3f{v[3] * 10.0f, v[4] * 10.0f, v[5] * 10.0f};
  } else {
    a.velocity = Vec3f{0, 0, 0};
  }
  return a;
}

ZResult<CellBox> parse_gro_box_line(std::string_view line) {
  float v[9] = {};
  size_t count = 0;
  Words words(line);
  std::string_view w;
  while (words.next(w)) {
    auto f = num::parse_f32(w);
    if (!f.ok()) return Err(ZodiError::Parse("invalid GRO box value '" + std::string(w) + "'"));
    if (count < 9) v[count] = *f * 10.0f;
    ++count;
  }
  // No values means no box; only exactly 3 or 9 are accepted, so 10 values fail.
  if (count == 0) return CellBox::None();
  if (count == 3) return CellBox::Orthorhombic(v[0], v[1], v[2]);
  // The nine values are stored as the three box vectors in turn, v1 = (v1x, v1y, v1z) first, the
  // order gro_box_line reads back.
  if (count == 9) {
    // file order: v1x v2y v3z v1y v1z v2x v2z v3x v3y
    return CellBox::Triclinic({v[0], v[3], v[4], v[5], v[1], v[6], v[7], v[8], v[2]});
  }
  return Err(ZodiError::Parse("GRO box line must contain 3 or 9 values"));
}

ZResult<std::optional<std::string_view>> read_optional_line(LineReader& reader) { return reader.next(); }

ZResult<bool> parse_next_gro_frame(LineReader& reader, GroZodiFrame& frame) {
  std::optional<float> time;
  // Blank lines before the title are skipped; end of file here is a clean end returning false,
  // while end of file later is a truncation error.
  for (;;) {
    std::optional<std::string_view> line = VORN_TRY(reader.next());
    if (!line) return false;
    const std::string_view s = strip_line_end(*line);
    if (vorn_support::trim(s).empty()) continue;
    time = parse_gro_time_ps(s);
    break;
  }
  std::optional<std::string_view> count_line = VORN_TRY(reader.next());
  if (!count_line) return Err(truncated("GRO atom count line"));
  const std::string_view count_text = vorn_support::trim(strip_line_end(*count_line));
  auto count = num::parse_usize(count_text);
  if (!count.ok()) return Err(ZodiError::Parse("invalid GRO atom count '" + std::string(count_text) + "'"));
  const size_t n = static_cast<size_t>(*count);

  frame.coordinates.clear();
  // Every atom line takes at least a few bytes: reserve no more than the file can hold.
  frame.coordinates.reserve(static_cast<size_t>(std::min<uint64_t>(n, reader.remaining() / 6 + 1)));
  std::vector<Vec3f> velocities = frame.velocities ? std::move(*frame.velocities) : std::vector<Vec3f>();
  velocities.clear();
  bool has_velocities = false;
  for (size_t i = 0; i < n; ++i) {
    std::optional<std::string_view> line = VORN_TRY(reader.next());
    if (!line) return Err(truncated("GRO atom line"));
    const GroAtomValues a = VORN_TRY(parse_gro_atom_line(strip_line_end(*line)));
    frame.coordinates.push_back(a.position);
    // Velocities start at the first atom line that has them and earlier atoms get zero, e.g. atoms
    // 0 and 1 without and atom 2 with give [0, 0, v2]; later atoms without velocities add a zero
    // vector.
    if (a.has_velocity && !has_velocities) {
      has_velocities = true;
      velocities.assign(i, Vec3f{0, 0, 0});
    }
    if (has_velocities) velocities.push_back(a.velocity);
  }
  std::optional<std::string_view> box_line = VORN_TRY(reader.next());
  if (!box_line) return Err(truncated("GRO box line"));
  frame.cell = VORN_TRY(parse_gro_box_line(strip_line_end(*box_line)));
  // time and velocities are set only after the box line parses; coordinates were already replaced
  // by then.
  frame.time = time;
  if (has_velocities) {
    frame.velocities = std::move(velocities);
  } else {
    frame.velocities.reset();
  }
  return true;
}

std::string gro_box_line(const CellBox& cell) {
  std::string out, tmp;
  auto put = [&](double v) { append_right_fixed(out, tmp, v, 5, 10); };
  if (cell.is_orthorhombic()) {
    for (int k = 0; k < 3; ++k) put(cell.v[k] * 0.1f);
  } else if (cell.is_triclinic()) {
    const auto& m = cell.v;
    auto small = [](float v) { return std::fabs(v) <= 1e-6f; };
    put(m[0] * 0.1f);
    put(m[4] * 0.1f);
    put(m[8] * 0.1f);
    if (!(small(m[1]) && small(m[2]) && small(m[3]) && small(m[5]) && small(m[6]) && small(m[7]))) {
      for (int k : {1, 2, 3, 5, 6, 7}) put(m[k] * 0.1f);
    }
  } else {
    for (int k = 0; k < 3; ++k) put(0.0);
  }
  return out;
}

// ---------------------------------------------------------------- reader

ZResult<GroZodiReader> GroZodiReader::open(std::string_view path) {
  GroZodiReader r;
  r.path_ = std::string(path);
  r.reader_ = VORN_TRY(LineReader::open(path));
  // An empty file and a first frame with zero atoms are both errors.
  if (!VORN_TRY(parse_next_gro_frame(r.reader_, r.frame_))) {
    return Err(ZodiError::Parse("no frames found in GRO trajectory"));
  }
  if (r.frame_.coordinates.empty()) return Err(ZodiError::Parse("no atoms found in GRO trajectory"));
  r.n_atoms_ = r.frame_.coordinates.size();
  r.pending_ = true;
  return r;
}

// The file is opened and parsed in a separate reader first, so fields change only after that
// succeeds; path_ is kept.
ZStatus GroZodiReader::reset() {
  GroZodiReader fresh = VORN_TRY(open(path_));
  reader_ = std::move(fresh.reader_);
  frame_ = std::move(fresh.frame_);
  n_atoms_ = fresh.n_atoms_;
  pending_ = true;
  return {};
}

ZResult<size_t> GroZodiReader::read_chunk(size_t max_frames, FrameChunkBuilder& out) {
  // A request for 0 frames is treated as 1.
  const size_t m = std::max<size_t>(max_frames, 1);
  const bool cells = out.collect_box, times = out.collect_time, vel = out.collect_velocities;
  out.reset(n_atoms_, m);
  size_t done = 0;
  while (done < m) {
    if (pending_) {
      pending_ = false;
    } else if (!VORN_TRY(parse_next_gro_frame(reader_, frame_))) {
      break;
    }
    if (frame_.coordinates.size() != n_atoms_) {
      return Err(ZodiError::Mismatch("GRO frame atom count " + std::to_string(frame_.coordinates.size()) +
                                     " does not match first frame " + std::to_string(n_atoms_)));
    }
    std::span<Vec4f> slot =
        out.start_frame(cells ? frame_.cell : CellBox::None(), times ? frame_.time : std::nullopt);
    const size_t k = std::min(n_atoms_, slot.size());
    for (size_t j = 0; j < k; ++j) {
      const Vec3f& p = frame_.coordinates[j];
      slot[j] = Vec4f{p[0], p[1], p[2], 1.0f};
    }
    std::optional<std::span<const Vec3f>> v;
    if (vel && frame_.velocities) v = std::span<const Vec3f>(*frame_.velocities);
    VORN_TRY(out.set_frame_extras(v, std::nullopt, std::nullopt));
    ++done;
  }
  // Fewer than m frames means the file ended; 0 means no frames were left.
  return done;
}

// ---------------------------------------------------------------- writer

GroZodiWriter::GroZodiWriter(GroZodiWriter&& o) noexcept
    : fp_(std::exchange(o.fp_, nullptr)), n_atoms_(o.n_atoms_), text_(std::move(o.text_)) {}

GroZodiWriter& GroZodiWriter::operator=(GroZodiWriter&& o) noexcept {
  if (this != &o) {
    if (fp_ != nullptr) std::fclose(fp_);
    fp_ = std::exchange(o.fp_, nullptr);
    n_atoms_ = o.n_atoms_;
    text_ = std::move(o.text_);
  }
  return *this;
}

GroZodiWriter::~GroZodiWriter() {
  if (fp_ != nullptr) std::fclose(fp_);
}

ZResult<GroZodiWriter> GroZodiWriter::create(std::string_view path, size_t n_atoms) {
  if (n_atoms == 0) return Err(ZodiError::Invalid("GRO trajectory writer requires at least one atom"));
  if (path.find('\0') != std::string_view::npos) return Err(ZodiError::Invalid("path contains interior NUL"));
  const std::string p(path);
  GroZodiWriter w;
  errno = 0;
  w.fp_ = std::fopen(p.c_str(), "wb");
  if (w.fp_ == nullptr) return Err(io_errno());
  std::setvbuf(w.fp_, nullptr, _IOFBF, kBufferBytes);
  w.n_atoms_ = n_atoms;
  return w;
}

ZStatus GroZodiWriter::write_frame(std::span<const Vec3f> coords, const CellBox& cell, size_t step,
                                   std::optional<float> time_ps, std::optional<std::span<const Vec3f>> velocities) {
  const std::string n = std::to_string(n_atoms_);
  if (coords.size() != n_atoms_) {
    return Err(ZodiError::Mismatch("frame atom count " + std::to_string(coords.size()) +
                                   " does not match writer atom count " + n));
  }
  if (velocities && velocities->size() != n_atoms_) {
    return Err(ZodiError::Mismatch("velocity atom count " + std::to_string(velocities->size()) +
                                   " does not match writer atom count " + n));
  }
  // Without a time the step number is used, e.g. step 500 gives t = 500.00000.
  const float t = time_ps ? *time_ps : static_cast<float>(step);
  std::string& out = text_;
  std::string tmp, name;
  out.clear();
  out += "Generated by vorn_md t=";
  append_right_fixed(out, tmp, t, 5, 10);
  out += " step= ";
  num::append_integer(out, static_cast<uint64_t>(step));
  out += '\n';
  pad::append_right(out, n, 5);
  out += '\n';
  for (size_t i = 0; i < n_atoms_; ++i) {
    // Every atom gets residue 1 named MOL and a name of X plus its 1-based number, cut to 5
    // characters, so atom 12345 is X1234.
    out += "    1MOL  ";
    name = "X" + std::to_string(i + 1);
    if (name.size() > 5) name.resize(5);
    pad::append_right(out, name, 5);
    // The atom number wraps at 100000, e.g. atom 100001 is written as 1.
    pad::append_right(out, std::to_string((i + 1) % 100000), 5);
    // Positions use 3 decimals and velocities 4, each in 8 columns, in nanometres.
    for (int k = 0; k < 3; ++k) append_right_fixed(out, tmp, coords[i][k] * 0.1f, 3, 8);
    if (velocities) {
      for (int k = 0; k < 3; ++k) append_right_fixed(out, tmp, (*velocities)[i][k] * 0.1f, 4, 8);
    }
    out += '\n';
    // Writing out and clearing at 8,192 bytes keeps the string bounded for large frames.
    if (out.size() >= kBufferBytes) {
      errno = 0;
      if (std::fwrite(out.data(), 1, out.size(), fp_) != out.size()) return Err(io_errno());
      out.clear();
    }
  }
  out += gro_box_line(cell);
  out += '\n';
  errno = 0;
  if (std::fwrite(out.data(), 1, out.size(), fp_) != out.size()) return Err(io_errno());
  out.clear();
  return {};
}

ZStatus GroZodiWriter::flush() {
  errno = 0;
  if (std::fflush(fp_) != 0) return Err(io_errno());
  return {};
}

}  // namespace zodi_io::gro_zodi
