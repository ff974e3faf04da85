// Every GPU path of the geometry, RMSD and fluctuation plans on the host
// emulator, against the CPU path on the same frames (single-precision
// agreement; principal axes compared up to sign).
#include <cmath>
#include <memory>

#include <gtest/gtest.h>

#include "zodi-core/src/system.hpp"
#include "zodi-engine/src/executor/executor.hpp"
#include "zodi-engine/src/plans/geometry/align.hpp"
#include "zodi-engine/src/plans/geometry/align_matrix.hpp"
#include "zodi-engine/src/plans/geometry/rms.hpp"
#include "zodi-engine/src/plans/geometry/trajectory.hpp"
#include "zodi-engine/src/plans/rg/rg.hpp"
#include "zodi-engine/src/plans/rmsd/rmsd.hpp"
#include "zodi-engine/tests/gpu_plan_test_support.hpp"

namespace {

using namespace zodi_engine::executor;
using gpu_plan_test::UnitDraw;
using gpu_plan_test::emulator_device;
using gpu_plan_test::sel;
using zodi_core::CellBox;
using zodi_core::Selection;
using zodi_core::System;
using Pos = std::array<float, 4>;
namespace geo = zodi_engine::plans::geometry;

// Residue numbers are `i / 4`, giving residues 0 to 9 of four atoms each. Chunks of 3 split the
// seven frames into 3, 3 and 1.
constexpr std::size_t kAtoms = 40, kFrames = 7;

System make_system(const std::vector<Pos>& ref) {
  zodi_core::interner::StringInterner interner;
  zodi_core::system::AtomTable atoms;
  const uint32_t x = interner.intern_upper("X");
  for (std::size_t i = 0; i < kAtoms; ++i)
    atoms.push(x, x, static_cast<int32_t>(i / 4), x, x, 1.0f + static_cast<float>(i % 5));
  return System::with_atoms(std::move(atoms), std::move(interner), ref);
}

std::vector<std::vector<Pos>> make_frames() {
  std::vector<std::vector<Pos>> frames;
  UnitDraw draw{12345u};
  auto next = [&] { return draw.next() * 20.0f; };
  std::vector<Pos> base(kAtoms);
  for (auto& p : base) p = {next() + 30.0f, next() - 10.0f, next(), 1.0f};
  for (std::size_t f = 0; f < kFrames; ++f) {
    // Frame f is turned about z by 0.3f radians and raised by f in z, with noise of 0.05 times a
    // scaled draw. For example, frame 3 is turned by 0.9 radians and raised by 3.
    const double a = 0.3 * static_cast<double>(f);
    std::vector<Pos> fr;
    for (const auto& p : base)
      fr.push_back({static_cast<float>(std::cos(a) * p[0] - std::sin(a) * p[1] + 0.05 * next()),
                    static_cast<float>(std::sin(a) * p[0] + std::cos(a) * p[1] + 0.05 * next()),
                    p[2] + 0.05f * next() + static_cast<float>(f), 1.0f});
    frames.push_back(std::move(fr));
  }
  return frames;
}

// `backend`: the emulator to run on, kept by the caller (none: a new one).
std::vector<float> run(Plan& plan, bool gpu, unsigned grid = 0,
                       std::shared_ptr<zodi_gpu::testing::EmulatorBackend> backend = nullptr) {
  const auto frames = make_frames();
  const System sys = make_system(frames[0]);
  std::vector<SelectedFrame> sf;
  // The frames have no cell, so no plan here images across a periodic box.
  for (const auto& f : frames) sf.push_back(SelectedFrame{f, 0.0f, CellBox::None()});
  SelectedFramesReader reader(std::move(sf), kAtoms);
  Executor ex(sys.clone());
  ex.with_chunk_frames(3);
  // When the caller passes a backend, the run uses it so the caller can count its uploads
  // afterwards. Otherwise a fresh emulator is made with the given grid limit, where 0 is the
  // default.
  if (gpu) ex.set_device(backend ? emulator_device(backend) : emulator_device(grid));
  auto out = ex.run_plan(plan, reader);
  EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().to_string());
  if (!out.ok()) return {};
  // Plans yield either a series or a matrix, and both are flattened to one vector of floats.
  if (auto* s = out->get_if<PlanOutput::Series>()) return s->values;
  return out->get_if<PlanOutput::Matrix>()->data;
}

// `floor`: an absolute tolerance for values near zero.
template <class Make>
void expect_same(Make make, float tol, bool up_to_sign = false, float floor = 0.0f) {
  auto cpu_plan = make();
  auto gpu_plan = make();
  const auto a = run(cpu_plan, false);
  const auto b = run(gpu_plan, true);
  ASSERT_EQ(a.size(), b.size());
  ASSERT_FALSE(a.empty());
  for (std::size_t k = 0; k < a.size(); ++k) {
    // With up_to_sign only magnitudes are compared, since an axis and its negation are both valid
    // answers.
    const float x = up_to_sign ? std::abs(a[k]) : a[k], y = up_to_sign ? std::abs(b[k]) : b[k];
    // The tolerance is max(floor, tol * max(1, |x|)). For example, tol 2e-3 and x = 50 allow 0.1,
    // while x = 0.001 with floor 6e-3 allows 6e-3.
    EXPECT_NEAR(x, y, std::max(floor, tol * std::max(1.0f, std::abs(x)))) << "at " << k;
  }
}

// These twelve atoms fall in residues 0, 1, 2, 3, 4, 5, 7 and 9, leaving residues 6 and 8 empty
// for the per-residue plan.
const std::vector<uint32_t> kSel{1, 3, 4, 8, 9, 15, 16, 22, 23, 30, 31, 38};

