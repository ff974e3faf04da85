/*
 * Reads and writes DCD trajectories. DcdReader::open inspects the first record marker to choose 4-
 * or 8-byte markers and the byte order, parses the header, title and atom-count records, and
 * remembers where frame data starts. Each read call walks frames through next_frame, which
 * consumes an optional unit-cell record and three per-axis float records into the shared
 * xs_/ys_/zs_ buffers before they are scaled and copied out; reset seeks back to that start.
 * DcdWriter::create writes a CORD header, a title and the atom count with 4-byte native markers.
 * write_frame appends a cell record and three axis records, and patch_frame_count, run by flush,
 * move assignment and the destructor, rewrites the header's frame count.
 */
#include "zodi-io/src/dcd.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <numbers>
#include <utility>

namespace zodi_io::dcd {

using vorn_support::Err;
using zodi_core::IoError;

// load_u32/load_u64 with swap=false, and the direct reads of float records into xs_/ys_/zs_, take
// file bytes as little-endian, so skipping the byte swap is only correct on a little-endian host.
static_assert(std::endian::native == std::endian::little, "DCD code assumes a little-endian host");

namespace {

// Size of the stdio buffer given to every opened file, 1 MiB.
constexpr size_t kBufferBytes = 1 << 20;
constexpr double kDegToRad = 0.017453292519943295;
constexpr float kHalfPiF = 1.5707964f;

// Falls back to EIO when errno is 0, as after a failed stdio call that set no errno.
ZodiError io_errno() { return ZodiError::Io(IoError::from_errno(errno != 0 ? errno : EIO)); }
ZodiError io_eof() { return ZodiError::Io(IoError::from_message("unexpected end of file")); }

// Returns -1 when fstat fails; callers treat that as an I/O error or as no known size.
int64_t file_size(std::FILE* fp) {
  struct stat st;
  if (fstat(fileno(fp), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

// memcpy allows unaligned reads; swap reverses the bytes for a file whose byte order is the
// opposite of the host's.
uint32_t load_u32(const unsigned char* p, bool swap) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return swap ? __builtin_bswap32(v) : v;
}
uint64_t load_u64(const unsigned char* p, bool swap) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return swap ? __builtin_bswap64(v) : v;
}

}  // namespace

namespace {

// CHARMM c36 and later store the symmetric cell matrix as its lower
// triangle, XX, XY, YY, XZ, YZ, ZZ; the rows (XX, XY, XZ), (XY, YY, YZ),
// (XZ, YZ, ZZ) are the cell vectors of the stored coordinates.
std::optional<CellBox> box_from_charmm_matrix(const double v[6], double scale) {
  const double m[9] = {v[0], v[1], v[3], v[1], v[2], v[4], v[3], v[4], v[5]};
  std::array<float, 9> rows{};
  for (size_t k = 0; k < 9; ++k) {
    const double x = m[k] * scale;
    // Any non-finite scaled entry rejects the whole matrix, so the box never holds inf or NaN.
    if (!std::isfinite(x)) return std::nullopt;
    rows[k] = static_cast<float>(x);
  }
  for (size_t r = 0; r < 3; ++r) {
    const double len = std::hypot(m[3 * r], m[3 * r + 1], m[3 * r + 2]) * scale;
    // Each cell vector must be longer than 1e-6 after scaling; the negated test also rejects a NaN
    // length.
    if (!(len > 1e-6)) return std::nullopt;
  }
  return CellBox::from_matrix(rows, 1e-6f);
}

}  // namespace

// Takes three lengths and three angles from the chosen layout, converts the angles to radians and
// scales the lengths. It returns an orthorhombic box when every angle is within 0.001 rad of 90
// degrees; otherwise it builds triclinic vectors. Example: lengths 10, 10, 10 with cosines 0, 0, 0
// give acos(0)=pi/2 for each angle and Orthorhombic(10,10,10) at scale 1.
std::optional<CellBox> box_from_values(const double values[6], bool interleaved, float scale) {
  double a, b, c, alpha, beta, gamma;
  const double s = static_cast<double>(scale);
  if (interleaved) {
    // The CHARMM and NAMD layout A, gamma, B, beta, alpha, C, read as
    // MDAnalysis reads it: three angle values within [-1, 1] are cosines
    // (CHARMM, NAMD 2.5 and later); otherwise degrees, unless a value is
    // negative or an angle exceeds 180, which marks the CHARMM c36 matrix.
    a = values[0];
    gamma = values[1];
    b = values[2];
    beta = values[3];
    alpha = values[4];
    c = values[5];
    // The interval is closed, so cosines of exactly ±1 count. A triple such as (0, 0, 0.5) is read
    // as cosines and gives 90, 90 and 60 degrees.
    const auto unit = [](double x) { return x >= -1.0 && x <= 1.0; };
    if (unit(alpha) && unit(beta) && unit(gamma)) {
      alpha = std::acos(alpha);
      beta = std::acos(beta);
      gamma = std::acos(gamma);
    } else {
      bool matrix = false;
      // In the matrix layout, slot 1 holds XY. A negative XY such as -2.3 therefore lands in gamma
      // and selects the matrix path.
      for (double x : {a, b, c, alpha, beta, gamma}) matrix = matrix || x < 0.0;
      for (double x : {alpha, beta, gamma}) matrix = matrix || x > 180.0;
      // values are passed in file order, which box_from_charmm_matrix reads as the lower triangle.
      if (matrix) return box_from_charmm_matrix(values, s);
      alpha *= kDegToRad;
      beta *= kDegToRad;
      gamma *= kDegToRad;
    }
  } else {
    a = values[0];
    b = values[1];
    c = values[2];
    // Unlike the interleaved case, each angle picks cosine or degrees on its own, so (0, 90, 90)
    // yields 90 degrees for all three.
    auto angle = [](double x) {
      if (std::fabs(x) <= 1.0) return std::acos(std::clamp(x, -1.0, 1.0));
      return x * kDegToRad;
    };
    alpha = angle(values[3]);
    beta = angle(values[4]);
    gamma = angle(values[5]);
  }
  a *= s;
  b *= s;
  c *= s;
  for (double len : {a, b, c}) {
    // The check comes after scaling, so a very small scale can push a valid cell below the 1e-6
    // floor and yield no box.
    if (!std::isfinite(len) || len <= 1e-6) return std::nullopt;
  }
  if (!std::isfinite(alpha) || !std::isfinite(beta) || !std::isfinite(gamma)) return std::nullopt;
  const double half_pi = std::numbers::pi / 2;
  // 0.001 rad is about 0.057 degrees.
  if (std::fabs(alpha - half_pi) < 0.001 && std::fabs(beta - half_pi) < 0.001 && std::fabs(gamma - half_pi) < 0.001) {
    return CellBox::Orthorhombic(static_cast<float>(a), static_cast<float>(b), static_cast<float>(c));
  }
  const double sg = std::sin(gamma);
  // gamma near 0 or 180 degrees would make the division in cy blow up.
  if (std::fabs(sg) < 1e-8) return std::nullopt;
  const double cg = std::cos(gamma), cb = std::cos(beta), ca = std::cos(alpha);
  const double cx = c * cb;
  // cy follows from requiring the dot product of b and c to equal b*c*cos(alpha), with b = (b cos
  // gamma, b sin gamma, 0).
  const double cy = c * (ca - cb * cg) / sg;
  const double cz2 = c * c - cx * cx - cy * cy;
  // A non-positive cz2 means the angles cannot close a cell. For example, 150 degrees for all
  // three gives cx=-0.866c and cy≈-3.23c, so cz2 is negative.
  if (!std::isfinite(cz2) || !(cz2 > 0.0)) return std::nullopt;
  const double cz = std::sqrt(cz2);
  auto f = [](double v) { return static_cast<float>(v); };
  // The rows are a along x, b in the xy plane, and c; the writer recovers lengths and angles from
  // such rows by norms and dot products.
  return CellBox::Triclinic({f(a), 0.0f, 0.0f, f(b * cg), f(b * sg), 0.0f, f(cx), f(cy), f(cz)});
}

// ---------------------------------------------------------------- reader

DcdReader::DcdReader(DcdReader&& o) noexcept
    : ZodiReader(std::move(o)),
      fp_(std::exchange(o.fp_, nullptr)),
      header_frames_(o.header_frames_),
      record_bytes_(std::move(o.record_bytes_)),
      xs_(std::move(o.xs_)),
      ys_(std::move(o.ys_)),
      zs_(std::move(o.zs_)),
      selection_(std::move(o.selection_)),
      marker_size_(o.marker_size_),
      n_atoms_(o.n_atoms_),
      data_start_(o.data_start_),
      length_scale_(o.length_scale_),
      swap_bytes_(o.swap_bytes_),
      interleaved_cell_(o.interleaved_cell_),
      cell_flag_(o.cell_flag_) {}

// Closes this reader's own file before taking o's handle, and leaves o with a null fp_ so that
// exactly one object closes each file.
DcdReader& DcdReader::operator=(DcdReader&& o) noexcept {
  if (this != &o) {
    if (fp_ != nullptr) std::fclose(fp_);
    ZodiReader::operator=(std::move(o));
    fp_ = std::exchange(o.fp_, nullptr);
    header_frames_ = o.header_frames_;
    record_bytes_ = std::move(o.record_bytes_);
    xs_ = std::move(o.xs_);
    ys_ = std::move(o.ys_);
    zs_ = std::move(o.zs_);
    selection_ = std::move(o.selection_);
    marker_size_ = o.marker_size_;
    n_atoms_ = o.n_atoms_;
    data_start_ = o.data_start_;
    length_scale_ = o.length_scale_;
    swap_bytes_ = o.swap_bytes_;
    interleaved_cell_ = o.interleaved_cell_;
    cell_flag_ = o.cell_flag_;
  }
  return *this;
}

DcdReader::~DcdReader() {
  if (fp_ != nullptr) std::fclose(fp_);
}

// Succeeds only when all n bytes are read. A short read is an I/O error if ferror is set, and
// otherwise an unexpected end of file. errno is cleared first so io_errno reports this fread's
// error, not an earlier one.
ZStatus DcdReader::read_exact(void* dst, size_t n) {
  if (n == 0) return {};
  errno = 0;
  const size_t got = std::fread(dst, 1, n, fp_);
  if (got == n) return {};
  if (std::ferror(fp_)) return Err(io_errno());
  return Err(io_eof());
}

// An empty result means fewer than marker_size_ bytes remained and there was no stream error;
// next_frame treats this as a clean end of the trajectory. A partial marker also counts as the
// end.
ZResult<std::optional<uint64_t>> DcdReader::read_marker_opt() {
  // Guards the 8-byte buffer and the 4/8 branch below.
  if (marker_size_ != 4 && marker_size_ != 8) return Err(ZodiError::Unsupported("unsupported DCD marker size"));
  unsigned char b[8];
  errno = 0;
  const size_t got = std::fread(b, 1, static_cast<size_t>(marker_size_), fp_);
  if (got < static_cast<size_t>(marker_size_)) {
    if (std::ferror(fp_)) return Err(io_errno());
    return std::optional<uint64_t>();  // the end of the file: no record
  }
  return std::optional<uint64_t>(marker_size_ == 4 ? load_u32(b, swap_bytes_) : load_u64(b, swap_bytes_));
}

// For places where a record must follow, so reaching the end of the file is an error here.
ZResult<uint64_t> DcdReader::read_marker() {
  std::optional<uint64_t> m = VORN_TRY(read_marker_opt());
  if (!m) return Err(io_eof());
  return *m;
}

// Skips a payload whose leading marker was already read, then checks that the trailing marker
// matches. Payloads of up to 256 bytes are read so that a truncated file reports end of file.
// Longer payloads are seeked past, and a seek beyond the end shows up when the trailing
// read_marker fails.
ZStatus DcdReader::skip_record_with_len(uint64_t len) {
  // A length outside off_t's signed range is treated as truncated data.
  if (len > static_cast<uint64_t>(INT64_MAX)) return Err(io_eof());
  if (len <= 256) {
    unsigned char tmp[256];
    VORN_TRY(read_exact(tmp, static_cast<size_t>(len)));
  } else if (fseeko(fp_, static_cast<off_t>(len), SEEK_CUR) != 0) {
    return Err(io_errno());
  }
  const uint64_t trail = VORN_TRY(read_marker());
  if (trail != len) return Err(ZodiError::Parse("record length mismatch"));
  return {};
}

ZStatus DcdReader::ensure_arrays() {
  if (xs_.size() == n_atoms_) return {};
  // Only as much as a whole frame in the file can need.
  const int64_t size = file_size(fp_);
  if (size < 0) return Err(io_errno());
  const uint64_t avail = static_cast<uint64_t>(size) > data_start_ ? static_cast<uint64_t>(size) - data_start_ : 0;
  // A frame needs at least 12 bytes per atom (three float32 axes), so a header that claims more
  // atoms than the rest of the file can hold fails here before allocating. For example, 1200 bytes
  // after data_start_ allow at most 100 atoms.
  if (avail / 12 < n_atoms_) return Err(io_eof());
  xs_.assign(n_atoms_, 0.0f);
  ys_.assign(n_atoms_, 0.0f);
  zs_.assign(n_atoms_, 0.0f);
  // The byte staging buffer is needed only for swapped files.
  if (swap_bytes_) record_bytes_.assign(4 * n_atoms_, 0);
  return {};
}

// The payload must be exactly four bytes per atom. Native-order files are read straight into dst.
// Swapped files go through record_bytes_, and each 32-bit word is reversed before being stored as
// a float bit pattern.
ZStatus DcdReader::read_axis_payload_into_buffer(uint64_t len, std::vector<float>& dst) {
  if (len != 4 * static_cast<uint64_t>(n_atoms_)) return Err(ZodiError::Parse("unexpected float record length"));
  VORN_TRY(ensure_arrays());
  if (swap_bytes_) {
    VORN_TRY(read_exact(record_bytes_.data(), static_cast<size_t>(len)));
    const unsigned char* p = record_bytes_.data();
    for (size_t i = 0; i < n_atoms_; ++i) {
      const uint32_t u = load_u32(p + 4 * i, true);
      std::memcpy(&dst[i], &u, 4);
    }
  } else {
    VORN_TRY(read_exact(dst.data(), static_cast<size_t>(len)));
  }
  const uint64_t trail = VORN_TRY(read_marker());
  if (trail != len) return Err(ZodiError::Parse("float record length mismatch"));
  return {};
}

// 24 bytes means six float32 values and 48 means six float64; any other length is skipped and
// yields None. If the header's layout gives no cell, the other layout is tried before returning
// None.
ZResult<CellBox> DcdReader::read_unitcell_with_len(uint64_t len) {
  double v[6];
  if (len == 24) {
    unsigned char b[24];
    VORN_TRY(read_exact(b, 24));
    for (int i = 0; i < 6; ++i) {
      const uint32_t u = load_u32(b + 4 * i, swap_bytes_);
      float f;
      std::memcpy(&f, &u, 4);
      v[i] = f;
    }
  } else if (len == 48) {
    unsigned char b[48];
    VORN_TRY(read_exact(b, 48));
    for (int i = 0; i < 6; ++i) {
      const uint64_t u = load_u64(b + 8 * i, swap_bytes_);
      std::memcpy(&v[i], &u, 8);
    }
  } else {
    // skip_record_with_len already consumes the trailing marker, so this branch returns before the
    // check below.
    VORN_TRY(skip_record_with_len(len));
    return CellBox::None();
  }
  const uint64_t trail = VORN_TRY(read_marker());
  if (trail != len) return Err(ZodiError::Parse("unitcell record length mismatch"));
  std::optional<CellBox> cell = box_from_values(v, interleaved_cell_, length_scale_);
  if (!cell) cell = box_from_values(v, !interleaved_cell_, length_scale_);
  return cell ? *cell : CellBox::None();
}

ZResult<DcdReader> DcdReader::open(std::string_view path, float length_scale) {
  // c_str() would silently cut the path at an interior NUL.
  if (path.find('\0') != std::string_view::npos) return Err(ZodiError::Invalid("DCD path contains interior NUL"));
  const std::string p(path);
  DcdReader r;
  r.length_scale_ = length_scale;
  errno = 0;
  r.fp_ = std::fopen(p.c_str(), "rb");
  if (r.fp_ == nullptr) return Err(io_errno());
  // setvbuf must come before any other operation on the stream, which is why it directly follows
  // fopen.
  std::setvbuf(r.fp_, nullptr, _IOFBF, kBufferBytes);
  struct stat st;
  // fopen for reading can succeed on a directory, so EISDIR is reported here rather than a less
  // clear read failure later.
  if (fstat(fileno(r.fp_), &st) == 0 && S_ISDIR(st.st_mode)) return Err(ZodiError::Io(IoError::from_errno(EISDIR)));

  unsigned char first[8];
  VORN_TRY(r.read_exact(first, 8));
  // The first record's leading marker is the header length, 84 or 164. Reading 8 bytes as one
  // value tests 8-byte markers first. With 4-byte markers the upper half holds the first header
  // bytes, and is nonzero unless that word is zero, so the 4-byte test runs next.
  const uint64_t v = load_u64(first, false);
  uint64_t header_len = 0;
  if (v == 84 || v == 164) {
    r.marker_size_ = 8;
    header_len = v;
  } else if (v == 0x5400000000000000ull || v == 0xA400000000000000ull) {
    r.marker_size_ = 8;
    r.swap_bytes_ = true;
    header_len = v == 0x5400000000000000ull ? 84 : 164;
  } else {
    const uint32_t u = load_u32(first, false);
    if (u == 84 || u == 164) {
      r.marker_size_ = 4;
      header_len = u;
    } else if (u == 0x54000000u || u == 0xA4000000u) {
      r.marker_size_ = 4;
      r.swap_bytes_ = true;
      header_len = u == 0x54000000u ? 84 : 164;
    } else {
      return Err(ZodiError::Unsupported("unsupported DCD record marker"));
    }
  }
  // Rewinds to just past the leading marker, because with 4-byte markers the 8 bytes read include
  // header bytes.
  if (fseeko(r.fp_, r.marker_size_, SEEK_SET) != 0) return Err(io_errno());
  unsigned char header[164];
  VORN_TRY(r.read_exact(header, static_cast<size_t>(header_len)));
  if (VORN_TRY(r.read_marker()) != header_len) return Err(ZodiError::Parse("DCD header record length mismatch"));
  // word(i) is the i-th 32-bit header field, with word 0 being the 4-byte tag.
  auto word = [&](int i) { return static_cast<int32_t>(load_u32(header + 4 * i, r.swap_bytes_)); };
  const bool cord = std::memcmp(header, "CORD", 4) == 0;
  int32_t nset = 0;
  if (cord) {
    // The stored frame count is used only for CORD headers; with any other tag nset stays 0 and no
    // frame hint is given.
    nset = word(1);
    // Files with fixed atoms store only the free atoms after the first frame;
    // reading them as full frames would give wrong coordinates.
    if (word(9) > 0) return Err(ZodiError::Unsupported("DCD files with fixed atoms are not supported"));
  }
  // A positive field 20 selects the interleaved cell layout; the writer stores 24 there.
  r.interleaved_cell_ = word(20) > 0;
  r.cell_flag_ = cord && word(20) > 0 && word(11) != 0;

  // The title record is skipped whole; its content is never used.
  const uint64_t title_len = VORN_TRY(r.read_marker());
  VORN_TRY(r.skip_record_with_len(title_len));
  if (VORN_TRY(r.read_marker()) != 4) return Err(ZodiError::Parse("unexpected natoms record length"));
  unsigned char nb[4];
  VORN_TRY(r.read_exact(nb, 4));
  const int32_t natoms = static_cast<int32_t>(load_u32(nb, r.swap_bytes_));
  if (VORN_TRY(r.read_marker()) != 4) return Err(ZodiError::Parse("natoms record length mismatch"));
  // Zero or negative counts are rejected, so n_atoms_ is at least 1 after open.
  if (natoms < 1) return Err(ZodiError::Parse("invalid natoms"));
  r.n_atoms_ = static_cast<size_t>(natoms);
  // data_start_ is the offset of the first frame; reset seeks back to it, and ensure_arrays
  // measures the available bytes from it.
  const off_t start = ftello(r.fp_);
  if (start < 0) return Err(io_errno());
  r.data_start_ = static_cast<uint64_t>(start);

  if (nset > 0) {
    // The header's count, but no more than the whole frames the file holds.
    const int64_t size = file_size(r.fp_);
    const uint64_t ms = static_cast<uint64_t>(r.marker_size_);
    // Each of the three coordinate records takes 4*natoms bytes plus two markers. For example, 100
    // atoms with 4-byte markers take 3*(8+400)=1224 bytes, plus 32 more for a float32 cell record.
    uint64_t frame_bytes = 3 * (2 * ms + 4 * r.n_atoms_);
    // Peeks at the first frame's leading marker to learn whether frames carry a cell record, then
    // seeks back to start.
    std::optional<uint64_t> m = VORN_TRY(r.read_marker_opt());
    // Uses the same rule as next_frame. A 24- or 48-byte record is a cell unless it has the
    // coordinate length and the header lacks the cell flag; for example, with 6 atoms a 24-byte
    // record is taken as the x record.
    if (m && (*m == 24 || *m == 48) && (*m != 4 * r.n_atoms_ || r.cell_flag_)) frame_bytes += 2 * ms + *m;
    if (fseeko(r.fp_, start, SEEK_SET) != 0) return Err(io_errno());
    const uint64_t avail = size > start ? static_cast<uint64_t>(size - start) : 0;
    // The division rounds down, so a trailing partial frame is not counted.
    r.header_frames_ = static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(nset), avail / frame_bytes));
  }
  // Work arrays now when the file holds a whole frame; otherwise at the
  // first coordinate record (which then fails for want of data).
  const int64_t size = file_size(r.fp_);
  // Uses the same 12-bytes-per-atom test as ensure_arrays, so a short file still opens without
  // error.
  if (size > start && static_cast<uint64_t>(size - start) / 12 >= r.n_atoms_) VORN_TRY(r.ensure_arrays());
  return r;
}

