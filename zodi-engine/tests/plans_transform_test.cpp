// Coordinate transforms, centring, imaging, cell volumes, cell replication
// and symmetry images on small hand-made trajectories, with the expected
// values worked out by hand.
#include <cmath>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "zodi-core/src/system.hpp"
#include "zodi-engine/src/executor/executor.hpp"
#include "zodi-engine/src/plans/geometry/cell_plans.hpp"
#include "zodi-engine/src/plans/geometry/transform.hpp"
#include "zodi-engine/tests/plain_atoms.hpp"

namespace {

using namespace zodi_engine::executor;
using zodi_core::CellBox;
using zodi_core::Selection;
using zodi_core::System;
using Pos = std::array<float, 4>;
namespace tf = zodi_engine::plans::geometry::transform;
namespace pbc = zodi_engine::plans::geometry::pbc;

// Builds a system with one atom per mass, all names interned as "X", residue numbers equal to the
// index and every position at the origin, so the mass list alone sets both the atom count and the
// weights a plan sees.
System make_system(const std::vector<float>& masses) {
  zodi_core::interner::StringInterner interner;
  zodi_core::system::AtomTable atoms;
  const uint32_t x = interner.intern_upper("X");
  for (std::size_t i = 0; i < masses.size(); ++i) atoms.push(x, x, static_cast<int32_t>(i), x, x, masses[i]);
  std::vector<Pos> pos(masses.size(), Pos{0, 0, 0, 1});
  return System::with_atoms(std::move(atoms), std::move(interner), pos);
}

using plain_atoms::sel;

// Frames and boxes are parallel lists: run_raw reads boxes[f] for every frame f, so boxes must be
// at least as long as frames.
struct Traj {
  std::vector<std::vector<Pos>> frames;
  std::vector<CellBox> boxes;  // one per frame
};

// Each frame goes to the reader with time 0 and its own box. The default of two frames per chunk
// splits a three-frame trajectory into chunks of 2 and 1, so any state a plan carries between
// chunks is exercised.
ZResult<PlanOutput> run_raw(Plan& plan, const Traj& t, const std::vector<float>& masses, std::size_t chunk = 2) {
  std::vector<SelectedFrame> sf;
  for (std::size_t f = 0; f < t.frames.size(); ++f) sf.push_back(SelectedFrame{t.frames[f], 0.0f, t.boxes[f]});
  SelectedFramesReader reader(std::move(sf), masses.size());
  Executor ex(make_system(masses));
  ex.with_chunk_frames(chunk);
  return ex.run_plan(plan, reader);
}

// Returns the series values of a successful run; on failure it records the error message and
// returns an empty list, so the caller's size checks fail too.
std::vector<float> run(Plan& plan, const Traj& t, const std::vector<float>& masses, std::size_t chunk = 2) {
  auto out = run_raw(plan, t, masses, chunk);
  EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().to_string());
  if (!out.ok()) return {};
  return out->get_if<PlanOutput::Series>()->values;
}

// Yields the error text, or an empty string when the run unexpectedly succeeds, so an
// exact-message comparison also fails in that case.
std::string run_error(Plan& plan, const Traj& t, const std::vector<float>& masses) {
  auto out = run_raw(plan, t, masses);
  EXPECT_FALSE(out.ok());
  return out.ok() ? "" : out.error().to_string();
}

// The size check stops the helper before indexing, so a short output reports once rather than
// reading past its end.
void expect_values(const std::vector<float>& got, const std::vector<float>& want, float tol = 1e-5f) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t k = 0; k < got.size(); ++k) EXPECT_NEAR(got[k], want[k], tol) << "at " << k;
}

// Three atoms, three frames drifting along x.
Traj three_frames(CellBox box) {
  // Frame f shifts atom 0 along x and atom 1 along z by f, while atom 2 stays fixed; frame 2, for
  // example, is (3,0,0), (0,2,1), (-3,4.5,7).
  Traj t;
  for (int f = 0; f < 3; ++f) {
    const float d = static_cast<float>(f);
    t.frames.push_back({{1 + d, 0, 0, 1}, {0, 2, -1 + d, 1}, {-3, 4.5f, 7, 1}});
    t.boxes.push_back(box);
  }
  return t;
}

