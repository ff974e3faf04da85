// The centre-vector and velocity plans through the executor: imaging of the
// vector, velocities across chunk boundaries and the seeded draws.
#include <cmath>
#include <memory>

#include <gtest/gtest.h>

#include "support/src/random.hpp"
#include "zodi-core/src/system.hpp"
#include "zodi-engine/src/executor/executor.hpp"
#include "zodi-engine/src/plans/vector/vector.hpp"
#include "zodi-engine/tests/plain_atoms.hpp"

namespace {

using namespace zodi_engine::executor;
namespace traj = zodi_engine::plans::geometry::trajectory;
using zodi_core::CellBox;
using zodi_core::Selection;
using zodi_core::System;
using Pos = std::array<float, 4>;

// Builds a system with one atom per given mass. Every atom uses the one interned name X in all
// four name fields and its index as residue number, so only the masses tell the atoms apart.
System make_system(std::vector<float> masses) {
  zodi_core::interner::StringInterner interner;
  zodi_core::system::AtomTable atoms;
  const uint32_t x = interner.intern_upper("X");
  for (std::size_t i = 0; i < masses.size(); ++i) atoms.push(x, x, static_cast<int32_t>(i), x, x, masses[i]);
  return System::with_atoms(std::move(atoms), std::move(interner), std::nullopt);
}

using plain_atoms::sel;

// Runs the plan through an executor on a copy of the system, cutting the frames into chunks of
// `chunk` frames. The reader's atom count comes from the first frame, or from the system when
// there are no frames.
ZResult<PlanOutput> go(Plan& plan, const System& system, std::vector<SelectedFrame> frames, std::size_t chunk) {
  const std::size_t n = frames.empty() ? system.n_atoms() : frames[0].coords.size();
  SelectedFramesReader reader(std::move(frames), n);
  Executor ex(system.clone());
  ex.with_chunk_frames(chunk);
  return ex.run_plan(plan, reader);
}

TEST(VectorPlans, MinimumImageHalvesAwayFromZero) {
  const System s = make_system({1.0f, 1.0f});
  std::vector<SelectedFrame> frames;
  // Atom b sits at x 9, 5, -5 and 3 in a 10 box, with atom a at the origin. The vector 9 images to
  // -1, a vector of exactly half the box flips sign (5 to -5, -5 to 5), and 3 is kept.
  for (float xb : {9.0f, 5.0f, -5.0f, 3.0f})
    frames.push_back({{{0, 0, 0, 1}, {xb, 0, 0, 1}}, 0.0f, CellBox::Orthorhombic(10.0f, 10.0f, 10.0f)});
  frames.push_back({{{0, 0, 0, 1}, {9, 0, 0, 1}}, 0.0f, CellBox::Orthorhombic(0.0f, 10.0f, 10.0f)});
  traj::VectorPlan plan;
  plan.sel_a = sel({0});
  plan.sel_b = sel({1});
  plan.pbc = true;
  auto out = go(plan, s, frames, 2);
  ASSERT_TRUE(out.ok());
  const auto* m = out->get_if<PlanOutput::Matrix>();
  EXPECT_EQ(m->rows, 5u);
  // Each row holds the x, y and z of one frame's vector, so the x values sit at every third entry.
  const std::vector<float> xs{m->data[0], m->data[3], m->data[6], m->data[9], m->data[12]};
  EXPECT_EQ(xs, (std::vector<float>{-1.0f, -5.0f, 5.0f, 3.0f, 9.0f}));  // a zero length is not imaged
  // With pbc on, one frame without a box makes the whole run fail.
  frames[2].box = CellBox::None();
  auto bad = go(plan, s, frames, 2);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().to_string(), "mismatch: orthorhombic box required for PBC");
}

TEST(VectorPlans, VelocitiesAcrossChunks) {
  const System s = make_system({1.0f, 1.0f});
  std::vector<SelectedFrame> frames;
  // Atom 1 sits at x = f² at time 0.5 f, so each velocity is the step back to the previous frame
  // over 0.5. Frame 3 gives (9 - 4) / 0.5 = 10, and frame 0, with no frame before it, gives 0.
  for (int f = 0; f < 5; ++f)
    frames.push_back({{{0, 0, 0, 1}, {static_cast<float>(f * f), 0, 0, 1}}, 0.5f * static_cast<float>(f),
                      CellBox::None()});
  traj::GetVelocityPlan plan(sel({1}));
  // Chunk sizes 1, 2 and 5 must give the same velocities, so the previous frame has to carry over
  // a chunk boundary.
  for (std::size_t chunk : {1u, 2u, 5u}) {
    auto out = go(plan, s, frames, chunk);
    ASSERT_TRUE(out.ok());
    const auto* m = out->get_if<PlanOutput::Matrix>();
    EXPECT_EQ(m->cols, 3u);
    std::vector<float> vx;
    for (std::size_t r = 0; r < m->rows; ++r) vx.push_back(m->data[3 * r]);
    EXPECT_EQ(vx, (std::vector<float>{0.0f, 2.0f, 6.0f, 10.0f, 14.0f})) << "chunk " << chunk;
  }
}

TEST(VectorPlans, SeededDraws) {
  const System s = make_system({4.0f, 0.0f, 1.0f});
  std::vector<SelectedFrame> frames(3, SelectedFrame{std::vector<Pos>(3, Pos{0, 0, 0, 1}), 0.0f, CellBox::None()});
  traj::SetVelocityPlan plan(sel({0, 1, 2}), 100.0, 10);
  // Chunks of two and of three frames must give identical draws, so the sequence does not depend
  // on how the frames are chunked.
  auto a = go(plan, s, frames, 2), b = go(plan, s, frames, 3);
  ASSERT_TRUE(a.ok() && b.ok());
  const auto& da = a->get_if<PlanOutput::Matrix>()->data;
  EXPECT_EQ(da, b->get_if<PlanOutput::Matrix>()->data);
  ASSERT_EQ(da.size(), 27u);
  // Atom 0 of frame 0: the first four draws of the generator from seed 10.
  vorn_support::rng::Lcg64 g(10);
  // Two uniforms become one Box-Muller pair: radius sqrt(-2 ln u1) and angle 2π u2, with the
  // cosine for x and the sine for y. The test expects this atom's pair multiplied by 5.0.
  const double u1 = g.next_f64(), u2 = g.next_f64();
  const double r1 = std::sqrt(-2.0 * std::log(u1));
  EXPECT_EQ(da[0], static_cast<float>(r1 * std::cos(6.283185307179586 * u2) * 5.0));
  EXPECT_EQ(da[1], static_cast<float>(r1 * std::sin(6.283185307179586 * u2) * 5.0));
  for (int k = 3; k < 6; ++k) EXPECT_EQ(da[k], 0.0f);  // zero mass
  // Atom 2, of mass 1, gets a nonzero x in frame 0.
  EXPECT_NE(da[6], 0.0f);
}

}  // namespace