// In Decode and Skip modes a cell-length record is skipped rather than decoded, and the marker
// after it must start the x record. Skip seeks over all three axis records. The decode modes fill
// xs_, ys_ and zs_ in x, y, z order.
ZResult<bool> DcdReader::next_frame(Walk mode, CellBox* cell) {
  std::optional<uint64_t> m = VORN_TRY(read_marker_opt());
  if (!m) return false;
  uint64_t len = *m;
  const uint64_t rec = 4 * static_cast<uint64_t>(n_atoms_);
  // Cleared first so a frame without a cell record never reports the previous frame's cell.
  if (cell != nullptr) *cell = CellBox::None();
  const bool cell_length = len == 24 || len == 48;
  if (cell_length && (len != rec || cell_flag_)) {
    if (mode == Walk::DecodeWithCell) {
      const CellBox c = VORN_TRY(read_unitcell_with_len(len));
      if (cell != nullptr) *cell = c;
    } else {
      VORN_TRY(skip_record_with_len(len));
    }
    m = VORN_TRY(read_marker_opt());
    // A file that ends right after a cell record counts as the end of the trajectory.
    if (!m) return false;
    len = *m;
  }
  if (len != rec) return Err(ZodiError::Parse("unexpected DCD coordinate record length"));
  if (mode == Walk::Skip) {
    VORN_TRY(skip_record_with_len(len));
    for (int axis = 1; axis < 3; ++axis) {
      const uint64_t l = VORN_TRY(read_marker());
      if (l != rec) return Err(ZodiError::Parse("unexpected DCD coordinate record length"));
      VORN_TRY(skip_record_with_len(l));
    }
    return true;
  }
  VORN_TRY(read_axis_payload_into_buffer(len, xs_));
  VORN_TRY(read_axis_payload_into_buffer(VORN_TRY(read_marker()), ys_));
  VORN_TRY(read_axis_payload_into_buffer(VORN_TRY(read_marker()), zs_));
  return true;
}

