// Backbone model, secondary-structure codes (DsspPlan) and backbone
// dihedrals (RamaPlan) on peptides built from internal coordinates.
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zodi-core/src/system.hpp"
#include "zodi-engine/src/executor/executor.hpp"
#include "zodi-engine/src/plans/analysis/dssp/dssp.hpp"
#include "zodi-engine/src/plans/analysis/dssp/secondary_structure.hpp"
#include "zodi-engine/src/plans/analysis/rama/rama.hpp"

namespace {

using namespace zodi_engine::executor;
namespace ss = zodi_engine::plans::analysis::secondary_structure;
using zodi_core::CellBox;
using zodi_core::Selection;
using zodi_core::System;
using zodi_engine::plans::analysis::dssp::DsspPlan;
using zodi_engine::plans::analysis::rama::RamaPlan;
using Pos = std::array<float, 4>;
using V = std::array<double, 3>;

V vsub(V a, V b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
// Divides by the length, so a zero vector gives NaN components; place() needs its three reference
// points not to be collinear.
V vnorm(V a) {
  const double l = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
  return {a[0] / l, a[1] / l, a[2] / l};
}
V vcross(V a, V b) { return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]}; }

// Places d from c, b, a: bond |cd|, angle b-c-d and dihedral a-b-c-d (degrees).
V place(V a, V b, V c, double bond, double angle, double torsion) {
  // Both angles arrive in degrees and are turned into radians here.
  const double th = angle * M_PI / 180.0, ph = torsion * M_PI / 180.0;
  // Local frame: bc is the unit vector from b to c, nn the unit normal of the plane a-b-c, and m =
  // nn × bc lies in that plane at right angles to bc, on the side of a.
  const V bc = vnorm(vsub(c, b));
  const V nn = vnorm(vcross(vsub(b, a), bc));
  const V m = vcross(nn, bc);
  // Coordinates of d in that frame: the -cos term makes the b-c-d angle equal `angle`, and the
  // torsion turns d about bc from m toward nn. Example: b = origin, c = (1,0,0), a = (0,1,0) gives
  // nn = (0,0,1) and m = (0,1,0), so torsion 0 puts d on a's side (cis) and 180 puts it opposite.
  const double d2[3] = {-bond * std::cos(th), bond * std::sin(th) * std::cos(ph), bond * std::sin(th) * std::sin(ph)};
  V d{};
  for (int k = 0; k < 3; ++k) d[k] = c[k] + d2[0] * bc[k] + d2[1] * m[k] + d2[2] * nn[k];
  return d;
}

// A built peptide: its System plus the same coordinates, which the tests reuse as trajectory
// frames.
struct Peptide {
  System system;
  std::vector<Pos> pos;
};

// N, CA, C, O per residue (atom order N CA C O), all residues ALA unless
// `names` says otherwise; residue numbers from `resids`.
Peptide build(const std::vector<double>& phi, const std::vector<double>& psi, std::vector<int32_t> resids = {},
              std::vector<std::string> names = {}) {
  // One residue per phi entry; psi needs at least n - 1 entries, and resids and names, when given,
  // one per residue.
  const std::size_t n = phi.size();
  if (resids.empty())
    for (std::size_t i = 0; i < n; ++i) resids.push_back(static_cast<int32_t>(i + 1));
  std::vector<V> atoms;
  // The first residue is seeded on the x axis, and its C uses the dummy point (0,1,0) as dihedral
  // reference, so phi[0] is never read.
  V N{0, 0, 0}, CA{1.458, 0, 0};
  V C = place({0, 1, 0}, N, CA, 1.525, 111.2, -60.0);
  for (std::size_t i = 0; i < n; ++i) {
    // Each later residue grows from the previous N, CA, C: the previous psi places N, a fixed 180
    // degree omega places CA (trans peptide), and phi[i] places C.
    if (i > 0) {
      const V pN = atoms[4 * (i - 1)], pCA = atoms[4 * (i - 1) + 1], pC = atoms[4 * (i - 1) + 2];
      N = place(pN, pCA, pC, 1.329, 116.2, psi[i - 1]);
      CA = place(pCA, pC, N, 1.458, 121.7, 180.0);
      C = place(pC, N, CA, 1.525, 111.2, phi[i]);
    }
    // The last residue has no following N, so its O is placed as if psi were 180.
    const double psi_i = i + 1 < n ? psi[i] : 180.0;
    // O goes 180 degrees from where the next N sits (dihedral N-CA-C-N = psi), keeping it anti to
    // that N.
    const V O = place(N, CA, C, 1.231, 120.5, psi_i + 180.0);
    // Atom index is 4 * residue + k in N, CA, C, O order; the tests address atoms by this layout.
    atoms.insert(atoms.end(), {N, CA, C, O});
  }
  zodi_core::interner::StringInterner in;
  zodi_core::system::AtomTable table;
  const char* an[4] = {"N", "CA", "C", "O"};
  // Every atom shares chain A, element C and, below, mass 12.
  const uint32_t chain = in.intern_upper("A"), el = in.intern_upper("C");
  Peptide p;
  for (std::size_t i = 0; i < n; ++i) {
    // Names go through intern_upper, so a lower-case "ala" becomes ALA.
    const uint32_t rn = in.intern_upper(names.empty() ? "ALA" : names[i]);
    for (int k = 0; k < 4; ++k) {
      table.push(in.intern_upper(an[k]), rn, resids[i], chain, el, 12.0f);
      const V& a = atoms[4 * i + k];
      p.pos.push_back({static_cast<float>(a[0]), static_cast<float>(a[1]), static_cast<float>(a[2]), 1.0f});
    }
  }
  // The same coordinates become the system's reference positions and stay in p.pos for use as
  // frames.
  p.system = System::with_atoms(std::move(table), std::move(in), p.pos);
  return p;
}

