/*
 * Fits rigid motions of a selection onto a reference and uses them in three plans. AlignPlan
 * stores 12 floats per frame, the rotation then the translation; SuperposePlan stores every atom
 * moved by its frame's fit. The principal-axes plan builds an inertia tensor per frame and stores
 * the axes and principal values. FitPlanBase::init takes the reference from the topology, or
 * leaves it for fit_chunk to take from the first frame. fit_chunk fills fits_, either from device
 * covariances or on the host by a weighted Kabsch rotation or a centre-only match.
 */
#include "zodi-engine/src/plans/geometry/align.hpp"

#include "zodi-core/src/inertia.hpp"

namespace zodi_engine::plans::geometry::align {

using utils::check_indices;
using zodi_core::ZodiError;

namespace {

RigidFit make_fit(const Mat3d& r, const Vec3d& c_sel, const Vec3d& c_ref) {
  RigidFit f{r, {0.0, 0.0, 0.0}};
  // t = c_ref - R c_sel, so R p + t sends the selection centre onto the reference centre: with R
  // the identity, c_sel (1, 0, 0) and c_ref (4, 0, 0), t is (3, 0, 0).
  for (int i = 0; i < 3; ++i)
    f.t[i] = c_ref[i] - (r[i][0] * c_sel[0] + r[i][1] * c_sel[1] + r[i][2] * c_sel[2]);
  return f;
}

// Weighted (or plain) centre of the first n points; zero when the weights
// sum to exactly 0 or there are no points.
Vec3d centre(std::span<const Pos4> p, std::size_t n, const float* w) {
  Vec3d c{0.0, 0.0, 0.0};
  double ws = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double wi = w ? static_cast<double>(w[i]) : 1.0;
    ws += wi;
    for (int k = 0; k < 3; ++k) c[k] += wi * static_cast<double>(p[i][k]);
  }
  // With weights, only a zero total counts as empty; without weights, only n == 0 does.
  if (w ? ws == 0.0 : n == 0) return {0.0, 0.0, 0.0};
  for (double& v : c) v /= ws;
  return c;
}

}  // namespace

ZStatus FitPlanBase::init(const System& system, const Device& device) {
  results.clear();
  gpu.reset();
  const auto idx = selection.span();
  VORN_TRY(check_indices(idx, system.n_atoms()));
  // The frame-0 reference is taken in fit_chunk; clearing it here makes a rerun take a new one.
  if (reference_is_frame0) {
    reference_coords.reset();
  } else {
    if (!system.positions0) return vorn_support::Err(ZodiError::Mismatch("no topology reference coords"));
    // The selection is also checked against the stored reference positions, which may hold fewer
    // atoms than the system.
    VORN_TRY(check_indices(idx, system.positions0->size()));
    std::vector<Pos4> ref;
    ref.reserve(idx.size());
    // The reference keeps only the selected atoms, in selection order, so its k-th entry pairs
    // with gathered_[k].
    for (const uint32_t i : idx) ref.push_back((*system.positions0)[i]);
    reference_coords = std::move(ref);
  }
  // build_gpu does nothing while the reference is missing; fit_chunk calls it again once frame 0
  // has been taken.
  return build_gpu(system, device);
}

ZStatus FitPlanBase::build_gpu(const System& system, const Device& device) {
  const auto* ctx = device.cuda_context();
  if (ctx == nullptr || !reference_coords) return {};
  std::vector<float> w;
  std::optional<std::span<const float>> weights;
  // Mass weights per selected atom, in selection order; without them the device uses no weights.
  if (mass) {
    for (const uint32_t i : selection.span()) w.push_back(system.atoms.mass[i]);
    weights = std::span<const float>(w);
  }
  auto sel = VORN_TRY(ctx->selection(selection.span(), weights));
  auto ref = VORN_TRY(ctx->reference(zodi_gpu::cuda::convert_coords(*reference_coords)));
  gpu = AlignGpuState{std::move(sel), std::move(ref)};
  return {};
}

