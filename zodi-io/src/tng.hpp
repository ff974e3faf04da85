#pragma once
// GROMACS TNG trajectories through the TNG library (tng/src/tng_io.hpp).
//
// TngReader delivers positions, cells, times and, on request, velocities and
// forces in Angstrom, picoseconds and kJ mol-1 nm-1. Frames are walked by the
// frame numbers the file holds (GROMACS numbers frames by MD step): the
// reader moves from one frame with positions to the next, whatever the
// stride between their numbers.
//
// TngWriter writes nanometres, one frame per frame set, float64 data, and each
// frame's time in picoseconds in a generic block "VORN_FRAME_TIME_PS"
// (id 0x56524E0000000001), which the reader prefers over the library's frame
// times. Positions, velocities and forces are stored gzip-compressed
// (lossless).
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tng/src/tng_io.hpp"
#include "zodi-core/src/error.hpp"
#include "zodi-core/src/frame.hpp"
#include "zodi-io/src/zodi_io.hpp"

namespace zodi_io::tng {

using zodi_core::frame::Vec3f;

inline constexpr int64_t kFrameTimeBlockId = 0x56524E0000000001LL;
inline constexpr const char* kFrameTimeBlockName = "VORN_FRAME_TIME_PS";
// The float32 value 0.1 widened to float64: Angstrom to nanometre.
inline constexpr double kAngstromToNm = 0.10000000149011612;

// Success for status 0, else Parse "TNG {status word}: {context}" with the
// words "failure" (1), "critical" (2), "unknown" (any other).
zodi_core::ZStatus tng_ok(int status, std::string_view context);

// Owns an open trajectory handle; closes it when destroyed.
class TngHandle {
 public:
  TngHandle() = default;
  explicit TngHandle(tng_trajectory_t h) : h_(h) {}
  ~TngHandle() { close(); }
  TngHandle(TngHandle&& o) noexcept : h_(o.h_) { o.h_ = nullptr; }
  TngHandle& operator=(TngHandle&& o) noexcept {
    if (this != &o) {
      close();
      h_ = o.h_;
      o.h_ = nullptr;
    }
    return *this;
  }
  TngHandle(const TngHandle&) = delete;
  TngHandle& operator=(const TngHandle&) = delete;

  tng_trajectory_t get() const { return h_; }
  bool is_open() const { return h_ != nullptr; }
  // Closes the handle (the library finishes a file being written) and gives
  // the library's status: a file being written that could not be finished
  // or closed is a failure. Closing a closed handle succeeds.
  int close() {
    int status = TNG_SUCCESS;
    if (h_) status = tng_util_trajectory_close(&h_);
    h_ = nullptr;
    return status;
  }

 private:
  tng_trajectory_t h_ = nullptr;
};

// A buffer the library allocated; released when destroyed.
class OwnedTngValues {
 public:
  OwnedTngValues() = default;
  ~OwnedTngValues();
  OwnedTngValues(const OwnedTngValues&) = delete;
  OwnedTngValues& operator=(const OwnedTngValues&) = delete;
  void** out() { return &ptr_; }
  const void* get() const { return ptr_; }
  void release();

  // Converts `count` values of library type `type` (1 int64, 2 float32,
  // 3 float64) to float32 times `scale`, into `out` (resized to count).
  // Parse "unsupported TNG data type: {}" for other types. The buffer is
  // released in every case.
  static zodi_core::ZStatus convert_to_f32(OwnedTngValues& buffer, size_t count, char type, float scale,
                                           std::vector<float>& out);