// The tests pass an empty list here, and build_backbone_model then keeps every residue (four come
// back in the first test).
Selection sel(std::vector<uint32_t> idx) {
  return Selection{"test", std::make_shared<const std::vector<uint32_t>>(std::move(idx))};
}

// Frames carry no times and take the box at the same index, else CellBox::None; the default chunk
// of 2 frames makes a three-frame run span two chunks.
PlanOutput::Matrix run(Plan& plan, const Peptide& p, std::vector<std::vector<Pos>> frames,
                       std::vector<CellBox> boxes = {}, std::size_t chunk = 2) {
  std::vector<SelectedFrame> sf;
  for (std::size_t f = 0; f < frames.size(); ++f)
    sf.push_back(SelectedFrame{frames[f], std::nullopt, f < boxes.size() ? boxes[f] : CellBox::None()});
  SelectedFramesReader reader(std::move(sf), p.pos.size());
  Executor ex(p.system.clone());
  ex.with_chunk_frames(chunk);
  auto out = ex.run_plan(plan, reader);
  // On failure the error text is printed and an empty matrix returned, so later assertions fail
  // instead of reading a missing result.
  EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().to_string());
  if (!out.ok()) return {};
  return *out->get_if<PlanOutput::Matrix>();
}

// One digit per residue from the given row, e.g. codes 0, 1, 1 give "011"; values above 9 do not
// map to digits.
std::string codes(const PlanOutput::Matrix& m, std::size_t row) {
  std::string s;
  for (std::size_t k = 0; k < m.cols; ++k) s += static_cast<char>('0' + static_cast<int>(m.data[row * m.cols + k]));
  return s;
}

