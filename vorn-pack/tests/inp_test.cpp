// Packmol-style input: keywords, blocks, constraints and errors.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "vorn-pack/src/inp.hpp"

using namespace vorn_pack;
using namespace vorn_pack::config;
using namespace vorn_pack::inp;
using zodi_core::constraints::ConstraintMode;
using zodi_core::constraints::ShapeSpec;

namespace {

const std::string kHead = "tolerance 2.0\noutput packed.pdb\n";

// Parses the text and returns the config, or a default PackConfig on failure. EXPECT rather than
// ASSERT lets the test go on, and the streamed text and error message say which input failed.
PackConfig ok(const std::string& text) {
  auto r = parse_packmol_inp(text);
  EXPECT_TRUE(r.ok()) << text << "\n-> " << (r.ok() ? "" : r.error().to_string());
  return r.ok() ? r.value() : PackConfig{};
}

// Expects parsing to fail with a Parse-kind error and returns its full text, which the cases below
// show as "parse error: " plus the detail. An unexpected success returns an empty string, so the
// caller's comparison also fails.
std::string err(const std::string& text) {
  auto r = parse_packmol_inp(text);
  EXPECT_FALSE(r.ok()) << text;
  if (r.ok()) return "";
  EXPECT_EQ(r.error().kind(), PackErrorKind::Parse);
  return r.error().to_string();
}

}  // namespace

// Keywords match in any letter case ("TOLERANCE", "Output", "Structure", "Number"), while paths
// keep their case. Text after '#' and lines starting with '!' are dropped, and CRLF endings are
// accepted. A structure block still open at end of input is kept as a structure.
TEST(PackmolInp, StartingValuesCaseCommentsAndOpenBlock) {
  const PackConfig c = ok("TOLERANCE 2.5 # comment\n\r\n  ! only a comment\r\nOutput Out.PDB\r\n"
                          "Structure Water.PDB\n  Number 3\n");
  // The tolerance keyword fills min_distance.
  EXPECT_EQ(c.min_distance, 2.5f);
  ASSERT_EQ(c.structures.size(), 1u);
  EXPECT_EQ(c.structures[0].path, "Water.PDB");
  EXPECT_EQ(c.structures[0].count, 3u);
  // A structure with only a count gets rotate, center and connect set.
  EXPECT_TRUE(c.structures[0].rotate && c.structures[0].center && c.structures[0].connect);
  ASSERT_TRUE(c.output.has_value());
  EXPECT_EQ(c.output->path, "Out.PDB");
  EXPECT_EQ(c.output->format, "pdb");
  EXPECT_FALSE(c.output->scale.has_value());
  // With no box keyword the box stays at its default of 1x1x1 orthorhombic.
  EXPECT_EQ(c.box.size, (Point{1, 1, 1}));
  EXPECT_EQ(c.box.shape, "orthorhombic");
  EXPECT_FALSE(c.add_box_sides);
  EXPECT_TRUE(c.non_standard_conect);
  EXPECT_TRUE(c.avoid_overlap);
  EXPECT_FALSE(c.seed.has_value());
  EXPECT_FALSE(c.pbc_min.has_value());
  EXPECT_FALSE(c.pbc);
}

