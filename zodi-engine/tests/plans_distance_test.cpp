// Distance, centre, pairwise, angle, dihedral and per-atom distance plans on
// small hand-placed frames: imaging, empty groups, layouts and errors.
#include <cmath>
#include <memory>
#include <numbers>

#include <gtest/gtest.h>

#include "zodi-core/src/system.hpp"
#include "zodi-engine/src/executor/executor.hpp"
#include "zodi-engine/src/plans/geometry/angle.hpp"
#include "zodi-engine/src/plans/geometry/contacts.hpp"
#include "zodi-engine/src/plans/geometry/distance.hpp"
#include "zodi-engine/tests/plain_atoms.hpp"

namespace {

using namespace zodi_engine::executor;
using zodi_core::CellBox;
using zodi_core::Selection;
using zodi_core::System;
using Pos = std::array<float, 4>;
using Frame = std::vector<Pos>;
namespace dist = zodi_engine::plans::geometry::distance;
namespace ang = zodi_engine::plans::geometry::angle;
namespace con = zodi_engine::plans::geometry::contacts;
using dist::Pbc;

// Every atom is named "X" with residue number i; atoms past the end of masses get mass 1, so a
// short or empty list is allowed, and ref becomes the topology reference coordinates that the
// reference-based plans read.
System make_system(std::size_t n, std::vector<float> masses = {}, std::optional<Frame> ref = std::nullopt) {
  zodi_core::interner::StringInterner interner;
  zodi_core::system::AtomTable atoms;
  const uint32_t x = interner.intern_upper("X");
  for (std::size_t i = 0; i < n; ++i)
    atoms.push(x, x, static_cast<int32_t>(i), x, x, i < masses.size() ? masses[i] : 1.0f);
  return System::with_atoms(std::move(atoms), std::move(interner), std::move(ref));
}

using plain_atoms::sel;

// Builds a position whose fourth component is fixed at 1; y and z default to 0.
Pos at(float x, float y = 0.0f, float z = 0.0f) { return {x, y, z, 1.0f}; }

// Every frame gets time 0 and the same cell; the reader's atom count comes from the system, not
// the frames, and chunk sets frames per chunk, two by default, so multi-frame runs span more than
// one chunk.
ZResult<PlanOutput> run(Plan& plan, const System& sys, const std::vector<Frame>& frames,
                        CellBox box = CellBox::None(), std::size_t chunk = 2) {
  std::vector<SelectedFrame> sf;
  for (const auto& f : frames) sf.push_back(SelectedFrame{f, 0.0f, box});
  SelectedFramesReader reader(std::move(sf), sys.n_atoms());
  Executor ex(sys.clone());
  ex.with_chunk_frames(chunk);
  return ex.run_plan(plan, reader);
}

// Records a failure and returns an empty vector when the run errors or its output is not a series.
std::vector<float> series(Plan& plan, const System& sys, const std::vector<Frame>& frames,
                          CellBox box = CellBox::None()) {
  auto out = run(plan, sys, frames, box);
  EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().to_string());
  if (!out.ok()) return {};
  const auto* s = out->get_if<PlanOutput::Series>();
  EXPECT_NE(s, nullptr);
  return s ? s->values : std::vector<float>{};
}

// Records a failure and returns an empty Matrix when the run errors or its output is not a matrix.
PlanOutput::Matrix matrix(Plan& plan, const System& sys, const std::vector<Frame>& frames,
                          CellBox box = CellBox::None()) {
  auto out = run(plan, sys, frames, box);
  EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().to_string());
  if (!out.ok()) return {};
  const auto* m = out->get_if<PlanOutput::Matrix>();
  EXPECT_NE(m, nullptr);
  return m ? *m : PlanOutput::Matrix{};
}

// Success reads "ok", so both outcomes compare with one EXPECT_EQ against a string.
std::string error_of(Plan& plan, const System& sys, const std::vector<Frame>& frames,
                     CellBox box = CellBox::None()) {
  auto out = run(plan, sys, frames, box);
  return out.ok() ? std::string("ok") : out.error().to_string();
}