TEST(BackboneModel, ResiduesLabelsSegmentsAndAtomChoice) {
  // The gap from resid 11 to 13 splits the chain into two segments.
  auto p = build({-57, -57, -57, -57}, {-47, -47, -47, -47}, {10, 11, 13, 14}, {"ala", "PRO", "GLY", "SER"});
  const auto model = ss::build_backbone_model(p.system, sel({}));
  ASSERT_EQ(model.residues.size(), 4u);
  EXPECT_EQ(model.labels, (std::vector<std::string>{"ALA:10", "PRO:11", "GLY:13", "SER:14"}));
  EXPECT_TRUE(model.residues[1].is_proline);
  // PRO links back to residue index 0 because resids 10 and 11 are consecutive; GLY at 13 has no
  // predecessor and starts segment 1.
  EXPECT_EQ(model.residues[1].prev_residue, std::optional<std::size_t>(0));
  EXPECT_FALSE(model.residues[2].prev_residue.has_value());
  EXPECT_EQ(model.residues[3].segment, 1u);
  EXPECT_EQ(model.residues[0].o_atom, std::optional<std::size_t>(3));
  // A selection touching one atom keeps that residue only.
  const auto one = ss::build_backbone_model(p.system, sel({5}));
  ASSERT_EQ(one.residues.size(), 1u);
  EXPECT_EQ(one.labels[0], "PRO:11");
  // Geometry: the first residue of each segment has no phi and no placed H;
  // the proline gets no H either.
  const auto chunk = zodi_core::FrameChunk{p.pos, {}, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                           p.pos.size(), 1};
  const auto fr = ss::compute_backbone_frame(model.residues, chunk, 0);
  EXPECT_FALSE(fr.phi[0]);
  EXPECT_FALSE(fr.phi[2]);
  // PRO has no psi because the next N belongs to the other segment.
  EXPECT_FALSE(fr.psi[1]);
  EXPECT_FALSE(fr.h_pos[1]);
  EXPECT_FALSE(fr.h_pos[2]);
  ASSERT_TRUE(fr.h_pos[3]);
  ASSERT_TRUE(fr.phi[3]);
  // Values come back as built: residue 3's C was placed with phi[3], and residue 3's N with
  // psi[2].
  EXPECT_NEAR(*fr.phi[3], -57.0, 1e-3);
  EXPECT_NEAR(*fr.psi[2], -47.0, 1e-3);
}

TEST(Dssp, HelixCodesPeriodicImageAndRerun) {
  // 14 helical residues: residues 1..12 alpha (two consecutive 4-turns
  // cover i+1..i+4), the ends loop.
  std::vector<double> phi(14, -57.0), psi(14, -47.0);
  auto h = build(phi, psi);
  DsspPlan plan(sel({}));
  // Three identical frames, in chunks of 2 and 1, so row 2 checks the second chunk.
  auto m = run(plan, h, {h.pos, h.pos, h.pos});
  ASSERT_EQ(m.rows, 3u);
  ASSERT_EQ(m.cols, 14u);
  const std::string row = codes(m, 0);
  // Indices 2 to 11 carry helix code 1; the first residue has loop code 0.
  EXPECT_EQ(row.substr(2, 10), std::string(10, '1')) << row;
  EXPECT_EQ(row[0], '0');
  EXPECT_EQ(codes(m, 2), row);
  // The same helix shifted across the faces of a 20 A box, wrapped atom by
  // atom: codes unchanged.
  std::vector<Pos> wrapped = h.pos;
  for (auto& q : wrapped)
    for (int k = 0; k < 3; ++k) q[k] = std::fmod(q[k] + 17.0f + 40.0f, 20.0f);
  DsspPlan plan2(sel({}));
  // plan2 is reused for three runs, each with a different box.
  auto w = run(plan2, h, {wrapped}, {CellBox::Orthorhombic(20.0f, 20.0f, 20.0f)});
  EXPECT_EQ(codes(w, 0), row);
  // The same cube given as a general cell matrix.
  auto tri = run(plan2, h, {wrapped}, {CellBox::Triclinic({20, 0, 0, 0, 20, 0, 0, 0, 20})});
  EXPECT_EQ(codes(tri, 0), row);
  // Without the cell the wrapped chain is broken: fewer helix residues.
  auto nw = run(plan2, h, {wrapped});
  EXPECT_NE(codes(nw, 0), row);
  // Second run of the same object gives the same matrix.
  auto again = run(plan, h, {h.pos, h.pos, h.pos});
  EXPECT_EQ(again.data, m.data);
}

