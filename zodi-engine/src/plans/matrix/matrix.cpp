/*
 * Accumulates per-frame feature sums and turns them into matrices for the matrix,
 * principal-component and projection plans. A frame's features are the x, y, z of each selected
 * atom, scaled by the square root of its mass when weighted. Each plan follows init, then
 * process_chunk once per chunk, then finalize: init zeroes the frame count and sums, process_chunk
 * adds each chunk's frames, and finalize divides by the frame count. The PCA cross sums come from
 * a BLAS rank update that fills only the lower triangle, so they are read with lower_only. The
 * projection plan keeps every frame's features until finalize, because centring may need the mean
 * of the whole run.
 */
#include "zodi-engine/src/plans/matrix/matrix.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "zodi-engine/src/plans/geometry/distance.hpp"
#include "zodi-engine/src/plans/geometry/utils.hpp"
#include "zodi-engine/src/plans/matrix/lapack.hpp"

namespace zodi_engine::plans::matrix {

using executor::PcaOutput;
using geometry::utils::check_indices;
using geometry::utils::checked_mul;
using zodi_core::ZodiError;
using zodi_core::frame::Vec4f;

namespace {

// n zeros in `v`, or Invalid when they cannot be allocated.
ZStatus assign_zeros(std::vector<double>& v, std::size_t n) {
  // Refuses a count whose size in bytes would overflow size_t before assign tries to allocate it.
  VORN_TRY(checked_mul(n, sizeof(double)));
  try {
    v.assign(n, 0.0);
  } catch (const std::exception&) {  // bad_alloc, length_error
    // On failure the vector is left empty rather than in whatever state the failed assign left it.
    v = {};
    return vorn_support::Err(ZodiError::Invalid("cannot allocate " + std::to_string(n) + " matrix sums"));
  }
  return {};
}

// Narrowed copy, row-major.
std::vector<float> narrow(std::span<const double> v) {
  std::vector<float> out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = static_cast<float>(v[i]);
  return out;
}

}  // namespace

// ---- shared feature sums ------------------------------------------------------

ZStatus zero_sums(std::vector<double>& sums, std::vector<double>& cross, std::size_t m) {
  // m * m is checked before anything is allocated, so an overflowing order touches neither vector.
  const std::size_t mm = VORN_TRY(checked_mul(m, m));
  VORN_TRY(assign_zeros(sums, m));
  return assign_zeros(cross, mm);
}

void add_feature_sums(std::vector<double>& sums, std::span<const double> features, std::size_t n_frames,
                      std::size_t m) {
  // `features` is n_frames rows of m values, row-major; each row adds into the running column
  // sums.
  for (std::size_t f = 0; f < n_frames; ++f) {
    const double* x = features.data() + f * m;
    for (std::size_t i = 0; i < m; ++i) sums[i] += x[i];
  }
}

void add_features(std::vector<double>& sums, std::vector<double>& cross, std::span<const double> features,
                  std::size_t n_frames, std::size_t m) {
  add_feature_sums(sums, features, n_frames, m);
  // Row by row, the chunk's frames in order inside each row: every entry
  // still sums its products in frame order, and one row stays in cache for
  // the whole chunk.
  for (std::size_t i = 0; i < m; ++i) {
    double* row = cross.data() + i * m;
    for (std::size_t f = 0; f < n_frames; ++f) {
      const double* x = features.data() + f * m;
      const double xi = x[i];
      for (std::size_t j = 0; j < m; ++j) row[j] += xi * x[j];
    }
  }
}

bool covariance(std::span<const double> sums, std::span<const double> cross, std::size_t m, uint64_t n_frames,
                std::vector<double>& cov, bool lower_only) {
  // n_frames must be nonzero; both callers in finalize return early on zero frames.
  const double inv = 1.0 / static_cast<double>(n_frames);
  std::vector<double> mean(m);
  for (std::size_t i = 0; i < m; ++i) mean[i] = sums[i] * inv;
  cov.assign(m * m, 0.0);
  bool finite = true;
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t j = 0, end = lower_only ? i + 1 : m; j < end; ++j) {
      // Population covariance E[xy] - E[x]E[y]: a feature reading 1 then 3 has sum 4, cross 10,
      // mean 2, so 10/2 - 2*2 = 1.
      const double v = cross[i * m + j] * inv - mean[i] * mean[j];
      cov[i * m + j] = v;
      finite = finite && std::isfinite(v);
    }
  // False when any computed entry is NaN or infinite; with lower_only the entries above the
  // diagonal stay zero.
  return finite;
}

