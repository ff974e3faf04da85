// Packing objective: molecule records, state evaluation, the overlap and
// constraint penalty with its gradient, the cell-list pair enumeration and
// the optimiser call on small systems.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "vorn-pack/src/gencan_objective.hpp"
#include "vorn-pack/src/mol_info.hpp"
#include "vorn-pack/src/state.hpp"
#include "zodi-core/src/constraint_penalty.hpp"

using namespace vorn_pack;
using namespace vorn_pack::gencan_objective;
using vorn_pack::atom_params::AtomParams;
using vorn_pack::gencan::build_mol_info;
using vorn_pack::gencan::TemplateAtoms;
using vorn_structure::model::AtomRecord;
using zodi_core::constraints::ConstraintMode;
using zodi_core::constraints::ConstraintSpec;
using zodi_core::constraints::shape::Box;
using zodi_core::pbc::PbcBox;

namespace {

// A minimal pose with a centre and three Euler angles. pack_variables, update_positions and
// optimize_gencan are instantiated on it, and optimize_gencan writes the final poses back into it.
struct TestPose {
  std::array<float, 3> centre{0, 0, 0};
  std::array<float, 3> euler{0, 0, 0};
};

// Builds a record with only the molecule id and position set, which is all the penalty code under
// test reads from it.
AtomRecord atom(int mol, Vec3 p = {0, 0, 0}) {
  AtomRecord a;
  a.mol_id = mol;
  a.position = p;
  return a;
}

// Builds an Inside constraint on an axis-aligned box from lo to hi.
ConstraintSpec box_inside(Vec3 lo, Vec3 hi) {
  ConstraintSpec c;
  c.mode = ConstraintMode::Inside;
  c.shape = Box{lo, hi};
  return c;
}

AtomParams radius(float r) {
  AtomParams p;
  p.radius = r;
  return p;
}

// Molecule records for atoms grouped by mol_id, each molecule free and movable.
std::vector<MolInfo> free_molecules(const std::vector<AtomRecord>& atoms, std::size_t count) {
  std::vector<MolInfo> m(count);
  for (std::size_t a = 0; a < atoms.size(); ++a) {
    const std::size_t i = static_cast<std::size_t>(std::max(atoms[a].mol_id, 1) - 1);
    if (i < count) {
      m[i].atoms.push_back(a);
      m[i].template_.push_back({0, 0, 0});
    }
  }
  for (auto& x : m) x.free = x.movable = x.rotate = true;
  return m;
}

std::vector<Vec3> positions_of(const std::vector<AtomRecord>& atoms) {
  std::vector<Vec3> p;
  for (const auto& a : atoms) p.push_back(a.position);
  return p;
}

// Evaluates the penalty on the records' own positions with a freshly zeroed gradient buffer and
// the largest radius in params. The cell factor is 1.7320508, the square root of 3, and the last
// argument true asks for the gradient.
PenaltyValue penalty(const std::vector<AtomRecord>& atoms, const std::vector<AtomParams>& params,
                     const std::vector<MolInfo>& mols, const std::optional<PbcBox>& pbc = std::nullopt,
                     bool short_tol = false, bool include_overlap = true) {
  ObjectiveBuffer b;
  b.grad_pos.assign(atoms.size(), Vec3{0, 0, 0});
  const auto pos = positions_of(atoms);
  float maxr = 0;
  for (const auto& p : params) maxr = std::max(maxr, p.radius);
  return compute_penalty(atoms, pos, params, 1.7320508f, maxr, mols, std::nullopt, pbc, short_tol, include_overlap,
                         b, true);
}

// ------------------------------------------------------------ molecule records

struct MolInfoFixture {
  std::vector<config::StructureSpec> structures;
  std::vector<std::vector<AtomRecord>> template_atoms;
  std::vector<TemplateAtoms> templates;
  std::vector<AtomRecord> atoms;
  std::vector<std::size_t> mol_structure;