// Copies min(count, slot.size()) atoms into slot as (x, y, z, 1) scaled by length_scale_. Atom k
// comes from idx[k] when idx is given, and from position k otherwise. Every idx entry must be
// below n_atoms_.
void DcdReader::deliver(std::span<Vec4f> slot, const size_t* idx, size_t count) {
  const size_t m = std::min(count, slot.size());
  const float s = length_scale_;
  if (s == 1.0f) {
    for (size_t k = 0; k < m; ++k) {
      const size_t i = idx != nullptr ? idx[k] : k;
      slot[k] = Vec4f{xs_[i], ys_[i], zs_[i], 1.0f};
    }
  } else {
    for (size_t k = 0; k < m; ++k) {
      const size_t i = idx != nullptr ? idx[k] : k;
      slot[k] = Vec4f{xs_[i] * s, ys_[i] * s, zs_[i] * s, 1.0f};
    }
  }
}

// Resets out for n_atoms_ atoms and max_frames frames, then decodes frames until the limit or the
// end of the file, so fewer than max_frames may be returned. Cells are decoded only when
// out.collect_box asks for them.
ZResult<size_t> DcdReader::read_chunk(size_t max_frames, FrameChunkBuilder& out) {
  const bool cells = out.collect_box;
  out.reset(n_atoms_, max_frames);
  size_t done = 0;
  CellBox cell;
  while (done < max_frames) {
    if (!VORN_TRY(next_frame(cells ? Walk::DecodeWithCell : Walk::Decode, &cell))) break;
    std::span<Vec4f> slot = out.start_frame(cells ? cell : CellBox::None(), std::nullopt);
    deliver(slot, nullptr, n_atoms_);
    VORN_TRY(out.set_no_frame_extras());
    ++done;
  }
  return done;
}

