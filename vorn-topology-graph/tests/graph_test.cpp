// The topology graph document: its text, reading with defaults and checks,
// files, the identity checks and the root schema.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include "vorn-topology-graph/tests/sample_graph.hpp"

namespace {

using namespace vorn_topology_graph;
namespace fs = std::filesystem;

// Reads the whole file in binary mode so line endings are compared byte for byte. A file that
// cannot be opened inserts nothing, so the result is an empty string and the comparison fails
// instead of throwing.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The golden document is kept in the source tree under VORN_SOURCE_DIR, which the build must
// define. Writer output is compared against this checked-in text.
fs::path golden_path() { return fs::path(VORN_SOURCE_DIR) / "vorn-topology-graph/tests/data/small_graph.json"; }

// The directory name includes the process id, so separate test processes do not collide. The
// destructor removes the directory with everything in it, so each test that creates one cleans up
// its own files.
struct TempDir {
  fs::path dir = fs::temp_directory_path() / ("vorn_tgraph_" + std::to_string(::getpid()));
  TempDir() { fs::create_directories(dir); }
  ~TempDir() { fs::remove_all(dir); }
  // The temporary ofstream is flushed and closed at the end of the full expression, so the file is
  // complete before its path is returned.
  fs::path put(const std::string& name, const std::string& text) const {
    std::ofstream(dir / name, std::ios::binary) << text;
    return dir / name;
  }
};

// The exit status is zero only when python3 runs and the import succeeds. Output is discarded. The
// module name is pasted into a shell command, so callers here pass only fixed literal names.
bool have_python_module(const char* module) {
  return std::system(("python3 -c 'import " + std::string(module) + "' >/dev/null 2>&1").c_str()) == 0;
}

// The document text with the value of one top-level key replaced.
std::string with_member(std::string key, const std::string& json) {
  // Starts from the sample graph's value tree, so every other key keeps its written form. A
  // replacement that does not parse is reported through EXPECT_TRUE with the offending text. The
  // key may be a new one, which some callers use to add members.
  vorn_json::Value v = topology_graph_value(tg_sample::small_graph());
  auto parsed = vorn_json::parse(json);
  EXPECT_TRUE(parsed.ok()) << json;
  v[key] = *parsed;
  return vorn_json::to_compact(v);
}
// Erases each named top-level key from the sample's tree. An empty list gives the whole document
// as compact single-line text.
std::string without(std::initializer_list<const char*> keys) {
  vorn_json::Value v = topology_graph_value(tg_sample::small_graph());
  for (const char* k : keys) v.as_object().erase(k);
  return vorn_json::to_compact(v);
}

// Checks the writer three ways: exact golden text, equality with the value-tree rendering, and
// sorted, indented top-level keys.
TEST(Document, WritesTheGoldenTextWithSortedKeys) {
  const TopologyGraph g = tg_sample::small_graph();
  const std::string text = topology_graph_text(g);
  EXPECT_EQ(text, slurp(golden_path()));
  // The streamed text is the rendering of the value tree.
  EXPECT_EQ(text, vorn_json::to_pretty(topology_graph_value(g)) + "\n");
  // Guards the substr below against a text shorter than two characters.
  ASSERT_GE(text.size(), 2u);
  EXPECT_EQ(text.substr(text.size() - 2), "}\n");

  // The 28 top-level keys in byte order. Each key is searched for at the start of a line with
  // exactly two spaces of indentation, starting from the previous match. A key that is absent,
  // nested deeper, or out of order therefore gives npos.
  const char* order[] = {"alignment_paths", "angles", "applied_caps", "applied_residue_resnames", "atoms", "bonds",
                         "branch_points", "build_plan", "bundle_id", "conformer_edges", "connection_definitions",
                         "cycle_basis", "dihedrals", "exclusions", "impropers", "inter_residue_bonds", "metadata",
                         "motif_instances", "nonbonded_typing", "open_ports", "port_policies", "relax_metadata",
                         "request_id", "residue_connections", "residues", "schema_version", "sequence",
                         "template_sequence_resnames"};
  std::size_t at = 0;
  for (const char* k : order) {
    const std::size_t found = text.find("\n  \"" + std::string(k) + "\": ", at);
    ASSERT_NE(found, std::string::npos) << k;
    at = found;
  }
  // Single precision widened: 0.1f, and a value in exponent form.
  EXPECT_NE(text.find("\"charge_e\": 0.10000000149011612,"), std::string::npos);
  // Exponents are written without leading zeros: e-7, not e-07.
  EXPECT_NE(text.find("\"rms_displacement\": 2.499999993688107e-7,"), std::string::npos);
  // Positive exponents carry an explicit plus sign.
  EXPECT_NE(text.find("1.0000000272564224e+16,"), std::string::npos);
}

// Python's json module lays out sorted, indented text the same way; it writes
// exponents with two digits at least, which this format does not.
TEST(Document, PythonJsonAgreesWithLayoutAndNumbers) {
  // Skips, rather than fails, on machines without python3 and numpy.
  if (!have_python_module("numpy")) GTEST_SKIP() << "python3 with numpy is not available";
  // Python re-dumps the golden text with two-space indent and sorted keys. The regex strips one
  // leading zero from the exponent, turning e-07 into e-7, so equality means the layouts match. It
  // then checks that three numbers equal float32 values widened to double.
  const std::string script =
      "import json,re,sys,numpy as np\n"
      "t=open(sys.argv[1],encoding='utf-8').read()\n"
      "o=json.loads(t)\n"
      "p=json.dumps(o,indent=2,sort_keys=True,ensure_ascii=False)+'\\n'\n"
      "p=re.sub(r'e([-+])0(\\d)',r'e\\1\\2',p)\n"
      "assert p==t\n"
      "a=o['atoms'][0]\n"
      "assert a['charge_e']==float(np.float32(0.1))\n"
      "assert a['position'][2]==float(np.float32(0.00012))\n"
      "assert o['relax_metadata']['rms_displacement']==float(np.float32(2.5e-7))\n";
  TempDir tmp;
  tmp.put("check.py", script);
  const int rc = std::system(("python3 " + (tmp.dir / "check.py").string() + " " + golden_path().string()).c_str());
  // A failed assert or a Python error gives a nonzero status.
  EXPECT_EQ(rc, 0);
}

TEST(Document, RoundTripsAndReadsDefaults) {
  const TopologyGraph g = tg_sample::small_graph();
  // Reading the written text must give an equal graph, and writing that graph must give identical
  // text, so the text is a fixed point.
  auto back = parse_topology_graph(topology_graph_text(g));
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, g);
  EXPECT_EQ(topology_graph_text(*back), topology_graph_text(g));

