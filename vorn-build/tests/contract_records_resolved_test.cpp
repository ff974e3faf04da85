// The normalised request and the resolved inputs: resolution rules, written
// forms (value tree and declaration order) and schemas.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "vorn-build/src/contract/normalized_request.hpp"
#include "vorn-build/src/contract/resolved_inputs.hpp"
#include "vorn-build/tests/contract_records_support.hpp"

namespace {

using namespace vorn_build::contract;

// termini is given as an empty object, so both ends take the record's own default. The seed test
// below shows that default equals head "default".
const char* kRequest =
    R"({"request_id":"r1","source_ref":{"bundle_id":"b1","bundle_path":"bundles/b1/source.bundle.json"},)"
    R"("target":{"mode":"linear_homopolymer","repeat_unit":"A","n_repeat":3,"termini":{}},)"
    R"("realization":{"conformation_mode":"extended"},)"
    R"("artifacts":{"coordinates":"out/p.pdb","build_manifest":"out/m.json","charge_manifest":"out/c.json"}})";

// read_request marks a failed read as a test failure but still returns an empty request, so the
// test goes on instead of dereferencing an error.
BuildRequest read_request(const std::string& text) {
  auto r = read_with_path<BuildRequest>(text);
  EXPECT_TRUE(r.ok()) << r.error().to_string();
  return r.ok() ? *r : BuildRequest{};
}

// Only the exact lowercase string "default" is replaced by source_default, and each replaced end
// adds one warning at its own JSON pointer. Other spellings, including "DEFAULT" and " default",
// are kept as written.
TEST(ResolvedInputs, TerminiResolution) {
  // A value-initialised TerminiPolicy resolves to source_default on both ends with two warnings.
  auto empty_object = resolve_termini_policy(TerminiPolicy{});
  EXPECT_EQ(empty_object.policy, (ResolvedTerminiPolicy{"source_default", "source_default"}));
  ASSERT_EQ(empty_object.warnings.size(), 2u);
  EXPECT_EQ(to_compact_text(empty_object.warnings[0]),
            R"({"code":"W_DEFAULT_TERMINI_RESOLVED","path":"/target/termini/head","message":"default resolved to source_default","severity":"warning"})");
  EXPECT_EQ(empty_object.warnings[1].path, "/target/termini/tail");
  // The termini inside a default BuildTarget are empty strings, which stay empty and raise no
  // warning.
  auto missing = resolve_termini_policy(BuildTarget{}.termini);
  EXPECT_EQ(missing.policy, (ResolvedTerminiPolicy{"", ""}));
  EXPECT_TRUE(missing.warnings.empty());
  auto spelt = resolve_termini_policy(TerminiPolicy{"DEFAULT", " default"});
  EXPECT_EQ(spelt.policy, (ResolvedTerminiPolicy{"DEFAULT", " default"}));
  EXPECT_TRUE(spelt.warnings.empty());
  auto one = resolve_termini_policy(TerminiPolicy{"H", "default"});
  EXPECT_EQ(one.policy, (ResolvedTerminiPolicy{"H", "source_default"}));
  ASSERT_EQ(one.warnings.size(), 1u);
  EXPECT_EQ(one.warnings[0].path, "/target/termini/tail");
}

// inpcrd and topology_graph are always derived from coordinates, out/p.inpcrd and
// out/p.topology.json. With the third argument false, topology stays null. The relaxed ensemble
// with the argument true also derives out/p.raw.pdb, out/p.prmtop and out/p.ensemble.json.
TEST(ResolvedInputs, ArtifactAndSourcePaths) {
  ArtifactRequest a{"out/p.pdb", std::nullopt, "out/m.json", "out/c.json", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  Realization extended{"extended", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(to_compact_text(resolve_artifact_summary(a, extended, false)),
            R"({"coordinates":"out/p.pdb","raw_coordinates":null,"build_manifest":"out/m.json","charge_manifest":"out/c.json",)"
            R"("inpcrd":"out/p.inpcrd","topology":null,"topology_graph":"out/p.topology.json","ensemble_manifest":null})");
  Realization relaxed_ensemble{"ensemble", 1, std::nullopt, 3, RelaxSpec{}};
  EXPECT_EQ(to_compact_text(resolve_artifact_summary(a, relaxed_ensemble, true)),
            R"({"coordinates":"out/p.pdb","raw_coordinates":"out/p.raw.pdb","build_manifest":"out/m.json",)"
            R"("charge_manifest":"out/c.json","inpcrd":"out/p.inpcrd","topology":"out/p.prmtop",)"
            R"("topology_graph":"out/p.topology.json","ensemble_manifest":"out/p.ensemble.json"})");
  // Paths named in the request are used as given wherever that output is produced.
  ArtifactRequest named = a;
  named.raw_coordinates = "r.pdb";
  named.inpcrd = "x.inpcrd";
  named.topology = "x.prmtop";
  named.topology_graph = "g.json";
  named.ensemble_manifest = "e.json";
  const ResolvedArtifactSummary s = resolve_artifact_summary(named, extended, false);
  EXPECT_FALSE(s.raw_coordinates.has_value());  // no relaxation: no raw coordinates
  EXPECT_EQ(s.topology, "x.prmtop");
  EXPECT_EQ(s.inpcrd, "x.inpcrd");
  // The ensemble manifest is listed only where a run writes one: an ensemble
  // of several members, at the named path.
  EXPECT_FALSE(s.ensemble_manifest.has_value());
  EXPECT_EQ(resolve_artifact_summary(named, relaxed_ensemble, true).ensemble_manifest, "e.json");
  Realization ensemble_of_one{"ensemble", 1, std::nullopt, 1, std::nullopt};
  EXPECT_FALSE(resolve_artifact_summary(named, ensemble_of_one, true).ensemble_manifest.has_value());
  EXPECT_FALSE(resolve_artifact_summary(a, ensemble_of_one, true).ensemble_manifest.has_value());
  // With support false, requested_outputs says only whether the artifacts name topology and
  // inpcrd, and a names neither. The requirements give fixed explanatory messages.
  EXPECT_EQ(to_compact_text(topology_transfer_summary(false, a)),
            R"({"supported":false,"requested_outputs":{"inpcrd":false,"topology":false},"requirements":)"
            R"({"topology":"artifacts.topology requires bundle.artifacts.source_topology_ref to reference a transferable .prmtop",)"
            R"("inpcrd":"artifacts.inpcrd is coordinate-only and does not transfer bonded terms by itself"}})");
  EXPECT_TRUE(topology_transfer_summary(true, named).requested_outputs.inpcrd);

  // Relative source paths are joined to the directory of bundle_path, while the absolute charges
  // path is kept. The .ffxml entry is copied without joining.
  SourceArtifacts src{"training.pdb", "train.PRMTOP", "training.ffxml", "/abs/charges.json"};
  // train.PRMTOP counts as transferable, so the extension check ignores case. A .top file, no
  // topology, or a bare name "prmtop" without a dot extension do not count.
  EXPECT_TRUE(topology_transferable(src));
  EXPECT_EQ(resolve_source_artifacts(src, "bundles/b1/source.bundle.json"),
            (ResolvedSourceArtifacts{"bundles/b1/training.pdb", "/abs/charges.json", "bundles/b1/train.PRMTOP", "training.ffxml"}));
  // A bundle path with no directory leaves names bare, and an empty bundle path joins them to
  // "./".
  EXPECT_EQ(resolve_source_artifacts(src, "source.bundle.json").coordinates, "training.pdb");
  EXPECT_EQ(resolve_source_artifacts(src, "").coordinates, "./training.pdb");
  EXPECT_FALSE(topology_transferable(SourceArtifacts{"t.pdb", "train.top", std::nullopt, std::nullopt}));
  EXPECT_FALSE(topology_transferable(SourceArtifacts{"t.pdb", std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_FALSE(topology_transferable(SourceArtifacts{"t.pdb", "prmtop", std::nullopt, std::nullopt}));
}

// The file digest fills bundle_digest only when the request gives none. A digest in the request
// wins, and with neither the field stays empty.
TEST(NormalizedRequest, MadeFromTheRequest) {
  const BuildRequest req = read_request(kRequest);
  const auto artifacts = resolve_artifact_summary(req.artifacts, req.realization, false);
  const std::string file_digest = "sha256:" + std::string(64, 'a');
  NormalizedBuildRequest n =
      make_normalized_request(req, req.target, file_digest, 42, "explicit", artifacts);
  EXPECT_EQ(n.schema_version, "vorn-build.agent.v1");
  EXPECT_EQ(n.source_ref.bundle_digest, file_digest);
  BuildRequest with_digest = req;
  with_digest.source_ref.bundle_digest = "sha256:given";
  EXPECT_EQ(make_normalized_request(with_digest, req.target, file_digest, 1, "explicit", artifacts).source_ref.bundle_digest,
            "sha256:given");
  EXPECT_FALSE(make_normalized_request(req, req.target, std::nullopt, 1, "explicit", artifacts).source_ref.bundle_digest);
  const std::string compact = to_compact_text(n);
  // The compact text starts with schema_version and request_id in declaration order. seed and
  // seed_policy sit inside realization right after conformation_mode.
  EXPECT_EQ(compact.rfind(R"({"schema_version":"vorn-build.agent.v1","request_id":"r1","source_ref":{"bundle_id":"b1",)", 0), 0u);
  EXPECT_NE(compact.find(R"("realization":{"conformation_mode":"extended","seed":42,"seed_policy":"explicit",)"
                         R"("alignment_axis":null,"ensemble_size":null,"relax":null},"conformer_policy":null,"port_cap_overrides":[],)"
                         R"("artifacts":{"coordinates":"out/p.pdb")"),
            std::string::npos);
  // validation is not part of the normalised record, so it is absent from the written text.
  EXPECT_EQ(compact.find("validation"), std::string::npos);
  // The value tree: keys sorted at every level.
  const vorn_json::Value v = to_json_value(n);
  std::string keys;
  // Collecting top-level keys from the value tree shows they come out sorted, unlike the
  // declaration order of the text form.
  for (const auto& [k, _] : v.as_object()) keys += k + ",";
  EXPECT_EQ(keys, "artifacts,conformer_policy,port_cap_overrides,realization,request_id,schema_version,source_ref,target,");
  // Depth is dropped: a deep request with an explicit seed normalises the same.
  BuildRequest deep = req;
  deep.validation.depth = "deep";
  EXPECT_EQ(make_normalized_request(deep, deep.target, file_digest, 42, "explicit", artifacts), n);
}

// The seed is taken from the compact text of the parsed request, so inputs that parse to the same
// record give the same seed. Changing request_id or validation depth changes that text and hence
// the seed, even though depth is dropped from the normalised request.
TEST(NormalizedRequest, DeterministicDefaultSeed) {
  const BuildRequest a = read_request(kRequest);
  // White space, key order, undeclared keys and defaults written out do not change the seed.
  const BuildRequest b = read_request(
      R"({ "artifacts": {"charge_manifest":"out/c.json","coordinates":"out/p.pdb","build_manifest":"out/m.json"},)"
      R"( "schema_version":"vorn-build.agent.v1", "note": 1, "validation": {"depth":"shallow"},)"
      R"( "realization": {"conformation_mode":"extended","seed":null}, "request_id": "r1",)"
      R"( "target": {"termini":{"head":"default"},"n_repeat":3,"repeat_unit":"A","mode":"linear_homopolymer"},)"
      R"( "source_ref": {"bundle_path":"bundles/b1/source.bundle.json","bundle_id":"b1"} })");
  EXPECT_EQ(to_compact_text(a), to_compact_text(b));
  EXPECT_EQ(deterministic_default_seed(a), deterministic_default_seed(b));
  BuildRequest c = a;
  c.request_id = "r2";
  EXPECT_NE(deterministic_default_seed(a), deterministic_default_seed(c));
  BuildRequest d = a;
  d.validation.depth = "deep";
  EXPECT_NE(deterministic_default_seed(a), deterministic_default_seed(d));
  // Cross-check against Python's hashlib.
  const auto expected = contract_test::python_sha256_seed(to_compact_text(a));
  if (!expected) GTEST_SKIP() << "python3 is not available";
  EXPECT_EQ(std::to_string(deterministic_default_seed(a)), *expected);
}

// The resolved summary is written in declaration order. Its validation block gains default_depth
// beside the requested depth.
TEST(ResolvedInputs, WrittenFormsAndSchemas) {
  const BuildRequest req = read_request(kRequest);
  ResolvedInputsSummary r;
  r.source_bundle_id = "b1";
  r.source_bundle_path = req.source_ref.bundle_path;
  r.target_mode = "linear_sequence_polymer";
  r.realization_mode = "extended";
  r.validation.requested_depth = req.validation.depth;
  r.resolved_termini_policy = resolve_termini_policy(req.target.termini).policy;
  r.resolved_seed = 7;
  r.seed_policy = "deterministic_default";
  // The promotion constants show up in the tree as linear_homopolymer_to_linear_sequence_polymer
  // and terminal_aware_source_bundle. The sequence is the head token, three copies of the repeat
  // unit A, then the tail token.
  r.target_normalization = TargetNormalizationSummary{std::string(kPromotionApplied), std::string(kPromotionReason), "H", "T",
                                                      {"H", "A", "A", "A", "T"}, "linear_homopolymer", "A", 3};
  r.resolved_artifacts = resolve_artifact_summary(req.artifacts, req.realization, true);
  r.resolved_source_artifacts = resolve_source_artifacts(SourceArtifacts{"training.pdb", "t.prmtop", std::nullopt, std::nullopt},
                                                         req.source_ref.bundle_path);
  r.topology_transfer = topology_transfer_summary(true, req.artifacts);
  const std::string pretty = to_pretty_text(r);
  EXPECT_EQ(pretty.rfind(
            "{\n  \"source_bundle_id\": \"b1\",\n  \"source_bundle_path\": \"bundles/b1/source.bundle.json\",\n"
            "  \"source_bundle_digest\": null,\n  \"target_mode\": \"linear_sequence_polymer\",\n"
            "  \"realization_mode\": \"extended\",\n  \"validation\": {\n    \"requested_depth\": \"shallow\",\n"
            "    \"default_depth\": \"shallow\"\n  },\n", 0),
            0u);
  EXPECT_EQ(vorn_json::to_compact(to_json_value(*r.target_normalization)),
            R"({"applied":"linear_homopolymer_to_linear_sequence_polymer","head_token":"H","reason":"terminal_aware_source_bundle",)"
            R"("requested_mode":"linear_homopolymer","requested_n_repeat":3,"requested_repeat_unit":"A",)"
            R"("sequence":["H","A","A","A","T"],"tail_token":"T"})");
  // The tail requested "default" but resolved to no token, so its three later fields are written
  // as null.
  AppliedTerminiSummary termini{{"H", "H", "HCP", "HCP"}, {"default", std::nullopt, std::nullopt, std::nullopt}};
  EXPECT_EQ(to_compact_text(termini),
            R"({"head":{"requested_policy":"H","resolved_token":"H","template_resname":"HCP","applied_resname":"HCP"},)"
            R"("tail":{"requested_policy":"default","resolved_token":null,"template_resname":null,"applied_resname":null}})");
  AppliedCapSummary cap{"n2", "n2", "tail", CapBinding{"T", std::nullopt, "head"}, "request_override", "n2__cap_tail"};
  EXPECT_EQ(to_compact_text(cap),
            R"({"node_id":"n2","request_node_id":"n2","port_name":"tail","cap":{"token":"T","port":null,"junction":"head"},)"
            R"("application_source":"request_override","cap_node_id":"n2__cap_tail"})");
  // An empty leaving-atom list is written as [] while an absent attach atom is null.
  AppliedJunctionSummary junction{"C1", {"H1", "H2"}, std::nullopt, {}};
  EXPECT_EQ(vorn_json::to_compact(to_json_value(junction)),
            R"({"head_attach_atom":"C1","head_leaving_atoms":["H1","H2"],"tail_attach_atom":null,"tail_leaving_atoms":[]})");

  const vorn_json::Value doc = schema_document<ResolvedInputsSummary>();
  // Only fields that are never empty are required. For resolved artifacts these are exactly the
  // five that are always set: coordinates, both manifests, inpcrd and topology_graph.
  EXPECT_EQ(vorn_json::to_compact(*doc.find("required")),
            R"(["realization_mode","resolved_artifacts","resolved_seed","resolved_source_artifacts","resolved_termini_policy",)"
            R"("seed_policy","source_bundle_id","source_bundle_path","target_mode","topology_transfer","validation"])");
  const vorn_json::Value& props = *doc.find("properties");
  EXPECT_EQ(vorn_json::to_compact(*props.find("target_normalization")),
            R"({"anyOf":[{"$ref":"#/definitions/TargetNormalizationSummary"},{"type":"null"}]})");
  EXPECT_EQ(vorn_json::to_compact(*props.find("resolved_seed")), R"({"format":"uint64","minimum":0.0,"type":"integer"})");
  EXPECT_EQ(vorn_json::to_compact(*props.find("source_bundle_digest")), R"({"type":["string","null"]})");
  const vorn_json::Value& defs = *doc.find("definitions");
  EXPECT_EQ(vorn_json::to_compact(*defs.find("TargetNormalizationSummary")->find("properties")->find("requested_n_repeat")),
            R"({"format":"uint","minimum":0.0,"type":["integer","null"]})");
  EXPECT_EQ(vorn_json::to_compact(*defs.find("ResolvedArtifactSummary")->find("required")),
            R"(["build_manifest","charge_manifest","coordinates","inpcrd","topology_graph"])");
  EXPECT_EQ(vorn_json::to_compact(*defs.find("TopologyTransferRequestedOutputs")),
            R"({"properties":{"inpcrd":{"type":"boolean"},"topology":{"type":"boolean"}},"required":["inpcrd","topology"],"type":"object"})");
  // No default appears anywhere in this schema, because a resolved summary records values already
  // chosen.
  EXPECT_EQ(vorn_json::to_compact(doc).find("\"default\""), std::string::npos);

  const vorn_json::Value norm = schema_document<NormalizedBuildRequest>();
  EXPECT_EQ(vorn_json::to_compact(*norm.find("required")),
            R"(["artifacts","port_cap_overrides","realization","request_id","schema_version","source_ref","target"])");
  EXPECT_EQ(vorn_json::to_compact(*norm.find("properties")->find("conformer_policy")),
            R"({"anyOf":[{"$ref":"#/definitions/ConformerPolicy"},{"type":"null"}]})");
  // seed and seed_policy are required in the normalised realization, since normalising always
  // fills them.
  EXPECT_EQ(vorn_json::to_compact(*norm.find("definitions")->find("NormalizedRealization")->find("required")),
            R"(["conformation_mode","seed","seed_policy"])");
  EXPECT_EQ(vorn_json::to_compact(*norm.find("definitions")->find("NormalizedSourceRef")),
            R"({"properties":{"bundle_digest":{"type":["string","null"]},"bundle_id":{"type":"string"},)"
            R"("bundle_path":{"type":"string"}},"required":["bundle_id","bundle_path"],"type":"object"})");

  const NormalizedBuildRequest n = make_normalized_request(req, req.target, std::nullopt, 7, "deterministic_default",
                                                           r.resolved_artifacts);
  std::string bad = to_compact_text(n);
  // The 8-character key text "seed":7 is swapped for a negative seed. This breaks the uint64
  // minimum of 0, so the normalised schema must refuse it.
  bad.replace(bad.find("\"seed\":7"), 8, "\"seed\":-7");
  // Both schemas must accept the value-tree and text forms of their records. They must refuse a
  // summary holding only source_bundle_id and the normalised request with the negative seed.
  CONTRACT_EXPECT_SCHEMAS_ACCEPT({{vorn_json::to_pretty(doc), {vorn_json::to_compact(to_json_value(r)), pretty},
                                   {R"({"source_bundle_id":"b1"})"}},
                                  {vorn_json::to_pretty(norm),
                                                 {to_compact_text(n), vorn_json::to_compact(to_json_value(n))}, {bad}}});
}

}  // namespace
