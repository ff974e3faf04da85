// Matrix, principal-component and projection plans on small hand-placed
// trajectories: the four matrix modes, imaging, eigenpairs against their
// defining equation, projections against the eigenvalues, sizes and errors.
#include <cmath>
#include <limits>
#include <memory>

#include <gtest/gtest.h>

#include "zodi-core/src/system.hpp"
#include "zodi-engine/src/executor/executor.hpp"
#include "zodi-engine/src/plans/matrix/matrix.hpp"
#include "zodi-engine/tests/plain_atoms.hpp"

namespace {

using namespace zodi_engine::executor;
using zodi_core::CellBox;
using zodi_core::Selection;
using zodi_core::System;
using Pos = std::array<float, 4>;
using Frame = std::vector<Pos>;
namespace mx = zodi_engine::plans::matrix;
using mx::MatrixMode;

// Every atom gets one interned label for all string fields and its index as residue number; masses
// past the end of the list default to 1, so an empty list gives unit masses.
System make_system(std::size_t n, std::vector<float> masses = {}) {
  zodi_core::interner::StringInterner interner;
  zodi_core::system::AtomTable atoms;
  const uint32_t x = interner.intern_upper("X");
  for (std::size_t i = 0; i < n; ++i)
    atoms.push(x, x, static_cast<int32_t>(i), x, x, i < masses.size() ? masses[i] : 1.0f);
  return System::with_atoms(std::move(atoms), std::move(interner), std::nullopt);
}

using plain_atoms::sel;

Pos at(float x, float y = 0.0f, float z = 0.0f) { return {x, y, z, 1.0f}; }

// Every frame gets time 0 and the same cell; chunk sets how many frames reach the plan per call,
// and the tests vary it to show that where frames are split does not change results.
ZResult<PlanOutput> run(Plan& plan, const System& sys, const std::vector<Frame>& frames,
                        CellBox box = CellBox::None(), std::size_t chunk = 3) {
  std::vector<SelectedFrame> sf;
  for (const auto& f : frames) sf.push_back(SelectedFrame{f, 0.0f, box});
  SelectedFramesReader reader(std::move(sf), sys.n_atoms());
  Executor ex(sys.clone());
  ex.with_chunk_frames(chunk);
  return ex.run_plan(plan, reader);
}

PlanOutput::Matrix matrix(Plan& plan, const System& sys, const std::vector<Frame>& frames,
                          CellBox box = CellBox::None(), std::size_t chunk = 3) {
  auto out = run(plan, sys, frames, box, chunk);
  EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().to_string());
  if (!out.ok()) return {};
  const auto* m = out->get_if<PlanOutput::Matrix>();
  EXPECT_NE(m, nullptr);
  return m ? *m : PlanOutput::Matrix{};
}

PcaOutput pca(Plan& plan, const System& sys, const std::vector<Frame>& frames, std::size_t chunk = 3) {
  auto out = run(plan, sys, frames, CellBox::None(), chunk);
  EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().to_string());
  if (!out.ok()) return {};
  const auto* p = out->get_if<PcaOutput>();
  EXPECT_NE(p, nullptr);
  return p ? *p : PcaOutput{};
}

std::string error_of(Plan& plan, const System& sys, const std::vector<Frame>& frames,
                     CellBox box = CellBox::None()) {
  auto out = run(plan, sys, frames, box);
  return out.ok() ? std::string("ok") : out.error().to_string();
}

// n atoms moving irregularly (a fixed generator) over `frames` frames.
std::vector<Frame> wobble(std::size_t n, std::size_t frames, float shift = 0.0f) {
  // Reseeded on every call, so equal arguments yield identical frames, which the shifted PCA run
  // relies on to compare the same motion twice.
  uint32_t s = 2024u;
  auto next = [&] {
    // A 32-bit linear congruential step with wrap-around; the top 24 bits over 2^24 lie in [0, 1),
    // so the returned value lies in [-0.5, 0.5).
    s = s * 1664525u + 1013904223u;
    return static_cast<float>(s >> 8) / static_cast<float>(1u << 24) - 0.5f;
  };
  std::vector<Frame> out;
  for (std::size_t f = 0; f < frames; ++f) {
    Frame fr;
    // x scatters around the atom index, y within 0.25 of 0, z near 0 or 1 with a spread that grows
    // with the index, so the features have unequal variances; shift moves all three axes alike.
    for (std::size_t a = 0; a < n; ++a)
      fr.push_back(at(static_cast<float>(a) + 2.0f * next() + shift, 0.5f * next() + shift,
                      static_cast<float>(a % 2) + next() * static_cast<float>(a + 1) + shift));
    out.push_back(std::move(fr));
  }
  return out;
}

