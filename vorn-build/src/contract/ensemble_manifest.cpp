/*
 * Derives each ensemble member's seed and coordinates path and assembles the manifest value from
 * them. ensemble_members passes the 0-based index to the seed function and the 1-based index to
 * the path function, so member 1 always gets the run seed itself. The manifest lists the members
 * in the order given, beside the shared artefact paths.
 */
#include "vorn-build/src/contract/ensemble_manifest.hpp"

#include <cstdio>

#include "support/src/path.hpp"

namespace vorn_build::contract {

std::uint64_t ensemble_member_seed(std::uint64_t run_seed, std::uint64_t index0) {
  // Example: run seed 10 and index0 2 give 10 + 15838 = 15848. index0 is 64-bit, so the product is
  // computed in 64 bits.
  return run_seed + 7919u * index0;  // unsigned arithmetic wraps modulo 2^64
}

std::string ensemble_member_path(std::string_view coordinates, std::size_t k) {
  namespace P = vorn_support::path;
  // Each missing piece of the path falls back on its own. Example: "out/chain.pdb" with k 3 gives
  // the name "chain.member_003.pdb" joined to "out". A k of 1234 prints all four digits.
  const std::string dir(P::parent(coordinates).value_or("."));
  const std::string stem(P::file_stem(coordinates).value_or("polymer"));
  const std::string ext(P::extension(coordinates).value_or("pdb"));
  char number[32];
  std::snprintf(number, sizeof number, "%03zu", k);
  return P::join(dir, stem + ".member_" + number + "." + ext);
}

std::vector<EnsembleMember> ensemble_members(std::uint64_t run_seed, std::size_t count, std::string_view coordinates) {
  std::vector<EnsembleMember> members;
  members.reserve(count);
  for (std::size_t i = 0; i < count; ++i)
    members.push_back(EnsembleMember{i + 1, ensemble_member_seed(run_seed, i), ensemble_member_path(coordinates, i + 1)});
  return members;
}

vorn_json::Value ensemble_manifest_value(std::string_view request_id, const std::vector<EnsembleMember>& members,
                                         const EnsembleSharedArtifacts& shared) {
  vorn_json::Value doc = vorn_json::Value::object();
  doc["schema_version"] = vorn_json::Value(kEnsembleManifestSchemaVersion);
  doc["request_id"] = vorn_json::Value(request_id);
  // The count is taken from the list itself, so it always matches the number of member_paths
  // entries.
  doc["member_count"] = vorn_json::Value(members.size());
  vorn_json::Value list = vorn_json::Value::array();
  for (const EnsembleMember& m : members) {
    vorn_json::Value e = vorn_json::Value::object();
    e["member_index"] = vorn_json::Value(m.member_index);
    e["seed"] = vorn_json::Value(m.seed);
    e["coordinates"] = vorn_json::Value(m.coordinates);
    list.push_back(std::move(e));
  }
  doc["member_paths"] = std::move(list);
  vorn_json::Value s = vorn_json::Value::object();
  s["charge_manifest"] = vorn_json::Value(shared.charge_manifest);
  // An absent topology is still written under its key, as a default-constructed value, rather than
  // left out.
  s["topology"] = shared.topology ? vorn_json::Value(*shared.topology) : vorn_json::Value();
  s["topology_graph"] = vorn_json::Value(shared.topology_graph);
  doc["shared_artifacts"] = std::move(s);
  return doc;
}

std::string ensemble_manifest_text(const vorn_json::Value& manifest) { return vorn_json::to_pretty(manifest) + "\n"; }

}  // namespace vorn_build::contract
