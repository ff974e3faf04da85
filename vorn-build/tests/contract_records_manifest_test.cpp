// Parts of the build manifest and the MD handoff, and the ensemble manifest.
#include <string>

#include <gtest/gtest.h>

#include "vorn-build/src/contract/ensemble_manifest.hpp"
#include "vorn-build/src/contract/manifest_parts.hpp"
#include "vorn-build/tests/contract_records_support.hpp"

namespace {

using namespace vorn_build::contract;

// Source bundle for the provenance tests. Its digest is "sha256:" followed by 64 zeros, and its
// training context has no notes.
BuildManifestSourceBundle source() {
  return BuildManifestSourceBundle{"b1", "bundles/b1/source.bundle.json", "sha256:" + std::string(64, '0'),
                                   TrainingContext{"oligomer_training", 5, std::nullopt}};
}

TEST(BuildManifestParts, PrettyTextInDeclarationOrder) {
  // Pretty text uses two-space indents, keeps declaration order, nests the training context and
  // writes its absent notes as null, with no trailing newline.
  EXPECT_EQ(to_pretty_text(source()),
            "{\n  \"bundle_id\": \"b1\",\n  \"bundle_path\": \"bundles/b1/source.bundle.json\",\n"
            "  \"bundle_digest\": \"sha256:0000000000000000000000000000000000000000000000000000000000000000\",\n"
            "  \"training_context\": {\n    \"mode\": \"oligomer_training\",\n    \"training_oligomer_n\": 5,\n"
            "    \"notes\": null\n  }\n}");
  // Traced from this call, binary_version repeats the builder version "0.1.0" and the mode
  // "extended" becomes "extended.v1". The false flag gives topology_transfer_mode "none", the path
  // and digest come from the bundle, and every build metadata field is null.
  const BuildManifestProvenance p = build_run_provenance("0.1.0", "extended", false, source(), std::nullopt);
  EXPECT_EQ(to_compact_text(p),
            R"({"schema_version":"vorn-build.manifest.v1","builder_version":"0.1.0","binary_version":"0.1.0",)"
            R"("algorithm_version":"extended.v1","topology_transfer_mode":"none",)"
            R"("source_bundle_path":"bundles/b1/source.bundle.json","source_bundle_digest":"sha256:)" +
                std::string(64, '0') +
                R"(","target_normalization":null,"build_metadata":{"git_commit":null,"build_timestamp":null,"target_triple":null}})");
  // With the flag true, the transfer mode becomes "residue_filtered_with_bonds".
  EXPECT_EQ(build_run_provenance("1.2.3", "ensemble", true, source(), std::nullopt).topology_transfer_mode,
            "residue_filtered_with_bonds");
  BuildManifestRealization r{"extended", 7, "deterministic_default", std::nullopt};
  EXPECT_EQ(to_compact_text(r), R"({"conformation_mode":"extended","seed":7,"seed_policy":"deterministic_default","relax":null})");
  BuildArtifactDigests d;
  d.coordinates = "sha256:" + std::string(64, 'f');
  // The 7 characters of "sha256:" plus 64 hex digits give 71.
  EXPECT_EQ(d.coordinates->size(), 71u);
  // Only coordinates is set, so every other digest is written as null.
  EXPECT_EQ(to_compact_text(d), R"({"coordinates":")" + *d.coordinates +
                                    R"(","raw_coordinates":null,"charge_manifest":null,"inpcrd":null,"topology":null,)"
                                    R"("topology_graph":null,"ensemble_manifest":null})");
}

TEST(BuildManifestParts, HandoffDefaultsOfABuildRun) {
  // Default-built handoff with only paths and name lists filled in, so every other field shows its
  // default.
  MdReadyHandoff h;
  h.coordinates.path = "out/p.pdb";
  h.topology_graph = "out/p.topology.json";
  h.charge_manifest = "out/c.json";
  h.source_structure_path = "bundles/b1/training.pdb";
  h.sequence_tokens = {"H", "A", "T"};
  h.template_sequence_resnames = {"HCP", "RPT", "TCP"};
  h.applied_residue_resnames = {"HCP", "RPT", "TCP"};
  // The defaults, traced in the text, are version "vorn-md.polymer-md-handoff.v1" and coordinates
  // format "pdb-strict" with strict columns, CONECT writing on and no CRYST1. They also include
  // copy_count 1 and one chain mapping that sends copy 1 to source chain 1 and packed chain 1.
  EXPECT_EQ(to_pretty_text(h),
            "{\n  \"version\": \"vorn-md.polymer-md-handoff.v1\",\n  \"coordinates\": {\n    \"path\": \"out/p.pdb\",\n"
            "    \"format\": \"pdb-strict\",\n    \"strict_columns\": true,\n    \"write_conect\": true,\n"
            "    \"has_cryst1\": false\n  },\n  \"topology_graph\": \"out/p.topology.json\",\n  \"topology\": null,\n"
            "  \"charge_manifest\": \"out/c.json\",\n  \"source_structure_path\": \"bundles/b1/training.pdb\",\n"
            "  \"source_topology_path\": null,\n  \"source_charge_manifest_path\": null,\n"
            "  \"sequence_tokens\": [\n    \"H\",\n    \"A\",\n    \"T\"\n  ],\n"
            "  \"template_sequence_resnames\": [\n    \"HCP\",\n    \"RPT\",\n    \"TCP\"\n  ],\n"
            "  \"applied_residue_resnames\": [\n    \"HCP\",\n    \"RPT\",\n    \"TCP\"\n  ],\n  \"copy_count\": 1,\n"
            "  \"chain_instance_mapping\": [\n    {\n      \"copy_index\": 1,\n      \"source_chain_indices\": [\n"
            "        1\n      ],\n      \"packed_chain_indices\": [\n        1\n      ]\n    }\n  ],\n"
            "  \"forcefield_ref\": null\n}");
}

