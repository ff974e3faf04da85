/*
 * Builds the example source bundle as a JSON value and writes it to disk together with the four
 * training files its artifacts section names. example_bundle assembles the document from small
 * helpers for unit and junction objects. write_example_bundle serializes the document, then writes
 * a three-atom PDB, a prmtop generated from an in-memory Amber topology, a charge manifest and a
 * one-element force field beside it, all through write_bytes except the prmtop. The file names
 * under "artifacts" must match the names passed to beside, or the bundle points at files that were
 * never written.
 */
#include "vorn-build/src/contract/example_bundle.hpp"

#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

#include "support/src/os_error.hpp"
#include "support/src/path.hpp"
#include "vorn-build/src/contract/source_bundle.hpp"
#include "vorn-build/src/contract/target.hpp"
#include "vorn-build/src/contract/value_builders.hpp"
#include "vorn-pack/src/charge.hpp"
#include "vorn-structure/src/io/amber.hpp"
#include "vorn-structure/src/io/text_file.hpp"

namespace vorn_build::contract {

using vorn_json::Array;
using vorn_json::Value;

namespace {

// The head and tail names must be keys of junction_library; the caps pass the same junction for
// both.
Value unit(const char* display_name, const char* head, const char* tail, const char* resname) {
  return object_of({{"display_name", display_name},
                    {"junctions", object_of({{"head", head}, {"tail", tail}})},
                    {"template_resname", resname}});
}

// A junction whose one anchor is its attach atom; nothing leaves, single bond.
Value junction(const char* selector, const char* notes) {
  // One selector object serves as both the attach atom and the single anchor. leaving_atoms is an
  // empty array rather than null.
  const Value atom = object_of({{"scope", "unit"}, {"selector", selector}});
  return object_of({{"anchor_atoms", Value(Array{atom})},
                    {"attach_atom", atom},
                    {"bond_order", 1},
                    {"leaving_atoms", Value::array()},
                    {"notes", notes}});
}

// The training oligomer: one carbon per residue, on the x axis 3 Angstrom apart.
constexpr std::string_view kTrainingPdb =
    "ATOM      1  C1  HDA A   1       0.000   0.000   0.000  1.00  0.00           C\n"
    "ATOM      2  C2  RPT A   2       3.000   0.000   0.000  1.00  0.00           C\n"
    "ATOM      3  C3  TLA A   3       6.000   0.000   0.000  1.00  0.00           C\n"
    "END\n";
// A force-field document with one empty root element; the bundle only names it as an artifact.
constexpr std::string_view kTrainingForceField = "<ForceField/>\n";

// The topology of the training oligomer: the chain C1-C2-C3 of one atom type,
// net charge 2 e split 0.5 / 1.0 / 0.5 over head, repeat and tail.
vorn_structure::io::amber::AmberTopology training_topology() {
  // Every per-atom list holds three entries in the order C1, C2, C3, matching the atom order of
  // kTrainingPdb.
  vorn_structure::io::amber::AmberTopology t;
  t.atom_names = {"C1", "C2", "C3"};
  t.residue_labels = {"HDA", "RPT", "TLA"};
  // Counts atoms from 1: each residue starts at its own single atom.
  t.residue_pointers = {1, 2, 3};
  t.atomic_numbers = {6, 6, 6};
  t.masses = {12.01f, 12.01f, 12.01f};
  // These must stay equal to head_charge_e, repeat_charge_e and tail_charge_e in
  // training_charge_manifest.
  t.charges = {0.5f, 1.0f, 0.5f};
  // With a single atom type, each Lennard-Jones table below holds one entry, and
  // nonbonded_parm_index points every pair at it.
  t.atom_type_indices = {1, 1, 1};
  t.amber_atom_types = {"CT", "CT", "CT"};
  t.radii = {1.7f, 1.7f, 1.7f};
  t.screen = {0.8f, 0.8f, 0.8f};
  // Bonds and the angle use zero-based atom indices, so {0, 1} is C1-C2. Both bonds share
  // parameter set 1.
  t.bonds = {{0, 1}, {1, 2}};
  t.bond_type_indices = {1, 1};
  t.bond_force_constants = {310.0f};
  t.bond_equil_values = {1.53f};
  t.angles = {{0, 1, 2}};
  t.angle_type_indices = {1};
  t.angle_force_constants = {55.0f};
  // The file holds angles in radians: 109.5 degrees.
  t.angle_equil_values = {1.91113553f};
  t.solty = {0.0f};
  // Exclusions count atoms from 1: C1 and C3 exclude C2, and C2 excludes {1, 3}, its two bonded
  // neighbours.
  t.excluded_atoms = {{2}, {1, 3}, {2}};
  t.nonbonded_parm_index = {1};
  t.lennard_jones_acoef = {1.0f};
  t.lennard_jones_bcoef = {0.5f};
  t.lennard_jones_14_acoef = {0.8f};
  t.lennard_jones_14_bcoef = {0.4f};
  t.hbond_acoef = {0.0f};
  t.hbond_bcoef = {0.0f};
  t.hbcut = {0.0f};
  t.tree_chain_classification = {"M", "M", "E"};
  t.join_array = {0, 0, 0};
  t.irotat = {0, 0, 0};
  t.radius_set = "modified Bondi radii";
  t.ipol = 0;
  // The record is complete: no terms are derived from the bonds.
  t.derive_missing_terms = false;
  return t;
}

Value training_charge_manifest() {
  // The version comes from vorn_pack's build manifest tag, so the file follows whatever tag that
  // library defines.
  return object_of({{"head_charge_e", 0.5},
                    {"repeat_charge_e", 1.0},
                    {"tail_charge_e", 0.5},
                    {"version", vorn_pack::charge::kBuildManifestTag}});
}

// Creates or truncates `path` and writes `bytes`; the operating system's
// error text on failure.
vorn_support::Status<std::string> write_bytes(const std::string& path, std::string_view bytes) {
  // Open and finish failures are both reported. The bytes reach the file only through finish,
  // after they are appended to the writer's buffer.
  auto file = vorn_structure::io::TextWriter::create(path);
  if (!file.ok()) return vorn_support::Err(file.error().detail());
  file->buf().append(bytes);
  if (auto st = file->finish(); !st.ok()) return vorn_support::Err(st.error().detail());
  return {};
}

}  // namespace

// Top-level keys are assigned in sorted order. Indexing a missing key, as with caps and junctions,
// creates the nested object that is then filled.
Value example_bundle() {
  Value b = Value::object();

  b["artifacts"] = object_of({{"forcefield_ref", "training.ffxml"},
                              {"source_charge_manifest", "training_charge.json"},
                              {"source_coordinates", "training.pdb"},
                              {"source_topology_ref", "training.prmtop"}});

  b["bundle_id"] = kExampleBundleId;

  Value& caps = b["capabilities"];
  caps["charge_transfer_supported"] = true;
  Array pairs;
  // Nine ordered token pairs: H may precede A, B or T; A and B may follow each other in any order;
  // A, B and H may precede T. No pair starts with T or ends with H.
  for (auto [left, right] : {std::pair{"H", "A"}, {"H", "B"}, {"A", "A"}, {"A", "B"}, {"B", "A"}, {"B", "B"},
                             {"A", "T"}, {"B", "T"}, {"H", "T"}})
    pairs.push_back(string_array({left, right}));
  caps["sequence_token_support"]["allowed_adjacencies"] = Value(std::move(pairs));
  // M2 is listed as a token as well as being the motif_library key.
  caps["sequence_token_support"]["tokens"] = string_array({"H", "A", "B", "T", "M2"});
  caps["supported_conformation_modes"] = string_array({"extended", "random_walk"});
  caps["supported_tacticity_modes"] = string_array({"inherit", "isotactic", "syndiotactic", "atactic"});
  Array modes;
  // The list is copied from kTargetModes, so it always matches the target modes that list
  // declares.
  for (std::string_view m : kTargetModes) modes.emplace_back(m);
  caps["supported_target_modes"] = Value(std::move(modes));
  caps["supported_termini_policies"] = string_array({"default", "source_default"});

  b["charge_model"] = Value::object();

  // These four names are the ones the unit helpers reference below.
  Value& junctions = b["junction_library"];
  junctions["pmma_head"] = junction(
      "name C2", "Repeat-unit head junction. Use leaving_atoms for atoms removed before the new bond is created.");
  junctions["pmma_head_cap"] =
      junction("name C1",
               "Head-cap junction. attach_atom is retained and bonded to the next unit. anchor_atoms mark nearby "
               "atoms that preserve local junction orientation.");
  junctions["pmma_tail"] =
      junction("name C2",
               "Repeat-unit tail junction. attach_atom names the retained bonding atom; anchor_atoms help orient "
               "the residue around that junction.");
  junctions["pmma_tail_cap"] =
      junction("name C3",
               "Tail-cap junction. Prefer leaving_atoms, not attach_atom changes, when custom chemistry needs atoms "
               "deleted before bonding.");

  // The motif's junction names are the ports of its nodes' units.
  b["motif_library"]["M2"] = object_of(
      {{"display_name", "PMMA dimer motif"},
       {"edges", Value(Array{object_of({{"bond_order", 1},
                                        {"from", "m1"},
                                        {"from_junction", "tail"},
                                        {"to", "m2"},
                                        {"to_junction", "head"}})})},
       {"exposed_ports", object_of({{"head", object_of({{"junction", "head"}, {"node_id", "m1"}})},
                                    {"tail", object_of({{"junction", "tail"}, {"node_id", "m2"}})}})},
       {"nodes", Value(Array{object_of({{"id", "m1"}, {"token", "A"}}), object_of({{"id", "m2"}, {"token", "B"}})})},
       {"root_node_id", "m1"}});

  // provenance and charge_model are present as empty objects, not omitted.
  b["provenance"] = Value::object();
  b["schema_version"] = kSourceBundleSchemaVersion;

  // training_oligomer_n is 3, the residue count of kTrainingPdb.
  b["training_context"] = object_of(
      {{"mode", "oligomer_training"},
       {"notes",
        "RESP/GAFF2 surrogate training. attach_atom keeps the atom that forms the new inter-unit bond, leaving_atoms "
        "are deleted before bonding, and anchor_atoms are local orientation hints near the junction."},
       {"training_oligomer_n", 3}});

  Value& units = b["unit_library"];
  // A and B share junctions and template residue RPT and differ only in their display name.
  units["A"] = unit("PMMA repeat unit", "pmma_head", "pmma_tail", "RPT");
  units["B"] = unit("PMMA alternate repeat unit", "pmma_head", "pmma_tail", "RPT");
  // The caps use one cap junction for both ports and take their template residues from the
  // training oligomer's first and last residues.
  units["H"] = unit("PMMA head cap", "pmma_head_cap", "pmma_head_cap", "HDA");
  units["T"] = unit("PMMA tail cap", "pmma_tail_cap", "pmma_tail_cap", "TLA");
  return b;
}

vorn_support::Result<Value, std::string> write_example_bundle(const std::string& path) {
  using vorn_support::Err;
  namespace vpath = vorn_support::path;
  Value bundle = example_bundle();

  // A missing or empty parent skips folder creation. create_directories reports no error for
  // folders that already exist.
  const auto parent = vpath::parent(path);
  if (parent && !parent->empty()) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(std::string(*parent)), ec);
    if (ec) return Err(vorn_support::os::error_text(ec.value()));
  }
  // The bundle is written before any training file, so a failure here leaves no training files
  // behind.
  if (auto st = write_bytes(path, vorn_json::to_pretty(bundle) + "\n"); !st.ok()) return Err(st.error());

  // The training files go beside the bundle: its folder, the current folder
  // for a bare file name, "." when the path has no parent at all.
  const std::string dir = parent ? std::string(*parent) : std::string(".");
  // For "out/bundle.json", beside("training.pdb") joins "out" and the name; for "bundle.json" the
  // empty parent leaves the bare name.
  const auto beside = [&dir](std::string_view name) { return dir.empty() ? std::string(name) : vpath::join(dir, name); };

  if (auto st = write_bytes(beside("training.pdb"), kTrainingPdb); !st.ok()) return Err(st.error());
  // Unlike the other writes, this error text is the prmtop writer's full display string rather
  // than a bare detail.
  if (auto st = vorn_structure::io::amber::write_minimal_prmtop(beside("training.prmtop"), training_topology());
      !st.ok())
    return Err(st.error().to_string());
  if (auto st = write_bytes(beside("training_charge.json"), vorn_json::to_pretty(training_charge_manifest()) + "\n");
      !st.ok())
    return Err(st.error());
  if (auto st = write_bytes(beside("training.ffxml"), kTrainingForceField); !st.ok()) return Err(st.error());
  // Returns the same value that was serialized to the bundle file.
  return bundle;
}

}  // namespace vorn_build::contract
