/*
 * Matches a call's positional tuple and keyword dict against a flat parameter list. It fills a
 * slot array with borrowed references and raises TypeError with interpreter-style texts for
 * surplus positionals, unknown or repeated keywords and missing required parameters. Each message
 * helper sets the error and returns false, so `bind_arguments` can return its result directly.
 * `wrap_argument_error` runs after a later conversion fails and renames an exact TypeError after
 * the argument. `check_text_signature` compares a docstring signature with the same parameter
 * list.
 */
#include "vorn-py/src/binding/binder.hpp"

#include <string>
#include <vector>

#include "vorn-py/src/binding/errors.hpp"

namespace vorn_py::bind {

// For example, cls "Box" and name "grow" give "Box.grow()"; a null cls gives just "grow()".
std::string CallName::text() const {
  std::string s;
  if (cls != nullptr) {
    s += cls;
    s += '.';
  }
  s += name;
  s += "()";
  return s;
}

namespace {

// Returns false so that bool-returning callers can write `return type_error(...)`.
bool type_error(const std::string& msg) {
  (void)raise(PyExc_TypeError, msg);
  return false;
}

const char* was_were(Py_ssize_t n) { return n == 1 ? "was" : "were"; }

// Picks the fixed or ranged wording: required 1, total 3, given 4 gives "f() takes from 1 to 3
// positional arguments but 4 were given".
bool too_many_positional(const CallName& who, size_t required, size_t total, Py_ssize_t given) {
  std::string msg = who.text();
  if (required == total) {
    msg += " takes " + std::to_string(total) + " positional arguments but ";
  } else {
    msg += " takes from " + std::to_string(required) + " to " + std::to_string(total) +
           " positional arguments but ";
  }
  msg += std::to_string(given) + " " + was_were(given) + " given";
  return type_error(msg);
}

bool missing_required(const CallName& who, const std::vector<const char*>& names) {
  std::string msg = who.text() + " missing " + std::to_string(names.size()) +
                    " required positional " + (names.size() == 1 ? "argument" : "arguments") + ": ";
  // Joins names the way the interpreter does: two names give "'a' and 'b'", three give "'a', 'b',
  // and 'c'".
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() == 2) {
        msg += " and ";
      } else {
        msg += i + 1 == names.size() ? ", and " : ", ";
      }
    }
    msg += '\'';
    msg += names[i];
    msg += '\'';
  }
  return type_error(msg);
}

}  // namespace

bool bind_arguments(const CallName& who, std::span<const ParamInfo> params, PyObject* args,
                    PyObject* kwargs, PyObject** out) {
  const size_t total = params.size();
  size_t required = 0;
  for (const ParamInfo& p : params) required += p.required ? 1 : 0;
  // Null means "not given". The keyword loop relies on this to detect repeats, and the final pass
  // relies on it to detect missing parameters.
  for (size_t i = 0; i < total; ++i) out[i] = nullptr;

  // A null args tuple counts as zero positionals.
  const Py_ssize_t nargs = args == nullptr ? 0 : PyTuple_GET_SIZE(args);
  // Checked before copying, so the loop below never writes past out[total - 1].
  if (static_cast<size_t>(nargs) > total) return too_many_positional(who, required, total, nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = PyTuple_GET_ITEM(args, i);

  if (kwargs != nullptr) {
    PyObject* key;
    PyObject* value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      // Keyword names must be str objects; nothing else can match a parameter name.
      if (!PyUnicode_Check(key)) return type_error(who.text() + " keywords must be strings");
      Py_ssize_t len = 0;
      const char* k = PyUnicode_AsUTF8AndSize(key, &len);
      // The UTF-8 conversion failed, so its own error stays pending rather than a TypeError.
      if (k == nullptr) return false;
      std::string_view kv(k, static_cast<size_t>(len));
      // `total` serves as the not-found marker of this linear search by name.
      size_t idx = total;
      for (size_t i = 0; i < total; ++i) {
        if (kv == params[i].name) {
          idx = i;
          break;
        }
      }
      if (idx == total)
        return type_error(who.text() + " got an unexpected keyword argument '" + std::string(kv) + "'");
      // A filled slot came from a positional or an earlier keyword: with `a` first, f(1, a=2)
      // fails here.
      if (out[idx] != nullptr)
        return type_error(who.text() + " got multiple values for argument '" + std::string(kv) + "'");
      out[idx] = value;
    }
  }

  // Collected in parameter order, so the message lists missing names as they are declared.
  std::vector<const char*> missing;
  for (size_t i = 0; i < total; ++i)
    if (params[i].required && out[i] == nullptr) missing.push_back(params[i].name);
  if (!missing.empty()) return missing_required(who, missing);
  return true;
}

