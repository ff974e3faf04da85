/*
 * Measures ring puckering and turns atoms about a dihedral axis, frame by frame, on the host or
 * through the CUDA context. PuckerPlan finds each frame's ring centroid and keeps either the
 * largest atom distance from it or, via the eigen-decomposition of the atoms' covariance, the RMS
 * distance from the best-fit plane, plus an optional phase of the out-of-plane displacements.
 * SetDihedralPlan and RotateDihedralPlan both find group centres, take the axis from the centre of
 * sel_b to the centre of sel_c, and rotate the moving atoms about it with the same turn formula on
 * either path. They append whole frames to `coords`. init clears the buffers and builds device
 * state before any process_chunk; finalize hands the buffers over.
 */
#include "zodi-engine/src/plans/geometry/pucker.hpp"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <span>

#include "zodi-core/src/centers.hpp"
#include "zodi-engine/src/plans/geometry/distance.hpp"
#include "zodi-engine/src/plans/geometry/utils.hpp"
#include "zodi-gpu/src/cuda/context.hpp"

namespace zodi_engine::plans::geometry::pucker {

using utils::check_indices;
using utils::checked_mul;
using zodi_core::ZodiError;
using zodi_core::centers::center_of_selection;
using zodi_gpu::cuda::Float4;

namespace {

using Vec3d = std::array<double, 3>;

constexpr double kDegPerRad = 57.29577951308232;
constexpr double kRadPerDeg = 0.017453292519943295;
constexpr double kTwoPi = 6.283185307179586;

// The masses the centres read (empty when unweighted), after checking that
// every index exists in frames of n_atoms atoms and, when weighted, in the
// system's mass column.
ZResult<std::span<const float>> centre_masses(std::initializer_list<std::span<const uint32_t>> groups,
                                              std::size_t n_atoms, const System& system, bool by_mass) {
  // Each group is checked against the frame's atom count. When weighted, each is also checked
  // against the mass column, so center_of_selection can index masses by atom.
  for (const auto g : groups) {
    VORN_TRY(check_indices(g, n_atoms));
    if (by_mass) VORN_TRY(check_indices(g, system.atoms.mass.size()));
  }
  // An empty span marks the unweighted case for center_of_selection.
  if (!by_mass) return std::span<const float>();
  return std::span<const float>(system.atoms.mass);
}

// Appends the x, y, z of every atom of frame f, the atoms of `moving` (those
// below the frame's atom count) turned by theta about the axis through
// `pivot` along `axis` (right-hand rule). A zero axis moves nothing.
void append_rotated(const FrameChunk& chunk, std::size_t f, std::span<const uint32_t> moving, const Vec3d& pivot,
                    const Vec3d& axis, double theta, std::vector<float>& out) {
  // Every atom is copied first so unmoved atoms keep their positions; moving atoms are then
  // overwritten in place at base + 3*i.
  const auto pos = chunk.frame_coords(f);
  const std::size_t base = out.size();
  for (const auto& p : pos) {
    out.push_back(p[0]);
    out.push_back(p[1]);
    out.push_back(p[2]);
  }
  const double len2 = axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2];
  // A zero axis arises when the two centres coincide; the frame is then appended unrotated.
  if (len2 == 0.0) return;
  const double len = std::sqrt(len2);
  const Vec3d k{axis[0] / len, axis[1] / len, axis[2] / len};
  // This is the Rodrigues turn v' = v cos θ + (k × v) sin θ + k (k·v)(1 − cos θ). For example, k =
  // z, v = (1, 0, 0) and θ = 90° give c = 0, s = 1, t = 1, k × v = (0, 1, 0) and k·v = 0, so v' =
  // (0, 1, 0).
  const double c = std::cos(theta), s = std::sin(theta), t = 1.0 - c;
  for (const uint32_t i : moving) {
    // Out-of-range indices are skipped silently. A repeated index reads the unrotated pos again,
    // so it writes the same result twice rather than turning twice.
    if (i >= pos.size()) continue;
    const Vec3d v{static_cast<double>(pos[i][0]) - pivot[0], static_cast<double>(pos[i][1]) - pivot[1],
                  static_cast<double>(pos[i][2]) - pivot[2]};
    const Vec3d kxv{k[1] * v[2] - k[2] * v[1], k[2] * v[0] - k[0] * v[2], k[0] * v[1] - k[1] * v[0]};
    const double kv = k[0] * v[0] + k[1] * v[1] + k[2] * v[2];
    float* o = out.data() + base + 3 * static_cast<std::size_t>(i);
    for (int d = 0; d < 3; ++d) o[d] = static_cast<float>(pivot[d] + v[d] * c + kxv[d] * s + k[d] * kv * t);
  }
}

// Room for the coordinates of a whole chunk (sizes checked).
ZStatus reserve_chunk(std::vector<float>& out, const FrameChunk& chunk) {
  // Both products go through checked_mul, and the sum with the existing size is guarded next, so
  // reserve never receives a wrapped count.
  const std::size_t per_frame = VORN_TRY(checked_mul(chunk.n_atoms, 3));
  const std::size_t n = VORN_TRY(checked_mul(per_frame, chunk.n_frames));
  if (n > SIZE_MAX - out.size()) return vorn_support::Err(ZodiError::Parse("coordinate output is too large"));
  out.reserve(out.size() + n);
  return {};
}

// The shortest turn from `current` to `target`: [-T/2, T/2), in radians.
double wrapped_turn(double target, double current, bool degrees) {
  const double period = degrees ? 360.0 : kTwoPi;
  // For example, in degrees with target 170 and current −170: 340 + 180 = 520, fmod 360 gives 160,
  // minus 180 gives −20° (returned as about −0.349 rad). fmod keeps the sign of its argument,
  // hence the correction on the next line.
  double delta = std::fmod(target - current + period / 2.0, period);
  if (delta < 0.0) delta += period;
  delta -= period / 2.0;
  return degrees ? delta * kRadPerDeg : delta;
}

Vec3d to_vec(const Float4& p) {
  return {static_cast<double>(p.x), static_cast<double>(p.y), static_cast<double>(p.z)};
}

// The device state shared by both dihedral-turning plans.
ZResult<SetDihedralGpuState> turn_gpu_state(const zodi_gpu::cuda::GpuContext& ctx,
                                            std::initializer_list<std::span<const uint32_t>> groups,
                                            const Selection& moving, const System& system, bool by_mass) {
  // upload_groups returns the groups and the per-atom masses. The mask covers every system atom,
  // and moving indices past the end are left unmarked.
  auto up = VORN_TRY(distance::upload_groups(ctx, groups, system, by_mass));
  std::vector<uint32_t> mask(system.n_atoms(), 0u);
  for (const uint32_t i : moving.span())
    if (i < mask.size()) mask[i] = 1u;
  auto dev_mask = VORN_TRY(ctx.upload_u32(mask));
  return SetDihedralGpuState{std::move(up.first), std::move(up.second), std::move(dev_mask)};
}

// Rotates every frame of a chunk on the device with per-frame pivots, axes
// and angles, and appends the result.
ZStatus device_rotate(const zodi_gpu::cuda::GpuContext& ctx, const std::vector<Float4>& coords,
                      const FrameChunk& chunk, const SetDihedralGpuState& gpu, const std::vector<Float4>& pivots,
                      const std::vector<Float4>& axes, const std::vector<float>& angles, std::vector<float>& out) {
  // The device returns rotated coordinates for every frame, which are appended after whatever
  // `out` already holds.
  const auto v = VORN_TRY(ctx.rotate_dihedral(coords, chunk.n_atoms, chunk.n_frames, gpu.mask, pivots, axes, angles));
  out.insert(out.end(), v.begin(), v.end());
  return {};
}

}  // namespace