// A centre-to-centre distance plan between two groups; weighted picks mass-weighted centres over
// plain ones.
dist::DistancePlan distance_plan(std::vector<uint32_t> a, std::vector<uint32_t> b, bool weighted, Pbc pbc) {
  dist::DistancePlan p;
  p.sel_a = sel(std::move(a));
  p.sel_b = sel(std::move(b));
  p.mass_weighted = weighted;
  p.pbc = pbc;
  return p;
}

// The exact text each periodic plan returns when the cell is missing or not orthorhombic.
const std::string kNeedOrtho = "mismatch: orthorhombic box required for PBC";

TEST(DistancePlans, CentreDistanceImagingTable) {
  // Atom 0 at the origin, atom 1 at (x, 0, 0) (also y = 9 for the 0-edge case).
  struct Case {
    Pos second;
    CellBox box;
    Pbc pbc;
    float expect;
  } cases[] = {
      {at(9.0f), CellBox::Orthorhombic(10, 10, 10), Pbc::Orthorhombic, 1.0f},
      {at(9.0f), CellBox::Orthorhombic(10, 10, 10), Pbc::None, 9.0f},
      {at(5.0f), CellBox::Orthorhombic(10, 10, 10), Pbc::Orthorhombic, 5.0f},
      {at(-5.0f), CellBox::Orthorhombic(10, 10, 10), Pbc::Orthorhombic, 5.0f},
      {at(-23.0f), CellBox::Orthorhombic(10, 10, 10), Pbc::Orthorhombic, 3.0f},
      // A zero edge leaves that axis alone: x imaged to 1, y stays 9.
      {at(9.0f, 9.0f), CellBox::Orthorhombic(10, 0, 10), Pbc::Orthorhombic, std::sqrt(82.0f)},
      {at(3.0f, 4.0f), CellBox::None(), Pbc::None, 5.0f},
  };
  // Minimum image in a 10 cell: 9 becomes -1, giving 1; -5 stays at 5, half the edge; -23 moves by
  // two edges to -3, giving 3. With imaging off the raw 9 is kept.
  const System sys = make_system(2);
  for (const auto& c : cases) {
    auto p = distance_plan({0}, {1}, true, c.pbc);
    EXPECT_EQ(series(p, sys, {{at(0), c.second}}, c.box), std::vector<float>{c.expect});
    // With one frame the lowest value over the run is that frame's distance, so both plans must
    // give the same number exactly.
    dist::LowestCurvePlan lc;
    lc.sel_a = sel({0});
    lc.sel_b = sel({1});
    lc.pbc = c.pbc;
    EXPECT_EQ(series(lc, sys, {{at(0), c.second}}, c.box), std::vector<float>{c.expect});
  }
}

TEST(DistancePlans, CentresWeightsAndEmptyGroups) {
  // Masses 1 and 3: the weighted centre of {0, 1} is at x = 3, the plain one
  // at 2; atom 2 has no mass, so its weighted centre is the origin.
  const System sys = make_system(3, {1.0f, 3.0f, 0.0f});
  const std::vector<Frame> frames{{at(0), at(4), at(0, 0, 7)}};
  // Weighted, group {0, 1} is centred at (3, 0, 0) and atom 2, of mass 0, at the origin, so they
  // are 3 apart.
  auto w = distance_plan({0, 1}, {2}, true, Pbc::None);
  EXPECT_FLOAT_EQ(series(w, sys, frames)[0], 3.0f);
  // Unweighted, (2, 0, 0) to atom 2 at (0, 0, 7) gives hypot(2, 7).
  auto u = distance_plan({0, 1}, {2}, false, Pbc::None);
  EXPECT_FLOAT_EQ(series(u, sys, frames)[0], std::hypot(2.0f, 7.0f));
  // An empty group and a group of zero mass are centred at the origin.
  auto empty = distance_plan({}, {1}, true, Pbc::None);
  // The empty group sits at the origin and atom 1 at x = 4, so the distance is 4.
  EXPECT_EQ(series(empty, sys, frames), std::vector<float>{4.0f});
  auto massless = distance_plan({2}, {1}, true, Pbc::None);
  EXPECT_EQ(series(massless, sys, frames), std::vector<float>{4.0f});

  dist::CenterOfMassPlan com(sel({0, 1}));
  // Five copies of the frame in chunks of two check that every row, across chunk edges, holds the
  // weighted centre (3, 0, 0): one row per frame, three columns.
  auto m = matrix(com, sys, {frames[0], frames[0], frames[0], frames[0], frames[0]});
  EXPECT_EQ(m.rows, 5u);
  EXPECT_EQ(m.cols, 3u);
  for (std::size_t f = 0; f < 5; ++f) EXPECT_EQ((std::vector<float>(m.data.begin() + 3 * f, m.data.begin() + 3 * f + 3)),
                                                (std::vector<float>{3.0f, 0.0f, 0.0f}));
  dist::CenterOfGeometryPlan cog(sel({0, 1}));
  EXPECT_EQ(matrix(cog, sys, frames).data, (std::vector<float>{2.0f, 0.0f, 0.0f}));
  dist::CenterOfMassPlan zero(sel({2}));
  // A zero-mass group's centre of mass is the origin, while its geometric centre below follows the
  // atom.
  EXPECT_EQ(matrix(zero, sys, frames).data, (std::vector<float>{0.0f, 0.0f, 0.0f}));
  dist::CenterOfGeometryPlan single(sel({2}));
  // One row per frame in frame order: atom 2 at (0, 0, 7), then at (5, 6, 7).
  EXPECT_EQ(matrix(single, sys, {frames[0], {at(1), at(2), at(5, 6, 7)}}).data,
            (std::vector<float>{0.0f, 0.0f, 7.0f, 5.0f, 6.0f, 7.0f}));
  dist::CenterOfGeometryPlan none(sel({}));
  // No frames and an empty group give zero rows but still three columns.
  const auto nm = matrix(none, sys, {});
  EXPECT_EQ(nm.rows, 0u);
  EXPECT_EQ(nm.cols, 3u);
}