void wrap_argument_error(const char* name) {
  // Only a pending TypeError is reworded; no error, or any other type, returns at once.
  if (!PyErr_Occurred() || !PyErr_ExceptionMatches(PyExc_TypeError)) return;
  PyObject* original = take_exception();
  if (original == nullptr) return;
  if (Py_TYPE(original) != reinterpret_cast<PyTypeObject*>(PyExc_TypeError)) {
    restore_exception(original);  // a subclass of TypeError passes unchanged
    return;
  }
  // If str() of the error itself fails, that failure is cleared and the text is empty, giving
  // "argument 'x': ".
  PyObject* text = PyObject_Str(original);
  if (text == nullptr) {
    PyErr_Clear();
    text = PyUnicode_FromString("");
  }
  PyObject* wrapped = text == nullptr ? nullptr : PyUnicode_FromFormat("argument '%s': %U", name, text);
  Py_XDECREF(text);
  PyObject* exc = wrapped == nullptr ? nullptr : PyObject_CallOneArg(PyExc_TypeError, wrapped);
  Py_XDECREF(wrapped);
  if (exc == nullptr) {  // the failure to build the new error is what the caller sees
    // The original is dropped; the error left by the failed construction stays pending.
    Py_DECREF(original);
    return;
  }
  PyException_SetCause(exc, original);  // steals original
  restore_exception(exc);
}

std::string check_text_signature(std::string_view sig, std::span<const ParamInfo> params) {
  if (sig.size() < 2 || sig.front() != '(' || sig.back() != ')')
    return "text signature must be parenthesised";
  std::string_view body = sig.substr(1, sig.size() - 2);
  // Split at top-level commas (defaults may hold quoted text or brackets).
  std::vector<std::string_view> parts;
  // `depth` counts open brackets and `quote` holds the open quote character, so "(a, b=(1, 2),
  // c='x,y')" splits into exactly three parts.
  int depth = 0;
  char quote = 0;
  size_t start = 0;
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (quote != 0) {
      // A backslash inside quotes skips the next character, so an escaped quote does not close the
      // string.
      if (c == '\\') ++i;
      else if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      --depth;
    } else if (c == ',' && depth == 0) {
      parts.push_back(body.substr(start, i - start));
      start = i + 1;
    }
  }
  // "()" yields no parts, so it matches only an empty parameter list.
  if (!body.empty()) parts.push_back(body.substr(start));
  auto trim = [](std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
  };
  size_t k = 0;
  for (std::string_view part : parts) {
    part = trim(part);
    // These markers are skipped without advancing k, so they never pair with a binder parameter.
    if (part == "$self" || part == "$type" || part == "$module") continue;
    // Without '=', find returns npos and substr(0, npos) keeps the whole part as the name.
    size_t eq = part.find('=');
    std::string_view name = trim(part.substr(0, eq));
    bool has_default = eq != std::string_view::npos;
    if (k >= params.size()) return "text signature names more parameters than the binder: " + std::string(name);
    if (name != params[k].name)
      return "text signature parameter " + std::string(name) + " does not match " + params[k].name;
    // A default must appear exactly when the parameter is optional: "b=1" for a required b fails.
    if (has_default == params[k].required)
      return "parameter " + std::string(name) + ": default in text signature does not match the binder";
    ++k;
  }
  // Every binder parameter must have been matched by position.
  if (k != params.size()) return "text signature names fewer parameters than the binder";
  return {};
}

}  // namespace vorn_py::bind
