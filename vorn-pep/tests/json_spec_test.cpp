/*
 * Tests reading a JSON build specification and executing it into a Structure. from_text and
 * from_file only parse; their errors begin with "invalid JSON in '<source>': " and end with a line
 * and column. execute checks what the spec means and builds the chains, then applies mutations,
 * adds OXT and detects disulfides. run chains the two steps, so parse and execute failures come
 * back as the same kind of error string.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "vorn-pep/src/coord.hpp"
#include "vorn-pep/src/json_spec.hpp"

namespace vorn_pep {
namespace {

using json_spec::BuildSpec;

PepResult<Structure> run(const std::string& text) {
  auto spec = BuildSpec::from_text(text, "spec.json");
  // A parse failure is passed on unchanged, and execute runs only on a spec that parsed.
  if (!spec.ok()) return Err(spec.error());
  return BuildSpec::execute(*spec);
}

std::string run_error(const std::string& text) {
  auto r = run(text);
  // Returning the "<ok>" marker turns an unexpected success into a readable string mismatch
  // instead of a call to error() on a successful result.
  return r.ok() ? std::string("<ok>") : r.error();
}

// Dereferences the find_atom result without a check, so callers must ask only for atoms the
// builder is known to place.
const Vec3& pos(const Residue& r, const char* name) { return r.find_atom(name)->coord; }

TEST(BuildSpecJson, ReadErrors) {
  // Columns are 1-based and point at the offending token: in {"chains":[5]} the 5 is character 12,
  // and for the missing field the column is 21, the closing brace of the chain object. Cases with
  // nullptr (a string inside phi, empty input) check only the prefix.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"chains":[{"id":"A"}]})", "invalid JSON in 'spec.json': missing field `residues` at line 1 column 21"},
      {R"({"oxt":true,"oxt":false})", "invalid JSON in 'spec.json': duplicate field `oxt` at line 1 column 17"},
      {"5", "invalid JSON in 'spec.json': invalid type: integer `5`, expected struct BuildSpec at line 1 column 1"},
      {R"({"chains":[5]})",
       "invalid JSON in 'spec.json': invalid type: integer `5`, expected struct ChainDef at line 1 column 12"},
      {R"({"phi":[1,"x"]})", nullptr},
      {"{} x", "invalid JSON in 'spec.json': trailing characters at line 1 column 4"},
      {"", nullptr},
  };
  for (auto [text, msg] : cases) {
    auto r = BuildSpec::from_text(text, "spec.json");
    ASSERT_FALSE(r.ok()) << text;
    if (msg) {
      EXPECT_EQ(r.error(), msg);
    }
    // rfind with a start position of 0 only matches at the beginning, so this tests that the
    // message starts with the prefix.
    EXPECT_EQ(r.error().rfind("invalid JSON in 'spec.json': ", 0), 0u) << r.error();
  }
}

TEST(BuildSpecJson, ReadsKeysArrayFormAndSkipsUnknown) {
  // The unknown keys "comment" and "note" are skipped, and "phi": null leaves phi as an empty
  // optional rather than an empty array.
  auto spec = BuildSpec::from_text(R"({"comment":"x","residues":["ALA"],"phi":null,"omega":[1.5],
      "chains":[{"id":"B","residues":["GLY"],"note":1}],"oxt":true,"detect_ss":true,"mutations":["G1A"],
      "output":"o.pdb","format":"gro"})",
                                   "s");
  ASSERT_TRUE(spec.ok()) << spec.error();
  EXPECT_EQ(spec->residues, std::vector<std::string>{"ALA"});
  EXPECT_FALSE(spec->phi);
  EXPECT_EQ(spec->omega, std::vector<double>{1.5});
  ASSERT_EQ(spec->chains.size(), 1u);
  EXPECT_EQ(spec->chains[0].id, "B");
  EXPECT_FALSE(spec->chains[0].preset);
  EXPECT_TRUE(spec->oxt && spec->detect_ss);
  EXPECT_EQ(spec->output, std::string("o.pdb"));
  EXPECT_EQ(spec->format, std::string("gro"));

  // In the array form the fields are positional: residues, chains (each given as id, residues and
  // an optional preset), then the preset. A chain array holding only an id is rejected.
  auto arr = BuildSpec::from_text(R"([["ALA","GLY"],[["A",["SER"],"helix"],["B",["CYS"]]],"beta"])", "s");
  ASSERT_TRUE(arr.ok()) << arr.error();
  EXPECT_EQ(arr->residues.size(), 2u);
  ASSERT_EQ(arr->chains.size(), 2u);
  EXPECT_EQ(arr->chains[0].preset, std::string("helix"));
  EXPECT_EQ(arr->preset, std::string("beta"));
  EXPECT_FALSE(BuildSpec::from_text(R"({"chains":[["A"]]})", "s").ok());
}

TEST(BuildSpecJson, ExecuteErrors) {
  // Sequence lengths count the '-'-joined names, so ["ALA-GLY"] has two residues and needs one
  // omega value, while a single ALA needs zero phi values. Preset names are case-sensitive. The
  // one-character UTF-8 id é is refused as well. Mutations apply in order, so after A1W the check
  // for A1G finds TRP.
  const std::pair<const char*, const char*> cases[] = {
      {"{}", "must provide 'residues' or 'chains'"},
      {R"({"residues":[]})", "must provide 'residues' or 'chains'"},
      {R"({"residues":["ALA"],"phi":[1]})", "must provide both phi and psi or neither"},
      {R"({"residues":["ALA"],"psi":[]})", "must provide both phi and psi or neither"},
      {R"({"residues":["ALA-GLY"],"phi":[1],"psi":[2],"omega":[]})", "omega array must have length sequence_len - 1"},
      {R"({"residues":["ALA"],"phi":[1],"psi":[2]})", "phi/psi_im1 arrays must have length sequence_len - 1"},
      {R"({"residues":["ALA-GLY","SER"],"preset":"coil"})", "unknown preset 'coil'"},
      {R"({"residues":["ALA","FOO"]})", "unknown residue name 'FOO'"},
      {R"({"chains":[{"id":"AB","residues":["ALA"]}]})", "chain id must be one character, got 'AB'"},
      {R"({"chains":[{"id":"","residues":["ALA"]}]})", "chain id must be one character, got ''"},
      {R"({"chains":[{"id":"\u00e9","residues":["ALA"]}]})", "chain id must be one character, got '\xc3\xa9'"},
      {R"({"chains":[{"id":"A","residues":[]}]})", "empty sequence"},
      {R"({"chains":[{"id":"A","residues":["ALA"],"preset":"Coil"}]})", "unknown preset 'Coil' for chain 'A'"},
      {R"({"chains":[{"id":"A","residues":["ALA"]},{"id":"A","residues":["GLY"]}]})", "duplicate chain ID 'A'"},
      {R"({"residues":["ALA"],"mutations":["A1W","A1G"]})", "mutation at position 1: expected ALA but found TRP"},
      {R"({"residues":["ALA"],"mutations":["A2W"]})", "position 2 out of range (1..=1)"},
      {R"({"residues":["ALA"],"mutations":["AW"]})", "mutation spec too short: 'AW'"},
  };
  for (auto [text, msg] : cases) EXPECT_EQ(run_error(text), msg) << text;
}

TEST(BuildSpecJson, ResiduesPresetsAndTorsions) {
  // Elements are joined with '-'; a preset overrides phi/psi.
  auto s = run(R"({"residues":["ALA-GLY","SER"],"preset":"helix","phi":[0,0],"psi":[0,0]})");
  ASSERT_TRUE(s.ok()) << s.error();
  const auto& res = s->chains[0].residues;
  ASSERT_EQ(res.size(), 3u);
  EXPECT_EQ(res[2].name, ResName::SER);
  EXPECT_NEAR(coord::dihedral(pos(res[0], "C"), pos(res[1], "N"), pos(res[1], "CA"), pos(res[1], "C")), -57, 1e-9);
  EXPECT_NEAR(coord::dihedral(pos(res[0], "N"), pos(res[0], "CA"), pos(res[0], "C"), pos(res[1], "N")), -47, 1e-9);

  // With two residues each torsion array has one entry, used at the single junction. Omega is
  // measured as CA-C-N-CA across the peptide bond.
  auto t = run(R"({"residues":["ALA","ALA"],"phi":[-80],"psi":[160],"omega":[-175]})");
  ASSERT_TRUE(t.ok()) << t.error();
  const auto& r2 = t->chains[0].residues;
  EXPECT_NEAR(coord::dihedral(pos(r2[0], "C"), pos(r2[1], "N"), pos(r2[1], "CA"), pos(r2[1], "C")), -80, 1e-9);
  EXPECT_NEAR(coord::dihedral(pos(r2[0], "N"), pos(r2[0], "CA"), pos(r2[0], "C"), pos(r2[1], "N")), 160, 1e-9);
  EXPECT_NEAR(coord::dihedral(pos(r2[0], "CA"), pos(r2[0], "C"), pos(r2[1], "N"), pos(r2[1], "CA")), -175, 1e-9);
}

TEST(BuildSpecJson, ChainsMutationsOxtAndDisulfides) {
  // Two chains in one frame: their first cysteines coincide and pair.
  auto s = run(R"({"residues":["TRP"],"chains":[{"id":"A","residues":["CYS","ALA"]},
      {"id":"B","residues":["CYS-GLY"],"preset":"PPII"}],"mutations":["A2W","G4S"],"oxt":true,"detect_ss":true})");
  ASSERT_TRUE(s.ok()) << s.error();
  ASSERT_EQ(s->chains.size(), 2u);
  EXPECT_EQ(s->chains[0].residues[1].name, ResName::TRP);
  EXPECT_EQ(s->chains[1].residues[1].name, ResName::SER);
  EXPECT_EQ(s->chains[1].residues[1].res_seq, 4);
  EXPECT_NE(s->chains[0].residues[1].find_atom("OXT"), nullptr);
  EXPECT_NE(s->chains[1].residues[1].find_atom("OXT"), nullptr);
  // Mutations come first, so OXT follows the new side chain.
  const auto& trp = s->chains[0].residues[1].atoms;
  // CH2 comes just before OXT, which shows the new side chain was built before OXT was appended.
  EXPECT_EQ(trp[trp.size() - 2].name, "CH2");
  EXPECT_EQ(trp.back().name, "OXT");
  EXPECT_EQ(s->disulfides, (std::vector<DisulfideBond>{{U'A', U'B', 1, 3}}));
  // Disulfide detection marks both paired cysteines, so they are written as CYX.
  EXPECT_STREQ(s->chains[0].residues[0].written_name(), "CYX");
  EXPECT_STREQ(s->chains[1].residues[0].written_name(), "CYX");
}

TEST(BuildSpecJson, FromFile) {
  // The process id in the file name keeps concurrent test processes from sharing one temp file.
  const std::string path =
      (std::filesystem::path(testing::TempDir()) / ("vorn_pep_spec_" + std::to_string(::getpid()) + ".json"))
          .string();
  {
    std::ofstream out(path);
    out << "{\n  \"residues\": [\"ALA\", \"GLY\"],\n  \"oxt\": 1\n}\n";
  }
  auto bad = BuildSpec::from_file(path);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "invalid JSON in '" + path +
                             "': invalid type: integer `1`, expected a boolean at line 3 column 10");
  {
    std::ofstream out(path);
    out << "{\"residues\": [\"ALA\", \"GLY\"], \"oxt\": true}";
  }
  auto ok = BuildSpec::from_file(path);
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_TRUE(ok->oxt);
  std::filesystem::remove(path);
  // Once the file is gone, the error reports the failed read with the OS message instead of the
  // "invalid JSON" prefix.
  EXPECT_EQ(BuildSpec::from_file(path).error(),
            "failed to read '" + path + "': No such file or directory (os error 2)");
}

}  // namespace
}  // namespace vorn_pep
