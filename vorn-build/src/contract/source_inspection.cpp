/*
 * Reports what a source bundle offers as a JSON value paired with an exit code. The bundle is
 * loaded first; when loading fails, the loader's error is wrapped in a small error object with
 * code 2. On success, the bundle's identity, its declared capabilities, its token libraries and
 * the fixed contract descriptions are copied into one object with code 0. Keys are assigned in
 * alphabetical order.
 */
#include "vorn-build/src/contract/source_inspection.hpp"

#include "vorn-build/src/contract/capabilities.hpp"
#include "vorn-build/src/contract/error_detail.hpp"
#include "vorn-build/src/contract/reading.hpp"
#include "vorn-build/src/contract/request_input.hpp"
#include "vorn-build/src/contract/source_bundle.hpp"

namespace vorn_build::contract {

using vorn_json::Array;
using vorn_json::Value;

namespace {

// Copies only the keys of a library map into a JSON array, in the map's iteration order; the
// mapped values are dropped.
template <class Map>
Value keys_of(const Map& library) {
  Array keys;
  // Reserving the full size up front means the array never regrows while the keys are copied.
  keys.reserve(library.size());
  for (const auto& entry : library) keys.emplace_back(entry.first);
  return Value(std::move(keys));
}

}  // namespace

std::pair<std::int32_t, Value> inspect_source_json(const std::string& path) {
  auto loaded = load_bundle(path);
  if (!loaded.ok()) {
    Value failure = Value::object();
    // The error member is always an array, here holding the single error the loader returned.
    failure["errors"] = Value(Array{to_json_value(loaded.error())});
    failure["status"] = "error";
    return {2, std::move(failure)};
  }
  const SourceBundle& bundle = *loaded;
  const SourceCapabilities& caps = bundle.capabilities;
  Value s = Value::object();
  s["artifact_contract"] = artifact_contract();
  s["artifacts"] = to_json_value(bundle.artifacts);
  s["bundle_id"] = bundle.bundle_id;
  s["charge_transfer_supported"] = caps.charge_transfer_supported;
  s["junction_selector_semantics"] = junction_selector_semantics();
  s["motif_tokens"] = keys_of(bundle.motif_library);
  s["schema_version"] = bundle.schema_version;
  // When the bundle declares no sequence-token support, the key still appears with a
  // default-constructed Value instead of being left out.
  s["sequence_token_support"] = caps.sequence_token_support ? to_json_value(*caps.sequence_token_support) : Value();
  s["status"] = "ok";
  s["supported_conformation_modes"] = to_json_value(caps.supported_conformation_modes);
  s["supported_tacticity_modes"] = to_json_value(caps.supported_tacticity_modes);
  s["supported_target_modes"] = to_json_value(caps.supported_target_modes);
  s["supported_termini_policies"] = to_json_value(caps.supported_termini_policies);
  s["topology_transfer_supported"] = topology_transfer_supported(bundle);
  s["training_context"] = to_json_value(bundle.training_context);
  s["unit_tokens"] = keys_of(bundle.unit_library);
  // Exit code 0 pairs with the status "ok" set above; only the load failure yields 2.
  return {0, std::move(s)};
}

}  // namespace vorn_build::contract
