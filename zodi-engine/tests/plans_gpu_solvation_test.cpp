// The GPU paths of the solvation, density and surface plans on the host
// emulator against their CPU paths on the same frames: water counts, surface
// areas, the structure factor's pair histogram, and the solvation-grid
// counts, orientations and direct energies (orthorhombic and triclinic).
#include <array>
#include <cmath>
#include <memory>
#include <numeric>

#include <gtest/gtest.h>

#include "zodi-core/src/system.hpp"
#include "zodi-engine/src/executor/executor.hpp"
#include "zodi-engine/src/plans/analysis/gist/direct_plan.hpp"
#include "zodi-engine/src/plans/analysis/gist/grid.hpp"
#include "zodi-engine/src/plans/analysis/structure_factor/structure_factor.hpp"
#include "zodi-engine/src/plans/analysis/surf/surf.hpp"
#include "zodi-engine/src/plans/analysis/water_count/water_count.hpp"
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
namespace an = zodi_engine::plans::analysis;

// Waters (O, H, H) on a jittered lattice in a 20 A cell and a few solute atoms
// near the middle, drifting frame by frame.
constexpr std::size_t kWaters = 48, kSolute = 5, kAtoms = 3 * kWaters + kSolute, kFrames = 5;

struct Data {
  System system;
  std::vector<std::vector<Pos>> frames;
};

Data make_data() {
  UnitDraw draw{977u};
  auto next = [&] { return draw.next(); };
  std::vector<std::vector<Pos>> frames;
  for (std::size_t f = 0; f < kFrames; ++f) {
    std::vector<Pos> fr;
    for (std::size_t w = 0; w < kWaters; ++w) {
      const float x = 2.5f + 5.0f * static_cast<float>(w % 4) + 0.6f * next() + 0.3f * static_cast<float>(f);
      const float y = 2.5f + 5.0f * static_cast<float>((w / 4) % 4) + 0.6f * next();
      const float z = 2.5f + 5.0f * static_cast<float>(w / 16) + 0.6f * next();
      fr.push_back({x, y, z, 1.0f});
      fr.push_back({x + 0.6f + 0.1f * next(), y + 0.75f, z + 0.1f * next(), 1.0f});
      fr.push_back({x + 0.6f, y - 0.75f + 0.1f * next(), z, 1.0f});
    }
    for (std::size_t k = 0; k < kSolute; ++k)
      fr.push_back({10.0f + 1.4f * static_cast<float>(k) + next(), 10.0f + next(), 10.0f + next(), 1.0f});
    frames.push_back(std::move(fr));
  }
  zodi_core::interner::StringInterner interner;
  zodi_core::system::AtomTable atoms;
  const uint32_t o = interner.intern_upper("O"), h = interner.intern_upper("H"), c = interner.intern_upper("C");
  for (std::size_t i = 0; i < kAtoms; ++i) {
    const uint32_t e = i >= 3 * kWaters ? c : (i % 3 == 0 ? o : h);
    atoms.push(e, e, static_cast<int32_t>(i / 3), e, e, 1.0f);
  }
  return {System::with_atoms(std::move(atoms), std::move(interner), frames[0]), frames};
}

CellBox cell_of(std::size_t f, bool triclinic) {
  const float l = 20.0f + 0.2f * static_cast<float>(f);
  if (!triclinic) return CellBox::Orthorhombic(l, l, l);
  return CellBox::Triclinic({l, 0.0f, 0.0f, 3.0f, l, 0.0f, -2.0f, 2.5f, l});
}

// With `spoil`, each frame is changed before the run (frame index, atoms).
ZResult<PlanOutput> run(Plan& plan, const Device* device, bool triclinic = false,
                        void (*spoil)(std::size_t, std::vector<Pos>&) = nullptr) {
  Data d = make_data();
  std::vector<SelectedFrame> sf;
  for (std::size_t f = 0; f < d.frames.size(); ++f) {
    if (spoil != nullptr) spoil(f, d.frames[f]);
    sf.push_back(SelectedFrame{d.frames[f], 0.5f * static_cast<float>(f), cell_of(f, triclinic)});
  }
  SelectedFramesReader reader(std::move(sf), kAtoms);
  Executor ex(d.system.clone());
  ex.with_chunk_frames(2);
  if (device != nullptr) ex.set_device(*device);
  return ex.run_plan(plan, reader);
}