ZResult<std::vector<double>> feature_weights(const Selection& selection, const System& system,
                                             bool mass_weighted) {
  const auto idx = selection.span();
  // The bound is the smaller of the atom count and the mass table's size, so the mass lookups
  // below stay in range; the check runs even when unweighted.
  VORN_TRY(check_indices(idx, std::min(system.n_atoms(), system.atoms.mass.size())));
  std::vector<double> w;
  // An empty weight list means unweighted; chunk_features tests exactly that.
  if (!mass_weighted) return w;
  w.reserve(idx.size());
  for (const uint32_t i : idx) {
    const double m = static_cast<double>(system.atoms.mass[i]);
    // Scaling coordinates by sqrt(m) makes each product of two features, and so each covariance
    // entry, carry the masses.
    w.push_back(m > 0.0 ? std::sqrt(m) : 0.0);  // negative or NaN: 0
  }
  return w;
}

ZStatus chunk_features(const FrameChunk& chunk, std::span<const uint32_t> selection,
                       std::span<const double> weights, std::span<double> out) {
  // `out` must hold n_frames * 3 * selection.size() values; only the indices are checked here.
  VORN_TRY(check_indices(selection, chunk.n_atoms));
  const std::size_t m = 3 * selection.size();
  const bool weighted = !weights.empty();
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    // Coordinates are n_frames blocks of n_atoms positions; only the first three floats of each
    // are used.
    const Vec4f* base = chunk.coords.data() + f * chunk.n_atoms;
    double* x = out.data() + f * m;
    for (std::size_t k = 0; k < selection.size(); ++k) {
      const Vec4f& p = base[selection[k]];
      const double w = weighted ? weights[k] : 1.0;
      // Atom k fills features 3k, 3k+1 and 3k+2 in x, y, z order.
      for (std::size_t c = 0; c < 3; ++c) x[3 * k + c] = static_cast<double>(p[c]) * w;
    }
  }
  return {};
}

// ---- MatrixPlan ---------------------------------------------------------------

ZStatus MatrixPlan::init(const System& system, const Device& device) {
  (void)device;
  n_frames = 0;
  feature_sums.clear();
  cross_sums.clear();
  distance_sums.clear();
  // Only MwCovar asks for mass weights; the indices are checked in every mode.
  weights_ = VORN_TRY(feature_weights(selection, system, mode == MatrixMode::MwCovar));
  const std::size_t n = selection.size();
  // Dist keeps an n x n sum of distances; the covariance and correlation modes keep 3n feature
  // sums and a 3n x 3n cross matrix.
  if (mode == MatrixMode::Dist) return assign_zeros(distance_sums, VORN_TRY(checked_mul(n, n)));
  return zero_sums(feature_sums, cross_sums, 3 * n);
}

