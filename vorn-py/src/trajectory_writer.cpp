// PyTrajectoryWriter: frame-by-frame trajectory output in eight formats.
#include <memory>
#include <string>
#include <variant>

#include "support/src/text.hpp"
#include "vorn-py/src/binding/registry.hpp"
#include "vorn-py/src/core_classes.hpp"
#include "vorn-py/src/values.hpp"

namespace vorn_py {

using namespace bind;
using zodi_core::CellBox;
using zodi_core::ZStatus;
using zodi_core::frame::Vec3f;

using AnyZodiWriter =
    std::variant<zodi_io::dcd::DcdWriter, zodi_io::xtc::XtcWriter, zodi_io::gro_zodi::GroZodiWriter,
                 zodi_io::gromos96_zodi::Gromos96ZodiWriter, zodi_io::h5md::H5mdWriter, zodi_io::tng::TngWriter,
                 zodi_io::cpt::CptWriter, zodi_io::trr::TrrWriter>;

// Per-writer state shared by write_frame and flush. Both the writer and the frame counter are
// reached only through exclusive(), whose failure is propagated as a Python error. n_atoms is
// fixed at open time, and every coordinate, velocity and force array must match it.
struct WriterState {
  UseCell<AnyZodiWriter> writer;
  UseCell<uint64_t> frames_written;
  size_t n_atoms;
  WriterState(AnyZodiWriter w, size_t n) : writer(std::move(w)), frames_written(uint64_t{0}), n_atoms(n) {}
};

// The Python object's payload; write_frame and flush both dereference this pointer, so it is set
// once by make_writer when the object is created.
struct WriterObject {
  std::unique_ptr<WriterState> state;
};

struct PyTrajectoryWriterClass {
  using Value = WriterObject;
  static constexpr const char* name = "PyTrajectoryWriter";
  static constexpr bool thread_bound = true;
  using members = Members<core_members::WriterOpen, core_members::WriterWriteFrame, core_members::WriterFlush>;
};

namespace core_members {

namespace {

// Turns a failed create() result into a Python error. On success, it moves the writer into the
// variant as alternative W and wraps it as a new PyTrajectoryWriter with a zero frame count.
template <class W>
PyResult<PyRef> make_writer(zodi_core::ZResult<W> created, size_t n_atoms) {
  if (!created) return to_py_err(std::move(created.error()));
  WriterObject obj{std::make_unique<WriterState>(AnyZodiWriter(std::in_place_type<W>, std::move(*created)), n_atoms)};
  return wrap<PyTrajectoryWriterClass>(std::move(obj));
}

}  // namespace

struct WriterOpen {
  static constexpr MemberKind kind = MemberKind::Static;
  static constexpr const char* name = "open";
  static constexpr const char* signature = "(path, format, n_atoms, n_frames=None)";
  static const auto& params() {
    static const Params p{Required<std::string>{"path"}, Required<std::string>{"format"},
                          Required<uint64_t>{"n_atoms"}, DefaultNone<uint64_t>{"n_frames"}};
    return p;
  }
  // The format name is trimmed and lowercased before matching, so " XTC " opens an XtcWriter. Only
  // the dcd branch uses n_frames, and a None value is passed to DcdWriter::create as 0.
  static PyResult<PyRef> call(std::string& path, std::string& format, uint64_t& n_atoms_in,
                              std::optional<uint64_t>& n_frames) {
    // Rejected before any writer is created, so no file is touched for a zero atom count.
    if (n_atoms_in == 0) return raise(PyExc_RuntimeError, "n_atoms must be > 0");
    const size_t n_atoms = static_cast<size_t>(n_atoms_in);
    const std::string f = vorn_support::to_ascii_lower(vorn_support::trim(format));
    if (f == "dcd") return make_writer(zodi_io::dcd::DcdWriter::create(path, n_atoms, n_frames.value_or(0)), n_atoms);
    if (f == "xtc") return make_writer(zodi_io::xtc::XtcWriter::create(path, n_atoms), n_atoms);
    if (f == "gro") return make_writer(zodi_io::gro_zodi::GroZodiWriter::create(path, n_atoms), n_atoms);
    if (f == "g96") return make_writer(zodi_io::gromos96_zodi::Gromos96ZodiWriter::create(path, n_atoms), n_atoms);
    if (f == "h5md") return make_writer(zodi_io::h5md::H5mdWriter::create(path, n_atoms), n_atoms);
    if (f == "tng") return make_writer(zodi_io::tng::TngWriter::create(path, n_atoms), n_atoms);
    if (f == "cpt") return make_writer(zodi_io::cpt::CptWriter::create(path, n_atoms), n_atoms);
    if (f == "trr") return make_writer(zodi_io::trr::TrrWriter::create(path, n_atoms), n_atoms);
    // The error names the normalised format, for example "pdb" for " PDB".
    return raise(PyExc_RuntimeError, "unsupported trajectory writer format: " + f);
  }
};

struct WriterWriteFrame {
  static constexpr const char* name = "write_frame";
  static constexpr const char* signature =
      "($self, coords, box_lengths=None, box_matrix=None, step=None, time_ps=None, velocities=None, forces=None, "
      "lambda_value=None)";
  static const auto& params() {
    static const Params p{Required<ArrayView<float, 2>>{"coords"},     DefaultNone<ArrayView<float, 1>>{"box_lengths"},
                          DefaultNone<ArrayView<float, 2>>{"box_matrix"}, DefaultNone<uint64_t>{"step"},
                          DefaultNone<float>{"time_ps"},               DefaultNone<ArrayView<float, 2>>{"velocities"},
                          DefaultNone<ArrayView<float, 2>>{"forces"},  DefaultNone<float>{"lambda_value"}};
    return p;
  }
  // Every array is converted and the box is validated before exclusive access is taken, so a shape
  // error leaves the counter and the writer untouched.
  static PyResult<PyRef> call(WriterObject& self, ArrayView<float, 2>& coords,
                              std::optional<ArrayView<float, 1>>& box_lengths,
                              std::optional<ArrayView<float, 2>>& box_matrix, std::optional<uint64_t>& step_in,
                              std::optional<float>& time_ps, std::optional<ArrayView<float, 2>>& velocities_in,
                              std::optional<ArrayView<float, 2>>& forces_in, std::optional<float>& lambda) {
    WriterState& st = *self.state;
    Vec3Rows rows = VORN_TRY(coords_to_vec(coords, st.n_atoms));
    std::optional<Vec3Rows> vel, frc;
    if (velocities_in) vel = VORN_TRY(coords_to_vec(*velocities_in, st.n_atoms));
    if (forces_in) frc = VORN_TRY(coords_to_vec(*forces_in, st.n_atoms));
    CellBox cell = VORN_TRY(py_box_to_box3(box_lengths, box_matrix));
    auto count = VORN_TRY(st.frames_written.exclusive());
    auto writer = VORN_TRY(st.writer.exclusive());
    // A missing step defaults to the number of frames already written; after three successful
    // writes it is 3.
    const uint64_t step = step_in.value_or(*count);
    const bool gro_like = std::holds_alternative<zodi_io::gro_zodi::GroZodiWriter>(*writer) ||
                          std::holds_alternative<zodi_io::gromos96_zodi::Gromos96ZodiWriter>(*writer);
    const bool cpt = std::holds_alternative<zodi_io::cpt::CptWriter>(*writer);
    // gro and g96 writers accept velocities but reject forces and lambda, while cpt rejects forces
    // only. Both checks happen before anything is written.
    if ((gro_like && (frc || lambda)) || (cpt && frc))
      return raise(PyExc_RuntimeError, "selected trajectory writer does not support the requested extras");
    using Span = std::span<const Vec3f>;
    // The spans point into vel and frc, which live until the function returns, so they stay valid
    // through the visit below.
    std::optional<Span> v, f;
    if (vel) v = Span(*vel);
    if (frc) f = Span(*frc);
    // Each alternative receives only the arguments its write_frame takes. DCD gets coordinates and
    // cell only, and XTC adds step and time, so other extras passed to those formats are not
    // written. The final branch is TrrWriter, the only alternative not matched above.
    ZStatus r = std::visit(
        [&](auto& w) -> ZStatus {
          using W = std::decay_t<decltype(w)>;
          if constexpr (std::is_same_v<W, zodi_io::dcd::DcdWriter>) return w.write_frame(rows, cell);
          else if constexpr (std::is_same_v<W, zodi_io::xtc::XtcWriter>) return w.write_frame(rows, cell, step, time_ps);
          else if constexpr (std::is_same_v<W, zodi_io::gro_zodi::GroZodiWriter> ||
                             std::is_same_v<W, zodi_io::gromos96_zodi::Gromos96ZodiWriter>)
            return w.write_frame(rows, cell, static_cast<size_t>(step), time_ps, v);
          else if constexpr (std::is_same_v<W, zodi_io::h5md::H5mdWriter> || std::is_same_v<W, zodi_io::tng::TngWriter>)
            return w.write_frame(rows, cell, step, time_ps, v, f);
          else if constexpr (std::is_same_v<W, zodi_io::cpt::CptWriter>)
            return w.write_frame(rows, cell, step, time_ps, v, lambda);
          else return w.write_frame(rows, cell, step, time_ps, lambda, v, f);
        },
        *writer);
    // The counter advances only after a successful write, so a failed frame does not shift the
    // default step of the next one.
    if (!r) return to_py_err(std::move(r.error()));
    *count += 1;
    return none();
  }
};

struct WriterFlush {
  static constexpr const char* name = "flush";
  static constexpr const char* signature = "($self)";
  static const auto& params() {
    static const Params<> p{};
    return p;
  }
  // Dispatches flush to whichever writer alternative is held, and maps a failed status to a Python
  // error.
  static PyResult<PyRef> call(WriterObject& self) {
    auto writer = VORN_TRY(self.state->writer.exclusive());
    ZStatus r = std::visit([](auto& w) { return w.flush(); }, *writer);
    if (!r) return to_py_err(std::move(r.error()));
    return none();
  }
};

}  // namespace core_members

VORN_PY_REGISTER_CLASS(PyTrajectoryWriterClass)

}  // namespace vorn_py
