/*
 * Reads and writes GROMACS TRR trajectories through the xdrfile library, converting between the
 * library's nanometres and the caller's Angstrom. TrrReader::open checks the path, opens a read
 * handle and learns the atom count and, when available, the frame count; each frame then goes
 * through read_raw (or skip_one when not kept), which fills reused scratch vectors that
 * read_chunk, read_next_frame and the collect methods scale by 10. The collect methods walk
 * forward only, so their frame indices count from wherever the reader stands; reset seeks back to
 * the start. TrrWriter scales by 0.1 on the way out and refuses counts that the 32-bit frame
 * header cannot carry.
 */
#include "zodi-io/src/trr.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "support/src/unicode.hpp"
#include "xdrfile/src/xdrfile_trr.hpp"

namespace zodi_io::trr {

using vorn_support::Err;
using zodi_io::xtc::XdrError;

namespace {

// 2^31, one past the largest int32; used to keep the atom count and step within the frame header's
// int fields.
constexpr uint64_t kI32Limit = uint64_t{1} << 31;

// These casts treat each Vec3f as the library's row of three floats, so Vec3f must be laid out as
// exactly three contiguous floats.
xdr_rvec* rvec(std::vector<Vec3f>& v) { return reinterpret_cast<xdr_rvec*>(v.data()); }
const xdr_rvec* crvec(const Vec3f* p) { return reinterpret_cast<const xdr_rvec*>(p); }

}  // namespace

// Every library status is reported as a Parse error prefixed "trr error: ", whatever the task.
ZodiError map_trr_code(int status, XdrTask task) {
  return ZodiError::Parse("trr error: " + XdrError::call_failed(status, task).to_string());
}

ZResult<std::string> path_to_cstring(std::string_view path) {
  if (!vorn_support::unicode::is_valid_utf8(path)) return Err(ZodiError::Invalid("TRR path is not valid UTF-8"));
  // An embedded NUL would silently cut the path short once it is passed on as a C string.
  if (path.find('\0') != std::string_view::npos) return Err(ZodiError::Invalid("TRR path contains interior NUL"));
  return std::string(path);
}

// ---------------------------------------------------------------- reader

TrrReader::TrrReader(TrrReader&& o) noexcept
    : ZodiReader(std::move(o)),
      handle_(std::exchange(o.handle_, nullptr)),
      n_atoms_(o.n_atoms_),
      n_frames_hint_(o.n_frames_hint_),
      next_frame_(o.next_frame_),
      step_(o.step_),
      time_(o.time_),
      lambda_(o.lambda_),
      x_(std::move(o.x_)),
      v_(std::move(o.v_)),
      f_(std::move(o.f_)),
      v_scaled_(std::move(o.v_scaled_)) {}

TrrReader& TrrReader::operator=(TrrReader&& o) noexcept {
  if (this != &o) {
    // The handle held before the move is closed first, so it is not leaked when the source's
    // handle replaces it.
    if (handle_ != nullptr) xdrfile_close(handle_);
    ZodiReader::operator=(std::move(o));
    handle_ = std::exchange(o.handle_, nullptr);
    n_atoms_ = o.n_atoms_;
    n_frames_hint_ = o.n_frames_hint_;
    next_frame_ = o.next_frame_;
    x_ = std::move(o.x_);
    v_ = std::move(o.v_);
    f_ = std::move(o.f_);
    v_scaled_ = std::move(o.v_scaled_);
  }
  return *this;
}

TrrReader::~TrrReader() {
  if (handle_ != nullptr) {
    xdrfile_close(handle_);
    handle_ = nullptr;
  }
}

ZResult<TrrReader> TrrReader::open(std::string_view path) {
  const std::string cpath = VORN_TRY(path_to_cstring(path));
  TrrReader r;
  r.handle_ = xdrfile_open(cpath.c_str(), "r");
  // On this and later early returns the destructor of r closes whatever handle it holds.
  if (r.handle_ == nullptr) {
    return Err(ZodiError::Io(zodi_core::IoError::from_message("failed to open TRR for read: " + std::string(path))));
  }
  int natoms = 0;
  const int status = read_trr_natoms(cpath.c_str(), &natoms);
  // A zero or negative atom count is refused, so every open reader has at least one atom.
  if (status != exdrOK || natoms <= 0) return Err(map_trr_code(status, XdrTask::ReadTrajectory));
  unsigned long nframes = 0;
  // A failed frame count is not an error; n_frames_hint_ just stays empty.
  if (read_trr_nframes(cpath.c_str(), &nframes) == exdrOK) r.n_frames_hint_ = static_cast<size_t>(nframes);
  // The library has checked the count against the file's size.
  r.n_atoms_ = static_cast<size_t>(natoms);
  // The scratch rows are sized once here; read_raw and skip_one write into them directly and rely
  // on n_atoms_ rows being present.
  r.x_.assign(r.n_atoms_, Vec3f{0, 0, 0});
  r.v_.assign(r.n_atoms_, Vec3f{0, 0, 0});
  r.f_.assign(r.n_atoms_, Vec3f{0, 0, 0});
  return r;
}

ZResult<bool> TrrReader::read_raw(bool velocities, bool forces) {
  // Header fields are cleared first so a short or partial read never leaves values from the
  // previous frame.
  step_ = 0;
  time_ = 0.0f;
  lambda_ = 0.0f;
  for (int k = 0; k < 9; ++k) box_[k / 3][k % 3] = 0.0f;
  int present = 0;
  const int status = read_trr_blocks(handle_, static_cast<int>(n_atoms_), &step_, &time_, &lambda_, box_, rvec(x_),
                                     velocities ? rvec(v_) : nullptr, forces ? rvec(f_) : nullptr, &present);
  if (status == exdrENDOFFILE) return false;
  if (status != exdrOK) return Err(map_trr_code(status, XdrTask::ReadTrajectory));
  // The frame counter advances even when the frame is then refused, so the index in the message is
  // the one that failed.
  const uint64_t index = next_frame_++;
  // A frame written with velocities or forces alone has no coordinates:
  // reading it as positions would give the previous frame's, or zeros.
  if ((present & kTrrHasX) == 0 && n_atoms_ > 0) {
    char msg[160];
    std::snprintf(msg, sizeof msg, "trr frame %llu (step %d, time %g ps) holds no positions",
                  static_cast<unsigned long long>(index), step_, static_cast<double>(time_));
    return Err(ZodiError::Parse(msg));
  }
  return true;
}

ZResult<bool> TrrReader::skip_one() {
  xdr_matrix box;
  int step;
  float t, lambda;
  // Coordinates land in x_ only as scratch; no caller-visible data comes from a skipped frame.
  const int status = read_trr(handle_, static_cast<int>(n_atoms_), &step, &t, &lambda, box, rvec(x_), nullptr, nullptr);
  if (status == exdrENDOFFILE) return false;
  if (status != exdrOK) return Err(map_trr_code(status, XdrTask::ReadTrajectory));
  ++next_frame_;
  return true;
}

ZResult<std::optional<TrrFrameData>> TrrReader::read_next_frame(bool include_box, bool include_time,
                                                                bool include_velocities, bool include_forces,
                                                                bool include_lambda) {
  if (!VORN_TRY(read_raw(include_velocities, include_forces))) return std::optional<TrrFrameData>();
  TrrFrameData d;
  d.coords.resize(n_atoms_);
  for (size_t j = 0; j < n_atoms_; ++j) {
    // Positions go from nanometres to Angstrom; the fourth component is always 1.
    d.coords[j] = Vec4f{x_[j][0] * 10.0f, x_[j][1] * 10.0f, x_[j][2] * 10.0f, 1.0f};
  }
  if (include_velocities) {
    std::vector<Vec3f> v(n_atoms_);
    for (size_t j = 0; j < n_atoms_; ++j) v[j] = Vec3f{v_[j][0] * 10.0f, v_[j][1] * 10.0f, v_[j][2] * 10.0f};
    d.velocities = std::move(v);
  }
  // Forces are copied unscaled, staying in kJ mol-1 nm-1, while velocities above go from nm/ps to
  // Angstrom/ps.
  if (include_forces) d.forces = f_;
  d.cell = include_box ? xtc::cell_from_nm_box(box_) : CellBox::None();
  if (include_time) d.time = time_;
  if (include_lambda) d.lambda = lambda_;
  return std::optional<TrrFrameData>(std::move(d));
}

ZResult<size_t> TrrReader::read_chunk(size_t max_frames, FrameChunkBuilder& out) {
  const bool cells = out.collect_box, times = out.collect_time, vel = out.collect_velocities,
             frc = out.collect_forces, lam = out.collect_lambda;
  // The collect flags are taken before out.reset, which prepares room for max_frames frames of
  // n_atoms_ atoms.
  out.reset(n_atoms_, max_frames);
  size_t done = 0;
  while (done < max_frames) {
    if (!VORN_TRY(read_raw(vel, frc))) break;
    const CellBox cell = cells ? xtc::cell_from_nm_box(box_) : CellBox::None();
    std::span<Vec4f> slot = out.start_frame(cell, times ? std::optional<float>(time_) : std::nullopt);
    // Only as many atoms as both the file and the slot hold are copied.
    const size_t m = std::min(n_atoms_, slot.size());
    for (size_t j = 0; j < m; ++j) slot[j] = Vec4f{x_[j][0] * 10.0f, x_[j][1] * 10.0f, x_[j][2] * 10.0f, 1.0f};
    std::optional<std::span<const Vec3f>> velocities, forces;
    if (vel) {
      v_scaled_.resize(n_atoms_);
      for (size_t j = 0; j < n_atoms_; ++j) {
        v_scaled_[j] = Vec3f{v_[j][0] * 10.0f, v_[j][1] * 10.0f, v_[j][2] * 10.0f};
      }
      velocities = std::span<const Vec3f>(v_scaled_);
    }
    if (frc) forces = std::span<const Vec3f>(f_);
    VORN_TRY(out.set_frame_extras(velocities, forces, lam ? std::optional<float>(lambda_) : std::nullopt));
    // End of file stops the loop early, so the count returned can be below max_frames, and zero at
    // the end.
    ++done;
  }
  return done;
}

ZResult<size_t> TrrReader::skip_frames(size_t n) {
  size_t done = 0;
  while (done < n) {
    if (!VORN_TRY(skip_one())) break;
    ++done;
  }
  return done;
}

ZResult<std::pair<std::vector<TrrFrameData>, std::vector<size_t>>> TrrReader::collect_strided_frames(
    size_t begin, size_t end, size_t step, bool include_box, bool include_time, bool include_velocities,
    bool include_forces, bool include_lambda) {
  using Out = std::pair<std::vector<TrrFrameData>, std::vector<size_t>>;
  Out out;
  if (begin >= end) return out;
  // Step is checked after the empty-range case, so an empty range with step 0 still succeeds.
  if (step == 0) return Err(ZodiError::Parse("step must be >= 1"));
  // The reservation is bounded by the frame count when it is known.
  size_t want = (end - begin - 1) / step + 1;
  if (n_frames_hint_) want = std::min(want, *n_frames_hint_);
  want = std::min<size_t>(want, 1 << 16);
  out.first.reserve(want);
  out.second.reserve(want);
  for (size_t i = 0; i < begin; ++i) {
    // Running out of frames before begin gives an empty result, not an error.
    if (!VORN_TRY(skip_one())) return out;
  }
  size_t p = begin;
  for (;;) {
    std::optional<TrrFrameData> rec =
        VORN_TRY(read_next_frame(include_box, include_time, include_velocities, include_forces, include_lambda));
    if (!rec) break;
    out.first.push_back(std::move(*rec));
    out.second.push_back(p);
    p += 1;
    if (p >= end) break;
    // After reading frame p - 1, up to step - 1 frames are skipped but never past end; in the
    // example, after frame 8 p is 9 and only one frame is skipped before p reaches 10.
    const size_t gap = std::min(end - p, step - 1);
    size_t skipped = 0;
    bool eof = false;
    while (skipped < gap) {
      if (!VORN_TRY(skip_one())) {
        eof = true;
        break;
      }
      ++skipped;
    }
    if (eof) break;
    p += skipped;
    if (p >= end) break;
  }
  return out;
}

ZResult<std::vector<TrrFrameData>> TrrReader::collect_selected_frames(std::span<const size_t> frame_indices,
                                                                      bool include_box, bool include_time,
                                                                      bool include_velocities, bool include_forces,
                                                                      bool include_lambda) {
  std::vector<TrrFrameData> result;
  if (frame_indices.empty()) return result;
  // Sorting by frame index lets one forward pass serve requests given in any order; the second
  // member remembers where each result goes back.
  std::vector<std::pair<size_t, size_t>> order;  // (frame index, request position)
  order.reserve(frame_indices.size());
  for (size_t i = 0; i < frame_indices.size(); ++i) order.emplace_back(frame_indices[i], i);
  std::sort(order.begin(), order.end());
  std::vector<std::optional<TrrFrameData>> slots(frame_indices.size());
  size_t consumed = 0;
  size_t k = 0;
  bool ended = false;
  while (k < order.size() && !ended) {
    const size_t t = order[k].first;
    // consumed counts frames already passed since this call began, so each skip brings the reader
    // one frame closer to t.
    while (consumed < t) {
      if (!VORN_TRY(skip_one())) {
        ended = true;
        break;
      }
      ++consumed;
    }
    if (ended) break;
    std::optional<TrrFrameData> rec =
        VORN_TRY(read_next_frame(include_box, include_time, include_velocities, include_forces, include_lambda));
    if (!rec) break;
    size_t last = k;
    while (last + 1 < order.size() && order[last + 1].first == t) ++last;
    for (size_t q = k; q < last; ++q) slots[order[q].second] = *rec;
    slots[order[last].second] = std::move(rec);
    // The read frame itself has been passed, so the next target starts skipping from t + 1.
    consumed += 1;
    k = last + 1;
  }
  // Results come back in request order; for requests 5, 2, 5 this is frame 5, frame 2, frame 5.
  // Requests beyond the end of the file are dropped, so the result can be shorter than the request
  // list.
  result.reserve(frame_indices.size());
  for (auto& s : slots) {
    if (s) result.push_back(std::move(*s));
  }
  return result;
}

ZStatus TrrReader::reset() {
  const int status = xdr_seek(handle_, 0, SEEK_SET);
  if (status != exdrOK) return Err(map_trr_code(status, XdrTask::Seek));
  // Only the position and the frame counter are reset; the scratch rows and header fields stay
  // until the next read overwrites them.
  next_frame_ = 0;
  return {};
}

// ---------------------------------------------------------------- writer

TrrWriter::TrrWriter(TrrWriter&& o) noexcept
    : handle_(std::exchange(o.handle_, nullptr)), n_atoms_(o.n_atoms_), x_(std::move(o.x_)), v_(std::move(o.v_)) {}

TrrWriter& TrrWriter::operator=(TrrWriter&& o) noexcept {
  if (this != &o) {
    if (handle_ != nullptr) xdrfile_close(handle_);
    handle_ = std::exchange(o.handle_, nullptr);
    n_atoms_ = o.n_atoms_;
    x_ = std::move(o.x_);
    v_ = std::move(o.v_);
  }
  return *this;
}

TrrWriter::~TrrWriter() {
  if (handle_ != nullptr) {
    xdrfile_close(handle_);
    handle_ = nullptr;
  }
}

ZResult<TrrWriter> TrrWriter::create(std::string_view path, size_t n_atoms) {
  const std::string cpath = VORN_TRY(path_to_cstring(path));
  TrrWriter w;
  w.handle_ = xdrfile_open(cpath.c_str(), "w");
  if (w.handle_ == nullptr) {
    return Err(ZodiError::Io(zodi_core::IoError::from_message("failed to open TRR for write: " + std::string(path))));
  }
  // No atom-count limit is applied here; write_frame checks the count on every frame.
  w.n_atoms_ = n_atoms;
  return w;
}

ZStatus TrrWriter::write_frame(std::span<const Vec3f> coords, const CellBox& cell, uint64_t step,
                               std::optional<float> time_ps, std::optional<float> lambda,
                               std::optional<std::span<const Vec3f>> velocities,
                               std::optional<std::span<const Vec3f>> forces) {
  // The shapes are checked before anything is converted, so the loops below can index n_atoms_
  // rows of each given array.
  VORN_TRY(check_writer_counts(n_atoms_, coords, velocities, forces));
  // Values the frame header cannot hold are refused rather than cut to 32 bits.
  if (n_atoms_ >= kI32Limit / 3) {
    return Err(ZodiError::Parse(
        "trr error: " +
        XdrError::out_of_range("atom count", XdrTask::WriteTrajectory, std::to_string(n_atoms_), "i32").to_string()));
  }
  if (step >= kI32Limit) {
    return Err(ZodiError::Parse(
        "trr error: " +
        XdrError::out_of_range("step", XdrTask::WriteTrajectory, std::to_string(step), "i32").to_string()));
  }
  xdr_matrix box;
  xtc::nm_box_from_cell(cell, box);
  x_.resize(n_atoms_);
  for (size_t j = 0; j < n_atoms_; ++j) {
    // Angstrom to nanometres; x_ and v_ are reused buffers, resized each frame.
    x_[j] = Vec3f{coords[j][0] * 0.1f, coords[j][1] * 0.1f, coords[j][2] * 0.1f};
  }
  if (velocities) {
    v_.resize(n_atoms_);
    const std::span<const Vec3f> v = *velocities;
    for (size_t j = 0; j < n_atoms_; ++j) v_[j] = Vec3f{v[j][0] * 0.1f, v[j][1] * 0.1f, v[j][2] * 0.1f};
  }
  // A missing time falls back to the step as float32, and a missing lambda to 0.
  const float t = time_ps ? *time_ps : static_cast<float>(step);
  const float l = lambda ? *lambda : 0.0f;
  const int status = write_trr(handle_, static_cast<int>(n_atoms_), static_cast<int>(step), t, l, box,
                               crvec(x_.data()), velocities ? crvec(v_.data()) : nullptr,
                               forces ? crvec(forces->data()) : nullptr);
  if (status != exdrOK) return Err(map_trr_code(status, XdrTask::WriteTrajectory));
  return {};
}

ZStatus TrrWriter::flush() {
  // Flushing keeps the handle open; the file is closed only by the destructor or a move
  // assignment.
  const int status = xdr_flush(handle_);
  if (status != exdrOK) return Err(map_trr_code(status, XdrTask::Flush));
  return {};
}

}  // namespace zodi_io::trr
