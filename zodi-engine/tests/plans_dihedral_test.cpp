// Ring pucker, dihedral turning, multi-dihedral and structure-check plans on
// small hand-made frames whose answers are known exactly.
#include <cmath>
#include <limits>
#include <memory>
#include <numbers>

#include <gtest/gtest.h>

#include "zodi-core/src/system.hpp"
#include "zodi-engine/src/executor/executor.hpp"
#include "zodi-engine/src/plans/geometry/angle.hpp"
#include "zodi-engine/src/plans/geometry/dihedral.hpp"
#include "zodi-engine/src/plans/geometry/pucker.hpp"
#include "zodi-engine/src/plans/geometry/structure.hpp"

namespace {

using namespace zodi_engine::executor;
using zodi_core::CellBox;
using zodi_core::Selection;
using zodi_core::System;
using Pos = std::array<float, 4>;
using Frames = std::vector<std::vector<Pos>>;
namespace pk = zodi_engine::plans::geometry::pucker;
namespace dh = zodi_engine::plans::geometry::dihedral;
namespace st = zodi_engine::plans::geometry::structure;

// Wraps the indices, in the order and with any repeats as passed, in a Selection labelled "test`
// that holds them through a shared pointer to a const vector, so copies of the Selection share one
// index list.
Selection sel(std::vector<uint32_t> idx) {
  return Selection{"test", std::make_shared<const std::vector<uint32_t>>(std::move(idx))};
}

// Every atom gets the interned name "X" and residue number i; each mass is 1 unless masses is
// non-empty, in which case masses[i] is read for every atom, so a non-empty list needs at least n
// entries. ref becomes the topology reference coordinates that the reference-based plans read.
System system_of(std::size_t n, std::vector<float> masses = {}, std::optional<std::vector<Pos>> ref = std::nullopt) {
  zodi_core::interner::StringInterner interner;
  zodi_core::system::AtomTable atoms;
  const uint32_t x = interner.intern_upper("X");
  for (std::size_t i = 0; i < n; ++i)
    atoms.push(x, x, static_cast<int32_t>(i), x, x, masses.empty() ? 1.0f : masses[i]);
  return System::with_atoms(std::move(atoms), std::move(interner), std::move(ref));
}

// Every frame gets time 0 and the same cell, CellBox::None() when no box is given; the atom count
// comes from the first frame, or 0 for no frames. The executor runs on a clone of the given system
// or on a fresh plain one, and with_chunk_frames(2) asks for chunks of two frames, so three-frame
// runs span more than one chunk.
zodi_core::ZResult<PlanOutput> run_out(Plan& plan, const Frames& frames, std::optional<CellBox> box = std::nullopt,
                                       const System* system = nullptr) {
  std::vector<SelectedFrame> sf;
  for (const auto& f : frames) sf.push_back(SelectedFrame{f, 0.0f, box.value_or(CellBox::None())});
  const std::size_t n = frames.empty() ? 0 : frames[0].size();
  SelectedFramesReader reader(std::move(sf), n);
  Executor ex(system ? system->clone() : system_of(n));
  ex.with_chunk_frames(2);
  return ex.run_plan(plan, reader);
}

// Returns a series' values, or otherwise the flat data of a matrix output; on an error it records
// a failure carrying the error text and returns an empty vector.
std::vector<float> run(Plan& plan, const Frames& frames, std::optional<CellBox> box = std::nullopt,
                       const System* system = nullptr) {
  auto out = run_out(plan, frames, box, system);
  EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().to_string());
  if (!out.ok()) return {};
  if (auto* s = out->get_if<PlanOutput::Series>()) return s->values;
  return out->get_if<PlanOutput::Matrix>()->data;
}

// An empty string means the run succeeded; any other value is the error's text, which callers
// compare word for word.
std::string error_of(Plan& plan, const Frames& frames, std::optional<CellBox> box = std::nullopt,
                     const System* system = nullptr) {
  auto out = run_out(plan, frames, box, system);
  return out.ok() ? "" : out.error().to_string();
}

// The dihedral of atoms (0, 1, 2, 3) in degrees, measured by the plain
// dihedral plan.
float measure(const std::vector<Pos>& frame) {
  zodi_engine::plans::geometry::angle::DihedralPlan p;
  p.sel_a = sel({0});
  p.sel_b = sel({1});
  p.sel_c = sel({2});
  p.sel_d = sel({3});
  // One frame gives one value, read with at(0) so an empty result throws instead of reading past
  // the end.
  return run(p, {frame}).at(0);
}

