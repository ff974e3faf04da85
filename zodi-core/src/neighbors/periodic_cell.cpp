#include "zodi-core/src/neighbors/periodic_cell.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace zodi_core::neighbors {

namespace {

// The distance between the faces across each cell vector of m (rows a, b,
// c): |det| over the area the other two span. False for a cell without a
// finite, positive volume.
bool cell_heights(const Mat3d& m, std::array<double, 3>& heights) {
  const double det = pbc_utils::determinant3(m);
  for (std::size_t k = 0; k < 3; ++k) {
    const std::size_t u = 3 * ((k + 1) % 3), w = 3 * ((k + 2) % 3);
    const double cx = m[u + 1] * m[w + 2] - m[u + 2] * m[w + 1];
    const double cy = m[u + 2] * m[w] - m[u] * m[w + 2];
    const double cz = m[u] * m[w + 1] - m[u + 1] * m[w];
    const double area = std::sqrt(cx * cx + cy * cy + cz * cz);
    heights[k] = area > 0.0 ? std::fabs(det) / area : 0.0;
    if (!(heights[k] > 0.0) || !std::isfinite(heights[k])) return false;
  }
  return true;
}

// Whether each row of m reaches at most half of each earlier one along it
// (past the earlier ones' span: the Gram-Schmidt coefficients are at most
// 1/2, a little more for rounding): the form simulation packages keep a
// lower-triangular cell in (|b_x|, |c_x| <= a_x / 2, |c_y| <= b_y / 2).
bool size_reduced(const Mat3d& m) {
  const auto dot = [](const double* u, const double* v) { return u[0] * v[0] + u[1] * v[1] + u[2] * v[2]; };
  const double* a = &m[0];
  const double* b = &m[3];
  const double* c = &m[6];
  const double aa = dot(a, a);
  const double mu_ba = dot(b, a) / aa;
  const double bs[3] = {b[0] - mu_ba * a[0], b[1] - mu_ba * a[1], b[2] - mu_ba * a[2]};
  const double mu_ca = dot(c, a) / aa, mu_cb = dot(c, bs) / dot(bs, bs);
  constexpr double kHalf = 0.5 * (1.0 + 1e-6);
  return std::fabs(mu_ba) <= kHalf && std::fabs(mu_ca) <= kHalf && std::fabs(mu_cb) <= kHalf;
}

}  // namespace

std::optional<PeriodicCell> PeriodicCell::of(const CellBox& box) {
  if (box.is_none()) return std::nullopt;
  if (box.is_orthorhombic())
    for (std::size_t k = 0; k < 3; ++k)
      if (!(box.v[k] > 0.0f) || !std::isfinite(box.v[k])) return std::nullopt;
  for (const float v : box.as_matrix())
    if (!std::isfinite(v)) return std::nullopt;
  auto mats = pbc_utils::cell_and_inv_from_box(box);
  if (!mats) return std::nullopt;
  PeriodicCell out;
  out.cell = mats->first;
  out.inv = mats->second;
  if (!cell_heights(out.cell, out.heights)) return std::nullopt;
  for (const double v : out.inv)
    if (!std::isfinite(v)) return std::nullopt;
  out.reduced = out.cell;
  out.reduced_inv = out.inv;
  out.reduced_heights = out.heights;
  if (box.is_triclinic()) {
    const LatticeReduction r = reduce_lattice(out.cell);
    // Taken where its cells are fewer in a sphere than the cell's own: the
    // heights' product larger (an already reduced cell keeps its vectors).
    const double own = out.heights[0] * out.heights[1] * out.heights[2];
    if (r.ok && r.heights[0] * r.heights[1] * r.heights[2] > own * (1.0 + 1e-9)) {
      out.reduced = r.basis;
      out.reduced_inv = r.inv;
      out.reduced_heights = r.heights;
    }
  }
  return out;
}

double least_quotient(double l, double target) {
  double d = target * l;
  while (d > 0.0 && std::nextafter(d, 0.0) / l >= target) d = std::nextafter(d, 0.0);
  while (d / l < target) d = std::nextafter(d, std::numeric_limits<double>::infinity());
  return d;
}

