// Operations over more frames, groups or items than one launch may carry:
// on a device whose grid holds three blocks per axis every operation runs
// in slabs and gives what it gives in one piece; on a device with little
// memory a kept series goes up in slabs that fit; 65,536 frames, groups and
// items run on CUDA's own limits. Also: the top-k pick by a block per frame,
// inputs that once reached undefined conversions or wrote past arrays, and
// copies that wait for the data.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "zodi-gpu/src/cuda/buffers.hpp"
#include "zodi-gpu/src/cuda/context.hpp"
#include "zodi-gpu/tests/support/emulated_gpu.hpp"
#include "zodi-gpu/tests/support/emulator_backend.hpp"
#include "zodi-gpu/tests/support/fake_backend.hpp"

using namespace zodi_gpu::cuda;
using zodi_gpu::testing::EmulatorBackend;

namespace {

// Ten frames of twelve atoms: every operation in the table below reads its positions with these
// sizes, so each result has a fixed length that both devices must match.
constexpr std::size_t kFrames = 10, kAtoms = 12;

using zodi_gpu::testing::EmulatedGpu;
using Emu = EmulatedGpu;

// `grid`: the extent of every grid axis (0: CUDA's own); `capacity`: device memory.
EmulatedGpu device(unsigned grid, std::size_t capacity = std::size_t{8} << 30, bool check_orders = true) {
  // The callback adjusts the emulator before the context is made. A grid of 0 keeps CUDA's own
  // limits, and any other value caps all three axes alike, so device(3) allows at most three
  // blocks along x, y and z.
  return EmulatedGpu([=](EmulatorBackend& b) {
    if (grid != 0) b.grid_limit_x = b.grid_limit_y = b.grid_limit_z = grid;
    b.memory_capacity = capacity;
    b.check_orders = check_orders;
  });
}

// A series of frames × atoms positions drawn from a seed. The comparisons below rely on the same
// seed giving the same series on both devices.
std::vector<Float4> chunk(std::size_t frames, std::size_t atoms, std::uint32_t seed) {
  return zodi_gpu::testing::random_positions(frames * atoms, seed, 8.0f);
}

// The flat overloads turn every result type into one vector of doubles, so one element-by-element
// comparison serves all operations.
std::vector<double> flat(const std::vector<float>& v) { return {v.begin(), v.end()}; }
std::vector<double> flat(const std::vector<double>& v) { return v; }
std::vector<double> flat(const std::vector<std::uint32_t>& v) { return {v.begin(), v.end()}; }
std::vector<double> flat(const std::vector<std::uint64_t>& v) { return {v.begin(), v.end()}; }
// Each Float4 gives four values, w included, so a difference in the fourth component also fails
// the comparison.
std::vector<double> flat(const std::vector<Float4>& v) {
  std::vector<double> out;
  for (const auto& p : v) out.insert(out.end(), {p.x, p.y, p.z, p.w});
  return out;
}
// Arrays are laid out record after record: ten per-frame 3×3 covariances give 90 values in frame
// order.
template <class T, std::size_t N>
std::vector<double> flat(const std::vector<std::array<T, N>>& v) {
  std::vector<double> out;
  for (const auto& a : v) out.insert(out.end(), a.begin(), a.end());
  return out;
}
// A pair flattens as its first member followed by its second, as rmsf_accum's mean followed by its
// m2.
template <class A, class B>
std::vector<double> flat(const std::pair<A, B>& p) {
  auto out = flat(p.first);
  auto more = flat(p.second);
  out.insert(out.end(), more.begin(), more.end());
  return out;
}

// Everything an operation reads, made on one context.
struct Inputs {
  // Made separately on each context, since selections, references, groups and device arrays belong
  // to the context that made them. Only coords has a value here; the constructor fills the rest.
  std::vector<Float4> coords = chunk(kFrames, kAtoms, 3), boxes, cell, inv, points, centers, coms4;
  std::vector<float> box_l, radii, distances;
  GpuSelection a, b, all, hydrogens;
  GpuReference ref;
  GpuGroups groups;
  GpuPolymer polymer;
  GpuPairList pairs;
  GpuAnchors anchors;
  DeviceArray<float> masses;
  DeviceArray<std::uint32_t> mask, torsions;