  // Only the 18 required keys: the version tag, empty lists, none, null.
  auto minimal = parse_topology_graph(without({"schema_version", "motif_instances", "cycle_basis", "open_ports",
                                                "port_policies", "applied_caps", "conformer_edges",
                                                "alignment_paths", "relax_metadata", "metadata"}));
  // Removing the ten optional keys leaves the 18 required ones, and the reader fills in defaults
  // for the rest.
  ASSERT_TRUE(minimal.ok()) << minimal.error().message;
  EXPECT_EQ(minimal->schema_version, "vorn-build.topology-graph.v5");
  // The default version tag is the 28-character v5 tag expected just above.
  EXPECT_EQ(default_topology_graph_version().size(), 28u);
  EXPECT_TRUE(minimal->motif_instances.empty() && minimal->alignment_paths.empty() && minimal->applied_caps.empty());
  EXPECT_FALSE(minimal->relax_metadata.has_value());
  EXPECT_TRUE(minimal->metadata.is_null());
  // With a null manifest nothing is compared, and the default v5 tag passes the version check.
  EXPECT_TRUE(check_topology_graph_identity(*minimal, vorn_json::Value()).ok());
  // Defaults are written back out explicitly: the tag, nulls and empty arrays all appear in the
  // text.
  const std::string again = topology_graph_text(*minimal);
  for (const char* k : {"\"schema_version\": \"vorn-build.topology-graph.v5\"", "\"relax_metadata\": null",
                        "\"metadata\": null", "\"motif_instances\": []"})
    EXPECT_NE(again.find(k), std::string::npos) << k;