TEST(PlansGpu, RadiusOfGyration) {
  for (bool w : {false, true}) expect_same([&] { return zodi_engine::plans::rg::RgPlan(sel(kSel), w); }, 1e-5f);
}

TEST(PlansGpu, Rmsd) {
  for (bool frame0 : {false, true})
    for (bool align : {false, true}) {
      // A fitted RMSD comes from single-precision covariance sums: near zero
      // (a frame fitted to itself) its square root keeps an absolute error of
      // about sqrt(2^-24) times the coordinates' spread (10 here).
      expect_same([&] { return zodi_engine::plans::rmsd::RmsdPlan(sel(kSel), frame0, align); }, 2e-3f, false, 6e-3f);
      expect_same([&] { return zodi_engine::plans::rmsd::SymmRmsdPlan(sel(kSel), frame0, align); }, 2e-3f, false,
                  6e-3f);
    }
}

TEST(PlansGpu, Fluctuations) {
  expect_same([] { return geo::rms::RmsfPlan(sel(kSel)); }, 2e-3f);
  expect_same([] { return geo::rms::AtomicFluctPlan(sel(kSel)); }, 2e-3f);
  expect_same([] { return geo::rms::BfactorsPlan(sel(kSel)); }, 2e-3f);
}

TEST(PlansGpu, AlignSuperposeAndAverages) {
  for (bool mass : {false, true})
    for (bool norotate : {false, true}) {
      auto make_align = [&] {
        geo::align::AlignPlan p;
        p.selection = sel(kSel);
        p.mass = mass;
        p.norotate = norotate;
        return p;
      };
      expect_same(make_align, 1e-4f);
      auto make_sp = [&] {
        geo::align::SuperposePlan p;
        p.selection = sel(kSel);
        p.mass = mass;
        p.norotate = norotate;
        // Both paths fit to frame 0, so the CPU and device results share a reference.
        p.reference_is_frame0 = true;
        return p;
      };
      expect_same(make_sp, 1e-4f);
    }
  expect_same([] {
    geo::trajectory::MeanStructurePlan p;
    p.selection = sel(kSel);
    return p;
  }, 1e-5f);
  expect_same([] {
    geo::trajectory::AverageFramePlan p;
    p.selection = sel(kSel);
    return p;
  }, 1e-5f);
}

TEST(PlansGpu, PrincipalAxesAndPerResidue) {
  for (bool w : {false, true}) {
    expect_same([&] {
      geo::align::PrincipalAxesPlan p;
      p.selection = sel(kSel);
      p.mass_weighted = w;
      return p;
    }, 1e-3f, true);
    expect_same([&] {
      geo::align_matrix::AlignPrincipalAxisPlan p;
      p.selection = sel(kSel);
      p.mass = w;
      return p;
    }, 1e-3f, true);
  }
  for (bool align : {false, true})
    expect_same([&] {
      geo::rms::RmsdPerResPlan p;
      p.selection = sel(kSel);
      p.align = align;
      p.reference_is_frame0 = true;
      return p;
    }, 1e-4f);
}

// Each chunk of positions goes to the device once, for the centres and the
// tensor about them alike: chunks of 3, 3 and 1 frames.
TEST(PlansGpu, PrincipalAxesUploadEachChunkOnce) {
  auto backend = std::make_shared<zodi_gpu::testing::EmulatorBackend>();
  geo::align::PrincipalAxesPlan p;
  p.selection = sel(kSel);
  // The output is checked to hold 12 values per frame, 84 in all.
  ASSERT_EQ(run(p, true, 0, backend).size(), 12 * kFrames);
  // Each upload is 16 bytes per atom. The two three-frame chunks upload 3 * 40 * 16 = 1920 bytes
  // each, and the last one-frame chunk uploads 640 bytes once.
  EXPECT_EQ(gpu_plan_test::uploads_of(*backend, 3 * kAtoms * 16), 2u);
  EXPECT_EQ(gpu_plan_test::uploads_of(*backend, kAtoms * 16), 1u);
}

TEST(PlansGpu, ChunksBeyondTheDeviceGridSplitIntoLaunchesWithinIt) {
  // Chunks of 3 frames on a device whose grid holds 2 blocks on y and z:
  // every launch stays within the grid, and the results are the CPU's.
  auto rg = [] { return zodi_engine::plans::rg::RgPlan(sel(kSel), true); };
  auto rmsd = [] { return zodi_engine::plans::rmsd::RmsdPlan(sel(kSel), true, false); };
  auto per_res = [] {
    geo::rms::RmsdPerResPlan p;
    p.selection = sel(kSel);
    p.reference_is_frame0 = true;
    return p;
  };
  auto compare = [](std::vector<float> a, std::vector<float> b, float tol) {
    ASSERT_EQ(a.size(), b.size());
    ASSERT_FALSE(a.empty());
    for (std::size_t k = 0; k < a.size(); ++k) EXPECT_NEAR(a[k], b[k], tol * std::max(1.0f, std::abs(a[k]))) << k;
  };
  {
    auto cpu = rg(), gpu = rg();
    // A grid limit of 2 is below the three frames of a chunk, so each three-frame chunk must be
    // split into more than one launch.
    compare(run(cpu, false), run(gpu, true, 2), 1e-5f);
  }
  {
    auto cpu = rmsd(), gpu = rmsd();
    compare(run(cpu, false), run(gpu, true, 2), 1e-5f);
  }
  {
    auto cpu = per_res(), gpu = per_res();
    // The per-residue RMSD gets a looser tolerance of 1e-4, against 1e-5 for the other two plans.
    compare(run(cpu, false), run(gpu, true, 2), 1e-4f);
  }
}

}  // namespace
