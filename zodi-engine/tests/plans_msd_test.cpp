// Atom grouping, the shared lag settings, the mean-square displacement plan
// and the velocity autocorrelation plan on small hand-made systems, checked
// against direct all-origin sums.
#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zodi-core/src/system.hpp"
#include "zodi-engine/src/executor/executor.hpp"
#include "zodi-engine/src/plans/analysis/group/common.hpp"
#include "zodi-engine/src/plans/analysis/group/grouping.hpp"
#include "zodi-engine/src/plans/analysis/msd/fft.hpp"
#include "zodi-engine/src/plans/analysis/msd/msd.hpp"
#include "zodi-engine/src/plans/analysis/vacf/velocity_autocorr.hpp"

namespace {

using namespace zodi_engine::executor;
namespace grp = zodi_engine::plans::analysis::grouping;
namespace cm = zodi_engine::plans::analysis::common;
using zodi_engine::plans::analysis::msd::MsdPlan;
using zodi_engine::plans::analysis::velocity_autocorr::VelocityAutoCorrPlan;
using zodi_core::CellBox;
using zodi_core::Selection;
using zodi_core::System;
using Pos = std::array<float, 4>;
using cm::LagMode;

Selection sel_of(std::vector<uint32_t> idx) {
  return Selection{"test", std::make_shared<const std::vector<uint32_t>>(std::move(idx))};
}
// Selects every atom 0 .. n-1 in order.
Selection sel_all(std::size_t n) {
  std::vector<uint32_t> idx(n);
  for (std::size_t i = 0; i < n; ++i) idx[i] = static_cast<uint32_t>(i);
  return sel_of(std::move(idx));
}

// Atoms with (chain label, resid, mass); the chain labels are interned in
// the order given.
System make_system(const std::vector<std::tuple<const char*, int32_t, float>>& atoms_in) {
  // Positions are all zero; chain labels go through intern, not intern_upper, and their ids follow
  // first appearance, which sets the chain order the grouping tests expect.
  zodi_core::interner::StringInterner interner;
  zodi_core::system::AtomTable atoms;
  const uint32_t x = interner.intern_upper("X");
  std::vector<Pos> pos;
  for (const auto& [chain, resid, mass] : atoms_in) {
    atoms.push(x, x, resid, interner.intern(chain), x, mass);
    pos.push_back({0, 0, 0, 1});
  }
  return System::with_atoms(std::move(atoms), std::move(interner), pos);
}

// ---- grouping ------------------------------------------------------------------

TEST(Grouping, ParseKeys) {
  EXPECT_EQ(*grp::GroupBy::parse("atom"), grp::GroupBy::atom());
  EXPECT_EQ(*grp::GroupBy::parse("resid"), grp::GroupBy::resid());
  EXPECT_EQ(*grp::GroupBy::parse("chain"), grp::GroupBy::chain());
  EXPECT_EQ(*grp::GroupBy::parse("resid_chain"), grp::GroupBy::resid_chain());
  // chain_resid parses to the same key as resid_chain.
  EXPECT_EQ(*grp::GroupBy::parse("chain_resid"), grp::GroupBy::resid_chain());
  // Parsing is case-sensitive and does not trim; the empty string is refused too, and each error
  // quotes the input and the accepted keys.
  for (const char* bad : {"Resid", "ATOM", " atom", ""}) {
    auto r = grp::GroupBy::parse(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(),
              std::string("parse error: invalid group_by '") + bad + "' (use atom, resid, chain, resid_chain)");
  }
}

TEST(Grouping, BuildKeysOrderAndTypes) {
  // Chain "B" interned first; both chains number residues 1..3; resid -1
  // and 0 on a third chain.
  std::vector<std::tuple<const char*, int32_t, float>> atoms;
  // Atoms 0-5 are chain B residues 1-3, two atoms each; 6-11 the same on chain A; 12 is chain C
  // resid 0 and 13 chain C resid -1.
  for (const char* c : {"B", "A"})
    for (int r = 1; r <= 3; ++r)
      for (int k = 0; k < 2; ++k) atoms.emplace_back(c, r, 1.0f);
  atoms.emplace_back("C", 0, 1.0f);
  atoms.emplace_back("C", -1, 1.0f);
  const System sys = make_system(atoms);
  const Selection all = sel_all(atoms.size());

  auto by_resid = *grp::GroupSpec{all, std::nullopt, grp::GroupBy::resid()}.build(sys);
  // resid groups ignore the chain and sort ascending: -1 holds atom 13, 0 holds atom 12, and resid
  // 1 merges atoms 0 and 1 of chain B with 6 and 7 of chain A.
  ASSERT_EQ(by_resid.groups.size(), 5u);  // -1, 0, 1, 2, 3
  EXPECT_EQ(by_resid.groups[0], (std::vector<std::size_t>{13}));
  EXPECT_EQ(by_resid.groups[1], (std::vector<std::size_t>{12}));
  EXPECT_EQ(by_resid.groups[2], (std::vector<std::size_t>{0, 1, 6, 7}));
  // Without group types every group is type 0, so one type counts all 5 groups.
  EXPECT_EQ(by_resid.type_ids(), std::vector<std::size_t>(5, 0));
  EXPECT_EQ(by_resid.type_counts(), std::vector<std::size_t>{5});

  auto by_rc = *grp::GroupSpec{all, std::nullopt, grp::GroupBy::resid_chain()}.build(sys);
  // Keys sort by chain in interning order B, A, C, then by resid: B1-B3 at 0-2, A1-A3 at 3-5, and
  // C's resid -1 at 6 before its resid 0 at 7.
  ASSERT_EQ(by_rc.groups.size(), 8u);
  EXPECT_EQ(by_rc.groups[0], (std::vector<std::size_t>{0, 1}));  // chain B first (interned first)
  EXPECT_EQ(by_rc.groups[3], (std::vector<std::size_t>{6, 7}));
  EXPECT_EQ(by_rc.groups[6], (std::vector<std::size_t>{13}));  // chain C, resid -1

  auto by_chain = *grp::GroupSpec{all, std::nullopt, grp::GroupBy::chain()}.build(sys);
  ASSERT_EQ(by_chain.groups.size(), 3u);
  EXPECT_EQ(by_chain.groups[0].front(), 0u);

  // Types 2, 2, 0 for three single-atom groups: counts run up to the highest type, leaving type 1
  // at 0.
  auto typed = *grp::GroupSpec{sel_of({0, 1, 2}), std::vector<std::size_t>{2, 2, 0}, grp::GroupBy::atom()}.build(sys);
  EXPECT_EQ(typed.type_counts(), (std::vector<std::size_t>{1, 0, 2}));

  struct Bad {
    Selection sel;
    std::optional<std::vector<std::size_t>> types;
    const char* msg;
  };
  // An empty selection fails before grouping, and a types list must have one entry per group, 2
  // here.
  for (const Bad& b : {Bad{sel_of({}), std::nullopt, "mismatch: empty selection for grouping"},
                       Bad{sel_of({0, 1}), std::vector<std::size_t>{0},
                           "mismatch: group_types length does not match group count"}}) {
    auto r = grp::GroupSpec{b.sel, b.types, grp::GroupBy::atom()}.build(sys);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), b.msg);
  }
}