// ---- PuckerPlan ---------------------------------------------------------------

ZResult<PuckerGpuState> upload_ring(const zodi_gpu::cuda::GpuContext& ctx, std::span<const uint32_t> idx,
                                    std::size_t n_atoms) {
  // The ring size must fit in 32 bits for the device selection, which is uploaded without weights.
  if (idx.size() > UINT32_MAX) return vorn_support::Err(ZodiError::Invalid("ring too large for the device"));
  (void)n_atoms;
  auto ring = VORN_TRY(ctx.selection(idx, std::nullopt));
  return PuckerGpuState{std::move(ring)};
}

std::vector<zodi_gpu::cuda::Float4> ring_centres(const FrameChunk& chunk, std::span<const uint32_t> idx) {
  // Every frame gets an entry, so an empty ring yields zero centres with w = 0. Indices are not
  // checked here, so callers must check them against the chunk first.
  std::vector<zodi_gpu::cuda::Float4> out(chunk.n_frames, zodi_gpu::cuda::Float4{0.0f, 0.0f, 0.0f, 0.0f});
  if (idx.empty()) return out;
  const double inv = 1.0 / static_cast<double>(idx.size());
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const auto pos = chunk.frame_coords(f);
    double c[3] = {0.0, 0.0, 0.0};
    for (const uint32_t i : idx)
      for (int k = 0; k < 3; ++k) c[k] += pos[i][k];
    out[f] = zodi_gpu::cuda::Float4{static_cast<float>(c[0] * inv), static_cast<float>(c[1] * inv),
                                    static_cast<float>(c[2] * inv), 1.0f};
  }
  return out;
}

