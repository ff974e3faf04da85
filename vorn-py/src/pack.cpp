// pack_from_inp, pack_from_json, pack_config_from_inp and pack_write_output:
// Python's way into the packing engine and back out to structure files.
// Packing, configuration reading and file writing belong to vorn_pack and
// vorn_structure; this file converts arguments and results.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "support/src/os_error.hpp"
#include "support/src/unicode.hpp"
#include "vorn-pack/src/config.hpp"
#include "vorn-pack/src/file_text.hpp"
#include "vorn-pack/src/inp.hpp"
#include "vorn-pack/src/pack.hpp"
#include "vorn-py/src/binding/arrays.hpp"
#include "vorn-py/src/binding/define.hpp"
#include "vorn-py/src/binding/registry.hpp"
#include "vorn-py/src/values.hpp"
#include "vorn-structure/src/io.hpp"
#include "vorn-structure/src/model.hpp"

namespace vorn_py {

namespace {

using namespace bind;
using vorn_pack::config::PackConfig;
using vorn_structure::model::AtomRecord;
using vorn_structure::model::PackOutput;

// Converts between Python objects and the packing engine in both directions. pack_from_inp and
// pack_from_json obtain a PackConfig, from an input file through read_inp or from JSON text.
// pack_to_py then runs the packer and turns its PackOutput and summary into a dict of per-atom
// columns, bonds, box, a converged flag and a final_check sub-dict. pack_write_output takes such a
// result, fetching each key through get_attr_or_item, and rebuilds a PackOutput from it. It
// derives a non-convergence note from the same final_check keys that final_check_dict writes, then
// hands everything to the structure writer. Engine failures surface as RuntimeError carrying the
// engine's text.
PyErr runtime(const std::string& message) { return raise(PyExc_RuntimeError, message); }

// The whole input file as UTF-8 text, parsed.
PyResult<PackConfig> read_inp(const std::string& path) {
  // The file is read in one piece and checked for UTF-8 before parsing, so an invalid byte fails
  // as a read error and never reaches the inp parser; both read failures share the "pack inp read
  // error:" prefix.
  auto text = vorn_pack::file_text::read_all(path);
  if (!text.ok()) return runtime("pack inp read error: " + text.error().text());
  if (!vorn_support::unicode::is_valid_utf8(*text)) return runtime("pack inp read error: stream did not contain valid UTF-8");
  auto config = vorn_pack::inp::parse_packmol_inp(*text);
  if (!config.ok()) return runtime(config.error().to_string());
  return std::move(*config);
}

// These keys, except "f", are the ones not_converged_note reads back, so a dict from pack_to_py
// passed to pack_write_output reproduces the same figures. An absent minimum distance is written
// as None rather than left out, and not_converged_note treats None as absent.
PyResult<PyRef> final_check_dict(const vorn_pack::pack::PackSummary& s) {
  DictBuilder d = VORN_TRY(DictBuilder::create());
  VORN_TRY(d.set_value("tolerance", s.tolerance));
  VORN_TRY(d.set_value("close_pairs", s.check.close_pairs));
  if (s.check.min_distance) {
    VORN_TRY(d.set_value("min_distance", *s.check.min_distance));
  } else {
    VORN_TRY(d.set("min_distance", VORN_TRY(none())));
  }
  VORN_TRY(d.set_value("precision", s.precision));
  VORN_TRY(d.set_value("f", s.f));
  VORN_TRY(d.set_value("overlap", s.overlap));
  VORN_TRY(d.set_value("constraint", s.constraint));
  return d.finish();
}

// Gives the allocator's free pages back to the system. glibc keeps freed
// blocks of its heap mapped, and Python takes the memory of its objects from
// arenas of its own: without this the packer's freed working storage would
// stay resident beside the result built after it.
void release_free_heap() {
#if defined(__GLIBC__)
  // A padding argument of 0 leaves no free space kept at the top of the heap; on non-glibc builds
  // the function does nothing.
  malloc_trim(0);
#endif
}

// Packs and builds the pack result dictionary: the per-atom columns, bonds,
// chain ends and box, then whether the run converged and the final check.
// The atom records are released once their columns are taken, before the
// Python lists of numbers are made.
PyResult<PyRef> pack_to_py(const PackConfig& config) {
  // The engine's error text is raised unchanged as RuntimeError. On success, run holds the output,
  // whose atoms are released below, and the summary used for converged and final_check.
  auto run = vorn_pack::pack::run_with_summary(config, false);
  if (!run.ok()) return runtime(run.error().to_string());
  PackOutput& out = run->output;
  // n fixes every column length: coords gets 3*n floats (x, y, z per atom, in atom order) and each
  // other numeric column n entries, all reserved up front so the loop never reallocates.
  const std::size_t n = out.atoms.size();
  std::vector<float> coords;
  std::vector<std::int32_t> resid, mol_id;
  std::vector<float> charge;
  coords.reserve(3 * n);
  resid.reserve(n);
  mol_id.reserve(n);
  charge.reserve(n);
  for (const AtomRecord& a : out.atoms) {
    coords.insert(coords.end(), a.position.begin(), a.position.end());
    resid.push_back(a.resid);
    charge.push_back(a.charge);
    mol_id.push_back(a.mol_id);
  }
  const auto& atoms = out.atoms;
  // column builds one Python str list of n entries by calling get on atoms[i]. decltype(auto) lets
  // getters returning const std::string& pass a reference, while chain and record_kind return new
  // strings by value.
  auto column = [&](auto get) { return to_py_str_column(n, [&](std::size_t i) -> decltype(auto) { return get(atoms[i]); }); };
  PyRef name = VORN_TRY(column([](const AtomRecord& a) -> const std::string& { return a.name; }));
  PyRef element = VORN_TRY(column([](const AtomRecord& a) -> const std::string& { return a.element; }));
  PyRef resname = VORN_TRY(column([](const AtomRecord& a) -> const std::string& { return a.resname; }));
  PyRef chain = VORN_TRY(column([](const AtomRecord& a) { return vorn_structure::model::char_to_string(a.chain); }));
  PyRef segid = VORN_TRY(column([](const AtomRecord& a) -> const std::string& { return a.segid; }));
  PyRef record_kind = VORN_TRY(
      column([](const AtomRecord& a) { return std::string(vorn_structure::model::record_kind_text(a.record_kind)); }));
  // Swapping with an empty vector frees the atom storage itself, which clear() would keep as
  // capacity. This must come after every column read above, since they all read atoms.
  std::vector<AtomRecord>().swap(out.atoms);
  // Trimming right after the release, before the Python lists and array are made, returns the
  // packer's freed memory instead of leaving it resident beside them.
  release_free_heap();
  // coords is moved in with shape (n, 3): for 2 atoms the flat buffer of 6 floats becomes rows
  // (x0, y0, z0) and (x1, y1, z1).
  PyRef array = VORN_TRY(vector_to_array(std::move(coords), {static_cast<npy_intp>(n), 3},
                                         "failed to build coords array"));
  // Each bond becomes a 2-tuple of its two indices; PyList_SET_ITEM takes over the tuple's
  // reference, hence release().
  PyRef bond_list = VORN_TRY(checked(PyList_New(static_cast<Py_ssize_t>(out.bonds.size()))));
  for (std::size_t i = 0; i < out.bonds.size(); ++i) {
    PyRef a = VORN_TRY(to_py(out.bonds[i].first));
    PyRef b = VORN_TRY(to_py(out.bonds[i].second));
    PyRef t = VORN_TRY(make_tuple({&a, &b}));
    PyList_SET_ITEM(bond_list.get(), static_cast<Py_ssize_t>(i), t.release());
  }
  std::vector<float> box(out.box_lengths.begin(), out.box_lengths.end());

  DictBuilder d = VORN_TRY(DictBuilder::create());
  VORN_TRY(d.set("coords", std::move(array)));
  VORN_TRY(d.set("box", VORN_TRY(to_py_list(box))));
  VORN_TRY(d.set("name", std::move(name)));
  VORN_TRY(d.set("element", std::move(element)));
  VORN_TRY(d.set("resname", std::move(resname)));
  VORN_TRY(d.set("resid", VORN_TRY(to_py_list(resid))));
  VORN_TRY(d.set("chain", std::move(chain)));
  VORN_TRY(d.set("segid", std::move(segid)));
  VORN_TRY(d.set("charge", VORN_TRY(to_py_list(charge))));
  VORN_TRY(d.set("mol_id", VORN_TRY(to_py_list(mol_id))));
  VORN_TRY(d.set("bonds", std::move(bond_list)));
  VORN_TRY(d.set("record_kind", std::move(record_kind)));
  VORN_TRY(d.set("ter_after", VORN_TRY(to_py_list(out.ter_after))));
  VORN_TRY(d.set_value("converged", run->summary.converged));
  VORN_TRY(d.set("final_check", VORN_TRY(final_check_dict(run->summary))));
  return d.finish();
}

struct PackFromInp {
  static constexpr const char* name = "pack_from_inp";
  static constexpr const char* signature = "(path)";
  static const auto& params() {
    static const Params p{Required<std::string>{"path"}};
    return p;
  }
  static PyResult<PyRef> call(std::string& path) {
    const PackConfig config = VORN_TRY(read_inp(path));
    return pack_to_py(config);
  }
};
VORN_PY_REGISTER_FUNCTION(PackFromInp)

struct PackFromJson {
  static constexpr const char* name = "pack_from_json";
  static constexpr const char* signature = "(json)";
  static const auto& params() {
    static const Params p{Required<std::string>{"json"}};
    return p;
  }
  // A parse failure raises with the "pack config parse error:" prefix before anything is packed.
  static PyResult<PyRef> call(std::string& json) {
    auto config = vorn_pack::config::pack_config_from_json(json);
    if (!config.ok()) return runtime("pack config parse error: " + config.error().to_string());
    return pack_to_py(*config);
  }
};
VORN_PY_REGISTER_FUNCTION(PackFromJson)

struct PackConfigFromInp {
  static constexpr const char* name = "pack_config_from_inp";
  static constexpr const char* signature = "(path)";
  static const auto& params() {
    static const Params p{Required<std::string>{"path"}};
    return p;
  }
  // The file is read and parsed exactly as in pack_from_inp, but nothing is packed; the config's
  // to_json text is handed to json_string_to_py.
  static PyResult<PyRef> call(std::string& path) {
    const PackConfig config = VORN_TRY(read_inp(path));
    return json_string_to_py(vorn_pack::config::to_json(config));
  }
};
VORN_PY_REGISTER_FUNCTION(PackConfigFromInp)

// ------------------------------------------------------- pack_write_output

bool is_str(PyObject* o) { return PyUnicode_Check(o) != 0; }

// Rows of "coords": a float32 (N, 3) array read through its strides, or a
// sequence of rows of three numbers.
PyResult<std::vector<std::array<float, 3>>> read_coords(PyObject* obj) {
  std::vector<std::array<float, 3>> rows;
  // Only a 2-D float32 array takes this path. Each value is copied with memcpy from base +
  // i*strides[0] + k*strides[1], so sliced or non-contiguous views read correctly. Any other dtype
  // or rank falls through to the sequence conversion.
  if (PyArray_Check(obj)) {
    auto* arr = reinterpret_cast<PyArrayObject*>(obj);
    if (PyArray_TYPE(arr) == NPY_FLOAT32 && PyArray_NDIM(arr) == 2) {
      const npy_intp* dims = PyArray_DIMS(arr);
      if (dims[1] != 3) return runtime("coords must be (N, 3) array");
      const npy_intp* strides = PyArray_STRIDES(arr);
      const char* base = static_cast<const char*>(PyArray_DATA(arr));
      rows.resize(static_cast<std::size_t>(dims[0]));
      for (npy_intp i = 0; i < dims[0]; ++i)
        for (npy_intp k = 0; k < 3; ++k) {
          float v;
          std::memcpy(&v, base + i * strides[0] + k * strides[1], sizeof v);
          rows[static_cast<std::size_t>(i)][static_cast<std::size_t>(k)] = v;
        }
      return rows;
    }
  }
  // A str skips the sequence attempt; a failed conversion clears its Python error so the uniform
  // message below is raised instead.
  if (!is_str(obj)) {
    std::vector<std::vector<float>> seq;
    if (FromPy<std::vector<std::vector<float>>>::convert(obj, seq)) {
      rows.reserve(seq.size());
      for (const auto& r : seq) {
        // Any row whose length is not 3 raises; for example, [1.0, 2.0] fails.
        if (r.size() != 3) return runtime("coords rows must have 3 values");
        rows.push_back({r[0], r[1], r[2]});
      }
      return rows;
    }
    PyErr_Clear();
  }
  return runtime("coords must be a numpy array or list of 3-float rows");
}

template <class T>
PyResult<T> read_required(PyObject* result, const char* key) {
  PyRef v = VORN_TRY(get_attr_or_item(result, key));
  return from_py<T>(v.get());
}

template <class T>
PyResult<std::optional<T>> read_optional(PyObject* result, const char* key) {
  // Absence yields an empty optional rather than an error; a present value must still convert to
  // T.
  auto v = get_attr_or_item_opt(result, key);
  if (!v) return std::optional<T>{};
  T value = VORN_TRY(from_py<T>(v->get()));
  return std::optional<T>(std::move(value));
}

// Bonds as 2-tuples, else as 2-item sequences; anything else is dropped.
PyResult<std::vector<vorn_structure::model::Bond>> read_bonds(PyObject* obj) {
  std::vector<vorn_structure::model::Bond> out;
  std::vector<std::tuple<std::uint64_t, std::uint64_t>> pairs;
  // The tuple form is tried first, and its error is cleared so the second conversion starts with
  // no exception set.
  if (FromPy<std::vector<std::tuple<std::uint64_t, std::uint64_t>>>::convert(obj, pairs)) {
    for (const auto& [a, b] : pairs) out.emplace_back(a, b);
    return out;
  }
  PyErr_Clear();
  std::vector<std::vector<std::uint64_t>> seqs;
  if (FromPy<std::vector<std::vector<std::uint64_t>>>::convert(obj, seqs)) {
    for (const auto& s : seqs) {
      // One wrong-length entry, as in [[0, 1], [2]], raises; if both conversions fail, the bonds
      // come back empty instead.
      if (s.size() != 2) return runtime("bond entries must have 2 indices");
      out.emplace_back(s[0], s[1]);
    }
    return out;
  }
  PyErr_Clear();
  return out;
}

// The note of a pack result that says it did not converge ("converged"
// false), with the figures of its "final_check" where it has them; empty
// for a converged result or one that does not say.
PyResult<std::string> not_converged_note(PyObject* result) {
  // A value that is there and not None.
  auto given = [](PyObject* o, const char* key) -> std::optional<PyRef> {
    auto v = get_attr_or_item_opt(o, key);
    if (v && v->get() == Py_None) return std::nullopt;
    return v;
  };
  const auto converged = given(result, "converged");
  // from_py<bool> runs only when converged is given; true, or no value, gives an empty note.
  if (!converged || VORN_TRY(from_py<bool>(converged->get()))) return std::string();
  const auto check = given(result, "final_check");
  if (!check) return std::string("packing not converged");
  // Figures missing from final_check keep PackSummary's default values; only the ones given are
  // overwritten before the engine formats the note.
  vorn_pack::pack::PackSummary s;
  const std::pair<const char*, float*> figures[] = {{"precision", &s.precision},
                                                    {"overlap", &s.overlap},
                                                    {"constraint", &s.constraint},
                                                    {"tolerance", &s.tolerance}};
  for (const auto& [key, to] : figures)
    if (const auto v = given(check->get(), key)) *to = VORN_TRY(from_py<float>(v->get()));
  if (const auto v = given(check->get(), "close_pairs"))
    s.check.close_pairs = VORN_TRY(from_py<std::uint64_t>(v->get()));
  if (const auto v = given(check->get(), "min_distance")) s.check.min_distance = VORN_TRY(from_py<float>(v->get()));
  return vorn_pack::pack::not_converged_note(s);
}

struct PackWriteOutput {
  static constexpr const char* name = "pack_write_output";
  static constexpr const char* signature =
      "(result, format, path, scale, add_box_sides, box_sides_fix, write_conect, hexadecimal_indices)";
  static const auto& params() {
    static const Params p{Required<AnyObject>{"result"},   Required<std::string>{"format"},
                          Required<std::string>{"path"},   Required<float>{"scale"},
                          Required<bool>{"add_box_sides"}, Required<float>{"box_sides_fix"},
                          Required<bool>{"write_conect"},  Required<bool>{"hexadecimal_indices"}};
    return p;
  }

