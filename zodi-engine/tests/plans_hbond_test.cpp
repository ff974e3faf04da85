// HbondPlan on the CPU: distance and angle criteria, self pairs, times,
// minimum images in orthorhombic and triclinic cells, and the
// hydrogen/donor length check.
#include <cmath>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "zodi-core/src/system.hpp"
#include "zodi-engine/src/executor/executor.hpp"
#include "zodi-engine/src/plans/analysis/hbond/hbond.hpp"
#include "zodi-engine/tests/plain_atoms.hpp"

namespace {

using namespace zodi_engine::executor;
using zodi_core::CellBox;
using zodi_core::Selection;
using zodi_core::System;
using zodi_engine::plans::analysis::hbond::HbondPlan;
using Pos = std::array<float, 4>;

System make_system(std::size_t n) {
  zodi_core::interner::StringInterner in;
  zodi_core::system::AtomTable t;
  const uint32_t x = in.intern_upper("X");
  for (std::size_t i = 0; i < n; ++i) t.push(x, x, 1, x, x, 1.0f);
  return System::with_atoms(std::move(t), std::move(in), std::nullopt);
}

using plain_atoms::sel;

zodi_core::ZResult<PlanOutput> run(HbondPlan& plan, const std::vector<std::vector<Pos>>& frames, bool times,
                                   CellBox box = CellBox::Orthorhombic(30.0f, 30.0f, 30.0f)) {
  std::vector<SelectedFrame> sf;
  for (std::size_t f = 0; f < frames.size(); ++f)
    sf.push_back(SelectedFrame{frames[f], times ? std::optional<float>(2.5f * static_cast<float>(f + 1)) : std::nullopt,
                               box});
  SelectedFramesReader reader(std::move(sf), frames.empty() ? 4 : frames[0].size());
  Executor ex(make_system(4));
  ex.with_chunk_frames(2);
  return ex.run_plan(plan, reader);
}

// Donor 0 at the origin with hydrogen 1; acceptors 2 and 3.
std::vector<Pos> frame(float hx, float hy, float ax, float bx) {
  return {Pos{0, 0, 0, 1}, Pos{hx, hy, 0, 1}, Pos{ax, 0, 0, 1}, Pos{bx, 0.0f, 0, 1}};
}

TEST(Hbond, DistanceModeCountsAndTimes) {
  // Acceptor 2 at exactly the cutoff counts; 3 at x 29.5 lies 0.5 A from
  // the donor at the origin across the face of the 30 A cell.
  HbondPlan plan(sel({0, 2}), sel({0, 2, 3}), -3.0);  // the donor 0 never pairs with itself
  const std::vector<std::vector<Pos>> frames = {frame(1, 0, 3.0f, 29.5f), frame(1, 0, 3.5f, 29.5f),
                                                frame(1, 0, 2.0f, 2.0f)};
  auto out = run(plan, frames, false);
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  const auto* ts = out->get_if<PlanOutput::TimeSeries>();
  ASSERT_NE(ts, nullptr);
  EXPECT_EQ(ts->time, (std::vector<float>{0, 1, 2}));
  // frame 0: 0-2, 0-3 (0.5 across the face), 2-0 (2-3 is 3.5 across it);
  // frame 1: 0-3; frame 2: 0-2, 0-3, 2-0, 2-3 (distance 0 <= 9).
  EXPECT_EQ(ts->data, (std::vector<float>{3, 1, 4}));
  EXPECT_EQ(ts->cols, 1u);
  // Without a cell 3 is 29.5 A away; a triclinic cell with the same edges
  // images it as the orthorhombic one does.
  auto plain = run(plan, frames, false, CellBox::None());
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->get_if<PlanOutput::TimeSeries>()->data, (std::vector<float>{2, 0, 4}));
  auto tric = run(plan, frames, false, CellBox::Triclinic({30, 0, 0, 0, 30, 0, 0, 0, 30}));
  ASSERT_TRUE(tric.ok());
  EXPECT_EQ(tric->get_if<PlanOutput::TimeSeries>()->data, (std::vector<float>{3, 1, 4}));
  // A sheared cell: the image of x 29.5 along a = (30, 0, 0) still; the
  // image of (4, 29.5) is (4 - 5, -0.5) through b = (5, 30, 0).
  HbondPlan pair(sel({0}), sel({2, 3}), 3.0);
  auto sheared = run(pair, {{Pos{0, 0, 0, 1}, Pos{1, 0, 0, 1}, Pos{29.5f, 0, 0, 1}, Pos{4.0f, 29.5f, 0, 1}}},
                     false, CellBox::Triclinic({30, 0, 0, 5, 30, 0, 0, 0, 30}));
  ASSERT_TRUE(sheared.ok());
  EXPECT_EQ(sheared->get_if<PlanOutput::TimeSeries>()->data, std::vector<float>{2});
  auto timed = run(plan, {frame(1, 0, 3.0f, 29.5f)}, true);
  ASSERT_TRUE(timed.ok());
  EXPECT_EQ(timed->get_if<PlanOutput::TimeSeries>()->time, std::vector<float>{2.5f});
  auto none = run(plan, {}, false);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->get_if<PlanOutput::TimeSeries>()->rows, 0u);
  EXPECT_EQ(none->get_if<PlanOutput::TimeSeries>()->cols, 0u);
}

