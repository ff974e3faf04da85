// HelixPlan on peptides built from internal coordinates (the ideal-helix
// fit, fragment choice, option checks, scaling and per-residue summaries) and
// HelixOrientPlan on ideal Calpha helices (window geometry, periodic
// unwrapping, orientation angles and selection checks).
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zodi-core/src/system.hpp"
#include "zodi-engine/src/executor/executor.hpp"
#include "zodi-engine/src/plans/analysis/helix/helix.hpp"
#include "zodi-engine/src/plans/analysis/helix/helixorient.hpp"

namespace {

using namespace zodi_engine::executor;
using zodi_core::CellBox;
using zodi_core::Selection;
using zodi_core::System;
using zodi_engine::plans::analysis::helix::HelixPlan;
using Pos = std::array<float, 4>;
using V = std::array<double, 3>;

V vsub(V a, V b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
V vnorm(V a) {
  const double l = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
  return {a[0] / l, a[1] / l, a[2] / l};
}
V vcross(V a, V b) { return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]}; }

// Places d from c, b, a: bond |cd|, angle b-c-d and dihedral a-b-c-d (degrees).
V place(V a, V b, V c, double bond, double angle, double torsion) {
  const double th = angle * M_PI / 180.0, ph = torsion * M_PI / 180.0;
  const V bc = vnorm(vsub(c, b));
  const V nn = vnorm(vcross(vsub(b, a), bc));
  const V m = vcross(nn, bc);
  const double d2[3] = {-bond * std::cos(th), bond * std::sin(th) * std::cos(ph), bond * std::sin(th) * std::sin(ph)};
  V d{};
  for (int k = 0; k < 3; ++k) d[k] = c[k] + d2[0] * bc[k] + d2[1] * m[k] + d2[2] * nn[k];
  return d;
}

// The positions double as the system's reference coordinates and as the frames the tests feed in.
struct Peptide {
  System system;
  std::vector<Pos> pos;
};

// N, CA, C, O per residue (atom order N CA C O), all residues ALA unless
// `names` says otherwise; residue numbers from `resids`.
Peptide build(const std::vector<double>& phi, const std::vector<double>& psi, std::vector<int32_t> resids = {},
              std::vector<std::string> names = {}) {
  // The residue count comes from phi. psi needs at least n - 1 entries, and phi[0] is never read
  // because the first C uses a fixed -60 torsion.
  const std::size_t n = phi.size();
  if (resids.empty())
    for (std::size_t i = 0; i < n; ++i) resids.push_back(static_cast<int32_t>(i + 1));
  std::vector<V> atoms;
  // The first residue is seeded with N at the origin and CA 1.458 along x; C is placed against a
  // dummy reference point (0, 1, 0).
  V N{0, 0, 0}, CA{1.458, 0, 0};
  V C = place({0, 1, 0}, N, CA, 1.525, 111.2, -60.0);
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) {
      const V pN = atoms[4 * (i - 1)], pCA = atoms[4 * (i - 1) + 1], pC = atoms[4 * (i - 1) + 2];
      // Each new residue hangs off the previous N, CA and C: N by the previous psi, CA by a 180
      // degree (trans) peptide torsion, and C by this residue's phi.
      N = place(pN, pCA, pC, 1.329, 116.2, psi[i - 1]);
      CA = place(pCA, pC, N, 1.458, 121.7, 180.0);
      C = place(pC, N, CA, 1.525, 111.2, phi[i]);
    }
    // The last residue has no following N, so its psi is taken as 180 degrees for placing O.
    const double psi_i = i + 1 < n ? psi[i] : 180.0;
    const V O = place(N, CA, C, 1.231, 120.5, psi_i + 180.0);
    // Atoms are stored N, CA, C, O, so residue i occupies indices 4i to 4i+3 and its CA is at
    // 4i+1.
    atoms.insert(atoms.end(), {N, CA, C, O});
  }
  zodi_core::interner::StringInterner in;
  zodi_core::system::AtomTable table;
  const char* an[4] = {"N", "CA", "C", "O"};
  const uint32_t chain = in.intern_upper("A"), el = in.intern_upper("C");
  Peptide p;
  for (std::size_t i = 0; i < n; ++i) {
    // When given, `names` needs one entry per residue.
    const uint32_t rn = in.intern_upper(names.empty() ? "ALA" : names[i]);
    for (int k = 0; k < 4; ++k) {
      // Every atom has mass 12, element C and chain A; only the atom name, residue name and
      // residue number vary.
      table.push(in.intern_upper(an[k]), rn, resids[i], chain, el, 12.0f);
      const V& a = atoms[4 * i + k];
      p.pos.push_back({static_cast<float>(a[0]), static_cast<float>(a[1]), static_cast<float>(a[2]), 1.0f});
    }
  }
  p.system = System::with_atoms(std::move(table), std::move(in), p.pos);
  return p;
}