TEST(Grouping, CsrAndCentres) {
  // CSR form: offsets are running sums of group lengths (0, 2, 3), indices are the groups laid end
  // to end, and the third value is the longest group; no groups give the single offset 0.
  auto [off, idx, ml] = grp::groups_to_csr({{4, 5}, {9}});
  EXPECT_EQ(off, (std::vector<uint32_t>{0, 2, 3}));
  EXPECT_EQ(idx, (std::vector<uint32_t>{4, 5, 9}));
  EXPECT_EQ(ml, 2u);
  auto [off0, idx0, ml0] = grp::groups_to_csr({});
  EXPECT_EQ(off0, std::vector<uint32_t>{0});
  EXPECT_TRUE(idx0.empty());
  EXPECT_EQ(ml0, 0u);

  // Two frames of 3 atoms read with a stride of 3; masses are per atom within the frame, and the
  // last argument scales every centre.
  const std::vector<Pos> coords{{0, 0, 0, 1}, {2, 4, 6, 1}, {9, 9, 9, 1}, {1, 1, 1, 1}, {3, 5, 7, 1}, {9, 9, 9, 1}};
  const std::vector<double> masses{1.0, 3.0, 0.0};
  auto c = *grp::compute_group_com(coords, 3, {{0, 1}, {2}}, masses, 2.0);
  // Results go frame by frame, group by group: c[0] is frame 0 group {0, 1}, c[1] frame 0 group
  // {2}, c[2] frame 1 group {0, 1}.
  ASSERT_EQ(c.size(), 4u);
  EXPECT_DOUBLE_EQ(c[0][0], 3.0);  // (0 + 3 * 2) / 4 * 2
  EXPECT_DOUBLE_EQ(c[0][2], 9.0);
  EXPECT_EQ(c[1], (std::array<double, 3>{0, 0, 0}));  // massless group
  EXPECT_DOUBLE_EQ(c[2][1], 2.0 * (1.0 + 15.0) / 4.0);
  // Atom index 3 is past 3 atoms per frame, and 0 atoms per frame is refused outright.
  EXPECT_FALSE(grp::compute_group_com(coords, 3, {{3}}, masses, 1.0).ok());
  EXPECT_FALSE(grp::compute_group_com(coords, 0, {{0}}, masses, 1.0).ok());
}

