// The conductivity plan on small hand-made ion systems, checked against
// direct all-origin sums of the collective charge displacement, and its
// whole-series FFT evaluation against direct products; the dielectric plan
// on hand-made waters and ions; the current plan that runs both.
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zodi-core/src/system.hpp"
#include "zodi-engine/src/executor/executor.hpp"
#include "zodi-engine/src/plans/analysis/conductivity/conductivity.hpp"
#include "zodi-engine/src/plans/analysis/conductivity/fft.hpp"
#include "zodi-engine/src/plans/analysis/current/current.hpp"
#include "zodi-engine/src/plans/analysis/dielectric/dielectric.hpp"

namespace {

using namespace zodi_engine::executor;
namespace grp = zodi_engine::plans::analysis::grouping;
namespace cfft = zodi_engine::plans::analysis::conductivity::fft;
using zodi_engine::plans::analysis::common::LagMode;
using zodi_engine::plans::analysis::conductivity::ConductivityPlan;
using zodi_engine::plans::analysis::current::CurrentPlan;
using zodi_engine::plans::analysis::dielectric::DielectricPlan;
using zodi_core::CellBox;
using zodi_core::Selection;
using zodi_core::System;
using Pos = std::array<float, 4>;

// Identity selection over n atoms, held in a shared const vector.
Selection sel_all(std::size_t n) {
  std::vector<uint32_t> idx(n);
  for (std::size_t i = 0; i < n; ++i) idx[i] = static_cast<uint32_t>(i);
  return Selection{"test", std::make_shared<const std::vector<uint32_t>>(std::move(idx))};
}

// Atom i gets resid i + 1, so each atom is its own residue unless residues() rewrites them.
// Through the i % 2 term, masses alternate 1, 2, 1, 2, and all stored positions are zero.
System make_system(std::size_t n_atoms) {
  zodi_core::interner::StringInterner interner;
  zodi_core::system::AtomTable atoms;
  const uint32_t x = interner.intern_upper("X");
  for (std::size_t i = 0; i < n_atoms; ++i) atoms.push(x, x, static_cast<int32_t>(i + 1), x, x, 1.0f + (i % 2));
  return System::with_atoms(std::move(atoms), std::move(interner), std::vector<Pos>(n_atoms, Pos{0, 0, 0, 1}));
}

// frames holds unwrapped positions used for the reference sums, and run_traj wraps them before the
// plan sees them. times and boxes run parallel to frames, with one entry per frame.
struct Traj {
  System system;
  std::vector<std::vector<Pos>> frames;  // unwrapped truth
  std::vector<std::optional<float>> times;
  std::vector<CellBox> boxes;
};

// Cube edge in the same units as the positions; scale_for also uses it for the volume.
constexpr float kBox = 4.0f;

// n ions (one atom each) random-walking; stored wrapped into a 4 nm cube.
Traj random_ions(std::size_t n, std::size_t n_frames, uint32_t seed) {
  Traj t{make_system(n), {}, {}, {}};
  // The seed fixes the whole trajectory, so every run of a test sees the same positions.
  uint32_t s = seed;
  auto next = [&] {
    // Linear congruential step in 32-bit unsigned arithmetic, which wraps mod 2^32. s >> 8 keeps
    // 24 bits; dividing by 2^24 gives [0, 1), and subtracting 0.5 gives [-0.5, 0.5).
    s = s * 1664525u + 1013904223u;
    return static_cast<float>(s >> 8) / static_cast<float>(1u << 24) - 0.5f;
  };
  std::vector<Pos> cur(n);
  // Start positions fall in [1, 3) on each axis, inside the cube.
  for (auto& p : cur) p = {2 + 2 * next(), 2 + 2 * next(), 2 + 2 * next(), 1};
  for (std::size_t f = 0; f < n_frames; ++f) {
    for (auto& p : cur)
      for (int k = 0; k < 3; ++k) p[k] += 0.6f * next();
    t.frames.push_back(cur);
    // Frames are spaced uniformly 2 apart from time 0, so tests turn row times back into lags by
    // dividing by 2.
    t.times.push_back(static_cast<float>(f) * 2.0f);
    t.boxes.push_back(CellBox::Orthorhombic(kBox, kBox, kBox));
  }
  return t;
}

ZResult<PlanOutput> run_traj(Plan& plan, const Traj& t, bool wrap = true) {
  std::vector<SelectedFrame> sf;
  for (std::size_t f = 0; f < t.frames.size(); ++f) {
    std::vector<Pos> w = t.frames[f];
    if (wrap)
      for (auto& p : w)
        for (int k = 0; k < 3; ++k) p[k] -= kBox * std::floor(p[k] / kBox);
    sf.push_back(SelectedFrame{w, t.times[f], t.boxes[f]});
  }
  SelectedFramesReader reader(std::move(sf), t.system.n_atoms());
  Executor ex(t.system.clone());
  // Three frames per chunk means a 17-frame run spans six chunks, so plan state must carry across
  // chunk boundaries.
  ex.with_chunk_frames(3);
  return ex.run_plan(plan, reader);
}

PlanOutput::TimeSeries ts_of(const ZResult<PlanOutput>& r) {
  // On an error or a different output variant it records a test failure and returns an empty
  // series, so the caller can go on.
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
  if (!r.ok()) return {};
  const auto* ts = r->get_if<PlanOutput::TimeSeries>();
  EXPECT_NE(ts, nullptr);
  return ts ? *ts : PlanOutput::TimeSeries{};
}

// e^2 / (6 k_B T <V>) with positions in Angstrom, in units of 1e-18 S s/m:
// A^2 / A^3 = 1e-20 m^2 / 1e-30 m^3, and 1e-18 S s/m, give the 1e-28.
double scale_for(double temp) {
  // The value is proportional to 1/temp, so a temperature of 0 divides by zero; the volume is kBox
  // cubed.
  return 2.5669697465567227e-38 / ((temp * 8.283892878000001e-23) * (kBox * kBox * kBox * 1e-28));
}

// <dM_a . dM_b> over all origins at `lag`; type -1 = all charged ions.
double direct(const Traj& t, const std::vector<double>& q, const std::vector<std::size_t>& types, std::size_t lag,
              int ta, int tb) {
  // Reference mean of dM_a . dM_b over every origin i with i + lag < n, taken on the unwrapped
  // frames; for example, n = 17 and lag 16 leave one origin.
  const std::size_t n = t.frames.size();
  double s = 0.0;
  for (std::size_t i = 0; i + lag < n; ++i) {
    double ma[3] = {0, 0, 0}, mb[3] = {0, 0, 0};
    for (std::size_t g = 0; g < q.size(); ++g)
      for (int k = 0; k < 3; ++k) {
        const double d = q[g] * (static_cast<double>(t.frames[i + lag][g][k]) - t.frames[i][g][k]);
        // ta and tb pick which groups add to each collective displacement; -1 keeps them all, so
        // ta = tb = -1 gives the total.
        if (ta < 0 || static_cast<int>(types[g]) == ta) ma[k] += d;
        if (tb < 0 || static_cast<int>(types[g]) == tb) mb[k] += d;
      }
    s += ma[0] * mb[0] + ma[1] * mb[1] + ma[2] * mb[2];
  }
  // Callers keep lag below n, so the origin count n - lag is positive.
  return s / static_cast<double>(n - lag);
}

TEST(Conductivity, ModesAgreeWithDirectSumsAndUnwrap) {
  const Traj t = random_ions(6, 17, 11u);
  // Charge 2 makes the charge weighting visible; atom 5, with charge 0, adds nothing to its type's
  // sum.
  const std::vector<double> q{1, -1, 1, -1, 2, 0};
  // Two alternating types; with transference the output has a 2 x 2 block of type-pair columns
  // plus the total.
  const std::vector<std::size_t> types{0, 1, 0, 1, 0, 1};
  const double sc = scale_for(300.0);
  for (const bool trans : {false, true}) {
    for (const LagMode mode : {LagMode::Ring, LagMode::MultiTau, LagMode::Fft}) {
      ConductivityPlan p(sel_all(6), q, grp::GroupBy::atom(), 300.0);
      p.lag_mode = mode;
      p.transference = trans;
      // max_lag 20 exceeds the 16 lags that a 17-frame run can have.
      p.max_lag = 20;
      p.multi_tau_m = 4;
      // with_group_types is called on an rvalue and returns the configured plan, which is moved
      // back into p.
      p = std::move(p).with_group_types(types);
      const auto ts = ts_of(run_traj(p, t));
      // The last column is always the total; transference adds four type-pair columns ahead of it.
      ASSERT_EQ(ts.cols, trans ? 5u : 1u);
      ASSERT_GE(ts.rows, 3u);
      for (std::size_t r = 0; r < ts.rows; ++r) {
        const auto lag = static_cast<std::size_t>(std::lround(ts.time[r] / 2.0f));
        // Multi-tau rows are compared only up to lag 3; later rows are not checked against the
        // direct sum.
        if (lag >= t.frames.size() || (mode == LagMode::MultiTau && lag > 3)) continue;
        const double want = direct(t, q, types, lag, -1, -1) * sc;
        EXPECT_NEAR(ts.data[r * ts.cols + ts.cols - 1], want, 1e-4 * std::fabs(want) + 1e-6)
            << static_cast<int>(mode) << " lag " << lag;
        if (trans) {
          for (int a = 0; a < 2; ++a)
            for (int b = 0; b < 2; ++b) {
              const double w = direct(t, q, types, lag, a, b) * sc;
              // Column a*2+b holds the (a, b) pair. The tolerance scales with the total, so small
              // cross terms are not held to a tighter bound.
              EXPECT_NEAR(ts.data[r * 5 + a * 2 + b], w, 1e-4 * std::fabs(want) + 1e-6);
            }
          // The two cross columns must be bit-identical, not just close.
          EXPECT_EQ(ts.data[r * 5 + 1], ts.data[r * 5 + 2]);
        }
      }
      if (mode == LagMode::Ring) {
        // Lags beyond the run (max_lag 20, 17 frames) have no pair: no row.
        EXPECT_EQ(ts.rows, 16u);
        EXPECT_FLOAT_EQ(ts.time[15], 32.0f);
        EXPECT_FLOAT_EQ(ts.time[4], 10.0f);
      }
    }
  }
}

TEST(Conductivity, NeutralPairsGroupingAndEmptyRuns) {
  // Two residues of a +1 and a -1 atom moving together: zero current.
  Traj t = random_ions(4, 6, 3u);
  // Each +1 ion sits on a -1 partner, so q*dr cancels pair by pair and the collective displacement
  // is zero at every lag.
  for (auto& fr : t.frames) {
    fr[1] = fr[0];
    fr[3] = fr[2];
  }
  ConductivityPlan p(sel_all(4), {1, -1, 1, -1}, grp::GroupBy::atom(), 300.0);
  p.lag_mode = LagMode::Ring;
  p.max_lag = 5;
  // The frames go in unwrapped here (wrap = false).
  for (float v : ts_of(run_traj(p, t, false)).data) EXPECT_NEAR(v, 0.0f, 1e-9f);
  // One or no frame: empty, no box check.
  Traj one = t;
  one.frames.resize(1);
  // With one frame there is no lag, and the None box, which longer runs reject, is never
  // inspected.
  one.boxes[0] = CellBox::None();
  const auto e = ts_of(run_traj(p, one));
  EXPECT_EQ(e.rows, 0u);
  EXPECT_EQ(e.cols, 0u);
}

TEST(Conductivity, Errors) {
  Traj t = random_ions(2, 5, 5u);
  ConductivityPlan p(sel_all(2), {1, -1}, grp::GroupBy::resid(), 300.0);
  ConductivityPlan bad_q(sel_all(2), {1}, grp::GroupBy::resid(), 300.0);
  // The charge count is checked against the system's atom count at init.
  EXPECT_EQ(bad_q.init(t.system, Device::cpu()).error().to_string(),
            "mismatch: charges length does not match atom count");
  // Triclinic cells and non-uniform spacing: the box check comes first.
  Traj tri = t;
  // CellBox::None together with a broken time series: the box error is the one expected.
  for (auto& b : tri.boxes) b = CellBox::None();
  tri.times[3] = 100.0f;
  EXPECT_EQ(run_traj(p, tri, false).error().to_string(), "mismatch: conductivity requires orthorhombic box");
  Traj nonuni = t;
  // The 2 -> 4 step breaks uniform spacing. Both Ring and Fft must refuse it and name time_binning
  // in the message.
  nonuni.times = {0.0f, 1.0f, 2.0f, 4.0f, 5.0f};
  for (const LagMode m : {LagMode::Ring, LagMode::Fft}) {
    p.lag_mode = m;
    const std::string msg = run_traj(p, nonuni).error().to_string();
    EXPECT_EQ(msg.rfind("mismatch: conductivity requires uniform frame spacing for lag-time output: ", 0), 0u) << msg;
    EXPECT_NE(msg.find("time_binning"), std::string::npos) << msg;
  }
  ASSERT_TRUE(p.init(t.system, Device::cpu()).ok());
  zodi_core::FrameChunk chunk;
  // A one-atom chunk against a two-atom system.
  chunk.n_atoms = 1;
  chunk.n_frames = 1;
  chunk.coords.assign(1, Pos{0, 0, 0, 1});
  // Residue grouping needs every atom of a frame, so a partial chunk is refused.
  EXPECT_EQ(p.process_chunk(chunk, t.system, Device::cpu()).error().to_string(),
            "mismatch: conductivity plan expected full-atom chunk for non-atom grouping");
  ConductivityPlan fresh(sel_all(2), {1, -1}, grp::GroupBy::resid(), 300.0);
  // process_chunk without init fails on missing grouping state.
  EXPECT_EQ(fresh.process_chunk(chunk, t.system, Device::cpu()).error().to_string(),
            "mismatch: conductivity grouping state not initialized");
  ConductivityPlan atom(sel_all(2), {1, -1}, grp::GroupBy::atom(), 300.0);
  ASSERT_TRUE(atom.init(t.system, Device::cpu()).ok());
  // Order matters: {1, 0} is not the {0, 1} the plan expects.
  const std::vector<uint32_t> other{1, 0};
  EXPECT_EQ(atom.process_chunk_selected(chunk, other, t.system, Device::cpu()).error().to_string(),
            "mismatch: conductivity selected chunk does not match expected IO selection");
  // Atom grouping lets the plan ask the reader for just its selection.
  ASSERT_TRUE(atom.preferred_selection().has_value());
  // Temperature 0 gives non-finite values, not an error.
  ConductivityPlan cold(sel_all(2), {1, -1}, grp::GroupBy::resid(), 0.0);
  const auto c = ts_of(run_traj(cold, t));
  ASSERT_GT(c.rows, 0u);
  EXPECT_FALSE(std::isfinite(c.data[0]));
}

TEST(Conductivity, DtDecimationRows) {
  const Traj t = random_ions(3, 20, 9u);
  for (const LagMode m : {LagMode::Ring, LagMode::Fft}) {
    ConductivityPlan p(sel_all(3), {1, -1, 1}, grp::GroupBy::atom(), 300.0);
    p.lag_mode = m;
    p.max_lag = 19;
    // With 20 frames and max_lag 19, these settings are expected to keep only lags 1, 2, 4, 6, 8
    // and 10.
    p.dt_decimation = std::array<std::size_t, 4>{2, 2, 10, 5};
    const auto ts = ts_of(run_traj(p, t));
    std::vector<int> lags;
    for (std::size_t r = 0; r < ts.rows; ++r) lags.push_back(static_cast<int>(std::lround(ts.time[r] / 2.0f)));
    // Skipped lags are no measurement in any mode: they have no row.
    EXPECT_EQ(lags, (std::vector<int>{1, 2, 4, 6, 8, 10})) << static_cast<int>(m);
    // Row 2 is lag 4, whose value is positive for this random walk.
    EXPECT_GT(ts.data[2], 0.0f);
  }
}

TEST(ConductivityFft, KernelCases) {
  // Two types and their total against the direct sums over origins, lengths
  // around the power-of-two steps.
  for (std::size_t n : {2u, 3u, 4u, 5u, 9u}) {
    // Per-frame layout: three type-0 components, three type-1 components, then their sum as the
    // total, nine doubles in all.
    std::vector<double> s(9 * n);  // n frames of (type 0, type 1, total)
    for (std::size_t j = 0; j < n; ++j)
      for (std::size_t c = 0; c < 3; ++c) {
        // Values depend on frame and component and differ between the types, so the cross terms
        // are nonzero.
        const double a = static_cast<double>(j) * 0.5 - 1.0 + static_cast<double>(c);
        const double b = static_cast<double>((j * j + c) % 7) - 2.0;
        s[9 * j + c] = a;
        s[9 * j + 3 + c] = b;
        s[9 * j + 6 + c] = a + b;
      }
    // Two types with transference. The result lists lags 1..n-1, each with five summed, not
    // averaged, values.
    const auto r = *cfft::conductivity_fft(s, n, 2, true, std::nullopt);
    ASSERT_EQ(r.lags.size(), n - 1);
    for (std::size_t i = 0; i < r.lags.size(); ++i) {
      const std::size_t k = static_cast<std::size_t>(r.lags[i]);
      for (std::size_t x = 0; x < 3; ++x)
        for (std::size_t y = 0; y < 3; ++y) {
          // Only type-by-type pairs and total-by-total are stored; products of a type with the
          // total are skipped.
          if ((x == 2) != (y == 2)) continue;
          double want = 0.0;
          for (std::size_t t = 0; t + k < n; ++t)
            for (std::size_t c = 0; c < 3; ++c)
              want += (s[9 * (t + k) + 3 * x + c] - s[9 * t + 3 * x + c]) *
                      (s[9 * (t + k) + 3 * y + c] - s[9 * t + 3 * y + c]);
          // Type pairs sit at column x*2+y (0..3) and the total at column 4.
          const std::size_t col = x == 2 ? 4 : x * 2 + y;
          // The tolerance is relative for large sums and an absolute 1e-9 below magnitude 1.
          EXPECT_NEAR(r.sums[i * 5 + col], want, 1e-9 * std::max(1.0, std::fabs(want))) << n << " " << k;
        }
    }
  }
  // Uniform drift v: k^2 |v|^2 (N - k); two frames: one lag.
  const std::size_t N = 8;
  std::vector<double> s(3 * N);
  for (std::size_t j = 0; j < N; ++j) {
    // Per-frame velocity is (0.5, -1, 0), so |v|^2 = 0.25 + 1 = 1.25; the constant third component
    // adds no displacement.
    s[3 * j] = 0.5 * static_cast<double>(j);
    s[3 * j + 1] = -1.0 * static_cast<double>(j);
    s[3 * j + 2] = 3.0;
  }
  const auto r = *cfft::conductivity_fft(s, N, 1, false, std::nullopt);
  ASSERT_EQ(r.lags.size(), N - 1);
  for (std::size_t i = 0; i < r.lags.size(); ++i) {
    const double k = static_cast<double>(r.lags[i]);
    // A lag-k displacement is k*v, whose square is k^2*1.25, summed over N - k origins; for
    // example, k = 2 gives 4*1.25*6 = 30.
    EXPECT_NEAR(r.sums[i], k * k * 1.25 * static_cast<double>(N - r.lags[i]), 1e-3);
    // counts holds the number of origins, N - k, so callers can turn the sums into averages.
    EXPECT_EQ(r.counts[i], N - r.lags[i]);
  }
  // The first two frames (6 doubles) give a single lag, with sum 1.25.
  const auto two = *cfft::conductivity_fft(std::span<const double>(s).first(6), 2, 1, false, std::nullopt);
  ASSERT_EQ(two.lags, std::vector<uint64_t>{1});
  EXPECT_NEAR(two.sums[0], 1.25, 1e-6);
  // A single frame has no lag, so lags is empty.
  EXPECT_TRUE(cfft::conductivity_fft(s, 1, 1, false, std::nullopt)->lags.empty());
}

// Residue r of `per` atoms: atom i in residue i / per + 1.
System residues(std::size_t n_atoms, std::size_t per) {
  // For example, 7 atoms with per = 3 give resids 1, 1, 1, 2, 2, 2, 3.
  System s = make_system(n_atoms);
  for (std::size_t i = 0; i < n_atoms; ++i) s.atoms.resid[i] = static_cast<int32_t>(i / per + 1);
  return s;
}

ZResult<PlanOutput> run_frames(Plan& plan, const System& sys, const std::vector<std::vector<Pos>>& frames,
                               const std::vector<CellBox>& boxes, bool with_times = true) {
  std::vector<SelectedFrame> sf;
  // Times are 1.0, 1.5, 2.0 and so on, unless with_times is false; chunks hold two frames each.
  for (std::size_t f = 0; f < frames.size(); ++f)
    sf.push_back(SelectedFrame{frames[f], with_times ? std::optional<float>(0.5f * static_cast<float>(f) + 1.0f)
                                                     : std::nullopt,
                               boxes[f]});
  SelectedFramesReader reader(std::move(sf), sys.n_atoms());
  Executor ex(sys.clone());
  ex.with_chunk_frames(2);
  return ex.run_plan(plan, reader);
}

TEST(Dielectric, WholeWaterFluctuationAndErrors) {
  // Two waters (O -0.8, H +0.4, H +0.4) and one ion (+1), three frames;
  // the second water's hydrogen sits across the x face in frame 1.
  const System sys = residues(7, 3);
  // Each water is neutral (-0.8 + 0.4 + 0.4 = 0); only the ion carries net charge.
  const std::vector<double> q{-0.8, 0.4, 0.4, -0.8, 0.4, 0.4, 1.0};
  std::vector<std::vector<Pos>> frames;
  for (int f = 0; f < 3; ++f) {
    // The first water's second hydrogen turns 0.3 rad per frame in the xy plane, so that water's
    // dipole changes from frame to frame.
    const float a = 0.3f * static_cast<float>(f);
    frames.push_back({Pos{1, 1, 1, 1}, Pos{1 + std::cos(a), 1 + std::sin(a), 1, 1}, Pos{1, 1, 2, 1},
                      Pos{9.5f, 5, 5, 1}, Pos{10.4f + 0.1f * f, 5, 5, 1}, Pos{9.5f, 6, 5, 1},
                      Pos{2 + 0.5f * f, 3, 3, 1}});
  }
  std::vector<std::vector<Pos>> wrapped = frames;
  // Unwrapped, atom 4 sits at x = 10.4 to 10.6, past the 10-wide box. Only in frame 1 is it
  // shifted one edge back to 0.5, which splits that water across the face.
  wrapped[1][4][0] -= 10.0f;
  const std::vector<CellBox> boxes(3, CellBox::Orthorhombic(10, 10, 10));
  DielectricPlan whole(sel_all(7), q, grp::GroupBy::resid());
  const auto a = run_frames(whole, sys, frames, boxes);
  const auto b = run_frames(whole, sys, wrapped, boxes);
  ASSERT_TRUE(a.ok() && b.ok());
  const auto& da = *a->get_if<DielectricOutput>();
  const auto& db = *b->get_if<DielectricOutput>();
  // Making groups whole must undo the split exactly, so rot_sq matches bit for bit.
  EXPECT_EQ(da.rot_sq, db.rot_sq);
  EXPECT_EQ(da.time, (std::vector<float>{1.0f, 1.5f, 2.0f}));
  // Reference by hand: D = sum of water dipoles about their centres; the ion
  // adds nothing to D.
  double D[3][3] = {};
  const double masses[3] = {1, 2, 1};  // make_system masses alternate 1, 2
  double fr[3] = {0, 0, 0}, fr2[3] = {0, 0, 0};
  for (int f = 0; f < 3; ++f) {
    for (int w = 0; w < 2; ++w) {
      double c[3] = {0, 0, 0}, m = 0;
      for (int i = 0; i < 3; ++i) {
        // Water 1 is atoms 3, 4 and 5, with masses 2, 1 and 2.
        const double mi = (w == 0) ? masses[i] : (i == 1 ? 1.0 : 2.0);
        m += mi;
        for (int k = 0; k < 3; ++k) c[k] += mi * frames[f][3 * w + i][k];
      }
      // Centre of mass of the water; its dipole is measured from this point.
      for (int k = 0; k < 3; ++k) c[k] /= m;
      for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 3; ++k) D[f][k] += q[3 * w + i] * (frames[f][3 * w + i][k] - c[k]);
    }
    // rot_sq is |D|^2 for each frame.
    EXPECT_NEAR(da.rot_sq[f], D[f][0] * D[f][0] + D[f][1] * D[f][1] + D[f][2] * D[f][2], 1e-4);
    for (int k = 0; k < 3; ++k) {
      fr[k] += D[f][k] / 3;
      fr2[k] += D[f][k] * D[f][k] / 3;
    }
  }
  // F sums the per-axis variances of D over the three frames, <D^2> - <D>^2.
  const double F = fr2[0] - fr[0] * fr[0] + fr2[1] - fr[1] * fr[1] + fr2[2] - fr[2] * fr[2];
  // The volume 10^3 matches the cubic box, and 300 matches the temperature the plan uses when none
  // is set.
  EXPECT_NEAR(da.dielectric_rot, 1.0 + F * 2.56696996653557e-58 / (1000.0 * 1e-30 * 300.0 * 3.6673576648663527e-34),
              1e-3);
  // Without making whole the split water's dipole moves by q_H x L.
  DielectricPlan raw(sel_all(7), q, grp::GroupBy::resid());
  // Without the whole step, frame 0 (not split) is unchanged while frame 1 differs.
  raw.make_whole = false;
  const auto c = run_frames(raw, sys, wrapped, boxes);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->get_if<DielectricOutput>()->rot_sq[0], da.rot_sq[0]);
  EXPECT_NE(c->get_if<DielectricOutput>()->rot_sq[1], da.rot_sq[1]);
  // One frame: no fluctuation; no frames: zeros.
  const auto one = run_frames(whole, sys, {frames[0]}, {boxes[0]});
  // One frame has zero fluctuation, so the total constant is exactly 1.
  EXPECT_FLOAT_EQ(one->get_if<DielectricOutput>()->dielectric_total, 1.0f);
  const auto none = run_frames(whole, sys, {}, {});
  EXPECT_TRUE(none->get_if<DielectricOutput>()->time.empty());
  EXPECT_EQ(none->get_if<DielectricOutput>()->mu_avg, 0.0f);
  // Type list [0, 0, 1]: mu_avg over the two waters.
  DielectricPlan typed = DielectricPlan(sel_all(7), q, grp::GroupBy::resid()).with_group_types({0, 0, 1});
  const auto t = run_frames(typed, sys, frames, boxes);
  // The ion has no dipole, so the average over 3 groups and the average over the 2 waters differ
  // by a factor of 3/2.
  EXPECT_NEAR(t->get_if<DielectricOutput>()->mu_avg, da.mu_avg * 1.5f, 1e-5f);
  // Errors.
  for (const double temp : {0.0, -5.0, std::nan("")}) {
    DielectricPlan p(sel_all(7), q, grp::GroupBy::resid());
    p.temperature = temp;
    EXPECT_EQ(p.init(sys, Device::cpu()).error().to_string(), "mismatch: dielectric requires a positive temperature");
  }
  DielectricPlan bad(sel_all(7), {1.0}, grp::GroupBy::resid());
  // With temperature 0 and a wrong charge count, the charge error is the one reported, so that
  // check runs first.
  bad.temperature = 0.0;
  EXPECT_EQ(bad.init(sys, Device::cpu()).error().to_string(), "mismatch: charges length does not match atom count");
  // A single frame without box metadata fails the whole run.
  EXPECT_EQ(run_frames(whole, sys, frames, {boxes[0], CellBox::None(), boxes[0]}).error().to_string(),
            "mismatch: dielectric requires orthorhombic or triclinic box metadata");
  DielectricPlan fresh(sel_all(7), q, grp::GroupBy::resid());
  // finalize before init finds no groups.
  EXPECT_EQ(fresh.finalize().error().to_string(), "mismatch: groups not initialized");
  // A triclinic cell is accepted: volume |det|, whole by fractional images.
  const CellBox tri = CellBox::Triclinic({10, 0, 0, 0, 10, 0, 5, 0, 10});
  const auto tr = run_frames(whole, sys, wrapped, std::vector<CellBox>(3, tri));
  ASSERT_TRUE(tr.ok()) << tr.error().to_string();
  EXPECT_NEAR(tr->get_if<DielectricOutput>()->rot_sq[1], da.rot_sq[1], 1e-4);
}

