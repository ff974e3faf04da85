#include "vorn-structure/src/io/cryst1.hpp"

#include <algorithm>
#include <cmath>

#include "support/src/number_text.hpp"
#include "support/src/text.hpp"
#include "vorn-structure/src/io/common.hpp"

namespace vorn_structure::io {

Box3 box_from_lengths_angles(float a, float b, float c, float alpha_deg, float beta_deg, float gamma_deg) {
  const float k = 0.017453292f;
  const float alpha = alpha_deg * k, beta = beta_deg * k, gamma = gamma_deg * k;
  Box3 r{};
  const float sg = std::sin(gamma);
  if (std::fabs(sg) <= 1e-8f) {
    r[0][0] = a;
    r[1][1] = b;
    r[2][2] = c;
    return r;
  }
  const float cg = std::cos(gamma), cb = std::cos(beta), ca = std::cos(alpha);
  r[0] = {a, 0.0f, 0.0f};
  r[1] = {b * cg, b * sg, 0.0f};
  const float cx = c * cb;
  const float cy = c * (ca - cb * cg) / sg;
  const float cz = std::sqrt(std::max(0.0f, c * c - cx * cx - cy * cy));
  r[2] = {cx, cy, cz};
  return r;
}

SResult<Box3> parse_cryst1_columns(std::string_view line) {
  static const struct { size_t lo, hi; const char* name; } kFields[6] = {
      {6, 15, "a"}, {15, 24, "b"}, {24, 33, "c"}, {33, 40, "alpha"}, {40, 47, "beta"}, {47, 54, "gamma"}};
  float v[6];
  for (int i = 0; i < 6; ++i) {
    std::string_view field;
    const auto [lo, hi, name] = kFields[i];
    const auto boundary = [&](size_t p) {
      return p >= line.size() || (static_cast<unsigned char>(line[p]) & 0xC0) != 0x80;
    };
    if (hi <= line.size() && boundary(lo) && boundary(hi)) field = line.substr(lo, hi - lo);
    auto x = vorn_support::num::parse_f32(vorn_support::trim(field));
    if (!x) return Err(StructureError::Parse(std::string("invalid CRYST1 ") + name + " field"));
    v[i] = *x;
  }
  return box_from_lengths_angles(v[0], v[1], v[2], v[3], v[4], v[5]);
}

CellParams cell_params(const Box3& r, float scale) {
  const auto len = [](const std::array<float, 3>& x) { return std::sqrt(x[0] * x[0] + x[1] * x[1] + x[2] * x[2]); };
  const auto angle = [&](const std::array<float, 3>& x, const std::array<float, 3>& y) {
    const float lx = len(x), ly = len(y);
    if (lx <= 1e-8f || ly <= 1e-8f) return 90.0f;
    const float d = (x[0] * y[0] + x[1] * y[1] + x[2] * y[2]) / (lx * ly);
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
  out += " P 1           1\n";
}

}  // namespace vorn_structure::io
