/*
 * Helix-bundle geometry is computed frame by frame from group centres. init cuts the top, bottom
 * and kink selections into n_axes blocks and builds two index maps over the same groups. axes_
 * holds system atom indices. local_axes_ holds positions in io_selection, which is top, bottom and
 * kink concatenated. process_chunk measures full frames with axes_ and system masses;
 * process_chunk_selected, active off CUDA, measures chunks of io_selection atoms with local_axes_
 * and io_masses. measure joins and centres each frame and appends per-helix values to out_, which
 * finalize hands over with the settings.
 */
#include "zodi-engine/src/plans/analysis/bundle/bundle.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "zodi-core/src/centers.hpp"
#include "zodi-core/src/neighbors/periodic_cell.hpp"
#include "zodi-engine/src/plans/geometry/utils.hpp"

namespace zodi_engine::plans::analysis::bundle {

using zodi_core::ZodiError;
using zodi_core::neighbors::FrameImage;

namespace {

// 180 / pi, turning radians into degrees.
constexpr double kDegrees = 57.29577951308232;
constexpr double kTiny = 1e-12;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using V3 = std::array<double, 3>;

V3 add(const V3& a, const V3& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
V3 sub(const V3& a, const V3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
V3 scale(const V3& a, double s) { return {a[0] * s, a[1] * s, a[2] * s}; }
double dot(const V3& a, const V3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
double norm(const V3& a) { return std::sqrt(dot(a, a)); }
V3 cross(const V3& a, const V3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
// a / |a|, or zero when |a| <= 1e-12.
V3 unit_or_zero(const V3& a) {
  const double n = norm(a);
  return n > kTiny ? scale(a, 1.0 / n) : V3{0.0, 0.0, 0.0};
}
// Keeps acos and asin arguments in domain when rounding pushes a unit dot product just past ±1.
double clamp1(double x) { return std::clamp(x, -1.0, 1.0); }

// The weighted centre of one group made whole in the frame's cell, over its
// atoms present; its first atom present when their weights vanish, and not
// a number when none is present.
V3 group_center(std::span<const std::array<float, 4>> pos, const std::vector<std::size_t>& group,
                std::span<const float> masses, bool mass_weighted, const FrameImage& image) {
  if (group.empty()) return {0.0, 0.0, 0.0};
  const auto weight = [&](std::size_t a) {
    // Unweighted, or an atom beyond the mass table, counts with weight 1.
    if (!mass_weighted || a >= masses.size()) return 1.0;
    const double w = masses[a];
    return w >= 0.0 ? w : 0.0;  // negative or NaN
  };
  double sum[3];
  bool any = false;
  // w_sum is the weight total that divides sum; any reports whether an atom contributed.
  const double w_sum =
      zodi_core::centers::whole_weighted_sum(pos.data(), std::span<const std::size_t>(group), image, weight, sum, &any);
  if (!any) return {kNaN, kNaN, kNaN};
  if (w_sum > 0.0) return {sum[0] / w_sum, sum[1] / w_sum, sum[2] / w_sum};
  // Total weight zero, e.g. all masses 0: fall back to the first atom with finite coordinates.
  for (const std::size_t a : group)
    if (zodi_core::frame::finite_xyz(pos[a])) return {pos[a][0], pos[a][1], pos[a][2]};
  return {kNaN, kNaN, kNaN};
}

// A helix's bottom or kink centre p joined to its top centre t at the
// nearest image of p - t, so that a helix split by the cell keeps its length
// and direction. p stays as it is (to the bit) where that image is p - t
// itself, and where either is not finite.
void join_nearest(const FrameImage& image, const V3& t, V3& p) {
  double d[3] = {p[0] - t[0], p[1] - t[1], p[2] - t[2]};
  const double raw[3] = {d[0], d[1], d[2]};
  image.apply(d);
  // e is what the image changed; for instance if an orthorhombic cell of edge 10 takes d = (9, 0,
  // 0) to (-1, 0, 0), e is (-10, 0, 0) and p becomes t + (-1, 0, 0).
  const double e[3] = {d[0] - raw[0], d[1] - raw[1], d[2] - raw[2]};
  const double e2 = e[0] * e[0] + e[1] * e[1] + e[2] * e[2];
  // A change below half_lattice2 is rounding, not a lattice vector, so p keeps its bits.
  if (std::isfinite(e2) && !(e2 < image.half_lattice2()))
    for (std::size_t k = 0; k < 3; ++k) p[k] = t[k] + d[k];
}

// The helices joined to one another at their nearest images, as the atoms
// of a group are made whole (FrameImage::whole_group): helix k's midpoint
// (T[k] + B[k]) / 2 placed from the first helix's, and its top, bottom and
// kink centres moved with it by the lattice vector that takes. A helix not
// moved by a lattice vector (nothing split) keeps its centres to the bit.
void join_helices(const FrameImage& image, std::vector<V3>& T, std::vector<V3>& B, std::vector<V3>& K, bool kink) {
  const std::size_t n = T.size();
  if (n < 2 || image.is_none()) return;
  // Midpoints are placed relative to the first helix's midpoint m0.
  const V3 m0 = scale(add(T[0], B[0]), 0.5);
  const auto raw = [&](std::size_t k, double* d) {
    const V3 m = scale(add(T[k], B[k]), 0.5);
    for (std::size_t a = 0; a < 3; ++a) d[a] = m[a] - m0[a];
  };
  image.whole_group(n, raw, [&](std::size_t k, const double* d) {
    double r[3];
    raw(k, r);
    const V3 shift{d[0] - r[0], d[1] - r[1], d[2] - r[2]};
    const double s2 = dot(shift, shift);
    // Only a shift of at least half_lattice2 is a real lattice move; smaller or non-finite shifts
    // leave the centres untouched.
    if (!std::isfinite(s2) || !(s2 >= image.half_lattice2())) return;
    T[k] = add(T[k], shift);
    B[k] = add(B[k], shift);
    if (kink) K[k] = add(K[k], shift);
  });
}

// The rotation that takes the unit vector a onto +z: about x, then about y.
struct ToZ {
  double cx = 1.0, sx = 0.0, cy = 1.0, sy = 0.0;
  // The x turn takes a to (a0, 0, rho), the y turn takes that to (0, 0, 1); with rho ~ 0, e.g. a =
  // (1, 0, 0), cy = 0 and sy = 1 still send a to +z.
  explicit ToZ(const V3& a) {
    const double rho = std::sqrt(a[1] * a[1] + a[2] * a[2]);
    if (rho > kTiny) {
      cx = a[2] / rho;
      sx = a[1] / rho;
    }
    cy = rho;
    sy = a[0];
  }
  V3 apply(const V3& p) const {
    const double y = cx * p[1] - sx * p[2];
    const double z1 = sx * p[1] + cx * p[2];
    return {cy * p[0] - sy * z1, y, sy * p[0] + cy * z1};
  }
};

void push3(std::vector<float>& v, const V3& p) {
  v.push_back(static_cast<float>(p[0]));
  v.push_back(static_cast<float>(p[1]));
  v.push_back(static_cast<float>(p[2]));
}

}  // namespace

ZStatus BundlePlan::init(const System& system, const Device& device) {
  if (n_axes == 0) return vorn_support::Err(ZodiError::Parse("bundle n_axes must be > 0"));
  if (!std::isfinite(length_scale) || !(length_scale > 0.0))
    return vorn_support::Err(ZodiError::Parse("bundle length_scale must be finite and > 0"));
  const std::size_t n_top = top_selection.size(), n_bottom = bottom_selection.size();
  if (n_top == 0 || n_bottom == 0)
    return vorn_support::Err(ZodiError::Mismatch("bundle top and bottom selections must be non-empty"));
  // For example 12 top atoms with n_axes = 3 give blocks of 4 consecutive atoms per helix.
  if (n_top % n_axes != 0 || n_bottom % n_axes != 0)
    return vorn_support::Err(ZodiError::Mismatch("bundle selection sizes must be divisible by n_axes"));
  const std::size_t n_kink = kink_selection ? kink_selection->size() : 0;
  if (kink_selection && (n_kink == 0 || n_kink % n_axes != 0))
    return vorn_support::Err(ZodiError::Mismatch("bundle kink selection size must be divisible by n_axes"));
  // Groups read atoms by index: a selection made on another system is refused.
  VORN_TRY(geometry::utils::check_indices(top_selection.span(), system.n_atoms()));
  VORN_TRY(geometry::utils::check_indices(bottom_selection.span(), system.n_atoms()));
  if (kink_selection) VORN_TRY(geometry::utils::check_indices(kink_selection->span(), system.n_atoms()));

  out_ = BundleOutput{};
  for (std::size_t k = 0; k < n_axes; ++k) out_.labels.push_back("axis_" + std::to_string(k + 1));
  // bk is 0 without a kink selection, so the kink loops below add nothing.
  const std::size_t bt = n_top / n_axes, bb = n_bottom / n_axes, bk = n_kink / n_axes;
  const auto top = top_selection.span(), bottom = bottom_selection.span();
  const std::span<const uint32_t> kink = kink_selection ? kink_selection->span() : std::span<const uint32_t>();
  axes_.assign(n_axes, AxisGroups{});
  local_axes_.assign(n_axes, AxisGroups{});
  for (std::size_t k = 0; k < n_axes; ++k) {
    for (std::size_t j = k * bt; j < (k + 1) * bt; ++j) {
      axes_[k].top.push_back(top[j]);
      // Local positions: top at 0..n_top-1, bottom offset by n_top, kink by n_top + n_bottom,
      // matching the concatenation order of io_selection.
      local_axes_[k].top.push_back(j);
    }
    for (std::size_t j = k * bb; j < (k + 1) * bb; ++j) {
      axes_[k].bottom.push_back(bottom[j]);
      local_axes_[k].bottom.push_back(n_top + j);
    }
    for (std::size_t j = k * bk; j < (k + 1) * bk; ++j) {
      axes_[k].kink.push_back(kink[j]);
      local_axes_[k].kink.push_back(n_top + n_bottom + j);
    }
  }
  io_selection.assign(top.begin(), top.end());
  io_selection.insert(io_selection.end(), bottom.begin(), bottom.end());
  io_selection.insert(io_selection.end(), kink.begin(), kink.end());
  io_masses.clear();
  // Atoms beyond the mass table weigh 1, as group_center does for the full-system path.
  for (const uint32_t a : io_selection) io_masses.push_back(a < system.atoms.mass.size() ? system.atoms.mass[a] : 1.0f);
  // preferred_selection offers io_selection only when this is set.
  read_selected_ = !device.is_cuda();
  return {};
}

ZStatus BundlePlan::process_chunk(const FrameChunk& chunk, const System& system, const Device&) {
  return measure(chunk, axes_, system.atoms.mass);
}

ZStatus BundlePlan::process_chunk_selected(const FrameChunk& chunk, std::span<const uint32_t> selection,
                                           const System& system, const Device& device) {
  // Without a selected read the chunk carries full frames, so system indices apply.
  if (!read_selected_) return process_chunk(chunk, system, device);
  // Must match io_selection exactly, in order and length, because local_axes_ index positions in
  // it.
  if (!std::equal(selection.begin(), selection.end(), io_selection.begin(), io_selection.end()))
    return vorn_support::Err(ZodiError::Mismatch("bundle selected chunk does not match expected IO selection"));
  return measure(chunk, local_axes_, io_masses);
}

ZStatus BundlePlan::measure(const FrameChunk& chunk, const std::vector<AxisGroups>& axes,
                            std::span<const float> masses) {
  const std::size_t n = axes.size();
  if (n == 0 || chunk.n_frames == 0) return {};
  // Every atom read must lie inside the chunk's frames.
  std::size_t need = 0;
  // need is the largest index read plus one, checked before any frame_coords access.
  for (const auto& g : axes)
    for (const auto* list : {&g.top, &g.bottom, &g.kink})
      for (const std::size_t a : *list) need = std::max(need, a + 1);
  if (chunk.n_atoms < need || chunk.coords.size() < chunk.n_frames * chunk.n_atoms)
    return vorn_support::Err(ZodiError::Mismatch("trajectory atom count does not match system"));
  const bool has_kink = kink_selection.has_value();
  const double ls = length_scale;
  std::vector<V3> T(n), B(n), K(n);
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const zodi_core::CellBox cell = chunk.frame_cell(f);
    const FrameImage image = VORN_TRY(FrameImage::of(cell));
    if (!cell.is_none()) out_.used_box = true;
    const auto t = chunk.frame_time(f);
    // With no frame time, the running frame count across chunks is used.
    out_.time.push_back(t ? *t : static_cast<float>(out_.frames));

    const auto pos = chunk.frame_coords(f);
    V3 mean_t{0, 0, 0}, mean_b{0, 0, 0};
    for (std::size_t k = 0; k < n; ++k) {
      T[k] = group_center(pos, axes[k].top, masses, mass_weighted, image);
      B[k] = group_center(pos, axes[k].bottom, masses, mass_weighted, image);
      if (has_kink) K[k] = group_center(pos, axes[k].kink, masses, mass_weighted, image);
      // Each helix is joined internally (bottom and kink to top) before the helices are joined to
      // one another by their midpoints.
      join_nearest(image, T[k], B[k]);
      if (has_kink) join_nearest(image, T[k], K[k]);
    }
    join_helices(image, T, B, K, has_kink);
    for (std::size_t k = 0; k < n; ++k) {
      mean_t = add(mean_t, T[k]);
      mean_b = add(mean_b, B[k]);
    }
    mean_t = scale(mean_t, 1.0 / static_cast<double>(n));
    mean_b = scale(mean_b, 1.0 / static_cast<double>(n));
    // g, halfway between mean top and mean bottom, becomes the origin for every centre.
    const V3 g = scale(add(mean_t, mean_b), 0.5);
    for (std::size_t k = 0; k < n; ++k) {
      T[k] = sub(T[k], g);
      B[k] = sub(B[k], g);
      if (has_kink) K[k] = sub(K[k], g);
    }
    // The axis runs from g to the mean top; when the two means coincide it is zero and no rotation
    // happens. It is recorded in frame coordinates even in z-reference mode.
    const V3 axis = unit_or_zero(sub(mean_t, g));
    if (!use_z_reference && norm(axis) > 0.0) {
      const ToZ rot(axis);
      for (std::size_t k = 0; k < n; ++k) {
        T[k] = rot.apply(T[k]);
        B[k] = rot.apply(B[k]);
        if (has_kink) K[k] = rot.apply(K[k]);
      }
    }
    push3(out_.reference_axis, axis);

    for (std::size_t k = 0; k < n; ++k) {
      // m is the helix midpoint relative to the bundle centre; its third component is the shift
      // along the reference axis.
      const V3 m = scale(add(T[k], B[k]), 0.5);
      const V3 d = sub(T[k], B[k]);
      const V3 u = unit_or_zero(d);
      push3(out_.top, scale(T[k], ls));
      push3(out_.bottom, scale(B[k], ls));
      push3(out_.mid, scale(m, ls));
      push3(out_.direction, u);
      out_.length.push_back(static_cast<float>(ls * norm(d)));
      out_.distance.push_back(static_cast<float>(ls * norm(m)));
      out_.z_shift.push_back(static_cast<float>(ls * m[2]));
      // Angle between the helix direction and +z; a zero direction reports 90.
      out_.tilt.push_back(static_cast<float>(norm(u) > 0.0 ? std::acos(clamp1(u[2])) * kDegrees : 90.0));
      auto split = [&](double c) {
        // Angle of u in the plane of component c and z, e.g. c = 1, u[2] = 1 gives 45 degrees.
        const double h = std::hypot(c, u[2]);
        return static_cast<float>(h > kTiny ? std::asin(clamp1(c / h)) * kDegrees : 0.0);
      };
      // c is the xy part of u dotted with the midpoint's xy part; the lateral call uses the
      // perpendicular (m[1], -m[0]).
      out_.radial_tilt.push_back(split(m[0] * u[0] + m[1] * u[1]));
      out_.lateral_tilt.push_back(split(m[1] * u[0] - m[0] * u[1]));
      if (has_kink) {
        push3(out_.kink, scale(K[k], ls));
        // u1 runs kink to top, u2 bottom to kink, so a straight helix has angle 0.
        const V3 u1 = unit_or_zero(sub(T[k], K[k]));
        const V3 u2 = unit_or_zero(sub(K[k], B[k]));
        out_.kink_angle.push_back(static_cast<float>(std::acos(clamp1(dot(u1, u2))) * kDegrees));
        // nk is normal to both segments; its part along the radial unit gives kink_radial, and its
        // in-plane perpendicular part gives kink_lateral.
        const V3 nk = cross(u1, u2);
        const V3 radial = unit_or_zero(V3{m[0], m[1], 0.0});
        out_.kink_radial.push_back(static_cast<float>(std::asin(clamp1(dot(radial, nk))) * kDegrees));
        out_.kink_lateral.push_back(
            static_cast<float>(std::asin(clamp1(radial[1] * nk[0] - radial[0] * nk[1])) * kDegrees));
      }
    }
    ++out_.frames;
  }
  return {};
}

ZResult<PlanOutput> BundlePlan::finalize() {
  BundleOutput o = std::exchange(out_, BundleOutput{});
  // Labels are kept so the plan still names its axes until the next init rebuilds them.
  out_.labels = o.labels;
  o.axes = n_axes;
  o.length_scale = static_cast<float>(length_scale);
  o.has_kink = kink_selection.has_value();
  o.use_z_reference = use_z_reference;
  o.mass_weighted = mass_weighted;
  return PlanOutput(std::move(o));
}

}  // namespace zodi_engine::plans::analysis::bundle