std::vector<uint32_t> range(uint32_t from, uint32_t to, uint32_t step = 1) {
  std::vector<uint32_t> v;
  for (uint32_t i = from; i < to; i += step) v.push_back(i);
  return v;
}

// Atoms that are not finite: the oxygen of a water inside the solvation
// grid has an x that is not a number in every frame, a solute atom in frame 3.
constexpr uint32_t kNaNWater = 21, kNaNSolute = 3 * kWaters + 2;

void spoil_frames(std::size_t f, std::vector<Pos>& atoms) {
  atoms[3 * kNaNWater][0] = std::nanf("");
  if (f == 3) atoms[kNaNSolute][0] = std::nanf("");
}

// Counts can differ only where single precision puts a point on the other
// side of a face; no point of these frames lies that close to one.
TEST(PlansGpuSolvation, WaterCountsMatchTheCpu) {
  for (const double scale : {1.0, 0.1}) {
    auto backend = std::make_shared<zodi_gpu::testing::EmulatorBackend>();
    const Device gpu = emulator_device(backend);
    const double u = 1.7 * scale, r = 14.0 * scale;
    auto make = [&] {
      an::water_count::WaterCountPlan p(sel(range(0, 3 * kWaters, 3)), sel(range(3 * kWaters, kAtoms)), {u, u, u},
                                        {r, r, r});
      p.shift = {7.0, 6.5, 7.5};
      p.length_scale = scale;
      return p;
    };
    // At scale 0.1 a water oxygen is not a number, and a centre atom in
    // frame 3 (the centre is that of the others).
    const auto spoil = scale == 1.0 ? nullptr : &spoil_frames;
    auto cpu = make();
    auto on_gpu = make();
    auto c = run(cpu, nullptr, false, spoil);
    auto g = run(on_gpu, &gpu, false, spoil);
    ASSERT_TRUE(c.ok() && g.ok()) << (g.ok() ? "" : g.error().to_string());
    EXPECT_TRUE(on_gpu.gpu.has_value());
    const auto& co = *c->get_if<GridOutput>();
    const auto& go = *g->get_if<GridOutput>();
    EXPECT_EQ(co.first, go.first);
    EXPECT_EQ(co.last, go.last);
    EXPECT_EQ(co.min, go.min);
    EXPECT_EQ(co.max, go.max);
    EXPECT_EQ(co.mean, go.mean);
    EXPECT_GT(std::accumulate(co.first.begin(), co.first.end(), 0u), 5u);
    // The voxel statistics stay on the device until the run ends: six
    // grids read once, not a grid per frame.
    const std::size_t cells = co.first.size();
    std::size_t grids = 0;
    for (const std::size_t bytes : backend->downloads) grids += bytes >= 4 * cells ? 1 : 0;
    EXPECT_EQ(grids, 6u);
  }
}

TEST(PlansGpuSolvation, SurfaceAreasMatchTheCpu) {
  const Device gpu = emulator_device();
  for (const auto algo : {an::surf::SurfAlgorithm::Bbox, an::surf::SurfAlgorithm::Sasa}) {
    an::surf::SurfPlan cpu(sel(range(0, kAtoms)), algo, 1.4f);
    an::surf::SurfPlan on_gpu(sel(range(0, kAtoms)), algo, 1.4f);
    cpu.with_n_sphere_points(50);
    on_gpu.with_n_sphere_points(50);
    auto c = run(cpu, nullptr);
    auto g = run(on_gpu, &gpu);
    ASSERT_TRUE(c.ok() && g.ok()) << (g.ok() ? "" : g.error().to_string());
    const auto& cv = c->get_if<PlanOutput::Series>()->values;
    const auto& gv = g->get_if<PlanOutput::Series>()->values;
    ASSERT_EQ(cv.size(), kFrames);
    ASSERT_EQ(gv.size(), kFrames);
    // The device sums single-precision shares in no fixed order.
    for (std::size_t f = 0; f < kFrames; ++f) EXPECT_NEAR(gv[f], cv[f], 2e-5 * cv[f]) << f;
  }
}