TEST(LagSettings, SizingDecimationAndClock) {
  // The lag limit never falls below 1, even for a tiny budget or a divisor that overflows.
  EXPECT_EQ(cm::ring_max_lag(100000, 1000000, 1000, 3), 83u);
  EXPECT_EQ(cm::ring_max_lag(100000, 10, 1000, 3), 1u);
  EXPECT_EQ(cm::ring_max_lag(5, UINT64_MAX, SIZE_MAX, 3), 1u);  // overflowing divisor
  // Auto picks Fft or MultiTau from the frame count against the budget, and MultiTau when the
  // count is unknown; an explicit Ring comes back unchanged whatever the sizes.
  EXPECT_EQ(cm::resolve_budget_rule(LagMode::Auto, 10000, 4000, 536870912), LagMode::Fft);
  EXPECT_EQ(cm::resolve_budget_rule(LagMode::Auto, 20000, 4000, 536870912), LagMode::MultiTau);
  EXPECT_EQ(cm::resolve_budget_rule(LagMode::Auto, std::nullopt, 4000, 536870912), LagMode::MultiTau);
  EXPECT_EQ(cm::resolve_budget_rule(LagMode::Auto, SIZE_MAX, SIZE_MAX, UINT64_MAX), LagMode::Fft);
  EXPECT_EQ(cm::resolve_budget_rule(LagMode::Ring, 1, 1, 0), LagMode::Ring);
  // m below 2 becomes 2, and zero levels become 1.
  for (std::size_t m : {0, 1, 2}) EXPECT_EQ(cm::clamp_multi_tau_m(m), 2u);
  EXPECT_EQ(cm::clamp_multi_tau_m(3), 3u);
  EXPECT_EQ(cm::clamp_multi_tau_levels(0), 1u);

  // Frame numbers count from 1: every frame up to 10 is used, after that only every 5th, so 15,
  // 20, 25.
  const cm::FrameDecimation fd{10, 5};
  std::vector<uint64_t> used;
  for (uint64_t n = 1; n <= 26; ++n)
    if (fd.uses(n)) used.push_back(n);
  EXPECT_EQ(used, (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 15, 20, 25}));

  // Lags up to 100 all count, up to 1000 only multiples of 10, beyond that multiples of 100: 110
  // and 1100 pass, 105 and 1010 do not.
  const std::optional<cm::DtDecimation> dd = cm::DtDecimation{100, 10, 1000, 100};
  for (uint64_t k : {1, 100, 110, 1000, 1100, 2000}) EXPECT_TRUE(cm::lag_used(dd, k)) << k;
  for (uint64_t k : {101, 105, 1010, 1050}) EXPECT_FALSE(cm::lag_used(dd, k)) << k;
  // Zero strides do not divide by zero: lag 2 within the bound counts and 3 beyond it does not.
  const std::optional<cm::DtDecimation> zero = cm::DtDecimation{2, 0, 2, 0};
  EXPECT_TRUE(cm::lag_used(zero, 2));
  EXPECT_FALSE(cm::lag_used(zero, 3));

  cm::FrameClock clock;
  // Spacing 2 within tolerance 1e-5 stays uniform; the step of 3 to time 7 clears the flag, but dt
  // keeps the first spacing, 2.
  for (double t : {0.0, 2.0, 4.0}) clock.record(t, 1e-5);
  EXPECT_TRUE(clock.uniform);
  clock.record(7.0, 1e-5);
  EXPECT_FALSE(clock.uniform);
  EXPECT_DOUBLE_EQ(*clock.dt, 2.0);
}

// ---- mean-square displacement ---------------------------------------------------

struct Traj {
  System system;
  std::vector<std::vector<Pos>> frames;
  std::vector<std::optional<float>> times;
  std::vector<CellBox> boxes;
};

// n_res residues of two atoms (masses 1 and 3) random-walking in 3-D.
Traj random_walk(std::size_t n_res, std::size_t n_frames, uint32_t seed) {
  // Each residue has atoms of mass 1 and 3; start points lie within 2.5 of the origin on each
  // axis, every frame adds a step within 0.5 per axis, and times advance by 0.5.
  std::vector<std::tuple<const char*, int32_t, float>> atoms;
  for (std::size_t r = 0; r < n_res; ++r) {
    atoms.emplace_back("A", static_cast<int32_t>(r + 1), 1.0f);
    atoms.emplace_back("A", static_cast<int32_t>(r + 1), 3.0f);
  }
  Traj t{make_system(atoms), {}, {}, {}};
  uint32_t s = seed;
  auto next = [&] {
    s = s * 1664525u + 1013904223u;
    return static_cast<float>(s >> 8) / static_cast<float>(1u << 24) - 0.5f;
  };
  std::vector<Pos> cur(atoms.size(), Pos{0, 0, 0, 1});
  for (std::size_t i = 0; i < cur.size(); ++i) cur[i] = {5 * next(), 5 * next(), 5 * next(), 1};
  for (std::size_t f = 0; f < n_frames; ++f) {
    for (auto& p : cur)
      for (int k = 0; k < 3; ++k) p[k] += next();
    t.frames.push_back(cur);
    t.times.push_back(static_cast<float>(f) * 0.5f);
    t.boxes.push_back(CellBox::None());
  }
  return t;
}

