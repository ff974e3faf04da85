/*
 * Accumulates per-atom and per-residue positional statistics over a trajectory. RmsfPlan keeps a
 * running Welford mean and summed squared deviation for each selected coordinate, merging
 * device-computed chunk moments when a device selection exists; finalize turns these into one
 * fluctuation per atom. BfactorsPlan rescales that result, while AtomicAdpPlan keeps raw sums and
 * products and derives six covariance terms at the end. RmsdPerResPlan groups the selection by
 * residue number, optionally fits each frame onto a reference taken from the topology or from the
 * first frame seen, and appends one RMSD per residue per frame.
 */
#include "zodi-engine/src/plans/geometry/rms.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include "zodi-engine/src/plans/geometry/utils.hpp"

namespace zodi_engine::plans::geometry::rms {

using utils::check_indices;
using zodi_core::ZodiError;

// ---- RMSF ------------------------------------------------------------------

ZStatus RmsfPlan::init(const System& system, const Device& device) {
  const std::size_t n = selection.size();
  mean.assign(3 * n, 0.0);
  m2.assign(3 * n, 0.0);
  n_frames = 0;
  use_gpu = false;
  // Reset on every init, so preferred_selection then depends only on full_chunks.
  selected_only = true;
  gpu.reset();
  VORN_TRY(check_indices(selection.span(), system.n_atoms()));
  if (const auto* ctx = device.cuda_context()) {
    std::vector<uint32_t> list;
    // With whole-frame chunks the device reads atoms by system index. Otherwise chunks hold only
    // the selected atoms in selection order, so the device reads positions 0..n-1.
    if (full_chunks) {
      list.assign(selection.span().begin(), selection.span().end());
    } else {
      list.resize(n);
      for (std::size_t k = 0; k < n; ++k) list[k] = static_cast<uint32_t>(k);
    }
    gpu = VORN_TRY(ctx->selection(list, std::nullopt));
    use_gpu = true;
  }
  return {};
}

std::optional<std::vector<uint32_t>> RmsfPlan::preferred_selection() const {
  // Asks the executor for selected-only chunks unless this plan must see whole frames.
  if (!selected_only || full_chunks) return std::nullopt;
  return std::vector<uint32_t>(selection.span().begin(), selection.span().end());
}

ZStatus RmsfPlan::accumulate(const FrameChunk& chunk, bool selected, const Device& device) {
  const auto idx = selection.span();
  const std::size_t n = idx.size();
  // The device path ignores the selected flag, because the device selection built in init already
  // matches the chunk layout.
  if (device.is_cuda() && gpu) {
    const auto coords = zodi_gpu::cuda::convert_coords(chunk.coords);
    auto acc = VORN_TRY(device.cuda_context()->rmsf_accum(coords, chunk.n_atoms, chunk.n_frames, *gpu));
    // A chunk without frames leaves the moments untouched.
    if (acc.n_frames == 0) return {};
    if (acc.mean.size() != 3 * n || acc.m2.size() != 3 * n)
      return vorn_support::Err(ZodiError::Mismatch("rmsf device moments do not match the selection"));
    // The chunk's moments join the run's like a Welford step over a block.
    zodi_gpu::cuda::RmsfAccum run{std::move(mean), std::move(m2), n_frames};
    run.merge(acc);
    mean = std::move(run.mean);
    m2 = std::move(run.m2);
    n_frames = run.n_frames;
    return {};
  }
  if (selected) {
    // In a selected chunk, atom k is selected atom k, so the counts must match. Whole frames need
    // the index check instead.
    if (chunk.n_atoms != n)
      return vorn_support::Err(ZodiError::Mismatch("rmsf selected chunk does not match its selection"));
  } else {
    VORN_TRY(check_indices(idx, chunk.n_atoms));
  }
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const Pos4* base = chunk.coords.data() + f * chunk.n_atoms;
    // The count is raised before inv is computed, so the first frame sets mu = x and adds 0 to m2.
    // Example: x = 2 then 4 gives mu = 3 and m2 = (4 - 3) * 2 = 2.
    ++n_frames;
    const double inv = 1.0 / static_cast<double>(n_frames);
    for (std::size_t k = 0; k < n; ++k) {
      const Pos4& p = selected ? base[k] : base[idx[k]];
      for (int a = 0; a < 3; ++a) {
        const double x = p[a];
        double& mu = mean[3 * k + a];
        const double delta = x - mu;
        mu += delta * inv;
        m2[3 * k + a] += (x - mu) * delta;
      }
    }
  }
  return {};
}

