/*
 * Moves structures between the builder's Structure model and vorn_structure's flat atom records
 * and file writers. Reading turns each atom record into chains keyed by chain id and residues
 * split on resid changes. Writing flattens chains into records, marks a TER after each chain and
 * turns disulfides into SG-SG bonds. Output goes either to a named file, with the format inferred
 * from its suffix, or to stdout through a file in a freshly made private temporary directory.
 */
#include "vorn-pep/src/convert.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>

#include "support/src/path.hpp"
#include "support/src/unicode.hpp"
#include "vorn-structure/src/io.hpp"
#include "vorn-structure/src/io/text_file.hpp"

namespace vorn_pep::convert {

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  // Byte-wise suffix test; a suffix longer than s never matches.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

vorn_structure::SResult<vorn_structure::io::OutputWriteResult> write_pack_output(
    const vorn_structure::PackOutput& out, const std::string& path, const std::string& format) {
  vorn_structure::OutputSpec spec{path, format, std::nullopt};
  // Bonds are passed to the writer only when there are some, i.e. when the structure has matched
  // disulfides.
  return vorn_structure::io::write_output(out, spec, false, !out.bonds.empty(), false, 0.0f);
}

// The system's temporary directory: TMPDIR when set, else /tmp.
std::string temp_dir() {
  // An empty TMPDIR counts as unset.
  const char* env = std::getenv("TMPDIR");
  return env != nullptr && *env != '\0' ? std::string(env) : std::string("/tmp");
}

}  // namespace

std::string infer_format(std::string_view path) {
  // Suffixes are tested in order against the lower-cased path and the first match wins;
  // "MODEL.CIF" gives pdbx, and any other ending falls back to pdb.
  static constexpr std::pair<const char*, const char*> kEndings[] = {
      {".pdb", "pdb"},       {".brk", "pdb"},    {".ent", "pdb"},     {".pqr", "pqr"},
      {".cif", "pdbx"},      {".mmcif", "pdbx"}, {".xyz", "xyz"},     {".gro", "gro"},
      {".g96", "g96"},       {".mol2", "mol2"},  {".inpcrd", "inpcrd"}, {".rst", "inpcrd"},
      {".rst7", "inpcrd"},   {".crd", "crd"},    {".lmp", "lammps"},  {".lammps", "lammps"},
  };
  std::string lower = vorn_support::unicode::to_lower(path);
  for (const auto& [ending, format] : kEndings)
    if (ends_with(lower, ending)) return format;
  return "pdb";
}

PepResult<Structure> read_structure(const std::string& path) {
  auto mol = vorn_structure::io::read_molecule(path, std::nullopt, false, false, std::nullopt);
  // The reader's error is kept in full, prefixed with the path.
  if (!mol.ok()) return Err("failed to read '" + path + "': " + mol.error().to_string());
  return molecule_data_to_structure(*mol);
}

PepResult<Structure> molecule_data_to_structure(const vorn_structure::io::MoleculeData& molecule) {
  if (molecule.atoms.empty()) return Err(std::string("no atoms in input file"));
  Structure s;
  // Chains are created in order of first appearance. A chain id that comes back after other chains
  // appends to its existing chain.
  std::map<char32_t, std::size_t> chain_index;
  for (const vorn_structure::AtomRecord& rec : molecule.atoms) {
    auto [it, inserted] = chain_index.try_emplace(rec.chain, s.chains.size());
    if (inserted) {
      Chain c;
      c.id = rec.chain;
      s.chains.push_back(std::move(c));
    }
    Chain& chain = s.chains[it->second];
    // A new residue starts whenever resid differs from the chain's last residue, so resids 1, 1,
    // 2, 1 give three residues, two of them numbered 1.
    if (chain.residues.empty() || chain.residues.back().res_seq != rec.resid) {
      Residue r;
      r.res_seq = rec.resid;
      std::string up = vorn_support::unicode::to_upper(rec.resname);
      if (up == "MSE") {
        r.name = ResName::MET;
        r.non_standard = NonStandardKind::MSE;
      } else if (up == "PCA") {
        r.name = ResName::GLU;
        r.non_standard = NonStandardKind::PCA;
      } else {
        auto parsed = residue::parse_amber_name(rec.resname);
        // One unknown residue name aborts the whole conversion, and nothing partial is returned.
        if (!parsed)
          return Err("unknown residue name '" + rec.resname + "' at resid " + std::to_string(rec.resid));
        r.name = parsed->name;
        r.variant = parsed->variant;
      }
      chain.residues.push_back(std::move(r));
    }
    const auto& p = rec.position;
    // Positions are stored as floats in the records and widened to double here.
    chain.residues.back().add_atom(Atom(rec.name, rec.element,
                                        Vec3{static_cast<double>(p[0]), static_cast<double>(p[1]),
                                             static_cast<double>(p[2])}));
  }
  return s;
}