// The format is the lowercased text after the last dot in the path. With no dot it falls back to
// "pdb". A dot in a directory name yields everything after it, slash included ("run.v2/packed"
// gives "v2/packed"). A trailing dot yields an empty format. The path is kept verbatim in every
// case.
TEST(PackmolInp, OutputFormatSeedAndPbc) {
  struct Fmt {
    const char *path, *format;
  } fmts[] = {{"packed.PDB", "pdb"}, {"packed", "pdb"}, {"run.v2/packed", "v2/packed"}, {"a.XYZ", "xyz"}, {"a.", ""}};
  for (const Fmt& f : fmts) {
    const PackConfig c = ok(std::string("tolerance 2\noutput ") + f.path + "\n");
    EXPECT_EQ(c.output->format, f.format) << f.path;
    EXPECT_EQ(c.output->path, f.path);
  }
  // A negative seed other than -1 ends up as 0, and a repeated seed keeps the last value.
  EXPECT_EQ(ok(kHead + "seed -5\n").seed, 0u);
  EXPECT_EQ(ok(kHead + "seed 0\n").seed, 0u);
  EXPECT_EQ(ok(kHead + "seed 42\nseed 43\n").seed, 43u);
  // "seed -1" takes the wall clock in whole seconds. The window of five seconds either side
  // absorbs a slow run or a second boundary between the two clock reads.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  const std::uint64_t clock_seed = ok(kHead + "seed -1\n").seed.value();
  EXPECT_GE(clock_seed + 5, static_cast<std::uint64_t>(now));
  EXPECT_LE(clock_seed, static_cast<std::uint64_t>(now) + 5);

  // Three values give the upper corner, and the lower corner sits at the origin.
  PackConfig p3 = ok(kHead + "pbc 30 30 30\n");
  EXPECT_TRUE(p3.pbc);
  EXPECT_EQ(p3.pbc_min, (Point{0, 0, 0}));
  EXPECT_EQ(p3.pbc_max, (Point{30, 30, 30}));
  // With eight tokens the expected corners are (-1,-2,-3) and (4,5,6), so neither the word NONE
  // nor the trailing 99 ends up in them. Four values, by contrast, are rejected.
  PackConfig p6 = ok(kHead + "pbc -1 -2 NONE -3 4 5 6 99\n");
  EXPECT_EQ(p6.pbc_min, (Point{-1, -2, -3}));
  EXPECT_EQ(p6.pbc_max, (Point{4, 5, 6}));
  EXPECT_EQ(err(kHead + "pbc 1 2 3 4\n"), "parse error: pbc requires 3 or 6 values");
  EXPECT_EQ(err(kHead + "pbc 1 2 x\n"), "parse error: invalid float: x");
}

// Every global keyword appears once, followed by the flag keywords that take no value.
TEST(PackmolInp, EveryGlobalKeyword) {
  const PackConfig c = ok(
      "tolerance 2.0\nseed 7\noutput out.gro\nfiletype pdb\nmaxit 30\nnloop 40\nnloop0 5\ndiscale 1.5\n"
      "sidemax 500\nprecision 0.001\nmovefrac 0.1\nfbins 2\nwriteout 10\nshort_tol_dist 1\nshort_tol_scale 3\n"
      "iprint1 4294967297\niprint2 -2\nwritecrd out.crd\nrestart_from all.in\nrestart_to all.out\n"
      "add_box_sides 1.5\navoid_overlap no\ncheck\nchkgrad\npackall\nwritebad\nignore_conect\n"
      "non_standard_conect\nhexadecimal_indices\nadd_amber_ter\namber_ter_preserve\nuse_short_tol\n"
      "movebadrandom\ndisable_movebad\nrandominitialpoint\n");
  EXPECT_EQ(c.seed, 7u);
  EXPECT_EQ(c.filetype, "pdb");
  EXPECT_EQ(c.maxit, 30u);
  // maxit fills both maxit and gencan_maxit.
  EXPECT_EQ(c.gencan_maxit, 30u);
  EXPECT_EQ(c.nloop, 40u);
  EXPECT_EQ(c.nloop0, 5u);
  EXPECT_EQ(c.discale, 1.5f);
  EXPECT_EQ(c.sidemax, 500.0f);
  EXPECT_EQ(c.precision, 0.001f);
  EXPECT_EQ(c.movefrac, 0.1f);
  EXPECT_EQ(c.fbins, 2.0f);
  EXPECT_EQ(c.writeout, 10.0f);
  EXPECT_EQ(c.short_tol_dist, 1.0f);
  EXPECT_EQ(c.short_tol_scale, 3.0f);
  // 4294967297 is 2^32 + 1, so keeping its low 32 bits leaves 1.
  EXPECT_EQ(c.iprint1, 1);  // narrowed to 32 bits
  EXPECT_EQ(c.iprint2, -2);
  EXPECT_EQ(c.write_crd, "out.crd");
  EXPECT_EQ(c.restart_from, "all.in");
  EXPECT_EQ(c.restart_to, "all.out");
  EXPECT_TRUE(c.add_box_sides);
  EXPECT_EQ(c.add_box_sides_fix, 1.5f);
  EXPECT_FALSE(c.avoid_overlap);
  EXPECT_TRUE(c.check && c.chkgrad && c.packall && c.writebad && c.ignore_conect && c.non_standard_conect &&
              c.hexadecimal_indices && c.add_amber_ter && c.amber_ter_preserve && c.use_short_tol &&
              c.movebadrandom && c.disable_movebad && c.randominitialpoint);
  // The output format still follows the output path ("gro") even though filetype is set to pdb.
  EXPECT_EQ(c.output->format, "gro");

  // Loose forms that parse without error: add_box_sides with a non-numeric word sets the flag but
  // no fix value, and avoid_overlap compares "yes" in any case. filetype and restart_to with no
  // argument stay unset.
  const PackConfig d = ok(kHead + "add_box_sides word\navoid_overlap YES\nfiletype\nrestart_to\n");
  EXPECT_TRUE(d.add_box_sides);
  EXPECT_FALSE(d.add_box_sides_fix.has_value());
  EXPECT_TRUE(d.avoid_overlap);
  EXPECT_FALSE(d.filetype.has_value());
  EXPECT_FALSE(d.restart_to.has_value());
}