ZResult<PlanOutput> run_traj(Plan& plan, const Traj& t, std::size_t chunk = 4) {
  std::vector<SelectedFrame> sf;
  for (std::size_t f = 0; f < t.frames.size(); ++f) sf.push_back(SelectedFrame{t.frames[f], t.times[f], t.boxes[f]});
  SelectedFramesReader reader(std::move(sf), t.system.n_atoms());
  Executor ex(t.system.clone());
  ex.with_chunk_frames(chunk);
  return ex.run_plan(plan, reader);
}

// Residue centres (masses 1 and 3) per frame.
std::vector<std::vector<std::array<double, 3>>> centres(const Traj& t) {
  // Centres use the fixed masses 1 and 3 from random_walk, matching the resid groups the plan
  // forms from those atoms.
  std::vector<std::vector<std::array<double, 3>>> out;
  for (const auto& fr : t.frames) {
    std::vector<std::array<double, 3>> c;
    for (std::size_t r = 0; r < fr.size() / 2; ++r) {
      std::array<double, 3> v{};
      for (int k = 0; k < 3; ++k) v[k] = (fr[2 * r][k] + 3.0 * fr[2 * r + 1][k]) / 4.0;
      c.push_back(v);
    }
    out.push_back(c);
  }
  return out;
}

// Direct all-origin MSD per lag for component k (3 = sum), weighted per type.
double direct_msd(const std::vector<std::vector<std::array<double, 3>>>& c, std::size_t lag, int comp,
                  const std::vector<std::size_t>& groups_of_type) {
  // Sums squared displacements over every origin i with i + lag in range and every group of the
  // type, then divides by origins x groups; comp 3 adds all three axes.
  double s = 0.0;
  const std::size_t n = c.size();
  for (std::size_t i = 0; i + lag < n; ++i)
    for (const std::size_t g : groups_of_type) {
      double d2 = 0.0;
      for (int k = 0; k < 3; ++k) {
        const double d = c[i + lag][g][k] - c[i][g][k];
        if (comp == 3 || comp == k) d2 += d * d;
      }
      s += d2;
    }
  return s / static_cast<double>((n - lag) * groups_of_type.size());
}

PlanOutput::TimeSeries ts_of(const ZResult<PlanOutput>& r) {
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
  if (!r.ok()) return {};
  const auto* ts = r->get_if<PlanOutput::TimeSeries>();
  EXPECT_NE(ts, nullptr);
  return ts ? *ts : PlanOutput::TimeSeries{};
}

