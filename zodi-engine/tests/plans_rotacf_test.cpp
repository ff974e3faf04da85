// The rotational autocorrelation plan on small random-walking molecules:
// every lag mode against direct all-origin sums of the unit vectors, the
// lag lists of the correlators, the result layout and the plan's errors.
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zodi-core/src/system.hpp"
#include "zodi-engine/src/executor/executor.hpp"
#include "zodi-engine/src/plans/analysis/dipole/dipole.hpp"
#include "zodi-engine/src/plans/analysis/rotacf/fft.hpp"
#include "zodi-engine/src/plans/analysis/rotacf/rotacf.hpp"
#include "zodi-engine/src/plans/analysis/xcorr/xcorr.hpp"

namespace {

using namespace zodi_engine::executor;
namespace ra = zodi_engine::plans::analysis::rotacf;
using zodi_core::CellBox;
using zodi_core::Selection;
using zodi_core::System;
using zodi_engine::plans::analysis::common::LagMode;
using zodi_engine::plans::analysis::grouping::GroupBy;
using Pos = std::array<float, 4>;

// Atom i of the test system belongs to residue i / kPer, so residue r owns atoms r*kPer .. r*kPer
// + 2. Every index formula below, such as fr[r * kPer + 1] and u[t * kRes + r], relies on this
// layout.
constexpr std::size_t kRes = 4, kPer = 3;

// Selects atoms 0 .. n - 1 in order. all(0) is an empty selection and all(1) holds atom 0 alone,
// which the error cases use.
Selection all(std::size_t n) {
  std::vector<uint32_t> idx(n);
  for (uint32_t i = 0; i < n; ++i) idx[i] = i;
  return Selection{"all", std::make_shared<const std::vector<uint32_t>>(std::move(idx))};
}

// kRes residues of three atoms; every frame the atoms of each residue are
// placed around a drifting centre along randomly turning arms.
struct Data {
  // Built with frame 0 as its reference positions, which the cross-correlation tests compare
  // against.
  System system;
  std::vector<std::vector<Pos>> frames;
};
// A fixed seed makes every call with the same arguments return identical frames, so plans run
// twice or in different modes see the same data. n_frames must be at least 1 because frames[0]
// becomes the reference.
Data make_data(std::size_t n_frames, bool frozen = false) {
  uint32_t s = 7u;
  auto next = [&] {
    // Unsigned arithmetic wraps modulo 2^32, so the state update is well defined for every value.
    s = s * 1664525u + 1013904223u;
    // The top 24 bits scaled by 2^24 fall in [0, 1), and subtracting 0.5 centres the draws on
    // zero. For example, a state of 2^31 gives 2^23 / 2^24 - 0.5 = 0.
    return static_cast<float>(s >> 8) / static_cast<float>(1u << 24) - 0.5f;
  };
  zodi_core::interner::StringInterner interner;
  zodi_core::system::AtomTable atoms;
  const uint32_t x = interner.intern_upper("C");
  const uint32_t a = interner.intern("A");
  // Residue ids run 0, 0, 0, 1, 1, 1, and so on. Every other field is the same for all atoms.
  for (std::size_t i = 0; i < kRes * kPer; ++i) atoms.push(x, x, static_cast<int32_t>(i / kPer), a, x, 1.0f);
  std::vector<std::array<float, 6>> arms(kRes);
  // Initial arm components lie in [-1, 1), twice a draw.
  for (auto& arm : arms)
    for (auto& v : arm) v = 2.0f * next();
  std::vector<std::vector<Pos>> frames;
  for (std::size_t f = 0; f < n_frames; ++f) {
    std::vector<Pos> fr;
    for (std::size_t r = 0; r < kRes; ++r) {
      // A frozen run keeps the arms from the first draw, so every residue's orientation is the
      // same in all frames.
      if (!frozen)
        for (auto& v : arms[r]) v += 0.6f * next();
      // Centres sit 5 apart along each axis and never move; only atoms 1 and 2 shift with their
      // arms.
      const float c = 5.0f * static_cast<float>(r);
      fr.push_back({c, c, c, 1});
      fr.push_back({c + arms[r][0], c + arms[r][1], c + arms[r][2], 1});
      fr.push_back({c + arms[r][3], c + arms[r][4], c + arms[r][5], 1});
    }
    frames.push_back(fr);
  }
  return {System::with_atoms(std::move(atoms), std::move(interner), frames[0]), frames};
}

// Without explicit times, frame f is stamped 0.5 f, so lag k reads as time 0.5 k. Explicit times
// are indexed per frame and must cover every frame.
zodi_core::ZResult<PlanOutput> run_raw(Plan& plan, const Data& d, std::vector<float> times = {}) {
  std::vector<SelectedFrame> sf;
  for (std::size_t f = 0; f < d.frames.size(); ++f)
    sf.push_back(SelectedFrame{d.frames[f], times.empty() ? 0.5f * static_cast<float>(f) : times[f],
                               CellBox::Orthorhombic(0, 0, 0)});
  SelectedFramesReader reader(std::move(sf), kRes * kPer);
  Executor ex(d.system.clone());
  // Chunks of three frames split a 12-frame run over four chunks, so plans must carry their state
  // across chunk boundaries.
  ex.with_chunk_frames(3);
  return ex.run_plan(plan, reader);
}
// A failed run, or an output that is not a time series, yields an empty TimeSeries, so later row
// checks fail instead of dereferencing null.
PlanOutput::TimeSeries run(Plan& plan, const Data& d) {
  auto out = run_raw(plan, d);
  EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().to_string());
  if (!out.ok()) return {};
  const auto* ts = out->get_if<PlanOutput::TimeSeries>();
  return ts ? *ts : PlanOutput::TimeSeries{};
}