// Drops the fourth component and lays out x, y, z atom by atom within each frame, frame after
// frame, which is the layout of every series compared here.
std::vector<float> flat(const Traj& t) {
  std::vector<float> v;
  for (const auto& fr : t.frames)
    for (const auto& p : fr) v.insert(v.end(), {p[0], p[1], p[2]});
  return v;
}

// Atom 1 weighs three times atom 0, so a mass-weighted centre of atoms 0 and 1 differs from their
// plain mean.
const std::vector<float> kMasses{1.0f, 3.0f, 2.0f};

TEST(PlansTransform, FixedTransforms) {
  const Traj t = three_frames(CellBox::None());
  const auto in = flat(t);
  // Expected values come from applying fn to each x, y, z triple of the flattened input.
  const auto map = [&](std::function<std::array<float, 3>(float, float, float)> fn) {
    std::vector<float> v;
    for (std::size_t i = 0; i < in.size(); i += 3) {
      const auto p = fn(in[i], in[i + 1], in[i + 2]);
      v.insert(v.end(), p.begin(), p.end());
    }
    return v;
  };
  tf::TransformPlan identity({1, 0, 0, 0, 1, 0, 0, 0, 1}, {0, 0, 0});
  EXPECT_EQ(run(identity, t, kMasses), in);
  // The nine numbers are rows applied to the column (x, y, z): the first row (0, -1, 0) gives -y,
  // the second (1, 0, 0) gives x.
  tf::RotatePlan rot90({0, -1, 0, 1, 0, 0, 0, 0, 1});
  expect_values(run(rot90, t, kMasses), map([](float x, float y, float z) { return std::array<float, 3>{-y, x, z}; }));
  // A shear and a translation: any nine numbers are applied.
  tf::TransformPlan shear({1, 2, 0, 0, 1, 0, 0, 0, -1}, {0.5, -1, 2});
  expect_values(run(shear, t, kMasses),
                map([](float x, float y, float z) { return std::array<float, 3>{x + 2 * y + 0.5f, y - 1, -z + 2}; }));
  tf::TranslatePlan tr;
  tr.delta = {1.5f, -2, 0.25f};
  expect_values(run(tr, t, kMasses),
                map([](float x, float y, float z) { return std::array<float, 3>{x + 1.5f, y - 2, z + 0.25f}; }));
  // Scales of zero and below are applied as given: 0 collapses every atom onto the origin and -1
  // reflects through it.
  for (float s : {0.0f, -1.0f, 2.5f}) {
    tf::ScalePlan sc;
    sc.scale = s;
    expect_values(run(sc, t, kMasses), map([s](float x, float y, float z) { return std::array<float, 3>{s * x, s * y, s * z}; }));
  }
  // The plans ask for neither cells nor times; a rerun starts empty.
  EXPECT_FALSE(tr.requires_box());
  EXPECT_FALSE(tr.requires_time());
  EXPECT_EQ(run(identity, t, kMasses, 1), in);
}

TEST(PlansTransform, CenterTrajectoryModes) {
  const Traj t = three_frames(CellBox::Orthorhombic(10, 20, 30));
  const std::vector<uint32_t> idx{0, 1};
  for (bool mw : {false, true})
    for (tf::CenterMode mode : {tf::CenterMode::Origin, tf::CenterMode::Point, tf::CenterMode::Box}) {
      tf::CenterTrajectoryPlan p;
      p.selection = sel(idx);
      p.mass_weighted = mw;
      p.mode = mode;
      p.point = {1.0, -2.0, 3.5};
      const auto out = run(p, t, kMasses);
      ASSERT_EQ(out.size(), 27u);
      // Box mode aims at the middle of the 10 x 20 x 30 cell, half of each length.
      const std::array<double, 3> want = mode == tf::CenterMode::Origin ? std::array<double, 3>{0, 0, 0}
                                         : mode == tf::CenterMode::Point ? p.point
                                                                          : std::array<double, 3>{5, 10, 15};
      for (std::size_t f = 0; f < 3; ++f) {
        const double w0 = 1.0, w1 = mw ? 3.0 : 1.0;
        for (std::size_t k = 0; k < 3; ++k) {
          // Recomputes the centre of atoms 0 and 1 from the output with the same weights as the
          // plan; each frame takes 9 floats.
          const double c = (w0 * out[9 * f + k] + w1 * out[9 * f + 3 + k]) / (w0 + w1);
          EXPECT_NEAR(c, want[k], 1e-5) << f << " " << k;
          // The unselected atom moves with the others.
          const double moved = out[9 * f + 6 + k] - t.frames[f][2][k];
          // The unselected atom's shift equals atom 0's, so the whole frame is translated rigidly
          // rather than only the selection.
          EXPECT_NEAR(moved, out[9 * f + k] - t.frames[f][0][k], 1e-5);
        }
      }
    }
}

