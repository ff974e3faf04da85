/*
 * Computes per-frame geometry from atom groups. Angle and dihedral plans reduce each group to a
 * (mass-weighted) centre, form the vectors between centres, and image them when the box is
 * orthorhombic. The distance plans emit one value per selected atom per frame, measured against a
 * fixed point or against a stored reference position. Each plan's init checks indices and, when a
 * CUDA context exists, uploads its state. process_chunk takes the device path only when that state
 * exists and the device is CUDA, and falls back to the host loop otherwise. finalize moves the
 * results out.
 */
#include "zodi-engine/src/plans/geometry/angle.hpp"

#include <cmath>

#include "zodi-core/src/geometry_utils.hpp"
#include "zodi-engine/src/plans/geometry/utils.hpp"
#include "zodi-gpu/src/cuda/context.hpp"

namespace zodi_engine::plans::geometry::angle {

using distance::device_boxes;
using distance::device_centres;
using distance::frame_edges;
using distance::min_image;
using distance::whole_centres;
using utils::check_indices;
using zodi_core::ZodiError;

namespace {

using Vec3d = std::array<double, 3>;

// Every group's atoms exist in frames of n_atoms atoms (and have masses
// when weighted); returns the masses the centres read.
ZResult<std::span<const float>> checked_groups(std::initializer_list<std::span<const uint32_t>> groups,
                                               std::size_t n_atoms, const System& system, bool by_mass) {
  // Indices must fit both the frame and, when weighting, the mass array, because the centres index
  // masses by atom.
  for (const auto g : groups) {
    VORN_TRY(check_indices(g, n_atoms));
    if (by_mass) VORN_TRY(check_indices(g, system.atoms.mass.size()));
  }
  // An empty span stands for unweighted centres.
  if (!by_mass) return std::span<const float>();
  return std::span<const float>(system.atoms.mass);
}

Vec3d diff(const Vec3d& a, const Vec3d& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }

void image(Vec3d& d, const std::array<double, 3>& edges) {
  for (int k = 0; k < 3; ++k) d[k] = min_image(d[k], edges[k]);
}

// Appends sqrt(|r - ref|^2) per position of one frame, imaged when `pbc`.
template <class Ref>
void append_distances(std::span<const zodi_core::frame::Vec4f> pos, std::span<const uint32_t> idx, Ref ref,
                      const std::array<double, 3>& edges, Pbc pbc, std::vector<float>& out) {
  // `ref(j)` gives the reference for the j-th selected atom, so the same loop serves both a fixed
  // point and a per-atom reference.
  for (std::size_t j = 0; j < idx.size(); ++j) {
    const auto& p = pos[idx[j]];
    const Vec3d r = ref(j);
    Vec3d d{static_cast<double>(p[0]) - r[0], static_cast<double>(p[1]) - r[1], static_cast<double>(p[2]) - r[2]};
    // Only orthorhombic cells are imaged here; with any other `pbc` value the raw difference is
    // used.
    if (pbc == Pbc::Orthorhombic) image(d, edges);
    out.push_back(static_cast<float>(std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2])));
  }
}

}  // namespace

// ---- AnglePlan ---------------------------------------------------------------

ZStatus AnglePlan::init(const System& system, const Device& device) {
  // Clears results and GPU state so a second run starts empty.
  results.clear();
  gpu.reset();
  for (const auto* s : {&sel_a, &sel_b, &sel_c}) VORN_TRY(check_indices(s->span(), system.n_atoms()));
  if (const auto* ctx = device.cuda_context()) {
    // The three selections are uploaded as groups in a, b, c order, with masses when
    // `mass_weighted` is set.
    auto up = VORN_TRY(distance::upload_groups(*ctx, {sel_a.span(), sel_b.span(), sel_c.span()}, system, mass_weighted));
    gpu = AngleGpuState{std::move(up.first), std::move(up.second)};
  }
  return {};
}