TEST(BackboneModel, HelixFlagsAndWeights) {
  std::vector<double> phi(10, -57.0), psi(10, -47.0);
  auto h = build(phi, psi);
  const auto model = ss::build_backbone_model(h.system, sel({}));
  const zodi_core::FrameChunk chunk{h.pos, {}, std::nullopt, std::nullopt, std::nullopt, std::nullopt, h.pos.size(), 1};
  const auto fr = ss::compute_backbone_frame(model.residues, chunk, 0);
  const auto flags = ss::helix_flags(model.residues, fr);
  EXPECT_EQ(flags[0], 0);  // no phi
  // Every residue with both phi and psi is flagged.
  for (std::size_t i = 1; i + 1 < 10; ++i) EXPECT_EQ(flags[i], 1) << i;
  EXPECT_EQ(flags[9], 0);  // no psi
  ASSERT_TRUE(fr.o_n_dist4[0]);
  // O of residue 0 to N of residue 4 is under 3.6 A in this helix.
  EXPECT_LT(*fr.o_n_dist4[0], 3.6);
  // The first matching row of the table wins.
  EXPECT_EQ(ss::average_phi_psi_weights(-57.0, -47.0), std::optional<double>(0.44));
  EXPECT_EQ(ss::average_phi_psi_weights(-48.0, -57.0), std::optional<double>(0.78));
  EXPECT_EQ(ss::average_phi_psi_weights(-38.0, -78.0), std::optional<double>(1.2));
  // No row matches (0, 0), so nothing is returned.
  EXPECT_FALSE(ss::average_phi_psi_weights(0.0, 0.0));
  // Degenerate dihedral: coincident middle atoms.
  EXPECT_FALSE(ss::dihedral({0, 0, 0}, {1, 0, 0}, {1, 0, 0}, {2, 1, 0}));
}

TEST(Dssp, EmptyCases) {
  auto h = build({-57, -57, -57}, {-47, -47, -47});
  DsspPlan plan(sel({}));
  // No frames: zero rows, but still one column per residue.
  auto m = run(plan, h, {});
  EXPECT_EQ(m.rows, 0u);
  EXPECT_EQ(m.cols, 3u);
  // A default System with no atoms and one empty frame gives zero rows and zero columns.
  System empty;
  DsspPlan e(sel({}));
  std::vector<SelectedFrame> sf;
  sf.push_back(SelectedFrame{{}, std::nullopt, CellBox::None()});
  SelectedFramesReader reader(std::move(sf), 0);
  Executor ex(empty.clone());
  auto out = ex.run_plan(e, reader);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->get_if<PlanOutput::Matrix>()->rows, 0u);
  EXPECT_EQ(out->get_if<PlanOutput::Matrix>()->cols, 0u);
}

TEST(Rama, HelixExtendedCaseAndNaN) {
  // Three helical residues, then one extended; columns run phi0, psi0, phi1, psi1 and so on, 2 per
  // residue.
  auto h = build({-57, -57, -57, -120}, {-47, -47, -47, 130});
  RamaPlan plan(sel({}), false);
  auto m = run(plan, h, {h.pos});
  ASSERT_EQ(m.cols, 8u);
  // phi of the first residue and psi of the last lack a neighbour atom and come back NaN.
  EXPECT_TRUE(std::isnan(m.data[0]));
  EXPECT_NEAR(m.data[1], -47.0, 1e-3);
  EXPECT_NEAR(m.data[2], -57.0, 1e-3);
  EXPECT_NEAR(m.data[6], -120.0, 1e-3);
  EXPECT_TRUE(std::isnan(m.data[7]));
  RamaPlan p360(sel({}), true);
  auto r = run(p360, h, {h.pos});
  // With the second flag true, angles map into [0, 360): -57 → 303 and -47 → 313.
  EXPECT_NEAR(r.data[2], 303.0, 1e-3);
  EXPECT_NEAR(r.data[3], 313.0, 1e-3);
  // A residue without C: its phi/psi and the next residue's phi are NaN.
  auto odd = build({-57, -57, -57}, {-47, -47, -47});
  // Atom 6 is C of residue 1; renamed, it drops out, taking residue 1's phi and psi and residue
  // 2's phi (data[2..4]).
  for (uint32_t a : {6u}) odd.system.atoms.name_id[a] = odd.system.interner.intern_upper("CX");
  // Lower-case "ca" still counts as the alpha carbon.
  odd.system.atoms.name_id[9] = odd.system.interner.intern("ca");
  RamaPlan po(sel({}), false);
  auto mo = run(po, odd, {odd.pos});
  EXPECT_TRUE(std::isnan(mo.data[2]) && std::isnan(mo.data[3]) && std::isnan(mo.data[4]));
  // psi of residue 0 needs only residue 0's N, CA, C and residue 1's N, so it survives.
  EXPECT_FALSE(std::isnan(mo.data[1]));
  // No frames.
  RamaPlan pz(sel({}), false);
  auto z = run(pz, h, {});
  EXPECT_EQ(z.rows, 0u);
  // No frames: zero rows, with the column count still 2 per residue.
  EXPECT_EQ(z.cols, 8u);
}

}  // namespace