// A butane-like chain with its fourth atom at dihedral phi (degrees), plus a
// fifth atom beyond it.
std::vector<Pos> chain(double phi) {
  // Atom 1 sits at the origin and atom 2 at z = 1.5, so the central bond lies on the z axis; atom
  // 0 points along +x and atoms 3 and 4 along (cos phi, sin phi), which makes the dihedral 0-1-2-3
  // equal phi. For phi = 90, atom 3 is at (0, 1, 1.5) and atom 4 at (0, 2, 2).
  const double r = phi * std::numbers::pi / 180.0;
  const float c = static_cast<float>(std::cos(r)), s = static_cast<float>(std::sin(r));
  return {{1, 0, 0, 1}, {0, 0, 0, 1}, {0, 0, 1.5f, 1}, {c, s, 1.5f, 1}, {2 * c, 2 * s, 2.0f, 1}};
}

TEST(PlansPucker, MetricsAndPhase) {
  // A planar square of side 2: amplitude 0, max radius sqrt(2); one corner
  // raised in a second frame.
  Frames frames{{{0, 0, 0, 1}, {2, 0, 0, 1}, {2, 2, 0, 1}, {0, 2, 0, 1}},
                {{0, 0, 0.4f, 1}, {2, 0, 0, 1}, {2, 2, 0, 1}, {0, 2, 0, 1}}};
  // The square's centre is (1, 1, 0) and every corner lies sqrt(2) from it, so the default plan's
  // first value, for frame 0, is that radius.
  pk::PuckerPlan radius;
  radius.selection = sel({0, 1, 2, 3});
  const auto r = run(radius, frames);
  EXPECT_NEAR(r[0], std::sqrt(2.0f), 1e-6f);
  pk::PuckerPlan amp;
  amp.selection = sel({0, 1, 2, 3});
  amp.amplitude = true;
  amp.return_phase = true;
  // With amplitude and phase both asked for, each frame yields two values, so two frames give four
  // and a[2] is the amplitude of the frame with the raised corner.
  const auto a = run(amp, frames);
  ASSERT_EQ(a.size(), 4u);
  EXPECT_NEAR(a[0], 0.0f, 1e-6f);
  EXPECT_GT(a[2], 0.05f);
  // An irregular five-ring: the phase of S = sum z_j exp(2 pi i j / 5) about
  // the mean plane, here with z along the normal of the decomposition.
  Frames five{
      {{0, 0, 0.3f, 1}, {1.5f, 0, -0.2f, 1}, {2, 1.4f, 0.1f, 1}, {0.8f, 2.3f, 0.25f, 1}, {-0.5f, 1.2f, -0.4f, 1}}};
  pk::PuckerPlan amp2;
  amp2.selection = sel({0, 1, 2, 3, 4});
  amp2.return_phase = true;
  // One frame gives two values, the second being the phase; only its range is checked, so any
  // angle in [0, 360) passes.
  const auto c = run(amp2, five);
  ASSERT_EQ(c.size(), 2u);
  EXPECT_GE(c[1], 0.0f);
  EXPECT_LT(c[1], 360.0f);
  // Empty ring: zeros; two atoms: phase 0.
  for (std::vector<uint32_t> idx : {std::vector<uint32_t>{}, std::vector<uint32_t>{0, 1}}) {
    // For an empty selection and for a two-atom ring alike, both values of both frames come out 0
    // rather than an error.
    pk::PuckerPlan p;
    p.selection = sel(idx);
    p.amplitude = true;
    p.return_phase = true;
    EXPECT_EQ(run(p, frames), (std::vector<float>{0, 0, 0, 0}));
  }
}

