// PyFrameEditor: copies one frame, or a strided frame range, of a trajectory
// into structure files (PDB, GRO) or one new trajectory file (DCD, XTC,
// H5MD, TNG, TRR), and reports what it wrote.
#include <algorithm>
#include <string>
#include <variant>
#include <vector>

#include <unistd.h>

#include "support/src/path.hpp"
#include "support/src/text.hpp"
#include "support/src/unicode.hpp"
#include "vorn-py/src/binding/registry.hpp"
#include "vorn-py/src/core_classes.hpp"
#include "vorn-py/src/structure_output.hpp"
#include "zodi-io/src/gro.hpp"
#include "zodi-io/src/pdb.hpp"

namespace vorn_py {

using namespace bind;
using zodi_core::CellBox;
using zodi_core::FrameChunk;
using zodi_core::FrameChunkBuilder;
using zodi_core::ZodiError;
using zodi_core::ZResult;
using zodi_core::ZStatus;
using zodi_core::frame::Vec3f;
using zodi_core::frame::Vec4f;

// Pdb and Gro are structure kinds, written one file per frame. The others write all frames into a
// single trajectory file.
enum class FrameEditOutputKind { Pdb, Gro, Dcd, Xtc, H5md, Tng, Trr };

namespace {

bool is_structure_kind(FrameEditOutputKind k) { return k == FrameEditOutputKind::Pdb || k == FrameEditOutputKind::Gro; }

}  // namespace

// One frame copied out of a chunk.
struct FrameEditFrame {
  // Four floats per atom; positions() drops the fourth when the frame is written.
  std::vector<Vec4f> coords;
  // Set only when the chunk held a full block of n_atoms entries for this frame; otherwise
  // nullopt.
  std::optional<std::vector<Vec3f>> velocities;
  std::optional<std::vector<Vec3f>> forces;
  std::optional<float> time;
  std::optional<float> lambda;
  CellBox cell;
  // Index of the frame in the source trajectory, not its slot in the chunk. Writers use it as the
  // step number, and series_path puts it in file names.
  uint64_t frame_index = 0;

