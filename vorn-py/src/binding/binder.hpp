#pragma once
// Argument binding: matches a call's positional and keyword arguments to a
// parameter list, with the interpreter-style TypeError texts the module's
// callers see. Every parameter is positional-or-keyword; required ones come
// first.
#include <span>
#include <string>
#include <string_view>

#include "vorn-py/src/binding/python.hpp"

namespace vorn_py::bind {

struct ParamInfo {
  const char* name;
  bool required;
};

// The callable as messages name it: "Class.method()" or "function()".
struct CallName {
  const char* cls;  // null for a module function
  const char* name;
  std::string text() const;
};

// Fills out[i] with the argument bound to parameter i (a borrowed reference)
// or null when it was not given. Returns false with TypeError set.
bool bind_arguments(const CallName& who, std::span<const ParamInfo> params, PyObject* args,
                    PyObject* kwargs, PyObject** out);

// Called after converting the argument of parameter `name` failed: a pending
// TypeError (exactly that type) becomes TypeError "argument '{name}': {text}"
// with the original as __cause__; any other exception stays as it is.
void wrap_argument_error(const char* name);

// Checks that a text signature "(a, b=1, ...)" names exactly the parameters
// of `params` in order, a default shown exactly for the optional ones
// ("$self" is skipped). Returns an empty string or a description of the
// mismatch.
std::string check_text_signature(std::string_view signature, std::span<const ParamInfo> params);

}  // namespace vorn_py::bind