  MolInfoFixture() {
    structures.resize(2);
    structures[0].constraints = {box_inside({0, 0, 0}, {10, 10, 10})};
    config::AtomConstraintSpec ac;
    // Structure 0's per-atom constraint lists 1-based template atoms 1, 3 and 0. The records below
    // show 0 is dropped and the others become local indices 0 and 2.
    ac.indices = {1, 3, 0};
    ac.constraint = box_inside({1, 1, 1}, {2, 2, 2});
    structures[0].atom_constraints = {ac};
    // Only structure 0 has rotation bounds. Structure 1 is fixed and does not rotate.
    structures[0].rot_bounds = config::RotBounds{{{0.0f, 0.5f}, {-1.0f, 1.0f}, {0.0f, 0.0f}}};
    structures[1].fixed = true;
    structures[1].rotate = false;
    template_atoms = {{atom(1, {1, 0, 0}), atom(1, {0, 1, 0}), atom(1, {0, 0, 1})}, {atom(1, {5, 5, 5})}};
    for (const auto& t : template_atoms) templates.emplace_back(t);
    // molecules: 0 (structure 0), 1 (structure 1), 2 (structure 0); atoms interleaved
    atoms = {atom(1), atom(3), atom(1), atom(2), atom(3), atom(1), atom(3), atom(9)};
    mol_structure = {0, 1, 0};
  }
  // spec limits the free molecules to copies of one structure, and mol limits them to one molecule
  // index.
  PResult<std::vector<MolInfo>> build(std::optional<std::size_t> spec, std::optional<std::size_t> mol) {
    return build_mol_info(structures, atoms, mol_structure, templates, spec, mol);
  }
};

TEST(MolInfoTest, RecordsAndSelection) {
  MolInfoFixture fx;
  auto all = fx.build(std::nullopt, std::nullopt);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  const MolInfo& m0 = (*all)[0];
  EXPECT_EQ(m0.atoms, (std::vector<std::size_t>{0, 2, 5}));
  EXPECT_EQ((*all)[2].atoms, (std::vector<std::size_t>{1, 4, 6}));  // atom 7 (mol_id 9) belongs to none
  // Each molecule's template entries are the template atoms' positions, in order.
  EXPECT_EQ(m0.template_[1], (std::array<float, 3>{0, 1, 0}));
  ASSERT_EQ(m0.atom_constraints.size(), 2u);  // indices 1 and 3; 0 skipped
  EXPECT_EQ(m0.atom_constraints[0].first, 0u);
  EXPECT_EQ(m0.atom_constraints[1].first, 2u);
  EXPECT_EQ(m0.constraints.size(), 1u);
  EXPECT_TRUE(m0.rot_bounds.has_value());
  EXPECT_TRUE(m0.free && m0.movable && m0.rotate);
  // A fixed copy owns no variables in any call; it is an obstacle outside
  // single-molecule calls.
  const MolInfo& m1 = (*all)[1];
  EXPECT_FALSE(m1.free);
  EXPECT_TRUE(m1.fixed);
  EXPECT_FALSE(m1.movable);
  EXPECT_FALSE(m1.rotate);

  // Each case gives the filters and the expected free and movable flags for molecules 0, 1 and 2.
  struct Case {
    std::optional<std::size_t> spec, mol;
    std::array<bool, 3> free, movable;
  };
  // Only structure 0 copies (0 and 2) move. With spec 1 nothing moves, since structure 1's copy is
  // fixed. With mol 2 only molecule 2 moves.
  const Case cases[] = {
      {0, std::nullopt, {true, false, true}, {true, false, true}},
      {1, std::nullopt, {false, false, false}, {false, false, false}},
      {std::nullopt, 2, {false, false, true}, {false, false, true}},
      // active_mol not a copy of active_spec: free but not selected
      {1, 2, {false, false, true}, {false, false, false}},
  };
  for (const Case& c : cases) {
    auto r = fx.build(c.spec, c.mol);
    ASSERT_TRUE(r);
    for (std::size_t i = 0; i < 3; ++i) {
      const MolInfo& m = (*r)[i];
      EXPECT_EQ(m.free, c.free[i]) << i;
      EXPECT_EQ(m.movable, c.movable[i]) << i;
      // The fixed flag is set only on structure 1's copy, and only when no single-molecule filter
      // is given.
      EXPECT_EQ(m.fixed, fx.mol_structure[i] == 1 && !c.mol) << i;
      // A molecule keeps its constraints if it is movable, or if it is the fixed copy and neither
      // filter excludes it. Every other molecule has its constraint lists emptied and rotate
      // cleared.
      const bool selected = c.movable[i] || (fx.mol_structure[i] == 1 && (!c.spec || *c.spec == 1) &&
                                             (!c.mol || *c.mol == i));
      if (!selected) {
        EXPECT_TRUE(m.constraints.empty() && m.atom_constraints.empty()) << i;
        EXPECT_FALSE(m.rotate);
      }
      EXPECT_EQ(m.rot_bounds.has_value(), fx.mol_structure[i] == 0);  // copied in every case
    }
  }
}

TEST(MolInfoTest, Failures) {
  MolInfoFixture fx;
  fx.atoms.pop_back();
  // The two pops drop atom 7 and atom 6, leaving molecule 2 with two atoms against a three-atom
  // template.
  fx.atoms.pop_back();  // molecule 2 loses an atom
  auto r = fx.build(std::nullopt, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), PackErrorKind::PlacementFailed);
  EXPECT_EQ(r.error().detail(), "molecule atom count does not match template");

