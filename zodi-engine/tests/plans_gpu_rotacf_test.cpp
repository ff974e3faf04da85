// The GPU paths of the rotational autocorrelation plan on the host emulator
// against its CPU paths on the same frames, to single-precision rounding.
#include <cmath>
#include <memory>

#include <gtest/gtest.h>

#include "zodi-core/src/system.hpp"
#include "zodi-engine/src/executor/executor.hpp"
#include "zodi-engine/src/plans/analysis/dipole/dipole.hpp"
#include "zodi-engine/src/plans/analysis/rotacf/rotacf.hpp"
#include "zodi-engine/src/plans/analysis/xcorr/xcorr.hpp"
#include "zodi-engine/tests/gpu_plan_test_support.hpp"

namespace {

using namespace zodi_engine::executor;
using gpu_plan_test::UnitDraw;
using gpu_plan_test::atom_range;
using gpu_plan_test::emulator_device;
using gpu_plan_test::sel;
namespace ra = zodi_engine::plans::analysis::rotacf;
using zodi_core::CellBox;
using zodi_core::Selection;
using zodi_core::System;
using zodi_engine::plans::analysis::common::LagMode;
using zodi_engine::plans::analysis::grouping::GroupBy;
using Pos = std::array<float, 4>;

// Fifteen atoms split by `i / 3` in make_data give five residues of three atoms each. With chunks
// of 4 in run, the thirteen frames arrive in chunks of 4, 4, 4 and 1, so every GPU path crosses
// chunk edges and ends on a one-frame chunk.
constexpr std::size_t kAtoms = 15, kFrames = 13;

// The system's reference coordinates are frames[0], so the system and the reader's first frame
// hold the same positions.
struct Data {
  System system;
  std::vector<std::vector<Pos>> frames;
};

// Five three-atom residues tumbling at random.
Data make_data() {
  // A fixed seed makes every call of make_data yield the same frames, so the CPU run and the GPU
  // run see identical input.
  UnitDraw draw{31u};
  auto next = [&] { return draw.next(); };
  zodi_core::interner::StringInterner interner;
  zodi_core::system::AtomTable atoms;
  const uint32_t x = interner.intern_upper("O");
  const uint32_t a = interner.intern("A");
  // Residue numbers are `i / 3`: atoms 0 to 2 form residue 0, and atoms 12 to 14 form residue 4.
  // Every atom has mass 1.
  for (std::size_t i = 0; i < kAtoms; ++i) atoms.push(x, x, static_cast<int32_t>(i / 3), a, x, 1.0f);
  std::vector<Pos> cur(kAtoms);
  for (auto& p : cur) p = {10 * next(), 10 * next(), 10 * next(), 1};
  std::vector<std::vector<Pos>> frames;
  for (std::size_t f = 0; f < kFrames; ++f) {
    // A step is added before each frame is stored, so the frames form a random walk and frame 0
    // already differs from the starting draw.
    for (auto& p : cur)
      for (int k = 0; k < 3; ++k) p[k] += 0.8f * next();
    frames.push_back(cur);
  }
  return {System::with_atoms(std::move(atoms), std::move(interner), frames[0]), frames};
}

Selection all_atoms() { return atom_range(0, kAtoms, "all"); }

// With `spoiled`, atoms that are not finite in some frames: an anchor of
// residue 1 not a number in frames 2 to 6, one of residue 4 infinite in
// frame 9 (their groups are absent from those frames).
PlanOutput::TimeSeries run(Plan& plan, bool gpu, bool spoiled = false) {
  // Atom 3 is the first atom of residue 1 and atom 12 the first of residue 4. The loop bound is
  // inclusive, so the NaN covers five frames, 2 through 6.
  Data d = make_data();
  if (spoiled) {
    for (std::size_t f = 2; f <= 6; ++f) d.frames[f][3][0] = std::nanf("");
    d.frames[9][12][1] = INFINITY;
  }
  std::vector<SelectedFrame> sf;
  for (std::size_t f = 0; f < d.frames.size(); ++f)
    sf.push_back(SelectedFrame{d.frames[f], 2.0f * static_cast<float>(f), CellBox::Orthorhombic(20, 20, 20)});
  SelectedFramesReader reader(std::move(sf), kAtoms);
  Executor ex(d.system.clone());
  ex.with_chunk_frames(4);
  if (gpu) ex.set_device(emulator_device());
  auto out = ex.run_plan(plan, reader);
  // On failure the test is marked failed and an empty series comes back, which the row checks in
  // expect_close then reject.
  EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().to_string());
  if (!out.ok()) return {};
  const auto* ts = out->get_if<PlanOutput::TimeSeries>();
  return ts ? *ts : PlanOutput::TimeSeries{};
}