ZResult<const std::vector<RigidFit>*> FitPlanBase::fit_chunk(const FrameChunk& chunk, const System& system,
                                                             const Device& device) {
  // The returned pointer refers to fits_, so its contents hold only until the next call.
  fits_.clear();
  const auto idx = selection.span();
  VORN_TRY(check_indices(idx, chunk.n_atoms));
  if (!reference_coords && reference_is_frame0) {
    if (chunk.n_frames == 0) return &fits_;
    std::vector<Pos4> ref;
    ref.reserve(idx.size());
    // Offset 0 of the chunk is its first frame, so these are frame 0's selected atoms.
    for (const uint32_t i : idx) ref.push_back(chunk.coords[i]);
    reference_coords = std::move(ref);
    VORN_TRY(build_gpu(system, device));
  }
  if (!reference_coords) return vorn_support::Err(ZodiError::Mismatch("reference not initialized"));
  const std::vector<Pos4>& ref = *reference_coords;
  fits_.reserve(chunk.n_frames);

  if (device.is_cuda() && gpu) {
    const auto coords = zodi_gpu::cuda::convert_coords(chunk.coords);
    auto cov = VORN_TRY(device.cuda_context()->align_covariance(coords, chunk.n_atoms, chunk.n_frames,
                                                                 gpu->selection, gpu->reference));
    for (std::size_t f = 0; f < cov.cov.size(); ++f) {
      Vec3d cs{0.0, 0.0, 0.0}, cr{0.0, 0.0, 0.0};
      // With a non-positive total weight, both centres stay at the origin.
      const double w = cov.sum_w[f];
      if (w > 0.0)
        for (int k = 0; k < 3; ++k) {
          cs[k] = static_cast<double>(cov.sum_x[f][k]) / w;
          cr[k] = static_cast<double>(cov.sum_y[f][k]) / w;
        }
      // norotate keeps the identity and fits the translation only.
      const Mat3d r = norotate ? utils::identity3() : utils::rotation_from_cov(cov.cov[f]);
      fits_.push_back(make_fit(r, cs, cr));
    }
    return &fits_;
  }

  weights_.clear();
  if (mass)
    for (const uint32_t i : idx) weights_.push_back(system.atoms.mass[i]);
  gathered_.resize(idx.size());
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    // Frames lie one after another, n_atoms positions each.
    const Pos4* base = chunk.coords.data() + f * chunk.n_atoms;
    for (std::size_t k = 0; k < idx.size(); ++k) gathered_[k] = base[idx[k]];
    if (!norotate) {
      std::optional<std::span<const float>> w;
      if (mass) w = std::span<const float>(weights_);
      const auto s = VORN_TRY(utils::kabsch_rotation_weighted(gathered_, ref, w));
      fits_.push_back(make_fit(s.r, s.cx, s.cy));
    } else {
      // The centres use only the atoms present in both sets, so a shorter reference limits n.
      const std::size_t n = std::min(gathered_.size(), ref.size());
      const float* w = mass ? weights_.data() : nullptr;
      fits_.push_back(make_fit(utils::identity3(), centre(gathered_, n, w), centre(ref, n, w)));
    }
  }
  return &fits_;
}

ZStatus AlignPlan::init(const System& system, const Device& device) {
  n_frames = 0;
  return FitPlanBase::init(system, device);
}

ZStatus AlignPlan::process_chunk(const FrameChunk& chunk, const System& system, const Device& device) {
  const std::vector<RigidFit>* fits = VORN_TRY(fit_chunk(chunk, system, device));
  // Each fit adds 12 floats: the rotation row by row, then the translation.
  results.reserve(results.size() + 12 * fits->size());
  for (const RigidFit& fit : *fits) {
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) results.push_back(static_cast<float>(fit.r[i][j]));
    for (int i = 0; i < 3; ++i) results.push_back(static_cast<float>(fit.t[i]));
    ++n_frames;
  }
  return {};
}

ZResult<PlanOutput> AlignPlan::finalize() {
  // One row of 12 floats per fitted frame.
  return PlanOutput::take_matrix(results, n_frames, 12);
}

ZStatus SuperposePlan::process_chunk(const FrameChunk& chunk, const System& system, const Device& device) {
  const std::vector<RigidFit>* fits = VORN_TRY(fit_chunk(chunk, system, device));
  const std::size_t n = chunk.n_atoms;
  const std::size_t old = results.size();
  // Every atom of the chunk is moved, not only the selection: 3 floats per atom per frame, so 100
  // atoms over 5 frames add 1500 floats.
  results.resize(old + 3 * n * fits->size());
  float* out = results.data() + old;
  for (std::size_t f = 0; f < fits->size(); ++f) {
    const RigidFit& fit = (*fits)[f];
    const Pos4* base = chunk.coords.data() + f * n;
    for (std::size_t a = 0; a < n; ++a) {
      const double px = base[a][0], py = base[a][1], pz = base[a][2];
      *out++ = static_cast<float>(fit.r[0][0] * px + fit.r[0][1] * py + fit.r[0][2] * pz + fit.t[0]);
      *out++ = static_cast<float>(fit.r[1][0] * px + fit.r[1][1] * py + fit.r[1][2] * pz + fit.t[1]);
      *out++ = static_cast<float>(fit.r[2][0] * px + fit.r[2][1] * py + fit.r[2][2] * pz + fit.t[2]);
    }
  }
  return {};
}

ZResult<PlanOutput> SuperposePlan::finalize() {
  return PlanOutput::take_series(results);
}

