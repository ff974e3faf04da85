#include "zodi-gpu/src/cuda/host_cells.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "zodi-core/src/neighbors/cell_grid.hpp"
#include "zodi-core/src/neighbors/periodic_cell.hpp"
#include "zodi-core/src/pbc_utils.hpp"

namespace zodi_gpu::cuda {

namespace {
// Cells a little wider than the reach: positions are filed in double, but a
// kernel measures distances in float.
constexpr double kMargin = 1.0 + 1e-4;

// Whether x, y and z of a point are all finite.
bool finite_xyz(const Float4& p) { return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z); }
}  // namespace

void HostCells::size_axes(const std::array<double, 3>& extent, double reach, std::size_t max_cells) {
  const double most = static_cast<double>(std::max<std::size_t>(max_cells, 1));
  std::array<double, 3> n{1.0, 1.0, 1.0};
  if (reach > 0.0 && std::isfinite(reach))
    for (int k = 0; k < 3; ++k)
      if (extent[k] > 0.0 && std::isfinite(extent[k])) n[k] = std::clamp(std::floor(extent[k] / (reach * kMargin)), 1.0, most);
  // Fewer, wider cells when there would be too many.
  while (n[0] * n[1] * n[2] > most) {
    const double f = std::cbrt(most / (n[0] * n[1] * n[2]));
    for (double& v : n) v = std::max(1.0, std::floor(v * f));
    if (n[0] * n[1] * n[2] > most) *std::max_element(n.begin(), n.end()) -= 1.0;
  }
  for (int k = 0; k < 3; ++k) {
    // A periodic axis of two cells would visit its other cell twice.
    if (periodic_ && n[k] < 3.0) n[k] = 1.0;
    n_[k] = static_cast<std::uint32_t>(n[k]);
    scale_[k] = n_[k] > 1 ? n[k] / extent[k] : 0.0;
  }
}

void HostCells::periodic(const std::array<float, 3>& l, double reach, std::size_t max_cells) {
  periodic_ = true;
  triclinic_ = false;
  lo_ = {0.0, 0.0, 0.0};
  size_axes({double(l[0]), double(l[1]), double(l[2])}, reach, max_cells);
}

void HostCells::triclinic(const std::array<float, 9>& inv, double reach, std::size_t max_cells) {
  periodic_ = true;
  triclinic_ = true;
  lo_ = {0.0, 0.0, 0.0};
  for (int k = 0; k < 9; ++k) inv_[k] = inv[k];
  // Fractional coordinate k is p · (column k of the inverse): the lattice
  // planes of equal s_k lie 1 / |column k| apart, the thickness of the cell
  // along that axis.
  auto thickness_of = [](const std::array<double, 9>& m) {
    std::array<double, 3> t{};
    for (int k = 0; k < 3; ++k) {
      const double len = std::sqrt(m[k] * m[k] + m[3 + k] * m[3 + k] + m[6 + k] * m[6 + k]);
      t[k] = len > 0.0 ? 1.0 / len : 0.0;
    }
    return t;
  };
  std::array<double, 3> thickness = thickness_of(inv_);
  // A cell written through sheared vectors (or a long, skewed one) is cut
  // along a reduced basis of its lattice instead, whose slices are thicker:
  // its fractional coordinates are integer combinations of the cell's own,
  // s' = s W (W = U^-1, the rows of U the reduced vectors over the cell's
  // rows), so every image of a point still falls in one cell.
  if (const auto cell = zodi_core::pbc_utils::inverse3(inv_)) {
    const auto red = zodi_core::neighbors::reduce_lattice(*cell);
    std::array<std::int64_t, 9> u{};
    bool whole = red.ok;
    for (int r = 0; r < 3 && whole; ++r)
      for (int k = 0; k < 3; ++k) {
        // Coefficient k of reduced vector r over the cell's rows.
        const double c = red.basis[3 * r] * inv_[k] + red.basis[3 * r + 1] * inv_[3 + k] + red.basis[3 * r + 2] * inv_[6 + k];
        const double q = std::round(c);
        whole = whole && std::fabs(c - q) < 1e-3 && std::fabs(q) < 1e6;
        u[3 * r + k] = static_cast<std::int64_t>(q);
      }
    const std::int64_t det = whole ? u[0] * (u[4] * u[8] - u[5] * u[7]) - u[1] * (u[3] * u[8] - u[5] * u[6]) +
                                         u[2] * (u[3] * u[7] - u[4] * u[6])
                                   : 0;
    if (det == 1 || det == -1) {
      // W = adj(U) / det(U).
      const std::int64_t w[9] = {(u[4] * u[8] - u[5] * u[7]) * det, (u[2] * u[7] - u[1] * u[8]) * det,
                                 (u[1] * u[5] - u[2] * u[4]) * det, (u[5] * u[6] - u[3] * u[8]) * det,
                                 (u[0] * u[8] - u[2] * u[6]) * det, (u[2] * u[3] - u[0] * u[5]) * det,
                                 (u[3] * u[7] - u[4] * u[6]) * det, (u[1] * u[6] - u[0] * u[7]) * det,
                                 (u[0] * u[4] - u[1] * u[3]) * det};
      std::array<double, 9> reduced{};
      for (int r = 0; r < 3; ++r)
        for (int k = 0; k < 3; ++k)
          for (int j = 0; j < 3; ++j) reduced[3 * r + k] += inv_[3 * r + j] * static_cast<double>(w[3 * j + k]);
      const std::array<double, 3> t = thickness_of(reduced);
      if (t[0] * t[1] * t[2] > thickness[0] * thickness[1] * thickness[2] * (1.0 + 1e-9)) {
        inv_ = reduced;
        thickness = t;
      }
    }
  }
  size_axes(thickness, reach, max_cells);
  // cell_of scales the fractional coordinates by the cells per axis.
  for (int k = 0; k < 3; ++k) scale_[k] = n_[k];
}

