// Minimum and Hausdorff distances, the closest atom to a point, neighbour
// counts and the ranked closest probe atoms on small hand-placed frames:
// imaging, ties, empty selections and cell errors.
#include <cmath>
#include <memory>
#include <utility>

#include <gtest/gtest.h>

#include "zodi-core/src/system.hpp"
#include "zodi-engine/src/executor/executor.hpp"
#include "zodi-engine/src/plans/geometry/closest.hpp"
#include "zodi-engine/src/plans/geometry/neighbors.hpp"
#include "zodi-engine/tests/plain_atoms.hpp"

namespace {

using namespace zodi_engine::executor;
using zodi_core::CellBox;
using zodi_core::Selection;
using zodi_core::System;
using Pos = std::array<float, 4>;
using Frame = std::vector<Pos>;
namespace nb = zodi_engine::plans::geometry::neighbors;
namespace cl = zodi_engine::plans::geometry::closest;
using nb::Pbc;

using plain_atoms::make_system;

using plain_atoms::sel;

Pos at(float x, float y = 0.0f, float z = 0.0f) { return {x, y, z, 1.0f}; }

ZResult<PlanOutput> run(Plan& plan, const System& sys, const std::vector<Frame>& frames, CellBox box) {
  std::vector<SelectedFrame> sf;
  for (const auto& f : frames) sf.push_back(SelectedFrame{f, 0.0f, box});
  SelectedFramesReader reader(std::move(sf), sys.n_atoms());
  Executor ex(sys.clone());
  ex.with_chunk_frames(2);
  return ex.run_plan(plan, reader);
}

std::vector<float> values(Plan& plan, const System& sys, const std::vector<Frame>& frames,
                          CellBox box = CellBox::None()) {
  auto out = run(plan, sys, frames, box);
  EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().to_string());
  if (!out.ok()) return {};
  if (const auto* s = out->get_if<PlanOutput::Series>()) return s->values;
  const auto* m = out->get_if<PlanOutput::Matrix>();
  EXPECT_NE(m, nullptr);
  return m ? m->data : std::vector<float>{};
}

std::string error_of(Plan& plan, const System& sys, const std::vector<Frame>& frames, CellBox box) {
  auto out = run(plan, sys, frames, box);
  return out.ok() ? std::string("no error") : out.error().to_string();
}

template <class P>
P pair_plan(Selection a, Selection b, Pbc pbc) {
  P p;
  p.sel_a = std::move(a);
  p.sel_b = std::move(b);
  p.pbc = pbc;
  return p;
}

const CellBox kBox10 = CellBox::Orthorhombic(10, 10, 10);
const CellBox kTric = CellBox::Triclinic({10, 0, 0, 3, 10, 0, 0, 0, 10});
const std::string kNeedOrtho = "mismatch: orthorhombic box required for PBC";

TEST(NeighborPlans, MindistAndHausdorff) {
  const System sys = make_system(4);
  // A = {0, 1} at x = 0 and 1; B = {2, 3} at x = 3 and 9.5.
  const std::vector<Frame> frames{{at(0), at(1), at(3), at(9.5f)}, {at(0), at(1), at(1), at(5)}};
  const Selection a = sel({0, 1}), b = sel({2, 3});
  auto md = pair_plan<nb::MindistPlan>(a, b, Pbc::None);
  EXPECT_EQ(values(md, sys, frames), (std::vector<float>{2, 0}));
  // Imaged: 9.5 is 0.5 from 0; exactly half a cell (5) stays 5.
  auto mdp = pair_plan<nb::MindistPlan>(a, b, Pbc::Orthorhombic);
  EXPECT_EQ(values(mdp, sys, frames, kBox10), (std::vector<float>{0.5f, 0}));
  // h(A,B) = max(3, 2) = 3, h(B,A) = max(2, 8.5) = 8.5; frame 2: h(B,A) = 4.
  auto hd = pair_plan<nb::HausdorffPlan>(a, b, Pbc::None);
  EXPECT_EQ(values(hd, sys, frames), (std::vector<float>{8.5f, 4}));
  auto hdp = pair_plan<nb::HausdorffPlan>(a, b, Pbc::Orthorhombic);
  EXPECT_EQ(values(hdp, sys, frames, kBox10), (std::vector<float>{2, 4}));
  // One-atom selections: both measures give the same distance.
  auto one_m = pair_plan<nb::MindistPlan>(sel({0}), sel({3}), Pbc::None);
  auto one_h = pair_plan<nb::HausdorffPlan>(sel({0}), sel({3}), Pbc::None);
  EXPECT_EQ(values(one_m, sys, frames), values(one_h, sys, frames));
  // Identical selections: 0 and 0.
  auto same_m = pair_plan<nb::MindistPlan>(a, a, Pbc::None);
  auto same_h = pair_plan<nb::HausdorffPlan>(a, sel({0, 1}), Pbc::None);
  EXPECT_EQ(values(same_m, sys, frames), (std::vector<float>{0, 0}));
  EXPECT_EQ(values(same_h, sys, frames), (std::vector<float>{0, 0}));
}

