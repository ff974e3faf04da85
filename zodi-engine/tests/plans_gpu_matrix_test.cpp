// The matrix, principal-component and projection plans compute on the host
// whatever the device: on the GPU emulator they give bit for bit what they
// give on the CPU, and launch nothing.
#include <memory>

#include <gtest/gtest.h>

#include "zodi-core/src/system.hpp"
#include "zodi-engine/src/executor/executor.hpp"
#include "zodi-engine/src/plans/matrix/matrix.hpp"
#include "zodi-engine/tests/gpu_plan_test_support.hpp"

namespace {

using namespace zodi_engine::executor;
using gpu_plan_test::UnitDraw;
using gpu_plan_test::sel;
using zodi_core::CellBox;
using zodi_core::Selection;
using zodi_core::System;
using Pos = std::array<float, 4>;
namespace mx = zodi_engine::plans::matrix;

constexpr std::size_t kAtoms = 12, kFrames = 7;

// Atom i has residue number i and a last atom value cycling 1, 2, 3, 4; no reference frame is
// given.
System make_system() {
  zodi_core::interner::StringInterner interner;
  zodi_core::system::AtomTable atoms;
  const uint32_t x = interner.intern_upper("X");
  for (std::size_t i = 0; i < kAtoms; ++i)
    atoms.push(x, x, static_cast<int32_t>(i), x, x, 1.0f + static_cast<float>(i % 4));
  return System::with_atoms(std::move(atoms), std::move(interner), std::nullopt);
}

// Each call restarts the draw at seed 777, so both runs get the same seven frames, with
// coordinates draw·12 + 6.
std::vector<std::vector<Pos>> make_frames() {
  UnitDraw draw{777u};
  auto next = [&] { return draw.next() * 12.0f; };
  std::vector<std::vector<Pos>> frames(kFrames);
  for (auto& fr : frames)
    for (std::size_t a = 0; a < kAtoms; ++a) fr.push_back({next() + 6.0f, next() + 6.0f, next() + 6.0f, 1.0f});
  return frames;
}

// The run's values (Matrix data, or eigenvalues then eigenvectors).
std::vector<float> run(Plan& plan, bool gpu, std::shared_ptr<zodi_gpu::testing::EmulatorBackend>* backend) {
  const System sys = make_system();
  std::vector<SelectedFrame> sf;
  for (const auto& f : make_frames()) sf.push_back(SelectedFrame{f, 0.0f, CellBox::Orthorhombic(12, 12, 12)});
  SelectedFramesReader reader(std::move(sf), kAtoms);
  Executor ex(sys.clone());
  // 3-frame chunks split the seven frames 3, 3, 1, so the host path must carry its sums across
  // chunks.
  ex.with_chunk_frames(3);
  if (gpu) {
    *backend = std::make_shared<zodi_gpu::testing::EmulatorBackend>();
    ex.set_device(Device::cuda(std::move(*zodi_gpu::cuda::GpuContext::create_with_backend(*backend, 0))));
  }
  auto out = ex.run_plan(plan, reader);
  EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().to_string());
  if (!out.ok()) return {};
  // PCA results are flattened as eigenvalues followed by eigenvectors, so one vector comparison
  // covers both.
  if (auto* p = out->get_if<PcaOutput>()) {
    std::vector<float> v = p->eigenvalues;
    v.insert(v.end(), p->eigenvectors.begin(), p->eigenvectors.end());
    return v;
  }
  return out->get_if<PlanOutput::Matrix>()->data;
}

// Builds two fresh plans, runs one on the host and one on the emulator, and requires equal float
// vectors, no kernel launch and no device allocation still live.
template <class Make>
void expect_host_result(Make make) {
  auto cpu_plan = make();
  auto gpu_plan = make();
  std::shared_ptr<zodi_gpu::testing::EmulatorBackend> backend;
  const auto a = run(cpu_plan, false, nullptr);
  const auto b = run(gpu_plan, true, &backend);
  ASSERT_FALSE(a.empty());
  EXPECT_EQ(a, b);
  EXPECT_TRUE(backend->launches.empty());
  EXPECT_EQ(backend->live_allocations(), 0u);
}

// Five atoms, hence 15 coordinates: the length of each vector handed to the projection plan below.
const std::vector<uint32_t> kSel{0, 2, 3, 7, 11};

TEST(GpuMatrixPlans, DeviceIsIgnored) {
  for (auto mode : {mx::MatrixMode::Dist, mx::MatrixMode::Covar, mx::MatrixMode::MwCovar, mx::MatrixMode::Correl})
    expect_host_result([&] { return mx::MatrixPlan(sel(kSel), mode, true); });
  expect_host_result([] { return mx::PcaPlan(sel(kSel), 4, true); });
  expect_host_result([] { return mx::AnalyzeModesPlan(sel(kSel), 4, false); });
  // Two vectors of 15 laid end to end: the first all 1.0, the second alternating -0.5, 0.5 from
  // index 0.
  std::vector<double> ev(2 * 15, 0.0);
  for (std::size_t i = 0; i < 15; ++i) ev[i] = 1.0, ev[15 + i] = (i % 2) ? 0.5 : -0.5;
  expect_host_result([&] { return *mx::ProjectionPlan::create(sel(kSel), ev, 2, 15, std::nullopt, true); });
}

}  // namespace
