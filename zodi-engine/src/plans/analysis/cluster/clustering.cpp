/*
 * Clusters the frames of a trajectory by the structure of one fixed atom selection. The order is
 * init, then the chunk calls, then finalize. init clears the stored frames. When a CUDA context is
 * held, chunks arrive with all atoms and process_chunk picks the selected ones; otherwise the
 * reader is asked for the selection only, and process_chunk_selected copies each row whole.
 * finalize runs either DBSCAN over a condensed matrix of pairwise minimal RMSD or k-means over
 * coordinates superposed onto the first frame. Both report per-frame labels, cluster sizes and one
 * representative frame per cluster.
 */
#include "zodi-engine/src/plans/analysis/cluster/clustering.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <string>

#include <Eigen/Dense>

#include "support/src/random.hpp"
#include "zodi-gpu/src/cuda/buffers.hpp"
#include "zodi-gpu/src/cuda/results.hpp"

namespace zodi_engine::plans::analysis::clustering {

using zodi_core::ZodiError;

namespace {

// Result of a 3x3 SVD. Callers must check ok before reading u, s or v, because the other fields
// are left unset on failure.
struct Svd3 {
  Eigen::Matrix3d u;
  std::array<double, 3> s{};  // descending
  Eigen::Matrix3d v;
  bool ok = false;
};

// Full U and V are computed because callers need both: for the reflection test and, in k-means,
// for the rotation itself.
Svd3 svd3(const Eigen::Matrix3d& h) {
  // Jacobi sweeps run to convergence at double precision; the singular
  // values come out in descending order.
  const Eigen::JacobiSVD<Eigen::Matrix3d, Eigen::NoQRPreconditioner> svd(h, Eigen::ComputeFullU | Eigen::ComputeFullV);
  Svd3 r;
  // Non-finite input leaves the decomposition empty.
  if (svd.info() != Eigen::Success) return r;
  r.u = svd.matrixU();
  r.v = svd.matrixV();
  const auto& sv = svd.singularValues();
  for (int i = 0; i < 3; ++i) r.s[static_cast<std::size_t>(i)] = sv(i);
  // Only the factors are checked for finiteness; the singular values are passed through as they
  // come.
  r.ok = r.u.allFinite() && r.v.allFinite();
  return r;
}

// sqrt((ea + eb - 2 S) / n), S the reflection-corrected singular value sum.
float rmsd_from_parts(const Eigen::Matrix3d& h, double ea, double eb, std::size_t n) {
  // With no atoms this returns 0 rather than dividing by zero.
  if (n == 0) return 0.0f;
  const Svd3 d = svd3(h);
  if (!d.ok) return std::numeric_limits<float>::quiet_NaN();
  double s = d.s[0] + d.s[1] + d.s[2];
  // A negative det(U V^T) means the best orthogonal fit is a reflection, so the smallest singular
  // value is subtracted instead of added. For example, s = (3, 2, 1) gives S = 6 normally and 4
  // when the fit is a reflection.
  if ((d.u * d.v.transpose()).determinant() < 0.0) s = d.s[0] + d.s[1] - d.s[2];
  const double m = (ea + eb - 2.0 * s) / static_cast<double>(n);
  // Rounding can push m slightly below zero for near-identical frames, and that case is clamped to
  // 0. For example, ea = eb = 10 and S = 10.0000001 give m < 0 and a result of 0. A NaN m
  // propagates as NaN.
  if (!(m > 0.0)) return std::isnan(m) ? std::numeric_limits<float>::quiet_NaN() : 0.0f;
  return static_cast<float>(std::sqrt(m));
}

// Unweighted mean of x, y and z; the fourth component is ignored. An empty span yields the zero
// vector.
Eigen::Vector3d centroid(std::span<const Pos4> a) {
  Eigen::Vector3d c = Eigen::Vector3d::Zero();
  for (const auto& p : a) c += Eigen::Vector3d(p[0], p[1], p[2]);
  if (!a.empty()) c /= static_cast<double>(a.size());
  return c;
}

// H = sum (a - ca)(b - cb)^T and the two centred sums of squares.
Eigen::Matrix3d covariance(std::span<const Pos4> a, std::span<const Pos4> b, const Eigen::Vector3d& ca,
                           const Eigen::Vector3d& cb, double* ea, double* eb) {
  // b is indexed by a's length, so b must hold at least a.size() entries; frame_rmsd and
  // run_kmeans both check for equal sizes first.
  Eigen::Matrix3d h = Eigen::Matrix3d::Zero();
  double sa = 0.0, sb = 0.0;
  for (std::size_t k = 0; k < a.size(); ++k) {
    const Eigen::Vector3d x = Eigen::Vector3d(a[k][0], a[k][1], a[k][2]) - ca;
    const Eigen::Vector3d y = Eigen::Vector3d(b[k][0], b[k][1], b[k][2]) - cb;
    h += x * y.transpose();
    sa += x.squaredNorm();
    sb += y.squaredNorm();
  }
  // Either output pointer may be null when the caller needs only H, as k-means does.
  if (ea) *ea = sa;
  if (eb) *eb = sb;
  return h;
}

// Bytes of a condensed float matrix, 4 * n(n-1)/2. The product is formed in 128 bits and saturates
// at the uint64 maximum. n(n-1) is always even, so the halving is exact; for example, n = 1000
// gives 499500 pairs and 1998000 bytes.
uint64_t matrix_bytes(std::size_t n) {
  const unsigned __int128 prod = static_cast<unsigned __int128>(n) * (n == 0 ? 0 : n - 1);
  const unsigned __int128 bytes = prod / 2 * 4;
  if (bytes > std::numeric_limits<uint64_t>::max()) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(bytes);
}

}  // namespace

float frame_rmsd(std::span<const Pos4> a, std::span<const Pos4> b) {
  if (a.size() != b.size() || a.empty()) return 0.0f;
  // Each frame is centred on its own centroid, so translation drops out before the rotational fit.
  const Eigen::Vector3d ca = centroid(a), cb = centroid(b);
  double ea = 0.0, eb = 0.0;
  const Eigen::Matrix3d h = covariance(a, b, ca, cb, &ea, &eb);
  return rmsd_from_parts(h, ea, eb, a.size());
}

ZStatus TrajectoryClusterPlan::init(const System& system, const Device& device) {
  (void)system;
  // An empty selection is rejected here so that later steps can index frames by selection
  // position.
  if (selection.empty())
    return vorn_support::Err(ZodiError::Mismatch("trajectory_cluster requires a non-empty selection"));
  // Clearing the frames and the context lets the same plan be run again from scratch.
  frames.clear();
  gpu.reset();
  // With CUDA, full chunks are read and the held context later computes the DBSCAN distances;
  // k-means always runs on the CPU. Without CUDA, selected IO is requested through
  // preferred_selection.
  if (device.is_cuda()) {
    selected_io = false;
    gpu = *device.cuda_context();
  } else {
    selected_io = true;
  }
  return {};
}

std::optional<std::vector<uint32_t>> TrajectoryClusterPlan::preferred_selection() const {
  // nullopt tells the reader to deliver all atoms, which process_chunk then filters.
  if (!selected_io) return std::nullopt;
  const auto idx = selection.span();
  return std::vector<uint32_t>(idx.begin(), idx.end());
}

ZStatus TrajectoryClusterPlan::process_chunk(const FrameChunk& chunk, const System& system, const Device& device) {
  (void)system;
  (void)device;
  const auto idx = selection.span();
  // Every index is validated before any frame is appended, so a rejected chunk leaves frames
  // unchanged.
  for (const uint32_t i : idx)
    if (i >= chunk.n_atoms)
      return vorn_support::Err(ZodiError::Mismatch("trajectory_cluster selection index out of bounds"));
  // Coordinates are frame-major, n_atoms per frame, so the buffer must cover n_frames full rows.
  if (chunk.coords.size() < chunk.n_frames * chunk.n_atoms)
    return vorn_support::Err(ZodiError::Mismatch("trajectory_cluster selection index out of bounds"));
  frames.reserve(frames.size() + chunk.n_frames);
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    std::vector<Pos4> fr;
    fr.reserve(idx.size());
    const std::size_t base = f * chunk.n_atoms;
    for (const uint32_t i : idx) fr.push_back(chunk.coords[base + i]);
    frames.push_back(std::move(fr));
  }
  return {};
}

