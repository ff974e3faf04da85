/*
 * Reads and writes TNG trajectories through the TNG C library. TngReader::load opens a handle and
 * gathers metadata into a State: particle count, frame count, length scale, a single static box,
 * explicit frame times and a count of position frames. adopt moves that State into the reader, and
 * reset reloads it from the stored path. read_chunk walks the frames that hold positions through
 * next_position_frame, then adds box, time, velocities and forces as the builder asks.
 * TngWriter::create sets units and write intervals; write_frame stores frames in nanometres with
 * consecutive frame numbers; flush closes the handle.
 */
#include "zodi-io/src/tng.hpp"

#include "support/src/unicode.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

namespace zodi_io::tng {

using zodi_core::CellBox;
using zodi_core::Err;
using zodi_core::FrameChunkBuilder;
using zodi_core::ZodiError;
using zodi_core::ZResult;
using zodi_core::ZStatus;

namespace {

constexpr float kSecondsToPs = 1e12f;

// Status 1 reads as "failure" and 2 as "critical"; these words lead every TNG error text.
const char* status_word(int status) {
  switch (status) {
    case 1:
      return "failure";
    case 2:
      return "critical";
    default:
      return "unknown";
  }
}


// Required metadata: a nonzero status becomes a Parse error such as "TNG failure: read TNG number
// of particles".
ZResult<int64_t> read_i64_metadata(tng_trajectory_t h, tng_function_status (*getter)(tng_trajectory_t, int64_t*),
                                   std::string_view label) {
  int64_t v = 0;
  const int st = getter(h, &v);
  if (st != 0) return Err(ZodiError::Parse("TNG " + std::string(status_word(st)) + ": read TNG " + std::string(label)));
  return v;
}

// Optional metadata: any nonzero status gives nullopt.
std::optional<int64_t> read_optional_i64_metadata(tng_trajectory_t h,
                                                  tng_function_status (*getter)(tng_trajectory_t, int64_t*)) {
  int64_t v = 0;
  if (getter(h, &v) != 0) return std::nullopt;
  return v;
}

// Also drops negative values, so callers can treat the result as a count.
std::optional<int64_t> read_optional_usize_metadata(tng_trajectory_t h,
                                                    tng_function_status (*getter)(tng_trajectory_t, int64_t*)) {
  int64_t v = 0;
  if (getter(h, &v) != 0 || v < 0) return std::nullopt;
  return v;
}

// Frames holding positions, counted over the file's index.
std::optional<size_t> count_position_frames(tng_trajectory_t h) {
  // Starting before frame 0, each step asks the library for the next frame after current that
  // holds a positions block. Counting stops when the call fails or does not move forward. The id
  // array the call fills is freed on every step.
  size_t n = 0;
  int64_t current = -1;
  const int64_t wanted = TNG_TRAJ_POSITIONS;
  for (;;) {
    int64_t next = 0;
    int64_t found = 0;
    int64_t* ids = nullptr;
    const int st = tng_util_trajectory_next_frame_present_data_blocks_find(h, current, 1, &wanted, &next, &found, &ids);
    std::free(ids);
    if (st != 0 || next <= current) break;
    ++n;
    current = next;
  }
  return n;
}

}  // namespace

ZStatus tng_ok(int status, std::string_view context) {
  if (status == 0) return {};
  return Err(ZodiError::Parse("TNG " + std::string(status_word(status)) + ": " + std::string(context)));
}

// ------------------------------------------------------------ OwnedTngValues

OwnedTngValues::~OwnedTngValues() { release(); }

// Freeing and nulling the pointer means a second release, or the destructor after a release, frees
// nothing.
void OwnedTngValues::release() {
  std::free(ptr_);
  ptr_ = nullptr;
}

// Converts count values of the library's element type to float times scale. Every path releases
// the buffer, including the unsupported-type error, whose message carries the numeric type code.
ZStatus OwnedTngValues::convert_to_f32(OwnedTngValues& buffer, size_t count, char type, float scale,
                                       std::vector<float>& out) {
  const void* p = buffer.get();
  switch (type) {
    case TNG_INT_DATA: {
      out.resize(count);
      const int64_t* v = static_cast<const int64_t*>(p);
      for (size_t k = 0; k < count; ++k) out[k] = static_cast<float>(v[k]) * scale;
      break;
    }
    case TNG_FLOAT_DATA: {
      out.resize(count);
      const float* v = static_cast<const float*>(p);
      for (size_t k = 0; k < count; ++k) out[k] = v[k] * scale;
      break;
    }
    case TNG_DOUBLE_DATA: {
      out.resize(count);
      const double* v = static_cast<const double*>(p);
      for (size_t k = 0; k < count; ++k) out[k] = static_cast<float>(v[k]) * scale;
      break;
    }
    default:
      buffer.release();
      return Err(ZodiError::Parse("unsupported TNG data type: " + std::to_string(static_cast<int>(type))));
  }
  buffer.release();
  return {};
}

// ------------------------------------------------------------ helpers

ZResult<TngHandle> open_tng_handle(std::string_view path, char mode) {
  // An interior NUL is rejected because c_str() would cut the path short at it.
  if (!vorn_support::unicode::is_valid_utf8(path)) return Err(ZodiError::Invalid("TNG path is not valid UTF-8"));
  if (path.find('\0') != std::string_view::npos) return Err(ZodiError::Invalid("TNG path contains interior NUL"));
  const std::string p(path);
  tng_trajectory_t h = nullptr;
  const int st = tng_util_trajectory_open(p.c_str(), mode, &h);
  // The handle is wrapped before the status is checked, then closed when opening failed. tng_ok
  // then returns the error, since st is nonzero.
  TngHandle handle(h);
  if (st != 0) {
    handle.close();
    VORN_TRY(tng_ok(st, "open TNG trajectory: " + p));
  }
  return handle;
}

// Returns 10^(exponent + 10). The writer's exponent -9 gives 10, -10 gives 1 and -12 gives 0.01; a
// missing exponent also gives 10.
float length_scale(std::optional<int64_t> exponent) {
  if (!exponent) return 10.0f;
  int64_t e = *exponent;
  // exponent + 10 without overflow; beyond +-64 the float result is inf or 0 anyway.
  e = e > 64 ? 64 : (e < -128 ? -128 : e);
  int64_t k = e + 10;
  float r = 1.0f;
  const bool negative = k < 0;
  if (negative) k = -k;
  for (int64_t i = 0; i < k && i < 80; ++i) r *= 10.0f;
  return negative ? 1.0f / r : r;
}

// m is a row-major 3x3 matrix; indices 1, 2, 3, 5, 6 and 7 are the off-diagonal values tested
// against 1e-5.
CellBox cell_from_nine(const float* m) {
  const float lim = 1e-5f;
  if (std::fabs(m[1]) < lim && std::fabs(m[2]) < lim && std::fabs(m[3]) < lim && std::fabs(m[5]) < lim &&
      std::fabs(m[6]) < lim && std::fabs(m[7]) < lim)
    return CellBox::Orthorhombic(m[0], m[4], m[8]);
  std::array<float, 9> v{};
  for (int k = 0; k < 9; ++k) v[static_cast<size_t>(k)] = m[k];
  return CellBox::Triclinic(v);
}

// A None cell writes no box. An orthorhombic cell keeps its three lengths in v[0..2], which go
// onto the diagonal; a triclinic cell copies all nine values. Everything is converted from
// Angstrom to nanometres.
std::optional<std::array<double, 9>> box_to_tng_f64(const CellBox& cell) {
  const double s = kAngstromToNm;
  if (cell.is_none()) return std::nullopt;
  std::array<double, 9> out{};
  if (cell.is_orthorhombic()) {
    out[0] = static_cast<double>(cell.v[0]) * s;
    out[4] = static_cast<double>(cell.v[1]) * s;
    out[8] = static_cast<double>(cell.v[2]) * s;
    return out;
  }
  for (size_t k = 0; k < 9; ++k) out[k] = static_cast<double>(cell.v[k]) * s;
  return out;
}

void flatten_triplets_f64(std::span<const Vec3f> rows, double scale, std::vector<double>& out) {
  out.resize(rows.size() * 3);
  for (size_t i = 0; i < rows.size(); ++i)
    for (size_t k = 0; k < 3; ++k) out[i * 3 + k] = static_cast<double>(rows[i][k]) * scale;
}

// Opens a second handle just for the whole-trajectory box read and closes it at once. Status 1
// means no static box. Only a result of exactly one frame of nine values counts as static;
// anything else leaves the per-frame path in read_chunk to read boxes.
ZResult<std::optional<CellBox>> read_static_box(std::string_view path, float scale) {
  TngHandle h = VORN_TRY(open_tng_handle(path, 'r'));
  OwnedTngValues values;
  int64_t n_frames = 0;
  int64_t stride = 0;
  int64_t nv = 0;
  char type = 0;
  const int st = tng_data_vector_get(h.get(), TNG_TRAJ_BOX_SHAPE, values.out(), &n_frames, &stride, &nv, &type);
  h.close();
  if (st == 1) return std::optional<CellBox>{};
  VORN_TRY(tng_ok(st, "read static TNG box"));
  if (n_frames != 1 || nv != 9) return std::optional<CellBox>{};
  std::vector<float> v;
  VORN_TRY(OwnedTngValues::convert_to_f32(values, 9, type, scale, v));
  return std::optional<CellBox>(cell_from_nine(v.data()));
}

// The frame-time block counts only as one value per frame with stride 1. Its values are used as
// picoseconds with scale 1, matching what write_frame stores.
ZResult<std::optional<std::vector<float>>> read_explicit_time_ps(tng_trajectory_t handle) {
  OwnedTngValues values;
  int64_t n_frames = 0;
  int64_t stride = 0;
  int64_t nv = 0;
  char type = 0;
  const int st = tng_data_vector_get(handle, kFrameTimeBlockId, values.out(), &n_frames, &stride, &nv, &type);
  if (st == 1) return std::optional<std::vector<float>>{};
  VORN_TRY(tng_ok(st, "read TNG frame-time vector"));
  if (nv != 1 || stride != 1 || n_frames < 0) return std::optional<std::vector<float>>{};
  std::vector<float> t;
  VORN_TRY(OwnedTngValues::convert_to_f32(values, static_cast<size_t>(n_frames), type, 1.0f, t));
  return std::optional<std::vector<float>>(std::move(t));
}

// Reads one frame of one particle block. Status 1 returns false, meaning the frame lacks that
// block. Otherwise the particle-times-value count must equal atoms * 3, and both multiplications
// are checked for overflow first. The values land in out, scaled.
ZResult<bool> read_particle_frame(tng_trajectory_t handle, int64_t block, int64_t frame, size_t atoms,
                                  std::string_view label, float scale, std::vector<float>& out) {
  OwnedTngValues values;
  int64_t np = 0;
  int64_t stride = 0;
  int64_t nv = 0;
  char type = 0;
  const int st = tng_particle_data_vector_interval_get(handle, block, frame, frame, TNG_USE_HASH, values.out(), &np,
                                                       &stride, &nv, &type);
  if (st == 1) return false;
  VORN_TRY(tng_ok(st, "read TNG " + std::string(label) + " frame"));
  if (atoms > std::numeric_limits<size_t>::max() / 3)
    return Err(ZodiError::Parse("TNG " + std::string(label) + " payload is too large"));
  const size_t want = atoms * 3;
  int64_t prod = 0;
  if (np < 0 || nv < 0 || __builtin_mul_overflow(np, nv, &prod) || static_cast<uint64_t>(prod) != want || stride < 1)
    return Err(ZodiError::Parse("unexpected TNG " + std::string(label) + " payload metadata"));
  VORN_TRY(OwnedTngValues::convert_to_f32(values, want, type, scale, out));
  return true;
}

// ------------------------------------------------------------ TngReader

ZResult<TngReader::State> TngReader::load(std::string_view path) {
  State s;
  s.handle = VORN_TRY(open_tng_handle(path, 'r'));
  // Particle count, static box and frame times are all read before the negative particle count is
  // rejected.
  const int64_t particles = VORN_TRY(read_i64_metadata(s.handle.get(), tng_num_particles_get, "number of particles"));
  s.frame_count = read_optional_usize_metadata(s.handle.get(), tng_num_frames_get);
  s.scale = length_scale(read_optional_i64_metadata(s.handle.get(), tng_distance_unit_exponential_get));
  s.static_box = VORN_TRY(read_static_box(path, s.scale));
  s.explicit_time_ps = VORN_TRY(read_explicit_time_ps(s.handle.get()));
  if (particles < 0) return Err(ZodiError::Parse("TNG atom count is too large"));
  s.n_atoms = static_cast<size_t>(particles);
  s.n_position_frames = count_position_frames(s.handle.get());
  return s;
}

// The cursor goes back to 0 on every adopt.
void TngReader::adopt(State&& s) {
  handle_ = std::move(s.handle);
  n_atoms_ = s.n_atoms;
  frame_count_ = s.frame_count;
  n_position_frames_ = s.n_position_frames;
  scale_ = s.scale;
  static_box_ = s.static_box;
  explicit_time_ps_ = std::move(s.explicit_time_ps);
  cursor_ = 0;
}

ZResult<TngReader> TngReader::open(std::string_view path) {
  State s = VORN_TRY(load(path));
  TngReader r;
  r.path_ = std::string(path);
  r.adopt(std::move(s));
  return r;
}

// A fresh State is loaded before the current handle is closed, so a failed reload returns its
// error with the reader unchanged.
ZStatus TngReader::reset() {
  State s = VORN_TRY(load(path_));
  handle_.close();
  adopt(std::move(s));
  return {};
}

// cursor_ holds the frame number after the last frame read, not a count of frames read. If
// positions sit at frames 0, 10 and 20, reading 0 sets cursor_ to 1, and the search from 0 then
// finds 10. Iteration ends at frame_count_ when one is known.
ZResult<std::optional<TngReader::PositionFrame>> TngReader::next_position_frame() {
  using Out = std::optional<PositionFrame>;
  if (frame_count_ && cursor_ >= *frame_count_) return Out{};
  if (cursor_ < 0) return Err(ZodiError::Parse("TNG frame index is too large"));
  // The next frame number that holds positions (frame numbers may step by
  // more than one).
  int64_t frame = 0;
  {
    int64_t found = 0;
    int64_t* ids = nullptr;
    const int64_t wanted = TNG_TRAJ_POSITIONS;
    const int st = tng_util_trajectory_next_frame_present_data_blocks_find(handle_.get(), cursor_ - 1, 1, &wanted,
                                                                           &frame, &found, &ids);
    std::free(ids);
    // A failed search, or one that does not reach cursor_, ends the trajectory without an error.
    if (st != 0 || frame < cursor_) return Out{};
  }
  const bool have =
      VORN_TRY(read_particle_frame(handle_.get(), TNG_TRAJ_POSITIONS, frame, n_atoms_, "position", scale_, positions_));
  if (!have) return Out{};
  double t = 0.0;
  // When the library cannot give the frame's time, 0 s is used.
  if (tng_util_time_of_frame_get(handle_.get(), frame, &t) != 0) t = 0.0;
  cursor_ = frame + 1;
  return Out(PositionFrame{frame, t});
}

ZResult<size_t> TngReader::read_chunk(size_t max_frames, FrameChunkBuilder& out) {
  out.reset(n_atoms_, max_frames);
  const bool want_box = out.collect_box;
  const bool want_time = out.collect_time;
  const bool want_vel = out.collect_velocities;
  const bool want_frc = out.collect_forces;
  // When any extra is requested, set_frame_extras runs for every frame, with nullopt for data the
  // frame lacks.
  const bool any_extra = want_vel || want_frc || out.collect_lambda;
  size_t done = 0;
  for (; done < max_frames; ++done) {
    const std::optional<PositionFrame> pf = VORN_TRY(next_position_frame());
    if (!pf) break;
    CellBox cell = CellBox::None();
    if (want_box) {
      // The static box wins. Otherwise the frame's own box is read, and status 1 leaves the cell
      // as None.
      if (static_box_) {
        cell = *static_box_;
      } else {
        OwnedTngValues values;
        int64_t stride = 0;
        int64_t nv = 0;
        char type = 0;
        const int st = tng_data_vector_interval_get(handle_.get(), TNG_TRAJ_BOX_SHAPE, pf->frame, pf->frame,
                                                    TNG_USE_HASH, values.out(), &stride, &nv, &type);
        if (st != 1) {
          VORN_TRY(tng_ok(st, "read TNG box frame"));
          if (stride < 1 || nv != 9) return Err(ZodiError::Parse("unexpected TNG box payload metadata"));
          VORN_TRY(OwnedTngValues::convert_to_f32(values, 9, type, scale_, box_values_));
          cell = cell_from_nine(box_values_.data());
        }
      }
    }
    std::optional<float> time;
    if (want_time) {
      // Explicit frame times are indexed by frame number when in range. Otherwise the library time
      // in seconds is converted, so 2e-12 s becomes 2 ps.
      const auto& ex = explicit_time_ps_;
      if (ex && pf->frame >= 0 && static_cast<uint64_t>(pf->frame) < ex->size()) {
        time = (*ex)[static_cast<size_t>(pf->frame)];
      } else {
        time = static_cast<float>(pf->time_s) * kSecondsToPs;
      }
    }
    std::span<zodi_core::frame::Vec4f> xyz = out.start_frame(cell, time);
    const size_t n = std::min(n_atoms_, xyz.size());
    // positions_ holds the frame as flat x, y, z triples filled by next_position_frame.
    for (size_t j = 0; j < n; ++j) xyz[j] = {positions_[3 * j], positions_[3 * j + 1], positions_[3 * j + 2], 1.0f};
    if (any_extra) {
      std::optional<std::span<const Vec3f>> vel;
      std::optional<std::span<const Vec3f>> frc;
      if (want_vel) {
        const bool have = VORN_TRY(read_particle_frame(handle_.get(), TNG_TRAJ_VELOCITIES, pf->frame, n_atoms_,
                                                       "velocity", scale_, extra_values_));
        if (have) {
          velocities_.resize(n_atoms_);
          for (size_t j = 0; j < n_atoms_; ++j)
            velocities_[j] = {extra_values_[3 * j], extra_values_[3 * j + 1], extra_values_[3 * j + 2]};
          vel = std::span<const Vec3f>(velocities_);
        }
      }
      if (want_frc) {
        const bool have = VORN_TRY(
            read_particle_frame(handle_.get(), TNG_TRAJ_FORCES, pf->frame, n_atoms_, "force", 1.0f, extra_values_));
        if (have) {
          forces_.resize(n_atoms_);
          for (size_t j = 0; j < n_atoms_; ++j)
            forces_[j] = {extra_values_[3 * j], extra_values_[3 * j + 1], extra_values_[3 * j + 2]};
          frc = std::span<const Vec3f>(forces_);
        }
      }
      VORN_TRY(out.set_frame_extras(vel, frc, std::nullopt));
    }
  }
  return done;
}

// Skipping reads each skipped frame's positions, because next_position_frame is the only way to
// move the cursor.
ZResult<size_t> TngReader::skip_frames(size_t n) {
  size_t done = 0;
  for (; done < n; ++done) {
    const std::optional<PositionFrame> pf = VORN_TRY(next_position_frame());
    if (!pf) break;
  }
  return done;
}

// ------------------------------------------------------------ TngWriter

ZResult<TngWriter> TngWriter::create(std::string_view path, size_t n_atoms) {
  if (n_atoms == 0) return Err(ZodiError::Invalid("TNG writer requires at least one atom"));
  TngHandle h = VORN_TRY(open_tng_handle(path, 'w'));
  if (static_cast<uint64_t>(n_atoms) > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return Err(ZodiError::Invalid("TNG atom count does not fit in i64"));
  tng_trajectory_t t = h.get();
  VORN_TRY(tng_ok(tng_implicit_num_particles_set(t, static_cast<int64_t>(n_atoms)), "set implicit TNG particle count"));
  // Exponent -9 stores lengths in nanometres, matching the Angstrom-to-nanometre conversion on
  // write and the reader's scale of 10 for this exponent.
  VORN_TRY(tng_ok(tng_distance_unit_exponential_set(t, -9), "set TNG distance unit"));
  VORN_TRY(tng_ok(tng_compression_precision_set(t, 1000.0), "set TNG compression precision"));
  VORN_TRY(tng_ok(tng_num_frames_per_frame_set_set(t, 1), "set TNG frames per frame set"));
  VORN_TRY(tng_ok(tng_util_pos_write_interval_double_set(t, 1), "set TNG position interval"));
  VORN_TRY(tng_ok(tng_util_vel_write_interval_double_set(t, 1), "set TNG velocity interval"));
  VORN_TRY(tng_ok(tng_util_force_write_interval_double_set(t, 1), "set TNG force interval"));
  VORN_TRY(tng_ok(tng_util_box_shape_write_interval_double_set(t, 1), "set TNG box interval"));
  // Registers the extra frame-time block, which write_frame fills with picoseconds for every
  // frame.
  VORN_TRY(tng_ok(tng_util_generic_write_interval_double_set(t, 1, 1, kFrameTimeBlockId, kFrameTimeBlockName,
                                                             TNG_NON_PARTICLE_BLOCK_DATA, TNG_GZIP_COMPRESSION),
                  "set TNG frame-time interval"));
  TngWriter w;
  w.handle_ = std::move(h);
  w.n_atoms_ = n_atoms;
  return w;
}

ZStatus TngWriter::write_frame(std::span<const Vec3f> coords, const CellBox& cell, uint64_t step,
                               std::optional<float> time, std::optional<std::span<const Vec3f>> velocities,
                               std::optional<std::span<const Vec3f>> forces) {
  if (!handle_.is_open()) return Err(ZodiError::Invalid("TNG writer is closed"));
  VORN_TRY(check_writer_counts(n_atoms_, coords, velocities, forces));
  // Without a time, the step is used as picoseconds after a float cast, so very large steps lose
  // precision.
  const double t_ps = time ? static_cast<double>(*time) : static_cast<double>(static_cast<float>(step));
  const double t_s = t_ps * 1e-12;
  // Frame numbers run 0, 1, 2, ... whatever the step values are.
  const int64_t f = prev_frame_ ? *prev_frame_ + 1 : 0;
  // Time per frame is the gap to the previous frame when positive, else 1e-12 s. Times 0 ps then 2
  // ps give 2e-12.
  double tpf = 1e-12;
  if (prev_frame_ && t_s - prev_time_s_ > 0.0) tpf = t_s - prev_time_s_;
  tng_trajectory_t t = handle_.get();
  VORN_TRY(tng_ok(tng_time_per_frame_set(t, tpf), "set TNG time per frame"));
  flatten_triplets_f64(coords, kAngstromToNm, flat_);
  VORN_TRY(tng_ok(tng_util_pos_with_time_double_write(t, f, t_s, flat_.data()), "write TNG positions"));
  VORN_TRY(tng_ok(tng_util_generic_with_time_double_write(t, f, t_s, &t_ps, 1, kFrameTimeBlockId, kFrameTimeBlockName,
                                                          TNG_NON_PARTICLE_BLOCK_DATA, TNG_GZIP_COMPRESSION),
                  "write TNG frame time block"));
  if (const auto box = box_to_tng_f64(cell))
    VORN_TRY(tng_ok(tng_util_box_shape_with_time_double_write(t, f, t_s, box->data()), "write TNG box"));
  if (velocities) {
    flatten_triplets_f64(*velocities, kAngstromToNm, flat_);
    VORN_TRY(tng_ok(tng_util_vel_with_time_double_write(t, f, t_s, flat_.data()), "write TNG velocities"));
  }
  if (forces) {
    flatten_triplets_f64(*forces, 1.0, flat_);
    VORN_TRY(tng_ok(tng_util_force_with_time_double_write(t, f, t_s, flat_.data()), "write TNG forces"));
  }
  // The previous frame and time change only after every write for this frame has succeeded.
  prev_frame_ = f;
  prev_time_s_ = t_s;
  return {};
}

ZStatus TngWriter::flush() { return tng_ok(handle_.close(), "finish TNG trajectory"); }

}  // namespace zodi_io::tng
