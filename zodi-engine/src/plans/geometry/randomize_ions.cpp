/*
 * Swaps each ion residue with a randomly drawn solvent residue in every frame and records the
 * edited coordinates. init groups atoms by residue number: residues holding a selected atom become
 * ions, anchored at their lowest-index selected atom; residues touched by a non-ion around atom
 * are set aside; the rest become solvent, anchored at their first atom. init also resets the
 * generator to the seed. process_chunk filters solvent by distance to the around atoms, for the
 * whole chunk on the device when GPU state exists or per frame through the neighbour search
 * otherwise, and then draws one distinct candidate per ion. finalize hands over the flat x, y, z
 * float series.
 */
#include "zodi-engine/src/plans/geometry/randomize_ions.hpp"

#include <cmath>
#include <limits>
#include <map>
#include <utility>

#include "zodi-core/src/neighbors/periodic_cell.hpp"
#include "zodi-core/src/pbc_utils.hpp"
#include "zodi-engine/src/plans/geometry/utils.hpp"

namespace zodi_engine::plans::geometry::pbc {

using zodi_core::ZodiError;
using zodi_core::neighbors::FrameImage;
using zodi_gpu::cuda::Float4;

namespace {

double clean(double v) { return v > 0.0 ? v : 0.0; }  // negative and NaN give 0

// Shared by the two exits where an ion cannot be placed: running out of candidates, and exhausting
// the overlap attempts.
ZodiError placement_failed() { return ZodiError::Mismatch("randomize_ions: failed to place ion within max_attempts"); }

}  // namespace

RandomizeIonsPlan& RandomizeIonsPlan::with_around(std::optional<Selection> a, double by_, double overlap_,
                                                  bool noimage_) {
  // Passing no around group, or one made only of ion atoms, leaves init with no around atoms, so
  // the distance filter stays off even with a positive by.
  around = std::move(a);
  by = clean(by_);
  overlap = clean(overlap_);
  noimage = noimage_;
  return *this;
}

std::size_t RandomizeIonsPlan::draw(std::size_t n) {
  // One LCG step; unsigned wraparound keeps it modulo 2^64.
  state_ = state_ * 6364136223846793005ull + 1ull;
  // Keeps the top 53 bits and scales them by 2^-53, so u lies in [0, 1). Example: state_ >> 11 =
  // 2^52 gives u = 0.5, and n = 7 then picks 3.
  const double u = static_cast<double>(state_ >> 11) * 0x1.0p-53;
  const std::size_t pick = static_cast<std::size_t>(u * static_cast<double>(n));
  // Callers only draw from a nonempty candidate list, so n - 1 does not wrap.
  return pick < n ? pick : n - 1;
}

ZStatus RandomizeIonsPlan::init(const System& system, const Device& device) {
  output_.clear();
  // Restarting from the seed makes every run replay the same sequence of draws.
  state_ = seed;
  gpu_.reset();
  const std::size_t n = system.n_atoms();
  // Indices are checked before they are used to index ion_mask_ and resid.
  VORN_TRY(utils::check_indices(selection.span(), n));
  if (around) VORN_TRY(utils::check_indices(around->span(), n));
  ion_mask_.assign(n, 0);
  for (const uint32_t i : selection.span()) ion_mask_[i] = 1;

  // std::map orders residues by ascending residue number, and each atom list ascends because i
  // only grows, so ions_ and solvent_ come out in a fixed order.
  std::map<int32_t, std::vector<std::size_t>> residues;
  for (std::size_t i = 0; i < n; ++i) residues[system.atoms.resid[i]].push_back(i);
  ions_.clear();
  solvent_.clear();
  around_atoms_.clear();
  std::map<int32_t, bool> excluded;
  for (const auto& [resid, atoms] : residues)
    for (const std::size_t a : atoms)
      if (ion_mask_[a]) {
        // The break keeps one group per ion residue, anchored at its first selected atom.
        ions_.push_back(ResidueGroup{atoms, a});
        excluded[resid] = true;
        break;
      }
  if (around)
    for (const uint32_t i : around->span())
      if (!ion_mask_[i]) {
        around_atoms_.push_back(i);
        excluded[system.atoms.resid[i]] = true;
      }
  for (const auto& [resid, atoms] : residues)
    if (!excluded.count(resid)) solvent_.push_back(ResidueGroup{atoms, atoms.front()});
  anchors_.clear();
  for (const auto& g : solvent_) anchors_.push_back(static_cast<uint32_t>(g.anchor));

  // Device state is built only when a context exists and there are around atoms to measure
  // against.
  if (const auto* ctx = device.cuda_context(); ctx && !around_atoms_.empty()) {
    auto sel = VORN_TRY(ctx->selection(around_atoms_, std::nullopt));
    gpu_.emplace(RandomizeIonsGpuState{*ctx, std::move(sel)});
  }
  return {};
}

ZStatus RandomizeIonsPlan::process_chunk(const FrameChunk& chunk, const System&, const Device&) {
  const std::size_t n_atoms = chunk.n_atoms;
  if (n_atoms == 0 || chunk.n_frames == 0) return {};
  const std::size_t per_frame = VORN_TRY(utils::checked_mul(n_atoms, 3));
  const std::size_t total = VORN_TRY(utils::checked_mul(per_frame, chunk.n_frames));
  output_.reserve(output_.size() + total);
  if (ions_.empty()) {
    for (std::size_t f = 0; f < chunk.n_frames; ++f)
      for (const auto& p : chunk.frame_coords(f)) output_.insert(output_.end(), {p[0], p[1], p[2]});
    return {};
  }
  // Group atom lists ascend, so checking the last atom bounds the whole group.
  for (const auto* groups : {&ions_, &solvent_})
    for (const auto& g : *groups)
      if (g.atoms.back() >= n_atoms)
        return vorn_support::Err(ZodiError::Mismatch("trajectory atom count does not match system"));

  // Anchor-to-around distances of the whole chunk on the device.
  std::vector<float> gpu_min;
  const bool filter = by > 0.0 && !around_atoms_.empty();
  if (gpu_ && filter && !solvent_.empty()) {
    const auto coords = zodi_gpu::cuda::convert_coords(chunk.coords);
    std::vector<Float4> points;
    points.reserve(chunk.n_frames * solvent_.size());
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
      const auto pos = chunk.frame_coords(f);
      for (const auto& g : solvent_) {
        const auto& p = pos[g.anchor];
        points.push_back(Float4{p[0], p[1], p[2], 1.0f});
      }
    }
    // Three rows per frame; with noimage they stay zero.
    std::vector<Float4> cell(3 * chunk.n_frames, Float4{0, 0, 0, 0}), inv = cell;
    if (!noimage) {
      const auto [c, i] = VORN_TRY(utils::chunk_cell_mats(chunk));
      for (std::size_t k = 0; k < c.size(); ++k) {
        cell[k] = Float4{c[k][0], c[k][1], c[k][2], c[k][3]};
        inv[k] = Float4{i[k][0], i[k][1], i[k][2], i[k][3]};
      }
    }
    gpu_min = VORN_TRY(gpu_->ctx.min_distance_points(coords, n_atoms, chunk.n_frames, gpu_->around, points, cell,
                                                    inv, !noimage));
    if (gpu_min.size() != points.size())
      return vorn_support::Err(ZodiError::Mismatch("randomize_ions distance count mismatch"));
  }

