/*
 * Picks a structure reader or writer by format name and routes the call to it. Reading takes the
 * lower-cased `format`, or else the lower-cased file extension, and passes it to one per-format
 * reader. Writing first settles the format, from `spec.format` or the path. It then settles the
 * length scale and the box-side fix, and dispatches through `write_named`, whose `known` flag
 * separates an unknown name from a writer's own result. A PDB write that fails with an
 * InvalidStructure error whose text contains "use mmcif" is tried again as mmCIF next to the
 * requested path, and the result records that fallback.
 */
#include "vorn-structure/src/io.hpp"

#include "support/src/path.hpp"
#include "support/src/text.hpp"
#include "support/src/unicode.hpp"
#include "vorn-structure/src/io/amber.hpp"
#include "vorn-structure/src/io/crd.hpp"
#include "vorn-structure/src/io/gro.hpp"
#include "vorn-structure/src/io/gromos96.hpp"
#include "vorn-structure/src/io/lammps.hpp"
#include "vorn-structure/src/io/mol2.hpp"
#include "vorn-structure/src/io/pdb.hpp"
#include "vorn-structure/src/io/pdbx.hpp"
#include "vorn-structure/src/io/pqr.hpp"
#include "vorn-structure/src/io/tinker.hpp"
#include "vorn-structure/src/io/xyz.hpp"

