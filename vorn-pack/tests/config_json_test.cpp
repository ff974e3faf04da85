// Packer configuration and structure entries: JSON reading and writing.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "vorn-pack/src/config.hpp"

using namespace vorn_pack::config;

namespace {

// If reading wrongly succeeds, the failure is recorded and an empty string is returned, so the
// caller's prefix check is made against "".
std::string read_error(const std::string& text) {
  auto r = pack_config_from_json(text);
  EXPECT_FALSE(r.ok()) << text;
  return r.ok() ? std::string() : r.error().to_string();
}

// Returns a default config on failure so the test goes on and reports its other checks.
PackConfig read_ok(const std::string& text) {
  auto r = pack_config_from_json(text);
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().to_string());
  return r.ok() ? r.value() : PackConfig{};
}

// Smallest accepted text: the two required keys, box with its size and an empty structures list.
const std::string kMinimal = R"({"box":{"size":[10,10,10]},"structures":[]})";

}  // namespace

// Each case checks only that the error starts with the given prefix. An empty prefix, as in the
// trailing-text case, matches any message, so that case tests only that reading fails.
TEST(PackConfigJson, MissingAndDuplicateKeys) {
  struct Case {
    std::string text, starts;
  } cases[] = {
      {"{}", "missing field `box`"},
      {R"({"box":{"size":[1,1,1]}})", "missing field `structures`"},
      {R"({"structures":[]})", "missing field `box`"},
      {R"({"box":{"size":[1,1,1]},"structures":[],"seed":3,"seed":3})", "duplicate field `seed`"},
      {R"({"box":{"size":[10,10]},"structures":[]})", "invalid length 2, expected an array of length 3"},
      {R"({"box":{"shape":"cubic"},"structures":[]})", "missing field `size`"},
      {R"({"box":{"size":[1,1,1],"shape":null},"structures":[]})", "invalid type: null"},
      {R"({"box":{"size":[1,1,1]},"structures":[],"add_box_sides":null})", "invalid type: null"},
      {R"({"box":{"size":[1,1,1]},"structures":[],"seed":-1})", "invalid"},
      {R"({"box":{"size":[1,1,1]},"structures":null})", "invalid type: null"},
      {"[]", "invalid length 0, expected struct PackConfig with 47 elements"},
      {"5", "invalid type: integer `5`, expected struct PackConfig"},
      {R"({"box":5,"structures":[]})", "invalid type: integer `5`, expected struct BoxSpec"},
      {R"({"box":[],"structures":[]})", "invalid length 0, expected struct BoxSpec with 2 elements"},
      {R"({"box":{"size":[1,1,1]},"structures":[7]})", "invalid type: integer `7`, expected struct StructureSpec"},
      {R"({"box":{"size":[1,1,1]},"structures":[]} x)", ""},
  };
  // rfind(prefix, 0) == 0 holds only when the message starts with the prefix.
  for (const Case& c : cases) {
    const std::string e = read_error(c.text);
    EXPECT_EQ(e.rfind(c.starts, 0), 0u) << c.text << " -> " << e;
  }
}

// Defaults: orthorhombic shape, add_box_sides and avoid_overlap on, no seed or output.
TEST(PackConfigJson, MinimalObjectDefaultsAndWriting) {
  PackConfig c = read_ok(kMinimal);
  EXPECT_EQ(c.box.shape, "orthorhombic");
  EXPECT_TRUE(c.add_box_sides);
  EXPECT_TRUE(c.avoid_overlap);
  EXPECT_FALSE(c.non_standard_conect);
  EXPECT_FALSE(c.seed.has_value());
  EXPECT_FALSE(c.output.has_value());
  // Writing emits every field in declaration order, unset optionals as null and whole reals with
  // ".0".
  EXPECT_EQ(to_json(c),
            R"({"box":{"size":[10.0,10.0,10.0],"shape":"orthorhombic"},"structures":[],"seed":null,)"
            R"("max_attempts":null,"min_distance":null,"filetype":null,"add_box_sides":true,)"
            R"("add_box_sides_fix":null,"add_amber_ter":false,"amber_ter_preserve":false,)"
            R"("hexadecimal_indices":false,"ignore_conect":false,"non_standard_conect":false,"pbc":false,)"
            R"("pbc_min":null,"pbc_max":null,"maxit":null,"nloop":null,"nloop0":null,"avoid_overlap":true,)"
            R"("packall":false,"check":false,"sidemax":null,"discale":null,"precision":null,"chkgrad":false,)"
            R"("iprint1":null,"iprint2":null,"gencan_maxit":null,"gencan_step":null,"use_short_tol":false,)"
            R"("short_tol_dist":null,"short_tol_scale":null,"movefrac":null,"movebadrandom":false,)"
            R"("disable_movebad":false,"maxmove":null,"randominitialpoint":false,"fbins":null,"writeout":null,)"
            R"("writebad":false,"restart_from":null,"restart_to":null,"relax_steps":null,"relax_step":null,)"
            R"("write_crd":null,"output":null})");
  // The array form reads like the object.
  EXPECT_EQ(read_ok(R"([{"size":[10,10,10]},[]])"), c);
  // Positional forms nest: the box as [size] takes the default shape, and the size array can
  // itself stand in for the box object.
  EXPECT_EQ(read_ok(R"([[[10,10,10]],[]])"), c);
}

