// Device buffers, counters and the first operations (radius of gyration,
// inertia tensor, distance to a point) on the host emulator, against
// double-precision references computed here.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "zodi-gpu/src/cuda/buffers.hpp"
#include "zodi-gpu/src/cuda/context.hpp"
#include "zodi-gpu/src/cuda/frame.hpp"
#include "zodi-gpu/tests/support/emulated_gpu.hpp"
#include "zodi-gpu/tests/support/emulator_backend.hpp"
#include "zodi-gpu/tests/support/fake_backend.hpp"

using namespace zodi_gpu::cuda;
using zodi_core::ZodiErrorKind;
using zodi_gpu::testing::EmulatorBackend;

namespace {

using Emu = zodi_gpu::testing::EmulatedGpu;

// A deterministic chunk: n_frames × n_atoms positions in a 20 Å box.
std::vector<Float4> make_chunk(std::size_t n_frames, std::size_t n_atoms, std::uint32_t seed) {
  // Positions are laid out frame by frame, so atom a of frame f sits at f * n_atoms + a; every
  // reference loop below indexes them that way.
  return zodi_gpu::testing::random_positions(n_frames * n_atoms, seed, 20.0f);
}

// Dividing by max(1, |want|) makes this an absolute error for small references and a relative one
// for large ones: want 0 and got 1e-6 gives 1e-6, while want 300 and got 300.003 gives 1e-5.
double rel_err(double got, double want) { return std::abs(got - want) / std::max(1.0, std::abs(want)); }

}  // namespace

TEST(GpuBuffers, RecordsChecksAndZeroLengthUploads) {
  Emu e;
  const std::uint32_t idx[3] = {4, 1, 7};
  auto sel = e.ctx.selection(idx, std::nullopt);
  ASSERT_TRUE(sel);
  EXPECT_EQ(sel->n_sel, 3u);
  // index_end is one past the largest index (7 + 1 = 8), not the count of indices, so the
  // operations can check it against the number of atoms in a frame.
  EXPECT_EQ(sel->index_end, 8u);
  // Weights default to 1.0 per index.
  std::vector<float> w(3, 0.0f);
  ASSERT_TRUE(device_read<float>(*e.ctx.inner(), sel->weights, std::span<float>(w)));
  EXPECT_EQ(w, std::vector<float>(3, 1.0f));
  // Five values are read back from a three-index selection, and the two past n_sel are expected to
  // come back as zero.
  std::vector<std::uint32_t> back = *e.ctx.download_u32(sel->indices, 5);
  EXPECT_EQ(back, (std::vector<std::uint32_t>{4, 1, 7, 0, 0}));

  const std::uint32_t one[1] = {0};
  // A single offset bounds no group, so the record is refused rather than giving zero groups.
  auto g = e.ctx.groups(one, idx, 3);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().to_string(), "mismatch: group offsets must include at least one group");
  const std::uint32_t offs[2] = {0, 3};
  // Offsets {0, 3} make one group that spans all three indices.
  EXPECT_EQ(e.ctx.groups(offs, idx, 3)->n_groups, 1u);
  EXPECT_EQ(e.ctx.pairs(idx).error().to_string(), "mismatch: pair list length must be even");
  EXPECT_EQ(e.ctx.anchors(std::span<const std::uint32_t>(idx, 2)).error().to_string(),
            "mismatch: anchors length must be a multiple of 3");

  const std::uint32_t chain_offs[2] = {0, 3};
  // The last chain offset, 4, runs past the three recorded indices.
  const std::uint32_t too_far[2] = {0, 4};
  EXPECT_TRUE(e.ctx.polymer_data(chain_offs, idx, std::nullopt, std::nullopt));
  EXPECT_EQ(e.ctx.polymer_data(too_far, idx, std::nullopt, std::nullopt).error().to_string(),
            "mismatch: polymer chain offsets exceed index buffer");
  EXPECT_EQ(e.ctx.polymer_data(one, idx, std::nullopt, std::nullopt).error().to_string(),
            "mismatch: polymer chain offsets must include at least one chain");
  // Taken before the failing records, so the check after them shows that each refusal released
  // whatever it had already uploaded.
  const std::size_t live_before = e.backend->live_allocations();
  // Three bond entries cannot make whole pairs.
  auto odd = e.ctx.polymer_data(chain_offs, idx, std::span<const std::uint32_t>(idx, 3), std::nullopt);
  EXPECT_EQ(odd.error().to_string(), "mismatch: bond_pairs length must be even");
  auto bad_angles = e.ctx.polymer_data(chain_offs, idx, std::nullopt, std::span<const std::uint32_t>(idx, 2));
  EXPECT_EQ(bad_angles.error().to_string(), "mismatch: angle_triplets length must be a multiple of 3");
  EXPECT_EQ(e.backend->live_allocations(), live_before) << "a failed record leaves no device memory";

  // Empty inputs make no zero-byte driver request (the driver refuses them).
  EXPECT_TRUE(e.ctx.selection({}, std::nullopt));
  EXPECT_TRUE(e.ctx.pairs({}));
  // A zero-length counter buffer is accepted, and reading it back gives an empty vector.
  auto counts = e.ctx.alloc_counts(0);
  ASSERT_TRUE(counts);
  EXPECT_TRUE(e.ctx.read_counts(*counts)->empty());
  // The emulator counts every zero-byte request, so zero here covers all the empty inputs above.
  EXPECT_EQ(e.backend->zero_byte_requests, 0u);
}