TEST(DistancePlans, LowestCurveRunsAndResets) {
  const System sys = make_system(2);
  std::vector<Frame> frames;
  // Atom 1 sits 5, 3 and 4 from atom 0 over the three frames.
  for (float x : {5.0f, 3.0f, 4.0f}) frames.push_back({at(0), at(x)});
  dist::LowestCurvePlan lc;
  lc.sel_a = sel({0});
  lc.sel_b = sel({1});
  // One value per run, the lowest distance, 3.
  EXPECT_EQ(series(lc, sys, frames), std::vector<float>{3.0f});
  // A second run gives 3 again rather than carrying over anything from the first.
  EXPECT_EQ(series(lc, sys, frames), std::vector<float>{3.0f});
  // A run with no frames gives 0.
  EXPECT_EQ(series(lc, sys, {}), std::vector<float>{0.0f});
  // One frame at 4 gives 4, so the 3 from earlier runs does not persist.
  EXPECT_EQ(series(lc, sys, {frames[2]}), std::vector<float>{4.0f});
}

TEST(DistancePlans, PeriodicRunsNeedOrthorhombicCells) {
  const System sys = make_system(4);
  const std::vector<Frame> frames{{at(0), at(1), at(2), at(3)}};
  // The 2 off the diagonal makes this cell triclinic rather than orthorhombic.
  const std::array<float, 9> tri{10, 0, 0, 2, 10, 0, 0, 0, 10};
  // Every periodic plan is refused both with no cell and with the triclinic one, while a distance
  // with imaging off runs either way.
  for (const CellBox box : {CellBox::None(), CellBox::Triclinic(tri)}) {
    auto d = distance_plan({0}, {1}, true, Pbc::Orthorhombic);
    EXPECT_EQ(error_of(d, sys, frames, box), kNeedOrtho);
    auto none = distance_plan({0}, {1}, true, Pbc::None);
    EXPECT_EQ(error_of(none, sys, frames, box), "ok");
    dist::LowestCurvePlan lc;
    lc.sel_a = sel({0});
    lc.sel_b = sel({1});
    lc.pbc = Pbc::Orthorhombic;
    EXPECT_EQ(error_of(lc, sys, frames, box), kNeedOrtho);
    dist::PairwiseDistancePlan pw(sel({0}), sel({1}), Pbc::Orthorhombic);
    EXPECT_EQ(error_of(pw, sys, frames, box), kNeedOrtho);
    ang::AnglePlan a;
    a.sel_a = sel({0});
    a.sel_b = sel({1});
    a.sel_c = sel({2});
    a.pbc = Pbc::Orthorhombic;
    EXPECT_EQ(error_of(a, sys, frames, box), kNeedOrtho);
    ang::DihedralPlan dh;
    dh.sel_a = sel({0});
    dh.sel_b = sel({1});
    dh.sel_c = sel({2});
    dh.sel_d = sel({3});
    dh.pbc = Pbc::Orthorhombic;
    EXPECT_EQ(error_of(dh, sys, frames, box), kNeedOrtho);
    ang::DistanceToPointPlan dp;
    dp.selection = sel({0});
    dp.pbc = Pbc::Orthorhombic;
    EXPECT_EQ(error_of(dp, sys, frames, box), kNeedOrtho);
  }
}