  MolInfoFixture fy;
  // Structure 1's template is removed, so building records for molecule 1 fails.
  fy.templates.pop_back();
  auto s = fy.build(std::nullopt, std::nullopt);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().to_string(), "placement failed: missing template entry");

  // With no molecule list the result is empty, even though atoms and templates exist.
  auto none = build_mol_info(fx.structures, fx.atoms, {}, fx.templates, std::nullopt, std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// ------------------------------------------------------------------ penalty

TEST(PenaltyTest, PairRules) {
  // Two one-atom molecules of radius 1 at distance 1.5: s = 2, dd = 2.25.
  std::vector<AtomRecord> atoms = {atom(1, {0, 0, 0}), atom(2, {1.5f, 0, 0})};
  std::vector<AtomParams> params = {radius(1), radius(1)};
  auto mols = free_molecules(atoms, 2);
  PenaltyValue v = penalty(atoms, params, mols);
  // f = (dd - s^2)^2 = (2.25 - 4)^2 = 3.0625, and overlap = s - d = 2 - 1.5 = 0.5.
  EXPECT_FLOAT_EQ(v.f, 3.0625f);
  EXPECT_FLOAT_EQ(v.overlap, 0.5f);
  EXPECT_EQ(v.constraint, 0.0f);

  // Only one movable molecule is enough; none is not.
  mols[0].movable = false;
  EXPECT_FLOAT_EQ(penalty(atoms, params, mols).f, 3.0625f);
  mols[1].movable = false;
  EXPECT_EQ(penalty(atoms, params, mols).f, 0.0f);

  // Same molecule never counts; an atom beyond the molecule count never counts.
  std::vector<AtomRecord> same = {atom(1, {0, 0, 0}), atom(1, {0.1f, 0, 0}), atom(5, {0.2f, 0, 0})};
  std::vector<AtomParams> p3 = {radius(1), radius(1), radius(1)};
  EXPECT_EQ(penalty(same, p3, free_molecules(same, 1)).f, 0.0f);
  // mol_id 0 counts as the first molecule
  std::vector<AtomRecord> zero = {atom(0, {0, 0, 0}), atom(1, {0.1f, 0, 0}), atom(2, {0.2f, 0, 0})};
  const PenaltyValue z = penalty(zero, p3, free_molecules(zero, 2));
  // The two pairs overlap by 1.8 (atoms 0 and 2) and 1.9 (atoms 1 and 2). The expected 1.9 is the
  // larger of the two, not their sum.
  EXPECT_FLOAT_EQ(z.overlap, 2.0f - 0.1f);

  // Exactly at the sum of the radii: nothing (strict test).
  std::vector<AtomRecord> touch = {atom(1, {0, 0, 0}), atom(2, {2, 0, 0})};
  EXPECT_EQ(penalty(touch, params, free_molecules(touch, 2)).f, 0.0f);

  // include_overlap off: constraint term only.
  auto cm = free_molecules(atoms, 2);
  cm[1].constraints = {box_inside({0, 0, 0}, {1, 1, 1})};  // atom 1 is 0.5 out along x
  const PenaltyValue c = penalty(atoms, params, cm, std::nullopt, false, false);
  const auto ref = zodi_core::constraint_penalty::penalty_and_grad({1.5f, 0, 0}, cm[1].constraints[0]);
  EXPECT_GT(ref.penalty, 0.0f);
  EXPECT_EQ(c.f, ref.penalty);
  EXPECT_EQ(c.constraint, ref.penalty);
  EXPECT_EQ(c.overlap, 0.0f);
  // A non-free molecule's constraints are not evaluated.
  cm[1].free = false;
  EXPECT_EQ(penalty(atoms, params, cm, std::nullopt, false, false).f, 0.0f);
}

// Parameters for the short-range term: the first atom has radius 1, short radius 1.5, short scale
// 4 and fscale 2 with use_short_radius on. The second uses the default fscale and short scale with
// a short radius of 1.
TEST(PenaltyTest, ShortRangeTerm) {
  AtomParams a;
  a.radius = 1.0f;
  a.short_radius = 1.5f;  // short radii beyond the full ones, as the term is meant for
  a.short_radius_scale = 4.0f;
  a.fscale = 2.0f;
  a.use_short_radius = true;
  std::vector<AtomParams> params = {a, radius(1)};
  params[1].short_radius = 1.0f;
  // Distance 2.2: beyond s = 2, inside ss = 2.5.
  std::vector<AtomRecord> atoms = {atom(1, {0, 0, 0}), atom(2, {2.2f, 0, 0})};
  auto mols = free_molecules(atoms, 2);
  EXPECT_EQ(penalty(atoms, params, mols).f, 0.0f);  // short_tol off
  const PenaltyValue v = penalty(atoms, params, mols, std::nullopt, true);
  const float dd = 2.2f * 2.2f, t = dd - 6.25f;
  // Worked: dd = 4.84 and t = 4.84 - 6.25 = -1.41, so f = 2 * sqrt(4) * 1.9881 = 7.9524. The
  // weight is fscale 2 * 1, and sqrt(4 * 1) is the geometric mean of the short scales.
  EXPECT_FLOAT_EQ(v.f, 2.0f * 1.0f * std::sqrt(4.0f * 1.0f) * t * t);
  EXPECT_EQ(v.overlap, 0.0f);
  // Closer than s: full-radius term only.
  atoms[1].position = {1.5f, 0, 0};
  // At d = 1.5 the full term applies, with weight 2 and (2.25 - 4)^2 = 3.0625, giving 6.125. The
  // short term is not added on top.
  EXPECT_FLOAT_EQ(penalty(atoms, params, mols, std::nullopt, true).f, 2.0f * 1.75f * 1.75f);
}

TEST(PenaltyTest, PeriodicMinimumImage) {
  const PbcBox box = *PbcBox::from_size({10, 10, 10});
  std::vector<AtomRecord> atoms = {atom(1, {0.1f, 5, 5}), atom(2, {9.9f, 5, 5})};
  std::vector<AtomParams> params = {radius(0.5f), radius(0.5f)};
  auto mols = free_molecules(atoms, 2);
  const PenaltyValue v = penalty(atoms, params, mols, box);
  // Across the x face the atoms are 0.2 apart, so overlap = 1.0 - 0.2 = 0.8.
  EXPECT_NEAR(v.overlap, 0.8f, 1e-5f);
  EXPECT_EQ(penalty(atoms, params, mols).f, 0.0f);  // 9.8 apart without the box
  // Whole box lengths change nothing.
  auto shifted = atoms;
  shifted[0].position[0] += 20.0f;
  shifted[1].position[1] -= 10.0f;
  // Shifts of +2 box lengths in x and -1 in y leave every minimum-image distance unchanged.
  EXPECT_NEAR(penalty(shifted, params, mols, box).f, v.f, 1e-4f);
}

TEST(PenaltyTest, PeriodicPairCountedOnceForAnyCellCount) {
  // Radius 1, atoms 1 apart: one pair term (4 - 1)^2 = 9, whatever the number
  // of cells along x (7 A gives two cells of the sqrt(3) * 2 grid).
  for (float edge : {3.0f, 7.0f, 10.0f, 30.0f}) {
    SCOPED_TRACE(edge);
    std::vector<AtomRecord> atoms = {atom(1, {edge / 2 - 0.5f, 5, 5}), atom(2, {edge / 2 + 0.5f, 5, 5})};
    std::vector<AtomParams> params = {radius(1), radius(1)};
    auto mols = free_molecules(atoms, 2);
    // For edge 3, the other image is 3 - 1 = 2 away, exactly s, so the strict test keeps it out
    // and f stays 9.
    EXPECT_EQ(penalty(atoms, params, mols, *PbcBox::from_size({edge, 40, 40})).f, 9.0f);
    EXPECT_EQ(penalty(atoms, params, mols).f, 9.0f);
  }
}

TEST(PenaltyTest, PeriodicPenaltyMatchesMinimumImageReference) {
  // Penalty and gradient through the cell list against every pair at its
  // minimum image in double precision: boxes far from the origin, atoms up to
  // a third of a box past its faces, from three cells per axis to many.
  std::mt19937 rng(5);
  struct Case {
    // The box's lower corner and edge lengths, plus the number of atoms.
    Vec3 min, len;
    std::size_t n;
  };
  const Case cases[] = {{{1000, -500, 2000}, {10.5f, 10.5f, 10.5f}, 120},
                        {{-35, 7, 1e4f}, {14, 20, 26}, 300},
                        {{0, 0, 0}, {40, 30, 35}, 1500}};
  for (const Case& cs : cases) {
    const PbcBox box = *PbcBox::from_bounds(cs.min, {cs.min[0] + cs.len[0], cs.min[1] + cs.len[1], cs.min[2] + cs.len[2]});
    std::vector<AtomRecord> atoms;
    std::vector<AtomParams> params;
    for (std::size_t i = 0; i < cs.n; ++i) {
      Vec3 p;
      for (int k = 0; k < 3; ++k)
        p[k] = cs.min[k] + std::uniform_real_distribution<float>(-0.3f, 1.3f)(rng) * cs.len[k];
      atoms.push_back(atom(static_cast<int>(i / 2) + 1, p));  // molecules of two atoms
      params.push_back(radius(i % 3 == 0 ? 1.1f : 0.9f));
    }
    auto mols = free_molecules(atoms, cs.n / 2);
    ObjectiveBuffer b;
    b.grad_pos.assign(atoms.size(), Vec3{0, 0, 0});
    const auto pos = positions_of(atoms);
    const PenaltyValue v =
        compute_penalty(atoms, pos, params, 1.7320508f, 1.1f, mols, std::nullopt, box, false, true, b, true);
    double f = 0.0;
    std::vector<std::array<double, 3>> g(atoms.size(), {0, 0, 0});
    for (std::size_t i = 0; i < atoms.size(); ++i)
      for (std::size_t j = i + 1; j < atoms.size(); ++j) {
        if (atoms[i].mol_id == atoms[j].mol_id) continue;
        double d[3], dd = 0.0;
        for (int k = 0; k < 3; ++k) {
          const double L = cs.len[k];
          d[k] = double(pos[i][k]) - double(pos[j][k]);
          // Subtracting the nearest whole number of box lengths gives the minimum-image
          // difference.
          d[k] -= L * std::nearbyint(d[k] / L);
          dd += d[k] * d[k];
        }
        const double r = double(params[i].radius) + double(params[j].radius);
        // Pairs exactly at the sum of the radii add nothing, as in the code under test.
        if (dd >= r * r) continue;
        const double t = dd - r * r;
        f += t * t;
        for (int k = 0; k < 3; ++k) {
          // d/dp_i of (dd - r^2)^2 is 2t * 2d = 4td, and atom j gets the opposite sign.
          g[i][k] += 4.0 * t * d[k];
          g[j][k] -= 4.0 * t * d[k];
        }
      }
    // This guards against a random layout with no overlaps, which would make the comparison
    // vacuous.
    ASSERT_GT(f, 1.0);
    EXPECT_NEAR(v.f, f, 1e-4 * f);
    for (std::size_t i = 0; i < atoms.size(); ++i)
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(b.grad_pos[i][k], g[i][k], 2e-3 + 1e-4 * std::fabs(g[i][k])) << i;
  }
}

TEST(PenaltyTest, PeriodicCopyMeetsItsOwnImage) {
  // Rigid chains of 1.5 A steps, some longer than half the box or than the
  // box itself, placed from their templates: penalty and gradient against
  // every pair in double precision, where two atoms of one chain count only
  // at an image other than their direct difference.
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  const Vec3 lo{-300, 40, 1000}, len{16, 17, 18};
  const PbcBox box = *PbcBox::from_bounds(lo, {lo[0] + len[0], lo[1] + len[1], lo[2] + len[2]});
  std::vector<AtomRecord> atoms;
  std::vector<MolInfo> mols;
  std::vector<TestPose> poses;
  for (std::size_t j = 0; j < 12; ++j) {
    MolInfo m;
    // Five steps of 1.5 give 7.5 A, and twenty-three give 34.5 A, longer than every box edge of 16
    // to 18.
    const std::size_t beads = j % 2 == 0 ? 6 : 24;  // 7.5 or 34.5 A along the chain
    std::vector<Vec3> t(beads);
    for (std::size_t l = 1; l < beads; ++l) {
      Vec3 step{1.0f + 0.3f * u(rng), 0.8f * u(rng), 0.8f * u(rng)};
      const float n = std::sqrt(step[0] * step[0] + step[1] * step[1] + step[2] * step[2]);
      // Each step is a random direction near +x, scaled to exactly 1.5 A.
      for (int k = 0; k < 3; ++k) t[l][k] = t[l - 1][k] + 1.5f * step[k] / n;
    }
    for (std::size_t l = 0; l < beads; ++l) {
      m.atoms.push_back(atoms.size());
      // Template coordinates are relative to the middle bead, which the pose's centre then
      // locates.
      m.template_.push_back({t[l][0] - t[beads / 2][0], t[l][1] - t[beads / 2][1], t[l][2] - t[beads / 2][2]});
      atoms.push_back(atom(static_cast<int>(j + 1)));
    }
    m.free = m.movable = m.rotate = true;
    mols.push_back(m);
    TestPose p;
    for (int k = 0; k < 3; ++k) p.centre[k] = lo[k] + 0.5f * (1.0f + u(rng)) * len[k];
    p.euler = {3 * u(rng), 3 * u(rng), 3 * u(rng)};
    poses.push_back(p);
  }
  // Radius 0.9 for all atoms makes s = 1.8 for every pair.
  std::vector<AtomParams> params(atoms.size(), radius(0.9f));
  std::vector<Vec3> pos(atoms.size());
  std::vector<float> x = pack_variables<TestPose>(poses, mols);
  update_positions<TestPose>(x, poses, mols, atoms, pos);
  ObjectiveBuffer b;
  b.grad_pos.assign(atoms.size(), Vec3{0, 0, 0});
  const PenaltyValue v =
      compute_penalty(atoms, pos, params, 1.7320508f, 0.9f, mols, std::nullopt, box, false, true, b, true);
  double f = 0.0, f_own = 0.0;
  std::vector<std::array<double, 3>> g(atoms.size(), {0, 0, 0});
  for (std::size_t i = 0; i < atoms.size(); ++i)
    for (std::size_t j = i + 1; j < atoms.size(); ++j) {
      const bool same = atoms[i].mol_id == atoms[j].mol_id;
      double d[3], dd = 0.0;
      bool image = false;
      for (int k = 0; k < 3; ++k) {
        const double L = len[k];
        d[k] = double(pos[i][k]) - double(pos[j][k]);
        const double m = std::nearbyint(d[k] / L);
        // The pair is wrapped if any axis needed a nonzero number of box lengths.
        image = image || m != 0.0;
        d[k] -= L * m;
        dd += d[k] * d[k];
      }
      // Two beads of one chain count only through a wrapped image. Any other pair at 1.8 A or more
      // is skipped.
      if ((same && !image) || dd >= 1.8 * 1.8) continue;
      const double t = dd - 1.8 * 1.8;
      f += t * t;
      if (same) f_own += t * t;
      for (int k = 0; k < 3; ++k) {
        g[i][k] += 4.0 * t * d[k];
        g[j][k] -= 4.0 * t * d[k];
      }
    }
  // At least 1% of f must come from chains meeting their own images, or the case would not test
  // that path.
  ASSERT_GT(f_own, 0.01 * f) << f;  // the case holds chains against their own images
  EXPECT_NEAR(v.f, f, 1e-4 * f);
  for (std::size_t i = 0; i < atoms.size(); ++i)
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(b.grad_pos[i][k], g[i][k], 2e-3 + 1e-4 * std::fabs(g[i][k])) << i;
}

TEST(PenaltyTest, GradientSwitchAndPinnedBlock) {
  std::vector<AtomRecord> atoms = {atom(1, {0, 0, 0}), atom(2, {1, 0, 0})};
  std::vector<AtomParams> params = {radius(1), radius(1)};
  auto mols = free_molecules(atoms, 2);
  ObjectiveBuffer b;
  b.grad_pos.assign(2, Vec3{7, 7, 7});
  const auto pos = positions_of(atoms);
  (void)compute_penalty(atoms, pos, params, 1.7f, 1.0f, mols, std::nullopt, std::nullopt, false, true, b, false);
  // With the gradient flag off, the prefilled 7s stay untouched.
  EXPECT_EQ(b.grad_pos[0], (Vec3{7, 7, 7}));
  b.grad_pos.assign(2, Vec3{0, 0, 0});
  (void)compute_penalty(atoms, pos, params, 1.7f, 1.0f, mols, std::nullopt, std::nullopt, false, true, b, true);
  EXPECT_FLOAT_EQ(b.grad_pos[0][0], 12.0f);  // 4 (dd - s^2) (p0 - p1)
  EXPECT_FLOAT_EQ(b.grad_pos[1][0], -12.0f);
  mols[1].movable = false;
  mols[1].rotate = false;
  std::vector<float> g;
  // Molecule 1 is neither movable nor rotatable, so all six of its variables (entries 6 to 11) get
  // zero gradient. The x values only need the right length, six per molecule.
  compute_gradient_from_grad_pos_into(b.grad_pos, std::vector<float>(12, 0.1f), mols, g);
  ASSERT_EQ(g.size(), 12u);
  for (int k = 6; k < 12; ++k) EXPECT_EQ(g[k], 0.0f);
  EXPECT_NE(g[0], 0.0f);
}

// Reference penalty in double precision: rigid molecules placed from x,
// every pair of atoms of different molecules, full and short-range terms.
double reference_f(const std::vector<double>& x, const std::vector<MolInfo>& mols,
                   const std::vector<AtomParams>& params, std::size_t n_atoms, bool short_tol) {
  std::vector<std::array<double, 3>> p(n_atoms);
  std::vector<std::size_t> mol_of(n_atoms);
  for (std::size_t j = 0; j < mols.size(); ++j) {
    const double *c = &x[6 * j], a1 = x[6 * j + 3], a2 = x[6 * j + 4], a3 = x[6 * j + 5];
    const double s1 = std::sin(a1), c1 = std::cos(a1), s2 = std::sin(a2), c2 = std::cos(a2), s3 = std::sin(a3),
                 c3 = std::cos(a3);
    const double r[3][3] = {{c1 * c2 - s1 * s2 * c3, c1 * s2 * c3 + s1 * c2, s2 * s3},
                            {-s1 * c2 * c3 - c1 * s2, c1 * c2 * c3 - s1 * s2, c2 * s3},
                            {s1 * s3, -c1 * s3, c3}};
    for (std::size_t l = 0; l < mols[j].atoms.size(); ++l) {
      const auto& t = mols[j].template_[l];
      auto& q = p[mols[j].atoms[l]];
      for (int k = 0; k < 3; ++k) q[k] = c[k] + r[k][0] * t[0] + r[k][1] * t[1] + r[k][2] * t[2];
      mol_of[mols[j].atoms[l]] = j;
    }
  }
  double f = 0;
  for (std::size_t i = 0; i < n_atoms; ++i)
    for (std::size_t j = i + 1; j < n_atoms; ++j) {
      if (mol_of[i] == mol_of[j]) continue;
      double dd = 0;
      for (int k = 0; k < 3; ++k) dd += (p[i][k] - p[j][k]) * (p[i][k] - p[j][k]);
      const double s = double(params[i].radius) + params[j].radius;
      const double w = double(params[i].fscale) * params[j].fscale;
      if (s * s > dd) {
        f += w * (dd - s * s) * (dd - s * s);
      } else if (short_tol && (params[i].use_short_radius || params[j].use_short_radius)) {
        const double ss = double(params[i].short_radius) + params[j].short_radius;
        if (ss * ss > dd)
          f += w * std::sqrt(double(params[i].short_radius_scale) * params[j].short_radius_scale) *
               (dd - ss * ss) * (dd - ss * ss);
      }
    }
  return f;
}

TEST(PenaltyTest, GradientMatchesCentralDifferences) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (int trial = 0; trial < 5; ++trial) {
    const std::size_t n_mol = 4, per = 3;
    std::vector<AtomRecord> atoms;
    std::vector<MolInfo> mols(n_mol);
    std::vector<AtomParams> params;
    std::vector<TestPose> poses(n_mol);
    for (std::size_t j = 0; j < n_mol; ++j) {
      for (std::size_t l = 0; l < per; ++l) {
        mols[j].atoms.push_back(atoms.size());
        mols[j].template_.push_back({u(rng), u(rng), u(rng)});
        atoms.push_back(atom(static_cast<int>(j + 1)));
        AtomParams p;
        p.radius = 0.8f + 0.2f * u(rng);
        p.fscale = 1.0f + 0.5f * u(rng);
        // Only the first atom of each molecule uses its short radius, so pairs with and without
        // the short term both occur.
        p.use_short_radius = (l == 0);
        p.short_radius = p.radius * 1.3f;
        p.short_radius_scale = 2.0f;
        params.push_back(p);
      }
      mols[j].free = mols[j].movable = mols[j].rotate = true;
      poses[j].centre = {1.2f * u(rng), 1.2f * u(rng), 1.2f * u(rng)};
      poses[j].euler = {3 * u(rng), 3 * u(rng), 3 * u(rng)};
    }
    // Odd trials switch the short-range term on, even ones leave it off.
    const bool short_tol = trial % 2 == 1;
    std::vector<Vec3> pos(atoms.size());
    std::vector<float> x = pack_variables<TestPose>(poses, mols);
    update_positions<TestPose>(x, poses, mols, atoms, pos);
    ObjectiveBuffer b;
    b.grad_pos.assign(atoms.size(), Vec3{0, 0, 0});
    const PenaltyValue v =
        compute_penalty(atoms, pos, params, 1.7320508f, 1.0f, mols, std::nullopt, std::nullopt, short_tol, true, b, true);
    std::vector<float> g;
    compute_gradient_from_grad_pos_into(b.grad_pos, x, mols, g);
    std::vector<double> xd(x.begin(), x.end());
    const double f0 = reference_f(xd, mols, params, atoms.size(), short_tol);
    ASSERT_GT(f0, 0.0);
    EXPECT_NEAR(v.f, f0, 1e-4 * f0 + 1e-5);
    double gnorm = 0;
    for (float gi : g) gnorm = std::max(gnorm, double(std::fabs(gi)));
    for (std::size_t i = 0; i < x.size(); ++i) {
      // The central difference is taken in double on the reference, so float rounding in the code
      // under test sets the tolerance.
      const double h = 1e-6;
      auto xp = xd, xm = xd;
      xp[i] += h;
      xm[i] -= h;
      const double fd = (reference_f(xp, mols, params, atoms.size(), short_tol) -
                         reference_f(xm, mols, params, atoms.size(), short_tol)) /
                        (2 * h);
      // The allowed error is 0.2% of the largest gradient component plus 1e-4.
      EXPECT_NEAR(g[i], fd, 2e-3 * gnorm + 1e-4) << "trial " << trial << " variable " << i;
    }
  }
}