TEST(BuildManifestParts, Schemas) {
  const vorn_json::Value h = schema_document<MdReadyHandoff>();
  // Required names are sorted, and nullable paths such as topology and forcefield_ref are absent
  // from the list.
  EXPECT_EQ(vorn_json::to_compact(*h.find("required")),
            R"(["applied_residue_resnames","chain_instance_mapping","charge_manifest","coordinates","copy_count",)"
            R"("sequence_tokens","source_structure_path","template_sequence_resnames","topology_graph","version"])");
  EXPECT_EQ(vorn_json::to_compact(*h.find("definitions")->find("HandoffChainInstanceMapping")->find("properties")->find("source_chain_indices")),
            R"({"items":{"format":"uint","minimum":0.0,"type":"integer"},"type":"array"})");
  const vorn_json::Value p = schema_document<BuildManifestProvenance>();
  // source_bundle_digest and target_normalization are not required, so a provenance without them
  // still matches.
  EXPECT_EQ(vorn_json::to_compact(*p.find("required")),
            R"(["algorithm_version","binary_version","build_metadata","builder_version","schema_version",)"
            R"("source_bundle_path","topology_transfer_mode"])");
  // With every digest optional, the schema has no required key at all, so find returns null rather
  // than an empty list.
  EXPECT_EQ(schema_document<BuildArtifactDigests>().find("required"), nullptr);
  EXPECT_EQ(vorn_json::to_compact(*schema_document<BuildManifestArtifacts>().find("required")),
            R"(["charge_manifest","coordinates","inpcrd","topology_graph"])");
  MdReadyHandoff handoff;
  handoff.coordinates.path = "p.pdb";
  // The default handoff with a path and a full provenance must match their schemas. A bare
  // version, a version with only coordinates, and a lone schema_version must not.
  CONTRACT_EXPECT_SCHEMAS_ACCEPT({{vorn_json::to_pretty(h), {to_pretty_text(handoff)},
                                                 {R"({"version":"v"})", R"({"version":"v","coordinates":{"path":"p"}})"}},
      {
                vorn_json::to_pretty(p), {to_pretty_text(build_run_provenance("0.1.0", "extended", true, source(), std::nullopt))},
                {R"({"schema_version":"s"})"}}});
}

TEST(EnsembleManifest, MembersSeedsAndSortedKeys) {
  // ensemble_member_seed(base, k) adds k·7919 modulo 2^64, so base 10 gives 10, 7929 and 15848 for
  // k = 0, 1 and 2. In the same way, the largest u64 plus 7919 wraps to 7918. Each path inserts
  // ".member_" and the member number before the extension.
  const auto members = ensemble_members(10, 3, "out/p.pdb");
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[1].seed, 7929u);
  EXPECT_EQ(members[2].seed, 15848u);
  EXPECT_EQ(members[2].coordinates, "out/p.member_003.pdb");
  const vorn_json::Value v =
      ensemble_manifest_value("r1", members, EnsembleSharedArtifacts{"out/c.json", std::nullopt, "out/p.topology.json"});
  // Manifest text sorts keys at every level, writes the missing topology as null and ends with a
  // newline, unlike to_pretty_text.
  EXPECT_EQ(ensemble_manifest_text(v),
            "{\n  \"member_count\": 3,\n  \"member_paths\": [\n    {\n      \"coordinates\": \"out/p.member_001.pdb\",\n"
            "      \"member_index\": 1,\n      \"seed\": 10\n    },\n    {\n      \"coordinates\": \"out/p.member_002.pdb\",\n"
            "      \"member_index\": 2,\n      \"seed\": 7929\n    },\n    {\n      \"coordinates\": \"out/p.member_003.pdb\",\n"
            "      \"member_index\": 3,\n      \"seed\": 15848\n    }\n  ],\n  \"request_id\": \"r1\",\n"
            "  \"schema_version\": \"vorn-build.ensemble-manifest.v1\",\n  \"shared_artifacts\": {\n"
            "    \"charge_manifest\": \"out/c.json\",\n    \"topology\": null,\n"
            "    \"topology_graph\": \"out/p.topology.json\"\n  }\n}\n");
  // Seeds wrap modulo 2^64; member numbers keep growing past three digits.
  EXPECT_EQ(ensemble_member_seed(18446744073709551615ull, 1), 7918u);
  // Member numbers are zero-padded to at least three digits, and larger numbers are written in
  // full. A name with no extension gains ".pdb".
  EXPECT_EQ(ensemble_member_path("coords", 1234), "coords.member_1234.pdb");
  // Only the last dot starts the extension, so "b.c" stays in the stem and the directories are
  // kept.
  EXPECT_EQ(ensemble_member_path("/a/b.c.xyz", 7), "/a/b.c.member_007.xyz");
  // An empty base falls back to "./polymer" with ".pdb".
  EXPECT_EQ(ensemble_member_path("", 2), "./polymer.member_002.pdb");
}

}  // namespace