ZStatus TrajectoryClusterPlan::process_chunk_selected(const FrameChunk& chunk, std::span<const uint32_t> sel,
                                                      const System& system, const Device& device) {
  (void)system;
  (void)device;
  if (!selected_io)
    return vorn_support::Err(
        ZodiError::Mismatch("trajectory_cluster selected chunk received while selected IO is disabled"));
  const auto own = selection.span();
  // The reading list must equal the plan's selection element by element, and each row must hold
  // exactly those atoms, so row position k maps to selection entry k.
  if (sel.size() != own.size() || !std::equal(sel.begin(), sel.end(), own.begin()) ||
      chunk.n_atoms != own.size() || chunk.coords.size() < chunk.n_frames * chunk.n_atoms)
    return vorn_support::Err(
        ZodiError::Mismatch("trajectory_cluster selected chunk does not match expected IO selection"));
  frames.reserve(frames.size() + chunk.n_frames);
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const auto* p = chunk.coords.data() + f * chunk.n_atoms;
    // A whole row is already the selected frame, so it is copied without index lookup.
    frames.emplace_back(p, p + chunk.n_atoms);
  }
  return {};
}

ZResult<PlanOutput> TrajectoryClusterPlan::finalize() {
  const bool is_dbscan = std::holds_alternative<ClusterMethod::Dbscan>(method.value);
  ClusteringOutput out;
  // With no frames, only the method name is filled in; the labels, sizes and centroids stay empty.
  if (frames.empty()) {
    out.method = is_dbscan ? "dbscan" : "kmeans";
    return PlanOutput(std::move(out));
  }
  if (is_dbscan) out = VORN_TRY(run_dbscan(std::get<ClusterMethod::Dbscan>(method.value)));
  else out = VORN_TRY(run_kmeans(std::get<ClusterMethod::KMeans>(method.value)));
  return PlanOutput(std::move(out));
}