ZResult<FrameImage> FrameImage::of(const CellBox& box, double scale) {
  FrameImage im;
  im.scale_ = scale;
  if (box.is_absent()) return im;
  if (box.is_orthorhombic()) {
    im.kind_ = Kind::Orthorhombic;
    for (std::size_t k = 0; k < 3; ++k) {
      const double edge = static_cast<double>(box.v[k]);
      const double l = edge * scale;
      im.lengths_[k] = l;
      if (l > 1e-290 && l < 1e290) {
        im.half_[k] = least_quotient(l, 0.5);
        im.three_half_[k] = least_quotient(l, 1.5);
      }
      // The fractional form of rounded2, as cell_and_inv_from_box gives it.
      im.cell_[4 * k] = l;
      im.inv_[4 * k] = 1.0 / edge / scale;
    }
    im.round_ = im.cell_;
    im.round_inv_ = im.inv_;
    im.own_reach_ = std::numeric_limits<double>::infinity();
    for (const double l : im.lengths_)
      if (l > 0.0) {
        im.own_reach_ = std::min(im.own_reach_, 0.5 * (1.0 - 1e-12) * l);
        im.half_lattice2_ = std::min(im.half_lattice2_, 0.25 * l * l * (1.0 - 1e-9));
      }
  } else if (box.is_triclinic()) {
    const auto mats = VORN_TRY(pbc_utils::cell_and_inv_from_box(box));
    im.kind_ = Kind::Triclinic;
    for (std::size_t i = 0; i < 9; ++i) {
      im.cell_[i] = mats.first[i] * scale;
      im.inv_[i] = mats.second[i] / scale;
    }
    im.prepare_triclinic();
  }
  return im;
}

ZResult<FrameImage> FrameImage::of_unscaled_inverse(const CellBox& box, double scale) {
  if (!box.is_triclinic() || box.is_absent()) return of(box, scale);
  const auto mats = VORN_TRY(pbc_utils::cell_and_inv_from_box(box));
  FrameImage im;
  im.kind_ = Kind::Triclinic;
  im.scale_ = scale;
  im.divide_ = true;
  for (std::size_t i = 0; i < 9; ++i) im.cell_[i] = mats.first[i] * scale;
  im.inv_ = mats.second;
  im.prepare_triclinic();
  return im;
}