TEST(PlansTransform, CenterTrajectoryEdges) {
  // Massless selection with mass weighting: the centre is the origin, so
  // origin mode returns the input and point mode shifts by the point.
  const Traj t = three_frames(CellBox::None());
  const std::vector<float> massless{0.0f, 0.0f, 2.0f};
  tf::CenterTrajectoryPlan p;
  p.selection = sel({0, 1});
  p.mass_weighted = true;
  p.mode = tf::CenterMode::Origin;
  EXPECT_EQ(run(p, t, massless), flat(t));
  p.mode = tf::CenterMode::Point;
  p.point = {1, 2, 3};
  auto want = flat(t);
  // Adds (1, 2, 3) to every atom of every frame, the unselected atom included.
  for (std::size_t i = 0; i < want.size(); ++i) want[i] += static_cast<float>(i % 3 + 1);
  expect_values(run(p, t, massless), want);
  // Box mode needs an orthorhombic cell; the other modes need none.
  p.mode = tf::CenterMode::Box;
  EXPECT_EQ(run_error(p, t, massless), "mismatch: orthorhombic box required for PBC");
  EXPECT_EQ(run_error(p, three_frames(CellBox::Triclinic({10, 0, 0, 2, 10, 0, 0, 0, 10})), massless),
            "mismatch: orthorhombic box required for PBC");
  // A selection compiled for a larger system is refused, not read.
  p.mode = tf::CenterMode::Origin;
  // Index 7 lies beyond the three-atom system built from the masses.
  p.selection = sel({0, 7});
  EXPECT_NE(run_error(p, t, massless).find("out of bounds"), std::string::npos);
}

TEST(PlansTransform, ImageOrthorhombic) {
  Traj t;
  // Selected atoms wrap into [0, 10) on each axis: -0.5 becomes 9.5, 10 becomes 0, 25 becomes 5
  // and -7.5 becomes 2.5; atom 1 is not selected and stays put.
  t.frames.push_back({{-0.5f, 10.0f, 25.0f, 1}, {-0.5f, 3, 4, 1}, {3, -7.5f, 0.25f, 1}});
  t.boxes.push_back(CellBox::Orthorhombic(10, 10, 10));
  // Second frame: a zero length leaves its axis alone.
  t.frames.push_back({{-0.5f, -1, 12, 1}, {-0.5f, 3, 4, 1}, {13, 25, -2, 1}});
  // With y length 0, atom 2's y of 25 is kept while x 13 becomes 3 and z -2 becomes 8.
  t.boxes.push_back(CellBox::Orthorhombic(10, 0, 10));
  tf::ImagePlan p(sel({0, 2, 9}));  // index 9 is beyond the system: ignored
  expect_values(run(p, t, kMasses),
                {9.5f, 0.0f, 5.0f, -0.5f, 3, 4, 3, 2.5f, 0.25f,  // frame 0
                 9.5f, -1, 2, -0.5f, 3, 4, 3, 25, 8});           // frame 1
}