TEST(Hbond, AngleModeCases) {
  struct Case {
    double cutoff;
    std::vector<Pos> f;
    float want;
  };
  // Hydrogen at (1,0,0) on the donor at the origin: an acceptor at (2,0,0)
  // makes a straight bond (180 degrees at H), one at (1,1,0) a right angle.
  // A pair counts when the angle at H is at least the cutoff.
  auto at = [](double deg) {  // acceptor 1.5 A from H at `deg` degrees from H->donor
    const double r = deg * 0.017453292519943295;
    return std::vector<Pos>{Pos{0, 0, 0, 1}, Pos{1, 0, 0, 1},
                            Pos{static_cast<float>(1.0 - 1.5 * std::cos(r)), static_cast<float>(1.5 * std::sin(r)), 0, 1},
                            Pos{50, 0, 0, 1}};
  };
  const std::vector<Case> cases = {
      {180.0, frame(1, 0, 2.0f, 50.0f), 1.0f},
      {150.0, frame(1, 0, 2.0f, 50.0f), 1.0f},
      {120.0, frame(1, 0, 2.0f, 50.0f), 1.0f},
      {120.0, {Pos{0, 0, 0, 1}, Pos{1, 0, 0, 1}, Pos{1, 1, 0, 1}, Pos{50, 0, 0, 1}}, 0.0f},  // 90 < 120
      {150.0, at(150.5), 1.0f},
      {150.0, at(149.5), 0.0f},
      {180.0, at(179.5), 0.0f},
      {180.0, frame(0, 0, 2.0f, 50.0f), 0.0f},   // hydrogen on the donor
      {180.0, {Pos{0, 0, 0, 1}, Pos{1, 0, 0, 1}, Pos{1, 0, 0, 1}, Pos{50, 0, 0, 1}}, 0.0f},  // acceptor on H
      // hydrogen and acceptor across the x face from the donor at 29.5: straight through the face
      {170.0, {Pos{29.5f, 0, 0, 1}, Pos{0.5f, 0, 0, 1}, Pos{1.5f, 0, 0, 1}, Pos{50, 0, 0, 1}}, 1.0f},
  };
  for (const auto& c : cases) {
    HbondPlan plan = HbondPlan(sel({0}), sel({2, 3}), 3.0).with_hydrogens(sel({1}), c.cutoff);
    auto out = run(plan, {c.f}, false);
    ASSERT_TRUE(out.ok()) << out.error().to_string();
    EXPECT_EQ(out->get_if<PlanOutput::TimeSeries>()->data, std::vector<float>{c.want}) << c.cutoff;
  }
  HbondPlan bad = HbondPlan(sel({0, 2}), sel({3}), 3.0).with_hydrogens(sel({1}), 120.0);
  auto err = run(bad, {frame(1, 0, 2, 2)}, false);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().to_string(), "mismatch: hydrogen selection must match donor selection length");
}

}  // namespace
