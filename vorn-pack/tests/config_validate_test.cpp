// Packer configuration: validation, normalisation and the error type.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>

#include "vorn-pack/src/config.hpp"

using namespace vorn_pack;
using namespace vorn_pack::config;
using zodi_core::constraints::ConstraintMode;
using zodi_core::constraints::ShapeSpec;

namespace {

// A valid config with one structure entry; each case below edits a fresh copy.
PackConfig base() {
  PackConfig c;
  c.box.size = {10, 10, 10};
  StructureSpec s;
  s.path = "water.pdb";
  c.structures.push_back(s);
  return c;
}

// Returns "ok" or the full error text, so one comparison covers success and failure.
std::string message(const PackConfig& c) {
  auto st = c.validate();
  return st.ok() ? std::string("ok") : st.error().to_string();
}

}  // namespace

// to_string prefixes each error kind with its own label.
TEST(PackError, DisplayAndConversions) {
  EXPECT_EQ(PackError::PlacementFailed("check failed: overlaps detected").to_string(),
            "placement failed: check failed: overlaps detected");
  EXPECT_EQ(PackError::Parse("x").to_string(), "parse error: x");
  EXPECT_EQ(PackError::InvalidConfig("y").to_string(), "invalid config: y");
  const PackError io = PackError::Io(zodi_core::IoError::from_errno(ENOENT));
  EXPECT_EQ(io.kind(), PackErrorKind::Io);
  EXPECT_EQ(io.to_string().rfind(std::string("io error: ") + std::strerror(ENOENT), 0), 0u) << io.to_string();

  // Core Invalid and Mismatch errors both become InvalidConfig; Parse and Io keep their kind and
  // text.
  const PackError core = PackError::from(zodi_core::ZodiError::Invalid("pbc bounds must have max > min"));
  EXPECT_EQ(core.to_string(), "invalid config: pbc bounds must have max > min");
  EXPECT_EQ(PackError::from(zodi_core::ZodiError::Mismatch("m")).kind(), PackErrorKind::InvalidConfig);
  EXPECT_EQ(PackError::from(zodi_core::ZodiError::Parse("p")).to_string(), "parse error: p");
  EXPECT_EQ(PackError::from(zodi_core::ZodiError::Io(zodi_core::IoError::from_errno(ENOENT))).to_string(),
            io.to_string());
  using vorn_structure::error::StructureError;
  // Structure errors map the same way: invalid structure to invalid config, and Parse and Io kept.
  EXPECT_EQ(PackError::from(StructureError::InvalidStructure("bad atom")).to_string(), "invalid config: bad atom");
  EXPECT_EQ(PackError::from(StructureError::Parse("line 3")).to_string(), "parse error: line 3");
  EXPECT_EQ(PackError::from(StructureError::Io(zodi_core::IoError::from_errno(ENOENT))).to_string(),
            io.to_string());
}