vorn_structure::PackOutput structure_to_pack_output(const Structure& structure) {
  vorn_structure::PackOutput out;
  for (const Chain& chain : structure.chains) {
    for (const Residue& r : chain.residues) {
      for (const Atom& a : r.atoms) {
        vorn_structure::AtomRecord rec;
        rec.name = a.name;
        rec.element = a.element;
        rec.resname = r.written_name();
        rec.chain = chain.id;
        rec.resid = r.res_seq;
        rec.segid.clear();
        rec.position = {static_cast<float>(a.coord[0]), static_cast<float>(a.coord[1]),
                        static_cast<float>(a.coord[2])};
        rec.record_kind = vorn_structure::RecordKind::Atom;
        rec.charge = 0.0f;
        rec.mol_id = 0;
        rec.extras.reset();
        out.atoms.push_back(std::move(rec));
      }
    }
    // Records the index of the last atom written so far as a TER point after each chain.
    if (!out.atoms.empty()) out.ter_after.push_back(out.atoms.size() - 1);
  }
  // Linear search for the first SG in the residue; the index returned is its position in
  // out.atoms.
  auto find_sg = [&](char32_t chain, int32_t res_seq) -> std::optional<uint64_t> {
    for (std::size_t i = 0; i < out.atoms.size(); ++i) {
      const auto& rec = out.atoms[i];
      if (rec.chain == chain && rec.resid == res_seq && rec.name == "SG") return i;
    }
    return std::nullopt;
  };
  for (const DisulfideBond& ss : structure.disulfides) {
    auto a = find_sg(ss.chain1, ss.res_seq1);
    auto b = find_sg(ss.chain2, ss.res_seq2);
    // A disulfide whose SG atoms cannot both be found adds no bond and no error.
    if (a && b) out.bonds.emplace_back(*a, *b);
  }
  return out;
}

PepStatus write_structure(const Structure& structure, const std::string& path,
                          const std::optional<std::string>& format) {
  vorn_structure::PackOutput out = structure_to_pack_output(structure);
  // An explicit format overrides suffix inference.
  auto st = write_pack_output(out, path, format ? *format : infer_format(path));
  if (!st.ok()) return Err("failed to write '" + path + "': " + st.error().to_string());
  return {};
}

PepStatus write_structure_stdout(const Structure& structure, const std::string& format) {
  vorn_structure::PackOutput out = structure_to_pack_output(structure);
  // The writers write files. This one goes into a directory made for the
  // call (mkdtemp: created exclusively, open to this user only), so no name
  // that someone else could plant or link redirects it; a PDB that falls
  // back to mmCIF lands beside it under the name the writer reports.
  std::string dir = vorn_support::path::join(temp_dir(), "vorn_pep_XXXXXX");
  // mkdtemp fills in the XXXXXX of dir in place, which is why the writable buffer dir.data() is
  // passed.
  if (::mkdtemp(dir.data()) == nullptr)
    return Err("write failed: cannot create a temporary directory: " +
               zodi_core::IoError::last_os_error().to_string());
  const std::string path = vorn_support::path::join(dir, "structure");
  auto written = write_pack_output(out, path, format);
  std::optional<std::string> text;
  std::string read_error;
  if (written.ok()) {
    // Reads from the path the writer reports, which can differ from path when a PDB falls back to
    // mmCIF.
    auto t = vorn_structure::io::read_text_file(written->path);
    if (t.ok()) text = std::move(*t);
    else read_error = t.error().detail();
  }
  ::unlink(path.c_str());
  ::unlink((path + ".cif").c_str());
  ::rmdir(dir.c_str());
  // A write failure is reported ahead of a read failure, since without a written file there is
  // nothing to read.
  if (!written.ok()) return Err("write failed: " + written.error().to_string());
  if (!text) return Err("read tmp failed: " + read_error);
  // The file's bytes go to stdout unchanged, flushed right away.
  std::fwrite(text->data(), 1, text->size(), stdout);
  std::fflush(stdout);
  return {};
}

}  // namespace vorn_pep::convert