// Reference covariance of the selected atoms' coordinates (two-pass, double).
std::vector<double> reference_cov(const std::vector<Frame>& frames, const std::vector<uint32_t>& idx,
                                  const std::vector<double>& w = {}) {
  const std::size_t m = 3 * idx.size();
  std::vector<double> mean(m, 0.0), cov(m * m, 0.0);
  // Feature i is axis i % 3 of selected atom idx[i / 3], scaled by that atom's weight, so features
  // run x, y, z per atom in selection order, the same order the plans' rows and columns use.
  auto feat = [&](const Frame& fr, std::size_t i) {
    return static_cast<double>(fr[idx[i / 3]][i % 3]) * (w.empty() ? 1.0 : w[i / 3]);
  };
  // Both passes divide by the frame count, not one less: this is the population covariance, and a
  // single frame gives all zeros.
  for (const auto& fr : frames)
    for (std::size_t i = 0; i < m; ++i) mean[i] += feat(fr, i) / static_cast<double>(frames.size());
  for (const auto& fr : frames)
    for (std::size_t i = 0; i < m; ++i)
      for (std::size_t j = 0; j < m; ++j)
        cov[i * m + j] += (feat(fr, i) - mean[i]) * (feat(fr, j) - mean[j]) / static_cast<double>(frames.size());
  return cov;
}

TEST(MatrixPlan, DistMeanAndImaging) {
  const System sys = make_system(3);
  // Atoms 0 and 1 stay 2 apart; atom 2 alternates between 3 and 5 from atom 0.
  const std::vector<Frame> frames = {{at(0), at(2), at(3)}, {at(1), at(3), at(6)}};
  mx::MatrixPlan dist(sel({0, 1, 2}), MatrixMode::Dist, false);
  const auto m = matrix(dist, sys, frames);
  ASSERT_EQ(m.rows, 3u);
  ASSERT_EQ(m.cols, 3u);
  // Row-major means: pair 0-1 stays 2, pair 0-2 averages 3 and 5 to 4, pair 1-2 averages 1 and 3
  // to 2, and the diagonal is 0.
  const std::vector<float> want = {0, 2, 4, 2, 0, 2, 4, 2, 0};
  EXPECT_EQ(m.data, want);

  // A 10 A cell along x: 0.5 and 9.5 are 1 apart; covar ignores the cell.
  const System two = make_system(2);
  const std::vector<Frame> edge = {{at(0.5f), at(9.5f)}};
  mx::MatrixPlan imaged(sel({0, 1}), MatrixMode::Dist, true);
  const auto d = matrix(imaged, two, edge, CellBox::Orthorhombic(10, 10, 10));
  // Entries 1 and 2 are the off-diagonal cells of the 2x2 result; both hold the imaged 1, while
  // the plan with imaging off below keeps the raw 9.
  EXPECT_FLOAT_EQ(d.data[1], 1.0f);
  EXPECT_FLOAT_EQ(d.data[2], 1.0f);
  mx::MatrixPlan plain(sel({0, 1}), MatrixMode::Dist, false);
  EXPECT_FLOAT_EQ(matrix(plain, two, edge, CellBox::Orthorhombic(10, 10, 10)).data[1], 9.0f);
  const std::vector<Frame> moving = {{at(0.5f), at(9.5f)}, {at(1.5f), at(9.5f)}};
  mx::MatrixPlan covar(sel({0, 1}), MatrixMode::Covar, true);
  const auto c = matrix(covar, two, moving, CellBox::Orthorhombic(10, 10, 10));
  // x of atom 0 is 0.5 then 1.5: mean 1, squared deviations 0.25 each, divided by 2 frames gives
  // 0.25.
  EXPECT_FLOAT_EQ(c.data[0], 0.25f);  // x of atom 0: 0.5 / 1.5, no imaging

  // Imaging needs an orthorhombic cell in every frame; other modes never ask.
  mx::MatrixPlan need_box(sel({0, 1}), MatrixMode::Dist, true);
  EXPECT_EQ(error_of(need_box, two, edge), "mismatch: orthorhombic box required for PBC");
  const CellBox tri = CellBox::Triclinic({10, 0, 0, 1, 10, 0, 0, 0, 10});
  EXPECT_EQ(error_of(need_box, two, edge, tri), "mismatch: orthorhombic box required for PBC");
  mx::MatrixPlan correl(sel({0, 1}), MatrixMode::Correl, true);
  EXPECT_EQ(error_of(correl, two, edge, tri), "ok");
}

