// The build contract from Python: schemas, capabilities, the example source
// bundle (in memory and on disk), example requests, source bundle inspection,
// and the validation and run of build requests. Each function converts
// its arguments, calls one operation of vorn_build::contract and returns the
// answer as Python objects; the documents themselves are made there.
#include <string>

#include "json/src/json.hpp"
#include "vorn-build/src/contract/build_run.hpp"
#include "vorn-build/src/contract/capabilities.hpp"
#include "vorn-build/src/contract/example_bundle.hpp"
#include "vorn-build/src/contract/example_requests.hpp"
#include "vorn-build/src/contract/schemas.hpp"
#include "vorn-build/src/contract/source_inspection.hpp"
#include "vorn-build/src/contract/validate_entry.hpp"
#include "vorn-py/src/binding/define.hpp"
#include "vorn-py/src/binding/registry.hpp"
#include "vorn-py/src/values.hpp"

namespace vorn_py {

namespace {

using namespace bind;
namespace contract = vorn_build::contract;

// Each struct describes one module function to add_function: name is its registry key and must
// appear in the table, signature is the text shown to Python, params() lists the parameters in the
// order of call's arguments, and call does the work once the arguments are converted.
struct BuildAgentSchema {
  static constexpr const char* name = "build_agent_schema";
  static constexpr const char* signature = "(kind=\"request\")";
  static const auto& params() {
    // The Params object is built once and then reused for every call.
    static const Params p{Default<std::string>{"kind", "request"}};
    return p;
  }
  static PyResult<PyRef> call(std::string& kind) {
    auto text = contract::schema_json(kind);
    // A failed schema lookup, such as an unrecognised kind, becomes a RuntimeError carrying the
    // error's display text.
    if (!text.ok()) return raise(PyExc_RuntimeError, text.error().to_string());
    // The schema arrives as JSON text, which is moved into the converter rather than copied.
    return json_string_to_py(std::move(*text));
  }
};
VORN_PY_REGISTER_FUNCTION(BuildAgentSchema)

struct BuildAgentExample {
  static constexpr const char* name = "build_agent_example";
  // The defaults written in the signature match the Default entries in params(), so the text shown
  // to Python agrees with what is passed when an argument is omitted.
  static constexpr const char* signature = "(mode=\"random_walk\", bundle_path=\"source.bundle.json\")";
  static const auto& params() {
    static const Params p{Default<std::string>{"mode", "random_walk"},
                          Default<std::string>{"bundle_path", "source.bundle.json"}};
    return p;
  }
  static PyResult<PyRef> call(std::string& mode, std::string& bundle_path) {
    // The request is built from both strings without an error path here, so only the conversion to
    // Python objects can fail.
    return json_value_to_py(contract::example_request_for_bundle(mode, bundle_path));
  }
};
VORN_PY_REGISTER_FUNCTION(BuildAgentExample)

struct BuildAgentExampleBundle {
  static constexpr const char* name = "build_agent_example_bundle";
  static constexpr const char* signature = "()";
  static const auto& params() {
    static const Params p{};
    return p;
  }
  // Takes no arguments; the bundle is returned as a Python object and is not written to disk.
  static PyResult<PyRef> call() { return json_value_to_py(contract::example_bundle()); }
};
VORN_PY_REGISTER_FUNCTION(BuildAgentExampleBundle)

struct BuildAgentWriteExampleBundle {
  static constexpr const char* name = "build_agent_write_example_bundle";
  static constexpr const char* signature = "(path)";
  static const auto& params() {
    static const Params p{Required<std::string>{"path"}};
    return p;
  }
  static PyResult<PyRef> call(std::string& path) {
    // Unlike build_agent_example_bundle, this writes the bundle to path and also returns what it
    // wrote.
    auto bundle = contract::write_example_bundle(path);
    // The error value is passed to raise as the message text itself, with no kind prefix.
    if (!bundle.ok()) return raise(PyExc_RuntimeError, bundle.error());
    return json_value_to_py(*bundle);
  }
};
VORN_PY_REGISTER_FUNCTION(BuildAgentWriteExampleBundle)

struct BuildAgentCapabilities {
  static constexpr const char* name = "build_agent_capabilities";
  static constexpr const char* signature = "()";
  static const auto& params() {
    static const Params p{};
    return p;
  }
  static PyResult<PyRef> call() { return json_value_to_py(contract::capabilities()); }
};
VORN_PY_REGISTER_FUNCTION(BuildAgentCapabilities)

struct BuildAgentInspectSource {
  static constexpr const char* name = "build_agent_inspect_source";
  static constexpr const char* signature = "(path)";
  static const auto& params() {
    static const Params p{Required<std::string>{"path"}};
    return p;
  }
  static PyResult<PyRef> call(std::string& path) {
    // The contract answers with a code and a document; both reach Python, so a failed inspection
    // is reported through the returned value rather than as an exception.
    return code_and_document_to_py(contract::inspect_source_json(path));
  }
};
VORN_PY_REGISTER_FUNCTION(BuildAgentInspectSource)

struct BuildAgentValidate {
  static constexpr const char* name = "build_agent_validate";
  static constexpr const char* signature = "(json)";
  static const auto& params() {
    static const Params p{Required<std::string>{"json"}};
    return p;
  }
  static PyResult<PyRef> call(std::string& json) {
    // The request is taken as raw JSON text; parsing and checking happen inside the contract call.
    return code_and_document_to_py(contract::validate_request_json(json));
  }
};
VORN_PY_REGISTER_FUNCTION(BuildAgentValidate)

struct BuildAgentRun {
  static constexpr const char* name = "build_agent_run";
  static constexpr const char* signature = "(json, stream_ndjson=False)";
  static const auto& params() {
    // stream_ndjson is off unless the caller passes True.
    static const Params p{Required<std::string>{"json"}, Default<bool>{"stream_ndjson", false}};
    return p;
  }
  static PyResult<PyRef> call(std::string& json, bool stream_ndjson) {
    // The flag is forwarded unchanged to the contract, which decides what streaming produces.
    return code_and_document_to_py(contract::run_request_json(json, stream_ndjson));
  }
};
// Registers at namespace scope, so the entry exists before fill_module runs at import.
VORN_PY_REGISTER_FUNCTION(BuildAgentRun)

}  // namespace

}  // namespace vorn_py
