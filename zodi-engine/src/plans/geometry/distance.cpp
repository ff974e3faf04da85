/*
 * Measures atom-group distances and centres per frame, with each plan choosing between a device
 * path and a host path. init resets the plan's accumulators, checks its selections against the
 * system and, when the device offers a CUDA context, uploads groups and weights once.
 * process_chunk takes the device path only when that state exists and the device is CUDA;
 * otherwise it works frame by frame on the host in double precision. Results append across chunks,
 * so one init must come before the chunks, and the chunks must arrive in frame order before
 * finalize hands the values to a PlanOutput.
 */
#include "zodi-engine/src/plans/geometry/distance.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>

#include "zodi-core/src/centers.hpp"
#include "zodi-core/src/pbc_utils.hpp"
#include "zodi-engine/src/plans/geometry/utils.hpp"
#include "zodi-gpu/src/cuda/context.hpp"

namespace zodi_engine::plans::geometry::distance {

using utils::check_indices;
using zodi_core::ZodiError;
using zodi_core::centers::center_of_selection;
using zodi_gpu::cuda::Float4;
using zodi_gpu::cuda::GpuContext;

namespace {

using Vec3d = std::array<double, 3>;

// Masses the CPU centres read (empty when unweighted): every index must
// have one.
ZResult<std::span<const float>> centre_masses(const System& system, bool by_mass,
                                              std::initializer_list<std::span<const uint32_t>> groups) {
  // Unweighted centres read no masses, so an empty span is returned and no index is checked
  // against the mass table.
  if (!by_mass) return std::span<const float>();
  const std::span<const float> m(system.atoms.mass);
  // Each group is checked against the mass array's length, not the atom count, so a system with
  // fewer masses than atoms fails here.
  for (const auto g : groups) VORN_TRY(check_indices(g, m.size()));
  return m;
}

// With imaging off the edges are ignored and the plain length is returned. With it on, each axis
// is first folded by min_image, e.g. d = (7, 0, 0) in a 10-wide cell becomes (-3, 0, 0), length 3.
double image_length(Vec3d d, const std::array<double, 3>& edges, Pbc pbc) {
  if (pbc == Pbc::Orthorhombic)
    for (int k = 0; k < 3; ++k) d[k] = min_image(d[k], edges[k]);
  return std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
}

// Distance between the centres of a and b in frame f (double precision),
// each made whole in the frame's cell with imaging on (keeps[0] and
// keeps[1] theirs, kept by the plan from frame to frame).
ZResult<double> centre_distance(const FrameChunk& chunk, std::size_t f, std::span<const uint32_t> a,
                                std::span<const uint32_t> b, std::span<const float> masses, bool by_mass, Pbc pbc,
                                std::array<zodi_core::neighbors::WholeKeep, 2>& keeps) {
  // frame_edges comes first: with imaging on, a frame without an orthorhombic cell fails here
  // before any centre is built.
  const auto edges = VORN_TRY(frame_edges(chunk, f, pbc));
  const auto image = VORN_TRY(utils::whole_image(chunk, f, pbc == Pbc::Orthorhombic));
  const auto pos = chunk.frame_coords(f);
  // The plan's keeps let each selection's cut carry over from the previous frame; keeps[0] belongs
  // to a and keeps[1] to b, so the two calls must stay matched to them.
  const Vec3d ca = utils::whole_centre(pos, a, masses, by_mass, image, &keeps[0]);
  const Vec3d cb = utils::whole_centre(pos, b, masses, by_mass, image, &keeps[1]);
  // Only the length of the vector from a's centre to b's is used, so its sign does not matter.
  return image_length({cb[0] - ca[0], cb[1] - ca[1], cb[2] - ca[2]}, edges, pbc);
}

// The centres of a and b in every frame of a chunk for the device's
// distances: the device's own plain centres where nothing is imaged and
// every atom is present; otherwise each selection made whole and centred
// over its atoms present here, as the host path does.
ZResult<std::vector<Float4>> pair_centres(const GpuContext& ctx, const FrameChunk& chunk, const DistanceGpuState& gpu,
                                          std::span<const uint32_t> a, std::span<const uint32_t> b,
                                          const System& system, bool by_mass, Pbc pbc) {
  VORN_TRY(check_indices(a, chunk.n_atoms));
  VORN_TRY(check_indices(b, chunk.n_atoms));
  // The device's own centres are used only with imaging off; any imaging sends every frame of the
  // chunk to whole_centres.
  if (pbc != Pbc::Orthorhombic) {
    std::size_t present = 0;
    for (std::size_t f = 0; f < chunk.n_frames; ++f)
      present += utils::count_present(chunk.frame_coords(f), a) + utils::count_present(chunk.frame_coords(f), b);
    // The sum equals frames x (|a| + |b|) only when every atom of both selections is present in
    // every frame, e.g. 4 frames with |a| = 3 and |b| = 2 need 20. One absent atom sends the whole
    // chunk to the host centring, so the two paths agree.
    if (present == chunk.n_frames * (a.size() + b.size())) return device_centres(ctx, chunk, gpu.groups, gpu.masses);
  }
  // Host-made centres come back frame-major, a then b per frame, the same order as the device's,
  // so the distance kernel reads both alike.
  return whole_centres(chunk, {a, b}, system, by_mass, pbc);
}

ZResult<DistanceGpuState> distance_gpu_state(const GpuContext& ctx, const Selection& a, const Selection& b,
                                             const System& system, bool by_mass) {
  // a is uploaded before b as two groups sharing one weight array, which fixes the per-frame order
  // of the device centres.
  auto up = VORN_TRY(upload_groups(ctx, {a.span(), b.span()}, system, by_mass));
  return DistanceGpuState{std::move(up.first), std::move(up.second)};
}

}  // namespace

ZResult<std::array<double, 3>> frame_edges(const FrameChunk& chunk, std::size_t f, Pbc pbc) {
  // With imaging off the zero edges are never read, and min_image would leave any difference
  // unchanged for them anyway.
  if (pbc != Pbc::Orthorhombic) return std::array<double, 3>{0.0, 0.0, 0.0};
  return zodi_core::pbc_utils::box_lengths(chunk.frame_box(f));
}

std::vector<float> atom_weights(const System& system, bool by_mass) {
  // The weights cover every system atom, indexed by atom number, not only grouped atoms;
  // unweighted gives 1.0 each, so the centre is a plain mean.
  if (by_mass) return std::vector<float>(system.atoms.mass.begin(), system.atoms.mass.end());
  return std::vector<float>(system.n_atoms(), 1.0f);
}

// The chunk's per-frame box rows as device records.
ZResult<std::vector<Float4>> device_boxes(const FrameChunk& chunk, Pbc pbc) {
  // Each four-value box row from utils::chunk_boxes becomes one Float4 per frame.
  const auto rows = VORN_TRY(utils::chunk_boxes(chunk, pbc == Pbc::Orthorhombic));
  std::vector<Float4> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(Float4{r[0], r[1], r[2], r[3]});
  return out;
}

// Group centres of a chunk on the device, frame-major.
ZResult<std::vector<Float4>> device_centres(const GpuContext& ctx, const FrameChunk& chunk,
                                            const zodi_gpu::cuda::GpuGroups& groups,
                                            const zodi_gpu::cuda::DeviceArray<float>& weights) {
  // Coordinates are converted for the device on every call.
  const auto coords = zodi_gpu::cuda::convert_coords(chunk.coords);
  return ctx.group_com(coords, chunk.n_atoms, chunk.n_frames, groups, weights, 1.0f);
}

ZResult<std::pair<zodi_gpu::cuda::GpuGroups, zodi_gpu::cuda::DeviceArray<float>>> upload_groups(
    const GpuContext& ctx, std::initializer_list<std::span<const uint32_t>> groups, const System& system,
    bool by_mass) {
  // Offsets start at 0 and gain each group's end, so groups of 3 and 5 atoms give offsets {0, 3,
  // 8}, 8 indices and longest 5.
  std::vector<uint32_t> offsets{0u};
  std::vector<uint32_t> indices;
  std::size_t longest = 0;
  for (const auto g : groups) {
    // The running total must fit the 32-bit offsets, and it is checked before the insert, so no
    // offset can wrap.
    if (indices.size() + g.size() > UINT32_MAX)
      return vorn_support::Err(ZodiError::Invalid("atom groups too large for the device"));
    indices.insert(indices.end(), g.begin(), g.end());
    offsets.push_back(static_cast<uint32_t>(indices.size()));
    longest = std::max(longest, g.size());
  }
  // An atom in several groups is uploaded once per group, not merged, so each group is centred
  // over all of its own entries.
  auto dev_groups = VORN_TRY(ctx.groups(offsets, indices, longest));
  const auto weights = atom_weights(system, by_mass);
  auto dev_weights = VORN_TRY(ctx.upload_f32(weights));
  return std::make_pair(std::move(dev_groups), std::move(dev_weights));
}

ZResult<std::vector<Float4>> whole_centres(const FrameChunk& chunk,
                                           std::initializer_list<std::span<const uint32_t>> groups,
                                           const System& system, bool by_mass, Pbc pbc) {
  // Indices are checked against the chunk first, then, when weighted, against the masses through
  // centre_masses.
  for (const auto g : groups) VORN_TRY(check_indices(g, chunk.n_atoms));
  const auto masses = VORN_TRY(centre_masses(system, by_mass, groups));
  std::vector<Float4> out;
  out.reserve(groups.size() * chunk.n_frames);
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    // One image per frame is shared by every group of that frame.
    const auto image = VORN_TRY(utils::whole_image(chunk, f, pbc == Pbc::Orthorhombic));
    const auto pos = chunk.frame_coords(f);
    for (const auto g : groups) {
      // No keep is passed, so each frame is made whole from scratch, unlike the host distance
      // path, which carries its cuts between frames.
      const Vec3d c = utils::whole_centre(pos, g, masses, by_mass, image);
      // The centre is narrowed from double to float; the fourth component is left 0.
      out.push_back(Float4{static_cast<float>(c[0]), static_cast<float>(c[1]), static_cast<float>(c[2]), 0.0f});
    }
  }
  return out;
}