  // "version" is a second name; undeclared keys are dropped.
  vorn_json::Value tree = topology_graph_value(tg_sample::small_graph());
  // Replaces schema_version with its alias "version" holding an older tag, and adds an undeclared
  // key.
  tree.as_object().erase("schema_version");
  tree["version"] = vorn_json::Value("vorn-build.topology-graph.v4");
  tree["zz_extra"] = vorn_json::Value(1);
  auto old = parse_topology_graph(vorn_json::to_compact(tree));
  ASSERT_TRUE(old.ok()) << old.error().message;
  // The alias is read into schema_version unchanged. Reading does not reject the older tag; only
  // the identity check does.
  EXPECT_EQ(old->schema_version, "vorn-build.topology-graph.v4");
  // Undeclared keys are not kept, so rewriting drops them.
  EXPECT_EQ(topology_graph_text(*old).find("zz_extra"), std::string::npos);
  // The identity check refuses any tag other than the supported one, reporting a validation code
  // under the topology_graph config path.
  auto st = check_topology_graph_identity(*old, vorn_json::Value());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "unsupported topology_graph version 'vorn-build.topology-graph.v4'");
  EXPECT_EQ(st.error().code, "E_CONFIG_VALIDATION");
  EXPECT_EQ(st.error().path, "/polymer_build/topology_graph");

  // Metadata of any shape comes back with its object keys sorted.
  auto meta = parse_topology_graph(with_member("metadata", R"({"z":[{"b":1,"a":2.50}],"a":true})"));
  ASSERT_TRUE(meta.ok());
  // Metadata is arbitrary JSON, but its objects come back with keys sorted at every depth, and
  // 2.50 is rendered as 2.5.
  EXPECT_EQ(vorn_json::to_compact(meta->metadata), R"({"a":true,"z":[{"a":2.5,"b":1}]})");
  // In the pretty text, metadata nests at four spaces like any other member.
  EXPECT_NE(topology_graph_text(*meta).find("\"metadata\": {\n    \"a\": true,\n    \"z\": ["), std::string::npos);
}

// Checks the positional array form of the whole document and where such an array may end.
TEST(Document, ArrayFormStopsAfterTheRequiredFields) {
  vorn_json::Value v = topology_graph_value(tg_sample::small_graph());
  // The record's field list is in declaration order. That order, not sorted key order, defines the
  // array positions.
  const auto& rec = vorn_json::record_of<TopologyGraph>();
  vorn_json::Array values;
  // Every key is present because the tree was written from a full graph, so find never returns
  // null here.
  for (const auto& f : rec.fields) values.push_back(*v.find(f.key));
  // text_of(n) takes the first n field values. When n exceeds the field count, one extra 0 is
  // appended; for example, n = 29 gives 28 values plus a 0.
  auto text_of = [&](std::size_t n) {
    vorn_json::Array a(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(std::min(n, values.size())));
    if (n > values.size()) a.push_back(vorn_json::Value(0));
    return vorn_json::to_compact(vorn_json::Value(std::move(a)));
  };
  // All 28 positions give back the sample graph.
  auto full = parse_topology_graph(text_of(28));
  ASSERT_TRUE(full.ok()) << full.error().message;
  EXPECT_EQ(*full, tg_sample::small_graph());
  // Nineteen values cover every required position, and the later optional fields take their
  // defaults.
  auto nineteen = parse_topology_graph(text_of(19));
  ASSERT_TRUE(nineteen.ok()) << nineteen.error().message;
  EXPECT_TRUE(nineteen->motif_instances.empty());
  EXPECT_TRUE(nineteen->metadata.is_null());

  // Per these expectations, the number in "invalid length" is the position of the first required
  // field the array fails to supply, not the array's size. An empty array reports 1, so position 0
  // may be left out. Eighteen values report 18, the last required position.
  struct Case {
    std::size_t n;
    std::string message;
  } cases[] = {
      {0, "invalid length 1, expected struct TopologyGraph with 28 elements at line 1 column 2"},
      {2, "invalid length 2, expected struct TopologyGraph with 28 elements"},
      {18, "invalid length 18, expected struct TopologyGraph with 28 elements"},
      {29, "trailing characters"},
  };
  // Only a prefix is compared, because to_string adds a position. Only the empty-array case spells
  // that position out.
  for (const Case& c : cases) {
    auto r = from_json_text<TopologyGraph>(text_of(c.n));
    ASSERT_FALSE(r.ok()) << c.n;
    EXPECT_EQ(r.error().to_string().substr(0, c.message.size()), c.message) << c.n;
  }
}

