/*
 * Reads and writes XTC trajectories through the xdrfile library. The reader keeps one open handle
 * and a nanometre buffer, and next_frame overwrites that buffer on every call. Each public read
 * method pulls frames through next_frame, multiplies them by 10 into Angstrom, and passes them to
 * a FrameChunkBuilder or a flat float span. The writer multiplies Angstrom coordinates by 0.1 into
 * its own buffer and passes them to write_xtc. Library status codes, paths that cannot be opened
 * and integers outside the format's range become XdrError values, which map_xtc_err wraps as parse
 * errors.
 */
#include "zodi-io/src/xtc.hpp"

#include <cmath>
#include <cstdio>
#include <utility>

#include "support/src/unicode.hpp"
#include "xdrfile/src/xdrfile_xtc.hpp"

namespace zodi_io::xtc {

using vorn_support::Err;

namespace {

// Precision passed to write_xtc for every frame, so coordinates are stored to a resolution of
// 1/1000 nm.
constexpr float kPrecision = 1000.0f;
// This is 2^31: any atom count or step at or above it cannot be passed as the library's int.
constexpr uint64_t kI32Limit = uint64_t{1} << 31;

// The path in double quotes with backslash escapes for quotes, backslashes
// and control characters.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

// The empty string is returned only for a value outside the enumerators, which the switch does not
// cover.
const char* task_text(XdrTask task) {
  switch (task) {
    case XdrTask::ReadAtomCount: return "reading atom number from trajectory";
    case XdrTask::ReadTrajectory: return "reading trajectory";
    case XdrTask::WriteTrajectory: return "writing trajectory";
    case XdrTask::Flush: return "flushing trajectory";
    case XdrTask::Seek: return "seeking in trajectory";
  }
  return "";
}

std::string status_text(int status) {
  // Uses the library's symbolic name when it has one for the code, and the decimal code otherwise.
  const char* name = xdrfile_status_name(status);
  return name != nullptr ? std::string(name) : std::to_string(status);
}

// Each kind formats only the fields its factory filled. For example, CallFailed with task Flush
// reads "Error while flushing trajectory: C API returned error code " followed by the status text.
std::string XdrError::to_string() const {
  switch (kind) {
    case Kind::CallFailed:
      return std::string("Error while ") + task_text(task) + ": C API returned error code " + status_text(status);
    case Kind::CannotOpen:
      return "Could not open file at " + quoted(path) + " in mode " + (write_mode ? "Write" : "Read");
    case Kind::InvalidPath:
      return "Could not convert the path to a NUL-terminated C string";
    case Kind::OutOfRange:
      return "Illegal " + what + " while " + task_text(task) + ": Failed to cast " + value + " to " + type_name;
  }
  return "";
}

ZodiError map_xtc_err(const XdrError& e) { return ZodiError::Parse("xtc error: " + e.to_string()); }

// Both checks must pass before c_str() is used, because an interior NUL would silently shorten the
// path the library sees.
bool path_is_c_compatible(std::string_view path) {
  return path.find('\0') == std::string_view::npos && vorn_support::unicode::is_valid_utf8(path);
}

// Converts nm to Angstrom first and tests the six off-diagonal terms after scaling, so the 1e-5
// tolerance is in Angstrom. A 5 nm cubic box gives Orthorhombic(50, 50, 50). An off-diagonal term
// of 0.2 nm (2 Angstrom), or any NaN, gives the full nine-value Triclinic cell.
CellBox cell_from_nm_box(const xdr_matrix box) {
  float b[3][3];
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) b[r][c] = box[r][c] * 10.0f;
  }
  auto small = [](float v) { return std::fabs(v) < 1e-5f; };  // NaN is not small
  if (small(b[0][1]) && small(b[0][2]) && small(b[1][0]) && small(b[1][2]) && small(b[2][0]) && small(b[2][1])) {
    return CellBox::Orthorhombic(b[0][0], b[1][1], b[2][2]);
  }
  return CellBox::Triclinic({b[0][0], b[0][1], b[0][2], b[1][0], b[1][1], b[1][2], b[2][0], b[2][1], b[2][2]});
}