TEST(GpuBuffers, ConvertCoordsKeepsAllFourValues) {
  const std::array<float, 4> raw[2] = {{1, 2, 3, 1}, {-4, 5.5f, 6, 0.25f}};
  const auto f4 = convert_coords(raw);
  ASSERT_EQ(f4.size(), 2u);
  EXPECT_EQ(f4[1].x, -4.0f);
  // The fourth value is carried through unchanged, not reset to 1.
  EXPECT_EQ(f4[1].w, 0.25f);
  EXPECT_TRUE(convert_coords({}).empty());
}

TEST(GpuCounters, AllocResetRead) {
  Emu e;
  auto c64 = e.ctx.alloc_counts(4);
  ASSERT_TRUE(c64);
  // Fresh counters read back as zero without an explicit reset.
  EXPECT_EQ(*e.ctx.read_counts(*c64), std::vector<std::uint64_t>(4, 0));
  auto c32 = e.ctx.alloc_counts_u32(3);
  ASSERT_TRUE(c32);
  // Fill through a copy, then reset.
  const std::uint32_t ones[3] = {1, 2, 3};
  // Raw bytes are written straight into the device buffer, 3 × 4 = 12 of them, so that the reset
  // below has nonzero values to clear.
  ASSERT_TRUE(detail::copy_to_device(*e.ctx.inner(), c32->device_ptr(), ones, sizeof ones));
  EXPECT_EQ(*e.ctx.read_counts_u32(*c32), (std::vector<std::uint32_t>{1, 2, 3}));
  ASSERT_TRUE(e.ctx.reset_counts_u32(*c32));
  EXPECT_EQ(*e.ctx.read_counts_u32(*c32), std::vector<std::uint32_t>(3, 0));
}

