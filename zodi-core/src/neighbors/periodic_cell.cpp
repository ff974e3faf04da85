#include "zodi-core/src/neighbors/periodic_cell.hpp"

#include <algorithm>
#include <cmath>

namespace zodi_core::neighbors {

namespace {

// The distance between the faces across each cell vector of m (rows a, b,
// c): |det| over the area the other two span. False for a cell without a
// finite, positive volume.
bool cell_heights(const Mat3d& m, std::array<double, 3>& heights) {
  const double det = m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
                     m[2] * (m[3] * m[7] - m[4] * m[6]);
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
  // Below this on every component, each fractional coordinate stays below
  // one half: the difference is its own rounded image (shrunk by 1e-12 so
  // that the quotients stay below one half after rounding).
  constexpr double kInside = 0.5 * (1.0 - 1e-12);
  double widest = 0.0;
  for (std::size_t j = 0; j < 3; ++j) {
    double row = std::fabs(inv_[j]) + std::fabs(inv_[3 + j]) + std::fabs(inv_[6 + j]);
    if (divide_) row /= scale_;
    widest = std::max(widest, row);
  }
  own_reach_ = widest > 0.0 ? kInside / widest : 0.0;
  const Mat3d& cell = cell_;
  // Cell vectors along the axes: rounding finds the nearest image.
  if (cell[1] == 0.0 && cell[2] == 0.0 && cell[3] == 0.0 && cell[5] == 0.0 && cell[6] == 0.0 && cell[7] == 0.0) {
    for (std::size_t k = 0; k < 3; ++k)
      half_lattice2_ = std::min(half_lattice2_, 0.25 * cell[4 * k] * cell[4 * k] * (1.0 - 1e-9));
    return;
  }
  std::array<double, 3> heights{};
  // A cell without a volume has no nearest image to find: rounded images.
  if (!cell_heights(cell, heights)) return;
  heights_ = heights;
  for (std::size_t k = 0; k < 3; ++k) inv_heights_[k] = 1.0 / heights[k];
  const double least_height = std::min({heights[0], heights[1], heights[2]});
  others2_ = 0.25 * least_height * least_height * (1.0 - 1e-9);
  // The shortest lattice vector: no longer than the shortest cell vector,
  // so it takes at most that length over the height across each vector of
  // it. Where that is too many to try, the least height is a lower bound.
  double shortest2 = std::numeric_limits<double>::infinity();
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
  } else {
    shortest2 = least_height * least_height;
  }
  // An image d is the nearest when |d| <= |L| / 2 for every lattice vector
  // L (|d + L| >= |L| - |d| >= |d|); a little less, for rounding.
  safe2_ = 0.25 * shortest2 * (1.0 - 1e-9);
  half_lattice2_ = safe2_;
  find_relevant();
  // A step within the own reach is also the nearest image only while it is
  // that short.
  own_reach_ = std::min(own_reach_, std::sqrt(safe2_ / 3.0));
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
  // Each move shortens d; a few suffice from the rounded image.
  for (int moves = 0; moves < 32; ++moves) {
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

double FrameImage::search2(double* d, const double* s, double r2, double want2) const noexcept {
  // The lattice vectors m H that can make an image shorter than r: the
  // image's fractional coordinate s_k + m_k lies within r / h_k of 0.
  const double r = std::sqrt(want2) * (1.0 + 1e-9);
  std::array<int, 3> lo{}, hi{};
  for (std::size_t k = 0; k < 3; ++k) {
    const double t = r * inv_heights_[k];
    const double a = std::max(std::ceil(-s[k] - t), -static_cast<double>(kMaxShift));
    const double b = std::min(std::floor(-s[k] + t), static_cast<double>(kMaxShift));
    if (!(a <= b)) return r2;  // none (or a difference that is not finite)
    lo[k] = static_cast<int>(a);
    hi[k] = static_cast<int>(b);
  }
  double best = r2;
  double e[3] = {d[0], d[1], d[2]};
  for (int i = lo[0]; i <= hi[0]; ++i)
    for (int j = lo[1]; j <= hi[1]; ++j)
      for (int k = lo[2]; k <= hi[2]; ++k) {
        if (i == 0 && j == 0 && k == 0) continue;
        double x[3];
        for (std::size_t c = 0; c < 3; ++c) x[c] = d[c] + (i * cell_[c] + j * cell_[3 + c] + k * cell_[6 + c]);
        const double x2 = x[0] * x[0] + x[1] * x[1] + x[2] * x[2];
        if (x2 < best) {
          best = x2;
          e[0] = x[0], e[1] = x[1], e[2] = x[2];
        }
      }
  d[0] = e[0], d[1] = e[1], d[2] = e[2];
  return best;
}

}  // namespace zodi_core::neighbors
