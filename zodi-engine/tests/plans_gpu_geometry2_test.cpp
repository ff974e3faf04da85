// The GPU paths of the distance, centre, pairwise, angle, dihedral and
// per-atom distance plans on the host emulator, against the CPU path on the
// same frames (single-precision agreement), with and without imaging.
#include <cmath>
#include <memory>

#include <gtest/gtest.h>

#include "zodi-core/src/system.hpp"
#include "zodi-engine/src/executor/executor.hpp"
#include "zodi-engine/src/plans/geometry/angle.hpp"
#include "zodi-engine/src/plans/geometry/contacts.hpp"
#include "zodi-engine/src/plans/geometry/distance.hpp"
#include "zodi-gpu/tests/support/emulator_backend.hpp"

namespace {

using namespace zodi_engine::executor;
using zodi_core::CellBox;
using zodi_core::Selection;
using zodi_core::System;
using Pos = std::array<float, 4>;
namespace dist = zodi_engine::plans::geometry::distance;
namespace ang = zodi_engine::plans::geometry::angle;
namespace con = zodi_engine::plans::geometry::contacts;
using dist::Pbc;

// Seven frames do not divide evenly into the three-frame chunks that run asks for, so a chunk
// holding fewer frames than the others is also compared.
constexpr std::size_t kAtoms = 30, kFrames = 7;

// Atoms scattered over a 40 A cube around the origin (so that imaging in
// the 25-30 A cells matters), drifting per frame; masses 1..5.
struct Data {
  System system;
  std::vector<std::vector<Pos>> frames;
};

Data make_data() {
  // The seed is fixed, so every call rebuilds identical frames, and the CPU and device runs in
  // expect_same see the same positions.
  uint32_t s = 777u;
  auto next = [&] {
    s = s * 1664525u + 1013904223u;
    // Keeps the top 24 bits of the state and scales them to [-0.5, 0.5); for example, s >> 8 =
    // 2^23 gives 0.
    return static_cast<float>(s >> 8) / static_cast<float>(1u << 24) - 0.5f;
  };
  std::vector<std::vector<Pos>> frames;
  std::vector<Pos> base(kAtoms);
  // Base coordinates fall in [-20, 20) A on each axis.
  for (auto& p : base) p = {40.0f * next(), 40.0f * next(), 40.0f * next(), 1.0f};
  for (std::size_t f = 0; f < kFrames; ++f) {
    std::vector<Pos> fr;
    for (const auto& p : base)
      fr.push_back({p[0] + 0.7f * static_cast<float>(f) + next(), p[1] + next(), p[2] - 0.3f * static_cast<float>(f),
                    1.0f});
    frames.push_back(std::move(fr));
  }
  zodi_core::interner::StringInterner interner;
  zodi_core::system::AtomTable atoms;
  const uint32_t x = interner.intern_upper("X");
  for (std::size_t i = 0; i < kAtoms; ++i)
    atoms.push(x, x, static_cast<int32_t>(i), x, x, 1.0f + static_cast<float>(i % 5));
  // The system's own coordinates are frame 3, not frame 0.
  return {System::with_atoms(std::move(atoms), std::move(interner), frames[3]), frames};
}

Device emulator_device() {
  auto backend = std::make_shared<zodi_gpu::testing::EmulatorBackend>();
  // The dereference assumes the context is created on device 0 over the emulator backend.
  return Device::cuda(std::move(*zodi_gpu::cuda::GpuContext::create_with_backend(backend, 0)));
}

Selection sel(std::vector<uint32_t> idx) {
  return Selection{"test", std::make_shared<const std::vector<uint32_t>>(std::move(idx))};
}

std::vector<float> run(Plan& plan, bool gpu) {
  const Data d = make_data();
  std::vector<SelectedFrame> sf;
  for (std::size_t f = 0; f < d.frames.size(); ++f)
    sf.push_back(SelectedFrame{d.frames[f], 0.0f, CellBox::Orthorhombic(25.0f + static_cast<float>(f), 30.0f, 27.0f)});
  SelectedFramesReader reader(std::move(sf), kAtoms);
  Executor ex(d.system.clone());
  ex.with_chunk_frames(3);
  if (gpu) ex.set_device(emulator_device());
  auto out = ex.run_plan(plan, reader);
  EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().to_string());
  // An empty result on failure is then stopped by ASSERT_FALSE(a.empty()) in expect_same.
  if (!out.ok()) return {};
  // Plans with one value per frame give a Series; any other output is read as a Matrix.
  if (auto* s = out->get_if<PlanOutput::Series>()) return s->values;
  return out->get_if<PlanOutput::Matrix>()->data;
}

template <class Make>
void expect_same(Make make, float tol) {
  // Both plans come from the same factory, so they differ only in the device they run on.
  auto cpu_plan = make();
  auto gpu_plan = make();
  const auto a = run(cpu_plan, false);
  const auto b = run(gpu_plan, true);
  // The device path ran (a plan without native pairs would never build it).
  EXPECT_TRUE(gpu_plan.gpu.has_value()) << "values: " << ::testing::PrintToString(a);
  EXPECT_FALSE(cpu_plan.gpu.has_value());
  ASSERT_EQ(a.size(), b.size());
  ASSERT_FALSE(a.empty());
  // The tolerance is relative above magnitude 1 and absolute below it: with tol 1e-5, a = 20
  // allows 2e-4, while a = 0.3 allows 1e-5.
  for (std::size_t k = 0; k < a.size(); ++k) EXPECT_NEAR(a[k], b[k], tol * std::max(1.0f, std::abs(a[k]))) << "at " << k;
}

