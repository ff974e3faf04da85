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

// Lattice cells run from -kLattice to kLattice - 1 along each axis about the
// far box's low corner (points beyond are taken into the last cell, which
// only ever brings points together); a cell's key holds 21 bits an axis.
constexpr std::int64_t kLattice = std::int64_t{1} << 20;
constexpr std::uint64_t kNoKey = ~std::uint64_t{0};
constexpr std::uint32_t kNoGroup = ~std::uint32_t{0};

// The cell of an open grid's axis (from lo, `scale` cells a unit, n cells)
// that holds v: those below and above it go to its end cells, v not a
// number to the first.
std::uint32_t open_cell(double v, double lo, double scale, std::uint32_t n) noexcept {
  if (n == 1) return 0;
  const double f = (v - lo) * scale;
  if (!(f >= 0.0)) return 0;
  return f >= n ? n - 1 : static_cast<std::uint32_t>(f);
}
}  // namespace

void HostCells::axes_for(const std::array<double, 3>& extent, double reach, std::size_t max_cells, bool periodic,
                         std::array<std::uint32_t, 3>& cells, std::array<double, 3>& scale) {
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
    if (periodic && n[k] < 3.0) n[k] = 1.0;
    cells[k] = static_cast<std::uint32_t>(n[k]);
    scale[k] = cells[k] > 1 ? n[k] / extent[k] : 0.0;
  }
}

void HostCells::size_axes(const std::array<double, 3>& extent, double reach, std::size_t max_cells) {
  axes_for(extent, reach, max_cells, periodic_, n_, scale_);
}

void HostCells::periodic(const std::array<float, 3>& l, double reach, std::size_t max_cells) {
  packed_ = false;
  periodic_ = true;
  triclinic_ = false;
  lo_ = {0.0, 0.0, 0.0};
  size_axes({double(l[0]), double(l[1]), double(l[2])}, reach, max_cells);
}

void HostCells::triclinic(const std::array<float, 9>& inv, double reach, std::size_t max_cells) {
  packed_ = false;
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
  packed_ = false;
  periodic_ = false;
  triclinic_ = false;
  std::array<double, 3> lo{0.0, 0.0, 0.0}, hi{0.0, 0.0, 0.0};
  std::array<double, 3> far_lo{}, far_hi{};
  bool beyond = false;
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
    zodi_core::neighbors::far_box(span_lo, span_hi, reach, far_lo, far_hi);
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
  if (beyond) set_apart(frame, idx, reach, max_cells, lo, hi, far_lo, far_hi);
}

std::array<std::int64_t, 3> HostCells::lattice(const double (&v)[3]) const noexcept {
  std::array<std::int64_t, 3> q{};
  for (int k = 0; k < 3; ++k) {
    double f = std::floor((v[k] - anchor_[k]) / step_);
    if (!(f >= static_cast<double>(-kLattice))) f = static_cast<double>(-kLattice);
    if (f > static_cast<double>(kLattice - 1)) f = static_cast<double>(kLattice - 1);
    q[k] = static_cast<std::int64_t>(f);
  }
  return q;
}

std::uint64_t HostCells::key_of(std::int64_t x, std::int64_t y, std::int64_t z) const noexcept {
  return (static_cast<std::uint64_t>(x + kLattice) << 42) | (static_cast<std::uint64_t>(y + kLattice) << 21) |
         static_cast<std::uint64_t>(z + kLattice);
}

std::size_t HostCells::slot_of(std::uint64_t key) const noexcept {
  std::size_t s = static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_);
  while (keys_[s] != key && keys_[s] != kNoKey) s = (s + 1) & mask_;
  return s;
}

std::uint32_t HostCells::find_root(std::uint32_t c) noexcept {
  while (parent_[c] != c) {
    parent_[c] = parent_[parent_[c]];
    c = parent_[c];
  }
  return c;
}