Selection sel(std::vector<uint32_t> idx) {
  return Selection{"test", std::make_shared<const std::vector<uint32_t>>(std::move(idx))};
}

// Frames beyond `boxes` get no cell, and no times are passed, so the output times are frame
// indices. A fresh copy of the system goes to each executor, and chunks of 2 frames make three
// frames span two chunks.
zodi_core::ZResult<PlanOutput> run_raw(Plan& plan, const Peptide& p, std::vector<std::vector<Pos>> frames,
                                       std::vector<CellBox> boxes = {}) {
  std::vector<SelectedFrame> sf;
  for (std::size_t f = 0; f < frames.size(); ++f)
    sf.push_back(SelectedFrame{frames[f], std::nullopt, f < boxes.size() ? boxes[f] : CellBox::None()});
  SelectedFramesReader reader(std::move(sf), p.pos.size());
  Executor ex(p.system.clone());
  ex.with_chunk_frames(2);
  return ex.run_plan(plan, reader);
}

// On failure the expectation is recorded and an empty HelixOutput is returned, so later checks
// fail instead of crashing.
HelixOutput run(Plan& plan, const Peptide& p, std::vector<std::vector<Pos>> frames, std::vector<CellBox> boxes = {}) {
  auto out = run_raw(plan, p, std::move(frames), std::move(boxes));
  EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().to_string());
  if (!out.ok()) return {};
  const auto* h = out->get_if<HelixOutput>();
  EXPECT_NE(h, nullptr);
  return h ? *h : HelixOutput{};
}

// The defaults give an automatic fragment, unit scale, fitting on and `each` off, with an empty
// selection.
HelixPlan plan_of(std::optional<int32_t> a = std::nullopt, std::optional<int32_t> b = std::nullopt,
                  double scale = 1.0, bool fit = true, bool each = false) {
  return HelixPlan(sel({}), fit, each, a, b, scale);
}

std::vector<double> rep(std::size_t n, double v) { return std::vector<double>(n, v); }