ZStatus RmsfPlan::process_chunk(const FrameChunk& chunk, const System& system, const Device& device) {
  (void)system;
  return accumulate(chunk, false, device);
}

ZStatus RmsfPlan::process_chunk_selected(const FrameChunk& chunk, std::span<const uint32_t> sel,
                                         const System& system, const Device& device) {
  (void)sel;
  (void)system;
  return accumulate(chunk, true, device);
}

ZResult<PlanOutput> RmsfPlan::finalize() {
  const std::size_t n = selection.size();
  PlanOutput::Series s;
  s.values.assign(n, 0.0f);
  // With no frames, each atom reports 0.
  if (n_frames == 0) return PlanOutput(std::move(s));
  const double nf = static_cast<double>(n_frames);
  for (std::size_t k = 0; k < n; ++k) {
    // Sums the three per-axis population variances before taking the root. Example: m2 = (2, 0, 0)
    // over 2 frames gives sqrt(1) = 1.
    s.values[k] = static_cast<float>(std::sqrt((m2[3 * k] + m2[3 * k + 1] + m2[3 * k + 2]) / nf));
  }
  return PlanOutput(std::move(s));
}

ZResult<PlanOutput> BfactorsPlan::finalize() {
  PlanOutput out = VORN_TRY(plan.finalize());
  // Only a series output is rescaled; any other output passes through unchanged.
  if (auto* s = out.get_if<PlanOutput::Series>())
    for (float& r : s->values) {
      const double rd = r;
      // Multiplies by the 8 pi^2 / 3 factor named in the header, applied to r squared.
      r = static_cast<float>((rd * 26.318945069571622) * rd);
    }
  return out;
}

// ---- ADP -------------------------------------------------------------------

ZStatus AtomicAdpPlan::init(const System& system, const Device& device) {
  (void)device;
  sums.assign(3 * selection.size(), 0.0);
  products.assign(6 * selection.size(), 0.0);
  n_frames = 0;
  return check_indices(selection.span(), system.n_atoms());
}

ZStatus AtomicAdpPlan::process_chunk_selected(const FrameChunk& chunk, std::span<const uint32_t> sel,
                                              const System& system, const Device& device) {
  (void)sel;
  (void)system;
  (void)device;
  // Only the first n atoms are read when the chunk and the selection differ in size.
  const std::size_t n = std::min(chunk.n_atoms, selection.size());
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const Pos4* base = chunk.coords.data() + f * chunk.n_atoms;
    for (std::size_t k = 0; k < n; ++k) {
      const double x = base[k][0], y = base[k][1], z = base[k][2];
      double* s = &sums[3 * k];
      s[0] += x;
      s[1] += y;
      s[2] += z;
      double* p = &products[6 * k];
      p[0] += x * x;
      p[1] += y * y;
      p[2] += z * z;
      p[3] += x * y;
      p[4] += x * z;
      p[5] += y * z;
    }
    // Counted once per frame, not once per atom.
    ++n_frames;
  }
  return {};
}

ZStatus AtomicAdpPlan::process_chunk(const FrameChunk& chunk, const System& system, const Device& device) {
  // Whole frames (only reached when called directly): gather the selection.
  const auto idx = selection.span();
  VORN_TRY(check_indices(idx, chunk.n_atoms));
  // The gathered chunk lists the selected atoms in selection order, which is the layout
  // process_chunk_selected expects.
  FrameChunk sel;
  sel.n_atoms = idx.size();
  sel.n_frames = chunk.n_frames;
  sel.coords.reserve(idx.size() * chunk.n_frames);
  for (std::size_t f = 0; f < chunk.n_frames; ++f)
    for (const uint32_t i : idx) sel.coords.push_back(chunk.coords[f * chunk.n_atoms + i]);
  return process_chunk_selected(sel, idx, system, device);
}

