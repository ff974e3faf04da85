// Every rule of the packing contract, checked in a fixed order with all
// failures reported; the output format and MD-ready package path of a
// request.
#include <algorithm>

#include "support/src/path.hpp"
#include "support/src/text.hpp"
#include "support/src/unicode.hpp"
#include "vorn-pack/src/agent/pipeline.hpp"

namespace vorn_pack::agent {

namespace {

namespace path = vorn_support::path;

// Counts a path or name as blank when trimming leaves nothing, so a value of only spaces is
// refused like an empty one.
bool blank(std::string_view s) { return vorn_support::trim(s).empty(); }

// Exact, case-sensitive match against the list; callers lowercase the text first when case should
// not matter.
template <std::size_t N>
bool one_of(std::string_view s, const std::array<std::string_view, N>& list) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// An explicit outputs.format is matched as given, but one taken from the coordinates extension is
// lowercased first, so format "PDB" is refused while "out.PDB" resolves to "pdb" and passes.
constexpr std::array<std::string_view, 15> kOutputFormats = {"pdb", "pdb-strict", "pdbx", "cif", "mmcif",
                                                             "gro", "xyz", "mol2", "crd", "rst",
                                                             "rst7", "inpcrd", "lmp", "lammps", "lammps-data"};
constexpr std::array<std::string_view, 4> kSolventModels = {"tip3p", "tip4pew", "tip5p", "spce"};
constexpr std::array<std::string_view, 3> kMorphologies = {"single_chain_solution", "amorphous_bulk",
                                                           "backbone_aligned_bulk"};
constexpr std::uint64_t kMaxComponentCount = 2147483647;
constexpr std::array<std::string_view, 5> kComponentKinds = {"protein", "complex", "assembly", "polymer_chain",
                                                             "small_molecule"};

// Refused only when neutralizing, and either a charge manifest or a topology from the handoff is
// enough; `where` is the request pointer the error is reported at.
void check_handoff_charge(const LoadedPolymerBuildHandoff& h, bool neutralize, const std::string& where,
                          std::vector<ErrorDetail>& out) {
  if (neutralize && !h.charge_manifest && !h.topology)
    out.push_back(error_detail("E_CONFIG_VALIDATION", where, "neutralize requires polymer_build charge_manifest or topology"));
}

// Two output paths that name one file (the same text, or one file by any
// spelling, link or hard link).
bool one_file(const std::string& a, const std::string& b) {
  // Equal texts are one file even when both are blank, but a blank path is never looked up on
  // disk.
  return a == b || (!blank(a) && !blank(b) && vorn_support::same_file::same_file(a, b));
}

}  // namespace

// Only PDB output can fall back: "out/./x.pdb" with no format gives "out/x.cif", while a "gro" or
// "cif" format gives no fallback path.
std::optional<std::string> mmcif_fallback_path(const OutputRequest& outputs) {
  const std::string format = resolved_output_format(outputs);
  if (format != "pdb" && format != "pdb-strict") return std::nullopt;
  return normalized_output_path(path::with_extension(outputs.coordinates, "cif"));
}

// Purely textual: the filesystem is not consulted, so links are not followed here. "a/./b/../c"
// becomes "a/c", "/../x" becomes "/x", and "../x" keeps its leading "..".
std::string normalized_output_path(std::string_view p) {
  const bool absolute = !p.empty() && p.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  // The loop runs to `i == p.size()` so the part after the last slash is taken; a trailing slash
  // then yields an empty part, which is skipped.
  while (i <= p.size()) {
    const std::size_t j = std::min(p.find('/', i), p.size());
    const std::string_view part = p.substr(i, j - i);
    if (part.empty() || part == ".") {
    } else if (part == ".." && !parts.empty() && parts.back() != "..") {
      parts.pop_back();
    } else if (!(part == ".." && absolute)) {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out += parts[k];
  }
  // A path that cancels to nothing, such as "a/.." or "", becomes ".".
  return out.empty() ? std::string(".") : out;
}

// Case and surrounding spaces are ignored, so " +Z " gives (0, 0, 1); an unsigned axis means the
// positive direction.
vorn_support::Result<Vec3, ErrorDetail> parse_alignment_axis(std::string_view text) {
  const std::string t = vorn_support::to_ascii_lower(vorn_support::trim(text));
  if (t == "x" || t == "+x") return Vec3{1, 0, 0};
  if (t == "-x") return Vec3{-1, 0, 0};
  if (t == "y" || t == "+y") return Vec3{0, 1, 0};
  if (t == "-y") return Vec3{0, -1, 0};
  if (t == "z" || t == "+z") return Vec3{0, 0, 1};
  if (t == "-z") return Vec3{0, 0, -1};
  return vorn_support::Err(error_detail("E_CONFIG_VALIDATION", std::string("/environment/morphology/alignment_axis"),
                                        "alignment_axis must be one of x, y, z, -x, -y, -z"));
}

// An explicit format wins unchanged. Otherwise the lowercased extension is used, and a path with
// no extension, or one that is not valid UTF-8, is taken as "pdb".
std::string resolved_output_format(const OutputRequest& outputs) {
  if (outputs.format) return *outputs.format;
  const auto ext = path::extension(outputs.coordinates);
  if (!ext || !vorn_support::unicode::is_valid_utf8(*ext)) return "pdb";
  return vorn_support::to_ascii_lower(*ext);
}

// An explicit md_package wins. Otherwise it is named after the manifest: "out/system.json" gives
// "out/system.md-ready.json", a manifest with no folder puts it under ".", and a missing or
// non-UTF-8 stem becomes "system_manifest".
std::string resolved_md_package_path(const OutputRequest& outputs) {
  if (outputs.md_package) return *outputs.md_package;
  const auto parent = path::parent(outputs.manifest);
  const auto stem = path::file_stem(outputs.manifest);
  const std::string name =
      (stem && vorn_support::unicode::is_valid_utf8(*stem) ? std::string(*stem) : std::string("system_manifest")) +
      ".md-ready.json";
  return vorn_support::unicode::from_utf8_lossy(path::join(parent ? *parent : std::string_view("."), name));
}

// Checks never stop early: every failure is appended in the numbered order, and an empty result
// means the request is valid.
std::vector<ErrorDetail> validate_request(const BuildRequest& r) {
  std::vector<ErrorDetail> out;
  auto add = [&](const char* code, std::string p, std::string message) {
    out.push_back(error_detail(code, std::move(p), std::move(message)));
  };
  auto bad = [&](std::string p, std::string message) { add("E_CONFIG_VALIDATION", std::move(p), std::move(message)); };
  const EnvironmentRequest& env = r.environment;
  const IonRequest& ions = env.ions;

  // 1. chemistry catalogue
  std::optional<ChemistryCatalog> catalog;
  {
    // A catalogue failure is recorded and checking goes on; the checks that need the catalogue
    // skip it or treat every ion as unknown.
    auto built = chemistry_catalog_for_request(ions);
    if (built.ok()) catalog = std::move(*built);
    else bad("/environment/ions/catalog", built.error().to_string());
  }

  // 2 to 11. version, inputs, outputs, box, solvent
  if (r.schema_version != kSchemaVersion)
    add("E_CONFIG_VERSION", "/schema_version",
        "unsupported schema_version '" + r.schema_version + "'; expected " + std::string(kSchemaVersion));
  // Exactly one of the three sources must be present; zero and several each get their own message
  // at /components.
  const int inputs = (r.components ? 1 : 0) + (r.solute ? 1 : 0) + (r.polymer_build ? 1 : 0);
  if (inputs == 0) bad("/components", "provide one of components, solute, or polymer_build");
  if (inputs > 1) bad("/components", "provide exactly one of components, solute, or polymer_build");
  const OutputRequest& o = r.outputs;
  if (blank(o.coordinates)) bad("/outputs/coordinates", "outputs.coordinates cannot be empty");
  if (blank(o.manifest)) bad("/outputs/manifest", "outputs.manifest cannot be empty");
  // Paths are compared as files, not as texts: out/x.pdb and out/./x.pdb are one file.
  const std::optional<std::string> fallback = mmcif_fallback_path(o);
  // The package path is resolved even when the manifest is blank, so the package collision checks
  // below always run.
  const std::string package = resolved_md_package_path(o);
  const std::string package_text =
      "outputs.md_package '" + package + "'" + (o.md_package ? "" : " (named after outputs.manifest)");
  const std::string fallback_text =
      fallback ? "'" + *fallback + "', where outputs.coordinates is written as mmCIF when the system does not fit the "
                                   "PDB format,"
               : std::string();
  auto collision = [&](std::string p, const std::string& first, const std::string& second) {
    add("E_OUTPUT_COLLISION", std::move(p), "output paths must differ: " + first + " and " + second + " are one file");
  };
  const std::string coordinates_text = "outputs.coordinates '" + o.coordinates + "'";
  const std::string manifest_text = "outputs.manifest '" + o.manifest + "'";
  // Each of the two chains reports at most one collision for its field, so the first pair that
  // matches wins: coordinates against manifest is checked before the mmCIF fallback against
  // manifest.
  if (!blank(o.coordinates) && !blank(o.manifest) && one_file(o.coordinates, o.manifest))
    collision("/outputs/manifest", coordinates_text, manifest_text);
  else if (fallback && one_file(*fallback, o.manifest))
    collision("/outputs/manifest", manifest_text, fallback_text);
  const std::string format = resolved_output_format(o);
  if (!one_of(format, kOutputFormats)) bad("/outputs/format", "unsupported output format '" + format + "'");
  // The package is tested against the coordinates, then the manifest, then the fallback path, and
  // only the first match is reported.
  if (one_file(package, o.coordinates))
    collision("/outputs/md_package", coordinates_text, package_text);
  else if (one_file(package, o.manifest))
    collision("/outputs/md_package", manifest_text, package_text);
  else if (fallback && one_file(*fallback, package))
    collision("/outputs/md_package", package_text, fallback_text);

  const BoxRequest& box = env.box;
  const MorphologyRequest& morph = env.morphology;
  // fixed_size can take its size from the density later, so either size_angstrom or
  // target_density_g_cm3 is enough here.
  if (box.mode == "fixed_size") {
    if (!box.size_angstrom && !morph.target_density_g_cm3)
      bad("/environment/box/size_angstrom", "fixed_size mode requires size_angstrom or target_density_g_cm3");
  } else if (box.mode == "padding") {
    // Written as `!(p > 0)` so a NaN padding is refused as well as zero or a negative value.
    if (!box.padding_angstrom || !(*box.padding_angstrom > 0.0f))
      bad("/environment/box/padding_angstrom", "padding mode requires positive padding_angstrom");
  } else {
    bad("/environment/box/mode", "unsupported box mode '" + box.mode + "'");
  }
  if (box.shape != "cubic" && box.shape != "orthorhombic")
    bad("/environment/box/shape", "unsupported box shape '" + box.shape + "'");
  const SolventRequest& solvent = env.solvent;
  // Only "explicit" and "none" are accepted modes, and only explicit solvent needs a model.
  if (solvent.mode == "explicit") {
    if (!solvent.model) bad("/environment/solvent/model", "explicit solvent mode requires solvent.model");
    else if (!one_of(*solvent.model, kSolventModels))
      bad("/environment/solvent/model", "unsupported solvent model '" + *solvent.model + "'");
  } else if (solvent.mode != "none") {
    bad("/environment/solvent/mode", "unsupported solvent mode '" + solvent.mode + "'");
  }

  // 12 to 18. ions
  auto known = [&](const std::string& name) {
    // With no catalogue every name is unknown, so a failed catalogue also brings an "unsupported"
    // error for each ion the request names.
    return catalog ? ion_species_info_with(catalog->ions, name) : std::nullopt;
  };
  if (ions.cation) {
    const auto info = known(*ions.cation);
    if (!info) bad("/environment/ions/cation", "unsupported cation '" + *ions.cation + "'");
    else if (!(info->charge_e > 0)) bad("/environment/ions/cation", "cation must have positive charge");
  }
  if (ions.anion) {
    const auto info = known(*ions.anion);
    if (!info) bad("/environment/ions/anion", "unsupported anion '" + *ions.anion + "'");
    else if (!(info->charge_e < 0)) bad("/environment/ions/anion", "anion must have negative charge");
  }
  // Compared by name alone, so two equal names are refused even if neither is known.
  if (ions.cation && ions.anion && *ions.cation == *ions.anion) bad("/environment/ions/anion", "cation and anion must differ");
  // Zero is allowed and means no salt; only a negative concentration is refused.
  if (ions.salt_molar && *ions.salt_molar < 0.0f) bad("/environment/ions/salt_molar", "salt_molar must be >= 0");
  if (ions.salt && ions.salt->molar && *ions.salt->molar < 0.0f) bad("/environment/ions/salt/molar", "salt.molar must be >= 0");
  if (const auto with = neutralize_with(ions.neutralize); with && !known(*with))
    bad("/environment/ions/neutralize/with", "unsupported neutralize.with ion species '" + *with + "'");
  // Salt normalization needs the catalogue, so it is skipped when the catalogue failed to build.
  if (catalog) {
    auto salt = normalized_salt_with(ions, *catalog);
    if (!salt.ok()) bad("/environment/ions/salt", salt.error().to_string());
  }

  // 19 to 22. morphology
  const bool bulk = morph.mode == "amorphous_bulk" || morph.mode == "backbone_aligned_bulk";
  // An unknown mode is reported as an unsupported feature rather than a validation error, and the
  // bulk rules below still run against it.
  if (!one_of(morph.mode, kMorphologies))
    add("E_UNSUPPORTED_FEATURE", "/environment/morphology/mode",
        "morphology mode '" + morph.mode +
            "' is not executable; supported: single_chain_solution, amorphous_bulk, backbone_aligned_bulk");
  if (const auto& rho = morph.target_density_g_cm3) {
    if (!(*rho > 0.0f)) bad("/environment/morphology/target_density_g_cm3", "target_density_g_cm3 must be > 0");
    if (morph.mode == "single_chain_solution")
      add("E_UNSUPPORTED_FEATURE", "/environment/morphology/target_density_g_cm3",
          "target_density_g_cm3 is only executable for bulk morphologies");
    // Any solvent mode other than "none" counts here, including an unsupported one that was
    // already reported.
    if (solvent.mode != "none" && !box.size_angstrom)
      add("E_UNSUPPORTED_FEATURE", "/environment/solvent/mode",
          "target_density_g_cm3 with explicit solvent currently requires fixed box size_angstrom");
  }
  // Both bulk modes need a fixed box, and the size may come from either the box or the target
  // density.
  if (bulk && box.mode != "fixed_size") bad("/environment/box/mode", morph.mode + " requires fixed_size box mode");
  if (bulk && !morph.target_density_g_cm3 && !box.size_angstrom)
    bad("/environment/box/size_angstrom", morph.mode + " requires size_angstrom or target_density_g_cm3");
  if (morph.mode == "backbone_aligned_bulk" && !morph.alignment_axis)
    bad("/environment/morphology/alignment_axis", "backbone_aligned_bulk requires alignment_axis");
  // The axis is parsed for every morphology, so a bad axis is reported even when the mode does not
  // use it.
  if (morph.alignment_axis) {
    auto axis = parse_alignment_axis(*morph.alignment_axis);
    if (!axis.ok()) out.push_back(axis.error());
  }

  // 23 to 26. components, solute, polymer build, single chain; the files
  // they read gathered on the way.
  const bool neutralize = neutralize_enabled(ions.neutralize);
  // Total molecules the request places: the sum of the component counts, plus one for a solute and
  // one for a polymer build. Two components with counts 1 and 2 give 3.
  std::uint64_t instances = 0;
  vorn_support::same_file::ReadFiles read_files;
  if (r.components) {
    if (r.components->empty()) bad("/components", "components cannot be empty");
    for (std::size_t i = 0; i < r.components->size(); ++i) {
      const ComponentRequest& c = (*r.components)[i];
      const std::string at = "/components/" + std::to_string(i);
      // Added before the count checks, so a count of 0 adds nothing and an oversized count still
      // enters the total.
      instances += c.count;
      if (blank(c.name)) bad(at + "/name", "component name cannot be empty");
      if (c.count == 0) bad(at + "/count", "component count must be >= 1");
      // Packed molecules are numbered with 32-bit signed integers.
      if (c.count > kMaxComponentCount) bad(at + "/count", "component count must be <= 2147483647");
      if (const auto* pb = std::get_if<ComponentSourcePolymerBuild>(&c.source)) {
        auto h = load_polymer_build_handoff(pb->polymer_build);
        if (!h.ok()) {
          ErrorDetail e = h.error();
          if (e.path) {
            std::string p = *e.path;
            // Handoff errors point under "/polymer_build"; each occurrence becomes the component's
            // own pointer, so "/polymer_build/coordinates" becomes
            // "/components/2/source/polymer_build/coordinates". The search resumes after the
            // inserted text, which itself contains "/polymer_build", so it is not rewritten again.
            const std::string from = "/polymer_build", to = at + "/source/polymer_build";
            for (std::size_t pos = p.find(from); pos != std::string::npos; pos = p.find(from, pos + to.size()))
              p.replace(pos, from.size(), to);
            e.path = p;
          }
          // A handoff that fails to load skips this component's charge check and input gathering;
          // its name and count were already checked.
          e.severity = "error";
          out.push_back(std::move(e));
          continue;
        }
        check_handoff_charge(*h, neutralize, at + "/source/polymer_build/charge_manifest", out);
        // Read-file names use the dotted field form "components[i].source...", while errors use
        // JSON pointers.
        add_handoff_inputs(read_files, pb->polymer_build, *h, "components[" + std::to_string(i) + "].source.polymer_build");
      } else {
        const ArtifactRef& a = std::get<ComponentSourceArtifact>(c.source).artifact;
        // Gathered before the path checks, so even a blank path is listed as an input.
        add_artifact_inputs(read_files, a, "components[" + std::to_string(i) + "].source.artifact");
        if (blank(a.path)) bad(at + "/source/artifact/path", "artifact path cannot be empty");
        if (a.kind && !one_of(*a.kind, kComponentKinds))
          bad(at + "/source/artifact/kind", "unsupported component kind '" + *a.kind + "'");
        if (neutralize && !a.charge_manifest && !a.topology)
          bad(at + "/source/artifact/charge_manifest", "neutralize requires component charge_manifest or topology");
        // A missing kind counts as not polymer_chain.
        if (morph.mode == "backbone_aligned_bulk" && a.kind.value_or("") != "polymer_chain")
          bad(at + "/source/artifact/kind", "backbone_aligned_bulk requires polymer_chain components");
      }
    }
  }
  if (r.solute) {
    const ArtifactRef& s = *r.solute;
    instances += 1;
    add_artifact_inputs(read_files, s, "solute");
    if (blank(s.path)) bad("/solute/path", "solute.path cannot be empty");
    if (s.kind && !one_of(*s.kind, kComponentKinds)) bad("/solute/kind", "unsupported solute kind '" + *s.kind + "'");
    if (neutralize && !s.charge_manifest && !s.topology)
      bad("/solute/charge_manifest", "neutralize requires solute.charge_manifest or solute.topology");
    if (morph.mode == "backbone_aligned_bulk" && s.kind.value_or("") != "polymer_chain")
      bad("/solute/kind", "backbone_aligned_bulk requires polymer_chain inputs");
  }
  // A top-level handoff's error keeps its own path, which already starts at /polymer_build.
  if (r.polymer_build) {
    instances += 1;
    auto h = load_polymer_build_handoff(*r.polymer_build);
    if (!h.ok()) {
      out.push_back(h.error());
    } else {
      check_handoff_charge(*h, neutralize, "/polymer_build/charge_manifest", out);
      add_handoff_inputs(read_files, *r.polymer_build, *h, "polymer_build");
    }
  }
  // Exactly one molecule in total: one component of count 1, a solute, or a polymer build.
  if (morph.mode == "single_chain_solution" && instances != 1)
    bad("/components", "single_chain_solution requires exactly one total component instance");

  // 27. no output written over a file the request reads
  add_template_inputs(read_files, r, catalog ? &*catalog : nullptr);
  // Output-over-input collisions are appended after every other error, as the final numbered rule.
  for (ErrorDetail& e : outputs_over_inputs(o, read_files)) out.push_back(std::move(e));
  return out;
}

}  // namespace vorn_pack::agent