// Zeroes all nine entries first, so a cell that is neither orthorhombic nor triclinic is written
// as an all-zero box with no stale values. Orthorhombic cells fill the diagonal from three
// lengths; triclinic cells fill row by row from nine values, e.g. 50 Angstrom becomes 5 nm.
void nm_box_from_cell(const CellBox& cell, xdr_matrix box) {
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) box[r][c] = 0.0f;
  }
  if (cell.is_orthorhombic()) {
    for (int k = 0; k < 3; ++k) box[k][k] = cell.v[k] * 0.1f;
  } else if (cell.is_triclinic()) {
    for (int k = 0; k < 9; ++k) box[k / 3][k % 3] = cell.v[k] * 0.1f;
  }
}

// ---------------------------------------------------------------- reader

XtcReader::XtcReader(XtcReader&& o) noexcept
    : ZodiReader(std::move(o)),
      handle_(std::exchange(o.handle_, nullptr)),
      n_atoms_(o.n_atoms_),
      step_(o.step_),
      time_(o.time_),
      xyz_(std::move(o.xyz_)),
      selection_(std::move(o.selection_)) {
  // box_ is a C array, so it cannot go in the initializer list and is copied element by element.
  for (int k = 0; k < 9; ++k) box_[k / 3][k % 3] = o.box_[k / 3][k % 3];
}

// Closes this reader's own handle before taking the other's. The source is left with a null
// handle, so only one destructor closes a given file.
XtcReader& XtcReader::operator=(XtcReader&& o) noexcept {
  if (this != &o) {
    if (handle_ != nullptr) xdrfile_close(handle_);
    ZodiReader::operator=(std::move(o));
    handle_ = std::exchange(o.handle_, nullptr);
    n_atoms_ = o.n_atoms_;
    step_ = o.step_;
    time_ = o.time_;
    for (int k = 0; k < 9; ++k) box_[k / 3][k % 3] = o.box_[k / 3][k % 3];
    xyz_ = std::move(o.xyz_);
    selection_ = std::move(o.selection_);
  }
  return *this;
}

XtcReader::~XtcReader() {
  if (handle_ != nullptr) xdrfile_close(handle_);
}

ZResult<XtcReader> XtcReader::open(std::string_view path) {
  // The path is checked before any library call, so a bad path reports InvalidPath rather than
  // CannotOpen.
  if (!path_is_c_compatible(path)) return Err(map_xtc_err(XdrError::invalid_path()));
  const std::string cpath(path);
  XtcReader r;
  r.handle_ = xdrfile_open(cpath.c_str(), "r");
  // An early return after this point destroys r, and its destructor closes the handle just opened.
  if (r.handle_ == nullptr) return Err(map_xtc_err(XdrError::cannot_open(path, false)));
  int natoms = 0;
  // The atom count is read by path in a separate call that is not given the handle, so the handle
  // still points at the first frame.
  const int status = read_xtc_natoms(cpath.c_str(), &natoms);
  if (status != exdrOK) return Err(map_xtc_err(XdrError::call_failed(status, XdrTask::ReadAtomCount)));
  if (natoms < 0) {
    return Err(map_xtc_err(
        XdrError::out_of_range("atom count", XdrTask::ReadAtomCount, std::to_string(natoms), "usize")));
  }
  // The library has checked the count against the file's size.
  r.n_atoms_ = static_cast<size_t>(natoms);
  // Holds 3 floats per atom in nm; read_xtc writes straight into it for each frame.
  r.xyz_.assign(3 * r.n_atoms_, 0.0f);
  return r;
}

// Overwrites step_, time_, box_ and xyz_ in place, so callers copy what they need before the next
// call. The flat float buffer is reinterpreted as the library's three-float vectors, and the
// precision read back is discarded.
ZResult<int> XtcReader::next_frame() {
  float prec = 0.0f;
  const int status = read_xtc(handle_, static_cast<int>(n_atoms_), &step_, &time_, box_,
                              reinterpret_cast<xdr_rvec*>(xyz_.data()), &prec);
  // End of file returns 0, not an error, so callers can end their loops with a short count.
  if (status == exdrENDOFFILE) return 0;
  if (status != exdrOK) return Err(map_xtc_err(XdrError::call_failed(status, XdrTask::ReadTrajectory)));
  // Steps are reported as u64, so a negative step in the file is refused instead of wrapped.
  if (step_ < 0) {
    return Err(
        map_xtc_err(XdrError::out_of_range("step", XdrTask::ReadTrajectory, std::to_string(step_), "u64")));
  }
  return 1;
}