TEST(GpuRg, MatchesDoubleReferenceWeightedAndUnweighted) {
  Emu e;
  const std::size_t n_frames = 3, n_atoms = 300;
  const auto coords = make_chunk(n_frames, n_atoms, 7);
  std::vector<std::uint32_t> idx;
  std::vector<float> masses;
  // Skipping i % 7 == 3 leaves gaps in the selection: 43 of the 300 atoms drop out and 257 stay,
  // so the kernel must follow the indices and not a contiguous range. The masses cycle through 1,
  // 4, 7, 10, 13.
  for (std::uint32_t i = 0; i < n_atoms; i += 1)
    if (i % 7 != 3) {
      idx.push_back(i);
      masses.push_back(1.0f + static_cast<float>(i % 5) * 3.0f);
    }
  auto sel = e.ctx.selection(idx, std::span<const float>(masses));
  ASSERT_TRUE(sel);
  for (bool weighted : {false, true}) {
    // With weighted false the masses recorded in the selection are ignored and every atom counts
    // 1.
    auto rg = e.ctx.rg(coords, n_atoms, n_frames, *sel, weighted);
    ASSERT_TRUE(rg) << rg.error().to_string();
    ASSERT_EQ(rg->size(), n_frames);
    for (std::size_t f = 0; f < n_frames; ++f) {
      // Two passes in double: first the weighted centre, then sqrt(sum w |r - c|^2 / sum w) about
      // it.
      double m = 0, cx = 0, cy = 0, cz = 0;
      for (std::size_t k = 0; k < idx.size(); ++k) {
        const Float4& p = coords[f * n_atoms + idx[k]];
        double w = weighted ? masses[k] : 1.0;
        m += w, cx += w * p.x, cy += w * p.y, cz += w * p.z;
      }
      cx /= m, cy /= m, cz /= m;
      double ss = 0;
      for (std::size_t k = 0; k < idx.size(); ++k) {
        const Float4& p = coords[f * n_atoms + idx[k]];
        double w = weighted ? masses[k] : 1.0;
        ss += w * ((p.x - cx) * (p.x - cx) + (p.y - cy) * (p.y - cy) + (p.z - cz) * (p.z - cz));
      }
      EXPECT_LT(rel_err((*rg)[f], std::sqrt(ss / m)), 1e-5) << "frame " << f << " weighted " << weighted;
    }
  }
  // The geometry of the three launches; everything made by the call is gone.
  ASSERT_GE(e.backend->launches.size(), 3u);
  const auto& l = e.backend->launches;
  // The third launch from the end is the accumulation: two blocks along x for the 257 selected
  // atoms, and one row of blocks per frame along y.
  EXPECT_EQ(l[l.size() - 3].name, "rg_accum");
  EXPECT_EQ(l[l.size() - 3].grid.x, 2u);
  EXPECT_EQ(l[l.size() - 3].grid.y, n_frames);
  // One block finalizes every frame.
  EXPECT_EQ(l[l.size() - 1].name, "rg_finalize");
  EXPECT_EQ(l[l.size() - 1].grid.x, 1u);
  // The selection's indices and weights are the only device buffers left once rg returns.
  EXPECT_EQ(e.backend->live_allocations(), 2u) << "only the selection's two arrays stay";

  // The four-float layout gives the same values without conversion (to the
  // rounding of sums whose atomic additions come in another order).
  std::vector<std::array<float, 4>> raw(coords.size());
  for (std::size_t i = 0; i < coords.size(); ++i) raw[i] = {coords[i].x, coords[i].y, coords[i].z, coords[i].w};
  // Same selection and weights, read from the raw four-float layout without going through
  // convert_coords.
  const auto packed = *e.ctx.rg_f32x4(raw, n_atoms, n_frames, *sel, true);
  const auto plain = *e.ctx.rg(coords, n_atoms, n_frames, *sel, true);
  // Compared with the Float4 run, not with the double reference, because the two differ only by
  // the order of the atomic sums.
  for (std::size_t f = 0; f < n_frames; ++f) EXPECT_LT(rel_err(packed[f], plain[f]), 1e-5) << f;
}

TEST(GpuRg, EdgeCases) {
  Emu e;
  const auto coords = make_chunk(2, 4, 3);
  auto empty = e.ctx.selection({}, std::nullopt);
  // An empty selection gives 0 for each frame, not an error and not 0/0.
  EXPECT_EQ(*e.ctx.rg(coords, 4, 2, *empty, false), std::vector<float>(2, 0.0f));
  const std::uint32_t one[1] = {2};
  auto single = e.ctx.selection(one, std::nullopt);
  // With one atom the centre is the atom itself, so the radius is 0.
  EXPECT_EQ(*e.ctx.rg(coords, 4, 2, *single, false), std::vector<float>(2, 0.0f));
  const float zero_mass[1] = {0.0f};
  auto massless = e.ctx.selection(one, std::span<const float>(zero_mass));
  // A total mass of zero gives 0 and not NaN.
  EXPECT_EQ(*e.ctx.rg(coords, 4, 2, *massless, true), std::vector<float>(2, 0.0f));
  // Zero frames with empty coordinates give an empty result before anything is launched.
  EXPECT_TRUE(e.ctx.rg({}, 4, 0, *single, false)->empty());
  // Bad arguments are refused on the host, never read out of bounds on the device.
  const std::uint32_t out_of_range[1] = {4};
  // Recording accepts index 4; only rg, which knows n_atoms = 4, refuses it.
  auto bad = e.ctx.selection(out_of_range, std::nullopt);
  EXPECT_EQ(e.ctx.rg(coords, 4, 2, *bad, false).error().to_string(), "mismatch: selection index out of range");
  // Three frames of four atoms need 12 positions, but the chunk holds 8.
  EXPECT_EQ(e.ctx.rg(coords, 4, 3, *single, false).error().to_string(), "mismatch: coordinate buffer mismatch");
}