  std::vector<Vec3f> positions() const {
    std::vector<Vec3f> out;
    out.reserve(coords.size());
    for (const auto& c : coords) out.push_back({c[0], c[1], c[2]});
    return out;
  }
};

ZResult<size_t> frame_edit_read_chunk(AnyZodiReader& reader, size_t max_frames, FrameChunkBuilder& builder) {
  return as_zodi_reader(reader).read_chunk(max_frames, builder);
}

// Skips in blocks of at most 2^20 frames, so the size_t cast is always in range. It stops as soon
// as the reader skips fewer than asked, which marks the end of the trajectory, and returns the
// count actually skipped. Callers compare that count with n to detect an index past the end.
ZResult<uint64_t> frame_edit_skip_frames(AnyZodiReader& reader, uint64_t n) {
  constexpr uint64_t kBlock = uint64_t{1} << 20;
  zodi_io::ZodiReader& r = as_zodi_reader(reader);
  uint64_t skipped = 0;
  while (skipped < n) {
    const size_t ask = static_cast<size_t>(std::min(n - skipped, kBlock));
    const size_t k = VORN_TRY(r.skip_frames(ask));
    skipped += k;
    if (k < ask) break;
  }
  return skipped;
}

// Frame i occupies coords[n*i, n*i + n). For example, n = 100 and i = 2 gives 200..300. Both
// bounds are clamped to coords.size(), so a short chunk yields fewer coordinates instead of
// reading past the end. Velocities or forces that are too short are dropped as a whole.
FrameEditFrame extract_frame_edit_frame(const FrameChunk& chunk, size_t i, uint64_t source_index) {
  FrameEditFrame f;
  const size_t n = chunk.n_atoms;
  const auto begin = chunk.coords.begin() + static_cast<std::ptrdiff_t>(std::min(n * i, chunk.coords.size()));
  const auto end = chunk.coords.begin() + static_cast<std::ptrdiff_t>(std::min(n * i + n, chunk.coords.size()));
  f.coords.assign(begin, end);
  f.cell = chunk.frame_box(i);
  f.time = chunk.frame_time(i);
  auto slice3 = [&](const std::optional<std::vector<Vec3f>>& v) -> std::optional<std::vector<Vec3f>> {
    if (!v || v->size() < n * i + n) return std::nullopt;
    return std::vector<Vec3f>(v->begin() + static_cast<std::ptrdiff_t>(n * i),
                              v->begin() + static_cast<std::ptrdiff_t>(n * i + n));
  };
  f.velocities = slice3(chunk.velocities);
  f.forces = slice3(chunk.forces);
  if (chunk.lambda && i < chunk.lambda->size()) f.lambda = (*chunk.lambda)[i];
  f.frame_index = source_index;
  return f;
}

namespace {

// Box and time are always collected. Velocities, forces and lambda are collected only when extras
// is set.
FrameChunkBuilder frame_builder(size_t atoms, size_t frames, bool extras) {
  FrameChunkBuilder b(atoms, frames);
  b.collect_box = true;
  b.collect_time = true;
  b.collect_velocities = b.collect_forces = b.collect_lambda = extras;
  return b;
}

PyErr value_error(const std::string& msg) { return raise(PyExc_ValueError, msg); }

}  // namespace

// Skips `index` frames from wherever the reader stands, then reads one. The reader is held
// exclusively until return. A short skip, or a read that returns zero frames, becomes a ValueError
// "frame index N is out of range"; reader errors are raised through to_py_err.
PyResult<FrameEditFrame> read_frame_edit_single_frame(TrajectoryObject& traj, uint64_t index, bool extras) {
  auto reader = VORN_TRY(traj.state->reader.exclusive());
  const std::string out_of_range = "frame index " + std::to_string(index) + " is out of range";
  if (index > 0) {
    auto skipped = frame_edit_skip_frames(*reader, index);
    if (!skipped) return to_py_err(std::move(skipped.error()));
    if (*skipped < index) return value_error(out_of_range);
  }
  FrameChunkBuilder builder = frame_builder(as_zodi_reader(*reader).n_atoms(), 1, extras);
  auto n = frame_edit_read_chunk(*reader, 1, builder);
  if (!n) return to_py_err(std::move(n.error()));
  if (*n == 0) return value_error(out_of_range);
  auto chunk = builder.finish_take();
  if (!chunk) return to_py_err(std::move(chunk.error()));
  return extract_frame_edit_frame(*chunk, 0, index);
}

// ---- outputs --------------------------------------------------------------------

class FrameEditTrajectoryWriter {
 public:
  using Any = std::variant<zodi_io::dcd::DcdWriter, zodi_io::xtc::XtcWriter, zodi_io::h5md::H5mdWriter,
                           zodi_io::tng::TngWriter, zodi_io::trr::TrrWriter>;

  // Only the DCD writer is given the frame count up front. A structure kind falls through to an
  // Invalid error.
  static ZResult<FrameEditTrajectoryWriter> open(const std::string& path, FrameEditOutputKind kind, size_t n_atoms,
                                                 uint64_t n_frames) {
    switch (kind) {
      case FrameEditOutputKind::Dcd: return wrap_w(zodi_io::dcd::DcdWriter::create(path, n_atoms, n_frames));
      case FrameEditOutputKind::Xtc: return wrap_w(zodi_io::xtc::XtcWriter::create(path, n_atoms));
      case FrameEditOutputKind::H5md: return wrap_w(zodi_io::h5md::H5mdWriter::create(path, n_atoms));
      case FrameEditOutputKind::Tng: return wrap_w(zodi_io::tng::TngWriter::create(path, n_atoms));
      case FrameEditOutputKind::Trr: return wrap_w(zodi_io::trr::TrrWriter::create(path, n_atoms));
      default: break;
    }
    return vorn_support::Err(ZodiError::Invalid("structure output requested from trajectory writer"));
  }