// Returns how many frames it filled, up to max_frames. A smaller count means the file ended, e.g.
// max_frames 100 with 30 frames left returns 30.
ZResult<size_t> XtcReader::read_chunk(size_t max_frames, FrameChunkBuilder& out) {
  const bool cells = out.collect_box;
  const bool times = out.collect_time;
  out.reset(n_atoms_, max_frames);
  size_t done = 0;
  while (done < max_frames) {
    if (VORN_TRY(next_frame()) == 0) break;
    // The box is converted only when the builder asked for cells; otherwise the frame gets
    // CellBox::None.
    const CellBox cell = cells ? cell_from_nm_box(box_) : CellBox::None();
    std::span<Vec4f> slot = out.start_frame(cell, times ? std::optional<float>(time_) : std::nullopt);
    // Copies no more atoms than the slot the builder provided.
    const size_t m = std::min(n_atoms_, slot.size());
    const float* x = xyz_.data();
    for (size_t j = 0; j < m; ++j) {
      // Converts nm to Angstrom and sets w to 1.
      slot[j] = Vec4f{x[3 * j] * 10.0f, x[3 * j + 1] * 10.0f, x[3 * j + 2] * 10.0f, 1.0f};
    }
    // XTC holds no velocities, forces or lambda, so each frame is marked as having none.
    VORN_TRY(out.set_no_frame_extras());
    ++done;
  }
  return done;
}

ZResult<size_t> XtcReader::skip_frames(size_t n) {
  size_t done = 0;
  while (done < n) {
    if (VORN_TRY(next_frame()) == 0) break;
    ++done;
  }
  return done;
}

ZResult<size_t> XtcReader::read_chunk_selected(size_t max_frames, std::span<const uint32_t> selection,
                                               FrameChunkBuilder& out) {
  // Validates and copies the selection only when it differs from the cached one, so repeating a
  // selection costs one comparison.
  VORN_TRY(selection_.update(selection, n_atoms_));
  const bool cells = out.collect_box;
  const bool times = out.collect_time;
  const size_t m = selection_.indices.size();
  // The builder is sized for the selected atoms, not the whole system.
  out.reset(m, max_frames);
  size_t done = 0;
  while (done < max_frames) {
    if (VORN_TRY(next_frame()) == 0) break;
    const CellBox cell = cells ? cell_from_nm_box(box_) : CellBox::None();
    std::span<Vec4f> slot = out.start_frame(cell, times ? std::optional<float>(time_) : std::nullopt);
    const float* x = xyz_.data();
    const size_t* idx = selection_.indices.data();
    const size_t lim = std::min(m, slot.size());
    for (size_t i = 0; i < lim; ++i) {
      // The cache update checked each index against n_atoms_, so this pointer stays inside xyz_.
      const float* p = x + 3 * idx[i];
      slot[i] = Vec4f{p[0] * 10.0f, p[1] * 10.0f, p[2] * 10.0f, 1.0f};
    }
    VORN_TRY(out.set_no_frame_extras());
    ++done;
  }
  return done;
}

// Frames that fit whole in out are written back to back. With 10 atoms the stride is 30 floats, so
// a 100-float span with max_frames 5 reads at most 3 frames. A zero-atom file or a span shorter
// than one frame returns 0 without reading.
ZResult<size_t> XtcReader::read_chunk_into_coords3(size_t max_frames, std::span<float> out) {
  const size_t stride = 3 * n_atoms_;
  if (stride == 0 || out.size() < stride) return size_t{0};
  const size_t frames = std::min(out.size() / stride, max_frames);
  size_t done = 0;
  while (done < frames) {
    if (VORN_TRY(next_frame()) == 0) break;
    float* dst = out.data() + done * stride;
    const float* src = xyz_.data();
    for (size_t i = 0; i < stride; ++i) dst[i] = src[i] * 10.0f;
    ++done;
  }
  return done;
}

ZResult<size_t> XtcReader::read_chunk_into_coords3_selected(size_t max_frames, std::span<const uint32_t> selection,
                                                            std::span<float> out) {
  // Same layout as above, but the stride is 3 floats per selected atom; an empty selection returns
  // 0 without moving the file position.
  VORN_TRY(selection_.update(selection, n_atoms_));
  const size_t n = selection_.indices.size();
  const size_t stride = 3 * n;
  if (n == 0 || out.size() < stride) return size_t{0};
  const size_t frames = std::min(out.size() / stride, max_frames);
  size_t done = 0;
  while (done < frames) {
    if (VORN_TRY(next_frame()) == 0) break;
    float* dst = out.data() + done * stride;
    const float* src = xyz_.data();
    for (size_t i = 0; i < n; ++i) {
      const float* p = src + 3 * selection_.indices[i];
      dst[3 * i] = p[0] * 10.0f;
      dst[3 * i + 1] = p[1] * 10.0f;
      dst[3 * i + 2] = p[2] * 10.0f;
    }
    ++done;
  }
  return done;
}

