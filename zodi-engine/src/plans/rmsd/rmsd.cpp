/*
 * Computes the per-frame RMSD of a selection against a reference, with optional optimal proper
 * superposition, on the CPU or through CUDA kernels. RmsdPlan::init gathers the reference from
 * topology coordinates, or defers it to the first frame, which capture grabs exactly once.
 * build_gpu then uploads the selection and the reference, so GPU state only exists once a
 * reference does. On the GPU, measure converts each chunk and gets raw RMSDs, or per-frame
 * covariances turned into RMSDs by rmsd_from_cov. Otherwise it runs the shared CPU kernel rmsd_one
 * over the given atom places.
 */
#include "zodi-engine/src/plans/rmsd/rmsd.hpp"

#include <algorithm>
#include <cmath>

#include <Eigen/Dense>

#include "zodi-engine/src/plans/geometry/utils.hpp"

namespace zodi_engine::plans::rmsd {

using geometry::utils::check_indices;
using geometry::utils::Mat3d;
using geometry::utils::rotation_from_cov_d;
using zodi_core::ZodiError;
using zodi_core::frame::Vec4f;

float rmsd_from_cov(const std::array<double, 9>& cov, std::size_t n, double sum_x2, double sum_y2) {
  if (n == 0) return 0.0f;
  Eigen::Matrix3d h;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) h(i, j) = cov[3 * i + j];
  // Uses the SVD of the covariance: the minimum sum of squared deviations is sum_x2 + sum_y2 - 2 ×
  // (sum of singular values).
  Eigen::JacobiSVD<Eigen::Matrix3d> svd(h, Eigen::ComputeFullU | Eigen::ComputeFullV);
  const auto sv = svd.singularValues();
  double s = sv(0) + sv(1) + sv(2);
  // When U·Vᵀ is a reflection, the smallest singular value's sign is flipped so only proper
  // rotations count.
  if ((svd.matrixU() * svd.matrixV().transpose()).determinant() < 0.0) s -= 2.0 * sv(2);
  const double m = (sum_x2 + sum_y2 - 2.0 * s) / static_cast<double>(n);
  // Rounding can make m slightly negative, which returns 0; NaN passes through as NaN.
  if (m > 0.0 || std::isnan(m)) return static_cast<float>(std::sqrt(m));
  return 0.0f;
}

namespace {

// RMSD of k points pos(i) against reference[i] (i < k), superposed or not.
template <class Pos>
float rmsd_one(std::size_t k, Pos&& pos, std::span<const Pos4> reference, const double* cy, bool align) {
  // Both callers return before reaching here when k is 0.
  const double inv_k = 1.0 / static_cast<double>(k);
  // Without alignment the result is a plain coordinate RMSD, with no centring.
  if (!align) {
    double acc = 0.0;
    for (std::size_t i = 0; i < k; ++i) {
      const Vec4f& p = pos(i);
      const double dx = static_cast<double>(p[0]) - reference[i][0];
      const double dy = static_cast<double>(p[1]) - reference[i][1];
      const double dz = static_cast<double>(p[2]) - reference[i][2];
      acc += dx * dx + dy * dy + dz * dz;
    }
    return static_cast<float>(std::sqrt(acc * inv_k));
  }
  // The mobile centroid cx is found per frame; the caller computes the reference centroid cy once.
  double cx[3] = {0.0, 0.0, 0.0};
  for (std::size_t i = 0; i < k; ++i) {
    const Vec4f& p = pos(i);
    cx[0] += p[0];
    cx[1] += p[1];
    cx[2] += p[2];
  }
  for (double& v : cx) v *= inv_k;
  // h accumulates Σ x·yᵀ over the centred mobile and reference points; rotation_from_cov_d turns
  // it into the rotation applied to x below.
  Mat3d h{};
  for (std::size_t i = 0; i < k; ++i) {
    const Vec4f& p = pos(i);
    const double x0 = p[0] - cx[0], x1 = p[1] - cx[1], x2 = p[2] - cx[2];
    const double y0 = reference[i][0] - cy[0], y1 = reference[i][1] - cy[1], y2 = reference[i][2] - cy[2];
    h[0][0] += x0 * y0; h[0][1] += x0 * y1; h[0][2] += x0 * y2;
    h[1][0] += x1 * y0; h[1][1] += x1 * y1; h[1][2] += x1 * y2;
    h[2][0] += x2 * y0; h[2][1] += x2 * y1; h[2][2] += x2 * y2;
  }
  const Mat3d r = rotation_from_cov_d(h);
  double acc = 0.0;
  for (std::size_t i = 0; i < k; ++i) {
    const Vec4f& p = pos(i);
    const double x0 = p[0] - cx[0], x1 = p[1] - cx[1], x2 = p[2] - cx[2];
    // Each term is the rotated, centred mobile point minus the centred reference point.
    const double dx = r[0][0] * x0 + r[0][1] * x1 + r[0][2] * x2 - (reference[i][0] - cy[0]);
    const double dy = r[1][0] * x0 + r[1][1] * x1 + r[1][2] * x2 - (reference[i][1] - cy[1]);
    const double dz = r[2][0] * x0 + r[2][1] * x1 + r[2][2] * x2 - (reference[i][2] - cy[2]);
    acc += dx * dx + dy * dy + dz * dz;
  }
  return static_cast<float>(std::sqrt(acc * inv_k));
}

// k must be nonzero; both callers return earlier when it is 0.
void centroid(std::span<const Pos4> reference, std::size_t k, double* cy) {
  cy[0] = cy[1] = cy[2] = 0.0;
  for (std::size_t i = 0; i < k; ++i)
    for (int a = 0; a < 3; ++a) cy[a] += reference[i][a];
  for (int a = 0; a < 3; ++a) cy[a] *= 1.0 / static_cast<double>(k);
}

}  // namespace