  // Each writer gets only what its write_frame accepts. DCD takes positions and cell; XTC adds
  // step and time; TRR also takes lambda, velocities and forces; the remaining H5MD and TNG
  // writers take velocities and forces but not lambda.
  ZStatus write_frame(const FrameEditFrame& f) {
    const std::vector<Vec3f> pos = f.positions();
    using Span = std::span<const Vec3f>;
    std::optional<Span> v, fr;
    if (f.velocities) v = Span(*f.velocities);
    if (f.forces) fr = Span(*f.forces);
    return std::visit(
        [&](auto& w) -> ZStatus {
          using W = std::decay_t<decltype(w)>;
          if constexpr (std::is_same_v<W, zodi_io::dcd::DcdWriter>) return w.write_frame(pos, f.cell);
          else if constexpr (std::is_same_v<W, zodi_io::xtc::XtcWriter>)
            return w.write_frame(pos, f.cell, f.frame_index, f.time);
          else if constexpr (std::is_same_v<W, zodi_io::trr::TrrWriter>)
            return w.write_frame(pos, f.cell, f.frame_index, f.time, f.lambda, v, fr);
          else return w.write_frame(pos, f.cell, f.frame_index, f.time, v, fr);
        },
        w_);
  }
  ZStatus flush() {
    return std::visit([](auto& w) { return w.flush(); }, w_);
  }

