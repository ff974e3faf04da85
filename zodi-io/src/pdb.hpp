#pragma once
// PDB and PDBQT topology readers: one structure file to a System (names,
// residues, chains, elements, masses, reference positions in Angstrom).
// Only the first MODEL block and alternate locations blank / "A" are read.
#include <string>

#include "zodi-core/src/error.hpp"
#include "zodi-core/src/pdb_gro.hpp"
#include "zodi-core/src/system.hpp"

namespace zodi_io::pdb {

using zodi_core::System;
using zodi_core::ZResult;

// Builds a System from parsed PDB atom records (shared by the PDB and PDBQT
// readers; also usable on records parsed elsewhere).
ZResult<System> system_from_pdb_atoms(const std::vector<zodi_core::pdb_gro::PdbAtom>& atoms);

struct PdbReader {
  std::string path;

  // Strict read: serial and residue number must be present integers and the
  // line must reach the name and residue-name columns.
  ZResult<System> read_system() const { return read_system_with_strict(true); }
  // Permissive read: a missing or malformed serial or residue number falls
  // back (position + 1, residue 1) and missing names become empty.
  ZResult<System> read_system_permissive() const { return read_system_with_strict(false); }
  ZResult<System> read_system_with_strict(bool strict) const;
};

struct PdbqtReader {
  std::string path;
  // Permissive parse, first model only.
  ZResult<System> read_system() const;
};

}  // namespace zodi_io::pdb
