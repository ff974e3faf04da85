// PySystem and PySelection: molecular systems from topology files or Python
// columns, and compiled atom selections.
#include <string>
#include <vector>

#include "vorn-py/src/binding/registry.hpp"
#include "vorn-py/src/core_classes.hpp"
#include "vorn-py/src/values.hpp"
#include "zodi-io/src/gro.hpp"
#include "zodi-io/src/pdb.hpp"

namespace vorn_py {

using namespace bind;
using zodi_core::System;

namespace {

// Turns a reader's result into a Python system object, or the reader's error into a Python
// exception.
PyResult<PyRef> wrap_system(zodi_core::ZResult<System> r) {
  if (!r) return to_py_err(std::move(r.error()));
  return wrap<PySystemClass>(SystemObject(std::move(*r)));
}

}  // namespace

PyResult<PyRef> system_from_pdb(const std::string& path) {
  return wrap_system(zodi_io::pdb::PdbReader{path}.read_system());
}
PyResult<PyRef> system_from_pdb_permissive(const std::string& path) {
  return wrap_system(zodi_io::pdb::PdbReader{path}.read_system_permissive());
}
PyResult<PyRef> system_from_gro(const std::string& path) {
  return wrap_system(zodi_io::gro::GroReader{path}.read_system());
}

// Copies a float32 or float64 array of shape (n_atoms, 3) or (n_atoms, 4) into Position4 rows,
// narrowing float64 to float. A missing fourth column is filled with 1.0.
PyResult<std::vector<zodi_core::system::Position4>> extract_positions0_rows(PyObject* array, size_t n_atoms) {
  if (!PyArray_Check(array))
    return raise(PyExc_RuntimeError, "positions0 must be a numpy array with shape (atoms, 3) or (atoms, 4)");
  auto* a = reinterpret_cast<PyArrayObject*>(array);
  const int type = PyArray_TYPE(a);
  const bool f32 = type == NPY_FLOAT32, f64 = type == NPY_FLOAT64;
  if (!f32 && !f64)
    return raise(PyExc_RuntimeError, "positions0 must be a numpy array with shape (atoms, 3) or (atoms, 4)");
  if (PyArray_NDIM(a) != 2) return raise(PyExc_RuntimeError, "positions0 must have shape (atoms, 3) or (atoms, 4)");
  const npy_intp rows = PyArray_DIM(a, 0), cols = PyArray_DIM(a, 1);
  // For a 10-atom system, a (10, 4) array passes, while a (10, 5) or (9, 3) array is refused.
  if (static_cast<size_t>(rows) != n_atoms || (cols != 3 && cols != 4))
    return raise(PyExc_RuntimeError, "positions0 must match atom count and have 3 or 4 columns");
  const char* base = static_cast<const char*>(PyArray_DATA(a));
  // Each element is found from the byte strides, so strided or transposed arrays are read in
  // place. memcpy avoids misaligned typed loads.
  const npy_intp s0 = PyArray_STRIDE(a, 0), s1 = PyArray_STRIDE(a, 1);
  auto load = [&](npy_intp i, npy_intp j) -> float {
    const char* p = base + i * s0 + j * s1;
    if (f32) {
      float v;
      std::memcpy(&v, p, sizeof v);
      return v;
    }
    double v;
    std::memcpy(&v, p, sizeof v);
    return static_cast<float>(v);
  };
  std::vector<zodi_core::system::Position4> out;
  out.reserve(n_atoms);
  for (npy_intp i = 0; i < rows; ++i)
    out.push_back({load(i, 0), load(i, 1), load(i, 2), cols == 4 ? load(i, 3) : 1.0f});
  return out;
}

namespace core_members {

struct SysFromPdb {
  static constexpr MemberKind kind = MemberKind::Static;
  static constexpr const char* name = "from_pdb";
  static constexpr const char* signature = "(path)";
  static const auto& params() {
    static const Params p{Required<std::string>{"path"}};
    return p;
  }
  static PyResult<PyRef> call(std::string& path) { return system_from_pdb(path); }
};

struct SysFromPdbPermissive {
  static constexpr MemberKind kind = MemberKind::Static;
  static constexpr const char* name = "from_pdb_permissive";
  static constexpr const char* signature = "(path)";
  static const auto& params() {
    static const Params p{Required<std::string>{"path"}};
    return p;
  }
  static PyResult<PyRef> call(std::string& path) { return system_from_pdb_permissive(path); }
};

struct SysFromPdbqt {
  static constexpr MemberKind kind = MemberKind::Static;
  static constexpr const char* name = "from_pdbqt";
  static constexpr const char* signature = "(path)";
  static const auto& params() {
    static const Params p{Required<std::string>{"path"}};
    return p;
  }
  static PyResult<PyRef> call(std::string& path) { return wrap_system(zodi_io::pdb::PdbqtReader{path}.read_system()); }
};

struct SysFromGro {
  static constexpr MemberKind kind = MemberKind::Static;
  static constexpr const char* name = "from_gro";
  static constexpr const char* signature = "(path)";
  static const auto& params() {
    static const Params p{Required<std::string>{"path"}};
    return p;
  }
  static PyResult<PyRef> call(std::string& path) { return system_from_gro(path); }
};

namespace {

// An optional column: absent (nullopt), or its conversion (errors raised).
template <class T>
PyResult<std::optional<std::vector<T>>> optional_column(PyObject* table, const char* key) {
  std::optional<PyRef> v = get_attr_or_item_opt(table, key);
  if (!v) return std::optional<std::vector<T>>();
  std::vector<T> out = VORN_TRY(from_py<std::vector<T>>(v->get()));
  return std::optional<std::vector<T>>(std::move(out));
}

// The chain_id column: strings, else unsigned, else signed integers as text.
PyResult<std::optional<std::vector<std::string>>> chain_id_column(PyObject* table) {
  std::optional<PyRef> v = get_attr_or_item_opt(table, "chain_id");
  if (!v) return std::optional<std::vector<std::string>>();
  std::vector<std::string> texts;
  // Each failed attempt leaves a Python error set, which is cleared before the next try. Unsigned
  // is tried before signed, so only negatives reach the int32 pass. Integers 1 and 2 become "1"
  // and "2".
  if (FromPy<std::vector<std::string>>::convert(v->get(), texts)) return std::optional(std::move(texts));
  PyErr_Clear();
  std::vector<uint32_t> u;
  if (FromPy<std::vector<uint32_t>>::convert(v->get(), u)) {
    for (uint32_t x : u) texts.push_back(std::to_string(x));
    return std::optional(std::move(texts));
  }
  PyErr_Clear();
  std::vector<int32_t> s;
  if (FromPy<std::vector<int32_t>>::convert(v->get(), s)) {
    for (int32_t x : s) texts.push_back(std::to_string(x));
    return std::optional(std::move(texts));
  }
  PyErr_Clear();
  return raise(PyExc_RuntimeError, "atom_table.chain_id must be strings or integers");
}

}  // namespace

struct SysFromArrays {
  static constexpr MemberKind kind = MemberKind::Static;
  static constexpr const char* name = "from_arrays";
  static constexpr const char* signature = "(atom_table, positions0=None)";
  static const auto& params() {
    static const Params p{Required<AnyObject>{"atom_table"}, DefaultNone<AnyObject>{"positions0"}};
    return p;
  }
  static PyResult<PyRef> call(AnyObject& table, std::optional<AnyObject>& positions0) {
    // name is the only required column, and its length n fixes the length of every other column.
    PyRef names_obj = VORN_TRY(get_attr_or_item(table.obj, "name"));
    std::vector<std::string> names = VORN_TRY(from_py<std::vector<std::string>>(names_obj.get()));
    const size_t n = names.size();
    auto resname = VORN_TRY(optional_column<std::string>(table.obj, "resname"));
    auto resid = VORN_TRY(optional_column<int32_t>(table.obj, "resid"));
    auto mass = VORN_TRY(optional_column<float>(table.obj, "mass"));
    auto element = VORN_TRY(optional_column<std::string>(table.obj, "element"));
    std::optional<std::vector<std::string>> chain;
    // A chain key takes precedence; chain_id is read only when chain is absent.
    if (get_attr_or_item_opt(table.obj, "chain")) {
      chain = VORN_TRY(optional_column<std::string>(table.obj, "chain"));
    } else {
      chain = VORN_TRY(chain_id_column(table.obj));
    }
    // Absent columns get defaults: empty strings, resid 0 and mass 1.0.
    if (!resname) resname.emplace(n);
    if (!resid) resid.emplace(n, 0);
    if (!mass) mass.emplace(n, 1.0f);
    if (!element) element.emplace(n);
    if (!chain) chain.emplace(n);
    // The length check runs after the defaults are filled in, so only columns that were supplied
    // can fail it.
    if (resname->size() != n || resid->size() != n || mass->size() != n || element->size() != n ||
        chain->size() != n)
      return raise(PyExc_RuntimeError, "atom_table fields must all have the same length");

    // All string columns are interned upper-cased into one shared interner, so "ca" and "CA" are
    // stored as the same text.
    zodi_core::StringInterner interner;
    zodi_core::AtomTable atoms;
    atoms.name_id.reserve(n);
    for (const auto& s : names) atoms.name_id.push_back(interner.intern_upper(s));
    for (const auto& s : *resname) atoms.resname_id.push_back(interner.intern_upper(s));
    for (const auto& s : *chain) atoms.chain_id.push_back(interner.intern_upper(s));
    for (const auto& s : *element) atoms.element_id.push_back(interner.intern_upper(s));
    atoms.resid = std::move(*resid);
    atoms.mass = std::move(*mass);

    std::optional<std::vector<zodi_core::system::Position4>> p0;
    // positions0 must have exactly n rows, where n is the length of the name column.
    if (positions0) p0 = VORN_TRY(extract_positions0_rows(positions0->obj, n));
    return wrap<PySystemClass>(SystemObject(System::with_atoms(std::move(atoms), std::move(interner), std::move(p0))));
  }
};

struct SysSelect {
  static constexpr const char* name = "select";
  static constexpr const char* signature = "($self, expr)";
  static const auto& params() {
    static const Params p{Required<std::string>{"expr"}};
    return p;
  }
  static PyResult<PyRef> call(SystemObject& self, std::string& expr) {
    // select asks for exclusive access to the system, and an error from that request is returned
    // as is. The other members here ask only for shared access.
    auto sys = VORN_TRY(self.system->exclusive());
    auto sel = sys->select(expr);
    if (!sel) return to_py_err(std::move(sel.error()));
    return wrap<PySelectionClass>(SelectionObject{std::move(*sel)});
  }
};

struct SysSelectIndices {
  static constexpr const char* name = "select_indices";
  static constexpr const char* signature = "($self, indices)";
  static const auto& params() {
    static const Params p{Required<std::vector<uint32_t>>{"indices"}};
    return p;
  }
  // Builds the selection straight from the given indices, without reading the system. Its
  // expression text is "__indices__".
  static PyResult<PyRef> call(SystemObject&, std::vector<uint32_t>& indices) {
    zodi_core::Selection sel;
    sel.expr = "__indices__";
    sel.indices = std::make_shared<const std::vector<uint32_t>>(std::move(indices));
    return wrap<PySelectionClass>(SelectionObject{std::move(sel)});
  }
};

struct SysNAtoms {
  static constexpr const char* name = "n_atoms";
  static constexpr const char* signature = "($self)";
  static const auto& params() {
    static const Params<> p{};
    return p;
  }
  static PyResult<PyRef> call(SystemObject& self) {
    auto sys = VORN_TRY(self.system->share());
    return to_py(sys->n_atoms());
  }
};

struct SysAtomTable {
  static constexpr const char* name = "atom_table";
  static constexpr const char* signature = "($self)";
  static const auto& params() {
    static const Params<> p{};
    return p;
  }
  static PyResult<PyRef> call(SystemObject& self) {
    auto sys = VORN_TRY(self.system->share());
    const auto& a = sys->atoms;
    const size_t n = a.size();
    // Each string column is a list of n entries. An id list shorter than the atom table yields
    // empty strings for the atoms it lacks.
    auto strings = [&](const std::vector<uint32_t>& ids) -> PyResult<PyRef> {
      PyRef list = VORN_TRY(checked(PyList_New(static_cast<Py_ssize_t>(n))));
      for (size_t i = 0; i < n; ++i) {
        PyRef s = VORN_TRY(to_py(i < ids.size() ? sys->str(ids[i]) : std::string_view()));
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), s.release());
      }
      return list;
    };
    DictBuilder d = VORN_TRY(DictBuilder::create());
    VORN_TRY(d.set("name", VORN_TRY(strings(a.name_id))));
    VORN_TRY(d.set("resname", VORN_TRY(strings(a.resname_id))));
    VORN_TRY(d.set("resid", VORN_TRY(to_py_list(a.resid))));
    VORN_TRY(d.set("chain", VORN_TRY(strings(a.chain_id))));
    // chain holds the chain texts, while chain_id holds the interned ids as integers.
    VORN_TRY(d.set("chain_id", VORN_TRY(to_py_list(a.chain_id))));
    VORN_TRY(d.set("element", VORN_TRY(strings(a.element_id))));
    VORN_TRY(d.set("mass", VORN_TRY(to_py_list(a.mass))));
    return d.finish();
  }
};