TEST(DistancePlans, SelectionsBeyondTheSystemAreRefused) {
  const System sys = make_system(3);
  const std::vector<Frame> frames{{at(0), at(1), at(2)}};
  // Index 5 on a 3-atom system; each plan reports the same message naming the index and the atom
  // count.
  const std::string msg = "mismatch: selection index 5 out of bounds for trajectory with 3 atoms";
  auto d = distance_plan({0}, {5}, true, Pbc::None);
  EXPECT_EQ(error_of(d, sys, frames), msg);
  dist::CenterOfMassPlan com(sel({1, 5}));
  EXPECT_EQ(error_of(com, sys, frames), msg);
  dist::PairwiseDistancePlan pw(sel({5}), sel({0}), Pbc::None);
  EXPECT_EQ(error_of(pw, sys, frames), msg);
  ang::DistanceToReferencePlan ref;
  ref.selection = sel({5});
  // The frame-0 reference path checks its indices as well.
  ref.reference_is_frame0 = true;
  EXPECT_EQ(error_of(ref, sys, frames), msg);
}

TEST(PairwiseDistance, LayoutOverlapAndEmpty) {
  const System sys = make_system(10);
  Frame f;
  for (int i = 0; i < 10; ++i) f.push_back(at(static_cast<float>(i), 0.0f, 0.0f));
  // io_indices is the sorted union without repeats; map_a and map_b give each selection's
  // positions inside it, here {5, 7} to 0, 1 and {7, 9} to 1, 2; n_pairs is 2 times 2.
  dist::PairwiseDistancePlan p(sel({5, 7}), sel({7, 9}), Pbc::None);
  EXPECT_EQ(p.io_indices, (std::vector<uint32_t>{5, 7, 9}));
  EXPECT_EQ(p.map_a, (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(p.map_b, (std::vector<std::size_t>{1, 2}));
  EXPECT_EQ(p.n_pairs, 4u);
  Frame g = f;
  g[9] = at(9.0f, 3.0f);
  // Each row lists pairs a-major: (5,7), (5,9), (7,7), (7,9). Frame f gives 2, 4, 0, 2; in frame g
  // atom 9 moves to (9, 3), so (5,9) becomes hypot(4, 3) = 5 and (7,9) becomes hypot(2, 3).
  const auto m = matrix(p, sys, {f, g, f});
  EXPECT_EQ(m.rows, 3u);
  EXPECT_EQ(m.cols, 4u);
  EXPECT_EQ((std::vector<float>(m.data.begin(), m.data.begin() + 8)),
            (std::vector<float>{2, 4, 0, 2, 2, 5, 0, std::hypot(2.0f, 3.0f)}));
  // The executor read the union only (selected IO on the CPU).
  EXPECT_TRUE(p.selected_io);
  EXPECT_EQ(p.preferred_selection(), (std::vector<uint32_t>{5, 7, 9}));
  // With either side empty there are no pairs, yet each frame still yields an empty row.
  for (auto [a, b] : {std::pair<std::vector<uint32_t>, std::vector<uint32_t>>{{}, {1, 2}}, {{1, 2}, {}}}) {
    dist::PairwiseDistancePlan e(sel(a), sel(b), Pbc::None);
    const auto em = matrix(e, sys, {f, f});
    EXPECT_EQ(em.rows, 2u);
    EXPECT_EQ(em.cols, 0u);
  }
  dist::PairwiseDistancePlan per(sel({0}), sel({9}), Pbc::Orthorhombic);
  // Atoms at 0 and 9 in a 10 cell are 1 apart.
  EXPECT_EQ(matrix(per, sys, {f}, CellBox::Orthorhombic(10, 10, 10)).data, std::vector<float>{1.0f});
  // Full chunks (no selected IO) give the same rows.
  dist::PairwiseDistancePlan full(sel({5, 7}), sel({7, 9}), Pbc::None);
  ASSERT_TRUE(full.init(sys, Device::cpu()).ok());
  zodi_core::FrameChunk chunk;
  chunk.n_atoms = 10;
  chunk.n_frames = 1;
  chunk.coords = g;
  ASSERT_TRUE(full.process_chunk(chunk, sys, Device::cpu()).ok());
  EXPECT_EQ(full.results, (std::vector<float>{2, 5, 0, std::hypot(2.0f, 3.0f)}));
}

TEST(PairwiseDistance, SelectedChunkChecks) {
  const System sys = make_system(10);
  // Without init the plan refuses selected chunks; after init it accepts only the exact index list
  // it expects, so {5, 7, 8} fails and {5, 7, 9} passes.
  dist::PairwiseDistancePlan p(sel({5, 7}), sel({7, 9}), Pbc::None);
  zodi_core::FrameChunk chunk;
  chunk.n_atoms = 3;
  chunk.n_frames = 1;
  chunk.coords = {at(0), at(1), at(2)};
  const std::vector<uint32_t> io{5, 7, 9}, other{5, 7, 8};
  auto st = p.process_chunk_selected(chunk, io, sys, Device::cpu());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().to_string(),
            "mismatch: pairwise_distance selected chunk received while selected IO is disabled");
  ASSERT_TRUE(p.init(sys, Device::cpu()).ok());
  st = p.process_chunk_selected(chunk, other, sys, Device::cpu());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().to_string(), "mismatch: pairwise_distance selected chunk does not match expected IO selection");
  EXPECT_TRUE(p.process_chunk_selected(chunk, io, sys, Device::cpu()).ok());
  // The three coordinates are taken as atoms 5, 7 and 9 in that order, so (5,7), (5,9), (7,7),
  // (7,9) give 1, 2, 0 and 1.
  EXPECT_EQ(p.results, (std::vector<float>{1, 2, 0, 1}));
}

