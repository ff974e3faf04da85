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
  std::vector<uint32_t> pos(n, kNone);
  for (std::size_t k = 0; k < selected_atoms.size(); ++k)
    if (selected_atoms[k] < n && pos[selected_atoms[k]] == kNone) pos[selected_atoms[k]] = static_cast<uint32_t>(k);
  const auto& at = system.atoms;
  std::size_t start = 0;
  while (start < n) {
    std::size_t end = start + 1;
    while (end < n && at.chain_id[end] == at.chain_id[start] && at.resid[end] == at.resid[start] &&
           at.resname_id[end] == at.resname_id[start])
      ++end;
    ResidueGroup g;
    for (std::size_t a = start; a < end; ++a)
      if (pos[a] != kNone) {
        g.atoms.push_back(static_cast<uint32_t>(a));
        g.io_positions.push_back(pos[a]);
        g.sel_positions.push_back(pos[a]);
      }
    if (!g.atoms.empty()) {
      const std::string_view rn = system.str(at.resname_id[start]);
      g.label = (rn.empty() ? std::string("RES") : std::string(rn)) + ":" + std::to_string(at.resid[start]);
      residues.push_back(std::move(g));
    }
    start = end;
  }
  const std::size_t r = residues.size();
  sum.assign(r * r, 0.0);
  if (include_contacts) contact_counts.assign(r * selected_atoms.size(), 0u);
  return {};
}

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
  if (r == 0) return {};
  const std::size_t s = selected_atoms.size();
  // Every atom looked up must lie inside the chunk's frames.
  if (chunk.coords.size() < chunk.n_frames * chunk.n_atoms)
    return vorn_support::Err(ZodiError::Mismatch("trajectory atom count does not match system"));
  for (const auto& g : residues)
    for (const uint32_t a : selected ? g.io_positions : g.atoms)
      if (a >= chunk.n_atoms)
        return vorn_support::Err(ZodiError::Mismatch("trajectory atom count does not match system"));
  const double cut = truncate / length_scale;
  const double cut2 = cut * cut;
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const CellBox cell = f < chunk.box.size() ? chunk.box[f] : CellBox::None();
    if (cell.kind != CellBox::Kind::None) used_box = true;
    const auto image = VORN_TRY(zodi_core::neighbors::FrameImage::of(cell));
    float* block = nullptr;
    if (include_frames) {
      frame_matrices.resize(frame_matrices.size() + r * r, 0.0f);
      block = frame_matrices.data() + frame_matrices.size() - r * r;
      time.push_back(chunk.time_ps && f < chunk.time_ps->size() ? (*chunk.time_ps)[f] : static_cast<float>(frames));
    }
    if (include_contacts) flags_.assign(r * s, 0);
    const auto* frame = chunk.coords.data() + f * chunk.n_atoms;
    for (std::size_t g = 0; g < r; ++g) {
      const auto& ga = residues[g];
      const auto& gl = selected ? ga.io_positions : ga.atoms;
      for (std::size_t hh = g + 1; hh < r; ++hh) {
        const auto& gb = residues[hh];
        const auto& hl = selected ? gb.io_positions : gb.atoms;
        double best = std::numeric_limits<double>::infinity();
        for (std::size_t i = 0; i < gl.size(); ++i) {
          const auto& pa = frame[gl[i]];
          for (std::size_t j = 0; j < hl.size(); ++j) {
            const auto& pb = frame[hl[j]];
            double d[3] = {static_cast<double>(pa[0]) - static_cast<double>(pb[0]),
                           static_cast<double>(pa[1]) - static_cast<double>(pb[1]),
                           static_cast<double>(pa[2]) - static_cast<double>(pb[2])};
            // The nearest image matters where it could be a contact or
            // beat the least so far.
            const double q = image.nearest_within2(d, include_contacts ? std::max(best, cut2) : best);
            if (include_contacts && q < cut2) {
              flags_[g * s + gb.sel_positions[j]] = 1;
              flags_[hh * s + ga.sel_positions[i]] = 1;
            }
            if (q < best) best = q;
          }
        }
        const float m = static_cast<float>(std::sqrt(best) * length_scale);
        sum[g * r + hh] += static_cast<double>(m);
        sum[hh * r + g] += static_cast<double>(m);
        if (block) {
          block[g * r + hh] = m;
          block[hh * r + g] = m;
        }
      }
    }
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
  if (frames > 0) {
    const double inv = 1.0 / static_cast<double>(frames);
    for (std::size_t k = 0; k < r * r && k < sum.size(); ++k) out.mean_matrix[k] = static_cast<float>(sum[k] * inv);
  }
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