ZResult<PlanOutput> AtomicAdpPlan::finalize() {
  PlanOutput::Matrix m;
  m.cols = 6;
  // With no frames, the result has six columns and no rows filled.
  if (n_frames == 0) return PlanOutput(std::move(m));
  const std::size_t n = selection.size();
  m.rows = n;
  m.data.reserve(6 * n);
  // Each term is E[ab] - E[a]E[b]. Example: x = 1 and 3 give 10/2 - 2^2 = 1.
  const double q = 1.0 / static_cast<double>(n_frames);
  for (std::size_t k = 0; k < n; ++k) {
    const double mx = sums[3 * k] * q, my = sums[3 * k + 1] * q, mz = sums[3 * k + 2] * q;
    const double* p = &products[6 * k];
    // The diagonal variances are clamped at 0 so rounding cannot make them negative. Covariances
    // keep their sign.
    m.data.push_back(static_cast<float>(std::max(0.0, p[0] * q - mx * mx)));
    m.data.push_back(static_cast<float>(std::max(0.0, p[1] * q - my * my)));
    m.data.push_back(static_cast<float>(std::max(0.0, p[2] * q - mz * mz)));
    m.data.push_back(static_cast<float>(p[3] * q - mx * my));
    m.data.push_back(static_cast<float>(p[4] * q - mx * mz));
    m.data.push_back(static_cast<float>(p[5] * q - my * mz));
  }
  return PlanOutput(std::move(m));
}

// ---- per-residue RMSD --------------------------------------------------------

ZStatus RmsdPerResPlan::init(const System& system, const Device& device) {
  results.clear();
  resids.clear();
  groups.clear();
  group_sizes.clear();
  n_frames = 0;
  gpu.reset();
  const auto idx = selection.span();
  VORN_TRY(check_indices(idx, system.n_atoms()));
  // std::map orders residues by ascending residue number, and that order fixes the output columns.
  std::map<int32_t, std::vector<uint32_t>> by_resid;
  for (const uint32_t i : idx) by_resid[system.atoms.resid[i]].push_back(i);
  for (auto& [r, atoms] : by_resid) {
    resids.push_back(r);
    group_sizes.push_back(atoms.size());
    groups.push_back(std::move(atoms));
  }
  if (reference_is_frame0) {
    // Cleared so that the first frame of the next run becomes the reference.
    reference_sel.reset();
    reference_all.reset();
  } else {
    if (!system.positions0) return vorn_support::Err(ZodiError::Mismatch("no topology reference coords"));
    VORN_TRY(check_indices(idx, system.positions0->size()));
    // reference_all is indexed by atom for the per-atom deviations; reference_sel is in selection
    // order for the fit.
    reference_all = *system.positions0;
    std::vector<Pos4> sel;
    sel.reserve(idx.size());
    for (const uint32_t i : idx) sel.push_back((*system.positions0)[i]);
    reference_sel = std::move(sel);
  }
  if (const auto* ctx = device.cuda_context()) {
    // Groups are flattened so that group g spans flat[offsets[g]..offsets[g+1]). Example: {3,4}
    // and {7} give flat {3,4,7}, offsets {0,2,3} and max_len 2.
    std::vector<uint32_t> offsets{0u};
    std::vector<uint32_t> flat;
    std::size_t max_len = 0;
    for (const auto& g : groups) {
      flat.insert(flat.end(), g.begin(), g.end());
      offsets.push_back(static_cast<uint32_t>(flat.size()));
      max_len = std::max(max_len, g.size());
    }
    RmsdPerResGpuState st{VORN_TRY(ctx->groups(offsets, flat, max_len)), std::nullopt};
    // Only the topology reference is known now; a first-frame reference is uploaded later in
    // process_chunk.
    if (reference_all) st.reference = VORN_TRY(ctx->reference(zodi_gpu::cuda::convert_coords(*reference_all)));
    gpu = std::move(st);
  }
  return {};
}