TEST(MatrixPlan, StillSelectionAndCorrelationSigns) {
  const System sys = make_system(3);
  const std::vector<Frame> still(4, Frame{at(1, 2, 3), at(-4, 5, 0.5f), at(7, 7, 7)});
  mx::MatrixPlan covar(sel({0, 1, 2}), MatrixMode::Covar, false);
  const auto c = matrix(covar, sys, still);
  // Covar is per coordinate, so 3 atoms give 9 rows, and frames that never move give zero in every
  // entry.
  EXPECT_EQ(c.rows, 9u);
  EXPECT_EQ(c.data, std::vector<float>(81, 0.0f));
  mx::MatrixPlan correl(sel({0, 1, 2}), MatrixMode::Correl, false);
  // Correl is per atom, 3x3 here; with zero variance the expected result is the identity rather
  // than a division by zero.
  EXPECT_EQ(matrix(correl, sys, still).data, (std::vector<float>{1, 0, 0, 0, 1, 0, 0, 0, 1}));

  // Atom 1 follows atom 0's displacement, atom 2 mirrors it.
  std::vector<Frame> follow;
  const float dx[] = {0.0f, 1.0f, -0.5f, 2.0f};
  const float dy[] = {0.25f, -1.0f, 0.5f, 0.0f};
  // Atom 1 is atom 0 plus a constant and atom 2 is atom 0 negated plus a constant, so their
  // deviations from the mean are equal or opposite in every frame: correlations of exactly 1 and
  // -1.
  for (int f = 0; f < 4; ++f)
    follow.push_back({at(1 + dx[f], dy[f]), at(5 + dx[f], 3 + dy[f]), at(-2 - dx[f], 1 - dy[f])});
  const auto r = matrix(correl, sys, follow);
  EXPECT_NEAR(r.data[0 * 3 + 1], 1.0f, 1e-6f);
  EXPECT_NEAR(r.data[0 * 3 + 2], -1.0f, 1e-6f);
  EXPECT_NEAR(r.data[2 * 3 + 1], -1.0f, 1e-6f);
  EXPECT_FLOAT_EQ(r.data[4], 1.0f);
}

TEST(MatrixPlan, CovarianceAgainstTwoPassAndMassWeighting) {
  const auto frames = wobble(5, 11);
  const std::vector<uint32_t> idx = {4, 0, 2};
  const System sys = make_system(5, {4, 4, 4, 4, 4});
  mx::MatrixPlan covar(sel(idx), MatrixMode::Covar, false);
  const auto c = matrix(covar, sys, frames);
  ASSERT_EQ(c.rows, 9u);
  const auto want = reference_cov(frames, idx);
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(c.data[i], want[i], 1e-5) << i;
  mx::MatrixPlan mw(sel(idx), MatrixMode::MwCovar, false);
  const auto w = matrix(mw, sys, frames);
  // Each feature is scaled by the square root of its atom's mass, 2 here, so every entry grows by
  // 2 x 2 = 4, and the tolerance grows with it.
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(w.data[i], 4.0 * c.data[i], 4e-5) << i;

  // Negative and NaN masses weigh 0; positive ones by their square root.
  const System odd = make_system(5, {-1, 9, std::numeric_limits<float>::quiet_NaN(), 1, 2.25f});
  mx::MatrixPlan mw_odd(sel(idx), MatrixMode::MwCovar, false);
  const auto o = matrix(mw_odd, odd, frames);
  // In selection order 4, 0, 2 the masses are 2.25, -1 and NaN, giving weights sqrt(2.25) = 1.5, 0
  // and 0; atoms 1 and 3 are not selected.
  const auto want_odd = reference_cov(frames, idx, {1.5, 0.0, 0.0});
  for (std::size_t i = 0; i < want_odd.size(); ++i) EXPECT_NEAR(o.data[i], want_odd[i], 1e-5) << i;

  // Chunking does not change a bit, and a second run repeats the first.
  mx::MatrixPlan again(sel(idx), MatrixMode::Covar, false);
  // Exact equality: chunks of 1 and 7 must reproduce the chunk-of-3 bits, and the second run of
  // one plan object must not inherit state from the first.
  EXPECT_EQ(matrix(again, sys, frames, CellBox::None(), 1).data, c.data);
  EXPECT_EQ(matrix(again, sys, frames, CellBox::None(), 7).data, c.data);
}

