// The analysis plans run through the executor on in-memory frames: exact
// small cases, run-to-run resets, first-frame references and the refusal of
// selections beyond the trajectory's atoms.
#include <cmath>

#include <gtest/gtest.h>

#include "zodi-core/src/system.hpp"
#include "zodi-engine/src/executor/executor.hpp"
#include "zodi-engine/src/plans/geometry/align.hpp"
#include "zodi-engine/src/plans/geometry/align_matrix.hpp"
#include "zodi-engine/src/plans/geometry/rms.hpp"
#include "zodi-engine/src/plans/geometry/trajectory.hpp"
#include "zodi-engine/src/plans/rg/rg.hpp"
#include "zodi-engine/src/plans/rmsd/pairwise.hpp"
#include "zodi-engine/src/plans/rmsd/rmsd.hpp"

namespace {

using namespace zodi_engine::executor;
using zodi_core::CellBox;
using zodi_core::Selection;
using zodi_core::System;
using Pos = std::array<float, 4>;
using Frame = std::vector<Pos>;

// Empty masses or resid vectors default every atom to mass 1.0 and residue 1. A non-empty vector
// is indexed by atom, so it needs n entries. `ref` becomes the topology reference coordinates.
System make_system(std::size_t n, std::vector<float> masses = {}, std::optional<Frame> ref = std::nullopt,
                   std::vector<int32_t> resid = {}) {
  zodi_core::interner::StringInterner interner;
  zodi_core::system::AtomTable atoms;
  const uint32_t x = interner.intern_upper("X");
  for (std::size_t i = 0; i < n; ++i)
    atoms.push(x, x, resid.empty() ? 1 : resid[i], x, x, masses.empty() ? 1.0f : masses[i]);
  return System::with_atoms(std::move(atoms), std::move(interner), std::move(ref));
}

Selection select(std::vector<uint32_t> idx) {
  return Selection{"test", std::make_shared<const std::vector<uint32_t>>(std::move(idx))};
}

// Frame f gets time 0.5 * f and boxes[f], or no box past the end of `boxes`. With no frames, the
// reader's atom count falls back to the system's. A Series result returns its values. A Matrix
// result returns its flat data and writes its row count through `rows`. A failed run returns empty
// after a failing expectation.
std::vector<float> run(Plan& plan, const System& system, const std::vector<Frame>& frames,
                       std::vector<CellBox> boxes = {}, std::size_t chunk = 2, std::size_t* rows = nullptr) {
  std::vector<SelectedFrame> sf;
  for (std::size_t f = 0; f < frames.size(); ++f)
    sf.push_back(SelectedFrame{frames[f], 0.5f * static_cast<float>(f), f < boxes.size() ? boxes[f] : CellBox::None()});
  SelectedFramesReader reader(std::move(sf), frames.empty() ? system.n_atoms() : frames[0].size());
  Executor ex(system.clone());
  ex.with_chunk_frames(chunk);
  auto out = ex.run_plan(plan, reader);
  EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().to_string());
  if (!out.ok()) return {};
  if (auto* s = out->get_if<PlanOutput::Series>()) return s->values;
  auto* m = out->get_if<PlanOutput::Matrix>();
  if (rows) *rows = m->rows;
  return m->data;
}

// Needs at least one frame, which sets the atom count. Returns the error text, or "" if the run
// succeeds.
std::string run_error(Plan& plan, const System& system, const std::vector<Frame>& frames) {
  std::vector<SelectedFrame> sf;
  for (const auto& f : frames) sf.push_back(SelectedFrame{f, std::nullopt, CellBox::None()});
  SelectedFramesReader reader(std::move(sf), frames[0].size());
  auto out = Executor(system.clone()).run_plan(plan, reader);
  return out.ok() ? "" : out.error().to_string();
}

const Frame kFour{{1, 0, 0, 1}, {0, 2, 0, 1}, {0, 0, 3, 1}, {1, 1, 1, 1}};

// Rotates each point about the z axis by `angle` radians, then translates it. z is only shifted.
Frame moved(const Frame& f, double angle, std::array<float, 3> t) {
  Frame out;
  const double c = std::cos(angle), s = std::sin(angle);
  for (const auto& p : f)
    out.push_back({static_cast<float>(c * p[0] - s * p[1] + t[0]), static_cast<float>(s * p[0] + c * p[1] + t[1]),
                   p[2] + t[2], 1.0f});
  return out;
}