namespace vorn_structure::io {

namespace {

// Exact, case-sensitive comparison, so every caller lower-cases the name before testing it.
bool any_of(std::string_view s, std::initializer_list<std::string_view> names) {
  for (auto n : names)
    if (s == n) return true;
  return false;
}

}  // namespace

// The name is lowered first, so "GRO" and "Gromos96" both give 0.1.
float output_length_scale(std::string_view format) {
  const std::string fmt = vorn_support::to_ascii_lower(format);
  return any_of(fmt, {"gro", "g96", "gromos96"}) ? 0.1f : 1.0f;
}

std::string infer_output_format_from_path(const std::string& path) {
  const auto ext = vorn_support::path::extension(path);
  // An extension that is not valid UTF-8 counts as no extension and also gives "pdb".
  if (!ext || !vorn_support::unicode::is_valid_utf8(*ext)) return "pdb";
  return vorn_support::to_ascii_lower(*ext);
}

SResult<MoleculeData> read_molecule(const std::string& path, const std::optional<std::string>& format,
                                    bool ignore_conect, bool non_standard_conect,
                                    const std::optional<std::string>& topology) {
  std::string ext;
  if (auto e = vorn_support::path::extension(path); e && vorn_support::unicode::is_valid_utf8(*e)) ext = std::string(*e);
  // A `format` that is present always wins, even when it is empty; an empty name then falls
  // through to the "no format named" error, even for a path that has an extension.
  const std::string name = vorn_support::unicode::to_lower(format ? std::string_view(*format) : std::string_view(ext));
  if (any_of(name, {"pdb", "ent", "brk"})) return pdb::read_pdb(path, ignore_conect, non_standard_conect);
  if (any_of(name, {"cif", "mmcif", "pdbx"})) return pdbx::read_pdbx(path);
  if (name == "gro") return gro::read_gro(path);
  if (name == "pqr") return pqr::read_pqr(path);
  if (name == "xyz") return xyz::read_xyz(path);
  if (any_of(name, {"txyz", "tinker"})) return tinker::read_tinker_xyz(path);
  if (name == "mol2") return mol2::read_mol2(path);
  if (any_of(name, {"lmp", "lammps", "lammps-data"})) return lammps::read_lammps_data(path);
  if (any_of(name, {"g96", "gromos96"})) return gromos96::read_gromos96(path);
  if (name == "crd") return crd::read_crd(path);
  // `topology` reaches only this reader; "amber" is accepted here but has no entry in
  // `write_named`, so it cannot be written.
  if (any_of(name, {"rst", "rst7", "inpcrd", "amber"})) return amber::read_amber_inpcrd(path, topology);
  if (name.empty())
    return Err(StructureError::Parse("unsupported input format: no format named and '" + path +
                                     "' has no file extension to tell it by"));
  return Err(StructureError::Parse("unsupported input format: " + name));
}

namespace {

// `known` is cleared only when no name matches, so a writer that fails still leaves `known` true
// and its error is kept.
SStatus write_named(const std::string& fmt, const PackOutput& out, const std::string& path, bool add_box_sides,
                    bool write_conect, bool hex, float scale, float fix, bool& known) {
  known = true;
  if (any_of(fmt, {"pdb", "ent", "brk"})) return pdb::write_pdb(out, path, add_box_sides, write_conect, scale, fix, hex, false);
  // "pdb-strict" exists only for writing; the last writer argument is true for it and false for
  // the plain PDB names.
  if (fmt == "pdb-strict") return pdb::write_pdb(out, path, add_box_sides, write_conect, scale, fix, hex, true);
  if (any_of(fmt, {"cif", "mmcif", "pdbx"}))
    return pdbx::write_pdbx(out, path, add_box_sides, scale, fix, write_conect);
  if (fmt == "gro") return gro::write_gro(out, path, scale, fix);
  if (fmt == "pqr") return pqr::write_pqr(out, path, add_box_sides, scale, fix);
  if (fmt == "xyz") return xyz::write_xyz(out, path, scale);
  if (fmt == "mol2") return mol2::write_mol2(out, path, scale);
  if (any_of(fmt, {"lmp", "lammps", "lammps-data"})) return lammps::write_lammps(out, path, scale, fix);
  if (any_of(fmt, {"g96", "gromos96"})) return gromos96::write_gromos96(out, path, scale, fix);
  if (fmt == "crd") return crd::write_crd(out, path, scale);
  if (any_of(fmt, {"rst", "rst7", "inpcrd"})) return amber::write_amber_inpcrd(out, path, scale);
  known = false;
  return {};
}

}  // namespace

// `written.fallback_reason` is the detail text of the failed PDB write, as `write_output` records
// it.
std::string fallback_warning(const std::string& requested_path, const OutputWriteResult& written) {
  return "the PDB columns cannot hold this system (" + written.fallback_reason + "): written as mmCIF to '" +
         written.path + "' instead of '" + requested_path + "'";
}

SResult<OutputWriteResult> write_output(const PackOutput& output, const OutputSpec& spec, bool add_box_sides,
                                        bool write_conect, bool hex, float box_sides_fix) {
  // Only a blank or whitespace-only format is replaced by the path's format; a given format is
  // lowered but not trimmed, so " pdb" is reported as an unsupported output format.
  const std::string fmt = vorn_support::trim(spec.format).empty() ? infer_output_format_from_path(spec.path)
                                                                  : vorn_support::to_ascii_lower(spec.format);
  const float scale = spec.scale ? *spec.scale : output_length_scale(fmt);
  // Without box sides the fix is always 0, whatever `box_sides_fix` holds.
  const float fix = add_box_sides ? box_sides_fix : 0.0f;
  bool known = false;
  auto st = write_named(fmt, output, spec.path, add_box_sides, write_conect, hex, scale, fix, known);
  if (!known) return Err(StructureError::InvalidStructure("unsupported output format: " + fmt));
  if (st.ok()) return OutputWriteResult{spec.path, fmt, false, {}};
  const bool is_pdb = any_of(fmt, {"pdb", "ent", "brk", "pdb-strict"});
  // Any other failure, and any failure of a non-PDB format, is returned unchanged, with no
  // fallback.
  if (!is_pdb || st.error().kind() != StructureErrorKind::InvalidStructure ||
      st.error().detail().find("use mmcif") == std::string::npos)
    return Err(std::move(st).error());
  // The PDB columns cannot hold this structure: write mmCIF beside it.
  std::string cif_path = spec.path;
  // Without a file name the mmCIF goes to `spec.path` itself; otherwise only the extension
  // changes, for example "out/model.pdb" becomes "out/model.cif".
  if (vorn_support::path::file_name(spec.path))
    cif_path = vorn_support::unicode::from_utf8_lossy(vorn_support::path::with_extension(spec.path, "cif"));
  // A failure of the mmCIF write is returned as it is, and the PDB error is dropped.
  VORN_TRY(pdbx::write_pdbx(output, cif_path, add_box_sides, scale, fix, write_conect));
  return OutputWriteResult{cif_path, "mmcif", true, std::move(st).error().detail()};
}

}  // namespace vorn_structure::io
