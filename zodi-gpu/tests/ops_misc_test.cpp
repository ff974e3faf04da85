// The remaining operations on the host emulator, on the small cases whose
// answers are known exactly (the edge cases of their descriptions) and on
// brute-force references.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <numbers>
#include <vector>

#include "zodi-gpu/src/cuda/buffers.hpp"
#include "zodi-gpu/src/cuda/context.hpp"
#include "zodi-gpu/src/cuda/frame.hpp"
#include "zodi-gpu/src/cuda/kernel_table.hpp"
#include "zodi-gpu/tests/support/emulated_gpu.hpp"
#include "zodi-gpu/tests/support/emulator_backend.hpp"
#include "zodi-gpu/tests/support/fake_backend.hpp"

using namespace zodi_gpu::cuda;
using zodi_gpu::testing::EmulatorBackend;

namespace {

using Emu = zodi_gpu::testing::EmulatedGpu;

Float4 P(float x, float y, float z) { return Float4{x, y, z, 1.0f}; }
const Float4 kNoBox{0, 0, 0, 0};

}  // namespace

TEST(GpuPolymer, ChainMeasuresAndHistograms) {
  Emu e;
  // Chain 0: three atoms spaced 1.5 on x; chain 1: two atoms 2 apart; chain 2: empty.
  const Float4 coords[5] = {P(0, 0, 0), P(1.5f, 0, 0), P(3, 0, 0), P(0, 1, 0), P(0, 3, 0)};
  const std::uint32_t offs[4] = {0, 3, 5, 5};
  const std::uint32_t idx[5] = {0, 1, 2, 3, 4};
  const std::uint32_t bonds[6] = {0, 1, 1, 2, 3, 4};
  const std::uint32_t angles[3] = {0, 1, 2};
  auto poly = e.ctx.polymer_data(offs, idx, std::span<const std::uint32_t>(bonds), std::span<const std::uint32_t>(angles));
  ASSERT_TRUE(poly);
  EXPECT_EQ(*e.ctx.polymer_end_to_end(coords, 5, 1, *poly), (std::vector<float>{3.0f, 2.0f, 0.0f}));
  EXPECT_EQ(*e.ctx.polymer_contour_length(coords, 5, 1, *poly), (std::vector<float>{3.0f, 2.0f, 0.0f}));
  auto rg = *e.ctx.polymer_chain_rg(coords, 5, 1, *poly);
  EXPECT_NEAR(rg[0], std::sqrt(1.5), 1e-6);
  EXPECT_FLOAT_EQ(rg[1], 1.0f);  // two atoms at distance d: d / 2
  EXPECT_EQ(rg[2], 0.0f);

  auto counts = e.ctx.alloc_counts(4);
  // r_max 2 with 4 bins: lengths 1.5, 1.5 land in bin 3; the bond of length 2 is not counted.
  ASSERT_TRUE(e.ctx.polymer_bond_hist(coords, 5, 1, 2.0f, *poly, 4, *counts));
  EXPECT_EQ(*e.ctx.read_counts(*counts), (std::vector<std::uint64_t>{0, 0, 0, 2}));
  ASSERT_TRUE(e.ctx.reset_counts(*counts));
  // A straight angle of 180 degrees is not counted with max_angle 180.
  ASSERT_TRUE(e.ctx.polymer_angle_hist(coords, 5, 1, 180.0f, *poly, 4, true, *counts));
  EXPECT_EQ(*e.ctx.read_counts(*counts), std::vector<std::uint64_t>(4, 0));
  ASSERT_TRUE(e.ctx.polymer_angle_hist(coords, 5, 1, 181.0f, *poly, 4, true, *counts));
  EXPECT_EQ(*e.ctx.read_counts(*counts), (std::vector<std::uint64_t>{0, 0, 0, 1}));
  auto bare = e.ctx.polymer_data(offs, idx, std::nullopt, std::nullopt);
  EXPECT_TRUE(e.ctx.polymer_bond_hist(coords, 5, 1, 2.0f, *bare, 4, *counts));  // no bonds: nothing to do
  GpuPolymer lying = std::move(*bare);
  lying.n_bonds = 1;
  EXPECT_EQ(e.ctx.polymer_bond_hist(coords, 5, 1, 2.0f, lying, 4, *counts).error().to_string(),
            "mismatch: missing bond pairs on GPU");
}

TEST(GpuRdf, CountsPairsIncludingSameSelection) {
  Emu e;
  const Float4 coords[2] = {P(0, 0, 0), P(0.9f, 0, 0)};
  const std::uint32_t both[2] = {0, 1};
  auto sel = e.ctx.selection(both, std::nullopt);
  auto counts = e.ctx.alloc_counts(3);
  // same_sel: the pair counted twice, in bin 0.9 / (1.5 / 3) = 1.
  ASSERT_TRUE(e.ctx.rdf_accum(coords, 2, 1, 1.5f, *sel, *sel, 3, false, std::nullopt, true, *counts));
  EXPECT_EQ(*e.ctx.read_counts(*counts), (std::vector<std::uint64_t>{0, 2, 0}));
  // Without same_sel each atom also pairs with itself: two more in bin 0.
  ASSERT_TRUE(e.ctx.rdf_accum(coords, 2, 1, 1.5f, *sel, *sel, 3, false, std::nullopt, false, *counts));
  EXPECT_EQ(*e.ctx.read_counts(*counts), (std::vector<std::uint64_t>{2, 4, 0}));
  // With a box of 1.0 along x the pair is 0.1 apart.
  ASSERT_TRUE(e.ctx.reset_counts(*counts));
  const float box[3] = {1.0f, 1.0f, 1.0f};
  ASSERT_TRUE(e.ctx.rdf_accum(coords, 2, 1, 1.5f, *sel, *sel, 3, true, std::span<const float>(box), true, *counts));
  EXPECT_EQ(*e.ctx.read_counts(*counts), (std::vector<std::uint64_t>{2, 0, 0}));
  EXPECT_EQ(e.ctx.rdf_accum(coords, 2, 1, 1.5f, *sel, *sel, 3, true, std::nullopt, true, *counts).error().to_string(),
            "mismatch: missing box lengths");
  EXPECT_TRUE(e.ctx.rdf_accum(coords, 2, 1, 1.5f, *sel, *sel, 0, true, std::nullopt, true, *counts));
}