void HostCells::set_apart(std::span<const Float4> frame, std::span<const std::uint32_t> idx, double reach,
                          std::size_t max_cells, const std::array<double, 3>& lo, const std::array<double, 3>& hi,
                          const std::array<double, 3>& far_lo, const std::array<double, 3>& far_hi) {
  const double step = reach * kMargin;
  if (!(step > 0.0) || !std::isfinite(step)) return;
  step_ = step;
  anchor_ = far_lo;
  far_.clear();
  std::size_t finite = 0;
  for (std::size_t e = 0; e < idx.size(); ++e) {
    const Float4& p = frame[idx[e]];
    if (!finite_xyz(p)) continue;
    ++finite;
    const double v[3] = {p.x, p.y, p.z};
    if (!zodi_core::neighbors::in_box(v, far_lo, far_hi)) far_.push_back(static_cast<std::uint32_t>(e));
  }
  if (far_.empty()) return;
  {
    const double a[3] = {far_lo[0], far_lo[1], far_lo[2]}, b[3] = {far_hi[0], far_hi[1], far_hi[2]};
    box_lo_ = lattice(a);
    box_hi_ = lattice(b);
  }
  // The lattice cells of the points outside the far box, numbered as met.
  std::size_t cap = 16;
  shift_ = 60;
  while (cap < 2 * far_.size()) {
    cap *= 2;
    --shift_;
  }
  keys_.assign(cap, kNoKey);
  value_.assign(cap, 0);
  mask_ = cap - 1;
  cell_at_.clear();
  far_cell_.resize(far_.size());
  for (std::size_t j = 0; j < far_.size(); ++j) {
    const Float4& p = frame[idx[far_[j]]];
    const double v[3] = {p.x, p.y, p.z};
    const auto q = lattice(v);
    const std::uint64_t key = key_of(q[0], q[1], q[2]);
    const std::size_t s = slot_of(key);
    if (keys_[s] == kNoKey) {
      keys_[s] = key;
      value_[s] = static_cast<std::uint32_t>(cell_at_.size());
      cell_at_.push_back(q);
    }
    far_cell_[j] = value_[s];
  }
  // Groups: cells joined where they are within two cells of each other
  // along every axis, so that the cells about any one cell meet no more
  // than one group, and cells of different groups hold no points in reach
  // of each other.
  const std::size_t n_cells = cell_at_.size();
  parent_.resize(n_cells);
  for (std::size_t c = 0; c < n_cells; ++c) parent_[c] = static_cast<std::uint32_t>(c);
  for (std::size_t c = 0; c < n_cells; ++c) {
    const auto q = cell_at_[c];
    for (std::int64_t dz = 0; dz <= 2; ++dz)
      for (std::int64_t dy = dz == 0 ? 0 : -2; dy <= 2; ++dy)
        for (std::int64_t dx = dz == 0 && dy == 0 ? 1 : -2; dx <= 2; ++dx) {
          const std::int64_t x = q[0] + dx, y = q[1] + dy, z = q[2] + dz;
          if (x < -kLattice || x >= kLattice || y < -kLattice || y >= kLattice || z >= kLattice) continue;
          const std::uint64_t key = key_of(x, y, z);
          const std::size_t s = slot_of(key);
          if (keys_[s] != key) continue;
          const std::uint32_t a = find_root(static_cast<std::uint32_t>(c)), b = find_root(value_[s]);
          if (a != b) parent_[std::max(a, b)] = std::min(a, b);
        }
  }
  // A group that comes within two cells of the far box stays with the bulk
  // (in its border cells); the others are numbered from 1 as met.
  group_.assign(n_cells, kNoGroup);
  for (std::size_t c = 0; c < n_cells; ++c) {
    bool near = true;
    for (int k = 0; k < 3; ++k) near = near && cell_at_[c][k] >= box_lo_[k] - 2 && cell_at_[c][k] <= box_hi_[k] + 2;
    if (near) group_[find_root(static_cast<std::uint32_t>(c))] = 0;
  }
  std::uint32_t groups = 1;
  for (std::size_t c = 0; c < n_cells; ++c) {
    const std::uint32_t r = find_root(static_cast<std::uint32_t>(c));
    if (group_[r] == kNoGroup) group_[r] = groups++;
  }
  if (groups == 1) return;
  for (std::size_t s = 0; s < cap; ++s)
    if (keys_[s] != kNoKey) value_[s] = group_[find_root(value_[s])];
  // The bounds of each group's points.
  constexpr double kInf = std::numeric_limits<double>::infinity();
  pieces_.assign(groups, Piece{});
  piece_hi_.assign(groups, {-kInf, -kInf, -kInf});
  for (Piece& g : pieces_) g.lo = {kInf, kInf, kInf};
  std::size_t apart = 0;
  for (std::size_t j = 0; j < far_.size(); ++j) {
    const std::uint32_t g = group_[find_root(far_cell_[j])];
    if (g == 0) continue;
    const Float4& p = frame[idx[far_[j]]];
    const double v[3] = {p.x, p.y, p.z};
    for (int k = 0; k < 3; ++k) {
      pieces_[g].lo[k] = std::min(pieces_[g].lo[k], v[k]);
      piece_hi_[g][k] = std::max(piece_hi_[g][k], v[k]);
    }
    ++pieces_[g].count;
    ++apart;
  }
  pieces_[0].lo = lo;
  piece_hi_[0] = hi;
  pieces_[0].count = finite - apart;
  // Each grid gets its share of the cells by its points; fewer where the
  // packed block takes more than all of them.
  const double total = static_cast<double>(finite);
  for (double share = 1.0; share > 1.0 / 64.0; share *= 0.5) {
    for (Piece& g : pieces_) {
      const double most = std::floor(share * static_cast<double>(max_cells) * static_cast<double>(g.count) / total);
      const std::size_t budget = most >= 1.0 ? static_cast<std::size_t>(most) : 1;
      const std::size_t at = static_cast<std::size_t>(&g - pieces_.data());
      axes_for({piece_hi_[at][0] - g.lo[0], piece_hi_[at][1] - g.lo[1], piece_hi_[at][2] - g.lo[2]}, reach, budget,
               false, g.n, g.scale);
    }
    if (pack(max_cells)) {
      packed_ = true;
      return;
    }
  }
  // (the bulk grid alone as sized, the points far out in its border cells)
}