// Unit vectors of every frame and residue by the plan's formulas.
std::vector<std::array<double, 3>> unit_vectors(const Data& d, bool plane) {
  // Entry f * kRes + r holds residue r's unit vector in frame f.
  std::vector<std::array<double, 3>> out;
  for (const auto& fr : d.frames)
    for (std::size_t r = 0; r < kRes; ++r) {
      const Pos& a = fr[r * kPer];
      const Pos& b = fr[r * kPer + 1];
      const Pos& c = fr[r * kPer + 2];
      std::array<double, 3> v;
      if (!plane) {
        // Vector mode points from the residue's first atom to its second, matching the one-based
        // indices {1, 2}.
        for (int k = 0; k < 3; ++k) v[k] = b[k] - a[k];
      } else {
        double e[3], f[3];
        // Plane mode takes the normal (a - b) x (a - c) of the three atoms, matching the indices
        // {1, 2, 3}.
        for (int k = 0; k < 3; ++k) e[k] = a[k] - b[k], f[k] = a[k] - c[k];
        v = {e[1] * f[2] - e[2] * f[1], e[2] * f[0] - e[0] * f[2], e[0] * f[1] - e[1] * f[0]};
      }
      const double n = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
      for (auto& x : v) x /= n;
      out.push_back(v);
    }
  return out;
}

// Mean over origins and residues of the dot product and of its square at lag k.
std::array<double, 2> direct(const std::vector<std::array<double, 3>>& u, std::size_t frames, std::size_t k) {
  // For lag k, each origin t = 0 .. frames - k - 1 pairs with t + k for every residue. With 12
  // frames and k = 5 that is 7 origins times 4 residues, 28 products.
  double p1 = 0, p2 = 0;
  std::size_t n = 0;
  for (std::size_t t = 0; t + k < frames; ++t)
    for (std::size_t r = 0; r < kRes; ++r) {
      const auto& a = u[t * kRes + r];
      const auto& b = u[(t + k) * kRes + r];
      const double d = a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
      p1 += d;
      p2 += d * d;
      ++n;
    }
  // The second value is the second-order Legendre mean, 1.5 <d^2> - 0.5. It is 1 for identical
  // vectors and -0.5 for orthogonal or zero ones.
  return {p1 / n, 1.5 * p2 / n - 0.5};
}

// Orientation indices are one-based within each residue group, so {1, 2} names atoms 3r and 3r +
// 1, and {1, 2, 3} names all three atoms.
ra::RotAcfPlan make_plan(bool plane, LagMode mode) {
  ra::OrientationSpec o = plane ? ra::OrientationSpec(ra::PlaneIndices{{1, 2, 3}})
                                : ra::OrientationSpec(ra::VectorIndices{{1, 2}});
  ra::RotAcfPlan p(all(kRes * kPer), GroupBy::resid(), o, true);
  p.lag_mode = mode;
  return p;
}