// Returns the number of frames skipped, fewer than n at end of file; the coordinate buffers are
// left untouched.
ZResult<size_t> DcdReader::skip_frames(size_t n) {
  size_t done = 0;
  while (done < n) {
    if (!VORN_TRY(next_frame(Walk::Skip, nullptr))) break;
    ++done;
  }
  return done;
}

ZResult<size_t> DcdReader::read_chunk_selected(size_t max_frames, std::span<const uint32_t> selection,
                                               FrameChunkBuilder& out) {
  // The selection is resolved against n_atoms_ into selection_.indices, which then fix each
  // frame's atom count and order.
  VORN_TRY(selection_.update(selection, n_atoms_));
  const bool cells = out.collect_box;
  out.reset(selection_.indices.size(), max_frames);
  size_t done = 0;
  CellBox cell;
  while (done < max_frames) {
    if (!VORN_TRY(next_frame(cells ? Walk::DecodeWithCell : Walk::Decode, &cell))) break;
    std::span<Vec4f> slot = out.start_frame(cells ? cell : CellBox::None(), std::nullopt);
    deliver(slot, selection_.indices.data(), selection_.indices.size());
    VORN_TRY(out.set_no_frame_extras());
    ++done;
  }
  return done;
}

// Writes frames as packed xyz triples of 3*n_atoms_ floats each. It stops at max_frames, at the
// end of the file, or when out has no room for another whole frame; for example, 10 atoms and 95
// floats give at most 3 frames.
ZResult<size_t> DcdReader::read_chunk_into_coords3(size_t max_frames, std::span<float> out) {
  const size_t stride = 3 * n_atoms_;
  // With room for less than one frame, nothing is read and the stream position is unchanged.
  if (out.size() < stride) return size_t{0};
  const size_t frames = std::min(out.size() / stride, max_frames);
  const float s = length_scale_;
  size_t done = 0;
  while (done < frames) {
    if (!VORN_TRY(next_frame(Walk::Decode, nullptr))) break;
    float* dst = out.data() + done * stride;
    for (size_t i = 0; i < n_atoms_; ++i) {
      dst[3 * i] = s == 1.0f ? xs_[i] : xs_[i] * s;
      dst[3 * i + 1] = s == 1.0f ? ys_[i] : ys_[i] * s;
      dst[3 * i + 2] = s == 1.0f ? zs_[i] : zs_[i] * s;
    }
    ++done;
  }
  return done;
}