TEST(PenaltyTest, ConstraintGradientPassesThrough) {
  std::vector<AtomRecord> atoms = {atom(1, {2, 0.5f, -1}), atom(1, {0.5f, 0.5f, 0.5f})};
  auto mols = free_molecules(atoms, 1);
  const ConstraintSpec c = box_inside({0, 0, 0}, {1, 1, 1});
  // Two per-atom constraints, both on local atom 0, add their penalty and gradient twice.
  mols[0].atom_constraints = {{0, c}, {0, c}};
  std::vector<AtomParams> params = {radius(1), radius(1)};
  ObjectiveBuffer b;
  b.grad_pos.assign(2, Vec3{0, 0, 0});
  const auto pos = positions_of(atoms);
  const PenaltyValue v =
      compute_penalty(atoms, pos, params, 1.7f, 1.0f, mols, std::nullopt, std::nullopt, false, true, b, true);
  const auto r = zodi_core::constraint_penalty::penalty_and_grad(pos[0], c);
  // The two atoms share one molecule, so no overlap term enters f.
  EXPECT_FLOAT_EQ(v.f, 2 * r.penalty);
  EXPECT_FLOAT_EQ(v.constraint, 2 * r.penalty);  // per-atom sum
  for (int k = 0; k < 3; ++k) EXPECT_FLOAT_EQ(b.grad_pos[0][k], 2 * r.gradient[k]);
  // Atom 1 has no per-atom constraint and no pair partner, so its gradient stays zero.
  EXPECT_EQ(b.grad_pos[1], (Vec3{0, 0, 0}));
}

