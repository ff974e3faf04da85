/*
 * Builds the self part of the van Hove correlation for a selection. init checks the bin and scale
 * options and clears any stored frames; process_chunk appends each frame's selected positions
 * (multiplied by length_scale), its box when periodic handling is on, and its time; finalize runs
 * once all chunks are in. finalize works on a copy of the positions: it optionally rescales and
 * unwraps them, then counts each atom's displacement over every pair of frames into lag rows and
 * distance columns. Each row is divided by its atom pairs times r_bin, giving a density per unit
 * distance.
 */
#include "zodi-engine/src/plans/analysis/vanhove/vanhove.hpp"

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "zodi-engine/src/executor/plan_output.hpp"
#include "zodi-engine/src/plans/analysis/group/absent.hpp"
#include "zodi-engine/src/plans/geometry/utils.hpp"

namespace zodi_engine::plans::analysis::vanhove {

using executor::VanHoveOutput;
using zodi_core::ZodiError;

namespace {

bool positive_finite(double v) { return std::isfinite(v) && v > 0.0; }

// A non-negative real as an index: NaN and negatives give 0, values past the
// range the largest index.
std::size_t saturating_index(double v) {
  // Written as a negated comparison so that NaN, for which every comparison is false, also lands
  // here.
  if (!(v > 0.0)) return 0;
  constexpr double top = static_cast<double>(std::numeric_limits<std::size_t>::max());
  // Casting a double at or past the range of size_t is undefined, so such values map to the
  // largest index before the cast.
  if (v >= top) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(v);
}

// Keeps pair counts at the maximum instead of wrapping to zero.
uint64_t sat_inc(uint64_t a) { return a == std::numeric_limits<uint64_t>::max() ? a : a + 1; }

}  // namespace

ZStatus VanHovePlan::init(const System& system, const Device& device) {
  (void)system;
  (void)device;
  // positive_finite refuses zero, negatives, NaN and infinities alike.
  if (!positive_finite(r_bin)) return vorn_support::Err(ZodiError::Parse("vanhove requires r_bin > 0"));
  if (!positive_finite(r_max)) return vorn_support::Err(ZodiError::Parse("vanhove requires r_max > 0"));
  if (sqrt_time_bin && !positive_finite(*sqrt_time_bin))
    return vorn_support::Err(ZodiError::Parse("vanhove sqrt_time_bin must be finite and > 0"));
  if (!positive_finite(length_scale))
    return vorn_support::Err(ZodiError::Parse("vanhove length_scale must be finite and > 0"));
  if (!positive_finite(time_scale))
    return vorn_support::Err(ZodiError::Parse("vanhove time_scale must be finite and > 0"));
  // The distance bins of every lag row: refused before frames are stored.
  if (std::ceil(r_max / r_bin) > static_cast<double>(geometry::utils::kMaxOptionValues)) {
    // For example, r_max 10 and r_bin 0.3 give ceil(33.3) = 34 bins, which is checked against the
    // cap before any frame is stored.
    char msg[160];
    std::snprintf(msg, sizeof msg, "vanhove r_max / r_bin gives %.6g distance bins, more than %zu", r_max / r_bin,
                  geometry::utils::kMaxOptionValues);
    return vorn_support::Err(ZodiError::Parse(msg));
  }
  // Resets everything accumulated, so a second init starts a fresh trajectory.
  n_sel_ = selection.size();
  positions_.clear();
  cells_.clear();
  n_frames_ = 0;
  first_time_.reset();
  last_time_.reset();
  have_times_ = false;
  return {};
}

ZStatus VanHovePlan::process_chunk(const FrameChunk& chunk, const System& system, const Device& device) {
  (void)system;
  (void)device;
  // An empty selection or an empty chunk adds nothing and is not an error.
  if (n_sel_ == 0 || chunk.n_frames == 0) return {};
  // Chunks must already hold only the selected atoms (preferred_selection asks for them), with
  // coords covering n_frames × n_atoms.
  if (chunk.n_atoms != n_sel_ || chunk.coords.size() < chunk.n_frames * chunk.n_atoms)
    return vorn_support::Err(
        ZodiError::Mismatch("vanhove expected selected-atom chunks matching the analysis selection"));
  // Boxes are stored only when scaling or unwrapping is on, and then one is needed per frame.
  const bool keep_cells = periodic();
  if (keep_cells && chunk.box.size() != chunk.n_frames)
    return vorn_support::Err(ZodiError::Mismatch("vanhove requires box metadata for every frame"));
  positions_.reserve(positions_.size() + chunk.n_frames * n_sel_);
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    // A frame without a time leaves both times as they were, so the span runs from the first timed
    // frame to the latest one.
    if (const auto t = chunk.frame_time(f)) {
      last_time_ = static_cast<double>(*t);
      if (!first_time_) first_time_ = last_time_;
      have_times_ = true;
    }
    if (keep_cells) cells_.push_back(chunk.frame_cell(f));
    // Coordinates are frame-major, with n_sel_ atoms per frame.
    const auto* base = chunk.coords.data() + f * n_sel_;
    for (std::size_t i = 0; i < n_sel_; ++i)
      positions_.push_back({static_cast<double>(base[i][0]) * length_scale,
                            static_cast<double>(base[i][1]) * length_scale,
                            static_cast<double>(base[i][2]) * length_scale});
    n_frames_ += 1;
  }
  return {};
}