TEST(PlansSetDihedral, ReachesTargetAndWraps) {
  const auto start = chain(60.0);
  // -170 and 190 name the same angle, as do 240 and -120; std::remainder folds each target into
  // [-180, 180] (190 becomes -170, 240 becomes -120), and the difference is folded again so
  // results on either side of the +-180 seam still match.
  for (double target : {-170.0, 190.0, 60.0, 240.0, -60.0}) {
    pk::SetDihedralPlan p;
    p.sel_a = sel({0});
    p.sel_b = sel({1});
    p.sel_c = sel({2});
    p.sel_d = sel({3});
    p.rotate_selection = sel({3, 4});
    p.target = target;
    const auto out = run(p, {start});
    // The output is the moved frame as x, y, z per atom without the fourth component: 5 atoms
    // times 3 gives 15 values.
    ASSERT_EQ(out.size(), 15u);
    std::vector<Pos> f;
    for (int i = 0; i < 5; ++i) f.push_back({out[3 * i], out[3 * i + 1], out[3 * i + 2], 1});
    const double want = std::remainder(target, 360.0);
    EXPECT_NEAR(std::remainder(measure(f) - want, 360.0), 0.0, 1e-4) << target;
    // Unmoved atoms are copied exactly.
    for (int k = 0; k < 9; ++k) EXPECT_EQ(out[k], start[k / 3][k % 3]);
  }
  // Moving the sel_a side changes the dihedral the other way.
  pk::SetDihedralPlan p;
  p.sel_a = sel({0});
  p.sel_b = sel({1});
  p.sel_c = sel({2});
  p.sel_d = sel({3});
  // Going from 60 to 90 needs a +30 turn about the 1-2 axis; applied to atom 0 instead of the
  // atoms past atom 2, that same turn lowers the dihedral to 60 - 30 = 30.
  p.rotate_selection = sel({0});
  p.target = 90.0;
  const auto out = run(p, {start});
  std::vector<Pos> f;
  for (int i = 0; i < 5; ++i) f.push_back({out[3 * i], out[3 * i + 1], out[3 * i + 2], 1});
  EXPECT_NEAR(measure(f), 30.0f, 1e-4f);
  // Radians, range360: same turn.
  pk::SetDihedralPlan r;
  r.sel_a = sel({0});
  r.sel_b = sel({1});
  r.sel_c = sel({2});
  r.sel_d = sel({3});
  r.rotate_selection = sel({3, 4});
  // The target -pi/2 is read as radians, and range360 does not change the turn: the plain measure,
  // which reports in -180..180 degrees, still reads -90.
  r.target = -std::numbers::pi / 2.0;
  r.degrees = false;
  r.range360 = true;
  const auto o2 = run(r, {start});
  f.clear();
  for (int i = 0; i < 5; ++i) f.push_back({o2[3 * i], o2[3 * i + 1], o2[3 * i + 2], 1});
  EXPECT_NEAR(measure(f), -90.0f, 1e-4f);
}

TEST(PlansSetDihedral, UnchangedCasesAndErrors) {
  const Frames frames{chain(60.0), chain(-100.0)};
  // Every case below returns the frames untouched, so the expected output is both frames flattened
  // to x, y, z per atom, 30 values in all.
  std::vector<float> flat;
  for (const auto& f : frames)
    for (const auto& p : f) flat.insert(flat.end(), {p[0], p[1], p[2]});
  // Empty rotate selection; zero axis (sel_b and sel_c at the same centre);
  // a zero fixed turn.
  auto make = [] {
    pk::SetDihedralPlan p;
    p.sel_a = sel({0});
    p.sel_b = sel({1});
    p.sel_c = sel({2});
    p.sel_d = sel({3});
    p.target = 10.0;
    return p;
  };
  // make sets no rotate selection, so nothing moves even though the chain's dihedral is 60, not
  // the target 10.
  auto empty = make();
  EXPECT_EQ(run(empty, frames), flat);
  auto zero_axis = make();
  // sel_b and sel_c both pick atom 1, so the rotation axis has zero length and the frames come
  // back as read.
  zero_axis.sel_c = sel({1});
  zero_axis.rotate_selection = sel({3, 4});
  EXPECT_EQ(run(zero_axis, frames), flat);
  // angle is left at its default here, and the output matches the input.
  pk::RotateDihedralPlan rot;
  rot.sel_b = sel({1});
  rot.sel_c = sel({2});
  rot.rotate_selection = sel({3, 4, 99});  // an index beyond the frame is ignored
  EXPECT_EQ(run(rot, frames), flat);
  // A quarter turn about z through the origin.
  rot.angle = 90.0;
  const auto q = run(rot, frames);
  EXPECT_NEAR(q[9], -frames[0][3][1], 1e-6f);
  EXPECT_NEAR(q[10], frames[0][3][0], 1e-6f);
  EXPECT_EQ(q[11], frames[0][3][2]);
  // Periodic measurement needs orthorhombic cells.
  auto periodic = make();
  // With imaging on and no cell the run is refused; in a 50-unit cube it runs, and since make sets
  // no rotate selection the frames come back unchanged.
  periodic.pbc = true;
  EXPECT_EQ(error_of(periodic, frames), "mismatch: orthorhombic box required for PBC");
  EXPECT_EQ(run(periodic, frames, CellBox::Orthorhombic(50, 50, 50)), flat);
}