  static PyResult<PyRef> call(AnyObject& result, std::string& format, std::string& path, float scale,
                              bool add_box_sides, float box_sides_fix, bool write_conect, bool hexadecimal_indices) {
    // Coordinates come first because their row count n is the length every other column is checked
    // against.
    PyObject* r = result.obj;
    PyRef coords_obj = VORN_TRY(get_attr_or_item(r, "coords"));
    const std::vector<std::array<float, 3>> coords = VORN_TRY(read_coords(coords_obj.get()));
    const std::size_t n = coords.size();
    auto names = VORN_TRY(read_required<std::vector<std::string>>(r, "name"));
    auto elements = VORN_TRY(read_required<std::vector<std::string>>(r, "element"));
    auto resnames = VORN_TRY(read_required<std::vector<std::string>>(r, "resname"));
    auto resids = VORN_TRY(read_required<std::vector<std::int32_t>>(r, "resid"));
    auto chains = VORN_TRY(read_required<std::vector<std::string>>(r, "chain"));
    // For example, 3 coords rows with 2 names raises before any atom is built.
    if (names.size() != n || elements.size() != n || resnames.size() != n || resids.size() != n ||
        chains.size() != n)
      return runtime("pack result arrays must have matching length");
    auto segids = VORN_TRY(read_optional<std::vector<std::string>>(r, "segid"));
    // segid and record_kind may be empty lists, meaning not given. charge and mol_id, when
    // present, must match n exactly, so with n = 3 an empty charge list raises.
    if (segids && !segids->empty() && segids->size() != n) return runtime("segid length mismatch");
    auto charges = VORN_TRY(read_optional<std::vector<float>>(r, "charge"));
    if (charges && charges->size() != n) return runtime("charge length mismatch");
    auto mol_ids = VORN_TRY(read_optional<std::vector<std::int32_t>>(r, "mol_id"));
    if (mol_ids && mol_ids->size() != n) return runtime("mol_id length mismatch");
    auto kinds = VORN_TRY(read_optional<std::vector<std::string>>(r, "record_kind"));
    if (kinds && !kinds->empty() && kinds->size() != n) return runtime("record_kind length mismatch");

    PackOutput out;
    // Strings are moved out of the column vectors, which are not used after this loop.
    out.atoms.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      AtomRecord& a = out.atoms[i];
      a.name = std::move(names[i]);
      a.element = std::move(elements[i]);
      a.resname = std::move(resnames[i]);
      a.segid = segids && !segids->empty() ? std::move((*segids)[i]) : std::string();
      // An empty chain text becomes 'A'; otherwise only the first code point is kept, so "BX"
      // gives 'B'.
      a.chain = chains[i].empty() ? U'A' : vorn_support::unicode::to_u32(chains[i]).front();
      a.resid = resids[i];
      a.charge = charges ? (*charges)[i] : 0.0f;
      a.position = coords[i];
      // Without a mol_id column every atom gets molecule 1; without a charge column, 0.0.
      a.mol_id = mol_ids ? (*mol_ids)[i] : 1;
      bool het = false;
      if (kinds && !kinds->empty()) {
        // Only a case-insensitive "HET" prefix, such as "HETATM" or "hetatm", marks Hetatm;
        // "ATOM", "HE" and "" give Atom.
        const std::string& k = (*kinds)[i];
        het = k.size() >= 3 && (k[0] == 'H' || k[0] == 'h') && (k[1] == 'E' || k[1] == 'e') &&
              (k[2] == 'T' || k[2] == 't');
      }
      a.record_kind = het ? vorn_structure::model::RecordKind::Hetatm : vorn_structure::model::RecordKind::Atom;
    }
    // Missing bonds, ter_after or box leave out's default-constructed values in place.
    if (auto bonds_obj = get_attr_or_item_opt(r, "bonds")) out.bonds = VORN_TRY(read_bonds(bonds_obj->get()));
    if (auto ter = VORN_TRY(read_optional<std::vector<std::uint64_t>>(r, "ter_after"))) out.ter_after = std::move(*ter);
    if (auto box_obj = get_attr_or_item_opt(r, "box")) out.box_lengths = VORN_TRY(extract_box(box_obj->get()));
    out.note = VORN_TRY(not_converged_note(r));

    // write_output may write a different path or format than requested; written reports what was
    // actually written.
    vorn_structure::model::OutputSpec spec{path, format, scale};
    auto written = vorn_structure::io::write_output(out, spec, add_box_sides, write_conect, hexadecimal_indices,
                                                    box_sides_fix);
    if (!written.ok()) return runtime(written.error().to_string());
    if (written->fallback_applied) {
      // The file is not the one asked for: say so (an error when warnings are errors).
      const std::string message = vorn_structure::io::fallback_warning(path, *written);
      // A nonzero return means the warning became an exception, as under an "error" warnings
      // filter; that exception is already set and the call fails with it.
      if (PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 1) != 0) return bind::pending();
    }
    // The returned path and format differ from the arguments when fallback_applied is true.
    DictBuilder d = VORN_TRY(DictBuilder::create());
    VORN_TRY(d.set_value("path", written->path));
    VORN_TRY(d.set_value("format", written->format));
    VORN_TRY(d.set_value("fallback_applied", written->fallback_applied));
    return d.finish();
  }
};
VORN_PY_REGISTER_FUNCTION(PackWriteOutput)

}  // namespace

}  // namespace vorn_py
