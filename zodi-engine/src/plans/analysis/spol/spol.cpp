/*
 * Measures how solvent molecules are polarised around a solute. init checks the options and the
 * flat molecule layout (atoms in molecule_atoms, molecule m spanning molecule_offsets[m] to [m +
 * 1]) and resets the accumulators. process_chunk handles each frame in turn: the first frame fixes
 * the shell histogram, then solute reference points are built, each molecule's reference atom is
 * found with the molecule made whole, and its nearest reference point is searched for. That
 * distance is binned, and molecules inside the window add their dipole sums. finalize turns the
 * histogram and sums into per-frame and per-molecule averages; init must run before any chunk.
 */
#include "zodi-engine/src/plans/analysis/spol/spol.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <string>
#include <utility>

#include "support/src/numeric.hpp"
#include "zodi-engine/src/plans/geometry/utils.hpp"

namespace zodi_engine::plans::analysis::spol {

using sorient::Vec3d;
using zodi_core::ZodiError;
namespace num = vorn_support::num;

namespace {

// Both helpers wrap a message in an error result of one kind, so validation failures read as
// one-line returns.
auto parse(const char* m) { return zodi_core::Err(ZodiError::Parse(m)); }
auto mismatch(const char* m) { return zodi_core::Err(ZodiError::Mismatch(m)); }

// Histograms longer than this are refused rather than allocated.
constexpr std::size_t kMaxBins = std::size_t{1} << 26;

}  // namespace

// Each index k of atom1 becomes one three-atom molecule (atom1[k], atom2[k], atom3[k]); for
// example, two entries give offsets {0, 3, 6}.
SpolPlan::SpolPlan(Selection solute, const std::vector<uint32_t>& atom1, const std::vector<uint32_t>& atom2,
                   const std::vector<uint32_t>& atom3, std::vector<double> q, double rmin, double rmax, double width)
    : solute_selection(std::move(solute)), charges(std::move(q)), r_min(rmin), r_max(rmax), bin(width) {
  const std::size_t n = atom1.size();
  // Entries of atom2 or atom3 past atom1's length are ignored; a shorter list leaves offsets at
  // {0} and is reported by init rather than here.
  short_triplets_ = atom2.size() < n || atom3.size() < n;
  molecule_offsets.push_back(0);
  if (short_triplets_) return;
  molecule_atoms.reserve(3 * n);
  for (std::size_t k = 0; k < n; ++k) {
    molecule_atoms.insert(molecule_atoms.end(), {atom1[k], atom2[k], atom3[k]});
    molecule_offsets.push_back(molecule_atoms.size());
  }
}

// Takes the plan as an rvalue and returns it moved, so calls chain on a temporary; the new layout
// is only checked in init.
SpolPlan SpolPlan::with_molecules(std::vector<uint32_t> atoms, std::vector<std::size_t> offsets,
                                  std::array<std::size_t, 3> direction) && {
  molecule_atoms = std::move(atoms);
  molecule_offsets = std::move(offsets);
  direction_atoms = direction;
  // The triplet lists no longer describe the molecules, so their length check must not refuse
  // them.
  short_triplets_ = false;
  return std::move(*this);
}

ZStatus SpolPlan::init(const System& system, const Device& device) {
  (void)device;
  // Drops the solute tree of any earlier run so its first frame starts fresh.
  solute_keep_.clear();
  const std::size_t n_atoms = system.n_atoms();
  if (solute_selection.size() == 0) return mismatch("spol requires a non-empty solute selection");
  if (charges.size() != n_atoms) return mismatch("spol charges length must match system atom count");
  for (const double q : charges)
    if (!std::isfinite(q)) return parse("spol charges must contain only finite values");
  if (!sorient::finite_non_negative(r_min)) return parse("spol r_min must be finite and >= 0");
  if (!std::isfinite(r_max) || !(r_min < r_max)) return parse("spol r_max must be finite and > r_min");
  if (!sorient::finite_positive(bin)) return parse("spol bin must be finite and > 0");
  if (!std::isfinite(refdip)) return parse("spol refdip must be finite");
  if (r_hist_max && !sorient::finite_positive(*r_hist_max)) return parse("spol r_hist_max must be finite and > 0");
  if (!sorient::finite_positive(length_scale)) return parse("spol length_scale must be finite and > 0");
  // Masses are required whether or not use_com is set.
  if (system.atoms.mass.size() != n_atoms) return mismatch("spol requires per-atom masses for COM reference mode");
  if (short_triplets_) return mismatch("spol atom2_indices and atom3_indices must be at least as long as atom1_indices");
  if (molecule_offsets.empty() || molecule_offsets.front() != 0) return mismatch("spol molecule_offsets must start at 0");
  if (molecule_offsets.back() != molecule_atoms.size())
    return mismatch("spol molecule_offsets must end at molecule_atoms length");
  for (std::size_t k = 1; k < molecule_offsets.size(); ++k)
    if (molecule_offsets[k] < molecule_offsets[k - 1]) return mismatch("spol molecule_offsets must be non-decreasing");
  // Fewer than two offsets means zero molecules, which would leave n_mol - 1 underflowing in
  // process_chunk.
  if (molecule_offsets.size() < 2) return mismatch("spol requires at least one solvent molecule");
  // Every molecule must hold more atoms than the largest direction index and the reference atom,
  // so whole_[direction_atoms[i]] and the reference subspan stay inside it; the default {0, 1, 2}
  // needs at least three atoms each.
  const std::size_t far = std::max({direction_atoms[0], direction_atoms[1], direction_atoms[2]});
  for (std::size_t k = 0; k + 1 < molecule_offsets.size(); ++k) {
    const std::size_t size = molecule_offsets[k + 1] - molecule_offsets[k];
    if (size == 0) return mismatch("spol molecule_offsets may not contain empty molecules");
    if (far >= size || reference_atom >= size) return mismatch("spol reference_atom/direction_atom exceeds molecule size");
  }
  for (const uint32_t a : molecule_atoms)
    if (a >= n_atoms) return mismatch("spol atom index out of bounds");
  for (const uint32_t a : solute_selection.span())
    if (a >= n_atoms) return mismatch("spol atom index out of bounds");

  // Run state is reset so a second init starts a new run; hist_ready false makes the next first
  // frame size the histogram again.
  shell_hist.clear();
  n_bins = 0;
  hist_extent = 0.0;
  window_count = 0;
  dipole_sum = dipole_sq_sum = radial_dipole_sum = radial_polarization_sum = 0.0;
  n_frames = 0;
  used_box = false;
  hist_ready = false;
  return {};
}

// The extent is r_hist_max if given, else 0.495 of the smallest scaled cell length, else 10 r_max;
// it is rounded up to whole bins, e.g. w = 1.0, bin = 0.3 gives ceil(3.33) = 4 bins and an extent
// of 1.2.
ZStatus SpolPlan::start_histogram(const zodi_core::CellBox& cell) {
  double w;
  if (r_hist_max) w = *r_hist_max;
  else if (!cell.is_none()) w = 0.495 * sorient::smallest_cell_length(cell) * length_scale;
  else w = 10.0 * r_max;
  if (!sorient::finite_positive(w)) return parse("spol requires positive histogram extent");
  // The saturating cast keeps an enormous quotient from wrapping before the kMaxBins check refuses
  // it.
  n_bins = std::max<std::size_t>(num::saturating_cast<std::size_t>(std::ceil(w / bin)), 1);
  if (n_bins > kMaxBins)
    return zodi_core::Err(ZodiError::Parse("spol histogram of " + std::to_string(n_bins) + " bins is too large"));
  hist_extent = static_cast<double>(n_bins) * bin;
  shell_hist.assign(n_bins, 0);
  hist_ready = true;
  return {};
}

ZStatus SpolPlan::process_chunk(const FrameChunk& chunk, const System& system, const Device& device) {
  (void)device;
  const double s = length_scale;
  const auto masses = std::span<const float>(system.atoms.mass);
  const auto solute = solute_selection.span();
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const auto cell = chunk.frame_cell(f);
    // Only the first frame's cell sizes the histogram; later frames with other cells keep that
    // extent.
    if (!hist_ready) VORN_TRY(start_histogram(cell));
    if (!cell.is_none()) used_box = true;
    const auto pos = chunk.frame_coords(f);
    const sorient::FrameImage image = VORN_TRY(sorient::FrameImage::of_unscaled_inverse(cell, s));
    // solute_keep_ carries the solute's tree from frame to frame while refs_ is refilled.
    VORN_TRY(sorient::reference_positions_into(pos, solute, masses, s, image, use_com, refs_, &solute_keep_));
    const std::size_t n_mol = molecule_offsets.size() - 1;
    // Each molecule's reference atom, the molecule made whole from its
    // first atom.
    at_.resize(n_mol);
    for (std::size_t m = 0; m < n_mol; ++m) {
      // The anchor is the molecule's first atom; whole_molecule walks atoms 0..reference_atom and
      // only the reference atom's unwrapped position is kept.
      const uint32_t anchor = molecule_atoms[molecule_offsets[m]];
      const uint32_t a = molecule_atoms[molecule_offsets[m] + reference_atom];
      const Vec3d ra = sorient::scaled_position(pos[anchor], s);
      at_[m] = ra;
      if (a != anchor)
        sorient::whole_molecule(pos,
                                std::span<const uint32_t>(molecule_atoms).subspan(molecule_offsets[m], reference_atom + 1),
                                image, s, [&](std::size_t k, const Vec3d& r) {
                                  if (k == reference_atom) at_[m] = r;
                                });
      // A molecule with an atom that is not finite is absent: counted nowhere.
      for (std::size_t j = molecule_offsets[m]; j < molecule_offsets[m + 1]; ++j)
        if (!geometry::utils::present(pos[molecule_atoms[j]])) at_[m][0] = std::numeric_limits<double>::quiet_NaN();
    }
    // The nearest reference point of each molecule (the first of equal
    // ones), where it lies within the reach of the histogram and the window:
    // the search widens around the molecule until no unseen reference point
    // can be nearer (the rule's image is never nearer than the nearest one),
    // and a molecule without one within the reach counts nowhere.
    const double reach = std::max(hist_extent, r_max);
    // One radius serves both the histogram and the window, so a molecule beyond both is never
    // measured further.
    const double reach2 = reach * reach;
    ref_points_.resize(refs_.size());
    ref_entries_.resize(refs_.size());
    for (std::size_t r = 0; r < refs_.size(); ++r) {
      // Single-precision copies for the search; each entry is the reference point's own index.
      ref_points_[r] = sorient::single_point(refs_[r]);
      ref_entries_[r] = static_cast<uint32_t>(r);
    }
    // The search structure is only prepared when searching; with every_reference it is never
    // consulted.
    if (!every_reference) nearest_search_.prepare(ref_points_, ref_entries_, sorient::scaled_cell(cell, s));
    // A single-precision look first (orthorhombic cells of plain lengths):
    // only the reference points it cannot tell from the nearest one looked
    // at so far (within twice a bound far above its rounding) are measured
    // in full.
    const bool look = cell.is_orthorhombic() && refs_.size() > 1;
    std::array<float, 3> lf{}, inv{};
    float extent = 0.0f;  // largest |coordinate| of the reference points, plus the lengths
    if (look) {
      for (const auto& c : ref_points_)
        for (std::size_t k = 0; k < 3; ++k) extent = std::max(extent, std::fabs(c[k]));
      for (std::size_t k = 0; k < 3; ++k) {
        lf[k] = static_cast<float>(sorient::cell_length(cell, k) * s);
        // Reciprocal lengths let the look image each axis with nearbyint instead of a division.
        inv[k] = 1.0f / lf[k];
        extent += lf[k];
      }
      look_q_.resize(refs_.size());
    }
    nearest_.resize(n_mol);
    for (std::size_t m = 0; m < n_mol; ++m) {
      // A default Nearest has found false, which is what absent molecules keep.
      Nearest best;
      const Vec3d p = at_[m];
      // A NaN first coordinate marks a molecule with a non-finite atom.
      if (!std::isfinite(p[0])) {
        nearest_[m] = best;
        continue;
      }
      const auto pf = sorient::single_point(p);
      // The full measure: nearest_within2 images the displacement, limited to the best so far or
      // the reach. Equal distances keep the lower reference index, so the first of equal points
      // wins.
      auto exact = [&](uint32_t r) {
        // A nearer image than the rounded one is sought only where it could
        // reach the nearest so far, and within the reach (beyond it a
        // molecule counts nowhere).
        Vec3d dd = sorient::sub(p, refs_[r]);
        const double q = image.nearest_within2(dd.data(), best.found ? std::min(best.q, reach2) : reach2);
        if (!std::isfinite(q)) return;  // a reference point that is not finite is absent
        if (!best.found || q < best.q || (q == best.q && r < best.ref)) best = Nearest{dd, q, r, true};
      };
      // The coordinate magnitude scales the look's rounding bound; if it is 1e30 or more, or NaN
      // (the comparison fails), every candidate is measured in full.
      const float far = std::max({std::fabs(pf[0]), std::fabs(pf[1]), std::fabs(pf[2])}) + extent;
      const bool looks = look && far < 1e30f;
      const float bound = far * 3.0517578125e-05f;  // 2^-15: each look is within it of the full distance
      float least = std::numeric_limits<float>::infinity();
      // Returns the current search radius to the nearest search: the distance to the best point
      // once one lies within reach, otherwise the reach itself.
      auto measure = [&](const zodi_core::neighbors::CandidateBlock& blk) {
        if (!looks) {
          for (std::size_t t = 0; t < blk.n; ++t) exact(blk.entry[t]);
        } else {
          for (std::size_t t = 0; t < blk.n; ++t) {
            const auto& c = ref_points_[blk.entry[t]];
            float d[3] = {pf[0] - c[0], pf[1] - c[1], pf[2] - c[2]};
            for (std::size_t k = 0; k < 3; ++k) d[k] -= std::nearbyint(d[k] * inv[k]) * lf[k];
            const float q = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
            look_q_[t] = q;
            least = std::min(least, q);
          }
          // least persists across blocks, so any candidate whose look exceeds the smallest look so
          // far by more than twice the bound cannot be the nearest and is not measured.
          const float keep = std::sqrt(least) + 2.0f * bound;
          const float keep2 = keep * keep;
          for (std::size_t t = 0; t < blk.n; ++t)
            if (!(look_q_[t] > keep2)) exact(blk.entry[t]);
        }
        return best.found && best.q < reach2 ? std::sqrt(best.q) : reach;
      };
      if (every_reference) {
        const std::size_t n_refs = ref_entries_.size();
        // One block of all entries; measure reads only entry and n (the look uses ref_points_), so
        // the coordinate pointers may be null.
        measure(zodi_core::neighbors::CandidateBlock{nullptr, nullptr, nullptr, ref_entries_.data(), n_refs});
      } else {
        nearest_search_.nearest(pf, measure);
      }
      nearest_[m] = best;
    }
    for (std::size_t m = 0; m < n_mol; ++m) {
      // Molecules with no reference point within the reach count in neither the histogram nor the
      // window.
      if (!nearest_[m].found) continue;
      const std::size_t b = molecule_offsets[m], e = molecule_offsets[m + 1];
      const Vec3d d = nearest_[m].d;
      const double d2 = sorient::dot(d, d);
      const double dist = std::sqrt(d2);
      if (dist < hist_extent) {
        // Bin floor(dist / bin), clamped to the last bin, e.g. dist 0.45 with bin 0.1 lands in bin
        // 4.
        const std::size_t k = std::min(num::saturating_cast<std::size_t>(std::floor(dist / bin)), n_bins - 1);
        shell_hist[k] = num::sat_add<uint64_t>(shell_hist[k], 1);
      }
      // The window is half-open [r_min, r_max), and a zero distance is excluded because rhat
      // divides by dist.
      if (!(d2 > 0.0 && r_min <= dist && dist < r_max)) continue;
      whole_.resize(e - b);
      // The anchor is set here and the callback fills the other atoms' unwrapped positions.
      whole_[0] = sorient::scaled_position(pos[molecule_atoms[b]], s);
      sorient::whole_molecule(pos, std::span<const uint32_t>(molecule_atoms).subspan(b, e - b), image, s,
                              [&](std::size_t k, const Vec3d& r) { whole_[k] = r; });
      double qsum = 0.0;
      for (std::size_t j = b; j < e; ++j) qsum += charges[molecule_atoms[j]];
      // Charges are shifted by their mean so a charged molecule's dipole does not depend on the
      // origin; e.g. {-0.8, 0.4, 0.5} sums to 0.1, so each is lowered by 0.0333.
      const double qmean = qsum / static_cast<double>(e - b);
      Vec3d mu{0.0, 0.0, 0.0};
      for (std::size_t j = b; j < e; ++j) {
        const double q = charges[molecule_atoms[j]] - qmean;
        for (int k = 0; k < 3; ++k) mu[k] += q * whole_[j - b][k];
      }
      // Converts e·(scaled unit) to debye, taking the scaled unit as nm.
      for (int k = 0; k < 3; ++k) mu[k] *= kDebyePerENm;
      const Vec3d& d0 = whole_[direction_atoms[0]];
      const Vec3d& d1 = whole_[direction_atoms[1]];
      const Vec3d& d2v = whole_[direction_atoms[2]];
      // The axis runs from direction atom 0 to the midpoint of direction atoms 1 and 2; a zero
      // axis stays zero, so no reference dipole is subtracted.
      Vec3d u{(d1[0] + d2v[0]) * 0.5 - d0[0], (d1[1] + d2v[1]) * 0.5 - d0[1], (d1[2] + d2v[2]) * 0.5 - d0[2]};
      const double u2 = sorient::dot(u, u);
      if (u2 > 0.0) {
        const double ul = std::sqrt(u2);
        for (auto& x : u) x /= ul;
      } else {
        u = {0.0, 0.0, 0.0};
      }
      const Vec3d rhat{d[0] / dist, d[1] / dist, d[2] / dist};
      const double mu2 = sorient::dot(mu, mu);
      dipole_sum += std::sqrt(mu2);
      dipole_sq_sum += mu2;
      radial_dipole_sum += sorient::dot(mu, rhat);
      // The dipole less refdip along the molecule's own axis; only its radial projection is kept.
      const Vec3d pol{mu[0] - refdip * u[0], mu[1] - refdip * u[1], mu[2] - refdip * u[2]};
      radial_polarization_sum += sorient::dot(pol, rhat);
      window_count = num::sat_add<uint64_t>(window_count, 1);
    }
    // Every frame is counted, including those where no molecule reaches the window.
    ++n_frames;
  }
  return {};
}