  // work_ holds one frame in double and is edited in place by the swaps.
  work_.resize(per_frame);
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const auto pos = chunk.frame_coords(f);
    for (std::size_t a = 0; a < n_atoms; ++a)
      for (int k = 0; k < 3; ++k) work_[3 * a + k] = pos[a][k];
    FrameImage image;
    if (!noimage) {
      VORN_TRY(zodi_core::pbc_utils::cell_and_inv_from_box(chunk.frame_box(f)));
      image = VORN_TRY(FrameImage::of(chunk.frame_box(f)));
    }
    const auto at = [&](std::size_t atom) {
      return std::array<double, 3>{work_[3 * atom], work_[3 * atom + 1], work_[3 * atom + 2]};
    };
    const auto distance = [&](const std::array<double, 3>& p, const std::array<double, 3>& q) {
      double d[3] = {q[0] - p[0], q[1] - p[1], q[2] - p[2]};
      return std::sqrt(image.apply(d));
    };
    if (solvent_.empty()) return vorn_support::Err(ZodiError::Mismatch("randomize_ions requires solvent residues"));

    // A residue is clear of the around group when every around atom is at
    // least `by` from its anchor (a NaN distance is not): only the atoms the
    // search puts near the anchor can fail that.
    if (filter && gpu_min.empty()) {
      clear_.assign(solvent_.size(), 1);
      search.prepare(pos, anchors_, around_atoms_, noimage ? zodi_core::CellBox::None() : chunk.frame_box(f),
                     zodi_core::neighbors::PairQuery{by, false, zodi_core::neighbors::kScalarPairCost, true});
      search.for_each_near([&](std::size_t s, std::span<const uint32_t> near) {
        const auto anchor = at(solvent_[s].anchor);
        for (const uint32_t e : near)
          if (!(distance(anchor, at(around_atoms_[e])) >= by)) {
            clear_[s] = 0;
            return;
          }
      });
    }
    candidates_.clear();
    for (std::size_t s = 0; s < solvent_.size(); ++s) {
      // The same NaN rule applies to the device distances, because the >= comparison fails on NaN.
      if (filter && !(gpu_min.empty() ? clear_[s] != 0 : gpu_min[f * solvent_.size() + s] >= by)) continue;
      candidates_.push_back(s);
    }
    if (candidates_.empty())
      return vorn_support::Err(ZodiError::Mismatch("randomize_ions: no solvent residues satisfy around/by constraints"));