 private:
  template <class W>
  static ZResult<FrameEditTrajectoryWriter> wrap_w(ZResult<W> w) {
    if (!w) return vorn_support::Err(std::move(w.error()));
    return FrameEditTrajectoryWriter(Any(std::in_place_type<W>, std::move(*w)));
  }
  explicit FrameEditTrajectoryWriter(Any w) : w_(std::move(w)) {}
  Any w_;
};

ZStatus write_frame_edit_structure_output(const std::string& path, FrameEditOutputKind kind,
                                          std::span<const StructureAtom> atoms, const FrameEditFrame& frame) {
  const std::vector<Vec3f> pos = frame.positions();
  if (kind == FrameEditOutputKind::Gro)
    return write_gro_structure(path, atoms, pos, frame.cell, frame.frame_index, frame.time);
  if (kind == FrameEditOutputKind::Pdb)
    return write_pdb_structure(path, atoms, pos, frame.cell, frame.frame_index, frame.time);
  return vorn_support::Err(ZodiError::Invalid("trajectory output requested from structure writer"));
}

// For trajectory kinds the path is recorded right after the file is created and before the frame
// is written, so the caller's cleanup can remove it if the write or flush fails. A structure path
// is recorded only after it has been written successfully.
ZStatus write_frame_edit_outputs(const std::string& out_path, FrameEditOutputKind kind,
                                 std::span<const StructureAtom> atoms, size_t n_atoms, const FrameEditFrame& frame,
                                 std::vector<std::string>& outputs) {
  if (is_structure_kind(kind)) {
    VORN_TRY(write_frame_edit_structure_output(out_path, kind, atoms, frame));
    outputs.push_back(out_path);
    return {};
  }
  FrameEditTrajectoryWriter w = VORN_TRY(FrameEditTrajectoryWriter::open(out_path, kind, n_atoms, 1));
  outputs.push_back(out_path);
  VORN_TRY(w.write_frame(frame));
  return w.flush();
}

namespace {

// The series file of one frame: "{stem}_{frame}.{ext}" beside out_path.
std::string series_path(const std::string& out_path, uint64_t frame_index) {
  namespace path = vorn_support::path;
  // Falls back to "frame" when out_path has no stem, an empty stem, or one that is not valid
  // UTF-8.
  std::string stem = "frame";
  if (auto s = path::file_stem(out_path); s && !s->empty() && vorn_support::unicode::is_valid_utf8(*s))
    stem = std::string(*s);
  std::string ext;
  if (auto e = path::extension(out_path)) ext = vorn_support::to_ascii_lower(*e);
  // Example: out_path "dir/out.PDB" and frame 7 give "dir/out_7.pdb". The extension is lowercased.
  std::string name = stem + "_" + std::to_string(frame_index) + "." + ext;
  // Without a file-name component the bare name is returned, relative to the working directory.
  if (path::file_name(out_path)) return path::with_file_name(out_path, name);
  return name;
}

}  // namespace

ZStatus stream_frame_edit_structure_outputs(const std::string& out_path, FrameEditOutputKind kind,
                                            std::span<const StructureAtom> atoms, const FrameEditFrame& frame,
                                            bool single, std::vector<std::string>& outputs) {
  // A one-frame run writes to out_path itself; longer runs write one series file per frame.
  std::string path = single ? out_path : series_path(out_path, frame.frame_index);
  VORN_TRY(write_frame_edit_structure_output(path, kind, atoms, frame));
  outputs.push_back(std::move(path));
  return {};
}

// Returns the number of frames written. If the reader cannot skip to `begin`, it returns 0 before
// any writer is opened, so no file is created; the caller turns that 0 into its error. For DCD,
// `expected` is passed to the writer as the frame count.
ZResult<uint64_t> stream_frame_edit_range(AnyZodiReader& reader, uint64_t begin, uint64_t end, uint64_t step,
                                          size_t chunk_frames, bool extras, const std::string& out_path,
                                          FrameEditOutputKind kind, std::span<const StructureAtom> atoms,
                                          size_t n_atoms, uint64_t expected, std::vector<std::string>& outputs) {
  if (begin > 0) {
    const uint64_t skipped = VORN_TRY(frame_edit_skip_frames(reader, begin));
    if (skipped < begin) return uint64_t{0};
  }
  const bool structure = is_structure_kind(kind);
  std::optional<FrameEditTrajectoryWriter> writer;
  if (!structure) {
    writer.emplace(VORN_TRY(FrameEditTrajectoryWriter::open(out_path, kind, n_atoms, expected)));
    outputs.push_back(out_path);
  }
  auto emit = [&](const FrameEditFrame& f) -> ZStatus {
    if (structure) return stream_frame_edit_structure_outputs(out_path, kind, atoms, f, expected == 1, outputs);
    return writer->write_frame(f);
  };
  const size_t reader_atoms = as_zodi_reader(reader).n_atoms();
  uint64_t written = 0;
  uint64_t pos = begin;
  // With step 1, chunks of up to chunk_frames frames are read, clamped to the frames left before
  // `end`. The builder is reused through reclaim, and a chunk shorter than requested means the
  // file has ended.
  if (step == 1) {
    FrameChunkBuilder builder = frame_builder(reader_atoms, chunk_frames, extras);
    while (pos < end) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(end - pos, chunk_frames));
      const size_t n = VORN_TRY(frame_edit_read_chunk(reader, want, builder));
      if (n == 0) break;
      FrameChunk chunk = VORN_TRY(builder.finish_take());
      written += chunk.n_frames;
      for (size_t i = 0; i < n; ++i) VORN_TRY(emit(extract_frame_edit_frame(chunk, i, pos + i)));
      pos += n;
      builder.reclaim(std::move(chunk));
      if (n < want) break;
    }
  } else {
    FrameChunkBuilder builder = frame_builder(reader_atoms, 1, extras);
    while (pos < end) {
      const size_t n = VORN_TRY(frame_edit_read_chunk(reader, 1, builder));
      if (n == 0) break;
      FrameChunk chunk = VORN_TRY(builder.finish_take());
      VORN_TRY(emit(extract_frame_edit_frame(chunk, 0, pos)));
      builder.reclaim(std::move(chunk));
      written += 1;
      const uint64_t next = pos + 1;
      if (next >= end) break;
      const uint64_t gap = std::min(step - 1, end - next);
      const uint64_t skipped = VORN_TRY(frame_edit_skip_frames(reader, gap));
      if (skipped < gap) break;
      pos = next + skipped;
    }
  }
  // The flush happens only on the success path; any earlier error returns without it.
  if (writer) VORN_TRY(writer->flush());
  return written;
}

// ---- the command ----------------------------------------------------------------------