ZStatus RmsdPerResPlan::process_chunk(const FrameChunk& chunk, const System& system, const Device& device) {
  (void)system;
  const auto idx = selection.span();
  VORN_TRY(check_indices(idx, chunk.n_atoms));
  if (!reference_sel && reference_is_frame0) {
    // Chunks without frames are skipped until one supplies frame 0.
    if (chunk.n_frames == 0) return {};
    reference_all = std::vector<Pos4>(chunk.coords.begin(), chunk.coords.begin() + static_cast<std::ptrdiff_t>(chunk.n_atoms));
    std::vector<Pos4> sel;
    sel.reserve(idx.size());
    for (const uint32_t i : idx) sel.push_back(chunk.coords[i]);
    reference_sel = std::move(sel);
    if (device.is_cuda() && gpu)
      gpu->reference = VORN_TRY(device.cuda_context()->reference(zodi_gpu::cuda::convert_coords(*reference_all)));
  }
  if (!reference_sel || !reference_all) return vorn_support::Err(ZodiError::Mismatch("reference not initialized"));
  // A reference shorter than the chunk must still cover every selected atom.
  if (reference_all->size() < chunk.n_atoms) VORN_TRY(check_indices(idx, reference_all->size()));
  const std::vector<Pos4>& ref_all = *reference_all;

  std::vector<utils::Superposition> fits;
  fits.reserve(chunk.n_frames);
  gathered_.resize(idx.size());
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const Pos4* base = chunk.coords.data() + f * chunk.n_atoms;
    if (align) {
      for (std::size_t k = 0; k < idx.size(); ++k) gathered_[k] = base[idx[k]];
      // Fits the selected atoms onto reference_sel without weights.
      fits.push_back(VORN_TRY(utils::kabsch_rotation_weighted(gathered_, *reference_sel, std::nullopt)));
    } else {
      // The identity with zero centres leaves the deviations as raw coordinate differences.
      fits.push_back(utils::Superposition{utils::identity3(), {0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}});
    }
  }

  const std::size_t ng = groups.size();
  if (device.is_cuda() && gpu && gpu->reference) {
    std::vector<float> rot, cx, cy;
    for (const auto& s : fits) {
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) rot.push_back(static_cast<float>(s.r[i][j]));
      for (int i = 0; i < 3; ++i) {
        cx.push_back(static_cast<float>(s.cx[i]));
        cy.push_back(static_cast<float>(s.cy[i]));
      }
    }
    const auto coords = zodi_gpu::cuda::convert_coords(chunk.coords);
    auto sums = VORN_TRY(device.cuda_context()->rmsd_per_res_accum(coords, chunk.n_atoms, chunk.n_frames,
                                                                    gpu->groups, *gpu->reference, rot, cx, cy));
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
      for (std::size_t g = 0; g < ng; ++g) {
        const float sum = f * ng + g < sums.size() ? sums[f * ng + g] : 0.0f;
        // Every group holds at least one atom, so the divisor is never zero.
        results.push_back(std::sqrt(sum / static_cast<float>(group_sizes[g])));
      }
      ++n_frames;
    }
    return {};
  }

  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const Pos4* base = chunk.coords.data() + f * chunk.n_atoms;
    const auto& s = fits[f];
    for (std::size_t g = 0; g < ng; ++g) {
      double acc = 0.0;
      for (const uint32_t a : groups[g]) {
        // Centres the atom on the frame centroid, rotates it, and compares it with the reference
        // atom centred on cy.
        const double x0 = base[a][0] - s.cx[0], x1 = base[a][1] - s.cx[1], x2 = base[a][2] - s.cx[2];
        const double dx = s.r[0][0] * x0 + s.r[0][1] * x1 + s.r[0][2] * x2 - (ref_all[a][0] - s.cy[0]);
        const double dy = s.r[1][0] * x0 + s.r[1][1] * x1 + s.r[1][2] * x2 - (ref_all[a][1] - s.cy[1]);
        const double dz = s.r[2][0] * x0 + s.r[2][1] * x1 + s.r[2][2] * x2 - (ref_all[a][2] - s.cy[2]);
        acc += dx * dx + dy * dy + dz * dz;
      }
      results.push_back(static_cast<float>(std::sqrt(acc / static_cast<double>(group_sizes[g]))));
    }
    ++n_frames;
  }
  return {};
}

ZResult<PlanOutput> RmsdPerResPlan::finalize() {
  // Rows are frames and columns are residues, in ascending residue number.
  return PlanOutput::take_matrix(results, n_frames, groups.size());
}

}  // namespace zodi_engine::plans::geometry::rms
