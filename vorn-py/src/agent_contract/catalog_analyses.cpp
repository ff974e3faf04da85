// The content of the analysis contract catalog: the 37 analyses an analysis
// request may name, in ascending byte order of their names. Every text here is
// handed to agents verbatim and goes into the catalog hash, so it is
// reproduced exactly, oddities included ("10%%" stays doubled).
#include <initializer_list>
#include <string>
#include <utility>

#include "vorn-py/src/agent_contract/catalog.hpp"

namespace vorn_py {

namespace {

using vorn_json::Value;

// A field spec with fluent setters for the members that are present.
struct Spec : VornMdFieldSpec {
  // Sets only the three members every field has. minimum, maximum, unit, choices and default_value
  // stay empty optionals, and the header says empty ones are written as null. Spec adds no data
  // members, so when a Spec is stored in a contract's fields map it converts to VornMdFieldSpec
  // without losing anything.
  Spec(const char* type, const char* semantic, const char* text) {
    this->type = type;
    semantic_type = semantic;
    description = text;
  }
  // The setters are rvalue-qualified, so they apply only to a temporary such as integer("...") and
  // hand it back by move. This is what lets a chain like real(...).at_least(0.0).measured_in("nm")
  // build one spec without copies. Each setter fills a different member, so the order of calls in
  // a chain does not change the result: bondi_scale calls default_to before at_least, and the
  // reverse order would give the same spec.
  Spec default_to(Value v) && {
    default_value = std::move(v);
    return std::move(*this);
  }
  // Every call in this file passes 0.0 or 1.0. A field that never calls this keeps minimum empty,
  // so it is written as null.
  Spec at_least(double v) && {
    minimum = v;
    return std::move(*this);
  }
  // Only one field calls this: hbond's angle_cutoff, which gets the range 0.0 to 180.0.
  Spec at_most(double v) && {
    maximum = v;
    return std::move(*this);
  }
  // The unit is a separate member from the description. For example, bondi_ffv's probe_radius
  // names Angstroms only in its description text and never calls this, so its unit stays null.
  Spec measured_in(const char* u) && {
    unit = u;
    return std::move(*this);
  }
  // emplace builds the std::vector<std::string> from the range of C strings and replaces any
  // choices set earlier. The given order is kept, so one_of({"number", "mass", "charge"}) yields
  // those three strings in that order.
  Spec one_of(std::initializer_list<const char*> names) && {
    choices.emplace(names.begin(), names.end());
    return std::move(*this);
  }
};

// Each helper pairs a wire type with a semantic type. The plain kinds repeat the type, as
// "string"/"string". selection, mask and charges are wire strings with their own semantic type, so
// the two members differ only for them, for vector and for real.
Spec string(const char* text) { return {"string", "string", text}; }
Spec selection(const char* text) { return {"string", "selection", text}; }
Spec mask(const char* text) { return {"string", "mask", text}; }
Spec charges(const char* text) { return {"string", "charges", text}; }
Spec integer(const char* text) { return {"integer", "integer", text}; }
// The wire type for reals is "float", which is also the semantic type.
Spec real(const char* text) { return {"float", "float", text}; }
Spec boolean(const char* text) { return {"boolean", "boolean", text}; }
// This is the only helper whose wire type is "array". Its semantic type "vector" covers coordinate
// triples such as box_unit and index lists such as jcoupling's dihedrals.
Spec vector(const char* text) { return {"array", "vector", text}; }
// Used for file-name fields only, namely jcoupling's kfile and projection's eigenvec.
Spec path(const char* text) { return {"path", "path", text}; }

// Builds JSON arrays for defaults and examples. Nesting calls gives arrays of arrays, as in
// jcoupling's example list({list({1, 2, 3, 4}), list({5, 6, 7, 8})}).
Value list(std::initializer_list<Value> items) { return Value(vorn_json::Array(items)); }

// An example entry; its keys come out sorted whatever order they are given in.
Value example(std::initializer_list<std::pair<const char*, Value>> members) {
  // Starts from an empty JSON object and assigns each pair by key. The call sites write their
  // pairs alphabetically anyway, which matches the order in which the members come out.
  Value v = Value::object();
  // Elements of a std::initializer_list are const, so each value is copied into the object rather
  // than moved.
  for (const auto& [k, x] : members) v[k] = x;
  return v;
}

// Builds every contract in catalog order. The order of the push_back calls is the order of
// analyses in the catalog text, so it feeds the hash. A new analysis belongs at its byte-order
// position to keep the order ascending. For example, "bond_length_distribution" comes before
// "bondi_ffv" because '_' sorts before 'i'.
std::vector<VornMdAnalysisContract> analyses() {
  std::vector<VornMdAnalysisContract> a;
  // 37 matches the number of push_back calls below, so filling the vector never reallocates.
  // reserve only affects capacity, so a different count would leave the content unchanged.
  a.reserve(37);

  // The fields member is a std::map, so its entries are ordered by key whatever order they are
  // written in. They are written alphabetically here as well. degrees is the only optional field,
  // and its default is true.
  a.push_back({
      .name = "bond_angle_distribution",
      .aliases = {"bond-angle"},
      .description = "Bond angle distribution",
      .required_fields = {"selection", "bins"},
      .optional_fields = {"degrees"},
      .fields = {{"bins", integer("Number of angle bins").at_least(1.0)},
                 {"degrees", boolean("Use degrees (vs radians)").default_to(true)},
                 {"selection", selection("Atom selection for angle analysis")}},
      .outputs = {{"histogram", "npz", {"angle", "probability"}, "Bond angle distribution"}},
      .tags = {"structural", "bond"},
      .examples = {example({{"bins", 180}, {"name", "bond_angle_distribution"}, {"selection", "polymer"}})},
  });

  // optional_fields is an empty list here, not an absent member. r_max has lower bound 0.0 and
  // unit "nm", and the example gives it 0.2.
  a.push_back({
      .name = "bond_length_distribution",
      .aliases = {"bond-length"},
      .description = "Bond length distribution",
      .required_fields = {"selection", "bins", "r_max"},
      .optional_fields = {},
      .fields = {{"bins", integer("Number of distance bins").at_least(1.0)},
                 {"r_max", real("Maximum bond distance").at_least(0.0).measured_in("nm")},
                 {"selection", selection("Atom selection for bond analysis")}},
      .outputs = {{"histogram", "npz", {"distance_nm", "probability"}, "Bond length distribution"}},
      .tags = {"structural", "bond"},
      .examples = {example(
          {{"bins", 100}, {"name", "bond_length_distribution"}, {"r_max", 0.2}, {"selection", "polymer"}})},
  });

  // Worked through the description's formula with the default bondi_scale of 1.3: a raw
  // free-volume fraction of 0.4 gives FFV = 1 - 1.3 * 0.6 = 0.22. The aliases "ffv" and
  // "fractional-free-volume" are also added as command-line names at the end of
  // vorn_md_agent_contract_catalog_native. The third alias, "bondi-ffv", equals the dashed form of
  // the name.
  a.push_back({
      .name = "bondi_ffv",
      .aliases = {"bondi-ffv", "ffv", "fractional-free-volume"},
      .description = "GROMACS-style free-volume Monte Carlo with Bondi radii. Reports the raw free-volume "
                     "fraction and the fractional free volume FFV = 1 - scale * (1 - free_volume_fraction), "
                     "the convention GROMACS also uses.",
      .required_fields = {"selection"},
      .optional_fields = {"bondi_scale", "probe_radius", "seed", "ninsert_per_nm3", "length_scale"},
      .fields = {{"bondi_scale",
                  real("Homogeneity scale factor in FFV = 1 - scale * (1 - free_volume_fraction)")
                      .default_to(1.3)
                      .at_least(0.0)},
                 {"length_scale", real("Coordinate/box length scale").default_to(1.0)},
                 {"ninsert_per_nm3", integer("Probe insertions per cubic nanometer").default_to(1000).at_least(1.0)},
                 {"probe_radius",
                  real("Probe radius in Angstroms. 0.0 yields true free volume.").default_to(0.0).at_least(0.0)},
                 {"seed", integer("Deterministic Monte Carlo seed").default_to(0)},
                 {"selection", selection("Atoms treated as excluded volume during probe insertion")}},
      .outputs = {{"table",
                   "json",
                   {"time", "total_volume_a3", "vdw_volume_a3", "raw_free_volume_a3", "raw_free_volume_fraction",
                    "fractional_free_volume", "density_g_cm3", "molar_mass_dalton", "bondi_scale"},
                   "Per-frame free-volume metrics computed with Bondi radii"}},
      .tags = {"polymer", "free-volume", "bondi", "gromacs-parity"},
      .examples = {example({{"bondi_scale", 1.3},
                            {"name", "bondi_ffv"},
                            {"ninsert_per_nm3", 1000},
                            {"probe_radius", 0.0},
                            {"seed", -1107428613},
                            {"selection", "not name QQQQ"}})},
  });

  // A one-field contract: selection is its only required field and its only spec. The dashed name
  // "chain-rg" equals the alias, so both spellings reach the command-line table.
  a.push_back({
      .name = "chain_rg",
      .aliases = {"chain-rg"},
      .description = "Radius of gyration per chain/molecule",
      .required_fields = {"selection"},
      .optional_fields = {},
      .fields = {{"selection", selection("Polymer atom selection")}},
      .outputs = {{"table", "npz", {"chain_id", "rg_nm"}, "Rg per chain"}},
      .tags = {"structural", "polymer"},
      .examples = {example({{"name", "chain_rg"}, {"selection", "polymer"}})},
  });

  // charges is limited to three choices here, while dielectric and dipole_alignment give charges
  // no choices. Of the eight optional names, only transference has a spec. The other seven are
  // accepted names with no type or default, which the header allows.
  a.push_back({
      .name = "conductivity",
      .aliases = {"electrical-conductivity"},
      .description = "Electrical conductivity via Einstein relation",
      .required_fields = {"selection", "charges", "temperature"},
      .optional_fields = {"group_by", "transference", "length_scale", "frame_decimation", "dt_decimation",
                          "time_binning", "lag_mode", "max_lag"},
      .fields = {{"charges", charges("Charge specification method").one_of({"by_atom", "by_resname", "by_name"})},
                 {"selection", selection("Ion selection for conductivity")},
                 {"temperature", real("Temperature in Kelvin").at_least(0.0).measured_in("K")},
                 {"transference", boolean("Compute transference numbers").default_to(false)}},
      .outputs = {{"timeseries", "npz", {"lag_time_ps", "conductivity_S_per_cm"}, "Conductivity vs lag time"}},
      .tags = {"dynamic", "electrostatics", "transport"},
      .examples = {example({{"charges", "by_resname"},
                            {"name", "conductivity"},
                            {"selection", "resname Na or resname CL"},
                            {"temperature", 300.0}})},
  });

  // This has the same shape as chain_rg, end_to_end and persistence_length: one required polymer
  // selection and the tags "structural" and "polymer".
  a.push_back({
      .name = "contour_length",
      .aliases = {"contour-length"},
      .description = "Contour length (bond path length) for polymers",
      .required_fields = {"selection"},
      .optional_fields = {},
      .fields = {{"selection", selection("Polymer atom selection")}},
      .outputs = {{"timeseries", "npz", {"time_ps", "contour_nm"}, "Contour length vs time"}},
      .tags = {"structural", "polymer"},
      .examples = {example({{"name", "contour_length"}, {"selection", "polymer"}})},
  });

  // No field is required, so a request that names only the analysis meets this contract. cutoff
  // and center are optional names without specs. density_type's description lists the same three
  // values as its choices.
  a.push_back({
      .name = "density",
      .aliases = {"number-density", "mass-density"},
      .description = "Density profile along a direction",
      .required_fields = {},
      .optional_fields = {"mask", "density_type", "delta", "direction", "cutoff", "center"},
      .fields = {{"delta", real("Bin width").at_least(0.0)},
                 {"density_type",
                  string("Type of density (number, mass, charge)").one_of({"number", "mass", "charge"})},
                 {"direction", string("Direction for profile (x, y, z, or normal)")},
                 {"mask", mask("Atom mask")}},
      .outputs = {{"profile", "npz", {"position", "density"}, "Density vs position"}},
      .tags = {"structural", "spatial"},
      .examples = {example({{"direction", "z"}, {"mask", "resname SOL"}, {"name", "density"}})},
  });

  // temperature is optional here, with a default of 300.0 K. conductivity, by contrast, requires
  // temperature and gives it no default. make_whole defaults to true.
  a.push_back({
      .name = "dielectric",
      .aliases = {"dielectric-constant"},
      .description = "Dielectric constant from dipole fluctuations",
      .required_fields = {"selection", "charges"},
      .optional_fields = {"group_by", "length_scale", "temperature", "make_whole"},
      .fields = {{"charges", charges("Charge specification method")},
                 {"make_whole",
                  boolean("Reconstruct grouped molecules across periodic boundaries").default_to(true)},
                 {"selection", selection("Molecule selection for dielectric")},
                 {"temperature",
                  real("Simulation temperature in Kelvin").default_to(300.0).at_least(0.0).measured_in("K")}},
      .outputs = {{"artifact",
                   "npz",
                   {"dielectric_constant", "dipole_moment_debye"},
                   "Dielectric constant and dipole moment"}},
      .tags = {"electrostatics"},
      .examples = {example({{"charges", "by_resname"}, {"name", "dielectric"}, {"selection", "resname SOL"}})},
  });

  // tstep has no bounds, no unit member and no default; its unit appears only in its description.
  // individual defaults to false.
  a.push_back({
      .name = "diffusion",
      .aliases = {"diffusion-coefficient"},
      .description = "Diffusion coefficient from MSD slope",
      .required_fields = {},
      .optional_fields = {"mask", "tstep", "individual"},
      .fields = {{"individual", boolean("Compute per-species diffusion").default_to(false)},
                 {"mask", mask("Atom mask")},
                 {"tstep", real("Time step in picoseconds")}},
      .outputs = {{"artifact",
                   "npz",
                   {"diffusion_coefficient", "msd_data"},
                   "Diffusion coefficient and MSD data"}},
      .tags = {"dynamic", "transport", "diffusion"},
      .examples = {example({{"mask", "resname SOL"}, {"name", "diffusion"}})},
  });

  // Neither of the two optional names, group_by and length_scale, has a spec. Each contract keeps
  // its own fields map, so equipartition's spec for group_by does not apply here.
  a.push_back({
      .name = "dipole_alignment",
      .aliases = {"dipole-alignment"},
      .description = "Dipole-dipole alignment correlation",
      .required_fields = {"selection", "charges"},
      .optional_fields = {"group_by", "length_scale"},
      .fields = {{"charges", charges("Charge specification method")},
                 {"selection", selection("Molecule selection for dipole alignment")}},
      .outputs = {{"histogram", "npz", {"cos_theta", "probability"}, "Dipole alignment distribution"}},
      .tags = {"electrostatics"},
      .examples = {example({{"charges", "by_resname"}, {"name", "dipole_alignment"}, {"selection", "resname SOL"}})},
  });

  // There are fifteen optional names. Four cutoffs have specs: clash, close contact, hydrogen bond
  // and hydrophobic, each with lower bound 0.0 and unit nm. The rest, such as salt_bridge_cutoff
  // or max_events_per_frame, have none. This output is one of the catalog's two json tables; the
  // other belongs to bondi_ffv.
  a.push_back({
      .name = "docking",
      .aliases = {"docking-analysis"},
      .description = "Docking pose analysis (protein-ligand interactions)",
      .required_fields = {"receptor_mask", "ligand_mask"},
      .optional_fields = {"close_contact_cutoff", "hydrophobic_cutoff", "hydrogen_bond_cutoff", "clash_cutoff",
                          "salt_bridge_cutoff", "halogen_bond_cutoff", "metal_coordination_cutoff",
                          "cation_pi_cutoff", "pi_pi_cutoff", "hbond_min_angle_deg", "donor_hydrogen_cutoff",
                          "allow_missing_hydrogen", "length_scale", "frame_indices", "max_events_per_frame"},
      .fields = {{"clash_cutoff", real("Clash detection cutoff").at_least(0.0).measured_in("nm")},
                 {"close_contact_cutoff", real("Close contact distance cutoff").at_least(0.0).measured_in("nm")},
                 {"hydrogen_bond_cutoff", real("Hydrogen bond distance cutoff").at_least(0.0).measured_in("nm")},
                 {"hydrophobic_cutoff", real("Hydrophobic interaction cutoff").at_least(0.0).measured_in("nm")},
                 {"ligand_mask", mask("Ligand atom mask")},
                 {"receptor_mask", mask("Receptor atom mask")}},
      .outputs = {{"table", "json", {"interaction_type", "count", "details"}, "Docking interaction summary"}},
      .tags = {"docking", "protein", "structural"},
      .examples = {example({{"ligand_mask", "resname LIG"}, {"name", "docking"}, {"receptor_mask", "protein"}})},
  });

  // Both fields are optional. simplified defaults to false, so a request without it keeps the full
  // classification that its description contrasts with the 3-state one.
  a.push_back({
      .name = "dssp",
      .aliases = {"secondary-structure"},
      .description = "Protein secondary structure assignment (DSSP)",
      .required_fields = {},
      .optional_fields = {"mask", "simplified"},
      .fields = {{"mask", mask("Protein atom mask")},
                 {"simplified", boolean("Use simplified 3-state classification").default_to(false)}},
      .outputs = {{"table", "npz", {"residue", "structure"}, "Secondary structure per residue"}},
      .tags = {"protein", "structural"},
      .examples = {example({{"mask", "protein"}, {"name", "dssp"}})},
  });

  // The alias "end-to-end-distance" differs from the dashed name "end-to-end". Only the dashed
  // name is added to cli_to_analysis below, so the alias stays a contract alias.
  a.push_back({
      .name = "end_to_end",
      .aliases = {"end-to-end-distance"},
      .description = "End-to-end distance for polymers",
      .required_fields = {"selection"},
      .optional_fields = {},
      .fields = {{"selection", selection("Polymer atom selection")}},
      .outputs = {{"timeseries", "npz", {"time_ps", "end_to_end_nm"}, "End-to-end distance vs time"}},
      .tags = {"structural", "polymer"},
      .examples = {example({{"name", "end_to_end"}, {"selection", "polymer"}})},
  });

  // velocity_scale has no bounds or default. length_scale is an optional name without a spec, and
  // group_by carries only a description.
  a.push_back({
      .name = "equipartition",
      .aliases = {"kinetic-energy", "ke-distribution"},
      .description = "Kinetic energy distribution by group",
      .required_fields = {"selection"},
      .optional_fields = {"group_by", "velocity_scale", "length_scale"},
      .fields = {{"group_by", string("How to group atoms")},
                 {"selection", selection("Atom selection for kinetic energy")},
                 {"velocity_scale", real("Velocity scaling factor")}},
      .outputs = {{"table", "npz", {"group", "kinetic_energy_kJ_per_mol"}, "Kinetic energy per group"}},
      .tags = {"thermodynamic"},
      .examples = {example({{"name", "equipartition"}, {"selection", "protein"}})},
  });

  // box_unit's default is a JSON array built by list, and it is the only array-valued default in
  // the catalog. There are two example entries; the second omits box_unit and region_size and
  // describes auto-detection in its note. "free-volume" is the dashed name, and the other two
  // aliases are added as command-line names below.
  a.push_back({
      .name = "free_volume",
      .aliases = {"free-volume", "free-volume-grid", "voxel-free-volume"},
      .description = "Voxel-grid free-volume fraction. Useful for spatial void maps, not Bondi-style polymer FFV.",
      .required_fields = {"selection", "center_selection"},
      .optional_fields = {"box_unit", "region_size", "probe_radius", "shift", "length_scale"},
      .fields = {{"box_unit", vector("Voxel size (x, y, z) in Angstroms. Defaults to [1.0, 1.0, 1.0] if not "
                                     "specified.")
                                  .default_to(list({1.0, 1.0, 1.0}))},
                 {"center_selection", selection("Selection used to define grid origin and auto-detect region_size")},
                 {"length_scale", real("Coordinate length scale").default_to(1.0)},
                 {"probe_radius", real("Probe radius that expands occupied volume").at_least(0.0)},
                 {"region_size", vector("Region extents (x, y, z) in Angstroms. Auto-detected from center_selection "
                                        "bounding box with 10%% padding if not specified.")},
                 {"selection", selection("Atoms treated as occupied volume")},
                 {"shift", vector("Shift for centered coordinates")}},
      .outputs = {{"grid",
                   "npz",
                   {"dims", "mean", "std", "first", "last", "min", "max"},
                   "Per-voxel free-volume fraction statistics"}},
      .tags = {"spatial", "grid", "void", "solvation"},
      .examples = {example({{"box_unit", list({1.0, 1.0, 1.0})},
                            {"center_selection", "protein"},
                            {"name", "free_volume"},
                            {"note", "Explicit parameters"},
                            {"probe_radius", 0.5},
                            {"region_size", list({30.0, 30.0, 30.0})},
                            {"selection", "protein"}}),
                   example({{"center_selection", "protein"},
                            {"name", "free_volume_auto"},
                            {"note", "Auto-detects region_size from bounding box, defaults box_unit to 1.0 \u00c5"},
                            {"selection", "protein"}})},
  });

  // Two selections are required and there are no optional fields. The grid output holds the energy
  // and entropy maps.
  a.push_back({
      .name = "gist",
      .aliases = {"grid-inhomogeneous-solvation-theory"},
      .description = "Grid inhomogeneous solvation theory (water thermodynamics)",
      .required_fields = {"solute", "solvent"},
      .optional_fields = {},
      .fields = {{"solute", selection("Solute selection")}, {"solvent", selection("Solvent selection")}},
      .outputs = {{"grid", "npz", {"energy", "entropy"}, "3D thermodynamic maps"}},
      .tags = {"thermodynamic", "solvent", "grid"},
      .examples = {example({{"name", "gist"}, {"solute", "protein"}, {"solvent", "resname SOL"}})},
  });

  // angle_cutoff is the only field in the catalog with an upper bound. The required dist_cutoff
  // has lower bound 0.0 in nm, and the example gives it 0.35. hydrogens is optional.
  a.push_back({
      .name = "hbond",
      .aliases = {"hydrogen-bond"},
      .description = "Hydrogen bond analysis",
      .required_fields = {"donors", "acceptors", "dist_cutoff"},
      .optional_fields = {"hydrogens", "angle_cutoff"},
      .fields = {{"acceptors", selection("Hydrogen bond acceptor selection")},
                 {"angle_cutoff", real("Angle cutoff in degrees").at_least(0.0).at_most(180.0).measured_in("degrees")},
                 {"dist_cutoff", real("Distance cutoff for H-bond").at_least(0.0).measured_in("nm")},
                 {"donors", selection("Hydrogen bond donor selection")},
                 {"hydrogens", selection("Hydrogen atom selection (for angle criteria)")}},
      .outputs = {{"timeseries", "npz", {"time_ps", "hbond_count"}, "Hydrogen bond count vs time"}},
      .tags = {"structural", "solvent"},
      .examples = {example({{"acceptors", "resname SOL and name O"},
                            {"dist_cutoff", 0.35},
                            {"donors", "resname SOL and name OH"},
                            {"name", "hbond"}})},
  });

  // rclust_cat and rclust_ani are required distances with lower bound 0.0 in nm, and both are 0.35
  // in the example. The dashed name equals the first alias, so the command-line table holds
  // "ion_pair_correlation" and "ion-pair-correlation" but not "ion-pair".
  a.push_back({
      .name = "ion_pair_correlation",
      .aliases = {"ion-pair-correlation", "ion-pair"},
      .description = "Ion pair lifetime and correlation analysis",
      .required_fields = {"selection", "rclust_cat", "rclust_ani"},
      .optional_fields = {"group_by", "cation_type", "anion_type", "max_cluster", "length_scale", "lag_mode",
                          "max_lag"},
      .fields = {{"anion_type", string("Anion residue name")},
                 {"cation_type", string("Cation residue name")},
                 {"max_cluster", integer("Maximum cluster size").at_least(1.0)},
                 {"rclust_ani", real("Anion clustering cutoff distance").at_least(0.0).measured_in("nm")},
                 {"rclust_cat", real("Cation clustering cutoff distance").at_least(0.0).measured_in("nm")},
                 {"selection", selection("Ion selection")}},
      .outputs = {{"timeseries", "npz", {"lag_time_ps", "correlation"}, "Ion pair correlation function"}},
      .tags = {"electrostatics", "dynamic"},
      .examples = {example({{"name", "ion_pair_correlation"},
                            {"rclust_ani", 0.35},
                            {"rclust_cat", 0.35},
                            {"selection", "resname Na or resname CL"}})},
  });

  // dihedrals is a vector field whose value is a list of index quadruples, shown nested in the
  // example. kfile is the path type. phase_deg, length_scale and pbc are optional names without
  // specs.
  a.push_back({
      .name = "jcoupling",
      .aliases = {"j-coupling", "scalar-coupling"},
      .description = "J-coupling constants from dihedral angles",
      .required_fields = {"dihedrals"},
      .optional_fields = {"karplus", "kfile", "phase_deg", "length_scale", "pbc"},
      .fields = {{"dihedrals", vector("Dihedral atom indices (quadruples)")},
                 {"karplus", string("Karplus parameterization")},
                 {"kfile", path("Path to Karplus parameter file")}},
      .outputs = {{"table", "npz", {"dihedral", "j_coupling_hz"}, "J-coupling per dihedral"}},
      .tags = {"nmr"},
      .examples = {example({{"dihedrals", list({list({1, 2, 3, 4}), list({5, 6, 7, 8})})}, {"name", "jcoupling"}})},
  });

  // algorithm and radii are optional names without specs here, while surf gives algorithm a string
  // spec. probe_radius is measured in nm.
  a.push_back({
      .name = "molsurf",
      .aliases = {"molecular-surface"},
      .description = "Molecular surface area (Connolly)",
      .required_fields = {},
      .optional_fields = {"mask", "algorithm", "probe_radius", "radii"},
      .fields = {{"mask", mask("Atom mask")},
                 {"probe_radius", real("Probe radius").at_least(0.0).measured_in("nm")}},
      .outputs = {{"timeseries", "npz", {"time_ps", "surface_area_nm2"}, "Molecular surface area vs time"}},
      .tags = {"structural", "surface"},
      .examples = {example({{"mask", "protein"}, {"name", "molsurf"}})},
  });

  // There are eleven optional names, and five of them have specs. lag_mode defaults to "linear",
  // one of its three choices. group_by defaults to "resid". axis is a vector field.
  a.push_back({
      .name = "msd",
      .aliases = {"mean-square-displacement"},
      .description = "Mean square displacement - diffusion analysis",
      .required_fields = {"selection"},
      .optional_fields = {"group_by", "axis", "length_scale", "frame_decimation", "dt_decimation", "time_binning",
                          "lag_mode", "max_lag", "memory_budget_bytes", "multi_tau_m", "multi_tau_levels"},
      .fields = {{"axis", vector("3D vector for directional MSD (x, y, z)")},
                 {"group_by", string("How to group atoms (resid, molecule, etc.)").default_to("resid")},
                 {"lag_mode", string("Lag computation mode").default_to("linear").one_of({"linear", "log", "ring"})},
                 {"length_scale", real("Length unit conversion factor (nm per unit)").default_to(1.0)},
                 {"max_lag", integer("Maximum lag time in frames").at_least(1.0)},
                 {"selection", selection("Atom selection for MSD calculation")}},
      .outputs = {{"timeseries", "npz", {"lag_time_ps", "msd_nm2"}, "MSD vs lag time"}},
      .tags = {"dynamic", "diffusion", "transport"},
      .examples = {example({{"name", "msd"}, {"selection", "resname CL and name NA"}})},
  });

  // All seven names are optional. Each of distance, mindist and maxdist has only a lower bound of
  // 0.0 in nm. ref and image have no specs.
  a.push_back({
      .name = "native_contacts",
      .aliases = {"native-contacts", "q-value"},
      .description = "Native contact analysis (folding)",
      .required_fields = {},
      .optional_fields = {"mask", "mask2", "ref", "distance", "mindist", "maxdist", "image"},
      .fields = {{"distance", real("Contact distance cutoff").at_least(0.0).measured_in("nm")},
                 {"mask", mask("First atom mask")},
                 {"mask2", mask("Second atom mask")},
                 {"maxdist", real("Maximum contact distance").at_least(0.0).measured_in("nm")},
                 {"mindist", real("Minimum contact distance").at_least(0.0).measured_in("nm")}},
      .outputs = {{"timeseries", "npz", {"time_ps", "native_contacts", "q_value"}, "Native contacts vs time"}},
      .tags = {"structural", "protein", "folding"},
      .examples = {example({{"mask", "protein"}, {"name", "native_contacts"}})},
  });

  // order defaults to the integer 2. vector_pairs is a string field, not an array. The other
  // optional names tcorr, tstep, length_scale and pbc have no specs.
  a.push_back({
      .name = "nmr",
      .aliases = {"nmr-order-parameters"},
      .description = "NMR NH order parameters",
      .required_fields = {"selection"},
      .optional_fields = {"vector_pairs", "method", "order", "tstep", "tcorr", "length_scale", "pbc"},
      .fields = {{"method", string("Computation method")},
                 {"order", integer("Order parameter (2 for S^2)").default_to(2)},
                 {"selection", selection("NH vector selection")},
                 {"vector_pairs", string("Vector pair specification")}},
      .outputs = {{"table", "npz", {"residue", "order_parameter"}, "Order parameters per residue"}},
      .tags = {"nmr", "protein"},
      .examples = {example({{"name", "nmr"}, {"selection", "protein"}})},
  });

  // mask is required. n_vecs has lower bound 1 but no default. fit defaults to true. ref and
  // ref_mask are optional names without specs.
  a.push_back({
      .name = "pca",
      .aliases = {"principal-component-analysis", "pca-analysis"},
      .description = "Principal component analysis of atomic fluctuations",
      .required_fields = {"mask"},
      .optional_fields = {"n_vecs", "fit", "ref", "ref_mask"},
      .fields = {{"fit", boolean("Fit to average structure").default_to(true)},
                 {"mask", mask("Atom mask for PCA")},
                 {"n_vecs", integer("Number of eigenvectors to compute").at_least(1.0)}},
      .outputs = {{"artifact",
                   "npz",
                   {"eigenvalues", "eigenvectors", "projections"},
                   "PCA eigendecomposition results"}},
      .tags = {"structural", "protein"},
      .examples = {example({{"mask", "protein and name CA"}, {"n_vecs", 10}, {"name", "pca"}})},
  });

  // The artifact output lists a single field, persistence_length_nm.
  a.push_back({
      .name = "persistence_length",
      .aliases = {"persistence-length"},
      .description = "Polymer persistence length from bond vectors",
      .required_fields = {"selection"},
      .optional_fields = {},
      .fields = {{"selection", selection("Polymer backbone selection")}},
      .outputs = {{"artifact", "npz", {"persistence_length_nm"}, "Persistence length"}},
      .tags = {"structural", "polymer"},
      .examples = {example({{"name", "persistence_length"}, {"selection", "polymer"}})},
  });

  // The output field list ends with the literal string "...", which goes into the catalog text and
  // hash as written. eigenvec is the path type.
  a.push_back({
      .name = "projection",
      .aliases = {"pca-projection"},
      .description = "Project trajectory onto PCA eigenvectors",
      .required_fields = {"mask"},
      .optional_fields = {"eigenvec", "n_vecs", "fit", "ref", "ref_mask"},
      .fields = {{"eigenvec", path("Path to eigenvector file")},
                 {"mask", mask("Atom mask")},
                 {"n_vecs", integer("Number of eigenvectors").at_least(1.0)}},
      .outputs = {{"timeseries", "npz", {"time_ps", "pc1", "pc2", "..."}, "PCA projections vs time"}},
      .tags = {"structural", "protein"},
      .examples = {example({{"mask", "protein and name CA"}, {"n_vecs", 3}, {"name", "projection"}})},
  });

  // sel_a and sel_b are separate selections, and the example sets both to the same water oxygens.
  // pbc defaults to true, and r_max has lower bound 0.0 in nm.
  a.push_back({
      .name = "rdf",
      .aliases = {"radial-distribution-function", "pair-distribution"},
      .description = "Radial distribution function g(r)",
      .required_fields = {"sel_a", "sel_b", "bins", "r_max"},
      .optional_fields = {"pbc"},
      .fields = {{"bins", integer("Number of r bins").default_to(200).at_least(1.0)},
                 {"pbc", boolean("Apply periodic boundary conditions").default_to(true)},
                 {"r_max", real("Maximum r distance").at_least(0.0).measured_in("nm")},
                 {"sel_a", selection("Selection for group A")},
                 {"sel_b", selection("Selection for group B")}},
      .outputs = {{"histogram", "npz", {"r_nm", "gr"}, "RDF g(r) vs distance"}},
      .tags = {"structural", "solvent", "distribution"},
      .examples = {example({{"bins", 200},
                            {"name", "rdf"},
                            {"r_max", 1.0},
                            {"sel_a", "resname SOL and name OW"},
                            {"sel_b", "resname SOL and name OW"}})},
  });

  // mass_weighted defaults to false, while the example sets it to true.
  a.push_back({
      .name = "rg",
      .aliases = {"radius-of-gyration"},
      .description = "Radius of gyration - measure of polymer compactness",
      .required_fields = {"selection"},
      .optional_fields = {"mass_weighted"},
      .fields = {{"mass_weighted", boolean("Use mass-weighted coordinates").default_to(false)},
                 {"selection", selection("Atom selection for Rg calculation")}},
      .outputs = {{"timeseries", "npz", {"time_ps", "rg_nm"}, "Time series of radius of gyration values"}},
      .tags = {"structural", "polymer", "protein"},
      .examples = {example({{"mass_weighted", true}, {"name", "rg"}, {"selection", "protein"}})},
  });

  // reference is a 0-based frame index with default 0 and lower bound 0.0. align defaults to true.
  a.push_back({
      .name = "rmsd",
      .aliases = {"root-mean-square-deviation"},
      .description = "Root mean square deviation from reference structure",
      .required_fields = {"selection"},
      .optional_fields = {"reference", "align"},
      .fields = {{"align", boolean("Align to reference before RMSD calculation").default_to(true)},
                 {"reference", integer("Reference frame index (0-based)").default_to(0).at_least(0.0)},
                 {"selection", selection("Atom selection for RMSD calculation")}},
      .outputs = {{"timeseries", "npz", {"time_ps", "rmsd_nm"}, "Time series of RMSD values"}},
      .tags = {"structural", "protein"},
      .examples = {example(
          {{"align", true}, {"name", "rmsd"}, {"reference", 0}, {"selection", "protein and name CA"}})},
  });

  // bymask is a second mask field. byres and calcadp both default to false. length_scale is an
  // optional name without a spec.
  a.push_back({
      .name = "rmsf",
      .aliases = {"root-mean-square-fluctuation"},
      .description = "Root mean square fluctuation (per-atom mobility)",
      .required_fields = {},
      .optional_fields = {"mask", "byres", "bymask", "calcadp", "length_scale"},
      .fields = {{"bymask", mask("Mask for aggregation")},
                 {"byres", boolean("Aggregate by residue").default_to(false)},
                 {"calcadp", boolean("Calculate ADP (B-factors)").default_to(false)},
                 {"mask", mask("Atom mask")}},
      .outputs = {{"table", "npz", {"atom", "rmsf_nm"}, "RMSF per atom/residue"}},
      .tags = {"structural", "protein"},
      .examples = {example({{"byres", true}, {"mask", "protein and name CA"}, {"name", "rmsf"}})},
  });

  // orientation is a vector of 2 or 3 atom indices; the example gives list({0, 1, 2}). p2_legendre
  // defaults to true. max_lag has a spec here, while the other lag options are names only.
  a.push_back({
      .name = "rotacf",
      .aliases = {"rotational-autocorrelation", "rotational-acf"},
      .description = "Rotational autocorrelation function",
      .required_fields = {"selection", "orientation"},
      .optional_fields = {"group_by", "p2_legendre", "length_scale", "frame_decimation", "dt_decimation",
                          "time_binning", "lag_mode", "max_lag"},
      .fields = {{"max_lag", integer("Maximum lag time in frames").at_least(1.0)},
                 {"orientation", vector("Vector indices for orientation (2 or 3 atoms)")},
                 {"p2_legendre", boolean("Use second Legendre polynomial").default_to(true)},
                 {"selection", selection("Atom selection for rotational ACF")}},
      .outputs = {{"timeseries", "npz", {"lag_time_ps", "acf"}, "Rotational ACF vs lag time"}},
      .tags = {"dynamic", "rotational"},
      .examples = {example(
          {{"name", "rotacf"}, {"orientation", list({0, 1, 2})}, {"selection", "resname MEOH and name OH"}})},
  });

  // Five fields are required, more than any other analysis in the catalog. q_max has a lower bound
  // but no unit, while r_max is in nm.
  a.push_back({
      .name = "structure_factor",
      .aliases = {"structure-factor", "sk"},
      .description = "Static structure factor S(q)",
      .required_fields = {"selection", "bins", "r_max", "q_bins", "q_max"},
      .optional_fields = {"pbc", "length_scale"},
      .fields = {{"bins", integer("Number of real-space bins").at_least(1.0)},
                 {"pbc", boolean("Apply periodic boundary conditions").default_to(true)},
                 {"q_bins", integer("Number of q-space bins").at_least(1.0)},
                 {"q_max", real("Maximum q value").at_least(0.0)},
                 {"r_max", real("Maximum real-space distance").at_least(0.0).measured_in("nm")},
                 {"selection", selection("Atom selection for structure factor")}},
      .outputs = {{"histogram", "npz", {"q_inv_nm", "structure_factor"}, "Structure factor vs q"}},
      .tags = {"structural"},
      .examples = {example({{"bins", 200},
                            {"name", "structure_factor"},
                            {"q_bins", 200},
                            {"q_max", 30.0},
                            {"r_max", 1.0},
                            {"selection", "resname SOL"}})},
  });

  // algorithm is a free string with no choices. n_sphere_points and radii are optional names
  // without specs.
  a.push_back({
      .name = "surf",
      .aliases = {"surface-area", "sas"},
      .description = "Solvent accessible surface area",
      .required_fields = {},
      .optional_fields = {"mask", "algorithm", "probe_radius", "n_sphere_points", "radii"},
      .fields = {{"algorithm", string("Surface area algorithm")},
                 {"mask", mask("Atom mask")},
                 {"probe_radius", real("Probe radius").at_least(0.0).measured_in("nm")}},
      .outputs = {{"timeseries", "npz", {"time_ps", "surface_area_nm2"}, "Surface area vs time"}},
      .tags = {"structural", "surface"},
      .examples = {example({{"mask", "protein"}, {"name", "surf"}})},
  });

  // mask is required. tstep is an optional real with no bounds or default.
  a.push_back({
      .name = "tordiff",
      .aliases = {"torsional-diffusion"},
      .description = "Torsional diffusion coefficient",
      .required_fields = {"mask"},
      .optional_fields = {"tstep"},
      .fields = {{"mask", mask("Atom mask defining torsion")}, {"tstep", real("Time step in picoseconds")}},
      .outputs = {{"artifact", "npz", {"torsional_diffusion"}, "Torsional diffusion coefficient"}},
      .tags = {"dynamic", "diffusion"},
      .examples = {example({{"mask", "dihedral selection"}, {"name", "tordiff"}})},
  });

  // This is the only analysis whose output format is "dx". Four of its nine optional names have
  // specs.
  a.push_back({
      .name = "volmap",
      .aliases = {"volumetric-map", "density-map"},
      .description = "Volumetric density map",
      .required_fields = {},
      .optional_fields = {"mask", "grid_spacing", "size", "center", "buffer", "centermask", "radscale", "peakcut",
                          "dtype"},
      .fields = {{"center", vector("Grid center (x, y, z)")},
                 {"grid_spacing", real("Grid spacing").at_least(0.0).measured_in("nm")},
                 {"mask", mask("Atom mask")},
                 {"size", vector("Grid dimensions (nx, ny, nz)")}},
      .outputs = {{"grid", "dx", {"density"}, "3D volumetric density"}},
      .tags = {"spatial", "grid", "solvent"},
      .examples = {example({{"grid_spacing", 0.1}, {"mask", "resname SOL and name OW"}, {"name", "volmap"}})},
  });

  // box_unit is required here and has no default, unlike free_volume's box_unit, which defaults to
  // [1.0, 1.0, 1.0]. The same field name can carry different specs because each contract owns its
  // own fields map.
  a.push_back({
      .name = "water_count",
      .aliases = {"water-count"},
      .description = "Water molecule count in spatial regions",
      .required_fields = {"water_selection", "center_selection", "box_unit", "region_size"},
      .optional_fields = {"shift", "length_scale"},
      .fields = {{"box_unit", vector("Box dimensions (x, y, z)")},
                 {"center_selection", selection("Center point selection")},
                 {"region_size", vector("Region dimensions (x, y, z)")},
                 {"shift", vector("Origin shift (x, y, z)")},
                 {"water_selection", selection("Water molecule selection")}},
      .outputs = {{"table", "npz", {"counts"}, "Water counts per region"}},
      .tags = {"solvent", "spatial"},
      .examples = {example({{"box_unit", list({0.5, 0.5, 0.5})},
                            {"center_selection", "resname LIG"},
                            {"name", "water_count"},
                            {"region_size", list({0.5, 0.5, 0.5})},
                            {"water_selection", "resname SOL"}})},
  });

  // lower and upper are separate nm cutoffs; the example gives 0.3 and 0.5. This entry comes last
  // because "watershell" follows "water_count": 's' sorts after '_'.
  a.push_back({
      .name = "watershell",
      .aliases = {"water-shell", "solvation-shell"},
      .description = "Water shell analysis around solute",
      .required_fields = {"solute_mask"},
      .optional_fields = {"solvent_mask", "lower", "upper", "image"},
      .fields = {{"lower", real("Lower distance cutoff").at_least(0.0).measured_in("nm")},
                 {"solute_mask", mask("Solute atom mask")},
                 {"solvent_mask", mask("Solvent atom mask")},
                 {"upper", real("Upper distance cutoff").at_least(0.0).measured_in("nm")}},
      .outputs = {{"timeseries", "npz", {"time_ps", "water_count"}, "Water count in shell vs time"}},
      .tags = {"solvent", "solvation"},
      .examples = {example({{"lower", 0.3}, {"name", "watershell"}, {"solute_mask", "protein"}, {"upper", 0.5}})},
  });

  // Returned by value, so the caller receives the whole vector without a copy of its elements.
  return a;
}

}  // namespace

// Each call builds a fresh catalog and runs analyses() again.
VornMdContractCatalog vorn_md_agent_contract_catalog_native() {
  VornMdContractCatalog c;
  c.schema_version = kAgentSchemaVersion;
  // These three names are kept at catalog level and appear in none of the contracts' own field
  // lists.
  c.analysis_shared_fields = {"out", "device", "chunk_frames"};
  // This must run before the loop, because the loop reads each analysis name.
  c.analyses = analyses();
  // Command-line names: every analysis name, its dashed form, and four more.
  for (const auto& a : c.analyses) {
    // cli_to_analysis is a std::map, so a repeated key overwrites its entry. For a name without
    // '_', such as "rdf", the dashed form is the same string, and the second assignment rewrites
    // the same entry with the same value.
    c.cli_to_analysis[a.name] = a.name;
    // Worked example: "ion_pair_correlation" becomes "ion-pair-correlation". 13 of the 37 names
    // contain '_', so the loop leaves 50 entries, and the four lines below bring the table to 54.
    std::string dashed = a.name;
    for (char& ch : dashed)
      if (ch == '_') ch = '-';
    c.cli_to_analysis[dashed] = a.name;
  }
  // Only these four aliases become command-line names; other aliases, such as "hydrogen-bond", are
  // not added. None of the four collides with a name or a dashed name. For example,
  // "free-volume-grid" differs from the dashed "free-volume".
  c.cli_to_analysis["ffv"] = "bondi_ffv";
  c.cli_to_analysis["fractional-free-volume"] = "bondi_ffv";
  c.cli_to_analysis["free-volume-grid"] = "free_volume";
  c.cli_to_analysis["voxel-free-volume"] = "free_volume";
  // The catalog is returned by value, and the caller owns the new object.
  return c;
}

}  // namespace vorn_py
