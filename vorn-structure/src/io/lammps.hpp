#pragma once
// LAMMPS data files: read in the full, molecular, charge and atomic styles,
// written in the full style.
#include <span>
#include <string>
#include <string_view>

#include "vorn-structure/src/io/molecule.hpp"

namespace vorn_structure::io::lammps {

struct AtomRow {
  int32_t atom_id = 0;
  int32_t mol_id = 1;
  int32_t type = 1;
  float charge = 0.0f;
  float x = 0.0f, y = 0.0f, z = 0.0f;
};

SResult<MoleculeData> read_lammps_data(const std::string& path);
SResult<AtomRow> parse_charge(std::span<const std::string_view> tokens);
SResult<AtomRow> parse_molecular(std::span<const std::string_view> tokens);
SStatus write_lammps(const PackOutput& output, const std::string& path, float scale, float box_sides_fix);

}  // namespace vorn_structure::io::lammps