ZStatus AnglePlan::process_chunk(const FrameChunk& chunk, const System& system, const Device& device) {
  if (gpu && device.is_cuda()) {
    const auto& ctx = *device.cuda_context();
    // With orthorhombic PBC the centres are made on the host from whole groups, so the device only
    // receives ready centres. Without PBC the device computes the centres from the uploaded groups
    // and masses.
    const auto coms = VORN_TRY(pbc == Pbc::Orthorhombic
                                   ? whole_centres(chunk, {sel_a.span(), sel_b.span(), sel_c.span()}, system,
                                                   mass_weighted, pbc)
                                   : device_centres(ctx, chunk, gpu->groups, gpu->masses));
    const auto boxes = VORN_TRY(device_boxes(chunk, pbc));
    const auto v = VORN_TRY(ctx.angle_from_coms(coms, chunk.n_frames, boxes, degrees));
    results.insert(results.end(), v.begin(), v.end());
    return {};
  }
  const auto a = sel_a.span(), b = sel_b.span(), c = sel_c.span();
  const auto masses = VORN_TRY(checked_groups({a, b, c}, chunk.n_atoms, system, mass_weighted));
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    // The last argument asks FrameCentres to make each group whole in an orthorhombic cell before
    // it is centred.
    const auto centre = VORN_TRY(utils::FrameCentres::of(chunk, f, masses, mass_weighted, pbc == Pbc::Orthorhombic));
    const Vec3d ca = centre(a), cb = centre(b), cc = centre(c);
    // Both vectors point away from b, so the angle is measured at the centre of sel_b.
    Vec3d r1 = diff(ca, cb), r2 = diff(cc, cb);
    if (pbc == Pbc::Orthorhombic) {
      const auto edges = VORN_TRY(frame_edges(chunk, f, pbc));
      image(r1, edges);
      image(r2, edges);
    }
    // angle_from_vectors yields degrees or radians according to `degrees`.
    results.push_back(zodi_core::geometry_utils::angle_from_vectors(r1, r2, degrees));
  }
  return {};
}

ZResult<PlanOutput> AnglePlan::finalize() {
  // Resetting after the move leaves `results` definitely empty, since a moved-from vector's state
  // is unspecified.
  PlanOutput::Series s{std::move(results)};
  results = {};
  return PlanOutput(std::move(s));
}

// ---- DihedralPlan --------------------------------------------------------------

ZStatus DihedralPlan::init(const System& system, const Device& device) {
  results.clear();
  gpu.reset();
  for (const auto* s : {&sel_a, &sel_b, &sel_c, &sel_d}) VORN_TRY(check_indices(s->span(), system.n_atoms()));
  if (const auto* ctx = device.cuda_context()) {
    // The four selections are uploaded in a, b, c, d order, matching the order of the centres the
    // kernel reads.
    auto up = VORN_TRY(distance::upload_groups(*ctx, {sel_a.span(), sel_b.span(), sel_c.span(), sel_d.span()},
                                               system, mass_weighted));
    gpu = DihedralGpuState{std::move(up.first), std::move(up.second)};
  }
  return {};
}