// The angle is at atom 1, between its arms to atoms 0 and 2.
ang::AnglePlan angle_plan(bool degrees) {
  ang::AnglePlan p;
  p.sel_a = sel({0});
  p.sel_b = sel({1});
  p.sel_c = sel({2});
  p.degrees = degrees;
  return p;
}

TEST(AnglePlans, AnglesTable) {
  const System sys = make_system(3);
  const float pi = std::numbers::pi_v<float>;
  struct Case {
    Frame frame;
    bool degrees;
    float expect;
  } cases[] = {
      {{at(1), at(0), at(0, 1)}, true, 90.0f},
      {{at(-1), at(0), at(2)}, true, 180.0f},
      {{at(-1), at(0), at(2)}, false, pi},
      {{at(1), at(0), at(2)}, true, 0.0f},
      {{at(1), at(1), at(2)}, true, 0.0f},  // a and b share a centre
      {{at(1), at(0), at(1, 1)}, true, 45.0f},
  };
  // In the 45 case the arms are (1, 0, 0) and (1, 1, 0); when a and b share a centre one arm has
  // zero length and the plan gives 0.
  for (const auto& c : cases) {
    auto p = angle_plan(c.degrees);
    const auto v = series(p, sys, {c.frame});
    ASSERT_EQ(v.size(), 1u);
    EXPECT_NEAR(v[0], c.expect, 1e-5f);
  }
  // Arms imaged: a at x = 9 is at -1 from b at the origin in a 10 box.
  auto p = angle_plan(true);
  p.pbc = Pbc::Orthorhombic;
  // Imaged, the arms point to -1 and +1 along x, opposite each other, so the angle is 180.
  EXPECT_NEAR(series(p, sys, {{at(9), at(0), at(1)}}, CellBox::Orthorhombic(10, 10, 10))[0], 180.0f, 1e-5f);
}

