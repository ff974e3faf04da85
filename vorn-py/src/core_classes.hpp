#pragma once
// The core Python classes: PySystem, PySelection, PyTrajectory (with its
// reader union AnyZodiReader and the in-memory reader MemoryZodi),
// PyTrajectoryWriter, and the chunk-size rule shared with the plan classes.
//
// Plan classes take `Ref<PySystemClass>`, `Ref<PySelectionClass>` and
// `Ref<PyTrajectoryClass>` arguments, size their runs with
// resolve_chunk_frames and drive the trajectory's reader through
// with_reader / visit_reader.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "vorn-py/src/binding/define.hpp"
#include "zodi-core/src/frame.hpp"
#include "zodi-core/src/selection.hpp"
#include "zodi-core/src/system.hpp"
#include "zodi-engine/src/executor/frames.hpp"
#include "zodi-io/src/cpt.hpp"
#include "zodi-io/src/dcd.hpp"
#include "zodi-io/src/gro_zodi.hpp"
#include "zodi-io/src/gromos96_zodi.hpp"
#include "zodi-io/src/h5md.hpp"
#include "zodi-io/src/pdb_zodi.hpp"
#include "zodi-io/src/tng.hpp"
#include "zodi-io/src/trr.hpp"
#include "zodi-io/src/xtc.hpp"
#include "zodi-io/src/zodi_io.hpp"

namespace vorn_py {

// ---- PySystem / PySelection ------------------------------------------------

// What a PySystem owns: one System behind its use guard.
struct SystemObject {
  std::unique_ptr<bind::UseCell<zodi_core::System>> system;
  explicit SystemObject(zodi_core::System s)
      : system(std::make_unique<bind::UseCell<zodi_core::System>>(std::move(s))) {}
};

struct SelectionObject {
  zodi_core::Selection selection;
};

struct PySystemClass;
struct PySelectionClass;
struct PyTrajectoryClass;
struct PyTrajectoryWriterClass;

// The file constructors of PySystem, also used by the frame editor: the new
// PySystem object, or the raised engine error.
bind::PyResult<bind::PyRef> system_from_pdb(const std::string& path);
bind::PyResult<bind::PyRef> system_from_pdb_permissive(const std::string& path);
bind::PyResult<bind::PyRef> system_from_gro(const std::string& path);

// Rows x, y, z, w of a (n, 3) or (n, 4) float32/float64 array (RuntimeError
// texts of PySystem.from_arrays).
bind::PyResult<std::vector<zodi_core::system::Position4>> extract_positions0_rows(PyObject* array, size_t n_atoms);

// ---- the in-memory trajectory ----------------------------------------------

using zodi_engine::executor::SelectedFrame;

// Frames held in memory (PyTrajectory.from_numpy), served through the reader
// interface; rewinding sets the cursor to 0.
class MemoryZodi final : public zodi_io::ZodiReader {
 public:
  MemoryZodi(std::vector<SelectedFrame> frames, size_t n_atoms) : frames_(std::move(frames)), n_atoms_(n_atoms) {}
  MemoryZodi(MemoryZodi&&) noexcept = default;
  MemoryZodi& operator=(MemoryZodi&&) noexcept = default;

  size_t n_atoms() const override { return n_atoms_; }
  std::optional<size_t> n_frames_hint() const override { return frames_.size(); }
  zodi_core::ZResult<size_t> read_chunk(size_t max_frames, zodi_core::FrameChunkBuilder& out) override;
  // Direct forms: frames are skipped by moving the cursor, and selected
  // atoms are copied straight from the held frames.
  zodi_core::ZResult<size_t> skip_frames(size_t n) override;
  zodi_core::ZResult<size_t> read_chunk_selected(size_t max_frames, std::span<const uint32_t> selection,
                                                 zodi_core::FrameChunkBuilder& out) override;
  void reset() { cursor_ = 0; }
  size_t cursor() const { return cursor_; }
  const std::vector<SelectedFrame>& frames() const { return frames_; }

 private:
  std::vector<SelectedFrame> frames_;
  size_t n_atoms_ = 0;
  size_t cursor_ = 0;
};

// The conversion behind from_numpy (RuntimeError texts of from_numpy).
bind::PyResult<std::vector<SelectedFrame>> extract_selected_frames(PyObject* coords, PyObject* box,
                                                                   PyObject* time_ps);

// ---- PyTrajectory ----------------------------------------------------------

// One variant per reader kind, in the order Dcd, Xtc, Gro, Gromos96, H5md,
// Tng, Cpt, Trr, PdbZodi, Memory.
using AnyZodiReader =
    std::variant<zodi_io::dcd::DcdReader, zodi_io::xtc::XtcReader, zodi_io::gro_zodi::GroZodiReader,
                 zodi_io::gromos96_zodi::Gromos96ZodiReader, zodi_io::h5md::H5mdReader, zodi_io::tng::TngReader,
                 zodi_io::cpt::CptReader, zodi_io::trr::TrrReader, zodi_io::pdb_zodi::PdbZodiReader, MemoryZodi>;

// The variant's reader through the common interface.
zodi_io::ZodiReader& as_zodi_reader(AnyZodiReader& reader);

// Calls f(concrete_reader&) for the held variant (so generic executor code is
// instantiated per reader type).
template <class F>
decltype(auto) visit_reader(AnyZodiReader& reader, F&& f) {
  return std::visit([&](auto& r) -> decltype(auto) { return f(r); }, reader);
}

// Back to the first frame: the reader's own reset, or its cursor set to 0.
zodi_core::ZStatus reset_zodi(AnyZodiReader& reader);

struct TrajectoryState {
  bind::UseCell<AnyZodiReader> reader;
  bind::UseCell<std::optional<size_t>> auto_chunk_frames;
  bind::UseCell<std::optional<zodi_core::FrameChunkBuilder>> chunk_builder;
  explicit TrajectoryState(AnyZodiReader r) : reader(std::move(r)) {}
};

// What a PyTrajectory owns.
struct TrajectoryObject {
  std::unique_ptr<TrajectoryState> state;
  explicit TrajectoryObject(AnyZodiReader r) : state(std::make_unique<TrajectoryState>(std::move(r))) {}