TEST(PlansRg, FourAtomsPlainAndWeighted) {
  const System sys = make_system(4, {1, 2, 3, 4});
  zodi_engine::plans::rg::RgPlan plain(select({0, 1, 2, 3}), false), heavy(select({0, 1, 2, 3}), true);
  // Unweighted, the centroid is (0.5, 0.75, 1) and the squared distances sum to 9.75. That gives
  // sqrt(9.75 / 4) = 1.56125.
  EXPECT_NEAR(run(plain, sys, {kFour})[0], 1.56125f, 1e-5);
  EXPECT_NEAR(run(heavy, sys, {kFour})[0], 1.48997f, 1e-5);
  // Runs again from scratch; the plan now reads its selected atoms.
  EXPECT_EQ(run(plain, sys, {kFour, kFour}).size(), 2u);
  EXPECT_TRUE(plain.preferred_selection().has_value());

  zodi_engine::plans::rg::RadgyrTensorPlan tensor(select({0, 1, 2, 3}), true);
  std::size_t rows = 0;
  const auto t = run(tensor, sys, {kFour}, {}, 2, &rows);
  ASSERT_EQ(rows, 1u);
  // With masses 1..4 the centre is (0.5, 0.8, 1.3). The weighted second moments then come out as
  // xx 0.25, yy 0.56, zz 1.41, xy 0, xz -0.25 and yz -0.64. Rg is sqrt(0.25 + 0.56 + 1.41) =
  // 1.48997.
  const float want[7] = {1.48997f, 0.25f, 0.56f, 1.41f, 0.0f, -0.25f, -0.64f};
  for (int k = 0; k < 7; ++k) EXPECT_NEAR(t[k], want[k], 1e-5);
  zodi_engine::plans::rg::RgPlan empty(select({}), false);
  // An empty selection gives Rg 0 rather than an error.
  EXPECT_EQ(run(empty, sys, {kFour}), std::vector<float>{0.0f});
}

TEST(PlansRmsd, Frame0TranslationMirrorAndSymm) {
  const System sys = make_system(4);
  Frame mirror = kFour;
  for (auto& p : mirror) p[0] = -p[0];
  const std::vector<Frame> frames{kFour, moved(kFour, 0.0, {1, 2, 3}), mirror};
  zodi_engine::plans::rmsd::RmsdPlan fit(select({0, 1, 2, 3}), true, true), raw(select({0, 1, 2, 3}), true, false);
  const auto a = run(fit, sys, frames), b = run(raw, sys, frames);
  // Fitting removes the pure translation of frame 1, but no rotation can match the mirrored frame
  // 2.
  EXPECT_LT(a[0], 1e-6);
  EXPECT_LT(a[1], 1e-6);
  EXPECT_GT(a[2], 0.1f);
  EXPECT_EQ(b[0], 0.0f);
  // Without fitting, a shift of (1, 2, 3) on every atom gives sqrt(1 + 4 + 9).
  EXPECT_NEAR(b[1], std::sqrt(14.0f), 1e-5);
  zodi_engine::plans::rmsd::SymmRmsdPlan symm(select({0, 1, 2, 3}), true, true);
  EXPECT_EQ(run(symm, sys, frames), a);
  EXPECT_EQ(zodi_engine::plans::rmsd::rmsd_from_cov({1, 0, 0, 0, 1, 0, 0, 0, 1}, 0, 1.0, 1.0), 0.0f);
  // Zero frames: no reference is captured, no error.
  EXPECT_TRUE(run(fit, sys, {}).empty());
}