struct SysPositions0 {
  static constexpr const char* name = "positions0";
  static constexpr const char* signature = "($self)";
  static const auto& params() {
    static const Params<> p{};
    return p;
  }
  static PyResult<PyRef> call(SystemObject& self) {
    auto sys = VORN_TRY(self.system->share());
    // Returns None when the system carries no initial positions.
    if (!sys->positions0) return none();
    const auto& rows = *sys->positions0;
    std::vector<float> xyz;
    xyz.reserve(rows.size() * 3);
    // Only x, y and z are returned, as an (n, 3) float array; the fourth component of each row is
    // dropped.
    for (const auto& r : rows) xyz.insert(xyz.end(), {r[0], r[1], r[2]});
    return vector_to_array(std::move(xyz), {static_cast<npy_intp>(rows.size()), 3});
  }
};

struct SelIndices {
  static constexpr MemberKind kind = MemberKind::Property;
  static constexpr const char* name = "indices";
  static PyResult<PyRef> get(SelectionObject& self) {
    // An absent index list is returned as an empty list.
    static const std::vector<uint32_t> empty;
    return to_py_list(self.selection.indices ? *self.selection.indices : empty);
  }
};

}  // namespace core_members

VORN_PY_REGISTER_CLASS(PySystemClass)
VORN_PY_REGISTER_CLASS(PySelectionClass)

}  // namespace vorn_py
