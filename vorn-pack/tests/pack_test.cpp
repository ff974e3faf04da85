// The packing run on small systems: placement operations, molecule
// numbering and residue modes, failures, reproducibility, restart outputs,
// the overlap check, the movebad pass and the relaxation.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "vorn-pack/src/movebad.hpp"
#include "vorn-pack/src/pack.hpp"
#include "vorn-pack/src/pack_ops.hpp"
#include "vorn-pack/src/relax.hpp"
#include "vorn-pack/src/restart.hpp"
#include "vorn-pack/src/gencan_variables.hpp"

using namespace vorn_pack;
using namespace vorn_pack::pack_ops;
using config::PackConfig;
using config::StructureSpec;
using zodi_core::constraints::ConstraintMode;
using zodi_core::constraints::ConstraintSpec;
using zodi_core::constraints::ShapeSpec;

namespace {

std::string temp_path(const std::string& name) {
  return testing::TempDir() + "vorn_pack_" + std::to_string(::getpid()) + "_" + name;
}

// An XYZ molecule file of the given atoms (name and position).
std::string xyz_file(const std::string& name, const std::vector<Vec3>& atoms) {
  const std::string path = temp_path(name);
  std::ofstream f(path);
  f << atoms.size() << "\nmolecule\n";
  for (const Vec3& p : atoms) f << "O " << p[0] << " " << p[1] << " " << p[2] << "\n";
  return path;
}

const std::string& one_atom() {
  static const std::string p = xyz_file("one.xyz", {{0, 0, 0}});
  return p;
}
const std::string& three_atoms() {
  static const std::string p = xyz_file("three.xyz", {{0, 0, 0}, {0.96f, 0, 0}, {-0.24f, 0.93f, 0}});
  return p;
}

StructureSpec structure(const std::string& path, std::uint64_t count) {
  StructureSpec s;
  s.path = path;
  s.count = count;
  return s;
}

ConstraintSpec inside_box(Vec3 lo, Vec3 hi) { return {ConstraintMode::Inside, ShapeSpec::Box{lo, hi}}; }

PackConfig config_of(std::vector<StructureSpec> structures, Vec3 box = {20, 20, 20}) {
  PackConfig c;
  c.box.size = box;
  c.structures = std::move(structures);
  c.seed = 5;
  return c;
}

std::string run_error(const PackConfig& c) {
  auto r = pack::run(c);
  return r.ok() ? std::string("ok") : r.error().to_string();
}

std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace

// ------------------------------------------------------------ placement ops

TEST(PlacementOps, RandomCentreStaysClearOfTheFaces) {
  Rng rng = Rng::from_seed(1);
  // Longer than the diagonal: no orientation fits. Wider than one edge only:
  // the centre spans that whole edge.
  EXPECT_EQ(random_center(rng, {6, 6, 6}, 5.2f).error().to_string(),
            "invalid config: structure radius exceeds box size");
  for (int i = 0; i < 50; ++i) {
    const Vec3 c = *random_center(rng, {10, 20, 20}, 5);
    EXPECT_GE(c[0], 0.0f);
    EXPECT_LT(c[0], 10.0f);
    EXPECT_GE(c[1], 5.0f);
    EXPECT_LT(c[1], 15.0f);
  }
  for (int i = 0; i < 200; ++i) {
    const Vec3 c = *random_center(rng, {10.001f, 20, 30}, 5);
    EXPECT_GE(c[0], 5.0f);
    EXPECT_LT(c[0], 5.001f);
    const Vec3 z = *random_center(rng, {1, 2, 3}, 0);
    for (int k = 0; k < 3; ++k) {
      EXPECT_GE(z[k], 0.0f);
      EXPECT_LT(z[k], static_cast<float>(k + 1));
    }
  }
}

TEST(PlacementOps, QuaternionAndEulerPlacementsAgree) {
  MoleculeTemplate t;
  for (const Vec3& p : std::vector<Vec3>{{1, 0, 0}, {0.3f, -2, 0.7f}, {-1.5f, 0.2f, 2}}) {
    vorn_structure::model::AtomRecord a;
    a.position = p;
    t.atoms.push_back(a);
  }
  Rng rng = Rng::from_seed(3);
  std::vector<Vec3> out;
  for (int i = 0; i < 50; ++i) {
    const Quaternion q = Quaternion::random(rng);
    const Vec3 e = q.to_packmol_euler();
    transform_positions_into(t, q, {1, 2, 3}, out);
    const auto r = gencan_objective::euler_rotation(e[0], e[1], e[2]);
    for (std::size_t l = 0; l < out.size(); ++l) {
      const Vec3 want = gencan_objective::place({1, 2, 3}, r, t.atoms[l].position);
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(out[l][k], want[k], 2e-5f);
    }
  }
  // a1 = pi/2 turns (1, 0, 0) into (0, -1, 0).
  transform_positions_into(t, Quaternion::from_packmol_euler(1.5707964f, 0, 0), {0, 0, 0}, out);
  EXPECT_NEAR(out[0][0], 0.0f, 1e-6f);
  EXPECT_NEAR(out[0][1], -1.0f, 1e-6f);
}

TEST(PlacementOps, ConstraintTestWithFacesAtomsAndPeriodicImages) {
  StructureSpec s = structure("x", 1);
  s.constraints = {inside_box({0, 0, 0}, {10, 10, 10})};
  const std::vector<Vec3> on_face = {{10, 0, 5}}, outside = {{10.0001f, 5, 5}};
  EXPECT_TRUE(satisfies_structure_constraints(on_face, s, std::nullopt));
  EXPECT_FALSE(satisfies_structure_constraints(outside, s, std::nullopt));
  // Judged by the image inside a periodic box: x = 12 as 2, x = -1 as 9.
  StructureSpec half = structure("x", 1);
  half.constraints = {inside_box({0, 0, 0}, {5, 10, 10})};
  const auto box = *zodi_core::pbc::PbcBox::from_size({10, 10, 10});
  EXPECT_TRUE(satisfies_structure_constraints(std::vector<Vec3>{{12, 5, 5}}, half, box));
  EXPECT_FALSE(satisfies_structure_constraints(std::vector<Vec3>{{-1, 5, 5}}, half, box));
  // Atom constraints: only the listed atom; an index beyond the molecule fails.
  StructureSpec atoms = structure("x", 1);
  atoms.atom_constraints = {{{2}, inside_box({0, 0, 0}, {1, 1, 1})}};
  EXPECT_TRUE(satisfies_structure_constraints(std::vector<Vec3>{{5, 5, 5}, {0.5f, 0.5f, 0.5f}}, atoms, std::nullopt));
  EXPECT_FALSE(satisfies_structure_constraints(std::vector<Vec3>{{0.5f, 0.5f, 0.5f}, {5, 5, 5}}, atoms, std::nullopt));
  EXPECT_FALSE(satisfies_structure_constraints(std::vector<Vec3>{{0.5f, 0.5f, 0.5f}}, atoms, std::nullopt));
}

TEST(PlacementOps, ChainLetters) {
  StructureSpec s = structure("x", 1);
  s.changechains = true;
  const std::pair<int, char32_t> table[] = {{1, U'A'}, {26, U'Z'}, {27, U'1'}, {36, U'0'}, {37, U'#'}, {0, U'A'}, {-4, U'A'}};
  for (const auto& [m, want] : table) {
    std::vector<vorn_structure::model::AtomRecord> atoms(2);
    apply_chain(atoms, s, m);
    EXPECT_EQ(atoms[1].chain, want) << m;
  }
  s.changechains = false;
  s.chain = "QR";
  std::vector<vorn_structure::model::AtomRecord> atoms(1);
  apply_chain(atoms, s, 40);
  EXPECT_EQ(atoms[0].chain, U'Q');
}

// --------------------------------------------------------------------- runs

TEST(PackRun, InputOrderAndResidueModes) {
  // The three-atom molecules are placed first (largest first) but written
  // where the input puts them: after the thirty single atoms.
  StructureSpec small = structure(one_atom(), 30);
  small.resnumbers = 0;
  StructureSpec big = structure(three_atoms(), 2);
  big.resnumbers = 3;
  big.changechains = true;
  PackConfig c = config_of({small, big});
  auto r = pack::run_with_summary(c, false);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  const auto& atoms = r->output.atoms;
  ASSERT_EQ(atoms.size(), 36u);
  for (int k = 0; k < 30; ++k) {
    EXPECT_EQ(atoms[k].mol_id, k + 1);
    EXPECT_EQ(atoms[k].resid, k + 1);  // mode 0: the copy number within the structure
  }
  for (int k = 30; k < 36; ++k) {
    const int molecule = 31 + (k - 30) / 3;
    EXPECT_EQ(atoms[k].mol_id, molecule);
    EXPECT_EQ(atoms[k].resid, molecule);  // mode 3: the molecule number
    EXPECT_EQ(atoms[k].chain, molecule == 31 ? U'5' : U'6');
  }
  // Each written three-atom block is one rigid copy of the template.
  for (int m = 30; m < 36; m += 3) {
    const auto d = [&](int i, int j) {
      float s = 0.0f;
      for (int k = 0; k < 3; ++k) s += (atoms[i].position[k] - atoms[j].position[k]) * (atoms[i].position[k] - atoms[j].position[k]);
      return std::sqrt(s);
    };
    EXPECT_NEAR(d(m, m + 1), 0.96f, 1e-3f);
    EXPECT_NEAR(d(m, m + 2), std::sqrt(0.24f * 0.24f + 0.93f * 0.93f), 1e-3f);
  }
  EXPECT_TRUE(r->summary.converged);
  EXPECT_EQ(r->summary.check.close_pairs, 0u);
}

TEST(PackRun, ResidueCounterAcrossMolecules) {
  // Mode 2 with a template of residues 5 to 7: copies get 1-3, 4-6, 7-9.
  const std::string path = temp_path("res.pdb");
  std::ofstream(path) << "ATOM      1  CA  ALA A   5       0.000   0.000   0.000  1.00  0.00           C\n"
                         "ATOM      2  CA  ALA A   6       3.800   0.000   0.000  1.00  0.00           C\n"
                         "ATOM      3  CA  ALA A   7       7.600   0.000   0.000  1.00  0.00           C\nEND\n";
  StructureSpec s = structure(path, 3);
  s.fixed = true;
  s.positions = std::vector<config::Point>{{10, 5, 5}, {10, 10, 5}, {10, 15, 5}};
  auto r = pack::run(config_of({s}));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  std::vector<int> resid;
  for (const auto& a : r->atoms) resid.push_back(a.resid);
  EXPECT_EQ(resid, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_NEAR(r->atoms[0].position[0], 10 - 3.8f, 1e-5f);  // centred on the mean, then placed
}

TEST(PackRun, SameSeedSameResult) {
  PackConfig c = config_of({structure(three_atoms(), 40)}, {12, 12, 12});
  c.structures[0].constraints = {inside_box({0, 0, 0}, {12, 12, 12})};
  auto a = pack::run(c), b = pack::run(c);
  c.seed = 6;
  auto other = pack::run(c);
  ASSERT_TRUE(a.ok() && b.ok() && other.ok());
  EXPECT_EQ(a->atoms, b->atoms);
  EXPECT_NE(a->atoms, other->atoms);
}

TEST(PackRun, Failures) {
  StructureSpec s = structure(one_atom(), 2);
  s.restart_from = temp_path("two.restart");
  ASSERT_TRUE(restart::write_restart(*s.restart_from, std::vector<restart::RestartEntry>(3)).ok());
  EXPECT_EQ(run_error(config_of({s})),
            "invalid config: restart_from entry count does not match count for structure " + one_atom());

  StructureSpec ac = structure(three_atoms(), 1);
  ac.atom_constraints = {{{7}, inside_box({0, 0, 0}, {5, 5, 5})}};
  EXPECT_EQ(run_error(config_of({ac})),
            "invalid config: atom constraint index 7 out of range for structure " + three_atoms() + " (3 atoms)");

  // Inside one sphere and outside a larger one around the same centre.
  StructureSpec never = structure(one_atom(), 1);
  never.constraints = {{ConstraintMode::Inside, ShapeSpec::Sphere{{5, 5, 5}, 1}},
                       {ConstraintMode::Outside, ShapeSpec::Sphere{{5, 5, 5}, 2}}};
  PackConfig c = config_of({never});
  c.max_attempts = 50;
  EXPECT_EQ(run_error(c), "placement failed: failed to place structure " + one_atom() +
                             ": 0 of its 1 copy placed; no orientation of the next one in 50 tries meets its constraints");

  // A region that cannot hold the molecule (in its fixed orientation, when
  // it has one) is refused before anything is placed, with the region and
  // the molecule's figures. The tetrahedron spans 4.2 x 3.7 x 1.7 A along
  // its principal axes, is sqrt(3) thick at its thinnest (across its slanted
  // face) and 3 sqrt(2) from end to end; the nearly regular one is 2 A thick
  // between two opposite edges and too long for no cube it is too thick for.
  const std::string tetra = xyz_file("tetra.xyz", {{0, 0, 0}, {3, 0, 0}, {0, 3, 0}, {0, 0, 3}});
  const std::string round = xyz_file("round.xyz", {{1, 1.04f, 1.08f}, {1, -1.04f, -1.08f}, {-1, 1.04f, -1.08f},
                                                   {-1, -1.04f, 1.08f}});
  const std::string spans = "the molecule spans 4.2 x 3.7 x 1.7 A along its principal axes and ";
  struct Row {
    std::string path;
    ConstraintSpec region;
    bool rotate;
    std::string why;
  };
  const Row rows[] = {
      {tetra, inside_box({0, 0, 0}, {10, 10, 1}), true,
       " of 10.0 x 10.0 x 1.0 A (x 0.0 to 10.0, y 0.0 to 10.0, z 0.0 to 1.0): " + spans +
           "is 1.7 A thick at its thinnest, more than the 1.0 A across the region"},
      {round, {ConstraintMode::Inside, ShapeSpec::Cube{{5, 5, 5}, 1.76f}}, true,
       " of 1.8 x 1.8 x 1.8 A (x 4.1 to 5.9, y 4.1 to 5.9, z 4.1 to 5.9): the molecule spans 2.2 x 2.1 x 2.0 A along "
       "its principal axes and is 2.0 A thick at its thinnest, more than the 1.8 A across the region"},
      // Shorter than the box about the sphere from corner to corner, longer
      // than the sphere across.
      {tetra, {ConstraintMode::Inside, ShapeSpec::Sphere{{5, 5, 5}, 1.9f}}, true,
       ", a sphere of radius 1.9 A about (5.0, 5.0, 5.0): " + spans +
           "is 4.2 A from end to end, more than the sphere's diameter of 3.8 A"},
      // Turned, it would fit the 2 A slab.
      {tetra, inside_box({0, 0, 0}, {10, 10, 2}), false,
       " of 10.0 x 10.0 x 2.0 A (x 0.0 to 10.0, y 0.0 to 10.0, z 0.0 to 2.0): in its fixed orientation the molecule "
       "spans 3.0 x 3.0 x 3.0 A along x, y and z, more than the region along z"},
  };
  for (const Row& row : rows) {
    StructureSpec held = structure(row.path, 2);
    held.constraints = {row.region};
    held.rotate = row.rotate;
    PackConfig c = config_of({held});
    c.max_attempts = 200;
    EXPECT_EQ(run_error(c),
              "invalid config: structure " + row.path + " does not fit inside its region" + row.why);
  }

  StructureSpec fixed = structure(one_atom(), 1);
  fixed.fixed = true;
  fixed.positions = std::vector<config::Point>{{5, 5, 5}};
  StructureSpec twin = fixed;
  EXPECT_EQ(run_error(config_of({fixed, twin})), "placement failed: fixed placement overlaps");
  PackConfig apart = config_of({fixed, twin});
  apart.avoid_overlap = false;
  EXPECT_EQ(run_error(apart), "ok");
  fixed.constraints = {inside_box({0, 0, 0}, {1, 1, 1})};
  EXPECT_EQ(run_error(config_of({fixed})), "placement failed: fixed placement violates constraints");
}

TEST(PackRun, CopiesNoTriedPoseFitsStartInTheirRegion) {
  // The tetrahedron lies in a 1.9 A slab only turned within a few degrees of
  // one orientation: no pose of 5 tries fits, so each copy starts at a pose
  // in its slab and the optimiser turns it in, for every seed.
  StructureSpec thin = structure(xyz_file("flat_tetra.xyz", {{0, 0, 0}, {3, 0, 0}, {0, 3, 0}, {0, 0, 3}}), 3);
  thin.constraints = {inside_box({0, 0, 0}, {12, 12, 1.9f})};
  for (const std::uint64_t seed : {1u, 2u, 3u}) {
    PackConfig c = config_of({thin});
    c.max_attempts = 5;
    c.seed = seed;
    auto r = pack::run_with_summary(c, false);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_TRUE(r->summary.converged) << seed;
    for (const auto& a : r->output.atoms) {
      EXPECT_GT(a.position[2], -0.1f) << seed;
      EXPECT_LT(a.position[2], 2.0f) << seed;
    }
  }
}

TEST(PackOps, ShapeOfAMolecule) {
  // A regular tetrahedron turned off the axes: thinnest between two opposite
  // edges (a kink of the width, not a face), 2 A; 4 / sqrt(3) across a face.
  const Quaternion q = Quaternion::from_packmol_euler(0.4f, 1.1f, 0.7f);
  std::vector<Vec3> tetra;
  for (const Vec3& p : std::vector<Vec3>{{1, 1, 1}, {1, -1, -1}, {-1, 1, -1}, {-1, -1, 1}}) {
    const auto m = q.to_matrix();
    tetra.push_back({m[0][0] * p[0] + m[0][1] * p[1] + m[0][2] * p[2], m[1][0] * p[0] + m[1][1] * p[1] + m[1][2] * p[2],
                     m[2][0] * p[0] + m[2][1] * p[1] + m[2][2] * p[2]});
  }
  EXPECT_NEAR(thinnest_width(tetra), 2.0f, 1e-4f);
  EXPECT_NEAR(largest_distance(tetra), 2.0f * std::sqrt(2.0f), 1e-5f);
  // A 4 x 2 x 1 block of corners: its principal extents, and its thinnest
  // width along the shortest edge; turned by q, its extents along x, y, z
  // are those of its corners.
  std::vector<Vec3> block;
  for (const float x : {0.0f, 4.0f})
    for (const float y : {0.0f, 2.0f})
      for (const float z : {0.0f, 1.0f}) block.push_back({x, y, z});
  const auto e = principal_extents(block);
  EXPECT_NEAR(e[0], 4.0f, 1e-5f);
  EXPECT_NEAR(e[1], 2.0f, 1e-5f);
  EXPECT_NEAR(e[2], 1.0f, 1e-5f);
  EXPECT_NEAR(thinnest_width(block), 1.0f, 1e-5f);
  EXPECT_EQ(turned_extents(block, Quaternion::identity()), (Vec3{4.0f, 2.0f, 1.0f}));
  EXPECT_FLOAT_EQ(thinnest_width(std::vector<Vec3>{{1, 2, 3}}), 0.0f);
}

TEST(PackRun, RestartOutputsPerStructure) {
  StructureSpec a = structure(one_atom(), 4), b = structure(three_atoms(), 2);
  a.restart_to = temp_path("a.restart");
  b.restart_to = temp_path("b.restart");
  PackConfig c = config_of({a, b});
  c.restart_to = temp_path("all.restart");
  auto r = pack::run(c);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(restart::read_restart(*a.restart_to)->size(), 4u);
  EXPECT_EQ(restart::read_restart(*b.restart_to)->size(), 2u);
  const auto all = *restart::read_restart(*c.restart_to);
  ASSERT_EQ(all.size(), 6u);
  // The whole-run file lists molecules in input order, as restart_from reads
  // it back (structure a's copies, then b's), whatever order they were placed in.
  const auto ra = *restart::read_restart(*a.restart_to), rb = *restart::read_restart(*b.restart_to);
  for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(all[k], ra[k]) << k;
  for (std::size_t k = 0; k < 2; ++k) EXPECT_EQ(all[4 + k], rb[k]) << k;
}

// ------------------------------------------------------------ overlap check

TEST(OverlapCheck, ToleranceMoleculesAndPeriodicFaces) {
  auto atom = [](int mol, Vec3 p) {
    vorn_structure::model::AtomRecord a;
    a.mol_id = mol;
    a.position = p;
    return a;
  };
  using Atoms = std::vector<vorn_structure::model::AtomRecord>;
  EXPECT_EQ(pack::check_overlaps(Atoms{}, 2, std::nullopt).close_pairs, 0u);
  EXPECT_EQ(pack::check_overlaps(Atoms{atom(1, {0, 0, 0}), atom(2, {2, 0, 0})}, 2, std::nullopt).close_pairs, 0u);
  const auto near = pack::check_overlaps(Atoms{atom(1, {0, 0, 0}), atom(2, {1.999f, 0, 0})}, 2, std::nullopt);
  EXPECT_EQ(near.close_pairs, 1u);
  EXPECT_NEAR(*near.min_distance, 1.999f, 1e-6f);
  EXPECT_EQ(pack::check_overlaps(Atoms{atom(1, {0, 0, 0}), atom(1, {1, 0, 0})}, 2, std::nullopt).close_pairs, 0u);
  // Across a face of a periodic box of 20: 0.5 and 19.7 are 0.8 apart.
  const Atoms across = {atom(1, {0.5f, 5, 5}), atom(2, {19.7f, 5, 5})};
  EXPECT_EQ(pack::check_overlaps(across, 2, std::nullopt).close_pairs, 0u);
  const auto wrapped = pack::check_overlaps(across, 2, *zodi_core::pbc::PbcBox::from_size({20, 20, 20}));
  EXPECT_EQ(wrapped.close_pairs, 1u);
  EXPECT_NEAR(*wrapped.min_distance, 0.8f, 1e-4f);
  // One molecule across the box of 20, far from the origin: its ends are
  // 0.9 apart through its own image and count; its neighbouring atoms, 1.5
  // apart within it, do not, nor does anything without the box.
  const Atoms own = {atom(1, {1000.4f, 5, 5}), atom(1, {1001.9f, 5, 5}), atom(1, {1019.5f, 5, 5})};
  const auto self = pack::check_overlaps(own, 2, *zodi_core::pbc::PbcBox::from_bounds({1000, 0, 0}, {1020, 20, 20}));
  EXPECT_EQ(self.close_pairs, 1u);
  EXPECT_NEAR(*self.min_distance, 0.9f, 1e-3f);
  EXPECT_EQ(pack::check_overlaps(own, 2, std::nullopt).close_pairs, 0u);
}

TEST(PackRun, PeriodicPackingHasNoOverlapAcrossFaces) {
  // Dense enough that molecules must use the faces.
  PackConfig c = config_of({structure(one_atom(), 60)}, {9, 9, 9});
  c.pbc = true;
  auto r = pack::run_with_summary(c, false);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->summary.converged);
  EXPECT_EQ(pack::check_overlaps(r->output.atoms, 1.98f, *zodi_core::pbc::PbcBox::from_size({9, 9, 9})).close_pairs,
            0u);
}

TEST(PackRun, CheckRefusesAnUnconvergedPacking) {
  PackConfig c = config_of({structure(one_atom(), 80)}, {6, 6, 6});
  c.nloop = 1;
  c.nloop0 = 1;
  c.gencan_maxit = 1;
  auto r = pack::run_with_summary(c, false);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->summary.converged);
  EXPECT_GT(r->summary.check.close_pairs, 0u);
  c.check = true;
  EXPECT_EQ(run_error(c), "placement failed: check failed: overlaps detected");
}