TEST(RotAcf, EveryExactModeMatchesDirectSums) {
  const std::size_t F = 12;
  const Data d = make_data(F);
  for (bool plane : {false, true}) {
    const auto u = unit_vectors(d, plane);
    for (LagMode mode : {LagMode::Fft, LagMode::Ring, LagMode::MultiTau}) {
      auto p = make_plan(plane, mode);
      // max_lag 5 limits Ring to lags 0..5, 6 rows, while Fft and MultiTau still report all 12
      // lags.
      p.max_lag = 5;
      const auto ts = run(p, d);
      // Four columns: the checks below match the first two against the mean dot product and the
      // last two against the P2 average.
      ASSERT_EQ(ts.cols, 4u);
      // Only lags some origin reached have rows: multi-tau (m 16) lists
      // level 0's lags 1 .. F - 1 and nothing of the levels beyond the run.
      const std::size_t exact_rows = mode == LagMode::Ring ? 6 : F;
      ASSERT_EQ(ts.rows, exact_rows);
      // At lag 0 every vector meets itself, so the dot product is 1 and P2 is 1.5 - 0.5 = 1.
      for (std::size_t c = 0; c < 4; ++c) EXPECT_EQ(ts.data[c], 1.0f);
      EXPECT_EQ(ts.time[0], 0.0f);
      for (std::size_t r = 1; r < ts.rows; ++r) {
        if (r < exact_rows) {
          EXPECT_FLOAT_EQ(ts.time[r], 0.5f * static_cast<float>(r));
        }
        // Row r is a lag of r frames, compared against the all-origin average.
        const auto ref = direct(u, F, r);
        for (std::size_t c : {0u, 1u}) EXPECT_NEAR(ts.data[r * 4 + c], ref[0], 1e-5) << r;
        for (std::size_t c : {2u, 3u}) EXPECT_NEAR(ts.data[r * 4 + c], ref[1], 1e-5) << r;
      }
    }
  }
}

TEST(RotAcf, MultiTauListsCoarseLevels) {
  // Seventy frames reach lags up to 69, enough for the 4-spaced level ending at 60.
  const Data d = make_data(70);
  auto p = make_plan(false, LagMode::MultiTau);
  const auto ts = run(p, d);
  // Expected lags: 0, then 1..15 at unit spacing, 16..30 in steps of 2 and 32..60 in steps of 4,
  // giving 1 + 15 + 8 + 8 = 32 entries. Only this prefix is checked.
  std::vector<float> want{0};
  for (int k = 1; k <= 15; ++k) want.push_back(static_cast<float>(k));
  for (int k = 16; k <= 30; k += 2) want.push_back(static_cast<float>(k));
  for (int k = 32; k <= 60; k += 4) want.push_back(static_cast<float>(k));
  ASSERT_GE(ts.rows, want.size());
  for (std::size_t r = 0; r < want.size(); ++r) EXPECT_FLOAT_EQ(ts.time[r], 0.5f * want[r]);
}

TEST(RotAcf, ShapesTypesAndSpecialOrientations) {
  // A frozen orientation gives 1 at every lag; the square without Legendre too.
  const Data frozen = make_data(5, true);
  auto p = make_plan(false, LagMode::Ring);
  p.max_lag = 3;
  p.p2_legendre = false;
  // Residues 0 and 2 get type 0 and residues 1 and 3 get type 2. The rvalue builder returns the
  // plan with two type blocks of four columns, 8 in all.
  p = std::move(p).with_group_types({0, 2, 0, 2});
  const auto ts = run(p, frozen);
  ASSERT_EQ(ts.cols, 8u);
  // Ring with max_lag 3 over 5 frames gives lags 0..3.
  ASSERT_EQ(ts.rows, 4u);
  for (std::size_t r = 1; r < 4; ++r)
    for (std::size_t c = 0; c < 8; ++c) EXPECT_NEAR(ts.data[r * 8 + c], (c == 1 || c == 5) ? 0.0f : 1.0f, 1e-6);

  // Coinciding anchors give the zero vector: P1 0 and P2 -0.5.
  Data z = make_data(4);
  for (auto& fr : z.frames)
    for (std::size_t r = 0; r < kRes; ++r) fr[r * kPer + 1] = fr[r * kPer];
  auto q = make_plan(false, LagMode::Fft);
  const auto tz = run(q, z);
  ASSERT_EQ(tz.rows, 4u);
  // Index 4 is row 1, column 0 (P1); index 6 below is row 1, column 2 (P2).
  EXPECT_EQ(tz.data[4], 0.0f);
  EXPECT_FLOAT_EQ(tz.data[6], -0.5f);

  // One frame, or none, is no error.
  auto one = make_plan(false, LagMode::Fft);
  // A single frame has no lag with a pair, so the output has no rows.
  EXPECT_EQ(run(one, make_data(1)).rows, 0u);
}