// Each case starts from base(), and validate() reports the first check that fails, so cases with
// two faults show which check runs first.
TEST(PackConfigValidate, ChecksInOrder) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  using Edit = std::function<void(PackConfig&)>;
  struct Case {
    const char* expect;
    Edit edit;
  } cases[] = {
      {"ok", [](PackConfig&) {}},
      {"structures list is empty", [](PackConfig& c) { c.structures.clear(); c.box.shape = "triclinic"; }},
      {"pbc_min and pbc_max must be provided together", [](PackConfig& c) { c.pbc_max = Point{1, 1, 1}; }},
      {"pbc_max must be greater than pbc_min",
       [](PackConfig& c) { c.pbc_min = Point{1, 0, 0}; c.pbc_max = Point{1, 5, 5}; }},
      {"box size must be positive", [](PackConfig& c) { c.box.size[1] = 0; }},
      {"box size must be positive",
       [](PackConfig& c) { c.box.size[2] = -1; c.pbc_min = Point{0, 0, 0}; c.pbc_max = Point{5, 5, 5}; }},
      {"ok", [](PackConfig& c) { c.box.shape = "Orthorhombic"; }},
      {"ok", [](PackConfig& c) { c.box.shape = "CUBIC"; }},
      {"only orthorhombic boxes are supported (cubic is accepted as an alias)",
       [](PackConfig& c) { c.box.shape = " cubic"; }},
      {"sidemax must be > 0", [](PackConfig& c) { c.sidemax = 0; }},
      {"box size exceeds sidemax", [](PackConfig& c) { c.sidemax = 20; c.box.size = {20, 20, 21}; }},
      {"ok", [](PackConfig& c) { c.sidemax = 20; c.box.size = {20, 20, 20}; }},
      {"maxit must be > 0", [](PackConfig& c) { c.maxit = 0; }},
      {"nloop must be > 0", [](PackConfig& c) { c.nloop = 0; }},
      {"nloop0 must be > 0", [](PackConfig& c) { c.nloop0 = 0; }},
      {"discale must be a positive scale", [](PackConfig& c) { c.discale = -1; }},
      {"precision must be a positive tolerance", [](PackConfig& c) { c.precision = 0; }},
      {"gencan_step must be a positive value", [](PackConfig& c) { c.gencan_step = 0; }},
      {"gencan_maxit must be > 0", [](PackConfig& c) { c.gencan_maxit = 0; }},
      {"short_tol_dist must be positive", [](PackConfig& c) { c.short_tol_dist = 0; }},
      {"ok", [](PackConfig& c) { c.short_tol_dist = 3; }},
      {"short_tol_dist must be <= tolerance", [](PackConfig& c) { c.short_tol_dist = 3; c.min_distance = 2; }},
      {"short_tol_scale must be positive", [](PackConfig& c) { c.short_tol_scale = 0; }},
      {"ok", [](PackConfig& c) { c.movefrac = 1; }},
      {"movefrac must be in (0, 1]", [](PackConfig& c) { c.movefrac = 0; }},
      {"movefrac must be in (0, 1]", [](PackConfig& c) { c.movefrac = 1.5f; }},
      {"maxmove must be > 0", [](PackConfig& c) { c.maxmove = 0; }},
      {"ok", [](PackConfig& c) { c.fbins = 1; }},
      {"fbins must be >= 1.0", [](PackConfig& c) { c.fbins = 0.5f; }},
      {"writeout must be a positive number of seconds", [](PackConfig& c) { c.writeout = 0; }},
      {"relax_step must be a positive value", [](PackConfig& c) { c.relax_step = -0.5f; }},
      // Values that are not numbers pass the floating-point tests.
      // NaN passes every comparison of the table, then non-finite numbers are
      // refused before anything is placed.
      {"sidemax must be finite",
       [nan](PackConfig& c) { c.sidemax = nan; c.movefrac = nan; c.fbins = nan; c.precision = nan; }},
      {"fbins must be finite", [nan](PackConfig& c) { c.fbins = nan; }},
      {"box size must be finite", [](PackConfig& c) { c.box.size[0] = std::numeric_limits<float>::infinity(); }},
      {"pbc bounds must be finite",
       [](PackConfig& c) { c.pbc_min = Point{0, 0, 0}; c.pbc_max = Point{std::numeric_limits<float>::infinity(), 5, 5}; }},
      {"fixed positions and angles must be finite",
       [nan](PackConfig& c) { c.structures[0].positions = std::vector<Point>{{0, nan, 0}}; }},
      {"constraint parameters must be finite",
       [nan](PackConfig& c) {
         // A NaN in a sphere centre is caught by the finiteness check on constraint parameters.
         c.structures[0].constraints.push_back({ConstraintMode::Inside, ShapeSpec::Sphere{{0, 0, nan}, 1}});
       }},
      // Structure entries.
      {"structure count must be > 0", [](PackConfig& c) { c.structures[0].count = 0; }},
      {"fixed_eulers length must match positions length",
       [](PackConfig& c) { c.structures[0].positions = std::vector<Point>{{0, 0, 0}}; c.structures[0].fixed_eulers.emplace(); }},
      {"rotation bounds must satisfy min <= max",
       [](PackConfig& c) { c.structures[0].rot_bounds = RotBounds{{{0, 1}, {1, 0}, {0, 1}}}; }},
      {"resnumbers must be 0, 1, 2, or 3", [](PackConfig& c) { c.structures[0].resnumbers = -1; }},
      {"resnumbers must be 0, 1, 2, or 3", [](PackConfig& c) { c.structures[0].resnumbers = 4; }},
      {"ok", [](PackConfig& c) { c.structures[0].resnumbers = 3; }},
      {"structure maxmove must be > 0", [](PackConfig& c) { c.structures[0].maxmove = 0; }},
      {"structure nloop must be > 0", [](PackConfig& c) { c.structures[0].nloop = 0; }},
      {"structure nloop0 must be > 0", [](PackConfig& c) { c.structures[0].nloop0 = 0; }},
      {"chain cannot be empty", [](PackConfig& c) { c.structures[0].chain = ""; c.structures[0].changechains = true; }},
      {"ok", [](PackConfig& c) { c.structures[0].chain = " "; c.structures[0].segid = " "; }},
      {"changechains and chain are not compatible",
       [](PackConfig& c) { c.structures[0].chain = "A"; c.structures[0].changechains = true; }},
      {"segid cannot be empty", [](PackConfig& c) { c.structures[0].segid = ""; }},
      {"fixed structures with count>1 require positions or restart_from",
       [](PackConfig& c) { c.structures[0].fixed = true; c.structures[0].count = 3; }},
      {"ok", [](PackConfig& c) { c.structures[0].fixed = true; c.structures[0].count = 3; c.restart_from = "r.dat"; }},
      {"ok", [](PackConfig& c) { c.structures[0].fixed = true; }},
      {"fixed positions length must match count",
       [](PackConfig& c) {
         // Three copies with one fixed position is a length mismatch.
         c.structures[0].fixed = true;
         c.structures[0].count = 3;
         c.structures[0].positions = std::vector<Point>{{0, 0, 0}};
       }},
      {"structure cannot use positions and restart_from together",
       [](PackConfig& c) { c.structures[0].positions.emplace(); c.structures[0].restart_from = "r"; }},
      {"invalid config: sphere constraint radius must be > 0",
       [](PackConfig& c) {
         // This message already carries the "invalid config: " prefix, so the loop compares it
         // unchanged.
         c.structures[0].constraints.push_back({ConstraintMode::Inside, ShapeSpec::Sphere{{0, 0, 0}, -1}});
       }},
      {"atom constraint indices must be non-empty",
       [](PackConfig& c) { c.structures[0].atom_constraints.push_back({{}, {}}); }},
      {"atom constraint indices must be 1-based",
       [](PackConfig& c) { c.structures[0].atom_constraints.push_back({{0, 5}, {}}); }},
  };
  for (const Case& k : cases) {
    PackConfig c = base();
    k.edit(c);
    const std::string got = message(c);
    const std::string want = std::string(k.expect);
    // Expected texts that are "ok" or already carry the prefix are compared as they are; the
    // others get the prefix added.
    if (want == "ok" || want.rfind("invalid config: ", 0) == 0)
      EXPECT_EQ(got, want);
    else
      EXPECT_EQ(got, "invalid config: " + want);
  }
}