// ------------------------------------------------------------ movebad, relax

namespace {

// Single-atom molecules of one structure at the given centres.
struct OneAtomSystem {
  PackConfig config;
  std::vector<TemplateEntry> templates;
  std::vector<gencan::TemplateAtoms> template_atoms;
  std::vector<vorn_structure::model::AtomRecord> atoms;
  std::vector<Vec3> positions;
  std::vector<atom_params::AtomParams> params;
  std::vector<Pose> poses;
  std::vector<std::size_t> mol_structure;

  OneAtomSystem(const std::vector<Vec3>& centres, bool fixed_second = false) {
    config = *config_of({structure("one", centres.size())}).normalized();
    if (fixed_second) {
      config.structures.push_back(structure("fixed", 1));
      config.structures[1].fixed = true;
    }
    for (std::size_t s = 0; s < config.structures.size(); ++s) {
      TemplateEntry e;
      e.templ.atoms.resize(1);
      measure_template(e.templ);
      e.atom_params.resize(1);
      e.maxmove = centres.size();
      templates.push_back(e);
    }
    for (const auto& t : templates) template_atoms.emplace_back(t.templ.atoms);
    for (std::size_t i = 0; i < centres.size(); ++i) {
      vorn_structure::model::AtomRecord a;
      a.mol_id = static_cast<int>(i + 1);
      a.position = centres[i];
      atoms.push_back(a);
      positions.push_back(centres[i]);
      params.push_back(templates[0].atom_params[0]);
      poses.push_back({centres[i], {0, 0, 0}});
      mol_structure.push_back(fixed_second && i + 1 == centres.size() ? 1 : 0);
    }
  }
};

// The copies of one structure's template at the given poses: their atoms
// (molecule ids from 1) and positions, appended.
void lay_out(const TemplateEntry& e, const std::vector<Pose>& poses,
             std::vector<vorn_structure::model::AtomRecord>& atoms, std::vector<Vec3>& positions) {
  std::vector<Vec3> placed;
  for (std::size_t m = 0; m < poses.size(); ++m) {
    const auto& [centre, euler] = poses[m];
    transform_positions_into(e.templ, Quaternion::from_packmol_euler(euler[0], euler[1], euler[2]), centre, placed);
    for (const Vec3& q : placed) {
      vorn_structure::model::AtomRecord a;
      a.mol_id = static_cast<int>(m + 1);
      a.position = q;
      atoms.push_back(a);
      positions.push_back(q);
    }
  }
}

}  // namespace

