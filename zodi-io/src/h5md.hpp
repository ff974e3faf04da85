#pragma once
// H5MD trajectories: HDF5 files with positions (and optionally velocities and
// forces) stored frame by frame under /particles/system, the periodic cell
// under /particles/system/box/edges, and `unit` attributes that the reader
// honours. The reader delivers Angstrom and picoseconds; the writer creates
// the full H5MD metadata and group layout and stores nanometres.
//
// Every HDF5 call goes through the C library with its diagnostic printing
// switched off; a failing call becomes ZodiError::Parse "H5MD error: {}" with
// the text of the library's error stack.
#include <hdf5.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zodi-io/src/zodi_io.hpp"

namespace zodi_io::h5md {

using zodi_core::frame::Vec3f;
using zodi_core::frame::Vec4f;

// The program's version text, stored in /h5md/creator.
inline constexpr const char* kCreatorVersion = "0.1.0";

// Owns one HDF5 identifier (file, group, dataset, dataspace, datatype,
// attribute or property list) and closes it when destroyed.
class H5Id {
 public:
  H5Id() = default;
  explicit H5Id(hid_t id) : id_(id) {}
  H5Id(const H5Id&) = delete;
  H5Id& operator=(const H5Id&) = delete;
  H5Id(H5Id&& o) noexcept : id_(o.id_) { o.id_ = H5I_INVALID_HID; }
  H5Id& operator=(H5Id&& o) noexcept;
  ~H5Id() { close(); }

  hid_t get() const { return id_; }
  bool valid() const { return id_ >= 0; }
  void close();

 private:
  hid_t id_ = H5I_INVALID_HID;
};

// Switches off the library's diagnostic printing (once per process).
void silence_hdf5_diagnostics();

// The text of the library's current error stack ("unknown HDF5 error" when
// the stack is empty).
std::string hdf5_error_text();

// ZodiError::Parse "H5MD error: {}".
ZodiError map_h5_err(std::string_view library_text);
// map_h5_err of the current error stack.
ZodiError h5_error();

// Unit texts.
std::string normalize_unit(std::string_view text);
std::optional<float> parse_length_scale_to_angstrom(std::string_view text);
std::optional<float> parse_time_scale_to_ps(std::string_view text);
std::optional<float> parse_velocity_scale_to_angstrom_per_ps(std::string_view text);
std::optional<float> parse_force_scale_to_native(std::string_view text);
using UnitParser = std::optional<float> (*)(std::string_view);

// The scale of a dataset from its `unit` attribute; the default when the
// attribute is absent or cannot be opened.
zodi_core::ZResult<float> read_dataset_scale(hid_t dataset, UnitParser parser, float default_scale);

// "[10, 4]".
std::string format_shape(std::span<const hsize_t> dims);

// True when every group on the way to `path` exists and the last link
// exists; a missing intermediate group (or a non-group on the way) is false.
zodi_core::ZResult<bool> link_exists(hid_t file, const std::string& path);

// One particle quantity stored as (frames, atoms, 3).
struct ParticleFrameDataset {
  H5Id dataset;
  size_t n_frames = 0;
  size_t atoms = 0;
  float scale = 1.0f;

  size_t n_atoms() const { return atoms; }
  // Rows [start, min(n_frames, end)) x all atoms, scaled, into `out`
  // (replaced); empty when start >= n_frames or start >= end.
  zodi_core::ZStatus read_frames(size_t start, size_t end, std::vector<Vec3f>& out) const;
};

// The frame-time dataset (one value per frame).
struct ScalarFrameDataset {
  H5Id dataset;
  size_t length = 0;
  float scale = 1.0f;
};

enum class H5mdBoxLayout { StaticLengths, StaticMatrix, FrameLengths, FrameMatrices };

struct BoxEdgesDataset {
  H5mdBoxLayout layout = H5mdBoxLayout::StaticLengths;
  size_t rows = 0;
  H5Id dataset;
  float scale = 10.0f;
};

zodi_core::ZResult<std::optional<ParticleFrameDataset>> open_optional_particle_dataset(
    hid_t file, const std::string& path, std::string_view label, float default_scale, size_t expected_atoms,
    std::optional<size_t> frame_limit, UnitParser parser);
zodi_core::ZResult<ParticleFrameDataset> open_particle_dataset(hid_t file, const std::string& path,
                                                               std::string_view label, float default_scale);
zodi_core::ZResult<std::optional<ScalarFrameDataset>> open_scalar_dataset(hid_t file, const std::string& path,
                                                                          std::string_view label,
                                                                          float default_scale, UnitParser parser);
// The box of a particle group ("/particles/{name}"), when it has one.
zodi_core::ZResult<std::optional<BoxEdgesDataset>> open_box_dataset(hid_t file, const std::string& group);
// The particle group a trajectory is read from: "/particles/system" when it
// holds positions, else the one group under /particles that does (writers
// name it freely: "trajectory", "atoms", ...). Parse errors "missing H5MD
// position dataset: /particles/system/position/value" when none has
// positions, and one naming the groups when several do and none is system.
zodi_core::ZResult<std::string> find_particle_group(hid_t file);

// A 3x3 matrix (row i = cell vector i) times scale; orthorhombic when all six
// off-diagonal values are below 1e-5 in absolute value. `dims` is the shape
// of the matrix given (it must be [3, 3]).
zodi_core::ZResult<CellBox> box_from_matrix(std::span<const float> matrix, std::span<const size_t> dims,
                                            float scale);

class H5mdReader final : public ZodiReader {
 public:
  static zodi_core::ZResult<H5mdReader> open(std::string_view path);

