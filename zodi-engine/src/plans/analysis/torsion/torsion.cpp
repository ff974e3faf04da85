/*
 * Reads the selection four indices at a time as dihedrals, ignoring any trailing indices, and
 * gives each frame the share of its dihedrals in each of four states. Both plans have a host path
 * (torsion_stats_detailed) and a device path, which is set up by upload_torsions when there is a
 * CUDA context and at least one dihedral; the device returns only unweighted state counts.
 * ToroidalDiffusionPlan can also weight dihedrals by mass, count state changes over a frame lag
 * and keep each frame's states, all from the host's state vectors. Each finalize flattens the rows
 * into a matrix of four columns and empties them.
 */
#include "zodi-engine/src/plans/analysis/torsion/torsion.hpp"

#include <cmath>
#include <utility>

namespace zodi_engine::plans::analysis::torsion {

using zodi_core::ZodiError;

namespace {

// The radians-to-degrees factor that puts atan2's result on the degree scale torsion_state
// expects.
constexpr double kDegrees = 57.29577951308232;

using V3 = std::array<double, 3>;

V3 sub(const std::array<float, 4>& a, const std::array<float, 4>& b) {
  return {static_cast<double>(a[0]) - b[0], static_cast<double>(a[1]) - b[1], static_cast<double>(a[2]) - b[2]};
}
double dot(const V3& a, const V3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// The first 4 T selected indices as one unsigned list, uploaded.
ZResult<std::optional<TorsionGpuState>> upload_torsions(const Device& device, const Selection& selection) {
  const auto* ctx = device.cuda_context();
  const std::size_t t = selection.size() / 4;
  if (ctx == nullptr || t == 0) return std::optional<TorsionGpuState>{};
  // Example: 10 selected indices give t = 2, so only the first 8 are uploaded.
  const auto idx = selection.span().first(4 * t);
  auto d = VORN_TRY(ctx->upload_u32(idx));
  return std::optional<TorsionGpuState>(TorsionGpuState{*ctx, std::move(d), t});
}

// Per frame, the state counts of the device over the torsion count.
ZResult<std::vector<StateRow>> gpu_rows(const TorsionGpuState& g, const FrameChunk& chunk) {
  const auto coords = zodi_gpu::cuda::convert_coords(chunk.coords);
  const auto counts = VORN_TRY(g.ctx.torsion_diffusion_counts(coords, chunk.n_atoms, chunk.n_frames, g.torsions,
                                                              g.n_torsions));
  if (counts.size() != 4 * chunk.n_frames)
    return vorn_support::Err(ZodiError::Mismatch("torsion state count length mismatch"));
  // The device returns four counts per frame; dividing by the dihedral count turns them into
  // unweighted fractions.
  const float t = static_cast<float>(g.n_torsions);
  std::vector<StateRow> rows(chunk.n_frames);
  for (std::size_t f = 0; f < chunk.n_frames; ++f)
    for (int s = 0; s < 4; ++s) rows[f][s] = static_cast<float>(counts[4 * f + s]) / t;
  return rows;
}

}  // namespace

ZResult<ChunkStates> torsion_stats_detailed(const FrameChunk& chunk, std::span<const float> masses,
                                            const Selection& selection, bool mass_weighted, bool keep_states) {
  ChunkStates out;
  out.rows.assign(chunk.n_frames, StateRow{0.0f, 0.0f, 0.0f, 0.0f});
  if (keep_states) out.states.resize(chunk.n_frames);
  const auto sel = selection.span();
  const std::size_t t = sel.size() / 4;
  if (t == 0) return out;
  for (const uint32_t i : sel.first(4 * t))
    if (i >= chunk.n_atoms)
      return vorn_support::Err(ZodiError::Mismatch("selection index " + std::to_string(i) +
                                                   " out of bounds for trajectory with " +
                                                   std::to_string(chunk.n_atoms) + " atoms"));
  // When the masses do not cover every atom of the chunk, weighting is dropped and each dihedral
  // weighs 1.
  const bool weighted = mass_weighted && masses.size() >= chunk.n_atoms;
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const auto pos = chunk.frame_coords(f);
    double total[4] = {0.0, 0.0, 0.0, 0.0};
    double weight_sum = 0.0;
    if (keep_states) out.states[f].reserve(t);
    for (std::size_t k = 0; k < t; ++k) {
      const uint32_t* a = &sel[4 * k];
      // b1 is the axis through the middle atoms. The outer bonds b0 and b2 are projected onto the
      // plane normal to that axis, and phi is the signed angle between the projections, its sign
      // taken from (n x v) . w.
      const V3 b0 = sub(pos[a[0]], pos[a[1]]);
      const V3 b1 = sub(pos[a[2]], pos[a[1]]);
      const V3 b2 = sub(pos[a[3]], pos[a[2]]);
      const double l2 = dot(b1, b1);
      // One degenerate dihedral fails the whole chunk, and no rows are returned.
      if (l2 == 0.0) return vorn_support::Err(ZodiError::Mismatch("dihedral axis has zero length"));
      const double l = std::sqrt(l2);
      const V3 n{b1[0] / l, b1[1] / l, b1[2] / l};
      const double p0 = dot(b0, n), p2 = dot(b2, n);
      const V3 v{b0[0] - p0 * n[0], b0[1] - p0 * n[1], b0[2] - p0 * n[2]};
      const V3 w{b2[0] - p2 * n[0], b2[1] - p2 * n[1], b2[2] - p2 * n[2]};
      const V3 nv{n[1] * v[2] - n[2] * v[1], n[2] * v[0] - n[0] * v[2], n[0] * v[1] - n[1] * v[0]};
      const double phi = std::atan2(dot(nv, w), dot(v, w)) * kDegrees;
      const uint8_t s = torsion_state(phi);
      if (keep_states) out.states[f].push_back(s);
      const double wt = weighted ? (static_cast<double>(masses[a[0]]) + masses[a[1]] + masses[a[2]] + masses[a[3]]) *
                                       0.25
                                 : 1.0;
      total[s] += wt;
      weight_sum += wt;
    }
    // A zero weight sum, for example from all-zero masses, divides by 1, so the row stays all
    // zeros.
    float denom = static_cast<float>(weight_sum);
    if (!(denom > 0.0f)) denom = 1.0f;
    for (int s = 0; s < 4; ++s) out.rows[f][s] = static_cast<float>(total[s]) / denom;
  }
  return out;
}

namespace {

PlanOutput rows_output(std::vector<StateRow>& rows) {
  PlanOutput::Matrix m;
  m.rows = rows.size();
  m.cols = 4;
  m.data.reserve(4 * rows.size());
  for (const auto& r : rows) m.data.insert(m.data.end(), r.begin(), r.end());
  // Clearing the rows makes a second finalize return an empty matrix.
  rows.clear();
  return PlanOutput(std::move(m));
}

}  // namespace

// ---- TorsionDiffusionPlan ---------------------------------------------------

ZStatus TorsionDiffusionPlan::init(const System&, const Device& device) {
  rows.clear();
  gpu.reset();
  gpu = VORN_TRY(upload_torsions(device, selection));
  return {};
}

ZStatus TorsionDiffusionPlan::process_chunk(const FrameChunk& chunk, const System& system, const Device&) {
  if (chunk.n_frames == 0) return {};
  if (gpu) {
    auto r = VORN_TRY(gpu_rows(*gpu, chunk));
    rows.insert(rows.end(), r.begin(), r.end());
    return {};
  }
  auto s = VORN_TRY(torsion_stats_detailed(chunk, system.atoms.mass, selection, false, false));
  rows.insert(rows.end(), s.rows.begin(), s.rows.end());
  return {};
}

ZResult<PlanOutput> TorsionDiffusionPlan::finalize() { return rows_output(rows); }

// ---- ToroidalDiffusionPlan -----------------------------------------------------

ZStatus ToroidalDiffusionPlan::init(const System&, const Device& device) {
  rows.clear();
  stored_states.clear();
  history.clear();
  transition_counts.fill(0);
  stored_frames = 0;
  n_torsions = selection.size() / 4;
  gpu.reset();
  // The device gives only unweighted counts and no per-dihedral states, so either request keeps
  // the plan on the host.
  if (!mass_weighted && !emit_transitions) gpu = VORN_TRY(upload_torsions(device, selection));
  return {};
}

ZStatus ToroidalDiffusionPlan::process_chunk(const FrameChunk& chunk, const System& system, const Device&) {
  if (chunk.n_frames == 0) return {};
  if (gpu) {
    auto r = VORN_TRY(gpu_rows(*gpu, chunk));
    rows.insert(rows.end(), r.begin(), r.end());
    return {};
  }
  auto s = VORN_TRY(torsion_stats_detailed(chunk, system.atoms.mass, selection, mass_weighted, emit_transitions));
  rows.insert(rows.end(), s.rows.begin(), s.rows.end());
  if (!emit_transitions) return {};
  for (auto& st : s.states) {
    if (n_torsions != 0) {
      // history holds the last transition_lag vectors and persists across chunks. Example with lag
      // 2: frames 0 and 1 fill it, frame 2 pairs with frame 0, and frame 3 pairs with frame 1.
      // Each pair adds one count per dihedral, at from * 4 + to.
      if (history.size() == transition_lag) {
        const std::vector<uint8_t> old = std::move(history.front());
        history.pop_front();
        const std::size_t n = std::min(old.size(), st.size());
        for (std::size_t k = 0; k < n; ++k)
          if (old[k] < 4 && st[k] < 4) ++transition_counts[4 * old[k] + st[k]];
      }
      history.push_back(st);
    }
    // With no dihedrals, frames are still counted here, each adding no states.
    if (store_transition_states) {
      stored_states.insert(stored_states.end(), st.begin(), st.end());
      ++stored_frames;
    }
  }
  return {};
}

ZResult<PlanOutput> ToroidalDiffusionPlan::finalize() { return rows_output(rows); }

std::pair<uint64_t, float> ToroidalDiffusionPlan::transition_rate() const {
  uint64_t total = 0, diagonal = 0;
  for (int i = 0; i < 16; ++i) total += transition_counts[i];
  if (total == 0) return {0, 0.0f};
  // Entries 0, 5, 10 and 15 are the unchanged states. Example: 10 counts with 7 on the diagonal
  // give (10, 0.3).
  for (int i = 0; i < 4; ++i) diagonal += transition_counts[5 * i];
  const uint64_t changed = total > diagonal ? total - diagonal : 0;
  return {total, static_cast<float>(changed) / static_cast<float>(total)};
}

std::array<float, 16> ToroidalDiffusionPlan::transition_matrix_flat() const {
  std::array<float, 16> m{};
  for (int i = 0; i < 4; ++i) {
    uint64_t r = 0;
    for (int j = 0; j < 4; ++j) r += transition_counts[4 * i + j];
    if (r == 0) continue;
    for (int j = 0; j < 4; ++j)
      m[4 * i + j] = static_cast<float>(transition_counts[4 * i + j]) / static_cast<float>(r);
  }
  return m;
}

}  // namespace zodi_engine::plans::analysis::torsion
