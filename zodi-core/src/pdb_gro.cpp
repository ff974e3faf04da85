/*
 * Reads PDB/PDBQT and GRO structure text into plain atom records. LineReader supplies lines with
 * their terminators and rejects invalid UTF-8. It reads either from a file through an 8 KiB buffer
 * or from an in-memory string, and counts the bytes it has consumed. The column helpers cut byte
 * ranges at character boundaries and turn fields into numbers or errors. parse_pdb_reader filters
 * the records and resolves CONECT lines only after every atom is known; parse_gro_reader reads the
 * title, the count, the atom lines and then the box line. CRYST1 fields become a CellBox through
 * cell_from_lengths_angles.
 */
#include "zodi-core/src/pdb_gro.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/src/number_text.hpp"
#include "support/src/text.hpp"
#include "support/src/unicode.hpp"
#include "zodi-core/src/elements.hpp"

namespace zodi_core::pdb_gro {

namespace {

namespace num = vorn_support::num;

// 2^24 bytes (16 MiB); a file line may end up to one buffer past this before the check fires.
constexpr size_t kMaxLineBytes = size_t{1} << 24;

// A UTF-8 continuation byte has 10 as its top two bits, so it cannot start a character.
bool is_cont(char c) { return (static_cast<uint8_t>(c) & 0xC0) == 0x80; }

// Bytes start..min(len, end) of a line with both ends moved inward to
// character boundaries. The caller has checked start <= len.
std::string_view cut(std::string_view line, size_t start, size_t end) {
  end = std::min(end, line.size());
  // A start past the clamped end, e.g. start 30 on a 25-byte line, gives an empty field.
  if (start > end) return {};
  while (start < end && is_cont(line[start])) ++start;
  while (end > start && end < line.size() && is_cont(line[end])) --end;
  return line.substr(start, end - start);
}

// The character at byte i and its byte length; a byte that does not start
// valid UTF-8 counts as one U+FFFD.
size_t decode(std::string_view s, size_t i, char32_t& cp) {
  // decode_at returns 0 for a byte that starts no valid character; counting it as one byte keeps
  // callers' scans advancing.
  const size_t n = vorn_support::unicode::decode_at(s, i, cp);
  if (n == 0) {
    cp = vorn_support::unicode::kReplacement;
    return 1;
  }
  return n;
}

// Whitespace-separated tokens (Unicode white space).
void split_ws(std::string_view s, std::vector<std::string_view>& out) { out = vorn_support::unicode::split_whitespace(s); }

std::string field_msg(std::string_view tmpl_before, std::string_view field, std::string_view after) {
  std::string m(tmpl_before);
  m.append(field);
  m.append(after);
  return m;
}

// Gives messages such as "missing serial field" and "invalid x '1.2a'".
ZodiError missing(std::string_view field) { return ZodiError::Parse(field_msg("missing ", field, " field")); }
ZodiError invalid(std::string_view field, std::string_view text) {
  std::string m = field_msg("invalid ", field, " '");
  m.append(text);
  m.push_back('\'');
  return ZodiError::Parse(std::move(m));
}

// substr clamps to the string's length, so a shorter s never matches.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

// ------------------------------------------------------------ LineReader

ZResult<LineReader> LineReader::open(const std::string& path) {
  // The C library would stop at the NUL and open another file.
  if (path.find('\0') != std::string::npos) return Err(ZodiError::Invalid("path holds a NUL byte"));
  int fd;
  // An open interrupted by a signal is retried instead of reported.
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Err(ZodiError::Io(IoError::last_os_error()));
  LineReader r;
  r.fd_ = fd;
  // Only file readers own a buffer; read_line takes "no descriptor and no buffer" to mean
  // in-memory text.
  r.buf_ = std::make_unique<char[]>(kBufferBytes);
  struct stat st;
  // The size, and with it remaining_bytes, is known only for regular files; pipes, devices and a
  // failing fstat leave it unknown.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    r.size_ = static_cast<uint64_t>(st.st_size);
    r.has_size_ = true;
  }
  return r;
}

// No descriptor and no buffer, so read_line serves this text.
LineReader LineReader::from_text(std::string text) {
  LineReader r;
  r.text_ = std::move(text);
  r.size_ = r.text_.size();
  r.has_size_ = true;
  return r;
}

LineReader::LineReader(LineReader&& o) noexcept
    : fd_(o.fd_), buf_(std::move(o.buf_)), buf_pos_(o.buf_pos_), buf_len_(o.buf_len_), eof_(o.eof_),
      text_(std::move(o.text_)), text_pos_(o.text_pos_), size_(o.size_), consumed_(o.consumed_),
      has_size_(o.has_size_) {
  // The moved-from reader must not close the descriptor it handed over.
  o.fd_ = -1;
}

LineReader& LineReader::operator=(LineReader&& o) noexcept {
  if (this != &o) {
    // The descriptor this reader already holds is closed before another is taken, so it is not
    // leaked.
    close();
    fd_ = o.fd_;
    buf_ = std::move(o.buf_);
    buf_pos_ = o.buf_pos_;
    buf_len_ = o.buf_len_;
    eof_ = o.eof_;
    text_ = std::move(o.text_);
    text_pos_ = o.text_pos_;
    size_ = o.size_;
    consumed_ = o.consumed_;
    has_size_ = o.has_size_;
    o.fd_ = -1;
  }
  return *this;
}

LineReader::~LineReader() { close(); }

void LineReader::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

ZStatus LineReader::rewind() {
  // A file seeks back and drops its buffered bytes; text input only needs its position reset.
  if (fd_ >= 0) {
    if (::lseek(fd_, 0, SEEK_SET) < 0) return Err(ZodiError::Io(IoError::last_os_error()));
    buf_pos_ = buf_len_ = 0;
    eof_ = false;
  }
  text_pos_ = 0;
  // Resetting the count makes remaining_bytes report the full size again.
  consumed_ = 0;
  return {};
}

std::optional<uint64_t> LineReader::remaining_bytes() const {
  if (!has_size_) return std::nullopt;
  // consumed_ can pass size_ when a file grows after open; the result is clamped to 0.
  return consumed_ <= size_ ? size_ - consumed_ : 0;
}

ZResult<bool> LineReader::read_line(std::string& line) {
  line.clear();
  // The in-memory branch takes text up to and including the next '\n', or the rest of the text for
  // a last line without one.
  if (fd_ < 0 && !buf_) {
    if (text_pos_ >= text_.size()) return false;
    size_t nl = text_.find('\n', text_pos_);
    const size_t end = nl == std::string::npos ? text_.size() : nl + 1;
    line.assign(text_, text_pos_, end - text_pos_);
    text_pos_ = end;
  } else {
    while (true) {
      // The buffer is refilled only once it is used up; after close or end of file the read stops
      // with what has been gathered so far.
      if (buf_pos_ == buf_len_) {
        if (eof_ || fd_ < 0) break;
        ssize_t got;
        do {
          got = ::read(fd_, buf_.get(), kBufferBytes);
        } while (got < 0 && errno == EINTR);
        if (got < 0) return Err(ZodiError::Io(IoError::last_os_error()));
        if (got == 0) {
          eof_ = true;
          break;
        }
        buf_pos_ = 0;
        buf_len_ = static_cast<size_t>(got);
      }
      const char* start = buf_.get() + buf_pos_;
      const size_t avail = buf_len_ - buf_pos_;
      const void* nl = std::memchr(start, '\n', avail);
      // Takes up to and including the newline, or everything buffered when no newline remains,
      // which carries the line into the next refill.
      const size_t take = nl ? static_cast<size_t>(static_cast<const char*>(nl) - start) + 1 : avail;
      line.append(start, take);
      buf_pos_ += take;
      if (nl) break;
      // A line longer than any structure line could be (a binary file, a
      // device without line breaks) ends the read instead of growing
      // without bound.
      if (line.size() > kMaxLineBytes) return Err(ZodiError::Parse("line too long"));
    }
    // A real line holds at least its '\n' or one data byte, so an empty result means the input has
    // ended.
    if (line.empty()) return false;
  }
  // Counted before the UTF-8 test, so a rejected line still counts as consumed.
  consumed_ += line.size();
  if (!vorn_support::unicode::is_valid_utf8(line))
    return Err(ZodiError::Io(IoError::from_message("stream did not contain valid UTF-8")));
  return true;
}

std::string_view strip_terminator(std::string_view line) {
  // Only "\n" or "\r\n" is removed; a lone trailing '\r' stays.
  if (!line.empty() && line.back() == '\n') {
    line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  return line;
}

// ------------------------------------------------------------ column helpers

std::optional<char32_t> slice_char(std::string_view line, size_t n) {
  // Counts characters rather than bytes; in "éA", character 1 is 'A' at byte 2, and an invalid
  // byte counts as one U+FFFD.
  size_t i = 0, k = 0;
  while (i < line.size()) {
    char32_t cp;
    const size_t len = decode(line, i, cp);
    if (k == n) return cp;
    ++k;
    i += len;
  }
  return std::nullopt;
}

ZResult<std::string> slice_trim(std::string_view line, size_t start, size_t end) {
  // start equal to the length is allowed and yields an empty field.
  if (line.size() < start) return Err(ZodiError::Parse("line too short"));
  return std::string(vorn_support::trim(cut(line, start, end)));
}

std::optional<std::string_view> slice_trim_opt(std::string_view line, size_t start, size_t end) {
  if (line.size() < start) return std::nullopt;
  return vorn_support::trim(cut(line, start, end));
}

ZResult<std::string> slice_required(std::string_view line, size_t start, size_t end, std::string_view field,
                                    bool required) {
  // A line that reaches start always succeeds, even with a blank field, so "required" only catches
  // lines that are too short.
  if (line.size() >= start) return std::string(vorn_support::trim(cut(line, start, end)));
  if (required) return Err(missing(field));
  return std::string();
}

ZResult<std::optional<int32_t>> parse_int_opt(std::optional<std::string_view> text, std::string_view field,
                                              bool required) {
  // An absent or empty field never fails unless required; non-required text that is not an integer
  // quietly becomes nothing.
  if (!text || text->empty()) {
    if (required) return Err(missing(field));
    return std::optional<int32_t>();
  }
  auto r = num::parse_i32(*text);
  if (r) return std::optional<int32_t>(*r);
  if (required) return Err(invalid(field, *text));
  return std::optional<int32_t>();
}

ZResult<float> parse_float(std::optional<std::string_view> text, std::string_view field) {
  // An empty text gets past this check and then fails parsing, giving "invalid x ''".
  if (!text) return Err(missing(field));
  auto r = num::parse_f32(*text);
  if (!r) return Err(invalid(field, *text));
  return *r;
}

std::optional<float> parse_float_opt(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  // The caller supplies its own default whenever this gives nothing, e.g. occupancy 1.0.
  const std::string_view t = vorn_support::trim(*text);
  if (t.empty()) return std::nullopt;
  auto r = num::parse_f32(t);
  if (!r) return std::nullopt;
  return *r;
}

std::vector<Bond> parse_conect(const std::vector<std::string>& lines,
                               const std::unordered_map<int32_t, uint64_t>& serial_to_index, bool strict) {
  std::vector<Bond> bonds;
  std::vector<std::optional<int32_t>> entries;
  std::vector<std::string_view> toks;
  // Strict CONECT layout: six 5-byte columns, the first naming the atom and the rest its partners.
  static constexpr size_t kCols[6][2] = {{6, 11}, {11, 16}, {16, 21}, {21, 26}, {26, 31}, {31, 36}};
  for (const std::string& raw : lines) {
    const std::string_view line = strip_terminator(raw);
    entries.clear();
    if (strict) {
      for (const auto& c : kCols) {
        auto f = slice_trim_opt(line, c[0], c[1]);
        std::optional<int32_t> v;
        // A blank column or one that is not an integer stays an empty entry, so the partners keep
        // their column positions.
        if (f && !f->empty())
          if (auto r = num::parse_i32(*f)) v = *r;
        entries.push_back(v);
      }
    } else {
      split_ws(line, toks);
      // Tokens after the record name that are not integers are dropped, so the first integer that
      // remains is taken as the source atom.
      for (size_t t = 1; t < toks.size(); ++t)
        if (auto r = num::parse_i32(toks[t])) entries.emplace_back(*r);
    }
    // A line with no source serial, or one whose serial names no kept atom, adds nothing.
    if (entries.empty() || !entries[0]) continue;
    auto it = serial_to_index.find(*entries[0]);
    if (it == serial_to_index.end()) continue;
    const uint64_t i = it->second;
    for (size_t k = 1; k < entries.size(); ++k) {
      if (!entries[k]) continue;
      auto jt = serial_to_index.find(*entries[k]);
      if (jt == serial_to_index.end()) continue;
      const uint64_t j = jt->second;
      // Self-bonds are dropped and each pair is stored as (min, max); "CONECT 2 1" and "CONECT 1
      // 2" give the same pair.
      if (j != i) bonds.emplace_back(std::min(i, j), std::max(i, j));
    }
  }
  // Sorting, then removing adjacent repeats, leaves an ascending list with each bond once.
  std::sort(bonds.begin(), bonds.end());
  bonds.erase(std::unique(bonds.begin(), bonds.end()), bonds.end());
  return bonds;
}

ZResult<std::optional<Box9>> parse_gro_box_line(std::string_view line, bool strict) {
  const std::string_view t = vorn_support::trim(line);
  // A blank box line is an error only in strict mode.
  if (t.empty()) {
    if (strict) return Err(ZodiError::Parse("GRO missing box line"));
    return std::optional<Box9>();
  }
  std::vector<std::string_view> toks;
  split_ws(t, toks);
  std::vector<float> v;
  v.reserve(toks.size());
  for (std::string_view tok : toks) {
    auto r = num::parse_f32(tok);
    // A value that is not a number fails even when not strict.
    if (!r) return Err(ZodiError::Parse("invalid GRO box value '" + std::string(tok) + "'"));
    v.push_back(*r);
  }
  // Three values form a diagonal box.
  if (v.size() == 3) return std::optional<Box9>(Box9{v[0], 0, 0, 0, v[1], 0, 0, 0, v[2]});
  if (v.size() == 9) {
    // ax by cz ay az bx bz cx cy
    return std::optional<Box9>(Box9{v[0], v[3], v[4], v[5], v[1], v[6], v[7], v[8], v[2]});
  }
  // Any other count, e.g. six values, is an error only in strict mode.
  if (strict) return Err(ZodiError::Parse("GRO box line must contain 3 or 9 values"));
  return std::optional<Box9>();
}

// ------------------------------------------------------------ GRO atom lines

size_t gro_field_width(std::string_view line) {
  constexpr size_t kDefault = 8;
  // With the default layout, "    1SOL     OW    1   0.126   1.639" has points at bytes 24 and 32,
  // giving a width of 8.
  if (line.size() <= 20) return kDefault;
  const size_t p1 = line.find('.', 20);
  if (p1 == std::string_view::npos) return kDefault;
  const size_t p2 = line.find('.', p1 + 1);
  if (p2 == std::string_view::npos) return kDefault;
  const size_t w = p2 - p1;
  // A gap outside 5..32, e.g. both points inside one field, falls back to 8.
  return w >= 5 && w <= 32 ? w : kDefault;
}

namespace {

using GroLineResult = vorn_support::Result<GroLine, GroLineFault>;

GroLineFault bad_number(int field, std::string_view text, bool from_words) {
  GroLineFault f;
  f.kind = GroLineFault::Kind::BadNumber;
  f.field = field;
  f.text = text;
  f.from_words = from_words;
  return f;
}

// Reads three numbers; the first word or field that is not one is returned.
std::optional<std::pair<int, std::string_view>> three_numbers(const std::string_view (&text)[3],
                                                              std::array<float, 3>& out) {
  for (int k = 0; k < 3; ++k) {
    auto v = num::parse_f32(text[k]);
    if (!v) return std::make_pair(k, text[k]);
    out[static_cast<size_t>(k)] = *v;
  }
  return std::nullopt;
}

GroLineResult gro_line_by_words(std::string_view line) {
  std::vector<std::string_view> words;
  split_ws(line, words);
  GroLine g;
  // An empty line counts as not all numbers and then fails the six-word test.
  bool all_numbers = !words.empty();
  for (std::string_view w : words) all_numbers = all_numbers && num::parse_f32(w).ok();
  if (all_numbers) {
    // A line of only one or two numbers is a TooShort fault.
    if (words.size() < 3) return vorn_support::Err(GroLineFault{});
    // Lines marked unnamed, such as a three-number box line, are skipped by parse_gro_reader.
    g.named = false;
    for (size_t k = 0; k < 3; ++k) g.position[k] = *num::parse_f32(words[k]);
    if (words.size() >= 6) {
      std::array<float, 3> v{};
      for (size_t k = 0; k < 3; ++k) v[k] = *num::parse_f32(words[3 + k]);
      g.velocity = v;
    }
    return g;
  }
  // Fewer than six words is a TooShort fault.
  if (words.size() < 6) return vorn_support::Err(GroLineFault{});
  // A first word that is not an integer gives residue 1.
  g.resid = num::parse_i32(words[0]).value_or(1);
  g.resname = words[1];
  g.name = words[2];
  // A bad position word is a fault for the whole line, while a bad velocity word is only recorded
  // and leaves the velocity absent.
  if (auto bad = three_numbers({words[3], words[4], words[5]}, g.position))
    return vorn_support::Err(bad_number(bad->first, bad->second, true));
  if (words.size() >= 9) {
    std::array<float, 3> v{};
    if (auto bad = three_numbers({words[6], words[7], words[8]}, v))
      g.velocity_fault = bad_number(3 + bad->first, bad->second, true);
    else
      g.velocity = v;
  }
  return g;
}

}  // namespace

GroLineResult read_gro_atom_line(std::string_view line, size_t& width) {
  // The caller passes the same width to every line of a frame, so the first line's decimal points
  // set the columns for all the rest.
  if (width == 0) width = gro_field_width(line);
  const size_t w = width;
  // The columns hold the line once it reaches into the z field.
  if (line.size() <= 20 + 2 * w) return gro_line_by_words(line);
  GroLine g;
  // Bytes 15..20 hold the atom number, which is not read.
  g.resid = num::parse_i32(vorn_support::trim(cut(line, 0, 5))).value_or(1);
  g.resname = vorn_support::trim(cut(line, 5, 10));
  g.name = vorn_support::trim(cut(line, 10, 15));
  // Field k covers 20 + k*w up to 20 + (k+1)*w, cut at the line end; with w = 8, z is bytes
  // 36..44.
  const auto field = [&](size_t k) { return vorn_support::trim(cut(line, 20 + k * w, 20 + (k + 1) * w)); };
  if (auto bad = three_numbers({field(0), field(1), field(2)}, g.position))
    return vorn_support::Err(bad_number(bad->first, bad->second, false));
  // Velocities are read only when the line runs past the z field, and only when all three fields
  // are non-blank; otherwise they are left absent without a fault.
  if (line.size() > 20 + 3 * w) {
    const std::string_view v[3] = {field(3), field(4), field(5)};
    if (!v[0].empty() && !v[1].empty() && !v[2].empty()) {
      std::array<float, 3> vel{};
      if (auto bad = three_numbers(v, vel))
        g.velocity_fault = bad_number(3 + bad->first, bad->second, false);
      else
        g.velocity = vel;
    }
  }
  return g;
}

// ------------------------------------------------------------ CRYST1 records

vorn_support::Result<std::optional<CellBox>, Cryst1Fault> read_cryst1(std::string_view line) {
  static constexpr size_t kCols[6][2] = {{6, 15}, {15, 24}, {24, 33}, {33, 40}, {40, 47}, {47, 54}};
  std::optional<double> v[6];
  for (int i = 0; i < 6; ++i) {
    auto text = slice_trim_opt(line, kCols[i][0], kCols[i][1]);
    // A missing or blank field is skipped, so an angle takes its default of 90 and a length makes
    // the record give no cell.
    if (!text || text->empty()) continue;
    auto x = num::parse_f32(*text);
    // Text that is not a number is a BadField fault naming the field's index.
    if (!x) {
      Cryst1Fault f;
      f.field = i;
      f.text = *text;
      return vorn_support::Err(f);
    }
    // Parsed as 32-bit float first, so each value carries only float precision.
    v[i] = static_cast<double>(*x);
  }
  if (!v[0] || !v[1] || !v[2]) return std::optional<CellBox>();
  return cell_from_lengths_angles(*v[0], *v[1], *v[2], v[3].value_or(90.0), v[4].value_or(90.0),
                                  v[5].value_or(90.0));
}

vorn_support::Result<std::optional<CellBox>, Cryst1Fault> cell_from_lengths_angles(double a, double b, double c,
                                                                                   double alpha, double beta,
                                                                                   double gamma) {
  using Cell = std::optional<CellBox>;
  // Lengths that are non-positive, NaN or infinite give no cell rather than a fault.
  if (!(a > 0.0 && b > 0.0 && c > 0.0) || !std::isfinite(a) || !std::isfinite(b) || !std::isfinite(c)) return Cell();
  const auto near = [](double x, double want, double tol) { return std::fabs(x - want) < tol; };
  const bool right = near(alpha, 90.0, 0.001) && near(beta, 90.0, 0.001) && near(gamma, 90.0, 0.001);
  // The placeholder counts only when the angles are also right angles; 1 x 1 x 1 with gamma 120
  // still gives a cell.
  if (right && near(a, 1.0, 1e-3) && near(b, 1.0, 1e-3) && near(c, 1.0, 1e-3)) return Cell();
  const auto f = [](double x) { return static_cast<float>(x); };
  if (right) return Cell(CellBox::Orthorhombic(f(a), f(b), f(c)));
  // pi/180, to convert degrees to radians.
  constexpr double rad = 0.017453292519943295;
  Cryst1Fault fault;
  fault.lengths = {f(a), f(b), f(c)};
  const double sg = std::sin(gamma * rad);
  // Written as a negation so that a NaN gamma is a fault too.
  if (!(std::fabs(sg) >= 1e-8)) {
    fault.kind = Cryst1Fault::Kind::SingularGamma;
    return vorn_support::Err(fault);
  }
  const double cg = std::cos(gamma * rad), cb = std::cos(beta * rad), ca = std::cos(alpha * rad);
  const double cx = c * cb;
  // c is placed from the other two vectors: cx = c cos beta and cy = c (cos alpha - cos beta cos
  // gamma) / sin gamma.
  const double cy = c * (ca - cb * cg) / sg;
  const double cz2 = c * c - cx * cx - cy * cy;
  // Small negative rounding down to -1e-6 is allowed and clamped to 0 below; a NaN also fails
  // here.
  if (!(cz2 >= -1e-6)) {
    fault.kind = Cryst1Fault::Kind::NegativeZ;
    return vorn_support::Err(fault);
  }
  const double cz = std::sqrt(std::max(cz2, 0.0));
  // Example: a = b = c = 10, alpha = beta = 90, gamma = 120 gives rows (10, 0, 0), (-5, 8.66, 0)
  // and (0, 0, 10).
  return Cell(CellBox::Triclinic({f(a), 0.0f, 0.0f, f(b * cg), f(b * sg), 0.0f, f(cx), f(cy), f(cz)}));
}

// ------------------------------------------------------------ PDB

ZResult<PdbParseResult> parse_pdb_reader(LineReader reader, const PdbParseOptions& opt) {
  PdbParseResult res;
  std::vector<std::string> conect;
  std::unordered_map<int32_t, uint64_t> serial_map;
  // ter_armed turns on once an atom is kept and is never turned off, so a TER before any atom is
  // ignored and repeated TERs repeat the same index.
  bool seen_model = false, in_model = false, ter_armed = false;
  uint64_t last_atom_index = 0;
  std::string raw;
  while (true) {
    const bool got = VORN_TRY(reader.read_line(raw));
    if (!got) break;
    const std::string_view line = strip_terminator(raw);
    if (starts_with(line, "MODEL")) {
      // With first_model_only, a second MODEL ends the read.
      if (opt.first_model_only && seen_model) break;
      in_model = seen_model = true;
      continue;
    }
    if (starts_with(line, "ENDMDL")) {
      if (opt.first_model_only && seen_model) break;
      // in_model can only be true after a MODEL, so this always ends the current block.
      in_model = in_model && !seen_model;
      continue;
    }
    // Once a MODEL has been seen, records between ENDMDL and the next MODEL are skipped; records
    // before the first MODEL are still read, and without first_model_only every model's atoms go
    // into one list.
    if (seen_model && !in_model) continue;
    if (starts_with(line, "TER")) {
      if (ter_armed) res.ter_indices.push_back(last_atom_index);
      continue;
    }
    if (starts_with(line, "CONECT")) {
      // CONECT lines are kept until the end, when the serial map is complete.
      if (opt.read_conect) conect.emplace_back(line);
      continue;
    }
    const bool het = starts_with(line, "HETATM");
    if (!het && !starts_with(line, "ATOM")) continue;

    const char32_t altloc = slice_char(line, 16).value_or(U' ');
    // Only blank or 'A' alternate locations are kept; other conformers are dropped entirely.
    if (altloc != U' ' && altloc != U'A') continue;
    PdbAtom a;
    a.altloc = altloc;
    a.is_hetatm = het;
    const uint64_t index = res.atoms.size();
    auto serial = VORN_TRY(parse_int_opt(slice_trim_opt(line, 6, 11), "serial", opt.strict));
    // Without a usable serial in non-strict mode, the atom's 1-based position stands in.
    a.serial = serial ? *serial : static_cast<int32_t>(index + 1);
    a.name = VORN_TRY(slice_required(line, 12, 16, "name", opt.strict));
    // Four-character residue names (CHARMM lipids and waters: POPC, TIP3)
    // run into column 21, which is blank otherwise.
    const bool wide_resname = line.size() > 20 && line[20] != ' ';
    a.resname = VORN_TRY(slice_required(line, 17, wide_resname ? 21 : 20, "resname", opt.strict));
    a.chain = slice_char(line, 21).value_or(U' ');
    auto resid = VORN_TRY(parse_int_opt(slice_trim_opt(line, 22, 26), "resid", opt.strict));
    a.resid = resid ? *resid : 1;
    // Coordinates are required even when not strict; a missing or bad value ends the whole parse.
    a.x = VORN_TRY(parse_float(slice_trim_opt(line, 30, 38), "x"));
    a.y = VORN_TRY(parse_float(slice_trim_opt(line, 38, 46), "y"));
    a.z = VORN_TRY(parse_float(slice_trim_opt(line, 46, 54), "z"));
    a.occupancy = parse_float_opt(slice_trim_opt(line, 54, 60)).value_or(1.0f);
    a.b_factor = parse_float_opt(slice_trim_opt(line, 60, 66)).value_or(0.0f);
    const std::string_view element_field = slice_trim_opt(line, 76, 78).value_or(std::string_view());
    a.segid = VORN_TRY(slice_required(line, 72, 76, "segid", false));
    a.charge = std::string(slice_trim_opt(line, 78, 80).value_or(std::string_view()));
    // The element column is tried first; failing that, the element is inferred from the untrimmed
    // name columns and the residue name, and otherwise left empty.
    if (auto e = elements::normalize_element(element_field)) a.element = std::move(*e);
    else if (auto g = elements::infer_element_from_pdb_name(cut(line, 12, 16), a.resname)) a.element = std::move(*g);
    // A repeated serial maps to the atom read last, so its CONECT bonds attach there.
    serial_map[a.serial] = index;
    a.insertion_code = slice_char(line, 26).value_or(U' ');
    res.atoms.push_back(std::move(a));
    last_atom_index = index;
    ter_armed = opt.record_ter;
  }
  reader.close();
  // An input with no kept atoms, e.g. every atom in a skipped alternate location, is an error.
  if (res.atoms.empty()) return Err(ZodiError::Parse("no atoms found in PDB"));
  if (opt.read_conect) res.bonds = parse_conect(conect, serial_map, opt.conect_strict);
  std::sort(res.ter_indices.begin(), res.ter_indices.end());
  res.ter_indices.erase(std::unique(res.ter_indices.begin(), res.ter_indices.end()), res.ter_indices.end());
  return res;
}

// ------------------------------------------------------------ GRO

ZResult<GroParseResult> parse_gro_reader(LineReader reader, bool strict) {
  GroParseResult res;
  std::string line;
  // The title is not used; an empty input leaves line empty and fails below as "invalid atom count
  // ''".
  VORN_TRY(reader.read_line(line));  // title
  VORN_TRY(reader.read_line(line));  // atom count
  const std::string_view count_text = vorn_support::trim(line);
  auto count_r = num::parse_u64(count_text);
  if (!count_r) return Err(ZodiError::Parse("invalid atom count '" + std::string(count_text) + "'"));
  const uint64_t count = *count_r;
  // A kept atom line holds at least 20 bytes, so the rest of the input
  // bounds how many atoms can come, whatever the count line claims.
  uint64_t room = count;
  // Example: a count of 10^9 with 4000 bytes left reserves 4000 / 20 + 1 = 201 atoms.
  if (auto rem = reader.remaining_bytes()) room = std::min<uint64_t>(room, *rem / 20 + 1);
  // The cap limits only the reservation; the loop still tries to read count lines.
  room = std::min<uint64_t>(room, uint64_t{1} << 26);
  res.atoms.reserve(static_cast<size_t>(room));

  bool at_end = false;
  size_t width = 0;
  for (uint64_t k = 0; k < count; ++k) {
    const bool got = VORN_TRY(reader.read_line(line));
    if (!got) {
      // Past the end every further line reads empty: strict fails on the
      // first; otherwise all would be skipped, so stop reading here.
      if (strict) return Err(ZodiError::Parse("GRO atom line too short"));
      at_end = true;
      break;
    }
    auto parsed = read_gro_atom_line(strip_terminator(line), width);
    // A bad position is an error even when not strict; velocity faults are ignored because GroAtom
    // keeps no velocity.
    if (!parsed.ok() && parsed.error().kind == GroLineFault::Kind::BadNumber) {
      const GroLineFault& f = parsed.error();
      static const char* const kAxis[3] = {"x", "y", "z"};
      // Lines read by words report "bad gro x"; lines read by columns report the field's text,
      // e.g. "invalid x ' 1.2a'".
      if (f.from_words) return Err(ZodiError::Parse(std::string("bad gro ") + kAxis[f.field]));
      return Err(invalid(kAxis[f.field], f.text));
    }
    // A line of numbers only names no atom: it is the box line of a file
    // that declares more atoms than it holds.
    if (!parsed.ok() || !parsed->named) {
      if (strict) return Err(ZodiError::Parse("GRO atom line too short"));
      continue;
    }
    GroAtom a;
    a.resid = parsed->resid;
    a.resname = std::string(parsed->resname);
    a.name = std::string(parsed->name);
    a.x = parsed->position[0];
    a.y = parsed->position[1];
    a.z = parsed->position[2];
    // The element comes from the atom and residue names; none found leaves it empty.
    if (auto e = elements::infer_element_from_atom_name(a.name, a.resname)) a.element = std::move(*e);
    res.atoms.push_back(std::move(a));
  }
  // Running out early means no box line is left, so a non-strict read ends with no box.
  if (at_end) line.clear();
  else VORN_TRY(reader.read_line(line));
  reader.close();
  // The box line is parsed before the atom check, so a bad box line is reported in preference to
  // "no atoms found in GRO".
  res.box_vectors = VORN_TRY(parse_gro_box_line(line, strict));
  if (res.atoms.empty()) return Err(ZodiError::Parse("no atoms found in GRO"));
  return res;
}

}  // namespace zodi_core::pdb_gro
