#pragma once
// What a source bundle file offers, told before a request is written against
// it: identity, training context, declared modes and termini policies, unit
// and motif tokens, whether charges and force-field terms carry over, and
// where its artifacts are.
#include <cstdint>
#include <string>
#include <utility>

#include "json/src/json.hpp"

namespace vorn_build::contract {

// Loads the bundle at `path` (used as written) with the build run's loader.
// 0 and the sixteen-member summary; 2 and {"errors": [the loader's one error],
// "status": "error"} when it does not load. Keys sorted at every level.
std::pair<std::int32_t, vorn_json::Value> inspect_source_json(const std::string& path);

}  // namespace vorn_build::contract