TEST(Helix, IdealTraceFitGivesIdealGeometryAndScales) {
  auto p = build(rep(8, -57), rep(8, -47));
  // Put the Calpha atoms exactly on the ideal helix, moved and turned.
  auto pos = p.pos;
  // Only the CA atoms (index 4k+1) are replaced, with points on a helix of radius 2.3, 100 degrees
  // and 1.5 per residue. The axis is turned onto x (z to x, x to y, y to z) and shifted by (3, -1,
  // 2); the N, C and O atoms stay where build put them.
  for (std::size_t k = 0; k < 8; ++k) {
    const double a = 100.0 * static_cast<double>(k) * M_PI / 180.0;
    const double x = 2.3 * std::cos(a), y = 2.3 * std::sin(a), z = 1.5 * static_cast<double>(k);
    pos[4 * k + 1] = {static_cast<float>(z + 3.0), static_cast<float>(x - 1.0), static_cast<float>(y + 2.0), 1.0f};
  }
  // Scale 0.1 shrinks radius, rise and length to a tenth but leaves the twist at 100 degrees.
  for (const double scale : {1.0, 0.1}) {
    for (const bool fit : {true, false}) {
      auto plan = plan_of(2, 7, scale, fit);
      const auto o = run(plan, p, {pos, pos, pos});
      ASSERT_EQ(o.frames, 3u);
      ASSERT_EQ(o.rmsd.size(), 3u);
      EXPECT_EQ(o.fragment_start, (std::vector<int32_t>{2, 2, 2}));
      EXPECT_EQ(o.fragment_end, (std::vector<int32_t>{7, 7, 7}));
      EXPECT_NEAR(o.rmsd[0], 0.0, 1e-3 * scale);
      if (fit) {
        EXPECT_NEAR(o.radius[1], 2.3 * scale, 1e-3 * scale);
        EXPECT_NEAR(o.twist[1], 100.0, 1e-2);
        EXPECT_NEAR(o.rise[1], 1.5 * scale, 1e-3 * scale);
      }
      // The end-to-end distance is the same on either trace.
      const double a5 = 500.0 * M_PI / 180.0;
      EXPECT_NEAR(o.length[2], scale * std::sqrt(std::pow(2.3 * std::cos(a5) - 2.3, 2) +
                                                 std::pow(2.3 * std::sin(a5), 2) + 7.5 * 7.5),
                  1e-3 * scale);
      // The mask has 3 frames x 8 residues; residue 1 (index 0) and residue 8 (index 7) lie
      // outside the 2 to 7 fragment.
      EXPECT_EQ(o.fragment_mask.size(), 24u);
      EXPECT_EQ(o.fragment_mask[0], 0);
      EXPECT_EQ(o.fragment_mask[1], 1);
      EXPECT_EQ(o.fragment_mask[7], 0);
      // Index 0 is residue 1, which is outside the fragment, so its RMSD is NaN. helicity_fraction
      // is per residue: residue 5 is in the fragment in every frame, giving 1.
      EXPECT_TRUE(std::isnan(o.residue_rmsd[0]));
      EXPECT_NEAR(o.residue_rmsd[3], 0.0, 1e-3);
      EXPECT_FLOAT_EQ(o.helicity_fraction[4], 1.0f);
      EXPECT_FLOAT_EQ(o.helicity_fraction[0], 0.0f);
      EXPECT_EQ(o.time, (std::vector<float>{0.0f, 1.0f, 2.0f}));
      EXPECT_FLOAT_EQ(o.length_scale, static_cast<float>(scale));
      EXPECT_EQ(o.fit, fit);
    }
  }
}