  // The operations behind count_frames() and reset() (the frame editor calls
  // them directly).
  bind::PyResult<uint64_t> count_frames(std::optional<uint64_t> chunk_frames);
  bind::Status reset();
};

// Opens a trajectory file by format name ("dcd", "xtc", "gro", "g96", "tng",
// "h5md", "cpt", "trr", "pdb", "pdbqt") and checks its atom count against
// `system_atoms` (RuntimeError "trajectory atom count does not match
// system"); reader errors are raised through to_py_err. `length_scale`
// reaches only the DCD reader.
bind::PyResult<TrajectoryObject> open_trajectory(std::string_view format, const std::string& path,
                                                 size_t system_atoms, std::optional<float> length_scale);

// ---- chunk size --------------------------------------------------------------

// The atom-count rule: about 8 MiB of positions per chunk, 16..256 frames
// rounded to the nearer power of two (the lower on a tie), 64 for 0 atoms.
size_t auto_chunk_frames_for_atoms(size_t atoms);

// The chunk size of a plan run: max(chunk_frames, 1) when given; otherwise
// the atom-count rule (for min(selection_len, atoms) atoms when
// size_by_selection and selection_len > 0), timed between neighbouring sizes
// on DCD readers announcing at least 2048 frames (the probe leaves the reader
// at its first frame). Probe read errors are raised.
bind::PyResult<size_t> resolve_chunk_frames(AnyZodiReader& reader, std::optional<uint64_t> chunk_frames,
                                            bool size_by_selection, size_t selection_len,
                                            std::optional<std::span<const uint32_t>> selection);

// ---- class descriptors -------------------------------------------------------
// Member descriptors are defined in the .cpp files that register the classes.

namespace core_members {
struct SysFromPdb; struct SysFromPdbPermissive; struct SysFromPdbqt; struct SysFromGro; struct SysFromArrays;
struct SysSelect; struct SysSelectIndices; struct SysNAtoms; struct SysAtomTable; struct SysPositions0;
struct SelIndices;
struct TrajFromNumpy; struct TrajOpenDcd; struct TrajOpenXtc; struct TrajOpenGro; struct TrajOpenG96;
struct TrajOpenTng; struct TrajOpenH5md; struct TrajOpenCpt; struct TrajOpenTrr; struct TrajOpenPdb;
struct TrajOpenPdbqt; struct TrajNAtoms; struct TrajCountFrames; struct TrajReset; struct TrajReadFrames;
struct TrajReadFrameRange; struct TrajReadChunk; struct TrajReadChunkInto;
struct WriterOpen; struct WriterWriteFrame; struct WriterFlush;
}  // namespace core_members

struct PySystemClass {
  using Value = SystemObject;
  static constexpr const char* name = "PySystem";
  using members = bind::Members<core_members::SysFromPdb, core_members::SysFromPdbPermissive, core_members::SysFromPdbqt,
                                core_members::SysFromGro, core_members::SysFromArrays, core_members::SysSelect,
                                core_members::SysSelectIndices, core_members::SysNAtoms, core_members::SysAtomTable,
                                core_members::SysPositions0>;
};

struct PySelectionClass {
  using Value = SelectionObject;
  static constexpr const char* name = "PySelection";
  using members = bind::Members<core_members::SelIndices>;
};

struct PyTrajectoryClass {
  using Value = TrajectoryObject;
  static constexpr const char* name = "PyTrajectory";
  static constexpr bool thread_bound = true;
  using members = bind::Members<core_members::TrajFromNumpy, core_members::TrajOpenDcd, core_members::TrajOpenXtc,
                                core_members::TrajOpenGro, core_members::TrajOpenG96, core_members::TrajOpenTng,
                                core_members::TrajOpenH5md, core_members::TrajOpenCpt, core_members::TrajOpenTrr,
                                core_members::TrajOpenPdb, core_members::TrajOpenPdbqt,
                                core_members::TrajNAtoms, core_members::TrajCountFrames, core_members::TrajReset,
                                core_members::TrajReadFrames, core_members::TrajReadFrameRange, core_members::TrajReadChunk,
                                core_members::TrajReadChunkInto>;
};

}  // namespace vorn_py