TEST(Movebad, MovesTheWorstNextToTheBest) {
  // Molecules 1 and 2 overlap, 3 and 4 are clear; movefrac 0.25 allows one move.
  OneAtomSystem s({{5, 5, 5}, {5.5f, 5, 5}, {15, 15, 15}, {15, 5, 15}});
  s.config.movefrac = 0.25f;
  const auto index = movebad::build_movebad_index(s.atoms, s.mol_structure, 1);
  EXPECT_EQ(index.molecules_by_spec[0], (std::vector<std::int32_t>{1, 2, 3, 4}));
  spatial_hash::AtomGrid grid({0, 0, 0}, {20, 20, 20}, 3.5f, std::nullopt);
  grid.rebuild(s.positions);
  Rng rng = Rng::from_seed(9);
  std::optional<zodi_core::pbc::PbcBox> none;
  movebad::MovebadState st{s.config, s.templates, s.template_atoms, s.atoms, s.positions, s.params, grid, s.poses,
                           {20, 20, 20}, {0, 0, 0}, none, rng, s.mol_structure, index};
  ASSERT_TRUE(movebad::run_movebad_pass(st, std::nullopt).ok());
  // Equal scores: the later molecule moves, to within 0.3 of the best-placed
  // one (molecule 3, first of the sorted list).
  EXPECT_EQ(s.positions[0], (Vec3{5, 5, 5}));
  const Vec3 moved = s.positions[1];
  for (int k = 0; k < 3; ++k) EXPECT_LE(std::fabs(moved[k] - 15), 0.3f) << k;
  EXPECT_EQ(s.atoms[1].position, moved);
  EXPECT_EQ(s.poses[1].centre, moved);
  // Nothing bad left among these four: nothing moves, nothing is drawn.
  OneAtomSystem clear({{5, 5, 5}, {15, 15, 15}});
  grid.rebuild(clear.positions);
  Rng fresh = Rng::from_seed(9);
  const auto idx2 = movebad::build_movebad_index(clear.atoms, clear.mol_structure, 1);
  movebad::MovebadState st2{clear.config, clear.templates, clear.template_atoms, clear.atoms, clear.positions,
                            clear.params, grid, clear.poses, {20, 20, 20}, {0, 0, 0}, none, fresh,
                            clear.mol_structure, idx2};
  ASSERT_TRUE(movebad::run_movebad_pass(st2, std::nullopt).ok());
  EXPECT_EQ(fresh.buffer_index(), Rng::from_seed(9).buffer_index());
}

