// Polymer chains (grouping, ordering, bonds, angles, length checks, bin
// centres) and the polymer plans on small hand-made chains, driven by the
// executor on the CPU.
#include <cmath>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "zodi-core/src/system.hpp"
#include "zodi-engine/src/executor/executor.hpp"
#include "zodi-engine/src/plans/polymer/common.hpp"
#include "zodi-engine/src/plans/polymer/histogram.hpp"
#include "zodi-engine/src/plans/polymer/persistence.hpp"
#include "zodi-engine/src/plans/polymer/size.hpp"
#include "zodi-engine/tests/plain_atoms.hpp"

namespace {

using namespace zodi_engine::executor;
namespace poly = zodi_engine::plans::polymer;
using poly::common::PolymerChains;
using zodi_core::CellBox;
using zodi_core::Selection;
using zodi_core::System;
using Pos = std::array<float, 4>;

struct Atom {
  std::string chain;
  int32_t resid;
};

System make_system(const std::vector<Atom>& atoms) {
  zodi_core::interner::StringInterner interner;
  zodi_core::system::AtomTable table;
  const uint32_t x = interner.intern_upper("C");
  for (const auto& a : atoms) table.push(x, x, a.resid, interner.intern(a.chain), x, 12.0f);
  return System::with_atoms(std::move(table), std::move(interner), std::nullopt);
}

using plain_atoms::sel;

Selection all(std::size_t n) {
  std::vector<uint32_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<uint32_t>(i);
  return sel(std::move(v));
}

template <class R>
std::string error_of(const R& r) {
  return r.ok() ? "" : r.error().to_string();
}

TEST(PolymerChains, GroupsOrdersAndDerivesBondsAndAngles) {
  // "B" is interned before "A": chain B comes first. Chain A's residues are
  // out of order, with two atoms in residue 3 and a negative residue.
  const System s = make_system({{"B", 1}, {"A", 5}, {"B", 2}, {"A", 3}, {"A", -1}, {"A", 3}, {"B", 3}});
  auto c = PolymerChains::from_selection(s, all(7));
  ASSERT_TRUE(c.ok());
  const std::vector<std::vector<std::size_t>> want{{0, 2, 6}, {4, 3, 5, 1}};
  EXPECT_EQ(c->chains, want);
  EXPECT_EQ(c->chain_offsets, (std::vector<uint32_t>{0, 3, 7}));
  EXPECT_EQ(c->chain_indices, (std::vector<uint32_t>{0, 2, 6, 4, 3, 5, 1}));
  EXPECT_EQ(c->bond_pairs, (std::vector<uint32_t>{0, 2, 2, 6, 4, 3, 3, 5, 5, 1}));
  EXPECT_EQ(c->angle_triplets, (std::vector<uint32_t>{0, 2, 6, 4, 3, 5, 3, 5, 1}));
  EXPECT_EQ(error_of(PolymerChains::ensure_equal_length(c->chains)),
            "mismatch: all polymer chains must have same length");

  // One atom per chain: no bonds, no angles, too short.
  auto one = PolymerChains::from_selection(s, sel({0, 1}));
  ASSERT_TRUE(one.ok());
  EXPECT_TRUE(one->bond_pairs.empty() && one->angle_triplets.empty());
  EXPECT_EQ(error_of(PolymerChains::ensure_equal_length(one->chains)),
            "mismatch: polymer chain must have at least 2 atoms");
  // A later one-atom chain reports the minimum first.
  EXPECT_EQ(error_of(PolymerChains::ensure_equal_length({{0, 1, 2, 3, 4}, {5}})),
            "mismatch: polymer chain must have at least 2 atoms");
  EXPECT_EQ(*PolymerChains::ensure_equal_length({{0, 1}, {2, 3}}), 2u);
  EXPECT_EQ(*PolymerChains::ensure_equal_length({}), 0u);

  EXPECT_EQ(error_of(PolymerChains::from_selection(s, sel({}))),
            "mismatch: empty selection for polymer analysis");
  EXPECT_FALSE(PolymerChains::from_selection(s, sel({3, 7})).ok());  // beyond the atom table
}

TEST(PolymerChains, HistogramCenters) {
  EXPECT_EQ(poly::common::histogram_centers(4, 180.0f), (std::vector<float>{22.5f, 67.5f, 112.5f, 157.5f}));
  EXPECT_EQ(poly::common::histogram_centers(1, 3.0f), (std::vector<float>{1.5f}));
}

// Frames of atom positions, run through the executor on the CPU.
struct Traj {
  System system;
  std::vector<std::vector<Pos>> frames;