void FrameImage::prepare_triclinic() {
  round_ = cell_;
  round_inv_ = inv_;
  round_divide_ = divide_;
  const Mat3d& cell = cell_;
  // Cell vectors along the axes: rounding finds the nearest image.
  if (cell[1] == 0.0 && cell[2] == 0.0 && cell[3] == 0.0 && cell[5] == 0.0 && cell[6] == 0.0 && cell[7] == 0.0) {
    own_reach_ = inside_reach();
    for (std::size_t k = 0; k < 3; ++k)
      half_lattice2_ = std::min(half_lattice2_, 0.25 * cell[4 * k] * cell[4 * k] * (1.0 - 1e-9));
    return;
  }
  std::array<double, 3> heights{};
  // A cell without a volume has no nearest image to find: rounded images.
  if (!cell_heights(cell, heights)) {
    own_reach_ = inside_reach();
    return;
  }
  // A cell written through vectors its lattice does not need (a sheared
  // cube, a crystal cell) rounds in the reduced basis, where the rounded
  // image lies nearest and the heights are larger: taken where the cell is
  // not in the form simulations keep it in and the reduced basis has the
  // larger product of heights (as the grids take it). A cell in that form
  // keeps its own vectors, and its images to the bit.
  const LatticeReduction reduction = reduce_lattice(cell);
  const double own = heights[0] * heights[1] * heights[2];
  if (reduction.ok && !size_reduced(cell) &&
      reduction.heights[0] * reduction.heights[1] * reduction.heights[2] > own * (1.0 + 1e-9)) {
    round_reduced_ = true;
    round_ = reduction.basis;
    round_inv_ = reduction.inv;
    round_divide_ = false;
    heights = reduction.heights;
  }
  own_reach_ = inside_reach();
  if (round_reduced_) {
    const Mat3d& r = round_;
    const auto dot = [&](std::size_t i, std::size_t j) {
      return r[3 * i] * r[3 * j] + r[3 * i + 1] * r[3 * j + 1] + r[3 * i + 2] * r[3 * j + 2];
    };
    // A lattice with right angles: rounding in them finds the nearest image.
    if (dot(0, 1) == 0.0 && dot(0, 2) == 0.0 && dot(1, 2) == 0.0) {
      red_ = reduction.basis;
      red_inv_ = reduction.inv;
      red_heights_ = reduction.heights;
      has_reduced_ = true;
      heights_ = heights;
      for (std::size_t k = 0; k < 3; ++k) {
        inv_heights_[k] = 1.0 / heights[k];
        half_lattice2_ = std::min(half_lattice2_, 0.25 * dot(k, k) * (1.0 - 1e-9));
      }
      return;
    }
  }
  heights_ = heights;
  for (std::size_t k = 0; k < 3; ++k) inv_heights_[k] = 1.0 / heights[k];
  const double least_height = std::min({heights[0], heights[1], heights[2]});
  others2_ = 0.25 * least_height * least_height * (1.0 - 1e-9);
  double shortest2 = std::numeric_limits<double>::infinity();
  if (round_reduced_) {
    // The shortest lattice vector is among the reduced superbase's seven
    // relevant ones, which the descent takes.
    shortest2 = reduce_basis(reduction);
    reduced_ = false;  // the rounded image already lies in the reduced basis
  } else {
    // The shortest lattice vector: no longer than the shortest cell vector,
    // so it takes at most that length over the height across each vector of
    // it, where that is few enough to try.
    for (std::size_t k = 0; k < 3; ++k) {
      const double* v = &cell[3 * k];
      shortest2 = std::min(shortest2, v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    }
    const double shortest = std::sqrt(shortest2);
    std::array<int, 3> reach{};
    bool tried = true;
    for (std::size_t k = 0; k < 3; ++k) {
      const double t = std::floor(shortest * inv_heights_[k]);
      if (!(t <= kMaxShift)) tried = false;
      else reach[k] = static_cast<int>(t);
    }
    if (tried) {
      for (int i = -reach[0]; i <= reach[0]; ++i)
        for (int j = -reach[1]; j <= reach[1]; ++j)
          for (int k = -reach[2]; k <= reach[2]; ++k) {
            if (i == 0 && j == 0 && k == 0) continue;
            double l2 = 0.0;
            for (std::size_t c = 0; c < 3; ++c) {
              const double x = i * cell[c] + j * cell[3 + c] + k * cell[6 + c];
              l2 += x * x;
            }
            shortest2 = std::min(shortest2, l2);
          }
    }
    find_relevant();
    const double reduced_shortest2 = reduce_basis(reduction);
    // Past the reach of the cell's own vectors: the shortest of the reduced
    // basis' relevant vectors where the cell is too skewed for them to be
    // listed, and otherwise the least height as a lower bound.
    if (!tried) shortest2 = reduced_ && reduced_shortest2 > 0.0 ? reduced_shortest2 : least_height * least_height;
  }
  // An image d is the nearest when |d| <= |L| / 2 for every lattice vector
  // L (|d + L| >= |L| - |d| >= |d|); a little less, for rounding.
  safe2_ = 0.25 * shortest2 * (1.0 - 1e-9);
  half_lattice2_ = safe2_;
  // A step within the own reach is also the nearest image only while it is
  // that short.
  own_reach_ = std::min(own_reach_, std::sqrt(safe2_ / 3.0));
}

double FrameImage::inside_reach() const noexcept {
  // Below this on every component, each fractional coordinate stays below
  // one half: the difference is its own rounded image (shrunk by 1e-12 so
  // that the quotients stay below one half after rounding).
  constexpr double kInside = 0.5 * (1.0 - 1e-12);
  double widest = 0.0;
  for (std::size_t j = 0; j < 3; ++j) {
    double row = std::fabs(round_inv_[j]) + std::fabs(round_inv_[3 + j]) + std::fabs(round_inv_[6 + j]);
    if (round_divide_) row /= scale_;
    widest = std::max(widest, row);
  }
  return widest > 0.0 ? kInside / widest : 0.0;
}

void FrameImage::find_relevant() {
  // The shortest vector of a class is no longer than the class's own
  // combination of cell vectors (coefficients 0 and 1), so each coefficient
  // of it is at most that length over the height across its cell vector.
  double longest = 0.0;
  for (int c = 1; c < 8; ++c) {
    double l2 = 0.0;
    for (std::size_t x = 0; x < 3; ++x) {
      const double v = (c & 1) * cell_[x] + ((c >> 1) & 1) * cell_[3 + x] + ((c >> 2) & 1) * cell_[6 + x];
      l2 += v * v;
    }
    longest = std::max(longest, std::sqrt(l2));
  }
  constexpr int kReach = 4;
  std::array<int, 3> reach{};
  for (std::size_t k = 0; k < 3; ++k) {
    const double t = std::floor(longest * inv_heights_[k]);
    if (!(t <= kReach)) return;  // too skewed to list: the bounded search instead
    reach[k] = static_cast<int>(t);
  }
  std::array<double, 8> least{};
  least.fill(std::numeric_limits<double>::infinity());
  const auto each = [&](auto&& visit) {
    for (int i = -reach[0]; i <= reach[0]; ++i)
      for (int j = -reach[1]; j <= reach[1]; ++j)
        for (int k = -reach[2]; k <= reach[2]; ++k) {
          const int c = (i & 1) | ((j & 1) << 1) | ((k & 1) << 2);
          if (c == 0) continue;
          std::array<double, 3> v{};
          for (std::size_t x = 0; x < 3; ++x) v[x] = i * cell_[x] + j * cell_[3 + x] + k * cell_[6 + x];
          visit(c, i, j, k, v, v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
        }
  };
  each([&](int c, int, int, int, const std::array<double, 3>&, double l2) {
    least[static_cast<std::size_t>(c)] = std::min(least[static_cast<std::size_t>(c)], l2);
  });
  // One of each pair +-v (the one whose first nonzero coefficient is
  // positive), where it is its class's only shortest pair.
  std::array<int, 8> count{};
  std::array<std::array<double, 4>, 8> pick{};
  each([&](int c, int i, int j, int k, const std::array<double, 3>& v, double l2) {
    const bool first = i > 0 || (i == 0 && (j > 0 || (j == 0 && k > 0)));
    if (!first || !(l2 <= least[static_cast<std::size_t>(c)] * (1.0 + 1e-9))) return;
    ++count[static_cast<std::size_t>(c)];
    pick[static_cast<std::size_t>(c)] = {v[0], v[1], v[2], 0.5 * l2};
  });
  rel_half_.fill(std::numeric_limits<double>::infinity());
  n_relevant_ = 0;
  for (std::size_t c = 1; c < 8; ++c)
    if (count[c] == 1) {
      rel_x_[n_relevant_] = pick[c][0];
      rel_y_[n_relevant_] = pick[c][1];
      rel_z_[n_relevant_] = pick[c][2];
      rel_half_[n_relevant_] = pick[c][3];
      ++n_relevant_;
    }
}

double FrameImage::descend2(double* d, double r2) const noexcept {
  if (!(r2 < std::numeric_limits<double>::infinity())) return r2;  // not finite
  // Each move shortens d; a few suffice from the rounded image (the cap
  // only bounds the work where rounding in d itself undoes a move).
  for (int moves = 0; moves < 64; ++moves) {
    // How far beyond each halfway plane d lies (past rounding), all at once.
    std::array<double, kRelevant> t{};
    for (std::size_t j = 0; j < kRelevant; ++j)
      t[j] = std::fabs(d[0] * rel_x_[j] + d[1] * rel_y_[j] + d[2] * rel_z_[j]) - rel_half_[j] * (1.0 + 1e-12);
    std::size_t worst = kRelevant;
    double most = 0.0;
    for (std::size_t j = 0; j < kRelevant; ++j)
      if (t[j] > most) {
        most = t[j];
        worst = j;
      }
    if (worst == kRelevant) break;
    const double dot = d[0] * rel_x_[worst] + d[1] * rel_y_[worst] + d[2] * rel_z_[worst];
    const double sign = dot > 0.0 ? 1.0 : -1.0;
    d[0] -= sign * rel_x_[worst];
    d[1] -= sign * rel_y_[worst];
    d[2] -= sign * rel_z_[worst];
    r2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
  }
  return r2;
}

double FrameImage::rounded_reduced2(double* d) const noexcept {
  double n[3];
  for (std::size_t j = 0; j < 3; ++j)
    n[j] = std::round(d[0] * red_inv_[j] + d[1] * red_inv_[3 + j] + d[2] * red_inv_[6 + j]);
  for (std::size_t j = 0; j < 3; ++j) d[j] -= n[0] * red_[j] + n[1] * red_[3 + j] + n[2] * red_[6 + j];
  return d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
}

LatticeReduction reduce_lattice(const Mat3d& cell) {
  LatticeReduction out;
  using Coef = LatticeReduction::Coef;
  const auto vec = [&](const Coef& u) {
    std::array<double, 3> v{};
    for (std::size_t x = 0; x < 3; ++x)
      v[x] = static_cast<double>(u[0]) * cell[x] + static_cast<double>(u[1]) * cell[3 + x] +
             static_cast<double>(u[2]) * cell[6 + x];
    return v;
  };
  const auto dot = [](const std::array<double, 3>& a, const std::array<double, 3>& b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
  };
  // Coefficients stay far from overflow: a cell that would need more is
  // left with its own vectors.
  constexpr double kMostCoef = 1e12;
  const auto small = [&](const Coef& u) {
    return std::fabs(double(u[0])) < kMostCoef && std::fabs(double(u[1])) < kMostCoef &&
           std::fabs(double(u[2])) < kMostCoef;
  };
  // Each of the first three vectors shortened by the nearest multiple of
  // each other one, until none shortens.
  const auto pairwise = [&](std::array<Coef, 4>& u) {
    for (int pass = 0; pass < 200; ++pass) {
      bool changed = false;
      for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < 3; ++j) {
          if (i == j) continue;
          const auto bi = vec(u[i]), bj = vec(u[j]);
          const double q = std::round(dot(bi, bj) / dot(bj, bj));
          if (!(std::fabs(q) >= 1.0 && std::fabs(q) < kMostCoef)) continue;
          Coef w{};
          for (std::size_t x = 0; x < 3; ++x) w[x] = u[i][x] - static_cast<int64_t>(q) * u[j][x];
          const auto bw = vec(w);
          if (!small(w) || !(dot(bw, bw) < dot(bi, bi) * (1.0 - 1e-12))) continue;
          u[i] = w;
          changed = true;
        }
      if (!changed) break;
    }
  };
  std::array<Coef, 4> u = {Coef{1, 0, 0}, Coef{0, 1, 0}, Coef{0, 0, 1}, Coef{}};
  // Pairwise first, so that the superbase steps below are few.
  pairwise(u);
  // Selling's reduction of the superbase: while two of its vectors make an
  // acute angle, b_i . b_j > 0, the superbase -b_i, b_j, b_k + b_i,
  // b_l + b_i has a sum of squared lengths less by 2 b_i . b_j.
  for (std::size_t x = 0; x < 3; ++x) u[3][x] = -(u[0][x] + u[1][x] + u[2][x]);
  for (int step = 0; step < 1000; ++step) {
    std::array<std::array<double, 3>, 4> b{};
    for (std::size_t i = 0; i < 4; ++i) b[i] = vec(u[i]);
    std::size_t bi = 4, bj = 4;
    double most = 0.0;
    for (std::size_t i = 0; i < 4; ++i)
      for (std::size_t j = i + 1; j < 4; ++j) {
        const double p = dot(b[i], b[j]);
        if (p > 1e-12 * std::sqrt(dot(b[i], b[i]) * dot(b[j], b[j])) && p > most) {
          most = p;
          bi = i;
          bj = j;
        }
      }
    if (bi == 4) break;
    std::array<Coef, 4> w = u;
    for (std::size_t k = 0; k < 4; ++k)
      if (k != bi && k != bj)
        for (std::size_t x = 0; x < 3; ++x) w[k][x] = u[k][x] + u[bi][x];
    for (std::size_t x = 0; x < 3; ++x) w[bi][x] = -u[bi][x];
    bool fits = true;
    for (const Coef& c : w) fits = fits && small(c);
    if (!fits) break;
    u = w;
  }
  out.superbase = u;
  // The reduced basis: the three shortest vectors of the superbase (any
  // three of its four are a basis).
  std::array<std::size_t, 4> order = {0, 1, 2, 3};
  std::array<double, 4> len2{};
  for (std::size_t i = 0; i < 4; ++i) {
    const auto v = vec(u[i]);
    len2[i] = dot(v, v);
  }
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return len2[a] < len2[b]; });
  // Where the lattice has right angles (a cube's, say), several superbases
  // are obtuse, and rounding in a cell given in single precision may end
  // on one whose three shortest include a face diagonal (-a, b, a + c):
  // shortened pairwise once more, they are the edges again.
  std::array<Coef, 4> three = {u[order[0]], u[order[1]], u[order[2]], Coef{}};
  pairwise(three);
  for (std::size_t r = 0; r < 3; ++r) {
    const auto v = vec(three[r]);
    for (std::size_t x = 0; x < 3; ++x) out.basis[3 * r + x] = v[x];
  }
  // Columns of the inverse: fractional coordinate j of d is d . inv column j.
  const auto inv = pbc_utils::inverse3(out.basis);
  bool finite = inv.has_value();
  if (finite) out.inv = *inv;
  for (const double v : out.inv) finite = finite && std::isfinite(v);
  out.ok = finite && cell_heights(out.basis, out.heights);
  return out;
}