TEST(Current, BothPartsAndStaticValue) {
  const Traj t = random_ions(4, 6, 21u);
  const std::vector<double> q{1, -1, 1, -1};
  // Grouping comes before the charges here, unlike in ConductivityPlan's constructor.
  CurrentPlan p(sel_all(4), grp::GroupBy::resid(), q, 300.0);
  const auto r = run_traj(p, t);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  const auto& c = *r->get_if<CurrentOutput>();
  ConductivityPlan cp(sel_all(4), q, grp::GroupBy::resid(), 300.0);
  const auto ref = ts_of(run_traj(cp, t));
  // The conductivity part must equal a standalone ConductivityPlan run exactly.
  EXPECT_EQ(c.conductivity, ref.data);
  EXPECT_EQ(c.conductivity_rows, ref.rows);
  ASSERT_TRUE(c.conductivity_static.has_value());
  // The static value is the series' last entry.
  EXPECT_EQ(*c.conductivity_static, c.conductivity.back());
  EXPECT_EQ(c.md_sq, std::vector<float>(6, 0.0f));  // monatomic ions: no D
  EXPECT_GT(c.mj_sq[0], 0.0f);
  // One frame: empty correlation, no static value.
  Traj one = t;
  one.frames.resize(1);
  const auto o = run_traj(p, one);
  ASSERT_TRUE(o.ok());
  EXPECT_FALSE(o->get_if<CurrentOutput>()->conductivity_static.has_value());
  // The single frame still produces one time entry.
  EXPECT_EQ(o->get_if<CurrentOutput>()->time.size(), 1u);
  // The conductivity checks come first.
  CurrentPlan cold(sel_all(4), grp::GroupBy::resid(), q, 0.0);
  // A temperature of 0 fails with the dielectric message, although the conductivity plan on its
  // own accepts it.
  EXPECT_EQ(run_traj(cold, t).error().to_string(), "mismatch: dielectric requires a positive temperature");
  Traj tri = t;
  // The sheared third row makes the cell triclinic; with unwrapped frames, the conductivity box
  // check rejects it.
  for (auto& b : tri.boxes) b = CellBox::Triclinic({4, 0, 0, 0, 4, 0, 1, 0, 4});
  EXPECT_EQ(run_traj(p, tri, false).error().to_string(), "mismatch: conductivity requires orthorhombic box");
}

}  // namespace