TEST(GpuInertiaTensor, MatchesReferenceAndSpecExample) {
  Emu e;
  const Float4 two[2] = {{1.0f, 0.0f, 0.0f, 1.0f}, {-1.0f, 0.0f, 0.0f, 1.0f}};
  const std::uint32_t both[2] = {0, 1};
  auto sel = e.ctx.selection(both, std::nullopt);
  const Float4 origin[1] = {{0.0f, 0.0f, 0.0f, 1.0f}};
  auto t = e.ctx.inertia_tensor(two, 2, 1, *sel, origin);
  ASSERT_TRUE(t);
  // Two unit masses at x = ±1: Ixx = sum m(y² + z²) = 0, Iyy = Izz = 1 + 1 = 2, and the products
  // x·y, x·z and y·z are all 0. The order is xx, yy, zz, xy, xz, yz.
  EXPECT_EQ((*t)[0], (std::array<float, 6>{0, 2, 2, 0, 0, 0}));

  const std::size_t n_frames = 2, n_atoms = 260;
  const auto coords = make_chunk(n_frames, n_atoms, 11);
  std::vector<std::uint32_t> idx;
  std::vector<float> w;
  for (std::uint32_t i = 0; i < n_atoms; ++i) idx.push_back(i), w.push_back(0.5f + static_cast<float>(i % 3));
  auto wsel = e.ctx.selection(idx, std::span<const float>(w));
  // One centre per frame; each frame's tensor is taken about its own centre.
  const Float4 centers[2] = {{0.5f, -1.0f, 2.0f, 1.0f}, {0.0f, 0.0f, 0.0f, 1.0f}};
  auto got = e.ctx.inertia_tensor(coords, n_atoms, n_frames, *wsel, centers);
  ASSERT_TRUE(got);
  for (std::size_t f = 0; f < n_frames; ++f) {
    double ref[6] = {0, 0, 0, 0, 0, 0};
    for (std::size_t k = 0; k < idx.size(); ++k) {
      const Float4& p = coords[f * n_atoms + idx[k]];
      double x = p.x - centers[f].x, y = p.y - centers[f].y, z = p.z - centers[f].z, m = w[k];
      ref[0] += m * (y * y + z * z), ref[1] += m * (x * x + z * z), ref[2] += m * (x * x + y * y);
      // The off-diagonal terms are negative sums, in the same order as the kernel's last three
      // values.
      ref[3] -= m * x * y, ref[4] -= m * x * z, ref[5] -= m * y * z;
    }
    for (int c = 0; c < 6; ++c) EXPECT_LT(rel_err((*got)[f][c], ref[c]), 2e-5) << f << "," << c;
  }
  // One centre for two frames is refused.
  EXPECT_EQ(e.ctx.inertia_tensor(coords, n_atoms, n_frames, *wsel, std::span<const Float4>(centers, 1))
                .error()
                .to_string(),
            "mismatch: center buffer mismatch");
  auto empty = e.ctx.selection({}, std::nullopt);
  // An empty selection gives an all-zero tensor for each frame.
  EXPECT_EQ(*e.ctx.inertia_tensor(coords, n_atoms, n_frames, *empty, centers),
            (std::vector<std::array<float, 6>>(2, std::array<float, 6>{})));
  // Zero frames give an empty result even with no centres at all.
  EXPECT_TRUE(e.ctx.inertia_tensor({}, n_atoms, 0, *wsel, {})->empty());
}