ZResult<size_t> DcdReader::read_chunk_into_coords3_selected(size_t max_frames, std::span<const uint32_t> selection,
                                                            std::span<float> out) {
  VORN_TRY(selection_.update(selection, n_atoms_));
  const size_t n = selection_.indices.size();
  const size_t stride = 3 * n;
  // An empty selection returns 0 without reading; a stride of 0 would make the division below
  // undefined.
  if (n == 0 || out.size() < stride) return size_t{0};
  const size_t frames = std::min(out.size() / stride, max_frames);
  const float s = length_scale_;
  size_t done = 0;
  while (done < frames) {
    if (!VORN_TRY(next_frame(Walk::Decode, nullptr))) break;
    float* dst = out.data() + done * stride;
    for (size_t k = 0; k < n; ++k) {
      const size_t i = selection_.indices[k];
      dst[3 * k] = s == 1.0f ? xs_[i] : xs_[i] * s;
      dst[3 * k + 1] = s == 1.0f ? ys_[i] : ys_[i] * s;
      dst[3 * k + 2] = s == 1.0f ? zs_[i] : zs_[i] * s;
    }
    ++done;
  }
  return done;
}

// Clears the end-of-file and error flags so the next read starts fresh. The header fields, buffers
// and selection cache are kept.
ZStatus DcdReader::reset() {
  if (fseeko(fp_, static_cast<off_t>(data_start_), SEEK_SET) != 0) return Err(io_errno());
  std::clearerr(fp_);
  return {};
}