// ------------------------------------------------------------- cell list

using PairSet = std::map<std::pair<std::size_t, std::size_t>, int>;

// Counts each unordered pair, so a pair produced twice shows a count of 2.
PairSet as_set(const std::vector<std::pair<std::size_t, std::size_t>>& pairs) {
  PairSet s;
  for (auto [i, j] : pairs) ++s[{std::min(i, j), std::max(i, j)}];
  return s;
}

// Returns the distance with each component wrapped by the nearest whole box length when a box is
// given.
float min_image_dist(Vec3 a, Vec3 b, const std::optional<PbcBox>& pbc) {
  float dd = 0;
  for (int k = 0; k < 3; ++k) {
    float d = a[k] - b[k];
    if (pbc) d -= std::round(d / pbc->length[k]) * pbc->length[k];
    dd += d * d;
  }
  return std::sqrt(dd);
}

TEST(CellListTest, MatchesBruteForceOnRandomConfigurations) {
  std::mt19937 rng(11);
  struct Case {
    float spread;
    std::size_t n;
    bool periodic;
  };
  // compact (dense grid), thin (sparse map), periodic with few and many cells
  const Case cases[] = {{6, 200, false}, {200, 60, false}, {400, 300, false}, {12, 150, true}, {200, 80, true}, {5, 40, true}};
  for (const Case& cs : cases) {
    std::uniform_real_distribution<float> u(-0.3f * cs.spread, 1.3f * cs.spread);
    std::vector<Vec3> pos(cs.n);
    for (auto& p : pos) p = {u(rng), u(rng), u(rng)};
    // a few coincident points and points clustered along one line
    pos[1] = pos[0];
    pos[2] = {pos[0][0] + 0.5f, pos[0][1], pos[0][2]};
    std::optional<PbcBox> pbc;
    if (cs.periodic) pbc = *PbcBox::from_size({cs.spread, cs.spread, cs.spread});
    std::vector<std::size_t> considered;
    // After an index with i % 7 == 3 the next one is skipped (4, 11, 18, ...), so some atoms are
    // left out of the list.
    for (std::size_t i = 0; i < cs.n; i += (i % 7 == 3 ? 2 : 1)) considered.push_back(i);
    // The cell size is 1.7320508 * 2 * 1 = 3.46. Every considered pair closer than that must be a
    // candidate, and pairs farther apart may also appear.
    const float max_radius = 1.0f, fbins = 1.7320508f, cell = fbins * 2 * max_radius;
    ObjectiveBuffer b;
    for (int again = 0; again < 2; ++again) {  // the second call reuses the buffer
      const auto pairs = candidate_pairs(considered, pos, fbins, max_radius, pbc, b);
      const PairSet got = as_set(pairs);
      std::set<std::size_t> cons(considered.begin(), considered.end());
      // Every candidate must be two different considered atoms, listed once.
      for (auto [ij, n] : got) {
        EXPECT_TRUE(cons.count(ij.first) && cons.count(ij.second));
        EXPECT_NE(ij.first, ij.second);
        EXPECT_EQ(n, 1) << ij.first << "," << ij.second;
      }
      for (std::size_t a = 0; a < considered.size(); ++a)
        for (std::size_t c = a + 1; c < considered.size(); ++c) {
          const std::size_t i = considered[a], j = considered[c];
          // The 0.999 factor leaves out pairs whose distance rounds to the cell size itself.
          if (min_image_dist(pos[i], pos[j], pbc) < cell * 0.999f) {
            EXPECT_TRUE(got.count({std::min(i, j), std::max(i, j)})) << "missing " << i << "," << j;
          }
        }
    }
  }
}

