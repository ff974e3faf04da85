// Packing constraint records (JSON form, consistency check), membership
// tests and penalties. Penalty values were computed by hand from the shape
// formulas; gradients are also checked against central differences in double.
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zodi-core/src/constraint_penalty.hpp"
#include "zodi-core/src/constraints.hpp"

namespace cs = zodi_core::constraints;
namespace cp = zodi_core::constraint_penalty;
using cs::ConstraintMode;
using cs::ConstraintSpec;
using cs::ShapeSpec;
using cs::Vec3;

namespace {

// Shorthand that pairs a mode with a shape so each case table keeps one record per line.
ConstraintSpec make(ConstraintMode m, ShapeSpec s) { return ConstraintSpec{m, std::move(s)}; }

// Returns the reader's message for the text, or "<ok>" when it parses, so a case that unexpectedly
// succeeds shows up as a readable mismatch.
std::string read_error(const std::string& text) {
  auto r = vorn_json::read<ConstraintSpec>(text);
  if (r.ok()) return "<ok>";
  return r.error().message;
}

// The unit box spans 0 to 1 on each axis; it and the shapes below are shared by the contains,
// satisfies and penalty tests.
const ShapeSpec kUnitBox = ShapeSpec::Box{{0, 0, 0}, {1, 1, 1}};
const ShapeSpec kSphere2 = ShapeSpec::Sphere{{0, 0, 0}, 2};
// Cylinder from the origin along axis (0,0,2) with radius 1 and height 3; the contains cases put
// its top rim at z = 3, so height is a length along the axis.
const ShapeSpec kCyl = ShapeSpec::Cylinder{{0, 0, 0}, {0, 0, 2}, 1, 3};
// Plane through (0,0,1) with the unnormalised normal (0,0,2), so signed offsets below are twice
// the z distance.
const ShapeSpec kPlane = ShapeSpec::Plane{{0, 0, 1}, {0, 0, 2}};
// Gaussian centred at the origin with sigma (1,2), base height z0 = 1 and amplitude 2, so its peak
// is 3 and far away it is flat at 1.
const ShapeSpec kGauss = ShapeSpec::XyGauss{{0, 0}, {1, 2}, 1, 2};

}  // namespace

// ------------------------------------------------------------ JSON

TEST(ConstraintJson, EveryShapeRoundTripsInFixedKeyOrder) {
  // Written compactly: mode, shape, then the shape's fields in declaration order.
  const char* texts[] = {
      R"({"mode":"inside","shape":"box","min":[0.0,-1.5,0.0],"max":[1.0,2.0,3.0]})",
      R"({"mode":"outside","shape":"cube","center":[0.0,0.0,0.0],"side":2.5})",
      R"({"mode":"inside","shape":"sphere","center":[1.0,2.0,3.0],"radius":0.1})",
      R"({"mode":"inside","shape":"ellipsoid","center":[0.0,0.0,0.0],"radii":[1.0,2.0,3.0]})",
      R"({"mode":"outside","shape":"cylinder","base":[0.0,0.0,0.0],"axis":[0.0,0.0,1.0],"radius":1.0,"height":4.0})",
      R"({"mode":"above","shape":"plane","point":[0.0,0.0,0.0],"normal":[0.0,0.0,2.0]})",
      R"({"mode":"over","shape":"xygauss","center":[0.5,0.5],"sigma":[1.0,2.0],"z0":-1.5,"amplitude":-2.0})",
      R"({"mode":"below","shape":"plane","point":[0.0,0.0,0.0],"normal":[1.0,0.0,0.0]})",
  };
  // Each text must read, write back byte for byte, validate, and read to an equal record through
  // the parsed-tree path as well.
  for (const char* t : texts) {
    auto c = vorn_json::read<ConstraintSpec>(t);
    ASSERT_TRUE(c.ok()) << t << ": " << c.error().to_string();
    EXPECT_EQ(vorn_json::to_text(*c), t);
    EXPECT_TRUE(c->validate().ok()) << t;
    // The same record read from a parsed value tree.
    auto tree = vorn_json::parse(t);
    ASSERT_TRUE(tree.ok());
    auto fromTree = vorn_json::read_value<ConstraintSpec>(*tree);
    ASSERT_TRUE(fromTree.ok()) << t << ": " << fromTree.error().to_string();
    EXPECT_EQ(*fromTree, *c);
  }
  // Through a value tree the tree's sorted key order applies.
  auto c = vorn_json::read<ConstraintSpec>(texts[2]);
  EXPECT_EQ(vorn_json::to_compact(vorn_json::to_value(*c)),
            R"({"center":[1.0,2.0,3.0],"mode":"inside","radius":0.10000000149011612,"shape":"sphere"})");
  // Ordinal 2 is sphere in the list box, cube, sphere, ellipsoid, cylinder, plane, xygauss, so
  // this tree reads to the same record as texts[2].
  auto tree = vorn_json::parse(R"({"mode":"inside","shape":2,"center":[1,2,3],"radius":0.1})");
  ASSERT_TRUE(tree.ok());
  auto byIndex = vorn_json::read_value<ConstraintSpec>(*tree);
  ASSERT_TRUE(byIndex.ok()) << byIndex.error().to_string();
  EXPECT_EQ(*byIndex, *c);
}

