// Chemistry records read from text: custom ion species and salts, the custom
// catalogue, the chemistry resolve request and the ion and salt registry files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vorn-pack/src/agent/records_chemistry.hpp"
#include "vorn-pack/tests/agent_records_schema_check.hpp"

namespace {

using namespace vorn_pack::agent;

// Reads one record from JSON text, with the same reader options for every case in this file.
template <class T>
vorn_json::Result<T> read_text(const std::string& text) {
  return vorn_json::read<T>(text, {128, true});
}

// A minimal ion: all five required fields are present and aliases is omitted.
constexpr const char* kIon = R"({"species":"K+","template":"k.pdb","formula_symbol":"K","charge_e":1,"mass_amu":39})";

TEST(AgentChemistry, CustomSpeciesAndSaltsReadAndWrite) {
  auto ion = read_text<CustomIonSpeciesRequest>(kIon);
  ASSERT_TRUE(ion.ok()) << ion.error().to_string();
  // Aliases default to empty. to_text writes the fields in declaration order, with the default
  // filled in and mass_amu as the float 39.0. Going through to_value and to_compact instead sorts
  // the keys.
  EXPECT_TRUE(ion->aliases.empty());
  EXPECT_EQ(vorn_json::to_text(*ion),
            R"({"species":"K+","aliases":[],"template":"k.pdb","formula_symbol":"K","charge_e":1,"mass_amu":39.0})");
  EXPECT_EQ(vorn_json::to_compact(vorn_json::to_value(*ion)),
            R"({"aliases":[],"charge_e":1,"formula_symbol":"K","mass_amu":39.0,"species":"K+","template":"k.pdb"})");

  // Full ion with an unknown nested key; array form with all six values.
  auto full = read_text<CustomIonSpeciesRequest>(
      R"({"x":{"y":[1,{"z":null}]},"species":"SO4--","aliases":["sulfate","so4"],"template":"so4.pdb",)"
      R"("formula_symbol":"SO4","charge_e":-2,"mass_amu":96.06})");
  ASSERT_TRUE(full.ok());
  // The skipped key leaves no trace in the written text.
  EXPECT_EQ(vorn_json::to_text(*full),
            R"({"species":"SO4--","aliases":["sulfate","so4"],"template":"so4.pdb","formula_symbol":"SO4",)"
            R"("charge_e":-2,"mass_amu":96.06})");
  // The array form gives the fields by position in declaration order and reads to the same record
  // as the object form.
  auto arr = read_text<CustomIonSpeciesRequest>(R"(["SO4--",["sulfate","so4"],"so4.pdb","SO4",-2,96.06])");
  ASSERT_TRUE(arr.ok());
  EXPECT_EQ(*arr, *full);

  // Salts: absent and null formula alike; species sorted in both forms;
  // a repeated species keeps its last count.
  for (const char* text : {R"({"name":"kcl","species":{"K+":1,"Cl-":0}})",
                           R"({"name":"kcl","formula":null,"species":{"K+":1,"Cl-":2,"Cl-":0}})"}) {
    // A repeated map key is accepted here. A repeated field of the record itself is not: the first
    // ion case below rejects it as a duplicate.
    auto salt = read_text<CustomSaltRequest>(text);
    ASSERT_TRUE(salt.ok()) << text;
    EXPECT_EQ(vorn_json::to_text(*salt), R"({"name":"kcl","aliases":[],"formula":null,"species":{"Cl-":0,"K+":1}})");
    EXPECT_EQ(vorn_json::to_compact(vorn_json::to_value(*salt)),
              R"({"aliases":[],"formula":null,"name":"kcl","species":{"Cl-":0,"K+":1}})");
  }

  struct Bad {
    std::string text;
    const char* message;
  };
  // Integer fields take no float form, 1.0 included. Values beyond the i32 range are refused, and
  // so is null for the required float.
  const Bad ion_cases[] = {
      {R"({"species":"K+","template":"a","template":"b"})", "duplicate field `template`"},
      {R"({"species":"K+","template":"t","formula_symbol":"K","charge_e":1.0,"mass_amu":1})",
       "invalid type: floating point `1`, expected i32"},
      {R"({"species":"K+","template":"t","formula_symbol":"K","charge_e":3000000000,"mass_amu":1})",
       "invalid value: integer `3000000000`, expected i32"},
      {R"({"species":"K+","template":"t","formula_symbol":"K","mass_amu":1})", "missing field `charge_e`"},
      {R"({"aliases":[]})", "missing field `species`"},
      {R"(["K+"])", "invalid length 2, expected struct CustomIonSpeciesRequest with 6 elements"},
      {R"("K+")", "invalid type: string \"K+\", expected struct CustomIonSpeciesRequest"},
      {R"({"species":"K+","template":"t","formula_symbol":"K","charge_e":1,"mass_amu":null})",
       "invalid type: null, expected f64"},
  };
  for (const Bad& c : ion_cases) {
    auto r = read_text<CustomIonSpeciesRequest>(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
    // Every ion error carries a position in the text.
    EXPECT_TRUE(r.error().positioned) << c.text;
  }
  // Salts need name and species but not formula, and counts must be whole, non-negative numbers.
  const Bad salt_cases[] = {
      {R"({"name":"x"})", "missing field `species`"},
      {R"({"formula":"KCl"})", "missing field `name`"},
      {R"({"name":"x","species":{"K+":-1}})", "invalid value: integer `-1`, expected usize"},
      {R"({"name":"x","species":{"K+":1.5}})", "invalid type: floating point `1.5`, expected usize"},
      {R"(["x"])", "invalid length 3, expected struct CustomSaltRequest with 4 elements"},
      {R"(7)", "invalid type: integer `7`, expected struct CustomSaltRequest"},
  };
  for (const Bad& c : salt_cases) {
    auto r = read_text<CustomSaltRequest>(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
  }
}

TEST(AgentChemistry, ResolveRequestReadsFromText) {
  // All three texts read the same: the array form with only the first value, and an object with
  // unknown keys and surrounding whitespace. Every other field takes its default: tip3p, no salt
  // or counts, an empty catalogue and neutralization off.
  for (const char* text : {R"({"box_size_angstrom":30})", "[30]", R"( {"box_size_angstrom":30,"x":{"a":[1]},"y":[{}]} )"}) {
    auto r = read_chemistry_resolve_request(text);
    ASSERT_TRUE(r.ok()) << text << ": " << r.error().to_string();
    EXPECT_EQ(vorn_json::to_compact(r->box_size_angstrom), "30");
    EXPECT_EQ(r->solvent_model, "tip3p");
    EXPECT_FALSE(r->salt || r->water_count || r->occupied_volume_angstrom3 || r->solute_net_charge_e);
    EXPECT_EQ(r->catalog, CustomChemistryCatalogRequest{});
    EXPECT_EQ(r->neutralize, NeutralizeRequest{false});
  }
  // box_size_angstrom is kept as raw JSON of any kind (array, string, null or object) and written
  // back unchanged.
  for (const char* box : {"[30,40,50]", "\"big\"", "null", "{\"a\":1}"}) {
    auto r = read_chemistry_resolve_request(std::string(R"({"box_size_angstrom":)") + box + "}");
    ASSERT_TRUE(r.ok()) << box;
    EXPECT_EQ(vorn_json::to_compact(r->box_size_angstrom), box);
  }
  // In this full request the repeated Na+ keeps its later count 1, and the salt is written back
  // with molar after its species.
  auto r = read_chemistry_resolve_request(
      R"({"box_size_angstrom":[30,30,30],"solvent_model":"spce","salt":{"name":"nacl","molar":0.15,)"
      R"("species":{"Na+":2,"Na+":1}},"water_count":900,"occupied_volume_angstrom3":1200,"catalog":{"ions":[)" +
      std::string(kIon) + R"(]},"neutralize":{"enabled":true,"with":"Na+"},"solute_net_charge_e":-2.5})");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->solvent_model, "spce");
  EXPECT_EQ(vorn_json::to_text(*r->salt), R"({"name":"nacl","formula":null,"species":{"Na+":1},"molar":0.15})");
  EXPECT_EQ(*r->water_count, 900u);
  EXPECT_EQ(*r->occupied_volume_angstrom3, 1200.0f);
  EXPECT_EQ(r->catalog.ions.size(), 1u);
  EXPECT_EQ(r->neutralize, (NeutralizeRequest{NeutralizeConfig{true, "Na+"}}));
  EXPECT_EQ(*r->solute_net_charge_e, -2.5f);
  // The configuration form is read again from its own text, also in the array form.
  for (const char* text : {R"([1,"tip3p",null,null,null,{}, {"with":"K+"} ])", R"({"neutralize" : [ true , "K+" ] ,"box_size_angstrom":1})"}) {
    r = read_chemistry_resolve_request(text);
    ASSERT_TRUE(r.ok()) << text << ": " << r.error().to_string();
    EXPECT_EQ(r->neutralize, (NeutralizeRequest{NeutralizeConfig{true, "K+"}})) << text;
  }
  // Null is accepted for the optional salt and water_count and leaves them absent; neutralize also
  // takes a bare true.
  r = read_chemistry_resolve_request(R"({"box_size_angstrom":1,"salt":null,"catalog":{},"neutralize":true,"water_count":null})");
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->salt.has_value());
  EXPECT_EQ(r->neutralize, NeutralizeRequest{true});

  struct Bad {
    const char* text;
    const char* message;
  };
  // Each message ends with the line and column where reading stopped; column 2 of {} is the
  // closing brace. catalog and neutralize refuse null, unlike the optional fields. A repeated key
  // inside neutralize surfaces as a mismatch of every variant, not as a duplicate field. An array
  // longer than the eight fields fails as trailing characters at its ninth value.
  const Bad cases[] = {
      {"[]", "invalid length 0, expected struct ChemistryResolveRequest with 8 elements at line 1 column 2"},
      {"{}", "missing field `box_size_angstrom` at line 1 column 2"},
      {R"({"box_size_angstrom":1,"box_size_angstrom":2})", "duplicate field `box_size_angstrom` at line 1 column 42"},
      {R"("x")", "invalid type: string \"x\", expected struct ChemistryResolveRequest at line 1 column 3"},
      {R"({"box_size_angstrom":1,"catalog":null})", "invalid type: null, expected struct CustomChemistryCatalogRequest at line 1 column 37"},
      {R"({"box_size_angstrom":1,"water_count":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 39"},
      {R"({"box_size_angstrom":1,"water_count":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 40"},
      {R"({"box_size_angstrom":1,"salt":{"name":"a","name":"b"}})", "duplicate field `name` at line 1 column 48"},
      {R"({"box_size_angstrom":1,"catalog":{"ions":[],"ions":[]}})", "duplicate field `ions` at line 1 column 50"},
      {R"({"box_size_angstrom":1,"neutralize":{"enabled":true,"enabled":false}})",
       "data did not match any variant of untagged enum NeutralizeRequest at line 1 column 68"},
      {R"({"box_size_angstrom":1,"neutralize":null})",
       "data did not match any variant of untagged enum NeutralizeRequest at line 1 column 40"},
      {R"({"box_size_angstrom":1,"neutralize":[true,null,1]})",
       "data did not match any variant of untagged enum NeutralizeRequest at line 1 column 49"},
      {R"({"box_size_angstrom":1,"neutralize":{"with":1)", "EOF while parsing an object at line 1 column 45"},
      {R"({"box_size_angstrom":1} x)", "trailing characters at line 1 column 25"},
      {"[1,\"tip3p\",null,null,null,{},false,null,9]", "trailing characters at line 1 column 41"},
  };
  for (const Bad& c : cases) {
    auto e = read_chemistry_resolve_request(c.text);
    ASSERT_FALSE(e.ok()) << c.text;
    EXPECT_EQ(e.error().to_string(), c.message) << c.text;
  }
}

// Registry files tolerate extra top-level keys such as version and comment. An entry may omit
// topology_kind and atom_count, give null for atom_count, or use a six-value array. The values are
// not checked, so charge 0, a negative mass and an unknown topology_kind all read.
TEST(AgentChemistry, RegistryFiles) {
  const std::string ions_json = R"({"version": 1, "comment": ["x"], "ions": [
    {"species": "Na+", "aliases": ["sodium"], "template": "na.pdb", "formula_symbol": "Na", "charge_e": 1,
     "mass_amu": 22.99, "topology_kind": "single_atom", "atom_count": 1},
    {"species": "Cl-", "template": "cl.pdb", "formula_symbol": "Cl", "charge_e": -1, "mass_amu": 35.45,
     "atom_count": null},
    ["K+", [], "k.pdb", "K", 1, 39.1],
    {"species": "X", "template": "x.pdb", "formula_symbol": "X", "charge_e": 0, "mass_amu": -1,
     "topology_kind": "weird", "atom_count": 0}
  ]})";
  auto ions = read_ion_registry_file(ions_json);
  ASSERT_TRUE(ions.ok()) << ions.error().to_string();
  ASSERT_EQ(ions->ions.size(), 4u);
  EXPECT_EQ(ions->ions[0].aliases, std::vector<std::string>{"sodium"});
  EXPECT_EQ(ions->ions[0].topology_kind, "single_atom");
  EXPECT_EQ(ions->ions[0].atom_count, 1u);
  EXPECT_FALSE(ions->ions[1].topology_kind || ions->ions[1].atom_count);
  EXPECT_EQ(ions->ions[2].template_, "k.pdb");
  EXPECT_FALSE(ions->ions[2].topology_kind || ions->ions[2].atom_count);
  EXPECT_EQ(ions->ions[3].atom_count, 0u);
  // An empty list reads in both the object form and the array form.
  EXPECT_TRUE(read_ion_registry_file(R"({"ions":[]})").ok());
  EXPECT_TRUE(read_ion_registry_file(R"([[]])").ok());

  // Salt entries keep the last count of a repeated species, here Na+ 1, and also accept the
  // four-value array form.
  auto salts = read_salt_registry_file(
      R"({"salts":[{"name":"nacl","formula":"NaCl","species":{"Na+":2,"Cl-":1,"Na+":1}},)"
      R"(["cacl2",["calcium chloride"],"CaCl2",{"Ca2+":1,"Cl-":2}]]})");
  ASSERT_TRUE(salts.ok()) << salts.error().to_string();
  ASSERT_EQ(salts->salts.size(), 2u);
  EXPECT_EQ(salts->salts[0].species.at("Na+"), 1u);
  EXPECT_EQ(salts->salts[1].aliases, std::vector<std::string>{"calcium chloride"});
  EXPECT_EQ(salts->salts[1].species.at("Cl-"), 2u);

  struct Bad {
    bool ions;
    const char* text;
    const char* message;
  };
  // Unlike the request salt, a registry salt must give formula, and the formula may not be null. A
  // five-value ion array falls short of the six needed, and a negative atom_count is refused.
  const Bad cases[] = {
      {true, R"({"version":1})", "missing field `ions` at line 1 column 13"},
      {true, R"({"ions":[{"name":"Na+","template":"t","formula_symbol":"Na","charge_e":1,"mass_amu":1}]})",
       "missing field `species` at line 1 column 86"},
      {true, R"({"ions":[["Na+",[],"t","Na",1]]})", "invalid length 5, expected struct IonRegistryEntry with 8 elements at line 1 column 30"},
      {true, R"({"ions":[{"species":"a","species":"b"}]})", "duplicate field `species` at line 1 column 33"},
      {true, R"({"ions":1})", "invalid type: integer `1`, expected a sequence at line 1 column 9"},
      {true, R"("ions")", "invalid type: string \"ions\", expected struct IonRegistryFile at line 1 column 6"},
      {true, "[]", "invalid length 0, expected struct IonRegistryFile with 1 element at line 1 column 2"},
      {true, R"({"ions":[]} {})", "trailing characters at line 1 column 13"},
      {true, R"({"ions":[}})", "expected value at line 1 column 10"},
      {true, R"({"ions":[{"species":"a","template":"t","formula_symbol":"A","charge_e":1,"mass_amu":1,"atom_count":-1}]})",
       "invalid value: integer `-1`, expected u64 at line 1 column 101"},
      {false, R"({"salts":[{"name":"nacl","species":{"Na+":1}}]})", "missing field `formula` at line 1 column 45"},
      {false, R"({"salts":[{"name":"nacl","formula":null,"species":{}}]})",
       "invalid type: null, expected a string at line 1 column 39"},
      {false, R"({"salts":[{"name":"nacl"}]})", "missing field `formula` at line 1 column 25"},
      {false, R"({"x":[]})", "missing field `salts` at line 1 column 8"},
      {false, R"({"salts":[["nacl"]]})", "invalid length 2, expected struct SaltRegistryEntry with 4 elements at line 1 column 18"},
  };
  // On failure the reader is run a second time to fetch the message.
  for (const Bad& c : cases) {
    std::string got = c.ions ? (read_ion_registry_file(c.text).ok() ? "ok" : read_ion_registry_file(c.text).error().to_string())
                             : (read_salt_registry_file(c.text).ok() ? "ok" : read_salt_registry_file(c.text).error().to_string());
    EXPECT_EQ(got, c.message) << c.text;
  }
}