TEST(CellListTest, CellIdsAndSmallGrids) {
  const std::array<std::uint64_t, 3> n{5, 5, 5};
  const Vec3 o{0, 0, 0}, len{10, 10, 10};
  // Five cells of 2 along each 10 A axis. Periodic -0.5 wraps to 9.5, giving cell 4, and 10.2
  // wraps to 0.2, giving cell 0.
  EXPECT_EQ(position_to_cell_id({-0.5f, 0, 0}, o, len, n, true, 2.0f), 4u);
  EXPECT_EQ(position_to_cell_id({10.2f, 0, 0}, o, len, n, true, 2.0f), 0u);
  // Without wrapping, coordinates are clamped to the edge cells.
  EXPECT_EQ(position_to_cell_id({-0.5f, 0, 0}, o, len, n, false, 2.0f), 0u);
  // x = 99 clamps to 4, y = 3 gives 1 and z = 5 gives 2. The id is ix + 5 * (iy + 5 * iz) = 59,
  // with x varying fastest.
  EXPECT_EQ(position_to_cell_id({99, 3, 5}, o, len, n, false, 2.0f), 4u + 5 * (1 + 5 * 2));

  // All atoms within one cell size, no box: in-cell pairs in consideration order.
  std::vector<Vec3> pos = {{0, 0, 0}, {0.5f, 0.5f, 0}, {1, 0, 1}};
  std::vector<std::size_t> all = {2, 0, 1};
  ObjectiveBuffer b;
  // Pairs come out in the order the atoms were listed for consideration, not by index.
  EXPECT_EQ(candidate_pairs(all, pos, 1.0f, 1.0f, std::nullopt, b),
            (std::vector<std::pair<std::size_t, std::size_t>>{{2, 0}, {2, 1}, {0, 1}}));

  // Periodic axis of two cells: the pair across them is produced once.
  const PbcBox box = *PbcBox::from_size({4, 100, 100});
  std::vector<Vec3> two = {{0.5f, 50, 50}, {2.5f, 50, 50}};
  const auto pairs = candidate_pairs(std::vector<std::size_t>{0, 1}, two, 1.0f, 1.0f, box, b);
  EXPECT_EQ(pairs.size(), 1u);
}