ZResult<PlanOutput> SpolPlan::finalize() {
  executor::SpolOutput out;
  out.r_window = {static_cast<float>(r_min), static_cast<float>(r_max)};
  out.bin_width = static_cast<float>(bin);
  out.use_com = use_com;
  out.reference_atom = reference_atom;
  out.refdip = static_cast<float>(refdip);
  out.used_box = used_box;
  out.length_scale = static_cast<float>(length_scale);
  // With no frames or no histogram, only the option fields are filled.
  if (n_frames > 0 && hist_ready) {
    const float frames = static_cast<float>(n_frames);
    out.r.resize(n_bins);
    out.cumulative_count.resize(n_bins);
    out.shell_count_per_frame.resize(n_bins);
    uint64_t running = 0;
    for (std::size_t i = 0; i < n_bins; ++i) {
      // r holds each bin's upper edge, e.g. bin 0 reports one bin width.
      out.r[i] = static_cast<float>(static_cast<double>(i + 1) * bin);
      running = num::sat_add(running, shell_hist[i]);
      // Running totals per frame: with 2 frames and shell counts {2, 4}, cumulative is {1, 3}.
      out.cumulative_count[i] = static_cast<float>(running) / frames;
      out.shell_count_per_frame[i] = static_cast<float>(shell_hist[i]) / frames;
    }
    // The counts are moved out, leaving shell_hist empty.
    out.shell_count = std::exchange(shell_hist, {});
    out.window_count = window_count;
    // Window molecules per frame, whether or not any were found.
    out.average_shell_size = static_cast<float>(static_cast<double>(window_count) / static_cast<double>(n_frames));
    if (window_count > 0) {
      const double w = static_cast<double>(window_count);
      const double avg = dipole_sum / w;
      out.average_dipole = static_cast<float>(avg);
      // The standard deviation as E[x^2] - E[x]^2, clamped at zero so rounding cannot yield a NaN
      // root.
      out.dipole_std = static_cast<float>(std::sqrt(std::max(dipole_sq_sum / w - avg * avg, 0.0)));
      out.average_radial_dipole = static_cast<float>(radial_dipole_sum / w);
      out.average_radial_polarization = static_cast<float>(radial_polarization_sum / w);
    }
    out.r_hist_max = static_cast<float>(hist_extent);
    out.n_frames = n_frames;
  }
  return PlanOutput(std::move(out));
}

}  // namespace zodi_engine::plans::analysis::spol