// Each case checks the message without its position and the path to the failing value; "." is the
// document root.
TEST(Document, ReaderErrorsNameFieldAndPath) {
  struct Case {
    std::string text;
    std::string message;  // without the position
    std::string path;
  } cases[] = {
      {R"({"version":"a","schema_version":"b"})", "duplicate field `schema_version`", "."},
      {without({"atoms", "request_id"}), "missing field `request_id`", "."},
      {with_member("motif_instances", "null"), "invalid type: null, expected a sequence", "motif_instances"},
      {with_member("atoms", R"([{"index":1}])"), "missing field `name`", "atoms[0]"},
      {with_member("bonds", R"([{"a":-1,"b":2}])"), "invalid value: integer `-1`, expected usize", "bonds[0].a"},
      {with_member("residues", R"([{"resid":1.5,"resname":"x","atom_indices":[]}])"),
       "invalid type: floating point `1.5`, expected usize", "residues[0].resid"},
      {with_member("inter_residue_bonds", R"([[1,2,3,2147483648]])"),
       "invalid value: integer `2147483648`, expected i32", "inter_residue_bonds[0][3]"},
      {with_member("relax_metadata", R"({"mode":"m","steps_requested":1,"steps_executed":1,"initial_max_clash":null,
        "final_max_clash":0,"rms_displacement":0})"),
       "invalid type: null, expected f32", "relax_metadata.initial_max_clash"},
      {with_member("build_plan", "7"), "invalid type: integer `7`, expected struct BuildPlan", "build_plan"},
      {"[]", "invalid length 1, expected struct TopologyGraph with 28 elements", "."},
      {"null", "invalid type: null, expected struct TopologyGraph", "."},
  };
  // path_text renders field names joined by dots and array indices in brackets, as in bonds[0].a.
  for (const Case& c : cases) {
    auto r = from_json_text<TopologyGraph>(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
    EXPECT_EQ(r.error().path_text(), c.path) << c.text;
  }

  // The pipeline's wrapping, with line and column.
  auto wrapped = parse_topology_graph(topology_graph_text(tg_sample::small_graph()) + "{}");
  // The text ends with a newline, so the appended "{}" starts at column 1 of the line after the
  // document.
  ASSERT_FALSE(wrapped.ok());
  EXPECT_EQ(wrapped.error().message, "failed to parse topology_graph: trailing characters at line 360 column 1");
  // Wrapping adds the "failed to parse topology_graph:" prefix and the validation code.
  EXPECT_EQ(wrapped.error().code, "E_CONFIG_VALIDATION");
  // The trailing 0xff byte is never valid UTF-8. That failure is reported as a read failure, not a
  // parse failure.
  auto bad_utf8 = parse_topology_graph(with_member("bundle_id", "\"x\"") + std::string("\xff", 1));
  ASSERT_FALSE(bad_utf8.ok());
  EXPECT_EQ(bad_utf8.error().message, "failed to read topology_graph: stream did not contain valid UTF-8");
}

