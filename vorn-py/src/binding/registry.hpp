#pragma once
// The module's registration table: every name vorn_py exports, in the order
// of registration (and of __all__). An implementation registers itself by
// name from its own source file:
//
//   VORN_PY_REGISTER_CLASS(PySystemClass)      // descriptor with ::name
//   VORN_PY_REGISTER_FUNCTION(CrankDelta)
//
// A name without a registered implementation is left out of the module; an
// implementation whose name is not in the table makes the import fail.
#include <span>
#include <string_view>

#include "vorn-py/src/binding/define.hpp"

namespace vorn_py::bind {

using AddFn = Status (*)(PyObject* module);

// The 155 names in registration order.
std::span<const char* const> canonical_names();

struct Registration {
  Registration(const char* name, AddFn add);
};

// The module body: adds every registered name in table order.
Status fill_module(PyObject* module);

}  // namespace vorn_py::bind

#define VORN_PY_REG_CAT2(a, b) a##b
#define VORN_PY_REG_CAT(a, b) VORN_PY_REG_CAT2(a, b)
#define VORN_PY_REGISTER_CLASS(Desc)                                                   \
  static const ::vorn_py::bind::Registration VORN_PY_REG_CAT(vorn_py_registration_, \
                                                             __LINE__){Desc::name, &::vorn_py::bind::add_class<Desc>};
#define VORN_PY_REGISTER_FUNCTION(Desc)                                                \
  static const ::vorn_py::bind::Registration VORN_PY_REG_CAT(vorn_py_registration_, \
                                                             __LINE__){Desc::name, &::vorn_py::bind::add_function<Desc>};