TEST(PlansMultiDihedral, GroupsSelectedAtomsAndErrors) {
  // The three frames hold dihedrals 60, -100 and 179 for atoms 0-1-2-3.
  Frames frames{chain(60.0), chain(-100.0), chain(179.0)};
  // The third definition has four empty selections, and the fourth uses two-atom selections in
  // which atom 4 appears twice.
  auto groups = [] {
    return std::vector<dh::DihedralDef>{{sel({0}), sel({1}), sel({2}), sel({3})},
                                        {sel({4}), sel({3}), sel({2}), sel({1})},
                                        {sel({}), sel({}), sel({}), sel({})},
                                        {sel({0, 4}), sel({1}), sel({2}), sel({3, 4})}};
  };
  // Rows are frames and columns definitions, so data[0], data[4] and data[8] are definition 0 in
  // frames 0, 1 and 2, and definition 2, all empty, reads 0. The second flag is imaging, off here;
  // with the last flag off, negative angles stay negative.
  dh::MultiDihedralPlan p(groups(), false, false, true, false);
  auto out = run_out(p, frames);
  ASSERT_TRUE(out.ok());
  const auto* m = out->get_if<PlanOutput::Matrix>();
  ASSERT_EQ(m->rows, 3u);
  ASSERT_EQ(m->cols, 4u);
  EXPECT_NEAR(m->data[0], 60.0f, 1e-4f);
  EXPECT_NEAR(m->data[4], -100.0f, 1e-4f);
  EXPECT_NEAR(m->data[8], 179.0f, 1e-4f);
  EXPECT_EQ(m->data[2], 0.0f);
  // atoms is the sorted union, without repeats, of every index in all definitions.
  EXPECT_EQ(p.atoms, (std::vector<uint32_t>{0, 1, 2, 3, 4}));
  // The selected-atom chunks give what whole frames give.
  ASSERT_TRUE(p.preferred_selection().has_value());
  dh::PermuteDihedralsPlan whole(groups(), false, false, true, true);
  const auto w = run(whole, frames);  // first run: whole frames
  // With its last flag set, the same definitions come out in 0..360, so each negative angle of the
  // earlier matrix is compared after adding 360, e.g. -100 against 260.
  for (std::size_t k = 0; k < w.size(); ++k)
    EXPECT_NEAR(w[k], m->data[k] < 0 ? m->data[k] + 360.0f : m->data[k], 1e-4f);
  // No groups: rows without columns.
  dh::MultiDihedralPlan none({}, false, true, true, false);
  auto o2 = run_out(none, frames);
  ASSERT_TRUE(o2.ok());
  EXPECT_EQ(o2->get_if<PlanOutput::Matrix>()->rows, 3u);
  EXPECT_EQ(o2->get_if<PlanOutput::Matrix>()->cols, 0u);
  // The same definitions with imaging on and no cell are refused.
  dh::MultiDihedralPlan periodic(groups(), false, true, true, false);
  EXPECT_EQ(error_of(periodic, frames), "mismatch: orthorhombic box required for PBC");
}