// The writer emits null for infinities and NaN. The reader refuses null for a required f32, so
// such a graph cannot be read back.
TEST(Document, NonFiniteNumbersAreWrittenAsNullAndThenRefused) {
  TopologyGraph g = tg_sample::small_graph();
  g.atoms[0].position[1] = std::numeric_limits<float>::infinity();
  g.relax_metadata->rms_displacement = std::numeric_limits<float>::quiet_NaN();
  g.conformer_edges[0].torsion_deg = -std::numeric_limits<float>::infinity();
  const std::string text = topology_graph_text(g);
  EXPECT_NE(text.find("\"rms_displacement\": null"), std::string::npos);
  EXPECT_NE(text.find("\"torsion_deg\": null"), std::string::npos);
  // The atoms key sorts before conformer_edges and relax_metadata, so the first refusal is the
  // atom position.
  auto r = from_json_text<TopologyGraph>(text);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "invalid type: null, expected f32");
  EXPECT_EQ(r.error().path_text(), "atoms[0].position[1]");
  // An optional angle written as null reads back as none.
  g.atoms[0].position[1] = 0.0f;
  g.relax_metadata->rms_displacement = 0.0f;
  auto ok = parse_topology_graph(topology_graph_text(g));
  ASSERT_TRUE(ok.ok()) << ok.error().message;
  // The negative infinity is lost: the null it was written as reads back as none.
  EXPECT_FALSE(ok->conformer_edges[0].torsion_deg.has_value());
}

TEST(Document, NestingStopsAtTheRecursionLimit) {
  // The document object is the first level; 126 arrays in "metadata" make
  // 127 in all and read, one more is the 128th.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // One hundred and twenty-six nested arrays, plus the document object, stay within the limit.
  auto ok = from_json_text<TopologyGraph>(with_member("metadata", nested(126)));
  EXPECT_TRUE(ok.ok()) << ok.error().to_string();
  // One more level exceeds the limit, and the whole read fails.
  auto deep = from_json_text<TopologyGraph>(with_member("metadata", nested(127)));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");
  // Values under undeclared keys are skipped without a limit.
  auto skipped = from_json_text<TopologyGraph>(
      "{\"zz_unknown\":" + nested(400) + "," + without({}).substr(1));
  // Splices an undeclared key in front of the full document by dropping the compact text's leading
  // brace. Its 400 levels are skipped without depth counting.
  EXPECT_TRUE(skipped.ok());
}

// Damaged documents give an error, never a crash or a partial record.
TEST(Document, TruncatedAndDamagedTextIsRefused) {
  // Every strict prefix of the document must be refused, and so must a clear majority of
  // single-byte damages.
  const std::string text = topology_graph_text(tg_sample::small_graph());
  const std::size_t body = text.size() - 1;  // without the final newline
  // The loop stops before the length without the final newline, since that prefix is the complete
  // document and parses.
  for (std::size_t n = 0; n < body; ++n) EXPECT_FALSE(parse_topology_graph(text.substr(0, n)).ok()) << n;
  // A fixed seed makes the same 3000 damaged texts on every run.
  std::uint64_t state = 12345;
  // Structural characters, a lone continuation byte, NUL and a space.
  const char bytes[] = {'"', ',', ':', '[', ']', '{', '}', '-', '9', 'e', '.', 'n', '\\', '\x80', '\0', ' '};
  std::size_t refused = 0;
  for (int k = 0; k < 3000; ++k) {
    // One step of a 64-bit linear congruential generator. The high bits pick the position to
    // damage; a middle bit range picks the replacement byte.
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    std::string damaged = text;
    // A replacement may equal the original byte or land inside a string or whitespace and leave
    // valid text. That is why only more than half of the damaged texts must be refused, while
    // every call must return.
    damaged[(state >> 33) % body] = bytes[(state >> 20) % sizeof bytes];
    auto r = parse_topology_graph(damaged);
    refused += !r.ok();
  }
  EXPECT_GT(refused, 1500u);
}

