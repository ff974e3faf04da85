#pragma once
// The ensemble manifest "vorn-build.ensemble-manifest.v1" of an "ensemble"
// run with more than one member: the members (index, seed, coordinates) and
// the artefacts they share. Built as a value tree, so its keys come out
// sorted; written pretty with one trailing newline.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/src/json.hpp"

namespace vorn_build::contract {

inline constexpr std::string_view kEnsembleManifestSchemaVersion = "vorn-build.ensemble-manifest.v1";

struct EnsembleMember {
  std::size_t member_index = 0;  // counted from 1
  std::uint64_t seed = 0;
  std::string coordinates;
};

struct EnsembleSharedArtifacts {
  std::string charge_manifest;
  std::optional<std::string> topology;
  std::string topology_graph;
};

// The seed of member `index0` (counted from 0): run seed + 7919 * index0, modulo 2^64.
std::uint64_t ensemble_member_seed(std::uint64_t run_seed, std::uint64_t index0);

// The coordinates path of member `k` (counted from 1): the directory part of
// `coordinates` joined with its stem, ".member_", k in at least three digits
// with leading zeros, "." and the path's extension ("pdb" when it has none).
std::string ensemble_member_path(std::string_view coordinates, std::size_t k);

// The members of a run: indices 1..count, their seeds and coordinates paths.
std::vector<EnsembleMember> ensemble_members(std::uint64_t run_seed, std::size_t count, std::string_view coordinates);

vorn_json::Value ensemble_manifest_value(std::string_view request_id, const std::vector<EnsembleMember>& members,
                                         const EnsembleSharedArtifacts& shared);
// The file text: the value pretty-printed and one newline.
std::string ensemble_manifest_text(const vorn_json::Value& manifest);

}  // namespace vorn_build::contract
