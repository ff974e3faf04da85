// Records of the pack manifest and the MD-ready package, and the polymer
// handoff summaries: key order, nulls for absent values, indented text.
#include <gtest/gtest.h>

#include <string>

#include "vorn-pack/src/agent/records_manifest.hpp"

namespace {

using namespace vorn_pack::agent;

// Handoff fixture leaving charge_manifest, topology, topology_graph, the source paths and the
// resname lists unset; the second mapping has empty index lists.
PolymerBuildHandoffSummary handoff() {
  PolymerBuildHandoffSummary h;
  h.build_manifest = "build/manifest.json";
  h.manifest_version = "vorn-build.manifest.v1";
  h.coordinates = "build/poly.pdb";
  h.forcefield_ref = "amber14";
  // source_bundle and summary hold free-form JSON parsed in place; the dereference relies on the
  // literal parsing.
  h.source_bundle = *vorn_json::parse(R"({"path":"b.json","sha256":"ab"})");
  h.summary = *vorn_json::parse(R"({"n_repeat":4})");
  h.source_sequence_tokens = std::vector<std::string>{"A", "B"};
  h.copy_count = 2;
  h.source_chain_count_per_copy = 1;
  h.chain_instance_mapping = {ChainInstanceMapping{0, {0}, {3}}, ChainInstanceMapping{1, {}, {}}};
  return h;
}

// to_manifest_text writes fields in declaration order with two-space indent, unset optionals as
// null, and empty arrays as [] on one line.
TEST(AgentManifest, HandoffSummaryIndentedText) {
  EXPECT_EQ(to_manifest_text(handoff()),
            R"({
  "build_manifest": "build/manifest.json",
  "manifest_version": "vorn-build.manifest.v1",
  "coordinates": "build/poly.pdb",
  "charge_manifest": null,
  "topology": null,
  "topology_graph": null,
  "forcefield_ref": "amber14",
  "source_bundle": {
    "path": "b.json",
    "sha256": "ab"
  },
  "summary": {
    "n_repeat": 4
  },
  "source_structure_path": null,
  "source_topology_path": null,
  "source_sequence_tokens": [
    "A",
    "B"
  ],
  "template_sequence_resnames": null,
  "applied_residue_resnames": null,
  "copy_count": 2,
  "source_chain_count_per_copy": 1,
  "chain_instance_mapping": [
    {
      "copy_index": 0,
      "source_chain_indices": [
        0
      ],
      "packed_chain_indices": [
        3
      ]
    },
    {
      "copy_index": 1,
      "source_chain_indices": [],
      "packed_chain_indices": []
    }
  ]
})");
  // The value form sorts keys and keeps the nulls; a copy is independent.
  PolymerBuildHandoffSummary copy = handoff();
  // Clears the mapping of this copy only; the value check and the size check that follow each call
  // handoff() again.
  copy.chain_instance_mapping.clear();
  // The value form sorts keys, so applied_residue_resnames comes first and stays null rather than
  // being dropped.
  const std::string v = vorn_json::to_compact(vorn_json::to_value(handoff()));
  EXPECT_EQ(v.rfind(R"({"applied_residue_resnames":null,"build_manifest":"build/manifest.json","chain_instance_mapping":[{"copy_index":0,)", 0),
            0u);
  EXPECT_EQ(handoff().chain_instance_mapping.size(), 2u);
}

