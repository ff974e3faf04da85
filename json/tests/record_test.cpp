// One declaration per record: reading, writing, value trees and schemas.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>

#include <unistd.h>

#include <gtest/gtest.h>

#include "json/tests/sample_records.hpp"

namespace {

using vorn_json::Value;

// Sphere constraint text shared by several tests; "note" belongs to neither ConstraintSpec nor
// Sphere, so reading must drop it, and radius 0.1 is not exact as a float, which shows once the
// value tree widens it.
const char* kSphere = R"({"shape":"sphere","radius":0.1,"center":[1,2,3],"note":1,"mode":"inside"})";

// mode is declared first and shape is flattened, so the direct writer emits mode, the "shape" tag,
// then Sphere's fields; the value tree sorts all four keys together because flattening put them in
// one object.
TEST(Record, ConstraintWrittenInDeclarationOrderAndAsSortedValue) {
  auto c = vorn_json::read<sample::ConstraintSpec>(kSphere);
  ASSERT_TRUE(c.ok()) << c.error().to_string();
  EXPECT_EQ(c->mode, sample::ConstraintMode::Inside);
  // Sphere is ShapeSpec's third alternative, chosen by the "shape":"sphere" tag.
  ASSERT_TRUE(std::holds_alternative<sample::Sphere>(c->shape));
  // Compared with the float literal 0.1f; as a double, the stored float would widen to
  // 0.10000000149011612 and not equal 0.1.
  EXPECT_EQ(std::get<sample::Sphere>(c->shape).radius, 0.1f);
  // Direct text: mode, shape, then the shape's fields; the unknown key is gone.
  EXPECT_EQ(vorn_json::to_text(*c), R"({"mode":"inside","shape":"sphere","center":[1.0,2.0,3.0],"radius":0.1})");
  // Value tree: keys sorted, floats widened.
  EXPECT_EQ(vorn_json::to_compact(vorn_json::to_value(*c)),
            R"({"center":[1.0,2.0,3.0],"mode":"inside","radius":0.10000000149011612,"shape":"sphere"})");
  // Written text reads back to the same record.
  auto back = vorn_json::read<sample::ConstraintSpec>(vorn_json::to_text(*c));
  ASSERT_TRUE(back.ok());
  // Writing the record read back must give the identical text, so the round trip is checked on the
  // output.
  EXPECT_EQ(vorn_json::to_text(*back), vorn_json::to_text(*c));
}

// Each text is already in the writer's form (mode first, then the tag, then fields in declared
// order), so reading and writing must reproduce it exactly. Cylinder covers exponent forms such as
// 1e-7 and 1e+20, and xygauss covers two-element vectors and negative numbers.
TEST(Record, EveryShapeRoundTrips) {
  const char* texts[] = {
      R"({"mode":"inside","shape":"box","min":[0.0,0.0,0.0],"max":[1.0,2.0,3.0]})",
      R"({"mode":"outside","shape":"cube","center":[0.0,0.0,0.0],"side":2.5})",
      R"({"mode":"inside","shape":"ellipsoid","center":[0.0,0.0,0.0],"radii":[1.0,2.0,3.0]})",
      R"({"mode":"over","shape":"cylinder","base":[0.0,0.0,0.0],"axis":[0.0,0.0,1.0],"radius":1e-7,"height":1e+20})",
      R"({"mode":"above","shape":"plane","point":[0.0,0.0,0.0],"normal":[0.0,0.0,2.0]})",
      R"({"mode":"below","shape":"xygauss","center":[0.5,0.5],"sigma":[1.0,2.0],"z0":-1.5,"amplitude":-2.0})",
  };
  for (const char* t : texts) {
    SCOPED_TRACE(t);
    auto c = vorn_json::read<sample::ConstraintSpec>(t);
    ASSERT_TRUE(c.ok()) << c.error().to_string();
    // The input itself is the expected output, so any change of key order, number form or spacing
    // fails here.
    EXPECT_EQ(vorn_json::to_text(*c), t);
  }
}

// The input lists fields out of order, unsorted map keys and an unknown key. The pretty direct
// text must still follow declaration order, fill the absent defaulted fields (note null, shift 0,
// flag false) and sort the keys of map and of the free-form extra value at every depth.
TEST(Record, PrettyDirectTextAndSortedStreamingMatchTheValueTree) {
  auto s = vorn_json::read<sample::Sample>(
      R"({"name":"n","count":2,"opt":7,"inner":{"a":1,"b":"x"},"tags":["t"],"map":{"b":2,"a":1},)"
      R"("pair":[0.1,2],"extra":{"z":[1,{"y":null,"x":0.5}],"a":"s"},"scale":0.1})");
  ASSERT_TRUE(s.ok()) << s.error().to_string();
  // Two set flags give the two-space indented layout spelled out below; scale stays 0.1 here and
  // pair's 2 gains ".0".
  vorn_json::WriteOptions pretty{true, true};
  EXPECT_EQ(vorn_json::to_text(*s, pretty),
            "{\n  \"name\": \"n\",\n  \"count\": 2,\n  \"tags\": [\n    \"t\"\n  ],\n  \"note\": null,\n"
            "  \"opt\": 7,\n  \"scale\": 0.1,\n  \"inner\": {\n    \"a\": 1,\n    \"b\": \"x\"\n  },\n"
            "  \"map\": {\n    \"a\": 1,\n    \"b\": 2\n  },\n  \"pair\": [\n    0.1,\n    2.0\n  ],\n"
            "  \"extra\": {\n    \"a\": \"s\",\n    \"z\": [\n      1,\n      {\n        \"x\": 0.5,\n"
            "        \"y\": null\n      }\n    ]\n  },\n  \"shift\": 0,\n  \"flag\": false\n}");
  // With the third flag also set, the streamed writer sorts keys everywhere, and its output must
  // equal building a value tree and pretty-printing it, including how the tree writes the float
  // fields.
  vorn_json::WriteOptions sorted{true, true, true};
  EXPECT_EQ(vorn_json::to_text(*s, sorted), vorn_json::to_pretty(vorn_json::to_value(*s)));
  sample::Holder h;
  // The NeutralizeConfig alternative and a flattened sphere extend the same equality to an
  // untagged and an internally tagged variant.
  h.neutralize = sample::NeutralizeConfig{true, std::string("NaCl")};
  h.constraints.push_back(*vorn_json::read<sample::ConstraintSpec>(kSphere));
  EXPECT_EQ(vorn_json::to_text(h, sorted), vorn_json::to_pretty(vorn_json::to_value(h)));
}

TEST(Record, AbsentOptionalsLeftOutWhereDeclared) {
  sample::Detail d{"E_X", std::nullopt, "m"};
  // path is empty and marked kSkipIfAbsent, so the key is dropped in both the direct text and the
  // value tree.
  EXPECT_EQ(vorn_json::to_text(d), R"({"code":"E_X","message":"m"})");
  EXPECT_EQ(vorn_json::to_compact(vorn_json::to_value(d)), R"({"code":"E_X","message":"m"})");
  d.path = "/a/0";
  // Once set, path appears between code and message, where it is declared.
  EXPECT_EQ(vorn_json::to_text(d), R"({"code":"E_X","path":"/a/0","message":"m"})");
  // Elsewhere an absent optional is written as null.
  sample::Inner in;
  // Inner's b uses kDefault, not kSkipIfAbsent, so its empty value is written; a shows its default
  // 0.
  EXPECT_EQ(vorn_json::to_text(in), R"({"a":0,"b":null})");
}

TEST(Record, NonFiniteFloatsWriteNullAndReadBackOnlyWhereOptional) {
  sample::Sample s;
  s.scale = std::numeric_limits<float>::infinity();
  s.pair = std::array<float, 2>{std::nanf(""), 1.0f};
  // Infinity and NaN have no JSON form, so both are written as null.
  std::string text = vorn_json::to_text(s);
  EXPECT_NE(text.find(R"("scale":null)"), std::string::npos);
  EXPECT_NE(text.find(R"("pair":[null,1.0])"), std::string::npos);
  // The reader stops at the first refused value; scale comes before pair in the written text, so
  // the error is reported at scale.
  auto back = vorn_json::read<sample::Sample>(text);
  ASSERT_FALSE(back.ok());
  EXPECT_EQ(back.error().message, "invalid type: null, expected f32");
  EXPECT_EQ(back.error().path_text(), "scale");
}

TEST(Record, AllDefaultedRecordReadsFromEmptyArray) {
  // Every Holder field is defaulted, so an array with zero positional elements reads as a record
  // of defaults.
  auto h = vorn_json::read<sample::Holder>("[]");
  ASSERT_TRUE(h.ok()) << h.error().to_string();
  EXPECT_EQ(vorn_json::to_text(*h), R"({"neutralize":false,"constraints":[]})");
}

// Reading from a parsed value tree: keys are met in sorted order, repeats keep
// the last value, messages carry no position.
TEST(Record, FromValueTree) {
  struct Case {
    const char* text;
    const char* message;  // nullptr: reads
    // Expected path_text of the error, where "." names the root.
    const char* path;
  };
  // The tree yields keys sorted, so in the first case count is checked before name and its error
  // is reported. The array cases read fields by position, and 13 elements is one more than
  // Sample's 12 fields. A missing field is reported at the record lacking it (inner), and element
  // errors carry their index, as in tags[1].
  const Case cases[] = {
      {R"({"name":5,"count":"x"})", "invalid type: string \"x\", expected usize", "count"},
      {R"({"name":"a","name":"b","count":1,"opt":null,"inner":{"a":1}})", nullptr, nullptr},
      {R"(["x",1,[],null,null,2.5,{"a":1},{},null,null,0,true,5])",
       "invalid length 13, expected fewer elements in array", "."},
      {R"(["x",1])", "invalid length 4, expected struct Sample with 12 elements", "."},
      {R"({"name":"x","count":1,"opt":null,"inner":{}})", "missing field `a`", "inner"},
      {R"({"name":"x","count":1,"opt":null,"inner":{"a":1},"tags":["a",2]})",
       "invalid type: integer `2`, expected a string", "tags[1]"},
      {R"({"name":"x","count":1,"opt":null,"inner":{"a":1},"pair":[1,2,3]})",
       "invalid length 3, expected fewer elements in array", "pair"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = vorn_json::parse(c.text);
    ASSERT_TRUE(v.ok());
    // read_value reads the parsed tree, not the text, so messages have no line or column and
    // to_string equals the bare message.
    auto r = vorn_json::read_value<sample::Sample>(*v);
    if (!c.message) {
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      // The one passing case repeats name; the later "b" must win.
      EXPECT_EQ(r->name, "b");
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), c.message);
    EXPECT_EQ(r.error().path_text(), c.path);
  }
}

// A missing field is reported at the record lacking it; the error also names
// the field, whose own pointer follows from it.
TEST(Record, MissingFieldNamesTheField) {
  struct Case {
    const char* text;
    const char* path;
    // JSON pointer of the field itself: the error path plus the missing field's name, for example
    // "inner" plus a giving "/inner/a".
    const char* field_pointer;
  };
  const Case cases[] = {
      {R"({"count":1,"inner":{"a":1}})", ".", "/name"},
      {R"({"name":"x","count":1,"inner":{}})", "inner", "/inner/a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The text reader and the tree reader must agree on both path and pointer.
    for (bool tree : {false, true}) {
      auto r = tree ? vorn_json::read_value<sample::Sample>(*vorn_json::parse(c.text))
                    : vorn_json::read<sample::Sample>(c.text);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().path_text(), c.path);
      EXPECT_EQ(r.error().field_pointer(), c.field_pointer);
    }
  }
  // Any other failure points at its own value, as json_pointer does.
  auto wrong = vorn_json::read<sample::Sample>(R"({"name":5})");
  ASSERT_FALSE(wrong.ok());
  // Here name is present but has the wrong type, so no field is missing and the pointer is the bad
  // value's own path.
  EXPECT_FALSE(wrong.error().missing_field.has_value());
  EXPECT_EQ(wrong.error().field_pointer(), "/name");
}

TEST(Record, LargeListsReadAndWriteInOnePass) {
  std::string text = "{\"constraints\":[";
  // 20000 identical sphere constraints; the list must read, write and read again to the same text.
  for (int i = 0; i < 20000; ++i) {
    if (i) text += ',';
    text += R"({"mode":"inside","shape":"sphere","center":[1.5,2,3],"radius":0.25})";
  }
  text += "]}";
  auto h = vorn_json::read<sample::Holder>(text);
  ASSERT_TRUE(h.ok()) << h.error().to_string();
  EXPECT_EQ(h->constraints.size(), 20000u);
  std::string out = vorn_json::to_text(*h);
  auto again = vorn_json::read<sample::Holder>(out);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(vorn_json::to_text(*again), out);
}

// Expected compact schema of Sample. Keys are sorted, Inner sits in definitions behind a $ref, and
// required holds only fields with neither kDefault nor an optional type. Each number gets a format
// from its type (Usize as "uint", uint8, int32, float), and pair's fixed length 2 becomes minItems
// and maxItems with null allowed.
const char* kSampleSchema =
      R"({"$schema":"http://json-schema.org/draft-07/schema#","definitions":{"Inner":{"properties":{"a":{"format":"uint64","minimum":0.0,"type":"integer"},)"
      R"("b":{"default":null,"type":["string","null"]}},"required":["a"],"type":"object"}},"properties":{"count":{"format":"uint","minimum":0.0,"type":"integer"},)"
      R"("extra":{"default":null},"flag":{"default":false,"type":"boolean"},"inner":{"$ref":"#/definitions/Inner"},)"
      R"("map":{"additionalProperties":{"format":"uint64","minimum":0.0,"type":"integer"},"default":{},)"
      R"("type":"object"},"name":{"type":"string"},"note":{"default":null,"type":["string","null"]},"opt":{"format":"uint8","minimum":0.0,"type":["integer","null"]},)"
      R"("pair":{"default":null,"items":{"format":"float","type":"number"},"maxItems":2,"minItems":2,"type":["array","null"]},)"
      R"("scale":{"default":1.5,"format":"float","type":"number"},"shift":{"default":0,"format":"int32","type":"integer"},)"
      R"("tags":{"default":[],"items":{"type":"string"},"type":"array"}},"required":["count","inner","name"],"title":"Sample","type":"object"})";

TEST(Schema, SampleRecordDocument) {
  // schema_document returns a Value, so to_compact writes its keys sorted, as in the expected
  // text.
  EXPECT_EQ(vorn_json::to_compact(vorn_json::schema_document<sample::Sample>()), kSampleSchema);
  // Rendered pretty, without a trailing newline.
  std::string text = vorn_json::schema_text<sample::Sample>();
  // "$" sorts before "d", so $schema comes first and "definitions" starts the next line.
  EXPECT_EQ(text.substr(0, 62), "{\n  \"$schema\": \"http://json-schema.org/draft-07/schema#\",\n  \"d");
  EXPECT_NE(text.back(), '\n');
}

TEST(Schema, VariantsDefaultsAndReferences) {
  // Holder covers a defaulted reference, an untagged variant, an enum and a flattened tagged
  // variant.
  Value h = vorn_json::schema_document<sample::Holder>();
  const Value& props = *h.find("properties");
  // A reference with a default moves into allOf.
  EXPECT_EQ(vorn_json::to_compact(*props.find("neutralize")),
            R"({"allOf":[{"$ref":"#/definitions/Neutralize"}],"default":false})");
  EXPECT_EQ(vorn_json::to_compact(*props.find("constraints")),
            R"({"default":[],"items":{"$ref":"#/definitions/ConstraintSpec"},"type":"array"})");
  // Both Holder fields are defaulted, so "required" is left out rather than written empty.
  EXPECT_EQ(h.find("required"), nullptr);
  const Value& defs = *h.find("definitions");
  EXPECT_EQ(vorn_json::to_compact(*defs.find("Neutralize")),
            R"({"anyOf":[{"type":"boolean"},{"$ref":"#/definitions/NeutralizeConfig"}]})");
  EXPECT_EQ(vorn_json::to_compact(*defs.find("ConstraintMode")),
            R"({"enum":["inside","outside","above","below","over"],"type":"string"})");
  const Value& cs = *defs.find("ConstraintSpec");
  EXPECT_EQ(cs.find("title"), nullptr);
  // After flattening, only mode is required at the top level; each shape's own fields are required
  // inside its oneOf branch.
  EXPECT_EQ(vorn_json::to_compact(*cs.find("required")), R"(["mode"])");
  // Branch 2 is the sphere, following ShapeSpec's alternative order; its tag becomes a one-value
  // enum and is required with the fields.
  const Value& sphere = cs.find("oneOf")->as_array()[2];
  EXPECT_EQ(vorn_json::to_compact(sphere),
            R"({"properties":{"center":{"items":{"format":"float","type":"number"},"maxItems":3,"minItems":3,)"
            R"("type":"array"},"radius":{"format":"float","type":"number"},"shape":{"enum":["sphere"],)"
            R"("type":"string"}},"required":["center","radius","shape"],"type":"object"})");
  // A record with no definitions to refer to has no "definitions".
  EXPECT_EQ(vorn_json::schema_document<sample::Detail>().find("definitions"), nullptr);
}

// Validates instances against generated schemas with Python's jsonschema.
TEST(Schema, PythonJsonschemaAcceptsWhatTheReaderAccepts) {
  // The test depends on the host having python3 and jsonschema and is skipped without them.
  if (std::system("python3 -c 'import jsonschema' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "python3 with the jsonschema package is not available";
  namespace fs = std::filesystem;
  // The process id in the directory name keeps concurrent runs from sharing files.
  fs::path dir = fs::temp_directory_path() / ("vorn_json_schema_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto put = [&](const std::string& name, const std::string& text) {
    // The temporary ofstream is flushed and closed at the end of this statement, before python
    // reads the file.
    std::ofstream(dir / name) << text;
  };
  put("sample.schema.json", vorn_json::schema_text<sample::Sample>());
  put("holder.schema.json", vorn_json::schema_text<sample::Holder>());
  auto s = vorn_json::read<sample::Sample>(
      R"({"name":"n","count":2,"opt":7,"inner":{"a":1},"pair":[1,2],"extra":{"q":[1]}})");
  ASSERT_TRUE(s.ok());
  put("sample.good.json", vorn_json::to_text(*s));
  // count -2 breaks the schema's minimum of 0 for an unsigned field.
  put("sample.bad.json", R"({"name":"n","count":-2,"opt":null,"inner":{"a":1}})");
  sample::Holder h;
  h.neutralize = sample::NeutralizeConfig{true, std::nullopt};
  h.constraints.push_back(*vorn_json::read<sample::ConstraintSpec>(kSphere));
  put("holder.good.json", vorn_json::to_text(h));
  // center has two elements against minItems 3, and radius is missing.
  put("holder.bad.json", R"({"constraints":[{"mode":"inside","shape":"sphere","center":[0,0]}]})");
  // For each schema, the script checks that the schema is valid Draft 7, that the good instance
  // passes and that the bad one fails; any failed assert gives a nonzero exit status.
  std::string script =
      "import json,sys,jsonschema\n"
      "d=sys.argv[1]\n"
      "def load(n): return json.load(open(d+'/'+n))\n"
      "for name in ('sample','holder'):\n"
      "    s=load(name+'.schema.json')\n"
      "    jsonschema.Draft7Validator.check_schema(s)\n"
      "    v=jsonschema.Draft7Validator(s)\n"
      "    assert v.is_valid(load(name+'.good.json')), list(v.iter_errors(load(name+'.good.json')))\n"
      "    assert not v.is_valid(load(name+'.bad.json')), name\n";
  put("check.py", script);
  int rc = std::system(("python3 " + (dir / "check.py").string() + " " + dir.string()).c_str());
  // The directory is removed before the result is checked, so a failure leaves no files behind.
  fs::remove_all(dir);
  EXPECT_EQ(rc, 0);
}

}  // namespace