InertiaFrame inertia_of_frame(const Pos4* base, std::span<const uint32_t> idx, const System& system, bool weighted) {
  InertiaFrame out{{0.0, 0.0, 0.0}, {0, 0, 0, 0, 0, 0}};
  double ws = 0.0;
  Vec3d c{0.0, 0.0, 0.0};
  for (const uint32_t i : idx) {
    const double w = weighted ? static_cast<double>(system.atoms.mass[i]) : 1.0;
    ws += w;
    for (int k = 0; k < 3; ++k) c[k] += w * static_cast<double>(base[i][k]);
  }
  // A zero total weight leaves the centre at the origin.
  if (ws != 0.0)
    for (int k = 0; k < 3; ++k) out.center[k] = c[k] / ws;
  auto& t = out.tensor;
  for (const uint32_t i : idx) {
    const double w = weighted ? static_cast<double>(system.atoms.mass[i]) : 1.0;
    const double dx = base[i][0] - out.center[0], dy = base[i][1] - out.center[1], dz = base[i][2] - out.center[2];
    // Tensor order is xx, yy, zz, xy, xz, yz, with the off-diagonals as negated products: two unit
    // masses at (+1, 0, 0) and (-1, 0, 0) give 0, 2, 2, 0, 0, 0.
    t[0] += w * (dy * dy + dz * dz);
    t[1] += w * (dx * dx + dz * dz);
    t[2] += w * (dx * dx + dy * dy);
    t[3] -= w * dx * dy;
    t[4] -= w * dx * dz;
    t[5] -= w * dy * dz;
  }
  return out;
}

ZResult<PrincipalAxesGpuState> build_principal_axes_gpu(const zodi_gpu::cuda::GpuContext& ctx,
                                                         const Selection& selection, const System& system,
                                                         bool weighted) {
  const auto idx = selection.span();
  const uint32_t n = static_cast<uint32_t>(idx.size());
  // One group spanning the whole selection.
  const std::vector<uint32_t> offsets{0u, n};
  auto groups = VORN_TRY(ctx.groups(offsets, idx, idx.size()));
  // Weights for every atom of the system, masses or ones, besides the per-selection weights below.
  std::vector<float> all(system.n_atoms(), 1.0f);
  if (weighted) all.assign(system.atoms.mass.begin(), system.atoms.mass.end());
  auto weights = VORN_TRY(ctx.upload_f32(all));
  std::vector<float> sel_w;
  std::optional<std::span<const float>> w;
  if (weighted) {
    for (const uint32_t i : idx) sel_w.push_back(system.atoms.mass[i]);
    w = std::span<const float>(sel_w);
  }
  auto sel = VORN_TRY(ctx.selection(idx, w));
  return PrincipalAxesGpuState{std::move(groups), std::move(weights), std::move(sel)};
}

ZResult<std::vector<InertiaFrame>> principal_axes_gpu_chunk(const zodi_gpu::cuda::GpuContext& ctx,
                                                            const PrincipalAxesGpuState& st,
                                                            const FrameChunk& chunk) {
  const auto coords = zodi_gpu::cuda::convert_coords(chunk.coords);
  auto [centres, tensors] =
      VORN_TRY(ctx.com_and_inertia(coords, chunk.n_atoms, chunk.n_frames, st.groups, st.weights, st.selection));
  std::vector<InertiaFrame> out;
  out.reserve(tensors.size());
  for (std::size_t f = 0; f < tensors.size(); ++f) {
    InertiaFrame fr{};
    // A frame without a returned centre keeps the zero centre.
    if (f < centres.size()) fr.center = {centres[f].x, centres[f].y, centres[f].z};
    for (int k = 0; k < 6; ++k) fr.tensor[k] = tensors[f][k];
    out.push_back(fr);
  }
  return out;
}

ZStatus PrincipalAxesPlan::init(const System& system, const Device& device) {
  results.clear();
  n_frames = 0;
  // gpu is dropped so that a rerun without CUDA computes on the host.
  gpu.reset();
  VORN_TRY(check_indices(selection.span(), system.n_atoms()));
  if (const auto* ctx = device.cuda_context())
    gpu = VORN_TRY(build_principal_axes_gpu(*ctx, selection, system, mass_weighted));
  return {};
}

ZStatus PrincipalAxesPlan::process_chunk(const FrameChunk& chunk, const System& system, const Device& device) {
  const auto idx = selection.span();
  VORN_TRY(check_indices(idx, chunk.n_atoms));
  auto row = [&](const InertiaFrame& fr) {
    const auto& t = fr.tensor;
    const auto pa = zodi_core::inertia::principal_axes_from_inertia(t[0], t[1], t[2], t[3], t[4], t[5]);
    results.reserve(results.size() + 12);
    // The matrix whose columns are the axes, row by row.
    for (int r = 0; r < 3; ++r)
      for (int a = 0; a < 3; ++a) results.push_back(static_cast<float>(pa.axes[a][r]));
    // After the nine axis entries come the three principal values, 12 floats per frame.
    for (int a = 0; a < 3; ++a) results.push_back(pa.values[a]);
    ++n_frames;
  };
  if (device.is_cuda() && gpu) {
    const auto frames = VORN_TRY(principal_axes_gpu_chunk(*device.cuda_context(), *gpu, chunk));
    for (const auto& fr : frames) row(fr);
    return {};
  }
  // Host path: the tensor comes from frame f's block of n_atoms positions.
  for (std::size_t f = 0; f < chunk.n_frames; ++f)
    row(inertia_of_frame(chunk.coords.data() + f * chunk.n_atoms, idx, system, mass_weighted));
  return {};
}

ZResult<PlanOutput> PrincipalAxesPlan::finalize() {
  return PlanOutput::take_matrix(results, n_frames, 12);
}

}  // namespace zodi_engine::plans::geometry::align