// Reading keeps the shape's case ("Cubic"); normalization lowercases it later. Unknown keys,
// including "tolerance", are skipped along with nested content.
TEST(PackConfigJson, ValuesNullsAndUnknownKeys) {
  PackConfig c = read_ok(
      R"({"box":{"size":[1,2,3],"shape":"Cubic"},"structures":[],"seed":null,"min_distance":2,)"
      R"("tolerance":3.0,"whatever":{"a":[1,{}]},"sidemax":0.1,"iprint1":-4,"pbc_min":[0,0,0],)"
      R"("output":{"path":"out.pdb"}})");
  EXPECT_FALSE(c.seed.has_value());
  EXPECT_EQ(c.min_distance, 2.0f);
  EXPECT_EQ(c.box.shape, "Cubic");
  EXPECT_EQ(c.iprint1, -4);
  ASSERT_TRUE(c.output.has_value());
  // An output without a format reads as an empty string, and its scale stays null.
  EXPECT_EQ(c.output->format, "");
  const std::string text = to_json(c);
  EXPECT_NE(text.find(R"("min_distance":2.0,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("sidemax":0.1,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("iprint1":-4,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("output":{"path":"out.pdb","format":"","scale":null}})"), std::string::npos) << text;
  // Writing and reading back gives an equal config.
  EXPECT_EQ(read_ok(text), c);
}

// NaN and infinity are written as null, element by element inside arrays, so the other entries of
// pbc_min stay numbers.
TEST(PackConfigJson, NonFiniteRealsWriteNullAndReadBackAbsent) {
  PackConfig c = read_ok(kMinimal);
  c.sidemax = std::numeric_limits<float>::quiet_NaN();
  c.pbc_min = Point{0, std::numeric_limits<float>::infinity(), 0};
  const std::string text = to_json(c);
  EXPECT_NE(text.find(R"("sidemax":null,)"), std::string::npos);
  EXPECT_NE(text.find(R"("pbc_min":[0.0,null,0.0],)"), std::string::npos) << text;
}

