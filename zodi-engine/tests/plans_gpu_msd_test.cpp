// The GPU paths of the mean-square displacement and velocity
// autocorrelation plans on the host emulator against their CPU paths on the
// same frames, to single-precision rounding.
#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "zodi-core/src/system.hpp"
#include "zodi-engine/src/executor/executor.hpp"
#include "zodi-engine/src/plans/analysis/msd/msd.hpp"
#include "zodi-engine/src/plans/analysis/vacf/velocity_autocorr.hpp"
#include "zodi-engine/tests/gpu_plan_test_support.hpp"

namespace {

using namespace zodi_engine::executor;
using gpu_plan_test::UnitDraw;
using gpu_plan_test::atom_range;
using gpu_plan_test::emulator_device;
using zodi_core::CellBox;
using zodi_core::Selection;
using zodi_core::System;
using zodi_engine::plans::analysis::common::LagMode;
using zodi_engine::plans::analysis::grouping::GroupBy;
using zodi_engine::plans::analysis::msd::MsdPlan;
using zodi_engine::plans::analysis::velocity_autocorr::VelocityAutoCorrPlan;
using Pos = std::array<float, 4>;

// Atoms 2r and 2r+1 form residue r, giving six residues over eleven frames.
constexpr std::size_t kAtoms = 12, kFrames = 11;

struct Data {
  System system;
  std::vector<std::vector<Pos>> frames;
};

// Six residues of two atoms (masses 12 and 1) random-walking in a 20 A box,
// wrapped into it so that the plans must unwrap.
Data make_data() {
  UnitDraw draw{99u};
  auto next = [&] { return draw.next(); };
  zodi_core::interner::StringInterner interner;
  zodi_core::system::AtomTable atoms;
  const uint32_t x = interner.intern_upper("C");
  const uint32_t a = interner.intern("A");
  for (std::size_t i = 0; i < kAtoms; ++i)
    atoms.push(x, x, static_cast<int32_t>(i / 2), a, x, i % 2 == 0 ? 12.0f : 1.0f);
  std::vector<std::vector<Pos>> frames;
  std::vector<Pos> cur(kAtoms);
  // Start points lie around 10 A on each axis, at 20·draw + 10.
  for (auto& p : cur) p = {20 * next() + 10, 20 * next() + 10, 20 * next() + 10, 1};
  for (std::size_t f = 0; f < kFrames; ++f) {
    std::vector<Pos> fr;
    for (std::size_t i = 0; i < kAtoms; ++i) {
      // Even atoms step by 2·draw per component each frame. Each odd atom is then placed at the
      // fixed offset (0.3, 0.6, 0.9) from its even partner, about 1.12 A away.
      if (i % 2 == 0)
        for (int k = 0; k < 3; ++k) cur[i][k] += 2.0f * next();
      else
        for (int k = 0; k < 3; ++k) cur[i][k] = cur[i - 1][k] + 0.3f * static_cast<float>(k + 1);
    }
    // The frame is stored after the step, so frame 0 is already one step from the start points.
    frames.push_back(cur);
  }
  return {System::with_atoms(std::move(atoms), std::move(interner), frames[0]), frames};
}

Selection all_atoms() { return atom_range(0, kAtoms, "all"); }

// Atoms not finite in some frames: atom 2 (residue 1) not a number in frame
// 4, atom 7 (residue 3) infinite in the first two frames.
void spoil(Data& d) {
  d.frames[4][2][0] = std::numeric_limits<float>::quiet_NaN();
  for (std::size_t f = 0; f < 2; ++f) d.frames[f][7][1] = std::numeric_limits<float>::infinity();
}

// Optionally spoils the frames, then feeds them at times 0.25f·f in a 20 A cube in 4-frame chunks
// (4, 4, 3) and runs on the host or the emulator. Returns the series, or an empty one on failure
// or another output kind.
PlanOutput::TimeSeries run(Plan& plan, bool gpu, bool absent = false) {
  Data d = make_data();
  if (absent) spoil(d);
  std::vector<SelectedFrame> sf;
  for (std::size_t f = 0; f < d.frames.size(); ++f)
    sf.push_back(SelectedFrame{d.frames[f], 0.25f * static_cast<float>(f), CellBox::Orthorhombic(20, 20, 20)});
  SelectedFramesReader reader(std::move(sf), kAtoms);
  Executor ex(d.system.clone());
  ex.with_chunk_frames(4);
  if (gpu) ex.set_device(emulator_device());
  auto out = ex.run_plan(plan, reader);
  EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().to_string());
  if (!out.ok()) return {};
  const auto* ts = out->get_if<PlanOutput::TimeSeries>();
  return ts ? *ts : PlanOutput::TimeSeries{};
}