ZStatus DihedralPlan::process_chunk(const FrameChunk& chunk, const System& system, const Device& device) {
  if (gpu && device.is_cuda()) {
    const auto& ctx = *device.cuda_context();
    // The centres are chosen as in AnglePlan: host-made whole-group centres under orthorhombic
    // PBC, device centres otherwise.
    const auto coms = VORN_TRY(pbc == Pbc::Orthorhombic
                                   ? whole_centres(chunk, {sel_a.span(), sel_b.span(), sel_c.span(), sel_d.span()},
                                                   system, mass_weighted, pbc)
                                   : device_centres(ctx, chunk, gpu->groups, gpu->masses));
    const auto boxes = VORN_TRY(device_boxes(chunk, pbc));
    const auto v = VORN_TRY(ctx.dihedral_from_coms(coms, chunk.n_frames, boxes, degrees, range360));
    results.insert(results.end(), v.begin(), v.end());
    return {};
  }
  const auto a = sel_a.span(), b = sel_b.span(), c = sel_c.span(), d = sel_d.span();
  const auto masses = VORN_TRY(checked_groups({a, b, c, d}, chunk.n_atoms, system, mass_weighted));
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const auto centre = VORN_TRY(utils::FrameCentres::of(chunk, f, masses, mass_weighted, pbc == Pbc::Orthorhombic));
    const Vec3d ca = centre(a), cb = centre(b), cc = centre(c), cd = centre(d);
    // b0 = a - b, b1 = c - b and b2 = d - c are the bond vectors passed to dihedral_from_vectors,
    // with b as the shared origin of the first two.
    Vec3d b0 = diff(ca, cb), b1 = diff(cc, cb), b2 = diff(cd, cc);
    if (pbc == Pbc::Orthorhombic) {
      const auto edges = VORN_TRY(frame_edges(chunk, f, pbc));
      image(b0, edges);
      image(b1, edges);
      image(b2, edges);
    }
    // `range360` and `degrees` select the output range and unit.
    results.push_back(zodi_core::geometry_utils::dihedral_from_vectors(b0, b1, b2, degrees, range360));
  }
  return {};
}

ZResult<PlanOutput> DihedralPlan::finalize() {
  PlanOutput::Series s{std::move(results)};
  results = {};
  return PlanOutput(std::move(s));
}

// ---- DistanceToPointPlan -------------------------------------------------------

ZStatus DistanceToPointPlan::init(const System& system, const Device& device) {
  // n_frames counts the rows of the output matrix and is reset with the results.
  results.clear();
  n_frames = 0;
  gpu.reset();
  VORN_TRY(check_indices(selection.span(), system.n_atoms()));
  if (const auto* ctx = device.cuda_context())
    gpu = DistancePointGpuState{VORN_TRY(ctx->selection(selection.span(), std::nullopt))};
  return {};
}

ZStatus DistanceToPointPlan::process_chunk(const FrameChunk& chunk, const System& system, const Device& device) {
  (void)system;
  if (gpu && device.is_cuda()) {
    const auto& ctx = *device.cuda_context();
    // The device path skips the host index check and uses the selection uploaded at init.
    const auto coords = zodi_gpu::cuda::convert_coords(chunk.coords);
    const auto boxes = VORN_TRY(device_boxes(chunk, pbc));
    // The point is narrowed to float for the device, while the host path keeps it in double.
    const std::array<float, 3> p{static_cast<float>(point[0]), static_cast<float>(point[1]),
                                 static_cast<float>(point[2])};
    const auto v = VORN_TRY(ctx.distance_to_point(coords, chunk.n_atoms, chunk.n_frames, gpu->selection, p, boxes));
    results.insert(results.end(), v.begin(), v.end());
    n_frames += chunk.n_frames;
    return {};
  }
  const auto idx = selection.span();
  VORN_TRY(check_indices(idx, chunk.n_atoms));
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const auto edges = VORN_TRY(frame_edges(chunk, f, pbc));
    // Each selected atom is measured against the same point.
    append_distances(chunk.frame_coords(f), idx, [&](std::size_t) { return point; }, edges, pbc, results);
    ++n_frames;
  }
  return {};
}

ZResult<PlanOutput> DistanceToPointPlan::finalize() {
  // The output is n_frames rows by selection.size() columns, in selection order.
  PlanOutput::Matrix m{std::move(results), n_frames, selection.size()};
  results = {};
  return PlanOutput(std::move(m));
}

// ---- DistanceToReferencePlan ---------------------------------------------------