TEST(GpuSurfaces, SasaBoundingBoxVolumesMaxDistance) {
  Emu e;
  // Two far-apart atoms: every sample point is exposed, the area is the sum of both spheres.
  const Float4 coords[2] = {P(0, 0, 0), P(10, 0, 0)};
  const std::uint32_t both[2] = {0, 1};
  auto sel = e.ctx.selection(both, std::nullopt);
  const float radii[2] = {1.0f, 2.0f};
  const Float4 dirs[6] = {{1, 0, 0, 0}, {-1, 0, 0, 0}, {0, 1, 0, 0}, {0, -1, 0, 0}, {0, 0, 1, 0}, {0, 0, -1, 0}};
  auto sasa = e.ctx.sasa_approx(coords, 2, 1, *sel, radii, dirs);
  ASSERT_TRUE(sasa);
  EXPECT_NEAR((*sasa)[0], 4.0 * std::numbers::pi * (1.0 + 4.0), 1e-4);
  EXPECT_EQ(e.ctx.sasa_approx(coords, 2, 1, *sel, std::span<const float>(radii, 1), dirs).error().to_string(),
            "mismatch: radii length buffer mismatch");
  EXPECT_EQ(e.ctx.sasa_approx(coords, 2, 1, *sel, radii, {}).error().to_string(),
            "mismatch: sphere_points must be non-empty");
  const Float4 box_pts[2] = {P(1, 2, 3), P(2, 4, 6)};
  EXPECT_FLOAT_EQ((*e.ctx.bbox_area(box_pts, 2, 1, *sel))[0], 2.0f * (1 * 2 + 2 * 3 + 1 * 3));
  const Float4 boxes[2] = {{2, 3, 4, 0}, {0, 5, 5, 0}};
  EXPECT_EQ(*e.ctx.volume_orthorhombic(boxes, 2), (std::vector<float>{24.0f, 0.0f}));
  const Float4 cell[3] = {{2, 0, 0, 0}, {1, 3, 0, 0}, {0, 0, -4, 0}};
  EXPECT_FLOAT_EQ((*e.ctx.volume_cell(cell, 1))[0], 24.0f);
  const Float4 centre[1] = {P(0, 0, 0)};
  EXPECT_FLOAT_EQ((*e.ctx.max_dist_points(coords, 2, 1, *sel, centre))[0], 10.0f);
  EXPECT_EQ(e.ctx.max_dist_points(coords, 2, 1, *sel, {}).error().to_string(), "mismatch: points length buffer mismatch");
}

TEST(GpuTopK, RanksAndMaps) {
  Emu e;
  const Float4 coords[5] = {P(0, 0, 0), P(3, 0, 0), P(1, 0, 0), P(2, 0, 0), P(1, 0, 0)};
  const std::uint32_t a[1] = {0};
  const std::uint32_t b[4] = {1, 2, 3, 4};
  auto sa = e.ctx.selection(a, std::nullopt), sb = e.ctx.selection(b, std::nullopt);
  const Float4 box[1] = {kNoBox};
  // Atoms 2 and 4 tie at distance 1: the one earlier in B ranks first; then 3, 1; then none.
  EXPECT_EQ(*e.ctx.closest_topk(coords, 5, 1, *sa, *sb, box, 5), (std::vector<float>{2, 4, 3, 1, -1}));
  EXPECT_EQ(*e.ctx.atom_map_pairs(coords, 5, 1, *sa, *sb, box), std::vector<float>{2});
  EXPECT_EQ(*e.ctx.closest_topk(coords, 5, 1, *e.ctx.selection({}, std::nullopt), *sb, box, 2),
            (std::vector<float>{-1, -1}));
}

TEST(GpuRotation, RotateDihedralChiralityPuckerTorsions) {
  Emu e;
  const Float4 coords[2] = {P(1, 0, 0), P(1, 0, 0)};
  const std::uint32_t mask_v[2] = {1, 0};
  auto mask = e.ctx.upload_u32(mask_v);
  const Float4 pivot[1] = {P(0, 0, 0)}, axis[1] = {{0, 0, 2, 0}};
  const float angle[1] = {static_cast<float>(std::numbers::pi / 2)};
  auto rot = e.ctx.rotate_dihedral(coords, 2, 1, *mask, pivot, axis, angle);
  ASSERT_TRUE(rot);
  EXPECT_NEAR((*rot)[0], 0.0f, 1e-6);
  EXPECT_NEAR((*rot)[1], 1.0f, 1e-6);  // right-handed about +z
  EXPECT_EQ((*rot)[3], 1.0f);          // unmasked atom unchanged
  EXPECT_EQ(e.ctx.rotate_dihedral(coords, 2, 1, *mask, pivot, axis, {}).error().to_string(),
            "mismatch: rotate_dihedral input length mismatch");

  const Float4 tet[4] = {P(0, 0, 0), P(1, 0, 0), P(0, 1, 0), P(0, 0, 1)};
  EXPECT_FLOAT_EQ((*e.ctx.chirality_volume(tet, 1, 1))[0], 1.0f);

  // Ring pucker: distances 1, 2, 3 from the centre; 3 bins over [0, 3].
  const Float4 ring[3] = {P(1, 0, 0), P(0, 2, 0), P(0, 0, 3)};
  const std::uint32_t ridx[3] = {0, 1, 2};
  auto rsel = e.ctx.selection(ridx, std::nullopt);
  const Float4 centre[1] = {P(0, 0, 0)};
  auto dist = e.ctx.multipucker_distances(ring, 3, 1, *rsel, centre);
  ASSERT_TRUE(dist);
  EXPECT_EQ(dist->first, (std::vector<float>{1, 2, 3}));
  EXPECT_EQ(dist->second, std::vector<float>{3});
  EXPECT_EQ(*e.ctx.multipucker_histogram(ring, 3, 1, *rsel, centre, 3, 3.0f, false), (std::vector<float>{0, 1, 2}));
  auto norm = *e.ctx.multipucker_histogram_from_distances(dist->first, 3, 1, 3, 3.0f, true);
  EXPECT_NEAR(norm[2], 2.0f / 3.0f, 1e-6);
  auto bad = e.ctx.multipucker_histogram(ring, 3, 1, *rsel, centre, 3, 0.0f, false);
  EXPECT_EQ(bad.error().to_string(), "parse error: multipucker histogram range_max must be > 0");

  // Torsions of 180 (class 0), 0 (class 1), 90 (class 2), -90 (class 3).
  const Float4 tors[7] = {P(1, 0, 0), P(0, 0, 0), P(0, 1, 0), P(-1, 1, 0), P(1, 1, 0), P(0, 1, 1), P(0, 1, -1)};
  const std::uint32_t tidx[16] = {0, 1, 2, 3, 0, 1, 2, 4, 0, 1, 2, 5, 0, 1, 2, 6};
  auto t = e.ctx.upload_u32(tidx);
  EXPECT_EQ(*e.ctx.torsion_diffusion_counts(tors, 7, 1, *t, 4), (std::vector<std::uint32_t>{1, 1, 1, 1}));
}

