#pragma once
// GRO topology reader: one GRO structure to a System (positions converted
// from nm to Angstrom; no chains: every atom's chain is the empty text).
// The box line is parsed (strictly) but not kept.
#include <string>

#include "zodi-core/src/error.hpp"
#include "zodi-core/src/pdb_gro.hpp"
#include "zodi-core/src/system.hpp"

namespace zodi_io::gro {

using zodi_core::System;
using zodi_core::ZResult;

// Builds a System from parsed GRO atom records (nm -> Angstrom).
ZResult<System> system_from_gro_atoms(const std::vector<zodi_core::pdb_gro::GroAtom>& atoms);

struct GroReader {
  std::string path;
  ZResult<System> read_system() const;
};

}  // namespace zodi_io::gro