void expect_close(const PlanOutput::TimeSeries& a, const PlanOutput::TimeSeries& b) {
  ASSERT_EQ(a.rows, b.rows);
  ASSERT_EQ(a.cols, b.cols);
  // More than one row keeps two empty or one-row outputs from passing as a match.
  ASSERT_GT(a.rows, 1u);
  EXPECT_EQ(a.time, b.time);
  for (std::size_t k = 0; k < a.data.size(); ++k) EXPECT_NEAR(a.data[k], b.data[k], 2e-5f) << "at " << k;
}

ra::RotAcfPlan make(bool plane, LagMode mode) {
  ra::OrientationSpec o = plane ? ra::OrientationSpec(ra::PlaneIndices{{1, 2, 3}})
                                : ra::OrientationSpec(ra::VectorIndices{{3, 1}});
  // Five group types are given, one for each residue that GroupBy::resid() makes here.
  ra::RotAcfPlan p = ra::RotAcfPlan(all_atoms(), GroupBy::resid(), o, true).with_group_types({1, 0, 1, 1, 0});
  p.lag_mode = mode;
  p.length_scale = 0.1;
  return p;
}

// Also with groups absent from some frames (their pairs not measured), in
// every lag mode; the device's fft sweep then gives way to the host's.
TEST(PlansGpuRotAcf, FftAndRingOnGpuMatchCpu) {
  for (bool spoiled : {false, true}) {
    for (bool plane : {false, true}) {
      for (LagMode mode : {LagMode::Fft, LagMode::Ring, LagMode::MultiTau}) {
        // Multi-tau is run only on the spoiled frames, where groups are absent from some frames.
        if (mode == LagMode::MultiTau && !spoiled) continue;
        SCOPED_TRACE(::testing::Message() << "spoiled " << spoiled << " plane " << plane << " mode "
                                          << static_cast<int>(mode));
        // Each run uses its own plan, because the plan keeps the device state that has_gpu_state
        // reports on.
        ra::RotAcfPlan cpu = make(plane, mode), gpu = make(plane, mode);
        cpu.max_lag = gpu.max_lag = 8;
        cpu.multi_tau_m = gpu.multi_tau_m = 4;
        cpu.dt_decimation = gpu.dt_decimation = std::array<std::size_t, 4>{3, 2, 100, 1};
        const auto a = run(cpu, false, spoiled);
        const auto b = run(gpu, true, spoiled);
        EXPECT_FALSE(cpu.has_gpu_state());
        EXPECT_TRUE(gpu.has_gpu_state());
        EXPECT_EQ(a.cols, 6u);
        expect_close(a, b);
        // Even when atoms are NaN or infinite, absent groups must leave every result finite.
        for (const float v : a.data) EXPECT_TRUE(std::isfinite(v));
      }
    }
  }
}

TEST(PlansGpuXcorr, FftOnGpuMatchesRingOnCpu) {
  using zodi_engine::plans::analysis::xcorr::XcorrPlan;
  auto sel_s = [](std::vector<uint32_t> v) { return sel(std::move(v), "s"); };
  for (bool weighted : {false, true}) {
    XcorrPlan ring(sel_s({0, 1, 2, 3}), sel_s({6, 7, 11}), true, weighted);
    ring.lag_mode = LagMode::Ring;
    // Ring lags up to kFrames - 1 = 12 cover every lag the FFT path yields, so both outputs have
    // 12 rows.
    ring.max_lag = kFrames - 1;
    XcorrPlan fft(sel_s({0, 1, 2, 3}), sel_s({6, 7, 11}), true, weighted);
    fft.lag_mode = LagMode::Fft;
    const auto a = run(ring, false);
    const auto b = run(fft, true);
    EXPECT_TRUE(fft.has_gpu_state());
    ASSERT_EQ(b.rows, kFrames - 1);
    ASSERT_EQ(a.time, b.time);
    for (std::size_t k = 0; k < a.data.size(); ++k)
      EXPECT_NEAR(a.data[k], b.data[k], 1e-4f * std::max(1.0f, std::fabs(a.data[k]))) << k;
  }
}

TEST(PlansGpuDipole, GpuMatchesCpu) {
  using zodi_engine::plans::analysis::dipole::DipoleAlignmentPlan;
  std::vector<double> q(kAtoms);
  // The charges repeat -0.8, 0.4, 0.4, so each three-atom residue sums to zero charge.
  for (std::size_t i = 0; i < kAtoms; ++i) q[i] = i % 3 == 0 ? -0.8 : 0.4;
  auto make = [&] {
    return DipoleAlignmentPlan(all_atoms(), q, GroupBy::resid(), 0.5).with_group_types({0, 1, 1, 0, 1});
  };
  for (bool spoiled : {false, true}) {
    DipoleAlignmentPlan cpu = make(), gpu = make();
    const auto a = run(cpu, false, spoiled);
    const auto b = run(gpu, true, spoiled);
    EXPECT_TRUE(gpu.has_gpu_state());
    // There is one row per frame, 13 in all.
    ASSERT_EQ(a.rows, kFrames);
    ASSERT_EQ(a.cols, 18u);
    expect_close(a, b);
    for (const float v : a.data) EXPECT_TRUE(std::isfinite(v));
  }
}

}  // namespace