TEST(RotAcf, LagDecimationDropsSkippedLags) {
  const Data d = make_data(12);
  for (LagMode mode : {LagMode::Fft, LagMode::Ring}) {
    auto p = make_plan(false, mode);
    // Lags 8 and 10 are even but not multiples of 3, and a lag of 12 would lie past the last lag,
    // 11.
    p.dt_decimation = std::array<std::size_t, 4>{2, 2, 6, 3};
    const auto ts = run(p, d);
    // Lags beyond 2 must be even, beyond 6 multiples of 3 too: 1, 2, 4, 6 of 11.
    const std::vector<float> want{0, 1, 2, 4, 6};
    ASSERT_GE(ts.rows, want.size());
    for (std::size_t r = 0; r < want.size(); ++r) EXPECT_FLOAT_EQ(ts.time[r], 0.5f * want[r]);
    // Only Fft is held to exactly these rows; Ring is checked on the prefix alone.
    if (mode == LagMode::Fft) {
      EXPECT_EQ(ts.rows, want.size());
    }
  }
}

TEST(RotAcf, Errors) {
  const Data d = make_data(4);
  struct Case {
    ra::OrientationSpec o;
    const char* msg;
  } cases[] = {
      {ra::VectorIndices{{0, 2}}, "orientation indices are 1-based and must be >= 1"},
      {ra::VectorIndices{{1, 5}}, "orientation index out of range"},
      {ra::VectorSelections{{all(1), all(0)}}, "orientation selection missing atom in group"},
  };
  // Index 0 is below the one-based range and 5 exceeds a three-atom group. The selections all(1)
  // and all(0) leave groups without an anchor member.
  for (const auto& c : cases) {
    ra::RotAcfPlan p(all(kRes * kPer), GroupBy::resid(), c.o, true);
    auto out = run_raw(p, d);
    ASSERT_FALSE(out.ok());
    EXPECT_NE(out.error().to_string().find(c.msg), std::string::npos) << out.error().to_string();
  }
  auto p = make_plan(false, LagMode::Ring);
  // Spacings of 1, 1 and 2 are not uniform, so lag times cannot be formed.
  auto out = run_raw(p, d, {0, 1, 2, 4});
  ASSERT_FALSE(out.ok());
  EXPECT_NE(out.error().to_string().find("rotacf requires uniform frame spacing for lag-time output"),
            std::string::npos);
  // Equal times never set a spacing: lags are counted in frames.
  auto same = make_plan(false, LagMode::Ring);
  same.max_lag = 2;
  // With every time equal to 3, the time column holds the lag counts 0, 1, 2 for max_lag 2.
  auto ok = run_raw(same, d, {3, 3, 3, 3});
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->get_if<PlanOutput::TimeSeries>()->time, (std::vector<float>{0, 1, 2}));
}

TEST(RotAcf, SelectionAnchorsPickFirstMember) {
  const Data d = make_data(6);
  std::vector<uint32_t> first, second;
  // first holds atom 0 of every residue and second holds atom 1, so in each residue group the
  // selections name the same atoms as indices {1, 2}.
  for (uint32_t r = 0; r < kRes; ++r) first.push_back(r * kPer), second.push_back(r * kPer + 1);
  auto mk = [](std::vector<uint32_t> v) {
    return Selection{"s", std::make_shared<const std::vector<uint32_t>>(std::move(v))};
  };
  ra::RotAcfPlan a(all(kRes * kPer), GroupBy::resid(), ra::VectorSelections{{mk(first), mk(second)}}, true);
  // Built with Auto and then switched to Ring, so both plans take the same path and must agree
  // exactly.
  auto b = make_plan(false, LagMode::Auto);
  a.lag_mode = LagMode::Ring;
  b.lag_mode = LagMode::Ring;
  EXPECT_EQ(run(a, d).data, run(b, d).data);
}