 private:
  void* ptr_ = nullptr;
};

// Opens a handle after checking the path (Invalid "TNG path is not valid
// UTF-8", "TNG path contains interior NUL"); a library failure gives
// "TNG {}: open TNG trajectory: {path}".
zodi_core::ZResult<TngHandle> open_tng_handle(std::string_view path, char mode);

// 10^(exponent + 10) in float32; 10.0 without an exponent.
float length_scale(std::optional<int64_t> exponent);

// The cell of nine scaled values (rows a, b, c): orthorhombic when the six
// off-diagonal values are each below 1e-5 in magnitude, else triclinic.
zodi_core::CellBox cell_from_nine(const float* m);

// Nine float64 nanometre values of a cell; none for CellBox::None.
std::optional<std::array<double, 9>> box_to_tng_f64(const zodi_core::CellBox& cell);

// For every row x, y, z in order: float64(component) * scale.
void flatten_triplets_f64(std::span<const Vec3f> rows, double scale, std::vector<double>& out);

// A static cell: the box-shape block holding exactly one frame of nine
// values, read through a second handle. None otherwise.
zodi_core::ZResult<std::optional<zodi_core::CellBox>> read_static_box(std::string_view path, float scale);

// Times (ps) from the frame-time block: entry k is frame k. None without it.
zodi_core::ZResult<std::optional<std::vector<float>>> read_explicit_time_ps(tng_trajectory_t handle);

// One frame of a particle block as atoms x 3 float32 values times `scale`
// (into `out`); false when the frame has no such data.
zodi_core::ZResult<bool> read_particle_frame(tng_trajectory_t handle, int64_t block, int64_t frame, size_t atoms,
                                             std::string_view label, float scale, std::vector<float>& out);

class TngReader final : public ZodiReader {
 public:
  static zodi_core::ZResult<TngReader> open(std::string_view path);

  size_t n_atoms() const override { return n_atoms_; }
  // The number of frames that hold positions.
  std::optional<size_t> n_frames_hint() const override { return n_position_frames_; }
  zodi_core::ZResult<size_t> read_chunk(size_t max_frames, zodi_core::FrameChunkBuilder& out) override;
  zodi_core::ZResult<size_t> skip_frames(size_t n) override;
  // Reopens the file and starts again at the first frame; on failure the
  // reader keeps its state.
  zodi_core::ZStatus reset();

  struct PositionFrame {
    int64_t frame = 0;    // the frame number in the file
    double time_s = 0.0;  // the library's frame time in seconds (0.0 when unknown)
  };
  // The next frame with positions, its positions left in positions(); none
  // at the end.
  zodi_core::ZResult<std::optional<PositionFrame>> next_position_frame();
  // Positions of the last frame from next_position_frame (Angstrom, x y z).
  const std::vector<float>& positions() const { return positions_; }

 private:
  struct State {
    TngHandle handle;
    size_t n_atoms = 0;
    std::optional<int64_t> frame_count;  // one past the last frame number
    std::optional<size_t> n_position_frames;
    float scale = 10.0f;
    std::optional<zodi_core::CellBox> static_box;
    std::optional<std::vector<float>> explicit_time_ps;
  };
  static zodi_core::ZResult<State> load(std::string_view path);
  void adopt(State&& s);

  std::string path_;
  TngHandle handle_;
  size_t n_atoms_ = 0;
  std::optional<int64_t> frame_count_;
  std::optional<size_t> n_position_frames_;
  float scale_ = 10.0f;
  std::optional<zodi_core::CellBox> static_box_;
  std::optional<std::vector<float>> explicit_time_ps_;
  int64_t cursor_ = 0;  // the lowest frame number not yet passed
  std::vector<float> positions_;
  std::vector<float> box_values_;
  std::vector<float> extra_values_;
  std::vector<Vec3f> velocities_;
  std::vector<Vec3f> forces_;
};

class TngWriter {
 public:
  static zodi_core::ZResult<TngWriter> create(std::string_view path, size_t n_atoms);

  // coords, velocities: Angstrom (per ps); forces: kJ mol-1 nm-1; time: ps.
  // Without a time, the step (as float32) is taken as the time in ps.
  zodi_core::ZStatus write_frame(std::span<const Vec3f> coords, const zodi_core::CellBox& cell, uint64_t step,
                                 std::optional<float> time, std::optional<std::span<const Vec3f>> velocities,
                                 std::optional<std::span<const Vec3f>> forces);
  // Finishes and closes the file; later writes fail with "TNG writer is
  // closed", later flushes do nothing. Always succeeds.
  zodi_core::ZStatus flush();

 private:
  TngHandle handle_;
  size_t n_atoms_ = 0;
  std::optional<int64_t> prev_frame_;
  double prev_time_s_ = 0.0;
  std::vector<double> flat_;
};

}  // namespace zodi_io::tng
