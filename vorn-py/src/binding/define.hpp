#pragma once
// Declaring Python classes and functions.
//
// A module function is a descriptor struct:
//
//   struct CrankDelta {
//     static constexpr const char* name = "crank_delta";
//     static constexpr const char* signature = "(data0, data1, mode=\"distance\")";
//     static const auto& params() {
//       static const Params p{Required<ArrayView<double>>{"data0"},
//                             Required<ArrayView<double>>{"data1"},
//                             Default<std::string>{"mode", "distance"}};
//       return p;
//     }
//     static PyResult<PyRef> call(ArrayView<double>& a, ArrayView<double>& b, std::string& mode);
//   };
//   VORN_PY_REGISTER_FUNCTION(CrankDelta)
//
// A class is a descriptor naming the C++ value each instance owns, its
// optional constructor (signature + params + create) and its members
// (instance methods, static methods, read-only properties), each a
// descriptor of the same shape as a function. See README.md beside this file.
//
// Every entry point binds the arguments (TypeError texts of binder.hpp),
// takes a shared hold of the receiver, converts the arguments in order
// (TypeError -> "argument '{}': {}" with __cause__), runs the body, and turns
// whatever the body raises or throws into a Python exception: no C++
// exception ever crosses into the interpreter.
#include <array>
#include <cstddef>
#include <deque>
#include <new>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "vorn-py/src/binding/arrays.hpp"
#include "vorn-py/src/binding/binder.hpp"
#include "vorn-py/src/binding/convert.hpp"
#include "vorn-py/src/binding/errors.hpp"
#include "vorn-py/src/binding/use_cell.hpp"

namespace vorn_py::bind {

// ---- parameters ------------------------------------------------------------

// No default: the argument must be given.
template <class T>
struct Required {
  const char* name;
  using value_type = T;
  static constexpr bool required = true;
};
// A default value, used only when the argument is absent; an explicit None is
// converted like any other value (and refused unless T accepts None).
template <class T>
struct Default {
  const char* name;
  T value;
  using value_type = T;
  static constexpr bool required = false;
};
// Default None: None and absence both give an empty optional.
template <class T>
struct DefaultNone {
  const char* name;
  using value_type = std::optional<T>;
  static constexpr bool required = false;
};

template <class... P>
struct Params {
  std::tuple<P...> items;
  std::array<ParamInfo, sizeof...(P)> infos;
  explicit Params(P... p) : items(p...), infos{ParamInfo{p.name, P::required}...} {}
  using Values = std::tuple<typename P::value_type...>;
};
template <class... P>
Params(P...) -> Params<P...>;

template <class T>
bool convert_param(const Required<T>& p, PyObject* o, T& out) {
  if (FromPy<T>::convert(o, out)) return true;
  wrap_argument_error(p.name);
  return false;
}
template <class T>
bool convert_param(const Default<T>& p, PyObject* o, T& out) {
  if (o == nullptr) {
    out = p.value;
    return true;
  }
  if (FromPy<T>::convert(o, out)) return true;
  wrap_argument_error(p.name);
  return false;
}
template <class T>
bool convert_param(const DefaultNone<T>& p, PyObject* o, std::optional<T>& out) {
  if (o == nullptr || o == Py_None) {
    out.reset();
    return true;
  }
  T v{};
  if (!FromPy<T>::convert(o, v)) {
    wrap_argument_error(p.name);
    return false;
  }
  out = std::move(v);
  return true;
}

template <class... P, size_t... I>
bool convert_params(const Params<P...>& ps, PyObject* const* slots, typename Params<P...>::Values& vals,
                    std::index_sequence<I...>) {
  return (convert_param(std::get<I>(ps.items), slots[I], std::get<I>(vals)) && ...);
}
template <class... P>
bool convert_params(const Params<P...>& ps, PyObject* const* slots, typename Params<P...>::Values& vals) {
  return convert_params(ps, slots, vals, std::index_sequence_for<P...>{});
}

template <class D>
using ParamsOf = std::remove_cvref_t<decltype(D::params())>;

// ---- objects ---------------------------------------------------------------

struct ObjectState {
  int64_t uses;          // shared holds of entry points and arguments
  unsigned long thread;  // creating thread (checked for thread-bound classes)
  bool live;             // the value has been constructed
};

template <class V>
struct Object {
  static_assert(alignof(V) <= 16, "the interpreter's allocator aligns objects to 16 bytes");
  PyObject_HEAD
  ObjectState state;
  alignas(V) unsigned char storage[sizeof(V)];
  V& value() { return *std::launder(reinterpret_cast<V*>(storage)); }
};

template <class C>
constexpr bool is_thread_bound() {
  if constexpr (requires { C::thread_bound; }) return C::thread_bound;
  else return false;
}

// Checks the calling thread against the creating one ("{path} is unsendable,
// but sent to another thread", raised as the internal failure) and takes a
// shared hold. `path` is "vorn_py::{class name}".
Status acquire_object(ObjectState& st, bool thread_bound, const char* cls_name);
inline void release_object(ObjectState& st) { --st.uses; }
// Reports "{path} is unsendable, but is being dropped on another thread"
// through the unraisable hook; true when the value must not be torn down.
bool leak_on_foreign_thread(PyObject* self, ObjectState& st, const char* cls_name);

template <class C>
struct TypeSlot {
  static inline PyTypeObject* type = nullptr;
};

template <class C>
PyTypeObject* type_object() {
  return TypeSlot<C>::type;
}

// A shared hold of an instance of class C for the length of a call.
template <class C>
class Ref {
 public:
  using Value = typename C::Value;
  Ref() = default;
  Ref(Ref&& o) noexcept : obj_(std::exchange(o.obj_, nullptr)) {}
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      reset();
      obj_ = std::exchange(o.obj_, nullptr);
    }
    return *this;
  }
  ~Ref() { reset(); }
  Value& operator*() const { return obj_->value(); }
  Value* operator->() const { return &obj_->value(); }
  PyObject* object() const { return reinterpret_cast<PyObject*>(obj_); }

  // Borrowed `o` must be an instance of C.
  static PyResult<Ref> hold(PyObject* o) {
    auto* obj = reinterpret_cast<Object<Value>*>(o);
    VORN_TRY(acquire_object(obj->state, is_thread_bound<C>(), C::name));
    Ref r;
    r.obj_ = obj;
    return r;
  }

 private:
  void reset() {
    if (obj_ != nullptr) release_object(obj_->state);
    obj_ = nullptr;
  }
  Object<Value>* obj_ = nullptr;
};

