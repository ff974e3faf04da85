// AMBER coordinate files (inpcrd / rst7).
#include <cmath>

#include "support/src/number_text.hpp"
#include "support/src/pad.hpp"
#include "vorn-structure/src/io/amber.hpp"
#include "vorn-structure/src/io/common.hpp"

namespace vorn_structure::io::amber {

namespace num = vorn_support::num;
namespace pad = vorn_support::pad;

namespace {

// Element symbols indexed by atomic number; read_amber_inpcrd looks entries up only for numbers 1
// to 118.
const char* const kSymbols[119] = {
    "",   "H",  "He", "Li", "Be", "B",  "C",  "N",  "O",  "F",  "Ne", "Na", "Mg", "Al", "Si", "P",  "S",
    "Cl", "Ar", "K",  "Ca", "Sc", "Ti", "V",  "Cr", "Mn", "Fe", "Co", "Ni", "Cu", "Zn", "Ga", "Ge", "As",
    "Se", "Br", "Kr", "Rb", "Sr", "Y",  "Zr", "Nb", "Mo", "Tc", "Ru", "Rh", "Pd", "Ag", "Cd", "In", "Sn",
    "Sb", "Te", "I",  "Xe", "Cs", "Ba", "La", "Ce", "Pr", "Nd", "Pm", "Sm", "Eu", "Gd", "Tb", "Dy", "Ho",
    "Er", "Tm", "Yb", "Lu", "Hf", "Ta", "W",  "Re", "Os", "Ir", "Pt", "Au", "Hg", "Tl", "Pb", "Bi", "Po",
    "At", "Rn", "Fr", "Ra", "Ac", "Th", "Pa", "U",  "Np", "Pu", "Am", "Cm", "Bk", "Cf", "Es", "Fm", "Md",
    "No", "Lr", "Rf", "Db", "Sg", "Bh", "Hs", "Mt", "Ds", "Rg", "Cn", "Nh", "Fl", "Mc", "Lv", "Ts", "Og"};

}  // namespace

// Reads coordinates and, if a topology path is given, adds atom names, elements, residues, charges
// and bonds from that prmtop. The prmtop is parsed with the coordinate file's atom count, so its
// per-atom columns are padded to match.
SResult<MoleculeData> read_amber_inpcrd(const std::string& path, const std::optional<std::string>& topology) {
  const std::string text = VORN_TRY(read_text_file(path));
  LineSplitter lines(text);
  std::string_view line;
  (void)lines.next(line);  // title
  if (!lines.next(line)) return Err(StructureError::Parse("amber inpcrd missing atom count"));
  std::vector<std::string_view> tok, values;
  split_tokens(line, tok);
  std::optional<uint64_t> count;
  if (!tok.empty()) {
    // A first token that does not parse as an unsigned integer gives no count, and the line is
    // treated as coordinates.
    if (auto c = num::parse_u64(tok[0])) count = *c;
  }
  // With a count, the rest of that line (a restart file's time) is not
  // coordinate data; without one, the whole line is.
  if (!count) values.insert(values.end(), tok.begin(), tok.end());
  while (lines.next(line)) {
    split_tokens(line, tok);
    values.insert(values.end(), tok.begin(), tok.end());
  }
  std::vector<float> coords;
  coords.reserve(values.size());
  for (std::string_view v : values) {
    auto x = num::parse_f32(v);
    if (!x) return Err(StructureError::Parse("invalid coordinate value: " + std::string(v)));
    coords.push_back(*x);
  }
  uint64_t n;
  if (count) {
    // Values past 3 × count are ignored, such as a trailing box line. With a count of 2 and 12
    // values, the atoms take the first six values and the last six are dropped.
    if (coords.size() / 3 < *count) return Err(StructureError::Parse("amber inpcrd does not contain enough coordinates"));
    n = *count;
  } else {
    if (coords.size() % 3 != 0)
      return Err(StructureError::Parse("amber inpcrd coordinate count is not divisible by 3"));
    n = coords.size() / 3;
  }
  std::optional<AmberTopology> top;
  // The topology is read before the zero-atom check, so a failing prmtop is reported even for an
  // empty coordinate file.
  if (topology) top = VORN_TRY(parse_prmtop(*topology, n));
  if (n == 0) return Err(StructureError::Parse("no atoms found in amber inpcrd"));
  MoleculeData mol;
  mol.atoms.resize(n);
  size_t res = 0;  // residues whose first atom is at or before atom k
  for (uint64_t k = 0; k < n; ++k) {
    AtomRecord& a = mol.atoms[k];
    a.position = {coords[3 * k], coords[3 * k + 1], coords[3 * k + 2]};
    a.name = "X";
    a.element = "X";
    a.resname = "MOL";
    a.resid = 1;
    if (!top) continue;
    if (k < top->atom_names.size()) a.name = top->atom_names[k];
    const int32_t z = k < top->atomic_numbers.size() ? top->atomic_numbers[k] : 0;
    // Outside 1..118 the element falls back to the first character of the atom name, or "X" when
    // the name is empty.
    if (z >= 1 && z <= 118) a.element = kSymbols[z];
    else a.element = a.name.empty() ? std::string("X") : std::string(vorn_support::unicode::take_chars(a.name, 1));
    while (res < top->residue_pointers.size() && top->residue_pointers[res] <= k + 1) ++res;
    // Clamping to 1 gives atoms before the first pointer, or a topology with no pointers, residue
    // 1 and the first label.
    const size_t r = std::max<size_t>(res, 1);
    a.resid = static_cast<int32_t>(std::min<size_t>(r, INT32_MAX));
    if (r - 1 < top->residue_labels.size()) a.resname = top->residue_labels[r - 1];
    if (k < top->charges.size()) a.charge = top->charges[k];
  }
  // Bonds are moved rather than copied, since the topology is not used after this.
  if (top) mol.bonds = std::move(top->bonds);
  return mol;
}

// Every scaled coordinate is checked before the file is created, so a failing value leaves no
// partial file.
SStatus write_amber_inpcrd(const PackOutput& output, const std::string& path, float scale) {
  // Each value must fit its 12 columns; a wider one would run into its
  // neighbour and the file would read back wrong.
  for (const AtomRecord& a : output.atoms)
    for (int k = 0; k < 3; ++k) {
      const float v = a.position[k] * scale;
      // The comparison is negated so that NaN also fails the range test.
      if (!(v > -1000.0f && v < 10000.0f) || num::fixed(v, 7).size() > 12)
        return Err(StructureError::InvalidStructure("inpcrd coordinate '" + num::display(v) +
                                                    "' exceeds fixed-column width"));
    }
  TextWriter w = VORN_TRY(TextWriter::create(path));
  std::string& o = w.buf();
  o += titled("TITLE vorn-pack", output);
  o += '\n';
  std::string f;
  // The atom count is right-justified in 6 columns on the second line.
  num::append_integer(f, static_cast<uint64_t>(output.atoms.size()));
  pad::append_right(o, f, 6);
  o += '\n';
  size_t count = 0;
  const size_t total = output.atoms.size() * 3;
  for (const AtomRecord& a : output.atoms) {
    for (int k = 0; k < 3; ++k) {
      f.clear();
      num::append_fixed(f, a.position[k] * scale, 7);
      pad::append_right(o, f, 12);
      ++count;
      // Six values per line, and the last line is ended even when it is short. Three atoms give 9
      // values: one line of 6 and one line of 3.
      if (count % 6 == 0 || count == total) o += '\n';
    }
    // The buffer is flushed once per atom, so memory use does not grow with the atom count.
    VORN_TRY(w.flush_if_full());
  }
  return w.finish();
}

}  // namespace vorn_structure::io::amber
