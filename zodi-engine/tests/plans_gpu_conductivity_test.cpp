// The GPU paths of the conductivity and dielectric plans on the host
// emulator against their CPU paths on the same frames, to single-precision
// rounding.
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "zodi-core/src/system.hpp"
#include "zodi-engine/src/executor/executor.hpp"
#include "zodi-engine/src/plans/analysis/conductivity/conductivity.hpp"
#include "zodi-engine/src/plans/analysis/dielectric/dielectric.hpp"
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
using zodi_engine::plans::analysis::conductivity::ConductivityPlan;
using zodi_engine::plans::analysis::grouping::GroupBy;
using Pos = std::array<float, 4>;

// Twelve atoms make the six two-atom residues, and the eleven frames are enough for the four-frame
// chunks set in run to span several chunks.
constexpr std::size_t kAtoms = 12, kFrames = 11;

// The system is built from the first frame's positions, while frames keeps every frame for the
// reader.
struct Data {
  System system;
  std::vector<std::vector<Pos>> frames;
};

// Six residues of two atoms (masses 12 and 1) random-walking in a 20 A box,
// wrapped into it so that the plans must unwrap.
Data make_data() {
  // A fixed seed makes each make_data call produce identical frames, so the CPU and GPU runs,
  // which each build their own Data, see the same input.
  UnitDraw draw{99u};
  auto next = [&] { return draw.next(); };
  zodi_core::interner::StringInterner interner;
  zodi_core::system::AtomTable atoms;
  const uint32_t x = interner.intern_upper("C");
  const uint32_t a = interner.intern("A");
  // Atom i belongs to residue i / 2, and even atoms weigh 12 and odd atoms 1; for example, atoms 4
  // and 5 form residue 2 with masses 12 and 1.
  for (std::size_t i = 0; i < kAtoms; ++i)
    atoms.push(x, x, static_cast<int32_t>(i / 2), a, x, i % 2 == 0 ? 12.0f : 1.0f);
  std::vector<std::vector<Pos>> frames;
  std::vector<Pos> cur(kAtoms);
  for (auto& p : cur) p = {20 * next() + 10, 20 * next() + 10, 20 * next() + 10, 1};
  for (std::size_t f = 0; f < kFrames; ++f) {
    std::vector<Pos> fr;
    for (std::size_t i = 0; i < kAtoms; ++i) {
      // Only even atoms take a random step. Each odd atom is placed at the fixed offset (0.3, 0.6,
      // 0.9) from its partner, so every residue keeps a rigid shape while it wanders.
      if (i % 2 == 0)
        for (int k = 0; k < 3; ++k) cur[i][k] += 2.0f * next();
      else
        for (int k = 0; k < 3; ++k) cur[i][k] = cur[i - 1][k] + 0.3f * static_cast<float>(k + 1);
    }
    frames.push_back(cur);
  }
  // The topology takes its positions from frame 0, and all eleven frames, frame 0 included, are
  // fed again through the reader.
  return {System::with_atoms(std::move(atoms), std::move(interner), frames[0]), frames};
}

Selection all_atoms() { return atom_range(0, kAtoms, "all"); }

// With absent set, non-finite coordinates are written into the freshly built frames, so both paths
// receive the same missing data.
PlanOutput::TimeSeries run(Plan& plan, bool gpu, bool absent = false) {
  Data d = make_data();
  if (absent) {
    // Residue 1 not a number in frame 4, residue 3 infinite in the first two.
    d.frames[4][2][0] = std::numeric_limits<float>::quiet_NaN();
    for (std::size_t f = 0; f < 2; ++f) d.frames[f][7][1] = std::numeric_limits<float>::infinity();
  }
  std::vector<SelectedFrame> sf;
  for (std::size_t f = 0; f < d.frames.size(); ++f)
    sf.push_back(SelectedFrame{d.frames[f], 0.25f * static_cast<float>(f), CellBox::Orthorhombic(20, 20, 20)});
  SelectedFramesReader reader(std::move(sf), kAtoms);
  Executor ex(d.system.clone());
  ex.with_chunk_frames(4);
  if (gpu) ex.set_device(emulator_device());
  auto out = ex.run_plan(plan, reader);
  EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().to_string());
  // A failed run returns an empty series, and expect_close then stops at its rows > 0 assertion
  // instead of comparing nothing.
  if (!out.ok()) return {};
  const auto* ts = out->get_if<PlanOutput::TimeSeries>();
  return ts ? *ts : PlanOutput::TimeSeries{};
}

