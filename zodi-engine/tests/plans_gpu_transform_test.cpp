// The GPU paths of the transform, centring, imaging, volume, replication
// and symmetry plans on the host emulator, against the CPU path on the same
// frames (single-precision agreement), and the device path's own cell
// errors.
#include <cmath>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "zodi-core/src/system.hpp"
#include "zodi-engine/src/executor/executor.hpp"
#include "zodi-engine/src/plans/geometry/cell_plans.hpp"
#include "zodi-engine/src/plans/geometry/transform.hpp"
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
namespace tf = zodi_engine::plans::geometry::transform;
namespace pbc = zodi_engine::plans::geometry::pbc;

// Seven frames read in chunks of three make chunks of 3, 3 and 1 frames; the upload counts in
// CenterTrajectory rest on that split.
constexpr std::size_t kAtoms = 25, kFrames = 7;

// Masses cycle 1, 2, 3, 4 with the atom index (1 + i % 4), so mass-weighted centring differs from
// the plain centre; the positions given here are only all-zero placeholders.
System make_system() {
  zodi_core::interner::StringInterner interner;
  zodi_core::system::AtomTable atoms;
  const uint32_t x = interner.intern_upper("X");
  for (std::size_t i = 0; i < kAtoms; ++i)
    atoms.push(x, x, static_cast<int32_t>(i), x, x, 1.0f + static_cast<float>(i % 4));
  return System::with_atoms(std::move(atoms), std::move(interner), std::vector<Pos>(kAtoms, Pos{0, 0, 0, 1}));
}

// Atoms scattered over a 60 A cube around the origin, so that wrapping in
// the 20-30 A cells moves most of them.
std::vector<std::vector<Pos>> make_frames() {
  // The fixed seed makes every call return the same frames, so the CPU and GPU runs of a
  // comparison see identical input.
  UnitDraw draw{4242u};
  auto next = [&] { return draw.next(); };
  std::vector<std::vector<Pos>> frames(kFrames);
  for (auto& fr : frames)
    for (std::size_t a = 0; a < kAtoms; ++a) fr.push_back({60 * next(), 60 * next(), 60 * next(), 1});
  return frames;
}

// The cell changes with the frame index so that each chunk sees different boxes: orthorhombic f =
// 4 gives 24 x 25 x 26, and triclinic f = 1 has diagonal 23, 25, 26 on a triangular matrix, hence
// volume 23 * 25 * 26 = 14950.
CellBox cell_of(std::size_t f, bool triclinic) {
  const float d = static_cast<float>(f);
  if (triclinic) return CellBox::Triclinic({22 + d, 0, 0, 4, 25, 0, -3, 2.5f, 27 - d});
  return CellBox::Orthorhombic(20 + d, 25, 30 - d);
}

// `backend`: the emulator to run on, kept by the caller (none: a new one).
ZResult<PlanOutput> run_raw(Plan& plan, bool gpu, const std::vector<CellBox>& cells,
                            std::shared_ptr<zodi_gpu::testing::EmulatorBackend> backend = nullptr) {
  const auto frames = make_frames();
  std::vector<SelectedFrame> sf;
  // Every frame has time 0 and takes cells[f], so `cells` needs at least kFrames entries.
  for (std::size_t f = 0; f < frames.size(); ++f) sf.push_back(SelectedFrame{frames[f], 0.0f, cells[f]});
  SelectedFramesReader reader(std::move(sf), kAtoms);
  Executor ex(make_system());
  ex.with_chunk_frames(3);
  // A caller-supplied backend is wrapped so that its upload record can be read after the run;
  // without one each run gets a fresh emulator.
  if (gpu) ex.set_device(backend ? emulator_device(backend) : emulator_device());
  return ex.run_plan(plan, reader);
}

std::vector<CellBox> cells(bool triclinic) {
  std::vector<CellBox> c;
  for (std::size_t f = 0; f < kFrames; ++f) c.push_back(cell_of(f, triclinic));
  return c;
}

std::vector<float> run(Plan& plan, bool gpu, bool triclinic) {
  auto out = run_raw(plan, gpu, cells(triclinic));
  EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().to_string());
  // On failure the expectation above has already failed; the empty result also trips the
  // ASSERT_FALSE(a.empty()) in expect_same.
  if (!out.ok()) return {};
  return out->get_if<PlanOutput::Series>()->values;
}

// Two plans come from the factory so the CPU and GPU runs share no plan state. The tolerance is
// absolute below magnitude 1 and relative above it: tol 1e-5 against a value of 200 allows 2e-3.
template <class Make>
void expect_same(Make make, bool triclinic, float tol = 1e-5f) {
  auto cpu_plan = make();
  auto gpu_plan = make();
  const auto a = run(cpu_plan, false, triclinic);
  const auto b = run(gpu_plan, true, triclinic);
  ASSERT_EQ(a.size(), b.size());
  ASSERT_FALSE(a.empty());
  for (std::size_t k = 0; k < a.size(); ++k) EXPECT_NEAR(a[k], b[k], tol * std::max(1.0f, std::abs(a[k]))) << "at " << k;
}

// Six atoms spread over the range, including the first (0) and the last (24).
const std::vector<uint32_t> kSel{0, 3, 4, 9, 17, 24};