bool HostCells::pack(std::size_t max_cells) {
  // Each grid turned to lie with its longest axis along x and its shortest
  // along z, then laid in rows along x, rows side by side along y, and
  // layers of rows along z, the thickest first.
  std::uint64_t nx = 1, ny = 1;
  for (Piece& g : pieces_) {
    g.axis = {0, 1, 2};
    std::stable_sort(g.axis.begin(), g.axis.end(), [&](std::uint8_t a, std::uint8_t b) { return g.n[a] > g.n[b]; });
    nx = std::max<std::uint64_t>(nx, g.n[g.axis[0]]);
    ny = std::max<std::uint64_t>(ny, g.n[g.axis[1]]);
  }
  order_.resize(pieces_.size());
  for (std::size_t i = 0; i < order_.size(); ++i) order_[i] = static_cast<std::uint32_t>(i);
  std::stable_sort(order_.begin(), order_.end(), [&](std::uint32_t a, std::uint32_t b) {
    const Piece &p = pieces_[a], &q = pieces_[b];
    if (p.n[p.axis[2]] != q.n[q.axis[2]]) return p.n[p.axis[2]] > q.n[q.axis[2]];
    return p.n[p.axis[1]] > q.n[q.axis[1]];
  });
  const double most = std::min(static_cast<double>(max_cells), 4294967295.0);
  std::uint64_t x = 0, y = 0, z = 0, layer = pieces_[order_[0]].n[pieces_[order_[0]].axis[2]], row = 0;
  for (const std::uint32_t i : order_) {
    Piece& g = pieces_[i];
    const std::uint64_t a = g.n[g.axis[0]], b = g.n[g.axis[1]], c = g.n[g.axis[2]];
    if (x + a > nx) {
      y += row;
      x = 0;
      row = 0;
    }
    if (y + b > ny) {
      z += layer;
      layer = c;
      x = y = row = 0;
    }
    if (static_cast<double>(nx) * static_cast<double>(ny) * static_cast<double>(z + layer) > most) return false;
    g.at = {static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), static_cast<std::uint32_t>(z)};
    x += a;
    row = std::max(row, b);
  }
  n_ = {static_cast<std::uint32_t>(nx), static_cast<std::uint32_t>(ny), static_cast<std::uint32_t>(z + layer)};
  return true;
}

std::uint32_t HostCells::cell_of(const Float4& p) const noexcept {
  double v[3] = {p.x, p.y, p.z};
  if (packed_) {
    // Points outside the far box and more than a cell of the lattice from
    // it are in the grid of the group whose cells are about theirs, if any.
    const Piece* g = &pieces_[0];
    if (finite_xyz(p)) {
      const auto q = lattice(v);
      bool near = true;
      for (int k = 0; k < 3; ++k) near = near && q[k] >= box_lo_[k] - 1 && q[k] <= box_hi_[k] + 1;
      if (!near) {
        std::size_t s = slot_of(key_of(q[0], q[1], q[2]));
        for (int d = 0; d < 27 && keys_[s] == kNoKey; ++d) {
          const std::int64_t x = q[0] + d % 3 - 1, y = q[1] + (d / 3) % 3 - 1, z = q[2] + d / 9 - 1;
          if (x < -kLattice || x >= kLattice || y < -kLattice || y >= kLattice || z < -kLattice || z >= kLattice)
            continue;
          s = slot_of(key_of(x, y, z));
        }
        if (keys_[s] != kNoKey) g = &pieces_[value_[s]];
      }
    }
    std::uint32_t local[3];
    for (int k = 0; k < 3; ++k) local[k] = open_cell(v[k], g->lo[k], g->scale[k], g->n[k]);
    const std::uint32_t x = g->at[0] + local[g->axis[0]], y = g->at[1] + local[g->axis[1]],
                        z = g->at[2] + local[g->axis[2]];
    return (z * n_[1] + y) * n_[0] + x;
  }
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