ZResult<std::vector<float>> TrajectoryClusterPlan::distances_gpu(std::size_t n) const {
  // Requires at least one frame and n equal to frames.size(). All frames must match the first
  // frame's atom count.
  const std::size_t n_sel = frames.front().size();
  std::vector<Pos4> all;
  all.reserve(n * n_sel);
  for (const auto& fr : frames) {
    if (fr.size() != n_sel)
      return vorn_support::Err(ZodiError::Mismatch("trajectory_cluster frame/reference size mismatch"));
    all.insert(all.end(), fr.begin(), fr.end());
  }
  // All frames go into one frame-major buffer, so one pass can cover every frame against a
  // reference; the identity selection addresses all n_sel atoms of each frame.
  const auto coords = zodi_gpu::cuda::convert_coords(all);
  std::vector<uint32_t> ident(n_sel);
  for (std::size_t k = 0; k < n_sel; ++k) ident[k] = static_cast<uint32_t>(k);
  const auto sel = VORN_TRY(gpu->selection(ident, std::nullopt));
  std::vector<float> dist(n * (n - 1) / 2, 0.0f);
  // Frame i is the reference for a pass over all frames, but only pairs j > i are kept, so the
  // last frame never serves as a reference.
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const auto ref = VORN_TRY(gpu->reference(zodi_gpu::cuda::convert_coords(frames[i])));
    const auto cov = VORN_TRY(gpu->rmsd_covariance(coords, n_sel, n, sel, ref));
    if (cov.cov.size() < n || cov.sum_x2.size() < n || cov.sum_y2.size() < n)
      return vorn_support::Err(ZodiError::Mismatch("trajectory_cluster covariance length mismatch"));
    for (std::size_t j = i + 1; j < n; ++j) {
      Eigen::Matrix3d h;
      for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) h(r, c) = static_cast<double>(cov.cov[j][3 * r + c]);
      // The distance is finished on the CPU by the same routine as the CPU path, so both paths
      // share the reflection and clamping rules.
      dist[condensed_index(i, j, n)] =
          rmsd_from_parts(h, static_cast<double>(cov.sum_x2[j]), static_cast<double>(cov.sum_y2[j]), n_sel);
    }
  }
  return dist;
}