// Two atoms in a 30 A rhombic dodecahedron (30 30 30 60 60 90): rounding
// the fractional coordinates of their difference gives an image 32.407 A
// long; the nearest is 14.2328 A (MDAnalysis calc_bonds with the box), and
// with one atom on each side the Hausdorff distance is that distance.
TEST(NeighborPlans, HausdorffTakesTheNearestImageInADodecahedron) {
  const System sys = make_system(2);
  const CellBox dodecahedron = CellBox::Triclinic({30, 0, 0, 0, 30, 0, 15, 15, 21.213203f});
  const std::vector<Frame> frames{{at(0), at(22.09f, 21.23f, 10.56f)},
                                  {at(1.5f, -2, 3), at(23.59f, 19.23f, 13.56f)}};  // the same, moved
  for (const auto& [a, b] : {std::pair{0u, 1u}, std::pair{1u, 0u}}) {
    auto hd = pair_plan<nb::HausdorffPlan>(sel({a}), sel({b}), Pbc::Orthorhombic);
    const auto got = values(hd, sys, frames, dodecahedron);
    ASSERT_EQ(got.size(), 2u);
    for (const float v : got) EXPECT_NEAR(v, 14.23276961, 1e-4);
  }
}

TEST(NeighborPlans, CellRulesAndEmptySelections) {
  const System sys = make_system(4);
  const std::vector<Frame> frames{{at(0), at(1), at(3), at(9.5f)}};
  const Selection a = sel({0, 1}), b = sel({2, 3});
  // Triclinic cell: Hausdorff images through it, the others refuse it.
  auto hd = pair_plan<nb::HausdorffPlan>(a, b, Pbc::Orthorhombic);
  EXPECT_EQ(values(hd, sys, frames, kTric), (std::vector<float>{2}));
  auto md = pair_plan<nb::MindistPlan>(a, b, Pbc::Orthorhombic);
  EXPECT_EQ(error_of(md, sys, frames, kTric), kNeedOrtho);
  EXPECT_EQ(error_of(md, sys, frames, CellBox::None()), kNeedOrtho);
  auto h1 = pair_plan<nb::HausdorffPlan>(a, b, Pbc::Orthorhombic);
  EXPECT_EQ(error_of(h1, sys, frames, CellBox::None()), "mismatch: box vectors required");
  auto h2 = pair_plan<nb::HausdorffPlan>(a, b, Pbc::Orthorhombic);
  EXPECT_EQ(error_of(h2, sys, frames, CellBox::Orthorhombic(10, 0, 10)),
            "mismatch: image requires nonzero box lengths");
  // A zero length along y: Mindist simply leaves y unwrapped.
  auto mz = pair_plan<nb::MindistPlan>(a, b, Pbc::Orthorhombic);
  EXPECT_EQ(values(mz, sys, frames, CellBox::Orthorhombic(10, 0, 10)), (std::vector<float>{0.5f}));
  // Empty selections: fixed values, no cell read even with imaging on.
  auto em = pair_plan<nb::MindistPlan>(a, sel({}), Pbc::Orthorhombic);
  auto eh = pair_plan<nb::HausdorffPlan>(sel({}), b, Pbc::Orthorhombic);
  nb::ClosestAtomPlan ec;
  ec.selection = sel({});
  ec.pbc = Pbc::Orthorhombic;
  nb::SearchNeighborsPlan es;
  es.target = sel({});
  es.probe = b;
  es.pbc = Pbc::Orthorhombic;
  cl::ClosestPlan ek;
  ek.target = a;
  ek.probe = sel({});
  ek.n_solvents = 2;
  ek.pbc = Pbc::Orthorhombic;
  EXPECT_EQ(values(em, sys, frames), (std::vector<float>{0}));
  EXPECT_EQ(values(eh, sys, frames), (std::vector<float>{0}));
  EXPECT_EQ(values(ec, sys, frames), (std::vector<float>{-1}));
  EXPECT_EQ(values(es, sys, frames), (std::vector<float>{0}));
  EXPECT_EQ(values(ek, sys, frames), (std::vector<float>{-1, -1}));
  // A selection reaching beyond the system is refused.
  auto big = pair_plan<nb::MindistPlan>(a, sel({7}), Pbc::None);
  EXPECT_NE(error_of(big, sys, frames, CellBox::None()).find("out of bounds"), std::string::npos);
}