TEST(PlansMultiDihedral, SplitSelectionsMadeWhole) {
  // The chain moved across the x face of a 10 A cube and wrapped atom by
  // atom, its two-atom selections split: with imaging on, the selected-atom
  // chunks, whole frames and the RMS from frame 0 give what the chain as it
  // lies gives without a cell.
  Frames lying, wrapped;
  // Each chain is shifted by (-0.5, 5, 5) and then each atom's x is folded into [0, 10) on its
  // own: atom 0 stays at x = 0.5 while atom 1, at -0.5, lands at 9.5, splitting the selection {0,
  // 1} across the face.
  for (const double phi : {60.0, -100.0, 150.0}) {
    auto f = chain(phi);
    for (auto& p : f) p = {p[0] - 0.5f, p[1] + 5.0f, p[2] + 5.0f, 1.0f};
    auto w = f;
    for (auto& p : w) p[0] -= 10.0f * std::floor(p[0] / 10.0f);
    lying.push_back(std::move(f));
    wrapped.push_back(std::move(w));
  }
  ASSERT_GT(wrapped[0][1][0], 9.0f);  // atom 1 across the face from atom 0
  auto groups = [] {
    return std::vector<dh::DihedralDef>{{sel({0, 1}), sel({2}), sel({3}), sel({4})},
                                        {sel({0, 4}), sel({1, 2}), sel({3}), sel({3, 4})}};
  };
  // Unequal masses make the weighted centres of the two-atom selections differ from the plain
  // ones, so the weighted pass checks imaging of weighted centres too.
  const System masses = system_of(5, {12.0f, 1.0f, 14.0f, 16.0f, 1.5f});
  const auto cube = CellBox::Orthorhombic(10, 10, 10);
  for (bool weighted : {false, true}) {
    // The reference runs the unwrapped chains with no cell and imaging off; the wrapped runs must
    // reproduce its values.
    dh::MultiDihedralPlan ref(groups(), weighted, false, true, false);
    const auto want = run(ref, lying, std::nullopt, &masses);
    // Two definitions over three frames give six values.
    ASSERT_EQ(want.size(), 6u);
    dh::MultiDihedralPlan selected(groups(), weighted, true, true, false);
    const auto got = run(selected, wrapped, cube, &masses);
    ASSERT_TRUE(selected.preferred_selection().has_value());
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t k = 0; k < got.size(); ++k) EXPECT_NEAR(got[k], want[k], 1e-3f) << "at " << k;
    // Whole frames, as a device run reads them.
    zodi_core::FrameChunk chunk;
    chunk.n_atoms = 5;
    chunk.n_frames = wrapped.size();
    for (const auto& f : wrapped) {
      chunk.coords.insert(chunk.coords.end(), f.begin(), f.end());
      chunk.box.push_back(cube);
    }
    dh::MultiDihedralPlan frames(groups(), weighted, true, true, false);
    ASSERT_TRUE(frames.init(masses, Device::cpu()).ok());
    ASSERT_TRUE(frames.process_chunk(chunk, masses, Device::cpu()).ok());
    ASSERT_EQ(frames.values.size(), want.size());
    for (std::size_t k = 0; k < want.size(); ++k) EXPECT_NEAR(frames.values[k], want[k], 1e-3f) << "at " << k;
    std::vector<dh::DihedralDef> g = groups();
    // The first flag takes frame 0 as reference; rms_ref reads the unwrapped chains without
    // imaging, rms the wrapped ones with it.
    dh::DihedralRmsPlan rms_ref(groups(), true, weighted, false, true, false);
    dh::DihedralRmsPlan rms(std::move(g), true, weighted, true, true, false);
    const auto rw = run(rms_ref, lying, std::nullopt, &masses), rg = run(rms, wrapped, cube, &masses);
    ASSERT_EQ(rg.size(), rw.size());
    // Frame 1 lies more than 10 from frame 0, so the comparison is not between zeros.
    EXPECT_GT(rw[1], 10.0f);
    for (std::size_t k = 0; k < rw.size(); ++k) EXPECT_NEAR(rg[k], rw[k], 1e-3f) << "at " << k;
  }
}

TEST(PlansDihedralRms, ReferencesAndWrapping) {
  // Frame 0 at 179 is the reference; frame 1 at -179 is 2 away across the seam, not 358, and frame
  // 2 at 170 is 9 away. With one definition the RMS is that single difference.
  Frames frames{chain(179.0), chain(-179.0), chain(170.0)};
  std::vector<dh::DihedralDef> g{{sel({0}), sel({1}), sel({2}), sel({3})}};
  dh::DihedralRmsPlan f0(g, true, false, false, true, false);
  const auto v = run(f0, frames);
  ASSERT_EQ(v.size(), 3u);
  EXPECT_NEAR(v[0], 0.0f, 1e-5f);
  EXPECT_NEAR(v[1], 2.0f, 1e-3f);  // across the +-180 seam
  EXPECT_NEAR(v[2], 9.0f, 1e-3f);
  // The system carries chain(-179) as topology reference, which topo reads with its first flag
  // off; against it frame 0 at 179 is 2 away, and imaging on requires the cell given.
  const System with_ref = system_of(5, {}, chain(-179.0));
  dh::DihedralRmsPlan topo(g, false, false, true, true, true);
  EXPECT_NEAR(run(topo, frames, CellBox::Orthorhombic(50, 50, 50), &with_ref).at(0), 2.0f, 1e-3f);
  dh::DihedralRmsPlan no_ref(g, false, false, false, true, false);
  EXPECT_EQ(error_of(no_ref, frames), "mismatch: no topology reference coords");
  dh::DihedralRmsPlan none({}, true, false, true, true, false);
  // With no definitions every frame gives 0.
  EXPECT_EQ(run(none, frames), (std::vector<float>{0, 0, 0}));
}