ZResult<ClusteringOutput> TrajectoryClusterPlan::run_dbscan(const ClusterMethod::Dbscan& m) const {
  const std::size_t n = frames.size();
  // NaN eps also fails this test, because every comparison with NaN is false.
  if (!(m.eps > 0.0f)) return vorn_support::Err(ZodiError::Parse("trajectory_cluster DBSCAN eps must be > 0"));
  // The neighbourhood includes the point itself, since d(p, p) = 0, so min_samples 1 makes every
  // frame a core point.
  const std::size_t min_samples = m.min_samples == 0 ? 1 : m.min_samples;
  // The budget is checked before any distance is computed or the matrix is allocated.
  const uint64_t bytes = matrix_bytes(n);
  if (memory_budget_bytes && bytes > *memory_budget_bytes)
    return vorn_support::Err(ZodiError::Unsupported("trajectory_cluster distance matrix requires " +
                                                    std::to_string(bytes) + " bytes but memory_budget_bytes=" +
                                                    std::to_string(*memory_budget_bytes)));
  std::vector<float> dist;
  if (gpu) {
    dist = VORN_TRY(distances_gpu(n));
  } else {
    // finalize returns early for zero frames, so n >= 1 and the size is 0 for a single frame.
    dist.assign(n * (n - 1) / 2, 0.0f);
    for (std::size_t i = 0; i + 1 < n; ++i)
      for (std::size_t j = i + 1; j < n; ++j) dist[condensed_index(i, j, n)] = frame_rmsd(frames[i], frames[j]);
  }
  // Symmetric lookup. For example, with n = 4 the pair (2, 1) is swapped to (1, 2), which gives
  // index 0 + 1*6/2 = 3.
  auto d = [&](std::size_t i, std::size_t j) -> double {
    if (i == j) return 0.0;
    if (i > j) std::swap(i, j);
    return static_cast<double>(dist[condensed_index(i, j, n)]);
  };
  const double eps = static_cast<double>(m.eps);
  std::vector<std::size_t> nb;
  // A linear scan that overwrites the shared nb, so each caller must finish reading nb before the
  // next call.
  auto neighbourhood = [&](std::size_t p) {
    nb.clear();
    for (std::size_t q = 0; q < n; ++q)
      if (d(p, q) <= eps) nb.push_back(q);
  };

  // -2 marks unassigned and -1 marks noise. Noise is provisional: a later cluster can claim the
  // point as a border point.
  std::vector<int32_t> labels(n, -2);
  std::vector<uint8_t> visited(n, 0), queued(n, 0);
  std::deque<std::size_t> queue;
  int32_t c = 0;
  for (std::size_t j = 0; j < n; ++j) {
    if (visited[j]) continue;
    visited[j] = 1;
    neighbourhood(j);
    if (nb.size() < min_samples) {
      labels[j] = -1;
      continue;
    }
    labels[j] = c;
    std::fill(queued.begin(), queued.end(), uint8_t{0});
    queue.clear();
    for (const std::size_t q : nb)
      if (q != j) {
        queued[q] = 1;
        queue.push_back(q);
      }
    while (!queue.empty()) {
      const std::size_t p = queue.front();
      queue.pop_front();
      // Only unvisited points are expanded, and only core points push their neighbours. Visited
      // points, such as earlier noise, just receive the label.
      if (!visited[p]) {
        visited[p] = 1;
        neighbourhood(p);
        if (nb.size() >= min_samples)
          for (const std::size_t q : nb)
            if (!queued[q]) {
              queued[q] = 1;
              queue.push_back(q);
            }
      }
      if (labels[p] == -2 || labels[p] == -1) labels[p] = c;
    }
    // Cluster ids are therefore contiguous from 0, and c ends as the cluster count.
    ++c;
  }

  ClusteringOutput out;
  out.method = "dbscan";
  out.n_frames = n;
  // Noise frames are left out of every member list, so they affect neither sizes nor
  // representatives.
  std::vector<std::vector<std::size_t>> members(static_cast<std::size_t>(c));
  for (std::size_t f = 0; f < n; ++f)
    if (labels[f] >= 0) members[static_cast<std::size_t>(labels[f])].push_back(f);
  for (const auto& mem : members) {
    out.sizes.push_back(static_cast<uint32_t>(mem.size()));
    uint32_t best = 0;
    double best_sum = std::numeric_limits<double>::infinity();
    bool first = true;
    // The representative is the medoid: the member with the least summed distance to the others.
    // Strict < keeps the lowest frame index on ties. Each list holds at least its core point.
    for (const std::size_t a : mem) {
      double s = 0.0;
      for (const std::size_t b : mem) s += d(a, b);
      if (first || s < best_sum) {
        best_sum = s;
        best = static_cast<uint32_t>(a);
        first = false;
      }
    }
    out.centroids.push_back(best);
  }
  out.labels = std::move(labels);
  return out;
}