TEST(Msd, ModesAgreeWithDirectSumsPerType) {
  const Traj t = random_walk(4, 13, 7u);
  const auto c = centres(t);
  // Types [1, 0, 0, 0]: type 0 has 3 groups, type 1 one group.
  const std::vector<std::vector<std::size_t>> of_type{{1, 2, 3}, {0}, {0, 1, 2, 3}};
  for (LagMode mode : {LagMode::Ring, LagMode::Fft, LagMode::MultiTau}) {
    MsdPlan p = MsdPlan(sel_all(8), grp::GroupBy::resid()).with_group_types({1, 0, 0, 0}).with_multi_tau_m(4);
    p.lag_mode = mode;
    p.max_lag = 20;
    const auto out = run_traj(p, t);
    const auto& ts = ts_of(out);
    // Rows hold 4 components x 3 columns: column 0 is type 0 (groups 1-3), column 1 type 1 (group
    // 0), column 2 all groups together.
    ASSERT_EQ(ts.cols, 12u) << static_cast<int>(mode);
    const std::size_t check = mode == LagMode::MultiTau ? 3 : 12;  // multi-tau level 0 is exact
    ASSERT_GE(ts.rows, check);
    for (std::size_t r = 0; r < check; ++r) {
      const std::size_t lag = r + 1;
      // Lag times are lag x 0.5, the walk's time spacing.
      EXPECT_FLOAT_EQ(ts.time[r], 0.5f * static_cast<float>(lag));
      for (int comp = 0; comp < 4; ++comp)
        for (std::size_t col = 0; col < 3; ++col) {
          const double want = direct_msd(c, lag, comp, of_type[col]);
          // The tolerance is relative once values exceed 1 and absolute below that.
          EXPECT_NEAR(ts.data[r * 12 + comp * 3 + col], want, 2e-4 * std::max(1.0, want))
              << "mode " << static_cast<int>(mode) << " lag " << lag << " comp " << comp << " col " << col;
        }
    }
    if (mode == LagMode::Ring) {
      EXPECT_EQ(ts.rows, 12u);  // lags beyond frames - 1 (max_lag 20) had no pair: no row
      EXPECT_FLOAT_EQ(ts.time[11], 6.0f);
    }
    if (mode == LagMode::MultiTau) {
      // m = 4: lags 1, 2, 3, then 4, 6, then 8, 12 ...
      const std::vector<uint64_t> head{1, 2, 3, 4, 6, 8, 12};
      ASSERT_GE(p.lags().size(), head.size());
      EXPECT_TRUE(std::equal(head.begin(), head.end(), p.lags().begin()));
      // 12 samples with m = 4: levels 0..3 exist, but level 2 (3 samples)
      // reaches lag 8 only and level 3 (one sample) none; only lags with
      // pairs have rows.
      EXPECT_EQ(p.lags().size(), 3u + 2u + 2u + 2u);
      EXPECT_EQ(ts.rows, 3u + 2u + 1u);
      // Row 5 is the sixth lag with data, 8, reported at 8 x 0.5 = 4.
      EXPECT_FLOAT_EQ(ts.time[5], 4.0f);
    }
  }
}

TEST(Msd, AxisComponentAndAtomGroupingReadsSelectedAtoms) {
  const Traj t = random_walk(3, 9, 11u);
  MsdPlan a(sel_of({1, 3, 5}), grp::GroupBy::atom());
  a.axis = std::array<double, 3>{0, 0, 1};
  a.lag_mode = LagMode::Ring;
  a.max_lag = 8;
  const auto out = run_traj(a, t, 3);
  // Atom grouping reports a preferred selection, while the resid grouping below does not and reads
  // full chunks.
  ASSERT_TRUE(a.preferred_selection().has_value());
  const auto& ts = ts_of(out);
  ASSERT_EQ(ts.cols, 10u);  // (1 + 1) x 5
  for (std::size_t r = 0; r < ts.rows; ++r) EXPECT_FLOAT_EQ(ts.data[r * 10 + 6], ts.data[r * 10 + 4]);
  // The same atoms through full chunks (resid_chain keys, one atom each).
  MsdPlan b(sel_of({1, 3, 5}), grp::GroupBy::resid());
  b.axis = a.axis;
  b.lag_mode = LagMode::Ring;
  b.max_lag = 8;
  const auto out_b = run_traj(b, t, 3);
  EXPECT_FALSE(b.preferred_selection().has_value());
  const auto& tb = ts_of(out_b);
  ASSERT_EQ(tb.data.size(), ts.data.size());
  for (std::size_t j = 0; j < ts.data.size(); ++j) EXPECT_NEAR(tb.data[j], ts.data[j], 1e-4f);
}

TEST(Msd, UnwrapsAcrossCellFaces) {
  // One atom in a 10 A box: 9 -> 1 is +2 A, then +5 (half the cell) is -5.
  Traj t{make_system({{"A", 1, 1.0f}}), {}, {}, {}};
  const float xs[] = {9.0f, 1.0f, 6.0f};
  for (int f = 0; f < 3; ++f) {
    t.frames.push_back({Pos{xs[f], 0, 0, 1}});
    t.times.push_back(std::nullopt);
    t.boxes.push_back(CellBox::Orthorhombic(10, 10, 10));
  }
  MsdPlan p(sel_all(1), grp::GroupBy::resid());
  p.lag_mode = LagMode::Ring;
  p.max_lag = 2;
  const auto& ts = ts_of(run_traj(p, t));
  ASSERT_EQ(ts.rows, 2u);
  // Unwrapped 9, 11, 6: lag 1 mean of 4 and 25; lag 2 is 9.
  EXPECT_FLOAT_EQ(ts.data[0], 14.5f);
  EXPECT_FLOAT_EQ(ts.data[8], 9.0f);
  EXPECT_FLOAT_EQ(ts.time[0], 1.0f);  // no times: frame positions

  // A triclinic cell unwraps too, at the minimum image of its own vectors.
  for (auto& b : t.boxes) b = CellBox::Triclinic({10, 0, 0, 3, 10, 0, 0, 2, 10});
  const auto& tt = ts_of(run_traj(p, t));
  EXPECT_FLOAT_EQ(tt.data[0], 14.5f);
}