  ZResult<PlanOutput> go(Plan& plan, std::size_t chunk = 2) const {
    std::vector<SelectedFrame> sf;
    for (const auto& f : frames) sf.push_back(SelectedFrame{f, 0.0f, CellBox::None()});
    SelectedFramesReader reader(std::move(sf), system.n_atoms());
    Executor ex(system.clone());
    ex.with_chunk_frames(chunk);
    return ex.run_plan(plan, reader);
  }
};

// Chain "A" of 10 atoms and "B" of 7 (its atoms listed in reverse residue
// order), zig-zagging with 1.5 A bonds; 5 frames that stretch along x.
Traj two_chains() {
  std::vector<Atom> atoms;
  for (int i = 0; i < 10; ++i) atoms.push_back({"A", i + 1});
  for (int i = 6; i >= 0; --i) atoms.push_back({"B", i + 1});
  Traj r{make_system(atoms), {}};
  for (int f = 0; f < 5; ++f) {
    std::vector<Pos> fr;
    const float step = 1.0f + 0.1f * static_cast<float>(f);
    for (int i = 0; i < 10; ++i) fr.push_back({step * static_cast<float>(i), (i % 2) * 1.0f, 0.0f, 1.0f});
    for (int i = 6; i >= 0; --i) fr.push_back({step * static_cast<float>(i), 10.0f, (i % 2) * 2.0f, 1.0f});
    r.frames.push_back(fr);
  }
  return r;
}

float dist(const Pos& a, const Pos& b) {
  const float dx = b[0] - a[0], dy = b[1] - a[1], dz = b[2] - a[2];
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

TEST(PolymerPlans, ChainSizes) {
  const Traj r = two_chains();
  poly::end_to_end::EndToEndPlan e2e(all(17));
  EXPECT_EQ(e2e.preferred_n_atoms_hint(r.system), std::optional<std::size_t>(4));
  poly::contour::ContourLengthPlan contour(all(17));
  poly::chain_rg::ChainRgPlan rg(all(17));
  for (int pass = 0; pass < 2; ++pass) {  // a second run gives the same matrix
    auto a = r.go(e2e, 2), b = r.go(contour, 3), c = r.go(rg, 4);
    ASSERT_TRUE(a.ok() && b.ok() && c.ok());
    const auto* ma = a->get_if<PlanOutput::Matrix>();
    const auto* mb = b->get_if<PlanOutput::Matrix>();
    const auto* mc = c->get_if<PlanOutput::Matrix>();
    ASSERT_TRUE(ma && mb && mc);
    EXPECT_EQ(ma->rows, 5u);
    EXPECT_EQ(ma->cols, 2u);
    EXPECT_EQ(mb->rows, 5u);
    EXPECT_EQ(mc->cols, 2u);
    for (std::size_t f = 0; f < 5; ++f) {
      const auto& fr = r.frames[f];
      // chain A: atoms 0..9; chain B: atoms 16 (residue 1) .. 10 (residue 7)
      EXPECT_FLOAT_EQ(ma->data[2 * f], dist(fr[0], fr[9]));
      EXPECT_FLOAT_EQ(ma->data[2 * f + 1], dist(fr[16], fr[10]));
      double ca = 0, cb = 0;
      for (int i = 0; i < 9; ++i) ca += dist(fr[i], fr[i + 1]);
      for (int i = 16; i > 10; --i) cb += dist(fr[i], fr[i - 1]);
      EXPECT_FLOAT_EQ(mb->data[2 * f], static_cast<float>(ca));
      EXPECT_FLOAT_EQ(mb->data[2 * f + 1], static_cast<float>(cb));
      EXPECT_GT(mc->data[2 * f], 0.0f);
    }
  }
  EXPECT_EQ(e2e.preferred_n_atoms_hint(r.system), std::optional<std::size_t>(4));

  // A one-atom chain measures 0 everywhere.
  poly::chain_rg::ChainRgPlan single(sel({0, 1, 12}));
  poly::end_to_end::EndToEndPlan single_e(sel({0, 1, 12}));
  auto s1 = r.go(single), s2 = r.go(single_e);
  ASSERT_TRUE(s1.ok() && s2.ok());
  EXPECT_EQ(s1->get_if<PlanOutput::Matrix>()->data[1], 0.0f);
  EXPECT_EQ(s2->get_if<PlanOutput::Matrix>()->data[1], 0.0f);
  EXPECT_FLOAT_EQ(s2->get_if<PlanOutput::Matrix>()->data[0], dist(r.frames[0][0], r.frames[0][1]));
}

TEST(PolymerPlans, BondHistograms) {
  const Traj r = two_chains();
  // bonds: A along x with a 1 A zig-zag, B with a 2 A zig-zag in z
  poly::bond_length::BondLengthDistributionPlan len(all(17), 10, 3.0f);
  auto out = r.go(len);
  ASSERT_TRUE(out.ok());
  const auto* h = out->get_if<PlanOutput::Histogram>();
  ASSERT_TRUE(h);
  uint64_t total = 0;
  for (auto c : h->counts) total += c;
  EXPECT_EQ(total, 5u * (9 + 6));
  std::vector<uint64_t> want(10, 0);
  for (const auto& fr : r.frames) {
    for (int i = 0; i < 9; ++i) ++want[static_cast<std::size_t>(dist(fr[i], fr[i + 1]) / 0.3f)];
    for (int i = 10; i < 16; ++i) ++want[static_cast<std::size_t>(dist(fr[i], fr[i + 1]) / 0.3f)];
  }
  EXPECT_EQ(h->counts, want);
  auto again = r.go(len);
  EXPECT_EQ(again->get_if<PlanOutput::Histogram>()->counts, want);
  EXPECT_EQ(again->get_if<PlanOutput::Histogram>()->centers, poly::common::histogram_centers(10, 3.0f));

  // Two atoms per chain: one bond each, and no angle.
  poly::bond_length::BondLengthDistributionPlan pairs(sel({0, 1, 15, 16}), 0, 100.0f);
  auto p = r.go(pairs);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->get_if<PlanOutput::Histogram>()->counts, (std::vector<uint64_t>{10}));
  poly::bond_angle::BondAngleDistributionPlan no_angle(sel({0, 1, 15, 16}), 4, true);
  EXPECT_EQ(error_of(r.go(no_angle)), "mismatch: no angles in selection");
  poly::bond_length::BondLengthDistributionPlan no_bond(sel({0, 15}), 4, 2.0f);
  EXPECT_EQ(error_of(r.go(no_bond)), "mismatch: no bonds in selection");
}

TEST(PolymerPlans, AngleHistogramEdges) {
  // Straight line (180: not counted), right angle, coincident arm (skipped).
  const System s = make_system({{"A", 1}, {"A", 2}, {"A", 3}, {"B", 1}, {"B", 2}, {"B", 3}, {"C", 1}, {"C", 2},
                                {"C", 3}});
  Traj r{s.clone(), {{{0, 0, 0, 1}, {1, 0, 0, 1}, {2, 0, 0, 1}, {0, 5, 0, 1}, {1, 5, 0, 1}, {1, 6, 0, 1},
                      {0, 9, 0, 1}, {0, 9, 0, 1}, {1, 9, 0, 1}}}};
  for (bool deg : {true, false}) {
    poly::bond_angle::BondAngleDistributionPlan plan(all(9), 2, deg);
    auto out = r.go(plan);
    ASSERT_TRUE(out.ok());
    const auto* h = out->get_if<PlanOutput::Histogram>();
    EXPECT_EQ(h->counts, (std::vector<uint64_t>{0, 1}));  // 90 lands on the edge of bin 1
    EXPECT_FLOAT_EQ(h->centers[1], deg ? 135.0f : 3.0f * 3.1415927f / 4.0f);
  }
  // A bond of zero length goes to bin 0.
  poly::bond_length::BondLengthDistributionPlan len(sel({6, 7}), 3, 3.0f);
  auto out = r.go(len);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->get_if<PlanOutput::Histogram>()->counts, (std::vector<uint64_t>{1, 0, 0}));
}