TEST(ConstraintJson, ReadsFreeKeyOrderIntegersAndDropsUnknownKeys) {
  // Integer numbers fill float fields, and keys the sphere does not use, such as side and extra,
  // are skipped on read and absent on write.
  auto c = vorn_json::read<ConstraintSpec>(
      R"({"radius":2,"shape":"sphere","side":9,"center":[1,2,3],"extra":{"a":[1]},"mode":"outside"})");
  ASSERT_TRUE(c.ok()) << c.error().to_string();
  EXPECT_EQ(*c, make(ConstraintMode::Outside, ShapeSpec::Sphere{{1, 2, 3}, 2}));
  EXPECT_EQ(vorn_json::to_text(*c), R"({"mode":"outside","shape":"sphere","center":[1.0,2.0,3.0],"radius":2.0})");

  // Shape tag by ordinal; mode in the one-key object form.
  auto byIndex = vorn_json::read<ConstraintSpec>(R"({"mode":{"below":null},"shape":5,"point":[0,0,0],"normal":[0,0,1]})");
  ASSERT_TRUE(byIndex.ok()) << byIndex.error().to_string();
  // Ordinal 5 is plane, and the one-key object {"below":null} reads as the Below mode.
  EXPECT_EQ(*byIndex, make(ConstraintMode::Below, ShapeSpec::Plane{{0, 0, 0}, {0, 0, 1}}));

  // A decimal that is not a float exactly is stored as the nearest float and
  // written in the shortest form that reads back to it.
  auto dec = vorn_json::read<ConstraintSpec>(R"({"mode":"inside","shape":"cube","center":[0,0,0],"side":0.1})");
  ASSERT_TRUE(dec.ok());
  // Compare the tree path above, where the same kind of float came out as 0.10000000149011612.
  EXPECT_EQ(std::get<ShapeSpec::Cube>(dec->shape).side, 0.1f);
  EXPECT_EQ(vorn_json::to_text(*dec), R"({"mode":"inside","shape":"cube","center":[0.0,0.0,0.0],"side":0.1})");
}

TEST(ConstraintJson, NonFiniteNumbersAreWrittenAsNull) {
  // NaN has no JSON number form, so the writer emits null; validate is not called on this record.
  ConstraintSpec c = make(ConstraintMode::Inside, ShapeSpec::Sphere{{0, 0, 0}, std::nanf("")});
  EXPECT_EQ(vorn_json::to_text(c), R"({"mode":"inside","shape":"sphere","center":[0.0,0.0,0.0],"radius":null})");
}

