/*
 * Finds the training oligomer behind a polymer parameter source and cuts it into residue
 * templates. resolve_polymer_param_source classifies the path with stat: a .json bundle is parsed
 * and its training structure and charge manifest are joined to the bundle's folder, a structure
 * file resolves to itself, and a folder is searched for the first existing fixed name, which is
 * then resolved again by the same function. load_training_templates reads the resolved structure,
 * groups consecutive atoms into residues, normalises their records and attaches bonds taken from
 * the file or inferred from covalent radii. stage_polymer_output_path derives a staging file name
 * beside an output path.
 */
#include "vorn-build/src/polymer/templates.hpp"

#include <cmath>
#include <sys/stat.h>

#include "support/src/path.hpp"
#include "support/src/text.hpp"
#include "support/src/unicode.hpp"
#include "vorn-build/src/polymer/qc.hpp"
#include "vorn-pack/src/file_text.hpp"
#include "vorn-structure/src/io.hpp"

namespace vorn_build::polymer {

namespace {

using vorn_pack::Err;
using vorn_pack::PackError;
namespace path = vorn_support::path;

enum class Kind { Missing, File, Folder };

// Any stat failure counts as Missing, not only a path that does not exist; everything that is not
// a directory counts as File.
Kind kind_of(const std::string& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return Kind::Missing;
  return S_ISDIR(st.st_mode) ? Kind::Folder : Kind::File;
}

std::string join_base(const std::string& base, const std::string& p) { return path::join(base, p); }

// Tried in this order, so a bundle in the folder wins over a structure file, and
// training_oligomer.* wins over oligomer.* and source.*; only the first existing name is used.
constexpr const char* kFolderCandidates[] = {
    "polymer_param.json",      "polymer_source.json",     "training_oligomer.pdb", "training_oligomer.cif",
    "training_oligomer.mmcif", "training_oligomer.pdbx",  "oligomer.pdb",          "oligomer.cif",
    "oligomer.mmcif",          "oligomer.pdbx",           "source.pdb",            "source.cif",
    "source.mmcif",            "source.pdbx"};

}  // namespace

// The descriptor is built once, on the first call, and the same static object is returned after
// that.
const vorn_json::RecordDesc<PolymerParamBundle>& json_record(vorn_json::Tag<PolymerParamBundle>) {
  using T = PolymerParamBundle;
  static const auto d = vorn_json::RecordBuilder<T>("PolymerParamBundle")
                            .field("version", &T::version)
                            .field("training_structure", &T::training_structure)
                            .field("topology_ref", &T::topology_ref, vorn_json::kDefault)
                            .field("charge_manifest", &T::charge_manifest, vorn_json::kDefault)
                            .build();
  return d;
}

vorn_pack::PResult<ResolvedParamSource> resolve_polymer_param_source(
    const std::string& p, const std::optional<std::string>& charge_override,
    const std::optional<std::string>& topology_override) {
  const Kind kind = kind_of(p);
  if (kind == Kind::File) {
    const auto ext_view = path::extension(p);
    // The extension is compared in lower case, so "X.PDB" counts as pdb; an extension that is
    // absent or not valid UTF-8 becomes empty and ends in the final error.
    const std::string ext = ext_view && vorn_support::unicode::is_valid_utf8(*ext_view)
                                ? vorn_support::to_ascii_lower(*ext_view)
                                : std::string();
    if (ext == "json") {
      auto text = vorn_pack::file_text::read_all(p);
      if (!text.ok()) return Err(PackError::Io(zodi_core::IoError{text.error().os_code, text.error().not_regular}));
      if (!vorn_support::unicode::is_valid_utf8(text.value()))
        return Err(PackError::Io(zodi_core::IoError::from_message("stream did not contain valid UTF-8")));
      vorn_json::ReadOptions opts;
      opts.reject_trailing = true;
      auto bundle = vorn_json::read<PolymerParamBundle>(text.value(), opts);
      if (!bundle.ok()) return Err(PackError::Parse(bundle.error().to_string()));
      const PolymerParamBundle& b = bundle.value();
      // Either of the two tags is accepted; any other version, including an empty one, is rejected
      // before any path is resolved.
      if (b.version != kParamBundleTag && b.version != kPackParamBundleTag)
        return Err(PackError::InvalidConfig("unsupported polymer param bundle version '" + b.version + "'"));
      // The bundle's paths are joined to its folder, or to "." when the path has no parent; e.g.
      // bundle "params/b.json" naming "x.pdb" gives "params/x.pdb".
      const std::string base(path::parent(p).value_or("."));
      ResolvedParamSource r;
      r.param_source_path = p;
      r.source_structure_path = join_base(base, b.training_structure);
      // Overrides win over the bundle; topology_ref is kept as written, while charge_manifest is
      // joined to the bundle's folder.
      r.source_topology_path = topology_override ? topology_override : b.topology_ref;
      if (charge_override) r.source_charge_manifest_path = charge_override;
      else if (b.charge_manifest) r.source_charge_manifest_path = join_base(base, *b.charge_manifest);
      return r;
    }
    if (ext == "pdb" || ext == "cif" || ext == "mmcif" || ext == "pdbx")
      return ResolvedParamSource{p, p, topology_override, charge_override};
    return Err(PackError::InvalidConfig(
        "polymer param artifact must be a .json bundle or a .pdb/.cif/.mmcif/.pdbx training structure"));
  }
  if (kind == Kind::Folder) {
    for (const char* name : kFolderCandidates) {
      const std::string candidate = path::join(p, name);
      // An existing entry of any kind is taken and resolved again, so it is classified afresh as
      // bundle, structure file or folder.
      if (kind_of(candidate) != Kind::Missing)
        return resolve_polymer_param_source(vorn_support::unicode::from_utf8_lossy(candidate), charge_override,
                                            topology_override);
    }
    return Err(PackError::InvalidConfig("could not resolve polymer param artifact from directory '" + p + "'"));
  }
  return Err(PackError::InvalidConfig("polymer param artifact does not exist: " + p));
}

vorn_pack::PResult<std::vector<ResidueTemplate>> load_training_templates(const std::string& structure_path) {
  auto read = vorn_structure::io::read_molecule(structure_path, std::nullopt, false, true, std::nullopt);
  if (!read.ok()) return Err(PackError::from(read.error()));
  vorn_structure::io::MoleculeData mol = std::move(read).value();

  // Residue ranges [first, end) over consecutive atoms of one (chain, resid).
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  for (std::size_t i = 0; i < mol.atoms.size(); ++i) {
    const auto& a = mol.atoms[i];
    // A new range opens whenever chain or residue number differs from the previous atom; e.g.
    // resids 1,1,2,1 give three ranges, the last 1 separate from the first.
    if (i == 0 || a.chain != mol.atoms[i - 1].chain || a.resid != mol.atoms[i - 1].resid) ranges.emplace_back(i, i);
    ranges.back().second = i + 1;
  }
  std::vector<ResidueTemplate> templates;
  templates.reserve(ranges.size());
  for (const auto& [first, end] : ranges) {
    ResidueTemplate t;
    std::array<float, 3> sum{0.0f, 0.0f, 0.0f};
    for (std::size_t i = first; i < end; ++i) {
      // Each atom is copied and normalised (blank residue name to "MOL", blank chain to 'A',
      // charge zeroed, mol_id 1); mol.atoms stays untouched.
      vorn_structure::AtomRecord a = mol.atoms[i];
      const std::string_view name = vorn_support::trim(a.resname);
      a.resname = name.empty() ? std::string("MOL") : std::string(name);
      if (a.chain == U' ') a.chain = U'A';
      a.charge = 0.0f;
      a.mol_id = 1;
      for (int k = 0; k < 3; ++k) sum[k] += a.position[k];
      t.atoms.push_back(std::move(a));
    }
    // The last atom's name wins when atoms of one range carry different residue names.
    t.resname = t.atoms.back().resname;
    // Every range holds at least one atom, so the division never sees zero.
    const float inv = 1.0f / static_cast<float>(t.atoms.size());
    for (int k = 0; k < 3; ++k) t.centroid[k] = sum[k] * inv;
    templates.push_back(std::move(t));
  }
  // Checked after all residues are built; an empty file or one with one or two residues fails
  // here.
  if (templates.size() < 3)
    return Err(PackError::InvalidConfig("training oligomer must contain at least 3 residues"));

  for (std::size_t r = 0; r < templates.size(); ++r) {
    ResidueTemplate& t = templates[r];
    // File bonds use indices into mol.atoms; only those with both ends inside this residue are
    // kept, rebased to local indices with the smaller first, then sorted and deduplicated. E.g.
    // residue [10,20) and file bond (15,12) give (2,5).
    const std::size_t a = ranges[r].first, b = ranges[r].second;
    // The choice is global: if the file has any bond, every residue uses file bonds only, even one
    // that ends up with none.
    if (!mol.bonds.empty()) {
      for (const auto& [i, j] : mol.bonds) {
        if (i < a || i >= b || j < a || j >= b || i == j) continue;
        t.bonds.emplace_back(std::min(i, j) - a, std::max(i, j) - a);
      }
      std::sort(t.bonds.begin(), t.bonds.end());
      t.bonds.erase(std::unique(t.bonds.begin(), t.bonds.end()), t.bonds.end());
    } else {
      for (std::size_t i = 0; i < t.atoms.size(); ++i)
        for (std::size_t j = i + 1; j < t.atoms.size(); ++j) {
          const auto& pi = t.atoms[i].position;
          const auto& pj = t.atoms[j].position;
          const float dx = pi[0] - pj[0], dy = pi[1] - pj[1], dz = pi[2] - pj[2];
          const float d = std::sqrt(dx * dx + dy * dy + dz * dz);
          const float c = covalent_radius_angstrom(t.atoms[i].element) +
                          covalent_radius_angstrom(t.atoms[j].element) + 0.45f;
          // A pair is bonded when 0.35 <= d <= min(2.2, max(0.9, r_i + r_j + 0.45)); radii summing
          // to 1.5 give a cutoff of 1.95, and any sum above 1.75 is capped at 2.2. Pairs are
          // visited with i < j, so the list comes out sorted.
          if (d >= 0.35f && d <= std::min(2.2f, std::max(0.9f, c))) t.bonds.emplace_back(i, j);
        }
    }
  }
  return templates;
}

std::string stage_polymer_output_path(const std::string& output_path) {
  const auto stem = path::file_stem(output_path);
  // A missing or non-UTF-8 stem falls back to "system"; e.g. "out/box.pdb" gives
  // "out/box_built_solute.pdb", and with no parent the name is joined to ".".
  const std::string name = (stem && vorn_support::unicode::is_valid_utf8(*stem) ? std::string(*stem) : "system") +
                           "_built_solute.pdb";
  const auto parent = path::parent(output_path);
  return path::join(parent ? *parent : std::string_view("."), name);
}

}  // namespace vorn_build::polymer