ZStatus MatrixPlan::process_chunk(const FrameChunk& chunk, const System& system, const Device& device) {
  (void)system;
  (void)device;
  const auto idx = selection.span();
  const std::size_t n = idx.size();
  // With nothing selected only the frames are counted; finalize then returns a matrix with no
  // values.
  if (n == 0) {
    n_frames += chunk.n_frames;
    return {};
  }
  VORN_TRY(check_indices(idx, chunk.n_atoms));
  if (mode != MatrixMode::Dist) {
    const std::size_t m = 3 * n;
    // The feature buffer is reused across chunks and resized to this chunk's frames.
    features_.resize(VORN_TRY(checked_mul(chunk.n_frames, m)));
    VORN_TRY(chunk_features(chunk, idx, weights_, features_));
    add_features(feature_sums, cross_sums, features_, chunk.n_frames, m);
    n_frames += chunk.n_frames;
    return {};
  }
  using geometry::distance::min_image;
  // frame_edges gives the frame's box edges, used only for min_image when pbc is set.
  const auto image = pbc ? geometry::distance::Pbc::Orthorhombic : geometry::distance::Pbc::None;
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const auto edges = VORN_TRY(geometry::distance::frame_edges(chunk, f, image));
    const Vec4f* base = chunk.coords.data() + f * chunk.n_atoms;
    for (std::size_t k = 0; k < n; ++k) {
      const Vec4f& a = base[idx[k]];
      double* row = distance_sums.data() + k * n;
      // Each pair is measured once, with j from k, and mirrored; the diagonal adds a zero
      // distance.
      for (std::size_t j = k; j < n; ++j) {
        const Vec4f& b = base[idx[j]];
        double d[3];
        for (int c = 0; c < 3; ++c) d[c] = static_cast<double>(b[c] - a[c]);
        if (pbc)
          for (int c = 0; c < 3; ++c) d[c] = min_image(d[c], edges[c]);
        const double r = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        row[j] += r;
        if (j != k) distance_sums[j * n + k] += r;
      }
    }
    ++n_frames;
  }
  return {};
}

ZResult<PlanOutput> MatrixPlan::finalize() {
  const std::size_t n = selection.size();
  // The covariance modes are over 3n coordinates; Dist and Correl are per atom, n x n.
  const std::size_t dim = (mode == MatrixMode::Covar || mode == MatrixMode::MwCovar) ? 3 * n : n;
  // No frame: the size is stated without values (callers that expect
  // rows x cols values refuse it).
  if (n_frames == 0 || n == 0) return PlanOutput(PlanOutput::Matrix{{}, dim, dim});
  const double inv = 1.0 / static_cast<double>(n_frames);
  if (mode == MatrixMode::Dist) {
    std::vector<float> out(n * n);
    // Each entry is the distance averaged over all frames.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<float>(distance_sums[i] * inv);
    return PlanOutput(PlanOutput::Matrix{std::move(out), n, n});
  }
  const std::size_t m = 3 * n;
  if (mode != MatrixMode::Correl) {
    std::vector<double> cov;
    // add_features filled the whole square of cross sums, so the whole covariance square is
    // formed.
    covariance(feature_sums, cross_sums, m, n_frames, cov);
    return PlanOutput(PlanOutput::Matrix{narrow(cov), m, m});
  }
  std::vector<double> mean(m);
  for (std::size_t i = 0; i < m; ++i) mean[i] = feature_sums[i] * inv;
  // One covariance entry from the sums, computed on demand.
  auto cov = [&](std::size_t i, std::size_t j) { return cross_sums[i * m + j] * inv - mean[i] * mean[j]; };
  std::vector<double> var(n);
  for (std::size_t k = 0; k < n; ++k) {
    double v = 0.0;
    // An atom's variance is the trace of its 3x3 block: the sum of its x, y and z variances.
    for (std::size_t c = 0; c < 3; ++c) v += cov(3 * k + c, 3 * k + c);
    var[k] = v >= 0.0 ? v : 0.0;  // negative or NaN: 0
  }
  std::vector<float> out(n * n);
  for (std::size_t k = 0; k < n; ++k) {
    for (std::size_t j = k; j < n; ++j) {
      const double vv = var[k] * var[j];
      float value;
      if (vv > 0.0) {
        double s = 0.0;
        // Correlation is the sum of the matching coordinate covariances over sqrt(var_k var_j);
        // for var 4 and 9 and summed covariance 3 it is 3/6 = 0.5.
        for (std::size_t c = 0; c < 3; ++c) s += cov(3 * k + c, 3 * j + c);
        value = static_cast<float>(s / std::sqrt(vv));
      } else {
        // An atom with zero variance gets 1 with itself and 0 with others, rather than a division
        // by zero.
        value = k == j ? 1.0f : 0.0f;
      }
      out[k * n + j] = value;
      out[j * n + k] = value;
    }
  }
  return PlanOutput(PlanOutput::Matrix{std::move(out), n, n});
}