TEST(Movebad, AChainTriesFreshTurnsUnlessItsAtomsAreHeld) {
  // Three flat 16-atom copies: 1 well placed and turned, 2 and 3 on top of
  // each other. One of them moves beside copy 1; its first try, in copy 1's
  // turn, lies flat on it. A free chain takes a better try in a fresh turn;
  // a copy whose atoms are held (a lipid's head and tail by their planes)
  // keeps copy 1's turn, which its constraints were met in.
  std::vector<Vec3> plate;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) plate.push_back({static_cast<float>(i) - 1.5f, static_cast<float>(j) - 1.5f, 0.0f});
  const Vec3 turn{0.5f, 1.0f, 1.5f};
  const std::vector<Pose> start{{{10, 10, 10}, turn}, {{30, 30, 30}, {0, 0, 0}}, {{30, 30, 30.5f}, {0, 0, 0}}};
  for (const bool held : {false, true}) {
    PackConfig c = *config_of({structure("plate", 3)}, {40, 40, 40}).normalized();
    if (held)
      c.structures[0].atom_constraints.push_back({{1}, inside_box({-100, -100, -100}, {100, 100, 100})});
    TemplateEntry e;
    e.templ.atoms.resize(plate.size());
    for (std::size_t k = 0; k < plate.size(); ++k) e.templ.atoms[k].position = plate[k];
    measure_template(e.templ);
    e.atom_params.resize(plate.size());
    e.maxmove = 3;
    const std::vector<TemplateEntry> templates{e};
    const std::vector<gencan::TemplateAtoms> template_atoms{gencan::TemplateAtoms(e.templ.atoms)};
    std::vector<vorn_structure::model::AtomRecord> atoms;
    std::vector<Vec3> positions;
    lay_out(e, start, atoms, positions);
    std::vector<atom_params::AtomParams> params(positions.size());
    std::vector<Pose> poses = start;
    const std::vector<std::size_t> mol_structure(3, 0);
    const auto index = movebad::build_movebad_index(atoms, mol_structure, 1);
    spatial_hash::AtomGrid grid({0, 0, 0}, {40, 40, 40}, 3.5f, std::nullopt);
    grid.rebuild(positions);
    Rng rng = Rng::from_seed(9);
    std::optional<zodi_core::pbc::PbcBox> none;
    movebad::MovebadState st{c, templates, template_atoms, atoms, positions, params, grid, poses,
                             {40, 40, 40}, {0, 0, 0}, none, rng, mol_structure, index};
    ASSERT_TRUE(movebad::run_movebad_pass(st, std::nullopt).ok()) << held;
    EXPECT_EQ(poses[0].centre, start[0].centre) << held;
    // One of the two moved (which one hinges on equal scores), beside copy 1.
    const std::size_t moved = poses[1].centre == start[1].centre ? 2 : 1;
    EXPECT_EQ(poses[3 - moved].centre, start[3 - moved].centre) << held;
    const float step = 0.3f * e.templ.diameter;
    for (int k = 0; k < 3; ++k) EXPECT_LE(std::fabs(poses[moved].centre[k] - 10.0f), step) << held << k;
    if (held) {
      EXPECT_EQ(poses[moved].euler, turn);
    } else {
      EXPECT_NE(poses[moved].euler, turn);
    }
  }
}