// Requires equal shapes, at least one row and equal times. Values may differ by 2e-4, scaled by
// the CPU value once its size passes 1.
void expect_close(const PlanOutput::TimeSeries& a, const PlanOutput::TimeSeries& b) {
  ASSERT_EQ(a.rows, b.rows);
  ASSERT_EQ(a.cols, b.cols);
  ASSERT_GT(a.rows, 0u);
  EXPECT_EQ(a.time, b.time);
  for (std::size_t k = 0; k < a.data.size(); ++k)
    EXPECT_NEAR(a.data[k], b.data[k], 2e-4f * std::max(1.0f, std::fabs(a.data[k]))) << "at " << k;
}

TEST(PlansGpuMsd, FftOnGpuMatchesCpu) {
  for (bool with_axis : {false, true}) {
    auto make = [&] {
      // Residues 0 and 3 get type 0, and the other four get type 1.
      MsdPlan p = MsdPlan(all_atoms(), GroupBy::resid()).with_group_types({0, 1, 1, 0, 1, 1});
      p.lag_mode = LagMode::Fft;
      p.length_scale = 0.1;
      p.dt_decimation = std::array<std::size_t, 4>{4, 2, 100, 1};
      // (0.6, 0, 0.8) already has unit length: 0.36 + 0.64 = 1.
      if (with_axis) p.axis = std::array<double, 3>{0.6, 0.0, 0.8};
      return p;
    };
    MsdPlan cpu = make(), gpu = make();
    const auto a = run(cpu, false);
    const auto b = run(gpu, true);
    // The state flag shows which path each plan took: the GPU plan must have set up device state
    // and the CPU plan none.
    EXPECT_FALSE(cpu.has_gpu_state());
    EXPECT_TRUE(gpu.has_gpu_state());
    // The axis adds one column to each of the three blocks: 12 columns without it, 15 with it.
    EXPECT_EQ(a.cols, (3u + 0u) * (with_axis ? 5u : 4u));
    expect_close(a, b);
  }
}

TEST(PlansGpuMsd, RingWithGpuCentresMatchesCpu) {
  MsdPlan cpu(all_atoms(), GroupBy::chain()), gpu(all_atoms(), GroupBy::chain());
  cpu.lag_mode = gpu.lag_mode = LagMode::Ring;
  // max_lag 12 exceeds the eleven frames.
  cpu.max_lag = gpu.max_lag = 12;
  expect_close(run(cpu, false), run(gpu, true));
}

// Groups absent from some frames: the device sweeps give way to the host's
// transforms, and the device centres are those of the groups present.
TEST(PlansGpuMsd, AbsentGroupsOnGpuMatchCpu) {
  for (const LagMode mode : {LagMode::Fft, LagMode::Ring}) {
    auto make = [&] {
      MsdPlan p = MsdPlan(all_atoms(), GroupBy::resid()).with_group_types({0, 1, 1, 0, 1, 1});
      p.lag_mode = mode;
      p.max_lag = kFrames;
      return p;
    };
    MsdPlan cpu = make(), gpu = make();
    const auto a = run(cpu, false, true);
    expect_close(a, run(gpu, true, true));
    // The NaN and infinite inputs must leave no non-finite value in the CPU output.
    for (const float v : a.data) EXPECT_TRUE(std::isfinite(v));
  }
  // The velocity autocorrelation is checked the same way, ring on the host against FFT on the
  // device; expect_close requires both to give the same rows.
  VelocityAutoCorrPlan ring(all_atoms(), true, true), fft(all_atoms(), true, true);
  ring.lag_mode = LagMode::Ring;
  ring.max_lag = kFrames - 2;
  fft.lag_mode = LagMode::Fft;
  const auto a = run(ring, false, true);
  expect_close(a, run(fft, true, true));
  for (const float v : a.data) EXPECT_TRUE(std::isfinite(v));
}

// The two paths use different lag modes: the host ring with max_lag 9 against the device FFT,
// compared row for row.
TEST(PlansGpuVacf, FftOnGpuMatchesRing) {
  VelocityAutoCorrPlan ring(all_atoms(), true, true), fft(all_atoms(), true, true);
  ring.lag_mode = LagMode::Ring;
  ring.max_lag = kFrames - 2;
  fft.lag_mode = LagMode::Fft;
  expect_close(run(ring, false), run(fft, true));
}

}  // namespace
