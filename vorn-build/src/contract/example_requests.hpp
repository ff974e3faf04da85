#pragma once
// Example build requests against the built-in example source bundle, one per
// target mode and conformation mode, ready to edit and submit.
#include <string_view>

#include "json/src/json.hpp"

namespace vorn_build::contract {

// A complete request (keys sorted at every level, unused members null) naming
// the example bundle at `bundle_path` (copied unchanged). `mode`, matched byte
// for byte: "extended", "aligned", "sequence", "ensemble", "block" /
// "block_copolymer", "random" / "random_copolymer", "star" / "star_polymer",
// "branched" / "branched_polymer", "graph" / "polymer_graph"; any other text
// gives the default 50-unit linear homopolymer grown as a random walk. Reads
// nothing and cannot fail.
vorn_json::Value example_request_for_bundle(std::string_view mode, std::string_view bundle_path);

}  // namespace vorn_build::contract