float rmsd_points(std::span<const Pos4> x, std::span<const Pos4> y, bool align) {
  // Extra points in the longer list are ignored.
  const std::size_t k = std::min(x.size(), y.size());
  if (k == 0) return 0.0f;
  double cy[3];
  centroid(y, k, cy);
  return rmsd_one(k, [&](std::size_t i) -> const Vec4f& { return x[i]; }, y, cy, align);
}

void process_cpu_chunk_out(const FrameChunk& chunk, std::size_t atoms_per_frame, std::span<const Pos4> reference,
                           std::span<const uint64_t> indices, bool align, std::vector<float>& results) {
  // Pairs the first k indices with the first k reference points.
  const std::size_t k = std::min(reference.size(), indices.size());
  results.reserve(results.size() + chunk.n_frames);
  if (k == 0) {
    results.insert(results.end(), chunk.n_frames, 0.0f);
    return;
  }
  double cy[3];
  centroid(reference, k, cy);
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    // atoms_per_frame is the frame stride within coords.
    const Vec4f* base = chunk.coords.data() + f * atoms_per_frame;
    results.push_back(rmsd_one(k, [&](std::size_t i) -> const Vec4f& { return base[indices[i]]; }, reference, cy, align));
  }
}

ZStatus RmsdPlan::init(const System& system, const Device& device) {
  results.clear();
  const auto idx = selection.span();
  // global_indices address full frames; positions 0..n-1 address compacted frames holding only the
  // selection.
  global_indices.assign(idx.begin(), idx.end());
  positions.resize(idx.size());
  for (std::size_t k = 0; k < positions.size(); ++k) positions[k] = k;
  selected_input = true;
  gpu.reset();
  VORN_TRY(check_indices(idx, system.n_atoms()));
  // A frame-0 reference is cleared here and taken by capture from the first frame with data; GPU
  // state is built at that point.
  if (reference_is_frame0) {
    reference.reset();
    return {};
  }
  if (!system.positions0) return vorn_support::Err(ZodiError::Mismatch("no topology reference coords"));
  VORN_TRY(check_indices(idx, system.positions0->size()));
  std::vector<Pos4> ref;
  ref.reserve(idx.size());
  // The reference keeps selection order, so reference[i] pairs with the i-th selected atom.
  for (const uint32_t i : idx) ref.push_back((*system.positions0)[i]);
  reference = std::move(ref);
  return build_gpu(device);
}