TEST(Msd, TimesEmptyRunsAndErrors) {
  Traj t = random_walk(2, 4, 3u);
  MsdPlan p(sel_all(4), grp::GroupBy::resid());
  p.lag_mode = LagMode::Ring;
  // Non-uniform spacing fails in finalize.
  t.times = {0.0f, 1.0f, 2.0f, 4.0f};
  // Steps of 1, 1 and 2 are not uniform; the run fails at finalize and the message starts with
  // this prefix.
  auto r = run_traj(p, t);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string().rfind("mismatch: msd requires uniform frame spacing for lag-time output: ", 0), 0u)
      << r.error().to_string();
  // Equal times: dt 1.0, no error.
  t.times = {3.0f, 3.0f, 3.0f, 3.0f};
  // Identical times give no spacing, so dt falls back to 1 and lag 2 reads 2.
  EXPECT_FLOAT_EQ(ts_of(run_traj(p, t)).time[1], 2.0f);
  // No times with frame decimation (0, 2): dt 2.
  t.times.assign(4, std::nullopt);
  p.frame_decimation = std::array<std::size_t, 2>{0, 2};
  // With no times frames count 1 apart; frame decimation (0, 2) keeps every second frame, so the
  // first lag is 2.
  EXPECT_FLOAT_EQ(ts_of(run_traj(p, t)).time[0], 2.0f);
  // One used frame: empty output.
  p.frame_decimation = std::array<std::size_t, 2>{1, 100};
  const auto& e = ts_of(run_traj(p, t));
  // One used frame has no lag, so the output has neither rows nor columns.
  EXPECT_EQ(e.rows, 0u);
  EXPECT_EQ(e.cols, 0u);
  // Wrong chunk width and grouping errors.
  p.frame_decimation.reset();
  ASSERT_TRUE(p.init(t.system, Device::cpu()).ok());
  zodi_core::FrameChunk chunk;
  // A 3-atom chunk against the 4-atom system: resid grouping needs every atom.
  chunk.n_atoms = 3;
  chunk.n_frames = 1;
  chunk.coords.assign(3, Pos{0, 0, 0, 1});
  auto bad = p.process_chunk(chunk, t.system, Device::cpu());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().to_string(), "mismatch: msd plan expected full-atom chunk for non-atom grouping");
  // The second of the four values is a stride and 0 is refused at init; frame_decimation's second
  // value is checked the same way.
  p.dt_decimation = std::array<std::size_t, 4>{1, 0, 5, 1};
  EXPECT_EQ(p.init(t.system, Device::cpu()).error().to_string(),
            "parse error: msd dt_decimation strides must be >= 1");
  p.dt_decimation.reset();
  p.frame_decimation = std::array<std::size_t, 2>{3, 0};
  EXPECT_EQ(p.init(t.system, Device::cpu()).error().to_string(),
            "parse error: msd frame_decimation stride must be >= 1");
  // Correlator sizes that cannot be addressed are refused, not allocated.
  p.frame_decimation.reset();
  // Sizes are checked for overflow before allocation, and the error names addressable memory
  // rather than the budget.
  p.max_lag = SIZE_MAX;
  p.memory_budget_bytes = UINT64_MAX;
  EXPECT_EQ(p.init(t.system, Device::cpu()).error().to_string(),
            "unsupported: msd correlator size exceeds addressable memory");
  // A multi-tau block length whose one level outgrows the memory budget is
  // an option refused before anything is allocated.
  VelocityAutoCorrPlan v = VelocityAutoCorrPlan(sel_all(4), false, false).with_multi_tau_m(SIZE_MAX / 2);
  // v keeps its default budget, which the message quotes; half of SIZE_MAX as block length fails
  // at init.
  EXPECT_EQ(v.init(t.system, Device::cpu()).error().to_string(),
            "parse error: velocity autocorr multi_tau_m 9223372036854775807 needs more than 536870912 bytes per "
            "correlator level (memory_budget_bytes)");
  MsdPlan q(sel_of({}), grp::GroupBy::resid());
  // process_chunk before init reports missing grouping state; init then fails on the empty
  // selection itself.
  EXPECT_EQ(q.process_chunk(chunk, t.system, Device::cpu()).error().to_string(),
            "mismatch: msd grouping state not initialized");
  EXPECT_EQ(q.init(t.system, Device::cpu()).error().to_string(), "mismatch: empty selection for grouping");
}