// ---- PcaPlan / AnalyzeModesPlan -----------------------------------------------------

ZStatus PcaPlanBase::init(const System& system, const Device& device) {
  (void)device;
  n_frames = 0;
  feature_sums.clear();
  cross_sums.clear();
  weights_ = VORN_TRY(feature_weights(selection, system, mass_weighted));
  // The feature count is 3 per selected atom; a failed allocation returns Invalid from
  // assign_zeros.
  return zero_sums(feature_sums, cross_sums, 3 * selection.size());
}

ZStatus PcaPlanBase::process_chunk(const FrameChunk& chunk, const System& system, const Device& device) {
  (void)system;
  (void)device;
  const auto idx = selection.span();
  if (!idx.empty()) {
    const std::size_t m = 3 * idx.size();
    features_.resize(VORN_TRY(checked_mul(chunk.n_frames, m)));
    VORN_TRY(chunk_features(chunk, idx, weights_, features_));
    // Only the column sums are added here; the cross sums come from the rank update that follows.
    add_feature_sums(feature_sums, features_, chunk.n_frames, m);
    // The chunk's frames as one symmetric rank update of the lower triangle.
    VORN_TRY(lapack::add_outer_products(cross_sums, features_, chunk.n_frames, m));
  }
  // Frames are counted even with an empty selection.
  n_frames += chunk.n_frames;
  return {};
}

ZResult<PlanOutput> PcaPlanBase::finalize() {
  const std::size_t m = 3 * selection.size();
  if (n_frames == 0 || m == 0) return PlanOutput(PcaOutput{{}, {}, 0, m});
  // k is clamped to 1..m: n_components 0 gives 1, and 10 with m = 6 gives 6.
  const std::size_t k = std::max<std::size_t>(std::min(n_components, m), 1);
  std::vector<double> cov;
  try {
    // lower_only matches the triangle the rank update filled.
    if (!covariance(feature_sums, cross_sums, m, n_frames, cov, true))
      return vorn_support::Err(ZodiError::Invalid("covariance matrix has non-finite entries"));
  } catch (const std::exception&) {  // bad_alloc, length_error
    return vorn_support::Err(ZodiError::Invalid("cannot allocate a covariance matrix of order " + std::to_string(m)));
  }
  // Only the k leading eigenpairs are found (bisection and inverse
  // iteration); should that fail to converge, every pair is found (the
  // relatively robust representations) and the leading k kept.
  auto pairs = lapack::largest_eigenpairs(cov, m, k);
  // largest_eigenpairs overwrote `cov`, so it is rebuilt before every pair is requested.
  if (!pairs.ok() && k < m) {
    covariance(feature_sums, cross_sums, m, n_frames, cov, true);
    auto all = VORN_TRY(lapack::largest_eigenpairs(cov, m, m));
    all.values.resize(k);
    all.vectors.resize(k * m);
    pairs = std::move(all);
  }
  // Returns the error of the first attempt, or of the fallback when that ran.
  auto eig = VORN_TRY(std::move(pairs));
  PcaOutput out;
  out.rows = k;
  out.cols = m;
  out.eigenvalues = narrow(eig.values);
  out.eigenvectors = narrow(eig.vectors);
  return PlanOutput(std::move(out));
}

// ---- ProjectionPlan -------------------------------------------------------------