TEST(Movebad, ACopyMeetingOnlyItsOwnImageIsMoved) {
  // Two straight 17-atom copies (1 A between atoms, radius 1) in a periodic
  // box 17.5 A along x and 40 A along y and z: copy 1 lies along y, clear of
  // everything; copy 2 along x, its end atoms 1.5 A apart through the face.
  // Its only contact is with its own image, which the objective and the
  // overlap check count: the pass takes it for the bad copy and moves it
  // beside copy 1, in the try of least overlap, clear of its own image.
  std::vector<Vec3> line;
  for (int i = 0; i < 17; ++i) line.push_back({static_cast<float>(i) - 8.0f, 0.0f, 0.0f});
  const Vec3 box{17.5f, 40.0f, 40.0f};
  const auto pbc = zodi_core::pbc::PbcBox::from_size(box);
  ASSERT_TRUE(pbc.ok());
  const std::optional<zodi_core::pbc::PbcBox> periodic = *pbc;
  PackConfig c = *config_of({structure("line", 2)}, box).normalized();
  TemplateEntry e;
  e.templ.atoms.resize(line.size());
  for (std::size_t k = 0; k < line.size(); ++k) e.templ.atoms[k].position = line[k];
  measure_template(e.templ);
  e.atom_params.resize(line.size());
  e.maxmove = 2;
  const std::vector<TemplateEntry> templates{e};
  const std::vector<gencan::TemplateAtoms> template_atoms{gencan::TemplateAtoms(e.templ.atoms)};
  // Copy 1 turned from x to y.
  const std::vector<Pose> start{{{8.75f, 20.0f, 20.0f}, {0, 1.5707964f, 0}}, {{8.75f, 4.0f, 5.0f}, {0, 0, 0}}};
  std::vector<vorn_structure::model::AtomRecord> atoms;
  std::vector<Vec3> positions;
  lay_out(e, start, atoms, positions);
  const auto copy = [&](std::size_t m) {
    return std::vector<vorn_structure::model::AtomRecord>(atoms.begin() + 17 * m, atoms.begin() + 17 * (m + 1));
  };
  // As laid out: no contact between the copies, copy 2 against its image alone.
  EXPECT_EQ(pack::check_overlaps(copy(0), 2.0f, periodic).close_pairs, 0u);
  EXPECT_EQ(pack::check_overlaps(copy(1), 2.0f, periodic).close_pairs, 1u);
  EXPECT_EQ(pack::check_overlaps(atoms, 2.0f, periodic).close_pairs, 1u);

  std::vector<atom_params::AtomParams> params(positions.size());
  std::vector<Pose> poses = start;
  const std::vector<std::size_t> mol_structure(2, 0);
  const auto index = movebad::build_movebad_index(atoms, mol_structure, 1);
  spatial_hash::AtomGrid grid({0, 0, 0}, box, 2.0f, periodic);
  grid.rebuild(positions);
  Rng rng = Rng::from_seed(9);
  movebad::MovebadState st{c, templates, template_atoms, atoms, positions, params, grid, poses,
                           box, {0, 0, 0}, periodic, rng, mol_structure, index};
  ASSERT_TRUE(movebad::run_movebad_pass(st, std::nullopt).ok());
  EXPECT_EQ(poses[0].centre, start[0].centre);
  EXPECT_NE(poses[1].centre, start[1].centre);
  EXPECT_EQ(pack::check_overlaps(copy(1), 2.0f, periodic).close_pairs, 0u);
}