TEST(AnglePlans, DihedralSignsAndRanges) {
  const System sys = make_system(4);
  // Atoms 1 and 2 set the axis along +z; atom 0 points along +x and atom 3 along +y or -y, giving
  // +90 or -90. In flat, atoms 1 and 2 coincide, so the axis has zero length and the result is 0.
  const Frame plus{at(1), at(0), at(0, 0, 1), at(0, 1, 1)};
  const Frame minus{at(1), at(0), at(0, 0, 1), at(0, -1, 1)};
  const Frame flat{at(1), at(0), at(0), at(0, 1, 1)};
  struct Case {
    Frame frame;
    bool degrees, range360;
    float expect;
  } cases[] = {
      {plus, true, false, 90.0f},       {minus, true, false, -90.0f}, {minus, true, true, 270.0f},
      {minus, false, false, -1.5707964f}, {minus, false, true, 4.712389f}, {flat, true, false, 0.0f},
  };
  for (const auto& c : cases) {
    ang::DihedralPlan p;
    p.sel_a = sel({0});
    p.sel_b = sel({1});
    p.sel_c = sel({2});
    p.sel_d = sel({3});
    p.degrees = c.degrees;
    p.range360 = c.range360;
    const auto v = series(p, sys, {c.frame});
    ASSERT_EQ(v.size(), 1u);
    // range360 turns -90 into 270 and, in radians, -pi/2 into about 4.712389; the tolerance grows
    // with the size of the expected value, so 270 allows about 5.4e-4.
    EXPECT_NEAR(v[0], c.expect, 2e-6f * std::max(1.0f, std::abs(c.expect)));
  }
}

TEST(AnglePlans, DistanceToPoint) {
  const System sys = make_system(2);
  const std::vector<Frame> frames{{at(9), at(0, 3, 4)}, {at(1), at(0)}};
  // Values match each atom's distance from the origin: atom 0 at x = 9 is 1 away when imaged in
  // the 10 cell and 9 otherwise, atom 1 at (0, 3, 4) is 5 away; frame 1 gives 1 and 0. Rows are
  // frames and columns atoms.
  for (auto [pbc, expect] : {std::pair{Pbc::Orthorhombic, std::vector<float>{1, 5, 1, 0}},
                             std::pair{Pbc::None, std::vector<float>{9, 5, 1, 0}}}) {
    ang::DistanceToPointPlan p;
    p.selection = sel({0, 1});
    p.pbc = pbc;
    const auto m = matrix(p, sys, frames, CellBox::Orthorhombic(10, 10, 10));
    EXPECT_EQ(m.rows, 2u);
    EXPECT_EQ(m.cols, 2u);
    EXPECT_EQ(m.data, expect);
  }
  ang::DistanceToPointPlan shifted;
  shifted.selection = sel({1});
  shifted.point = {0.0, 0.0, 4.0};
  // From (0, 0, 4), atom 1 at (0, 3, 4) is 3 away.
  EXPECT_EQ(matrix(shifted, sys, {frames[0]}).data, std::vector<float>{3.0f});
  ang::DistanceToPointPlan empty;
  empty.selection = sel({});
  // An empty selection gives one empty row per frame.
  const auto m = matrix(empty, sys, frames);
  EXPECT_EQ(m.rows, 2u);
  EXPECT_EQ(m.cols, 0u);
}