TEST(AgentManifest, PolymerRecords) {
  BuiltSoluteArtifact b;
  b.path = "p.pdb";
  b.build_manifest = "m.json";
  // Every unset optional of BuiltSoluteArtifact is written as null.
  EXPECT_EQ(vorn_json::to_text(b),
            R"({"path":"p.pdb","build_manifest":"m.json","build_mode":null,"target_n_repeat":null,)"
            R"("conformation_mode":null,"seed":null,"source_bundle":null,"forcefield_ref":null,)"
            R"("source_sequence_tokens":null,"template_sequence_resnames":null,"applied_residue_resnames":null})");
  // Zero is a set value, so seed becomes 0 instead of null.
  b.seed = 0;
  EXPECT_NE(vorn_json::to_text(b).find(R"("seed":0,)"), std::string::npos);

  SourceArtifactDetail plain;
  plain.kind = "protein";
  plain.path = "prot.pdb";
  plain.topology = "prot.top";
  // Combines a source detail, an atom count and an optional built solute; unset detail fields are
  // written as null and the count ends up as atom_count.
  const SourceSoluteManifestArtifact art = to_manifest_artifact(plain, 1234, std::nullopt);
  EXPECT_EQ(vorn_json::to_text(art),
            R"({"kind":"protein","path":"prot.pdb","topology":"prot.top","topology_graph":null,"charge_manifest":null,)"
            R"("build_manifest":null,"connectivity_hint":null,"parameter_source":null,"forcefield_ref":null,)"
            R"("source_structure_path":null,"source_topology_path":null,"source_sequence_tokens":null,)"
            R"("template_sequence_resnames":null,"applied_residue_resnames":null,"atom_count":1234,)"
            R"("built_solute_artifact":null})");
  // Passing b embeds its fields as a nested built_solute_artifact object.
  EXPECT_NE(vorn_json::to_text(to_manifest_artifact(plain, 1, b)).find(R"("built_solute_artifact":{"path":"p.pdb",)"),
            std::string::npos);

  // A default-constructed vorn_json::Value is written as null.
  EXPECT_EQ(vorn_json::to_text(PolymerArtifactSummary{"m.json", vorn_json::Value("s"), vorn_json::Value(), *vorn_json::parse("[1]")}),
            R"({"build_manifest":"m.json","source_ref":"s","target":null,"realization":[1]})");
  // Nested object keys are sorted in the value form: {"b":1,"a":2} becomes {"a":2,"b":1}.
  EXPECT_EQ(vorn_json::to_compact(vorn_json::to_value(PolymerControlsSummary{"build_manifest", *vorn_json::parse(R"({"b":1,"a":2})"), vorn_json::Value()})),
            R"({"handoff_source":"build_manifest","realization":null,"target":{"a":2,"b":1}})");

  struct Arch {
    std::uint64_t branches, cycles;
    const char* name;
  };
  // Branch and cycle counts pick the name: neither gives linear, cycles only cyclic, branches only
  // branched, both branched_cyclic.
  for (const Arch& a : {Arch{0, 0, "linear"}, Arch{0, 2, "cyclic"}, Arch{3, 0, "branched"}, Arch{1, 1, "branched_cyclic"}})
    EXPECT_EQ(topology_architecture(a.branches, a.cycles), a.name);
  // topology_architecture(0, 1) yields cyclic, which the expected text confirms.
  TopologyGraphInventorySummary g{"vorn-topology-graph.v1", "linear", topology_architecture(0, 1), 4, 1, 0, 2, 2, 1};
  EXPECT_EQ(vorn_json::to_text(g),
            R"({"schema_version":"vorn-topology-graph.v1","build_mode":"linear","architecture":"cyclic","motif_count":4,)"
            R"("cycle_count":1,"branch_point_count":0,"open_port_count":2,"applied_cap_count":2,"port_class_count":1})");
}