// Both catalogue lists default to empty, so the schema has no required list. Required names are
// listed sorted. charge_e is int32, mass_amu a double, salt counts are unsigned integers with
// minimum 0, and formula is a nullable string defaulting to null.
TEST(AgentChemistry, CatalogSchema) {
  vorn_json::Value s = vorn_json::schema_document<CustomChemistryCatalogRequest>();
  EXPECT_EQ(vorn_json::to_compact(*s.find("properties")),
            R"({"ions":{"default":[],"items":{"$ref":"#/definitions/CustomIonSpeciesRequest"},"type":"array"},)"
            R"("salts":{"default":[],"items":{"$ref":"#/definitions/CustomSaltRequest"},"type":"array"}})");
  EXPECT_EQ(s.find("required"), nullptr);
  const vorn_json::Value& defs = *s.find("definitions");
  EXPECT_EQ(vorn_json::to_compact(*defs.find("CustomIonSpeciesRequest")),
            R"({"properties":{"aliases":{"default":[],"items":{"type":"string"},"type":"array"},)"
            R"("charge_e":{"format":"int32","type":"integer"},"formula_symbol":{"type":"string"},)"
            R"("mass_amu":{"format":"double","type":"number"},"species":{"type":"string"},)"
            R"("template":{"type":"string"}},"required":["charge_e","formula_symbol","mass_amu","species","template"],)"
            R"("type":"object"})");
  EXPECT_EQ(vorn_json::to_compact(*defs.find("CustomSaltRequest")),
            R"({"properties":{"aliases":{"default":[],"items":{"type":"string"},"type":"array"},)"
            R"("formula":{"default":null,"type":["string","null"]},"name":{"type":"string"},)"
            R"("species":{"additionalProperties":{"format":"uint","minimum":0.0,"type":"integer"},"type":"object"}},)"
            R"("required":["name","species"],"type":"object"})");
  // The external check needs python3 with jsonschema; without it the test ends here, after the
  // structural assertions.
  if (!agent_test::have_jsonschema()) GTEST_SKIP() << "python3 with the jsonschema package is not available";
  auto cat = vorn_json::read<CustomChemistryCatalogRequest>(
      std::string(R"({"ions":[)") + kIon + R"(],"salts":[{"name":"kcl","species":{"K+":1,"Cl-":1}}]})");
  ASSERT_TRUE(cat.ok());
  // The first list must validate: an empty object, the read catalogue in both key orders, and the
  // default catalogue. The second list holds documents the schema is expected to reject: an ion
  // missing required fields, a negative count and a fractional charge.
  EXPECT_EQ(agent_test::check_with_jsonschema(
                vorn_json::to_pretty(s),
                {"{}", vorn_json::to_text(*cat), vorn_json::to_compact(vorn_json::to_value(*cat)),
                 vorn_json::to_text(CustomChemistryCatalogRequest{})},
                {R"({"ions":[{"species":"K+"}]})", R"({"salts":[{"name":"x","species":{"K+":-1}}]})",
                 R"({"ions":[{"species":"K+","template":"t","formula_symbol":"K","charge_e":1.5,"mass_amu":1}]})"}),
            "");
}

}  // namespace