// ---- DistancePlan ------------------------------------------------------------

ZStatus DistancePlan::init(const System& system, const Device& device) {
  // Clearing results and keeps makes init a full reset, so a second run neither appends to the
  // first nor starts from its cuts.
  results.clear();
  for (auto& k : keeps_) k.clear();
  gpu.reset();
  VORN_TRY(check_indices(sel_a.span(), system.n_atoms()));
  VORN_TRY(check_indices(sel_b.span(), system.n_atoms()));
  // The device state is built whenever a CUDA context exists; process_chunk also requires
  // device.is_cuda() before using it.
  if (const auto* ctx = device.cuda_context()) gpu = VORN_TRY(distance_gpu_state(*ctx, sel_a, sel_b, system, mass_weighted));
  return {};
}

ZStatus DistancePlan::process_chunk(const FrameChunk& chunk, const System& system, const Device& device) {
  if (gpu && device.is_cuda()) {
    const auto& ctx = *device.cuda_context();
    const auto coms = VORN_TRY(pair_centres(ctx, chunk, *gpu, sel_a.span(), sel_b.span(), system, mass_weighted, pbc));
    const auto boxes = VORN_TRY(device_boxes(chunk, pbc));
    // The kernel returns one distance per frame of the chunk, appended in frame order.
    const auto d = VORN_TRY(ctx.distance_from_coms(coms, chunk.n_frames, boxes));
    results.insert(results.end(), d.begin(), d.end());
    return {};
  }
  const auto a = sel_a.span(), b = sel_b.span();
  VORN_TRY(check_indices(a, chunk.n_atoms));
  VORN_TRY(check_indices(b, chunk.n_atoms));
  const auto masses = VORN_TRY(centre_masses(system, mass_weighted, {a, b}));
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const double d = VORN_TRY(centre_distance(chunk, f, a, b, masses, mass_weighted, pbc, keeps_));
    results.push_back(static_cast<float>(d));
  }
  return {};
}