// All indices lie below kAtoms (30); kA and the second pairwise set share atoms 4 and 5, so some
// pairs are zero-distance self-pairs.
const std::vector<uint32_t> kA{1, 4, 5, 9}, kB{2, 3, 11, 17, 20}, kC{6, 7, 8}, kD{12, 13, 25, 29};

TEST(PlansGpuGeometry2, CentreDistancesAndCentres) {
  for (bool w : {false, true})
    for (Pbc pbc : {Pbc::None, Pbc::Orthorhombic}) {
      expect_same([&] {
        dist::DistancePlan p;
        p.sel_a = sel(kA);
        p.sel_b = sel(kB);
        p.mass_weighted = w;
        p.pbc = pbc;
        return p;
      }, 1e-5f);
      expect_same([&] {
        dist::LowestCurvePlan p;
        p.sel_a = sel(kA);
        p.sel_b = sel(kB);
        p.mass_weighted = w;
        p.pbc = pbc;
        return p;
      }, 1e-5f);
    }
  // The centre plans take no imaging or weighting flags, so each runs once.
  expect_same([] { return dist::CenterOfMassPlan(sel(kB)); }, 1e-5f);
  expect_same([] { return dist::CenterOfGeometryPlan(sel(kB)); }, 1e-5f);
}

TEST(PlansGpuGeometry2, PairwiseDistances) {
  for (Pbc pbc : {Pbc::None, Pbc::Orthorhombic})
    expect_same([&] { return dist::PairwiseDistancePlan(sel(kA), sel({4, 5, 20, 28}), pbc); }, 1e-5f);
  // An empty side: rows without columns on both paths.
  dist::PairwiseDistancePlan cpu(sel({}), sel(kB), Pbc::None), gpu(sel({}), sel(kB), Pbc::None);
  EXPECT_TRUE(run(cpu, false).empty());
  EXPECT_TRUE(run(gpu, true).empty());
}

TEST(PlansGpuGeometry2, AnglesAndDihedrals) {
  for (bool w : {false, true})
    for (Pbc pbc : {Pbc::None, Pbc::Orthorhombic})
      for (bool deg : {false, true}) {
        expect_same([&] {
          ang::AnglePlan p;
          p.sel_a = sel(kA);
          p.sel_b = sel(kB);
          p.sel_c = sel(kC);
          p.mass_weighted = w;
          p.pbc = pbc;
          p.degrees = deg;
          return p;
        }, 1e-4f);
        // Dihedrals also cover both output ranges, giving 16 dihedral cases over weighting,
        // imaging and units.
        for (bool r360 : {false, true})
          expect_same([&] {
            ang::DihedralPlan p;
            p.sel_a = sel(kA);
            p.sel_b = sel(kB);
            p.sel_c = sel(kC);
            p.sel_d = sel(kD);
            p.mass_weighted = w;
            p.pbc = pbc;
            p.degrees = deg;
            p.range360 = r360;
            return p;
          }, 1e-4f);
      }
}

TEST(PlansGpuGeometry2, PerAtomDistances) {
  for (Pbc pbc : {Pbc::None, Pbc::Orthorhombic}) {
    expect_same([&] {
      ang::DistanceToPointPlan p;
      p.selection = sel(kB);
      // A fixed point inside the cloud; its imaged distances depend on each frame's cell.
      p.point = {1.5, -2.0, 3.25};
      p.pbc = pbc;
      return p;
    }, 1e-5f);
    for (bool frame0 : {false, true})
      expect_same([&] {
        ang::DistanceToReferencePlan p;
        p.selection = sel(kD);
        // Compares the frame-0 reference with the other reference choice, which need not match
        // frame 0.
        p.reference_is_frame0 = frame0;
        p.pbc = pbc;
        return p;
      }, 1e-5f);
  }
}

TEST(PlansGpuGeometry2, Contacts) {
  for (Pbc pbc : {Pbc::None, Pbc::Orthorhombic}) {
    expect_same([&] {
      con::WatershellPlan p;
      p.target = sel(kA);
      p.probe = sel(kB);
      p.cutoff = 18.0;
      p.pbc = pbc;
      return p;
    }, 0.0f);
    for (bool shared : {false, true})
      expect_same([&] {
        con::NativeContactsPlan p;
        p.sel_a = sel(kB);
        // When shared, both sides use one selection, so each atom also meets itself.
        p.sel_b = shared ? p.sel_a : sel(kD);
        p.cutoff = 24.0;
        p.pbc = pbc;
        return p;
      }, 1e-6f);
  }
  expect_same([] {
    con::NativeContactsPlan p;
    p.sel_a = sel(kB);
    p.sel_b = sel(kD);
    p.cutoff = 24.0;
    // The plan's default imaging is kept, together with the non-frame-0 reference.
    p.reference_is_frame0 = false;
    return p;
  }, 1e-6f);
}

}  // namespace