double FrameImage::reduce_basis(const LatticeReduction& r) {
  if (!r.ok) return std::numeric_limits<double>::infinity();
  red_ = r.basis;
  red_inv_ = r.inv;
  red_heights_ = r.heights;
  has_reduced_ = true;
  using Coef = LatticeReduction::Coef;
  const auto& u = r.superbase;
  const auto vec = [&](const Coef& c) {
    std::array<double, 3> v{};
    for (std::size_t x = 0; x < 3; ++x)
      v[x] = static_cast<double>(c[0]) * cell_[x] + static_cast<double>(c[1]) * cell_[3 + x] +
             static_cast<double>(c[2]) * cell_[6 + x];
    return v;
  };
  const auto dot = [](const std::array<double, 3>& a, const std::array<double, 3>& b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
  };
  // The seven pairs of relevant vectors: each vector of the superbase and
  // the sums of two (the sum of the other two is the same pair).
  std::array<Coef, 7> rel{};
  for (std::size_t i = 0; i < 4; ++i) rel[i] = u[i];
  for (std::size_t i = 1, r = 4; i < 4; ++i, ++r)
    for (std::size_t x = 0; x < 3; ++x) rel[r][x] = u[0][x] + u[i][x];
  double shortest2 = std::numeric_limits<double>::infinity();
  for (const Coef& c : rel) {
    const auto v = vec(c);
    shortest2 = std::min(shortest2, dot(v, v));
  }
  if (n_relevant_ > 0) return shortest2;
  rel_half_.fill(std::numeric_limits<double>::infinity());
  rel_x_.fill(0.0);
  rel_y_.fill(0.0);
  rel_z_.fill(0.0);
  for (std::size_t r = 0; r < rel.size(); ++r) {
    const auto v = vec(rel[r]);
    rel_x_[r] = v[0];
    rel_y_[r] = v[1];
    rel_z_[r] = v[2];
    rel_half_[r] = 0.5 * dot(v, v);
  }
  n_relevant_ = rel.size();
  reduced_ = true;
  return shortest2;
}


}  // namespace zodi_core::neighbors