TEST(AgentManifest, ManifestRecords) {
  PackProvenance prov;
  prov.request_hash = std::string(64, 'a');
  prov.engine_config_hash = std::string(64, 'b');
  // cli_version, binary_version and schema_version are filled in without being set; the three
  // build_metadata fields default to null, and nesting indents by two more spaces.
  EXPECT_EQ(to_manifest_text(prov), "{\n  \"cli_version\": \"0.3.9\",\n  \"binary_version\": \"0.3.9\",\n"
                                    "  \"schema_version\": \"vorn-pack.agent.v1\",\n  \"request_hash\": \"" +
                                        std::string(64, 'a') + "\",\n  \"engine_config_hash\": \"" + std::string(64, 'b') +
                                        "\",\n  \"build_metadata\": {\n    \"git_commit\": null,\n"
                                        "    \"build_timestamp\": null,\n    \"target_triple\": null\n  }\n}");

  PackArtifactDigests dig;
  dig.coordinates = "sha256:" + std::string(64, 'c');
  // Only the name and coordinates digest are set; the four nullopt digests become null, and
  // md_package is null at the top level.
  dig.component_inputs.push_back(ComponentInputDigest{"pep", "sha256:00", std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  EXPECT_EQ(vorn_json::to_text(dig),
            R"({"coordinates":"sha256:cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc","md_package":null,)"
            R"("component_inputs":[{"name":"pep","coordinates":"sha256:00","topology":null,"topology_graph":null,)"
            R"("charge_manifest":null,"build_manifest":null}]})");

  // details is free-form JSON carried through unchanged.
  EXPECT_EQ(vorn_json::to_text(PackEngineDecisions{"h", {"charge_manifest"}, *vorn_json::parse(R"({"box":{"policy":"padding"}})")}),
            R"({"normalized_pack_config_hash":"h","request_charge_sources":["charge_manifest"],)"
            R"("details":{"box":{"policy":"padding"}}})");

  // The total is passed in, not computed: -1.5 per instance times 3 gives the -4.5 supplied;
  // topology is nullopt and written as null.
  ComponentChargeResolution q{"pep", 3, "artifact", "c.json", std::nullopt, -1.5f, -4.5f, "charge_manifest.net_charge_e", {"charge_manifest"}};
  EXPECT_EQ(vorn_json::to_text(q),
            R"({"name":"pep","count":3,"source_kind":"artifact","charge_manifest":"c.json","topology":null,)"
            R"("per_instance_net_charge_e":-1.5,"total_component_charge_e":-4.5,"charge_source":"charge_manifest.net_charge_e",)"
            R"("charge_source_kinds":["charge_manifest"]})");
  // The sorted value form puts charge_manifest first.
  EXPECT_EQ(vorn_json::to_compact(vorn_json::to_value(q)).rfind(R"({"charge_manifest":"c.json","charge_source":)", 0), 0u);

  ComponentInventoryItem item;
  item.name = "pep";
  item.count = 2;
  item.source_kind = "artifact";
  item.kind = "protein";
  item.path = "pep.pdb";
  // Minimal item; every optional field, including aligned_euler and polymer_md_handoff, is written
  // as null.
  const std::string minimal = vorn_json::to_text(item);
  EXPECT_EQ(minimal,
            R"({"name":"pep","count":2,"source_kind":"artifact","kind":"protein","path":"pep.pdb","topology":null,)"
            R"("topology_graph":null,"topology_graph_summary":null,"charge_manifest":null,"build_manifest":null,)"
            R"("forcefield_ref":null,"connectivity_hint":null,"parameter_source":null,"aligned_euler":null,)"
            R"("polymer_md_handoff":null})");
  // 1.5707964f prints as 1.5707964 and zero keeps its decimal point as 0.0.
  item.aligned_euler = std::array<float, 3>{0.0f, 1.5707964f, 0.1f};
  item.polymer_md_handoff = handoff();
  EXPECT_NE(vorn_json::to_text(item).find(R"("aligned_euler":[0.0,1.5707964,0.1],"polymer_md_handoff":{"build_manifest":)"),
            std::string::npos);

  // The three inventory shapes carry no tag.
  SolventInventoryItem water{"solvent", "water", std::nullopt, 0};
  // The inventory wrapper writes only the fields of the alternative it holds, with no type tag;
  // the ion form has no model field at all.
  EXPECT_EQ(vorn_json::to_text(ManifestInventoryItem{water}),
            R"({"name":"solvent","kind":"water","model":null,"molecule_count":0})");
  EXPECT_EQ(vorn_json::to_text(ManifestInventoryItem{IonInventoryItem{"Na+", "ion", 12}}),
            R"({"name":"Na+","kind":"ion","molecule_count":12})");
  // A default component item starts with an empty name and count 0, which identifies the component
  // form.
  EXPECT_EQ(vorn_json::to_text(ManifestInventoryItem{ComponentInventoryItem{}}).rfind(R"({"name":"","count":0,)", 0), 0u);

  // Only the coordinates entry carries write_conect and only md_package carries
  // preserve_topology_graph; the manifest entry has neither.
  OutputMetadata om{{"o.pdb", "pdb", true}, {"m.json", "json"}, {"md.json", "json", false}};
  EXPECT_EQ(vorn_json::to_text(om),
            R"({"coordinates":{"path":"o.pdb","format":"pdb","write_conect":true},"manifest":{"path":"m.json",)"
            R"("format":"json"},"md_package":{"path":"md.json","format":"json","preserve_topology_graph":false}})");
  EXPECT_EQ(vorn_json::to_text(OutputSummary{"o.pdb", "m.json", "md.json", "pdb", true, false}),
            R"({"coordinates":"o.pdb","manifest":"m.json","md_package":"md.json","format":"pdb","write_conect":true,)"
            R"("preserve_topology_graph":false})");
  // Whole-number floats keep a trailing .0.
  EXPECT_EQ(vorn_json::to_text(FinalBoxDimensions{30.0f, 40.0f, 50.0f}), R"({"lx":30.0,"ly":40.0,"lz":50.0})");
  EXPECT_EQ(vorn_json::to_text(MorphologySummary{"single_chain_solution", std::nullopt, std::nullopt}),
            R"({"mode":"single_chain_solution","alignment_axis":null,"target_density_g_cm3":null})");
  EXPECT_EQ(vorn_json::to_text(MorphologySummary{"amorphous_bulk", "z", 0.9f}),
            R"({"mode":"amorphous_bulk","alignment_axis":"z","target_density_g_cm3":0.9})");
  // The helpers nest under an "openmm" key, and the unset polymer_build_handoff is written as
  // null.
  EXPECT_EQ(to_manifest_text(MdEngineHelpers{OpenMmHelpers{"o.pdb", "m.json", std::nullopt}}),
            "{\n  \"openmm\": {\n    \"coordinates\": \"o.pdb\",\n    \"pack_manifest\": \"m.json\",\n"
            "    \"polymer_build_handoff\": null\n  }\n}");
  EXPECT_EQ(vorn_json::to_text(PackManifestPath{"m.json"}), R"({"path":"m.json"})");
}

}  // namespace