  H5mdReader(H5mdReader&&) noexcept = default;
  H5mdReader& operator=(H5mdReader&&) noexcept = default;
  H5mdReader(const H5mdReader&) = delete;
  H5mdReader& operator=(const H5mdReader&) = delete;

  size_t n_atoms() const override { return n_atoms_; }
  std::optional<size_t> n_frames_hint() const override { return n_frames_; }
  ZResult<size_t> read_chunk(size_t max_frames, FrameChunkBuilder& out) override;
  // Moves the cursor; reads nothing and never fails.
  ZResult<size_t> skip_frames(size_t n) override;
  // Back to frame 0; reads nothing.
  void reset() { cursor_ = 0; }

  size_t cursor() const { return cursor_; }
  const std::string& path() const { return path_; }

 private:
  H5mdReader() = default;
  zodi_core::ZStatus read_cells(size_t start, size_t end, size_t count);

  H5Id file_;
  ParticleFrameDataset position_;
  std::optional<ScalarFrameDataset> time_;
  std::optional<BoxEdgesDataset> box_;
  std::optional<ParticleFrameDataset> velocity_;
  std::optional<ParticleFrameDataset> force_;
  std::string path_;
  size_t n_atoms_ = 0;
  size_t n_frames_ = 0;
  size_t cursor_ = 0;

  // Buffers reused across chunks.
  std::vector<Vec3f> pos_buf_;
  std::vector<Vec3f> vel_buf_;
  std::vector<Vec3f> frc_buf_;
  std::vector<double> time_raw_;
  std::vector<float> times_;
  std::vector<float> box_raw_;
  std::vector<CellBox> cells_;
};

class H5mdWriter {
 public:
  static zodi_core::ZResult<H5mdWriter> create(std::string_view path, size_t n_atoms);

  H5mdWriter(H5mdWriter&&) noexcept = default;
  H5mdWriter& operator=(H5mdWriter&&) noexcept = default;
  // Removes the velocity and force groups when no frame carried them, so
  // readers that expect data in every present group accept the file.
  ~H5mdWriter();
  H5mdWriter(const H5mdWriter&) = delete;
  H5mdWriter& operator=(const H5mdWriter&) = delete;

  // coords and velocities in Angstrom (per ps), forces in kJ mol-1 nm-1.
  zodi_core::ZStatus write_frame(std::span<const Vec3f> coords, const CellBox& cell, uint64_t step,
                                 std::optional<float> time, std::optional<std::span<const Vec3f>> velocities,
                                 std::optional<std::span<const Vec3f>> forces);
  zodi_core::ZStatus flush();

  size_t n_atoms() const { return n_atoms_; }
  size_t frames_written() const { return frames_written_; }

 private:
  H5mdWriter() = default;

  H5Id file_;
  size_t n_atoms_ = 0;
  size_t frames_written_ = 0;
  H5Id edges_step_, edges_time_, position_value_, edges_value_;
  H5Id velocity_step_, velocity_time_, velocity_value_;
  H5Id force_step_, force_time_, force_value_;
  std::vector<float> row_buf_;  // one frame's values, reused
  bool wrote_velocities_ = false, wrote_forces_ = false;
};

// Writer helpers (exposed for tests).
zodi_core::ZStatus setup_h5md_metadata(hid_t file);
zodi_core::ZStatus setup_box_group_attributes(hid_t box_group);
zodi_core::ZStatus set_group_string_attr(hid_t group, const char* name, std::string_view text);
zodi_core::ZStatus set_dataset_string_attr(hid_t dataset, std::string_view text);
zodi_core::ZResult<H5Id> create_particle_dataset(hid_t group, const char* name, size_t n_atoms,
                                                 std::string_view unit);
zodi_core::ZResult<H5Id> create_scalar_f64_dataset(hid_t group, const char* name,
                                                   std::optional<std::string_view> unit);
zodi_core::ZResult<H5Id> create_scalar_i64_dataset(hid_t group, const char* name);
zodi_core::ZResult<H5Id> create_box_dataset(hid_t group, const char* name, std::string_view unit);
zodi_core::ZStatus append_particle_values(hid_t dataset, size_t row, std::span<const Vec3f> rows, float scale,
                                          std::vector<float>& scratch);
zodi_core::ZStatus append_scalar_i64(hid_t dataset, size_t row, int64_t value);
zodi_core::ZStatus append_scalar_f64(hid_t dataset, size_t row, double value);
zodi_core::ZStatus append_box_values(hid_t dataset, size_t row, const std::array<float, 9>& values);

}  // namespace zodi_io::h5md