template <class C>
struct FromPy<Ref<C>> {
  static bool convert(PyObject* o, Ref<C>& out) {
    PyTypeObject* t = type_object<C>();
    if (t == nullptr || !PyObject_TypeCheck(o, t)) return cannot_convert(o, C::name);
    auto r = Ref<C>::hold(o);
    if (!r) return false;
    out = std::move(*r);
    return true;
  }
};

// Moves `v` into a new instance of class C.
template <class C>
PyResult<PyRef> wrap_in(PyTypeObject* type, typename C::Value&& v) {
  using V = typename C::Value;
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  if (alloc == nullptr) alloc = PyType_GenericAlloc;
  PyObject* self = alloc(type, 0);
  if (self == nullptr) return pending();
  auto* obj = reinterpret_cast<Object<V>*>(self);
  obj->state.uses = 0;
  obj->state.thread = PyThread_get_thread_ident();
  obj->state.live = false;
  PyRef owned = PyRef::steal(self);  // released (and freed) if the move throws
  ::new (static_cast<void*>(obj->storage)) V(std::move(v));
  obj->state.live = true;
  return owned;
}
template <class C>
PyResult<PyRef> wrap(typename C::Value&& v) {
  PyTypeObject* t = type_object<C>();
  if (t == nullptr) return raise_internal(std::string("class ") + C::name + " is not initialised");
  return wrap_in<C>(t, std::move(v));
}

// ---- entry points ----------------------------------------------------------

// Runs `body` (returning PyResult<PyRef>) and hands its result to the
// interpreter; everything it raises or throws becomes the Python error.
template <class F>
PyObject* guarded(F&& body) noexcept {
  try {
    PyResult<PyRef> r = body();
    if (!r) {
      (void)pending();
      return nullptr;
    }
    PyRef out = std::move(*r);
    if (!out) {
      (void)pending();
      return nullptr;
    }
    return out.release();
  } catch (...) {
    set_error_from_current_exception();
    return nullptr;
  }
}