// Also with an oxygen that is not a number (absent: in no pair, and not
// counted by the normaliser).
TEST(PlansGpuSolvation, StructureFactorMatchesTheCpu) {
  const Device gpu = emulator_device();
  for (const auto spoil : {static_cast<void (*)(std::size_t, std::vector<Pos>&)>(nullptr), &spoil_frames})
  for (const bool pbc : {true, false}) {
    an::structure_factor::StructureFactorPlan cpu(sel(range(0, 3 * kWaters, 3)), 40, 10.0, 12, 2.0, pbc);
    an::structure_factor::StructureFactorPlan on_gpu(sel(range(0, 3 * kWaters, 3)), 40, 10.0, 12, 2.0, pbc);
    auto c = run(cpu, nullptr, false, spoil);
    auto g = run(on_gpu, &gpu, false, spoil);
    ASSERT_TRUE(c.ok() && g.ok()) << (g.ok() ? "" : g.error().to_string());
    const auto& co = *c->get_if<StructureFactorOutput>();
    const auto& go = *g->get_if<StructureFactorOutput>();
    EXPECT_EQ(co.g_r, go.g_r) << "pbc " << pbc;
    EXPECT_EQ(co.s_q, go.s_q);
  }
}

an::gist::GistDirectPlan direct_plan(bool periodic) {
  std::vector<uint32_t> o = range(0, 3 * kWaters, 3), h1 = range(1, 3 * kWaters, 3), h2 = range(2, 3 * kWaters, 3);
  std::vector<uint32_t> offsets = range(0, 3 * kWaters + 1, 3);
  std::vector<double> q(kAtoms), s(kAtoms), e(kAtoms);
  for (std::size_t i = 0; i < kAtoms; ++i) {
    const bool oxygen = i < 3 * kWaters && i % 3 == 0;
    q[i] = i >= 3 * kWaters ? 0.3 * (static_cast<double>(i % 3) - 1.0) : (oxygen ? -0.834 : 0.417);
    s[i] = oxygen || i >= 3 * kWaters ? 3.2 : 0.0;
    e[i] = oxygen || i >= 3 * kWaters ? 0.6 : 0.0;
  }
  std::vector<an::gist::ExceptionRecord> ex{{0, 3, 0.0, 0.0, 0.0}, {3 * kWaters + 1, 9, -0.4, 3.0, 0.5}};
  std::vector<bool> valid(kWaters, true);
  valid[2] = false;
  auto p = an::gist::GistDirectPlan::make_auto(o, h1, h2, valid, offsets, 0.9, 3.0, 9.0, range(0, 3 * kWaters),
                                               range(3 * kWaters, kAtoms), q, s, e, ex, 8, periodic);
  EXPECT_TRUE(p.ok());
  auto plan = std::move(p).value();
  plan.record_frame_energies = true;
  plan.record_pme_frame_totals = true;
  return plan;
}

