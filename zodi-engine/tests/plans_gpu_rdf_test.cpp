// The GPU paths of the histogram, closest-solvent and neighbour plans on the
// host emulator, against the CPU path on the same frames, with and without
// imaging; device counters kept across chunks and reruns.
#include <cmath>
#include <memory>
#include <numeric>

#include <gtest/gtest.h>

#include "zodi-core/src/system.hpp"
#include "zodi-engine/src/executor/executor.hpp"
#include "zodi-engine/src/plans/geometry/closest.hpp"
#include "zodi-engine/src/plans/geometry/neighbors.hpp"
#include "zodi-engine/src/plans/rdf/rdf.hpp"
#include "zodi-gpu/tests/support/emulator_backend.hpp"

namespace {

using namespace zodi_engine::executor;
using zodi_core::CellBox;
using zodi_core::Selection;
using zodi_core::System;
using Pos = std::array<float, 4>;
namespace rdf = zodi_engine::plans::rdf;
namespace nb = zodi_engine::plans::geometry::neighbors;
namespace cl = zodi_engine::plans::geometry::closest;
using nb::Pbc;

constexpr std::size_t kAtoms = 40, kFrames = 7;

struct Data {
  System system;
  std::vector<std::vector<Pos>> frames;
};

// Atoms scattered over a 30 A cube (imaging in the 20-26 A cells matters),
// drifting per frame.
Data make_data() {
  // A linear congruential step in 32-bit unsigned arithmetic. The top 24 bits divided by 2^24 give
  // [0, 1), shifted to [-0.5, 0.5).
  uint32_t s = 4242u;
  auto next = [&] {
    s = s * 1664525u + 1013904223u;
    return static_cast<float>(s >> 8) / static_cast<float>(1u << 24) - 0.5f;
  };
  std::vector<Pos> base(kAtoms);
  // Base positions span -15 to 15 A on each axis.
  for (auto& p : base) p = {30.0f * next(), 30.0f * next(), 30.0f * next(), 1.0f};
  std::vector<std::vector<Pos>> frames;
  for (std::size_t f = 0; f < kFrames; ++f) {
    std::vector<Pos> fr;
    for (const auto& p : base)
      fr.push_back({p[0] + 0.6f * static_cast<float>(f) + next(), p[1] + next(), p[2] + next(), 1.0f});
    frames.push_back(std::move(fr));
  }
  zodi_core::interner::StringInterner interner;
  zodi_core::system::AtomTable atoms;
  const uint32_t x = interner.intern_upper("X");
  for (std::size_t i = 0; i < kAtoms; ++i) atoms.push(x, x, static_cast<int32_t>(i), x, x, 1.0f);
  return {System::with_atoms(std::move(atoms), std::move(interner), frames[0]), frames};
}

// Each call makes a new emulator backend, so separate devices share no counters.
Device emulator_device() {
  auto backend = std::make_shared<zodi_gpu::testing::EmulatorBackend>();
  return Device::cuda(std::move(*zodi_gpu::cuda::GpuContext::create_with_backend(backend, 0)));
}

Selection sel(std::vector<uint32_t> idx) {
  return Selection{"test", std::make_shared<const std::vector<uint32_t>>(std::move(idx))};
}

// With `spoiled`, atom 12 (in both selections below) is not a number in
// frames 1 to 3: absent there, in no pair and not counted by g(r)'s
// normaliser.
ZResult<PlanOutput> run(Plan& plan, const Device* device, bool spoiled = false) {
  Data d = make_data();
  if (spoiled)
    for (std::size_t f = 1; f <= 3; ++f) d.frames[f][12][0] = std::nanf("");
  std::vector<SelectedFrame> sf;
  for (std::size_t f = 0; f < d.frames.size(); ++f)
    sf.push_back(SelectedFrame{d.frames[f], 0.0f, CellBox::Orthorhombic(20.0f + static_cast<float>(f), 24.0f, 26.0f)});
  SelectedFramesReader reader(std::move(sf), kAtoms);
  Executor ex(d.system.clone());
  // 3-frame chunks: 3, 3, 1.
  ex.with_chunk_frames(3);
  if (device != nullptr) ex.set_device(*device);
  return ex.run_plan(plan, reader);
}

// Indices from to to - 1.
std::vector<uint32_t> range(uint32_t from, uint32_t to) {
  std::vector<uint32_t> v(to - from);
  std::iota(v.begin(), v.end(), from);
  return v;
}

// kA is atoms 0-14 and kB atoms 10-39, overlapping in atoms 10-14; the cases below also pair kB
// with itself.
const Selection kA = sel(range(0, 15)), kB = sel(range(10, 40));

// Counts may move by one bin where a distance lies on a bin edge in single
// precision; none does on these frames.
TEST(PlansGpuRdf, HistogramsMatchTheCpuAndStayOnTheDevice) {
  // One device serves every case below, so each plan's GPU run follows other runs on the same
  // device.
  const Device gpu = emulator_device();
  for (bool spoiled : {false, true})
  for (bool pbc : {false, true})
    for (const auto& [a, b] : {std::pair{kA, kB}, std::pair{kB, kB}}) {
      rdf::RdfPlan cpu_plan(a, b, 30, 12.0f, pbc);
      rdf::RdfPlan gpu_plan(a, b, 30, 12.0f, pbc);
      auto c = run(cpu_plan, nullptr, spoiled);
      auto g = run(gpu_plan, &gpu, spoiled);
      ASSERT_TRUE(c.ok() && g.ok()) << (g.ok() ? "" : g.error().to_string());
      EXPECT_TRUE(gpu_plan.gpu.has_value());
      const auto& co = *c->get_if<RdfOutput>();
      const auto& go = *g->get_if<RdfOutput>();
      // Counts, g(r) and radii must equal the CPU's exactly, not within a tolerance.
      EXPECT_EQ(co.counts, go.counts) << "pbc " << pbc;
      EXPECT_EQ(co.g, go.g);
      EXPECT_EQ(co.r, go.r);
      EXPECT_GT(std::accumulate(co.counts.begin(), co.counts.end(), uint64_t{0}), 0u);
      // A second run starts from zeroed device counters.
      auto again = run(gpu_plan, &gpu, spoiled);
      ASSERT_TRUE(again.ok());
      // Matching the first counts shows the second run did not add to the first; leftover counts
      // would double every bin.
      EXPECT_EQ(again->get_if<RdfOutput>()->counts, co.counts);
      EXPECT_EQ(again->get_if<RdfOutput>()->g, co.g);

      // The pair-distance histogram, with the same bins and pairs, must match across paths and
      // also equal the RDF counts.
      rdf::PairDistPlan hc(a, b, 30, 12.0f, pbc);
      rdf::PairDistPlan hg(a, b, 30, 12.0f, pbc);
      auto x = run(hc, nullptr, spoiled);
      auto y = run(hg, &gpu, spoiled);
      ASSERT_TRUE(x.ok() && y.ok());
      EXPECT_EQ(x->get_if<PlanOutput::Histogram>()->counts, y->get_if<PlanOutput::Histogram>()->counts);
      EXPECT_EQ(y->get_if<PlanOutput::Histogram>()->counts, co.counts);
    }
  // Empty selections and 0 bins on the device equal the CPU output.
  for (auto [a, bins] : {std::pair{sel({}), std::size_t{4}}, std::pair{kA, std::size_t{0}}}) {
    rdf::RdfPlan p(a, kB, bins, 12.0f, true);
    auto g = run(p, &gpu);
    ASSERT_TRUE(g.ok()) << g.error().to_string();
    EXPECT_EQ(g->get_if<RdfOutput>()->counts, std::vector<uint64_t>(bins, 0));
  }
}

// A liquid: 20,000 atoms at 0.033 per cubic Angstrom over two frames, the
// second spilling out of its box; the device files them by cell.
TEST(PlansGpuRdf, LiquidBoxMatchesTheCpu) {
  // 84.5^3, about 603,000 cubic Angstrom, holds 20,000 atoms at about 0.033 per cubic Angstrom.
  constexpr std::size_t n = 20000;
  const float edge = 84.5f;
  uint32_t s = 99u;
  auto next = [&] {
    s = s * 1664525u + 1013904223u;
    // Same generator as above, without the shift: values in [0, 1).
    return static_cast<float>(s >> 8) / static_cast<float>(1u << 24);
  };
  std::vector<std::vector<Pos>> frames(2, std::vector<Pos>(n));
  for (std::size_t f = 0; f < 2; ++f)
    for (auto& p : frames[f]) p = {edge * next() + 30.0f * f, edge * next(), edge * next() - 5.0f * f, 1.0f};
  zodi_core::interner::StringInterner interner;
  zodi_core::system::AtomTable atoms;
  const uint32_t x = interner.intern_upper("X");
  for (std::size_t i = 0; i < n; ++i) atoms.push(x, x, static_cast<int32_t>(i), x, x, 1.0f);
  const System system = System::with_atoms(std::move(atoms), std::move(interner), frames[0]);
  auto go = [&](Plan& plan, const Device* device) {
    std::vector<SelectedFrame> sf;
    for (std::size_t f = 0; f < frames.size(); ++f)
      sf.push_back(SelectedFrame{frames[f], 0.0f, CellBox::Orthorhombic(edge, edge, edge + f)});
    SelectedFramesReader reader(std::move(sf), n);
    Executor ex(system.clone());
    if (device != nullptr) ex.set_device(*device);
    return ex.run_plan(plan, reader);
  };
  const Device gpu = emulator_device();
  for (const bool pbc : {true, false}) {
    // With imaging, all 20,000 atoms are set against all; without it, the first 3000 against all
    // 20,000.
    const Selection a = sel(range(0, pbc ? n : 3000)), b = sel(range(0, n));
    rdf::RdfPlan cpu_plan(a, b, 120, 12.0f, pbc), gpu_plan(a, b, 120, 12.0f, pbc);
    auto c = go(cpu_plan, nullptr);
    auto g = go(gpu_plan, &gpu);
    ASSERT_TRUE(c.ok() && g.ok()) << (g.ok() ? "" : g.error().to_string());
    ASSERT_TRUE(gpu_plan.gpu.has_value());
    const auto& cc = c->get_if<RdfOutput>()->counts;
    const auto& gc = g->get_if<RdfOutput>()->counts;
    // A distance on a bin edge may land on either side: a handful of moves.
    uint64_t total = 0, moved = 0;
    for (std::size_t k = 0; k < cc.size(); ++k) {
      total += cc[k];
      // moved adds the absolute difference per bin, so one distance crossing an edge counts twice,
      // one bin down and its neighbour up. The bound of 8 therefore allows about four crossings.
      moved += cc[k] > gc[k] ? cc[k] - gc[k] : gc[k] - cc[k];
    }
    // Over a million counted pairs make the handful of moves a tiny fraction.
    EXPECT_GT(total, 1000000u) << "pbc " << pbc;
    EXPECT_LE(moved, 8u) << "pbc " << pbc;
  }
}

// Series values for the series plans, otherwise the matrix data. On failure this returns an empty
// vector, which expect_same rejects.
std::vector<float> floats(Plan& plan, const Device* device) {
  auto out = run(plan, device);
  EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().to_string());
  if (!out.ok()) return {};
  if (auto* s = out->get_if<PlanOutput::Series>()) return s->values;
  return out->get_if<PlanOutput::Matrix>()->data;
}