TEST(NeighborPlans, ClosestAtomAndNeighbourCounts) {
  const System sys = make_system(5);
  // Atoms 1 and 3 both 2 from the point (5, 0, 0): the lower index wins.
  const std::vector<Frame> frames{{at(0), at(3), at(9), at(7), at(5, 4)}, {at(0), at(1), at(9.5f), at(7), at(5, 4)}};
  nb::ClosestAtomPlan c;
  c.selection = sel({0, 1, 2, 3, 4});
  c.point = {5.0, 0.0, 0.0};
  EXPECT_EQ(values(c, sys, frames), (std::vector<float>{1, 3}));
  // Imaged from the point (0.5, 0, 0): atom 2 at x = 9 is 1.5 away in frame
  // 1 (atom 1 is 2.5 away); in frame 2 atom 1 at x = 1 (0.5) beats it.
  nb::ClosestAtomPlan cp;
  cp.selection = sel({1, 2, 3});
  cp.point = {0.5, 0.0, 0.0};
  cp.pbc = Pbc::Orthorhombic;
  EXPECT_EQ(values(cp, sys, frames, kBox10), (std::vector<float>{2, 1}));
  EXPECT_EQ(error_of(cp, sys, frames, kTric), kNeedOrtho);
  // Probe atoms within 2 of atom 0 (exactly 2 counts); a probe that is a
  // target counts at cutoff 0.
  nb::SearchNeighborsPlan s;
  s.target = sel({0});
  s.probe = sel({1, 2, 3, 4});
  s.cutoff = 3.0;
  EXPECT_EQ(values(s, sys, frames), (std::vector<float>{1, 1}));
  s.pbc = Pbc::Orthorhombic;
  EXPECT_EQ(values(s, sys, frames, kBox10), (std::vector<float>{3, 3}));
  nb::SearchNeighborsPlan self;
  self.target = sel({0, 1});
  self.probe = sel({1});
  self.cutoff = 0.0;
  EXPECT_EQ(values(self, sys, frames), (std::vector<float>{1, 1}));
}

cl::ClosestPlan closest(Selection target, Selection probe, std::size_t n, Pbc pbc) {
  cl::ClosestPlan p;
  p.target = std::move(target);
  p.probe = std::move(probe);
  p.n_solvents = n;
  p.pbc = pbc;
  return p;
}

TEST(NeighborPlans, ClosestSolventRanking) {
  const System sys = make_system(6);
  // Target atom 0 at 0.5; probes 2 (x 2.5, 2 away), 3 (x 9.5: 9 away, 1 by
  // the image), 4 (x -1.5, 2 away: ties with 2), 5 (x 4, 3.5 away).
  const std::vector<Frame> frames{{at(0.5f), at(50), at(2.5f), at(9.5f), at(-1.5f), at(4)}};
  const Selection t = sel({0}), pr = sel({2, 3, 4, 5});
  auto plain = closest(t, pr, 3, Pbc::None);
  EXPECT_EQ(values(plain, sys, frames), (std::vector<float>{2, 4, 5}));
  auto per = closest(t, pr, 3, Pbc::Orthorhombic);
  EXPECT_EQ(values(per, sys, frames, kBox10), (std::vector<float>{3, 2, 4}));
  // More places than probe atoms: filled with -1. A probe that is a target
  // is at 0 and first.
  auto many = closest(sel({0, 5}), sel({2, 5}), 4, Pbc::None);
  EXPECT_EQ(values(many, sys, frames), (std::vector<float>{5, 2, -1, -1}));
  // No places: one empty row per frame.
  auto none = closest(t, pr, 0, Pbc::Orthorhombic);
  auto out = run(none, sys, {frames[0], frames[0]}, CellBox::None());
  ASSERT_TRUE(out.ok());
  const auto* m = out->get_if<PlanOutput::Matrix>();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->rows, 2u);
  EXPECT_EQ(m->cols, 0u);
  EXPECT_EQ(error_of(per, sys, frames, kTric), kNeedOrtho);
}

}  // namespace