TEST(Document, FilesAreWrittenWholeAndReadBack) {
  TempDir tmp;
  const fs::path p = tmp.dir / "topology_graph.json";
  // Pre-fills the target with unrelated text. The exact golden match afterward shows nothing of
  // the old content remains.
  std::ofstream(p) << "an earlier, longer file that is replaced entirely ........................";
  TopologyGraph g = tg_sample::small_graph();
  ASSERT_TRUE(write_topology_graph(p, g).ok());
  EXPECT_EQ(slurp(p), slurp(golden_path()));
  // After a successful write, no sibling file with the ".partial" suffix is left.
  EXPECT_FALSE(fs::exists(tmp.dir / "topology_graph.json.partial"));
  auto back = read_topology_graph(p);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, g);

  // Read failures carry the OS message and error number under the config path.
  auto missing = read_topology_graph(tmp.dir / "nope.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "failed to read topology_graph: No such file or directory (os error 2)");
  EXPECT_EQ(missing.error().path, "/polymer_build/topology_graph");
  // Opening a directory is refused with the OS's own message.
  auto directory = read_topology_graph(tmp.dir);
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().message, "failed to read topology_graph: Is a directory (os error 21)");

  // A missing parent directory fails the write with an output-write code and the artifacts path,
  // unlike read failures.
  auto unwritable = write_topology_graph(tmp.dir / "no_such_dir" / "g.json", g);
  ASSERT_FALSE(unwritable.ok());
  EXPECT_EQ(unwritable.error().code, "E_OUTPUT_WRITE");
  EXPECT_EQ(unwritable.error().path, "/artifacts/topology_graph");
  EXPECT_NE(unwritable.error().message.find("(os error 2)"), std::string::npos);
}

TEST(Document, IdentityAndCountChecks) {
  const TopologyGraph g = tg_sample::small_graph();
  // Dereferences without checking, because every manifest here is a literal known to parse.
  auto manifest = [](const std::string& json) { return *vorn_json::parse(json); };
  EXPECT_TRUE(check_topology_graph_identity(
                  g, manifest(R"({"request_id":"req-1","source_bundle":{"bundle_id":"bundle-7"}})"))
                  .ok());
  // Missing or non-string manifest values are not compared.
  EXPECT_TRUE(check_topology_graph_identity(g, manifest(R"({"request_id":5,"source_bundle":{}})")).ok());
  // When both identifiers differ, request_id is reported, so it is checked first.
  struct Case {
    std::string manifest, message;
  } cases[] = {
      {R"({"request_id":"other","source_bundle":{"bundle_id":"other"}})",
       "topology_graph request_id does not match build manifest"},
      {R"({"request_id":"req-1","source_bundle":{"bundle_id":"other"}})",
       "topology_graph bundle_id does not match build manifest"},
  };
  for (const Case& c : cases) {
    auto st = check_topology_graph_identity(g, manifest(c.manifest));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message, c.message);
  }
  // The sample has two atoms and two residues. The second argument is compared with the atom count
  // and the third with the residue count.
  EXPECT_TRUE(check_topology_graph_counts(g, 2, 2).ok());
  EXPECT_EQ(check_topology_graph_counts(g, 3, 2).error().message, "topology_graph atom count does not match coordinates");
  EXPECT_EQ(check_topology_graph_counts(g, 2, 1).error().message,
            "topology_graph residue count does not match coordinates");
}

