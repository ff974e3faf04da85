// The GPU paths of the polymer plans on the host emulator against the CPU
// path on the same frames: chain sizes to single-precision rounding, bond
// histograms equal (no value near a bin edge).
#include <cmath>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "zodi-core/src/system.hpp"
#include "zodi-engine/src/executor/executor.hpp"
#include "zodi-engine/src/plans/polymer/histogram.hpp"
#include "zodi-engine/src/plans/polymer/size.hpp"
#include "zodi-engine/tests/gpu_plan_test_support.hpp"

namespace {

using namespace zodi_engine::executor;
using gpu_plan_test::UnitDraw;
using gpu_plan_test::emulator_device;
using gpu_plan_test::sel;
namespace poly = zodi_engine::plans::polymer;
using zodi_core::CellBox;
using zodi_core::Selection;
using zodi_core::System;
using Pos = std::array<float, 4>;

constexpr std::size_t kAtoms = 40, kFrames = 7;

// Three chains ("C", "A", "B" interleaved in the table, residues shuffled)
// plus unselected atoms; random walks with bonds of 1-2 A.
struct Data {
  System system;
  std::vector<std::vector<Pos>> frames;
};

Data make_data() {
  UnitDraw draw{4242u};
  auto next = [&] { return draw.next(); };
  zodi_core::interner::StringInterner interner;
  zodi_core::system::AtomTable atoms;
  const uint32_t x = interner.intern_upper("C");
  const char* names[3] = {"C", "A", "B"};
  for (std::size_t i = 0; i < kAtoms; ++i)
    atoms.push(x, x, static_cast<int32_t>((i * 7) % 13), interner.intern(names[i % 3]), x, 12.0f);
  std::vector<std::vector<Pos>> frames;
  for (std::size_t f = 0; f < kFrames; ++f) {
    std::vector<Pos> fr;
    // The walk restarts at the origin each frame, so the frames are independent walks drawn from
    // one draw stream, not steps of one another.
    float p[3] = {0, 0, 0};
    for (std::size_t i = 0; i < kAtoms; ++i) {
      for (float& c : p) c += 2.0f * next();
      // Per atom: three step draws, then one x jitter of 3·draw that is not carried into the walk.
      fr.push_back({p[0] + 3.0f * next(), p[1], p[2], 1.0f});
    }
    frames.push_back(std::move(fr));
  }
  return {System::with_atoms(std::move(atoms), std::move(interner), frames[0]), frames};
}

// Drops every atom with i mod 5 equal to 4 (4, 9, ..., 39), leaving 32 of the 40 selected.
Selection selection() {
  std::vector<uint32_t> idx;
  for (uint32_t i = 0; i < kAtoms; ++i)
    if (i % 5 != 4) idx.push_back(i);
  return sel(std::move(idx));
}

PlanOutput run(Plan& plan, bool gpu) {
  const Data d = make_data();
  std::vector<SelectedFrame> sf;
  // No cell and all times 0; 3-frame chunks split the frames 3, 3, 1.
  for (const auto& f : d.frames) sf.push_back(SelectedFrame{f, 0.0f, CellBox::None()});
  SelectedFramesReader reader(std::move(sf), kAtoms);
  Executor ex(d.system.clone());
  ex.with_chunk_frames(3);
  if (gpu) ex.set_device(emulator_device());
  auto out = ex.run_plan(plan, reader);
  EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().to_string());
  return out.ok() ? std::move(*out) : PlanOutput();
}

// Runs a fresh plan on each path and requires device state only on the GPU plan and no preferred
// selection from it. Both must give a 7 × 3 matrix, one row per frame, with values within 1e-5,
// scaled by the CPU value when it exceeds 1.
template <class P>
void expect_same_matrix() {
  P cpu(selection()), gpu(selection());
  const PlanOutput a = run(cpu, false), b = run(gpu, true);
  EXPECT_TRUE(gpu.gpu.has_value());
  EXPECT_FALSE(cpu.gpu.has_value());
  EXPECT_FALSE(gpu.preferred_selection().has_value());
  const auto* ma = a.get_if<PlanOutput::Matrix>();
  const auto* mb = b.get_if<PlanOutput::Matrix>();
  ASSERT_TRUE(ma && mb);
  EXPECT_EQ(ma->rows, kFrames);
  EXPECT_EQ(ma->cols, 3u);
  EXPECT_EQ(mb->rows, ma->rows);
  EXPECT_EQ(mb->cols, ma->cols);
  ASSERT_EQ(ma->data.size(), mb->data.size());
  for (std::size_t k = 0; k < ma->data.size(); ++k)
    EXPECT_NEAR(ma->data[k], mb->data[k], 1e-5f * std::max(1.0f, ma->data[k])) << "at " << k;
}

TEST(PlansGpuPolymer, ChainSizes) {
  expect_same_matrix<poly::end_to_end::EndToEndPlan>();
  expect_same_matrix<poly::contour::ContourLengthPlan>();
  expect_same_matrix<poly::chain_rg::ChainRgPlan>();
  // After a GPU run the end-to-end plan gives no atom-count hint.
  poly::end_to_end::EndToEndPlan p(selection());
  run(p, true);
  EXPECT_FALSE(p.preferred_n_atoms_hint(make_data().system).has_value());
}

// Builds one plan per path from the selection and the extra arguments, then runs both twice on the
// same objects, so a second run must give the same centres and counts as the first. The CPU
// histogram must count something.
template <class P, class... A>
void expect_same_histogram(A... args) {
  P cpu(selection(), args...), gpu(selection(), args...);
  for (int pass = 0; pass < 2; ++pass) {
    const PlanOutput a = run(cpu, false), b = run(gpu, true);
    EXPECT_TRUE(gpu.gpu.has_value());
    const auto* ha = a.get_if<PlanOutput::Histogram>();
    const auto* hb = b.get_if<PlanOutput::Histogram>();
    ASSERT_TRUE(ha && hb);
    EXPECT_EQ(ha->centers, hb->centers);
    EXPECT_EQ(ha->counts, hb->counts);
    uint64_t total = 0;
    for (auto c : ha->counts) total += c;
    EXPECT_GT(total, 0u);
  }
}

TEST(PlansGpuPolymer, Histograms) {
  expect_same_histogram<poly::bond_length::BondLengthDistributionPlan>(std::size_t{12}, 6.0f);
  expect_same_histogram<poly::bond_angle::BondAngleDistributionPlan>(std::size_t{9}, true);
  // The bond-angle plan is covered with its boolean argument both true and false.
  expect_same_histogram<poly::bond_angle::BondAngleDistributionPlan>(std::size_t{5}, false);
}

}  // namespace