ZStatus DistanceToReferencePlan::upload_reference(const Device& device) {
  // Does nothing without a CUDA context or before the reference exists, so `gpu` stays empty and
  // the host path is used until a reference is uploaded.
  const auto* ctx = device.cuda_context();
  if (ctx == nullptr || !reference_coords) return {};
  auto sel = VORN_TRY(ctx->selection(selection.span(), std::nullopt));
  auto ref = VORN_TRY(ctx->reference(zodi_gpu::cuda::convert_coords(*reference_coords)));
  gpu = DistanceRefGpuState{std::move(sel), std::move(ref)};
  return {};
}

ZStatus DistanceToReferencePlan::init(const System& system, const Device& device) {
  results.clear();
  n_frames = 0;
  gpu.reset();
  // The reference is dropped so that a frame-0 reference is captured again on each run.
  reference_coords.reset();
  const auto idx = selection.span();
  VORN_TRY(check_indices(idx, system.n_atoms()));
  // For a frame-0 reference, capture waits for the first chunk in process_chunk.
  if (reference_is_frame0) return {};
  if (!system.positions0) return vorn_support::Err(ZodiError::Mismatch("no topology reference coords"));
  const auto& p0 = *system.positions0;
  // positions0 may hold fewer atoms than the system, so it is checked separately.
  VORN_TRY(check_indices(idx, p0.size()));
  std::vector<Pos4> ref;
  ref.reserve(idx.size());
  // The reference is stored per selected atom, in selection order, rather than per system atom.
  for (const uint32_t i : idx) ref.push_back(p0[i]);
  reference_coords = std::move(ref);
  return upload_reference(device);
}

ZStatus DistanceToReferencePlan::process_chunk(const FrameChunk& chunk, const System& system, const Device& device) {
  (void)system;
  const auto idx = selection.span();
  // Only the first chunk that has frames captures the reference. An empty chunk returns before
  // capture, so the next non-empty chunk's frame 0 becomes the reference.
  if (!reference_coords && reference_is_frame0) {
    if (chunk.n_frames == 0) return {};
    VORN_TRY(check_indices(idx, chunk.n_atoms));
    const auto first = chunk.frame_coords(0);
    std::vector<Pos4> ref;
    ref.reserve(idx.size());
    for (const uint32_t i : idx) ref.push_back(first[i]);
    reference_coords = std::move(ref);
    VORN_TRY(upload_reference(device));
  }
  // Reached with no reference only when positions0 capture was skipped and nothing set it since.
  if (!reference_coords) return vorn_support::Err(ZodiError::Mismatch("reference not initialized"));
  if (gpu && device.is_cuda()) {
    const auto& ctx = *device.cuda_context();
    const auto coords = zodi_gpu::cuda::convert_coords(chunk.coords);
    const auto boxes = VORN_TRY(device_boxes(chunk, pbc));
    const auto v = VORN_TRY(
        ctx.distance_to_reference(coords, chunk.n_atoms, chunk.n_frames, gpu->selection, gpu->reference, boxes));
    results.insert(results.end(), v.begin(), v.end());
    n_frames += chunk.n_frames;
    return {};
  }
  VORN_TRY(check_indices(idx, chunk.n_atoms));
  const auto& ref = *reference_coords;
  // The check matters when reference_coords was set from outside, since the j-th reference must
  // pair with the j-th selected atom.
  if (ref.size() != idx.size())
    return vorn_support::Err(ZodiError::Mismatch("reference length does not match the selection"));
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const auto edges = VORN_TRY(frame_edges(chunk, f, pbc));
    append_distances(
        chunk.frame_coords(f), idx,
        [&](std::size_t j) {
          // The reference is widened to double so that the subtraction matches the fixed-point
          // path.
          return Vec3d{static_cast<double>(ref[j][0]), static_cast<double>(ref[j][1]), static_cast<double>(ref[j][2])};
        },
        edges, pbc, results);
    ++n_frames;
  }
  return {};
}

ZResult<PlanOutput> DistanceToReferencePlan::finalize() {
  PlanOutput::Matrix m{std::move(results), n_frames, selection.size()};
  results = {};
  return PlanOutput(std::move(m));
}

}  // namespace zodi_engine::plans::geometry::angle