TEST(PlansStructure, AtomMap) {
  // All atoms lie on the x axis, at 0, 1, 9.5, 3 and -1.
  const Frames frames{{{0, 0, 0, 1}, {1, 0, 0, 1}, {9.5f, 0, 0, 1}, {3, 0, 0, 1}, {-1, 0, 0, 1}}};
  struct Case {
    std::vector<uint32_t> a, b;
    bool pbc;
    std::vector<float> want;
  } cases[] = {
      {{0, 1}, {0, 1}, false, {0, 1}},           // a shared atom maps to itself
      {{0}, {1, 4}, false, {1}},                 // a tie goes to the first
      {{0, 3}, {2, 1}, false, {1, 1}},
      {{0}, {2, 3}, true, {2}},                  // 9.5 is 0.5 away in a 10 A cell
      {{0, 3}, {}, false, {-1, -1}},
  };
  // Each value is the atom index in b nearest to the matching atom of a, or -1 when b is empty. In
  // the {0, 3} against {2, 1} case both give 1: from x = 0, atom 1 at 1 beats 9.5, and from x = 3,
  // distance 2 beats 6.5.
  for (const auto& c : cases) {
    st::AtomMapPlan p;
    p.sel_a = sel(c.a);
    p.sel_b = sel(c.b);
    p.pbc = c.pbc;
    EXPECT_EQ(run(p, frames, CellBox::Orthorhombic(10, 0, 10)), c.want);
  }
  // An empty first selection still yields one row per frame.
  st::AtomMapPlan empty;
  empty.sel_b = sel({0});
  auto out = run_out(empty, {frames[0], frames[0]});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->get_if<PlanOutput::Matrix>()->rows, 2u);
  // Without a cell, imaging is refused.
  st::AtomMapPlan periodic;
  periodic.sel_a = sel({0});
  periodic.sel_b = sel({1});
  periodic.pbc = true;
  EXPECT_EQ(error_of(periodic, frames), "mismatch: orthorhombic box required for PBC");
}

TEST(PlansStructure, ChiralityCheckAndStrip) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // In frame 0 the arms from atom 0 run along x, y and z (length 2) and atom 4 lies in the xy
  // plane; frame 1 puts a NaN in atom 4's x.
  const Frames frames{{{0, 0, 0, 1}, {1, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 2, 1}, {5, 5, 0, 1}},
                      {{0, 0, 0, 1}, {1, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 2, 1}, {nan, 0, 0, 1}}};
  st::CheckChiralityPlan chi;
  chi.groups = {{sel({0}), sel({1}), sel({2}), sel({3})},
                {sel({0}), sel({2}), sel({1}), sel({3})},
                {sel({0}), sel({1}), sel({2}), sel({4})},
                {sel({}), sel({1}), sel({2}), sel({3})}};
  const auto v = run(chi, {frames[0]});
  // Each value is the signed volume (b - a) x (c - a) . (d - a): (1,0,0) x (0,1,0) = (0,0,1),
  // dotted with (0,0,2), gives 2; swapping b and c flips it to -2, and atom 4 in the plane gives
  // 0. The empty first selection also gives 2, the value for a at the origin.
  EXPECT_EQ(v, (std::vector<float>{2, -2, 0, 2}));
  st::CheckStructurePlan check;
  check.selection = sel({0, 1, 2, 3});
  // Each frame gives 1 when the selected coordinates pass and 0 otherwise: only the selection with
  // atom 4 fails, and only in frame 1 where it holds NaN, while an empty selection passes every
  // frame.
  EXPECT_EQ(run(check, frames), (std::vector<float>{1, 1}));
  check.selection = sel({3, 4});
  EXPECT_EQ(run(check, frames), (std::vector<float>{1, 0}));
  check.selection = sel({});
  EXPECT_EQ(run(check, frames), (std::vector<float>{1, 1}));
  st::StripPlan strip;
  strip.selection = sel({3, 1});
  // The output lists the selected atoms in the order given, atom 3 then atom 1, as x, y, z each;
  // an empty selection gives nothing at all.
  EXPECT_EQ(run(strip, {frames[0]}), (std::vector<float>{0, 0, 2, 1, 0, 0}));
  strip.selection = sel({});
  EXPECT_TRUE(run(strip, frames).empty());
}

}  // namespace