ZResult<ClusteringOutput> TrajectoryClusterPlan::run_kmeans(const ClusterMethod::KMeans& m) const {
  const std::size_t n = frames.size();
  // k is clamped to [1, n]; for example, 8 requested clusters over 5 frames gives k = 5.
  const std::size_t k = m.n_clusters == 0 ? 1 : std::min(m.n_clusters, n);
  const std::size_t max_iter = m.max_iter == 0 ? 1 : m.max_iter;
  // A NaN tol becomes 0 and a negative tol is raised to 0.
  const double tol = std::isnan(m.tol) ? 0.0 : std::max(static_cast<double>(m.tol), 0.0);

  // Feature vectors: every frame superposed onto the first.
  const auto& ref = frames.front();
  const std::size_t n_sel = ref.size();
  const std::size_t dim = 3 * n_sel;
  std::vector<double> feat(n * dim);
  const Eigen::Vector3d cb = centroid(ref);
  for (std::size_t f = 0; f < n; ++f) {
    const auto& a = frames[f];
    if (a.size() != n_sel)
      return vorn_support::Err(ZodiError::Mismatch("trajectory_cluster frame/reference size mismatch"));
    const Eigen::Vector3d ca = centroid(a);
    // H = sum x y^T, with x from the mobile frame and y from the first frame, gives the Kabsch
    // rotation R = V D U^T that maps the frame onto the reference.
    const Svd3 s = svd3(covariance(a, ref, ca, cb, nullptr, nullptr));
    if (!s.ok) return vorn_support::Err(ZodiError::Unsupported("trajectory_cluster Kabsch SVD failed"));
    Eigen::Matrix3d dm = Eigen::Matrix3d::Identity();
    // D flips the last axis when the best orthogonal fit would be a reflection, which keeps R a
    // proper rotation.
    if ((s.u * s.v.transpose()).determinant() < 0.0) dm(2, 2) = -1.0;
    const Eigen::Matrix3d r = s.v * dm * s.u.transpose();
    double* out = feat.data() + f * dim;
    for (std::size_t i = 0; i < n_sel; ++i) {
      // Each atom is centred, rotated and moved to the reference centroid, so frame 0 maps onto
      // itself up to rounding.
      const Eigen::Vector3d p = r * (Eigen::Vector3d(a[i][0], a[i][1], a[i][2]) - ca) + cb;
      out[3 * i] = p(0);
      out[3 * i + 1] = p(1);
      out[3 * i + 2] = p(2);
    }
  }
  auto row = [&](std::size_t f) { return feat.data() + f * dim; };
  auto sq_dist = [&](const double* x, const double* y) {
    double s = 0.0;
    for (std::size_t t = 0; t < dim; ++t) {
      const double e = x[t] - y[t];
      s += e * e;
    }
    return s;
  };

  vorn_support::rng::Xorshift64 rng(m.seed);
  std::vector<std::size_t> perm(n);
  for (std::size_t i = 0; i < n; ++i) perm[i] = i;
  // The first k entries of a permutation drawn from a generator seeded by m.seed give k distinct
  // starting frames.
  rng.shuffle(perm.data(), n);
  std::vector<double> cent(k * dim);
  for (std::size_t c = 0; c < k; ++c) std::copy_n(row(perm[c]), dim, cent.data() + c * dim);

  std::vector<int32_t> labels(n, 0);
  std::vector<uint64_t> counts(k);
  std::vector<double> sums(k * dim);
  for (std::size_t iter = 0; iter < max_iter;) {
    ++iter;
    std::fill(counts.begin(), counts.end(), uint64_t{0});
    std::fill(sums.begin(), sums.end(), 0.0);
    for (std::size_t f = 0; f < n; ++f) {
      std::size_t best = 0;
      double best_d = std::numeric_limits<double>::infinity();
      for (std::size_t c = 0; c < k; ++c) {
        const double dd = sq_dist(row(f), cent.data() + c * dim);
        // The c == 0 test ensures a cluster is chosen even if every distance is NaN. Ties go to
        // the lowest cluster index.
        if (c == 0 || dd < best_d) {
          best_d = dd;
          best = c;
        }
      }
      labels[f] = static_cast<int32_t>(best);
      ++counts[best];
      double* s = sums.data() + best * dim;
      const double* x = row(f);
      for (std::size_t t = 0; t < dim; ++t) s[t] += x[t];
    }
    double max_shift = 0.0;
    for (std::size_t c = 0; c < k; ++c) {
      double* ct = cent.data() + c * dim;
      double shift2 = 0.0;
      // An empty cluster is reseeded at a random frame, and that jump counts toward max_shift, so
      // the loop does not stop on that pass unless the jump is within tol.
      if (counts[c] > 0) {
        const double inv = 1.0 / static_cast<double>(counts[c]);
        const double* s = sums.data() + c * dim;
        for (std::size_t t = 0; t < dim; ++t) {
          const double v = s[t] * inv;
          const double e = v - ct[t];
          shift2 += e * e;
          ct[t] = v;
        }
      } else {
        const double* x = row(static_cast<std::size_t>(rng.next_u64() % n));
        for (std::size_t t = 0; t < dim; ++t) {
          const double e = x[t] - ct[t];
          shift2 += e * e;
          ct[t] = x[t];
        }
      }
      const double shift = std::sqrt(shift2);
      if (shift > max_shift) max_shift = shift;
    }
    // Shift is measured as a Euclidean distance in the 3*n_sel space. With tol 0, the loop stops
    // early only when no centroid moved at all.
    if (max_shift <= tol) break;
  }

  ClusteringOutput out;
  out.method = "kmeans";
  out.n_frames = n;
  out.sizes.assign(k, 0);
  out.centroids.assign(k, 0);
  std::vector<double> best_d(k, std::numeric_limits<double>::infinity());
  std::vector<uint8_t> seen(k, 0);
  // The labels come from the last assignment step, while cent was updated after it. Each
  // representative is the member nearest its final centroid. A cluster that ends without members
  // keeps size 0 and representative 0.
  for (std::size_t f = 0; f < n; ++f) {
    const auto c = static_cast<std::size_t>(labels[f]);
    ++out.sizes[c];
    const double dd = sq_dist(row(f), cent.data() + c * dim);
    if (!seen[c] || dd < best_d[c]) {
      seen[c] = 1;
      best_d[c] = dd;
      out.centroids[c] = static_cast<uint32_t>(f);
    }
  }
  out.labels = std::move(labels);
  return out;
}

}  // namespace zodi_engine::plans::analysis::clustering