TEST(PlansTransform, ImageTriclinicAndErrors) {
  // Rows of h are the cell vectors; at() turns fractional coordinates into Cartesian ones as s0
  // row0 + s1 row1 + s2 row2.
  const std::array<float, 9> h{10, 0, 0, 3, 9, 0, -2, 1, 8};
  const auto at = [&](double s0, double s1, double s2) {
    return Pos{static_cast<float>(s0 * h[0] + s1 * h[3] + s2 * h[6]),
               static_cast<float>(s0 * h[1] + s1 * h[4] + s2 * h[7]),
               static_cast<float>(s0 * h[2] + s1 * h[5] + s2 * h[8]), 1};
  };
  Traj t;
  t.frames.push_back({at(1.25, -0.25, 0.5), at(0.1, 0.2, 0.3), at(-1.5, 2.25, 3.75)});
  t.boxes.push_back(CellBox::Triclinic(h));
  tf::ImagePlan p(sel({0, 1, 2}));
  const auto out = run(p, t, kMasses);
  std::vector<float> want;
  // The expected positions reduce each fractional coordinate into [0, 1): 1.25 to 0.25, -0.25 to
  // 0.75, -1.5 to 0.5, 2.25 to 0.25, 3.75 to 0.75; atom 1, already inside, stays.
  for (const auto& q : {at(0.25, 0.75, 0.5), at(0.1, 0.2, 0.3), at(0.5, 0.25, 0.75)}) want.insert(want.end(), {q[0], q[1], q[2]});
  expect_values(out, want, 2e-5f);
  // AutoImagePlan and FixImageBondsPlan compute the same.
  tf::AutoImagePlan a(sel({0, 1, 2}));
  pbc::FixImageBondsPlan b(sel({0, 1, 2}));
  EXPECT_EQ(run(a, t, kMasses), out);
  EXPECT_EQ(run(b, t, kMasses), out);
  // A frame without a cell fails, even with nothing to wrap; a singular
  // triclinic cell fails too.
  tf::ImagePlan none(sel({}));
  EXPECT_EQ(run_error(none, three_frames(CellBox::None()), kMasses), "mismatch: image requires box vectors");
  EXPECT_EQ(run_error(none, three_frames(CellBox::Triclinic({1, 0, 0, 2, 0, 0, 0, 0, 1})), kMasses),
            "mismatch: box matrix not invertible");
  // An empty selection copies the frames.
  EXPECT_EQ(run(none, three_frames(CellBox::Orthorhombic(1, 1, 1)), kMasses), flat(three_frames(CellBox::None())));
}

TEST(PlansTransform, Volume) {
  Traj t = three_frames(CellBox::Orthorhombic(10, 20, 30));
  t.boxes[1] = CellBox::Triclinic({10, 0, 0, 5, 10, 0, 0, 0, 10});
  t.boxes[2] = CellBox::Triclinic({5, 10, 0, 10, 0, 0, 0, 0, 10});  // left-handed order
  pbc::VolumePlan v;
  // The triclinic volume is the magnitude of the determinant: the swapped rows of frame 2 give
  // -1000, reported as 1000.
  EXPECT_EQ(run(v, t, kMasses), (std::vector<float>{6000.0f, 1000.0f, 1000.0f}));
  t.boxes[2] = CellBox::None();
  // One boxless frame among boxed ones fails the whole run.
  EXPECT_EQ(run_error(v, t, kMasses), "mismatch: volume requires orthorhombic or triclinic box");
}