// 14 residues, where residues 1, 2, 13 and 14 are extended (phi -120, psi 130) and the rest alpha.
TEST(Helix, AutomaticFragmentRememberedOrRechosen) {
  // Alpha helix flanked by extended residues.
  std::vector<double> phi = rep(14, -57), psi = rep(14, -47);
  for (int k : {0, 1, 12, 13}) {
    phi[k] = -120;
    psi[k] = 130;
  }
  auto h = build(phi, psi);
  auto ext = build(rep(14, -120), rep(14, 130));
  {
    auto plan = plan_of();
    // Only frame 1 has a cell and frame 2 falls back to none; one cell is enough for used_box.
    const auto o = run(plan, h, {h.pos, ext.pos, h.pos}, {CellBox::None(), CellBox::Orthorhombic(50, 50, 50)});
    ASSERT_EQ(o.frames, 3u);
    ASSERT_GE(o.fragment_start[0], 1);
    // The first frame's fragment is kept for the unwound frame.
    EXPECT_EQ(o.fragment_start[1], o.fragment_start[0]);
    EXPECT_EQ(o.fragment_end[1], o.fragment_end[0]);
    EXPECT_TRUE(o.used_box);
    // A real alpha helix: about 3.6 residues per turn, 1.5 rise, 2.3 radius.
    EXPECT_NEAR(o.twist[0], 100.0, 3.0);
    EXPECT_NEAR(o.rise[0], 1.5, 0.1);
    EXPECT_NEAR(o.radius[0], 2.3, 0.1);
    EXPECT_LT(o.rmsd[0], 0.3);
    EXPECT_NEAR(o.phi[0], -57.0, 0.5);
    EXPECT_NEAR(o.psi[0], -47.0, 0.5);
    EXPECT_NEAR(o.ca_phi[0], 50.0, 5.0);
    EXPECT_NEAR(o.hb4[0], 3.0, 0.5);
    EXPECT_GT(o.dipole[0], 0.0);
    // Termini have no phi or no psi: no coupling.
    EXPECT_TRUE(std::isnan(o.jca_ha[0]));
    EXPECT_TRUE(std::isnan(o.jca_ha[13]));
    EXPECT_TRUE(std::isfinite(o.jca_ha[5]));
  }
  {
    // With `each` on the fragment is chosen per frame, so the all-extended frame 1 finds none. Its
    // bounds are -1, and index 14 + 5 (frame 1, residue 6) has NaN RMSD and a zero mask.
    auto plan = plan_of(std::nullopt, std::nullopt, 1.0, true, true);
    const auto o = run(plan, h, {h.pos, ext.pos});
    EXPECT_EQ(o.fragment_start[1], -1);
    EXPECT_EQ(o.fragment_end[1], -1);
    EXPECT_TRUE(std::isnan(o.radius[1]));
    EXPECT_TRUE(std::isnan(o.residue_rmsd[14 + 5]));
    EXPECT_EQ(o.fragment_mask[14 + 5], 0);
    EXPECT_FALSE(o.used_box);
    // Residue 7 is helical in one frame of the two, giving 0.5.
    EXPECT_FLOAT_EQ(o.helicity_fraction[6], 0.5f);
  }
  {
    // One-residue fragment: bounds and mask, no geometry.
    auto plan = plan_of(5, 5);
    const auto o = run(plan, h, {h.pos});
    EXPECT_EQ(o.fragment_start[0], 5);
    EXPECT_TRUE(std::isnan(o.radius[0]) && std::isnan(o.ellipticity[0]));
    // Index 4 is residue 5, so the mask covers a single residue even without geometry.
    EXPECT_EQ(o.fragment_mask[4], 1);
  }
}