// normalized() returns a filled copy: seed 1234567, nloop 200, min_distance 2 and the other listed
// values, while maxit and sidemax stay unset and the source is left unchanged.
TEST(PackConfigNormalize, DefaultsFilled) {
  PackConfig c = base();
  auto r = c.normalized();
  ASSERT_TRUE(r.ok());
  const PackConfig& n = r.value();
  EXPECT_EQ(n.seed, 1234567u);
  EXPECT_EQ(n.max_attempts, 100000u);
  EXPECT_EQ(n.min_distance, 2.0f);
  EXPECT_EQ(n.nloop, 200u);
  EXPECT_EQ(n.nloop0, 20u);
  EXPECT_EQ(n.precision, 0.01f);
  EXPECT_EQ(n.movefrac, 0.05f);
  EXPECT_EQ(n.discale, 1.1f);
  EXPECT_EQ(n.fbins, 1.7320508f);
  EXPECT_EQ(n.relax_steps, 0u);
  EXPECT_EQ(n.relax_step, 0.5f);
  EXPECT_EQ(n.gencan_maxit, 20u);
  EXPECT_FALSE(n.maxit.has_value());
  EXPECT_FALSE(n.sidemax.has_value());
  EXPECT_EQ(n.structures, c.structures);
  EXPECT_EQ(c, base());  // the source is unchanged

  // With three entries, nloop0 goes from 20 to 60 and a given nloop of 7 is kept; maxit 50 also
  // sets gencan_maxit, and seed 0 is kept rather than replaced.
  c.structures.resize(3, c.structures[0]);
  c.nloop = 7;
  c.maxit = 50;
  c.seed = 0;
  auto r3 = c.normalized();
  ASSERT_TRUE(r3.ok());
  EXPECT_EQ(r3.value().nloop, 7u);
  EXPECT_EQ(r3.value().nloop0, 60u);
  EXPECT_EQ(r3.value().gencan_maxit, 50u);
  EXPECT_EQ(r3.value().maxit, 50u);
  EXPECT_EQ(r3.value().seed, 0u);
}

// Every accepted spelling of the shape becomes lowercase "orthorhombic".
TEST(PackConfigNormalize, ShapePbcAndOutputFormat) {
  for (const char* shape : {"Cubic", "CUBIC", "OrthoRhombic"}) {
    PackConfig c = base();
    c.box.shape = shape;
    EXPECT_EQ(c.normalized().value().box.shape, "orthorhombic");
  }
  // Giving pbc bounds turns pbc on, and the bounds 0 to 30, 40 and 50 give a box size of 30, 40,
  // 50.
  PackConfig p = base();
  p.pbc_min = Point{0, 0, 0};
  p.pbc_max = Point{30, 40, 50};
  auto pn = p.normalized().value();
  EXPECT_TRUE(pn.pbc);
  EXPECT_EQ(pn.box.size, (Point{30, 40, 50}));

  // An empty or all-space format is taken from the file extension and lowercased. With no
  // extension, or only a leading dot, it is "pdb", and a trailing dot gives "". A given format is
  // lowercased but not trimmed, and a dot in a directory name is not an extension.
  struct Case {
    const char *path, *format, *expect;
  } cases[] = {
      {"out/system.GRO", "", "gro"},  {"out/system.GRO", " \t", "gro"}, {"out/system", "", "pdb"},
      {"out/system.pdb", " XYZ ", " xyz "}, {"out/.hidden", "", "pdb"}, {"out/name.", "", ""},
      {"run.v2/packed", "", "pdb"},
  };
  for (const Case& k : cases) {
    PackConfig c = base();
    c.output = vorn_structure::model::OutputSpec{k.path, k.format, std::nullopt};
    auto r = c.normalized();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().output->format, k.expect) << k.path << " [" << k.format << "]";
    EXPECT_EQ(r.value().output->path, k.path);
  }

  // normalized() validates first and returns the validation error unchanged.
  PackConfig bad = base();
  bad.structures.clear();
  auto e = bad.normalized();
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().to_string(), "invalid config: structures list is empty");
}