// One structure block uses every structure keyword, then a global keyword follows after "end
// structure".
TEST(PackmolInp, StructureKeywords) {
  const PackConfig c = ok(kHead +
                          "structure mol.xyz\n number 4\n center\n norotate\n changechains\n connect no\n"
                          " chain B\n segid WAT\n filetype XYZ\n restart_from m.in\n restart_to m.out\n"
                          " translate 1 2 3\n constrain_rotation z 90 10\n constrain_rotation X 0 -180\n"
                          " nloop 11\n nloop0 12\n maxmove 13\n resnumbers 2\n radius 1.1\n fscale 2\n"
                          " short_radius 0.5\n short_radius_scale 4\n fixed 1 2 3\n fixed 4 5 6 0.1 0.2 0.3\n"
                          " seed 99\nend structure\nnloop 5\n");
  ASSERT_EQ(c.structures.size(), 1u);
  const StructureSpec& s = c.structures[0];
  EXPECT_EQ(s.count, 4u);
  EXPECT_TRUE(s.center);
  EXPECT_FALSE(s.rotate);
  EXPECT_TRUE(s.changechains);
  EXPECT_FALSE(s.connect);
  EXPECT_EQ(s.chain, "B");
  EXPECT_EQ(s.segid, "WAT");
  // The structure's filetype keeps the case written in the input, unlike the output format.
  EXPECT_EQ(s.format, "XYZ");
  EXPECT_EQ(s.restart_from, "m.in");
  EXPECT_EQ(s.restart_to, "m.out");
  EXPECT_EQ(s.translate, (Point{1, 2, 3}));
  ASSERT_TRUE(s.rot_bounds.has_value());
  // z bounds the second angle and x the third, as Packmol reads them.
  EXPECT_EQ((*s.rot_bounds)[1][0], 1.3962635f);
  EXPECT_EQ((*s.rot_bounds)[1][1], 1.7453293f);
  // "X 0 -180": a negative delta still yields the ascending pair -pi..pi.
  EXPECT_EQ((*s.rot_bounds)[2][0], -3.1415927f);
  EXPECT_EQ((*s.rot_bounds)[2][1], 3.1415927f);
  // The first angle, which no line constrains, keeps a lower bound of -pi.
  EXPECT_EQ((*s.rot_bounds)[0][0], -3.1415927f);
  EXPECT_EQ(s.nloop, 11u);
  EXPECT_EQ(s.nloop0, 12u);
  EXPECT_EQ(s.maxmove, 13u);
  EXPECT_EQ(s.resnumbers, 2);
  EXPECT_EQ(s.radius, 1.1f);
  EXPECT_EQ(s.fscale, 2.0f);
  EXPECT_EQ(s.short_radius, 0.5f);
  EXPECT_EQ(s.short_radius_scale, 4.0f);
  EXPECT_TRUE(s.fixed);
  // Each fixed line appends one position and sets the fixed flag. A line with three values gets
  // zero Euler angles, and six values supply them.
  EXPECT_EQ(s.positions, (std::vector<Point>{{1, 2, 3}, {4, 5, 6}}));
  EXPECT_EQ(s.fixed_eulers, (std::vector<Point>{{0, 0, 0}, {0.1f, 0.2f, 0.3f}}));
  // Global keywords inside a block, and the global loop count after it.
  EXPECT_EQ(c.seed, 99u);
  // nloop inside the block went to the structure (11), and the one after "end structure" went to
  // the config (5).
  EXPECT_EQ(c.nloop, 5u);
  // The block's restart_from belongs to the structure only and does not leak into the global
  // value.
  EXPECT_FALSE(c.restart_from.has_value());
}