TEST(Helix, OptionAndRangeErrors) {
  // Residue numbers jump from 3 to 5, leaving a gap after the third residue.
  auto p = build(rep(6, -57), rep(6, -47), {1, 2, 3, 5, 6, 7});
  struct Case {
    std::optional<int32_t> a, b;
    double scale;
    const char* msg;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // 4 is absent from the numbers, and 2 to 6 spans the gap; each message is matched as a substring
  // of the error.
  const Case cases[] = {
      {std::nullopt, std::nullopt, 0.0, "helix length_scale must be finite and > 0"},
      {std::nullopt, std::nullopt, -1.0, "helix length_scale must be finite and > 0"},
      {std::nullopt, std::nullopt, inf, "helix length_scale must be finite and > 0"},
      {std::nullopt, std::nullopt, std::nan(""), "helix length_scale must be finite and > 0"},
      {1, std::nullopt, 1.0, "helix residue_start and residue_end must be set together"},
      {std::nullopt, 2, 1.0, "helix residue_start and residue_end must be set together"},
      {3, 2, 1.0, "helix residue_end must be >= residue_start"},
      {4, 6, 1.0, "helix residue_start 4 not found"},
      {1, 4, 1.0, "helix residue_end 4 not found"},
      {2, 6, 1.0, "helix residue range must be a contiguous single-chain fragment"},
  };
  for (const auto& c : cases) {
    auto plan = plan_of(c.a, c.b, c.scale);
    auto out = run_raw(plan, p, {p.pos});
    ASSERT_FALSE(out.ok()) << c.msg;
    EXPECT_NE(out.error().to_string().find(c.msg), std::string::npos) << out.error().to_string();
  }
  // The plan stays usable; a contiguous range after the gap is accepted.
  auto plan = plan_of(5, 7);
  const auto o = run(plan, p, {p.pos});
  EXPECT_EQ(o.fragment_start, (std::vector<int32_t>{5}));
  EXPECT_EQ(o.residues, 6u);
  EXPECT_EQ(o.labels.size(), 6u);
}

namespace orient {

using zodi_engine::plans::analysis::helixorient::HelixOrientPlan;

struct Chain {
  System system;
  std::vector<Pos> pos;
};

// Calpha atoms on an ideal helix (radius 2.3, rise 1.5, 100 degrees per residue).
Chain ideal(std::size_t n, std::vector<int32_t> resids = {}, const char* name = "CA") {
  zodi_core::interner::StringInterner in;
  zodi_core::system::AtomTable table;
  Chain c;
  const uint32_t chain = in.intern_upper("A"), el = in.intern_upper("C"), rn = in.intern_upper("ALA");
  for (std::size_t k = 0; k < n; ++k) {
    const double a = 100.0 * static_cast<double>(k) * M_PI / 180.0;
    table.push(in.intern_upper(name), rn, resids.empty() ? static_cast<int32_t>(k + 1) : resids[k], chain, el, 12.0f);
    c.pos.push_back({static_cast<float>(2.3 * std::cos(a)), static_cast<float>(2.3 * std::sin(a)),
                     static_cast<float>(1.5 * static_cast<double>(k)), 1.0f});
  }
  c.system = System::with_atoms(std::move(table), std::move(in), c.pos);
  return c;
}

// Selects every atom, 0 to n-1, in order.
Selection all(std::size_t n) {
  std::vector<uint32_t> idx(n);
  for (std::size_t k = 0; k < n; ++k) idx[k] = static_cast<uint32_t>(k);
  return Selection{"ca", std::make_shared<const std::vector<uint32_t>>(std::move(idx))};
}

zodi_core::ZResult<PlanOutput> run_raw(Plan& plan, const Chain& c, std::vector<std::vector<Pos>> frames,
                                       std::vector<CellBox> boxes = {}) {
  std::vector<SelectedFrame> sf;
  for (std::size_t f = 0; f < frames.size(); ++f)
    sf.push_back(SelectedFrame{frames[f], std::nullopt, f < boxes.size() ? boxes[f] : CellBox::None()});
  SelectedFramesReader reader(std::move(sf), c.pos.size());
  Executor ex(c.system.clone());
  ex.with_chunk_frames(2);
  return ex.run_plan(plan, reader);
}

HelixOrientOutput run(Plan& plan, const Chain& c, std::vector<std::vector<Pos>> frames,
                      std::vector<CellBox> boxes = {}) {
  auto out = run_raw(plan, c, std::move(frames), std::move(boxes));
  EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().to_string());
  if (!out.ok()) return {};
  return *out->get_if<HelixOrientOutput>();
}

TEST(HelixOrient, IdealHelixWindowsAndPeriodicUnwrap) {
  auto c = ideal(8);
  HelixOrientPlan plan(all(8), false, 1.0);
  // Second frame: the same chain split across a 10 A cubic cell.
  auto wrapped = c.pos;
  for (auto& p : wrapped)
    for (int k = 0; k < 3; ++k) p[k] -= 10.0f * std::floor(p[k] / 10.0f);
  // Only frame 1 carries the cell; frames 0 and 2 have none.
  const auto o = run(plan, c, {c.pos, wrapped, c.pos}, {CellBox::None(), CellBox::Orthorhombic(10, 10, 10)});
  ASSERT_EQ(o.frames, 3u);
  // 3 frames x 8 residues; axis and center hold 3 components per entry.
  ASSERT_EQ(o.twist.size(), 24u);
  EXPECT_EQ(o.time, (std::vector<float>{0.0f, 1.0f, 2.0f}));
  EXPECT_TRUE(o.used_box);
  // Only interior residues (indices 1 to 6) get values; the first and last stay 0, as checked
  // below.
  for (std::size_t f = 0; f < 3; ++f)
    for (std::size_t r = 1; r < 7; ++r) {
      const std::size_t i = f * 8 + r;
      EXPECT_NEAR(o.twist[i], 100.0, 1e-3);
      EXPECT_NEAR(o.rise[i], 1.5, 1e-4);
      EXPECT_NEAR(o.radius[i], 2.3, 1e-4);
      EXPECT_NEAR(o.bending[i], 0.0, 0.05);
      // The fitted axis lies along z, with either sign accepted.
      EXPECT_NEAR(std::fabs(o.axis[3 * i + 2]), 1.0, 1e-5);
      EXPECT_NEAR(o.tilt[i], 0.0, 0.05);
      EXPECT_NEAR(o.theta3[i], 0.0, 0.05);
    }
  EXPECT_EQ(o.twist[0], 0.0f);
  EXPECT_EQ(o.radius[7], 0.0f);
  // Centres lie on the axis (x = y = 0 for the unwrapped frame).
  EXPECT_NEAR(o.center[3 * 3 + 0], 0.0, 1e-4);
  EXPECT_NEAR(o.center[3 * 3 + 1], 0.0, 1e-4);
}

TEST(HelixOrient, TurnedResidueFramesGiveRotation) {
  auto c = ideal(6);
  // Spin the helix 30 degrees about its own axis: a pure rotation about z.
  auto spun = c.pos;
  // The turn about z leaves z unchanged, so only the per-residue rotation should change between
  // the frames.
  const double a = 30.0 * M_PI / 180.0;
  for (auto& p : spun) {
    const double x = p[0], y = p[1];
    p[0] = static_cast<float>(std::cos(a) * x - std::sin(a) * y);
    p[1] = static_cast<float>(std::sin(a) * x + std::cos(a) * y);
  }
  HelixOrientPlan plan(all(6), false, 1.0);
  const auto o = run(plan, c, {c.pos, spun});
  // Index 6 + r is frame 1, residue r; the angle's magnitude is checked, not its sign, and the
  // first residue stays 0.
  for (std::size_t r = 1; r < 5; ++r) EXPECT_NEAR(std::fabs(o.rotation[6 + r]), 30.0, 0.05) << r;
  EXPECT_EQ(o.rotation[6], 0.0f);
}

TEST(HelixOrient, SelectionAndOptionErrors) {
  struct Case {
    std::vector<int32_t> resids;
    const char* name;
    std::size_t n;
    double scale;
    const char* msg;
  };
  // The cases in order: zero scale, only three atoms, a non-CA name, and residue numbers jumping
  // from 11 to 13.
  const Case cases[] = {
      {{}, "CA", 4, 0.0, "helixorient length_scale must be finite and > 0"},
      {{}, "CA", 3, 1.0, "helixorient requires at least 4 Calpha atoms"},
      {{}, "CAX", 4, 1.0, "helixorient selection must contain only Calpha atoms"},
      {{10, 11, 13, 14}, "CA", 4, 1.0, "helixorient requires Calpha atoms from consecutive residues"},
  };
  for (const auto& k : cases) {
    auto c = ideal(k.n, k.resids, k.name);
    HelixOrientPlan plan(all(k.n), false, k.scale);
    auto out = run_raw(plan, c, {c.pos});
    ASSERT_FALSE(out.ok()) << k.msg;
    EXPECT_NE(out.error().to_string().find(k.msg), std::string::npos) << out.error().to_string();
  }
  // Four atoms make one window shared by residues 1 and 2.
  auto c = ideal(4, {}, "ca");
  HelixOrientPlan plan(all(4), true, 1.0);
  const auto o = run(plan, c, {c.pos});
  EXPECT_EQ(o.residues, 4u);
  EXPECT_NEAR(o.twist[1], 100.0, 1e-3);
  // Residues 1 and 2 share the one window, so their twists are equal.
  EXPECT_EQ(o.twist[1], o.twist[2]);
  EXPECT_EQ(o.bending, (std::vector<float>(4, 0.0f)));
  // Index 9 is residue 3's first axis component; both end residues take the window's axis, and a
  // single window means no bending.
  EXPECT_EQ(o.axis[0], o.axis[9]);
}

}  // namespace orient

}  // namespace
