/*
 * Assembles example build requests. choose maps a mode word to a target object plus realization
 * settings: conformation mode, z alignment and ensemble size. example_request_for_bundle wraps
 * that in the parts every request shares: artifact names, relax settings, seed, request id and
 * source reference. Each target builder sets the common mode, stereochemistry and termini through
 * target, then adds the keys its own target mode needs. Members a mode does not use are written as
 * JSON null rather than left out.
 */
#include "vorn-build/src/contract/example_requests.hpp"

#include <optional>
#include <tuple>
#include <utility>

#include "vorn-build/src/contract/example_bundle.hpp"
#include "vorn-build/src/contract/request.hpp"
#include "vorn-build/src/contract/value_builders.hpp"

namespace vorn_build::contract {

using vorn_json::Array;
using vorn_json::Value;

namespace {

// A target object with its mode, stereochemistry and termini.
Value target(const char* mode, const char* tacticity, const char* head, const char* tail) {
  // Termini are passed as text, either "default" or cap tokens such as "H" and "T".
  return object_of({{"mode", mode},
                    {"stereochemistry", object_of({{"mode", tacticity}})},
                    {"termini", object_of({{"head", head}, {"tail", tail}})}});
}

Value homopolymer() {
  Value t = target("linear_homopolymer", "syndiotactic", "default", "default");
  // 50 repeats, matching the "50mer" in the artifact file names.
  t["n_repeat"] = 50;
  t["repeat_unit"] = "A";
  return t;
}

// repeat_count and sequence are written as given. The caller picks the termini, so sequence mode
// uses the H and T caps and ensemble mode uses the defaults.
Value sequence_polymer(std::initializer_list<std::string_view> sequence, int repeat_count, const char* head,
                       const char* tail) {
  Value t = target("linear_sequence_polymer", "inherit", head, tail);
  t["repeat_count"] = repeat_count;
  t["sequence"] = string_array(sequence);
  return t;
}

Value block_copolymer() {
  Value t = target("block_copolymer", "inherit", "default", "default");
  // Two blocks in order: 12 A units, then 8 B units.
  t["blocks"] =
      Value(Array{object_of({{"count", 12}, {"token", "A"}}), object_of({{"count", 8}, {"token", "B"}})});
  return t;
}

Value random_copolymer() {
  Value t = target("random_copolymer", "atactic", "default", "default");
  // The composition counts, 30 A and 20 B, add up to total_units, 50.
  t["composition"]["A"] = 30;
  t["composition"]["B"] = 20;
  t["total_units"] = 50;
  return t;
}

Value star_polymer() {
  // The only star example: capped with H and T, core token A joined through its head and tail
  // junctions.
  Value t = target("star_polymer", "inherit", "H", "T");
  t["arm_repeat_count"] = 3;
  t["arm_sequence"] = string_array({"B", "A"});
  t["core_junctions"] = string_array({"head", "tail"});
  t["core_token"] = "A";
  return t;
}

Value branched_polymer() {
  Value t = target("branched_polymer", "inherit", "H", "T");
  // The first branch hangs off the root's head and ends in a B child with no children of its own.
  // The second hangs off the root's tail and has no child key at all.
  Value first = object_of({{"child", object_of({{"children", Value::array()}, {"token", "B"}})},
                           {"child_junction", "head"},
                           {"parent_junction", "head"},
                           {"repeat_count", 2},
                           {"sequence", string_array({"B", "A"})}});
  Value second = object_of({{"child_junction", "head"},
                            {"parent_junction", "tail"},
                            {"repeat_count", 3},
                            {"sequence", string_array({"A"})}});
  t["branch_tree"] = object_of({{"children", Value(Array{std::move(first), std::move(second)})}, {"token", "A"}});
  return t;
}

Value polymer_graph() {
  Value t = target("polymer_graph", "inherit", "default", "default");
  Array nodes;
  // Nodes n1 A, n2 B, n3 A; edges e1 (n1 to n2) and e2 (n2 to n3), each joining a tail to the next
  // head.
  for (auto [id, token] : {std::pair{"n1", "A"}, {"n2", "B"}, {"n3", "A"}})
    nodes.push_back(object_of({{"id", id}, {"token", token}}));
  Array edges;
  for (auto [id, from, to] : {std::tuple{"e1", "n1", "n2"}, {"e2", "n2", "n3"}})
    edges.push_back(object_of({{"bond_order", 1},
                               {"from", from},
                               {"from_junction", "tail"},
                               {"id", id},
                               {"to", to},
                               {"to_junction", "head"}}));
  // Edges are assigned before nodes so the keys stay in sorted order.
  t["graph_edges"] = Value(std::move(edges));
  t["graph_nodes"] = Value(std::move(nodes));
  t["graph_root"] = "n1";
  return t;
}

Value graph_conformer_policy() {
  // The override's edge_id "e2" names the second graph edge, so that bond is fixed at 60 degrees
  // and the rest default to trans.
  return object_of(
      {{"branch_spread", "staggered"},
       {"default_torsion", "trans"},
       {"edge_overrides",
        Value(Array{object_of({{"edge_id", "e2"}, {"torsion_deg", 60.0}, {"torsion_mode", "fixed_deg"}})})},
       {"layout_mode", "mixed"},
       {"ring_mode", "planar"}});
}

// Realization settings that vary with the mode, carried from choose to the request builder.
struct Example {
  Value target;
  const char* conformation_mode;
  bool aligned;  // grown along the z axis
  // Set only for the ensemble example; otherwise the request writes null.
  std::optional<int> ensemble_size;
};

Example example(Value target, const char* conformation_mode = "random_walk", bool aligned = false,
                std::optional<int> ensemble_size = std::nullopt) {
  return Example{std::move(target), conformation_mode, aligned, ensemble_size};
}

// Matching is exact, so "Extended" or " extended" falls through to the default 50-unit homopolymer
// grown as a random walk.
Example choose(std::string_view m) {
  if (m == "extended") return example(homopolymer(), "extended");
  // The aligned example is the homopolymer with conformation mode "aligned" and growth along z.
  if (m == "aligned") return example(homopolymer(), "aligned", true);
  if (m == "sequence") return example(sequence_polymer({"A", "B", "A"}, 4, "H", "T"));
  if (m == "ensemble") return example(sequence_polymer({"A", "B"}, 10, "default", "default"), "ensemble", false, 4);
  if (m == "block" || m == "block_copolymer") return example(block_copolymer());
  if (m == "random" || m == "random_copolymer") return example(random_copolymer());
  // Star and branched targets are also grown aligned along z.
  if (m == "star" || m == "star_polymer") return example(star_polymer(), "aligned", true);
  if (m == "branched" || m == "branched_polymer") return example(branched_polymer(), "aligned", true);
  if (m == "graph" || m == "polymer_graph") return example(polymer_graph());
  return example(homopolymer());
}

}  // namespace

// graph and ensemble are derived from the mode text again. Both graph aliases get the conformer
// policy, while only the exact word "ensemble" gets an ensemble manifest.
Value example_request_for_bundle(std::string_view mode, std::string_view bundle_path) {
  Example ex = choose(mode);
  const bool graph = mode == "graph" || mode == "polymer_graph";
  const bool ensemble = mode == "ensemble";

  Value r = Value::object();
  Value& artifacts = r["artifacts"];
  artifacts["build_manifest"] = "pmma_50mer.build.json";
  artifacts["charge_manifest"] = "pmma_50mer.charge.json";
  artifacts["coordinates"] = "pmma_50mer.pdb";
  // Null unless the mode is ensemble.
  artifacts["ensemble_manifest"] = ensemble ? Value("pmma_50mer.ensemble.json") : Value();
  artifacts["inpcrd"] = "pmma_50mer.inpcrd";
  artifacts["raw_coordinates"] = "pmma_50mer.raw.pdb";
  artifacts["topology"] = "pmma_50mer.prmtop";
  artifacts["topology_graph"] = "pmma_50mer.topology.json";

  // Null unless the mode is a graph mode.
  r["conformer_policy"] = graph ? graph_conformer_policy() : Value();
  r["port_cap_overrides"] = Value::array();

  Value& realization = r["realization"];
  realization["alignment_axis"] = ex.aligned ? Value("z") : Value();
  realization["conformation_mode"] = ex.conformation_mode;
  realization["ensemble_size"] = ex.ensemble_size ? Value(*ex.ensemble_size) : Value();
  realization["relax"] =
      object_of({{"clash_scale", 0.9}, {"mode", "graph_spring"}, {"step_scale", 0.25}, {"steps", 64}});
  // The seed is fixed, so every mode's request asks for the same random sequence.
  realization["seed"] = 12345;

  // Every mode shares this request id and the 50mer artifact names.
  r["request_id"] = "pmma-build-50mer-001";
  r["schema_version"] = kBuildRequestSchemaVersion;
  r["source_ref"]["bundle_id"] = kExampleBundleId;
  // The path is copied byte for byte with no check that it exists.
  r["source_ref"]["bundle_path"] = bundle_path;
  r["target"] = std::move(ex.target);
  r["validation"]["depth"] = "shallow";
  return r;
}

}  // namespace vorn_build::contract
