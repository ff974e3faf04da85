#pragma once
// JSON Schemas of the build contract's documents, generated from the records
// that read and write them.
#include <string>
#include <string_view>

#include "vorn-pack/src/error.hpp"

namespace vorn_build::contract {

// The draft-07 schema of one document kind, as pretty text (two-space
// indentation, keys sorted at every level, no trailing newline). Kinds, matched
// byte for byte: "source_bundle" (also "source"), "request", "result", "event",
// "build_manifest", "charge_manifest", "topology_graph". Any other kind is an
// invalid configuration.
vorn_pack::PResult<std::string> schema_json(std::string_view kind);

}  // namespace vorn_build::contract