// A water box at liquid density: 4,096 waters on a jittered lattice of 3.1 A
// (49.6 A cube, or a rhombic dodecahedron of the same volume), 12,288
// intra-water exceptions, a 30-atom solute at the centre, cutoff 9 A: the
// device files atoms by cells of the cutoff (along the fractional axes of
// the triclinic cell: 5 x 5 x 4 cells) and finds exceptions by binary
// search; its energies match the CPU's, imaged in either cell and open.
// Computed for the waters of the grid only, the grid's energies stay the
// same.
TEST(PlansGpuSolvation, GistDirectEnergiesInAWaterBoxMatchTheCpu) {
  constexpr std::size_t side = 16, waters = side * side * side, solute = 30, atoms = 3 * waters + solute;
  const float edge = 3.1f * side;
  // The rhombic dodecahedron of the cube's volume: rows (d, 0, 0), (0, d, 0),
  // (d/2, d/2, d sqrt(2)/2).
  const float d = edge * std::cbrt(std::sqrt(2.0f));
  const std::array<float, 9> rd{d, 0, 0, 0, d, 0, 0.5f * d, 0.5f * d, 0.5f * std::sqrt(2.0f) * d};
  auto make_frame = [&](bool triclinic) {
    const std::array<float, 9> m = triclinic ? rd : std::array<float, 9>{edge, 0, 0, 0, edge, 0, 0, 0, edge};
    UnitDraw draw{4321u};
    std::vector<Pos> fr;
    auto at = [&](float a, float b, float c) {
      return Pos{a * m[0] + b * m[3] + c * m[6], a * m[1] + b * m[4] + c * m[7], a * m[2] + b * m[5] + c * m[8], 1.0f};
    };
    for (std::size_t w = 0; w < waters; ++w) {
      const float a = (static_cast<float>(w % side) + 0.3f + 0.1f * draw.next()) / side;
      const float b = (static_cast<float>((w / side) % side) + 0.3f + 0.1f * draw.next()) / side;
      const float c = (static_cast<float>(w / (side * side)) + 0.3f + 0.1f * draw.next()) / side;
      const Pos o = at(a, b, c);
      fr.push_back(o);
      fr.push_back({o[0] + 0.76f, o[1] + 0.59f, o[2], 1.0f});
      fr.push_back({o[0] - 0.76f, o[1] + 0.59f, o[2], 1.0f});
    }
    const Pos mid = at(0.5f, 0.5f, 0.5f);
    for (std::size_t k = 0; k < solute; ++k)
      fr.push_back({mid[0] + 0.8f * draw.next() * static_cast<float>(k % 7), mid[1] + 0.4f * static_cast<float>(k % 5),
                    mid[2] + 0.4f * static_cast<float>(k / 5), 1.0f});
    return fr;
  };
  zodi_core::interner::StringInterner interner;
  zodi_core::system::AtomTable table;
  const uint32_t o = interner.intern_upper("O"), h = interner.intern_upper("H"), c = interner.intern_upper("C");
  for (std::size_t i = 0; i < atoms; ++i) {
    const uint32_t e = i >= 3 * waters ? c : (i % 3 == 0 ? o : h);
    table.push(e, e, static_cast<int32_t>(i / 3), e, e, 1.0f);
  }
  const System system = System::with_atoms(std::move(table), std::move(interner), make_frame(false));
  std::vector<double> q(atoms), sg(atoms), ep(atoms);
  std::vector<an::gist::ExceptionRecord> ex;
  for (std::size_t i = 0; i < atoms; ++i) {
    const bool oxygen = i < 3 * waters && i % 3 == 0;
    q[i] = i >= 3 * waters ? 0.2 * (static_cast<double>(i % 3) - 1.0) : (oxygen ? -0.834 : 0.417);
    sg[i] = oxygen || i >= 3 * waters ? 3.15 : 0.0;
    ep[i] = oxygen || i >= 3 * waters ? 0.64 : 0.0;
  }
  for (uint32_t w = 0; w < waters; ++w)
    for (const auto& [a, b] : {std::pair{0u, 1u}, std::pair{0u, 2u}, std::pair{2u, 1u}})
      ex.push_back({3 * w + a, 3 * w + b, 0.0, 0.0, 0.0});
  auto make = [&](bool periodic, bool all_waters) {
    auto p = an::gist::GistDirectPlan::make_auto(range(0, 3 * waters, 3), range(1, 3 * waters, 3),
                                                 range(2, 3 * waters, 3), std::vector<bool>(waters, true),
                                                 range(0, 3 * waters + 1, 3), 1.0, 4.0, 9.0, range(0, 3 * waters),
                                                 range(3 * waters, atoms), q, sg, ep, ex, 4, periodic);
    EXPECT_TRUE(p.ok());
    auto plan = std::move(p).value();
    plan.record_pme_frame_totals = all_waters;
    return plan;
  };
  auto run_one = [&](an::gist::GistDirectPlan& plan, const Device* device, bool triclinic) {
    const CellBox box = triclinic ? CellBox::Triclinic(rd) : CellBox::Orthorhombic(edge, edge, edge);
    std::vector<SelectedFrame> sf{SelectedFrame{make_frame(triclinic), 0.0f, box}};
    SelectedFramesReader reader(std::move(sf), atoms);
    Executor exe(system.clone());
    if (device != nullptr) exe.set_device(*device);
    return exe.run_plan(plan, reader);
  };
  auto near = [](double got, double want) { return std::abs(got - want) <= 1e-4 * std::abs(want) + 1e-3; };
  auto same_grid = [&](const an::gist::GistDirectPlan& g, const an::gist::GistDirectPlan& want) {
    ASSERT_EQ(g.energy_ww_direct.size(), want.energy_ww_direct.size());
    for (std::size_t v = 0; v < want.energy_ww_direct.size(); ++v) {
      EXPECT_PRED2(near, g.energy_sw_direct[v], want.energy_sw_direct[v]) << "voxel " << v;
      EXPECT_PRED2(near, g.energy_ww_direct[v], want.energy_ww_direct[v]) << "voxel " << v;
    }
    EXPECT_PRED2(near, g.direct_ww_total, want.direct_ww_total);
    EXPECT_GT(std::abs(want.direct_ww_total), 100.0);
  };
  auto backend = std::make_shared<zodi_gpu::testing::EmulatorBackend>();
  const Device gpu = emulator_device(backend);
  struct Case {
    const char* what;
    bool periodic, triclinic;
  };
  for (const Case k : {Case{"cube", true, false}, Case{"open", false, false}, Case{"rhombic dodecahedron", true, true}}) {
    SCOPED_TRACE(k.what);
    auto cpu = make(k.periodic, true);
    auto on_gpu = make(k.periodic, true);
    auto a = run_one(cpu, nullptr, k.triclinic);
    auto b = run_one(on_gpu, &gpu, k.triclinic);
    ASSERT_TRUE(a.ok() && b.ok()) << (b.ok() ? "" : b.error().to_string());
    ASSERT_TRUE(on_gpu.device_state.has_value());
    ASSERT_EQ(cpu.pme_ww_frame.size(), 1u);
    EXPECT_PRED2(near, on_gpu.pme_sw_frame[0], cpu.pme_sw_frame[0]);
    EXPECT_NEAR(on_gpu.pme_ww_frame[0], cpu.pme_ww_frame[0], 1e-4 * std::abs(cpu.pme_ww_frame[0]));
    EXPECT_GT(std::abs(cpu.pme_ww_frame[0]), 1000.0);
    EXPECT_GT(std::abs(cpu.pme_sw_frame[0]), 1.0);
    same_grid(on_gpu, cpu);
    if (!k.triclinic) continue;
    // The grid's waters alone: a few of the 4,096, in fewer blocks than all.
    backend->launches.clear();
    auto grid_only = make(k.periodic, false);
    auto g = run_one(grid_only, &gpu, k.triclinic);
    ASSERT_TRUE(g.ok()) << g.error().to_string();
    same_grid(grid_only, cpu);
    unsigned blocks = 0;
    for (const auto& l : backend->launches)
      if (l.name == "gist_direct_energy") blocks += l.grid.x;
    EXPECT_LT(blocks, waters / 256);
  }
}