// The tolerance scales with the largest magnitude in a, never below 1; if the largest |value| is
// 50, each element may differ by 2e-4 * 50 = 0.01.
void expect_close(const PlanOutput::TimeSeries& a, const PlanOutput::TimeSeries& b) {
  ASSERT_EQ(a.rows, b.rows);
  ASSERT_EQ(a.cols, b.cols);
  ASSERT_GT(a.rows, 0u);
  // The time columns must match exactly, because both paths take them from the same frame stamps.
  EXPECT_EQ(a.time, b.time);
  float top = 1.0f;
  for (const float v : a.data) top = std::max(top, std::fabs(v));
  for (std::size_t k = 0; k < a.data.size(); ++k) EXPECT_NEAR(a.data[k], b.data[k], 2e-4f * top) << "at " << k;
}

// Residue charges +1, -1, +2, -1, 0, -1 split over their two atoms.
std::vector<double> charges() {
  // Each residue's charge is split 0.75 to its even (heavy) atom and 0.25 to its odd atom, so
  // residue 2's +2 becomes 1.5 on atom 4 and 0.5 on atom 5.
  const double q[6] = {1, -1, 2, -1, 0, -1};
  std::vector<double> out;
  for (double v : q) {
    out.push_back(0.75 * v);
    out.push_back(0.25 * v);
  }
  return out;
}

TEST(PlansGpuConductivity, FftOnGpuMatchesCpu) {
  for (const bool trans : {false, true}) {
    auto make = [&] {
      ConductivityPlan p =
          ConductivityPlan(all_atoms(), charges(), GroupBy::resid(), 310.0).with_group_types({1, 0, 1, 0, 0, 1});
      p.lag_mode = LagMode::Fft;
      p.transference = trans;
      p.length_scale = 0.1;
      p.dt_decimation = std::array<std::size_t, 4>{4, 2, 100, 1};
      return p;
    };
    ConductivityPlan cpu = make(), gpu = make();
    const auto a = run(cpu, false);
    const auto b = run(gpu, true);
    // Only the plan run with a device keeps GPU state afterwards.
    EXPECT_FALSE(cpu.has_gpu_state());
    EXPECT_TRUE(gpu.has_gpu_state());
    // Without transference the series has a single column; with it, five.
    EXPECT_EQ(a.cols, trans ? 5u : 1u);
    expect_close(a, b);
    if (trans) {
      // The data is row-major with five columns, so r * 5 + 1 and r * 5 + 2 are columns 1 and 2 of
      // row r, which must be exactly equal.
      for (std::size_t r = 0; r < b.rows; ++r) EXPECT_EQ(b.data[r * 5 + 1], b.data[r * 5 + 2]);
    }
  }
}

TEST(PlansGpuConductivity, RingWithGpuCentresMatchesCpu) {
  for (const bool trans : {false, true}) {
    ConductivityPlan cpu(all_atoms(), charges(), GroupBy::resid(), 300.0),
        gpu(all_atoms(), charges(), GroupBy::resid(), 300.0);
    cpu.lag_mode = gpu.lag_mode = LagMode::Ring;
    cpu.transference = gpu.transference = trans;
    // A max_lag of 12 is larger than the 11 frames available.
    cpu.max_lag = gpu.max_lag = 12;
    expect_close(run(cpu, false), run(gpu, true));
  }
}