TEST(MatrixPlan, EmptySelectionEmptyRunAndBadIndex) {
  const System sys = make_system(2);
  const std::vector<Frame> frames = {{at(0), at(1)}};
  for (auto mode : {MatrixMode::Dist, MatrixMode::Covar, MatrixMode::MwCovar, MatrixMode::Correl}) {
    // Imaging is on with no cell at all, yet an empty selection still gives 0x0 instead of the box
    // error.
    mx::MatrixPlan empty(sel({}), mode, true);
    const auto m = matrix(empty, sys, frames);
    EXPECT_EQ(m.rows, 0u);
    EXPECT_EQ(m.cols, 0u);
    EXPECT_TRUE(m.data.empty());
    // No frame: the size without values.
    mx::MatrixPlan none(sel({0, 1}), mode, false);
    const auto z = matrix(none, sys, {});
    // Sizes without values: 3 per atom for the covariance modes, so 2 atoms give 6, and one per
    // atom for Dist and Correl.
    const std::size_t dim = (mode == MatrixMode::Covar || mode == MatrixMode::MwCovar) ? 6 : 2;
    EXPECT_EQ(z.rows, dim);
    EXPECT_TRUE(z.data.empty());
    mx::MatrixPlan bad(sel({0, 2}), mode, false);
    EXPECT_EQ(error_of(bad, sys, frames), "mismatch: selection index 2 out of bounds for trajectory with 2 atoms");
  }
}

// S v = lambda v for every kept pair, unit rows, eigenvalues non-increasing.
void expect_eigenpairs(const PcaOutput& p, const std::vector<double>& cov, double tol) {
  // Row r of the row-major eigenvector array is vector r, cols entries long, paired with
  // eigenvalues[r]; rows is the number of pairs kept.
  const std::size_t m = p.cols;
  ASSERT_EQ(p.eigenvalues.size(), p.rows);
  ASSERT_EQ(p.eigenvectors.size(), p.rows * m);
  for (std::size_t r = 0; r < p.rows; ++r) {
    if (r > 0) {
      EXPECT_LE(p.eigenvalues[r], p.eigenvalues[r - 1]);
    }
    const float* v = p.eigenvectors.data() + r * m;
    double norm = 0.0;
    for (std::size_t i = 0; i < m; ++i) norm += static_cast<double>(v[i]) * v[i];
    EXPECT_NEAR(norm, 1.0, 1e-5);
    for (std::size_t i = 0; i < m; ++i) {
      double sv = 0.0;
      for (std::size_t j = 0; j < m; ++j) sv += cov[i * m + j] * v[j];
      EXPECT_NEAR(sv, p.eigenvalues[r] * v[i], tol) << r << " " << i;
    }
  }
}