// Buffers and device state are reset so the plan can run again. Upload happens only when a CUDA
// context exists and the ring is not empty.
ZStatus PuckerPlan::init(const System& system, const Device& device) {
  values.clear();
  phases.clear();
  gpu.reset();
  const auto idx = selection.span();
  VORN_TRY(check_indices(idx, system.n_atoms()));
  const auto* ctx = device.cuda_context();
  if (ctx == nullptr || idx.empty()) return {};
  gpu = VORN_TRY(upload_ring(*ctx, idx, system.n_atoms()));
  return {};
}

ZStatus PuckerPlan::process_chunk(const FrameChunk& chunk, const System& system, const Device& device) {
  (void)system;
  // Only the plain max-radius measure runs on the device. Amplitude and phase need the per-frame
  // eigen-decomposition done on the host below.
  if (!amplitude && !return_phase && gpu && device.is_cuda()) {
    const auto& ctx = *device.cuda_context();
    // Indices are checked against this chunk's atom count, because the device distance pass and
    // ring_centres read chunk coordinates directly.
    VORN_TRY(check_indices(selection.span(), chunk.n_atoms));
    const auto coords = zodi_gpu::cuda::convert_coords(chunk.coords);
    const auto centres = ring_centres(chunk, selection.span());
    const auto v = VORN_TRY(ctx.max_dist_points(coords, chunk.n_atoms, chunk.n_frames, gpu->ring, centres));
    values.insert(values.end(), v.begin(), v.end());
    return {};
  }
  const auto idx = selection.span();
  const std::size_t n = idx.size();
  if (n > 0) VORN_TRY(check_indices(idx, chunk.n_atoms));
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    // An empty ring still yields a 0 value, and a 0 phase if phases are requested, per frame, so
    // both series stay one row per frame.
    if (n == 0) {
      values.push_back(0.0f);
      if (return_phase) phases.push_back(0.0f);
      continue;
    }
    const auto pos = chunk.frame_coords(f);
    Vec3d c{0.0, 0.0, 0.0};
    for (const uint32_t i : idx)
      for (int k = 0; k < 3; ++k) c[k] += static_cast<double>(pos[i][k]);
    for (int k = 0; k < 3; ++k) c[k] /= static_cast<double>(n);
    // The largest squared radius and the covariance of the centred atoms are collected in the same
    // pass over the ring.
    double max_r2 = 0.0;
    Eigen::Matrix3d m = Eigen::Matrix3d::Zero();
    const bool decompose = amplitude || return_phase;
    for (const uint32_t i : idx) {
      const Vec3d d{static_cast<double>(pos[i][0]) - c[0], static_cast<double>(pos[i][1]) - c[1],
                    static_cast<double>(pos[i][2]) - c[2]};
      max_r2 = std::max(max_r2, d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
      if (decompose)
        for (int r = 0; r < 3; ++r)
          for (int s = 0; s < 3; ++s) m(r, s) += d[r] * d[s];
    }
    if (!decompose) {
      values.push_back(static_cast<float>(std::sqrt(max_r2)));
      continue;
    }
    // Dividing by n makes the eigenvalues the mean squared spread along the principal axes. The
    // smallest is the mean squared distance to the best-fit plane, so its root is the RMS
    // amplitude; a slightly negative value from rounding clamps to 0.
    m /= static_cast<double>(n);
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eig(m);
    const Eigen::Vector3d l = eig.eigenvalues();
    if (amplitude) {
      const double smallest = std::min({l(0), l(1), l(2)});
      values.push_back(static_cast<float>(smallest < 0.0 ? 0.0 : std::sqrt(smallest)));  // NaN stays NaN
    } else {
      // When only the phase is requested, the value column holds the max radius.
      values.push_back(static_cast<float>(std::sqrt(max_r2)));
    }
    if (!return_phase) continue;
    // Fewer than three atoms define no plane, so the phase is 0.
    if (n < 3) {
      phases.push_back(0.0f);
      continue;
    }
    // The normal is the eigenvector of the smallest eigenvalue; ties go to
    // the lower position.
    int col = 0;
    // Eigen returns eigenvalues in increasing order, so this normally picks column 0. For example,
    // l = (0.2, 0.1, 0.3) would pick column 1, and l = (0.5, 0.5, 0.1) would pick column 2.
    if (l(2) < l(0) && l(2) < l(1)) col = 2;
    else if (l(0) > l(1)) col = 1;
    const Eigen::Vector3d normal = eig.eigenvectors().col(col);
    double sc = 0.0, ss = 0.0;
    // Each atom's height above the plane is weighted by the cosine and sine of 2πj/n, j being its
    // position in the selection. This gives the first Fourier component of the displacements. The
    // normal's sign comes from the solver, and flipping it moves the phase by 180 degrees.
    for (std::size_t j = 0; j < n; ++j) {
      const auto& p = pos[idx[j]];
      const double z = (static_cast<double>(p[0]) - c[0]) * normal(0) + (static_cast<double>(p[1]) - c[1]) * normal(1) +
                       (static_cast<double>(p[2]) - c[2]) * normal(2);
      const double a = kTwoPi * static_cast<double>(j) / static_cast<double>(n);
      sc += z * std::cos(a);
      ss += z * std::sin(a);
    }
    // atan2 lies in (−180°, 180°], so negative angles are shifted up into [0, 360).
    double phase = std::atan2(ss, sc) * kDegPerRad;
    if (phase < 0.0) phase += 360.0;
    float out = static_cast<float>(phase);
    if (out >= 360.0f) out = 0.0f;  // a tiny negative angle rounds up to a full turn
    phases.push_back(out);
  }
  return {};
}