TEST(GpuDistanceToPoint, MinimumImageAndReference) {
  Emu e;
  const float L = 10.0f;
  // Point at the origin; atoms at x = L/2 + 1 (imaged to L/2 - 1), on the point, and off-axis.
  const Float4 coords[3] = {{L / 2 + 1, 0.0f, 0.0f, 1.0f}, {0.0f, 0.0f, 0.0f, 1.0f}, {3.0f, 4.0f, 12.0f, 1.0f}};
  const std::uint32_t idx[3] = {0, 1, 2};
  auto sel = e.ctx.selection(idx, std::nullopt);
  // Only x has a box length; zero lengths leave y and z unimaged. Atom 0 at x = 6 becomes dx = 6 -
  // 10 · round(0.6) = -4, so its distance is 4 = L/2 - 1.
  const Float4 box[1] = {{L, 0.0f, 0.0f, 0.0f}};
  auto d = e.ctx.distance_to_point(coords, 3, 1, *sel, {0.0f, 0.0f, 0.0f}, box);
  ASSERT_TRUE(d);
  EXPECT_FLOAT_EQ((*d)[0], L / 2 - 1);
  EXPECT_EQ((*d)[1], 0.0f);
  // Atom 2 at (3, 4, 12) keeps x, since round(0.3) is 0, and y and z are unimaged, giving sqrt(9 +
  // 16 + 144) = 13.
  EXPECT_FLOAT_EQ((*d)[2], 13.0f);  // only x has a box length
  const Float4 nobox[1] = {{0.0f, 0.0f, 0.0f, 0.0f}};
  // An all-zero box turns imaging off, so atom 0 stays 6 away.
  EXPECT_FLOAT_EQ((*e.ctx.distance_to_point(coords, 3, 1, *sel, {0, 0, 0}, nobox))[0], L / 2 + 1);

  const Float4 two_boxes[2] = {box[0], box[0]};
  // The result holds one distance per selected atom per frame, and two boxes for one frame are
  // refused.
  EXPECT_EQ(e.ctx.distance_to_point(coords, 3, 1, *sel, {0, 0, 0}, two_boxes).error().to_string(),
            "mismatch: box length buffer mismatch");
  // With zero frames the result is empty and the extra box is not held against it.
  EXPECT_TRUE(e.ctx.distance_to_point({}, 3, 0, *sel, {0, 0, 0}, two_boxes)->empty());
  auto empty = e.ctx.selection({}, std::nullopt);
  // No selected atoms means no distances.
  EXPECT_TRUE(e.ctx.distance_to_point(coords, 3, 1, *empty, {0, 0, 0}, box)->empty());
  EXPECT_EQ(e.backend->zero_byte_requests, 0u);
}

