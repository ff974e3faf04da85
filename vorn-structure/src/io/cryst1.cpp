/*
 * Converts between CRYST1 records and the 3x3 cell rows of the structure model. read_cryst1_box
 * maps the core parser's result and faults onto an optional box. cell_params and
 * append_cryst1_record turn rows back into lengths, angles and the fixed-column record.
 */
#include "vorn-structure/src/io/cryst1.hpp"

#include <algorithm>
#include <cmath>

#include "support/src/number_text.hpp"
#include "support/src/text.hpp"
#include "vorn-structure/src/io/common.hpp"
#include "zodi-core/src/pdb_gro.hpp"

namespace vorn_structure::io {

SResult<std::optional<Box3>> read_cryst1_box(std::string_view line) {
  namespace pg = zodi_core::pdb_gro;
  using Out = std::optional<Box3>;
  auto cell = pg::read_cryst1(line);
  Box3 r{};
  if (!cell.ok()) {
    const pg::Cryst1Fault& f = cell.error();
    switch (f.kind) {
      case pg::Cryst1Fault::Kind::BadField:
        return Err(StructureError::Parse(std::string("invalid CRYST1 ") + pg::kCryst1FieldNames[f.field] + " field"));
      case pg::Cryst1Fault::Kind::SingularGamma:
        // A degenerate gamma still carries usable lengths, so they become a rectangular box
        // instead of an error.
        for (int k = 0; k < 3; ++k) r[k][k] = f.lengths[static_cast<size_t>(k)];
        return Out(r);
      case pg::Cryst1Fault::Kind::NegativeZ: return Out();
    }
  }
  // A parse that succeeds without a cell also yields no box.
  if (!*cell) return Out();
  return Out(box_rows(**cell));
}

Box3 box_rows(const zodi_core::CellBox& cell) {
  const std::array<float, 9> m = cell.as_matrix();
  Box3 r{};
  for (size_t i = 0; i < 3; ++i)
    for (size_t j = 0; j < 3; ++j) r[i][j] = m[3 * i + j];
  return r;
}

CellParams cell_params(const Box3& r, float scale) {
  const auto len = [](const std::array<float, 3>& x) { return std::sqrt(x[0] * x[0] + x[1] * x[1] + x[2] * x[2]); };
  const auto angle = [&](const std::array<float, 3>& x, const std::array<float, 3>& y) {
    const float lx = len(x), ly = len(y);
    // A near-zero vector has no direction, so its angles are reported as 90.
    if (lx <= 1e-8f || ly <= 1e-8f) return 90.0f;
    const float d = (x[0] * y[0] + x[1] * y[1] + x[2] * y[2]) / (lx * ly);
    // Clamping keeps rounding from pushing the cosine outside the domain of acos, and 57.29578
    // converts radians to degrees. For example, rows (10,0,0) and (0,10,0) give d = 0 and an angle
    // of 90.
    return std::acos(std::clamp(d, -1.0f, 1.0f)) * 57.29578f;
  };
  return CellParams{len(r[0]) * scale, len(r[1]) * scale, len(r[2]) * scale,
                    angle(r[1], r[2]),  angle(r[0], r[2]),  angle(r[0], r[1])};
}

void append_cryst1_record(std::string& out, const CellParams& p) {
  out += "CRYST1";
  append_fixed_right(out, p.a, 3, 9);
  append_fixed_right(out, p.b, 3, 9);
  append_fixed_right(out, p.c, 3, 9);
  append_fixed_right(out, p.alpha, 2, 7);
  append_fixed_right(out, p.beta, 2, 7);
  append_fixed_right(out, p.gamma, 2, 7);
  // Space group P 1 and Z of 1 are written for every cell.
  out += " P 1           1\n";
}

}  // namespace vorn_structure::io
