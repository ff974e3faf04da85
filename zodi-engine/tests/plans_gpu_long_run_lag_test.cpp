// The time-lag plans on the GPU over a long run: 6,000 frames 0.1 ps apart,
// where single-precision frame times drift by more than the bin tolerance,
// against their CPU paths on the same frames. Every lag row must agree.
#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "zodi-core/src/system.hpp"
#include "zodi-engine/src/executor/executor.hpp"
#include "zodi-engine/src/plans/analysis/conductivity/conductivity.hpp"
#include "zodi-engine/src/plans/analysis/msd/msd.hpp"
#include "zodi-engine/src/plans/analysis/rotacf/rotacf.hpp"
#include "zodi-engine/tests/gpu_plan_test_support.hpp"

namespace {

using namespace zodi_engine::executor;
using gpu_plan_test::UnitDraw;
using gpu_plan_test::atom_range;
using zodi_core::CellBox;
using zodi_core::System;
using zodi_engine::plans::analysis::common::LagMode;
using zodi_engine::plans::analysis::grouping::GroupBy;
using Pos = std::array<float, 4>;
namespace ra = zodi_engine::plans::analysis::rotacf;

// Atoms 2r and 2r+1 make residue r, so four atoms form two residues, and 6000 frames give lags 1
// to 5999.
constexpr std::size_t kResidues = 2, kAtoms = 2 * kResidues, kFrames = 6000;

struct Data {
  System system;
  std::vector<std::vector<Pos>> frames;
};

// Two-atom residues (bond 1.2 A) diffusing and tumbling in a 30 A box,
// unwrapped.
const Data& data() {
  // Built once, on the first call, and shared by every run in both tests, so the CPU and GPU runs
  // read the same positions. The fixed seed makes those positions repeatable.
  static const Data d = [] {
    UnitDraw draw{7u};
    auto next = [&] { return draw.next(); };
    zodi_core::interner::StringInterner interner;
    zodi_core::system::AtomTable atoms;
    const uint32_t x = interner.intern_upper("C");
    const uint32_t a = interner.intern("A");
    // Residue number i / 2 puts atoms 0 and 1 in residue 0 and atoms 2 and 3 in residue 1, which
    // GroupBy::resid() then groups.
    for (std::size_t i = 0; i < kAtoms; ++i) atoms.push(x, x, static_cast<int32_t>(i / 2), a, x, 1.0f);
    std::vector<std::array<double, 3>> centre(kResidues), axis(kResidues, {1, 0, 0});
    for (auto& c : centre) c = {30.0 * next(), 30.0 * next(), 30.0 * next()};
    std::vector<std::vector<Pos>> frames;
    for (std::size_t f = 0; f < kFrames; ++f) {
      std::vector<Pos> fr(kAtoms);
      for (std::size_t r = 0; r < kResidues; ++r) {
        double norm = 0;
        // Each frame, for each component, the centre takes one draw and then the axis takes one.
        // Both are kept in double, so the walk itself gathers no float rounding.
        for (int k = 0; k < 3; ++k) {
          centre[r][k] += 0.3 * next();
          axis[r][k] += 0.2 * next();
          norm += axis[r][k] * axis[r][k];
        }
        for (int k = 0; k < 3; ++k) {
          // Renormalising keeps the axis at unit length, so the atoms at centre minus and plus 0.6
          // times the axis stay 1.2 apart with their midpoint at the centre, up to the float cast.
          axis[r][k] /= std::sqrt(norm);
          fr[2 * r][k] = static_cast<float>(centre[r][k] - 0.6 * axis[r][k]);
          fr[2 * r + 1][k] = static_cast<float>(centre[r][k] + 0.6 * axis[r][k]);
        }
        fr[2 * r][3] = fr[2 * r + 1][3] = 1.0f;
      }
      frames.push_back(std::move(fr));
    }
    return Data{System::with_atoms(std::move(atoms), std::move(interner), frames[0]), std::move(frames)};
  }();
  return d;
}

// Feeds every frame at time 0.1f·f, in a fixed 30 A cube, to a fresh executor on the host or on an
// emulated CUDA device, and returns the time series. A failed run or another output kind gives an
// empty series, so the callers' row checks then fail.
PlanOutput::TimeSeries run(Plan& plan, bool gpu) {
  const Data& d = data();
  std::vector<SelectedFrame> sf;
  for (std::size_t f = 0; f < d.frames.size(); ++f)
    sf.push_back(SelectedFrame{d.frames[f], 0.1f * static_cast<float>(f), CellBox::Orthorhombic(30, 30, 30)});
  SelectedFramesReader reader(std::move(sf), kAtoms);
  Executor ex(d.system.clone());
  // 512-frame chunks cut the 6000 frames into eleven full chunks and one of 368, so most lags pair
  // frames from different chunks.
  ex.with_chunk_frames(512);
  if (gpu) {
    // One order of blocks and threads: the sweeps add no float atomically.
    auto backend = std::make_shared<zodi_gpu::testing::EmulatorBackend>();
    backend->check_orders = false;
    ex.set_device(Device::cuda(std::move(*zodi_gpu::cuda::GpuContext::create_with_backend(backend, 0))));
  }
  auto out = ex.run_plan(plan, reader);
  EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().to_string());
  if (!out.ok()) return {};
  const auto* ts = out->get_if<PlanOutput::TimeSeries>();
  return ts ? *ts : PlanOutput::TimeSeries{};
}