PyResult<PyRef> frame_edit_range_selection_dict(uint64_t begin, uint64_t end, uint64_t step) {
  // The "selection" entry of the report for a range run.
  DictBuilder d = VORN_TRY(DictBuilder::create());
  VORN_TRY(d.set_value("mode", "range"));
  VORN_TRY(d.set_value("begin", begin));
  VORN_TRY(d.set_value("end", end));
  VORN_TRY(d.set_value("step", step));
  return d.finish();
}

// The "selection" entry of the report for a one-frame run.
PyResult<PyRef> frame_edit_single_selection_dict(uint64_t index) {
  DictBuilder d = VORN_TRY(DictBuilder::create());
  VORN_TRY(d.set_value("mode", "single"));
  VORN_TRY(d.set_value("index", index));
  return d.finish();
}

// Holds no state: the class exposes only the static run.
struct FrameEditorObject {};

namespace core_members {
struct FrameEditRun;
}

struct PyFrameEditorClass {
  using Value = FrameEditorObject;
  static constexpr const char* name = "PyFrameEditor";
  using members = Members<core_members::FrameEditRun>;
};

namespace core_members {

namespace {

// A PDB is parsed strictly first. Only a failure whose lowercased message contains "invalid resid"
// is retried with the permissive parser; any other error is raised. Every format other than "pdb"
// is read as GRO, since run has already limited the format to pdb or gro.
PyResult<zodi_core::System> load_system(const std::string& path, const std::string& format) {
  if (format == "pdb") {
    auto strict = zodi_io::pdb::PdbReader{path}.read_system();
    if (strict) return std::move(*strict);
    const std::string text = vorn_support::to_ascii_lower(strict.error().to_string());
    if (text.find("invalid resid") == std::string::npos) return to_py_err(std::move(strict.error()));
    auto loose = zodi_io::pdb::PdbReader{path}.read_system_permissive();
    if (!loose) return to_py_err(std::move(loose.error()));
    return std::move(*loose);
  }
  auto gro = zodi_io::gro::GroReader{path}.read_system();
  if (!gro) return to_py_err(std::move(gro.error()));
  return std::move(*gro);
}

}  // namespace

struct FrameEditRun {
  static constexpr MemberKind kind = MemberKind::Static;
  static constexpr const char* name = "run";
  static constexpr const char* signature =
      "(topology_path, zodi_path, out_path, begin=0, end=None, step=1, index=None, topology_format=None, "
      "zodi_format=None, zodi_length_scale=None, chunk_frames=None)";
  static const auto& params() {
    static const Params p{Required<std::string>{"topology_path"}, Required<std::string>{"zodi_path"},
                          Required<std::string>{"out_path"},      Default<uint64_t>{"begin", 0},
                          DefaultNone<uint64_t>{"end"},           Default<uint64_t>{"step", 1},
                          DefaultNone<uint64_t>{"index"},         DefaultNone<std::string>{"topology_format"},
                          DefaultNone<std::string>{"zodi_format"}, DefaultNone<float>{"zodi_length_scale"},
                          DefaultNone<uint64_t>{"chunk_frames"}};
    return p;
  }
  // Checks the three formats, loads the system, opens the trajectory against its atom count, then
  // writes either one frame (index) or a range. It returns a report dict with status, topology,
  // trajectory, selection, written_frames, output_mode and outputs.
  static PyResult<PyRef> call(std::string& topology_path, std::string& zodi_path, std::string& out_path,
                              uint64_t& begin, std::optional<uint64_t>& end, uint64_t& step,
                              std::optional<uint64_t>& index, std::optional<std::string>& topology_format,
                              std::optional<std::string>& zodi_format, std::optional<float>& length_scale,
                              std::optional<uint64_t>& chunk_frames) {
    // 1-3: the three formats.
    std::optional<std::string_view> tf;
    if (topology_format) tf = *topology_format;
    const std::string topo_fmt = infer_topology_format(topology_path, tf);
    if (topo_fmt != "pdb" && topo_fmt != "gro") return value_error("topology format must be pdb or gro");
    std::string traj_fmt;
    // An explicit format is trimmed and lowercased. Otherwise the file extension is used; with
    // neither, traj_fmt stays empty and is rejected below.
    if (zodi_format && !vorn_support::trim(*zodi_format).empty()) {
      traj_fmt = vorn_support::to_ascii_lower(vorn_support::trim(*zodi_format));
    } else if (auto e = vorn_support::path::extension(zodi_path)) {
      traj_fmt = vorn_support::to_ascii_lower(*e);
    }
    static const char* const kFormats[] = {"dcd", "xtc", "gro", "g96", "cpt", "tng", "trr", "pdb", "h5md", "pdbqt"};
    if (std::find(std::begin(kFormats), std::end(kFormats), traj_fmt) == std::end(kFormats))
      return value_error("unsupported trajectory format '" + traj_fmt +
                         "'; expected one of: dcd, xtc, gro, g96, cpt, h5md, tng, trr, pdb, pdbqt");
    // The output kind comes only from out_path's extension, compared after trimming and
    // lowercasing.
    std::string out_ext;
    if (auto e = vorn_support::path::extension(out_path))
      out_ext = vorn_support::to_ascii_lower(vorn_support::trim(*e));
    FrameEditOutputKind kind;
    if (out_ext == "pdb") kind = FrameEditOutputKind::Pdb;
    else if (out_ext == "gro") kind = FrameEditOutputKind::Gro;
    else if (out_ext == "dcd") kind = FrameEditOutputKind::Dcd;
    else if (out_ext == "xtc") kind = FrameEditOutputKind::Xtc;
    else if (out_ext == "h5md") kind = FrameEditOutputKind::H5md;
    else if (out_ext == "tng") kind = FrameEditOutputKind::Tng;
    else if (out_ext == "trr") kind = FrameEditOutputKind::Trr;
    else return value_error("unsupported output extension: ." + out_ext);

    // 4-7: system, trajectory, chunk size, structure atoms.
    zodi_core::System system = VORN_TRY(load_system(topology_path, topo_fmt));
    const size_t n_atoms = system.n_atoms();
    // open_trajectory raises if the trajectory's atom count differs from the topology's.
    TrajectoryObject traj = VORN_TRY(open_trajectory(traj_fmt, zodi_path, n_atoms, length_scale));
    // An explicit chunk size of 0 becomes 1. Without one, the atom-count rule is used directly,
    // not resolve_chunk_frames, so no DCD timing probe runs here.
    const size_t chunk = chunk_frames ? static_cast<size_t>(std::max<uint64_t>(*chunk_frames, 1))
                                      : auto_chunk_frames_for_atoms(n_atoms);
    // Atom records are loaded only for PDB/GRO output, which needs them; trajectory writers get an
    // empty span.
    std::vector<StructureAtom> atoms;
    if (is_structure_kind(kind)) {
      auto loaded = load_structure_atoms(topology_path, topo_fmt, n_atoms);
      if (!loaded) return to_py_err(std::move(loaded.error()));
      atoms = std::move(*loaded);
    }
    // Only TRR output collects velocities, forces and lambda. H5MD and TNG outputs therefore
    // receive frames without velocities or forces.
    const bool extras = kind == FrameEditOutputKind::Trr;
    std::vector<std::string> outputs;
    // The trajectory file of a run that fails is removed again (its writer
    // is closed by then): no empty or partial file is left behind.
    struct RemoveOnFailure {
      // Declared after outputs, so it is destroyed, and unlinks, before outputs goes away. It runs
      // on every early return while still armed.
      const std::vector<std::string>& outputs;
      bool armed;
      ~RemoveOnFailure() {
        if (armed && !outputs.empty()) ::unlink(outputs.front().c_str());
      }
    } remove_on_failure{outputs, !is_structure_kind(kind)};
    PyRef selection;
    uint64_t written = 0;
    std::optional<uint64_t> total_frames;
    const char* output_mode = "trajectory";

    // With index set, begin, end and step are ignored.
    if (index) {
      FrameEditFrame frame = VORN_TRY(read_frame_edit_single_frame(traj, *index, extras));
      if (auto st = write_frame_edit_outputs(out_path, kind, atoms, n_atoms, frame, outputs); !st)
        return to_py_err(std::move(st.error()));
      selection = VORN_TRY(frame_edit_single_selection_dict(*index));
      written = 1;
      if (is_structure_kind(kind)) output_mode = "single_structure";
    } else {
      uint64_t range_end;
      // With an explicit end there is no counting pass. If end lies past the last frame, the
      // stream simply stops early; only a run that writes nothing is rejected below.
      if (end) {
        if (step == 0) return value_error("step must be >= 1");
        if (begin >= *end) return value_error("begin frame is greater than or equal to end frame");
        range_end = *end;
      } else {
        // Without end, the whole trajectory is read once to count its frames. It is then reset to
        // the first frame before streaming. The empty-trajectory check comes before the step
        // check.
        const uint64_t total = VORN_TRY(traj.count_frames(chunk));
        VORN_TRY(traj.reset());
        if (total == 0) return value_error("trajectory has no frames");
        if (step == 0) return value_error("step must be >= 1");
        if (begin >= total) return value_error("begin frame is greater than or equal to end frame");
        range_end = total;
        total_frames = total;
      }
      // The number of frames in [begin, range_end) at the given step. Example: begin 2, end 11,
      // step 3 gives (11-2-1)/3+1 = 3, for frames 2, 5 and 8.
      const uint64_t expected = (range_end - begin - 1) / step + 1;
      {
        // The exclusive borrow of the reader lasts only for the streaming call.
        auto reader = VORN_TRY(traj.state->reader.exclusive());
        auto got = stream_frame_edit_range(*reader, begin, range_end, step, chunk, extras, out_path, kind, atoms,
                                           n_atoms, expected, outputs);
        if (!got) return to_py_err(std::move(got.error()));
        written = *got;
      }
      if (end && written == 0) return value_error("begin frame is greater than or equal to end frame");
      // When the count came from a full pass, any shortfall is an error, and the armed cleanup
      // then removes the trajectory file.
      if (!end && written != expected)
        return value_error("expected to write " + std::to_string(expected) + " frames but wrote " +
                           std::to_string(written));
      selection = VORN_TRY(frame_edit_range_selection_dict(begin, range_end, step));
      // Structure runs report "single_structure" for one frame and "structure_series" for several.
      // Trajectory runs keep "trajectory".
      if (is_structure_kind(kind)) output_mode = expected == 1 ? "single_structure" : "structure_series";
    }

    // Disarmed only after every write and check has passed. A failure while building the report no
    // longer removes the output.
    remove_on_failure.armed = false;
    DictBuilder report = VORN_TRY(DictBuilder::create());
    VORN_TRY(report.set_value("status", "ok"));
    VORN_TRY(report.set_value("command", "frames"));
    DictBuilder topo = VORN_TRY(DictBuilder::create());
    VORN_TRY(topo.set_value("path", topology_path));
    VORN_TRY(topo.set_value("format", topo_fmt));
    VORN_TRY(report.set("topology", topo.finish()));
    DictBuilder tr = VORN_TRY(DictBuilder::create());
    VORN_TRY(tr.set_value("path", zodi_path));
    VORN_TRY(tr.set_value("format", traj_fmt));
    // length_scale and total_frames are reported as None when not given or not counted.
    if (length_scale) VORN_TRY(tr.set_value("length_scale", *length_scale));
    else VORN_TRY(tr.set("length_scale", VORN_TRY(none())));
    if (total_frames) VORN_TRY(tr.set_value("total_frames", *total_frames));
    else VORN_TRY(tr.set("total_frames", VORN_TRY(none())));
    VORN_TRY(report.set("trajectory", tr.finish()));
    VORN_TRY(report.set("selection", std::move(selection)));
    VORN_TRY(report.set_value("written_frames", written));
    VORN_TRY(report.set_value("output_mode", output_mode));
    VORN_TRY(report.set("outputs", VORN_TRY(to_py_list(outputs))));
    return report.finish();
  }
};

}  // namespace core_members

// Registers PyFrameEditor, whose only member is the static run.
VORN_PY_REGISTER_CLASS(PyFrameEditorClass)

}  // namespace vorn_py