ZResult<PlanOutput> DistancePlan::finalize() {
  return PlanOutput::take_series(results);
}

// ---- LowestCurvePlan ---------------------------------------------------------

ZStatus LowestCurvePlan::init(const System& system, const Device& device) {
  // The minimum starts at infinity, so the first finite distance always replaces it.
  best_distance = std::numeric_limits<double>::infinity();
  has_value = false;
  for (auto& k : keeps_) k.clear();
  gpu.reset();
  VORN_TRY(check_indices(sel_a.span(), system.n_atoms()));
  VORN_TRY(check_indices(sel_b.span(), system.n_atoms()));
  if (const auto* ctx = device.cuda_context()) gpu = VORN_TRY(distance_gpu_state(*ctx, sel_a, sel_b, system, mass_weighted));
  return {};
}

ZStatus LowestCurvePlan::process_chunk(const FrameChunk& chunk, const System& system, const Device& device) {
  if (gpu && device.is_cuda()) {
    const auto& ctx = *device.cuda_context();
    const auto coms = VORN_TRY(pair_centres(ctx, chunk, *gpu, sel_a.span(), sel_b.span(), system, mass_weighted, pbc));
    const auto boxes = VORN_TRY(device_boxes(chunk, pbc));
    const float m = VORN_TRY(ctx.distance_from_coms_min(coms, chunk.n_frames, boxes));
    // The device minimum is merged only when finite, so a chunk whose minimum is not finite leaves
    // both the best value and the flag unchanged.
    if (std::isfinite(m)) {
      best_distance = std::min(best_distance, static_cast<double>(m));
      has_value = true;
    }
    return {};
  }
  const auto a = sel_a.span(), b = sel_b.span();
  VORN_TRY(check_indices(a, chunk.n_atoms));
  VORN_TRY(check_indices(b, chunk.n_atoms));
  const auto masses = VORN_TRY(centre_masses(system, mass_weighted, {a, b}));
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    const double d = VORN_TRY(centre_distance(chunk, f, a, b, masses, mass_weighted, pbc, keeps_));
    if (d < best_distance) best_distance = d;  // NaN never replaces
    // has_value is set even for a NaN distance; finalize still returns 0 if no finite distance
    // ever replaced infinity.
    has_value = true;
  }
  return {};
}

