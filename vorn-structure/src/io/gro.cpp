/*
 * Reads GRO files through the core line reader and parser and converts them to the model in
 * Angstrom. Also writes packed output as GRO: a title, the count, one fixed-column line per atom
 * and a box line from scaled_output_box.
 */
#include "vorn-structure/src/io/gro.hpp"

#include "vorn-structure/src/io/common.hpp"
#include "vorn-structure/src/io/text_file.hpp"
#include "zodi-core/src/elements.hpp"
#include "zodi-core/src/pdb_gro.hpp"

namespace vorn_structure::io::gro {

namespace num = vorn_support::num;
namespace pad = vorn_support::pad;
namespace pg = zodi_core::pdb_gro;

SResult<MoleculeData> read_gro(const std::string& path) {
  auto reader = pg::LineReader::open(path);
  if (!reader) return Err(StructureError::from_core(reader.error()));
  auto parsed = pg::parse_gro_reader(std::move(reader).value(), /*strict=*/false);
  if (!parsed) return Err(StructureError::from_core(parsed.error()));
  MoleculeData mol;
  mol.atoms.reserve(parsed->atoms.size());
  for (pg::GroAtom& g : parsed->atoms) {
    AtomRecord a;
    a.name = std::move(g.name);
    a.resid = g.resid;
    a.resname = g.resname.empty() ? std::string("MOL") : std::move(g.resname);
    a.element = !g.element.empty()
                    ? std::move(g.element)
                    : zodi_core::elements::infer_element_from_atom_name(a.name, a.resname).value_or("X");
    // GRO stores nanometres and the model holds Angstrom, hence the factor 10, which is also
    // applied to the box.
    a.position = {g.x * 10.0f, g.y * 10.0f, g.z * 10.0f};
    mol.atoms.push_back(std::move(a));
  }
  if (parsed->box_vectors) {
    const auto& b = *parsed->box_vectors;
    Box3 m{};
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) m[r][c] = b[3 * r + c] * 10.0f;
    mol.box_matrix = m;
  }
  return mol;
}

SStatus write_gro(const PackOutput& output, const std::string& path, float scale, float fix) {
  TextWriter w = VORN_TRY(TextWriter::create(path));
  std::string& o = w.buf();
  o += titled("vorn_pack", output);
  o += '\n';
  std::string f;
  num::append_integer(f, static_cast<uint64_t>(output.atoms.size()));
  pad::append_right(o, f, 5);
  o += '\n';
  for (size_t i = 0; i < output.atoms.size(); ++i) {
    const AtomRecord& a = output.atoms[i];
    f.clear();
    // Residue numbers wrap into the five-digit field, negatives included: -1 gives 99999 and
    // 100000 gives 0.
    num::append_integer(f, ((static_cast<int64_t>(a.resid) % 100000) + 100000) % 100000);
    pad::append_right(o, f, 5);
    pad::append_left(o, a.resname, 5);
    pad::append_right(o, a.name, 5);
    f.clear();
    // Atom numbers wrap the same way; the index is unsigned, so no sign correction is needed.
    num::append_integer(f, static_cast<uint64_t>((i + 1) % 100000));
    pad::append_right(o, f, 5);
    // Coordinates are multiplied by scale and written with 3 decimals in 8 columns.
    for (int k = 0; k < 3; ++k) append_fixed_right(o, a.position[k] * scale, 3, 8);
    o += '\n';
    VORN_TRY(w.flush_if_full());
  }
  const Box3 b = scaled_output_box(output, scale, fix);
  // A rectangular box is written as three lengths. Otherwise all nine entries are written in the
  // order v1x v2y v3z v1y v1z v2x v2z v3x v3y, where b[r][c] is component c of vector r.
  if (off_diagonal_small(b)) {
    num::append_fixed(o, b[0][0], 5);
    o += ' ';
    num::append_fixed(o, b[1][1], 5);
    o += ' ';
    num::append_fixed(o, b[2][2], 5);
  } else {
    const float v[9] = {b[0][0], b[1][1], b[2][2], b[0][1], b[0][2], b[1][0], b[1][2], b[2][0], b[2][1]};
    for (int k = 0; k < 9; ++k) {
      if (k) o += ' ';
      num::append_fixed(o, v[k], 5);
    }
  }
  o += '\n';
  return w.finish();
}

}  // namespace vorn_structure::io::gro