// ------------------------------------------------------ state evaluation

struct TwoStructureSystem {
  config::PackConfig config;
  std::vector<std::vector<AtomRecord>> template_atoms;
  std::vector<TemplateAtoms> templates;
  std::vector<AtomRecord> atoms;
  std::vector<Vec3> positions;
  std::vector<AtomParams> params;
  std::vector<std::size_t> mol_structure;

  // molecules 0 and 1: structure 0, overlapping; molecule 2: structure 1, apart
  TwoStructureSystem() {
    config.structures.resize(2);
    template_atoms = {{atom(1)}, {atom(1)}};
    for (const auto& t : template_atoms) templates.emplace_back(t);
    // Molecules 0 and 1 (structure 0) are 1 apart with radius 1, giving (1 - 4)^2 = 9 and overlap
    // 1. Molecule 2 (structure 1) is 20 away from both.
    atoms = {atom(1, {0, 0, 0}), atom(2, {1, 0, 0}), atom(3, {20, 0, 0})};
    positions = positions_of(atoms);
    params = {radius(1), radius(1), radius(1)};
    mol_structure = {0, 0, 1};
  }
  PResult<PenaltyValue> eval(std::optional<std::size_t> spec, ObjectiveBuffer& b) {
    return gencan::evaluate_state(config, atoms, positions, params, mol_structure, templates, std::nullopt, false,
                                  true, spec, std::nullopt, b);
  }
};

TEST(StateTest, SelectionDecidesConsideredAtoms) {
  TwoStructureSystem s;
  ObjectiveBuffer b;
  // Only structure 1's copy is free: the pair term sees its atom alone.
  auto one = s.eval(1, b);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->f, 0.0f);
  // The same buffer without filter: molecules 0 and 1 are movable now.
  auto all = s.eval(std::nullopt, b);
  ASSERT_TRUE(all);
  EXPECT_FLOAT_EQ(all->f, 9.0f);
  // Filtering on structure 0 gives the full result, since structure 1's molecule touches nothing.
  auto zero = s.eval(0, b);
  ASSERT_TRUE(zero);
  EXPECT_FLOAT_EQ(zero->f, 9.0f);
  EXPECT_FLOAT_EQ(zero->overlap, 1.0f);

  // Structure 7 exists in the config but has no template, which the evaluation reports as an
  // error.
  s.mol_structure.push_back(7);  // a molecule of a structure with no template
  s.config.structures.resize(8);
  auto bad = s.eval(std::nullopt, b);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().detail(), "missing template entry");
}

// --------------------------------------------------------- optimiser call