  // Each frame's cubic edge is l = 9.0 + 0.1·f, from 9.0 in frame 0 to 9.9 in frame 9, so slabs
  // that mix frames up would give different numbers.
  explicit Inputs(const GpuContext& c) {
    for (std::size_t f = 0; f < kFrames; ++f) {
      const float l = 9.0f + 0.1f * static_cast<float>(f);
      boxes.push_back(Float4{l, l, l, 0.0f});
      box_l.insert(box_l.end(), {l, l, l});
      // The triclinic cell is lower triangular, with rows (l,0,0), (0.5,l,0) and (0,0.3,l). The
      // rows of inv are its exact inverse: diagonal 1/l, −0.5/l² and −0.3/l² below it, and
      // 0.5·0.3/l³ = 0.15/l³ in the corner.
      cell.insert(cell.end(), {Float4{l, 0, 0, 0}, Float4{0.5f, l, 0, 0}, Float4{0, 0.3f, l, 0}});
      inv.insert(inv.end(), {Float4{1 / l, 0, 0, 0}, Float4{-0.5f / (l * l), 1 / l, 0, 0},
                             Float4{0.15f / (l * l * l), -0.3f / (l * l), 1 / l, 0}});
      // Two fixed points per frame, the same in every frame; sasa_approx below reads only these
      // first two entries.
      points.insert(points.end(), {Float4{0.5f, 0, 1, 0}, Float4{-1, 2, 0, 0}});
      // Per-frame centres step along x by 0.1, so each frame gets its own centre or shift.
      centers.push_back(Float4{0.1f * f, 0, 0, 0});
      // The first eight positions of each frame, gathered as a separate input for
      // chirality_volume.
      for (int k = 0; k < 8; ++k) coms4.push_back(coords[f * kAtoms + k]);
    }
    radii = {1.2f, 1.5f, 1.7f, 1.1f};
    // Four distances per frame, cycling through 0.37·(k mod 9), from 0 up to 2.96.
    for (std::size_t k = 0; k < kFrames * 4; ++k) distances.push_back(0.37f * static_cast<float>(k % 9));
    // The index lists overlap on purpose in places: atom 3 is both in b and among the hydrogens.
    const std::uint32_t ia[4] = {0, 2, 5, 7}, ib[5] = {1, 3, 4, 9, 11}, ih[4] = {6, 8, 10, 3};
    std::vector<std::uint32_t> iall(kAtoms);
    std::iota(iall.begin(), iall.end(), 0u);
    // Only selection a carries weights, one per index; the others pass std::nullopt and are
    // unweighted.
    const float w[4] = {1.0f, 2.0f, 0.5f, 3.0f};
    a = *c.selection(ia, std::span<const float>(w));
    b = *c.selection(ib, std::nullopt);
    all = *c.selection(iall, std::nullopt);
    hydrogens = *c.selection(ih, std::nullopt);
    std::vector<Float4> r(coords.begin(), coords.begin() + kAtoms);
    ref = *c.reference(r);
    // Offsets 0, 2, 5, 6, 9, 12 split all twelve atoms into five groups of sizes 2, 3, 1, 3 and 3.
    const std::uint32_t offs[6] = {0, 2, 5, 6, 9, 12};
    groups = *c.groups(offs, iall, 3);
    // Two chains over the twelve atoms, atoms 0–4 and atoms 5–11, with six bond and six angle
    // indices.
    const std::uint32_t chain_offs[3] = {0, 5, 12}, bonds[6] = {0, 1, 2, 3, 7, 8}, angles[6] = {0, 1, 2, 4, 5, 6};
    polymer = *c.polymer_data(chain_offs, iall, std::span<const std::uint32_t>(bonds),
                              std::span<const std::uint32_t>(angles));
    // Three atom pairs: (0,5), (2,9) and (4,11).
    const std::uint32_t pr[6] = {0, 5, 2, 9, 4, 11};
    pairs = *c.pairs(pr);
    const std::uint32_t an[9] = {0, 1, 2, 3, 4, 5, 9, 10, 11};
    anchors = *c.anchors(an);
    std::vector<float> m(kAtoms);
    // Masses run from 1.0 for atom 0 to 3.75 for atom 11 in steps of 0.25, so mass-weighted
    // results depend on which atoms a slab reads.
    for (std::size_t k = 0; k < kAtoms; ++k) m[k] = 1.0f + 0.25f * static_cast<float>(k);
    masses = *c.upload_f32(m);
    // A mask of ones except for atom 3, so masked operations leave that atom out.
    std::vector<std::uint32_t> mk(kAtoms, 1u);
    mk[3] = 0;
    mask = *c.upload_u32(mk);
    const std::uint32_t tor[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    torsions = *c.upload_u32(tor);
  }
};

using Op = std::function<ZResult<std::vector<double>>(const GpuContext&, Inputs&)>;

// Wraps an operation that returns ZResult<T>. An error passes through unchanged; a value goes
// through the flat overload chosen by T.
template <class F>
Op op(F f) {
  return [f](const GpuContext& c, Inputs& in) -> ZResult<std::vector<double>> {
    auto r = f(c, in);
    if (!r) return zodi_core::Err(std::move(r).error());
    return flat(*r);
  };
}

// Accumulating operations: their counters, read back.
template <class F>
Op counting(std::size_t bins, F f) {
  // Allocates `bins` counters, lets the operation add into them, and reads them back. VORN_TRY
  // returns the first error from allocation, the operation or the read.
  return [bins, f](const GpuContext& c, Inputs& in) -> ZResult<std::vector<double>> {
    auto counts = VORN_TRY(c.alloc_counts(bins));
    VORN_TRY(f(c, in, counts));
    return flat(VORN_TRY(c.read_counts(counts)));
  };
}

// Every operation, on the inputs above.
const std::vector<std::pair<const char*, Op>>& every_operation() {
  // The table is built once and shared by every test. Its lambdas take the context and the inputs
  // as arguments, so one entry runs against any device.
  static constexpr std::size_t F = kFrames, N = kAtoms;
  static const std::vector<std::pair<const char*, Op>> ops = {
      {"rg", op([&](auto& c, auto& in) { return c.rg(in.coords, N, F, in.a, true); })},
      {"inertia_tensor", op([&](auto& c, auto& in) { return c.inertia_tensor(in.coords, N, F, in.a, in.centers); })},
      {"distance_to_point",
       op([&](auto& c, auto& in) { return c.distance_to_point(in.coords, N, F, in.b, {1, 2, 3}, in.boxes); })},
      {"rmsd_covariance", op([&](auto& c, auto& in) -> ZResult<std::vector<std::array<double, 9>>> {
         // Only the per-frame covariances are compared; the rest of the result is dropped.
         auto r = VORN_TRY(c.rmsd_covariance(in.coords, N, F, in.all, in.ref));
         return r.cov;
       })},
      {"align_covariance", op([&](auto& c, auto& in) -> ZResult<std::vector<std::array<float, 3>>> {
         auto r = VORN_TRY(c.align_covariance(in.coords, N, F, in.a, in.ref));
         return r.sum_x;
       })},
      {"rmsd_raw", op([&](auto& c, auto& in) { return c.rmsd_raw(in.coords, N, F, in.a, in.ref); })},
      {"rmsd_per_res_accum", op([&](auto& c, auto& in) {
         // An identity rotation and constant centres for every frame, nine and three floats per
         // frame.
         std::vector<float> rot(9 * F, 0.0f), cx(3 * F, 0.5f), cy(3 * F, -0.5f);
         for (std::size_t f = 0; f < F; ++f) rot[9 * f] = rot[9 * f + 4] = rot[9 * f + 8] = 1.0f;
         return c.rmsd_per_res_accum(in.coords, N, F, in.groups, in.ref, rot, cx, cy);
       })},
      {"rmsf_accum", op([&](auto& c, auto& in) -> ZResult<std::pair<std::vector<double>, std::vector<double>>> {
         auto r = VORN_TRY(c.rmsf_accum(in.coords, N, F, in.b));
         return std::pair{r.mean, r.m2};
       })},
      {"mean_structure_accum", op([&](auto& c, auto& in) -> ZResult<std::vector<float>> {
         auto r = VORN_TRY(c.mean_structure_accum(in.coords, N, F, in.b));
         return r.sum_y;
       })},
      {"group_com", op([&](auto& c, auto& in) { return c.group_com(in.coords, N, F, in.groups, in.masses, 0.1f); })},
      {"group_ke", op([&](auto& c, auto& in) { return c.group_ke(in.coords, N, F, in.groups, in.masses, 2.0f); })},
      {"group_dipole",
       op([&](auto& c, auto& in) { return c.group_dipole(in.coords, N, F, 1.0f, in.groups, in.masses); })},
      {"com_and_inertia",
       op([&](auto& c, auto& in) { return c.com_and_inertia(in.coords, N, F, in.groups, in.masses, in.a); })},
      {"center_coords", op([&](auto& c, auto& in) {
         // The same target for every frame.
         const std::vector<std::array<double, 3>> targets(F, {1.0, -2.0, 0.5});
         return c.center_coords(in.coords, N, F, in.groups, in.masses, targets);
       })},
      {"orientation_plane",
       op([&](auto& c, auto& in) { return c.orientation_plane(in.coords, N, F, 1.0f, in.anchors); })},
      {"orientation_vector_pbc", op([&](auto& c, auto& in) {
         return c.orientation_vector_pbc(in.coords, N, F, 1.0f, in.anchors, in.boxes);
       })},
      {"closest_atom",
       op([&](auto& c, auto& in) { return c.closest_atom(in.coords, N, F, in.b, {0.5f, 0, 0}, in.boxes); })},
      {"mindist_pairs", op([&](auto& c, auto& in) { return c.mindist_pairs(in.coords, N, F, in.a, in.b, in.boxes); })},
      {"hausdorff_pairs",
       op([&](auto& c, auto& in) { return c.hausdorff_pairs(in.coords, N, F, in.a, in.b, in.boxes); })},
      {"hausdorff_pairs_triclinic", op([&](auto& c, auto& in) {
         return c.hausdorff_pairs_triclinic(in.coords, N, F, in.a, in.b, in.cell, in.inv);
       })},
      {"search_neighbors",
       op([&](auto& c, auto& in) { return c.search_neighbors(in.coords, N, F, 2.5f, in.a, in.b, in.boxes); })},
      {"pairwise_distance",
       op([&](auto& c, auto& in) { return c.pairwise_distance(in.coords, N, F, in.a, in.b, in.boxes); })},
      {"distance_to_reference",
       op([&](auto& c, auto& in) { return c.distance_to_reference(in.coords, N, F, in.b, in.ref, in.boxes); })},
      {"min_distance_points", op([&](auto& c, auto& in) {
         return c.min_distance_points(in.coords, N, F, in.a, in.points, in.cell, in.inv, true);
       })},
      {"polymer_chain_rg", op([&](auto& c, auto& in) { return c.polymer_chain_rg(in.coords, N, F, in.polymer); })},
      {"polymer_contour_length",
       op([&](auto& c, auto& in) { return c.polymer_contour_length(in.coords, N, F, in.polymer); })},
      {"polymer_bond_hist", counting(16, [&](auto& c, auto& in, GpuCounts& k) {
         return c.polymer_bond_hist(in.coords, N, F, 8.0f, in.polymer, 16, k);
       })},
      {"polymer_angle_hist", counting(18, [&](auto& c, auto& in, GpuCounts& k) {
         return c.polymer_angle_hist(in.coords, N, F, 180.0f, in.polymer, 18, true, k);
       })},
      {"rdf_accum", counting(20, [&](auto& c, auto& in, GpuCounts& k) {
         // The box edges are passed as three floats per frame, so each slab must read the edges of
         // its own frames.
         return c.rdf_accum(in.coords, N, F, 5.0f, in.all, in.all, 20, true, std::span<const float>(in.box_l), true,
                            k);
       })},
      {"sasa_approx", op([&](auto& c, auto& in) {
         // Only the first two of the twenty points.
         return c.sasa_approx(in.coords, N, F, in.a, in.radii, std::span<const Float4>(in.points.data(), 2));
       })},
      {"bbox_area", op([&](auto& c, auto& in) { return c.bbox_area(in.coords, N, F, in.b); })},
      {"max_dist_points",
       op([&](auto& c, auto& in) { return c.max_dist_points(in.coords, N, F, in.b, in.centers); })},
      {"closest_topk", op([&](auto& c, auto& in) { return c.closest_topk(in.coords, N, F, in.a, in.b, in.boxes, 3); })},
      {"atom_map_pairs",
       op([&](auto& c, auto& in) { return c.atom_map_pairs(in.coords, N, F, in.a, in.b, in.boxes); })},
      {"rotate_dihedral", op([&](auto& c, auto& in) {
         // The same dihedral angle, 0.7, in every frame.
         const std::vector<float> angles(F, 0.7f);
         return c.rotate_dihedral(in.coords, N, F, in.mask, in.centers, in.centers, angles);
       })},
      {"chirality_volume", op([&](auto& c, auto& in) { return c.chirality_volume(in.coms4, F, 2); })},
      {"multipucker_distances",
       op([&](auto& c, auto& in) { return c.multipucker_distances(in.coords, N, F, in.b, in.centers); })},
      {"multipucker_histogram", op([&](auto& c, auto& in) {
         return c.multipucker_histogram(in.coords, N, F, in.b, in.centers, 6, 8.0f, true);
       })},
      {"multipucker_histogram_from_distances", op([&](auto& c, auto& in) {
         // Reads the four distances per frame made in the constructor, into five bins with 3.0 as
         // its range argument.
         return c.multipucker_histogram_from_distances(in.distances, 4, F, 5, 3.0f, false);
       })},
      {"torsion_diffusion_counts",
       op([&](auto& c, auto& in) { return c.torsion_diffusion_counts(in.coords, N, F, in.torsions, 2); })},
      {"shift_coords", op([&](auto& c, auto& in) { return c.shift_coords(in.coords, N, F, in.centers); })},
      {"transform_coords", op([&](auto& c, auto& in) {
         // A quarter turn about z followed by the translation (1, 2, 3).
         return c.transform_coords(in.coords, N, F, {0, 1, 0, -1, 0, 0, 0, 0, 1}, {1, 2, 3});
       })},
      {"gather_selection", op([&](auto& c, auto& in) { return c.gather_selection(in.coords, N, F, in.b); })},
      {"replicate_cell",
       op([&](auto& c, auto& in) { return c.replicate_cell(in.coords, N, F, in.a, in.cell, 2, 1, 2); })},
      {"image_coords", op([&](auto& c, auto& in) { return c.image_coords(in.coords, N, F, in.cell, in.inv, in.mask); })},
      {"native_contacts_counts",
       op([&](auto& c, auto& in) { return c.native_contacts_counts(in.coords, N, F, 4.0f, in.pairs, in.boxes); })},
      {"hbond_counts", op([&](auto& c, auto& in) { return c.hbond_counts(in.coords, N, F, in.cell, in.inv, 9.0f, in.a, in.b); })},
      {"hbond_counts_angle", op([&](auto& c, auto& in) {
         return c.hbond_counts_angle(in.coords, N, F, in.cell, in.inv, 16.0f, -0.5f, in.a, in.hydrogens, in.b);
       })},
      {"ion_pair_correlations", op([&](auto& c, auto& in) -> ZResult<std::vector<std::uint64_t>> {
         std::vector<float> com;
         // Positions reduced to x, y, z triplets, twelve per frame: 360 floats in all.
         for (const auto& p : in.coords) com.insert(com.end(), {p.x, p.y, p.z});
         // Atoms 0–4 are the cations and atoms 5–8 the anions; atoms 9–11 are in neither list.
         const std::uint32_t cat[5] = {0, 1, 2, 3, 4}, ani[4] = {5, 6, 7, 8};
         auto r = VORN_TRY(c.ion_pair_correlations(com, in.box_l, 3.0f, 3.5f, cat, ani, N, F, 2));
         // The four count vectors are joined into one, so a difference in any of them fails the
         // comparison.
         std::vector<std::uint64_t> all = r.cat_pair;
         for (const auto* v : {&r.ani_pair, &r.cat_cluster, &r.ani_cluster}) all.insert(all.end(), v->begin(), v->end());
         return all;
       })},
      {"msd_time_lag with five types", op([&](auto& c, auto& in) -> ZResult<std::vector<float>> {
         std::vector<float> com, times;
         // Times 0, 0.5, …, 4.5 for the ten frames.
         for (std::size_t f = 0; f < F; ++f) times.push_back(0.5f * f);
         for (const auto& p : in.coords) com.insert(com.end(), {p.x, p.y, p.z});
         std::vector<std::uint32_t> ids(N), counts(5, 0);
         // Types cycle through 0–4 over the twelve atoms, giving counts of 3, 3, 2, 2 and 2.
         for (std::size_t g = 0; g < N; ++g) ids[g] = g % 5, ++counts[g % 5];
         auto r = VORN_TRY(
             c.msd_time_lag(com, times, 1e-5f, 1e-4f, ids, counts, N, 5, F - 1, std::nullopt, std::nullopt, std::nullopt));
         return r.sums;
       })},
      {"conductivity_time_lag with three type pairs", op([&](auto& c, auto& in) -> ZResult<std::vector<float>> {
         std::vector<float> com, times, q(N);
         for (std::size_t f = 0; f < F; ++f) times.push_back(0.5f * f);
         for (const auto& p : in.coords) com.insert(com.end(), {p.x, p.y, p.z});
         std::vector<std::uint32_t> ids(N);
         // Even atoms are type 0 with charge +1 and odd atoms type 1 with charge −1, matching the
         // per-type charges in tq.
         for (std::size_t g = 0; g < N; ++g) ids[g] = g % 2, q[g] = g % 2 ? -1.0f : 1.0f;
         const float tq[2] = {1.0f, -1.0f};
         auto r = VORN_TRY(c.conductivity_time_lag(com, times, 1e-5f, 1e-4f, q, ids, tq, N, 2, F - 1, true,
                                                   std::nullopt, std::nullopt));
         return r.sums;
       })},
  };
  return ops;
}

// The operation on each device, on inputs made there: the same values.
void expect_same_results(const Op& run, const Emu& one, const Emu& other) {
  // Each side builds its own inputs on its own context, because device-side inputs cannot be
  // shared between contexts.
  Inputs a(one.ctx), b(other.ctx);
  auto want = run(one.ctx, a);
  auto got = run(other.ctx, b);
  // An ASSERT in this helper returns only from the helper. The calling loop carries on with the
  // next operation, and the failure is still recorded.
  ASSERT_TRUE(want) << want.error().to_string();
  ASSERT_TRUE(got) << got.error().to_string();
  ASSERT_EQ(got->size(), want->size());
  for (std::size_t k = 0; k < want->size(); ++k)
    EXPECT_NEAR((*got)[k], (*want)[k], 1e-5 * (1.0 + std::abs((*want)[k]))) << "element " << k;
}

}  // namespace

// For each operation, the default device runs it in one piece and the three-block device has to
// split it. Every recorded launch must stay within three blocks per axis, and there must be
// strictly more launches than in one piece.
TEST(Slabs, EveryOperationGivesWhatItGivesInOnePiece) {
  for (const auto& [name, run] : every_operation()) {
    SCOPED_TRACE(name);
    Emu whole, slabbed = device(3);
    expect_same_results(run, whole, slabbed);
    std::size_t launches = 0;
    for (const auto& l : slabbed.backend->launches) {
      EXPECT_LE(l.grid.x, 3u) << l.name;
      EXPECT_LE(l.grid.y, 3u) << l.name;
      EXPECT_LE(l.grid.z, 3u) << l.name;
      ++launches;
    }
    EXPECT_GT(launches, whole.backend->launches.size()) << "more launches on the small grid";
  }
}

// On a device whose launches may take only six inner steps, the operations
// whose work grows with pairs run frame by frame, in tiles of items (down
// to one item a launch), and give what one piece gives; the others are
// unchanged.
TEST(Slabs, LaunchesWithinASmallWorkBoundGiveWhatOnePieceGives) {
  // The operations whose work grows with pairs of items. Only these must launch more often under
  // the work bound; the rest are checked for equal values alone.
  const std::set<std::string> split = {"mindist_pairs",    "hausdorff_pairs",     "hausdorff_pairs_triclinic",
                                        "search_neighbors", "min_distance_points", "ion_pair_correlations",
                                        "closest_topk",     "atom_map_pairs",      "rdf_accum",
                                        "sasa_approx",      "hbond_counts",        "hbond_counts_angle"};
  for (const auto& [name, run] : every_operation()) {
    SCOPED_TRACE(name);
    Emu whole, bounded;
    // The bound is set on the device's limits before anything runs, so every launch of the
    // operation sees it.
    bounded.inner().device().limits.work_per_launch = 6;
    expect_same_results(run, whole, bounded);
    if (split.count(name) != 0) EXPECT_GT(bounded.backend->launches.size(), whole.backend->launches.size());
  }
}

TEST(Slabs, SixtyFiveThousandFramesGroupsAndItems) {
  // CUDA's own grid limits and 8 GiB of memory, with check_orders turned off for this run.
  Emu e = device(0, std::size_t{8} << 30, false);
  constexpr std::size_t kMany = 65536;
  // A kept series of 65,536 frames of four atoms: a donor-acceptor pair
  // within the cutoff in even frames, beyond it in odd ones.
  std::vector<Float4> coords;
  for (std::size_t f = 0; f < kMany; ++f) {
    // The donor is at the origin and acceptor atom 2 is at x = 2.8 in even frames and 4.8 in odd
    // ones. The expected counts make 9.0 act as a squared cutoff: 2.8² = 7.84 is under it and 4.8²
    // = 23.04 over it. Acceptor atom 3 at (9, 9, 9) is always beyond it.
    const float x = 2.8f + 2.0f * static_cast<float>(f % 2);
    coords.insert(coords.end(), {{0, 0, 0, 1}, {1, 0, 0, 1}, {x, 0, 0, 1}, {9, 9, 9, 1}});
  }
  const std::uint32_t d[1] = {0}, a[2] = {2, 3};
  auto donors = *e.ctx.selection(d, std::nullopt), acc = *e.ctx.selection(a, std::nullopt);
  // The cell and its inverse are passed empty.
  auto hb = e.ctx.hbond_counts(coords, 4, kMany, {}, {}, 9.0f, donors, acc);
  ASSERT_TRUE(hb) << hb.error().to_string();  // before: frames on grid y, a launch error
  ASSERT_EQ(hb->size(), kMany);
  for (std::size_t f = 0; f < kMany; ++f) ASSERT_EQ((*hb)[f], f % 2 == 0 ? 1u : 0u) << f;
  // Group kinetic energies over 65,536 frames, and 65,536 groups in one frame.
  const std::uint32_t offs[2] = {0, 2}, members[2] = {0, 1};
  auto groups = *e.ctx.groups(offs, members, 2);
  const float m[4] = {2.0f, 1.0f, 1.0f, 1.0f};
  auto masses = *e.ctx.upload_f32(m);
  auto ke = e.ctx.group_ke(coords, 4, kMany, groups, masses, 1.0f);
  ASSERT_TRUE(ke) << ke.error().to_string();
  EXPECT_FLOAT_EQ((*ke)[65535], 0.5f);  // 0.5 · 1 · |(1, 0, 0)|²
  // Offsets 0, 1, …, 65,536 give 65,536 groups of one atom each.
  std::vector<std::uint32_t> each(kMany + 1), atoms(kMany);
  std::iota(each.begin(), each.end(), 0u);
  std::iota(atoms.begin(), atoms.end(), 0u);
  auto singles = *e.ctx.groups(each, atoms, 1);
  const std::vector<float> unit(kMany, 1.0f);
  auto unit_masses = *e.ctx.upload_f32(unit);
  // The first 65,536 positions, taken as one frame of 65,536 atoms. With unit masses each centre
  // is its atom's own position exactly: atom 2 is frame 0's acceptor at x = 2.8, and atom 65,535
  // is the last (9, 9, 9) atom.
  auto com = e.ctx.group_com(std::span<const Float4>(coords).first(kMany), kMany, 1, singles, unit_masses, 1.0f);
  ASSERT_TRUE(com) << com.error().to_string();
  EXPECT_EQ((*com)[65535].x, coords[65535].x);
  EXPECT_EQ((*com)[2].x, 2.8f);
}

TEST(Slabs, AKeptSeriesLargerThanDeviceMemoryGoesUpInSlabs) {
  // 400 frames of 64 atoms at 16 bytes each make 409,600 bytes. The small device below gets a
  // quarter of that, 102,400 bytes.
  const std::size_t frames = 400, atoms = 64;
  const auto coords = chunk(frames, atoms, 9);
  std::vector<std::uint32_t> di, hi, ai;
  // Donors are atoms 0–15, hydrogens 16–31 and acceptors 32–47.
  for (std::uint32_t k = 0; k < 16; ++k) di.push_back(k), hi.push_back(k + 16), ai.push_back(k + 32);
  auto run = [&](Emu& e) {
    auto d = *e.ctx.selection(di, std::nullopt), h = *e.ctx.selection(hi, std::nullopt),
         a = *e.ctx.selection(ai, std::nullopt);
    return e.ctx.hbond_counts_angle(coords, atoms, frames, {}, {}, 9.0f, -0.2f, d, h, a);
  };
  // The small device cannot hold the series at once, so the counts must come from uploads of slabs
  // that fit.
  Emu roomy, small = device(0, coords.size() * sizeof(Float4) / 4);
  auto want = run(roomy);
  auto got = run(small);
  ASSERT_TRUE(want);
  ASSERT_TRUE(got) << got.error().to_string();  // before: the whole series in one allocation, out of memory
  EXPECT_EQ(*got, *want);
  // The peak of the emulator's allocations never passes the small device's capacity.
  EXPECT_LE(small.backend->peak_bytes, coords.size() * sizeof(Float4) / 4);
}

// Donors run in tiles that fit the grid: 2,000 donors (one thread each) on
// a grid of three blocks (768 threads) a launch are tiles of 768, 768 and
// 464 donors, each reading its own donors, hydrogens and cells.
TEST(Slabs, HydrogenBondDonorsRunInTilesThatFitTheGrid) {
  // Donors are atoms 0–1999, their hydrogens 2000–3999, and acceptors 4000–4299.
  const std::size_t frames = 3, atoms = 4300;
  const auto coords = chunk(frames, atoms, 21);
  std::vector<std::uint32_t> di, hi, ai;
  for (std::uint32_t k = 0; k < 2000; ++k) di.push_back(k), hi.push_back(k + 2000);
  for (std::uint32_t k = 4000; k < 4300; ++k) ai.push_back(k);
  auto run = [&](Emu& e, bool angle) {
    auto d = *e.ctx.selection(di, std::nullopt), h = *e.ctx.selection(hi, std::nullopt),
         a = *e.ctx.selection(ai, std::nullopt);
    return angle ? e.ctx.hbond_counts_angle(coords, atoms, frames, {}, {}, 16.0f, -0.2f, d, h, a)
                 : e.ctx.hbond_counts(coords, atoms, frames, {}, {}, 16.0f, d, a);
  };
  for (const bool angle : {false, true}) {
    Emu whole, tiled = device(3);
    auto want = run(whole, angle);
    auto got = run(tiled, angle);
    ASSERT_TRUE(want && got) << (got ? "" : got.error().to_string());
    EXPECT_EQ(*got, *want);
    // A nonzero total, so the equality above is not just two vectors of zeros.
    EXPECT_GT(std::accumulate(want->begin(), want->end(), 0u), 0u);
    // The three tiles of 768, 768 and 464 donors are the only launches on the tiled device.
    EXPECT_EQ(tiled.backend->launches.size(), 3u);
  }
}

TEST(TopK, ABlockPerFrameRanksNearestFirstWithTiesAndRepeats) {
  Emu e;
  // Target at the origin; probes at distances 3, 1, 2, 1 (a tie: the first
  // listed wins), 5, and atom 1 listed twice (chosen once).
  const Float4 coords[6] = {{0, 0, 0, 1}, {1, 0, 0, 1}, {0, 2, 0, 1}, {0, 0, 3, 1}, {-1, 0, 0, 1}, {5, 0, 0, 1}};
  // Atom 1 is listed twice among the probes but appears once in the result. Atom 4 ties with it at
  // distance 1 and ranks after it because it is listed later.
  const std::uint32_t t[1] = {0}, p[6] = {3, 1, 2, 4, 5, 1};
  auto target = *e.ctx.selection(t, std::nullopt), probes = *e.ctx.selection(p, std::nullopt);
  const Float4 box[1] = {{0, 0, 0, 0}};
  auto k = e.ctx.closest_topk(coords, 6, 1, target, probes, box, 7);
  ASSERT_TRUE(k) << k.error().to_string();
  // With k = 7 and five distinct probes, the last two slots are filled with −1.
  EXPECT_EQ(*k, (std::vector<float>{1, 4, 2, 3, 5, -1, -1}));
  const auto& pick = e.backend->launches.back();
  EXPECT_EQ(pick.name, "closest_topk");
  EXPECT_EQ(pick.block.x, 256u) << "the frame's threads pick together";

  // Against a sorted reference on 3,000 probes: the parallel pick does work
  // in proportion to k × n, not k² × n in one thread.
  const std::size_t n = 3001;
  std::vector<Float4> many(n);
  std::vector<std::uint32_t> idx;
  for (std::size_t i = 0; i < n; ++i) {
    // Because 7919 and 3001 share no factor, i ↦ (i·7919) mod 3001 permutes 0…3000. Every atom
    // therefore gets its own distance between 1.0 and 31.0, and the ranking has no ties.
    const float r = 1.0f + static_cast<float>((i * 7919) % n) * 0.01f;  // distinct distances
    many[i] = Float4{r, 0, 0, 1};
    if (i > 0) idx.push_back(static_cast<std::uint32_t>(i));
  }
  // Atom 0 is moved to the origin to serve as the target, leaving atoms 1–3000 as the probes.
  many[0] = Float4{0, 0, 0, 1};
  auto all = *e.ctx.selection(idx, std::nullopt);
  auto top = e.ctx.closest_topk(many, n, 1, target, all, box, 40);
  ASSERT_TRUE(top);
  std::vector<std::uint32_t> order = idx;
  // All probes lie on the positive x axis, so sorting by x sorts by distance to the target.
  std::sort(order.begin(), order.end(), [&](auto x, auto y) { return many[x].x < many[y].x; });
  for (std::size_t r = 0; r < 40; ++r) EXPECT_EQ((*top)[r], static_cast<float>(order[r])) << r;
}

TEST(KernelBounds, InputsThatReachedUndefinedConversionsOrWroteOutsideArrays) {
  Emu e;
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  // Water count: positions not a number, infinite or far out count nowhere.
  const Float4 waters[5] = {{nan, 1, 1, 1}, {inf, 1, 1, 1}, {1e30f, 1, 1, 1}, {1, -inf, 1, 1}, {1.5f, 1.5f, 1.5f, 1}};
  auto on_device = *e.ctx.upload_coords(waters);
  const std::uint32_t w[5] = {0, 1, 2, 3, 4};
  auto sel = *e.ctx.selection(w, std::nullopt);
  auto counts = *e.ctx.alloc_counts_u32(27);
  // Both calls add into the same counters. The first, with 1e-30 as the first component of its
  // second vector, must add nothing, since the total after both calls is one.
  ASSERT_TRUE(e.ctx.water_count_frame(on_device, 5, 0, sel, {0, 0, 0}, {1e-30f, 1, 1}, {3, 3, 3}, {3, 3, 3}, 1.0f,
                                      counts));
  ASSERT_TRUE(e.ctx.water_count_frame(on_device, 5, 0, sel, {0, 0, 0}, {1, 1, 1}, {3, 3, 3}, {3, 3, 3}, 1.0f, counts));
  auto got = *e.ctx.read_counts_u32(counts);
  EXPECT_EQ(std::accumulate(got.begin(), got.end(), 0u), 1u);
  // At (1.5, 1.5, 1.5) with unit steps from the origin, the water falls in cell (1, 1, 1). With x
  // fastest on a 3×3×3 grid that is index 1 + 3·(1 + 3·1) = 13.
  EXPECT_EQ(got[1 + 3 * (1 + 3 * 1)], 1u);

  // Ring-pucker histograms: a centre not a number, and distances from the
  // caller that are negative or not a number, land in no bin.
  const Float4 centre[1] = {{nan, 0, 0, 0}};
  auto h = e.ctx.multipucker_histogram(waters, 5, 1, sel, centre, 4, 2.0f, false);
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, std::vector<float>(4, 0.0f));
  // Four bins over 2.0 are 0.5 wide, so only 0.7 lands anywhere, in bin 1. The negative and NaN
  // distances land in no bin.
  const float dist[4] = {-0.5f, nan, 0.7f, -1e30f};
  auto hd = e.ctx.multipucker_histogram_from_distances(dist, 4, 1, 4, 2.0f, false);
  ASSERT_TRUE(hd) << hd.error().to_string();  // before: a write before the histogram's start
  EXPECT_EQ(*hd, (std::vector<float>{0, 1, 0, 0}));

