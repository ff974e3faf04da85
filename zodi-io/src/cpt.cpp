/*
 * Reads and writes single-frame checkpoint files in XDR encoding. XdrHandle owns an xdrfile handle
 * and gives labelled, typed reads and writes that turn every short read or write into an error
 * naming the field. Vector helpers read a count-and-type header, then values or skip them.
 * read_cpt_header reads the version-dependent header, and read_cpt_frame then walks the body
 * sections in a fixed order driven by the header's flag words. It keeps box, coordinates,
 * velocities, lambda and fep_state (scaled by 10) and discards the rest. CptReader loads the whole
 * file when opened or reset and hands out its one frame once; CptWriter writes one version-20
 * frame, scaling by 0.1.
 */
#include "zodi-io/src/cpt.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "support/src/unicode.hpp"

namespace zodi_io::cpt {

using vorn_support::Err;
using zodi_core::IoError;
using zodi_core::ZResult;
using zodi_core::ZStatus;

namespace {

// Joins a label and a suffix with one allocation, for the field labels passed to reads.
std::string cat(std::string_view a, std::string_view b) {
  std::string s;
  s.reserve(a.size() + b.size());
  s += a;
  s += b;
  return s;
}

// Short reads are reported as parse errors and short writes as I/O errors. label and what are
// joined directly, so each what starts with a space.
ZodiError read_failed(std::string_view label, std::string_view what) {
  return ZodiError::Parse("failed to read checkpoint " + std::string(label) + std::string(what));
}

ZodiError write_failed(std::string_view label, std::string_view what) {
  return ZodiError::Io(IoError::from_message("failed to write checkpoint " + std::string(label) + std::string(what)));
}

}  // namespace

// Returns "?" for a value outside the enumerators, so error messages never index past the list.
const char* data_type_name(XdrDataType t) {
  switch (t) {
    case XdrDataType::Int: return "Int";
    case XdrDataType::Float: return "Float";
    case XdrDataType::Double: return "Double";
    case XdrDataType::Int64: return "Int64";
    case XdrDataType::Char: return "Char";
    case XdrDataType::String: return "String";
  }
  return "?";
}

// ---------------------------------------------------------------------------
// XdrHandle

XdrHandle::XdrHandle(XdrHandle&& o) noexcept
    : xd_(o.xd_), kind_(std::move(o.kind_)), size_(o.size_), strbuf_(o.strbuf_) {
  // Only one handle may close the file, so the source is left with no file.
  o.xd_ = nullptr;
}

XdrHandle& XdrHandle::operator=(XdrHandle&& o) noexcept {
  if (this != &o) {
    // The file this handle already owns is closed before it takes over the other one; otherwise it
    // would stay open with nothing left to close it.
    if (xd_ != nullptr) xdrfile_close(xd_);
    xd_ = o.xd_;
    o.xd_ = nullptr;
    kind_ = std::move(o.kind_);
    size_ = o.size_;
  }
  return *this;
}

XdrHandle::~XdrHandle() {
  // Nulling after the close keeps a second close from happening on this object.
  if (xd_ != nullptr) xdrfile_close(xd_);
  xd_ = nullptr;
}

ZResult<XdrHandle> XdrHandle::open(std::string_view path, std::string_view mode, std::string_view kind) {
  if (!vorn_support::unicode::is_valid_utf8(path))
    return Err(ZodiError::Invalid(std::string(kind) + " path is not valid UTF-8"));
  // An interior NUL would silently cut the C string passed to xdrfile_open, opening a different
  // path than the one checked.
  if (path.find('\0') != std::string_view::npos)
    return Err(ZodiError::Invalid(std::string(kind) + " path contains interior NUL"));
  if (mode.find('\0') != std::string_view::npos)
    return Err(ZodiError::Invalid(std::string(kind) + " mode contains interior NUL"));
  const std::string p(path), m(mode);
  XdrHandle h;
  h.kind_ = std::string(kind);
  h.xd_ = xdrfile_open(p.c_str(), m.c_str());
  // If the open fails, the early returns below leave h to its destructor, which skips the close
  // because xd_ is null.
  if (h.xd_ == nullptr)
    return Err(ZodiError::Io(IoError::from_message("failed to open " + std::string(kind) + " file: " + p)));
  // Only read modes measure the file: seek to the end and take the position as size_, then rewind.
  // A failed seek to the end leaves size_ as it was, but a failed rewind fails the open, since
  // reads must start at byte 0.
  if (!m.empty() && (m[0] == 'r' || m[0] == 'R')) {
    if (xdr_seek(h.xd_, 0, SEEK_END) == exdrOK) h.size_ = xdr_tell(h.xd_);
    if (xdr_seek(h.xd_, 0, SEEK_SET) != exdrOK)
      return Err(ZodiError::Io(IoError::from_message("failed to open " + std::string(kind) + " file: " + p)));
  }
  return h;
}

// Bytes between the current position and the measured size, e.g. size 100 at position 60 gives 40.
// It is 0 when the position cannot be told or lies past the size. Readers compare lengths against
// it before allocating.
int64_t XdrHandle::remaining() const {
  const int64_t pos = xdr_tell(xd_);
  return (pos < 0 || pos > size_) ? 0 : size_ - pos;
}

ZResult<int32_t> XdrHandle::read_i32(std::string_view label) {
  int v = 0;
  if (xdrfile_read_int(&v, 1, xd_) != 1) return Err(read_failed(label, " as i32"));
  return static_cast<int32_t>(v);
}

ZResult<float> XdrHandle::read_f32(std::string_view label) {
  float v = 0;
  if (xdrfile_read_float(&v, 1, xd_) != 1) return Err(read_failed(label, " as f32"));
  return v;
}

ZResult<double> XdrHandle::read_f64(std::string_view label) {
  double v = 0;
  if (xdrfile_read_double(&v, 1, xd_) != 1) return Err(read_failed(label, " as f64"));
  return v;
}

ZResult<uint8_t> XdrHandle::read_u8(std::string_view label) {
  unsigned char v = 0;
  if (xdrfile_read_uchar(&v, 1, xd_) != 1) return Err(read_failed(label, " as u8"));
  return static_cast<uint8_t>(v);
}

ZResult<char> XdrHandle::read_char(std::string_view label) {
  char v = 0;
  if (xdrfile_read_char(&v, 1, xd_) != 1) return Err(read_failed(label, " as char"));
  return v;
}

// The eight opaque bytes are taken most significant first, so bytes 00 00 00 00 00 00 01 00 give
// 256; write_i64 writes the same order.
ZResult<int64_t> XdrHandle::read_i64(std::string_view label) {
  char b[8] = {};
  if (xdrfile_read_opaque(b, 8, xd_) != 8) return Err(read_failed(label, " opaque payload"));
  uint64_t u = 0;
  for (char c : b) u = (u << 8) | static_cast<unsigned char>(c);
  return static_cast<int64_t>(u);
}

// max_len counts the terminator. Strings up to kHeaderStringMax use the member buffer; longer ones
// use a zero-filled heap buffer. Either buffer is cleared first, so the scan below finds where the
// text ends.
ZResult<std::string> XdrHandle::read_header_string(int max_len, std::string_view label) {
  if (max_len < 1) return Err(read_failed(label, " string"));
  std::vector<char> heap;
  char* buf = strbuf_.data();
  if (max_len > kHeaderStringMax) {
    heap.assign(static_cast<size_t>(max_len), '\0');
    buf = heap.data();
  } else {
    std::fill(strbuf_.begin(), strbuf_.begin() + max_len, '\0');
  }
  if (xdrfile_read_string(buf, max_len, xd_) <= 0) return Err(read_failed(label, " string"));
  size_t n = 0;
  while (n < static_cast<size_t>(max_len) && buf[n] != '\0') ++n;
  // Bytes that are not valid UTF-8 are replaced rather than rejected, so odd text in a header
  // never fails the read.
  return vorn_support::unicode::from_utf8_lossy(std::string_view(buf, n));
}

ZResult<std::string> XdrHandle::read_serializer_string(std::string_view label) {
  const int32_t n = VORN_TRY(read_i32(cat(label, " length")));
  // The length word counts the terminator: 1 is the empty string, and 0 or less is rejected.
  if (n < 1)
    return Err(ZodiError::Parse("invalid checkpoint " + std::string(label) + " string length " + std::to_string(n)));
  // The stored text takes a length word and up to n - 1 bytes; a length the
  // rest of the file cannot hold is a truncated or corrupt file.
  if (static_cast<int64_t>(n) - 1 > remaining()) return Err(read_failed(label, " string"));
  return read_header_string(n, label);
}

ZStatus XdrHandle::write_i32(int32_t value, std::string_view label) {
  const int v = value;
  if (xdrfile_write_int(&v, 1, xd_) != 1) return Err(write_failed(label, " as i32"));
  return {};
}

ZStatus XdrHandle::write_f32(float value, std::string_view label) {
  if (xdrfile_write_float(&value, 1, xd_) != 1) return Err(write_failed(label, " as f32"));
  return {};
}

ZStatus XdrHandle::write_f64(double value, std::string_view label) {
  if (xdrfile_write_double(&value, 1, xd_) != 1) return Err(write_failed(label, " as f64"));
  return {};
}

ZStatus XdrHandle::write_i64(int64_t value, std::string_view label) {
  char b[8];
  uint64_t u = static_cast<uint64_t>(value);
  for (int i = 7; i >= 0; --i) {
    b[i] = static_cast<char>(u & 0xffu);
    u >>= 8;
  }
  if (xdrfile_write_opaque(b, 8, xd_) != 8) return Err(write_failed(label, " opaque payload"));
  return {};
}

ZStatus XdrHandle::write_header_string(std::string_view text, std::string_view label) {
  // The stored string ends at its first NUL, so text with an interior NUL could not be read back
  // whole.
  if (text.find('\0') != std::string_view::npos)
    return Err(ZodiError::Invalid("checkpoint " + std::string(label) + " contains interior NUL"));
  const std::string s(text);
  if (xdrfile_write_string(s.c_str(), xd_) <= 0) return Err(write_failed(label, " string"));
  return {};
}

ZStatus XdrHandle::flush() {
  if (xdr_flush(xd_) != 0) return Err(ZodiError::Io(IoError::from_message("failed to flush " + kind_ + " file")));
  return {};
}

// ---------------------------------------------------------------------------
// Vectors

ZResult<std::pair<int32_t, XdrDataType>> read_checkpoint_vector_header(XdrHandle& h, std::string_view label) {
  // The count comes first, then the type code; both are validated before anything sized by them is
  // read.
  const int32_t count = VORN_TRY(h.read_i32(cat(label, " count")));
  if (count < 0)
    return Err(ZodiError::Parse("negative checkpoint vector count " + std::to_string(count) + " for " +
                                std::string(label)));
  const int32_t code = VORN_TRY(h.read_i32(cat(label, " type")));
  // Only codes 0 to 5 map onto XdrDataType, so others are rejected before the cast.
  if (code < 0 || code > 5) return Err(ZodiError::Parse("unsupported checkpoint XDR data type " + std::to_string(code)));
  return std::pair<int32_t, XdrDataType>(count, static_cast<XdrDataType>(code));
}

ZResult<std::vector<float>> read_checkpoint_real_vector_as_f32(XdrHandle& h, size_t expected, std::string_view label) {
  const auto [count, type] = VORN_TRY(read_checkpoint_vector_header(h, label));
  // The count must match exactly; e.g. a box vector with 6 entries where 9 are expected is a parse
  // error.
  if (static_cast<size_t>(count) != expected)
    return Err(ZodiError::Parse("checkpoint real-vector length mismatch for " + std::string(label) + ": expected " +
                                std::to_string(expected) + ", got " + std::to_string(count)));
  if (type != XdrDataType::Float && type != XdrDataType::Double)
    return Err(ZodiError::Parse("checkpoint " + std::string(label) + " expected float/double vector, got " +
                                data_type_name(type)));
  // Double vectors take 8 bytes per value and are narrowed to float, so all callers get single
  // precision whatever the file used.
  const bool dbl = type == XdrDataType::Double;
  // Never allocate more than the rest of the file can hold.
  if (static_cast<int64_t>(count) * (dbl ? 8 : 4) > h.remaining())
    return Err(read_failed(label, dbl ? " as f64" : " as f32"));
  std::vector<float> out(static_cast<size_t>(count));
  for (float& v : out) {
    if (dbl) v = static_cast<float>(VORN_TRY(h.read_f64(label)));
    else v = VORN_TRY(h.read_f32(label));
  }
  return out;
}

ZResult<std::vector<int32_t>> read_checkpoint_int_vector(XdrHandle& h, bool exactly_one, std::string_view label) {
  const auto [count, type] = VORN_TRY(read_checkpoint_vector_header(h, label));
  // With exactly_one set, callers can index v[0] without a size check; otherwise any count is
  // accepted.
  if (exactly_one && count != 1)
    return Err(ZodiError::Parse("checkpoint int-vector length mismatch for " + std::string(label) +
                                ": expected 1, got " + std::to_string(count)));
  if (type != XdrDataType::Int)
    return Err(ZodiError::Parse("checkpoint " + std::string(label) + " expected int vector, got " +
                                data_type_name(type)));
  // Reading 4 bytes per int, a count the rest of the file cannot hold fails before the vector is
  // allocated.
  if (static_cast<int64_t>(count) * 4 > h.remaining()) return Err(read_failed(label, " as i32"));
  std::vector<int32_t> out(static_cast<size_t>(count));
  for (int32_t& v : out) v = VORN_TRY(h.read_i32(label));
  return out;
}

// Reads and discards the values one at a time, so a huge count fails at the end of the file
// instead of allocating. Only int, float and double vectors can be skipped; other types are
// rejected.
ZStatus skip_checkpoint_vector(XdrHandle& h, bool check_length, size_t expected, std::string_view label) {
  const auto [count, type] = VORN_TRY(read_checkpoint_vector_header(h, label));
  if (check_length && static_cast<size_t>(count) != expected)
    return Err(ZodiError::Parse("checkpoint vector length mismatch for " + std::string(label) + ": expected " +
                                std::to_string(expected) + ", got " + std::to_string(count)));
  switch (type) {
    case XdrDataType::Int:
      for (int32_t i = 0; i < count; ++i) VORN_TRY(h.read_i32(label));
      break;
    case XdrDataType::Float:
      for (int32_t i = 0; i < count; ++i) VORN_TRY(h.read_f32(label));
      break;
    case XdrDataType::Double:
      for (int32_t i = 0; i < count; ++i) VORN_TRY(h.read_f64(label));
      break;
    default:
      return Err(ZodiError::Invalid("unsupported checkpoint vector type " + std::string(data_type_name(type)) +
                                    " for " + std::string(label)));
  }
  return {};
}

ZStatus skip_native_real_triplets(XdrHandle& h, size_t n, int32_t double_precision, std::string_view label) {
  const size_t values = 3 * n;
  // Only a flag of exactly 1 means 8-byte values; 0, and the -1 the header sets for versions
  // before 13, mean 4-byte floats.
  if (double_precision == 1) {
    for (size_t i = 0; i < values; ++i) VORN_TRY(h.read_f64(label));
  } else {
    for (size_t i = 0; i < values; ++i) VORN_TRY(h.read_f32(label));
  }
  return {};
}

// Writes the same count, type and values layout that read_checkpoint_real_vector_as_f32 reads
// back. The count is stored as an i32, which CptWriter::create's atom limit keeps in range for
// coordinates.
ZStatus write_checkpoint_f32_vector(XdrHandle& h, std::span<const float> values, std::string_view label) {
  VORN_TRY(h.write_i32(static_cast<int32_t>(values.size()), cat(label, " count")));
  VORN_TRY(h.write_i32(static_cast<int32_t>(XdrDataType::Float), cat(label, " type")));
  for (float v : values) VORN_TRY(h.write_f32(v, label));
  return {};
}

// Scales by 0.1, the reverse of the factor of 10 applied by to_angstrom_triples on reading, and
// flattens to x, y, z per triple.
std::vector<float> triplets_to_real_nm(std::span<const Vec3f> triples) {
  std::vector<float> out(triples.size() * 3);
  for (size_t i = 0; i < triples.size(); ++i) {
    out[3 * i] = triples[i][0] * 0.1f;
    out[3 * i + 1] = triples[i][1] * 0.1f;
    out[3 * i + 2] = triples[i][2] * 0.1f;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Key-value trees

namespace {

// One open container: an object (its properties carry keys) or an array,
// with the number of entries still to read.
struct KvtLevel {
  // True when each entry is preceded by a key string that must be read first.
  bool object;
  // Entries of this container not yet read; the level is popped when it reaches 0.
  int64_t left;
};

ZStatus kvt_push_object(XdrHandle& h, std::vector<KvtLevel>& stack) {
  const int32_t p = VORN_TRY(h.read_i32("KVT object property count"));
  if (p < 0) return Err(ZodiError::Parse("negative key-value-tree property count " + std::to_string(p)));
  stack.push_back({true, p});
  return {};
}

// Encodes the tag byte as a UTF-8 character, so a byte of 0x80 or more still gives valid text in
// the error message.
std::string tag_text(uint8_t tag) {
  std::string s;
  vorn_support::unicode::append_utf8(s, static_cast<char32_t>(tag));
  return s;
}

// Reads one tagged value; containers are pushed for the loop to walk.
ZStatus kvt_value(XdrHandle& h, std::vector<KvtLevel>& stack) {
  const uint8_t tag = VORN_TRY(h.read_u8("KVT type tag"));
  // Containers only push a level and read their entries later in kvt_walk. Scalar tags read their
  // value and discard it; 's' strings carry their own length word.
  switch (tag) {
    case 'A': {
      const int32_t a = VORN_TRY(h.read_i32("KVT array count"));
      if (a < 0) return Err(ZodiError::Parse("negative key-value-tree array count " + std::to_string(a)));
      stack.push_back({false, a});
      return {};
    }
    case 'O': return kvt_push_object(h, stack);
    case 'b': VORN_TRY(h.read_i32("KVT bool")); return {};
    case 'c': VORN_TRY(h.read_char("KVT char")); return {};
    case 'd': VORN_TRY(h.read_f64("KVT double")); return {};
    case 'f': VORN_TRY(h.read_f32("KVT float")); return {};
    case 'i': VORN_TRY(h.read_i32("KVT int")); return {};
    case 'l': VORN_TRY(h.read_i64("KVT int64")); return {};
    case 's': VORN_TRY(h.read_serializer_string("KVT string")); return {};
    case 'u': VORN_TRY(h.read_u8("KVT uchar")); return {};
    default: return Err(ZodiError::Invalid("unsupported key-value-tree type tag '" + tag_text(tag) + "'"));
  }
}

// Walks the open containers until all are read. The stack lives on the heap,
// so deeply nested trees cannot exhaust the call stack.
ZStatus kvt_walk(XdrHandle& h, std::vector<KvtLevel>& stack) {
  while (!stack.empty()) {
    // top is a reference into stack, and kvt_value may push and reallocate it. So the decrement
    // and the key read must come before that call, and top is not used after it.
    KvtLevel& top = stack.back();
    // A finished container is popped, and the loop returns to its parent with that parent's count
    // as it was. E.g. an object with two properties, the second an array of 3, ends with the array
    // popped and then the object.
    if (top.left == 0) {
      stack.pop_back();
      continue;
    }
    --top.left;
    if (top.object) VORN_TRY(h.read_serializer_string("KVT key"));
    VORN_TRY(kvt_value(h, stack));
  }
  return {};
}

}  // namespace

// Seeds a keyless level with one entry, so the walk reads exactly one tagged value and everything
// nested in it.
ZStatus skip_kvt_value(XdrHandle& h) {
  std::vector<KvtLevel> stack;
  stack.push_back({false, 1});
  return kvt_walk(h, stack);
}

// An object at this level has no type tag; it starts directly with its property count.
ZStatus skip_kvt_object(XdrHandle& h) {
  std::vector<KvtLevel> stack;
  VORN_TRY(kvt_push_object(h, stack));
  return kvt_walk(h, stack);
}

// ---------------------------------------------------------------------------
// Header, body, footer

ZResult<CptHeader> read_cpt_header(XdrHandle& h) {
  CptHeader hd;
  int magic = 0;
  // The magic is read first and checked before anything else, so a file of another kind fails
  // here.
  if (xdrfile_read_int(&magic, 1, h.get()) != 1) return Err(read_failed("header magic", " as i32"));
  if (magic != kHeaderMagic)
    return Err(ZodiError::Parse("invalid checkpoint header magic " + std::to_string(magic) + "; expected " +
                                std::to_string(kHeaderMagic)));
  // Six fixed strings lead every header; they are read and thrown away.
  for (const char* label : {"GROMACS version", "GROMACS build time UNUSED", "GROMACS build user UNUSED",
                            "GROMACS build host UNUSED", "generating program", "generation time"})
    VORN_TRY(h.read_header_string(kHeaderStringMax, label));
  const int32_t v = VORN_TRY(h.read_i32("checkpoint file version"));
  if (v < 2) return Err(ZodiError::Invalid("checkpoint version " + std::to_string(v) + " is too old"));
  hd.version = v;
  // Each field below exists only from its version on. Reading a field the version lacks would
  // shift every later field, so the order and the thresholds must stay as they are. Fields not
  // read keep their CptHeader defaults, e.g. double_precision is -1 before version 13.
  hd.double_precision = v >= 13 ? VORN_TRY(h.read_i32("GROMACS double precision")) : -1;
  if (v >= 12) VORN_TRY(h.read_header_string(kHeaderStringMax, "generating host"));
  const int32_t natoms = VORN_TRY(h.read_i32("#atoms"));
  if (natoms <= 0)
    return Err(ZodiError::Parse("checkpoint atom count must be > 0, got " + std::to_string(natoms)));
  hd.n_atoms = static_cast<size_t>(natoms);
  hd.n_tc_groups = VORN_TRY(h.read_i32("#T-coupling groups"));
  if (v >= 10) hd.nh_chain_length = VORN_TRY(h.read_i32("#Nose-Hoover T-chains"));
  if (v >= 11) hd.nh_barostat_chains = VORN_TRY(h.read_i32("#Nose-Hoover T-chains for barostat"));
  if (v >= 14) hd.n_lambda_states = VORN_TRY(h.read_i32("# of total lambda states"));
  hd.integrator = VORN_TRY(h.read_i32("integrator"));
  if (v >= 3) hd.simulation_part = VORN_TRY(h.read_i32("simulation part"));
  // From version 5 the step is a 64-bit value; older files store a 32-bit step that is widened.
  if (v >= 5) hd.step = VORN_TRY(h.read_i64("step"));
  else hd.step = static_cast<int64_t>(VORN_TRY(h.read_i32("legacy step")));
  hd.time = VORN_TRY(h.read_f64("time"));
  hd.n_pp_ranks = VORN_TRY(h.read_i32("#PP-ranks"));
  hd.dd_nc[0] = VORN_TRY(h.read_i32("dd_nc[x]"));
  hd.dd_nc[1] = VORN_TRY(h.read_i32("dd_nc[y]"));
  hd.dd_nc[2] = VORN_TRY(h.read_i32("dd_nc[z]"));
  hd.n_pme_ranks = VORN_TRY(h.read_i32("#PME-only ranks"));
  hd.state_flags = VORN_TRY(h.read_i32("state flags"));
  if (v >= 4) {
    hd.ekin_flags = VORN_TRY(h.read_i32("ekin data flags"));
    hd.energy_history_flags = VORN_TRY(h.read_i32("energy history flags"));
  }
  if (v >= 14) hd.df_history_flags = VORN_TRY(h.read_i32("df history flags"));
  if (v >= 15) hd.n_ed_sets = VORN_TRY(h.read_i32("ED data sets"));
  if (v >= 16) hd.swap_state = VORN_TRY(h.read_i32("swap state"));
  if (v >= 17) hd.awh_history_flags = VORN_TRY(h.read_i32("AWH history flags"));
  if (v >= 18) hd.pull_history_flags = VORN_TRY(h.read_i32("pull history flags"));
  // Only version 22 and later carry this word; any nonzero value counts as true.
  if (v >= 22) hd.is_modular = VORN_TRY(h.read_i32("is modular simulator checkpoint")) != 0;
  return hd;
}

ZStatus read_cpt_footer(XdrHandle& h, int32_t version) {
  // Files older than version 2 have no footer word.
  if (version < 2) return {};
  const int32_t magic = VORN_TRY(h.read_i32("footer magic"));
  if (magic != kFooterMagic)
    return Err(ZodiError::Parse("invalid checkpoint footer magic " + std::to_string(magic) + "; expected " +
                                std::to_string(kFooterMagic)));
  return {};
}

namespace {

// The flags are shifted as unsigned, so bit 31 of a negative flags word tests the same as any
// other bit.
bool bit(int32_t flags, int i) { return (static_cast<uint32_t>(flags) >> i) & 1u; }

std::vector<Vec3f> to_angstrom_triples(const std::vector<float>& nm) {
  // Values beyond the last whole triple are dropped; each component is multiplied by 10.
  std::vector<Vec3f> out(nm.size() / 3);
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = Vec3f{nm[3 * i] * 10.0f, nm[3 * i + 1] * 10.0f, nm[3 * i + 2] * 10.0f};
  return out;
}

}  // namespace

ZResult<CptFrame> read_cpt_frame(XdrHandle& h, const CptHeader& hd) {
  const size_t n3 = 3 * hd.n_atoms;
  std::optional<std::vector<float>> box, coords, velocities;
  std::optional<float> lambda;
  std::optional<int32_t> fep_state;

  // 1. State.
  for (int i = 0; i <= 28; ++i) {
    // Sections are read in ascending bit order, matching the order of the file, so each case below
    // must read exactly its entry's bytes. Bits above 28 are not read.
    if (!bit(hd.state_flags, i)) continue;
    const std::string entry = "state entry " + std::to_string(i);
    switch (i) {
      case 0: {
        // The lambda vector holds 7 values; only the first is kept.
        const auto v = VORN_TRY(read_checkpoint_real_vector_as_f32(h, 7, "FE-lambda"));
        lambda = v[0];
        break;
      }
      case 1: box = VORN_TRY(read_checkpoint_real_vector_as_f32(h, 9, "box")); break;
      case 2: case 3: case 4: case 17: case 23:
        // These entries must hold exactly 9 values; the values are discarded.
        VORN_TRY(skip_checkpoint_vector(h, true, 9, entry));
        break;
      case 5: case 6: case 10: case 14: case 16: case 18: case 21: case 22: case 28:
        // Entries of any length, discarded.
        VORN_TRY(skip_checkpoint_vector(h, false, 0, entry));
        break;
      // Coordinates must hold exactly 3 values per atom from the header.
      case 7: coords = VORN_TRY(read_checkpoint_real_vector_as_f32(h, n3, "coordinates")); break;
      case 8: velocities = VORN_TRY(read_checkpoint_real_vector_as_f32(h, n3, "velocities")); break;
      case 9: case 11: case 12: case 25: case 26:
        VORN_TRY(skip_checkpoint_vector(h, false, 0, "legacy state entry " + std::to_string(i)));
        break;
      case 13: case 15: case 19: case 20:
        // One-value entries, discarded.
        VORN_TRY(skip_checkpoint_vector(h, true, 1, entry));
        break;
      case 24: {
        // exactly_one guarantees v[0] exists.
        const auto v = VORN_TRY(read_checkpoint_int_vector(h, true, "fep_state"));
        fep_state = v[0];
        break;
      }
      case 27: VORN_TRY(skip_checkpoint_vector(h, true, 1, "barostat integral")); break;
      default: break;
    }
  }

  // 2. Kinetic energy.
  int64_t m = 0;
  for (int i = 0; i <= 9; ++i) {
    // Bit 0 sets m, the expected matrix count. Since bits are read in ascending order, it is known
    // before the matrix entries of bits 1, 4 and 5.
    if (!bit(hd.ekin_flags, i)) continue;
    switch (i) {
      case 0: {
        const auto v = VORN_TRY(read_checkpoint_int_vector(h, true, "ekin_n"));
        m = std::max<int64_t>(v[0], 0);
        break;
      }
      case 1: case 4: case 5: {
        // Each matrix entry starts with a bare count word k, then a vector of 9·k values, e.g. k =
        // 2 gives 18 values. When bit 0 gave a nonzero m, k must equal it.
        const int32_t k = VORN_TRY(h.read_i32("ekin matrix count"));
        if (k < 0) return Err(ZodiError::Parse("negative checkpoint ekin matrix count"));
        if (m != 0 && k != m)
          return Err(ZodiError::Parse("checkpoint ekin matrix count mismatch: expected " + std::to_string(m) +
                                      ", got " + std::to_string(k)));
        VORN_TRY(skip_checkpoint_vector(h, true, 9 * static_cast<size_t>(k), "ekin matrices"));
        break;
      }
      case 2: case 3: VORN_TRY(skip_checkpoint_vector(h, true, 1, "ekin scalar real")); break;
      // Vectors of any length, discarded.
      case 6: case 7: case 8: VORN_TRY(skip_checkpoint_vector(h, false, 0, "ekin scale vector")); break;
      case 9: VORN_TRY(skip_checkpoint_vector(h, true, 9, "ekin total matrix")); break;
      default: break;
    }
  }

  // 3. Energy history.
  int64_t d = 0;
  for (int i = 0; i <= 11; ++i) {
    // Bit 8 sets d, the number of lists that bit 9 then skips. With bit 8 unset, d stays 0 and bit
    // 9 reads nothing.
    if (!bit(hd.energy_history_flags, i)) continue;
    switch (i) {
      case 0: VORN_TRY(read_checkpoint_int_vector(h, true, "energy history count")); break;
      case 1: case 2: case 4: VORN_TRY(skip_checkpoint_vector(h, false, 0, "energy history vector")); break;
      // Step counters are stored as 8-byte values.
      case 3: case 5: case 6: case 7: VORN_TRY(h.read_i64("energy history step counter")); break;
      case 8: {
        const auto v = VORN_TRY(read_checkpoint_int_vector(h, true, "delta_h count"));
        d = std::max<int64_t>(v[0], 0);
        break;
      }
      case 9:
        for (int64_t j = 0; j < d; ++j) VORN_TRY(skip_checkpoint_vector(h, false, 0, "delta_h list"));
        break;
      case 10: case 11: VORN_TRY(skip_checkpoint_vector(h, true, 1, "delta_h scalar")); break;
      default: break;
    }
  }

  // 4. Pull history.
  if (hd.pull_history_flags != 0) {
    // Scalars for bits 0 to 3 are read first. The per-coordinate and per-group vectors follow only
    // when the bit 2 or bit 3 value is positive. Negative counts count as zero.
    int64_t c = 0, g = 0, s2 = 0, s3 = 0;
    for (int i = 0; i <= 3; ++i) {
      if (!bit(hd.pull_history_flags, i)) continue;
      const int32_t v = VORN_TRY(h.read_i32("pull history scalar"));
      if (i == 0) c = std::max<int32_t>(v, 0);
      if (i == 1) g = std::max<int32_t>(v, 0);
      if (i == 2) s2 = v;
      if (i == 3) s3 = v;
    }
    if (s2 > 0 || s3 > 0) {
      // 14 one-value vectors per pull coordinate and 3 per group, e.g. c = 2 and g = 1 skip 31
      // vectors.
      for (int64_t j = 0; j < c * 14; ++j) VORN_TRY(skip_checkpoint_vector(h, true, 1, "pull coordinate scalar"));
      for (int64_t j = 0; j < g * 3; ++j) VORN_TRY(skip_checkpoint_vector(h, true, 1, "pull group scalar"));
    }
  }

  // 5. Free-energy history.
  for (int i = 0; i <= 14; ++i) {
    if (!bit(hd.df_history_flags, i)) continue;
    // Bit 0 holds one int, bits 1 and 2 int vectors of any length, bit 4 one value, and every
    // other set bit a real vector of any length.
    if (i == 0) VORN_TRY(read_checkpoint_int_vector(h, true, "df history bool"));
    else if (i == 1 || i == 2) VORN_TRY(read_checkpoint_int_vector(h, false, "df history int vector"));
    else if (i == 4) VORN_TRY(skip_checkpoint_vector(h, true, 1, "df history scalar"));
    else VORN_TRY(skip_checkpoint_vector(h, false, 0, "df history real vector"));
  }

  // 6. Essential dynamics.
  for (int32_t s = 0; s < hd.n_ed_sets; ++s) {
    // Each set holds a reference and an average coordinate block, each led by its atom count.
    // Values are stored in the file's native precision, and a negative count skips nothing.
    const int32_t nref = VORN_TRY(h.read_i32("ED reference atom count"));
    VORN_TRY(skip_native_real_triplets(h, static_cast<size_t>(std::max(nref, 0)), hd.double_precision,
                                       "ED reference coords"));
    const int32_t navg = VORN_TRY(h.read_i32("ED average atom count"));
    VORN_TRY(skip_native_real_triplets(h, static_cast<size_t>(std::max(navg, 0)), hd.double_precision,
                                       "ED average coords"));
  }

  // 7. Sections this reader does not handle.
  if (hd.awh_history_flags != 0) return Err(ZodiError::Invalid("AWH checkpoint history is not supported yet"));
  // Both are rejected only here, after the earlier sections were read, so errors in those sections
  // are reported first.
  if (hd.swap_state != 0) return Err(ZodiError::Invalid("swap-state checkpoints are not supported yet"));

  // 8. Output files.
  const int32_t f = VORN_TRY(h.read_i32("number of output files"));
  if (f < 0) return Err(ZodiError::Parse("negative checkpoint output-file count " + std::to_string(f)));
  for (int32_t j = 0; j < f; ++j) {
    // A failed name read is rewrapped with its index, e.g. "2/5".
    auto name = h.read_header_string(kHeaderStringMax, "output filename");
    if (!name.ok())
      return Err(ZodiError::Parse("failed to read checkpoint output filename " + std::to_string(j) + "/" +
                                  std::to_string(f) + ": " + name.error().to_string()));
    VORN_TRY(h.read_i32("output offset high"));
    VORN_TRY(h.read_i32("output offset low"));
    // From version 8 each file entry also carries a size word and 16 checksum bytes.
    if (hd.version >= 8) {
      VORN_TRY(h.read_i32("output checksum size"));
      for (int b = 0; b < 16; ++b) VORN_TRY(h.read_u8("output checksum"));
    }
  }

  // 9. Key-value trees.
  if (hd.version >= 21) VORN_TRY(skip_kvt_object(h));
  if (hd.version >= 22) {
    VORN_TRY(skip_kvt_object(h));
    // The modular flag is checked only after both trees are skipped.
    if (hd.is_modular) return Err(ZodiError::Invalid("modular simulator checkpoints are not supported yet"));
  }

  // 10. Footer.
  VORN_TRY(read_cpt_footer(h, hd.version));

  // 11. Assembly.
  if (!coords) return Err(ZodiError::Parse("checkpoint did not contain coordinate state"));
  CptFrame fr;
  // Coordinates are required; every other part of the frame is optional.
  fr.coords = to_angstrom_triples(*coords);
  if (velocities) fr.velocities = to_angstrom_triples(*velocities);
  // The time is narrowed from the file's double to float.
  fr.time = static_cast<float>(hd.time);
  fr.lambda = lambda;
  fr.fep_state = fep_state;
  fr.step = hd.step;
  fr.simulation_part = hd.simulation_part;
  if (box) {
    std::array<float, 9> b{};
    for (size_t i = 0; i < 9; ++i) b[i] = (*box)[i] * 10.0f;
    auto small = [](float x) { return std::fabs(x) < 1e-6f; };  // NaN is not small
    // Indices 1, 2, 3, 5, 6 and 7 are the off-diagonal entries of the row-major 3×3 box. When all
    // are under 1e-6 in size, only the diagonal is kept, e.g. a 30 by 40 by 50 box with zeros
    // elsewhere becomes orthorhombic. Any other box, including one holding NaN, stays triclinic.
    if (small(b[1]) && small(b[2]) && small(b[3]) && small(b[5]) && small(b[6]) && small(b[7]))
      fr.cell = CellBox::Orthorhombic(b[0], b[4], b[8]);
    else
      fr.cell = CellBox::Triclinic(b);
  }
  return fr;
}

// ---------------------------------------------------------------------------
// Reader

ZResult<CptFrame> CptReader::load(const std::string& path) {
  // The whole file is parsed here, so a reader holds one fully decoded frame.
  XdrHandle h = VORN_TRY(XdrHandle::open(path, "r", "CPT"));
  const CptHeader hd = VORN_TRY(read_cpt_header(h));
  return read_cpt_frame(h, hd);
  // The handle closes here, on success and on failure alike.
}

ZResult<CptReader> CptReader::open(std::string_view path) {
  std::string p(path);
  ZResult<CptFrame> fr = load(p);
  // A file that fails to parse yields no reader at all.
  if (!fr.ok()) return Err(std::move(fr).error());
  CptReader r;
  r.path_ = std::move(p);
  r.frame_ = std::move(fr).value();
  r.delivered_ = false;
  return r;
}

ZStatus CptReader::reset() {
  // On failure the error is returned and the frame and the delivered state stay as they were; on
  // success the frame is replaced and can be read again.
  ZResult<CptFrame> fr = load(path_);
  if (!fr.ok()) return Err(std::move(fr).error());
  frame_ = std::move(fr).value();
  delivered_ = false;
  return {};
}

ZResult<size_t> CptReader::read_chunk(size_t max_frames, FrameChunkBuilder& out) {
  const size_t n = frame_.coords.size();
  // The builder is reset on every call, even after the frame was delivered, so the caller gets an
  // empty chunk and 0. A max_frames of 0 is treated as 1.
  out.reset(n, std::max<size_t>(max_frames, 1));
  if (delivered_) return size_t{0};
  const CellBox cell = out.collect_box ? frame_.cell : CellBox::None();
  const std::optional<float> time = out.collect_time ? frame_.time : std::nullopt;
  std::span<Vec4f> slot = out.start_frame(cell, time);
  // Copies at most as many atoms as the slot holds, with 1 as the fourth component.
  const size_t k = std::min(n, slot.size());
  for (size_t j = 0; j < k; ++j) {
    const Vec3f& p = frame_.coords[j];
    slot[j] = Vec4f{p[0], p[1], p[2], 1.0f};
  }
  std::optional<std::span<const Vec3f>> vel;
  if (frame_.velocities && out.collect_velocities) vel = std::span<const Vec3f>(*frame_.velocities);
  const std::optional<float> lambda = out.collect_lambda ? frame_.lambda : std::nullopt;
  // Velocities and lambda are passed only when present and asked for by the builder.
  VORN_TRY(out.set_frame_extras(vel, std::nullopt, lambda));
  delivered_ = true;
  return size_t{1};
}

// ---------------------------------------------------------------------------
// Writer

ZResult<CptWriter> CptWriter::create(std::string_view path, size_t n_atoms) {
  // Zero atoms are rejected because the header count must be positive, or read_cpt_header would
  // refuse the file.
  if (n_atoms == 0) return Err(ZodiError::Invalid("CPT writer requires at least one atom"));
  // The atom count and the coordinate vector's element count are ints.
  if (n_atoms > static_cast<size_t>(std::numeric_limits<int32_t>::max()) / 3)
    return Err(ZodiError::Invalid("CPT writer atom count " + std::to_string(n_atoms) + " does not fit in i32"));
  CptWriter w;
  w.handle_ = VORN_TRY(XdrHandle::open(path, "w", "CPT"));
  w.n_atoms_ = n_atoms;
  w.written_ = false;
  return w;
}

ZStatus CptWriter::write_frame(std::span<const Vec3f> coords, const CellBox& cell, uint64_t step,
                               std::optional<float> time_ps, std::optional<std::span<const Vec3f>> velocities,
                               std::optional<float> lambda) {
  // A writer holds one frame; a second call fails without writing.
  if (written_) return Err(ZodiError::Invalid("CPT writer supports exactly one frame"));
  VORN_TRY(check_writer_counts(n_atoms_, coords, velocities));
  if (step > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return Err(ZodiError::Invalid("CPT step does not fit in i64"));
  // Without a time, the step value is written as the time.
  const float time = time_ps ? *time_ps : static_cast<float>(step);

  // The bits match the state entries read_cpt_frame reads back: 7 coordinates, 1 box, 8
  // velocities, 0 lambda and 24 fep_state. E.g. a box with velocities gives 0x182.
  int32_t flags = 1 << 7;
  if (!cell.is_none()) flags |= 1 << 1;
  if (velocities) flags |= 1 << 8;
  if (lambda) flags |= (1 << 0) | (1 << 24);

  XdrHandle& h = handle_;
  VORN_TRY(h.write_i32(kHeaderMagic, "header magic"));
  VORN_TRY(h.write_header_string("vorn-md", "GROMACS version"));
  VORN_TRY(h.write_header_string("", "GROMACS build time UNUSED"));
  VORN_TRY(h.write_header_string("", "GROMACS build user UNUSED"));
  VORN_TRY(h.write_header_string("", "GROMACS build host UNUSED"));
  VORN_TRY(h.write_header_string("vorn-md", "generating program"));
  VORN_TRY(h.write_header_string("", "generation time"));
  // Version 20 decides which fields follow: the reader expects exactly the fields written below,
  // in this order. It also makes the reader skip the key-value trees and the modular flag.
  VORN_TRY(h.write_i32(20, "checkpoint file version"));
  VORN_TRY(h.write_i32(0, "GROMACS double precision"));
  VORN_TRY(h.write_header_string("vorn-md", "generating host"));
  VORN_TRY(h.write_i32(static_cast<int32_t>(n_atoms_), "#atoms"));
  VORN_TRY(h.write_i32(0, "#T-coupling groups"));
  VORN_TRY(h.write_i32(1, "#Nose-Hoover T-chains"));
  VORN_TRY(h.write_i32(0, "#Nose-Hoover T-chains for barostat"));
  // 7 matches the length of the lambda vector written below.
  VORN_TRY(h.write_i32(lambda ? 7 : 0, "# of total lambda states"));
  VORN_TRY(h.write_i32(0, "integrator"));
  VORN_TRY(h.write_i32(1, "simulation part"));
  VORN_TRY(h.write_i64(static_cast<int64_t>(step), "step"));
  VORN_TRY(h.write_f64(static_cast<double>(time), "time"));
  VORN_TRY(h.write_i32(1, "#PP-ranks"));
  VORN_TRY(h.write_i32(1, "dd_nc[x]"));
  VORN_TRY(h.write_i32(1, "dd_nc[y]"));
  VORN_TRY(h.write_i32(1, "dd_nc[z]"));
  VORN_TRY(h.write_i32(0, "#PME-only ranks"));
  VORN_TRY(h.write_i32(flags, "state flags"));
  // Zero flags and counts leave every section after the state empty; the order matches the
  // reader's header fields for versions 4 to 18.
  for (const char* label : {"ekin data flags", "energy history flags", "df history flags", "ED data sets",
                            "swap state", "AWH history flags", "pull history flags"})
    VORN_TRY(h.write_i32(0, label));

  // State entries must appear in ascending bit order, lambda (0), box (1), coordinates (7),
  // velocities (8) and fep_state (24), because the reader walks the bits that way.
  if (lambda) {
    const float fe[7] = {*lambda, 0, 0, 0, 0, 0, 0};
    VORN_TRY(write_checkpoint_f32_vector(h, fe, "FE-lambda"));
  }
  if (!cell.is_none()) {
    std::array<float, 9> b{};
    // An orthorhombic cell writes only the diagonal; other entries stay 0, which the reader turns
    // back into an orthorhombic cell.
    if (cell.is_orthorhombic()) {
      b[0] = cell.v[0] * 0.1f;
      b[4] = cell.v[1] * 0.1f;
      b[8] = cell.v[2] * 0.1f;
    } else {
      for (size_t i = 0; i < 9; ++i) b[i] = cell.v[i] * 0.1f;
    }
    VORN_TRY(write_checkpoint_f32_vector(h, b, "box"));
  }
  VORN_TRY(write_checkpoint_f32_vector(h, triplets_to_real_nm(coords), "coordinates"));
  if (velocities) VORN_TRY(write_checkpoint_f32_vector(h, triplets_to_real_nm(*velocities), "velocities"));
  if (lambda) {
    // fep_state is written as a hand-built one-value int vector holding 0.
    VORN_TRY(h.write_i32(1, "fep_state count"));
    VORN_TRY(h.write_i32(static_cast<int32_t>(XdrDataType::Int), "fep_state type"));
    VORN_TRY(h.write_i32(0, "fep_state"));
  }
  VORN_TRY(h.write_i32(0, "number of output files"));
  VORN_TRY(h.write_i32(kFooterMagic, "footer magic"));
  // Set only once every write succeeded; after a failure written_ stays false, whatever has
  // already reached the file.
  written_ = true;
  return {};
}

// Forwards to the handle; the footer is already written by write_frame.
ZStatus CptWriter::flush() { return handle_.flush(); }

}  // namespace zodi_io::cpt