TEST(PlansTransform, ReplicateCell) {
  Traj t;
  t.frames.push_back({{1, 2, 3, 1}, {4, 5, 6, 1}, {7, 8, 9, 1}});
  t.boxes.push_back(CellBox::Orthorhombic(10, 10, 10));
  t.frames.push_back({{1, 2, 3, 1}, {4, 5, 6, 1}, {7, 8, 9, 1}});
  t.boxes.push_back(CellBox::Triclinic({10, 0, 0, 3, 9, 0, -2, 1, 8}));
  pbc::ReplicateCellPlan one(sel({0}), {2, 1, 1});
  // Each frame gives the atom at (1,2,3) and one cell along the first vector (10,0,0), 6 floats
  // per frame; the triclinic frame's first row is also (10,0,0).
  expect_values(run(one, t, kMasses), {1, 2, 3, 11, 2, 3, 1, 2, 3, 11, 2, 3});
  pbc::ReplicateCellPlan same(sel({0, 2}), {1, 1, 1});
  expect_values(run(same, t, kMasses), {1, 2, 3, 7, 8, 9, 1, 2, 3, 7, 8, 9});
  // Order: i outermost, then j, then k; triclinic rows as cell vectors.
  pbc::ReplicateCellPlan grid(sel({2}), {2, 2, 2});
  const auto out = run(grid, t, kMasses);
  ASSERT_EQ(out.size(), 48u);
  // Eight images of one atom make 24 floats per frame, so starting at 24 checks the triclinic
  // second frame.
  std::size_t n = 24;
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j)
      for (int k = 0; k < 2; ++k, n += 3) {
        // Image (i,j,k) is the atom plus i(10,0,0) + j(3,9,0) + k(-2,1,8), which gives these three
        // sums.
        EXPECT_FLOAT_EQ(out[n], 7.0f + 10 * i + 3 * j - 2 * k);
        EXPECT_FLOAT_EQ(out[n + 1], 8.0f + 9 * j + 1 * k);
        EXPECT_FLOAT_EQ(out[n + 2], 9.0f + 8 * k);
      }
  // A zero count gives nothing and reads no cell; without a cell it fails.
  Traj boxless = three_frames(CellBox::None());
  // Counts whose product is zero produce no images, so the missing cells are never read.
  pbc::ReplicateCellPlan zero(sel({0}), {3, 0, 2});
  EXPECT_TRUE(run(zero, boxless, kMasses).empty());
  pbc::ReplicateCellPlan empty(sel({}), {1, 1, 1});
  // An empty selection with non-zero counts still needs a cell in every frame.
  EXPECT_EQ(run_error(empty, boxless, kMasses), "mismatch: replicate_cell requires box vectors");
  // Counts whose result cannot be held are refused before anything is made.
  pbc::ReplicateCellPlan huge(sel({0, 1}), {UINT64_MAX / 2, 4, 1});
  EXPECT_NE(run_error(huge, t, kMasses).find("too large"), std::string::npos);
}

TEST(PlansTransform, XtalSymm) {
  Traj t = three_frames(CellBox::None());
  pbc::XtalSymmPlan p(sel({0, 2}), {2, 2, 2});
  // Each operation is three rows of a 3 x 3 matrix with a translation at the end; the second maps
  // (x, y, z) to (5 - x, 5 - y, z).
  p.with_symmetry_ops(std::vector<pbc::SymmetryOp>{{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0},
                                                   {-1, 0, 0, 5, 0, -1, 0, 5, 0, 0, 1, 0}});
  const auto out = run(p, t, kMasses);  // no cell needed, counts unused
  // Three frames, two operations, two selected atoms and three coordinates each; the cell counts
  // add no images.
  ASSERT_EQ(out.size(), 3u * 2 * 2 * 3);
  const auto& f0 = t.frames[0];
  // Within a frame the operation is outermost: operation 0 on atoms 0 and 2, then operation 1 on
  // the same atoms.
  expect_values({out.begin(), out.begin() + 12},
                {f0[0][0], f0[0][1], f0[0][2], f0[2][0], f0[2][1], f0[2][2], 5 - f0[0][0], 5 - f0[0][1], f0[0][2],
                 5 - f0[2][0], 5 - f0[2][1], f0[2][2]});
  // Without operations (none, or an empty list): ReplicateCellPlan.
  Traj boxed = three_frames(CellBox::Orthorhombic(10, 11, 12));
  pbc::XtalSymmPlan plain(sel({0, 2}), {2, 1, 3});
  plain.with_symmetry_ops(std::vector<pbc::SymmetryOp>{});
  // An empty list leaves the operations unset, which makes the plan replicate cells and so require
  // cells.
  EXPECT_FALSE(plain.symmetry_ops.has_value());
  pbc::ReplicateCellPlan rep(sel({0, 2}), {2, 1, 3});
  EXPECT_EQ(run(plain, boxed, kMasses), run(rep, boxed, kMasses));
  EXPECT_EQ(run_error(plain, t, kMasses), "mismatch: replicate_cell requires box vectors");
}

}  // namespace
