// The packing request pipeline's building blocks: JSON pointers and time
// estimates, output paths, registries and salt chemistry, counter-ions, and
// the morphology regions and rotations.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

#include "vorn-pack/src/agent/pipeline.hpp"

using namespace vorn_pack;
using namespace vorn_pack::agent;

namespace {

// Each test gets its own directory under the test temp root, named with the process id so
// concurrent runs of the binary do not share files; mkdir -p makes a repeated name harmless.
std::string temp_dir(const std::string& name) {
  const std::string d = testing::TempDir() + "vorn_agent_" + std::to_string(::getpid()) + "_" + name;
  std::string cmd = "mkdir -p '" + d + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return d;
}

// The stream is a temporary, so the file is flushed and closed at the end of this statement,
// before any reader opens it.
void put(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Builds one ion registry entry as JSON text. aliases is spliced in raw, so callers pass names
// already quoted, such as "sodium". Every entry names t.pdb, which DataDir creates.
std::string ion(const std::string& species, const std::string& symbol, int charge, const std::string& aliases = "") {
  return "{\"species\":\"" + species + "\",\"aliases\":[" + aliases + "],\"template\":\"t.pdb\",\"formula_symbol\":\"" +
         symbol + "\",\"charge_e\":" + std::to_string(charge) + ",\"mass_amu\":10}";
}

// A data directory holding the given ion and salt registry files (the
// template they name exists).
struct DataDir {
  std::string dir;
  DataDir(const std::string& name, const std::string& ions, const std::string& salts) : dir(temp_dir(name)) {
    put(dir + "/t.pdb", "HETATM    1  X    X A   1       0.000   0.000   0.000  1.00  0.00           X\n");
    put(dir + "/ions.json", "{\"ions\":[" + ions + "]}");
    put(dir + "/salts.json", "{\"salts\":[" + salts + "]}");
    ::setenv("VORN_MD_PACK_DATA_DIR", dir.c_str(), 1);
  }
  // Unsetting on destruction keeps one test's data directory from reaching the next. It also
  // undoes any later setenv of the same variable made within the scope.
  ~DataDir() { ::unsetenv("VORN_MD_PACK_DATA_DIR"); }
};

// Asking for neutralization is what makes the catalogue read the ion and salt registries, as the
// last case of RegistriesFromFilesAndOverrides shows.
IonRequest neutralizing() {
  IonRequest r;
  r.neutralize = true;
  return r;
}

std::string error_of(const PResult<ChemistryCatalog>& r) { return r.ok() ? "ok" : r.error().to_string(); }

}  // namespace

// Paths that are blank or only punctuation give no pointer. Surrounding spaces are trimmed, and a
// path already starting with / passes through unescaped. Dots and brackets split segments and
// empty segments are dropped, though a dot inside brackets stays. A / inside a segment becomes ~1
// and a ~ becomes ~0.
TEST(PipelineReporting, JsonPointersOfFieldPaths) {
  const std::pair<const char*, const char*> table[] = {
      {"", nullptr},          {"  ", nullptr},        {".", nullptr},          {"[]", nullptr},
      {" /a/b ", "/a/b"},     {"/a~b", "/a~b"},       {"components[0].source", "/components/0/source"},
      {"a..b", "/a/b"},       {"a[]", "/a"},          {"a[0", "/a/0"},         {"a[b.c]", "/a/b.c"},
      {"x/y", "/x~1y"},       {"m~n", "/m~0n"},       {"a]b", "/a]b"}};
  for (const auto& [path, want] : table) {
    const auto got = json_pointer(path);
    if (want == nullptr) EXPECT_FALSE(got.has_value()) << path;
    else EXPECT_EQ(got.value_or("<none>"), want) << path;
  }
  // A blank path leaves the error detail without a path, matching json_pointer giving none.
  EXPECT_FALSE(error_detail("E_X", std::string("  "), "m").path.has_value());
}

TEST(PipelineReporting, TimeEstimates) {
  // The start lies one second back. At 25% the remaining 75% is three times the done part, so 3 x
  // 1000 = 3000 ms; at 100% nothing remains.
  const auto start = Clock::now() - std::chrono::milliseconds(1000);
  EXPECT_EQ(eta_ms(start, 100.0f), 0u);
  // A negative or NaN percentage gives no estimate at all.
  EXPECT_FALSE(eta_ms(start, -5.0f).has_value());
  EXPECT_FALSE(eta_ms(start, std::nanf("")).has_value());
  EXPECT_NEAR(static_cast<double>(*eta_ms(start, 25.0f)), 3000.0, 50.0);
  // With no progress the estimate saturates to the largest value. A start in the future counts as
  // no elapsed time and gives 0 instead.
  EXPECT_EQ(*eta_ms(start, 0.0f), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(*eta_ms(Clock::now() + std::chrono::hours(1), 0.0f), 0u);
}

// The format is the coordinate file's extension lower-cased. It is pdb when there is no extension
// and empty after a trailing dot, and an explicit format wins unchanged. The package path replaces
// only the manifest's last extension, so archive.tar.json keeps .tar.
TEST(PipelineOutputs, FormatsPackagePathsAndNormalizedPaths) {
  OutputRequest o;
  o.coordinates = "box.PDB";
  o.manifest = "out/system.json";
  EXPECT_EQ(resolved_output_format(o), "pdb");
  EXPECT_EQ(resolved_md_package_path(o), "out/system.md-ready.json");
  o.coordinates = "box.Cif";
  o.manifest = "archive.tar.json";
  EXPECT_EQ(resolved_output_format(o), "cif");
  EXPECT_EQ(resolved_md_package_path(o), "archive.tar.md-ready.json");
  o.coordinates = "box";
  EXPECT_EQ(resolved_output_format(o), "pdb");
  o.coordinates = "box.";
  EXPECT_EQ(resolved_output_format(o), "");
  o.format = "PDB";
  EXPECT_EQ(resolved_output_format(o), "PDB");
  // Normalising drops . and empty segments and lets .. cancel the segment before it; a leading ..
  // with nothing to cancel stays.
  for (const auto& [a, b] : std::vector<std::pair<std::string, std::string>>{
           {"out/./x.pdb", "out/x.pdb"}, {"out//x.pdb", "out/x.pdb"}, {"./x.pdb", "x.pdb"},
           {"a/../x.pdb", "x.pdb"}, {"/a/./b", "/a/b"}, {"../x", "../x"}})
    EXPECT_EQ(normalized_output_path(a), b) << a;
}

// Axis text is trimmed, read case-insensitively and may carry a sign. Every rejected form reports
// the same message and the morphology pointer.
TEST(PipelineValidation, AlignmentAxes) {
  EXPECT_EQ(*parse_alignment_axis(" -Z "), (Vec3{0, 0, -1}));
  EXPECT_EQ(*parse_alignment_axis("+y"), (Vec3{0, 1, 0}));
  for (const char* bad : {"", "xy", "x+"}) {
    const auto r = parse_alignment_axis(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "alignment_axis must be one of x, y, z, -x, -y, -z");
    EXPECT_EQ(*r.error().path, "/environment/morphology/alignment_axis");
  }
}

TEST(PipelineChemistry, RegistriesFromFilesAndOverrides) {
  {
    // Cl- and Cl2- share the formula symbol Cl. SO4 has a multi-letter symbol and no aliases
    // field, and the reader accepts both.
    DataDir d("registries", ion("Na+", "Na", 1, "\"sodium\"") + "," + ion("Cl-", "Cl", -1) + "," + ion("Cl2-", "Cl", -2) +
                                ",{\"species\":\"SO4\",\"template\":\"t.pdb\",\"formula_symbol\":\"SO4\",\"charge_e\":-2,"
                                "\"mass_amu\":96}",
               "{\"name\":\"NaCl\",\"formula\":\"NaCl\",\"species\":{\"Na+\":1,\"Cl-\":1}}");
    const ChemistryCatalog cat = *chemistry_catalog_for_request(neutralizing());
    // Species names come back sorted. Lookups ignore case and outer spaces but not inner ones,
    // also match aliases, and resolve the template against the data directory. Because two species
    // use Cl, that symbol is marked ambiguous and left out of the symbol map.
    EXPECT_EQ(cat.ions.species_names, (std::vector<std::string>{"Cl-", "Cl2-", "Na+", "SO4"}));
    EXPECT_EQ(ion_species_info_with(cat.ions, "  SODIUM ")->species, "Na+");
    EXPECT_FALSE(ion_species_info_with(cat.ions, "so dium").has_value());
    EXPECT_EQ(ion_species_info_with(cat.ions, "na+")->template_path, d.dir + "/t.pdb");
    EXPECT_TRUE(cat.ions.ambiguous_formula_symbols.count("Cl"));
    EXPECT_FALSE(cat.ions.species_by_formula_symbol.count("Cl"));
    // Formulas: the registry's salt by key, else parsed token by token.
    const std::pair<const char*, const char*> formulas[] = {
        {"na cl", "ok"},  // the registry's formula key
        {"NaSO4", "invalid config: salt.formula 'NaSO4' references polyatomic symbol 'SO4'; use salt.name or salt.species instead"},
        {"Na2Cl", "invalid config: salt.formula symbol 'Cl' is ambiguous; use salt.species instead in 'Na2Cl'"},
        {"XxNa", "invalid config: unsupported salt.formula symbol 'Xx' in 'XxNa'"},
        {"Na(", "invalid config: invalid salt.formula 'Na('"},
        {"Na99999999999999999999", "invalid config: invalid count in salt.formula 'Na99999999999999999999'"},
        {"  ", "invalid config: salt.formula cannot be empty"}};
    // Each case compares either ok or the error's full text. na cl finds the registry's NaCl key
    // despite the lower case and the space.
    for (const auto& [formula, want] : formulas) {
      const auto r = parse_salt_formula_with(cat, formula);
      EXPECT_EQ(r.ok() ? std::string("ok") : r.error().to_string(), want) << formula;
    }
    // The override file replaces a species whole, aliases included.
    const std::string extra = d.dir + "/more.json";
    // The override entry is spelled na+, and lookups ignore case, so it takes the place of Na+.
    // Its lack of aliases is why sodium stops resolving.
    put(extra, "{\"ions\":[" + ion("na+", "Na", 1) + "]}");
    ::setenv("VORN_MD_ION_REGISTRY", extra.c_str(), 1);
    const ChemistryCatalog over = *chemistry_catalog_for_request(neutralizing());
    ::unsetenv("VORN_MD_ION_REGISTRY");
    EXPECT_EQ(ion_species_info_with(over.ions, "na+")->species, "na+");
    EXPECT_FALSE(ion_species_info_with(over.ions, "sodium").has_value());
  }
  // Each broken registry is loaded in its own data directory with an empty salt list. The expected
  // text is searched as a substring, so the last case only has to find that wording somewhere in
  // the message.
  const std::pair<std::string, std::string> broken[] = {
      {ion("Na+", "Na", 0), "invalid config: ion registry entry 'Na+' must define non-zero charge_e"},
      {ion("Na+", "Na", 1, "\"K+\"") + "," + ion("K+", "K", 1),
       "invalid config: ion registry alias 'K+' conflicts between 'K+' and 'Na+'"},
      {ion("Na+", " ", 1), "invalid config: ion registry entry 'Na+' is missing formula_symbol"},
      {"{\"species\":\"Na+\",\"template\":\"none.pdb\",\"formula_symbol\":\"Na\",\"charge_e\":1,\"mass_amu\":1}",
       "template does not exist"}};
  for (const auto& [ions, want] : broken) {
    DataDir d("broken", ions, "");
    const std::string got = error_of(chemistry_catalog_for_request(neutralizing()));
    EXPECT_NE(got.find(want), std::string::npos) << got;
  }
  // No ion chemistry asked for: no registry file is read at all.
  DataDir none("missing", "", "");
  ::setenv("VORN_MD_PACK_DATA_DIR", "/nonexistent/folder", 1);
  // A request without ion chemistry succeeds even with no registry on disk, while a neutralizing
  // one fails with the read error.
  EXPECT_TRUE(chemistry_catalog_for_request(IonRequest{}).ok());
  EXPECT_NE(error_of(chemistry_catalog_for_request(neutralizing())).find("failed to read ion registry"), std::string::npos);
}

TEST(PipelineChemistry, SaltsAndCounterIons) {
  DataDir d("salts", ion("Na+", "Na", 1) + "," + ion("K+", "K", 1) + "," + ion("Ca2+", "Ca", 2) + "," +
                         ion("Al3+", "Al", 3) + "," + ion("Cl-", "Cl", -1) + "," + ion("O2-", "O", -2),
             "{\"name\":\"CaCl2\",\"aliases\":[\"calcium chloride\"],\"formula\":\"CaCl2\",\"species\":{\"Ca2+\":1,\"Cl-\":2}}");
  const ChemistryCatalog cat = *chemistry_catalog_for_request(neutralizing());
  // Cations come before anions and K before Na, and a count of 1 is left unwritten, giving KNaCl2.
  EXPECT_EQ(*canonical_salt_formula_with(cat.ions, {{"Na+", 1}, {"K+", 1}, {"Cl-", 2}}), "KNaCl2");
  // Charges +3 and -2 first balance at 2 Al3+ and 3 O2-, with 6 units of charge each way.
  EXPECT_EQ(*salt_stoichiometry_with(cat.ions, "Al3+", "O2-"), (SpeciesMap{{"Al3+", 2}, {"O2-", 3}}));
  EXPECT_EQ(salt_stoichiometry_with(cat.ions, "Cl-", "O2-").error().to_string(),
            "invalid config: cation 'Cl-' must have positive charge");
  // Ca2+ with a single Cl- leaves +1, so the map is refused.
  EXPECT_EQ(validate_salt_species_map_with(cat.ions, {{"Ca2+", 1}, {"Cl-", 1}}).error().to_string(),
            "invalid config: salt formula/species must be charge neutral");
  EXPECT_EQ(validate_salt_species_map_with(cat.ions, {{"Ca2+", 1}, {"Na+", 1}}).error().to_string(),
            "invalid config: salt must include at least one cation and one anion");

  auto salt_error = [&](const IonRequest& r) {
    auto s = normalized_salt_with(r, cat);
    return s.ok() ? std::string("ok") : s.error().to_string();
  };
  // Only salt_molar and the cation are set, and the result pairs Ca2+ with two Cl-.
  IonRequest legacy;
  legacy.salt_molar = 0.15f;
  legacy.cation = "Ca2+";
  EXPECT_EQ((*normalized_salt_with(legacy, cat))->species, (SpeciesMap{{"Ca2+", 1}, {"Cl-", 2}}));
  IonRequest both = legacy;
  both.salt = SaltRequest{std::string("CaCl2"), std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(salt_error(both), "invalid config: use either ions.salt or legacy ions.salt_molar/cation/anion, not both");
  IonRequest two;
  two.salt = SaltRequest{std::string("x"), std::string("y"), std::nullopt, std::nullopt};
  EXPECT_EQ(salt_error(two), "invalid config: ions.salt accepts exactly one of name, formula, or species");
  two.salt = SaltRequest{};
  EXPECT_EQ(salt_error(two), "invalid config: ions.salt requires name, formula, or species");
  IonRequest by_name;
  // The alias is matched ignoring case and outer spaces. The canonical name and the given molar
  // value come back.
  by_name.salt = SaltRequest{std::string(" Calcium Chloride "), std::nullopt, std::nullopt, 0.1f};
  const auto named = *normalized_salt_with(by_name, cat);
  EXPECT_EQ(*named->name, "CaCl2");
  EXPECT_EQ(*named->molar, 0.1f);
  // The counter-ion: the salt's own ion of the needed sign, else Na+ / Cl-.
  EXPECT_EQ(*counterion_for_charge_with(by_name, cat, true), "Ca2+");
  EXPECT_EQ(*counterion_for_charge_with(by_name, cat, false), "Cl-");
  EXPECT_EQ(*counterion_for_charge_with(IonRequest{}, cat, true), "Na+");
  IonRequest with;
  with.neutralize = NeutralizeConfig{true, std::string("Cl-")};
  EXPECT_EQ(counterion_for_charge_with(with, cat, true).error().to_string(),
            "invalid config: neutralize.with must be a cation for negatively charged systems");

  // Counts round up, except that a charge within a small tolerance of a whole multiple counts as
  // that multiple. So 2.5 / 1 gives 3 and 3 / 2 gives 2, while 2.000001 and 1.9999986 both give 2.
  // A zero charge gives 0 ions.
  const std::tuple<int, float, std::uint64_t> counts[] = {
      {1, -3.0f, 3}, {1, -2.5f, 3}, {-2, 3.0f, 2}, {1, 0.0f, 0}, {-1, 2.000001f, 2}, {1, -1.9999986f, 2}};
  for (const auto& [z, q, n] : counts) EXPECT_EQ(*neutralizer_count(z, q), n) << z << " " << q;
  EXPECT_EQ(neutralizer_count(0, 1.0f).error().to_string(), "invalid config: neutralization ion must define non-zero charge");
  // Water for a density: a 30 A cube at 1 g/cm3 with nothing else in it.
  EXPECT_EQ(*estimate_solvent_count_for_density({30, 30, 30}, cat.ions, {}, 1.0f, 0.0), 903u);
}

TEST(PipelineMorphology, RegionsAndRotations) {
  auto near = [](const Region& r, Vec3 lo, Vec3 hi) {
    for (int k = 0; k < 3; ++k) {
      EXPECT_NEAR(r.min[k], lo[k], 1e-4f) << k;
      EXPECT_NEAR(r.max[k], hi[k], 1e-4f) << k;
    }
  };
  // The frame leaves 8% at each side, 3.2 to 36.8 of 40. Along z the inner 33.6 splits into four
  // slabs of 8.4, so slab 1 runs from 11.6 to 20.0. Across the axis the slab fills the frame.
  near(slab_region_for_instance({40, 40, 40}, 2, 1, 4), {3.2f, 3.2f, 11.6f}, {36.8f, 36.8f, 20.0f});
  near(slab_region_for_instance({20, 20, 20}, 0, 9, 10), {16.72f, 1.6f, 1.6f}, {19.12f, 18.4f, 18.4f});
  near(outer_shell_region_for_instance({40, 40, 40}, 2, 0, 4, 0.24f, 0.06f), {2.4f, 2.4f, 2.4f}, {20.0f, 37.6f, 10.848f});
  near(outer_shell_region_for_instance({40, 40, 40}, 2, 3, 4, 0.24f, 0.06f), {20.0f, 2.4f, 29.152f}, {37.6f, 37.6f, 37.6f});
  near(central_grid_region_for_instance({30, 30, 30}, 5, 8, 0.16f), {15.0f, 4.8f, 15.0f}, {25.2f, 15.0f, 25.2f});
  near(central_grid_region_for_instance({30, 30, 30}, 0, 1, 0.16f), {4.8f, 4.8f, 4.8f}, {25.2f, 25.2f, 25.2f});
  near(slab_region_for_instance({1, 1, 1}, 0, 0, 1), {-1, -1, -1}, {1, 1, 1});
  near(clamp_region_bounds({5, 5, 5}, {2, 2, 2}, {40, 40, 40}), {5, 5, 5}, {9.8f, 9.8f, 9.8f});
  // Columns of aligned copies: 10 copies take a 4 x 4 grid across the axis,
  // filled row by row, each column spanning the inner frame along the axis.
  near(column_region_for_instance({50, 50, 50}, 2, 0, 10, 0.06f), {3, 3, 3}, {14, 14, 47});
  near(column_region_for_instance({50, 50, 50}, 2, 5, 10, 0.06f), {14, 14, 3}, {25, 25, 47});
  near(column_region_for_instance({50, 50, 50}, 2, 9, 10, 0.06f), {14, 25, 3}, {25, 36, 47});
  near(column_region_for_instance({50, 50, 50}, 2, 3, 10, 0.06f), {36, 3, 3}, {47, 14, 47});
  // Along x with 4 copies the grid is 2 by 2 over y and z. The y frame 2.4 to 37.6 halves at 20
  // and the z frame 1.8 to 28.2 halves at 15. Copy 1 takes the upper y half and the lower z half.
  near(column_region_for_instance({50, 40, 30}, 0, 1, 4, 0.06f), {3, 20, 1.8f}, {47, 37.6f, 15});
  near(column_region_for_instance({50, 50, 50}, 1, 0, 1, 0.06f), {3, 3, 3}, {47, 47, 47});

  auto q_near = [](std::array<float, 4> q, std::array<float, 4> want) {
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(q[k], want[k], 1e-4f) << k;
  };
  // Quaternions are written x, y, z, w, as the identity returned for the zero vector shows.
  // Turning x onto z is 90 degrees about -y, so the y part is -sin 45 and w is cos 45. Opposite
  // vectors give a half turn about a perpendicular axis: x for z, z for x.
  q_near(quaternion_from_unit_vectors({1, 0, 0}, {0, 0, 1}), {0, -0.70710678f, 0, 0.70710678f});
  q_near(quaternion_from_unit_vectors({0, 0, 1}, {0, 0, -1}), {0, 1, 0, 0});
  q_near(quaternion_from_unit_vectors({1, 0, 0}, {-1, 0, 0}), {0, 0, 1, 0});
  q_near(quaternion_from_unit_vectors({0, 0, 0}, {0, 0, 5}), {0, 0, 0, 1});
}
