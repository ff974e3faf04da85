/*
 * Helpers shared by the geometry plans. They cover per-frame box tables for GPU kernels, a
 * minimum-image dihedral, an SVD-based optimal rotation with weighted centres, index, size and
 * overflow checks, counts of present atoms, and group centres that use a whole image under PBC.
 * The PBC helpers here accept only orthorhombic boxes and return the same Mismatch error
 * otherwise; the exception is chunk_cell_mats, which takes any box cell_and_inv_from_box accepts.
 */
#include "zodi-engine/src/plans/geometry/utils.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <Eigen/Dense>

#include "zodi-core/src/centers.hpp"
#include "zodi-core/src/geometry_utils.hpp"
#include "zodi-core/src/pbc_utils.hpp"

namespace zodi_engine::plans::geometry::utils {

using zodi_core::CellBox;
using zodi_core::ZodiError;

namespace {

ZodiError need_ortho() { return ZodiError::Mismatch("orthorhombic box required for PBC"); }

// This is the minimum image. The negated test also returns d unchanged for a NaN length. For
// example, d = 7 with l = 10 gives -3, and d = 5 gives -5.
double image(double d, double l) {
  if (!(l > 0.0)) return d;
  return d - std::round(d / l) * l;  // std::round: halves away from zero
}

Mat3d rotation_from_matrix(const Eigen::Matrix3d& h) {
  Eigen::JacobiSVD<Eigen::Matrix3d> svd;
  // This sets the tolerance Eigen uses to treat small singular values as zero.
  svd.setThreshold(5.0 * std::ldexp(1.0, -52));
  svd.compute(h, Eigen::ComputeFullU | Eigen::ComputeFullV);
  const Eigen::Matrix3d u = svd.matrixU();
  Eigen::Matrix3d v = svd.matrixV();
  // R = V U^T. A negative determinant means a reflection, so the column of V for the smallest
  // singular value, which Eigen sorts last, is negated to make R a proper rotation.
  Eigen::Matrix3d r = v * u.transpose();
  if (r.determinant() < 0.0) {
    v.col(2) = -v.col(2);
    r = v * u.transpose();
  }
  Mat3d out{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) out[i][j] = r(i, j);
  return out;
}

}  // namespace

// Each frame gets one row: lengths plus a zero pad, or all zeros when pbc is off. The first
// non-orthorhombic frame fails the call and discards the rows already built.
ZResult<std::vector<Row4>> chunk_boxes(const FrameChunk& chunk, bool pbc) {
  std::vector<Row4> rows;
  rows.reserve(chunk.n_frames);
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    if (!pbc) {
      rows.push_back({0.0f, 0.0f, 0.0f, 0.0f});
      continue;
    }
    const CellBox box = chunk.frame_box(f);
    if (!box.is_orthorhombic()) return vorn_support::Err(need_ortho());
    const auto l = box.lengths();
    rows.push_back({l[0], l[1], l[2], 0.0f});
  }
  return rows;
}

// Each frame gets three padded rows of the cell and three of its inverse. Row k holds row-major
// entries 3k to 3k+2.
ZResult<std::pair<std::vector<Row4>, std::vector<Row4>>> chunk_cell_mats(const FrameChunk& chunk) {
  std::vector<Row4> cell;
  std::vector<Row4> inv;
  cell.reserve(3 * chunk.n_frames);
  inv.reserve(3 * chunk.n_frames);
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    auto mats = VORN_TRY(zodi_core::pbc_utils::cell_and_inv_from_box(chunk.frame_box(f)));
    for (int k = 0; k < 3; ++k) {
      cell.push_back({static_cast<float>(mats.first[3 * k]), static_cast<float>(mats.first[3 * k + 1]),
                      static_cast<float>(mats.first[3 * k + 2]), 0.0f});
      inv.push_back({static_cast<float>(mats.second[3 * k]), static_cast<float>(mats.second[3 * k + 1]),
                     static_cast<float>(mats.second[3 * k + 2]), 0.0f});
    }
  }
  return std::make_pair(std::move(cell), std::move(inv));
}