  // Solvation-grid placement of an oxygen that is not a number; cell indices
  // beyond the grid (from anywhere but the placement kernel) are not counted.
  const std::uint32_t ox[2] = {0, 4}, hy[2] = {4, 4}, valid[2] = {0, 0};
  auto d_ox = *e.ctx.upload_u32(ox), d_h = *e.ctx.upload_u32(hy), d_v = *e.ctx.upload_u32(valid);
  auto placed = e.ctx.gist_counts_orient_frame_device(on_device, 5, 0, d_ox, 1.0f, 1.0f, d_h, d_h, d_v, 2, {0, 0, 0},
                                                      {0, 0, 0}, {3, 3, 3}, 4);
  ASSERT_TRUE(placed) << placed.error().to_string();
  EXPECT_EQ(*e.ctx.download_u32(placed->first, 2), (std::vector<std::uint32_t>{0xFFFFFFFFu, 13u}));
  // Cell 13 lies inside the 27-cell grid; 27 and 1,000,000 lie past it. Only the first pair, cell
  // 13 with bin 1, may be counted, at orient index 13·4 + 1.
  const std::uint32_t cells[3] = {13, 27, 1000000}, bins[3] = {1, 0, 2};
  auto d_cells = *e.ctx.upload_u32(cells), d_bins = *e.ctx.upload_u32(bins);
  auto grid = *e.ctx.alloc_counts_u32(27);
  auto orient = *e.ctx.alloc_counts_u32(27 * 4);
  ASSERT_TRUE(e.ctx.gist_accumulate_hist(d_cells, d_bins, 3, 4, grid, orient));  // before: writes past both arrays
  const auto g = *e.ctx.read_counts_u32(grid);
  const auto o = *e.ctx.read_counts_u32(orient);
  EXPECT_EQ(std::accumulate(g.begin(), g.end(), 0u), 1u);
  EXPECT_EQ(std::accumulate(o.begin(), o.end(), 0u), 1u);
  EXPECT_EQ(o[13 * 4 + 1], 1u);

