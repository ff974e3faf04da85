#pragma once
// CRYST1 records: the cell from lengths and angles, and the lengths and
// angles of a cell, as the PDB-like writers put them in the record.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "vorn-structure/src/error.hpp"
#include "vorn-structure/src/model.hpp"
#include "zodi-core/src/pbc_utils.hpp"

namespace vorn_structure::io {

// The cell of a CRYST1 record as rows a, b, c, read by
// zodi_core::pdb_gro::read_cryst1: none for absent lengths, an all-zero
// record, the 1 A placeholder or a cell without volume; a gamma of 0 or 180
// degrees gives the rectangular rows (a, 0, 0), (0, b, 0), (0, 0, c). A
// field that is not a number: Parse "invalid CRYST1 {} field".
SResult<std::optional<Box3>> read_cryst1_box(std::string_view line);
// A cell of the analysis side as rows a, b, c (zeros for no cell).
Box3 box_rows(const zodi_core::CellBox& cell);

// Lengths |a|, |b|, |c| (times scale) and angles alpha (b, c), beta (a, c),
// gamma (a, b) in degrees; 90 when a vector is shorter than 1e-8.
struct CellParams {
  float a, b, c, alpha, beta, gamma;
};
CellParams cell_params(const Box3& rows, float scale);

// "CRYST1{:>9.3}{:>9.3}{:>9.3}{:>7.2}{:>7.2}{:>7.2} P 1           1\n"
void append_cryst1_record(std::string& out, const CellParams& p);

}  // namespace vorn_structure::io