// ---------------------------------------------------------------- writer

DcdWriter::DcdWriter(DcdWriter&& o) noexcept
    : fp_(std::exchange(o.fp_, nullptr)),
      n_atoms_(o.n_atoms_),
      frames_written_(o.frames_written_),
      axis_(std::move(o.axis_)) {}

// Before taking o's file, finishes this writer's own file by patching its frame count and closing
// it; errors from the patch are dropped.
DcdWriter& DcdWriter::operator=(DcdWriter&& o) noexcept {
  if (this != &o) {
    if (fp_ != nullptr) {
      (void)patch_frame_count();
      std::fclose(fp_);
    }
    fp_ = std::exchange(o.fp_, nullptr);
    n_atoms_ = o.n_atoms_;
    frames_written_ = o.frames_written_;
    axis_ = std::move(o.axis_);
  }
  return *this;
}

DcdWriter::~DcdWriter() {
  if (fp_ != nullptr) {
    (void)patch_frame_count();
    std::fclose(fp_);
  }
}

// Writes one record with 4-byte length markers in the host's byte order. Payloads of 4 GiB or more
// do not fit a 32-bit marker.
ZStatus DcdWriter::write_record(const void* payload, uint64_t len) {
  if (len >= (uint64_t{1} << 32)) return Err(ZodiError::Invalid("DCD record payload too large"));
  const uint32_t marker = static_cast<uint32_t>(len);
  errno = 0;
  if (std::fwrite(&marker, 4, 1, fp_) != 1) return Err(io_errno());
  if (len > 0 && std::fwrite(payload, 1, static_cast<size_t>(len), fp_) != len) return Err(io_errno());
  if (std::fwrite(&marker, 4, 1, fp_) != 1) return Err(io_errno());
  return {};
}