  // Chain offsets that fall back would make a chain run past the index
  // buffer even though the last offset is within it.
  const std::uint32_t offsets[4] = {0, 5, 2, 3}, members[3] = {0, 1, 2};
  EXPECT_EQ(e.ctx.polymer_data(offsets, members, std::nullopt, std::nullopt).error().to_string(),
            "mismatch: polymer chain offsets must not decrease");
  // None of the kernels above recorded a fault in the emulator.
  EXPECT_TRUE(e.backend->faults.empty());
}

TEST(HostCopies, ReadsAndUploadsWaitForTheirData) {
  // Every copy is synchronous: an operation's host temporaries can go as
  // soon as it returns, and a read returns with the data.
  auto fake = std::make_shared<zodi_gpu::testing::RecordingBackend>();
  // A recording backend stands in for the driver and keeps the name of every call made through it.
  auto ctx = GpuContext::create_with_backend(fake, 0);
  const Float4 coords[4] = {{0, 0, 0, 1}, {1, 0, 0, 1}, {0, 1, 0, 1}, {1, 1, 0, 1}};
  const std::uint32_t idx[2] = {0, 3};
  auto sel = *ctx->selection(idx, std::nullopt);
  auto counts = *ctx->alloc_counts(4);
  const float box[3] = {5, 5, 5};
  ASSERT_TRUE(ctx->rdf_accum(coords, 4, 1, 3.0f, sel, sel, 4, true, std::span<const float>(box), true, counts));
  ASSERT_TRUE(ctx->read_counts(counts));
  EXPECT_GT(fake->count("cuMemcpyHtoD_v2"), 0u);
  // Exactly one device-to-host copy: the read of the counts. The RDF itself copies nothing back.
  EXPECT_EQ(fake->count("cuMemcpyDtoH_v2"), 1u);
  // No asynchronous copy appears anywhere in the recorded calls.
  for (const auto& c : fake->calls) EXPECT_EQ(c.find("Async_v2"), std::string::npos) << c;
}
