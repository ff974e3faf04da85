// PyTrajectory: opening, rewinding, counting, chunk reads, frame lists and
// ranges, the in-memory trajectory and the chunk-size rule.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include <unistd.h>

#include "support/src/memory.hpp"
#include "vorn-py/src/binding/registry.hpp"
#include "vorn-py/src/core_classes.hpp"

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

// ---- MemoryZodi ----------------------------------------------------------------

ZResult<size_t> MemoryZodi::read_chunk(size_t max_frames, FrameChunkBuilder& out) {
  // Once the cursor has passed the last stored frame, no frames are delivered and the builder is
  // left untouched; this zero count marks the end of the in-memory trajectory.
  if (cursor_ >= frames_.size()) return size_t{0};
  // A max_frames of 0 is read as 1, so each call that is not at the end delivers at least one
  // frame.
  const size_t n = std::max<size_t>(max_frames, 1);
  // Bounded by the frames that remain: with 10 stored frames, cursor 8 and max_frames 64, take is
  // 2.
  const size_t take = std::min(n, frames_.size() - cursor_);
  // Room for what is delivered: a huge max_frames never sizes the buffers.
  out.reset(n_atoms_, take);
  // The cursor advances with each delivered frame, so the next read_chunk or skip_frames call
  // continues right after this chunk.
  for (size_t k = 0; k < take; ++k, ++cursor_) {
    const SelectedFrame& f = frames_[cursor_];
    std::span<Vec4f> slot = out.start_frame(f.box, f.time);
    // Copies no more positions than both the slot and the stored frame hold, so a stored frame of
    // a different atom count never writes past the slot.
    std::copy_n(f.coords.begin(), std::min(slot.size(), f.coords.size()), slot.begin());
    // Stored frames carry only positions, cell and time, so each frame is closed with no
    // velocities, forces or lambda.
    VORN_TRY(out.set_no_frame_extras());
  }
  return take;
}

ZResult<size_t> MemoryZodi::skip_frames(size_t n) {
  // The inner min keeps the subtraction from wrapping when the cursor is already past the end.
  // With 10 frames, cursor 8 and n 5, take is 2; the return value is the number actually skipped.
  const size_t take = std::min(n, frames_.size() - std::min(cursor_, frames_.size()));
  cursor_ += take;
  return take;
}

ZResult<size_t> MemoryZodi::read_chunk_selected(size_t max_frames, std::span<const uint32_t> selection,
                                                FrameChunkBuilder& out) {
  // The selection is checked against the atom count before the end-of-data test, so a bad
  // selection fails even when no frames remain.
  VORN_TRY(zodi_io::check_selection(selection, n_atoms_));
  if (cursor_ >= frames_.size()) return size_t{0};
  // The same rule as read_chunk: 0 counts as 1, and the count is bounded by the frames left.
  const size_t take = std::min(std::max<size_t>(max_frames, 1), frames_.size() - cursor_);
  // The builder is sized by the selection length, not by the stored atom count.
  out.reset(selection.size(), take);
  for (size_t k = 0; k < take; ++k, ++cursor_) {
    const SelectedFrame& f = frames_[cursor_];
    std::span<Vec4f> slot = out.start_frame(f.box, f.time);
    const size_t m = std::min(slot.size(), selection.size());
    // Positions follow selection order; an index past the stored frame's coordinates yields {0, 0,
    // 0, 1} instead of reading out of range.
    for (size_t j = 0; j < m; ++j) slot[j] = selection[j] < f.coords.size() ? f.coords[selection[j]] : Vec4f{0, 0, 0, 1};
    VORN_TRY(out.set_no_frame_extras());
  }
  return take;
}