template <class D, class... Pre>
PyResult<PyRef> bind_and_call(const CallName& who, PyObject* args, PyObject* kw, Pre&&... pre) {
  const auto& ps = D::params();
  using PS = std::remove_cvref_t<decltype(ps)>;
  PyObject* slots[std::tuple_size_v<typename PS::Values> + 1];
  if (!bind_arguments(who, ps.infos, args, kw, slots)) return pending();
  typename PS::Values vals{};
  if (!convert_params(ps, slots, vals)) return pending();
  return std::apply([&](auto&... v) { return D::call(std::forward<Pre>(pre)..., v...); }, vals);
}

template <class F>
PyObject* function_entry(PyObject* /*module*/, PyObject* args, PyObject* kw) noexcept {
  return guarded([&]() { return bind_and_call<F>(CallName{nullptr, F::name}, args, kw); });
}

template <class C, class M>
PyObject* static_entry(PyObject* /*unused*/, PyObject* args, PyObject* kw) noexcept {
  return guarded([&]() { return bind_and_call<M>(CallName{C::name, M::name}, args, kw); });
}

template <class C, class M>
PyObject* method_entry(PyObject* self, PyObject* args, PyObject* kw) noexcept {
  return guarded([&]() -> PyResult<PyRef> {
    const CallName who{C::name, M::name};
    const auto& ps = M::params();
    using PS = std::remove_cvref_t<decltype(ps)>;
    PyObject* slots[std::tuple_size_v<typename PS::Values> + 1];
    if (!bind_arguments(who, ps.infos, args, kw, slots)) return pending();
    Ref<C> receiver = VORN_TRY(Ref<C>::hold(self));  // receiver first
    typename PS::Values vals{};
    if (!convert_params(ps, slots, vals)) return pending();
    return std::apply(
        [&](auto&... v) {
          // A body may take the receiver as its value or as Ref<C> (to reach
          // the Python object itself).
          if constexpr (requires { M::call(receiver, v...); }) return M::call(receiver, v...);
          else return M::call(*receiver, v...);
        },
        vals);
  });
}

template <class C, class M>
PyObject* getter_entry(PyObject* self, void* /*closure*/) noexcept {
  return guarded([&]() -> PyResult<PyRef> {
    Ref<C> receiver = VORN_TRY(Ref<C>::hold(self));
    return M::get(*receiver);
  });
}

template <class C>
PyObject* new_entry(PyTypeObject* subtype, PyObject* args, PyObject* kw) noexcept {
  return guarded([&]() -> PyResult<PyRef> {
    const CallName who{C::name, "__new__"};
    const auto& ps = C::params();
    using PS = std::remove_cvref_t<decltype(ps)>;
    PyObject* slots[std::tuple_size_v<typename PS::Values> + 1];
    if (!bind_arguments(who, ps.infos, args, kw, slots)) return pending();
    typename PS::Values vals{};
    if (!convert_params(ps, slots, vals)) return pending();
    typename C::Value value = VORN_TRY(std::apply([&](auto&... v) { return C::create(v...); }, vals));
    return wrap_in<C>(subtype, std::move(value));
  });
}

PyObject* no_constructor(PyTypeObject* subtype, PyObject* args, PyObject* kw) noexcept;

template <class C>
void dealloc_entry(PyObject* self) noexcept {
  using V = typename C::Value;
  auto* obj = reinterpret_cast<Object<V>*>(self);
  bool leak = obj->state.live && is_thread_bound<C>() && leak_on_foreign_thread(self, obj->state, C::name);
  if (obj->state.live && !leak) {
    try {
      obj->value().~V();
    } catch (...) {
    }
  }
  PyTypeObject* tp = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  if (free_fn == nullptr) free_fn = PyObject_Free;
  free_fn(self);
  Py_DECREF(tp);
}

// ---- members ---------------------------------------------------------------

enum class MemberKind { Method, Static, Property };

template <class M>
constexpr MemberKind member_kind() {
  if constexpr (requires { M::kind; }) return M::kind;
  else return MemberKind::Method;
}

template <class... M>
struct Members {};

// Storage for method tables and documentation texts; lives for the process.
std::string& keep_text(std::string text);
std::vector<PyMethodDef>& keep_methods(std::vector<PyMethodDef> defs);
std::vector<PyGetSetDef>& keep_getsets(std::vector<PyGetSetDef> defs);

// "name(sig)\n--\n\n" (the interpreter's text-signature convention).
std::string signature_doc(const char* name, const char* signature);

// A failed signature check: ValueError with `problem`.
PyErr signature_mismatch(const char* owner, const char* member, const std::string& problem);