TEST(PolymerPlans, Persistence) {
  // Bond directions turning by a fixed angle in a plane: u_k . u_{k+l} =
  // cos(l a), with l a small enough that every correlation stays positive.
  constexpr int L = 8;
  const double a = 0.2;
  std::vector<Atom> atoms;
  for (int c = 0; c < 2; ++c)
    for (int i = 0; i < L; ++i) atoms.push_back({c ? "B" : "A", i});
  Traj r{make_system(atoms), {}};
  for (int f = 0; f < 3; ++f) {
    std::vector<Pos> fr;
    for (int c = 0; c < 2; ++c) {
      double x = 0, y = 20.0 * c;
      for (int i = 0; i < L; ++i) {
        fr.push_back({static_cast<float>(x), static_cast<float>(y), static_cast<float>(f), 1.0f});
        x += 2.0 * std::cos(a * i + f);
        y += 2.0 * std::sin(a * i + f);
      }
    }
    r.frames.push_back(fr);
  }
  poly::persistence::PersistenceLengthPlan plan(all(2 * L));
  auto out = r.go(plan);
  ASSERT_TRUE(out.ok());
  const auto* p = out->get_if<PlanOutput::Persistence>();
  ASSERT_TRUE(p);
  ASSERT_EQ(p->bond_autocorrelation.size(), static_cast<std::size_t>(L - 1));
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (int k = 0; k < L - 1; ++k) {
    EXPECT_NEAR(p->bond_autocorrelation[k], std::cos(a * k), 2e-6);
    const double x = 2.0 * k, y = std::log(std::cos(a * k));
    sx += x, sy += y, sxx += x * x, sxy += x * y;
  }
  EXPECT_NEAR(p->lb, 2.0f, 1e-5);
  const double m = L - 1, slope = (m * sxy - sx * sy) / (m * sxx - sx * sx);
  EXPECT_NEAR(p->lp, -1.0 / slope, 1e-3 * (-1.0 / slope));
  EXPECT_FLOAT_EQ(p->kuhn_length, 2.0f * p->lp);
  EXPECT_NEAR(p->fit[3], std::exp(-3.0 * 2.0 / p->lp), 1e-5);

  // Chains of 10 and 9 atoms are refused; zero frames give zeros.
  std::vector<Atom> uneven;
  for (int i = 0; i < 19; ++i) uneven.push_back({i < 10 ? "A" : "B", i});
  Traj u{make_system(uneven), {}};
  poly::persistence::PersistenceLengthPlan bad(all(19));
  EXPECT_EQ(error_of(u.go(bad)), "mismatch: all polymer chains must have same length");
  Traj empty{r.system.clone(), {}};
  auto z = empty.go(plan);
  ASSERT_TRUE(z.ok());
  const auto* pz = z->get_if<PlanOutput::Persistence>();
  EXPECT_EQ(pz->bond_autocorrelation, std::vector<float>(L - 1, 0.0f));
  EXPECT_EQ(pz->fit, std::vector<float>(L - 1, 0.0f));
  EXPECT_EQ(pz->lb, 0.0f);
  EXPECT_EQ(pz->lp, 0.0f);
}

TEST(PolymerPlans, SelectionBeyondTheTrajectory) {
  // Chains built against a larger system than the trajectory: an error, no
  // read outside the frame.
  const Traj r = two_chains();
  std::vector<Atom> more;
  for (int i = 0; i < 30; ++i) more.push_back({"A", i});
  Traj big{make_system(more), r.frames};
  poly::persistence::PersistenceLengthPlan plan(sel({0, 1, 25}));
  std::vector<SelectedFrame> sf;
  for (const auto& f : r.frames) sf.push_back(SelectedFrame{f, 0.0f, CellBox::None()});
  SelectedFramesReader reader(std::move(sf), 17);
  Executor ex(big.system.clone());
  EXPECT_FALSE(ex.run_plan(plan, reader).ok());
}

}  // namespace
