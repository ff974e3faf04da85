// The other entries of the packing contract: validation of a request with a
// summary of its resolved inputs, the contract's schemas, its capabilities
// document and its example requests.
#include <new>
#include <optional>
#include <set>
#include <stdexcept>

#include "vorn-pack/src/agent/pipeline.hpp"

namespace vorn_pack::agent {

namespace {

// Builds the error-shaped validation result: errors and warnings are converted in envelope order,
// with "status" set to "error" and "valid" set to false; the exit code is not part of the object,
// so callers pair it alongside.
vorn_json::Value failure_object(const RunErrorEnvelope& env) {
  vorn_json::Value o = vorn_json::Value::object();
  vorn_json::Value errors = vorn_json::Value::array(), warnings = vorn_json::Value::array();
  for (const auto& e : env.errors) errors.push_back(vorn_json::to_value(e));
  for (const auto& w : env.warnings) warnings.push_back(vorn_json::to_value(w));
  o["errors"] = std::move(errors);
  o["schema_version"] = std::string(kSchemaVersion);
  o["status"] = "error";
  o["valid"] = false;
  o["warnings"] = std::move(warnings);
  return o;
}

// Turns a literal list into a JSON array in the same order, and an empty list yields an empty
// array.
vorn_json::Value strings(std::initializer_list<const char*> list) {
  vorn_json::Value a = vorn_json::Value::array();
  for (const char* s : list) a.push_back(s);
  return a;
}

// Same as the literal overload but for runtime lists, such as the registry names used in the
// capabilities document.
vorn_json::Value strings(const std::vector<std::string>& list) {
  vorn_json::Value a = vorn_json::Value::array();
  for (const auto& s : list) a.push_back(s);
  return a;
}

}  // namespace

// Checks a request by running the same stages a pack run goes through, up to and including the
// plan, and returns an exit code with a JSON envelope. The stages run in order: load, resolve
// components, build the chemistry catalog, normalize the salt, build the plan, and check for a
// plan refusal. The first failing stage returns its error, and only a request that passes every
// stage gets exit code 0 and a success envelope.
std::pair<std::int32_t, vorn_json::Value> validate_request_json(std::string_view text) {
  auto loaded = load_agent_request(text);
  // A load failure already carries its own envelope, and there is no request yet to take a run_id
  // from.
  if (!loaded.ok()) return {loaded.error().exit_code, failure_object(loaded.error())};
  const BuildRequest& request = *loaded;
  // Every later failure is tagged with the loaded request's run_id, and its exit code comes from
  // input_error_to_envelope rather than a fixed value.
  auto fail = [&](const PackError& e) {
    const RunErrorEnvelope env = input_error_to_envelope(request.run_id, e);
    return std::pair<std::int32_t, vorn_json::Value>{env.exit_code, failure_object(env)};
  };
  // Allocation failures in any guarded stage are reported with the fixed exit code 4.
  auto out_of_memory = [&] {
    return std::pair<std::int32_t, vorn_json::Value>{4, failure_object(out_of_memory_envelope(request.run_id))};
  };
  // The optional stays empty only when resolve_components throws, which keeps "ran out of memory"
  // apart from a PResult that holds an ordinary error.
  std::optional<PResult<std::vector<ResolvedComponent>>> resolved;
  try {
    // Both std::bad_alloc and std::length_error are caught and treated as running out of memory;
    // any other exception propagates.
    resolved = resolve_components(request);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  if (!resolved) return out_of_memory();
  auto& components = *resolved;
  if (!components.ok()) return fail(components.error());
  // The catalog has to exist before the salt is normalized, because normalized_salt_with checks
  // the salt against it.
  auto catalog = chemistry_catalog_for_request(request.environment.ions);
  if (!catalog.ok()) return fail(catalog.error());
  auto salt = normalized_salt_with(request.environment.ions, *catalog);
  if (!salt.ok()) return fail(salt.error());
  // The run's own plan, so that a request valid here is one the run packs:
  // the same box, counts and masses, and the same refusals.
  std::optional<PResult<PackPlan>> plan;
  try {
    plan = build_pack_config(request, *catalog, *components);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  if (!plan) return out_of_memory();
  if (!plan->ok()) return fail(plan->error());
  // A refusal is a plan that built but that the run would decline, so it is reported with exit
  // code 2 instead of the input error's own code.
  if (auto refusal = plan_refusal(request, *catalog, **plan)) {
    const RunErrorEnvelope env = error_to_envelope(request.run_id, std::move(*refusal), 2);
    return std::pair<std::int32_t, vorn_json::Value>{env.exit_code, failure_object(env)};
  }
  // Only the plan's verdict is needed, so it is released before the summary is built.
  plan.reset();

  ResolvedInputsSummary r;
  r.morphology_mode = request.environment.morphology.mode;
  // The inventory counts distinct resolved components, and the loop below sums their count fields
  // into instances; for example, components with counts 4 and 8 give an inventory of 2 and 12
  // instances.
  r.component_inventory_count = components->size();
  std::vector<std::string> manifest_versions, graph_versions;
  std::set<std::string> kinds;
  for (const ResolvedComponent& c : *components) {
    r.component_instance_count += c.count;
    // Handoff presence follows the source kind, while a manifest version is collected only when
    // the handoff record carries one, so the flag can be true even when no version is listed.
    if (c.source_kind == "polymer_build") r.polymer_build_handoff_present = true;
    if (c.polymer_build_handoff && c.polymer_build_handoff->manifest_version)
      manifest_versions.push_back(*c.polymer_build_handoff->manifest_version);
    if (c.topology_graph_record) {
      r.topology_graph_present = true;
      graph_versions.push_back(c.topology_graph_record->schema_version);
    }
    // The set removes duplicate charge source kinds across components and keeps them sorted.
    kinds.insert(c.charge_source_kinds.begin(), c.charge_source_kinds.end());
    // Components without a per-instance net charge are listed by name, and any such entry leaves a
    // requested neutralization unsatisfied.
    if (!c.per_instance_net_charge_e) r.neutralization_preconditions.missing_charge_components.push_back(c.name);
  }
  r.polymer_build_manifest_version = one_or_many(std::move(manifest_versions));
  r.topology_graph_version = one_or_many(std::move(graph_versions));
  r.output_format = resolved_output_format(request.outputs);
  r.md_package = resolved_md_package_path(request.outputs);
  r.write_conect = request.outputs.write_conect;
  r.preserve_topology_graph = request.outputs.preserve_topology_graph;
  // One kind is reported as itself, several as "mixed", and none leaves the field unset; for
  // example, {charge_manifest, prmtop} gives "mixed" while both names stay in charge_source_kinds.
  if (kinds.size() == 1) r.charge_source_kind = *kinds.begin();
  if (kinds.size() > 1) r.charge_source_kind = "mixed";
  r.charge_source_kinds.assign(kinds.begin(), kinds.end());
  r.neutralization_preconditions.requested = neutralize_enabled(request.environment.ions.neutralize);
  // Satisfied whenever neutralization is not requested, or when every component has a known net
  // charge.
  r.neutralization_preconditions.satisfied =
      !r.neutralization_preconditions.requested || r.neutralization_preconditions.missing_charge_components.empty();
  // The salt summary appears only when normalization produced a salt.
  if (*salt) r.salt = SaltSummary{(*salt)->name, (*salt)->formula, (*salt)->species, (*salt)->molar};

  ValidateSuccessEnvelope env;
  // The success envelope echoes the loaded request, and its warnings come from the request
  // together with the resolved components.
  env.normalized_request = request;
  env.resolved_inputs = std::move(r);
  env.warnings = collect_warnings(request, *components);
  return {0, vorn_json::to_value(env)};
}

// Only "request", "result" and "event" are accepted, and any other target is an InvalidConfig
// error; the chosen schema comes back as pretty-printed text.
PResult<std::string> schema_json(std::string_view target) {
  vorn_json::Value schema;
  if (target == "request") schema = request_schema();
  else if (target == "result") schema = result_schema();
  else if (target == "event") schema = event_schema();
  else return Err(PackError::InvalidConfig("schema target must be request, result, or event"));
  return vorn_json::to_pretty(schema);
}

// Mostly fixed lists, except that ion species and salt names come from the process-wide
// registries.
vorn_json::Value capabilities() {
  vorn_json::Value c = vorn_json::Value::object();
  c["schema_version"] = std::string(kSchemaVersion);
  c["supported_build_modes"] =
      strings({"solute_solvate", "polymer_build_handoff", "components_amorphous_bulk", "components_backbone_aligned_bulk"});
  c["supported_component_kinds"] = strings({"polymer_chain", "protein", "complex", "small_molecule", "assembly"});
  c["supported_solvent_models"] = strings({"spce", "tip3p", "tip4pew", "tip5p"});
  const auto& ions = process_ion_registry();
  // When the registry variant does not hold an IonRegistry, the document lists no species instead
  // of failing.
  c["supported_ion_species"] =
      std::holds_alternative<IonRegistry>(ions) ? strings(std::get<IonRegistry>(ions).species_names) : strings({});
  const auto& salts = process_salt_registry();
  // The salt registry is handled the same way: when it does not hold a SaltRegistry, the list is
  // empty.
  c["supported_salt_names"] =
      std::holds_alternative<SaltRegistry>(salts) ? strings(std::get<SaltRegistry>(salts).salt_names) : strings({});
  c["supported_custom_chemistry_inputs"] = strings({"catalog.ions", "catalog.salts"});
  c["supported_salt_inputs"] = strings({"salt.name", "salt.formula", "salt.species", "legacy_pair"});
  c["supported_morphology_modes"] = strings({"single_chain_solution", "amorphous_bulk", "backbone_aligned_bulk"});
  c["supported_charge_sources"] = strings({"charge_manifest", "prmtop"});
  c["supported_output_formats"] = strings({"pdb", "pdb-strict", "pdbx", "cif", "mmcif", "gro", "lammps", "lammps-data",
                                           "lmp", "mol2", "crd", "inpcrd", "rst", "rst7", "xyz"});
  c["supported_output_controls"] = strings({"format", "write_conect", "preserve_topology_graph", "md_package"});
  c["supported_ion_controls"] = strings({"neutralize", "neutralize.with", "salt.name", "salt.formula", "salt.species",
                                         "salt.molar", "catalog.ions", "catalog.salts"});
  c["supported_polymer_build_handoff_artifacts"] =
      strings({"build_manifest", "coordinates", "charge_manifest", "topology", "topology_graph"});
  // Matches the targets that schema_json accepts.
  c["schema_targets"] = strings({"request", "result", "event"});
  c["polymer_build_supported"] = true;
  c["polymer_build_handoff_supported"] = true;
  c["preferred_solute_input"] = "components";
  c["supported_solute_inputs"] = strings({"components", "solute", "polymer_build"});
  c["streaming_supported"] = true;
  c["manifest_supported"] = true;
  // A packing that does not converge fails (E_RUNTIME_EXEC) but keeps its
  // best box: the error envelope lists the files, and the manifest's summary
  // and the MD package say "packing_converged": false.
  c["unconverged_outputs_kept"] = true;
  return c;
}

namespace {

using V = vorn_json::Value;

// Builds a JSON object from key/value pairs in the order given; the examples list their keys
// alphabetically.
V object(std::initializer_list<std::pair<const char*, V>> members) {
  V o = V::object();
  for (const auto& [k, v] : members) o[k] = v;
  return o;
}

// Every example writes pdb-strict with CONECT records and a preserved topology graph, so only the
// three paths differ.
V outputs(const char* coordinates, const char* manifest, const char* package) {
  return object({{"coordinates", coordinates},
                 {"format", "pdb-strict"},
                 {"manifest", manifest},
                 {"md_package", package},
                 {"preserve_topology_graph", true},
                 {"write_conect", true}});
}

// A 12 Å padded cubic box of explicit TIP3P water, with neutralization plus 0.15 M NaCl.
V solvated_environment() {
  return object({{"box", object({{"mode", "padding"}, {"padding_angstrom", 12.0}, {"shape", "cubic"}})},
                 {"ions", object({{"neutralize", object({{"enabled", true}})},
                                  {"salt", object({{"molar", 0.15}, {"name", "nacl"}})}})},
                 {"morphology", object({{"mode", "single_chain_solution"}})},
                 {"solvent", object({{"mode", "explicit"}, {"model", "tip3p"}})}});
}

// A fixed orthorhombic box with no solvent, where the salt is at 0.0 M so only neutralizing ions
// are asked for; the caller supplies the box size and the morphology object.
V bulk_environment(V size, V morphology) {
  return object({{"box", object({{"mode", "fixed_size"}, {"shape", "orthorhombic"}, {"size_angstrom", std::move(size)}})},
                 {"ions", object({{"neutralize", object({{"enabled", true}})},
                                  {"salt", object({{"molar", 0.0}, {"name", "nacl"}})}})},
                 {"morphology", std::move(morphology)},
                 {"solvent", object({{"mode", "none"}})}});
}

// Four copies of one chain, taken from a polymer build manifest.
V chain_component() {
  return object({{"count", std::uint64_t{4}},
                 {"name", "chain_a"},
                 {"source", object({{"kind", "polymer_build"},
                                    {"polymer_build", object({{"build_manifest", "outputs/pmma_50mer.build.json"}})}})}});
}

}  // namespace

// Returns a complete request for each of the four build modes listed in the capabilities document,
// each stamped with the current schema version; any other mode is an InvalidConfig error.
PResult<vorn_json::Value> example_request(std::string_view mode) {
  const V version{std::string(kSchemaVersion)};
  if (mode == "solute_solvate")
    return object({{"environment", solvated_environment()},
                   {"outputs", outputs("outputs/system.pdb", "outputs/system_manifest.json",
                                       "outputs/system_manifest.md-ready.json")},
                   {"run_id", "solute-solvate-001"},
                   {"schema_version", version},
                   {"solute", object({{"charge_manifest", "polymer_50mer_charge_manifest.json"},
                                      {"kind", "polymer_chain"},
                                      {"path", "polymer_50mer.pdb"},
                                      {"topology", "polymer_50mer.prmtop"}})}});
  // The handoff example supplies its solute through a top-level polymer_build block, instead of
  // the solute or components blocks used by the other modes.
  if (mode == "polymer_build_handoff")
    return object({{"environment", solvated_environment()},
                   {"outputs", outputs("outputs/polymer_50mer_solvated.pdb", "outputs/polymer_50mer_solvated_manifest.json",
                                       "outputs/polymer_50mer_solvated_manifest.md-ready.json")},
                   {"polymer_build", object({{"build_manifest", "outputs/pmma_50mer.build.json"},
                                             {"topology_graph", "outputs/pmma_50mer.topology.json"}})},
                   {"run_id", "vorn-build-handoff-001"},
                   {"schema_version", version}});
  if (mode == "components_amorphous_bulk") {
    // The dopant comes in as an artifact component, so this example has 4 chains plus 8 dopant
    // molecules, 12 instances in an 80 Å cube.
    V dopant = object({{"count", std::uint64_t{8}},
                       {"name", "dopant"},
                       {"source", object({{"artifact", object({{"kind", "small_molecule"},
                                                               {"path", "dopant.pdb"},
                                                               {"topology", "dopant.prmtop"}})},
                                          {"kind", "artifact"}})}});
    return object({{"components", vorn_json::Array{chain_component(), dopant}},
                   {"environment", bulk_environment(vorn_json::Array{V(80.0), V(80.0), V(80.0)},
                                                    object({{"mode", "amorphous_bulk"}}))},
                   {"outputs", outputs("outputs/components_bulk.pdb", "outputs/components_bulk_manifest.json",
                                       "outputs/components_bulk_manifest.md-ready.json")},
                   {"run_id", "components-bulk-001"},
                   {"schema_version", version}});
  }
  // A single chain component in a box stretched to 120 Å along z, which is the axis the morphology
  // names for alignment.
  if (mode == "components_backbone_aligned_bulk")
    return object({{"components", vorn_json::Array{chain_component()}},
                   {"environment", bulk_environment(vorn_json::Array{V(80.0), V(80.0), V(120.0)},
                                                    object({{"alignment_axis", "z"}, {"mode", "backbone_aligned_bulk"}}))},
                   {"outputs", outputs("outputs/components_aligned_bulk.pdb",
                                       "outputs/components_aligned_bulk_manifest.json",
                                       "outputs/components_aligned_bulk_manifest.md-ready.json")},
                   {"run_id", "components-aligned-001"},
                   {"schema_version", version}});
  // The message names the same four modes that are accepted above.
  return Err(PackError::InvalidConfig(
      "example mode must be solute_solvate, polymer_build_handoff, components_amorphous_bulk, or "
      "components_backbone_aligned_bulk"));
}

}  // namespace vorn_pack::agent