ZResult<PlanOutput> PuckerPlan::finalize() {
  // Without phases, the output is a single series of one value per frame.
  if (!return_phase) return PlanOutput::take_series(values);
  if (values.size() != phases.size())
    return vorn_support::Err(ZodiError::Invalid("pucker phase buffer length mismatch"));
  // The output is row-major with one row per frame: value, then phase.
  std::vector<float> data;
  data.reserve(2 * values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    data.push_back(values[i]);
    data.push_back(phases[i]);
  }
  const std::size_t rows = values.size();
  // The buffers are emptied after the hand-over.
  values = {};
  phases = {};
  return PlanOutput::take_matrix(data, rows, 2);
}

// ---- SetDihedralPlan --------------------------------------------------------------

ZStatus SetDihedralPlan::init(const System& system, const Device& device) {
  coords.clear();
  gpu.reset();
  // Only the four centre groups are checked. Moving indices out of range are skipped by the mask
  // and by append_rotated instead.
  for (const auto* s : {&sel_a, &sel_b, &sel_c, &sel_d}) VORN_TRY(check_indices(s->span(), system.n_atoms()));
  // Device state is built whenever a context exists; process_chunk also requires device.is_cuda()
  // before using it.
  if (const auto* ctx = device.cuda_context())
    gpu = VORN_TRY(turn_gpu_state(*ctx, {sel_a.span(), sel_b.span(), sel_c.span(), sel_d.span()}, rotate_selection,
                                  system, mass_weighted));
  return {};
}

ZStatus SetDihedralPlan::process_chunk(const FrameChunk& chunk, const System& system, const Device& device) {
  // An empty chunk appends nothing, so `coords` grows only by real frames.
  if (chunk.n_atoms == 0 || chunk.n_frames == 0) return {};
  VORN_TRY(reserve_chunk(coords, chunk));
  if (gpu && device.is_cuda()) {
    const auto& ctx = *device.cuda_context();
    const auto pos = zodi_gpu::cuda::convert_coords(chunk.coords);
    // Four centres per frame are expected, in the order a, b, c, d, and the count is checked next
    // before indexing 4 * f.
    const auto coms = VORN_TRY(ctx.group_com(pos, chunk.n_atoms, chunk.n_frames, gpu->groups, gpu->masses, 1.0f));
    if (coms.size() != 4 * chunk.n_frames)
      return vorn_support::Err(ZodiError::Invalid("group centre count does not match the frames"));
    std::vector<Float4> pivots, axes;
    std::vector<float> angles;
    pivots.reserve(chunk.n_frames);
    axes.reserve(chunk.n_frames);
    angles.reserve(chunk.n_frames);
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
      const Float4* c = coms.data() + 4 * f;
      const float phi = VORN_TRY(utils::dihedral_value(to_vec(c[0]), to_vec(c[1]), to_vec(c[2]), to_vec(c[3]), pbc,
                                                       &chunk, f, degrees, range360));
      // The pivot is a point (w = 1), the centre of sel_b, and the axis is a direction (w = 0)
      // from sel_b's centre to sel_c's.
      pivots.push_back(Float4{c[1].x, c[1].y, c[1].z, 1.0f});
      axes.push_back(Float4{c[2].x - c[1].x, c[2].y - c[1].y, c[2].z - c[1].z, 0.0f});
      // The measured dihedral is in the plan's units; wrapped_turn returns the shortest turn
      // toward `target` in radians.
      angles.push_back(static_cast<float>(wrapped_turn(target, static_cast<double>(phi), degrees)));
    }
    return device_rotate(ctx, pos, chunk, *gpu, pivots, axes, angles, coords);
  }
  const auto a = sel_a.span(), b = sel_b.span(), c = sel_c.span(), d = sel_d.span();
  // Masses are checked once per chunk before the per-frame centres read them.
  const auto masses = VORN_TRY(centre_masses({a, b, c, d}, chunk.n_atoms, system, mass_weighted));
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const Vec3d p1 = center_of_selection(chunk, f, a, masses, mass_weighted);
    const Vec3d p2 = center_of_selection(chunk, f, b, masses, mass_weighted);
    const Vec3d p3 = center_of_selection(chunk, f, c, masses, mass_weighted);
    const Vec3d p4 = center_of_selection(chunk, f, d, masses, mass_weighted);
    const float phi = VORN_TRY(utils::dihedral_value(p1, p2, p3, p4, pbc, &chunk, f, degrees, range360));
    const double theta = wrapped_turn(target, static_cast<double>(phi), degrees);
    // The turn follows the right-hand rule about the axis from p2 toward p3, the same sense the
    // dihedral is measured in.
    append_rotated(chunk, f, rotate_selection.span(), p2, {p3[0] - p2[0], p3[1] - p2[1], p3[2] - p2[2]}, theta,
                   coords);
  }
  return {};
}

