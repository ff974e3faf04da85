/*
 * Measures helix geometry frame by frame. init builds a backbone model from the selection and may
 * pin a residue range. For each frame, process_chunk computes the backbone and picks a fragment:
 * the pinned range, or else the longest helical run, either searched every frame or remembered
 * from the first frame that has one. It fits the fragment's CA trace onto an ideal helix and
 * appends one value per frame to each series, plus a row of nr entries to the fragment mask and
 * the per-residue residuals. Per-residue fragment counts and dihedral sums also build up across
 * frames; finalize turns them into fractions and means and moves every series out.
 */
#include "zodi-engine/src/plans/analysis/helix/helix.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "zodi-engine/src/plans/geometry/utils.hpp"

namespace zodi_engine::plans::analysis::helix {

using zodi_core::ZodiError;
namespace ss = secondary_structure;
using P3 = std::array<double, 3>;

namespace {

// Factors for converting degrees to radians and radians to degrees.
constexpr double kRad = 0.017453292519943295;
constexpr double kDeg = 57.29577951308232;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

P3 sub(const P3& a, const P3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
double dot(const P3& a, const P3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
P3 cross(const P3& a, const P3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double norm(const P3& a) { return std::sqrt(dot(a, a)); }
// a / |a|, or the zero vector when |a| <= 1e-12.
P3 unit(const P3& a) {
  const double l = norm(a);
  if (l <= 1e-12) return {0.0, 0.0, 0.0};
  return {a[0] / l, a[1] / l, a[2] / l};
}
// Rotation of p about the unit axis u (Rodrigues).
P3 rotate(const P3& p, const P3& u, double c, double s) {
  const P3 uxp = cross(u, p);
  const double up = dot(u, p);
  P3 r{};
  for (int k = 0; k < 3; ++k) r[k] = p[k] * c + uxp[k] * s + u[k] * up * (1.0 - c);
  return r;
}

// Mean of the present, finite values; NaN when there is none.
struct Mean {
  double sum = 0.0;
  std::size_t n = 0;
  // Skips absent and non-finite values; scale multiplies only the values that are summed, and n
  // counts the values taken.
  void add(const std::optional<double>& v, double scale = 1.0) {
    if (v && std::isfinite(*v)) {
      sum += *v * scale;
      ++n;
    }
  }
  double get() const { return n == 0 ? kNaN : sum / static_cast<double>(n); }
};

}  // namespace

ZStatus HelixPlan::init(const System& system, const Device& device) {
  (void)device;
  if (!(std::isfinite(length_scale) && length_scale > 0.0))
    return vorn_support::Err(ZodiError::Parse("helix length_scale must be finite and > 0"));
  // Rebuilt on each init; the per-residue arrays below are sized from this model.
  model = ss::build_backbone_model(system, selection);
  fixed_fragment.reset();
  const auto& res = model.residues;
  if (residue_start.has_value() != residue_end.has_value())
    return vorn_support::Err(ZodiError::Parse("helix residue_start and residue_end must be set together"));
  if (residue_start && residue_end) {
    if (*residue_end < *residue_start)
      return vorn_support::Err(ZodiError::Parse("helix residue_end must be >= residue_start"));
    // Returns the first residue with the id, so later residues sharing that id are never found.
    auto find = [&](int32_t id) -> std::optional<std::size_t> {
      for (std::size_t i = 0; i < res.size(); ++i)
        if (res[i].resid == id) return i;
      return std::nullopt;
    };
    const auto first = find(*residue_start);
    if (!first)
      return vorn_support::Err(ZodiError::Mismatch("helix residue_start " + std::to_string(*residue_start) +
                                                   " not found"));
    const auto last = find(*residue_end);
    if (!last)
      return vorn_support::Err(ZodiError::Mismatch("helix residue_end " + std::to_string(*residue_end) +
                                                   " not found"));
    // The range must lie in one segment, and each residue after the first must name the previous
    // index as prev_residue; a break anywhere inside makes the range fail.
    bool ok = *last >= *first && res[*first].segment == res[*last].segment;
    for (std::size_t i = *first + 1; ok && i <= *last; ++i)
      ok = res[i].prev_residue && *res[i].prev_residue == i - 1;
    if (!ok)
      return vorn_support::Err(ZodiError::Mismatch("helix residue range must be a contiguous single-chain fragment"));
    fixed_fragment = std::make_pair(*first, *last);
  }
  // Reset so that a pinned range is used from the first frame and a searched run is found afresh
  // on each run.
  remembered_fragment = fixed_fragment;
  for (auto* c : {&time, &radius, &twist, &rise, &length, &dipole, &rmsd, &ca_phi, &phi, &psi, &hb3, &hb4, &hb5,
                  &ellipticity, &residue_rmsd})
    c->clear();
  fragment_start.clear();
  fragment_end.clear();
  fragment_mask.clear();
  in_fragment.assign(res.size(), 0);
  coupling_sum.assign(res.size(), 0.0);
  coupling_count.assign(res.size(), 0);
  n_frames = 0;
  used_box = false;
  return {};
}

ZStatus HelixPlan::process_chunk(const FrameChunk& chunk, const System& system, const Device& device) {
  (void)device;
  const auto& res = model.residues;
  const std::size_t nr = res.size();
  // With no residues, frames are not counted, so n_frames stays 0 and time stays empty.
  if (nr == 0 || chunk.n_frames == 0) return {};
  // The model's atom indices address whole frames of the system.
  if (chunk.n_atoms < system.n_atoms() || chunk.coords.size() < chunk.n_frames * chunk.n_atoms)
    return vorn_support::Err(ZodiError::Mismatch("trajectory atom count does not match system"));
  const double scale = length_scale;
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    if (chunk.frame_cell(f).kind != zodi_core::CellBox::Kind::None) used_box = true;
    const auto t = chunk.frame_time(f);
    // When a frame has no time, it gets its index across chunks; n_frames is only incremented
    // further down.
    time.push_back(t ? *t : static_cast<float>(n_frames));
    const ss::BackboneFrame bf = ss::compute_backbone_frame(res, chunk, f);

    for (std::size_t i = 0; i < nr; ++i) {
      if (!bf.phi[i] || !bf.psi[i]) continue;
      const double ph = *bf.phi[i], ps = *bf.psi[i];
      // Summed per residue only when both dihedrals exist; finalize divides by coupling_count and
      // adds a constant.
      coupling_sum[i] += 2.0 * std::cos(2.0 * (ph + 30.0) * kRad) + 1.4 * std::sin((ps + 138.0) * kRad) -
                         4.1 * std::cos(2.0 * (ps + 138.0) * kRad);
      coupling_count[i] += 1;
    }

    auto longest_run = [&]() -> std::optional<std::pair<std::size_t, std::size_t>> {
      const auto flags = ss::helix_flags(res, bf);
      std::optional<std::pair<std::size_t, std::size_t>> best;
      std::size_t i = 0;
      while (i < nr) {
        if (!flags[i]) {
          ++i;
          continue;
        }
        std::size_t j = i;
        // A run grows only while the next residue is flagged, links back to j and shares j's
        // segment, so a chain break ends the run.
        while (j + 1 < nr && flags[j + 1] && res[j + 1].prev_residue && *res[j + 1].prev_residue == j &&
               res[j + 1].segment == res[j].segment)
          ++j;
        // The strict comparison keeps the earlier of two equal runs: runs 2..5 and 8..11 give
        // 2..5.
        if (!best || j - i > best->second - best->first) best = std::make_pair(i, j);
        i = j + 1;
      }
      return best;
    };
    std::optional<std::pair<std::size_t, std::size_t>> frag;
    // Order of choice: the pinned range, then a fresh search each frame, then the remembered run.
    // Otherwise the first run found is remembered, and frames before it get no fragment.
    if (fixed_fragment) frag = fixed_fragment;
    else if (check_each_frame) frag = longest_run();
    else if (remembered_fragment) frag = remembered_fragment;
    else {
      frag = longest_run();
      if (frag) remembered_fragment = frag;
    }

    // row and rrow mark this frame's nr-entry row in the flattened frame-by-residue arrays, which
    // grow even when no fragment is found.
    const std::size_t row = fragment_mask.size();
    fragment_mask.resize(row + nr, 0);
    const std::size_t rrow = residue_rmsd.size();
    residue_rmsd.resize(rrow + nr, std::numeric_limits<float>::quiet_NaN());
    // Keeps all thirteen per-frame series as long as time when a frame yields no measure.
    auto push_nan = [&]() {
      for (auto* c : {&radius, &twist, &rise, &length, &dipole, &rmsd, &ca_phi, &phi, &psi, &hb3, &hb4, &hb5,
                      &ellipticity})
        c->push_back(std::numeric_limits<float>::quiet_NaN());
    };
    ++n_frames;
    if (!frag) {
      fragment_start.push_back(-1);
      fragment_end.push_back(-1);
      push_nan();
      continue;
    }
    const auto [first, last] = *frag;
    for (std::size_t i = first; i <= last; ++i) {
      fragment_mask[row + i] = 1;
      in_fragment[i] += 1;
    }
    fragment_start.push_back(res[first].resid);
    fragment_end.push_back(res[last].resid);

    trace_.clear();
    // Only CA positions that are present enter the trace, so n can be smaller than the fragment
    // length.
    for (std::size_t i = first; i <= last; ++i)
      if (bf.ca_pos[i]) trace_.push_back(*bf.ca_pos[i]);
    const std::size_t n = trace_.size();
    // With fewer than two points there is no step to average, since n - 1 would be 0.
    if (n < 2) {
      push_nan();
      continue;
    }

    // Superposition on the ideal helix (radius 2.3, rise 1.5, 100 degrees per residue).
    moving_.resize(n);
    target_.resize(n);
    for (std::size_t k = 0; k < n; ++k) {
      const double a = 100.0 * static_cast<double>(k) * kRad;
      target_[k] = {static_cast<float>(2.3 * std::cos(a)), static_cast<float>(2.3 * std::sin(a)),
                    static_cast<float>(1.5 * static_cast<double>(k)), 0.0f};
      moving_[k] = {static_cast<float>(trace_[k][0]), static_cast<float>(trace_[k][1]),
                    static_cast<float>(trace_[k][2]), 0.0f};
    }
    // Kabsch gives the rotation R and the centroids cx of the trace and cy of the ideal helix; an
    // empty result means no fit.
    auto sup = geometry::utils::kabsch_rotation_weighted(moving_, target_, std::nullopt);
    if (!sup) {
      push_nan();
      continue;
    }
    const auto& R = sup->r;
    FitResult fr;
    fr.fitted.resize(n);
    fr.residuals.resize(n);
    double ss2 = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
      const P3 d = sub(trace_[k], sup->cx);
      P3 q{};
      // q = R (p - cx) + cy places each CA in the ideal helix's frame, whose axis is z.
      for (int r = 0; r < 3; ++r) q[r] = R[r][0] * d[0] + R[r][1] * d[1] + R[r][2] * d[2] + sup->cy[r];
      fr.fitted[k] = q;
      const double a = 100.0 * static_cast<double>(k) * kRad;
      const P3 ideal{2.3 * std::cos(a), 2.3 * std::sin(a), 1.5 * static_cast<double>(k)};
      fr.residuals[k] = norm(sub(q, ideal));
      ss2 += fr.residuals[k] * fr.residuals[k];
    }
    // Root mean square of the distances from each fitted CA to its ideal point.
    fr.rmsd = std::sqrt(ss2 / static_cast<double>(n));

    // With fit, the geometry is read in the ideal helix's frame. Otherwise the trace is centred,
    // its first-to-last direction is turned onto z, and it is then turned about z until the first
    // point lies on +x.
    if (fit) {
      geom_ = fr.fitted;
    } else {
      P3 c{0.0, 0.0, 0.0};
      for (const auto& p : trace_)
        for (int k = 0; k < 3; ++k) c[k] += p[k];
      for (int k = 0; k < 3; ++k) c[k] /= static_cast<double>(n);
      geom_.resize(n);
      for (std::size_t k = 0; k < n; ++k) geom_[k] = sub(trace_[k], c);
      const P3 a = unit(sub(geom_[n - 1], geom_[0]));
      const P3 z{0.0, 0.0, 1.0};
      const P3 axz = cross(a, z);
      const double s = norm(axz);
      // Rodrigues rotation about the normalised a × z, by the angle between a and z.
      if (s > 1e-12) {
        const P3 u{axz[0] / s, axz[1] / s, axz[2] / s};
        const double ang = std::acos(std::clamp(dot(a, z), -1.0, 1.0));
        const double ca = std::cos(ang), sa = std::sin(ang);
        for (auto& p : geom_) p = rotate(p, u, ca, sa);
      } else if (!(dot(a, z) > 0.0)) {
        const P3 u = std::fabs(a[0]) < 0.9 ? unit(cross(a, P3{1.0, 0.0, 0.0})) : unit(cross(a, P3{0.0, 1.0, 0.0}));
        for (auto& p : geom_) p = rotate(p, u, -1.0, 1.2246467991473532e-16);
      }
      // Cancels the first point's azimuth, so it becomes 0.
      const double ang = -std::atan2(geom_[0][1], geom_[0][0]);
      const double ca = std::cos(ang), sa = std::sin(ang);
      for (auto& p : geom_) p = P3{ca * p[0] - sa * p[1], sa * p[0] + ca * p[1], p[2]};
    }

    double rsum = 0.0, tsum = 0.0, zsum = 0.0;
    for (std::size_t k = 0; k < n; ++k) rsum += std::sqrt(geom_[k][0] * geom_[k][0] + geom_[k][1] * geom_[k][1]);
    for (std::size_t k = 0; k + 1 < n; ++k) {
      // Change of azimuth per step in degrees, wrapped into -90..270 so that atan2's jump at 180
      // does not break a step. For example, going from 170 to -90 gives -260, which is wrapped to
      // 100.
      double d = (std::atan2(geom_[k + 1][1], geom_[k + 1][0]) - std::atan2(geom_[k][1], geom_[k][0])) * kDeg;
      if (d < -90.0) d += 360.0;
      else if (d > 270.0) d -= 360.0;
      tsum += d;
      zsum += geom_[k + 1][2] - geom_[k][2];
    }
    // Here n >= 2, so dn1 is at least 1.
    const double dn = static_cast<double>(n), dn1 = static_cast<double>(n - 1);

    P3 dip{0.0, 0.0, 0.0};
    // Adds charge times position for each backbone atom; an absent atom adds nothing.
    auto add_charge = [&](const ss::OptPoint& p, double q) {
      if (!p) return;
      for (int k = 0; k < 3; ++k) dip[k] += q * (*p)[k];
    };
    Mean mphi, mpsi, m3, m4, m5;
    double ell = 0.0;
    for (std::size_t i = first; i <= last; ++i) {
      add_charge(bf.c_pos[i], 0.42);
      add_charge(bf.o_pos[i], -0.42);
      add_charge(bf.n_pos[i], -0.20);
      add_charge(bf.h_pos[i], 0.20);
      mphi.add(bf.phi[i]);
      mpsi.add(bf.psi[i]);
      // These distances are scaled into output units, while phi and psi are angles and stay as
      // they are.
      m3.add(bf.o_n_dist3[i], scale);
      m4.add(bf.o_n_dist4[i], scale);
      m5.add(bf.o_n_dist5[i], scale);
      // Ellipticity is a sum over the fragment's residues, not a mean.
      if (bf.phi[i] && bf.psi[i])
        if (const auto w = ss::average_phi_psi_weights(*bf.phi[i], *bf.psi[i])) ell += *w;
    }
    Mean mca;
    // Dihedral of four consecutive trace CAs. v and w are the outer bonds with their components
    // along the middle bond b removed, and atan2 of b·(v×w) and v·w gives a signed angle in
    // degrees. Degenerate bonds are skipped.
    for (std::size_t k = 0; n >= 4 && k + 3 < n; ++k) {
      const P3 bb = sub(trace_[k + 2], trace_[k + 1]);
      if (norm(bb) <= 1e-12) continue;
      const P3 b = unit(bb);
      P3 v = sub(trace_[k], trace_[k + 1]);
      P3 w = sub(trace_[k + 3], trace_[k + 2]);
      const double vb = dot(v, b), wb = dot(w, b);
      for (int c = 0; c < 3; ++c) {
        v[c] -= vb * b[c];
        w[c] -= wb * b[c];
      }
      const double lv = norm(v), lw = norm(w);
      if (lv <= 1e-12 || lw <= 1e-12) continue;
      for (int c = 0; c < 3; ++c) {
        v[c] /= lv;
        w[c] /= lw;
      }
      mca.add(std::atan2(dot(b, cross(v, w)), dot(v, w)) * kDeg);
    }

    // Lengths are multiplied by length_scale; twist and the other angles are not.
    radius.push_back(static_cast<float>(scale * rsum / dn));
    twist.push_back(static_cast<float>(tsum / dn1));
    rise.push_back(static_cast<float>(scale * zsum / dn1));
    length.push_back(static_cast<float>(scale * norm(sub(geom_[0], geom_[n - 1]))));
    dipole.push_back(static_cast<float>(scale * norm(dip)));
    rmsd.push_back(static_cast<float>(scale * fr.rmsd));
    ca_phi.push_back(static_cast<float>(mca.get()));
    phi.push_back(static_cast<float>(mphi.get()));
    psi.push_back(static_cast<float>(mpsi.get()));
    hb3.push_back(static_cast<float>(m3.get()));
    hb4.push_back(static_cast<float>(m4.get()));
    hb5.push_back(static_cast<float>(m5.get()));
    ellipticity.push_back(static_cast<float>(ell));
    // Residuals go into this frame's row at first + k; all other entries stay NaN.
    for (std::size_t k = 0; k < n && first + k < nr; ++k)
      residue_rmsd[rrow + first + k] = static_cast<float>(fr.residuals[k] * scale);
  }
  return {};
}

ZResult<PlanOutput> HelixPlan::finalize() {
  executor::HelixOutput out;
  const std::size_t nr = model.residues.size();
  out.labels = model.labels;
  out.helicity_fraction.assign(nr, 0.0f);
  out.jca_ha.assign(nr, std::numeric_limits<float>::quiet_NaN());
  // Fraction of frames in which residue i belonged to the chosen fragment. Residues that never had
  // both dihedrals keep a NaN coupling.
  for (std::size_t i = 0; i < nr; ++i) {
    if (n_frames > 0)
      out.helicity_fraction[i] = static_cast<float>(in_fragment[i]) / static_cast<float>(n_frames);
    if (coupling_count[i] > 0)
      out.jca_ha[i] = static_cast<float>(coupling_sum[i] / static_cast<double>(coupling_count[i]) + 140.3);
  }
  // exchange moves each series out and leaves the plan's vector empty. in_fragment and the
  // coupling sums are not reset here.
  out.time = std::exchange(time, {});
  out.fragment_start = std::exchange(fragment_start, {});
  out.fragment_end = std::exchange(fragment_end, {});
  out.radius = std::exchange(radius, {});
  out.twist = std::exchange(twist, {});
  out.rise = std::exchange(rise, {});
  out.length = std::exchange(length, {});
  out.dipole = std::exchange(dipole, {});
  out.rmsd = std::exchange(rmsd, {});
  out.ca_phi = std::exchange(ca_phi, {});
  out.phi = std::exchange(phi, {});
  out.psi = std::exchange(psi, {});
  out.hb3 = std::exchange(hb3, {});
  out.hb4 = std::exchange(hb4, {});
  out.hb5 = std::exchange(hb5, {});
  out.ellipticity = std::exchange(ellipticity, {});
  out.fragment_mask = std::exchange(fragment_mask, {});
  out.residue_rmsd = std::exchange(residue_rmsd, {});
  out.frames = n_frames;
  out.residues = nr;
  out.length_scale = static_cast<float>(length_scale);
  out.fit = fit;
  out.check_each_frame = check_each_frame;
  out.used_box = used_box;
  return PlanOutput(std::move(out));
}

}  // namespace zodi_engine::plans::analysis::helix