// Seeking to offset 0 goes back to the first frame. A failed seek is reported as an I/O error, not
// a parse error.
ZStatus XtcReader::reset() {
  const int status = xdr_seek(handle_, 0, SEEK_SET);
  if (status != exdrOK) {
    return Err(ZodiError::Io(zodi_core::IoError::from_message(XdrError::call_failed(status, XdrTask::Seek).to_string())));
  }
  (void)xdr_tell(handle_);
  return {};
}

// ---------------------------------------------------------------- writer

XtcWriter::XtcWriter(XtcWriter&& o) noexcept
    : handle_(std::exchange(o.handle_, nullptr)), n_atoms_(o.n_atoms_), xyz_(std::move(o.xyz_)) {}

// As in the reader, the old handle is closed first and the source's handle is set to null.
XtcWriter& XtcWriter::operator=(XtcWriter&& o) noexcept {
  if (this != &o) {
    if (handle_ != nullptr) xdrfile_close(handle_);
    handle_ = std::exchange(o.handle_, nullptr);
    n_atoms_ = o.n_atoms_;
    xyz_ = std::move(o.xyz_);
  }
  return *this;
}

XtcWriter::~XtcWriter() {
  if (handle_ != nullptr) xdrfile_close(handle_);
}

// The file is created before the atom count is checked, so a too-large count still leaves an open,
// empty file.
ZResult<XtcWriter> XtcWriter::create(std::string_view path, size_t n_atoms) {
  if (!path_is_c_compatible(path)) return Err(map_xtc_err(XdrError::invalid_path()));
  const std::string cpath(path);
  XtcWriter w;
  w.handle_ = xdrfile_open(cpath.c_str(), "w");
  if (w.handle_ == nullptr) return Err(map_xtc_err(XdrError::cannot_open(path, true)));
  w.n_atoms_ = n_atoms;
  // A count the format cannot hold is refused at the first write; no buffer for it.
  if (n_atoms < kI32Limit) w.xyz_.assign(3 * n_atoms, 0.0f);
  return w;
}

ZStatus XtcWriter::write_frame(std::span<const Vec3f> coords, const CellBox& cell, uint64_t step,
                               std::optional<float> time_ps) {
  // Checks run in a fixed order: the coordinate count must match, then the atom count and the step
  // must fit an int. So xyz_ is never used when create left it unallocated.
  VORN_TRY(check_writer_counts(n_atoms_, coords));
  if (n_atoms_ >= kI32Limit) {
    return Err(map_xtc_err(
        XdrError::out_of_range("atom count", XdrTask::WriteTrajectory, std::to_string(n_atoms_), "i32")));
  }
  if (step >= kI32Limit) {
    return Err(map_xtc_err(XdrError::out_of_range("step", XdrTask::WriteTrajectory, std::to_string(step), "i32")));
  }
  // Without an explicit time the step is written as the time, e.g. step 500 is written as 500.0
  // ps.
  const float time = time_ps ? *time_ps : static_cast<float>(step);
  // The box is rebuilt in box_ on every frame; a None cell writes an all-zero box.
  nm_box_from_cell(cell, box_);
  float* x = xyz_.data();
  for (size_t j = 0; j < n_atoms_; ++j) {
    // Converts Angstrom to nm.
    x[3 * j] = coords[j][0] * 0.1f;
    x[3 * j + 1] = coords[j][1] * 0.1f;
    x[3 * j + 2] = coords[j][2] * 0.1f;
  }
  // Both int casts are in range after the checks above.
  const int status = write_xtc(handle_, static_cast<int>(n_atoms_), static_cast<int>(step), time, box_,
                               reinterpret_cast<const xdr_rvec*>(x), kPrecision);
  if (status != exdrOK) return Err(map_xtc_err(XdrError::call_failed(status, XdrTask::WriteTrajectory)));
  return {};
}

// Pushes buffered output to the file; a failure carries the Flush task.
ZStatus XtcWriter::flush() {
  const int status = xdr_flush(handle_);
  if (status != exdrOK) return Err(map_xtc_err(XdrError::call_failed(status, XdrTask::Flush)));
  return {};
}

}  // namespace zodi_io::xtc