ZResult<PlanOutput> LowestCurvePlan::finalize() {
  // A single value is emitted: the smallest finite distance, or 0 when no frame was processed or
  // none was finite.
  const float v = has_value && std::isfinite(best_distance) ? static_cast<float>(best_distance) : 0.0f;
  return PlanOutput(PlanOutput::Series{std::vector<float>{v}});
}

// ---- centres -----------------------------------------------------------------

ZStatus CenterPlanBase::init(const System& system, const Device& device) {
  results.clear();
  // n_frames counts the emitted centres, so it is reset together with results to keep the matrix
  // shape matched.
  n_frames = 0;
  gpu.reset();
  VORN_TRY(check_indices(selection.span(), system.n_atoms()));
  if (const auto* ctx = device.cuda_context()) {
    auto up = VORN_TRY(upload_groups(*ctx, {selection.span()}, system, by_mass_));
    gpu = CenterGpuState{std::move(up.first), std::move(up.second)};
  }
  return {};
}

ZStatus CenterPlanBase::process_chunk(const FrameChunk& chunk, const System& system, const Device& device) {
  if (gpu && device.is_cuda()) {
    const auto coms = VORN_TRY(device_centres(*device.cuda_context(), chunk, gpu->groups, gpu->weights));
    // With one group, each device record is one frame's centre, so n_frames rises once per record
    // and x, y, z are appended flat.
    for (const Float4& c : coms) {
      results.insert(results.end(), {c.x, c.y, c.z});
      ++n_frames;
    }
    return {};
  }
  const auto idx = selection.span();
  VORN_TRY(check_indices(idx, chunk.n_atoms));
  const auto masses = VORN_TRY(centre_masses(system, by_mass_, {idx}));
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    // The host path centres with center_of_selection directly, without making the selection whole.
    const Vec3d c = center_of_selection(chunk, f, idx, masses, by_mass_);
    results.insert(results.end(), {static_cast<float>(c[0]), static_cast<float>(c[1]), static_cast<float>(c[2])});
    ++n_frames;
  }
  return {};
}