// The voxels and energies of a chunk's frames are read back together, once
// per chunk (here 3 chunks of 2, 2 and 1 frames), and the histograms once at
// the end: 2 x 3 + 2 reads, however many frames a chunk holds.
TEST(PlansGpuSolvation, GistDirectReadsBackOncePerChunk) {
  auto backend = std::make_shared<zodi_gpu::testing::EmulatorBackend>();
  const Device gpu = emulator_device(backend);
  auto cpu = direct_plan(true);
  auto on_gpu = direct_plan(true);
  ASSERT_TRUE(run(cpu, nullptr).ok());
  backend->downloads.clear();
  auto g = run(on_gpu, &gpu);
  ASSERT_TRUE(g.ok()) << g.error().to_string();
  ASSERT_TRUE(on_gpu.device_state.has_value());
  // Per chunk of k frames: k voxels and 2k energies a water, 4 bytes each.
  constexpr std::size_t w = 4 * kWaters;
  ASSERT_EQ(backend->downloads.size(), 8u);
  EXPECT_EQ(std::vector<std::size_t>(backend->downloads.begin(), backend->downloads.begin() + 6),
            (std::vector<std::size_t>{2 * w, 4 * w, 2 * w, 4 * w, w, 2 * w}));
  EXPECT_EQ(cpu.frame_cells, on_gpu.frame_cells);
  EXPECT_EQ(cpu.frame_offsets, on_gpu.frame_offsets);
  ASSERT_EQ(on_gpu.direct_ww_frame.size(), kFrames);
  for (std::size_t f = 0; f < kFrames; ++f)
    EXPECT_NEAR(on_gpu.direct_ww_frame[f], cpu.direct_ww_frame[f], 1e-4 * std::abs(cpu.direct_ww_frame[f]) + 1e-3);
}