TEST(AnglePlans, DistanceToReference) {
  const Frame ref{at(0), at(1, 1, 1)};
  const std::vector<Frame> frames{{at(0, 2), at(1, 1, 1)}, {at(3, 2), at(1, 1, 4)}};
  // with_ref carries ref as topology reference coordinates; bare has none.
  const System with_ref = make_system(2, {}, ref);
  const System bare = make_system(2);
  ang::DistanceToReferencePlan topo;
  topo.selection = sel({0, 1});
  auto m = matrix(topo, with_ref, frames);
  EXPECT_EQ(m.rows, 2u);
  // Frame 0 puts atom 0 at (0, 2, 0), 2 from its reference, and atom 1 on its own; frame 1 gives
  // hypot(3, 2) and 3, atom 1's z moving from 1 to 4.
  EXPECT_EQ(m.data, (std::vector<float>{2, 0, std::hypot(3.0f, 2.0f), 3}));
  // The same plan reused on a system without reference coordinates is refused.
  EXPECT_EQ(error_of(topo, bare, frames), "mismatch: no topology reference coords");
  ang::DistanceToReferencePlan first;
  first.selection = sel({0, 1});
  // With frame 0 as reference, frame 0 gives zeros and frame 1 gives 3 and 3; a second run on the
  // same plan gives the same rows.
  first.reference_is_frame0 = true;
  for (int run_twice = 0; run_twice < 2; ++run_twice)
    EXPECT_EQ(matrix(first, bare, frames).data, (std::vector<float>{0, 0, 3, 3}));
  // Reference imaged: 9 away in a 10 box is 1 away.
  first.pbc = Pbc::Orthorhombic;
  // Atom 0 at (9, 2) against its frame-0 place (0, 2) is 1 away when imaged.
  EXPECT_EQ(matrix(first, bare, {frames[0], {at(9, 2), at(1, 1, 1)}}, CellBox::Orthorhombic(10, 10, 10)).data,
            (std::vector<float>{0, 0, 1, 0}));
  // Measuring before any reference exists.
  ang::DistanceToReferencePlan none;
  none.selection = sel({0});
  zodi_core::FrameChunk chunk;
  chunk.n_atoms = 2;
  chunk.n_frames = 1;
  chunk.coords = frames[0];
  // Calling process_chunk on a plan that was never initialised or run is refused.
  const auto st = none.process_chunk(chunk, bare, Device::cpu());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().to_string(), "mismatch: reference not initialized");
}

con::WatershellPlan shell(std::vector<uint32_t> target, std::vector<uint32_t> probe, double cutoff, Pbc pbc) {
  con::WatershellPlan p;
  p.target = sel(std::move(target));
  p.probe = sel(std::move(probe));
  p.cutoff = cutoff;
  p.pbc = pbc;
  return p;
}

TEST(ContactPlans, Watershell) {
  const System sys = make_system(5);
  // Target atom 0 at the origin; probes at 1, 2 (exactly the cutoff), 9.
  const std::vector<Frame> frames{{at(0), at(1), at(2), at(9), at(0, 5)}, {at(0), at(3), at(3), at(3), at(0, 2)}};
  // Atom 1 at 1 and atom 2 at exactly 2 both count, so the cutoff is inclusive; atoms 3 at 9 and 4
  // at 5 are out. In frame 1 only atom 4, at (0, 2), counts.
  auto p = shell({0}, {1, 2, 3, 4}, 2.0, Pbc::None);
  EXPECT_EQ(series(p, sys, frames), (std::vector<float>{2, 1}));
  auto per = shell({0}, {1, 2, 3, 4}, 2.0, Pbc::Orthorhombic);
  // Imaging brings atom 3 from 9 to 1, so frame 0 counts 3.
  EXPECT_EQ(series(per, sys, frames, CellBox::Orthorhombic(10, 10, 10)), (std::vector<float>{3, 1}));
  // A probe atom that is also a target counts at cutoff 0.
  auto self = shell({0, 1}, {1}, 0.0, Pbc::None);
  // Atom 1 is 0 from itself, which passes a cutoff of 0, so it counts in both frames.
  EXPECT_EQ(series(self, sys, frames), (std::vector<float>{1, 1}));
  // Empty sides: zeros, and no cell is read even with imaging on.
  auto empty = shell({}, {1}, 2.0, Pbc::Orthorhombic);
  // An empty target gives zeros without an error despite imaging on and no cell.
  EXPECT_EQ(series(empty, sys, frames), (std::vector<float>{0, 0}));
  auto no_cell = shell({0}, {1}, 2.0, Pbc::Orthorhombic);
  EXPECT_EQ(error_of(no_cell, sys, frames), kNeedOrtho);
}

con::NativeContactsPlan native(Selection a, Selection b, bool frame0, double cutoff, Pbc pbc = Pbc::None) {
  con::NativeContactsPlan p;
  p.sel_a = std::move(a);
  p.sel_b = std::move(b);
  p.reference_is_frame0 = frame0;
  p.cutoff = cutoff;
  p.pbc = pbc;
  return p;
}