// Constraint keywords: "inside", "outside", "over" and "below" with box, cube, sphere, xygauss,
// cylinder, ellipsoid and plane. Tokens after the values a shape needs, like "extra", are not
// rejected.
TEST(PackmolInp, ConstraintsAndInsideRegions) {
  const PackConfig c = ok(kHead +
                          "structure a.pdb\n inside box 0 0 0 10 10 10\n over plane 0 0 2 4\nend structure\n"
                          "structure b.pdb\n inside sphere 20 20 20 5\n outside cube 0 0 0 100\n"
                          " below xygauss 1 2 3 4 5 6\n inside cylinder 0 0 0 0 0 1 5 90\n"
                          " inside ellipsoid 1 2 3 4 5 6 1.0 extra\nend structure\n");
  ASSERT_EQ(c.structures.size(), 2u);
  const auto& a = c.structures[0].constraints;
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].mode, ConstraintMode::Inside);
  EXPECT_EQ(a[0].shape.variant(), (zodi_core::constraints::ShapeVariant{ShapeSpec::Box{{0, 0, 0}, {10, 10, 10}}}));
  // The keyword "over" maps to ConstraintMode::Above.
  EXPECT_EQ(a[1].mode, ConstraintMode::Above);
  EXPECT_EQ(a[1].shape.variant(), (zodi_core::constraints::ShapeVariant{ShapeSpec::Plane{{0, 0, 2}, {0, 0, 2}}}));
  const auto& b = c.structures[1].constraints;
  ASSERT_EQ(b.size(), 5u);
  EXPECT_EQ(b[1].mode, ConstraintMode::Outside);
  EXPECT_EQ(b[2].mode, ConstraintMode::Below);
  EXPECT_EQ(b[2].shape.variant(), (zodi_core::constraints::ShapeVariant{ShapeSpec::XyGauss{{1, 2}, {3, 4}, 5, 6}}));
  EXPECT_EQ(b[3].shape.variant(),
            (zodi_core::constraints::ShapeVariant{ShapeSpec::Cylinder{{0, 0, 0}, {0, 0, 1}, 5, 90}}));
  EXPECT_EQ(b[4].shape.variant(),
            (zodi_core::constraints::ShapeVariant{ShapeSpec::Ellipsoid{{1, 2, 3}, {4, 5, 6}}}));
  // Union of the box, the sphere and the ellipsoid; the outside cube and the
  // cylinder do not count.
  EXPECT_EQ(c.pbc_min, (Point{-3, -3, -3}));
  EXPECT_EQ(c.pbc_max, (Point{25, 25, 25}));
  // The corners are filled in, but periodicity stays off unless pbc is given.
  EXPECT_FALSE(c.pbc);

  const PackConfig two = ok(kHead + "structure a.pdb\n inside box 0 0 0 10 10 10\nend structure\n"
                                    "structure b.pdb\n inside sphere 20 20 20 5\nend structure\n");
  // The union spans two structures: box 0..10 and sphere 15..25 give 0..25.
  EXPECT_EQ(two.pbc_min, (Point{0, 0, 0}));
  EXPECT_EQ(two.pbc_max, (Point{25, 25, 25}));
  const PackConfig given = ok(kHead + "pbc 50 50 50\nstructure a.pdb\n inside box 0 0 0 10 10 10\n");
  // An explicit pbc line keeps its own corners over the inside-region union.
  EXPECT_EQ(given.pbc_max, (Point{50, 50, 50}));
  const PackConfig flat = ok(kHead + "structure a.pdb\n inside plane 0 0 0 3\n");
  // For "inside plane 0 0 0 3" the expected Plane holds (0,0,3) first and (0,0,0) second.
  EXPECT_EQ(flat.structures[0].constraints[0].shape.variant(),
            (zodi_core::constraints::ShapeVariant{ShapeSpec::Plane{{0, 0, 3}, {0, 0, 0}}}));
  // An inside plane adds no bounds, so the corners stay unset.
  EXPECT_FALSE(flat.pbc_min.has_value());
}