// Voxels and bins equal; energies agree to single precision.
TEST(PlansGpuSolvation, GistCountsAndEnergiesMatchTheCpu) {
  const Device gpu = emulator_device();
  for (const bool triclinic : {false, true}) {
    auto cpu = direct_plan(true);
    auto on_gpu = direct_plan(true);
    auto c = run(cpu, nullptr, triclinic);
    auto g = run(on_gpu, &gpu, triclinic);
    ASSERT_TRUE(c.ok() && g.ok()) << (g.ok() ? "" : g.error().to_string());
    EXPECT_TRUE(on_gpu.device_state.has_value());
    EXPECT_EQ(c->get_if<PlanOutput::Matrix>()->data, g->get_if<PlanOutput::Matrix>()->data);
    EXPECT_EQ(cpu.frame_cells, on_gpu.frame_cells);
    ASSERT_EQ(cpu.pme_sw_frame.size(), kFrames);
    for (std::size_t f = 0; f < kFrames; ++f) {
      EXPECT_NEAR(on_gpu.pme_sw_frame[f], cpu.pme_sw_frame[f], 1e-4 * std::abs(cpu.pme_sw_frame[f]) + 1e-3);
      EXPECT_NEAR(on_gpu.pme_ww_frame[f], cpu.pme_ww_frame[f], 1e-4 * std::abs(cpu.pme_ww_frame[f]) + 1e-3);
    }
    EXPECT_GT(std::abs(cpu.pme_ww_frame[0]), 1.0);  // the waters interact
    for (std::size_t v = 0; v < cpu.energy_sw_direct.size(); ++v) {
      EXPECT_NEAR(on_gpu.energy_sw_direct[v], cpu.energy_sw_direct[v], 1e-4 * std::abs(cpu.energy_sw_direct[v]) + 1e-3);
      EXPECT_NEAR(on_gpu.energy_ww_direct[v], cpu.energy_ww_direct[v], 1e-4 * std::abs(cpu.energy_ww_direct[v]) + 1e-3);
    }
  }
  // The grid plan: the same histograms on both paths, also on a rerun.
  auto grid_plan = [] {
    auto p = an::gist::GistGridPlan::make_auto(range(0, 3 * kWaters, 3), range(1, 3 * kWaters, 3),
                                               range(2, 3 * kWaters, 3), std::vector<bool>(kWaters, true),
                                               sel(range(3 * kWaters, kAtoms)), 1.1, 4.0, 6);
    return std::move(p).value();
  };
  auto cpu = grid_plan();
  auto on_gpu = grid_plan();
  auto c = run(cpu, nullptr);
  auto g = run(on_gpu, &gpu);
  ASSERT_TRUE(c.ok() && g.ok());
  EXPECT_EQ(c->get_if<PlanOutput::Matrix>()->data, g->get_if<PlanOutput::Matrix>()->data);
  auto again = run(on_gpu, &gpu);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->get_if<PlanOutput::Matrix>()->data, c->get_if<PlanOutput::Matrix>()->data);
  EXPECT_GT(c->get_if<PlanOutput::Matrix>()->rows, 100u);
}