TEST(Msd, LagDecimationAndProfileLine) {
  const Traj t = random_walk(2, 12, 5u);
  MsdPlan p(sel_all(4), grp::GroupBy::resid());
  // Lags 1-3 all count, then only even lags up to 100; 12 frames reach lag 11, leaving 1, 2, 3, 4,
  // 6, 8, 10, at times 0.5 apart.
  p.dt_decimation = std::array<std::size_t, 4>{3, 2, 100, 1};
  p.lag_mode = LagMode::Fft;
  const auto& f = ts_of(run_traj(p, t));
  std::vector<float> times(f.time.begin(), f.time.end());
  EXPECT_EQ(times, (std::vector<float>{0.5f, 1.0f, 1.5f, 2.0f, 3.0f, 4.0f, 5.0f}));
  p.lag_mode = LagMode::Ring;
  p.max_lag = 11;
  const auto& r = ts_of(run_traj(p, t));
  // The skipped lags carry origins but no sums: no rows, as in fft mode.
  EXPECT_EQ(std::vector<float>(r.time.begin(), r.time.end()), times);

  // The profile line goes to stderr when the variable is empty or 1 and not when it is 0; 12
  // frames in chunks of 4 make 3 chunks. setenv and unsetenv are POSIX calls, and the variable is
  // cleared afterwards so later tests run without it.
  for (const char* v : {"", "1", "0"}) {
    ::setenv("VORN_MD_TRANSPORT_PROFILE", v, 1);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(run_traj(p, t).ok());
    const std::string err = testing::internal::GetCapturedStderr();
    if (std::string(v) == "0") {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_EQ(err.rfind("[transport-profile] plan=msd chunks=3 frames=12 read_ms=", 0), 0u) << err;
      EXPECT_NE(err.find(" finalize_ms="), std::string::npos);
    }
  }
  ::unsetenv("VORN_MD_TRANSPORT_PROFILE");
}

TEST(Msd, FftKernelMatchesDirect) {
  std::vector<float> x{0.5f, 1.5f, -2.0f, 3.25f, 0.0f, 1.0f, 4.0f};
  // Returns one value per lag 1 .. n-1, each the mean over its n - lag origins, compared with the
  // direct double sum; a single sample yields an empty result.
  auto r = *zodi_engine::plans::analysis::msd::fft::msd_from_series(x);
  ASSERT_EQ(r.size(), 6u);
  for (std::size_t k = 1; k < x.size(); ++k) {
    double s = 0.0;
    for (std::size_t i = 0; i + k < x.size(); ++i) s += (x[i + k] - x[i]) * (x[i + k] - x[i]);
    EXPECT_NEAR(r[k - 1], s / static_cast<double>(x.size() - k), 1e-4);
  }
  EXPECT_TRUE(zodi_engine::plans::analysis::msd::fft::msd_from_series(std::vector<float>{1.0f})->empty());
}

// ---- velocity autocorrelation -------------------------------------------------------