// Within a structure, "atoms" opens a block. Two numbers give an inclusive range in either order
// ("5 3" gives 3, 4, 5). One number or three numbers give an explicit list. A new atoms line
// starts a new block without "end atoms".
TEST(PackmolInp, AtomsBlocks) {
  const PackConfig c = ok(kHead +
                          "structure m.pdb\n atoms 5 3\n  inside sphere 0 0 0 4\n  radius 1.2 7\n"
                          "  radius 1.3\n  fscale 2\n end atoms\n atoms 9\n  short_radius 0.4\n"
                          " atoms 1 2 4\n  short_radius_scale 0.6\n  below plane 0 0 1 0\nend structure\n");
  const StructureSpec& s = c.structures[0];
  ASSERT_EQ(s.atom_constraints.size(), 2u);
  EXPECT_EQ(s.atom_constraints[0].indices, (std::vector<std::uint64_t>{3, 4, 5}));
  EXPECT_EQ(s.atom_constraints[1].indices, (std::vector<std::uint64_t>{1, 2, 4}));
  EXPECT_EQ(s.atom_constraints[1].constraint.mode, ConstraintMode::Below);
  // Each per-atom keyword in a block adds its own override entry. The five here are radius,
  // radius, fscale, short_radius and short_radius_scale, and each has only its own field set.
  ASSERT_EQ(s.atom_overrides.size(), 5u);
  EXPECT_EQ(s.atom_overrides[0].indices, (std::vector<std::uint64_t>{7}));
  // "radius 1.2 7" applies to atom 7 instead of the block's atoms. Without a second value, the
  // override takes the block's indices.
  EXPECT_EQ(s.atom_overrides[0].radius, 1.2f);
  EXPECT_EQ(s.atom_overrides[1].indices, (std::vector<std::uint64_t>{3, 4, 5}));
  EXPECT_EQ(s.atom_overrides[2].fscale, 2.0f);
  EXPECT_FALSE(s.atom_overrides[2].radius.has_value());
  EXPECT_EQ(s.atom_overrides[3].indices, (std::vector<std::uint64_t>{9}));
  EXPECT_EQ(s.atom_overrides[3].short_radius, 0.4f);
  EXPECT_EQ(s.atom_overrides[4].short_radius_scale, 0.6f);
  // Constraints inside atoms blocks go to atom_constraints, not to the structure's own list.
  EXPECT_TRUE(s.constraints.empty());
  EXPECT_FALSE(c.pbc_min.has_value());  // atoms-block regions are not merged

  // An atoms line at top level has no effect on what follows.
  const PackConfig top = ok(kHead + "atoms 1 2\nseed 3\n");
  EXPECT_EQ(top.seed, 3u);
  // "end atoms" without an open block, "end structure" without an entry.
  EXPECT_TRUE(ok(kHead + "end atoms\nend structure\n").structures.empty());
}