ZResult<float> dihedral_value(const Vec3d& a, const Vec3d& b, const Vec3d& c, const Vec3d& d, bool pbc,
                              const FrameChunk* chunk, std::size_t frame, bool degrees, bool range360) {
  // r1 = a - b, r2 = c - b and r3 = d - c is the bond-vector convention that dihedral_from_vectors
  // receives.
  Vec3d r1{a[0] - b[0], a[1] - b[1], a[2] - b[2]};
  Vec3d r2{c[0] - b[0], c[1] - b[1], c[2] - b[2]};
  Vec3d r3{d[0] - c[0], d[1] - c[1], d[2] - c[2]};
  // Imaging needs both pbc and a chunk, so a null chunk means no imaging even when pbc is set.
  if (pbc && chunk != nullptr) {
    const CellBox box = chunk->frame_box(frame);
    if (!box.is_orthorhombic()) return vorn_support::Err(need_ortho());
    const auto l = box.lengths();
    for (int k = 0; k < 3; ++k) {
      const double len = l[k];
      r1[k] = image(r1[k], len);
      r2[k] = image(r2[k], len);
      r3[k] = image(r3[k], len);
    }
  }
  return zodi_core::geometry_utils::dihedral_from_vectors(r1, r2, r3, degrees, range360);
}

Mat3d rotation_from_cov(const std::array<float, 9>& h) {
  Eigen::Matrix3d m;
  // The float matrix is read row-major and widened to double before the SVD.
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) m(i, j) = static_cast<double>(h[3 * i + j]);
  return rotation_from_matrix(m);
}

Mat3d rotation_from_cov_d(const Mat3d& h) {
  Eigen::Matrix3d m;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) m(i, j) = h[i][j];
  return rotation_from_matrix(m);
}

ZResult<Superposition> kabsch_rotation_weighted(std::span<const Pos4> x, std::span<const Pos4> y,
                                                std::optional<std::span<const float>> weights) {
  // Extra points in the longer list are ignored. With no points the result is the identity with
  // zero centres.
  const std::size_t n = std::min(x.size(), y.size());
  Superposition s{identity3(), {0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}};
  if (n == 0) return s;
  if (weights && weights->size() < n)
    return vorn_support::Err(ZodiError::Invalid("superposition weights shorter than the point lists"));
  double w_sum = 0.0;
  Vec3d sx{0.0, 0.0, 0.0}, sy{0.0, 0.0, 0.0};
  for (std::size_t i = 0; i < n; ++i) {
    const double w = weights ? static_cast<double>((*weights)[i]) : 1.0;
    w_sum += w;
    for (int k = 0; k < 3; ++k) {
      sx[k] += w * static_cast<double>(x[i][k]);
      sy[k] += w * static_cast<double>(y[i][k]);
    }
  }
  // With weights summing to zero the centres stay at zero. Weights 1 and 3 on x = 0 and x = 4 give
  // cx = 12 / 4 = 3.
  if (weights) {
    if (w_sum != 0.0)
      for (int k = 0; k < 3; ++k) {
        s.cx[k] = sx[k] / w_sum;
        s.cy[k] = sy[k] / w_sum;
      }
  } else {
    for (int k = 0; k < 3; ++k) {
      s.cx[k] = sx[k] / static_cast<double>(n);
      s.cy[k] = sy[k] / static_cast<double>(n);
    }
  }
  // H is the weighted sum of outer products of centred x with centred y, and it feeds V U^T above.
  Mat3d h{};
  for (std::size_t i = 0; i < n; ++i) {
    const double w = weights ? static_cast<double>((*weights)[i]) : 1.0;
    const double dx[3] = {x[i][0] - s.cx[0], x[i][1] - s.cx[1], x[i][2] - s.cx[2]};
    const double dy[3] = {y[i][0] - s.cy[0], y[i][1] - s.cy[1], y[i][2] - s.cy[2]};
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) h[r][c] += w * dx[r] * dy[c];
  }
  s.r = rotation_from_cov_d(h);
  return s;
}

std::size_t count_present(std::span<const Pos4> frame, std::span<const uint32_t> atoms) {
  std::size_t n = 0;
  // Indices are not bounds-checked here and must lie inside frame.
  for (const uint32_t i : atoms) n += present(frame[i]) ? 1 : 0;
  return n;
}