TEST(PcaPlan, EigenpairsCountsAndInvariances) {
  const auto frames = wobble(4, 9);
  const std::vector<uint32_t> idx = {0, 1, 3};
  const System sys = make_system(4, {4, 4, 4, 4});
  const auto cov = reference_cov(frames, idx);
  // 50 requested components against 9 features keep 9, so the count is capped at the feature
  // count.
  mx::PcaPlan all(sel(idx), 50, false);
  const auto p = pca(all, sys, frames);
  EXPECT_EQ(p.rows, 9u);
  EXPECT_EQ(p.cols, 9u);
  expect_eigenpairs(p, cov, 1e-4);
  // A symmetric matrix's eigenvalues sum to its trace, so no variance is lost or counted twice
  // across the 9 pairs.
  double trace = 0.0, sum = 0.0;
  for (std::size_t i = 0; i < 9; ++i) trace += cov[i * 9 + i];
  for (float v : p.eigenvalues) sum += v;
  EXPECT_NEAR(sum, trace, 1e-4);

  // 0 components keeps the largest; AnalyzeModesPlan is the same analysis.
  // Fewer pairs than all are found by another method (bisection and inverse
  // iteration): the same pairs up to rounding, the same signs.
  mx::PcaPlan one(sel(idx), 0, false);
  const auto q = pca(one, sys, frames);
  EXPECT_EQ(q.rows, 1u);
  EXPECT_NEAR(q.eigenvalues[0], p.eigenvalues[0], 1e-6 * p.eigenvalues[0]);
  mx::AnalyzeModesPlan modes(sel(idx), 2, false);
  const auto a = pca(modes, sys, frames);
  ASSERT_EQ(a.rows, 2u);
  for (std::size_t r = 0; r < 2; ++r) EXPECT_NEAR(a.eigenvalues[r], p.eigenvalues[r], 1e-6 * p.eigenvalues[0]);
  // 18 entries are the first two 9-long vectors; comparing element by element, not by absolute dot
  // product, requires both methods to choose the same sign.
  for (std::size_t i = 0; i < 18; ++i) EXPECT_NEAR(a.eigenvectors[i], p.eigenvectors[i], 1e-5) << i;
  mx::PcaPlan twin(sel(idx), 2, false);
  const auto b = pca(twin, sys, frames);
  EXPECT_EQ(a.eigenvalues, b.eigenvalues);
  EXPECT_EQ(a.eigenvectors, b.eigenvectors);

  // A constant shift leaves the eigenvalues; masses of 4 scale them by 4.
  const auto shifted = pca(all, sys, wobble(4, 9, 100.0f));
  for (std::size_t r = 0; r < 9; ++r) EXPECT_NEAR(shifted.eigenvalues[r], p.eigenvalues[r], 2e-3);
  // Equal masses of 4 scale every feature by 2, so eigenvalues grow fourfold while the vectors
  // stay equal up to sign, hence an absolute dot product of 1.
  mx::PcaPlan mw(sel(idx), 3, true);
  const auto w = pca(mw, sys, frames);
  for (std::size_t r = 0; r < 3; ++r) {
    EXPECT_NEAR(w.eigenvalues[r], 4.0f * p.eigenvalues[r], 1e-4);
    double dot = 0.0;
    for (std::size_t i = 0; i < 9; ++i)
      dot += static_cast<double>(w.eigenvectors[r * 9 + i]) * p.eigenvectors[r * 9 + i];
    EXPECT_NEAR(std::fabs(dot), 1.0, 1e-4);
  }

  // One frame: a zero covariance.
  const auto single = pca(all, sys, {frames[0]});
  EXPECT_EQ(single.eigenvalues, std::vector<float>(9, 0.0f));
}

TEST(PcaPlan, EmptyRunsAndNonFiniteCoordinates) {
  const System sys = make_system(2);
  mx::PcaPlan p(sel({0, 1}), 3, false);
  // No frames: no pairs, but cols still reports 3 features per selected atom, 6 here.
  const auto none = pca(p, sys, {});
  EXPECT_EQ(none.rows, 0u);
  EXPECT_EQ(none.cols, 6u);
  EXPECT_TRUE(none.eigenvalues.empty() && none.eigenvectors.empty());
  mx::PcaPlan empty(sel({}), 3, false);
  const auto e = pca(empty, sys, {{at(0), at(1)}});
  EXPECT_EQ(e.rows, 0u);
  EXPECT_EQ(e.cols, 0u);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // One NaN coordinate makes the covariance non-finite, and the run fails instead of returning
  // pairs.
  EXPECT_EQ(error_of(p, sys, {{at(0), at(1)}, {at(nan), at(2)}}),
            "invalid: covariance matrix has non-finite entries");
  mx::PcaPlan bad(sel({5}), 3, false);
  EXPECT_EQ(error_of(bad, sys, {{at(0), at(1)}}),
            "mismatch: selection index 5 out of bounds for trajectory with 2 atoms");
}

TEST(ProjectionPlan, VarianceOfProjectionsIsTheEigenvalue) {
  const auto frames = wobble(4, 13);
  const std::vector<uint32_t> idx = {3, 1};
  for (const bool weighted : {false, true}) {
    const System sys = make_system(4, {1, 2, 3, 4});
    mx::PcaPlan pcap(sel(idx), 6, weighted);
    const auto p = pca(pcap, sys, frames);
    // Eigenvectors come back as float and are widened to double for create: 6 pairs of 6 features,
    // 36 values.
    std::vector<double> ev(p.eigenvectors.begin(), p.eigenvectors.end());
    // No mean is given, so the run's own mean is used: each projection averages 0 and its
    // population variance equals the matching eigenvalue.
    auto proj = mx::ProjectionPlan::create(sel(idx), ev, 6, 6, std::nullopt, weighted);
    ASSERT_TRUE(proj.ok());
    const auto m = matrix(*proj, sys, frames);
    ASSERT_EQ(m.rows, 13u);
    ASSERT_EQ(m.cols, 6u);
    for (std::size_t e = 0; e < 6; ++e) {
      double mean = 0.0, var = 0.0;
      for (std::size_t t = 0; t < 13; ++t) mean += m.data[t * 6 + e] / 13.0;
      for (std::size_t t = 0; t < 13; ++t) var += (m.data[t * 6 + e] - mean) * (m.data[t * 6 + e] - mean) / 13.0;
      EXPECT_NEAR(mean, 0.0, 1e-5);
      EXPECT_NEAR(var, p.eigenvalues[e], 1e-4 * (1.0 + p.eigenvalues[e])) << weighted << " " << e;
    }
  }
}

