// Charge manifests and the topology net-charge fallback.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>

#include "vorn-pack/src/charge.hpp"
#include "vorn-structure/src/io/amber.hpp"

using namespace vorn_pack;
using namespace vorn_pack::charge;

namespace {

// Includes the process id so concurrent test processes sharing gtest's temp directory write
// different files.
std::string temp_path(const std::string& name) {
  return testing::TempDir() + "vorn_charge_" + std::to_string(::getpid()) + "_" + name;
}

// If parsing wrongly succeeds, the failure is recorded and "" is returned, so the caller's
// comparison also fails instead of reading error() from a success.
std::string parse_error(const std::string& text) {
  auto r = parse_charge_manifest(text);
  EXPECT_FALSE(r.ok()) << text;
  return r.ok() ? "" : r.error().to_string();
}

}  // namespace

// A manifest with no version tag gets the vorn-build v1 tag, unknown keys are ignored, and the
// integer -2 is read as a float.
TEST(ChargeManifest, VersionTags) {
  auto none = parse_charge_manifest(R"({"net_charge_e": -2, "unknown": {"x": 1}})");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none.value().schema_version, "vorn-build.charge-manifest.v1");
  EXPECT_EQ(none.value().net_charge_e, -2.0f);
  // Both the "version" and "schema_version" keys are read, and the vorn-pack v1 tag is also
  // accepted.
  EXPECT_TRUE(parse_charge_manifest(R"({"version": "vorn-pack.charge-manifest.v1"})").ok());
  EXPECT_TRUE(parse_charge_manifest(R"({"schema_version": "vorn-build.charge-manifest.v1"})").ok());
  // Tags are compared exactly: another version, different case or a trailing space is refused with
  // the tag quoted.
  for (const char* tag : {"vorn-build.charge-manifest.v2", "VORN-build.charge-manifest.v1", "vorn-pack.charge-manifest.v1 "}) {
    EXPECT_EQ(parse_error(std::string(R"({"version": ")") + tag + "\"}"),
              std::string("invalid config: unsupported charge manifest version '") + tag + "'");
  }
  // The two keys fill the same field, so giving both is reported as a duplicate schema_version.
  const std::string dup = parse_error(R"({"schema_version": "vorn-build.charge-manifest.v1", "version": "x"})");
  EXPECT_EQ(dup.rfind("parse error: duplicate field `schema_version` at line 1", 0), 0u) << dup;
  EXPECT_EQ(parse_error(R"({"atom_charges": [{"index": 1}]})").rfind("parse error: missing field `charge_e`", 0), 0u);
  EXPECT_EQ(parse_error(R"({"net_charge_e": "1"})").rfind("parse error: invalid type", 0), 0u);
  // A second top-level value after the first object is a parse error.
  EXPECT_EQ(parse_error(R"({} {})").rfind("parse error: ", 0), 0u);
}

// Field kinds name which charge sources a manifest holds, in a fixed order (net_charge_e before
// atom_charges, whatever the input order); repeat, head and tail charges collapse into one
// "repeat_scalars"; partial_charges and atom_count are not counted.
TEST(ChargeManifest, FieldKinds) {
  using V = std::vector<std::string>;
  EXPECT_EQ(charge_manifest_field_kinds(parse_charge_manifest(R"({"repeat_charge_e": 1})").value()), V{"repeat_scalars"});
  EXPECT_EQ(charge_manifest_field_kinds(parse_charge_manifest(R"({"atom_charges": [], "net_charge_e": 0})").value()),
            (V{"net_charge_e", "atom_charges"}));
  EXPECT_EQ(charge_manifest_field_kinds(parse_charge_manifest(R"({"partial_charges": [1, 2], "atom_count": 3})").value()),
            V{});
  // An object under partial_charges is accepted, and atom_charges keep their listed order.
  auto full = parse_charge_manifest(
      R"({"atom_charges": [{"index": 0, "charge_e": -0.5}, {"index": 1, "charge_e": 0.5}], "tail_charge_e": 1,)"
      R"( "head_charge_e": -1, "partial_charges": {"a": null}})");
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full.value().atom_charges->size(), 2u);
  EXPECT_EQ((*full.value().atom_charges)[0], (ChargeAtom{0, -0.5f}));
  EXPECT_EQ(charge_manifest_field_kinds(full.value()), (V{"atom_charges", "repeat_scalars"}));
}

// A missing file gives an Io error whose text starts with the system's message for ENOENT.
TEST(ChargeManifest, LoadingFiles) {
  const std::string path = temp_path("manifest.json");
  std::ofstream(path) << R"({"schema_version": "vorn-build.charge-manifest.v1", "net_charge_e": 1.5})";
  auto ok = load_charge_manifest(path);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value().net_charge_e, 1.5f);
  ::unlink(path.c_str());

  auto missing = load_charge_manifest(temp_path("absent.json"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), PackErrorKind::Io);
  EXPECT_EQ(missing.error().to_string().rfind(std::string("io error: ") + std::strerror(ENOENT), 0), 0u);
}

// Writes a two-atom topology and reads it back; the sum of +1 and -1 must come out as exactly 0,
// under the source label "prmtop.total_charge".
TEST(ChargeManifest, PrmtopNetCharge) {
  // Two atoms of +1 and -1 e: the file holds +-18.2223 in AMBER units.
  const std::string path = temp_path("two.prmtop");
  vorn_structure::io::amber::AmberTopology t;
  t.atom_names = {"NA", "CL"};
  t.residue_labels = {"NA", "CL"};
  t.residue_pointers = {1, 2};
  t.charges = {1.0f, -1.0f};
  t.masses = {22.99f, 35.45f};
  t.atomic_numbers = {11, 17};
  ASSERT_TRUE(vorn_structure::io::amber::write_minimal_prmtop(path, t).ok());
  auto r = compute_solute_net_charge_from_prmtop(path);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r.value().first, "prmtop.total_charge");
  EXPECT_EQ(r.value().second, 0.0f);
  ::unlink(path.c_str());

  auto bad = compute_solute_net_charge_from_prmtop(temp_path("none.prmtop"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().to_string().rfind("io error: ", 0), 0u);
}

// Reads a real topology from the shared data directory and skips when it is not readable; the 1e-4
// tolerance allows for float rounding while summing many atom charges.
TEST(ChargeManifest, PrmtopNetChargeOfVillin) {
  const std::string path = VORN_SHARED_DATA_DIR "/villin/vil_protein.prmtop";
  if (::access(path.c_str(), R_OK) != 0) GTEST_SKIP() << "peer data not present: " << path;
  auto r = compute_solute_net_charge_from_prmtop(path);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  // ParmEd: the atom charges sum to +2 e (1.9999999786).
  EXPECT_NEAR(r.value().second, 2.0f, 1e-4f);
}
