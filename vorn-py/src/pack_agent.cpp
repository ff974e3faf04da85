// The packing contract functions: run, validate, schema, example,
// capabilities and chemistry resolution. The pipeline (vorn_pack::agent)
// answers every request; these functions convert arguments and answers.
#include <cstdint>
#include <string>
#include <utility>

#include "vorn-pack/src/agent/pipeline.hpp"
#include "vorn-py/src/binding/define.hpp"
#include "vorn-py/src/binding/registry.hpp"
#include "vorn-py/src/values.hpp"

namespace vorn_py {

namespace {

using namespace bind;

// Exposes the packing pipeline's request handling to Python. Each registered function passes its
// arguments straight to one vorn_pack::agent call and converts the answer. run and validate hand
// the pipeline's answer whole to code_and_document_to_py and raise nothing here. schema, example
// and chemistry resolution raise RuntimeError on a pipeline error, and capabilities has no error
// path. value_or_raise is the shared conversion for answers that are JSON values.
PyResult<PyRef> value_or_raise(vorn_pack::PResult<vorn_json::Value> v) {
  if (!v.ok()) return raise(PyExc_RuntimeError, v.error().to_string());
  return json_value_to_py(*v);
}

struct PackAgentRun {
  static constexpr const char* name = "pack_agent_run";
  // stream_ndjson defaults to False and is passed to the pipeline unchanged.
  static constexpr const char* signature = "(json, stream_ndjson=False)";
  static const auto& params() {
    static const Params p{Required<std::string>{"json"}, Default<bool>{"stream_ndjson", false}};
    return p;
  }
  static PyResult<PyRef> call(std::string& json, bool stream) {
    return code_and_document_to_py(vorn_pack::agent::run_request_json(json, stream));
  }
};
VORN_PY_REGISTER_FUNCTION(PackAgentRun)

struct PackAgentValidate {
  static constexpr const char* name = "pack_agent_validate";
  static constexpr const char* signature = "(json)";
  static const auto& params() {
    static const Params p{Required<std::string>{"json"}};
    return p;
  }
  static PyResult<PyRef> call(std::string& json) {
    return code_and_document_to_py(vorn_pack::agent::validate_request_json(json));
  }
};
VORN_PY_REGISTER_FUNCTION(PackAgentValidate)

struct PackAgentSchema {
  static constexpr const char* name = "pack_agent_schema";
  static constexpr const char* signature = "(kind=\"request\")";
  static const auto& params() {
    static const Params p{Default<std::string>{"kind", "request"}};
    return p;
  }
  static PyResult<PyRef> call(std::string& kind) {
    // A kind the pipeline rejects raises RuntimeError; otherwise the schema text goes through
    // json_string_to_py.
    auto text = vorn_pack::agent::schema_json(kind);
    if (!text.ok()) return raise(PyExc_RuntimeError, text.error().to_string());
    return json_string_to_py(std::move(*text));
  }
};
VORN_PY_REGISTER_FUNCTION(PackAgentSchema)

struct PackAgentExample {
  static constexpr const char* name = "pack_agent_example";
  static constexpr const char* signature = "(mode=\"solute_solvate\")";
  static const auto& params() {
    static const Params p{Default<std::string>{"mode", "solute_solvate"}};
    return p;
  }
  // A mode the pipeline rejects raises through value_or_raise.
  static PyResult<PyRef> call(std::string& mode) { return value_or_raise(vorn_pack::agent::example_request(mode)); }
};
VORN_PY_REGISTER_FUNCTION(PackAgentExample)

struct PackAgentCapabilities {
  static constexpr const char* name = "pack_agent_capabilities";
  static constexpr const char* signature = "()";
  static const auto& params() {
    static const Params p{};
    return p;
  }
  // There are no arguments, and the capabilities value is converted directly with nothing to raise
  // here.
  static PyResult<PyRef> call() { return json_value_to_py(vorn_pack::agent::capabilities()); }
};
VORN_PY_REGISTER_FUNCTION(PackAgentCapabilities)

struct PackResolveChemistry {
  static constexpr const char* name = "pack_resolve_chemistry";
  static constexpr const char* signature = "(json)";
  static const auto& params() {
    static const Params p{Required<std::string>{"json"}};
    return p;
  }
  static PyResult<PyRef> call(std::string& json) {
    // The JSON request text goes to the pipeline unparsed; its error, if any, is raised as
    // RuntimeError.
    return value_or_raise(vorn_pack::agent::resolve_chemistry_json(json));
  }
};
VORN_PY_REGISTER_FUNCTION(PackResolveChemistry)

}  // namespace

}  // namespace vorn_py
