#pragma once
// GROMACS XTC trajectories (nanometres and picoseconds in the file, Angstrom in
// the system). Every byte goes through the xdrfile library; this module
// converts units, builds cells, caches the last atom selection and turns
// library failures into ZodiError values. XdrError and the cell helpers are
// shared with the TRR module.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "xdrfile/src/xdrfile.hpp"
#include "zodi-io/src/zodi_io.hpp"

namespace zodi_io::xtc {

using zodi_core::frame::Vec3f;
using zodi_core::frame::Vec4f;

// Tasks named in library failure texts.
enum class XdrTask : int { ReadAtomCount = 0, ReadTrajectory = 1, WriteTrajectory = 2, Flush = 3, Seek = 4 };
// "reading atom number from trajectory", "reading trajectory", ...
const char* task_text(XdrTask task);
// "ExdrOk" ... "ExdrNr" for 0..13, the decimal number otherwise.
std::string status_text(int status);

// A failed xdrfile call. to_string() is the text shown behind "xtc error: ".
struct XdrError {
  enum class Kind { CallFailed, CannotOpen, InvalidPath, OutOfRange };
  Kind kind = Kind::CallFailed;
  int status = 0;
  XdrTask task = XdrTask::ReadTrajectory;
  std::string path;       // CannotOpen
  bool write_mode = false;
  std::string what;       // OutOfRange: the value's name
  std::string value;      // OutOfRange: the value in decimal
  std::string type_name;  // OutOfRange: the target integer type

  static XdrError call_failed(int status, XdrTask task) {
    XdrError e;
    e.kind = Kind::CallFailed;
    e.status = status;
    e.task = task;
    return e;
  }
  static XdrError cannot_open(std::string_view path, bool write_mode) {
    XdrError e;
    e.kind = Kind::CannotOpen;
    e.path = std::string(path);
    e.write_mode = write_mode;
    return e;
  }
  static XdrError invalid_path() {
    XdrError e;
    e.kind = Kind::InvalidPath;
    return e;
  }
  static XdrError out_of_range(std::string what, XdrTask task, std::string value, std::string type_name) {
    XdrError e;
    e.kind = Kind::OutOfRange;
    e.task = task;
    e.what = std::move(what);
    e.value = std::move(value);
    e.type_name = std::move(type_name);
    return e;
  }
  std::string to_string() const;
};

// ZodiError::Parse "xtc error: {}".
ZodiError map_xtc_err(const XdrError& e);

// The path as a NUL-terminated string: false when it is not valid UTF-8 or
// holds a NUL byte.
bool path_is_c_compatible(std::string_view path);

// The cell of a GROMACS box (nm, rows are cell vectors): scaled to Angstrom,
// orthorhombic when every off-diagonal element is below 1e-5 in magnitude.
CellBox cell_from_nm_box(const xdr_matrix box);
// The box in nanometres for a cell (zeros for none), scaled by the float 0.1.
void nm_box_from_cell(const CellBox& cell, xdr_matrix box);

class XtcReader final : public ZodiReader {
 public:
  static ZResult<XtcReader> open(std::string_view path);

  XtcReader(XtcReader&& other) noexcept;
  XtcReader& operator=(XtcReader&& other) noexcept;
  XtcReader(const XtcReader&) = delete;
  XtcReader& operator=(const XtcReader&) = delete;
  ~XtcReader() override;

  size_t n_atoms() const override { return n_atoms_; }
  std::optional<size_t> n_frames_hint() const override { return std::nullopt; }
  ZResult<size_t> read_chunk(size_t max_frames, FrameChunkBuilder& out) override;
  ZResult<size_t> skip_frames(size_t n) override;
  ZResult<size_t> read_chunk_selected(size_t max_frames, std::span<const uint32_t> selection,
                                      FrameChunkBuilder& out) override;

  // Coordinates only, in Angstrom, straight into out[(f * atoms + j) * 3 + k].
  ZResult<size_t> read_chunk_into_coords3(size_t max_frames, std::span<float> out);
  ZResult<size_t> read_chunk_into_coords3_selected(size_t max_frames, std::span<const uint32_t> selection,
                                                   std::span<float> out);
  // Back to the first frame (selection cache and atom count kept).
  ZStatus reset();


 private:
  XtcReader() = default;
  // 1: a frame is in the buffers; 0: end of the trajectory.
  ZResult<int> next_frame();

  XDRFILE* handle_ = nullptr;
  size_t n_atoms_ = 0;
  int step_ = 0;
  float time_ = 0.0f;
  xdr_matrix box_{};
  std::vector<float> xyz_;  // nm, 3 per atom
  SelectionCache selection_;
};

class XtcWriter {
 public:
  static ZResult<XtcWriter> create(std::string_view path, size_t n_atoms);

  XtcWriter(XtcWriter&& other) noexcept;
  XtcWriter& operator=(XtcWriter&& other) noexcept;
  XtcWriter(const XtcWriter&) = delete;
  XtcWriter& operator=(const XtcWriter&) = delete;
  ~XtcWriter();

  ZStatus write_frame(std::span<const Vec3f> coords, const CellBox& cell, uint64_t step,
                      std::optional<float> time_ps);
  ZStatus flush();
  size_t n_atoms() const { return n_atoms_; }

 private:
  XtcWriter() = default;
  XDRFILE* handle_ = nullptr;
  size_t n_atoms_ = 0;
  xdr_matrix box_{};
  std::vector<float> xyz_;
};

}  // namespace zodi_io::xtc