// Groups absent from some frames stand where they last were present, on
// the device centres and in its lag sweep as on the host.
TEST(PlansGpuConductivity, AbsentGroupsOnGpuMatchCpu) {
  for (const LagMode mode : {LagMode::Fft, LagMode::Ring})
    for (const bool trans : {false, true}) {
      auto make = [&] {
        ConductivityPlan p =
            ConductivityPlan(all_atoms(), charges(), GroupBy::resid(), 300.0).with_group_types({1, 0, 1, 0, 0, 1});
        p.lag_mode = mode;
        p.transference = trans;
        p.max_lag = 12;
        return p;
      };
      ConductivityPlan cpu = make(), gpu = make();
      const auto a = run(cpu, false, true);
      expect_close(a, run(gpu, true, true));
      // Even with NaN and infinite inputs, every CPU output value must be finite.
      for (const float v : a.data) EXPECT_TRUE(std::isfinite(v));
    }
}

TEST(PlansGpuDielectric, UnwholeGroupsOnGpuMatchCpu) {
  using zodi_engine::plans::analysis::dielectric::DielectricPlan;
  const Data d = make_data();
  // The backend is held here so its upload record can still be read after the executor is gone.
  auto backend = std::make_shared<zodi_gpu::testing::EmulatorBackend>();
  auto run_diel = [&](DielectricPlan& p, bool gpu) {
    std::vector<SelectedFrame> sf;
    for (std::size_t f = 0; f < d.frames.size(); ++f)
      sf.push_back(SelectedFrame{d.frames[f], 0.25f * static_cast<float>(f), CellBox::Orthorhombic(20, 20, 20)});
    SelectedFramesReader reader(std::move(sf), kAtoms);
    Executor ex(d.system.clone());
    ex.with_chunk_frames(4);
    if (gpu) ex.set_device(emulator_device(backend));
    auto out = ex.run_plan(p, reader);
    EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().to_string());
    const auto* r = out.ok() ? out->get_if<DielectricOutput>() : nullptr;
    return r ? *r : DielectricOutput{};
  };
  auto make = [&] {
    DielectricPlan p(all_atoms(), charges(), GroupBy::resid());
    p.make_whole = false;
    p.length_scale = 0.5;
    return p;
  };
  // whole differs only in make_whole and runs on the same backend after the upload count is taken,
  // so it does not affect that count.
  DielectricPlan cpu = make(), gpu = make(), whole = make();
  whole.make_whole = true;
  const auto a = run_diel(cpu, false);
  const auto b = run_diel(gpu, true);
  // The stored run goes to the device once for centres and dipoles alike.
  EXPECT_EQ(gpu_plan_test::uploads_of(*backend, kFrames * kAtoms * 16), 1u);
  run_diel(whole, true);
  EXPECT_TRUE(gpu.has_gpu_state());
  EXPECT_FALSE(whole.has_gpu_state());
  // There is one rotational, translational and cross term per frame.
  ASSERT_EQ(a.rot_sq.size(), kFrames);
  ASSERT_EQ(b.rot_sq.size(), kFrames);
  for (std::size_t f = 0; f < kFrames; ++f) {
    EXPECT_NEAR(a.rot_sq[f], b.rot_sq[f], 1e-4f * std::max(1.0f, a.rot_sq[f]));
    EXPECT_NEAR(a.trans_sq[f], b.trans_sq[f], 1e-4f * std::max(1.0f, a.trans_sq[f]));
    EXPECT_NEAR(a.rot_trans[f], b.rot_trans[f], 1e-4f * std::max(1.0f, std::fabs(a.rot_trans[f])));
  }
  // The total gets the looser 1e-3 relative tolerance.
  EXPECT_NEAR(a.dielectric_total, b.dielectric_total, 1e-3f * std::fabs(a.dielectric_total));
  EXPECT_NEAR(a.mu_avg, b.mu_avg, 1e-4f * a.mu_avg);
}

}  // namespace