TEST(RotAcf, AutocorrRealGivesRawSums) {
  const std::vector<float> x{1, -2, 3, 0.5f, 4};
  // Returns unnormalised lag sums. For x above, c[0] = 1 + 4 + 9 + 0.25 + 16 = 30.25 and c[4] = 1
  // * 4 = 4.
  const auto c = ra::fft::autocorr_real(x);
  for (std::size_t k = 0; k < x.size(); ++k) {
    double s = 0;
    for (std::size_t t = 0; t + k < x.size(); ++t) s += x[t] * x[t + k];
    EXPECT_NEAR(c[k], s, 1e-4);
  }
}

// ---- centre cross-correlation -------------------------------------------------

using zodi_engine::plans::analysis::xcorr::XcorrPlan;

// The three atoms of residue r, for example atoms 3, 4 and 5 for r = 1.
Selection residue(std::size_t r) {
  std::vector<uint32_t> idx;
  for (std::size_t i = 0; i < kPer; ++i) idx.push_back(static_cast<uint32_t>(r * kPer + i));
  return Selection{"res", std::make_shared<const std::vector<uint32_t>>(std::move(idx))};
}

// Plain centre of residue r in frame f.
std::array<double, 3> centre(const Data& d, std::size_t f, std::size_t r) {
  std::array<double, 3> c{0, 0, 0};
  for (std::size_t i = 0; i < kPer; ++i)
    for (int k = 0; k < 3; ++k) c[k] += d.frames[f][r * kPer + i][k] / 3.0;
  return c;
}

TEST(Xcorr, RingAndMultiTauMatchDirectSums) {
  const std::size_t F = 10;
  const Data d = make_data(F);
  // The system's reference positions are those of frame 0: both references agree.
  for (bool frame0 : {false, true}) {
    const std::size_t ref_frame = 0;
    // Averages, over the F - k origins, the dot product of residue 1's displacement at t + k with
    // residue 2's displacement at t, both measured from frame 0.
    auto direct_x = [&](std::size_t k) {
      double s = 0;
      for (std::size_t t = 0; t + k < F; ++t) {
        const auto a = centre(d, t + k, 1), a0 = centre(d, ref_frame, 1);
        const auto b = centre(d, t, 2), b0 = centre(d, ref_frame, 2);
        for (int c = 0; c < 3; ++c) s += (a[c] - a0[c]) * (b[c] - b0[c]);
      }
      return s / static_cast<double>(F - k);
    };
    XcorrPlan ring(residue(1), residue(2), frame0, false);
    ring.lag_mode = LagMode::Ring;
    ring.max_lag = 3;
    const auto tr = run(ring, d);
    ASSERT_EQ(tr.rows, 3u);
    ASSERT_EQ(tr.cols, 1u);
    // The time column holds the lag counts 1..3 rather than the 0.5-spaced frame times, and lag 0
    // has no row.
    EXPECT_EQ(tr.time, (std::vector<float>{1, 2, 3}));
    for (std::size_t k = 1; k <= 3; ++k) EXPECT_NEAR(tr.data[k - 1], direct_x(k), 1e-4) << k;

    XcorrPlan mt = XcorrPlan(residue(1), residue(2), frame0, false).with_multi_tau_m(16);
    const auto tm = run(mt, d);
    ASSERT_EQ(tm.rows, F - 1);  // lags 10 .. 15 had no pair: no rows
    for (std::size_t k = 1; k < F; ++k) EXPECT_NEAR(tm.data[k - 1], direct_x(k), 1e-4) << k;
  }
}