TEST(GpuOperationFrame, ChunksBeyondTheGridRunInSlabs) {
  Emu e;
  e.backend->check_orders = false;  // 65,536 blocks per launch: one order is enough here
  const std::uint32_t one[1] = {0};
  auto sel = e.ctx.selection(one, std::nullopt);
  // 65,536 frames exceed the grid's y extent of 65,535: two slabs of launches.
  std::vector<Float4> coords(65536 * 2);
  for (std::size_t f = 0; f < 65536; ++f) {
    // The two atoms of each frame are 2 apart on x, so the centre lies midway and the radius is
    // exactly 1 in every frame.
    coords[2 * f] = Float4{static_cast<float>(f % 7), 0.0f, 0.0f, 1.0f};
    coords[2 * f + 1] = Float4{static_cast<float>(f % 7) + 2.0f, 0.0f, 0.0f, 1.0f};
  }
  const std::uint32_t both[2] = {0, 1};
  auto pair = e.ctx.selection(both, std::nullopt);
  // Cleared so that the launch count below covers only this rg call.
  e.backend->launches.clear();
  auto rg = e.ctx.rg(coords, 2, 65536, *pair, false);
  ASSERT_TRUE(rg) << rg.error().to_string();
  ASSERT_EQ(rg->size(), 65536u);
  // Frame 65534 is the last of the first slab, which covers frames 0 to 65534, and frame 65535 is
  // alone in the second.
  for (std::size_t f : {std::size_t{0}, std::size_t{65534}, std::size_t{65535}}) EXPECT_FLOAT_EQ((*rg)[f], 1.0f) << f;
  std::size_t accum = 0;
  for (const auto& l : e.backend->launches)
    if (l.name == "rg_accum") {
      ++accum;
      EXPECT_LE(l.grid.y, 65535u);
    }
  EXPECT_EQ(accum, 2u);
  // The one-atom selection and the pair selection, two arrays each.
  EXPECT_EQ(e.backend->live_allocations(), 4u) << "only the two selections' arrays stay";

  // A device with a smaller grid splits sooner.
  auto small = std::make_shared<EmulatorBackend>();
  small->grid_limit_y = 1000;
  auto ctx = GpuContext::create_with_backend(small, 0);
  auto s1 = ctx->selection(both, std::nullopt);
  // 5500 frames with at most 1000 rows of blocks make 5 full slabs plus one of 500, 6 in all.
  auto again = ctx->rg(std::span<const Float4>(coords).first(2 * 5500), 2, 5500, *s1, false);
  ASSERT_TRUE(again);
  // The split results must match the single-device values exactly.
  EXPECT_EQ(*again, std::vector<float>(rg->begin(), rg->begin() + 5500));
  // Three launches per slab times six slabs.
  EXPECT_EQ(small->launches.size(), 3u * 6u);

  // The emulator enforces CUDA's limits itself.
  const auto& k = zodi_gpu::testing::emulated_kernels()[0];
  // The kernel record itself serves as the function handle the emulator expects.
  void* fn = const_cast<zodi_gpu::testing::EmuKernel*>(&k);
  // Each call oversteps one limit: y extent 65536, z extent 65536, 1025 threads in a block, and
  // one byte over 48 KiB of shared memory. Each must fail with a nonzero status.
  EXPECT_NE(e.backend->launch_kernel(fn, Dim3{1, 65536, 1}, Dim3{256, 1, 1}, 0, nullptr, nullptr), 0);
  EXPECT_NE(e.backend->launch_kernel(fn, Dim3{1, 1, 65536}, Dim3{256, 1, 1}, 0, nullptr, nullptr), 0);
  EXPECT_NE(e.backend->launch_kernel(fn, Dim3{1, 1, 1}, Dim3{1025, 1, 1}, 0, nullptr, nullptr), 0);
  EXPECT_NE(e.backend->launch_kernel(fn, Dim3{1, 1, 1}, Dim3{256, 1, 1}, 48 * 1024 + 1, nullptr, nullptr), 0);
}

TEST(GpuOperationFrame, DriverFailureAtAnyStepGivesNoPartialResult) {
  // Count the calls of one successful rg, then fail each in turn.
  const Float4 coords[2] = {{0.0f, 0.0f, 0.0f, 1.0f}, {1.0f, 0.0f, 0.0f, 1.0f}};
  const std::uint32_t idx[2] = {0, 1};
  std::size_t total = 0;
  {
    auto fake = std::make_shared<zodi_gpu::testing::RecordingBackend>();
    auto ctx = GpuContext::create_with_backend(fake, 0);
    auto sel = ctx->selection(idx, std::nullopt);
    // Cleared after the selection so that total counts only the calls rg makes.
    fake->calls.clear();
    ASSERT_TRUE(ctx->rg(coords, 2, 1, *sel, false));
    total = fake->calls.size();
    EXPECT_EQ(fake->count("cuLaunchKernel"), 3u);
  }
  // Each pass fails the n-th call of rg, from the first to the last.
  for (std::size_t n = 1; n <= total; ++n) {
    SCOPED_TRACE("failing call " + std::to_string(n));
    auto fake = std::make_shared<zodi_gpu::testing::RecordingBackend>();
    auto ctx = GpuContext::create_with_backend(fake, 0);
    auto sel = ctx->selection(idx, std::nullopt);
    // Live allocations after the selection, which a failed rg must return to.
    const std::size_t kept = fake->live.size();
    const std::size_t base = fake->calls.size();
    // fail_call counts from 1 across every call, including the selection's, hence base + n.
    fake->fail_call = base + n;
    auto rg = ctx->rg(coords, 2, 1, *sel, false);
    // The zero-based position of the failing call is one less than fail_call.
    const std::string failed = fake->calls[base + n - 1];
    std::size_t read_back = 0;
    // The loop overwrites read_back, so it ends at the last device-to-host copy, the one that
    // reads the result.
    for (std::size_t i = base; i < fake->calls.size(); ++i)
      if (fake->calls[i].rfind("cuMemcpyDtoH_v2", 0) == 0) read_back = i;
    // A failure after the result was read back comes while temporaries are released.
    if (read_back != 0 && base + n - 1 > read_back) {
      // A failure while releasing the temporaries: the result stands, and the
      // next step that makes the context current reports the failure once.
      EXPECT_TRUE(rg);
      // The first call after it reports the deferred failure; the second then succeeds, so the
      // failure is reported only once.
      EXPECT_FALSE(ctx->selection(idx, std::nullopt));
      EXPECT_TRUE(ctx->selection(idx, std::nullopt));
      continue;
    }
    ASSERT_FALSE(rg) << failed;
    // Every driver failure here surfaces as Unsupported.
    EXPECT_EQ(rg.error().kind(), ZodiErrorKind::Unsupported);
    EXPECT_EQ(fake->live.size(), kept) << "temporaries released after " << failed;
  }
}