TEST(ContactPlans, NativeContactsFrame0AndPairLists) {
  const System sys = make_system(4);
  // Reference (frame 0): pairs (0,1) at 1, (1,2) at 1, (0,2) at 2 exactly,
  // atom 3 far away; cutoff 2.
  const std::vector<Frame> frames{{at(0), at(1), at(2), at(10)},
                                  {at(0), at(1), at(4), at(10)},
                                  {at(0), at(5), at(10), at(10)}};
  const Selection all = sel({0, 1, 2, 3});
  // The same Selection object goes on both sides.
  auto shared = native(all, all, true, 2.0);
  const auto v = series(shared, sys, frames);
  ASSERT_EQ(v.size(), 3u);
  EXPECT_TRUE(shared.same_selection);
  // Native pairs come from frame 0 at cutoff 2, inclusive: (0,1) at 1, (1,2) at 1 and (0,2) at
  // exactly 2, each once with the lower index first; atom 3 at 10 forms none.
  EXPECT_EQ(shared.pairs, (std::vector<std::pair<uint32_t, uint32_t>>{{0, 1}, {0, 2}, {1, 2}}));
  EXPECT_FLOAT_EQ(v[0], 1.0f);
  // In frame 1 atom 2 moves to 4, so only (0,1) remains within 2, giving 1/3; in frame 2 atom 1 is
  // at 5 and none remain.
  EXPECT_FLOAT_EQ(v[1], 1.0f / 3.0f);
  EXPECT_FLOAT_EQ(v[2], 0.0f);
  // Two lists with the same atoms: each pair both ways, never an atom with
  // itself, the same fractions.
  auto twin = native(sel({0, 1, 2, 3}), sel({0, 1, 2, 3}), true, 2.0);
  EXPECT_EQ(series(twin, sys, frames), v);
  // Two separate sel calls with equal indices are not treated as one selection, so each of the
  // three pairs is listed both ways.
  EXPECT_FALSE(twin.same_selection);
  EXPECT_EQ(twin.pairs.size(), 6u);
  // No native pair: zeros.
  auto none = native(sel({3}), sel({0}), true, 2.0);
  // Atoms 3 and 0 lie 10 apart in frame 0, so there is no native pair and every frame gives 0.
  EXPECT_EQ(series(none, sys, frames), (std::vector<float>{0, 0, 0}));
  auto empty = native(sel({}), all, true, 2.0);
  EXPECT_EQ(series(empty, sys, frames), (std::vector<float>{0, 0, 0}));
  // Imaged reference: atoms 0 and 3 are 0 apart in a 10 box.
  auto per = native(sel({0}), sel({3}), true, 0.5, Pbc::Orthorhombic);
  // Atoms at 0 and 10 are 0 apart in a 10 cell, inside 0.5, and stay so, giving 1 in every frame.
  EXPECT_EQ(series(per, sys, frames, CellBox::Orthorhombic(10, 10, 10)), (std::vector<float>{1, 1, 1}));
  auto per_no_cell = native(sel({0}), sel({3}), true, 0.5, Pbc::Orthorhombic);
  EXPECT_EQ(error_of(per_no_cell, sys, frames), kNeedOrtho);
}

TEST(ContactPlans, NativeContactsTopologyReference) {
  const Frame ref{at(0), at(1), at(5), at(10)};
  const System with_ref = make_system(4, {}, ref);
  const System bare = make_system(4);
  const std::vector<Frame> frames{{at(0), at(3), at(5), at(10)}};
  const Selection all = sel({0, 1, 2, 3});
  auto topo = native(all, all, false, 1.5);
  // With reference positions 0, 1, 5 and 10 at cutoff 1.5, only (0,1) is native; in the frame atom
  // 1 sits at 3, so the fraction is 0.
  EXPECT_EQ(series(topo, with_ref, frames), std::vector<float>{0.0f});
  EXPECT_EQ(topo.pairs, (std::vector<std::pair<uint32_t, uint32_t>>{{0, 1}}));
  auto missing = native(all, all, false, 1.5);
  EXPECT_EQ(error_of(missing, bare, frames), "mismatch: no topology reference coords");
  // Refused before anything else, even with reference positions present.
  for (const System* s : {&with_ref, &bare}) {
    // A topology reference with imaging on is refused whether or not the system has reference
    // coordinates, even with an orthorhombic cell.
    auto per = native(all, all, false, 1.5, Pbc::Orthorhombic);
    EXPECT_EQ(error_of(per, *s, frames, CellBox::Orthorhombic(10, 10, 10)),
              "mismatch: native_contacts with topology reference does not support PBC");
  }
}

}  // namespace