ZStatus RmsdPlan::build_gpu(const Device& device) {
  const auto* ctx = device.cuda_context();
  // Nothing is uploaded without a CUDA context or before the reference exists; measure then takes
  // the CPU path.
  if (ctx == nullptr || !reference) return {};
  std::vector<uint32_t> list;
  list.reserve(selection.size());
  // Whole frames need real atom indices, while compacted frames need places.
  if (full_chunks) {
    for (const uint64_t i : global_indices) list.push_back(static_cast<uint32_t>(i));
  } else {
    for (const uint64_t i : positions) list.push_back(static_cast<uint32_t>(i));
  }
  auto sel = VORN_TRY(ctx->selection(list, std::nullopt));
  auto ref = VORN_TRY(ctx->reference(zodi_gpu::cuda::convert_coords(*reference)));
  gpu = RmsdGpuState{std::move(sel), std::move(ref)};
  return {};
}

ZStatus RmsdPlan::capture(const FrameChunk& chunk, bool selected, const Device& device) {
  // Runs once: only for a frame-0 reference not yet taken, and only on a chunk with frames.
  if (reference || !reference_is_frame0 || chunk.n_frames == 0) return {};
  std::vector<Pos4> ref;
  if (selected) {
    // A compacted chunk's first n_atoms coordinates are its frame 0, already in selection order.
    ref.assign(chunk.coords.begin(), chunk.coords.begin() + static_cast<std::ptrdiff_t>(chunk.n_atoms));
  } else {
    VORN_TRY(check_indices(selection.span(), chunk.n_atoms));
    ref.reserve(global_indices.size());
    // Frame 0 of a full chunk starts at coords[0], so atom indices address it directly.
    for (const uint64_t i : global_indices) ref.push_back(chunk.coords[i]);
  }
  reference = std::move(ref);
  return build_gpu(device);
}

ZStatus RmsdPlan::measure(const FrameChunk& chunk, std::span<const uint64_t> idx, const Device& device) {
  if (!reference) return vorn_support::Err(ZodiError::Mismatch("reference not initialized"));
  // The idx argument is used only on the CPU path.
  if (device.is_cuda() && gpu) {
    const auto* ctx = device.cuda_context();
    const auto coords = zodi_gpu::cuda::convert_coords(chunk.coords);
    if (align) {
      // When aligning, the kernel returns a covariance and two sums of squares per frame, and
      // rmsd_from_cov reduces each one on the CPU.
      auto cov = VORN_TRY(ctx->rmsd_covariance(coords, chunk.n_atoms, chunk.n_frames, gpu->selection, gpu->reference));
      for (std::size_t f = 0; f < cov.cov.size(); ++f)
        results.push_back(rmsd_from_cov(cov.cov[f], gpu->selection.n_sel, cov.sum_x2[f], cov.sum_y2[f]));
    } else {
      auto vals = VORN_TRY(ctx->rmsd_raw(coords, chunk.n_atoms, chunk.n_frames, gpu->selection, gpu->reference));
      results.insert(results.end(), vals.begin(), vals.end());
    }
    return {};
  }
  // Every index must fall inside a frame of this chunk.
  if (std::any_of(idx.begin(), idx.end(), [&](uint64_t i) { return i >= chunk.n_atoms; }))
    return vorn_support::Err(ZodiError::Mismatch("rmsd chunk does not hold the selected atoms"));
  process_cpu_chunk_out(chunk, chunk.n_atoms, *reference, idx, align, results);
  return {};
}

ZStatus RmsdPlan::process_chunk_selected(const FrameChunk& chunk, std::span<const uint32_t> sel,
                                         const System& system, const Device& device) {
  (void)system;
  const auto own = selection.span();
  // The compacted chunk must match this selection exactly, in order.
  if (sel.size() != own.size() || !std::equal(sel.begin(), sel.end(), own.begin()))
    return vorn_support::Err(ZodiError::Mismatch("rmsd selected chunk does not match expected IO selection"));
  VORN_TRY(capture(chunk, true, device));
  // Compacted frames are addressed by place.
  return measure(chunk, positions, device);
}

ZStatus RmsdPlan::process_chunk(const FrameChunk& chunk, const System& system, const Device& device) {
  (void)system;
  VORN_TRY(capture(chunk, false, device));
  // Full frames are addressed by atom index.
  return measure(chunk, global_indices, device);
}

ZResult<PlanOutput> RmsdPlan::finalize() {
  return PlanOutput::take_series(results);
}

std::optional<std::vector<uint32_t>> RmsdPlan::preferred_selection() const {
  // Plans fed whole frames never ask for compacted input.
  if (!selected_input || full_chunks) return std::nullopt;
  return std::vector<uint32_t>(selection.span().begin(), selection.span().end());
}

}  // namespace zodi_engine::plans::rmsd