ZResult<PlanOutput> VanHovePlan::finalize() {
  VanHoveOutput out;
  out.r_bin = static_cast<float>(r_bin);
  out.r_max = static_cast<float>(r_max);
  // The number of distance columns, e.g. 34 for r_max 10 and r_bin 0.3.
  const std::size_t n_r = saturating_index(std::ceil(r_max / r_bin));
  // With nothing to histogram, the output carries only r_bin and r_max.
  if (n_sel_ == 0 || n_frames_ == 0 || n_r == 0) return PlanOutput(std::move(out));

  const std::size_t last = n_frames_ - 1;
  // V is the largest frame lag; max_lag 0 leaves only the lag-0 row.
  const std::size_t V = max_lag ? std::min(*max_lag, last) : last;

  // g is the time of one frame lag; without frame times one frame counts as one unit, times
  // time_scale.
  double g = time_scale;
  if (n_frames_ > 1 && have_times_) {
    // Mean frame spacing, e.g. times 0 to 10 over 6 frames give 2.0; it is rounded to four
    // decimals, and a non-finite or non-positive spacing falls back to 1.0.
    const double raw = (*last_time_ - *first_time_) / static_cast<double>(last);
    const double dt = (std::isfinite(raw) && raw > 0.0) ? std::round(raw * 10000.0) / 10000.0 : 1.0;
    g = dt * time_scale;
  }

  // Maps a frame lag to a row. With sqrt_time_bin the row is round(sqrt(w × g) / sqrt_time_bin): g
  // 2, w 8 and bin 1 give sqrt(16) = 4, so several lags can share a row and some rows get none.
  auto lag_bin = [&](std::size_t w) -> std::size_t {
    if (!sqrt_time_bin) return w;
    return saturating_index(std::round(std::sqrt(static_cast<double>(w) * g) / *sqrt_time_bin));
  };
  // lag_bin never decreases with w, so the row of V is the last one; the +1 is skipped at the
  // maximum to avoid wrapping.
  const std::size_t top_bin = lag_bin(V);
  const std::size_t n_lag = top_bin == std::numeric_limits<std::size_t>::max() ? top_bin : top_bin + 1;

  // Work on a copy: finalize leaves the stored frames untouched.
  std::vector<std::array<double, 3>> pos = positions_;
  if (periodic()) {
    if (cells_.size() != n_frames_)
      return vorn_support::Err(
          ZodiError::Mismatch("vanhove requires per-frame box metadata when PBC correction is enabled"));
    // When no frame has a box, both scaling and unwrapping are skipped.
    bool any_cell = false;
    for (const CellBox& c : cells_) any_cell = any_cell || c.kind != CellBox::Kind::None;
    if (any_cell) {
      std::vector<std::array<double, 3>> lengths(n_frames_);
      for (std::size_t f = 0; f < n_frames_; ++f) {
        const CellBox& c = cells_[f];
        if (c.kind == CellBox::Kind::Triclinic)
          return vorn_support::Err(
              ZodiError::Unsupported("vanhove currently supports only orthorhombic boxes for PBC correction"));
        if (c.kind == CellBox::Kind::None)
          return vorn_support::Err(ZodiError::Mismatch(
              "vanhove requires either orthorhombic boxes for all frames or no box metadata"));
        // Each edge is scaled by length_scale, like the positions.
        for (int k = 0; k < 3; ++k) lengths[f][k] = static_cast<double>(c.v[k]) * length_scale;
      }
      std::array<double, 3> avg{0.0, 0.0, 0.0};
      for (const auto& l : lengths)
        for (int k = 0; k < 3; ++k) avg[k] += l[k];
      for (int k = 0; k < 3; ++k) avg[k] /= static_cast<double>(n_frames_);
      // Scaling divides by each frame's edge: an axis with no positive edge
      // in any frame is not periodic and is left unscaled (as unwrapping
      // leaves it alone); an axis positive in some frames and not in others
      // cannot be scaled and is refused, rather than turning positions into
      // NaN.
      std::array<bool, 3> scaled{false, false, false};
      if (scale_to_average_box) {
        static constexpr const char* kAxis[3] = {"x", "y", "z"};
        for (int k = 0; k < 3; ++k) {
          // bad keeps the first frame with an unusable edge, for the message.
          std::size_t positive = 0, bad = n_frames_;
          for (std::size_t f = 0; f < n_frames_; ++f) {
            const double l = lengths[f][k];
            if (std::isfinite(l) && l > 0.0) ++positive;
            else if (bad == n_frames_) bad = f;
          }
          if (positive == 0) continue;
          if (positive < n_frames_) {
            char msg[200];
            std::snprintf(msg, sizeof msg,
                          "vanhove scale_to_average_box requires positive box lengths: frame %zu has a %s edge of "
                          "%g (pass scale_to_average_box=False to keep the positions as read)",
                          bad, kAxis[k], lengths[bad][k]);
            return vorn_support::Err(ZodiError::Mismatch(msg));
          }
          scaled[static_cast<std::size_t>(k)] = true;
        }
      }
      // Each atom is unwrapped from where it last was present (the frame
      // before, unless it was absent there).
      std::vector<const std::array<double, 3>*> last(n_sel_, nullptr);
      for (std::size_t f = 0; f < n_frames_; ++f) {
        auto* fp = pos.data() + f * n_sel_;
        // A frame is scaled before it is unwrapped, so displacements are compared in average-box
        // coordinates.
        if (scale_to_average_box) {
          std::array<double, 3> factor{};
          for (int k = 0; k < 3; ++k) factor[k] = scaled[k] ? avg[k] / lengths[f][k] : 1.0;
          for (std::size_t i = 0; i < n_sel_; ++i)
            for (int k = 0; k < 3; ++k) fp[i][k] *= factor[k];
        }
        if (!remove_pbc_jumps) continue;
        for (std::size_t i = 0; i < n_sel_; ++i) {
          // An absent atom is skipped without touching last[i], so after a gap it is unwrapped
          // against its last present frame.
          if (!absent::present(fp[i])) continue;
          const auto* prev = last[i];
          last[i] = &fp[i];
          if (prev == nullptr) continue;
          for (int k = 0; k < 3; ++k) {
            // After scaling, positions live in the average box, so its edge is the period;
            // otherwise the frame's own edge is used.
            const double L = scale_to_average_box ? avg[k] : lengths[f][k];
            if (!(L > 0.0) || !std::isfinite(L)) continue;
            const double half = 0.5 * L;
            double& x = fp[i][k];
            // Whole box lengths first, so a wild coordinate cannot loop long.
            double d = x - (*prev)[k];
            // For example, L 10 and d 95: round(9.5) = 10 box lengths are removed, leaving d = −5
            // for the loops below.
            if (std::fabs(d) > 4.0 * L) {
              x -= std::round(d / L) * L;
              d = x - (*prev)[k];
            }
            // These bring d into (−L/2, L/2]: with L 10, d 7 becomes −3 and d −5 becomes 5.
            while (d > half) { x -= L; d = x - (*prev)[k]; }
            while (d <= -half) { x += L; d = x - (*prev)[k]; }
          }
        }
      }
    }
  }

  // Checked by division so that n_lag × n_r cannot overflow.
  if (n_lag > geometry::utils::kMaxOptionValues / n_r)
    return vorn_support::Err(ZodiError::Unsupported(
        "vanhove histogram of " + std::to_string(n_lag) + " lag bins x " + std::to_string(n_r) +
        " distance bins is too large (at most " + std::to_string(geometry::utils::kMaxOptionValues) + " cells)"));
  // An atom absent from either frame of a pair (a position not finite) adds
  // no displacement, and the rows are normalised by the atom pairs that
  // did: `moved` counts them, per lag bin, once any frame lacked an atom.
  std::vector<uint8_t> full(n_frames_, 1);
  std::size_t present_atoms = 0;
  for (std::size_t f = 0; f < n_frames_; ++f) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < n_sel_; ++i) n += absent::present(pos[f * n_sel_ + i]) ? 1 : 0;
    full[f] = n == n_sel_;
    present_atoms += n;
  }
  const bool absent = present_atoms != n_sel_ * n_frames_;
  std::vector<double> table(n_lag * n_r, 0.0);
  std::vector<uint64_t> pairs(n_lag, 0);
  std::vector<double> moved(absent ? n_lag : 0, 0.0);
  // Lag 0 pairs each frame with itself: every present atom has zero displacement and goes to
  // distance bin 0, with one frame pair per frame.
  pairs[0] = static_cast<uint64_t>(n_frames_);
  table[0] = absent ? static_cast<double>(present_atoms) : static_cast<double>(n_sel_) * static_cast<double>(n_frames_);
  if (absent) moved[0] = static_cast<double>(present_atoms);
  const double r_max2 = r_max * r_max;
  for (std::size_t w = 1; w <= V; ++w) {
    const std::size_t b = lag_bin(w);
    if (b >= n_lag) continue;
    double* row = table.data() + b * n_r;
    // Every time origin q whose partner frame q + w exists.
    for (std::size_t q = 0; q + w < n_frames_; ++q) {
      const auto* a = pos.data() + q * n_sel_;
      const auto* p = pos.data() + (q + w) * n_sel_;
      for (std::size_t i = 0; i < n_sel_; ++i) {
        const double dx = p[i][0] - a[i][0];
        const double dy = p[i][1] - a[i][1];
        const double dz = p[i][2] - a[i][2];
        const double d2 = dx * dx + dy * dy + dz * dz;
        // A non-finite position makes d2 NaN, which fails this test, so absent atoms add nothing;
        // displacements at or past r_max are dropped but still count in the normalisation.
        if (d2 < r_max2) {
          const std::size_t j = saturating_index(std::floor(std::sqrt(d2) / r_bin));
          if (j < n_r) row[j] += 1.0;
        }
      }
      if (absent) {
        std::size_t n = n_sel_;
        // Only pairs touching a frame with absent atoms are recounted atom by atom.
        if (!full[q] || !full[q + w]) {
          n = 0;
          for (std::size_t i = 0; i < n_sel_; ++i) n += absent::present(a[i]) && absent::present(p[i]) ? 1 : 0;
        }
        moved[b] += static_cast<double>(n);
      }
      // pairs counts frame pairs per row, summed over every lag that maps to it.
      pairs[b] = sat_inc(pairs[b]);
    }
  }

  out.matrix.assign(n_lag * n_r, 0.0f);
  for (std::size_t b = 0; b < n_lag; ++b) {
    // Rows with no pairs, or with no measured atom pairs, stay zero.
    if (pairs[b] == 0 || (absent && moved[b] == 0.0)) continue;
    // For example, 100 frame pairs of 50 atoms with r_bin 0.1 give a norm of 500, so a bin holding
    // 250 counts becomes 0.5; a row times r_bin sums to the fraction of atoms that moved less than
    // r_max.
    const double norm =
        (absent ? moved[b] : static_cast<double>(pairs[b]) * static_cast<double>(n_sel_)) * r_bin;
    for (std::size_t j = 0; j < n_r; ++j)
      out.matrix[b * n_r + j] = static_cast<float>(table[b * n_r + j] / norm);
  }
  out.r.resize(n_r);
  // r holds the left edge of each distance bin.
  for (std::size_t j = 0; j < n_r; ++j) out.r[j] = static_cast<float>(static_cast<double>(j) * r_bin);
  out.time.resize(n_lag);
  out.time_sqrt.resize(n_lag);
  for (std::size_t k = 0; k < n_lag; ++k) {
    const double kd = static_cast<double>(k);
    // With sqrt_time_bin the axis comes from the row index: bin 0.5 and row 3 give 1.5 and 2.25;
    // otherwise row k is lag k and time is k × g.
    if (sqrt_time_bin) {
      out.time_sqrt[k] = static_cast<float>(kd * *sqrt_time_bin);
      out.time[k] = static_cast<float>((kd * *sqrt_time_bin) * (kd * *sqrt_time_bin));
    } else {
      out.time[k] = static_cast<float>(kd * g);
      out.time_sqrt[k] = static_cast<float>(std::sqrt(kd * g));
    }
  }
  // counts are frame pairs per row, not atom pairs.
  out.counts = std::move(pairs);
  out.n_lag_bins = n_lag;
  out.n_r_bins = n_r;
  return PlanOutput(std::move(out));
}

}  // namespace zodi_engine::plans::analysis::vanhove