// Each input must fail with exactly this detail. Keywords and shapes are reported lowercased
// ("END" appears as "end", "Torus" as "torus").
TEST(PackmolInp, Errors) {
  struct Case {
    std::string text, message;
  } cases[] = {
      {"output a.pdb\n", "tolerance not set in input"},
      {"seed 1\n", "tolerance not set in input"},
      {"tolerance 2\n", "output not set in input"},
      {kHead + "bogus 1\n", "unrecognized keyword: bogus"},
      {kHead + "END\n", "unrecognized keyword: end"},
      {kHead + "structure a.pdb\nend\n", "unrecognized keyword: end"},
      {kHead + "structure a.pdb\natoms 1\nend\n", "unknown atoms keyword end"},
      {kHead + "structure a.pdb\natoms 1 2\nNumber 3\n", "unknown atoms keyword number"},
      {kHead + "structure a.pdb\natoms 1 2\nradius\n", "missing value"},
      {kHead + "structure a.pdb\natoms 1 2\nradius 1 0\n", "value must be positive"},
      {kHead + "tolerance\n", "missing value"},
      {kHead + "tolerance two\n", "invalid float: two"},
      {kHead + "seed 1.5\n", "invalid integer: 1.5"},
      {kHead + "nloop 0\n", "value must be positive"},
      {kHead + "maxit -3\n", "value must be positive"},
      {kHead + "structure\n", "structure requires a path"},
      {"tolerance 2\noutput\n", "output requires path"},
      {kHead + "structure a.pdb\natoms\n", "atoms block missing indices"},
      {kHead + "structure a.pdb\natoms 0 2\n", "value must be positive"},
      {kHead + "structure a.pdb\natoms 3 x\n", "invalid integer: x"},
      {kHead + "structure a.pdb\natoms 1 3000000000\n", "atoms range too large: 1 to 3000000000"},
      {kHead + "structure a.pdb\nnumber 0\n", "value must be positive"},
      {kHead + "structure a.pdb\ntranslate 1 2\n", "translate requires x y z"},
      {kHead + "structure a.pdb\nfixed 1 2\n", "fixed requires x y z"},
      {kHead + "structure a.pdb\nconstrain_rotation z 90\n", "constrain_rotation requires axis center delta"},
      {kHead + "structure a.pdb\nconstrain_rotation w 90 10\n", "invalid rotation axis"},
      {kHead + "structure a.pdb\nconstrain_rotation w x 10\n", "invalid float: x"},
      {kHead + "structure a.pdb\ninside\n", "constraint shape missing"},
      {kHead + "structure a.pdb\ninside Torus 1 2 3\n", "unsupported constraint shape: torus"},
      {kHead + "structure a.pdb\ninside box 0 0 0 1 1\n", "box requires min and max"},
      {kHead + "structure a.pdb\ninside cube 0 0 0\n", "cube requires center x y z side"},
      {kHead + "structure a.pdb\ninside sphere 0 0 0\n", "sphere requires center and radius"},
      {kHead + "structure a.pdb\ninside ellipsoid 0 0 0 1 1 1\n", "ellipsoid requires center and radii"},
      {kHead + "structure a.pdb\ninside cylinder 0 0 0 0 0 1 1\n", "cylinder requires base, axis, radius, height"},
      {kHead + "structure a.pdb\nover plane 0 0 1\n", "plane requires nx ny nz d"},
      {kHead + "structure a.pdb\nbelow xygauss 0 0 1 1 0\n", "xygauss requires x y sx sy z0 amp"},
      {kHead + "structure a.pdb\ninside sphere 0 0 zero 1\n", "invalid float: zero"},
  };
  for (const Case& k : cases) EXPECT_EQ(err(k.text), "parse error: " + k.message) << k.text;

  // Copies of a large atom list are bounded in total.
  std::string big = kHead + "structure a.pdb\natoms 1 10000000\n";
  // Each radius line copies the block's ten-million-index list. The failure names the total of the
  // copies rather than the single range, which is accepted on its own.
  for (int i = 0; i < 4; ++i) big += "radius 1.0\n";
  EXPECT_EQ(err(big), "parse error: atom index lists too large");
}