namespace {

// A float32 or float64 ndarray, else null.
PyArrayObject* float_array(PyObject* o) {
  // Null and non-array objects are rejected here, so callers only have to test the result for
  // null.
  if (o == nullptr || !PyArray_Check(o)) return nullptr;
  auto* a = reinterpret_cast<PyArrayObject*>(o);
  const int t = PyArray_TYPE(a);
  // Integer and other dtypes give null as well; callers turn that into their own shape or type
  // error.
  return t == NPY_FLOAT32 || t == NPY_FLOAT64 ? a : nullptr;
}

// Element at the given index (strided, float32 or float64) as float.
float load_f(PyArrayObject* a, std::initializer_list<npy_intp> idx) {
  // Starting at the array's base, the pointer moves by index times stride for each given index, in
  // dimension order 0, 1, 2. This honours non-contiguous and transposed views. The caller must
  // give no more indices than the array has dimensions.
  const char* p = static_cast<const char*>(PyArray_DATA(a));
  int d = 0;
  for (npy_intp i : idx) p += i * PyArray_STRIDE(a, d++);
  // memcpy reads the element whatever the alignment of the strided address; float64 values are
  // narrowed to float.
  if (PyArray_TYPE(a) == NPY_FLOAT32) {
    float v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  double v;
  std::memcpy(&v, p, sizeof v);
  return static_cast<float>(v);
}

}  // namespace

// Turns user-supplied NumPy arrays into SelectedFrame values with w set to 1. A 2D coords array is
// one frame. The box is optional and is either one (3,) box shared by every frame or one (frames,
// 3) row per frame. time_ps is optional and has one entry per frame. Any shape or dtype mismatch
// raises RuntimeError.
PyResult<std::vector<SelectedFrame>> extract_selected_frames(PyObject* coords, PyObject* box, PyObject* time_ps) {
  PyArrayObject* c = float_array(coords);
  if (c == nullptr)
    return raise(PyExc_RuntimeError, "coords must be a numpy array with shape (frames, atoms, 3) or (atoms, 3)");
  const int nd = PyArray_NDIM(c);
  if (nd != 2 && nd != 3) return raise(PyExc_RuntimeError, "coords must have shape (frames, atoms, 3) or (atoms, 3)");
  if (PyArray_DIM(c, nd - 1) != 3) return raise(PyExc_RuntimeError, "coords must have final dimension 3");
  // For 2D coords frames is 1, so a per-frame box must then have shape (1, 3) and time_ps length
  // 1.
  const npy_intp frames = nd == 3 ? PyArray_DIM(c, 0) : 1;
  const npy_intp atoms = PyArray_DIM(c, nd - 2);

  std::vector<CellBox> cells;
  // An absent box and an explicit None both leave cells empty, so every frame keeps its default
  // box.
  if (box != nullptr && box != Py_None) {
    PyArrayObject* b = float_array(box);
    if (b == nullptr) return raise(PyExc_RuntimeError, "box must be a numpy array with shape (3,) or (frames, 3)");
    if (PyArray_NDIM(b) == 1) {
      if (PyArray_DIM(b, 0) != 3) return raise(PyExc_RuntimeError, "box must have length 3");
      // A single (3,) box is copied to every frame as an orthorhombic cell.
      cells.assign(static_cast<size_t>(frames),
                   CellBox::Orthorhombic(load_f(b, {0}), load_f(b, {1}), load_f(b, {2})));
    } else if (PyArray_NDIM(b) == 2) {
      // Both dimensions are checked, so the per-frame loop below never indexes past the box array.
      if (PyArray_DIM(b, 0) != frames || PyArray_DIM(b, 1) != 3)
        return raise(PyExc_RuntimeError, "box must have shape (frames, 3)");
      cells.reserve(static_cast<size_t>(frames));
      for (npy_intp i = 0; i < frames; ++i)
        cells.push_back(CellBox::Orthorhombic(load_f(b, {i, 0}), load_f(b, {i, 1}), load_f(b, {i, 2})));
    } else {
      return raise(PyExc_RuntimeError, "box must have shape (3,) or (frames, 3)");
    }
  }
  std::vector<float> times;
  // As with box, a missing or None time_ps leaves times empty and each frame keeps its default
  // time.
  if (time_ps != nullptr && time_ps != Py_None) {
    PyArrayObject* t = float_array(time_ps);
    if (t == nullptr || PyArray_NDIM(t) != 1) return raise(PyExc_RuntimeError, "time_ps must be a 1D numpy array");
    if (PyArray_DIM(t, 0) != frames) return raise(PyExc_RuntimeError, "time_ps must have length equal to frames");
    for (npy_intp i = 0; i < frames; ++i) times.push_back(load_f(t, {i}));
  }

  std::vector<SelectedFrame> out;
  out.reserve(static_cast<size_t>(frames));
  for (npy_intp f = 0; f < frames; ++f) {
    SelectedFrame fr;
    // Zero atoms is allowed and gives frames with empty coordinate vectors; zero frames gives an
    // empty result.
    fr.coords.resize(static_cast<size_t>(atoms));
    for (npy_intp i = 0; i < atoms; ++i) {
      if (nd == 3)
        fr.coords[static_cast<size_t>(i)] = {load_f(c, {f, i, 0}), load_f(c, {f, i, 1}), load_f(c, {f, i, 2}), 1.0f};
      else
        fr.coords[static_cast<size_t>(i)] = {load_f(c, {i, 0}), load_f(c, {i, 1}), load_f(c, {i, 2}), 1.0f};
    }
    // cells and times are either empty or hold exactly `frames` entries, so indexing by f is in
    // range.
    if (!cells.empty()) fr.box = cells[static_cast<size_t>(f)];
    if (!times.empty()) fr.time = times[static_cast<size_t>(f)];
    out.push_back(std::move(fr));
  }
  return out;
}

// ---- the reader union ------------------------------------------------------------

zodi_io::ZodiReader& as_zodi_reader(AnyZodiReader& reader) {
  // Every alternative of the variant must convert to the common ZodiReader base for this visit to
  // compile.
  return std::visit([](auto& r) -> zodi_io::ZodiReader& { return r; }, reader);
}

namespace {

// Readers differ in what reset returns: a void reset is wrapped into a success status, and a
// status-returning one is passed through, so callers always get a ZStatus.
template <class R>
ZStatus reset_concrete(R& r) {
  if constexpr (std::is_void_v<decltype(r.reset())>) {
    r.reset();
    return {};
  } else {
    return r.reset();
  }
}

}  // namespace

// Rewinds whichever concrete reader the variant holds to its first frame, through reset_concrete.
ZStatus reset_zodi(AnyZodiReader& reader) {
  return std::visit([](auto& r) { return reset_concrete(r); }, reader);
}

// ---- chunk size ---------------------------------------------------------------------

size_t auto_chunk_frames_for_atoms(size_t atoms) {
  // With no atoms there is no size to budget, so the fixed default of 64 frames is used.
  if (atoms == 0) return 64;
  // The budget is divided by 16 units per atom to give a raw frame count.
  constexpr uint64_t kBudget = 8388608;
  uint64_t u = 0;
  // Past kBudget / 16 atoms (524288) u stays 0, which the clamp lifts to 16. The guard also keeps
  // the product from exceeding the budget.
  if (atoms <= kBudget / 16) u = kBudget / (16 * static_cast<uint64_t>(atoms));
  // Worked values: 1000 atoms gives u = 524 and c = 256; 3000 atoms gives u = 174; 10000 atoms
  // gives u = 52.
  const uint64_t c = std::clamp<uint64_t>(u, 16, 256);
  // p becomes the smallest power of two not below c: 174 gives 256, and 52 gives 64.
  uint64_t p = 1;
  while (p < c) p <<= 1;
  uint64_t size = p;
  // Picks the nearer of p and p / 2, with ties going to the lower one. For c = 174, 256 - 174 = 82
  // >= 174 - 128 = 46, so the result is 128. For c = 52, 12 < 20, so it stays 64. The p >= 32
  // guard keeps the result from dropping below 16.
  if (p >= 32 && (p - c) >= (c - p / 2)) size = p / 2;
  return static_cast<size_t>(std::min<uint64_t>(size, 256));
}

namespace {

// MemoryError when a chunk of `frames` frames of `atoms` positions could not
// even be addressed; smaller requests that the machine cannot hold end in
// the allocator's bad_alloc, which the entry point raises as MemoryError.
Status check_chunk_size(size_t atoms, uint64_t frames) {
  // The element limit is the largest ptrdiff_t divided by 64, checked by division so frames *
  // atoms is never computed and cannot overflow.
  constexpr uint64_t kMaxElems = static_cast<uint64_t>(std::numeric_limits<std::ptrdiff_t>::max()) / 64;
  // Zero atoms counts as one, which avoids a division by zero and still bounds the frame count.
  const uint64_t a = std::max<uint64_t>(atoms, 1);
  if (frames > kMaxElems / a) {
    PyErr_NoMemory();
    return PyErr(PyErrSet{});
  }
  return {};
}

// MemoryError, before anything is read, when `frames` frames of `atoms`
// positions held `copies` times could not fit in the machine's physical
// memory: such a request could only end in exhausted memory.
Status check_fits_memory(uint64_t frames, size_t atoms, unsigned copies) {
  const uint64_t physical = vorn_support::memory::physical_bytes();
  // When physical memory cannot be determined (0), the check is skipped and the request goes
  // ahead.
  if (physical == 0) return {};
  // The product is taken in 128 bits, so a huge frame count cannot wrap to a small value and slip
  // under the limit.
  const unsigned __int128 need = static_cast<unsigned __int128>(frames) * std::max<size_t>(atoms, 1) *
                                 sizeof(Vec4f) * copies;
  if (need > physical) {
    PyErr_NoMemory();
    return PyErr(PyErrSet{});
  }
  return {};
}

// The frames a probe candidate reads per second.
ZResult<double> probe_rate(AnyZodiReader& any, size_t n, std::optional<std::span<const uint32_t>> selection) {
  // Reads from the reader's current position and moves it on; resolve_chunk_frames rewinds it
  // after each probe.
  zodi_io::ZodiReader& reader = as_zodi_reader(any);
  // A present but empty selection counts as no selection and reads every atom.
  const bool selected = selection && !selection->empty();
  // The builder is made once and reused for each chunk of the probe.
  FrameChunkBuilder builder(selected ? selection->size() : reader.n_atoms(), n);
  const auto start = std::chrono::steady_clock::now();
  uint64_t total = 0;
  // Reads chunks of n frames until at least 128 frames are in or the data ends. With n = 256 a
  // single chunk may deliver all 256.
  for (;;) {
    const size_t k = selected ? VORN_TRY(reader.read_chunk_selected(n, *selection, builder))
                              : VORN_TRY(reader.read_chunk(n, builder));
    total += k;
    if (k == 0 || total >= 128) break;
  }
  const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // With no frames read, or a clock that showed no elapsed time, the rate is 0, and a zero rate
  // never wins a candidate.
  if (total == 0 || !(elapsed > 0.0)) return 0.0;
  return static_cast<double>(total) / elapsed;
}

}  // namespace

// Picks the chunk size for reads. An explicit chunk_frames wins. Otherwise the size comes from the
// atom count, and only a DCD reader with a known count of at least 2048 frames is timed over a few
// candidates. The probing moves the reader, which is rewound to its first frame after each
// candidate.
PyResult<size_t> resolve_chunk_frames(AnyZodiReader& reader, std::optional<uint64_t> chunk_frames,
                                      bool size_by_selection, size_t selection_len,
                                      std::optional<std::span<const uint32_t>> selection) {
  // An explicit 0 is raised to 1. No probing or rewinding happens on this path.
  if (chunk_frames) return static_cast<size_t>(std::max<uint64_t>(*chunk_frames, 1));
  const size_t n_atoms = as_zodi_reader(reader).n_atoms();
  // The selection length is used only when asked for and non-zero, and never above the
  // trajectory's own atom count.
  const size_t atoms = size_by_selection && selection_len != 0 ? std::min(n_atoms, selection_len) : n_atoms;
  const size_t v = auto_chunk_frames_for_atoms(atoms);
  // Only DCD is probed; any other format uses the computed size directly.
  auto* dcd = std::get_if<zodi_io::dcd::DcdReader>(&reader);
  if (dcd == nullptr) return v;
  const std::optional<size_t> hint = dcd->n_frames_hint();
  // A missing count, or fewer than 2048 frames, skips probing because the probes would read too
  // much of a short file.
  if (!hint || *hint < 2048) return v;

  // The candidates are half, equal and double v within 16..256, so the list never decreases and
  // unique removes every duplicate. v = 256 gives {128, 256}, and v = 16 gives {16, 32}.
  std::vector<size_t> candidates{std::max<size_t>(v / 2, 16), v, std::min<size_t>(2 * v, 256)};
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  size_t choice = v;
  double best = 0.0;
  for (size_t cand : candidates) {
    // Each candidate is clamped to 16..256, and that clamped value is the one recorded as the
    // choice.
    const size_t n = std::clamp<size_t>(cand, 16, 256);
    auto rate = probe_rate(reader, n, selection);
    if (!rate) return to_py_err(std::move(rate.error()));
    // A strictly higher rate replaces the choice, so on a tie the earlier, smaller candidate
    // stays.
    if (*rate > best) choice = n;
    // The rewind comes before the next candidate, so every probe starts at the first frame and the
    // reader ends up rewound when this returns.
    if (auto st = reset_zodi(reader); !st) return to_py_err(std::move(st.error()));
    best = std::max(best, *rate);
  }
  return choice;
}

// ---- count / reset ---------------------------------------------------------------------

PyResult<uint64_t> TrajectoryObject::count_frames(std::optional<uint64_t> chunk_frames) {
  // Exclusive access to the reader for the whole count, because counting reads through it and then
  // rewinds it.
  auto reader = VORN_TRY(state->reader.exclusive());
  zodi_io::ZodiReader& r = as_zodi_reader(*reader);
  // An explicit 0 is raised to 1; otherwise the chunk comes from the trajectory's full atom count.
  const size_t chunk = chunk_frames ? static_cast<size_t>(std::max<uint64_t>(*chunk_frames, 1))
                                    : auto_chunk_frames_for_atoms(r.n_atoms());
  // A reader that knows its frame count answers at once, without reading and without moving its
  // position.
  if (auto hint = r.n_frames_hint()) return static_cast<uint64_t>(*hint);
  // Otherwise every remaining frame is read in chunks to count them, so the result counts from the
  // current position onward.
  auto total = visit_reader(*reader, [&](auto& concrete) {
    return zodi_engine::executor::count_frames(concrete, chunk);
  });
  if (!total) return to_py_err(std::move(total.error()));
  // After a full count the reader is rewound to its first frame, not returned to where it stood.
  if (auto st = reset_zodi(*reader); !st) return to_py_err(std::move(st.error()));
  return *total;
}

// Rewinds the reader, forgets the cached automatic chunk size, and drops the reused chunk builder,
// so the next read starts over from the first frame.
Status TrajectoryObject::reset() {
  {
    auto reader = VORN_TRY(state->reader.exclusive());
    if (auto st = reset_zodi(*reader); !st) return to_py_err(std::move(st.error()));
  }
  {
    // Clearing the cache makes the next read_chunk without max_frames work out the size again.
    auto a = VORN_TRY(state->auto_chunk_frames.exclusive());
    a->reset();
  }
  // Drops the builder kept by read_chunk_into, so that method starts with a fresh one.
  auto b = VORN_TRY(state->chunk_builder.exclusive());
  b->reset();
  return {};
}

// ---- helpers for results ------------------------------------------------------------------

namespace {

// The (F, A, 4) position buffer handed to NumPy as its (F, A, 3) x, y, z view.
PyResult<PyRef> coords_view(std::vector<Vec4f>&& coords, size_t frames, size_t atoms, const char* shape_error) {
  // The buffer is handed to an owner object, so NumPy's array keeps the vector's storage alive
  // without a copy.
  const size_t nbytes = coords.size() * sizeof(Vec4f);
  void* data = nullptr;
  PyRef owner = VORN_TRY(vector_owner(std::move(coords), data));
  // The view exposes only x, y and z of each position; the fourth component stays in memory but is
  // skipped by the strides.
  const npy_intp shape[3] = {static_cast<npy_intp>(frames), static_cast<npy_intp>(atoms), 3};
  // Frame stride is atoms positions, atom stride is one position, and coordinate stride is one
  // float, so index (f, i, k) reads component k of position f * atoms + i.
  const npy_intp strides[3] = {static_cast<npy_intp>(atoms * sizeof(Vec4f)), static_cast<npy_intp>(sizeof(Vec4f)),
                               static_cast<npy_intp>(sizeof(float))};
  // An empty chunk gets a fresh compact array of the same shape, and the owner, not handed on, is
  // released with its empty buffer.
  if (frames * atoms == 0) {
    // Nothing to view: an empty compact array of the same shape.
    return vector_to_array(std::vector<float>(), std::span<const npy_intp>(shape, 3), {}, shape_error);
  }
  // Ownership of the owner passes to the array, so its storage is freed when the array is.
  return wrap_owned_buffer(data, nbytes, NPY_FLOAT32, sizeof(float), shape, strides, owner.release(), shape_error);
}

// Velocities and forces are already three floats per atom, so the buffer is wrapped with default
// compact strides.
PyResult<PyRef> vec3_array(std::vector<Vec3f>&& v, size_t frames, size_t atoms, const char* shape_error) {
  const size_t nbytes = v.size() * sizeof(Vec3f);
  void* data = nullptr;
  PyRef owner = VORN_TRY(vector_owner(std::move(v), data));
  const npy_intp shape[3] = {static_cast<npy_intp>(frames), static_cast<npy_intp>(atoms), 3};
  return wrap_owned_buffer(data, nbytes, NPY_FLOAT32, sizeof(float), shape, {}, owner.release(), shape_error);
}

// Cell walk shared by the chunk and frame-list dictionaries: fills lengths
// (while want_box) and matrices (while want_matrix); false when both are
// given up (a frame without a cell, or a triclinic one without matrices).
struct CellArrays {
  // lengths holds three floats per frame and matrices nine, both in frame order.
  std::vector<float> lengths, matrices;
  bool lengths_ok = false, matrices_ok = false;
};
template <class GetCell>
CellArrays walk_cells(size_t frames, bool want_box, bool want_matrix, GetCell&& cell_of) {
  CellArrays out;
  // With neither cell form asked for, both flags stay false and both keys become None.
  if (!want_box && !want_matrix) return out;
  // lengths_ok is dropped at the first triclinic cell, while matrices keep filling; ok is dropped
  // when both must be given up.
  bool lengths_ok = want_box, ok = true;
  for (size_t f = 0; f < frames && ok; ++f) {
    const CellBox c = cell_of(f);
    // A frame without a cell voids both outputs. A triclinic frame voids both too when no matrices
    // are wanted, since lengths alone cannot describe it.
    if (c.is_none() || (c.is_triclinic() && !want_matrix)) {
      ok = false;
      break;
    }
    // Lengths are appended only while every frame so far has been orthorhombic; after that,
    // lengths is ignored.
    if (c.is_orthorhombic()) {
      if (lengths_ok) out.lengths.insert(out.lengths.end(), {c.v[0], c.v[1], c.v[2]});
    } else {
      // For example, an orthorhombic frame then a triclinic one, with both forms wanted, gives a
      // None box but a full box_matrix.
      lengths_ok = false;
    }
    // as_matrix gives nine values for every cell kind reached here, including orthorhombic ones.
    if (want_matrix) {
      const auto m = c.as_matrix();
      out.matrices.insert(out.matrices.end(), m.begin(), m.end());
    }
  }
  // On failure a default CellArrays is returned, with both flags false and no data.
  if (!ok) return CellArrays{};
  // Lengths count only when asked for and when every frame was orthorhombic.
  out.lengths_ok = lengths_ok && want_box;
  out.matrices_ok = want_matrix;
  return out;
}

// Both keys are always set, as an array or as None, so callers can rely on the dictionary shape.
Status set_cells(DictBuilder& d, CellArrays&& cells, size_t frames) {
  if (cells.lengths_ok) {
    VORN_TRY(d.set("box", VORN_TRY(vector_to_array(std::move(cells.lengths), {static_cast<npy_intp>(frames), 3},
                                                   "failed to build box array"))));
  } else {
    VORN_TRY(d.set("box", VORN_TRY(none())));
  }
  if (cells.matrices_ok) {
    const npy_intp shape[3] = {static_cast<npy_intp>(frames), 3, 3};
    VORN_TRY(d.set("box_matrix", VORN_TRY(vector_to_array(std::move(cells.matrices), std::span<const npy_intp>(shape, 3),
                                                          {}, "failed to build box matrix array"))));
  } else {
    VORN_TRY(d.set("box_matrix", VORN_TRY(none())));
  }
  return {};
}

// Builds a Python list of source frame indices, one int per entry.
PyResult<PyRef> index_list(std::span<const uint64_t> idx) {
  PyRef list = VORN_TRY(checked(PyList_New(static_cast<Py_ssize_t>(idx.size()))));
  for (size_t i = 0; i < idx.size(); ++i) {
    PyRef v = VORN_TRY(to_py(idx[i]));
    // PyList_SET_ITEM takes over the reference, so the item is released from its PyRef rather than
    // decref'd.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), v.release());
  }
  return list;
}

}  // namespace

namespace {

// The keys every collected-frames dict starts with: "coords", the cell keys
// and "time_ps", from frames whose coordinates, cell and time `cell_of` /
// `time_of` give.
template <class Frames, class CellOf, class TimeOf>
PyResult<DictBuilder> collected_frames_head(Frames& frames, size_t F, size_t A, bool include_box,
                                            bool include_box_matrix, bool include_time, CellOf cell_of,
                                            TimeOf time_of) {
  // Refuses a frame count that could not be addressed before reserving F * A positions.
  VORN_TRY(check_chunk_size(A, F));
  std::vector<Vec4f> buf;
  // F * A cannot overflow here because check_chunk_size bounded it first.
  buf.reserve(F * A);
  for (const auto& f : frames) buf.insert(buf.end(), f.coords.begin(), f.coords.end());
  // A is taken from the first frame, so any frame with a different atom count leaves the total off
  // F * A and raises here.
  if (buf.size() != F * A) return raise(PyExc_RuntimeError, "failed to build coords array");
  DictBuilder d = VORN_TRY(DictBuilder::create());
  VORN_TRY(d.set("coords", VORN_TRY(coords_view(std::move(buf), F, A, "failed to build coords array"))));
  VORN_TRY(set_cells(d, walk_cells(F, include_box, include_box_matrix, cell_of), F));
  if (include_time) {
    std::vector<float> t(F);
    // A frame without a time reports 0.
    for (size_t f = 0; f < F; ++f) t[f] = time_of(f).value_or(0.0f);
    VORN_TRY(d.set("time_ps", VORN_TRY(vector_to_array(std::move(t)))));
  } else {
    VORN_TRY(d.set("time_ps", VORN_TRY(none())));
  }
  return d;
}

}  // namespace

// Builds the result dictionary for a frame list or range from generic readers. It has only coords,
// the cell keys, time_ps, frames and source_indices, with no velocities, forces or lambda_value
// keys.
PyResult<PyRef> selected_frames_to_py(std::vector<SelectedFrame>& frames, std::span<const uint64_t> source_indices,
                                      bool include_box, bool include_box_matrix, bool include_time) {
  const size_t F = frames.size();
  // With no frames the atom count is 0, giving empty arrays.
  const size_t A = F > 0 ? frames[0].coords.size() : 0;
  DictBuilder d = VORN_TRY(collected_frames_head(
      frames, F, A, include_box, include_box_matrix, include_time, [&](size_t f) { return frames[f].box; },
      [&](size_t f) { return frames[f].time; }));
  VORN_TRY(d.set_value("frames", F));
  VORN_TRY(d.set("source_indices", VORN_TRY(index_list(source_indices))));
  return d.finish();
}

// The TRR form adds velocities, forces and lambda_value to the common head, each an array when
// asked for and None otherwise.
PyResult<PyRef> selected_trr_frames_to_py(std::vector<zodi_io::trr::TrrFrameData>& frames,
                                          std::span<const uint64_t> source_indices, bool include_box,
                                          bool include_box_matrix, bool include_time, bool include_velocities,
                                          bool include_forces, bool include_lambda) {
  const size_t F = frames.size();
  const size_t A = F > 0 ? frames[0].coords.size() : 0;
  DictBuilder d = VORN_TRY(collected_frames_head(
      frames, F, A, include_box, include_box_matrix, include_time, [&](size_t f) { return frames[f].cell; },
      [&](size_t f) { return frames[f].time; }));
  // Concatenates one optional per-frame vector, chosen through the member pointer, across all
  // frames; frames lacking it add nothing to the concatenation.
  auto extras = [&](bool want, auto member, const char* key, const char* err) -> Status {
    if (!want) return d.set(key, VORN_TRY(none()));
    std::vector<Vec3f> all;
    for (auto& f : frames)
      if (auto& v = f.*member) all.insert(all.end(), v->begin(), v->end());
    return d.set(key, VORN_TRY(vec3_array(std::move(all), F, A, err)));
  };
  VORN_TRY(extras(include_velocities, &zodi_io::trr::TrrFrameData::velocities, "velocities",
                  "failed to build velocities array"));
  VORN_TRY(extras(include_forces, &zodi_io::trr::TrrFrameData::forces, "forces", "failed to build forces array"));
  if (include_lambda) {
    std::vector<float> l(F);
    // A frame without a lambda value reports 0.
    for (size_t f = 0; f < F; ++f) l[f] = frames[f].lambda.value_or(0.0f);
    VORN_TRY(d.set("lambda_value", VORN_TRY(vector_to_array(std::move(l)))));
  } else {
    VORN_TRY(d.set("lambda_value", VORN_TRY(none())));
  }
  VORN_TRY(d.set_value("frames", F));
  VORN_TRY(d.set("source_indices", VORN_TRY(index_list(source_indices))));
  return d.finish();
}

namespace {

// Wraps an opened reader into a TrajectoryObject only when its atom count equals the system's.
// Open failures are passed on as Python errors.
template <class Reader>
PyResult<TrajectoryObject> open_checked(ZResult<Reader> opened, size_t system_atoms) {
  if (!opened) return to_py_err(std::move(opened.error()));
  if (opened->n_atoms() != system_atoms)
    return raise(PyExc_RuntimeError, "trajectory atom count does not match system");
  return TrajectoryObject(AnyZodiReader(std::in_place_type<Reader>, std::move(*opened)));
}

}  // namespace

// Opens a trajectory by format name. Every format checks the atom count against system_atoms, and
// an unknown name raises RuntimeError.
PyResult<TrajectoryObject> open_trajectory(std::string_view format, const std::string& path, size_t system_atoms,
                                           std::optional<float> length_scale) {
  // Only DCD takes a length scale, 1 when absent.
  if (format == "dcd") return open_checked(zodi_io::dcd::DcdReader::open(path, length_scale.value_or(1.0f)), system_atoms);
  if (format == "xtc") return open_checked(zodi_io::xtc::XtcReader::open(path), system_atoms);
  if (format == "gro") return open_checked(zodi_io::gro_zodi::GroZodiReader::open(path), system_atoms);
  if (format == "g96") return open_checked(zodi_io::gromos96_zodi::Gromos96ZodiReader::open(path), system_atoms);
  if (format == "tng") return open_checked(zodi_io::tng::TngReader::open(path), system_atoms);
  if (format == "h5md") return open_checked(zodi_io::h5md::H5mdReader::open(path), system_atoms);
  if (format == "cpt") return open_checked(zodi_io::cpt::CptReader::open(path), system_atoms);
  if (format == "trr") return open_checked(zodi_io::trr::TrrReader::open(path), system_atoms);
  // pdb and pdbqt share the same reader.
  if (format == "pdb" || format == "pdbqt") return open_checked(zodi_io::pdb_zodi::PdbZodiReader::open(path), system_atoms);
  return raise(PyExc_RuntimeError, "unknown trajectory format");
}

// ---- methods ---------------------------------------------------------------------------------

namespace core_members {

namespace {

// Like open_checked, but reads the atom count from a Python system object and returns the wrapped
// Python trajectory.
template <class Reader>
PyResult<PyRef> open_reader(ZResult<Reader> opened, Ref<PySystemClass>& system) {
  if (!opened) return to_py_err(std::move(opened.error()));
  size_t sys_atoms = 0;
  {
    // Shared access to the system, held only while its atom count is read and released before the
    // trajectory is built.
    auto sys = VORN_TRY(system->system->share());
    sys_atoms = sys->n_atoms();
  }
  if (opened->n_atoms() != sys_atoms)
    return raise(PyExc_RuntimeError, "trajectory atom count does not match system");
  return wrap<PyTrajectoryClass>(TrajectoryObject(AnyZodiReader(std::in_place_type<Reader>, std::move(*opened))));
}

// One parameter list built once and shared by every macro-generated open method.
const auto& path_system_params() {
  static const Params p{Required<std::string>{"path"}, Required<Ref<PySystemClass>>{"system"}};
  return p;
}

}  // namespace

// Static from_numpy: builds an in-memory trajectory from NumPy arrays through
// extract_selected_frames.
struct TrajFromNumpy {
  static constexpr MemberKind kind = MemberKind::Static;
  static constexpr const char* name = "from_numpy";
  static constexpr const char* signature = "(coords, box=..., time_ps=None)";
  static const auto& params() {
    static const Params p{Required<AnyObject>{"coords"}, DefaultNone<AnyObject>{"box"},
                          DefaultNone<AnyObject>{"time_ps"}};
    return p;
  }
  static PyResult<PyRef> call(AnyObject& coords, std::optional<AnyObject>& box, std::optional<AnyObject>& time_ps) {
    std::vector<SelectedFrame> frames = VORN_TRY(
        extract_selected_frames(coords.obj, box ? box->obj : nullptr, time_ps ? time_ps->obj : nullptr));
    // The atom count comes from the first frame; with no frames it is 0.
    const size_t atoms = frames.empty() ? 0 : frames[0].coords.size();
    return wrap<PyTrajectoryClass>(
        TrajectoryObject(AnyZodiReader(std::in_place_type<MemoryZodi>, std::move(frames), atoms)));
  }
};

// Static open_dcd: the only open method with a length scale, passed on as float with 1 as the
// default.
struct TrajOpenDcd {
  static constexpr MemberKind kind = MemberKind::Static;
  static constexpr const char* name = "open_dcd";
  static constexpr const char* signature = "(path, system, length_scale=None)";
  static const auto& params() {
    static const Params p{Required<std::string>{"path"}, Required<Ref<PySystemClass>>{"system"},
                          DefaultNone<double>{"length_scale"}};
    return p;
  }
  static PyResult<PyRef> call(std::string& path, Ref<PySystemClass>& system, std::optional<double>& scale) {
    return open_reader(zodi_io::dcd::DcdReader::open(path, static_cast<float>(scale.value_or(1.0))), system);
  }
};

// Generates a static open_<format> method for each reader taking (path, system) and opening
// through open_reader.
#define VORN_PY_OPEN_METHOD(Struct, pyname, Reader)                                   \
  struct Struct {                                                                     \
    static constexpr MemberKind kind = MemberKind::Static;                            \
    static constexpr const char* name = pyname;                                       \
    static constexpr const char* signature = "(path, system)";                        \
    static const auto& params() { return path_system_params(); }                      \
    static PyResult<PyRef> call(std::string& path, Ref<PySystemClass>& system) {      \
      return open_reader(Reader::open(path), system);                                 \
    }                                                                                 \
  };

VORN_PY_OPEN_METHOD(TrajOpenXtc, "open_xtc", zodi_io::xtc::XtcReader)
VORN_PY_OPEN_METHOD(TrajOpenGro, "open_gro", zodi_io::gro_zodi::GroZodiReader)
VORN_PY_OPEN_METHOD(TrajOpenG96, "open_g96", zodi_io::gromos96_zodi::Gromos96ZodiReader)
VORN_PY_OPEN_METHOD(TrajOpenTng, "open_tng", zodi_io::tng::TngReader)
VORN_PY_OPEN_METHOD(TrajOpenH5md, "open_h5md", zodi_io::h5md::H5mdReader)
VORN_PY_OPEN_METHOD(TrajOpenCpt, "open_cpt", zodi_io::cpt::CptReader)
VORN_PY_OPEN_METHOD(TrajOpenTrr, "open_trr", zodi_io::trr::TrrReader)
VORN_PY_OPEN_METHOD(TrajOpenPdb, "open_pdb", zodi_io::pdb_zodi::PdbZodiReader)
VORN_PY_OPEN_METHOD(TrajOpenPdbqt, "open_pdbqt", zodi_io::pdb_zodi::PdbZodiReader)
#undef VORN_PY_OPEN_METHOD

struct TrajNAtoms {
  // n_atoms needs only shared access, so it does not wait behind other shared readers.
  static constexpr const char* name = "n_atoms";
  static constexpr const char* signature = "($self)";
  static const auto& params() {
    static const Params<> p{};
    return p;
  }
  static PyResult<PyRef> call(TrajectoryObject& self) {
    // Shared rather than exclusive access, since reading the atom count does not move the reader.
    auto reader = VORN_TRY(self.state->reader.share());
    // The interface's n_atoms is const: reach it through a const visit.
    const size_t n = std::visit([](const auto& r) { return r.n_atoms(); }, *reader);
    return to_py(n);
  }
};

struct TrajCountFrames {
  static constexpr const char* name = "count_frames";
  static constexpr const char* signature = "($self, chunk_frames=None)";
  static const auto& params() {
    static const Params p{DefaultNone<uint64_t>{"chunk_frames"}};
    return p;
  }
  static PyResult<PyRef> call(TrajectoryObject& self, std::optional<uint64_t>& chunk_frames) {
    // Pass-through to TrajectoryObject::count_frames, which may rewind the reader.
    const uint64_t n = VORN_TRY(self.count_frames(chunk_frames));
    return to_py(n);
  }
};

struct TrajReset {
  static constexpr const char* name = "reset";
  static constexpr const char* signature = "($self)";
  static const auto& params() {
    static const Params<> p{};
    return p;
  }
  static PyResult<PyRef> call(TrajectoryObject& self) {
    // Rewinds the trajectory and drops its cached chunk size and builder; returns None.
    VORN_TRY(self.reset());
    return none();
  }
};

// ---- read_chunk -------------------------------------------------------------------------------

struct TrajReadChunk {
  // read_chunk: reads the next chunk from the current position into a fresh dictionary, or returns
  // None at the end of the data.
  static constexpr const char* name = "read_chunk";
  static constexpr const char* signature =
      "($self, max_frames=None, include_box=True, include_box_matrix=True, include_time=True, "
      "atom_indices=None, include_velocities=False, include_forces=False, include_lambda=False)";
  static const auto& params() {
    static const Params p{DefaultNone<uint64_t>{"max_frames"},
                          Default<bool>{"include_box", true},
                          Default<bool>{"include_box_matrix", true},
                          Default<bool>{"include_time", true},
                          DefaultNone<std::vector<uint32_t>>{"atom_indices"},
                          Default<bool>{"include_velocities", false},
                          Default<bool>{"include_forces", false},
                          Default<bool>{"include_lambda", false}};
    return p;
  }
  static PyResult<PyRef> call(TrajectoryObject& self, std::optional<uint64_t>& max_frames, bool& include_box,
                              bool& include_box_matrix, bool& include_time,
                              std::optional<std::vector<uint32_t>>& atom_indices, bool& include_velocities,
                              bool& include_forces, bool& include_lambda) {
    // An empty selection is refused, not read as all atoms.
    if (atom_indices && atom_indices->empty()) return raise(PyExc_RuntimeError, "atom_indices must not be empty");
    // Held for the whole call, so chunk reads on one trajectory never overlap.
    auto reader = VORN_TRY(self.state->reader.exclusive());
    zodi_io::ZodiReader& r = as_zodi_reader(*reader);
    size_t m;
    // An explicit max_frames of 0 becomes 1, and the value is clamped to size_t range.
    if (max_frames) {
      m = static_cast<size_t>(std::min<uint64_t>(std::max<uint64_t>(*max_frames, 1),
                                                 std::numeric_limits<size_t>::max()));
    } else if (atom_indices) {
      // Sized from the selection count and not cached, since selections may differ between calls.
      m = auto_chunk_frames_for_atoms(atom_indices->size());
    } else {
      // Without a selection, the automatic size is computed once per trajectory and reused until
      // reset.
      auto cached = VORN_TRY(self.state->auto_chunk_frames.exclusive());
      if (!*cached) *cached = auto_chunk_frames_for_atoms(r.n_atoms());
      m = **cached;
    }
    // The builder's atom count is the selection length when one is given.
    const size_t a = atom_indices ? atom_indices->size() : r.n_atoms();
    // The builder caps what it reserves up front, so a huge m costs only the
    // frames actually delivered; a chunk known to exceed memory is refused.
    if (auto hint = r.n_frames_hint()) VORN_TRY(check_fits_memory(std::min<uint64_t>(m, *hint), a, 1));
    // The builder is made fresh on each call, because its buffers are moved into the returned
    // arrays.
    FrameChunkBuilder builder(a, m);
    // The cell is collected if either cell form is asked for.
    builder.collect_box = include_box || include_box_matrix;
    builder.collect_time = include_time;
    builder.collect_velocities = include_velocities;
    builder.collect_forces = include_forces;
    builder.collect_lambda = include_lambda;
    // The read starts at the current position and leaves the reader after the delivered frames.
    auto n = atom_indices ? r.read_chunk_selected(m, *atom_indices, builder) : r.read_chunk(m, builder);
    if (!n) return to_py_err(std::move(n.error()));
    // Zero frames means the end of the data, reported as None.
    if (*n == 0) return none();
    // finish_take moves the chunk out of the builder, so its vectors can go into NumPy without a
    // copy.
    auto taken = builder.finish_take();
    if (!taken) return to_py_err(std::move(taken.error()));
    FrameChunk& chunk = *taken;
    const size_t F = chunk.n_frames, A = chunk.n_atoms;

    DictBuilder d = VORN_TRY(DictBuilder::create());
    VORN_TRY(d.set("coords", VORN_TRY(coords_view(std::move(chunk.coords), F, A, "failed to build coords array"))));
    // A chunk without one cell per frame carries no cells: both keys None.
    const bool cells = chunk.box.size() == F;
    VORN_TRY(set_cells(d, walk_cells(F, cells && include_box, cells && include_box_matrix,
                                     [&](size_t f) { return chunk.box[f]; }),
                       F));
    // Each optional array is set only when asked for and holding one entry per frame (velocities
    // and forces one per position); otherwise the key is None.
    if (include_time && chunk.time_ps && chunk.time_ps->size() == F)
      VORN_TRY(d.set("time_ps", VORN_TRY(vector_to_array(std::move(*chunk.time_ps)))));
    else
      VORN_TRY(d.set("time_ps", VORN_TRY(none())));
    if (include_velocities && chunk.velocities && chunk.velocities->size() == F * A)
      VORN_TRY(d.set("velocities", VORN_TRY(vec3_array(std::move(*chunk.velocities), F, A, "invalid array shape"))));
    else
      VORN_TRY(d.set("velocities", VORN_TRY(none())));
    if (include_forces && chunk.forces && chunk.forces->size() == F * A)
      VORN_TRY(d.set("forces", VORN_TRY(vec3_array(std::move(*chunk.forces), F, A, "invalid array shape"))));
    else
      VORN_TRY(d.set("forces", VORN_TRY(none())));
    if (include_lambda && chunk.lambda && chunk.lambda->size() == F)
      VORN_TRY(d.set("lambda_value", VORN_TRY(vector_to_array(std::move(*chunk.lambda)))));
    else
      VORN_TRY(d.set("lambda_value", VORN_TRY(none())));
    // frames is the delivered count, which may be less than the requested maximum near the end of
    // the data.
    VORN_TRY(d.set_value("frames", F));
    return d.finish();
  }
};

// ---- read_chunk_into ---------------------------------------------------------------------------

struct TrajReadChunkInto {
  static constexpr const char* name = "read_chunk_into";
  static constexpr const char* signature =
      "($self, coords, box_out=None, time_out=None, max_frames=None, atom_indices=None)";
  static const auto& params() {
    static const Params p{Required<ArrayViewMut<float, 3>>{"coords"}, DefaultNone<ArrayViewMut<float, 2>>{"box_out"},
                          DefaultNone<ArrayViewMut<float, 1>>{"time_out"}, DefaultNone<uint64_t>{"max_frames"},
                          DefaultNone<std::vector<uint32_t>>{"atom_indices"}};
    return p;
  }
  static PyResult<PyRef> call(TrajectoryObject& self, ArrayViewMut<float, 3>& coords,
                              std::optional<ArrayViewMut<float, 2>>& box_out,
                              std::optional<ArrayViewMut<float, 1>>& time_out, std::optional<uint64_t>& max_frames,
                              std::optional<std::vector<uint32_t>>& atom_indices) {
    // The destination is written as flat x, y, z triples, so it must be C-contiguous.
    if (!PyArray_IS_C_CONTIGUOUS(coords.array()))
      return raise(PyExc_RuntimeError, "coords must be a C-contiguous float32 array");
    if (coords.dim(2) != 3) return raise(PyExc_RuntimeError, "coords must have shape (frames, atoms, 3)");
    // Empty dimensions are refused here, so the writes below always have room.
    if (coords.dim(1) <= 0) return raise(PyExc_RuntimeError, "coords atom dimension must be > 0");
    if (coords.dim(0) <= 0) return raise(PyExc_RuntimeError, "coords frame dimension must be > 0");
    const size_t F = static_cast<size_t>(coords.dim(0)), A = static_cast<size_t>(coords.dim(1));
    // The frame count read is at most the array's first dimension; max_frames 0 counts as 1.
    const size_t n = max_frames ? static_cast<size_t>(std::min<uint64_t>(F, std::max<uint64_t>(*max_frames, 1))) : F;
    if (box_out) {
      if (!PyArray_IS_C_CONTIGUOUS(box_out->array()))
        return raise(PyExc_RuntimeError, "box_out must be a C-contiguous float32 array");
      // The box output needs a row for each frame that may be read.
      if (box_out->dim(1) != 3 || static_cast<size_t>(box_out->dim(0)) < n)
        return raise(PyExc_RuntimeError, "box_out must have shape (frames, 3) with frames >= max_frames");
    }
    if (time_out) {
      if (!PyArray_IS_C_CONTIGUOUS(time_out->array()))
        return raise(PyExc_RuntimeError, "time_out must be a C-contiguous float32 array");
      if (static_cast<size_t>(time_out->dim(0)) < n)
        return raise(PyExc_RuntimeError, "time_out must have shape (frames,) with frames >= max_frames");
    }
    // As in read_chunk, an empty selection is an error.
    if (atom_indices && atom_indices->empty()) return raise(PyExc_RuntimeError, "atom_indices must not be empty");
    auto reader = VORN_TRY(self.state->reader.exclusive());
    zodi_io::ZodiReader& r = as_zodi_reader(*reader);
    // The atom dimension must match the selection length or the trajectory's atom count exactly.
    const size_t expected = atom_indices ? atom_indices->size() : r.n_atoms();
    if (A != expected)
      return raise(PyExc_RuntimeError, "coords atom dimension does not match requested trajectory atom count");
    // dst covers the whole destination array, F * A * 3 floats.
    float* out = reinterpret_cast<float*>(coords.bytes());
    const std::span<float> dst(out, F * A * 3);

    // Without box or time outputs, XTC and DCD readers write positions straight into the array;
    // other readers fall through to the builder path.
    if (!box_out && !time_out) {
      ZResult<size_t> fast = size_t{0};
      bool handled = true;
      // The fast path returns the number of frames written, passed straight to Python.
      if (auto* x = std::get_if<zodi_io::xtc::XtcReader>(&*reader)) {
        fast = atom_indices ? x->read_chunk_into_coords3_selected(n, *atom_indices, dst)
                            : x->read_chunk_into_coords3(n, dst);
      } else if (auto* dc = std::get_if<zodi_io::dcd::DcdReader>(&*reader)) {
        fast = atom_indices ? dc->read_chunk_into_coords3_selected(n, *atom_indices, dst)
                            : dc->read_chunk_into_coords3(n, dst);
      } else {
        handled = false;
      }
      if (handled) {
        if (!fast) return to_py_err(std::move(fast.error()));
        return to_py(*fast);
      }
    }

    // Builder path: the trajectory's builder, reused between calls.
    FrameChunkBuilder builder;
    {
      // The builder is moved out of the state and the cell is emptied, so the lock is not held
      // while reading. If the read fails below, the builder is not put back and the next call
      // starts with a fresh one.
      auto cell = VORN_TRY(self.state->chunk_builder.exclusive());
      if (*cell) builder = std::move(**cell);
      cell->reset();
    }
    // Only the requested outputs are collected; velocities, forces and lambda are never wanted
    // here.
    builder.collect_box = box_out.has_value();
    builder.collect_time = time_out.has_value();
    builder.collect_velocities = builder.collect_forces = builder.collect_lambda = false;
    // Resizes the reused builder for this call's atom and frame counts.
    builder.reset(A, n);
    auto k = atom_indices ? r.read_chunk_selected(n, *atom_indices, builder) : r.read_chunk(n, builder);
    if (!k) return to_py_err(std::move(k.error()));
    // Returns the builder to the state for the next call.
    auto put_back = [&]() -> Status {
      auto cell = VORN_TRY(self.state->chunk_builder.exclusive());
      *cell = std::move(builder);
      return {};
    };
    // At the end of the data nothing is written and 0 is returned, with the builder kept.
    if (*k == 0) {
      VORN_TRY(put_back());
      return to_py(size_t{0});
    }
    auto taken = builder.finish_take();
    if (!taken) return to_py_err(std::move(taken.error()));
    FrameChunk& chunk = *taken;
    // Bounded by the frames delivered and the array's room, whichever is smaller.
    const size_t got = std::min(chunk.n_frames, n);
    const size_t atoms = std::min(chunk.n_atoms, A);
    for (size_t f = 0; f < got; ++f) {
      // Source rows are chunk.n_atoms positions apart, and destination rows are A * 3 floats
      // apart.
      const Vec4f* src = chunk.coords.data() + f * chunk.n_atoms;
      float* row = out + f * A * 3;
      for (size_t i = 0; i < atoms; ++i) {
        row[3 * i] = src[i][0];
        row[3 * i + 1] = src[i][1];
        row[3 * i + 2] = src[i][2];
      }
    }
    // Only got rows of box_out are written; later rows keep whatever they held.
    if (box_out) {
      float* b = reinterpret_cast<float*>(box_out->bytes());
      for (size_t f = 0; f < got; ++f) {
        const CellBox c = chunk.frame_box(f);
        float v[3] = {0, 0, 0};
        // An orthorhombic cell gives its three lengths, a triclinic cell its diagonal (entries 0,
        // 4 and 8 of the 3x3), and a frame without a cell gives zeros.
        if (c.is_orthorhombic()) {
          v[0] = c.v[0], v[1] = c.v[1], v[2] = c.v[2];
        } else if (c.is_triclinic()) {
          v[0] = c.v[0], v[1] = c.v[4], v[2] = c.v[8];
        }
        std::memcpy(b + 3 * f, v, sizeof v);
      }
    }
    if (time_out) {
      float* t = reinterpret_cast<float*>(time_out->bytes());
      // A frame without a time gets 0.
      for (size_t f = 0; f < got; ++f) t[f] = chunk.frame_time(f).value_or(0.0f);
    }
    // Gives the chunk's storage back to the builder, so the next call can reuse it.
    builder.reclaim(std::move(chunk));
    VORN_TRY(put_back());
    // The return value is the number of frames written; rows past it are not touched.
    return to_py(got);
  }
};

// ---- frame lists and ranges --------------------------------------------------------------------

namespace {

// Chunk size for frame lists and ranges. An explicit 0 becomes 1, clamped to size_t range;
// otherwise the trajectory's full atom count decides, never a selection.
size_t list_chunk(zodi_io::ZodiReader& r, const std::optional<uint64_t>& chunk_frames) {
  if (chunk_frames)
    return static_cast<size_t>(std::min<uint64_t>(std::max<uint64_t>(*chunk_frames, 1), std::numeric_limits<size_t>::max()));
  return auto_chunk_frames_for_atoms(r.n_atoms());
}

}  // namespace

// read_frames: collects the frames at the given indices into one dictionary, with source_indices
// naming where each came from.
struct TrajReadFrames {
  static constexpr const char* name = "read_frames";
  static constexpr const char* signature =
      "($self, frame_indices, chunk_frames=None, include_box=True, include_box_matrix=True, include_time=False, "
      "include_velocities=False, include_forces=False, include_lambda=False)";
  static const auto& params() {
    static const Params p{Required<std::vector<int64_t>>{"frame_indices"}, DefaultNone<uint64_t>{"chunk_frames"},
                          Default<bool>{"include_box", true},         Default<bool>{"include_box_matrix", true},
                          Default<bool>{"include_time", false},       Default<bool>{"include_velocities", false},
                          Default<bool>{"include_forces", false},     Default<bool>{"include_lambda", false}};
    return p;
  }
  static PyResult<PyRef> call(TrajectoryObject& self, std::vector<int64_t>& frame_indices,
                              std::optional<uint64_t>& chunk_frames, bool& include_box, bool& include_box_matrix,
                              bool& include_time, bool& include_velocities, bool& include_forces,
                              bool& include_lambda) {
    // An empty index list gives None without touching the reader.
    if (frame_indices.empty()) return none();
    auto reader = VORN_TRY(self.state->reader.exclusive());
    zodi_io::ZodiReader& r = as_zodi_reader(*reader);
    const size_t chunk = list_chunk(r, chunk_frames);
    // Cells are gathered when either cell form is asked for.
    const bool need_box = include_box || include_box_matrix;
    // Negative indices count back from the end of what remains from the
    // current position: the remaining frames are counted, the reader is
    // rewound (reset_zodi) and brought back to where it stood.
    auto resolved = visit_reader(*reader, [&](auto& concrete) {
      return zodi_engine::executor::resolve_frame_indices(concrete, frame_indices, chunk,
                                                          [&]() { return reset_concrete(concrete); });
    });
    if (!resolved) return to_py_err(std::move(resolved.error()));
    std::vector<uint64_t>& list = *resolved;
    // No indices left after resolving means None.
    if (list.empty()) return none();
    // Every entry is held as a collected frame and again in the result.
    VORN_TRY(check_fits_memory(list.size(), r.n_atoms(), 2));
    // TRR readers collect their own frames, so velocities, forces and lambda can be returned; for
    // other readers those flags have no effect.
    if (auto* trr = std::get_if<zodi_io::trr::TrrReader>(&*reader)) {
      std::vector<size_t> idx(list.begin(), list.end());
      auto frames = trr->collect_selected_frames(idx, need_box, include_time, include_velocities, include_forces,
                                                 include_lambda);
      if (!frames) return to_py_err(std::move(frames.error()));
      // No frames collected means None, not an empty dictionary.
      if (frames->empty()) return none();
      return selected_trr_frames_to_py(*frames, list, include_box, include_box_matrix, include_time,
                                       include_velocities, include_forces, include_lambda);
    }
    // Generic readers collect frames through the executor, in chunks of `chunk`.
    auto frames = visit_reader(*reader, [&](auto& concrete) {
      return zodi_engine::executor::collect_selected_frames_with_requirements(concrete, list, chunk, need_box,
                                                                              include_time);
    });
    if (!frames) return to_py_err(std::move(frames.error()));
    if (frames->empty()) return none();
    return selected_frames_to_py(*frames, list, include_box, include_box_matrix, include_time);
  }
};

// read_frame_range: collects the frames begin, begin + step, and so on below end into one
// dictionary; None when none exist.
struct TrajReadFrameRange {
  static constexpr const char* name = "read_frame_range";
  static constexpr const char* signature =
      "($self, begin, end, step, chunk_frames=None, include_box=True, include_box_matrix=True, "
      "include_time=False, include_velocities=False, include_forces=False, include_lambda=False)";
  static const auto& params() {
    static const Params p{Required<uint64_t>{"begin"},          Required<uint64_t>{"end"},
                          Required<uint64_t>{"step"},           DefaultNone<uint64_t>{"chunk_frames"},
                          Default<bool>{"include_box", true},   Default<bool>{"include_box_matrix", true},
                          Default<bool>{"include_time", false}, Default<bool>{"include_velocities", false},
                          Default<bool>{"include_forces", false}, Default<bool>{"include_lambda", false}};
    return p;
  }
  static PyResult<PyRef> call(TrajectoryObject& self, uint64_t& begin, uint64_t& end, uint64_t& step,
                              std::optional<uint64_t>& chunk_frames, bool& include_box, bool& include_box_matrix,
                              bool& include_time, bool& include_velocities, bool& include_forces,
                              bool& include_lambda) {
    // An empty range returns None before step is checked, so step 0 with begin >= end is not an
    // error.
    if (begin >= end) return none();
    // A zero step is refused.
    if (step == 0) return raise(PyExc_RuntimeError, "step must be >= 1");
    auto reader = VORN_TRY(self.state->reader.exclusive());
    zodi_io::ZodiReader& r = as_zodi_reader(*reader);
    const size_t chunk = list_chunk(r, chunk_frames);
    const bool need_box = include_box || include_box_matrix;
    // The memory check runs only when the reader knows its frame count.
    if (auto hint = r.n_frames_hint()) {
      // Frames at or after begin, or 0 when begin is past the end.
      const uint64_t avail = *hint > begin ? *hint - begin : 0;
      // The smaller of the range's stride count and what the file holds. For example, begin 10,
      // end 20, step 3 and 15 frames gives min(4, 2) = 2, frames 10 and 13.
      const uint64_t expected = std::min((end - begin - 1) / step + 1, (avail + step - 1) / step);
      VORN_TRY(check_fits_memory(expected, r.n_atoms(), 2));
    }
    // TRR collects its own strided frames, returning the frames and their source indices.
    if (auto* trr = std::get_if<zodi_io::trr::TrrReader>(&*reader)) {
      auto got = trr->collect_strided_frames(static_cast<size_t>(begin), static_cast<size_t>(end),
                                             static_cast<size_t>(step), need_box, include_time, include_velocities,
                                             include_forces, include_lambda);
      if (!got) return to_py_err(std::move(got.error()));
      if (got->first.empty()) return none();
      // The indices are widened to uint64_t for the shared dictionary builder.
      std::vector<uint64_t> idx(got->second.begin(), got->second.end());
      return selected_trr_frames_to_py(got->first, idx, include_box, include_box_matrix, include_time,
                                       include_velocities, include_forces, include_lambda);
    }
    // Other readers go through the executor's strided collection, which returns the frames and
    // their source indices.
    auto got = visit_reader(*reader, [&](auto& concrete) {
      return zodi_engine::executor::collect_strided_frames_with_requirements(concrete, begin, end, step, chunk,
                                                                             need_box, include_time);
    });
    if (!got) return to_py_err(std::move(got.error()));
    if (got->frames.empty()) return none();
    // Same dictionary shape as read_frames on non-TRR readers: no velocities, forces or lambda
    // keys.
    return selected_frames_to_py(got->frames, got->indices, include_box, include_box_matrix, include_time);
  }
};

}  // namespace core_members

VORN_PY_REGISTER_CLASS(PyTrajectoryClass)

}  // namespace vorn_py