// Messages are compared whole, so rewording any reader error fails here; ordinal 7 is one past the
// last of the seven shapes, and repeated keys fail even with equal values.
TEST(ConstraintJson, ReadErrorsNameTheProblem) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"shape":"sphere","center":[0,0,0],"radius":1})", "missing field `mode`"},
      {R"({"mode":"inside","center":[0,0,0],"radius":1})", "missing field `shape`"},
      {R"({"mode":"inside","shape":"sphere","center":[0,0,0]})", "missing field `radius`"},
      {R"({"mode":"inside","shape":"Box","min":[0,0,0],"max":[1,1,1]})",
       "unknown variant `Box`, expected one of `box`, `cube`, `sphere`, `ellipsoid`, `cylinder`, `plane`, `xygauss`"},
      {R"({"mode":"Inside","shape":"box","min":[0,0,0],"max":[1,1,1]})",
       "unknown variant `Inside`, expected one of `inside`, `outside`, `above`, `below`, `over`"},
      {R"({"mode":"inside","shape":7,"min":[0,0,0],"max":[1,1,1]})",
       "invalid value: integer `7`, expected variant index 0 <= i < 7"},
      {R"({"mode":"inside","mode":"outside","shape":"box","min":[0,0,0],"max":[1,1,1]})", "duplicate field `mode`"},
      {R"({"mode":"inside","shape":"box","shape":"box","min":[0,0,0],"max":[1,1,1]})", "duplicate field `shape`"},
      {R"({"mode":"inside","shape":"box","min":[0,0],"max":[1,1,1]})",
       "invalid length 2, expected an array of length 3"},
      {R"([1,2])", "invalid type: sequence, expected struct ConstraintSpec"},
  };
  // Each text is read on its own; the last case has an array at the top level instead of an
  // object.
  for (const Case& c : cases) EXPECT_EQ(read_error(c.text), c.message) << c.text;
  // An over-long vector fails as well (the reader's own length text).
  EXPECT_EQ(read_error(R"({"mode":"inside","shape":"xygauss","center":[0,0,0],"sigma":[1,1],"z0":0,"amplitude":1})")
                .rfind("invalid length 3, expected ", 0),
            0u);
}

// ------------------------------------------------------------ validate

TEST(ConstraintValidate, RulesInOrder) {
  // The NaN-min box passes, so the box rule does not reject NaN coordinates; the box with zero y
  // extent fails while one float step of y extent passes.
  const float nan = std::nanf("");
  // Records that break two rules show the order: Above on a sphere reports the mode rule before
  // radius 0, a zero cylinder axis with radius 0 reports radius/height first, and sigma 0 with
  // amplitude 0 reports sigma first.
  struct Case {
    ConstraintSpec c;
    const char* error;  // nullptr: passes
  } cases[] = {
      {make(ConstraintMode::Inside, ShapeSpec::Box{{0, 0, 0}, {1, 0, 1}}), "box constraint requires max > min"},
      {make(ConstraintMode::Inside, ShapeSpec::Box{{0, 0, 0}, {1, std::nextafter(0.0f, 1.0f), 1}}), nullptr},
      {make(ConstraintMode::Inside, ShapeSpec::Box{{nan, 0, 0}, {1, 1, 1}}), nullptr},
      {make(ConstraintMode::Outside, ShapeSpec::Cube{{0, 0, 0}, 0}), "cube constraint side must be > 0"},
      {make(ConstraintMode::Above, ShapeSpec::Sphere{{0, 0, 0}, 0}),
       "above/below/over constraints require plane or xygauss shape"},
      {make(ConstraintMode::Inside, ShapeSpec::Sphere{{0, 0, 0}, -1}), "sphere constraint radius must be > 0"},
      {make(ConstraintMode::Inside, ShapeSpec::Ellipsoid{{0, 0, 0}, {1, 1, 0}}), "ellipsoid constraint radii must be > 0"},
      {make(ConstraintMode::Inside, ShapeSpec::Cylinder{{0, 0, 0}, {0, 0, 0}, 0, 1}),
       "cylinder constraint radius/height must be > 0"},
      {make(ConstraintMode::Inside, ShapeSpec::Cylinder{{0, 0, 0}, {0, 0, 1e-7f}, 1, 1}),
       "cylinder constraint axis must be non-zero"},
      {make(ConstraintMode::Below, ShapeSpec::Plane{{0, 0, 0}, {0, 0, 1e-7f}}), "plane constraint normal must be non-zero"},
      {make(ConstraintMode::Over, ShapeSpec::Plane{{0, 0, 0}, {0, 0, 2}}), nullptr},
      {make(ConstraintMode::Inside, ShapeSpec::Plane{{0, 0, 0}, {0, 0, 2}}), nullptr},
      {make(ConstraintMode::Outside, ShapeSpec::XyGauss{{0, 0}, {1, 1}, 0, -2}), nullptr},
      {make(ConstraintMode::Above, ShapeSpec::XyGauss{{0, 0}, {1, 1}, 0, 0}), "xygauss constraint amplitude must be non-zero"},
      {make(ConstraintMode::Above, ShapeSpec::XyGauss{{0, 0}, {1, 0}, 0, 0}), "xygauss constraint sigma values must be > 0"},
  };
  for (const Case& c : cases) {
    auto st = c.c.validate();
    const std::string label = vorn_json::to_text(c.c);
    // A null error means the record must pass; the label is the record's JSON so a failing case
    // can be found.
    if (!c.error) {
      EXPECT_TRUE(st.ok()) << label << ": " << st.error().to_string();
      continue;
    }
    ASSERT_FALSE(st.ok()) << label;
    // Failures are all of kind Invalid; detail() is the bare message while to_string() below adds
    // the "invalid: " prefix.
    EXPECT_EQ(st.error().kind(), zodi_core::ZodiErrorKind::Invalid);
    EXPECT_EQ(st.error().detail(), c.error) << label;
  }
  auto st = make(ConstraintMode::Inside, ShapeSpec::Cube{{0, 0, 0}, -1}).validate();
  EXPECT_EQ(st.error().to_string(), "invalid: cube constraint side must be > 0");
}