// n_frames is only an initial header value; patch_frame_count later overwrites it with the frames
// actually written.
ZResult<DcdWriter> DcdWriter::create(std::string_view path, size_t n_atoms, size_t n_frames) {
  if (path.find('\0') != std::string_view::npos) return Err(ZodiError::Invalid("DCD path contains interior NUL"));
  const std::string p(path);
  DcdWriter w;
  errno = 0;
  w.fp_ = std::fopen(p.c_str(), "wb");
  if (w.fp_ == nullptr) return Err(io_errno());
  std::setvbuf(w.fp_, nullptr, _IOFBF, kBufferBytes);
  w.n_atoms_ = n_atoms;
  if (n_frames >= (size_t{1} << 31)) return Err(ZodiError::Invalid("too many frames for DCD header"));
  // Twenty-one 32-bit words make the 84-byte header record that the reader accepts.
  int32_t header[21] = {};
  std::memcpy(&header[0], "CORD", 4);
  header[1] = static_cast<int32_t>(n_frames);
  header[3] = 1;    // frames between saves (peer readers divide by it)
  header[11] = 1;   // a unit-cell record precedes every frame
  header[20] = 24;  // CHARMM format: readers take the interleaved cell layout
  VORN_TRY(w.write_record(header, sizeof header));
  // The title record holds a 32-bit value of 1 followed by one 80-character line padded with
  // spaces.
  unsigned char title[84];
  const int32_t one = 1;
  std::memcpy(title, &one, 4);
  std::memset(title + 4, ' ', 80);
  std::memcpy(title + 4, "VORN_MD_DCD", 11);
  VORN_TRY(w.write_record(title, sizeof title));
  // The atom count must fit the signed 32-bit natoms record that the reader expects.
  if (n_atoms >= (size_t{1} << 31)) return Err(ZodiError::Invalid("too many atoms for DCD header"));
  const int32_t n = static_cast<int32_t>(n_atoms);
  VORN_TRY(w.write_record(&n, 4));
  return w;
}

