/*
 * Turns parsed GRO atom records into a System: names, residue names and elements are interned
 * upper-case, every chain is the interned empty text, and each position becomes a four-component
 * point. GroReader::read_system opens its path, parses it and passes the atoms here, and
 * validate_positions0 must pass before the System is returned.
 */
#include "zodi-io/src/gro.hpp"

#include "zodi-core/src/elements.hpp"
#include "zodi-io/src/zodi_io.hpp"

namespace zodi_io::gro {

namespace pg = zodi_core::pdb_gro;

ZResult<System> system_from_gro_atoms(const std::vector<pg::GroAtom>& atoms) {
  System sys;
  zodi_core::AtomTable table;
  table.reserve(atoms.size());
  std::vector<zodi_core::system::Position4> pos;
  pos.reserve(atoms.size());
  for (const pg::GroAtom& a : atoms) {
    const uint32_t name = sys.interner.intern_upper(a.name);
    const uint32_t resname = sys.interner.intern_upper(a.resname);
    const uint32_t chain = sys.interner.intern_upper("");
    const uint32_t element = sys.interner.intern_upper(a.element);
    const float mass = a.element.empty() ? 0.0f : zodi_core::elements::mass_for_element(a.element);
    table.push(name, resname, a.resid, chain, element, mass);
    // nm to Angstrom with w = 1, e.g. x = 0.153 nm gives 1.53.
    pos.push_back({10.0f * a.x, 10.0f * a.y, 10.0f * a.z, 1.0f});
  }
  sys.atoms = std::move(table);
  sys.positions0 = std::move(pos);
  VORN_TRY(sys.validate_positions0());
  return sys;
}

ZResult<System> GroReader::read_system() const {
  pg::LineReader reader = VORN_TRY(pg::LineReader::open(path));
  pg::GroParseResult parsed = VORN_TRY(pg::parse_gro_reader(std::move(reader), true));
  return system_from_gro_atoms(parsed.atoms);
}

static_assert(TopologyReader<GroReader>);

}  // namespace zodi_io::gro