// Runs fresh plans on the host and on a new emulator device. The GPU plan must hold device state,
// the sizes must match and be non-empty, and each value must agree within tol, scaled by the CPU
// value past 1; a tol of 0 demands exact equality.
template <class Make>
void expect_same(Make make, float tol) {
  const Device gpu = emulator_device();
  auto cpu_plan = make();
  auto gpu_plan = make();
  const auto a = floats(cpu_plan, nullptr);
  const auto b = floats(gpu_plan, &gpu);
  EXPECT_TRUE(gpu_plan.gpu.has_value());
  ASSERT_EQ(a.size(), b.size());
  ASSERT_FALSE(a.empty());
  for (std::size_t k = 0; k < a.size(); ++k) EXPECT_NEAR(a[k], b[k], tol * std::max(1.0f, std::abs(a[k]))) << "at " << k;
}

TEST(PlansGpuRdf, NeighbourPlansMatchTheCpu) {
  // Each neighbour plan runs both without imaging and with orthorhombic imaging.
  for (Pbc pbc : {Pbc::None, Pbc::Orthorhombic}) {
    expect_same([&] {
      nb::MindistPlan p;
      p.sel_a = kA;
      p.sel_b = sel(range(20, 40));
      p.pbc = pbc;
      return p;
    }, 1e-5f);
    expect_same([&] {
      nb::HausdorffPlan p;
      p.sel_a = kA;
      p.sel_b = sel(range(20, 40));
      p.pbc = pbc;
      return p;
    }, 1e-5f);
    // The closest-atom, neighbour-search and closest-solvent plans use tolerance 0, so their
    // results must match exactly.
    expect_same([&] {
      nb::ClosestAtomPlan p;
      p.selection = kB;
      p.point = {3.0, -2.0, 7.5};
      p.pbc = pbc;
      return p;
    }, 0.0f);
    expect_same([&] {
      nb::SearchNeighborsPlan p;
      p.target = kA;
      p.probe = sel(range(15, 40));
      p.cutoff = 6.0;
      p.pbc = pbc;
      return p;
    }, 0.0f);
    expect_same([&] {
      cl::ClosestPlan p;
      p.target = kA;
      p.probe = sel(range(15, 40));
      p.n_solvents = 6;
      p.pbc = pbc;
      return p;
    }, 0.0f);
  }
}

}  // namespace