TEST(Relax, PushesOverlappingMoleculesApart) {
  // Radius 1 each, 1.6 apart: overlap 0.4, each moves 0.1 with relax_step 0.5.
  OneAtomSystem s({{5, 5, 5}, {6.6f, 5, 5}});
  s.config.relax_steps = 1;
  ASSERT_TRUE(relax::relax_overlaps(s.config, s.atoms, s.positions, s.params, s.poses, 2, 1.0f, s.mol_structure,
                                    s.templates, {20, 20, 20}, {0, 0, 0}, std::nullopt)
                  .ok());
  EXPECT_NEAR(s.positions[0][0], 4.9f, 1e-5f);
  EXPECT_NEAR(s.positions[1][0], 6.7f, 1e-5f);
  EXPECT_EQ(s.poses[1].centre, s.positions[1]);
  // A fixed partner does not move; the free molecule takes the whole push.
  OneAtomSystem f({{5, 5, 5}, {6.6f, 5, 5}}, true);
  f.config.relax_steps = 1;
  ASSERT_TRUE(relax::relax_overlaps(f.config, f.atoms, f.positions, f.params, f.poses, 2, 1.0f, f.mol_structure,
                                    f.templates, {20, 20, 20}, {0, 0, 0}, std::nullopt)
                  .ok());
  EXPECT_NEAR(f.positions[0][0], 4.8f, 1e-5f);
  EXPECT_EQ(f.positions[1][0], 6.6f);
  // Across the face of a periodic box the pair is seen through its image.
  OneAtomSystem p({{0.3f, 5, 5}, {19.5f, 5, 5}});
  p.config.relax_steps = 1;
  ASSERT_TRUE(relax::relax_overlaps(p.config, p.atoms, p.positions, p.params, p.poses, 2, 1.0f, p.mol_structure,
                                    p.templates, {30, 20, 20}, {-5, 0, 0},
                                    *zodi_core::pbc::PbcBox::from_size({20, 20, 20}))
                  .ok());
  EXPECT_NEAR(p.positions[0][0], 0.6f, 1e-5f);
  EXPECT_NEAR(p.positions[1][0], 19.2f, 1e-5f);
}