// Atoms that are not finite are absent: the water whose oxygen is not a
// number is in no voxel (the grid equals that of the plan without the
// water), on either path; the solute atom not a number leaves every energy
// finite on the device, as on the CPU, and the orientations of its frame
// are taken about the centre of the other solute atoms.
TEST(PlansGpuSolvation, GistAtomsNotFiniteAreAbsent) {
  const Device gpu = emulator_device();
  auto grid_plan = [](bool all_waters) {
    std::vector<uint32_t> o, h1, h2;
    for (uint32_t w = 0; w < kWaters; ++w) {
      if (!all_waters && w == kNaNWater) continue;
      o.push_back(3 * w);
      h1.push_back(3 * w + 1);
      h2.push_back(3 * w + 2);
    }
    const std::size_t n = o.size();
    return an::gist::GistGridPlan::make_auto(o, h1, h2, std::vector<bool>(n, true), sel(range(3 * kWaters, kAtoms)),
                                             1.1, 4.0, 6)
        .value();
  };
  auto matrix = [](const ZResult<PlanOutput>& r) { return r->get_if<PlanOutput::Matrix>()->data; };
  auto cpu = grid_plan(true), on_gpu = grid_plan(true), without = grid_plan(false);
  const auto c = run(cpu, nullptr, false, spoil_frames);
  const auto g = run(on_gpu, &gpu, false, spoil_frames);
  const auto w = run(without, nullptr, false, spoil_frames);
  ASSERT_TRUE(c.ok() && g.ok() && w.ok());
  EXPECT_EQ(matrix(c), matrix(w));
  EXPECT_EQ(matrix(g), matrix(w));

  for (const bool triclinic : {false, true}) {
    SCOPED_TRACE(triclinic ? "triclinic" : "orthorhombic");
    auto direct_cpu = direct_plan(true), direct_gpu = direct_plan(true);
    const auto dc = run(direct_cpu, nullptr, triclinic, spoil_frames);
    const auto dg = run(direct_gpu, &gpu, triclinic, spoil_frames);
    ASSERT_TRUE(dc.ok() && dg.ok()) << (dg.ok() ? "" : dg.error().to_string());
    EXPECT_EQ(matrix(dc), matrix(dg));
    EXPECT_TRUE(std::isfinite(direct_gpu.direct_sw_total) && std::isfinite(direct_gpu.direct_ww_total));
    EXPECT_NEAR(direct_gpu.direct_sw_total, direct_cpu.direct_sw_total, 1e-4 * std::abs(direct_cpu.direct_sw_total));
    EXPECT_NEAR(direct_gpu.direct_ww_total, direct_cpu.direct_ww_total, 1e-4 * std::abs(direct_cpu.direct_ww_total));
    std::size_t off = 0;
    for (std::size_t v = 0; v < direct_cpu.energy_sw_direct.size(); ++v) {
      const double want_sw = direct_cpu.energy_sw_direct[v], want_ww = direct_cpu.energy_ww_direct[v];
      off += !(std::abs(direct_gpu.energy_sw_direct[v] - want_sw) <= 1e-4 * std::abs(want_sw) + 1e-3);
      off += !(std::abs(direct_gpu.energy_ww_direct[v] - want_ww) <= 1e-4 * std::abs(want_ww) + 1e-3);
    }
    EXPECT_EQ(off, 0u) << "voxel energies off the CPU's";
    for (std::size_t f = 0; f < kFrames; ++f)
      EXPECT_NEAR(direct_gpu.pme_sw_frame[f], direct_cpu.pme_sw_frame[f],
                  1e-4 * std::abs(direct_cpu.pme_sw_frame[f]) + 1e-3)
          << "frame " << f;
  }
}

}  // namespace