template <class D>
Status check_signature(const char* owner) {
  std::string problem = check_text_signature(D::signature, D::params().infos);
  if (!problem.empty()) return signature_mismatch(owner, D::name, problem);
  return {};
}

template <class C, class M>
Status add_member(std::vector<PyMethodDef>& methods, std::vector<PyGetSetDef>& getsets) {
  constexpr MemberKind kind = member_kind<M>();
  if constexpr (kind == MemberKind::Property) {
    getsets.push_back(PyGetSetDef{M::name, &getter_entry<C, M>, nullptr, nullptr, nullptr});
  } else {
    VORN_TRY(check_signature<M>(C::name));
    const char* doc = keep_text(signature_doc(M::name, M::signature)).c_str();
    if constexpr (kind == MemberKind::Static) {
      methods.push_back(PyMethodDef{M::name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&static_entry<C, M>)),
                                    METH_VARARGS | METH_KEYWORDS | METH_STATIC, doc});
    } else {
      methods.push_back(PyMethodDef{M::name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&method_entry<C, M>)),
                                    METH_VARARGS | METH_KEYWORDS, doc});
    }
  }
  return {};
}

template <class C, class... M>
Status add_members(Members<M...>*, std::vector<PyMethodDef>& methods, std::vector<PyGetSetDef>& getsets) {
  Status st;
  ((st.ok() ? (void)(st = add_member<C, M>(methods, getsets)) : (void)0), ...);
  return st;
}

template <class C>
constexpr bool has_constructor() {
  return requires { &C::create; };
}

// Creates the type object from its slots (RuntimeError "An error occurred
// while initializing class {}" with the cause on failure) and records it.
PyResult<PyTypeObject*> create_type(const char* name, size_t basicsize, std::vector<PyType_Slot> slots);
// Appends `name` to the module's __all__ (creating it), then sets the
// attribute. Takes over `value`.
Status add_name(PyObject* module, const char* name, PyRef value);
// Wraps a pending error as "An error occurred while initializing class {}".
PyErr class_init_error(const char* name);

// Creates class C's type object (once per process) and adds it to `module`.
template <class C>
Status add_class(PyObject* module) {
  if (TypeSlot<C>::type == nullptr) {
    std::vector<PyMethodDef> methods;
    std::vector<PyGetSetDef> getsets;
    if constexpr (requires { typename C::members; }) {
      if (!add_members<C>(static_cast<typename C::members*>(nullptr), methods, getsets)) return class_init_error(C::name);
    }
    std::vector<PyType_Slot> slots;
    slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_entry<C>)});
    if constexpr (has_constructor<C>()) {
      if (!check_signature<C>(C::name)) return class_init_error(C::name);
      slots.push_back({Py_tp_new, reinterpret_cast<void*>(&new_entry<C>)});
      // The type's text signature; the docstring proper is empty.
      std::string doc = std::string(C::name) + C::signature + "\n--\n\n";
      slots.push_back({Py_tp_doc, const_cast<char*>(keep_text(std::move(doc)).c_str())});
    } else {
      slots.push_back({Py_tp_new, reinterpret_cast<void*>(&no_constructor)});
    }
    if (!methods.empty()) {
      methods.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
      slots.push_back({Py_tp_methods, keep_methods(std::move(methods)).data()});
    }
    if (!getsets.empty()) {
      getsets.push_back(PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr});
      slots.push_back({Py_tp_getset, keep_getsets(std::move(getsets)).data()});
    }
    TypeSlot<C>::type = VORN_TRY(create_type(C::name, sizeof(Object<typename C::Value>), std::move(slots)));
  }
  return add_name(module, C::name, PyRef::borrow(reinterpret_cast<PyObject*>(TypeSlot<C>::type)));
}

Status add_function_def(PyObject* module, PyMethodDef* def);

// Adds module function F.
template <class F>
Status add_function(PyObject* module) {
  static PyMethodDef def{nullptr, nullptr, 0, nullptr};
  if (def.ml_name == nullptr) {
    VORN_TRY(check_signature<F>(nullptr));
    def = PyMethodDef{F::name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&function_entry<F>)),
                      METH_VARARGS | METH_KEYWORDS, keep_text(signature_doc(F::name, F::signature)).c_str()};
  }
  return add_function_def(module, &def);
}

}  // namespace vorn_py::bind