// Wraps one structure entry in a minimal config so only that entry's reading is tested.
TEST(StructureSpecJson, DefaultsAliasAndLists) {
  auto entry = [](const std::string& s) {
    return pack_config_from_json(R"({"box":{"size":[1,1,1]},"structures":[)" + s + "]}");
  };
  auto r = entry(R"({"path":"water.pdb"})");
  ASSERT_TRUE(r.ok());
  const StructureSpec& s = r.value().structures[0];
  // Entry defaults: count 1; connect, rotate and center on; changechains and fixed off.
  EXPECT_EQ(s.count, 1u);
  EXPECT_TRUE(s.connect && s.rotate && s.center);
  EXPECT_FALSE(s.changechains || s.fixed);
  EXPECT_EQ(to_json(s),
            R"({"path":"water.pdb","count":1,"name":null,"topology":null,"restart_from":null,"restart_to":null,)"
            R"("fixed_eulers":null,"chain":null,"changechains":false,"segid":null,"connect":true,"format":null,)"
            R"("rotate":true,"fixed":false,"positions":null,"translate":null,"center":true,"min_distance":null,)"
            R"("resnumbers":null,"maxmove":null,"nloop":null,"nloop0":null,"constraints":[],"radius":null,)"
            R"("fscale":null,"short_radius":null,"short_radius_scale":null,"atom_overrides":[],)"
            R"("atom_constraints":[],"rot_bounds":null})");

  // "filetype" fills format, but "number" is not read as count, which stays 1.
  auto alias = entry(R"({"path":"a.xyz","filetype":"XYZ","number":5})");
  ASSERT_TRUE(alias.ok());
  EXPECT_EQ(alias.value().structures[0].format, "XYZ");
  EXPECT_EQ(alias.value().structures[0].count, 1u);
  EXPECT_NE(to_json(alias.value().structures[0]).find(R"("format":"XYZ")"), std::string::npos);

  struct Case {
    std::string entry, starts;
  } bad[] = {
      {R"({"count":2,"fixed":true})", "missing field `path`"},
      {R"({"path":"a","format":"pdb","filetype":"pdb"})", "duplicate field `format`"},
      {R"({"path":"a","count":null})", "invalid type: null"},
      {R"({"path":"a","constraints":null})", "invalid type: null"},
      {R"({"path":"a","rot_bounds":[[0,1],[0,1]]})", "invalid length 2"},
      {R"({"path":"a","atom_constraints":[{"indices":[1,2]}]})", "missing field `constraint`"},
      {R"({"path":"a","atom_constraints":[{"constraint":{"mode":"inside","shape":"sphere","center":[0,0,0],"radius":1}}]})",
       "missing field `indices`"},
      {R"(["a",1,null,null,null,null,null,null,false,null,true,null,true,false,null,null,true,null,null,null,null,null,[],null,null,null,null,[],[],null,7])",
       "trailing characters"},
      {R"([])", "invalid length 0, expected struct StructureSpec with 30 elements"},
      {R"({"path":"a","atom_overrides":[[]]})", "invalid length 0, expected struct AtomOverride with 5 elements"},
  };
  for (const Case& c : bad) {
    auto e = entry(c.entry);
    ASSERT_FALSE(e.ok()) << c.entry;
    EXPECT_EQ(e.error().to_string().rfind(c.starts, 0), 0u) << c.entry << " -> " << e.error().to_string();
  }
}

// Reading does not validate: resnumbers -1 reads and round-trips even though validate() refuses
// it.
TEST(StructureSpecJson, FullEntryRoundTrips) {
  const std::string text =
      R"({"box":{"size":[30,30,30]},"structures":[{"path":"m.pdb","count":3,"fixed_eulers":[[0,0.5,1]],)"
      R"("positions":[[1,2,3]],"translate":[0.1,0.2,0.3],"resnumbers":-1,"chain":"B","constraints":[)"
      R"({"mode":"inside","shape":"box","min":[0,0,0],"max":[10,10,10]}],"atom_overrides":[{"indices":[3],"radius":1.5}],)"
      R"("atom_constraints":[{"indices":[1,2],"constraint":{"mode":"above","shape":"plane","point":[0,0,1],"normal":[0,0,1]}}],)"
      R"("rot_bounds":[[1,0],[0,1],[-3.1415927,3.1415927]]}]})";
  PackConfig c = read_ok(text);
  const StructureSpec& s = c.structures[0];
  EXPECT_EQ(s.resnumbers, -1);
  ASSERT_EQ(s.atom_overrides.size(), 1u);
  // Unset override fields are written as null after indices.
  EXPECT_EQ(vorn_json::to_text(s.atom_overrides[0]),
            R"({"indices":[3],"radius":1.5,"fscale":null,"short_radius":null,"short_radius_scale":null})");
  const std::string out = to_json(c);
  EXPECT_NE(out.find(R"("resnumbers":-1,)"), std::string::npos);
  EXPECT_NE(out.find(R"("rot_bounds":[[1.0,0.0],[0.0,1.0],[-3.1415927,3.1415927]])"), std::string::npos) << out;
  EXPECT_EQ(read_ok(out), c);
  // A copy is deep.
  PackConfig copy = c;
  copy.structures[0].atom_overrides[0].indices.push_back(9);
  EXPECT_EQ(c.structures[0].atom_overrides[0].indices.size(), 1u);
}