TEST(PlansGpuTransform, FixedTransforms) {
  // The matrix rows are orthonormal (each has unit length and their pairwise dot products are 0),
  // followed by a translation; the rotation below is a quarter turn about z.
  expect_same([] { return tf::TransformPlan({0.36, 0.48, -0.8, -0.8, 0.6, 0, 0.48, 0.64, 0.6}, {1.5, -2, 3}); }, false);
  expect_same([] { return tf::RotatePlan({0, -1, 0, 1, 0, 0, 0, 0, 1}); }, false);
  expect_same([] {
    tf::TranslatePlan p;
    p.delta = {0.5f, -7, 2.25f};
    return p;
  }, false);
  expect_same([] {
    tf::ScalePlan p;
    // A negative factor also checks that the sign is carried through.
    p.scale = -1.75f;
    return p;
  }, false);
}

TEST(PlansGpuTransform, CenterTrajectory) {
  for (bool mw : {false, true})
    for (tf::CenterMode mode : {tf::CenterMode::Origin, tf::CenterMode::Point, tf::CenterMode::Box}) {
      auto make = [&] {
        tf::CenterTrajectoryPlan p;
        p.selection = sel(kSel);
        p.mass_weighted = mw;
        p.mode = mode;
        p.point = {3.0, -1.0, 8.5};
        return p;
      };
      // Centring sums over atoms before shifting, so it is given a looser 1e-4 tolerance.
      expect_same(make, false, 1e-4f);
      auto g = make();
      (void)run(g, true, false);
      // A fresh plan run on the device must leave its gpu member set, which shows the device path
      // was taken rather than a host fallback.
      EXPECT_TRUE(g.gpu.has_value());
    }
  // Each chunk of positions goes to the device once, for the centre and the
  // shift alike: chunks of 3, 3 and 1 frames.
  auto backend = std::make_shared<zodi_gpu::testing::EmulatorBackend>();
  tf::CenterTrajectoryPlan once;
  once.selection = sel(kSel);
  ASSERT_TRUE(run_raw(once, true, cells(false), backend).ok());
  // Each float4 position is 16 bytes: two uploads of 3 * 25 * 16 = 1200 bytes for the full chunks
  // and one of 400 bytes for the last frame, each counted once.
  EXPECT_EQ(gpu_plan_test::uploads_of(*backend, 3 * kAtoms * 16), 2u);
  EXPECT_EQ(gpu_plan_test::uploads_of(*backend, kAtoms * 16), 1u);
  tf::CenterTrajectoryPlan box;
  box.selection = sel(kSel);
  // The default-configured plan on triclinic cells fails on the device path with this error.
  auto out = run_raw(box, true, cells(true));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().to_string(), "mismatch: orthorhombic box required for PBC");
}

TEST(PlansGpuTransform, Image) {
  for (bool tri : {false, true}) {
    expect_same([] { return tf::ImagePlan(sel(kSel)); }, tri, 2e-5f);
    expect_same([] { return tf::AutoImagePlan(sel({1, 2})); }, tri, 2e-5f);
    expect_same([] { return pbc::FixImageBondsPlan(sel(kSel)); }, tri, 2e-5f);
  }
  // The device path ran, and its own cell errors.
  tf::ImagePlan p(sel(kSel));
  (void)run(p, true, false);
  EXPECT_TRUE(p.gpu.has_value());
  auto c = cells(false);
  // Frame 4 lies in the second chunk (frames 3 to 5); a zero edge there fails the run with the
  // imaging error.
  c[4] = CellBox::Orthorhombic(20, 0, 20);
  auto out = run_raw(p, true, c);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().to_string(), "mismatch: image requires nonzero box lengths");
  // A missing cell at the same frame gives a different error, the one for absent box vectors.
  c[4] = CellBox::None();
  out = run_raw(p, true, c);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().to_string(), "mismatch: box vectors required");
}

TEST(PlansGpuTransform, VolumeAndReplication) {
  for (bool tri : {false, true}) {
    expect_same([] { return pbc::VolumePlan(); }, tri, 1e-6f);
    expect_same([] { return pbc::ReplicateCellPlan(sel(kSel), {2, 3, 2}); }, tri);
    expect_same([] { return pbc::XtalSymmPlan(sel(kSel), {1, 2, 2}); }, tri);
  }
  // Operations run on the host whatever the device.
  expect_same([] {
    pbc::XtalSymmPlan p(sel(kSel), {1, 1, 1});
    p.with_symmetry_ops(std::vector<pbc::SymmetryOp>{{0, -1, 0, 1, 1, 0, 0, 2, 0, 0, 1, 3}});
    return p;
  }, false);
  // A mix of cells goes through the cell-matrix volume.
  pbc::VolumePlan v;
  auto c = cells(false);
  // Frame 1 gets the triclinic cell among orthorhombic ones; its volume is the 23 * 25 * 26
  // product of that cell's diagonal.
  c[1] = cell_of(1, true);
  auto out = run_raw(v, true, c);
  ASSERT_TRUE(out.ok());
  EXPECT_NEAR(out->get_if<PlanOutput::Series>()->values[1], 23.0 * 25.0 * 26.0, 0.05);
  pbc::ReplicateCellPlan r(sel(kSel), {1, 1, 1});
  (void)run(r, true, false);
  EXPECT_TRUE(r.gpu.has_value());
  // Frame 1 is still triclinic here; the missing cell at frame 5, in the second chunk, is what
  // fails the replication run.
  c[5] = CellBox::None();
  out = run_raw(r, true, c);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().to_string(), "mismatch: box vectors required");
}

}  // namespace
