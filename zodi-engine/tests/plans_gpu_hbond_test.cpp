// HbondPlan's GPU path on the host emulator against its CPU path.
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "zodi-core/src/system.hpp"
#include "zodi-engine/src/executor/executor.hpp"
#include "zodi-engine/src/plans/analysis/hbond/hbond.hpp"
#include "zodi-gpu/tests/support/emulator_backend.hpp"

namespace {

using namespace zodi_engine::executor;
using zodi_core::CellBox;
using zodi_core::Selection;
using zodi_core::System;
using zodi_engine::plans::analysis::hbond::HbondPlan;
using Pos = std::array<float, 4>;

constexpr std::size_t kAtoms = 40, kFrames = 6;

Selection sel(std::vector<uint32_t> idx) {
  return Selection{"test", std::make_shared<const std::vector<uint32_t>>(std::move(idx))};
}

Device emulator_device() {
  auto backend = std::make_shared<zodi_gpu::testing::EmulatorBackend>();
  return Device::cuda(std::move(*zodi_gpu::cuda::GpuContext::create_with_backend(backend, 0)));
}

// Positions on a 0.5 A grid: squared distances, imaged ones included, are
// multiples of 1/16 A^2, and the cutoff of 3.4 A (11.56 A^2) lies between
// two of them, so no pair sits within rounding of it and the CPU (double)
// and device (single) counts must agree.
std::vector<float> run(HbondPlan& plan, bool gpu, CellBox box = CellBox::None()) {
  uint32_t s = 777u;
  auto next = [&] {
    s = s * 1664525u + 1013904223u;
    return 0.5f * static_cast<float>((s >> 8) % 17u);
  };
  std::vector<SelectedFrame> sf;
  for (std::size_t f = 0; f < kFrames; ++f) {
    std::vector<Pos> fr;
    for (std::size_t i = 0; i < kAtoms; ++i) fr.push_back({next(), next(), next(), 1.0f});
    sf.push_back(SelectedFrame{fr, std::nullopt, box});
  }
  SelectedFramesReader reader(std::move(sf), kAtoms);
  zodi_core::interner::StringInterner in;
  zodi_core::system::AtomTable t;
  const uint32_t x = in.intern_upper("X");
  for (std::size_t i = 0; i < kAtoms; ++i) t.push(x, x, 1, x, x, 1.0f);
  Executor ex(System::with_atoms(std::move(t), std::move(in), std::nullopt));
  ex.with_chunk_frames(4);
  if (gpu) ex.set_device(emulator_device());
  auto out = ex.run_plan(plan, reader);
  EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().to_string());
  if (!out.ok()) return {};
  return out->get_if<PlanOutput::TimeSeries>()->data;
}

TEST(HbondGpu, MatchesCpuInBothModes) {
  std::vector<uint32_t> donors, hyd, acc;
  for (uint32_t i = 0; i < 12; ++i) {
    donors.push_back(i);
    hyd.push_back(i + 12);
  }
  for (uint32_t i = 6; i < kAtoms; ++i) acc.push_back(i);
  HbondPlan dist(sel(donors), sel(acc), 3.4);
  const auto cpu = run(dist, false);
  EXPECT_EQ(run(dist, true), cpu);
  ASSERT_EQ(cpu.size(), kFrames);
  float total = 0;
  for (float c : cpu) total += c;
  EXPECT_GT(total, 0.0f);
  // 117 degrees: no angle between grid points has a cosine within
  // rounding of its cosine.
  HbondPlan ang = HbondPlan(sel(donors), sel(acc), 3.4).with_hydrogens(sel(hyd), 117.0);
  const auto cpu_a = run(ang, false);
  EXPECT_EQ(run(ang, true), cpu_a);
  // Through the faces of a 9.25 A cell (the grid spans 0 to 8 A; no grid
  // difference is half an edge, where two images tie), orthorhombic and
  // triclinic.
  for (const CellBox box :
       {CellBox::Orthorhombic(9.25f, 9.25f, 9.25f), CellBox::Triclinic({9.25f, 0, 0, 0, 9.25f, 0, 3, 0, 9.25f})}) {
    SCOPED_TRACE(box.is_triclinic() ? "triclinic" : "orthorhombic");
    const auto cpu_p = run(dist, false, box);
    EXPECT_EQ(run(dist, true, box), cpu_p);
    float more = 0;
    for (std::size_t f = 0; f < kFrames; ++f) more += cpu_p[f] - cpu[f];
    EXPECT_GT(more, 0.0f);
    const auto cpu_pa = run(ang, false, box);
    EXPECT_EQ(run(ang, true, box), cpu_pa);
  }
  HbondPlan empty(sel({}), sel(acc), 3.4);
  EXPECT_EQ(run(empty, true), std::vector<float>(kFrames, 0.0f));
}

}  // namespace