ZResult<ProjectionPlan> ProjectionPlan::create(Selection selection, std::vector<double> eigenvectors,
                                               std::size_t n_components, std::size_t n_features,
                                               std::optional<std::vector<double>> mean, bool mass_weighted) {
  // An overflowing product is reported as a length mismatch as well.
  const auto total = checked_mul(n_components, n_features);
  if (!total.ok() || *total != eigenvectors.size())
    return vorn_support::Err(ZodiError::Mismatch("eigenvector length mismatch"));
  if (mean && mean->size() != n_features) return vorn_support::Err(ZodiError::Mismatch("mean length mismatch"));
  ProjectionPlan plan;
  plan.selection = std::move(selection);
  plan.eigenvectors = std::move(eigenvectors);
  plan.mean = std::move(mean);
  plan.n_components = n_components;
  plan.n_features = n_features;
  plan.mass_weighted = mass_weighted;
  return plan;
}

ZStatus ProjectionPlan::init(const System& system, const Device& device) {
  (void)device;
  n_frames = 0;
  stored_features.clear();
  weights_ = VORN_TRY(feature_weights(selection, system, mass_weighted));
  return assign_zeros(feature_sums, n_features);
}

ZStatus ProjectionPlan::process_chunk(const FrameChunk& chunk, const System& system, const Device& device) {
  (void)system;
  (void)device;
  const auto idx = selection.span();
  // Features are 3 per selected atom; a selection of another size cannot match the eigenvectors.
  if (n_features != 3 * idx.size()) return vorn_support::Err(ZodiError::Mismatch("selection size mismatch"));
  if (n_components == 0 || n_features == 0) {
    // Nothing to project onto (or nothing to project): only the rows count.
    n_frames += chunk.n_frames;
    return {};
  }
  const std::size_t add = VORN_TRY(checked_mul(chunk.n_frames, n_features));
  const std::size_t start = stored_features.size();
  try {
    // Stored features grow by one block per chunk, n_features values per frame.
    stored_features.resize(start + add);
  } catch (const std::exception&) {  // bad_alloc, length_error
    return vorn_support::Err(ZodiError::Invalid("cannot hold the features of " +
                                                std::to_string(n_frames + chunk.n_frames) + " frames"));
  }
  const std::span<double> block(stored_features.data() + start, add);
  const auto st = chunk_features(chunk, idx, weights_, block);
  if (!st.ok()) {
    // A chunk that fails leaves no partial rows behind.
    stored_features.resize(start);
    return st;
  }
  for (std::size_t f = 0; f < chunk.n_frames; ++f)
    for (std::size_t i = 0; i < n_features; ++i) feature_sums[i] += block[f * n_features + i];
  n_frames += chunk.n_frames;
  return {};
}

ZResult<PlanOutput> ProjectionPlan::finalize() {
  const std::size_t rows = static_cast<std::size_t>(n_frames);
  const std::size_t cols = n_components;
  std::vector<double> m(n_features, 0.0);
  if (mean) {
    // A supplied mean replaces the mean of the run.
    m = *mean;
  } else if (n_frames > 0) {
    const double inv = 1.0 / static_cast<double>(n_frames);
    for (std::size_t i = 0; i < n_features; ++i) m[i] = feature_sums[i] * inv;
  }
  // rows x cols values, all zero when there are no features or no components.
  std::vector<float> out(VORN_TRY(checked_mul(rows, cols)), 0.0f);
  if (n_features > 0 && cols > 0) {
    std::vector<double> centred(n_features);
    for (std::size_t t = 0; t < rows; ++t) {
      const double* x = stored_features.data() + t * n_features;
      for (std::size_t i = 0; i < n_features; ++i) centred[i] = x[i] - m[i];
      for (std::size_t e = 0; e < cols; ++e) {
        const double* v = eigenvectors.data() + e * n_features;
        double s = 0.0;
        // Component e of frame t is the dot product of the centred features with eigenvector row e
        // (row-major, n_components x n_features).
        for (std::size_t i = 0; i < n_features; ++i) s += centred[i] * v[i];
        out[t * cols + e] = static_cast<float>(s);
      }
    }
  }
  // Swapping with an empty vector releases the capacity, which clear would keep.
  std::vector<double>().swap(stored_features);  // the run's features are no longer needed
  return PlanOutput(PlanOutput::Matrix{std::move(out), rows, cols});
}

}  // namespace zodi_engine::plans::matrix