TEST(PackmolInp, NumberHelpers) {
  // A missing token reports "missing value". Exponent notation and a leading '+' are accepted. A
  // value beyond 64 bits is reported as an invalid integer.
  EXPECT_EQ(parse_f32(std::nullopt).error().to_string(), "parse error: missing value");
  EXPECT_EQ(parse_f32("1e3").value(), 1000.0f);
  EXPECT_EQ(parse_i64("+12").value(), 12);
  EXPECT_EQ(parse_i64("99999999999999999999").error().to_string(), "parse error: invalid integer: 99999999999999999999");
  // For input "A" the helper returns "A" unchanged.
  EXPECT_EQ(handle_structure_kw(std::string_view("A")), "A");
}

namespace {
// Reads a test input from the source tree named by the VORN_SOURCE_DIR build definition. A missing
// file fails the EXPECT and yields empty text, which the parser then rejects as lacking tolerance.
std::string fixture(const char* name) {
  std::ifstream f(std::string(VORN_SOURCE_DIR "/vorn-pack/tests/data/") + name);
  EXPECT_TRUE(f.good()) << name;
  std::stringstream text;
  text << f.rdbuf();
  return text.str();
}
}  // namespace

TEST(PackmolInp, ReadsPackmolKeywordInput) {
  // Packmol 20.14 runs this input and reports seed 7, tolerance 2.0, scale
  // 1.1, sidemax 1000, 4 + 3 molecules, 4 restrictions in all and a
  // constrained rotation about y for the first type.
  const PackConfig c = ok(fixture("packmol_keywords.inp"));
  EXPECT_EQ(c.seed, 7u);
  EXPECT_EQ(c.min_distance, 2.0f);
  EXPECT_EQ(c.discale, 1.1f);
  EXPECT_EQ(c.sidemax, 1000.0f);
  EXPECT_EQ(c.writeout, 30.0f);
  EXPECT_TRUE(c.add_box_sides);
  EXPECT_EQ(c.add_box_sides_fix, 1.0f);
  EXPECT_TRUE(c.avoid_overlap && c.add_amber_ter && c.movebadrandom && c.randominitialpoint);
  ASSERT_EQ(c.structures.size(), 2u);
  const StructureSpec& a = c.structures[0];
  const StructureSpec& b = c.structures[1];
  EXPECT_EQ(a.count, 4u);
  EXPECT_EQ(b.count, 3u);
  EXPECT_EQ(a.constraints.size() + a.atom_constraints.size() + b.constraints.size() + b.atom_constraints.size(), 4u);
  EXPECT_EQ(a.resnumbers, 2);
  EXPECT_EQ(a.chain, "U");
  EXPECT_EQ(a.segid, "UREA");
  EXPECT_FALSE(a.connect);
  EXPECT_EQ(a.maxmove, 2u);
  ASSERT_EQ(a.atom_constraints.size(), 1u);
  EXPECT_EQ(a.atom_constraints[0].indices, (std::vector<std::uint64_t>{2}));
  EXPECT_EQ(a.atom_constraints[0].constraint.mode, ConstraintMode::Above);
  ASSERT_EQ(a.atom_overrides.size(), 1u);
  EXPECT_EQ(a.atom_overrides[0].indices, (std::vector<std::uint64_t>{3, 4}));
  EXPECT_EQ(a.atom_overrides[0].radius, 1.2f);
  // The y bound, 90 degrees minus 15, is the lower end of the first angle.
  EXPECT_EQ((*a.rot_bounds)[0][0], 90.0f * 3.1415927f / 180.0f - 15.0f * 3.1415927f / 180.0f);  // y: first angle
  EXPECT_TRUE(b.changechains);
  // Inside regions: the cube (5..25) and the ellipsoid (7..23, 9..21, 8..22).
  EXPECT_EQ(c.pbc_min, (Point{5, 5, 5}));
  EXPECT_EQ(c.pbc_max, (Point{25, 25, 25}));
  // normalized() accepts the parsed config.
  EXPECT_TRUE(c.normalized().ok());
  // The JSON form carries every parsed value but the reader's note that the
  // corners came from the inside regions.
  EXPECT_TRUE(c.box_from_inside_regions);
  auto back = pack_config_from_json(to_json(c));
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  // The reference copy clears the flag, because the JSON round trip does not carry it.
  PackConfig expected = c;
  expected.box_from_inside_regions = false;
  EXPECT_EQ(back.value(), expected);
}

