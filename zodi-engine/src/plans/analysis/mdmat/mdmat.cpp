/*
 * Finds, in every frame, the smallest distance between the selected atoms of each two residues,
 * and adds it into a running sum for the mean matrix. It can also keep each frame's matrix with
 * its time, and count per residue the frames in which each selected atom lies within truncate of
 * it. init splits the system into residues and keeps only selected atoms, then sizes every buffer.
 * It must therefore run before any chunk. Both process entry points feed process_chunk_impl, which
 * differs only in whether atoms are looked up by global index or by position in a selected chunk.
 * finalize divides by the frame count and moves the stored series out.
 */
#include "zodi-engine/src/plans/analysis/mdmat/mdmat.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "zodi-core/src/neighbors/periodic_cell.hpp"

namespace zodi_engine::plans::analysis::mdmat {

using zodi_core::CellBox;
using zodi_core::ZodiError;

ZStatus MdmatPlan::init(const System& system, const Device& device) {
  (void)device;
  // Every accumulator is cleared first, so a repeated init starts a fresh run.
  sum.clear();
  frame_matrices.clear();
  time.clear();
  contact_counts.clear();
  frames = 0;
  used_box = false;
  if (!std::isfinite(truncate) || !(truncate > 0.0))
    return vorn_support::Err(ZodiError::Parse("mdmat truncate must be finite and > 0"));
  if (!std::isfinite(length_scale) || !(length_scale > 0.0))
    return vorn_support::Err(ZodiError::Parse("mdmat length_scale must be finite and > 0"));
  residues.clear();
  const auto idx = selection.span();
  selected_atoms.assign(idx.begin(), idx.end());
  use_selected_atoms = !selected_atoms.empty();

  const std::size_t n = system.n_atoms();
  constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();
  // Maps each global atom to its first position in the selection list; later duplicates and
  // out-of-range indices are dropped. For example, selection {5,2,5} gives pos[5]=0 and pos[2]=1.
  std::vector<uint32_t> pos(n, kNone);
  for (std::size_t k = 0; k < selected_atoms.size(); ++k)
    if (selected_atoms[k] < n && pos[selected_atoms[k]] == kNone) pos[selected_atoms[k]] = static_cast<uint32_t>(k);
  const auto& at = system.atoms;
  std::size_t start = 0;
  // A residue is a maximal run of consecutive atoms sharing chain, resid and residue name. A
  // residue that recurs further on becomes a second group, and runs with no selected atom are
  // skipped.
  while (start < n) {
    std::size_t end = start + 1;
    while (end < n && at.chain_id[end] == at.chain_id[start] && at.resid[end] == at.resid[start] &&
           at.resname_id[end] == at.resname_id[start])
      ++end;
    ResidueGroup g;
    for (std::size_t a = start; a < end; ++a)
      if (pos[a] != kNone) {
        g.atoms.push_back(static_cast<uint32_t>(a));
        // Both position lists take the selection position, so a selected chunk is taken to hold
        // its atoms in selection-list order.
        g.io_positions.push_back(pos[a]);
        g.sel_positions.push_back(pos[a]);
      }
    if (!g.atoms.empty()) {
      const std::string_view rn = system.str(at.resname_id[start]);
      // An empty residue name is labelled as RES, giving for example RES:12.
      g.label = (rn.empty() ? std::string("RES") : std::string(rn)) + ":" + std::to_string(at.resid[start]);
      residues.push_back(std::move(g));
    }
    start = end;
  }
  const std::size_t r = residues.size();
  // Prefix offsets into local_: residues of 3 and 2 atoms give {0,3,5}.
  local_start_.assign(1, 0);
  for (const auto& g : residues) local_start_.push_back(local_start_.back() + g.atoms.size());
  local_.assign(local_start_.back(), {0.0, 0.0, 0.0});
  local_reach_.assign(r, 0.0);
  shifts_.reserve(27);
  sum.assign(r * r, 0.0);
  if (include_contacts) contact_counts.assign(r * selected_atoms.size(), 0u);
  return {};
}

// Asks the executor for chunks holding just the selection, in list order; an empty selection asks
// for none.
std::optional<std::vector<uint32_t>> MdmatPlan::preferred_selection() const {
  const auto idx = selection.span();
  if (idx.empty()) return std::nullopt;
  return std::vector<uint32_t>(idx.begin(), idx.end());
}

ZStatus MdmatPlan::process_chunk(const FrameChunk& chunk, const System& system, const Device& device) {
  (void)system;
  (void)device;
  return process_chunk_impl(chunk, false);
}

ZStatus MdmatPlan::process_chunk_selected(const FrameChunk& chunk, std::span<const uint32_t> sel,
                                          const System& system, const Device& device) {
  (void)sel;
  (void)system;
  (void)device;
  return process_chunk_impl(chunk, true);
}

ZStatus MdmatPlan::process_chunk_impl(const FrameChunk& chunk, bool selected) {
  const std::size_t r = residues.size();
  // With no residues the chunk is ignored and frames stays zero, so finalize yields empty outputs.
  if (r == 0) return {};
  const std::size_t s = selected_atoms.size();
  // Every atom looked up must lie inside the chunk's frames.
  if (chunk.coords.size() < chunk.n_frames * chunk.n_atoms)
    return vorn_support::Err(ZodiError::Mismatch("trajectory atom count does not match system"));
  for (const auto& g : residues)
    for (const uint32_t a : selected ? g.io_positions : g.atoms)
      if (a >= chunk.n_atoms)
        return vorn_support::Err(ZodiError::Mismatch("trajectory atom count does not match system"));
  // The cutoff is turned into coordinate units: truncate 1.5 with length_scale 10 gives 0.15.
  const double cut = truncate / length_scale;
  const double cut2 = cut * cut;
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const CellBox cell = chunk.frame_cell(f);
    if (cell.kind != CellBox::Kind::None) used_box = true;
    const auto image = VORN_TRY(zodi_core::neighbors::FrameImage::of(cell));
    float* block = nullptr;
    if (include_frames) {
      frame_matrices.resize(frame_matrices.size() + r * r, 0.0f);
      block = frame_matrices.data() + frame_matrices.size() - r * r;
      // Without chunk times, the running frame count stands in as the time.
      time.push_back(chunk.time_ps && f < chunk.time_ps->size() ? (*chunk.time_ps)[f] : static_cast<float>(frames));
    }
    // Flags are cleared per frame, so an atom adds at most one to a residue's count each frame,
    // however many of the residue's atoms it touches.
    if (include_contacts) flags_.assign(r * s, 0);
    const auto* frame = chunk.coords.data() + f * chunk.n_atoms;
    const auto diff = [&](const std::array<float, 4>& a, const std::array<float, 4>& b, double* d) {
      for (std::size_t k = 0; k < 3; ++k) d[k] = static_cast<double>(a[k]) - static_cast<double>(b[k]);
    };
    // In a skewed cell a residue pair farther apart than half the least
    // plane spacing is measured through the images of the difference of its
    // first atoms (an atom pair's images are those plus the pair's places in
    // its residues): those within the nearest one plus twice the residues'
    // reach hold every atom pair's nearest image. Nearer pairs, and every
    // pair in a cell with right angles, take each atom pair's image.
    const bool skewed = image.skewed();
    if (skewed)
      for (std::size_t g = 0; g < r; ++g) {
        const auto& gl = selected ? residues[g].io_positions : residues[g].atoms;
        double reach = 0.0;
        for (std::size_t i = 0; i < gl.size(); ++i) {
          auto& w = local_[local_start_[g] + i];
          diff(frame[gl[i]], frame[gl[0]], w.data());
          // reach is the largest nearest-image distance of a residue atom from its first atom. A
          // non-finite coordinate makes it NaN, which makes the test below fail and sends the pair
          // down the per-atom path.
          reach = std::max(reach, std::sqrt(image.apply(w.data())));
          if (!std::isfinite(w[0] + w[1] + w[2])) reach = std::numeric_limits<double>::quiet_NaN();
        }
        local_reach_[g] = reach;
      }
    const double half_spacing = std::sqrt(image.others_at_least2());
    for (std::size_t g = 0; g < r; ++g) {
      const auto& ga = residues[g];
      const auto& gl = selected ? ga.io_positions : ga.atoms;
      for (std::size_t hh = g + 1; hh < r; ++hh) {
        const auto& gb = residues[hh];
        const auto& hl = selected ? gb.io_positions : gb.atoms;
        double best = std::numeric_limits<double>::infinity();
        const auto take = [&](std::size_t i, std::size_t j, double q) {
          if (include_contacts && q < cut2) {
            // The contact is marked both ways: residue g gets the other residue's atom j, and
            // residue hh gets atom i, each at its selection-list position.
            flags_[g * s + gb.sel_positions[j]] = 1;
            flags_[hh * s + ga.sel_positions[i]] = 1;
          }
          if (q < best) best = q;
        };
        bool far = false;
        if (skewed) {
          double x[3];
          diff(frame[gl[0]], frame[hl[0]], x);
          const double near = std::sqrt(image.apply(x));
          const double reach = local_reach_[g] + local_reach_[hh];
          // When near plus reach stays below half_spacing, the per-atom nearest images are used
          // directly.
          if (near + reach >= half_spacing && std::isfinite(near + reach)) {
            shifts_.clear();
            // (A little more, for rounding: the nearest image itself is one.)
            far = image.images_within(x, (near + 2.0 * reach) * (1.0 + 1e-9),
                                      [&](const double* e) { shifts_.push_back({e[0], e[1], e[2]}); });
          }
        }
        if (far) {
          for (std::size_t i = 0; i < gl.size(); ++i) {
            const auto& wi = local_[local_start_[g] + i];
            for (std::size_t j = 0; j < hl.size(); ++j) {
              const auto& wj = local_[local_start_[hh] + j];
              double q = std::numeric_limits<double>::infinity();
              for (const auto& e : shifts_) {
                // An atom pair's image is a first-atom shift plus the two atoms' offsets inside
                // their residues.
                const double d[3] = {e[0] + wi[0] - wj[0], e[1] + wi[1] - wj[1], e[2] + wi[2] - wj[2]};
                q = std::min(q, d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
              }
              take(i, j, q);
            }
          }
        }
        // The !far condition skips this loop once the shift path has measured the pair.
        for (std::size_t i = 0; i < gl.size() && !far; ++i) {
          const auto& pa = frame[gl[i]];
          for (std::size_t j = 0; j < hl.size(); ++j) {
            double d[3];
            diff(pa, frame[hl[j]], d);
            // The nearest image matters where it could be a contact or
            // beat the least so far.
            take(i, j, image.nearest_within2(d, include_contacts ? std::max(best, cut2) : best));
          }
        }
        // The distance goes back to output length units. The sum adds the float-rounded value, so
        // the mean agrees with the stored frame matrices. Diagonal entries are never written and
        // stay zero.
        const float m = static_cast<float>(std::sqrt(best) * length_scale);
        sum[g * r + hh] += static_cast<double>(m);
        sum[hh * r + g] += static_cast<double>(m);
        if (block) {
          block[g * r + hh] = m;
          block[hh * r + g] = m;
        }
      }
    }
    // contact_counts[g*s+c] counts the frames in which selected atom c was within the cutoff of
    // residue g.
    if (include_contacts)
      for (std::size_t k = 0; k < r * s; ++k) contact_counts[k] += flags_[k];
    ++frames;
  }
  return {};
}

ZResult<PlanOutput> MdmatPlan::finalize() {
  const std::size_t r = residues.size();
  const std::size_t s = selected_atoms.size();
  MdmatOutput out;
  out.mean_matrix.assign(r * r, 0.0f);
  // With zero frames the mean matrix stays all zeros.
  if (frames > 0) {
    const double inv = 1.0 / static_cast<double>(frames);
    for (std::size_t k = 0; k < r * r && k < sum.size(); ++k) out.mean_matrix[k] = static_cast<float>(sum[k] * inv);
  }
  // Counts are only reported when sized for the current residues and selection.
  if (include_contacts && contact_counts.size() == r * s) {
    for (std::size_t g = 0; g < r; ++g) {
      uint32_t distinct = 0;
      double total = 0.0;
      for (std::size_t c = 0; c < s; ++c) {
        const uint32_t v = contact_counts[g * s + c];
        if (v != 0) ++distinct;
        total += static_cast<double>(v);
      }
      const double mean = frames > 0 ? total / static_cast<double>(frames) : 0.0;
      // The ratio compares atoms ever in contact with the mean number per frame. For example, 4
      // distinct atoms and 20 contacts over 10 frames give a mean of 2 and a ratio of 2. A mean of
      // zero gives 1.
      const double ratio = mean == 0.0 ? 1.0 : static_cast<double>(distinct) / mean;
      const std::size_t count = residues[g].atoms.size();
      out.distinct_contact_atoms.push_back(distinct);
      out.mean_contact_atoms.push_back(static_cast<float>(mean));
      out.contact_ratio.push_back(static_cast<float>(ratio));
      out.residue_atom_counts.push_back(static_cast<uint32_t>(count));
      const double per_atom = count == 0 ? 0.0 : mean / static_cast<double>(count);
      out.mean_contact_atoms_per_residue_atom.push_back(static_cast<float>(per_atom));
    }
  }
  for (const auto& g : residues) out.labels.push_back(g.label);
  // exchange moves the series out and leaves them empty, so a second finalize returns no time or
  // frame matrices.
  out.time = std::exchange(time, {});
  out.frame_matrices = std::exchange(frame_matrices, {});
  out.frames = frames;
  out.residues = r;
  out.truncate = static_cast<float>(truncate);
  out.length_scale = static_cast<float>(length_scale);
  out.used_box = used_box;
  return PlanOutput(std::move(out));
}

}  // namespace zodi_engine::plans::analysis::mdmat