TEST(ProjectionPlan, GivenMeanSizesAndErrors) {
  const System sys = make_system(2);
  const std::vector<Frame> frames = {{at(1, 2, 3), at(4, 5, 6)}, {at(2, 2, 3), at(4, 5, 8)}};
  // Unit vectors on x of atom 0 and z of atom 1, a mean of zeros: raw coordinates.
  const std::vector<double> ev = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  auto plan = mx::ProjectionPlan::create(sel({0, 1}), ev, 2, 6, std::vector<double>(6, 0.0), false);
  ASSERT_TRUE(plan.ok());
  // With a zero mean the rows are raw values per frame: 1 and 6 in frame 0, then 2 and 8 in frame
  // 1.
  EXPECT_EQ(matrix(*plan, sys, frames).data, (std::vector<float>{1, 6, 2, 8}));
  // Without a mean: the run's own mean; a second run repeats the first.
  auto own = mx::ProjectionPlan::create(sel({0, 1}), ev, 2, 6, std::nullopt, false);
  // The run's mean is 1.5 for that x and 7 for that z, so frame 0 gives -0.5 and -1 and frame 1
  // gives 0.5 and 1.
  EXPECT_EQ(matrix(*own, sys, frames).data, (std::vector<float>{-0.5f, -1, 0.5f, 1}));
  EXPECT_EQ(matrix(*own, sys, frames).data, (std::vector<float>{-0.5f, -1, 0.5f, 1}));

  struct Case {
    std::size_t values, comps, feats;
    std::optional<std::size_t> mean;
    const char* want;
  };
  // 11 values cannot be 2 x 6, and that check comes before the mean's even when both are wrong; 12
  // values with a 5-long mean fails the mean check; 0 values for 0 components is accepted.
  for (const Case& c : {Case{11, 2, 6, std::nullopt, "mismatch: eigenvector length mismatch"},
                        Case{11, 2, 6, 5, "mismatch: eigenvector length mismatch"},
                        Case{12, 2, 6, 5, "mismatch: mean length mismatch"},
                        Case{0, 0, 6, 6, "ok"}}) {
    std::optional<std::vector<double>> mean;
    if (c.mean) mean = std::vector<double>(*c.mean, 0.0);
    auto r = mx::ProjectionPlan::create(sel({0, 1}), std::vector<double>(c.values, 0.0), c.comps, c.feats, mean,
                                        false);
    EXPECT_EQ(r.ok() ? std::string("ok") : r.error().to_string(), c.want);
  }
  // An overflowing component count is a length mismatch, not a wrap-around.
  EXPECT_FALSE(mx::ProjectionPlan::create(sel({0}), {}, SIZE_MAX, 2, std::nullopt, false).ok());

  // Features must be 3 per selected atom once a frame comes; an empty run
  // gives 0 rows; no components gives rows without columns.
  auto wrong = mx::ProjectionPlan::create(sel({0}), std::vector<double>(12, 0.0), 2, 6, std::nullopt, false);
  // One selected atom gives 3 features against the 6 declared; create accepts this, and the
  // mismatch surfaces only when a frame arrives.
  EXPECT_EQ(error_of(*wrong, sys, frames), "mismatch: selection size mismatch");
  const auto empty = matrix(*wrong, sys, {});
  EXPECT_EQ(empty.rows, 0u);
  EXPECT_EQ(empty.cols, 2u);
  auto zero = mx::ProjectionPlan::create(sel({0, 1}), {}, 0, 6, std::nullopt, false);
  // Zero components still give one row per frame, 2 here, with no values in them.
  const auto z = matrix(*zero, sys, frames);
  EXPECT_EQ(z.rows, 2u);
  EXPECT_EQ(z.cols, 0u);
  EXPECT_TRUE(z.data.empty());
}

}  // namespace