void PresentPairs::add_frame(std::span<const Pos4> frame, std::span<const uint32_t> a, std::span<const uint32_t> b,
                             bool same) {
  const std::size_t na = count_present(frame, a);
  const std::size_t nb = same ? na : count_present(frame, b);
  // The absent flag is sticky across frames. With 3 of 4 a atoms and 2 of 2 b atoms present,
  // products grows by 6, second grows by 2 and absent becomes true.
  absent = absent || na != a.size() || nb != b.size();
  products += static_cast<double>(na) * static_cast<double>(nb);
  second += static_cast<double>(nb);
}

ZStatus check_indices(std::span<const uint32_t> indices, std::size_t n_atoms) {
  // The error names the first out-of-range index.
  for (const uint32_t i : indices)
    if (static_cast<std::size_t>(i) >= n_atoms)
      return vorn_support::Err(ZodiError::Mismatch("selection index " + std::to_string(i) +
                                                   " out of bounds for trajectory with " +
                                                   std::to_string(n_atoms) + " atoms"));
  return {};
}

ZStatus check_option_size(std::string_view what, uint64_t value, uint64_t limit) {
  // A value equal to the limit passes.
  if (value <= limit) return {};
  return vorn_support::Err(ZodiError::Parse(std::string(what) + " " + std::to_string(value) +
                                            " is too large (at most " + std::to_string(limit) + ")"));
}

ZResult<std::size_t> checked_mul(std::size_t a, std::size_t b) {
  // When a is zero the product is 0 and needs no check. Otherwise b > SIZE_MAX / a would overflow;
  // for example, a = 2 with b = SIZE_MAX / 2 + 1 fails.
  if (a != 0 && b > SIZE_MAX / a)
    return vorn_support::Err(
        ZodiError::Parse("size " + std::to_string(a) + " x " + std::to_string(b) + " is too large"));
  return a * b;
}

ZResult<zodi_core::neighbors::FrameImage> whole_image(const FrameChunk& chunk, std::size_t f, bool pbc) {
  // Without pbc a default-constructed image is returned and the box is never read.
  if (!pbc) return zodi_core::neighbors::FrameImage{};
  const CellBox box = chunk.frame_box(f);
  if (!box.is_orthorhombic()) return vorn_support::Err(need_ortho());
  return zodi_core::neighbors::FrameImage::of(box);
}

Vec3d whole_centre(std::span<const Pos4> frame, std::span<const uint32_t> group, std::span<const float> masses,
                   bool by_mass, const zodi_core::neighbors::FrameImage& image, zodi_core::neighbors::WholeKeep* keep) {
  // An empty group gives the origin. If the sum marks no atom, the result is NaN, and a zero total
  // weight gives the origin. keep is passed through to the summing call.
  if (group.empty()) return {0.0, 0.0, 0.0};
  const auto weight = [&](uint32_t i) { return by_mass ? static_cast<double>(masses[i]) : 1.0; };
  double s[3];
  bool any = false;
  const double w = zodi_core::centers::whole_weighted_sum(frame.data(), group, image, weight, s, &any, keep);
  if (!any) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    return {nan, nan, nan};
  }
  if (w == 0.0) return {0.0, 0.0, 0.0};
  return {s[0] / w, s[1] / w, s[2] / w};
}

ZResult<FrameCentres> FrameCentres::of(const FrameChunk& chunk, std::size_t f, std::span<const float> masses,
                                       bool by_mass, bool pbc) {
  // An error from the box fails this call before any FrameCentres is built.
  auto image = VORN_TRY(whole_image(chunk, f, pbc));
  return FrameCentres(chunk.frame_coords(f), masses, by_mass, pbc, image);
}

Vec3d FrameCentres::operator()(std::span<const uint32_t> group, zodi_core::neighbors::WholeKeep* keep) const {
  // The pbc flag chosen at construction decides between the whole-image centre and the plain
  // centre.
  if (pbc_) return whole_centre(frame_, group, masses_, by_mass_, image_, keep);
  return zodi_core::centers::center_of_coords(frame_, group, masses_, by_mass_);
}

}  // namespace zodi_engine::plans::geometry::utils