// Writes a 48-byte cell record of six doubles, then x, y and z records of n_atoms_ float32 each,
// reusing axis_ to gather one axis at a time. The cell goes in the interleaved layout A, cos
// gamma, B, cos beta, cos alpha, C. For example, Orthorhombic(20,30,40) gives roughly {20, 0, 30,
// 0, 0, 40}, which the reader decodes back as orthorhombic.
ZStatus DcdWriter::write_frame(std::span<const Vec3f> coords, const CellBox& cell) {
  VORN_TRY(check_writer_counts(n_atoms_, coords));
  float a = 0, b = 0, c = 0, alpha = 90.0f, beta = 90.0f, gamma_rad = kHalfPiF;
  if (cell.is_orthorhombic()) {
    a = cell.v[0];
    b = cell.v[1];
    c = cell.v[2];
  } else if (cell.is_triclinic()) {
    const float* m = cell.v.data();
    auto norm = [](const float* r) { return std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]); };
    auto dot = [](const float* p, const float* q) { return p[0] * q[0] + p[1] * q[1] + p[2] * q[2]; };
    a = norm(m);
    b = norm(m + 3);
    c = norm(m + 6);
    // A zero-length row gives 90 degrees instead of dividing by zero, and clamp keeps rounding
    // from pushing the cosine outside acos's domain.
    auto angle_deg = [&](const float* p, const float* q, float lp, float lq) {
      const float prod = lp * lq;
      if (!(prod > 0.0f)) return 90.0f;
      return std::acos(std::clamp(dot(p, q) / prod, -1.0f, 1.0f)) * 57.29578f;
    };
    alpha = angle_deg(m + 3, m + 6, b, c);
    beta = angle_deg(m, m + 6, a, c);
    const float gamma = a * b > 0.0f ? angle_deg(m, m + 3, a, b) : 90.0f;
    gamma_rad = a * b > 0.0f ? gamma * 0.017453292f : kHalfPiF;
  }
  double uc[6] = {0, 0, 0, 0, 0, 0};
  // A None cell, or any non-positive length, is written as all zeros; the reader turns that into
  // None because its lengths must exceed 1e-6.
  if (!cell.is_none() && a > 0.0f && b > 0.0f && c > 0.0f) {
    uc[0] = a;
    uc[1] = std::cos(gamma_rad);
    uc[2] = b;
    uc[3] = std::cos(beta * 0.017453292f);
    uc[4] = std::cos(alpha * 0.017453292f);
    uc[5] = c;
  }
  VORN_TRY(write_record(uc, sizeof uc));
  axis_.resize(n_atoms_);
  for (int k = 0; k < 3; ++k) {
    for (size_t i = 0; i < n_atoms_; ++i) axis_[i] = coords[i][k];
    VORN_TRY(write_record(axis_.data(), 4 * static_cast<uint64_t>(n_atoms_)));
  }
  // Counted only after all four records have been written; patch_frame_count stores this value.
  ++frames_written_;
  return {};
}

// Flushes and remembers the end offset. It then overwrites the 32-bit frame count at byte 8,
// capped at INT32_MAX, and seeks back to the end so later write_frame calls still append.
ZStatus DcdWriter::patch_frame_count() {
  errno = 0;
  if (std::fflush(fp_) != 0) return Err(io_errno());
  const off_t end = ftello(fp_);
  if (end < 0) return Err(io_errno());
  const int32_t count = frames_written_ > static_cast<size_t>(INT32_MAX) ? INT32_MAX
                                                                         : static_cast<int32_t>(frames_written_);
  // After the header's 4-byte marker and "CORD".
  if (fseeko(fp_, 8, SEEK_SET) != 0) return Err(io_errno());
  if (std::fwrite(&count, 4, 1, fp_) != 1) return Err(io_errno());
  if (fseeko(fp_, end, SEEK_SET) != 0) return Err(io_errno());
  if (std::fflush(fp_) != 0) return Err(io_errno());
  return {};
}

// Lets callers fix the header's frame count while the writer is still open, without waiting for
// the destructor.
ZStatus DcdWriter::flush() { return patch_frame_count(); }

}  // namespace zodi_io::dcd