// ------------------------------------------------------------ contains / satisfies

TEST(ConstraintContains, BoundsInclusivePerShape) {
  // Boundaries count as inside for these shapes: the cube at (1,1,1) with side 2 spans 0 to 2, so
  // (0,2,1) is in, while (0.8,0.7,1) misses the cylinder because 0.64 + 0.49 = 1.13 exceeds radius
  // squared 1; a zero axis contains nothing.
  struct Case {
    ShapeSpec s;
    Vec3 p;
    bool in;
  } cases[] = {
      {kUnitBox, {1, 0, 0.5f}, true},
      {kUnitBox, {1.0001f, 0.5f, 0.5f}, false},
      {ShapeSpec::Cube{{1, 1, 1}, 2}, {0, 2, 1}, true},
      {ShapeSpec::Cube{{1, 1, 1}, 2}, {0, 2.01f, 1}, false},
      {kSphere2, {0, 2, 0}, true},
      {kSphere2, {1.5f, 1.5f, 0}, false},
      {ShapeSpec::Ellipsoid{{0, 0, 0}, {2, 1, 1}}, {2, 0, 0}, true},
      {ShapeSpec::Ellipsoid{{0, 0, 0}, {2, 1, 1}}, {0, 1.01f, 0}, false},
      {kCyl, {1, 0, 3}, true},
      {kCyl, {0, 0, 3.01f}, false},
      {kCyl, {0, 0, -0.01f}, false},
      {kCyl, {0.8f, 0.7f, 1}, false},
      {ShapeSpec::Cylinder{{0, 0, 0}, {0, 0, 0}, 5, 5}, {0, 0, 0}, false},
      {kPlane, {5, 5, 1 - 4e-7f}, true},  // (p - point).normal = -8e-7 >= -1e-6
      {kPlane, {5, 5, 0.999f}, false},
      {kGauss, {0, 0, 100}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(cs::contains(c.s, c.p), c.in) << cs::shape_tag(c.s) << " " << c.p[0] << "," << c.p[1] << "," << c.p[2];
}

// satisfies_constraints fails when any point misses any constraint; an empty constraint list or an
// empty point list holds.
TEST(ConstraintSatisfies, ModesListsAndPeriodicWrap) {
  const std::vector<Vec3> pts = {{0.5f, 0.5f, 0.5f}, {0.2f, 0.9f, 0.1f}};
  const std::vector<Vec3> none;
  std::vector<ConstraintSpec> inside = {make(ConstraintMode::Inside, kUnitBox)};
  EXPECT_TRUE(cs::satisfies_constraints(pts, inside));
  EXPECT_TRUE(cs::satisfies_constraints(pts, {}));
  EXPECT_FALSE(cs::satisfies_constraints(pts, std::vector<ConstraintSpec>{make(ConstraintMode::Outside, kUnitBox)}));
  // A point on a face is contained, so an outside constraint fails there.
  EXPECT_FALSE(cs::satisfies_constraints(std::vector<Vec3>{{1, 0.5f, 0.5f}},
                                         std::vector<ConstraintSpec>{make(ConstraintMode::Outside, kUnitBox)}));
  // First failure wins whatever follows.
  std::vector<ConstraintSpec> two = {make(ConstraintMode::Inside, kUnitBox), make(ConstraintMode::Inside, kSphere2)};
  // (1.5,0,0) lies within the radius-2 sphere but past the unit box's x face.
  EXPECT_FALSE(cs::satisfies_constraints(std::vector<Vec3>{{1.5f, 0, 0}}, two));

  // Half-space modes: plane and Gaussian surface only; empty lists always hold.
  for (ConstraintMode m : {ConstraintMode::Above, ConstraintMode::Below, ConstraintMode::Over})
    for (const ShapeSpec& s : {kUnitBox, kSphere2, kPlane, kGauss})
      EXPECT_TRUE(cs::satisfies_constraints(none, std::vector<ConstraintSpec>{make(m, s)}));
  // With points present, Above on a volume shape fails, although its penalty is zero in the
  // penalty cases.
  EXPECT_FALSE(cs::satisfies_constraints(pts, std::vector<ConstraintSpec>{make(ConstraintMode::Above, kSphere2)}));
  const std::vector<Vec3> high = {{0, 0, 3.001f}, {50, 5, 1}};  // gaussian peak 3 at origin; z0 = 1 far away
  // (0,0,3.001) is over the peak 1 + 2 = 3, and (50,5,1) lies at the far-field height z0 = 1,
  // which counts as over.
  EXPECT_TRUE(cs::satisfies_constraints(high, std::vector<ConstraintSpec>{make(ConstraintMode::Over, kGauss)}));
  EXPECT_FALSE(cs::satisfies_constraints(high, std::vector<ConstraintSpec>{make(ConstraintMode::Below, kGauss)}));
  // The offset 5e-7 · 2 is about 1e-6, within Below's tolerance, so a point this close above the
  // plane still passes.
  EXPECT_TRUE(cs::satisfies_constraints(std::vector<Vec3>{{0, 0, 1 + 5e-7f}},
                                        std::vector<ConstraintSpec>{make(ConstraintMode::Below, kPlane)}));
  // z = 0.5 is below the plane at z = 1.
  EXPECT_FALSE(cs::satisfies_constraints(std::vector<Vec3>{{0, 0, 0.5f}},
                                         std::vector<ConstraintSpec>{make(ConstraintMode::Above, kPlane)}));
  // Inside/outside on the Gaussian surface: it contains nothing.
  EXPECT_FALSE(cs::satisfies_constraints(high, std::vector<ConstraintSpec>{make(ConstraintMode::Inside, kGauss)}));
  EXPECT_TRUE(cs::satisfies_constraints(high, std::vector<ConstraintSpec>{make(ConstraintMode::Outside, kGauss)}));

  // With a periodic box the points are wrapped first; the caller's list stays.
  auto box = zodi_core::pbc::PbcBox::from_size({1, 1, 1});
  ASSERT_TRUE(box.ok());
  std::vector<Vec3> outside_pts = {{1.5f, -0.25f, 3.5f}};
  std::vector<ConstraintSpec> small = {make(ConstraintMode::Inside, ShapeSpec::Box{{0.4f, 0.7f, 0.4f}, {0.6f, 0.8f, 0.6f}})};
  EXPECT_FALSE(cs::satisfies_constraints(outside_pts, small));
  // Wrapped into the unit box, (1.5,-0.25,3.5) becomes (0.5,0.75,0.5), inside the small box;
  // unwrapped it is far outside.
  EXPECT_TRUE(cs::satisfies_constraints(outside_pts, small, *box));
  EXPECT_EQ(outside_pts[0][0], 1.5f);
}

// ------------------------------------------------------------ penalties

namespace {

// The tolerance is 1e-6 absolute for magnitudes up to 1 and 1e-6 relative above that, for the
// penalty, each gradient component and the violation.
void expect_result(const cp::PenaltyResult& r, float pen, Vec3 g, float viol, const char* what) {
  EXPECT_NEAR(r.penalty, pen, 1e-6f * std::max(1.0f, std::fabs(pen))) << what;
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(r.gradient[k], g[k], 1e-6f * std::max(1.0f, std::fabs(g[k]))) << what << " g" << k;
  EXPECT_NEAR(r.violation, viol, 1e-6f * std::max(1.0f, viol)) << what;
}

}  // namespace

TEST(ConstraintPenalty, HandComputedValues) {
  // s5 and s3 are square roots of d² − r² for the two sphere points, 9 − 4 and 4 − 1; s5 − 1 is
  // the cylinder point's radial excess.
  const float s5 = std::sqrt(5.0f), s3 = std::sqrt(3.0f);
  // Outside a box the penalty is linear, the sum of the per-axis depths to the nearest face:
  // (0.2,0.3,0.9) gives 0.2 + 0.3 + 0.1 = 0.6 with gradient (1,1,-1), and at the centre three
  // depths of 0.5 give 1.5.
  struct Case {
    const char* what;
    // On a plane Inside and Over act as Above and Outside as Below; Above or Below on a volume
    // shape gives zero.
    ConstraintSpec c;
    // For Outside on the cylinder only the radial depth counts within the axial span: (0.5,0,0) on
    // the base face still gives 0.01 · 0.5², on the axis the gradient is zero, and beyond the top
    // end nothing applies.
    Vec3 p;
    // Sphere and ellipsoid penalties are 0.01 times a squared excess: (3,0,0) outside radius 2
    // gives 0.01 · (9 − 4)² = 0.25 with gradient 0.02 · 5 · 2 · 3 = 0.6; the ellipsoid uses q − 1
    // with q = 9/4, giving 0.01 · 1.25² = 0.015625.
    float pen;
    // Plane gradients use the unnormalised normal: at the origin the offset is (0 − 1) · 2 = −2,
    // the penalty (−2)² = 4 and the gradient 2 · (−2) · (0,0,2) = (0,0,−8).
    Vec3 g;
    // Violation is the worst excess, not the penalty: the largest box depth, sqrt(d² − r²) for the
    // sphere, and for the cylinder at (2,1,4) the larger of radial s5 − 1 and axial 1.
    float viol;
  } cases[] = {
      {"box in", make(ConstraintMode::Inside, kUnitBox), {-1, 2, 0.5f}, 2, {-2, 2, 0}, 1},
      {"box in face", make(ConstraintMode::Inside, kUnitBox), {1, 0.5f, 0}, 0, {0, 0, 0}, 0},
      {"box out", make(ConstraintMode::Outside, kUnitBox), {0.2f, 0.3f, 0.9f}, 0.6f, {1, 1, -1}, 0.3f},
      {"box out centre", make(ConstraintMode::Outside, kUnitBox), {0.5f, 0.5f, 0.5f}, 1.5f, {1, 1, 1}, 0.5f},
      {"box out face", make(ConstraintMode::Outside, kUnitBox), {1, 0.5f, 0.5f}, 0, {0, 0, 0}, 0},
      {"cube in", make(ConstraintMode::Inside, ShapeSpec::Cube{{0.5f, 0.5f, 0.5f}, 1}), {-1, 2, 0.5f}, 2, {-2, 2, 0}, 1},
      {"cube out", make(ConstraintMode::Outside, ShapeSpec::Cube{{0.5f, 0.5f, 0.5f}, 1}), {0.2f, 0.3f, 0.9f}, 0.6f, {1, 1, -1}, 0.3f},
      {"sphere in", make(ConstraintMode::Inside, kSphere2), {3, 0, 0}, 0.25f, {0.6f, 0, 0}, s5},
      {"sphere out", make(ConstraintMode::Outside, kSphere2), {1, 0, 0}, 0.09f, {-0.12f, 0, 0}, s3},
      {"sphere in on", make(ConstraintMode::Inside, kSphere2), {0, 2, 0}, 0, {0, 0, 0}, 0},
      {"sphere out on", make(ConstraintMode::Outside, kSphere2), {0, 2, 0}, 0, {0, 0, 0}, 0},
      {"ellipsoid in", make(ConstraintMode::Inside, ShapeSpec::Ellipsoid{{0, 0, 0}, {2, 1, 1}}), {3, 0, 0}, 0.015625f, {0.0375f, 0, 0}, 1.25f},
      // q = 0.25: a = 0.75, penalty 0.005625, gradient -0.04 * 0.75 * 1 / 4
      {"ellipsoid out", make(ConstraintMode::Outside, ShapeSpec::Ellipsoid{{0, 0, 0}, {2, 1, 1}}), {1, 0, 0}, 0.005625f, {-0.0075f, 0, 0}, 0.75f},
      {"cylinder in", make(ConstraintMode::Inside, kCyl), {2, 1, 4}, 0.01f + 0.01f * (s5 - 1) * (s5 - 1),
       {0.02f * (s5 - 1) / s5 * 2, 0.02f * (s5 - 1) / s5, 0.02f}, s5 - 1},
      {"cylinder in below", make(ConstraintMode::Inside, kCyl), {0, 0, -0.5f}, 0.0025f, {0, 0, -0.01f}, 0.5f},
      {"cylinder out face", make(ConstraintMode::Outside, kCyl), {0.5f, 0, 0}, 0.0025f, {-0.01f, 0, 0}, 0.5f},
      {"cylinder out axis", make(ConstraintMode::Outside, kCyl), {0, 0, 1}, 0.01f, {0, 0, 0}, 1},
      {"cylinder out beyond end", make(ConstraintMode::Outside, kCyl), {0, 0, 3.5f}, 0, {0, 0, 0}, 0},
      {"cylinder zero axis", make(ConstraintMode::Inside, ShapeSpec::Cylinder{{0, 0, 0}, {0, 0, 0}, 1, 1}), {9, 9, 9}, 0, {0, 0, 0}, 0},
      {"plane above", make(ConstraintMode::Above, kPlane), {0, 0, 0}, 4, {0, 0, -8}, 2},
      {"plane inside", make(ConstraintMode::Inside, kPlane), {0, 0, 0}, 4, {0, 0, -8}, 2},
      {"plane over", make(ConstraintMode::Over, kPlane), {0, 0, 0}, 4, {0, 0, -8}, 2},
      {"plane below ok", make(ConstraintMode::Below, kPlane), {0, 0, 0}, 0, {0, 0, 0}, 0},
      {"plane below", make(ConstraintMode::Below, kPlane), {0, 0, 2}, 4, {0, 0, 8}, 2},
      {"plane outside", make(ConstraintMode::Outside, kPlane), {0, 0, 2}, 4, {0, 0, 8}, 2},
      {"above on sphere", make(ConstraintMode::Above, kSphere2), {9, 0, 0}, 0, {0, 0, 0}, 0},
      {"below on box", make(ConstraintMode::Below, kUnitBox), {9, 0, 0}, 0, {0, 0, 0}, 0},
      // Far away in x the surface is flat at z0 = 1.
      {"gauss far", make(ConstraintMode::Above, kGauss), {100, 0, 0.5f}, 0.25f, {0, 0, -1}, 0.5f},
      {"gauss below", make(ConstraintMode::Below, kGauss), {100, 0, 2}, 1, {0, 0, 2}, 1},
      {"gauss outside", make(ConstraintMode::Outside, kGauss), {100, 0, 2}, 1, {0, 0, 2}, 1},
  };
  for (const Case& c : cases) expect_result(cp::penalty_and_grad(c.p, c.c), c.pen, c.g, c.viol, c.what);

  // Gaussian surface above (0.5, 0.5): e = -0.125 - 0.03125.
  const float s = 1.0f + 2.0f * std::exp(-0.15625f);
  // s ≈ 1 + 2 · 0.855 ≈ 2.71, so r ≈ 2.21 is the depth below the surface; as in the far case, the
  // penalty is r² and the gradient lies only in z.
  const float r = s - 0.5f;
  expect_result(cp::penalty_and_grad({0.5f, 0.5f, 0.5f}, make(ConstraintMode::Above, kGauss)), r * r, {0, 0, -2 * r}, r,
                "gauss above");
  // Exact equality: the library height must equal this float expression, not just come close to
  // it.
  EXPECT_EQ(cs::xygauss_height(std::get<ShapeSpec::XyGauss>(kGauss), 0.5f, 0.5f), s);
  // The half-space functions called directly give zero for volume shapes.
  EXPECT_EQ(cp::penalty_above({0, 0, 0}, make(ConstraintMode::Inside, kSphere2)), cp::PenaltyResult{});
  EXPECT_EQ(cp::penalty_below({0, 0, 0}, make(ConstraintMode::Inside, kCyl)), cp::PenaltyResult{});
}

TEST(ConstraintPenalty, GradientsMatchCentralDifferences) {
  // Every smooth penalty is differentiated numerically in double at points
  // that violate the constraint; the Gaussian surface's gradient is by
  // design only the z part and is left out.
  const std::vector<std::pair<ConstraintSpec, Vec3>> cases = {
      {make(ConstraintMode::Inside, ShapeSpec::Box{{-1, 0, 2}, {1, 3, 4}}), {1.7f, -0.6f, 4.3f}},
      {make(ConstraintMode::Outside, ShapeSpec::Box{{-1, 0, 2}, {1, 3, 4}}), {0.3f, 0.6f, 3.1f}},
      {make(ConstraintMode::Inside, ShapeSpec::Sphere{{1, 2, 3}, 1.5f}), {2.7f, 0.4f, 3.9f}},
      {make(ConstraintMode::Outside, ShapeSpec::Sphere{{1, 2, 3}, 1.5f}), {1.5f, 2.4f, 2.6f}},
      {make(ConstraintMode::Inside, ShapeSpec::Ellipsoid{{1, 2, 3}, {2, 1, 0.5f}}), {3.1f, 2.8f, 3.2f}},
      {make(ConstraintMode::Outside, ShapeSpec::Ellipsoid{{1, 2, 3}, {2, 1, 0.5f}}), {1.6f, 2.3f, 3.1f}},
      {make(ConstraintMode::Inside, ShapeSpec::Cylinder{{1, 0, 0}, {1, 1, 0.5f}, 1, 2}), {-0.5f, 1.2f, 0.9f}},
      {make(ConstraintMode::Inside, ShapeSpec::Cylinder{{1, 0, 0}, {1, 1, 0.5f}, 1, 2}), {3.5f, 2.5f, -0.5f}},
      {make(ConstraintMode::Outside, ShapeSpec::Cylinder{{1, 0, 0}, {1, 1, 0.5f}, 1, 2}), {1.9f, 1.1f, 0.9f}},
      {make(ConstraintMode::Above, ShapeSpec::Plane{{1, 1, 1}, {0.5f, -1, 2}}), {0.3f, 2.2f, 0.4f}},
      {make(ConstraintMode::Below, ShapeSpec::Plane{{1, 1, 1}, {0.5f, -1, 2}}), {1.3f, 0.2f, 1.4f}},
  };
  // The ASSERT keeps each point violating, since a zero penalty with zero gradient would match the
  // differences trivially.
  for (const auto& [c, p] : cases) {
    const cp::PenaltyResult r = cp::penalty_and_grad(p, c);
    ASSERT_GT(r.penalty, 0.0f) << vorn_json::to_text(c);
    for (int k = 0; k < 3; ++k) {
      // Dividing by the real float gap a[k] − b[k] instead of 2h keeps the rounding of p ± h out
      // of the quotient.
      const float h = 1e-2f;
      Vec3 a = p, b = p;
      a[k] += h;
      b[k] -= h;
      const double num = (double(cp::penalty_and_grad(a, c).penalty) - double(cp::penalty_and_grad(b, c).penalty)) /
                         (double(a[k]) - double(b[k]));
      // The 2e-3 tolerance, relative above magnitude 1, absorbs float rounding in the sampled
      // penalties.
      EXPECT_NEAR(r.gradient[k], num, 2e-3 * std::max(1.0, std::fabs(num))) << vorn_json::to_text(c) << " axis " << k;
    }
  }
}
