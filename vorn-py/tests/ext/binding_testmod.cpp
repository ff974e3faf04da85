// _vorn_binding_test: a test-only extension module that exercises the binding
// layer (argument binder, conversions, classes, arrays, error paths) with
// small sample classes and functions. Built in the build tree only.
#include <stdexcept>
#include <string>
#include <vector>

#include "vorn-py/src/binding/define.hpp"
#include "json/src/value.hpp"
#include "vorn-py/src/values.hpp"

namespace {

using namespace vorn_py::bind;

// The value a PySample object holds; `create` fills it in the constructor's order (count, scale,
// label, flag).
struct Sample {
  uint64_t count = 0;
  double scale = 1.0;
  std::optional<std::string> label;
  bool flag = false;
};

// Method of PySample: `prefix` is repeated `repeat` times, then ":count:label:flag" is added, with
// "-" for no label and T or F for the flag. Example: prefix "ab", repeat 2, count 3, no label,
// flag false gives "abab:3:-:F"; repeat 0 gives ":3:-:F".
struct Describe {
  static constexpr const char* name = "describe";
  static constexpr const char* signature = "($self, prefix, repeat=1)";
  static const auto& params() {
    static const Params p{Required<std::string>{"prefix"}, Default<uint32_t>{"repeat", 1}};
    return p;
  }
  static PyResult<PyRef> call(Sample& s, std::string& prefix, uint32_t repeat) {
    std::string out;
    for (uint32_t i = 0; i < repeat; ++i) out += prefix;
    out += ":" + std::to_string(s.count) + ":" + (s.label ? *s.label : "-") + ":" + (s.flag ? "T" : "F");
    return to_py(out);
  }
};

// The receiver as Ref (its Python object) and an argument of the same class.
struct Same {
  // Compares the two Python objects by identity, so two distinct PySample objects with equal
  // fields give False.
  static constexpr const char* name = "same";
  static constexpr const char* signature = "($self, other)";
  static const auto& params();
  // `params` and `call` are only declared here, because they need PySampleClass complete; they are
  // defined after it.
  static PyResult<PyRef> call(Ref<struct PySampleClass>& self, Ref<PySampleClass>& other);
};

// Static factory: wraps a Sample with scale 1.0, no label and flag false. It does not go through
// `create`, so the scale check is not run.
struct Make {
  static constexpr const char* name = "make";
  static constexpr MemberKind kind = MemberKind::Static;
  static constexpr const char* signature = "(count)";
  static const auto& params() {
    static const Params p{Required<uint64_t>{"count"}};
    return p;
  }
  static PyResult<PyRef> call(uint64_t count);
};

// Property with only a getter, which returns the Sample's count as an int.
struct CountProperty {
  static constexpr const char* name = "count";
  static constexpr MemberKind kind = MemberKind::Property;
  static PyResult<PyRef> get(Sample& s) { return to_py(s.count); }
};

// Ties Sample to the Python class PySample: `params` binds the constructor arguments and `create`
// builds the value, and `members` lists its methods and property.
struct PySampleClass {
  using Value = Sample;
  static constexpr const char* name = "PySample";
  static constexpr const char* signature = "(count, scale=1.0, label=None, flag=False)";
  static const auto& params() {
    static const Params p{Required<uint64_t>{"count"}, Default<double>{"scale", 1.0},
                          DefaultNone<std::string>{"label"}, Default<bool>{"flag", false}};
    return p;
  }
  // Only a negative scale is refused; -0.0 and NaN fail the `< 0` test and are accepted.
  static PyResult<Sample> create(uint64_t count, double scale, std::optional<std::string>& label, bool flag) {
    if (scale < 0) return raise(PyExc_RuntimeError, "scale must be >= 0");
    return Sample{count, scale, label, flag};
  }
  using members = Members<Describe, Make, CountProperty, Same>;
};

// Here PySampleClass is complete, so Ref<PySampleClass> can be used as a parameter type.
const auto& Same::params() {
  static const Params p{Required<Ref<PySampleClass>>{"other"}};
  return p;
}
PyResult<PyRef> Same::call(Ref<PySampleClass>& self, Ref<PySampleClass>& other) {
  return to_py(self.object() == other.object());
}

// Defined after PySampleClass because `wrap` needs the complete class.
PyResult<PyRef> Make::call(uint64_t count) { return wrap<PySampleClass>(Sample{count, 1.0, std::nullopt, false}); }

// A class without constructor whose objects belong to their creating thread.
struct Bound {
  // The only state of a PyBound object, returned unchanged by `ping`.
  std::string tag;
};
struct Ping {
  static constexpr const char* name = "ping";
  static constexpr const char* signature = "($self)";
  static const auto& params() {
    static const Params<> p{};
    return p;
  }
  static PyResult<PyRef> call(Bound& b) { return to_py(b.tag); }
};
// Static factory; PyBoundClass has no params or create, so objects come only from here.
struct Open {
  static constexpr const char* name = "open";
  static constexpr MemberKind kind = MemberKind::Static;
  static constexpr const char* signature = "(tag)";
  static const auto& params() {
    static const Params p{Required<std::string>{"tag"}};
    return p;
  }
  static PyResult<PyRef> call(std::string& tag);
};
struct PyBoundClass {
  using Value = Bound;
  static constexpr const char* name = "PyBound";
  // Marks PyBound objects as tied to their creating thread, as the comment on Bound says.
  static constexpr bool thread_bound = true;
  using members = Members<Ping, Open>;
};
PyResult<PyRef> Open::call(std::string& tag) { return wrap<PyBoundClass>(Bound{tag}); }

// ---- functions ----------------------------------------------------------------

struct Three {
  static constexpr const char* name = "three";
  static constexpr const char* signature = "(a, b, c)";
  static const auto& params() {
    static const Params p{Required<int64_t>{"a"}, Required<int64_t>{"b"}, Required<int64_t>{"c"}};
    return p;
  }
  // Returns the sum of the three integers, for example three(1, 2, 3) gives 6.
  static PyResult<PyRef> call(int64_t a, int64_t b, int64_t c) { return to_py(a + b + c); }
};

// One parameter per converter; returns what it got.
struct Kinds {
  static constexpr const char* name = "kinds";
  static constexpr const char* signature =
      "(u64=None, u32=None, i32=None, i64=None, flag=None, f32=None, text=None, items=None, point=None, sample=None)";
  static const auto& params() {
    static const Params p{DefaultNone<uint64_t>{"u64"},          DefaultNone<uint32_t>{"u32"},
                          DefaultNone<int32_t>{"i32"},           DefaultNone<int64_t>{"i64"},
                          DefaultNone<bool>{"flag"},             DefaultNone<float>{"f32"},
                          DefaultNone<std::string>{"text"},      DefaultNone<std::vector<int64_t>>{"items"},
                          DefaultNone<std::array<double, 3>>{"point"}, DefaultNone<Ref<PySampleClass>>{"sample"}};
    return p;
  }
  // An absent optional becomes None; a present one goes through the to_py overload for its type.
  template <class T>
  static PyResult<PyRef> one(const std::optional<T>& v) {
    if (!v) return none();
    return to_py(*v);
  }
  static PyResult<PyRef> call(std::optional<uint64_t>& u64, std::optional<uint32_t>& u32,
                              std::optional<int32_t>& i32, std::optional<int64_t>& i64, std::optional<bool>& flag,
                              std::optional<float>& f32, std::optional<std::string>& text,
                              std::optional<std::vector<int64_t>>& items, std::optional<std::array<double, 3>>& point,
                              std::optional<Ref<PySampleClass>>& sample) {
    // Each VORN_TRY returns the first conversion failure at once, and the later entries are not
    // built.
    PyRef a = VORN_TRY(one(u64)), b = VORN_TRY(one(u32)), c = VORN_TRY(one(i32)), d = VORN_TRY(one(i64)),
          e = VORN_TRY(one(flag)), f = VORN_TRY(one(f32)), g = VORN_TRY(one(text));
    // The list, the array and the sample reference need converters of their own, so they are
    // handled apart from `one`.
    PyRef h = items ? VORN_TRY(to_py_list(*items)) : VORN_TRY(none());
    PyRef i = point ? VORN_TRY(to_py_list(std::vector<double>(point->begin(), point->end()))) : VORN_TRY(none());
    // A sample passed in comes back as its count, not as the object.
    PyRef j = sample ? VORN_TRY(to_py((*sample)->count)) : VORN_TRY(none());
    // The ten entries follow the parameter order, from u64 to sample.
    return make_tuple({&a, &b, &c, &d, &e, &f, &g, &h, &i, &j});
  }
};

// An explicit None where the default is a value is converted like any value.
struct Defaults {
  static constexpr const char* name = "defaults";
  static constexpr const char* signature = "(device=\"auto\", chunk_frames=None)";
  static const auto& params() {
    static const Params p{Default<std::string>{"device", "auto"}, DefaultNone<uint64_t>{"chunk_frames"}};
    return p;
  }
  // Returns (device, chunk_frames or None).
  static PyResult<PyRef> call(std::string& device, std::optional<uint64_t>& chunk) {
    PyRef a = VORN_TRY(to_py(device));
    PyRef b = chunk ? VORN_TRY(to_py(*chunk)) : VORN_TRY(none());
    return make_tuple({&a, &b});
  }
};

// Writes 0, 1, 2, ... into a writable 1-D float32 array.
struct Fill {
  static constexpr const char* name = "fill";
  static constexpr const char* signature = "(out)";
  static const auto& params() {
    static const Params p{Required<ArrayViewMut<float, 1>>{"out"}};
    return p;
  }
  static PyResult<PyRef> call(ArrayViewMut<float, 1>& out) {
    // Element i is stored at i * stride(0), so strided views are filled in place. The return value
    // is the element count; an empty array gives 0 and writes nothing.
    for (npy_intp i = 0; i < out.dim(0); ++i) out.store(i * out.stride(0), static_cast<float>(i));
    return to_py(static_cast<uint64_t>(out.dim(0)));
  }
};

// Fills n values 0, 1, ..., n-1, cast to T, and hands the vector with `shape` and `strides` to
// vector_to_array; callers that omit strides pass an empty span.
template <class T>
PyResult<PyRef> counting(size_t n, std::span<const npy_intp> shape, std::span<const npy_intp> strides = {}) {
  std::vector<T> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<T>(i);
  return vector_to_array(std::move(v), shape, strides);
}

// Zero-copy results of each element type, and a strided (transposed) view.
struct Arrays {
  static constexpr const char* name = "arrays";
  static constexpr const char* signature = "(kind)";
  static const auto& params() {
    static const Params p{Required<std::string>{"kind"}};
    return p;
  }
  static PyResult<PyRef> call(std::string& kind) {
    // Shape (2, 3) holds six elements, so most kinds below call counting with n = 6.
    const npy_intp s23[] = {2, 3};
    if (kind == "f32") return counting<float>(6, s23);
    if (kind == "f64") return counting<double>(6, s23);
    if (kind == "u8") return counting<uint8_t>(6, s23);
    if (kind == "u32") return counting<uint32_t>(6, s23);
    if (kind == "u64") return counting<uint64_t>(6, s23);
    if (kind == "i32") return counting<int32_t>(6, s23);
    if (kind == "i64") return counting<int64_t>(6, s23);
    if (kind == "bool") {
      // Holds a 2 beside the 0s and 1s, so the bool conversion also meets a byte other than 0 or
      // 1.
      std::vector<uint8_t> v{1, 0, 2, 0, 0, 1};
      return bool_vector_to_array(std::move(v), s23);
    }
    // One element with an empty shape, so the result has zero dimensions.
    if (kind == "scalar") return counting<double>(1, {});
    // Both branches of the conditional give an empty span, so this kind has zero elements and an
    // empty shape.
    if (kind == "empty") return counting<float>(0, std::span<const npy_intp>(s23, 1).subspan(0, 0).empty()
                                                       ? std::span<const npy_intp>() : std::span<const npy_intp>());
    if (kind == "empty2") {
      // A (3, 0) shape holds zero elements, which matches n = 0.
      const npy_intp s30[] = {3, 0};
      return counting<float>(0, s30);
    }
    if (kind == "transposed") {
      const npy_intp shape[] = {3, 2};
      // Element (i, j) is read from byte 4*i + 12*j; for example (2, 1) is at byte 20, which is
      // value 5, and (0, 1) is value 3.
      const npy_intp strides[] = {4, 12};  // float32 (2, 3) storage read as its transpose
      return counting<float>(6, shape, strides);
    }
    // Five values for a shape that needs six.
    if (kind == "bad_shape") return counting<float>(5, s23);
    if (kind == "bad_strides") {
      const npy_intp shape[] = {3, 2};
      // The last element (2, 1) would be at byte 8 + 16 = 24, which is float index 6, one past the
      // six values stored.
      const npy_intp strides[] = {4, 16};
      return counting<float>(6, shape, strides);
    }
    // Any kind not listed above raises ValueError.
    return raise(PyExc_ValueError, "unknown kind");
  }
};

// Failure paths of the entry guard and the engine error conversion.
struct Fail {
  static constexpr const char* name = "fail";
  static constexpr const char* signature = "(how, detail=\"\")";
  static const auto& params() {
    static const Params p{Required<std::string>{"how"}, Default<std::string>{"detail", ""}};
    return p;
  }
  static PyResult<PyRef> call(std::string& how, std::string& detail) {
    using zodi_core::ZodiError;
    // Each named engine error kind goes through to_py_err, which sets the Python error shown to
    // tests.
    if (how == "parse") return vorn_py::to_py_err(ZodiError::Parse(detail));
    if (how == "mismatch") return vorn_py::to_py_err(ZodiError::Mismatch(detail));
    if (how == "unsupported") return vorn_py::to_py_err(ZodiError::Unsupported(detail));
    if (how == "invalid") return vorn_py::to_py_err(ZodiError::Invalid(detail));
    if (how == "invalid_selection") return vorn_py::to_py_err(ZodiError::InvalidSelection(detail));
    // The I/O case is built from a fixed OS error code, and `detail` is ignored.
    if (how == "io") return vorn_py::to_py_err(ZodiError::Io(zodi_core::IoError::from_errno(2)));
    // These two exceptions are thrown, not returned, so they reach the entry guard named in the
    // comment on Fail.
    if (how == "bad_alloc") throw std::bad_alloc();
    if (how == "throw") throw std::logic_error(detail);
    if (how == "internal") return raise_internal(detail);
    // Asks for a shared use while the exclusive use held in `first` is still alive; any error from
    // that request is returned by VORN_TRY.
    if (how == "use_conflict") {
      UseCell<int> cell(1);
      auto first = VORN_TRY(cell.exclusive());
      auto second = VORN_TRY(cell.share());
      return to_py(*second);
    }
    // The inner block ends both shared uses before the exclusive one is asked for. After the count
    // check it writes 5 and returns 5.
    if (how == "use_ok") {
      UseCell<int> cell(1);
      {
        auto a = VORN_TRY(cell.share());
        auto b = VORN_TRY(cell.share());
        if (cell.use_state() != 2) return raise_internal("shared count");
      }
      auto c = VORN_TRY(cell.exclusive());
      *c = 5;
      return to_py(*c);
    }
    // Any other `how` gives None.
    return none();
  }
};

// The value conversions, exposed for tests.
struct Coords {
  static constexpr const char* name = "coords_to_vec";
  static constexpr const char* signature = "(coords, n_atoms)";
  static const auto& params() {
    static const Params p{Required<ArrayView<float, 2>>{"coords"}, Required<uint64_t>{"n_atoms"}};
    return p;
  }
  // Converts through coords_to_vec, then flattens the rows back into a (rows, 3) float32 array, so
  // tests can compare the result with the input.
  static PyResult<PyRef> call(ArrayView<float, 2>& coords, uint64_t n) {
    auto rows = VORN_TRY(vorn_py::coords_to_vec(coords, n));
    std::vector<float> flat;
    for (auto& r : rows) flat.insert(flat.end(), r.begin(), r.end());
    const npy_intp shape[] = {static_cast<npy_intp>(rows.size()), 3};
    return vector_to_array(std::move(flat), shape);
  }
};

struct Box {
  static constexpr const char* name = "py_box_to_box3";
  static constexpr const char* signature = "(box_lengths=None, box_matrix=None)";
  static const auto& params() {
    static const Params p{DefaultNone<ArrayView<float, 1>>{"box_lengths"}, DefaultNone<ArrayView<float, 2>>{"box_matrix"}};
    return p;
  }
  static PyResult<PyRef> call(std::optional<ArrayView<float, 1>>& l, std::optional<ArrayView<float, 2>>& m) {
    auto box = VORN_TRY(vorn_py::py_box_to_box3(l, m));
    // Reports "none", else "orthorhombic", else "triclinic", in that order, with the cell's `v`
    // values as a flat list.
    const char* kind = box.is_none() ? "none" : box.is_orthorhombic() ? "orthorhombic" : "triclinic";
    PyRef k = VORN_TRY(to_py(kind));
    PyRef v = VORN_TRY(to_py_list(std::vector<float>(box.v.begin(), box.v.end())));
    return make_tuple({&k, &v});
  }
};

struct ExtractBox {
  static constexpr const char* name = "extract_box";
  static constexpr const char* signature = "(obj)";
  static const auto& params() {
    static const Params p{Required<AnyObject>{"obj"}};
    return p;
  }
  static PyResult<PyRef> call(AnyObject& o) {
    auto b = VORN_TRY(vorn_py::extract_box(o.obj));
    // Returns the three numbers as a list of floats.
    return to_py_list(std::vector<float>(b.begin(), b.end()));
  }
};

struct Lookup {
  static constexpr const char* name = "get_attr_or_item";
  static constexpr const char* signature = "(obj, key, optional=False)";
  static const auto& params() {
    static const Params p{Required<AnyObject>{"obj"}, Required<std::string>{"key"}, Default<bool>{"optional", false}};
    return p;
  }
  static PyResult<PyRef> call(AnyObject& o, std::string& key, bool optional) {
    // In optional mode a missing or None value comes back as the string "<absent>". Otherwise the
    // raising lookup is used, and its error reaches the caller.
    if (optional) {
      auto v = vorn_py::get_attr_or_item_opt(o.obj, key.c_str());
      if (!v) return to_py("<absent>");
      return std::move(*v);
    }
    return vorn_py::get_attr_or_item(o.obj, key.c_str());
  }
};

struct JsonLoads {
  static constexpr const char* name = "json_string_to_py";
  static constexpr const char* signature = "(text)";
  static const auto& params() {
    static const Params p{Required<std::string>{"text"}};
    return p;
  }
  // The text is passed on unchanged, so json.loads errors reach the caller.
  static PyResult<PyRef> call(std::string& text) { return vorn_py::json_string_to_py(std::move(text)); }
};

struct Path {
  static constexpr const char* name = "path";
  static constexpr const char* signature = "(path)";
  static const auto& params() {
    static const Params p{Required<FsPath>{"path"}};
    return p;
  }
  // Returns the `path` field of the FsPath converter's result as a Python value.
  static PyResult<PyRef> call(FsPath& p) { return to_py(p.path); }
};

// A fixed document through json_value_to_py.
struct JsonDocument {
  static constexpr const char* name = "json_value_to_py";
  static constexpr const char* signature = "()";
  static const auto& params() {
    static const Params<> p{};
    return p;
  }
  // Keys are inserted in the order b, a, u, s, l, so the sorted order of the result shows in the
  // output. `u` is the largest uint64, `s` holds a non-ASCII letter, quotes and a newline, and `l`
  // mixes a bool, a negative int and 0.1.
  static PyResult<PyRef> call() {
    vorn_json::Value inner = vorn_json::Value::object();
    inner["d"] = 2.0;
    inner["c"] = nullptr;
    vorn_json::Value doc = vorn_json::Value::object();
    doc["b"] = 1;
    doc["a"] = std::move(inner);
    doc["u"] = uint64_t{18446744073709551615ull};
    doc["s"] = "h\u00e9 \"q\"\n";
    doc["l"] = vorn_json::Value(vorn_json::Array{vorn_json::Value(true), vorn_json::Value(-5), vorn_json::Value(0.1)});
    return vorn_py::json_value_to_py(doc);
  }
};

// A function whose text signature disagrees with its parameters: adding it
// must fail (tested through add_bad_function).
struct BadSignature {
  static constexpr const char* name = "bad";
  // The text names (a, b) while the parameters are a and c.
  static constexpr const char* signature = "(a, b)";
  static const auto& params() {
    static const Params p{Required<int64_t>{"a"}, Default<int64_t>{"c", 0}};
    return p;
  }
  static PyResult<PyRef> call(int64_t, int64_t) { return none(); }
};
struct BadClass {
  using Value = Sample;
  static constexpr const char* name = "PyBadClass";
  // The text lists "extra", which the parameters do not have.
  static constexpr const char* signature = "(count, extra)";
  static const auto& params() {
    static const Params p{Required<uint64_t>{"count"}};
    return p;
  }
  static PyResult<Sample> create(uint64_t count) { return Sample{count, 1.0, std::nullopt, false}; }
};

struct AddBad {
  static constexpr const char* name = "add_bad_function";
  static constexpr const char* signature = "(module)";
  static const auto& params() {
    static const Params p{Required<AnyObject>{"module"}};
    return p;
  }
  static PyResult<PyRef> call(AnyObject& m) {
    // If the passed module object has an `as_class` attribute, BadClass is added first; a failure
    // there returns at once, so BadSignature is not tried.
    if (PyObject_HasAttrString(m.obj, "as_class")) VORN_TRY(add_class<BadClass>(m.obj));
    VORN_TRY(add_function<BadSignature>(m.obj));
    return none();
  }
};

// m_size -1 keeps no per-module state; the method table is null, and every member is added in
// `fill`.
PyModuleDef g_def = {PyModuleDef_HEAD_INIT, "_vorn_binding_test", nullptr, -1, nullptr,
                     nullptr, nullptr, nullptr, nullptr};

// Adds the classes and functions in order and stops at the first failure, returning its status.
Status fill(PyObject* m) {
  VORN_TRY(add_class<PySampleClass>(m));
  VORN_TRY(add_class<PyBoundClass>(m));
  VORN_TRY(add_function<Three>(m));
  VORN_TRY(add_function<Kinds>(m));
  VORN_TRY(add_function<Defaults>(m));
  VORN_TRY(add_function<Fill>(m));
  VORN_TRY(add_function<Arrays>(m));
  VORN_TRY(add_function<Fail>(m));
  VORN_TRY(add_function<Coords>(m));
  VORN_TRY(add_function<Box>(m));
  VORN_TRY(add_function<ExtractBox>(m));
  VORN_TRY(add_function<Lookup>(m));
  VORN_TRY(add_function<JsonLoads>(m));
  VORN_TRY(add_function<JsonDocument>(m));
  VORN_TRY(add_function<Path>(m));
  VORN_TRY(add_function<AddBad>(m));
  return {};
}

}  // namespace

PyMODINIT_FUNC PyInit__vorn_binding_test(void) {
  // NumPy's C API is imported before the module is built, because the array converters use it.
  if (!vorn_py::bind::import_numpy()) return nullptr;
  PyObject* m = PyModule_Create(&g_def);
  if (m == nullptr) return nullptr;
  // On failure the new module's reference is released and null is returned, with the Python error
  // still set.
  if (!fill(m)) {
    Py_DECREF(m);
    return nullptr;
  }
  return m;
}