    placed_.clear();
    for (const ResidueGroup& ion : ions_) {
      // Each placed ion removes its candidate, so having more ions than candidates ends here.
      if (candidates_.empty()) return vorn_support::Err(placement_failed());
      std::size_t pick = 0;
      // The first ion of a frame has nothing to keep away from, so it takes a single draw.
      if (overlap > 0.0 && !placed_.empty()) {
        bool accepted = false;
        // Every attempt consumes a draw even when it is rejected, and a rejected candidate stays
        // in the pool.
        for (std::size_t attempt = 0; attempt < max_attempts && !accepted; ++attempt) {
          pick = draw(candidates_.size());
          const auto v = at(solvent_[candidates_[pick]].anchor);
          accepted = true;
          for (const auto& p : placed_)
            if (!(distance(v, p) >= overlap)) {
              accepted = false;
              break;
            }
        }
        if (!accepted) return vorn_support::Err(placement_failed());
      } else {
        pick = draw(candidates_.size());
      }
      const ResidueGroup& sol = solvent_[candidates_[pick]];
      const auto v = at(sol.anchor), w = at(ion.anchor);
      // Example: ion anchor w = (1,0,0) and solvent anchor v = (4,2,0) give delta = (3,2,0). The
      // ion anchor moves to (4,2,0) and the solvent anchor moves to (1,0,0).
      const double delta[3] = {v[0] - w[0], v[1] - w[1], v[2] - w[2]};
      for (const std::size_t a : ion.atoms)
        for (int k = 0; k < 3; ++k) work_[3 * a + k] += delta[k];
      for (const std::size_t a : sol.atoms)
        for (int k = 0; k < 3; ++k) work_[3 * a + k] -= delta[k];
      // Swap-and-pop removes the candidate in constant time. It reorders the list, and later draws
      // index into that new order.
      candidates_[pick] = candidates_.back();
      candidates_.pop_back();
      // placed_ records where this ion's anchor landed, for the overlap test.
      placed_.push_back(v);
    }
    for (const double x : work_) output_.push_back(static_cast<float>(x));
  }
  return {};
}

// std::exchange leaves output_ empty for the next run.
ZResult<PlanOutput> RandomizeIonsPlan::finalize() { return PlanOutput(PlanOutput::Series{std::exchange(output_, {})}); }

}  // namespace zodi_engine::plans::geometry::pbc