TEST(PlansRmsd, TopologyReferenceAndBounds) {
  const System bare = make_system(4);
  zodi_engine::plans::rmsd::RmsdPlan topo(select({0, 1}), false, true);
  EXPECT_EQ(run_error(topo, bare, {kFour}), "mismatch: no topology reference coords");
  const System with_ref = make_system(4, {}, kFour);
  zodi_engine::plans::rmsd::RmsdPlan far(select({1, 6}), false, true);
  // Index 6 lies beyond the trajectory's 4 atoms, so the run stops with a mismatch naming that
  // index.
  EXPECT_EQ(run_error(far, with_ref, {kFour}), "mismatch: selection index 6 out of bounds for trajectory with 4 atoms");
  zodi_engine::plans::geometry::rms::BfactorsPlan bf(select({5}));
  EXPECT_EQ(run_error(bf, with_ref, {kFour}), "mismatch: selection index 5 out of bounds for trajectory with 4 atoms");
}

TEST(PlansRmsd, DistanceAndPairwise) {
  const System sys = make_system(3);
  const Frame a{{0, 0, 0, 1}, {1, 0, 0, 1}, {0, 2, 0, 1}}, b{{0, 0, 0, 1}, {9.5, 0, 0, 1}, {0, 2, 0, 1}};
  const std::vector<CellBox> cube(2, CellBox::Orthorhombic(10, 10, 10));
  // The cube has 10 A sides. With PBC, the 9.5 A separation wraps to 0.5, and the distance
  // differences 0.5, 0 and about -0.17 give 0.30575. Without PBC, the differences 8.5, 0 and 7.47
  // give 6.5341.
  for (const auto& [pbc, want] : {std::pair{true, 0.30575f}, std::pair{false, 6.5341f}}) {
    zodi_engine::plans::rmsd::DistanceRmsdPlan d;
    d.selection = select({0, 1, 2});
    d.reference_is_frame0 = true;
    d.pbc = pbc;
    const auto v = run(d, sys, {a, b}, cube);
    EXPECT_EQ(v[0], 0.0f);
    EXPECT_NEAR(v[1], want, 1e-4);
  }
  zodi_engine::plans::rmsd::PairwiseRmsdPlan p;
  p.selection = select({0, 1, 2});
  p.metric = zodi_engine::plans::rmsd::PairwiseMetric::NoFit;
  std::size_t rows = 0;
  // The 3x3 matrix is row-major. Entry [2] compares frame 0 with the copy shifted by (0.7, -0.2,
  // 0), giving sqrt(0.53) = 0.72801. [6] is its mirror entry and [4] a diagonal one.
  const auto m = run(p, sys, {a, b, moved(a, 0.0, {0.7f, -0.2f, 0})}, {}, 2, &rows);
  ASSERT_EQ(rows, 3u);
  EXPECT_NEAR(m[2], 0.72801f, 1e-4);
  EXPECT_EQ(m[2], m[6]);
  EXPECT_EQ(m[4], 0.0f);
}

TEST(PlansAlign, FitsRecoverTheReference) {
  const System sys = make_system(4, {1, 2, 3, 4}, kFour);
  const std::vector<Frame> frames{moved(kFour, 0.4, {1, -2, 3}), moved(kFour, -1.1, {0, 0, 5})};
  zodi_engine::plans::geometry::align::SuperposePlan sp;
  sp.selection = select({0, 1, 2, 3});
  sp.mass = true;
  const auto xyz = run(sp, sys, frames);
  ASSERT_EQ(xyz.size(), 2u * 4u * 3u);
  for (std::size_t f = 0; f < 2; ++f)
    for (std::size_t a = 0; a < 4; ++a)
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(xyz[f * 12 + a * 3 + k], kFour[a][k], 1e-5);

  zodi_engine::plans::geometry::align_matrix::RotationMatrixPlan rm;
  rm.align.selection = select({0, 1, 2, 3});
  rm.align.reference_is_frame0 = true;
  std::size_t rows = 0;
  // Relative to frame 0, the first row is the identity rotation, so entries 0, 4 and 8 are 1.
  const auto r = run(rm, sys, frames, {}, 1, &rows);
  ASSERT_EQ(rows, 2u);
  for (int k = 0; k < 9; ++k) EXPECT_NEAR(r[k], k % 4 == 0 ? 1.0f : 0.0f, 1e-6);
}