std::unique_ptr<Plan> msd_plan() {
  auto p = std::make_unique<zodi_engine::plans::analysis::msd::MsdPlan>(atom_range(0, kAtoms, "all"),
                                                                       GroupBy::resid());
  p->lag_mode = LagMode::Fft;
  return p;
}

// Every lag of the run against the direct sums over frame pairs in double:
// lag k must take exactly the pairs k frames apart.
TEST(PlansGpuLongRunLag, MsdMatchesDirectSumsAtEveryLag) {
  auto plan = msd_plan();
  const auto b = run(*plan, true);
  // One row per lag: row lag - 1 holds lag lag.
  ASSERT_EQ(b.rows, kFrames - 1);
  ASSERT_EQ(b.cols, 8u);  // x, y, z, total; the one type and all groups
  // The reference centre of residue r in frame f is the midpoint of its two atoms, summed in
  // double from the same float positions the plan reads.
  std::vector<std::array<double, 3>> c(kFrames * kResidues);
  for (std::size_t f = 0; f < kFrames; ++f)
    for (std::size_t r = 0; r < kResidues; ++r)
      for (int k = 0; k < 3; ++k)
        c[f * kResidues + r][k] = 0.5 * (double(data().frames[f][2 * r][k]) + data().frames[f][2 * r + 1][k]);
  std::size_t bad = 0;
  // The direct sums over all lags visit (5999 · 6000) / 2, about 18 million, frame pairs for each
  // residue.
  for (std::size_t lag = 1; lag < kFrames; ++lag) {
    double s[3] = {};
    for (std::size_t i = 0; i + lag < kFrames; ++i)
      for (std::size_t r = 0; r < kResidues; ++r)
        for (int k = 0; k < 3; ++k) {
          const double d = c[(i + lag) * kResidues + r][k] - c[i * kResidues + r][k];
          s[k] += d * d;
        }
    // Pairs are counted over both residues: lag 1 gives 5999 · 2 = 11998 and lag 5999 gives 2.
    const double n = double((kFrames - lag) * kResidues);
    const double want[4] = {s[0] / n, s[1] / n, s[2] / n, (s[0] + s[1] + s[2]) / n};
    // Time is checked to 1e-6 per frame of lag; for example, lag 5999 must read 599.9 within
    // 0.006.
    ASSERT_NEAR(b.time[lag - 1], 0.1 * lag, 1e-6 * lag);
    for (std::size_t j = 0; j < 8; ++j) {
      const double got = b.data[(lag - 1) * 8 + j];
      // Column j is compared with component j / 2: columns 0-1 with x, 2-3 with y, 4-5 with z and
      // 6-7 with the total. bad grows only on a miss, and only the first five misses are reported.
      if (std::fabs(got - want[j / 2]) > 1e-4 * want[j / 2] && bad++ < 5)
        ADD_FAILURE() << "lag " << lag << " column " << j << ": " << got << " want " << want[j / 2];
    }
  }
}

// The other time-binned plans against their CPU paths (double-precision
// transforms) over a long run: every row within 1e-4.
TEST(PlansGpuLongRunLag, RotAcfAndConductivityMatchCpu) {
  const auto all = atom_range(0, kAtoms, "all");
  struct Case {
    const char* name;
    bool relative;  // to each value, else to 1 (a correlation)
    std::function<std::unique_ptr<Plan>()> make;
  };
  const Case cases[] = {
      {"rotacf", false,
       [&] {
         auto p = std::make_unique<ra::RotAcfPlan>(all, GroupBy::resid(), ra::VectorIndices{{1, 2}}, true);
         p->lag_mode = LagMode::Fft;
         return p;
       }},
      {"conductivity", true,
       [&] {
         auto p = std::make_unique<zodi_engine::plans::analysis::conductivity::ConductivityPlan>(
             all, std::vector<double>{0.5, 0.5, -0.7, -0.3}, GroupBy::resid(), 300.0);
         p->lag_mode = LagMode::Fft;
         return p;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each path gets its own plan object, so state kept by the GPU run cannot reach the CPU
    // result.
    auto cpu = c.make(), gpu = c.make();
    const auto a = run(*cpu, false);
    const auto b = run(*gpu, true);
    // The CPU path must give at least every lag; the GPU path must then give the same rows and
    // columns and exactly equal times.
    ASSERT_GE(a.rows, kFrames - 1);
    ASSERT_EQ(b.rows, a.rows);
    ASSERT_EQ(b.cols, a.cols);
    EXPECT_EQ(b.time, a.time);
    std::size_t bad = 0;
    for (std::size_t k = 0; k < a.data.size(); ++k) {
      const double x = a.data[k], y = b.data[k];
      // A relative case allows 1e-4 of the CPU value, and a correlation a flat 1e-4. As above,
      // only the first five misses are reported.
      if (std::fabs(x - y) > 1e-4 * (c.relative ? std::fabs(x) : 1.0) && bad++ < 5)
        ADD_FAILURE() << "column " << k % a.cols << " row " << k / a.cols << ": cpu " << x << " gpu " << y;
    }
  }
}

}  // namespace