TEST(Vacf, ModesAgreeWithDirectSums) {
  Traj t = random_walk(3, 10, 9u);
  // Times with spacing 0.5; velocities are displacements / 0.5.
  const Selection sel = sel_of({0, 3, 4});
  // Velocities are differences of consecutive frames over the 0.5 spacing, so 10 frames give 9
  // samples of 3 coordinates for each of 3 atoms.
  std::vector<std::vector<float>> v;  // per sample, 3n values
  for (std::size_t f = 1; f < t.frames.size(); ++f) {
    std::vector<float> s;
    for (uint32_t i : sel.span())
      for (int k = 0; k < 3; ++k) s.push_back((t.frames[f][i][k] - t.frames[f - 1][i][k]) / 0.5f);
    v.push_back(s);
  }
  // Averages v(i) . v(i + lag) over origins and the 3 atoms, each dot product taken over one
  // atom's three axes.
  auto direct = [&](std::size_t lag) {
    double s = 0.0;
    for (std::size_t i = 0; i + lag < v.size(); ++i)
      for (std::size_t j = 0; j < v[i].size(); ++j) s += static_cast<double>(v[i][j]) * v[i + lag][j];
    return s / static_cast<double>((v.size() - lag) * 3);
  };
  for (LagMode mode : {LagMode::Ring, LagMode::MultiTau}) {
    VelocityAutoCorrPlan p = VelocityAutoCorrPlan(sel, false, true).with_multi_tau_m(4);
    p.lag_mode = mode;
    p.max_lag = 12;
    const auto& ts = ts_of(run_traj(p, t, 3));
    ASSERT_EQ(ts.cols, 1u);
    // The lag-0 row comes first and is the mean squared speed; in this output lag k is reported at
    // time k although frames are 0.5 apart.
    EXPECT_EQ(ts.time[0], 0.0f);
    EXPECT_NEAR(ts.data[0], direct(0), 1e-4 * direct(0));
    // Ring compares all 8 reachable lags; multi-tau compares only the 3 at level 0 with m = 4.
    const std::size_t check = mode == LagMode::Ring ? 8 : 3;
    for (std::size_t k = 1; k <= check; ++k) {
      EXPECT_EQ(ts.time[k], static_cast<float>(k));
      EXPECT_NEAR(ts.data[k], direct(k), 1e-4 * direct(0)) << k;
    }
    if (mode == LagMode::Ring) {
      EXPECT_EQ(ts.rows, 9u);  // lag 0 and the lags 1 .. 8 the run reached (max_lag 12)
      EXPECT_EQ(ts.time.back(), 8.0f);
    }
  }
  // A ring shorter than the run: the samples stored when it fills are
  // summed by transforms, each later one pairs directly.
  VelocityAutoCorrPlan short_ring(sel, false, false);
  // Without the lag-0 row, data[k - 1] holds lag k, and the rows stop at max_lag 3.
  short_ring.lag_mode = LagMode::Ring;
  short_ring.max_lag = 3;
  const auto& sr = ts_of(run_traj(short_ring, t, 2));
  ASSERT_EQ(sr.rows, 3u);
  for (std::size_t k = 1; k <= 3; ++k) EXPECT_NEAR(sr.data[k - 1], direct(k), 1e-4 * direct(0)) << k;
  // The same walk wrapped into a 4 A cell (each step is under 1 A):
  // displacements at their minimum image give the same velocities.
  Traj wrapped = t;
  // Each step is within 0.5 per axis, below half of the 4 A cell, so wrapping positions into [0,
  // 4) leaves minimum-image displacements equal to the true ones.
  for (auto& fr : wrapped.frames)
    for (auto& p : fr)
      for (int k = 0; k < 3; ++k) p[k] -= 4.0f * std::floor(p[k] / 4.0f);
  for (auto& b : wrapped.boxes) b = CellBox::Orthorhombic(4, 4, 4);
  // An orthorhombic cell and a diagonal triclinic one with the same edges must give the same
  // values.
  for (const CellBox box : {CellBox::Orthorhombic(4, 4, 4), CellBox::Triclinic({4, 0, 0, 0, 4, 0, 0, 0, 4})}) {
    for (auto& b : wrapped.boxes) b = box;
    VelocityAutoCorrPlan w(sel, false, true);
    w.lag_mode = LagMode::Ring;
    const auto& tw = ts_of(run_traj(w, wrapped));
    ASSERT_EQ(tw.rows, 9u);
    for (std::size_t k = 0; k < 9; ++k) EXPECT_NEAR(tw.data[k], direct(k), 1e-4 * direct(0)) << k;
  }
  // normalize with include_zero: first row (0, 1).
  VelocityAutoCorrPlan n(sel, true, true);
  const auto& tn = ts_of(run_traj(n, t));
  // With normalising on, the lag-0 entry is exactly 1; left at its default lag mode, the plan ran
  // as multi-tau.
  EXPECT_FLOAT_EQ(tn.data[0], 1.0f);
  EXPECT_EQ(n.effective_lag_mode(), LagMode::MultiTau);
}

TEST(Vacf, EdgeRuns) {
  Traj t = random_walk(2, 1, 1u);
  VelocityAutoCorrPlan p(sel_all(4), true, true);
  p.lag_mode = LagMode::Ring;
  p.max_lag = 3;
  // One frame, no velocity: only the lag-0 row (0), no lag was measured.
  const auto& one = ts_of(run_traj(p, t));
  EXPECT_EQ(one.rows, 1u);
  for (float x : one.data) EXPECT_EQ(x, 0.0f);
  // fft without a device is refused before any frame is read.
  p.lag_mode = LagMode::Fft;
  // The refusal comes alike for 1 and 3 frames, so the frame count plays no part in it.
  for (std::size_t frames : {1u, 3u}) {
    auto r = run_traj(p, random_walk(2, frames, 1u));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "unsupported: velocity autocorr fft requires cuda");
  }
  t = random_walk(2, 3, 1u);
  // All atoms at rest: A(0) = 0, norm stays 1, all values 0; no times and
  // repeated times fall back to the time scale.
  for (auto& fr : t.frames) fr = t.frames[0];
  // The times repeat and then decrease, yet the run still succeeds.
  t.times = {1.0f, 1.0f, 0.5f};
  p.lag_mode = LagMode::MultiTau;
  const auto& rest = ts_of(run_traj(p, t));
  for (float x : rest.data) EXPECT_EQ(x, 0.0f);
  VelocityAutoCorrPlan empty(sel_of({}), false, false);
  const auto& e = ts_of(run_traj(empty, t));
  EXPECT_EQ(e.rows, 0u);
  // An empty selection gives no rows but still one column.
  EXPECT_EQ(e.cols, 1u);
}

}  // namespace
