/*
 * Provides the runtime pieces behind the class and function templates. It checks threads and takes
 * shared holds on instances, and keeps docstrings and method tables alive for the process, since
 * type objects point into them. It creates type objects with DeprecationWarnings muted and
 * `__module__` set to "vorn_py", then registers names through the module's `__all__`. `add_class`
 * and `add_function` check signatures and store their texts before `create_type` and `add_name`
 * run.
 */
#include "vorn-py/src/binding/define.hpp"

#include <memory>

namespace vorn_py::bind {

namespace {

std::string unsendable_path(const char* cls_name) { return std::string("vorn_py::") + cls_name; }

}  // namespace

// For thread-bound classes the thread is checked first. A negative count marks an exclusive borrow
// and fails; otherwise the count rises by one, for example from 2 to 3, and each hold must be
// paired with release_object.
Status acquire_object(ObjectState& st, bool thread_bound, const char* cls_name) {
  if (thread_bound) {
    unsigned long here = PyThread_get_thread_ident();
    if (here != st.thread) {
      return raise_internal("thread identities differ (created on " + std::to_string(st.thread) +
                            ", used on " + std::to_string(here) + "): " + unsendable_path(cls_name) +
                            " is unsendable, but sent to another thread");
    }
  }
  if (st.uses < 0) return raise_internal("Already mutably borrowed");
  ++st.uses;
  return {};
}

bool leak_on_foreign_thread(PyObject* self, ObjectState& st, const char* cls_name) {
  // On the creating thread the caller tears the value down normally.
  if (PyThread_get_thread_ident() == st.thread) return false;
  // Any exception pending when dealloc runs is saved, so reporting this one cannot clobber it.
  PyObject* saved = take_exception();
  std::string msg = unsendable_path(cls_name) + " is unsendable, but is being dropped on another thread";
  PyErr_SetString(PyExc_RuntimeError, msg.c_str());
  // Reported against the type: the object itself is being freed and must not
  // be handed to a hook that could keep it.
  PyErr_WriteUnraisable(reinterpret_cast<PyObject*>(Py_TYPE(self)));
  restore_exception(saved);
  return true;
}

// Installed as tp_new for classes with no create, so calling the class raises TypeError.
PyObject* no_constructor(PyTypeObject*, PyObject*, PyObject*) noexcept {
  PyErr_SetString(PyExc_TypeError, "No constructor defined");
  return nullptr;
}

std::string& keep_text(std::string text) {
  // push_back on a deque never moves existing elements, so c_str pointers handed to method tables
  // and tp_doc stay valid.
  static std::deque<std::string> texts;  // deque: stable addresses
  texts.push_back(std::move(text));
  return texts.back();
}

// Type objects point into these tables, so each vector is kept for the process.
std::vector<PyMethodDef>& keep_methods(std::vector<PyMethodDef> defs) {
  static std::deque<std::vector<PyMethodDef>> tables;
  tables.push_back(std::move(defs));
  return tables.back();
}

std::vector<PyGetSetDef>& keep_getsets(std::vector<PyGetSetDef> defs) {
  static std::deque<std::vector<PyGetSetDef>> tables;
  tables.push_back(std::move(defs));
  return tables.back();
}

std::string signature_doc(const char* name, const char* signature) {
  // For example, "f" with "(a, b=1)" gives "f(a, b=1)\n--\n\n", which the interpreter reads as the
  // text signature.
  return std::string(name) + signature + "\n--\n\n";
}

PyErr signature_mismatch(const char* owner, const char* member, const std::string& problem) {
  // A null owner means a module function, giving "f: problem" rather than "Box.f: problem".
  std::string who = owner != nullptr ? std::string(owner) + "." + member : std::string(member);
  return raise(PyExc_ValueError, who + ": " + problem);
}

PyErr class_init_error(const char* name) {
  // The pending error, if any, becomes __cause__ of the RuntimeError.
  PyObject* cause = take_exception();
  std::string msg = std::string("An error occurred while initializing class ") + name;
  PyObject* text = PyUnicode_FromString(msg.c_str());
  PyObject* exc = text == nullptr ? nullptr : PyObject_CallOneArg(PyExc_RuntimeError, text);
  Py_XDECREF(text);
  if (exc == nullptr) {
    // When the RuntimeError cannot be built, the cause is dropped and that construction failure
    // stays pending.
    Py_XDECREF(cause);
    return pending();
  }
  if (cause != nullptr) PyException_SetCause(exc, cause);  // steals cause
  restore_exception(exc);
  return PyErr(PyErrSet{});
}

namespace {

// warnings.catch_warnings() entered with every DeprecationWarning ignored:
// the interpreter warns about type names without a module part, and the
// module's type names are bare by design (__module__ is set right after).
// Null when the warnings machinery is unavailable (then nothing is hidden).
PyRef ignore_deprecations() {
  // Each step runs only if the one before it succeeded; a failure leaves the later references
  // null.
  PyRef warnings = PyRef::steal(PyImport_ImportModule("warnings"));
  PyRef cm = warnings ? PyRef::steal(PyObject_CallMethod(warnings.get(), "catch_warnings", nullptr)) : PyRef();
  PyRef entered = cm ? PyRef::steal(PyObject_CallMethod(cm.get(), "__enter__", nullptr)) : PyRef();
  PyRef filt = entered ? PyRef::steal(PyObject_CallMethod(warnings.get(), "simplefilter", "sO", "ignore",
                                                          PyExc_DeprecationWarning))
                       : PyRef();
  if (!filt) {
    // Any failure clears its error, and the context is exited if entered, so type creation
    // proceeds with warnings unchanged.
    PyErr_Clear();
    if (entered) {
      PyRef done = PyRef::steal(PyObject_CallMethod(cm.get(), "__exit__", "OOO", Py_None, Py_None, Py_None));
      PyErr_Clear();
    }
    return PyRef();
  }
  // The entered context is returned so that restore_warnings can exit it.
  return cm;
}

void restore_warnings(const PyRef& cm) {
  if (!cm) return;
  // The error from a failed PyType_FromSpec is saved around __exit__ and then put back.
  PyObject* saved = take_exception();
  PyRef done = PyRef::steal(PyObject_CallMethod(cm.get(), "__exit__", "OOO", Py_None, Py_None, Py_None));
  PyErr_Clear();
  restore_exception(saved);
}

}  // namespace

PyResult<PyTypeObject*> create_type(const char* name, size_t basicsize, std::vector<PyType_Slot> slots) {
  // The slot array passed to PyType_FromSpec must end with a zero entry.
  slots.push_back({0, nullptr});
  // The flags omit Py_TPFLAGS_BASETYPE, so these types cannot be subclassed from Python.
  PyType_Spec spec{name, static_cast<int>(basicsize), 0, Py_TPFLAGS_DEFAULT, slots.data()};
  PyRef quiet = ignore_deprecations();
  PyObject* type = PyType_FromSpec(&spec);
  // Warnings are restored before the null check, so the context is exited on failure too.
  restore_warnings(quiet);
  if (type == nullptr) return class_init_error(name);
  PyRef module_name = PyRef::steal(PyUnicode_FromString("vorn_py"));
  // Without this, the type's `__module__` would not name the vorn_py module.
  if (!module_name || PyObject_SetAttrString(type, "__module__", module_name.get()) < 0) {
    Py_DECREF(type);
    return class_init_error(name);
  }
  return reinterpret_cast<PyTypeObject*>(type);  // kept for the rest of the process
}

Status add_name(PyObject* module, const char* name, PyRef value) {
  // A null value means building it failed and its error is still pending.
  if (!value) return pending();
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (all == nullptr) {
    // Only a missing attribute is repaired; any other lookup error is returned.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return pending();
    PyErr_Clear();
    all = PyList_New(0);
    if (all == nullptr) return pending();
    // AddObjectRef adds its own reference, so `all` still owns one and is stolen below.
    if (PyModule_AddObjectRef(module, "__all__", all) < 0) {
      Py_DECREF(all);
      return pending();
    }
  }
  PyRef all_ref = PyRef::steal(all);
  if (!PyList_Check(all)) return raise(PyExc_TypeError, "__all__ must be a list");
  PyRef py_name = PyRef::steal(PyUnicode_FromString(name));
  if (!py_name || PyList_Append(all, py_name.get()) < 0) return pending();
  // The module adds its own reference; `value` releases the one passed in when it goes out of
  // scope.
  if (PyModule_AddObjectRef(module, name, value.get()) < 0) return pending();
  return {};
}

Status add_function_def(PyObject* module, PyMethodDef* def) {
  PyRef modname = PyRef::steal(PyModule_GetNameObject(module));
  if (!modname) return pending();
  // The module is bound as self, and its name becomes the function's `__module__`.
  PyRef fn = PyRef::steal(PyCFunction_NewEx(def, module, modname.get()));
  if (!fn) return pending();
  return add_name(module, def->ml_name, std::move(fn));
}

}  // namespace vorn_py::bind