TEST(GpuWaterGrids, CountsPlacementHistogramsEnergies) {
  Emu e;
  // Two single-atom waters with charges +1 and -1 at distance 1.
  const Float4 coords[2] = {P(0.5f, 0.5f, 0.5f), P(1.5f, 0.5f, 0.5f)};
  auto chunk = e.ctx.upload_coords(coords);
  const std::uint32_t both[2] = {0, 1};
  auto sel = e.ctx.selection(both, std::nullopt);
  auto grid = e.ctx.alloc_counts_u32(8);
  ASSERT_TRUE(e.ctx.water_count_frame(*chunk, 2, 0, *sel, {0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {2, 2, 2}, 1.0f, *grid));
  EXPECT_EQ(*e.ctx.read_counts_u32(*grid), (std::vector<std::uint32_t>{1, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_FALSE(e.ctx.water_count_frame(*chunk, 2, 1, *sel, {0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {2, 2, 2}, 1.0f, *grid));

  const std::uint32_t offs_v[3] = {0, 1, 2};
  auto offs = e.ctx.upload_u32(offs_v);
  auto atoms = e.ctx.upload_u32(both);
  auto none = e.ctx.upload_u32({});
  const float q[2] = {1.0f, -1.0f}, zero[2] = {0.0f, 0.0f};
  auto charges = e.ctx.upload_f32(q), sig = e.ctx.upload_f32(zero), eps = e.ctx.upload_f32(zero);
  auto nof = e.ctx.upload_f32({});
  const std::array<float, 9> I{1, 0, 0, 0, 1, 0, 0, 0, 1};
  // The filing storage is kept from call to call, as a plan keeps it from
  // frame to frame.
  GistFiling kept;
  const GistHostFrame host{coords, offs_v, both, {}, std::nullopt, &kept};
  // The energies land at the given place in a longer buffer: (e_sw, e_ww)
  // of the second of two frames, behind the first frame's four values.
  const float mark[8] = {9, 9, 9, 9, 9, 9, 9, 9};
  auto out = e.ctx.upload_f32(mark);
  auto en = e.ctx.gist_direct_energy_frame(*chunk, 2, 0, *offs, *atoms, 2, *none, 0, host, *charges, *sig, *eps,
                                           *none, *none, *nof, *nof, *nof, 0, 0, {0, 0, 0}, I, I, 5.0f, 1.0f, *out, 4);
  ASSERT_TRUE(en) << en.error().to_string();
  const auto got = *e.ctx.download_f32(*out, 8);
  EXPECT_EQ(std::vector<float>(got.begin(), got.begin() + 6), (std::vector<float>{9, 9, 9, 9, 0, 0}));
  EXPECT_FLOAT_EQ(got[6], 0.5f * 138.935456f * -1.0f);
  EXPECT_FLOAT_EQ(got[7], got[6]);
  // Only the listed water (the second) gets energies, the other 0; a water
  // beyond the list is refused.
  const std::uint32_t second[1] = {1}, beyond[1] = {2};
  auto marked = e.ctx.upload_f32(mark);
  ASSERT_TRUE(e.ctx.gist_direct_energy_frame(*chunk, 2, 0, *offs, *atoms, 2, *none, 0,
                                             GistHostFrame{coords, offs_v, both, {}, second, &kept}, *charges, *sig,
                                             *eps, *none, *none, *nof, *nof, *nof, 0, 0, {0, 0, 0}, I, I, 5.0f, 1.0f,
                                             *marked, 4));
  const auto one = *e.ctx.download_f32(*marked, 8);
  EXPECT_EQ(std::vector<float>(one.begin(), one.begin() + 7), (std::vector<float>{9, 9, 9, 9, 0, 0, 0}));
  EXPECT_EQ(one[7], got[7]);
  EXPECT_FALSE(e.ctx.gist_direct_energy_frame(*chunk, 2, 0, *offs, *atoms, 2, *none, 0,
                                              GistHostFrame{coords, offs_v, both, {}, beyond}, *charges, *sig, *eps,
                                              *none, *none, *nof, *nof, *nof, 0, 0, {0, 0, 0}, I, I, 5.0f, 1.0f, *out,
                                              4));
  for (const std::size_t first : {std::size_t{5}, std::size_t{9}})  // too short behind `first`
    EXPECT_FALSE(e.ctx.gist_direct_energy_frame(*chunk, 2, 0, *offs, *atoms, 2, *none, 0, host, *charges, *sig, *eps,
                                                *none, *none, *nof, *nof, *nof, 0, 0, {0, 0, 0}, I, I, 5.0f, 1.0f,
                                                *out, first));
  EXPECT_EQ(e.ctx.gist_direct_energy_frame(*chunk, 2, std::size_t{1} << 31, *offs, *atoms, 2, *none, 0, host,
                                           *charges, *sig, *eps, *none, *none, *nof, *nof, *nof, 0, 0, {0, 0, 0}, I, I,
                                           5.0f, 1.0f, *out, 0)
                .error()
                .to_string(),
            "mismatch: frame index exceeds i32 range");

  // Placement on a 2×1×1 grid with two orientation bins, then the histograms.
  const Float4 water[3] = {P(0.5f, 0.5f, 0.5f), P(0.5f, 1.5f, 0.5f), P(0.5f, 1.5f, 0.5f)};
  auto wchunk = e.ctx.upload_coords(water);
  const std::uint32_t o_v[1] = {0}, h1_v[1] = {1}, h2_v[1] = {2}, valid_v[1] = {1};
  auto o = e.ctx.upload_u32(o_v), h1 = e.ctx.upload_u32(h1_v), h2 = e.ctx.upload_u32(h2_v), valid = e.ctx.upload_u32(valid_v);
  auto placed = e.ctx.gist_counts_orient_frame_device(*wchunk, 3, 0, *o, 1.0f, 1.0f, *h1, *h2, *valid, 1,
                                                      {0.5f, -0.5f, 0.5f}, {0, 0, 0}, {2, 1, 1}, 2);
  ASSERT_TRUE(placed) << placed.error().to_string();
  EXPECT_EQ(*e.ctx.download_u32(placed->first, 1), std::vector<std::uint32_t>{0});
  EXPECT_EQ(*e.ctx.download_u32(placed->second, 1), std::vector<std::uint32_t>{1});  // cos = 1: last bin
  auto vox = e.ctx.alloc_counts_u32(2), orient = e.ctx.alloc_counts_u32(4);
  ASSERT_TRUE(e.ctx.gist_accumulate_hist(placed->first, placed->second, 1, 2, *vox, *orient));
  EXPECT_EQ(*e.ctx.read_counts_u32(*vox), (std::vector<std::uint32_t>{1, 0}));
  EXPECT_EQ(*e.ctx.read_counts_u32(*orient), (std::vector<std::uint32_t>{0, 1, 0, 0}));
}

TEST(GpuTransforms, PackedTriplesGatherReplicateImage) {
  Emu e;
  const Float4 coords[2] = {P(1, 2, 3), P(-1, 5, 11)};
  EXPECT_EQ(*e.ctx.scale_coords(coords, 2, 1, 2.0f), (std::vector<float>{2, 4, 6, -2, 10, 22}));
  EXPECT_EQ(*e.ctx.translate_coords(coords, 2, 1, {1, 1, 1}), (std::vector<float>{2, 3, 4, 0, 6, 12}));
  const Float4 shift[1] = {{0, 0, -3, 0}};
  EXPECT_EQ(*e.ctx.shift_coords(coords, 2, 1, shift), (std::vector<float>{1, 2, 0, -1, 5, 8}));
  EXPECT_EQ(e.ctx.shift_coords(coords, 2, 1, {}).error().to_string(), "mismatch: shift buffer length mismatch");
  EXPECT_EQ(*e.ctx.transform_coords(coords, 2, 1, {0, -1, 0, 1, 0, 0, 0, 0, 1}, {0, 0, 1}),
            (std::vector<float>{-2, 1, 4, -5, -1, 12}));
  const std::uint32_t second[1] = {1};
  auto sel = e.ctx.selection(second, std::nullopt);
  EXPECT_EQ(*e.ctx.gather_selection(coords, 2, 1, *sel), (std::vector<float>{-1, 5, 11}));
  const Float4 cell[3] = {{10, 0, 0, 0}, {0, 10, 0, 0}, {0, 0, 10, 0}};
  EXPECT_EQ(*e.ctx.replicate_cell(coords, 2, 1, *sel, cell, 2, 1, 2),
            (std::vector<float>{-1, 5, 11, -1, 5, 21, 9, 5, 11, 9, 5, 21}));
  EXPECT_EQ(e.ctx.replicate_cell(coords, 2, 1, *sel, {}, 1, 1, 1).error().to_string(),
            "mismatch: cell vector buffer mismatch");
  const Float4 inv[3] = {{0.1f, 0, 0, 0}, {0, 0.1f, 0, 0}, {0, 0, 0.1f, 0}};
  const std::uint32_t mask_v[2] = {1, 1};
  auto mask = e.ctx.upload_u32(mask_v);
  auto img = *e.ctx.image_coords(coords, 2, 1, cell, inv, *mask);
  EXPECT_NEAR(img[3], 9.0f, 1e-5);
  EXPECT_NEAR(img[5], 1.0f, 1e-5);
}

TEST(GpuCounts, NativeContactsAndHydrogenBonds) {
  Emu e;
  const Float4 coords[4] = {P(0, 0, 0), P(1, 0, 0), P(9, 0, 0), P(0, 0, 1.2f)};
  const std::uint32_t pair_v[4] = {0, 1, 0, 2};
  auto pairs = e.ctx.pairs(pair_v);
  const Float4 box10[1] = {{10, 0, 0, 0}}, nobox[1] = {kNoBox};
  EXPECT_EQ(*e.ctx.native_contacts_counts(coords, 4, 1, 1.0f, *pairs, box10), std::vector<std::uint32_t>{2});
  EXPECT_EQ(*e.ctx.native_contacts_counts(coords, 4, 1, 1.0f, *pairs, nobox), std::vector<std::uint32_t>{1});
  const std::uint32_t d_v[1] = {0}, h_v[1] = {3}, a_v[2] = {1, 2};
  auto donors = e.ctx.selection(d_v, std::nullopt), hyd = e.ctx.selection(h_v, std::nullopt);
  auto acc = e.ctx.selection(a_v, std::nullopt);
  EXPECT_EQ(*e.ctx.hbond_counts(coords, 4, 1, {}, {}, 1.0f, *donors, *acc), std::vector<std::uint32_t>{1});
  // In a 10 A cell acceptor 2 lies 1 A from the donor across the x face; the
  // same cell given as a general (triclinic) one images it alike.
  const Float4 ortho[3] = {{10, 0, 0, 1}, {0, 10, 0, 0}, {0, 0, 10, 0}};
  const Float4 general[3] = {{10, 0, 0, 2}, {0, 10, 0, 0}, {0, 0, 10, 0}};
  const Float4 inv10[3] = {{0.1f, 0, 0, 0}, {0, 0.1f, 0, 0}, {0, 0, 0.1f, 0}};
  EXPECT_EQ(*e.ctx.hbond_counts(coords, 4, 1, ortho, inv10, 1.0f, *donors, *acc), std::vector<std::uint32_t>{2});
  EXPECT_EQ(*e.ctx.hbond_counts(coords, 4, 1, general, inv10, 1.0f, *donors, *acc), std::vector<std::uint32_t>{2});
  // The donor-hydrogen-acceptor angle of acceptor 1 is 39.8 degrees: at
  // least 25.8 (cosine limit 0.9), not at least 90 (cosine limit 0).
  EXPECT_EQ(*e.ctx.hbond_counts_angle(coords, 4, 1, {}, {}, 1.0f, 0.9f, *donors, *hyd, *acc),
            std::vector<std::uint32_t>{1});
  EXPECT_EQ(*e.ctx.hbond_counts_angle(coords, 4, 1, {}, {}, 1.0f, 0.0f, *donors, *hyd, *acc),
            std::vector<std::uint32_t>{0});
  const Float4 short_cell[2] = {{10, 0, 0, 1}, {0, 10, 0, 0}};
  EXPECT_FALSE(e.ctx.hbond_counts(coords, 4, 1, short_cell, inv10, 1.0f, *donors, *acc).ok());
}

TEST(GpuSeries, LagBinningAndCorrelations) {
  Emu e;
  // Frames at times 0..3, two groups of one type; the pair counts per bin are 0, 3, 2, 1.
  const float times[4] = {0, 1, 2, 3};
  std::vector<float> com;
  for (int f = 0; f < 4; ++f) com.insert(com.end(), {float(f), 0, 0, float(2 * f), 0, 0});
  const std::uint32_t ids[2] = {0, 0}, type_counts[1] = {2};
  auto msd = e.ctx.msd_time_lag(com, times, 1e-5f, 1e-4f, ids, type_counts, 2, 1, 3, std::nullopt, std::nullopt,
                                std::nullopt);
  ASSERT_TRUE(msd) << msd.error().to_string();
  EXPECT_EQ(msd->n_diff, (std::vector<std::uint32_t>{0, 3, 2, 1}));
  // Bin 1, component x, type column: 3 pairs × (1 + 4) / 2.
  EXPECT_NEAR(msd->sums[1 * 4 * 2 + 0 * 2 + 0], 7.5f, 1e-5);
  EXPECT_EQ(e.ctx.msd_time_lag(com, times, 1e-5f, 1e-4f, ids, type_counts, 2, 1, 3, std::nullopt,
                               std::array<std::size_t, 2>{1, 0}, std::nullopt)
                .error()
                .to_string(),
            "mismatch: decimation stride must be at least 1");

  std::vector<float> unit;
  for (int f = 0; f < 4; ++f) unit.insert(unit.end(), {1, 0, 0, 0, 1, 0});
  auto rot = e.ctx.rotacf_time_lag(unit, times, 1e-5f, 1e-4f, ids, type_counts, 2, 1, 3, std::nullopt, std::nullopt);
  ASSERT_TRUE(rot);
  EXPECT_NEAR(rot->corr[1 * 2 + 1], 3.0f, 1e-6);  // all-groups column, bin 1

  const float a[12] = {1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0};
  auto x = e.ctx.xcorr_time_lag(a, a, 4, 2);
  ASSERT_TRUE(x);
  EXPECT_EQ(x->n_diff, (std::vector<std::uint32_t>{0, 3, 2}));
  EXPECT_EQ(x->sums, (std::vector<float>{0, 3, 2}));
  EXPECT_EQ(e.ctx.xcorr_time_lag(std::span<const float>(a, 11), a, 4, 2).error().to_string(),
            "mismatch: xcorr input length mismatch");
  auto tc = e.ctx.timecorr_series_lag(unit, unit, 4, 2, 1);
  ASSERT_TRUE(tc);
  EXPECT_EQ(tc->n_diff, (std::vector<std::uint32_t>{0, 3}));
  EXPECT_EQ(tc->sums[1], 6.0f);

  const float q[2] = {1.0f, -1.0f}, tq[1] = {1.0f};
  auto cond = e.ctx.conductivity_time_lag(com, times, 1e-5f, 1e-4f, q, ids, tq, 2, 1, 1, true, std::nullopt,
                                          std::nullopt);
  ASSERT_TRUE(cond) << cond.error().to_string();
  EXPECT_EQ(cond->cols, 2u);
  // Each lag-1 pair: s = (-1)·1 + (-2)·(-1) = 1 along x -> |s|² = 1, three pairs.
  EXPECT_NEAR(cond->sums[1 * 2 + 1], 3.0f, 1e-6);
  EXPECT_EQ(cond->n_diff[1], 3u);
}

TEST(GpuSeries, IonPairPersistence) {
  Emu e;
  // Two frames, one cation (group 0) and one anion (group 1) 1 apart.
  std::vector<float> com = {0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0};
  const float box[6] = {0, 0, 0, 0, 0, 0};
  const std::uint32_t cat[1] = {0}, ani[1] = {1};
  auto r = e.ctx.ion_pair_correlations(com, box, 2.0f, 2.0f, cat, ani, 2, 2, 3);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->cat_pair, (std::vector<std::uint64_t>{2, 1}));  // bin 0 holds n_frames × ions
  EXPECT_EQ(r->ani_cluster, (std::vector<std::uint64_t>{2, 1}));
  const std::uint32_t bad[1] = {5};
  EXPECT_EQ(e.ctx.ion_pair_correlations(com, box, 2.0f, 2.0f, bad, ani, 2, 2, 3).error().to_string(),
            "mismatch: ion index out of range");
}

// A series larger than the device's memory runs in windows of frames and
// counts what one window counts: 1,000 frames of four cations and four
// anions hopping between partners in a 12 A box, on 64 KB.
TEST(GpuSeries, IonPairPersistenceOverWindows) {
  const std::size_t n_frames = 1000, n_groups = 8;
  std::vector<float> com(3 * n_groups * n_frames), box(3 * n_frames, 12.0f);
  zodi_gpu::testing::UnitDraw draw{17u};
  std::vector<float> site(3 * n_groups);
  for (float& v : site) v = 12.0f * (draw.next() + 0.5f);
  for (std::size_t f = 0; f < n_frames; ++f) {
    if (f % 37 == 0)  // an ion hops
      for (int k = 0; k < 3; ++k) site[3 * ((f / 37) % n_groups) + k] = 12.0f * (draw.next() + 0.5f);
    for (std::size_t g = 0; g < n_groups; ++g)
      for (int k = 0; k < 3; ++k) com[(f * n_groups + g) * 3 + k] = site[3 * g + k] + 0.3f * draw.next();
  }
  const std::uint32_t cat[4] = {0, 2, 4, 6}, ani[4] = {1, 3, 5, 7};
  // `work`: inner steps a launch may take (0: the device's own).
  auto run = [&](std::size_t memory, std::uint64_t work) {
    Emu e([&](EmulatorBackend& b) { b.memory_capacity = memory; });
    if (work != 0) e.inner().device().limits.work_per_launch = work;
    auto r = e.ctx.ion_pair_correlations(com, box, 4.0f, 4.5f, cat, ani, n_groups, n_frames, 3);
    EXPECT_TRUE(r) << r.error().to_string();
    EXPECT_LE(e.backend->peak_bytes, memory);
    return r ? *r : IonPairCorrelations{};
  };
  ASSERT_GT(com.size() * sizeof(float), std::size_t{64} << 10);
  const auto whole = run(std::size_t{8} << 30, 0);
  ASSERT_EQ(whole.cat_pair.size(), n_frames);
  EXPECT_EQ(whole.cat_pair[0], 4 * n_frames);
  EXPECT_GT(whole.cat_pair[200], 0u);
  // Windows, and windows whose launches each take one ion and a few origins.
  for (const std::uint64_t work : {std::uint64_t{0}, std::uint64_t{20000}}) {
    SCOPED_TRACE(work);
    const auto windows = run(std::size_t{64} << 10, work);
    EXPECT_EQ(windows.cat_pair, whole.cat_pair);
    EXPECT_EQ(windows.ani_pair, whole.ani_pair);
    EXPECT_EQ(windows.cat_cluster, whole.cat_cluster);
    EXPECT_EQ(windows.ani_cluster, whole.ani_cluster);
  }
}

// The ion-pair tables at the nearest image in every kind of frame: a thin
// sheared cell (least height 7 A) and the 12 A cube written through the
// basis a, 5a + b, 7a + 3b + c, where the cations' cutoff (5.5 A) passes
// half the least height of the rows given, so that their ions go to the
// search kernels; the cube by its edges; and the anions' cutoff (3.2 A)
// below half the thin cell's least height. Eight cations and four anions,
// near each other along two cell vectors and spread along the third, each
// moved by its own lattice vectors: the lag counts against a brute force
// over images of the lattice, and the search kernels launched only where a
// frame may need them.
TEST(GpuSeries, IonPairTablesAtTheNearestImageInEveryCell) {
  using Rows = std::array<double, 9>;
  struct Frame {
    Rows rows;     // as given
    Rows lattice;  // a short basis of the same lattice, for the brute force
    bool edges;    // the cell by its edges alone
  };
  const Rows thin{40, 0, 0, 13, 43, 0, 8, -7, 7}, cube{12, 0, 0, 0, 12, 0, 0, 0, 12};
  const Rows skewed_cube{12, 0, 0, 60, 12, 0, 84, 36, 12};
  constexpr std::size_t n_cat = 8, n_ani = 4, n_groups = n_cat + n_ani, max_cluster = 3;
  constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  std::vector<std::uint32_t> cat(n_cat), ani(n_ani);
  for (std::size_t k = 0; k < n_cat; ++k) cat[k] = static_cast<std::uint32_t>(k);
  for (std::size_t k = 0; k < n_ani; ++k) ani[k] = static_cast<std::uint32_t>(n_cat + k);
  auto inverse = [](const Rows& m) {
    const double det = m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
                       m[2] * (m[3] * m[7] - m[4] * m[6]);
    return Rows{(m[4] * m[8] - m[5] * m[7]) / det, (m[2] * m[7] - m[1] * m[8]) / det,
                (m[1] * m[5] - m[2] * m[4]) / det, (m[5] * m[6] - m[3] * m[8]) / det,
                (m[0] * m[8] - m[2] * m[6]) / det, (m[2] * m[3] - m[0] * m[5]) / det,
                (m[3] * m[7] - m[4] * m[6]) / det, (m[1] * m[6] - m[0] * m[7]) / det,
                (m[0] * m[4] - m[1] * m[3]) / det};
  };
  // The length of d's image reached by rounding its fractional coordinates
  // over the rows h (inverse hi), and, with `search`, the least over the
  // images within 4 vectors of h of that.
  auto image_length = [](const double* d, const Rows& h, const Rows& hi, bool search) {
    double s[3], best = 1e300;
    for (int k = 0; k < 3; ++k) s[k] = std::round(d[0] * hi[k] + d[1] * hi[3 + k] + d[2] * hi[6 + k]);
    const int reach = search ? 4 : 0;
    for (int i = -reach; i <= reach; ++i)
      for (int j = -reach; j <= reach; ++j)
        for (int k = -reach; k <= reach; ++k) {
          double e2 = 0.0;
          for (int x = 0; x < 3; ++x) {
            const double e = d[x] - (s[0] - i) * h[x] - (s[1] - j) * h[3 + x] - (s[2] - k) * h[6 + x];
            e2 += e * e;
          }
          best = std::min(best, e2);
        }
    return std::sqrt(best);
  };
  // Runs the frames; returns the launches of the search kernels.
  auto run = [&](const std::vector<Frame>& frames, float r_cat, float r_ani, std::uint32_t seed,
                 std::size_t* rounded_wrong) -> std::size_t {
    const std::size_t n_frames = frames.size();
    std::vector<float> com(3 * n_groups * n_frames), box(3 * n_frames, 0.0f);
    std::vector<Float4> cells(6 * n_frames, Float4{0, 0, 0, 0});
    zodi_gpu::testing::UnitDraw draw{seed};
    for (std::size_t f = 0; f < n_frames; ++f) {
      const Rows& h = frames[f].rows;
      const Rows hi = inverse(h);
      if (frames[f].edges) {
        for (int k = 0; k < 3; ++k) box[3 * f + k] = float(h[4 * k]);
      } else {
        for (int k = 0; k < 3; ++k) {
          cells[6 * f + k] = Float4{float(h[3 * k]), float(h[3 * k + 1]), float(h[3 * k + 2]), k == 0 ? 2.0f : 0.0f};
          cells[6 * f + 3 + k] = Float4{float(hi[3 * k]), float(hi[3 * k + 1]), float(hi[3 * k + 2]), 0.0f};
        }
      }
      for (std::size_t g = 0; g < n_groups; ++g) {
        const double s[3] = {0.25 * (draw.next() + 0.5) + std::round(4.0 * draw.next()),
                             0.25 * (draw.next() + 0.5) + std::round(4.0 * draw.next()),
                             draw.next() + 0.5 + std::round(4.0 * draw.next())};
        for (int x = 0; x < 3; ++x)
          com[3 * (f * n_groups + g) + x] = float(s[0] * h[x] + s[1] * h[3 + x] + s[2] * h[6 + x]);
      }
    }
    // Each frame's tables by brute force, the cations' then the anions'.
    std::vector<std::uint32_t> pair[2], cluster[2];
    for (int side = 0; side < 2; ++side) {
      const auto& own = side == 0 ? cat : ani;
      const auto& other = side == 0 ? ani : cat;
      const double r = side == 0 ? r_cat : r_ani;
      for (std::size_t f = 0; f < n_frames; ++f) {
        const Rows lattice_inv = inverse(frames[f].lattice), given_inv = inverse(frames[f].rows);
        for (const std::uint32_t i : own) {
          std::vector<std::uint32_t> slots;
          std::uint32_t partner = kNone;
          double best = 1e300;
          std::vector<double> near;
          for (const std::uint32_t j : other) {
            double d[3];
            for (int x = 0; x < 3; ++x)
              d[x] = double(com[3 * (f * n_groups + j) + x]) - double(com[3 * (f * n_groups + i) + x]);
            const double len = image_length(d, frames[f].lattice, lattice_inv, true);
            EXPECT_GT(std::fabs(len - r), 2e-3) << "a distance at the cutoff";
            if (len >= r) continue;
            near.push_back(len);
            if (!frames[f].edges && image_length(d, frames[f].rows, given_inv, false) > len + 1e-3) ++*rounded_wrong;
            if (slots.size() < max_cluster) slots.push_back(j);
            if (len < best) { best = len; partner = j; }
          }
          std::sort(near.begin(), near.end());
          for (std::size_t k = 1; k < near.size(); ++k) EXPECT_GT(near[k] - near[k - 1], 2e-3) << "a tie";
          slots.resize(max_cluster, kNone);
          pair[side].push_back(partner);
          cluster[side].insert(cluster[side].end(), slots.begin(), slots.end());
        }
      }
    }
    Emu e;
    auto got = e.ctx.ion_pair_correlations(com, box, r_cat, r_ani, cat, ani, n_groups, n_frames, max_cluster, cells);
    EXPECT_TRUE(got) << got.error().to_string();
    if (!got) return 0;
    for (int side = 0; side < 2; ++side) {
      SCOPED_TRACE(side == 0 ? "cations" : "anions");
      const std::size_t n_ions = side == 0 ? n_cat : n_ani;
      std::vector<std::uint64_t> ip(n_frames, 0), cp(n_frames, 0);
      for (std::size_t a = 0; a < n_frames; ++a)
        for (std::size_t b = a; b < n_frames; ++b)
          for (std::size_t k = 0; k < n_ions; ++k) {
            ip[b - a] += pair[side][a * n_ions + k] == pair[side][b * n_ions + k];
            cp[b - a] += std::equal(cluster[side].begin() + (a * n_ions + k) * max_cluster,
                                    cluster[side].begin() + (a * n_ions + k + 1) * max_cluster,
                                    cluster[side].begin() + (b * n_ions + k) * max_cluster);
          }
      EXPECT_EQ(side == 0 ? got->cat_pair : got->ani_pair, ip);
      EXPECT_EQ(side == 0 ? got->cat_cluster : got->ani_cluster, cp);
      EXPECT_LT(ip[1], n_ions * (n_frames - 1));  // the partners change
    }
    std::size_t searches = 0;
    for (const auto& l : e.backend->launches)
      searches += l.name == "ion_pair_frame_cat_search" || l.name == "ion_pair_frame_ani_search";
    return searches;
  };
  std::size_t rounded_wrong = 0;
  const Frame thin_frame{thin, thin, false}, skewed_frame{skewed_cube, cube, false}, edges_frame{cube, cube, true};
  // Both kinds searched (the skewed basis's least height is about 1 A).
  EXPECT_GT(run({thin_frame, skewed_frame, edges_frame, thin_frame, skewed_frame}, 5.5f, 3.2f, 5u, &rounded_wrong), 0u);
  EXPECT_GT(rounded_wrong, 0u);  // the rounded image is not the nearest for some pairs within the cutoff
  // No frame needs the search: none runs.
  EXPECT_EQ(run({thin_frame, edges_frame, thin_frame}, 3.2f, 3.2f, 9u, &rounded_wrong), 0u);
}

// The lag counts are 64-bit: a bin already at 2^32 - 1 goes on counting.
// One cation over three frames keeps its partner and its cluster, so lag k
// gains 3 - k pairs in both counts.
TEST(GpuSeries, IonPairLagCountsPassThirtyTwoBits) {
  std::vector<std::uint32_t> pair = {7, 7, 7}, cluster = {7, 0xFFFFFFFFu, 7, 0xFFFFFFFFu, 7, 0xFFFFFFFFu};
  const std::uint64_t start = (std::uint64_t{1} << 32) - 1;
  std::vector<std::uint64_t> ip(3, start), cp(3, start);
  auto addr = [](auto& v) { return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(v.data())); };
  std::uint64_t pa = addr(pair), ca = addr(cluster), ipa = addr(ip), cpa = addr(cp);
  int n_a = 3, n_b = 3, lag0 = 0, n_cat = 1, max_cluster = 2, origin0 = 0, ion0 = 0;
  void* params[] = {&pa, &ca, &pa, &ca, &n_a, &n_b, &lag0, &n_cat, &max_cluster, &origin0, &ion0, &ipa, &cpa};
  zodi_gpu::testing::emulate_launch(
      zodi_gpu::testing::emulated_kernels()[static_cast<std::size_t>(Slot::ion_pair_corr_cat)], Dim3{1, 3, 1},
      Dim3{256, 1, 1}, 0, params);
  const std::vector<std::uint64_t> want = {start + 3, start + 2, start + 1};
  EXPECT_EQ(ip, want);
  EXPECT_EQ(cp, want);
}

// 10^6 frames of 5,000 cations and 5,000 anions: lag 0 alone counts 5e9
// (frame, ion) pairs. The run is not refused; it goes in windows that keep
// every kernel index within 32 bits, into 64-bit lag counts. On the fake
// driver, which runs nothing: every cation is group 0 and every anion group
// 1, so the host holds two centres a frame.
TEST(GpuSeries, IonPairMillionFramesOfTenThousandIons) {
  auto fake = std::make_shared<zodi_gpu::testing::RecordingBackend>();
  fake->free_bytes = std::size_t{64} << 30;
  auto ctx = GpuContext::create_with_backend(fake, 0);
  ASSERT_TRUE(ctx) << ctx.error().to_string();
  // Each window pair and kind in one launch, so that the fake keeps few records.
  ctx->inner()->device().limits.work_per_launch = std::uint64_t{1} << 62;
  const std::size_t frames = 1000000, ions = 5000;
  const std::vector<float> com(frames * 2 * 3, 0.0f), box(3 * frames, 0.0f);
  const std::vector<std::uint32_t> cat(ions, 0), ani(ions, 1);
  fake->launches.clear();
  auto r = ctx->ion_pair_correlations(com, box, 4.0f, 4.0f, cat, ani, 2, frames, 10);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->cat_pair.size(), frames);
  EXPECT_EQ(r->ani_cluster.size(), frames);
  // Four zeroed counts of 8 bytes a lag, read back whole.
  EXPECT_EQ(std::count(fake->calls.begin(), fake->calls.end(), "cuMemcpyDtoH_v2(8000000)"), 4);
  // Later frames of a window pair reach at most the last lag.
  std::size_t corr = 0;
  for (const auto& l : fake->launches)
    if (l.name == "ion_pair_corr_cat" || l.name == "ion_pair_corr_ani") {
      ++corr;
      ASSERT_EQ(l.ints.size(), 7u);  // n_a, n_b, lag0, n_ions, max_cluster, origin0, ion0
      EXPECT_EQ(l.ints[3], 5000);
      EXPECT_LE(std::uint64_t(l.ints[2]) + std::uint64_t(l.ints[1]), frames);
      EXPECT_LE(std::uint64_t(l.ints[1]) * 5000 * 11, frame::kI32Limit);
    }
  EXPECT_GT(corr, 2u);
}

// Windows at users' sizes: 1e5 frames of 2,000 cations and 2,000 anions, or
// 5e5 frames of 500 and 500, at 10 cluster slots, hold 4.4e9 and 5.5e9
// table entries in all, beyond 32-bit indices, but each window's tables fit
// them and half of the device's free memory (two windows at a time), so
// none of these is refused. Only a frame whose own tables pass the indices
// is: no window holds it.
TEST(GpuSeries, IonPairWindowsFitWhereTheWholeSeriesDoesNot) {
  struct Case {
    std::size_t frames, cat, ani, free_bytes;
  };
  const std::size_t gib = std::size_t{1} << 30;
  const Case cases[] = {{100000, 2000, 2000, gib},
                        {500000, 500, 500, gib},
                        {100000, 2000, 2000, 80 * gib},
                        {500000, 500, 500, std::numeric_limits<std::size_t>::max()}};
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.frames << " frames, " << k.cat << " + " << k.ani << " ions, "
                                    << k.free_bytes << " bytes");
    const std::size_t groups = k.cat + k.ani;
    const std::uint64_t words = std::uint64_t{groups} * 11;  // a partner and 10 slots an ion
    ASSERT_GT(k.frames * words, frame::kI32Limit);
    const std::size_t win = ion_pair_window_frames(k.frames, groups, k.cat, k.ani, 10, k.free_bytes);
    ASSERT_GT(win, 0u);
    EXPECT_LT(win, k.frames);
    EXPECT_LE(win * words, frame::kI32Limit);
    EXPECT_LE(2 * win * (words * 4 + (3 * groups + 3 + 24) * 4), k.free_bytes / 2);
  }
  // One frame: no memory bound.
  EXPECT_EQ(ion_pair_window_frames(1, 4000, 2000, 2000, 10, 0), 1u);
  // Cluster slots whose one frame passes 32-bit indices (200 ions), and one fewer.
  const std::size_t most = frame::kI32Limit / 200 - 1;
  EXPECT_EQ(ion_pair_window_frames(10, 200, 100, 100, most + 1, gib), 0u);
  EXPECT_EQ(ion_pair_window_frames(1, 200, 100, 100, most, gib), 1u);
  EXPECT_EQ(ion_pair_window_frames(10, 12, 6, 6, std::size_t{1} << 40, gib), 0u);
}
