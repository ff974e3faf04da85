#pragma once
// CRYST1 records: the cell from lengths and angles, and the lengths and
// angles of a cell, as the PDB-like writers put them in the record.
#include <array>
#include <string>
#include <string_view>

#include "vorn-structure/src/error.hpp"
#include "vorn-structure/src/model.hpp"

namespace vorn_structure::io {

// Rows from a, b, c and the angles in degrees (single precision); a
// rectangular cell when |sin gamma| <= 1e-8.
Box3 box_from_lengths_angles(float a, float b, float c, float alpha_deg, float beta_deg, float gamma_deg);

// The six CRYST1 fields by byte position (a 6..15, b 15..24, c 24..33,
// alpha 33..40, beta 40..47, gamma 47..54); "invalid CRYST1 {} field".
SResult<Box3> parse_cryst1_columns(std::string_view line);

// Lengths |a|, |b|, |c| (times scale) and angles alpha (b, c), beta (a, c),
// gamma (a, b) in degrees; 90 when a vector is shorter than 1e-8.
struct CellParams {
  float a, b, c, alpha, beta, gamma;
};
CellParams cell_params(const Box3& rows, float scale);

// "CRYST1{:>9.3}{:>9.3}{:>9.3}{:>7.2}{:>7.2}{:>7.2} P 1           1\n"
void append_cryst1_record(std::string& out, const CellParams& p);

}  // namespace vorn_structure::io