void HostCells::open(std::span<const Float4> frame, std::span<const std::uint32_t> idx, double reach,
                     std::size_t max_cells) {
  periodic_ = false;
  triclinic_ = false;
  std::array<double, 3> lo{0.0, 0.0, 0.0}, hi{0.0, 0.0, 0.0};
  std::size_t finite = 0;
  for (const std::uint32_t i : idx) {
    const Float4& p = frame[i];
    if (!finite_xyz(p)) continue;
    const double v[3] = {p.x, p.y, p.z};
    for (int k = 0; k < 3; ++k) {
      lo[k] = finite != 0 ? std::min(lo[k], v[k]) : v[k];
      hi[k] = finite != 0 ? std::max(hi[k], v[k]) : v[k];
    }
    ++finite;
  }
  // A few atoms far from the rest would stretch the grid until the cells
  // hold nearly everything: the grid spans the bulk of the points, as the
  // neighbour search on the host takes it, and those beyond it go to the
  // border cells. Points far out of the bulk (outside its far box) do not
  // stretch it at all.
  if (finite != 0) {
    std::array<double, 3> span_lo = lo, span_hi = hi;
    zodi_core::neighbors::narrow_to_bulk(
        idx.size(),
        [&](std::size_t e, std::size_t k) {
          const Float4& p = frame[idx[e]];
          return static_cast<double>(k == 0 ? p.x : (k == 1 ? p.y : p.z));
        },
        along_, span_lo, span_hi);
    std::array<double, 3> far_lo{}, far_hi{};
    zodi_core::neighbors::far_box(span_lo, span_hi, reach, far_lo, far_hi);
    bool beyond = false;
    for (int k = 0; k < 3; ++k) beyond = beyond || lo[k] < far_lo[k] || hi[k] > far_hi[k];
    if (beyond) {
      // The bounds of the points inside the far box.
      constexpr double kInf = std::numeric_limits<double>::infinity();
      std::array<double, 3> in_lo{kInf, kInf, kInf}, in_hi{-kInf, -kInf, -kInf};
      for (const std::uint32_t i : idx) {
        const Float4& p = frame[i];
        const double v[3] = {p.x, p.y, p.z};
        if (!zodi_core::neighbors::in_box(v, far_lo, far_hi)) continue;
        for (int k = 0; k < 3; ++k) {
          in_lo[k] = std::min(in_lo[k], v[k]);
          in_hi[k] = std::max(in_hi[k], v[k]);
        }
      }
      // (none may be inside on all three axes at once where the bulk of each
      // axis is made of different points)
      for (int k = 0; k < 3; ++k)
        if (in_lo[k] <= in_hi[k]) {
          span_lo[k] = std::max(span_lo[k], in_lo[k]);
          span_hi[k] = std::min(span_hi[k], in_hi[k]);
        }
    }
    lo = span_lo;
    hi = span_hi;
  }
  lo_ = lo;
  size_axes({hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]}, reach, max_cells);
}

std::uint32_t HostCells::cell_of(const Float4& p) const noexcept {
  double v[3] = {p.x, p.y, p.z};
  if (triclinic_) {
    const double x = v[0], y = v[1], z = v[2];
    for (int k = 0; k < 3; ++k) v[k] = x * inv_[k] + y * inv_[3 + k] + z * inv_[6 + k];
  }
  std::uint32_t c[3] = {0, 0, 0};
  for (int k = 0; k < 3; ++k) {
    if (n_[k] == 1) continue;
    const double n = n_[k];
    double f = (v[k] - lo_[k]) * scale_[k];
    if (periodic_) f -= std::floor(f / n) * n;
    if (!(f >= 0.0)) continue;  // below the grid, or not a number
    c[k] = f >= n ? n_[k] - 1 : static_cast<std::uint32_t>(f);
  }
  return (c[2] * n_[1] + c[1]) * n_[0] + c[0];
}

std::uint32_t HostCells::file(std::span<const Float4> frame, std::span<const std::uint32_t> idx, std::uint32_t* start,
                              Float4* pos, std::uint32_t* ids) {
  const std::size_t n_cells = cells();
  cell_.resize(idx.size());
  // A point that is not finite is in no cell: it goes after the last one.
  fill_.assign(n_cells + 2, 0);
  for (std::size_t k = 0; k < idx.size(); ++k) {
    const Float4& p = frame[idx[k]];
    cell_[k] = finite_xyz(p) ? cell_of(p) : static_cast<std::uint32_t>(n_cells);
    ++fill_[cell_[k] + 1];
  }
  std::uint32_t longest = 0;
  for (std::size_t c = 0; c <= n_cells; ++c) {
    if (c < n_cells) longest = std::max(longest, fill_[c + 1]);
    fill_[c + 1] += fill_[c];
  }
  for (std::size_t c = 0; c <= n_cells; ++c) start[c] = fill_[c];
  for (std::size_t k = 0; k < idx.size(); ++k) {
    const std::uint32_t at = fill_[cell_[k]]++;
    pos[at] = frame[idx[k]];
    ids[at] = static_cast<std::uint32_t>(k);
  }
  return longest;
}

}  // namespace zodi_gpu::cuda
