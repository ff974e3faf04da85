/*
 * Turns PDB and PDBQT structure files into a System. read_with opens the file with a line reader,
 * parses it with the given options and hands the atom records to system_from_pdb_atoms, which
 * fills the atom table and the reference positions. Both readers parse the first model only;
 * PdbReader lets the caller choose strict parsing, while PdbqtReader is always permissive.
 */
#include "zodi-io/src/pdb.hpp"

#include <string_view>

#include "support/src/text.hpp"
#include "support/src/unicode.hpp"
#include "zodi-core/src/elements.hpp"
#include "zodi-io/src/zodi_io.hpp"

namespace zodi_io::pdb {

namespace pg = zodi_core::pdb_gro;

namespace {

ZResult<System> read_with(const std::string& path, const pg::PdbParseOptions& opt) {
  pg::LineReader reader = VORN_TRY(pg::LineReader::open(path));
  pg::PdbParseResult parsed = VORN_TRY(pg::parse_pdb_reader(std::move(reader), opt));
  return system_from_pdb_atoms(parsed.atoms);
}

}  // namespace

ZResult<System> system_from_pdb_atoms(const std::vector<pg::PdbAtom>& atoms) {
  System sys;
  zodi_core::AtomTable table;
  table.reserve(atoms.size());
  std::vector<zodi_core::system::Position4> pos;
  pos.reserve(atoms.size());
  std::string chain;
  for (const pg::PdbAtom& a : atoms) {
    // Names, residue names, chains and elements all go through intern_upper on the System's own
    // interner.
    const uint32_t name = sys.interner.intern_upper(a.name);
    const uint32_t resname = sys.interner.intern_upper(a.resname);
    // One buffer is reused for every atom's chain: cleared, filled with the chain character as
    // UTF-8, then trimmed before interning.
    chain.clear();
    vorn_support::unicode::append_utf8(chain, a.chain);
    const uint32_t chain_id = sys.interner.intern_upper(vorn_support::trim(chain));
    const uint32_t element = sys.interner.intern_upper(a.element);
    // An atom with no element symbol gets mass 0; otherwise the mass comes from the element table.
    const float mass = a.element.empty() ? 0.0f : zodi_core::elements::mass_for_element(a.element);
    table.push(name, resname, a.resid, chain_id, element, mass);
    pos.push_back({a.x, a.y, a.z, 1.0f});
  }
  sys.atoms = std::move(table);
  sys.positions0 = std::move(pos);
  // Validation runs only after both tables are moved in; its error replaces the System.
  VORN_TRY(sys.validate_positions0());
  return sys;
}

ZResult<System> PdbReader::read_system_with_strict(bool strict) const {
  pg::PdbParseOptions opt;
  opt.strict = strict;
  opt.first_model_only = true;
  return read_with(path, opt);
}

ZResult<System> PdbqtReader::read_system() const {
  pg::PdbParseOptions opt;
  opt.strict = false;
  opt.first_model_only = true;
  return read_with(path, opt);
}

static_assert(TopologyReader<PdbReader>);
static_assert(TopologyReader<PdbqtReader>);

}  // namespace zodi_io::pdb