TEST(Schema, RootDocumentLayout) {
  const std::string text = topology_graph_schema_text();
  // The schema is compared byte for byte with a checked-in file.
  EXPECT_EQ(text, slurp(fs::path(VORN_SOURCE_DIR) / "vorn-topology-graph/tests/data/topology_graph.schema.json"));
  ASSERT_FALSE(text.empty());
  // Unlike the document text, the schema text ends at its closing brace with no newline.
  EXPECT_EQ(text.back(), '}');
  // The draft-07 $schema line comes first, followed by the key beginning with "d" (definitions).
  EXPECT_EQ(text.substr(0, 62), "{\n  \"$schema\": \"http://json-schema.org/draft-07/schema#\",\n  \"d");
  const vorn_json::Value doc = topology_graph_schema_document();
  std::string keys;
  // Object iteration is in sorted key order, as the expected strings show.
  for (const auto& [k, v] : doc.as_object()) keys += k + ",";
  EXPECT_EQ(keys, "$schema,definitions,properties,required,title,type,");
  std::string defs;
  for (const auto& [k, v] : doc.find("definitions")->as_object()) defs += k + ",";
  EXPECT_EQ(defs,
            "AlignmentPath,Angle,AppliedCap,Atom,BranchPoint,BuildPlan,CapBinding,ConformerEdge,"
            "ConnectionDefinition,CycleRecord,Exclusion,InterResidueBond,MotifInstance,MotifPortBinding,"
            "NonbondedTyping,OpenPort,Pair,PortPolicy,RelaxMetadata,Residue,ResiduePort,TerminiRequest,Torsion,");
  // The schema's required list has the same 18 names the reader demands.
  EXPECT_EQ(doc.find("required")->as_array().size(), 18u);
  const vorn_json::Value& props = *doc.find("properties");
  // Fields that can be left out carry a "default" keyword. An optional record is anyOf the record
  // or null, and metadata accepts any value.
  struct Case {
    const char* key;
    const char* schema;
  } cases[] = {
      {"schema_version", R"({"default":"vorn-build.topology-graph.v5","type":"string"})"},
      {"build_plan", R"({"$ref":"#/definitions/BuildPlan"})"},
      {"sequence", R"({"items":{"type":"string"},"type":"array"})"},
      {"motif_instances", R"({"default":[],"items":{"$ref":"#/definitions/MotifInstance"},"type":"array"})"},
      {"relax_metadata", R"({"anyOf":[{"$ref":"#/definitions/RelaxMetadata"},{"type":"null"}],"default":null})"},
      {"metadata", R"({"default":null})"},
  };
  for (const Case& c : cases) EXPECT_EQ(vorn_json::to_compact(*props.find(c.key)), c.schema) << c.key;
  // At least one lower bound of zero is written in floating-point form.
  EXPECT_NE(text.find("\"minimum\": 0.0"), std::string::npos);
}

TEST(Schema, PythonJsonschemaAcceptsWrittenDocuments) {
  // Skips when Python lacks the jsonschema package.
  if (!have_python_module("jsonschema")) GTEST_SKIP() << "python3 with the jsonschema package is not available";
  TempDir tmp;
  tmp.put("schema.json", topology_graph_schema_text());
  tmp.put("good.json", topology_graph_text(tg_sample::small_graph()));
  // Leaves out four optional keys, which the schema must still accept.
  tmp.put("minimal.json", without({"schema_version", "motif_instances", "relax_metadata", "metadata"}));
  tmp.put("bad1.json", without({"request_id"}));
  // The bad documents mirror reader failures: a missing required key, a negative index, an
  // incomplete atom, and a torsion window of three elements where two are fixed.
  tmp.put("bad2.json", with_member("bonds", R"([{"a":-1,"b":2}])"));
  tmp.put("bad3.json", with_member("atoms", R"([{"index":1}])"));
  tmp.put("bad4.json", with_member("conformer_edges", R"([{"edge_id":"e","layout_mode":"auto","torsion_mode":"cis",
    "torsion_window_deg":[1,2,3]}])"));
  // check_schema first validates the schema against the draft-07 metaschema. The valid files
  // report up to three errors on failure; the bad files must each be refused.
  const std::string script =
      "import json,sys,jsonschema\n"
      "d=sys.argv[1]\n"
      "def load(n): return json.load(open(d+'/'+n))\n"
      "s=load('schema.json')\n"
      "jsonschema.Draft7Validator.check_schema(s)\n"
      "v=jsonschema.Draft7Validator(s)\n"
      "for n in ('good','minimal'):\n"
      "    assert v.is_valid(load(n+'.json')), (n,[e.message for e in v.iter_errors(load(n+'.json'))][:3])\n"
      "for n in ('bad1','bad2','bad3','bad4'):\n"
      "    assert not v.is_valid(load(n+'.json')), n\n";
  tmp.put("check.py", script);
  // Any failed assert or Python error gives a nonzero status.
  const int rc = std::system(("python3 " + (tmp.dir / "check.py").string() + " " + tmp.dir.string()).c_str());
  EXPECT_EQ(rc, 0);
}

}  // namespace