TEST(PlansAlign, PrincipalAxes) {
  const System sys = make_system(3);
  const Frame line{{1, 0, 0, 1}, {-1, 0, 0, 1}, {0, 0, 0, 1}};
  zodi_engine::plans::geometry::align::PrincipalAxesPlan pa;
  pa.selection = select({0, 1, 2});
  pa.mass_weighted = false;
  // For points at x = -1, 0, 1, the last three entries are 0, 2 and 2. The first axis, the first
  // column, lies along x.
  const auto row = run(pa, sys, {line});
  ASSERT_EQ(row.size(), 12u);
  EXPECT_NEAR(std::abs(row[0]), 1.0f, 1e-6);  // first axis along x (first column)
  EXPECT_NEAR(row[9], 0.0f, 1e-6);
  EXPECT_NEAR(row[10], 2.0f, 1e-6);
  EXPECT_NEAR(row[11], 2.0f, 1e-6);
  zodi_engine::plans::geometry::align_matrix::AlignPrincipalAxisPlan ap;
  ap.selection = select({});
  // With an empty selection, the result is the identity matrix followed by zeros.
  const auto id = run(ap, sys, {line});
  for (int k = 0; k < 12; ++k) EXPECT_NEAR(id[k], k < 9 && k % 4 == 0 ? 1.0f : 0.0f, 1e-6);
}

TEST(PlansFluct, TwoFramesAndAverages) {
  const System sys = make_system(2);
  const Frame a{{0, 0, 0, 1}, {5, 5, 5, 1}}, b{{2, 0, 0, 1}, {5, 5, 5, 1}};
  zodi_engine::plans::geometry::rms::RmsfPlan rmsf(select({0, 1}));
  // Atom 0 moves from x 0 to 2 about a mean of 1, giving RMSF 1. The resting atom gets 0. One
  // frame or none gives zeros.
  EXPECT_EQ(run(rmsf, sys, {a, b}), (std::vector<float>{1.0f, 0.0f}));
  EXPECT_EQ(run(rmsf, sys, {a}), (std::vector<float>{0.0f, 0.0f}));
  EXPECT_EQ(run(rmsf, sys, {}), (std::vector<float>{0.0f, 0.0f}));
  zodi_engine::plans::geometry::rms::BfactorsPlan bf(select({0, 1}));
  // The B-factor is 8 pi^2 / 3 times the squared RMSF, which is 26.318945 for RMSF 1.
  EXPECT_EQ(run(bf, sys, {a, b})[0], 26.318945f);
  zodi_engine::plans::geometry::rms::AtomicAdpPlan adp;
  adp.selection = select({0, 1});
  std::size_t rows = 9;
  EXPECT_TRUE(run(adp, sys, {}, {}, 2, &rows).empty());
  EXPECT_EQ(rows, 0u);
  const auto u = run(adp, sys, {a, b});
  // Only atom 0's xx variance, 1, is non-zero.
  EXPECT_EQ(u[0], 1.0f);
  for (int k = 1; k < 12; ++k) EXPECT_EQ(u[k], 0.0f);
  zodi_engine::plans::geometry::trajectory::MeanStructurePlan mean;
  mean.selection = select({1, 0});
  // Means come out in selection order as 3 values per atom: atom 1, then atom 0 at (1, 0, 0).
  EXPECT_EQ(run(mean, sys, {a, b}), (std::vector<float>{5, 5, 5, 1, 0, 0}));
  EXPECT_TRUE(run(mean, sys, {}).empty());
}

TEST(PlansRmsdPerRes, GroupsByResidueNumber) {
  const System sys = make_system(4, {}, kFour, {12, 3, 12, 7});
  zodi_engine::plans::geometry::rms::RmsdPerResPlan p;
  p.selection = select({0, 1, 2, 3});
  p.align = false;
  std::size_t rows = 0;
  const auto v = run(p, sys, {kFour, moved(kFour, 0.0, {0.3f, 0.4f, 0})}, {}, 2, &rows);
  // Residue numbers 12, 3, 12 and 7 group into three residues, sorted ascending.
  EXPECT_EQ(p.resids, (std::vector<int32_t>{3, 7, 12}));
  ASSERT_EQ(rows, 2u);
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(v[k], 0.0f, 1e-6);
  // Without alignment, the shift of (0.3, 0.4, 0) gives every residue RMSD 0.5 in the second
  // frame.
  for (int k = 3; k < 6; ++k) EXPECT_NEAR(v[k], 0.5f, 1e-6);
}

}  // namespace