// Values computed by MDAnalysis 2.x for the same four atoms
// (AtomGroup.radius_of_gyration, moment_of_inertia about the centre of
// mass, lib.distances.distance_array with an orthorhombic box).
TEST(GpuPeerCrossCheck, AgreesWithMDAnalysis) {
  Emu e;
  const Float4 pos[4] = {{1.0f, 2.0f, 3.0f, 1}, {4.5f, -1.0f, 0.5f, 1}, {-2.0f, 0.25f, 7.0f, 1}, {3.0f, 3.0f, -3.0f, 1}};
  const float masses[4] = {12.011f, 1.008f, 15.999f, 14.007f};
  const std::uint32_t idx[4] = {0, 1, 2, 3};
  auto sel = e.ctx.selection(idx, std::span<const float>(masses));
  EXPECT_NEAR((*e.ctx.rg(pos, 4, 1, *sel, true))[0], 4.883586239847116, 2e-5);
  EXPECT_NEAR((*e.ctx.rg(pos, 4, 1, *sel, false))[0], 4.648168322038263, 2e-5);
  // The centre of mass is given directly, so the tensor is taken about the same point as the peer
  // values.
  const Float4 com[1] = {{0.61754794f, 1.60452644f, 2.47551424f, 1}};
  auto t = e.ctx.inertia_tensor(pos, 4, 1, *sel, com);
  ASSERT_TRUE(t);
  const double mda[6] = {820.04731022, 960.77420555, 271.42060728, -94.91723254, 377.52241325, 197.3992564};
  // The tolerance is 1e-5 relative plus 1e-3 absolute, which covers the smallest component.
  for (int k = 0; k < 6; ++k) EXPECT_NEAR((*t)[0][k], mda[k], 1e-5 * std::abs(mda[k]) + 1e-3) << k;
  const Float4 box[1] = {{5, 6, 7, 0}};
  // The point is atom 0, so its distance is 0. For atom 3, dz = -6 wraps by 7 to 1, giving sqrt(4
  // + 1 + 1) = 2.449.
  auto d = e.ctx.distance_to_point(pos, 4, 1, *sel, {1.0f, 2.0f, 3.0f}, box);
  const double mda_d[4] = {0.0, 4.18330012, 4.00780475, 2.44948967};
  for (int k = 0; k < 4; ++k) EXPECT_NEAR((*d)[k], mda_d[k], 1e-5) << k;
}

TEST(GpuOperationFrame, LaunchRefusesPackingThatDiffersFromTheKernel) {
  Emu e;
  // rg_finalize takes (pointer, pointer, int, pointer): a float in place of
  // the int is refused before the driver sees it.
  const std::size_t launches = e.backend->launches.size();
  // Arguments are checked against the kernel's recorded parameter list before anything reaches the
  // backend.
  auto st = frame::launch(*e.ctx.inner(), Slot::rg_finalize, Dim3{1, 1, 1}, Dim3{256, 1, 1}, 0, DevPtr{0}, DevPtr{0},
                          1.0f, DevPtr{0});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().to_string(), "invalid: kernel argument packing mismatch for 'rg_finalize'");
  // Nothing was launched: the launch count is unchanged.
  EXPECT_EQ(e.backend->launches.size(), launches);
}