TEST(PackmolInp, ReadsPackmolMixtureInput) {
  // An input that Packmol itself runs; Packmol's log reports seed 12345,
  // tolerance 2.0, 30 loops, 15 iterations, scale 1.2, precision 0.02,
  // movefrac 0.1, output mix.xyz and three structures of 20, 1 (fixed) and 5.
  const PackConfig c = ok(fixture("packmol_mixture.inp"));
  EXPECT_EQ(c.seed, 12345u);
  EXPECT_EQ(c.min_distance, 2.0f);
  EXPECT_EQ(c.nloop, 30u);
  EXPECT_EQ(c.maxit, 15u);
  EXPECT_EQ(c.discale, 1.2f);
  EXPECT_EQ(c.precision, 0.02f);
  EXPECT_EQ(c.movefrac, 0.1f);
  EXPECT_EQ(c.filetype, "xyz");
  EXPECT_EQ(c.output->path, "mix.xyz");
  EXPECT_EQ(c.output->format, "xyz");
  EXPECT_EQ(c.restart_to, "all.restart");
  ASSERT_EQ(c.structures.size(), 3u);
  EXPECT_EQ(c.structures[0].count, 20u);
  EXPECT_EQ(c.structures[0].restart_to, "water.restart");
  EXPECT_EQ(c.structures[1].count, 1u);
  EXPECT_TRUE(c.structures[1].fixed);
  // The one fixed copy carries the Euler angles from its fixed line.
  EXPECT_EQ(c.structures[1].fixed_eulers, (std::vector<Point>{{0.1f, 0.2f, 0.3f}}));
  EXPECT_EQ(c.structures[2].count, 5u);
  EXPECT_EQ(c.structures[2].constraints.size(), 2u);
  EXPECT_EQ(c.structures[2].atom_overrides.size(), 1u);
  // The x bound's lower end is -20 degrees on the third angle.
  EXPECT_EQ((*c.structures[2].rot_bounds)[2][0], -20.0f * 3.1415927f / 180.0f);  // x: third angle
  // Regions: box (0..20) and the inside sphere (2..18).
  EXPECT_EQ(c.pbc_min, (Point{0, 0, 0}));
  EXPECT_EQ(c.pbc_max, (Point{20, 20, 20}));
  // The configuration runs: normalisation accepts it.
  EXPECT_TRUE(c.normalized().ok());
}