ZResult<PlanOutput> CenterPlanBase::finalize() {
  // results holds 3 x n_frames values, read as an n_frames x 3 matrix.
  return PlanOutput::take_matrix(results, n_frames, 3);
}

// ---- PairwiseDistancePlan ------------------------------------------------------

PairwiseDistancePlan::PairwiseDistancePlan(Selection a, Selection b, Pbc periodic)
    : sel_a(std::move(a)), sel_b(std::move(b)), pbc(periodic) {
  // place maps an atom number to its slot in io_indices, and emplace succeeds only on an atom's
  // first sighting, so duplicates share one slot. E.g. a = {5, 2} and b = {2, 7} give io_indices
  // {5, 2, 7}, map_a {0, 1} and map_b {1, 2}.
  std::unordered_map<uint32_t, std::size_t> place;
  for (const auto list : {sel_a.span(), sel_b.span()})
    for (const uint32_t i : list)
      if (place.emplace(i, io_indices.size()).second) io_indices.push_back(i);
  map_a.reserve(sel_a.size());
  // at() cannot miss, since every atom of both selections was just inserted.
  for (const uint32_t i : sel_a.span()) map_a.push_back(place.at(i));
  map_b.reserve(sel_b.size());
  for (const uint32_t i : sel_b.span()) map_b.push_back(place.at(i));
  // Repeats count in each size, so n_pairs is the row width pair_rows writes: 2 x 2 = 4 in the
  // example above.
  n_pairs = sel_a.size() * sel_b.size();
}

namespace {

// One row of n_a x n_b distances per frame; `pa` / `pb` give each entry's
// place within a frame of the chunk.
template <class PlaceA, class PlaceB>
ZStatus pair_rows(const FrameChunk& chunk, std::size_t n_a, std::size_t n_b, PlaceA pa, PlaceB pb, Pbc pbc,
                  std::vector<float>& out, std::size_t& n_frames) {
  for (std::size_t f = 0; f < chunk.n_frames; ++f) {
    // Edges come first in each frame, so a frame without a valid cell fails before its row is
    // written; rows already written for earlier frames stay in out.
    const auto edges = VORN_TRY(frame_edges(chunk, f, pbc));
    const auto pos = chunk.frame_coords(f);
    for (std::size_t i = 0; i < n_a; ++i) {
      const auto& p = pos[pa(i)];
      for (std::size_t j = 0; j < n_b; ++j) {
        const auto& q = pos[pb(j)];
        // The difference is taken in float, then widened, as in imaged_distance; entry (i, j)
        // lands at i * n_b + j of the frame's row.
        const Vec3d d{static_cast<double>(q[0] - p[0]), static_cast<double>(q[1] - p[1]),
                      static_cast<double>(q[2] - p[2])};
        out.push_back(static_cast<float>(image_length(d, edges, pbc)));
      }
    }
    ++n_frames;
  }
  return {};
}

}  // namespace