ZResult<PlanOutput> SetDihedralPlan::finalize() { return PlanOutput::take_series(coords); }

// ---- RotateDihedralPlan -----------------------------------------------------------

ZStatus RotateDihedralPlan::init(const System& system, const Device& device) {
  coords.clear();
  gpu.reset();
  // Only sel_b and sel_c feed the axis, so only they are checked and uploaded.
  for (const auto* s : {&sel_b, &sel_c}) VORN_TRY(check_indices(s->span(), system.n_atoms()));
  if (const auto* ctx = device.cuda_context())
    gpu = VORN_TRY(turn_gpu_state(*ctx, {sel_b.span(), sel_c.span()}, rotate_selection, system, mass_weighted));
  return {};
}

ZStatus RotateDihedralPlan::process_chunk(const FrameChunk& chunk, const System& system, const Device& device) {
  if (chunk.n_atoms == 0 || chunk.n_frames == 0) return {};
  VORN_TRY(reserve_chunk(coords, chunk));
  // The angle is converted to radians once, and every frame turns by the same amount.
  const double theta = degrees ? angle * kRadPerDeg : angle;
  if (gpu && device.is_cuda()) {
    const auto& ctx = *device.cuda_context();
    const auto pos = zodi_gpu::cuda::convert_coords(chunk.coords);
    const auto coms = VORN_TRY(ctx.group_com(pos, chunk.n_atoms, chunk.n_frames, gpu->groups, gpu->masses, 1.0f));
    // Two centres per frame are expected here, sel_b's then sel_c's.
    if (coms.size() != 2 * chunk.n_frames)
      return vorn_support::Err(ZodiError::Invalid("group centre count does not match the frames"));
    std::vector<Float4> pivots, axes;
    pivots.reserve(chunk.n_frames);
    axes.reserve(chunk.n_frames);
    for (std::size_t f = 0; f < chunk.n_frames; ++f) {
      const Float4* c = coms.data() + 2 * f;
      pivots.push_back(Float4{c[0].x, c[0].y, c[0].z, 1.0f});
      axes.push_back(Float4{c[1].x - c[0].x, c[1].y - c[0].y, c[1].z - c[0].z, 0.0f});
    }
    const std::vector<float> angles(chunk.n_frames, static_cast<float>(theta));
    return device_rotate(ctx, pos, chunk, *gpu, pivots, axes, angles, coords);
  }
  const auto b = sel_b.span(), c = sel_c.span();
  const auto masses = VORN_TRY(centre_masses({b, c}, chunk.n_atoms, system, mass_weighted));
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const Vec3d pb = center_of_selection(chunk, f, b, masses, mass_weighted);
    const Vec3d pc = center_of_selection(chunk, f, c, masses, mass_weighted);
    append_rotated(chunk, f, rotate_selection.span(), pb, {pc[0] - pb[0], pc[1] - pb[1], pc[2] - pb[2]}, theta,
                   coords);
  }
  return {};
}

ZResult<PlanOutput> RotateDihedralPlan::finalize() { return PlanOutput::take_series(coords); }

}  // namespace zodi_engine::plans::geometry::pucker