TEST(OptimizeGencanTest, SeparatesOverlappingMolecules) {
  config::PackConfig cfg;
  cfg.gencan_maxit = 200;
  cfg.precision = 0.01f;
  config::StructureSpec st;
  st.count = 4;
  st.constraints = {box_inside({0, 0, 0}, {8, 8, 8})};
  cfg.structures = {st};
  std::vector<AtomRecord> tmpl = {atom(1, {-0.5f, 0, 0}), atom(1, {0.5f, 0, 0})};
  std::vector<TemplateAtoms> templates = {tmpl};
  std::vector<AtomRecord> atoms;
  std::vector<TestPose> poses(4);
  for (int m = 0; m < 4; ++m) {
    poses[m].centre = {4.0f + 0.3f * m, 4.0f + 0.2f * (m % 2), 4.0f - 0.1f * m};
    poses[m].euler = {0.3f * m, 0.2f, -0.4f * m};
    atoms.push_back(atom(m + 1));
    atoms.push_back(atom(m + 1));
  }
  std::vector<std::size_t> mol_structure(4, 0);
  std::vector<AtomParams> params(8, radius(0.75f));
  std::vector<Vec3> pos(8);
  {
    std::vector<MolInfo> mols;
    auto r = build_mol_info(cfg.structures, atoms, mol_structure, templates, std::nullopt, std::nullopt);
    ASSERT_TRUE(r);
    const auto x = pack_variables<TestPose>(poses, *r);
    update_positions<TestPose>(x, poses, *r, atoms, pos);
  }
  ObjectiveBuffer b;
  auto before = gencan::evaluate_state(cfg, atoms, pos, params, mol_structure, templates, std::nullopt, false, true,
                                       std::nullopt, std::nullopt, b);
  ASSERT_TRUE(before);
  ASSERT_GT(before->overlap, 0.5f);

  auto r = gencan::optimize_gencan<TestPose>(cfg, atoms, pos, params, poses, mol_structure, templates, std::nullopt,
                                             true, std::nullopt, std::nullopt, streaming::StreamEmitter(false));
  ASSERT_TRUE(r);
  // Overlap, constraint and total penalty must all end near zero.
  EXPECT_LE(r->overlap, 0.01f);
  EXPECT_LE(r->constraint, 0.01f);
  EXPECT_LT(r->f, 1e-3f);
  // Independent check of the final geometry: poses, atom records and flat
  // positions agree, and atoms of different molecules keep their distance.
  for (int m = 0; m < 4; ++m) {
    const Mat3 rot = euler_rotation(poses[m].euler[0], poses[m].euler[1], poses[m].euler[2]);
    for (int l = 0; l < 2; ++l) {
      const auto q = place(poses[m].centre, rot, tmpl[l].position);
      for (int k = 0; k < 3; ++k) {
        EXPECT_FLOAT_EQ(pos[2 * m + l][k], q[k]);
        EXPECT_EQ(atoms[2 * m + l].position[k], pos[2 * m + l][k]);
        // The 0.1 slack allows the small residual constraint penalty the test accepts.
        EXPECT_GT(q[k], -0.1f);
        EXPECT_LT(q[k], 8.1f);
      }
    }
  }
  for (int i = 0; i < 8; ++i)
    for (int j = i + 1; j < 8; ++j)
      if (i / 2 != j / 2) {
        // 1.5 is the sum of two radii of 0.75, less 0.01 for the residual penalty.
        EXPECT_GT(min_image_dist(pos[i], pos[j], std::nullopt), 1.5f - 0.01f) << i << "," << j;
      }
}

TEST(OptimizeGencanTest, EdgeCalls) {
  config::PackConfig cfg;
  cfg.structures.resize(2);
  cfg.structures[1].fixed = true;
  cfg.structures[1].rotate = false;
  std::vector<AtomRecord> tmpl = {atom(1)};
  std::vector<TemplateAtoms> templates = {tmpl, tmpl};
  std::vector<AtomRecord> atoms = {atom(1, {0, 0, 0}), atom(2, {0.5f, 0, 0})};
  std::vector<Vec3> pos = positions_of(atoms);
  std::vector<AtomParams> params(2, radius(1));
  std::vector<TestPose> poses(2);
  poses[0].centre = {0, 0, 0};
  poses[1].centre = {0.5f, 0, 0};
  std::vector<std::size_t> ms = {0, 1};
  const streaming::StreamEmitter off(false);

  // Zero molecules.
  std::vector<TestPose> none;
  // An empty pose span and molecule list give zero penalty without error.
  auto z = gencan::optimize_gencan<TestPose>(cfg, atoms, pos, params, std::span<TestPose>(none), {}, templates,
                                             std::nullopt, true, std::nullopt, std::nullopt, off);
  ASSERT_TRUE(z);
  EXPECT_EQ(z->f, 0.0f);

  // Build errors come back unchanged, before anything moves.
  std::vector<TemplateAtoms> one = {tmpl};
  // Two structures but one template: record building fails and the error is returned as is.
  auto e = gencan::optimize_gencan<TestPose>(cfg, atoms, pos, params, poses, ms, one, std::nullopt, true,
                                             std::nullopt, std::nullopt, off);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().detail(), "missing template entry");

  // maxit 0: the penalty where things are.
  cfg.gencan_maxit = 0;
  auto m0 = gencan::optimize_gencan<TestPose>(cfg, atoms, pos, params, poses, ms, templates, std::nullopt, true,
                                              std::nullopt, std::nullopt, off);
  ASSERT_TRUE(m0);
  // The atoms are 0.5 apart with radius 1, so overlap = 2 - 0.5 = 1.5.
  EXPECT_FLOAT_EQ(m0->overlap, 1.5f);

  // The fixed molecule stays exactly where it is; the other one moves away.
  cfg.gencan_maxit = 100;
  auto m = gencan::optimize_gencan<TestPose>(cfg, atoms, pos, params, poses, ms, templates, std::nullopt, true,
                                             std::nullopt, std::nullopt, off);
  ASSERT_TRUE(m);
  EXPECT_LE(m->overlap, 0.01f);
  EXPECT_EQ(pos[1], (Vec3{0.5f, 0, 0}));
  EXPECT_EQ(poses[1].centre, (std::array<float, 3>{0.5f, 0, 0}));
  EXPECT_NE(pos[0], (Vec3{0, 0, 0}));

  // Constraint-only call for structure 0: its copy is pulled into its box,
  // the other molecule is not touched.
  cfg.structures[0].constraints = {box_inside({5, 5, 5}, {6, 6, 6})};
  const Vec3 other = pos[1];
  // false turns the overlap term off, so overlap reads 0. Spec 0 frees only structure 0's copy,
  // leaving the fixed one in place.
  auto c = gencan::optimize_gencan<TestPose>(cfg, atoms, pos, params, poses, ms, templates, std::nullopt, false, 0,
                                             std::nullopt, off);
  ASSERT_TRUE(c);
  EXPECT_LE(c->constraint, 0.01f);
  EXPECT_EQ(c->overlap, 0.0f);
  for (int k = 0; k < 3; ++k) {
    EXPECT_GT(pos[0][k], 4.9f);
    EXPECT_LT(pos[0][k], 6.1f);
    // The atom records are updated along with the flat positions.
    EXPECT_EQ(atoms[0].position[k], pos[0][k]);
  }
  EXPECT_EQ(pos[1], other);
}

}  // namespace