ZStatus PairwiseDistancePlan::init(const System& system, const Device& device) {
  results.clear();
  n_frames = 0;
  // Selected IO is asked for only off the CUDA path; with a context it is switched off again,
  // because the device path reads full chunks by system atom number.
  selected_io = !device.is_cuda();
  gpu.reset();
  // io_indices holds every atom of both selections, so one check covers sel_a and sel_b.
  VORN_TRY(check_indices(io_indices, system.n_atoms()));
  if (const auto* ctx = device.cuda_context()) {
    selected_io = false;
    auto a = VORN_TRY(ctx->selection(sel_a.span(), std::nullopt));
    auto b = VORN_TRY(ctx->selection(sel_b.span(), std::nullopt));
    gpu = PairwiseGpuState{std::move(a), std::move(b)};
  }
  return {};
}

std::optional<std::vector<uint32_t>> PairwiseDistancePlan::preferred_selection() const {
  // nullopt asks for full chunks; otherwise the reader is asked for io_indices only, which
  // process_chunk_selected then insists on.
  if (!selected_io) return std::nullopt;
  return io_indices;
}

ZStatus PairwiseDistancePlan::process_chunk_selected(const FrameChunk& chunk, std::span<const uint32_t> selection,
                                                     const System& system, const Device& device) {
  (void)system;
  (void)device;
  if (!selected_io)
    return vorn_support::Err(
        ZodiError::Mismatch("pairwise_distance selected chunk received while selected IO is disabled"));
  // The chunk's atoms must be exactly io_indices in the same order, because map_a and map_b are
  // slots in that order.
  if (!std::equal(selection.begin(), selection.end(), io_indices.begin(), io_indices.end()))
    return vorn_support::Err(ZodiError::Mismatch("pairwise_distance selected chunk does not match expected IO selection"));
  if (chunk.n_atoms != io_indices.size())
    return vorn_support::Err(ZodiError::Mismatch("pairwise_distance selected chunk does not match expected IO selection"));
  // Positions are read through map_a and map_b, i.e. as slots of the selected chunk rather than as
  // system atom numbers.
  return pair_rows(
      chunk, map_a.size(), map_b.size(), [&](std::size_t i) { return map_a[i]; },
      [&](std::size_t j) { return map_b[j]; }, pbc, results, n_frames);
}

ZStatus PairwiseDistancePlan::process_chunk(const FrameChunk& chunk, const System& system, const Device& device) {
  (void)system;
  if (gpu && device.is_cuda()) {
    const auto& ctx = *device.cuda_context();
    const auto coords = zodi_gpu::cuda::convert_coords(chunk.coords);
    const auto boxes = VORN_TRY(device_boxes(chunk, pbc));
    const auto d = VORN_TRY(ctx.pairwise_distance(coords, chunk.n_atoms, chunk.n_frames, gpu->sel_a, gpu->sel_b, boxes));
    results.insert(results.end(), d.begin(), d.end());
    // The device returns every frame of the chunk at once, so n_frames gains the chunk's frame
    // count in one step.
    n_frames += chunk.n_frames;
    return {};
  }
  const auto a = sel_a.span(), b = sel_b.span();
  VORN_TRY(check_indices(a, chunk.n_atoms));
  VORN_TRY(check_indices(b, chunk.n_atoms));
  // On full chunks the host reads positions by system atom number directly.
  return pair_rows(
      chunk, a.size(), b.size(), [&](std::size_t i) { return static_cast<std::size_t>(a[i]); },
      [&](std::size_t j) { return static_cast<std::size_t>(b[j]); }, pbc, results, n_frames);
}

ZResult<PlanOutput> PairwiseDistancePlan::finalize() {
  // results is read as n_frames rows of n_pairs columns.
  return PlanOutput::take_matrix(results, n_frames, n_pairs);
}

}  // namespace zodi_engine::plans::geometry::distance
