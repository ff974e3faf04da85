/*
 * Computes one surface area per frame for a selection: either the surface of the axis-aligned box
 * around its atoms, or a solvent-accessible area estimated from points on each atom's
 * probe-widened sphere. init must run first; it clears the series and, for the sphere method,
 * builds the points, their walk order and the per-atom radii, then checks indices and uploads the
 * selection when the device has a CUDA context. process_chunk either hands the whole chunk to the
 * GPU or, frame by frame on the CPU, calls sasa_frame. That call gathers each atom's overlapping
 * neighbours through the pair search and counts its uncovered points with accessible_points.
 * finalize returns the series.
 */
#include "zodi-engine/src/plans/analysis/surf/surf.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "support/src/text.hpp"
#include "zodi-engine/src/plans/geometry/utils.hpp"

namespace zodi_engine::plans::analysis::surf {

using zodi_core::ZodiError;

namespace {

// Four pi: the fraction of accessible points times this times r squared gives an atom's exposed
// area.
constexpr double kFourPi = 12.566370614359172;
// Padding atoms sit here with squared radius 0, so (p - inf)^2 < 0 is always false and they never
// bury a point.
constexpr double kFar = std::numeric_limits<double>::infinity();

// Only the exact two-letter symbol CL has its own value; any other symbol longer than one letter,
// an empty symbol or an unlisted letter gets 1.7. For example, NA gives 1.7.
double radius_of_symbol(const std::string& sym) {
  if (sym == "CL") return 1.75;
  if (sym.size() != 1) return 1.7;
  switch (sym[0]) {
    case 'F': return 1.47;
    case 'H': return 1.2;
    case 'N': return 1.55;
    case 'O': return 1.52;
    case 'P': return 1.8;
    case 'S': return 1.8;
    default: return 1.7;
  }
}

// The points of a golden spiral in bands of z, each band walked around the
// axis and every other one backwards, so that consecutive points lie close
// together on the sphere.
std::vector<std::array<double, 3>> walk_order(const std::vector<std::array<double, 3>>& points) {
  const std::size_t n = points.size();
  // The band width is floor(sqrt(n)) and at least 1, so n = 100 gives ten bands of ten.
  // sphere_points emits points in falling z, so each run of consecutive indices is a z band.
  const std::size_t band = std::max<std::size_t>(1, static_cast<std::size_t>(std::sqrt(static_cast<double>(n))));
  std::vector<std::pair<double, std::size_t>> key(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double angle = std::atan2(points[i][1], points[i][0]);
    // Negating the angle in odd bands makes the ascending sort below walk those bands the other
    // way. The original index rides along to map back, and it also breaks ties.
    key[i] = {(i / band) % 2 == 0 ? angle : -angle, i};
  }
  for (std::size_t b = 0; b < n; b += band) {
    const auto first = key.begin() + static_cast<std::ptrdiff_t>(b);
    // The last band may be short: n = 10 and band 3 give slices 0-2, 3-5, 6-8 and 9.
    std::sort(first, first + static_cast<std::ptrdiff_t>(std::min(band, n - b)));
  }
  std::vector<std::array<double, 3>> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = points[key[i].second];
  return out;
}

}  // namespace

// Given radii must match the selection length one to one, or a Parse error is returned. Otherwise
// each atom's radius comes from its element symbol, or from its name when the symbol is blank.
ZResult<std::vector<double>> resolve_radii(const System& system, std::span<const uint32_t> indices,
                                           const std::optional<std::vector<float>>& radii) {
  if (radii) {
    if (radii->size() != indices.size())
      return zodi_core::Err(ZodiError::Parse("surf radii length must match selected atom count"));
    return std::vector<double>(radii->begin(), radii->end());
  }
  std::vector<double> out;
  out.reserve(indices.size());
  const auto& at = system.atoms;
  for (const uint32_t i : indices) {
    if (i >= system.n_atoms()) {
      // An index beyond the system gets the default here. init rejects it afterwards through
      // check_indices.
      out.push_back(1.7);
      continue;
    }
    std::string sym = vorn_support::to_ascii_upper(vorn_support::trim(system.str(at.element_id[i])));
    if (sym.empty()) {
      const std::string name = vorn_support::to_ascii_upper(vorn_support::trim(system.str(at.name_id[i])));
      // Names are matched after trimming and upper-casing. CL1 becomes CL (1.75), while CA becomes
      // C (1.7), because only CL is tried as a two-letter prefix.
      if (name.rfind("CL", 0) == 0) sym = "CL";
      else if (!name.empty()) sym = name.substr(0, 1);
    }
    out.push_back(radius_of_symbol(sym));
  }
  return out;
}

std::vector<std::array<double, 3>> sphere_points(std::size_t n) {
  // Requests below 8 are raised to 8, so init's point count can exceed n_sphere_points.
  n = std::max<std::size_t>(n, 8);
  std::vector<std::array<double, 3>> pts(n);
  const double nd = static_cast<double>(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The z values are evenly spaced mid-points, which give equal-area bands. For n = 8 the first
    // is 1 - 1/8 = 0.875 and the last is -0.875.
    const double z = 1.0 - ((static_cast<double>(i) + 0.5) * 2.0) / nd;
    // Clamped at zero so rounding near the poles cannot take the square root of a tiny negative.
    const double rho = std::sqrt(std::max(1.0 - z * z, 0.0));
    // Each step turns by 2 pi divided by the golden ratio, spreading successive points around the
    // axis.
    const double theta = (static_cast<double>(i) * 6.283185307179586) / 1.618033988749895;
    pts[i] = {rho * std::cos(theta), rho * std::sin(theta), z};
  }
  return pts;
}

ZStatus SurfPlan::init(const System& system, const Device& device) {
  // Clearing here lets a second init start a fresh series. Under the box method, points, radii and
  // walk order stay empty.
  areas.clear();
  atom_radii.clear();
  points.clear();
  tour_.clear();
  if (algorithm == SurfAlgorithm::Sasa) {
    VORN_TRY(geometry::utils::check_option_size("surf n_sphere_points", n_sphere_points));
    points = sphere_points(n_sphere_points);
    tour_ = walk_order(points);
    atom_radii = VORN_TRY(resolve_radii(system, selection.span(), radii));
  }
  VORN_TRY(geometry::utils::check_indices(selection.span(), system.n_atoms()));
  gpu.reset();
  // With a CUDA context the GPU state is rebuilt from the current selection; without one, gpu
  // stays empty and the CPU path runs.
  if (const auto* ctx = device.cuda_context()) {
    auto sel = VORN_TRY(ctx->selection(selection.span(), std::nullopt));
    gpu = SurfGpuState{*ctx, std::move(sel)};
  }
  return {};
}

// The caller must fill near_* with the atoms whose spheres may meet atom i and end them with
// kNearPad padding entries. A point counts as buried only when strictly inside another sphere, so
// a point exactly on one stays accessible.
std::size_t SurfPlan::accessible_points(std::size_t i) noexcept {
  typedef double V4 __attribute__((vector_size(32)));
  typedef int64_t I4 __attribute__((vector_size(32)));
  const double ri = radius_[i];
  const auto& ci = centres_[i];
  const std::size_t n_near = near_r2_.size() - kNearPad;
  const double *nx = near_x_.data(), *ny = near_y_.data(), *nz = near_z_.data(), *nr2 = near_r2_.data();
  std::size_t accessible = 0;
  std::size_t last = 0;  // the atom that held the previous point is tried first
  for (const auto& d : tour_) {
    const double px = ci[0] + ri * d[0], py = ci[1] + ri * d[1], pz = ci[2] + ri * d[2];
    // Consecutive tour points lie close together, so the atom that buried the previous point often
    // buries this one and spares the full scan. With no neighbours the check is skipped.
    if (last < n_near) {
      const double ex = px - nx[last], ey = py - ny[last], ez = pz - nz[last];
      if (ex * ex + ey * ey + ez * ez < nr2[last]) continue;
    }
    // Four atoms at a time; the padding holds nothing.
    const V4 vx = V4{} + px, vy = V4{} + py, vz = V4{} + pz;
    bool buried = false;
    // Each load reads four entries from k, so the last block may read up to three past n_near into
    // the padding.
    for (std::size_t k = 0; k < n_near && !buried; k += 4) {
      V4 x, y, z, r2;
      std::memcpy(&x, nx + k, sizeof(V4));
      std::memcpy(&y, ny + k, sizeof(V4));
      std::memcpy(&z, nz + k, sizeof(V4));
      std::memcpy(&r2, nr2 + k, sizeof(V4));
      const V4 ex = vx - x, ey = vy - y, ez = vz - z;
      // A vector comparison sets a lane to all ones when true and to zero when false, so OR-ing
      // the lanes tests whether any of the four atoms covers the point.
      const I4 held = (ex * ex + ey * ey + ez * ez) < r2;
      if ((held[0] | held[1] | held[2] | held[3]) == 0) continue;
      buried = true;
      std::size_t lane = 0;
      while (held[lane] == 0) ++lane;
      // The first covering lane becomes the atom tried first for the next point.
      last = k + lane;
    }
    if (!buried) ++accessible;
  }
  return accessible;
}

void SurfPlan::sasa_frame(std::span<const zodi_core::frame::Vec4f> pos) {
  const auto sel = selection.span();
  const std::size_t n = sel.size();
  // A negative probe is treated as zero, and an atom's radius plus probe never goes below zero.
  const double probe = std::max(static_cast<double>(probe_radius), 0.0);
  centres_.resize(n);
  radius_.resize(n);
  // Reset to zero so atoms that skip the search (no radius, or a non-finite position) add nothing
  // to the area below.
  accessible_.assign(n, 0);
  searched_.clear();
  slot_.clear();
  // Only atoms with a radius and a finite position hold points. An atom
  // with a coordinate that is not finite (a damaged frame) counts as absent:
  // it has no surface and hides none, so the area is that of the frame
  // without it, as on the GPU.
  double reach = 0.0, scale = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    const auto& p = pos[sel[k]];
    centres_[k] = {static_cast<double>(p[0]), static_cast<double>(p[1]), static_cast<double>(p[2])};
    radius_[k] = std::max(atom_radii[k] + probe, 0.0);
    if (!(radius_[k] > 0.0)) continue;
    const auto& c = centres_[k];
    if (!std::isfinite(c[0]) || !std::isfinite(c[1]) || !std::isfinite(c[2])) continue;
    // searched_ holds system indices for the search; slot_ maps each search position back to the
    // atom's slot in the selection.
    searched_.push_back(sel[k]);
    slot_.push_back(static_cast<uint32_t>(k));
    reach = std::max(reach, radius_[k]);
    // reach is the largest radius and scale the largest absolute coordinate, both used for the
    // search cutoff and its rounding slack.
    scale = std::max({scale, std::fabs(c[0]), std::fabs(c[1]), std::fabs(c[2])});
  }
  // Only atoms whose spheres meet this one can hold any of its points. The
  // limit is a little generous, so rounding never drops one that does: the
  // slack covers the rounding of points far from the origin (a few units in
  // the last place of the atom's coordinates). The search finds every atom
  // within the largest limit.
  const auto limit2 = [](double sum, double slack) {
    const double l = sum + slack;
    return l * l * (1.0 + 1e-9) + 1e-12;
  };
  // Two spheres can meet only within the sum of their radii, so the cutoff is twice the largest
  // radius, widened by limit2.
  const zodi_core::neighbors::PairQuery query{std::sqrt(limit2(2.0 * reach, 1e-14 * (scale + reach))), false,
                                              zodi_core::neighbors::kScalarPairCost, true};
  search.prepare(pos, searched_, searched_, zodi_core::CellBox::None(), query);
  search.for_each_near([&](std::size_t k, std::span<const uint32_t> candidates) {
    const uint32_t i = slot_[k];
    const auto& ci = centres_[i];
    const double ri = radius_[i];
    // The slack is scaled to this atom's own coordinates, which is tighter than the global one
    // used for the search cutoff.
    const double slack = 1e-14 * (std::max({std::fabs(ci[0]), std::fabs(ci[1]), std::fabs(ci[2])}) + ri);
    near_x_.clear();
    near_y_.clear();
    near_z_.clear();
    near_r2_.clear();
    const auto add = [&](const std::array<double, 3>& c, double r2) {
      near_x_.push_back(c[0]);
      near_y_.push_back(c[1]);
      near_z_.push_back(c[2]);
      near_r2_.push_back(r2);
    };
    // Atoms centred inside this atom's sphere hold the largest caps of it:
    // they are tried first.
    farther_.clear();
    for (const uint32_t e : candidates) {
      // Candidates are search positions; the atom itself is skipped so that it does not bury its
      // own points.
      if (e == k) continue;
      const uint32_t j = slot_[e];
      const auto& cj = centres_[j];
      const double dx = cj[0] - ci[0], dy = cj[1] - ci[1], dz = cj[2] - ci[2];
      const double d2 = dx * dx + dy * dy + dz * dz;
      // Keeps only spheres that meet this one. The negated test also drops a NaN distance.
      if (!(d2 <= limit2(ri + radius_[j], slack))) continue;
      if (d2 < ri * ri) add(cj, radius_[j] * radius_[j]);
      else farther_.push_back(j);
    }
    for (const uint32_t j : farther_) add(centres_[j], radius_[j] * radius_[j]);
    // The padding lets accessible_points read whole groups of four without a bounds check.
    for (std::size_t t = 0; t < kNearPad; ++t) add({kFar, kFar, kFar}, 0.0);
    accessible_[i] = static_cast<uint32_t>(accessible_points(i));
  });
  // Summed in selection order, whatever order the search took.
  const double n_points = static_cast<double>(points.size());
  double area = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double ri = radius_[i];
    if (!(ri > 0.0)) continue;
    // For example, 50 of 100 points accessible at radius 3.1 add 0.5 * 4 pi * 9.61, about 60.38.
    area += static_cast<double>(accessible_[i]) / n_points * kFourPi * ri * ri;
  }
  areas.push_back(static_cast<float>(area));
}