TEST(Xcorr, FftNeedsCudaEmptySelectionsAndReferences) {
  const Data d = make_data(6);
  XcorrPlan fft(residue(0), residue(1), true, true);
  fft.lag_mode = LagMode::Fft;
  // The CPU executor refuses the Fft mode for this plan.
  auto out = run_raw(fft, d);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().to_string(), "unsupported: xcorr fft requires cuda");
  // Refused before any frame is read, whatever the trajectory holds.
  fft.lag_mode = LagMode::Fft;
  EXPECT_EQ(fft.init(d.system, Device::cpu()).error().to_string(), "unsupported: xcorr fft requires cuda");

  XcorrPlan empty(residue(0), Selection{"none", std::make_shared<const std::vector<uint32_t>>()}, false, false);
  empty.lag_mode = LagMode::Ring;
  empty.max_lag = 4;
  // An empty selection measures nothing: no lag has a row.
  EXPECT_EQ(run(empty, d).rows, 0u);

  Data noref = make_data(3);
  // Clearing the reference positions leaves only frame-0 referencing usable.
  noref.system.positions0.reset();
  // With frame0 false, the plan needs the topology reference and fails.
  XcorrPlan topo(residue(0), residue(1), false, false);
  auto bad = run_raw(topo, noref);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().to_string().find("no topology reference coords"), std::string::npos);
  XcorrPlan f0(residue(0), residue(0), true, false);
  f0.lag_mode = LagMode::Ring;
  f0.max_lag = 1;
  // Residue 0's centre moves with its arms even though atom 0 stays put, so its lag-1 product is
  // positive.
  const auto t0 = run(f0, noref);
  ASSERT_EQ(t0.rows, 1u);
  EXPECT_GT(t0.data[0], 0.0f);  // a displacement autocorrelation
}

// ---- dipole alignment --------------------------------------------------------

using zodi_engine::plans::analysis::dipole::DipoleAlignmentPlan;

TEST(DipoleAlignment, FinalizeStatesAndFrameNumbers) {
  const Data d = make_data(5);
  std::vector<double> q(kRes * kPer, 0.0);
  // Charge -1 on atom 0 and +1 on atom 1 makes each residue's dipole its first arm, atom 1 minus
  // atom 0. That is the same direction as the vector-mode unit vectors.
  for (std::size_t r = 0; r < kRes; ++r) q[r * kPer] = -1.0, q[r * kPer + 1] = 1.0;
  DipoleAlignmentPlan never(all(kRes * kPer), q, GroupBy::resid(), 1.0);
  // finalize on a plan that never ran fails rather than returning an empty result.
  auto none = never.finalize();
  ASSERT_FALSE(none.ok());
  EXPECT_NE(none.error().to_string().find("groups not initialized"), std::string::npos);

  // The dipole of residue r is its first arm: the mean direction matches.
  DipoleAlignmentPlan plan(all(kRes * kPer), q, GroupBy::resid(), 1.0);
  auto out = run_raw(plan, d, {4, 5, 6, 7, 8});
  ASSERT_TRUE(out.ok());
  const auto& ts = *out->get_if<PlanOutput::TimeSeries>();
  ASSERT_EQ(ts.rows, 5u);
  // Twelve columns per frame. Columns 0..2 and 3..5 are checked against the mean unit components
  // and 6..8 against the mean squared components; 9..11 are left unchecked.
  ASSERT_EQ(ts.cols, 12u);
  // Frame times pass through unchanged.
  EXPECT_EQ(ts.time, (std::vector<float>{4, 5, 6, 7, 8}));
  const auto u = unit_vectors(d, false);
  for (std::size_t f = 0; f < 5; ++f)
    for (int k = 0; k < 3; ++k) {
      double m = 0, m2 = 0;
      for (std::size_t r = 0; r < kRes; ++r) {
        const double c = u[f * kRes + r][k];
        m += c / kRes;
        m2 += c * c / kRes;
      }
      EXPECT_NEAR(ts.data[f * 12 + k], m, 1e-6);
      EXPECT_NEAR(ts.data[f * 12 + 3 + k], m, 1e-6);
      EXPECT_NEAR(ts.data[f * 12 + 6 + k], m2, 1e-6);
    }

  // Eleven charges for twelve atoms are refused at run time.
  DipoleAlignmentPlan short_q(all(kRes * kPer), std::vector<double>(kRes * kPer - 1, 0.0), GroupBy::resid(), 1.0);
  auto bad = run_raw(short_q, d);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().to_string().find("charges length does not match atom count"), std::string::npos);
}

}  // namespace
