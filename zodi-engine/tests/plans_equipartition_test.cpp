// Kinetic temperatures of atom groups from velocity frames: closed-form
// single-atom value, per-type columns, untimed and empty runs, and the GPU
// path on the host emulator against the CPU path.
#include <cmath>
#include <memory>

#include <gtest/gtest.h>

#include "zodi-core/src/system.hpp"
#include "zodi-engine/src/executor/executor.hpp"
#include "zodi-engine/src/plans/analysis/equipartition/equipartition.hpp"
#include "zodi-gpu/tests/support/emulator_backend.hpp"

namespace {

using namespace zodi_engine::executor;
using zodi_core::FrameChunk;
using zodi_core::Selection;
using zodi_core::System;
using zodi_engine::plans::analysis::equipartition::EquipartitionPlan;
using zodi_engine::plans::analysis::grouping::GroupBy;
using V4 = std::array<float, 4>;

// n atoms, one residue per pair of atoms, alternating masses.
System make_system(std::size_t n, float m0, float m1) {
  zodi_core::interner::StringInterner interner;
  zodi_core::system::AtomTable atoms;
  const uint32_t x = interner.intern_upper("AR");
  const uint32_t a = interner.intern("A");
  // Every atom gets name, residue name and element AR and chain A; resid i / 2 pairs atoms 0-1,
  // 2-3 and so on, and even atoms get m0, odd atoms m1.
  for (std::size_t i = 0; i < n; ++i) atoms.push(x, x, static_cast<int32_t>(i / 2), a, x, i % 2 ? m1 : m0);
  // The reference positions all sit at the origin.
  return System::with_atoms(std::move(atoms), std::move(interner), std::vector<V4>(n, V4{0, 0, 0, 1}));
}

Selection all_atoms(std::size_t n) {
  std::vector<uint32_t> idx(n);
  for (uint32_t i = 0; i < n; ++i) idx[i] = i;
  return Selection{"all", std::make_shared<const std::vector<uint32_t>>(std::move(idx))};
}

// Flattens frames frame-major into coords, the slots these tests fill with velocities; n_atoms
// comes from the first frame, or 0 with no frames.
FrameChunk chunk_of(const std::vector<std::vector<V4>>& frames, std::optional<std::vector<float>> times) {
  FrameChunk c;
  c.n_atoms = frames.empty() ? 0 : frames[0].size();
  c.n_frames = frames.size();
  for (const auto& f : frames) c.coords.insert(c.coords.end(), f.begin(), f.end());
  c.time_ps = std::move(times);
  return c;
}

Device emulator_device() {
  auto backend = std::make_shared<zodi_gpu::testing::EmulatorBackend>();
  // Device 0 of a GpuContext built on the host emulator backend.
  return Device::cuda(std::move(*zodi_gpu::cuda::GpuContext::create_with_backend(backend, 0)));
}

TEST(PlansEquipartition, SingleArgonAtomClosedForm) {
  const System sys = make_system(1, 39.948f, 39.948f);
  EquipartitionPlan p(all_atoms(1), GroupBy::atom());
  ASSERT_TRUE(p.init(sys, Device::cpu()).ok());
  // One frame: velocity 300 along x, at time 2.5.
  ASSERT_TRUE(p.process_chunk(chunk_of({{V4{300, 0, 0, 1}}}, std::vector<float>{2.5f}), sys, Device::cpu()).ok());
  auto out = p.finalize();
  ASSERT_TRUE(out.ok());
  const auto& ts = *out->get_if<PlanOutput::TimeSeries>();
  ASSERT_EQ(ts.rows, 1u);
  ASSERT_EQ(ts.cols, 2u);
  // T = m v² / (3 kB) with m in kg: 39.948 × 1.66054e-27 × 90000 / (3 × 1.38065e-23) ≈ 144.1 K;
  // the raw 300 is used, so the default scaling leaves the velocity unchanged.
  const double expect = static_cast<double>(39.948f) * 1.6605390666e-27 * 300.0 * 300.0 / (3 * 1.380648813e-23);
  EXPECT_NEAR(ts.data[0], expect, 1e-3);
  // Both columns equal the single atom's value.
  EXPECT_NEAR(ts.data[1], expect, 1e-3);
  EXPECT_NEAR(expect, 144.1, 0.05);
  EXPECT_EQ(ts.time, std::vector<float>{2.5f});
}

TEST(PlansEquipartition, TypesScalesUntimedFramesAndErrors) {
  const System sys = make_system(4, 12.0f, 1.0f);
  // Both residues are type 1; the output has three columns, the first staying 0 and the other two
  // both holding the mean of the two residue temperatures.
  EquipartitionPlan p = EquipartitionPlan(all_atoms(4), GroupBy::resid()).with_group_types({1, 1});
  EXPECT_EQ(p.finalize().error().to_string().find("groups not initialized") != std::string::npos, true);
  p.velocity_scale = 100.0;  // A/ps -> m/s
  ASSERT_TRUE(p.init(sys, Device::cpu()).ok());
  // Residue 0 and 1 differ; frames carry no times.
  std::vector<std::vector<V4>> frames = {{V4{1, 2, 3, 1}, V4{0, 1, 0, 1}, V4{1, 0, 0, 1}, V4{0, 0, 2, 1}},
                                         {V4{0, 0, 1, 1}, V4{3, 0, 0, 1}, V4{2, 2, 0, 1}, V4{0, 1, 1, 1}}};
  // Two chunks of one frame each and no times, so the time column becomes the frame indices 0 and
  // 1.
  ASSERT_TRUE(p.process_chunk(chunk_of({frames[0]}, std::nullopt), sys, Device::cpu()).ok());
  ASSERT_TRUE(p.process_chunk(chunk_of({frames[1]}, std::nullopt), sys, Device::cpu()).ok());
  auto out = p.finalize();
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  const auto& ts = *out->get_if<PlanOutput::TimeSeries>();
  ASSERT_EQ(ts.rows, 2u);
  ASSERT_EQ(ts.cols, 3u);
  EXPECT_EQ(ts.time, (std::vector<float>{0.0f, 1.0f}));
  for (std::size_t f = 0; f < 2; ++f) {
    double tsum = 0.0;
    for (std::size_t g = 0; g < 2; ++g) {
      double ke = 0.0;
      for (std::size_t a = 0; a < 2; ++a) {
        const auto& v = frames[f][2 * g + a];
        const double m = a == 0 ? 12.0 : 1.0;
        // KE = ½ m v², with amu turned into kg and 1e4 = velocity_scale² turning (A/ps)² into
        // (m/s)².
        ke += 0.5 * m * 1.6605390666e-27 * 1e4 * (v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
      }
      // Group temperature 2 KE / (3 N kB) with N = 2 atoms; tsum / 2 is then the mean over both
      // groups.
      tsum += 2 * ke / (3 * 2 * 1.380648813e-23);
    }
    EXPECT_EQ(ts.data[f * 3 + 0], 0.0f);
    EXPECT_NEAR(ts.data[f * 3 + 1], tsum / 2, 1e-3);
    EXPECT_EQ(ts.data[f * 3 + 1], ts.data[f * 3 + 2]);
  }

  // A run again without frames gives an empty series.
  ASSERT_TRUE(p.init(sys, Device::cpu()).ok());
  out = p.finalize();
  ASSERT_TRUE(out.ok());
  const auto& e = *out->get_if<PlanOutput::TimeSeries>();
  EXPECT_EQ(e.rows, 0u);
  EXPECT_EQ(e.cols, 0u);
  EXPECT_TRUE(e.time.empty() && e.data.empty());

  // A type list of the wrong length fails at init, unchanged from grouping.
  EquipartitionPlan bad = EquipartitionPlan(all_atoms(4), GroupBy::resid()).with_group_types({0});
  const auto st = bad.init(sys, Device::cpu());
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().to_string().find("group_types length does not match group count"), std::string::npos);
}

TEST(PlansEquipartition, GpuMatchesCpu) {
  const std::size_t n = 10, nf = 5;
  const System sys = make_system(n, 15.999f, 1.008f);
  uint32_t s = 7u;
  auto next = [&] {
    // Linear congruential step; the top 24 bits, scaled to [0, 1) and shifted, give values in
    // [-0.5, 0.5).
    s = s * 1664525u + 1013904223u;
    return static_cast<float>(s >> 8) / static_cast<float>(1u << 24) - 0.5f;
  };
  std::vector<std::vector<V4>> frames(nf, std::vector<V4>(n));
  std::vector<float> times;
  for (std::size_t f = 0; f < nf; ++f) {
    times.push_back(0.5f * static_cast<float>(f));
    // Velocity components in [-10, 10).
    for (auto& v : frames[f]) v = {20 * next(), 20 * next(), 20 * next(), 1};
  }
  auto run = [&](const Device& dev) {
    // Ten atoms in pairs make five residue groups, typed 0, 1, 0, 1, 1.
    EquipartitionPlan p = EquipartitionPlan(all_atoms(n), GroupBy::resid()).with_group_types({0, 1, 0, 1, 1});
    p.velocity_scale = 10.0;
    p.length_scale = 10.0;
    EXPECT_TRUE(p.init(sys, dev).ok());
    // Only a device with a CUDA context gives the plan GPU state.
    EXPECT_EQ(p.has_gpu_state(), dev.cuda_context() != nullptr);
    // All five frames in one chunk, timed 0, 0.5, 1, 1.5 and 2.
    EXPECT_TRUE(p.process_chunk(chunk_of(frames, times), sys, dev).ok());
    auto out = p.finalize();
    EXPECT_TRUE(out.ok());
    return *out->get_if<PlanOutput::TimeSeries>();
  };
  const auto a = run(Device::cpu());
  const auto b = run(emulator_device());
  ASSERT_EQ(a.rows, nf);
  ASSERT_EQ(a.cols, 3u);
  ASSERT_EQ(b.cols, 3u);
  EXPECT_EQ(a.time, b.time);
  for (std::size_t k = 0; k < a.data.size(); ++k) {
    EXPECT_GT(a.data[k], 0.0f);
    // Tolerance is 2e-5 of the CPU value, which is checked positive just above, so the bound is
    // never zero.
    EXPECT_NEAR(a.data[k], b.data[k], 2e-5f * a.data[k]) << k;
  }
}

}  // namespace