ZStatus SurfPlan::process_chunk(const FrameChunk& chunk, const System& system, const Device& device) {
  (void)system;
  (void)device;
  const auto sel = selection.span();
  // The GPU path handles every frame of the chunk in one call and appends one value per frame.
  if (gpu) {
    const auto coords = zodi_gpu::cuda::convert_coords(chunk.coords);
    std::vector<float> values;
    if (algorithm == SurfAlgorithm::Bbox) {
      values = VORN_TRY(gpu->context.bbox_area(coords, chunk.n_atoms, chunk.n_frames, gpu->selection));
    } else {
      std::vector<float> r(atom_radii.size());
      const double probe = std::max(static_cast<double>(probe_radius), 0.0);
      // The radii are widened and clamped exactly as in sasa_frame, then narrowed to float for the
      // device.
      for (std::size_t k = 0; k < r.size(); ++k) r[k] = static_cast<float>(std::max(atom_radii[k] + probe, 0.0));
      // The unordered points are sent, padded to four floats with a zero fourth component.
      std::vector<zodi_gpu::cuda::Float4> pts(points.size());
      for (std::size_t k = 0; k < pts.size(); ++k)
        pts[k] = {static_cast<float>(points[k][0]), static_cast<float>(points[k][1]), static_cast<float>(points[k][2]),
                  0.0f};
      values = VORN_TRY(gpu->context.sasa_approx(coords, chunk.n_atoms, chunk.n_frames, gpu->selection, r, pts));
    }
    areas.insert(areas.end(), values.begin(), values.end());
    return {};
  }
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    // An empty selection yields area 0 for the frame under either method.
    if (sel.empty()) {
      areas.push_back(0.0f);
      continue;
    }
    const auto pos = chunk.frame_coords(f);
    if (algorithm == SurfAlgorithm::Sasa) {
      sasa_frame(pos);
      continue;
    }
    std::array<double, 3> lo{}, hi{};
    lo.fill(std::numeric_limits<double>::infinity());
    hi.fill(-std::numeric_limits<double>::infinity());
    for (const uint32_t i : sel)
      for (int k = 0; k < 3; ++k) {
        const double x = pos[i][k];
        // NaN coordinates are skipped, while infinities are not. An axis with no usable value
        // leaves lo at +inf and hi at -inf, which the clamp below turns into zero extent.
        if (std::isnan(x)) continue;
        lo[k] = std::min(lo[k], x);
        hi[k] = std::max(hi[k], x);
      }
    std::array<double, 3> d{};
    for (int k = 0; k < 3; ++k) d[k] = std::max(hi[k] - lo[k], 0.0);
    // This is the box's surface 2(xy + yz + zx); extents 2, 3 and 4 give 2 * (8 + 12 + 6) = 52. A
    // single atom gives 0.
    areas.push_back(static_cast<float>(2.0 * (d[2] * d[0] + (d[1] * d[2] + d[0] * d[1]))));
  }
  return {};
}

// Returns the per-frame areas in the order the chunks and frames were processed.
ZResult<PlanOutput> SurfPlan::finalize() { return PlanOutput::take_series(areas); }

}  // namespace zodi_engine::plans::analysis::surf
