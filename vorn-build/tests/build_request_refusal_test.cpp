// Requests refused before anything is built: each case gives exit code 2 and
// the coded errors in their order with their JSON pointers, from the build
// run and from the validate entry alike. The bundle is the PMMA training
// bundle, edited per case where the case is about the bundle.
#include <functional>

#include <gtest/gtest.h>

#include "support/src/digest.hpp"
#include "vorn-build/src/contract/build_run.hpp"
#include "vorn-build/src/contract/validate_entry.hpp"
#include "vorn-build/tests/build_run_fixtures.hpp"

namespace {

using namespace build_run_test;
using vorn_json::Value;

// "CODE@/pointer" per error ("CODE@" without a path).
std::vector<std::string> coded(const Value& answer) {
  // Each error is written as code and pointer together, so order, codes and paths are all checked
  // in one comparison.
  std::vector<std::string> out;
  for (const Value& e : at(answer, "/errors").as_array()) out.push_back(text_at(e, "/code") + "@" + text_at(e, "/path"));
  return out;
}

// Only the first occurrence is replaced. If the text is missing, the test fails but the input
// comes back unchanged, so a stale edit cannot pass unnoticed.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The PMMA bundle with its training files named by absolute paths, so that an
// edited copy can live anywhere.
std::string movable_bundle() {
  // Absolute training paths let an edited copy be written into any case folder and still find its
  // files.
  std::string b = read_text(kPmmaBundle);
  b = replaced(b, "\"pmma_training.pdb\"", "\"" + kPolymerData + "pmma_training.pdb\"");
  return replaced(b, "\"pmma_training.prmtop\"", "\"" + kPolymerData + "pmma_training.prmtop\"");
}

// A valid four-unit sequence, H A A T, for cases that test fields other than the target.
const char* kSequence = R"({"mode":"linear_sequence_polymer","sequence":["H","A","A","T"],
                           "termini":{"head":"default","tail":"default"},"stereochemistry":{"mode":"inherit"}})";

struct Case {
  const char* name;
  // When null, the request is left as the defaults of RequestText.
  std::function<void(RequestText&)> request;  // edits the request
  std::function<std::string(std::string)> bundle;  // edits the bundle text; none: the bundle file as it is
  std::vector<std::string> errors;
};

TEST(BuildRequestRefusal, CodedErrorsInOrderWithTheirPaths) {
  const fs::path dir = scratch("refusals");
  // A digest of the right shape: the tag followed by 64 hex digits.
  const std::string zero_digest = "sha256:" + std::string(64, '0');
  const std::vector<Case> cases{
      {"not a request", [](RequestText& r) { r.target = "17"; }, nullptr, {"E_CONFIG_VALIDATION@/target"}},
      {"wrong type deep inside", [](RequestText& r) { r.target = R"({"mode":"linear_homopolymer","n_repeat":"3"})"; },
       nullptr, {"E_CONFIG_VALIDATION@/target/n_repeat"}},
      {"identity and digest",
       [&](RequestText& r) {
         // All three identity fields are wrong at once. Each is reported, in the order version,
         // id, digest, so checking goes on past the first failure.
         r.schema_version = "vorn-build.agent.v0";
         r.bundle_id = "other";
         r.bundle_digest = zero_digest;
       },
       nullptr, {"E_CONFIG_VERSION@/schema_version", "E_SOURCE_ID@/source_ref/bundle_id", "E_SOURCE_DIGEST@/source_ref/bundle_digest"}},
      {"mode compared exactly",
       [](RequestText& r) {
         // A mode spelled with capitals fails four separate mode checks at the same pointer, plus
         // one target check.
         r.target = R"({"mode":"Linear_Homopolymer","repeat_unit":"A","n_repeat":3,"stereochemistry":{"mode":"inherit"}})";
       },
       nullptr,
       {"E_UNSUPPORTED_TARGET@/target/mode", "E_UNSUPPORTED_TARGET@/target/mode", "E_UNSUPPORTED_TARGET@/target/mode",
        "E_UNSUPPORTED_TARGET@/target/mode", "E_INVALID_TARGET@/target",
        // no termini given: blank policies, which these modes do not accept
        "E_UNSUPPORTED_TERMINI@/target/termini/head", "E_UNSUPPORTED_TERMINI@/target/termini/tail"}},
      {"star without its fields, not advertised",
       [](RequestText& r) { r.target = R"({"mode":"star_polymer","stereochemistry":{"mode":"inherit"}})"; }, nullptr,
       {"E_UNSUPPORTED_TARGET@/target/mode", "E_INVALID_TARGET@/target/core_token", "E_INVALID_TARGET@/target/core_junctions",
        "E_INVALID_TARGET@/target/arm_sequence", "E_INVALID_TARGET@/target/arm_repeat_count",
        "E_INVALID_TARGET@/target/core_token", "E_INVALID_TARGET@/target"}},
      {"relax settings",
       [](RequestText& r) {
         // Each out-of-range or unknown relax setting gets its own error at its own field.
         r.realization = R"({"conformation_mode":"extended","relax":{"mode":"fast","steps":0,"step_scale":0,"clash_scale":-1}})";
       },
       nullptr,
       {"E_INVALID_TARGET@/realization/relax/mode", "E_INVALID_TARGET@/realization/relax/steps",
        "E_INVALID_TARGET@/realization/relax/step_scale", "E_INVALID_TARGET@/realization/relax/clash_scale"}},
      {"raw coordinates without relax",
       [&](RequestText& r) {
         // Raw coordinates are refused when the realization has no relax block.
         r.artifacts = R"({"coordinates":"p.pdb","raw_coordinates":"raw.pdb","build_manifest":"m.json","charge_manifest":"c.json"})";
       },
       nullptr, {"E_INVALID_TARGET@/artifacts/raw_coordinates"}},
      {"depth spelled otherwise", [](RequestText& r) { r.extra = R"(,"validation":{"depth":"Deep"})"; }, nullptr,
       {"E_INVALID_REQUEST@/validation/depth"}},
      {"ensemble without seed or size", [](RequestText& r) { r.realization = R"({"conformation_mode":"ensemble"})"; },
       nullptr, {"E_MISSING_SEED@/realization/seed", "E_INVALID_TARGET@/realization/ensemble_size"}},
      {"aligned without axis",
       [](RequestText& r) { r.realization = R"({"conformation_mode":"aligned","alignment_axis":"  "})"; }, nullptr,
       {"E_INVALID_TARGET@/realization/alignment_axis"}},
      {"unknown conformation mode", [](RequestText& r) { r.realization = R"({"conformation_mode":"spiral"})"; },
       nullptr, {"E_UNSUPPORTED_REALIZATION@/realization/conformation_mode"}},
      {"unknown sequence token",
       [](RequestText& r) {
         // Unknown token Q draws six errors. One of them has no path, which coded() writes as
         // "E_UNKNOWN_TOKEN@".
         r.target = R"({"mode":"linear_sequence_polymer","sequence":["H","Q","T"],
                        "termini":{"head":"default","tail":"default"},"stereochemistry":{"mode":"inherit"}})";
       },
       nullptr,
       {"E_UNKNOWN_TOKEN@", "E_UNKNOWN_TOKEN@/target/sequence/1", "E_UNKNOWN_TOKEN@/target/sequence/1",
        "E_INVALID_TARGET@/target/sequence", "E_INVALID_TARGET@/target/sequence", "E_UNKNOWN_TOKEN@/target/sequence/1"}},
      {"unknown termini policy",
       [](RequestText& r) {
         // An unknown head policy is reported twice at the same pointer.
         r.target = R"({"mode":"linear_sequence_polymer","sequence":["H","A","A","T"],
                        "termini":{"head":"XYZ","tail":"default"},"stereochemistry":{"mode":"inherit"}})";
       },
       nullptr, {"E_UNSUPPORTED_TERMINI@/target/termini/head", "E_UNSUPPORTED_TERMINI@/target/termini/head"}},
      {"conformer policy",
       [](RequestText& r) {
         r.target = kSequence;
         // spiral, wide and flat are refused. fixed_deg needs a default_torsion_deg, sample_window
         // needs a torsion_window_deg, and "nope" names no edge.
         r.extra = R"(,"conformer_policy":{"layout_mode":"spiral","default_torsion":"fixed_deg","branch_spread":"wide",
                       "ring_mode":"flat","edge_overrides":[{"edge_id":"nope","torsion_mode":"sample_window"}]})";
       },
       nullptr,
       {"E_INVALID_TARGET@/conformer_policy/layout_mode", "E_INVALID_TARGET@/conformer_policy/branch_spread",
        "E_INVALID_TARGET@/conformer_policy/ring_mode", "E_INVALID_TARGET@/conformer_policy/default_torsion_deg",
        "E_INVALID_TARGET@/conformer_policy/edge_overrides",
        "E_INVALID_TARGET@/conformer_policy/edge_overrides/0/torsion_window_deg",
        "E_INVALID_TARGET@/conformer_policy/edge_overrides/0/edge_id"}},
      {"stereochemistry", [](RequestText& r) { r.target = replaced(kSequence, "\"inherit\"", "\"random\""); }, nullptr,
       {"E_UNSUPPORTED_STEREOCHEMISTRY@/target/stereochemistry/mode",
        "E_UNSUPPORTED_STEREOCHEMISTRY@/target/stereochemistry/mode"}},
      {"port cap overrides off a graph",
       [](RequestText& r) {
         r.target = kSequence;
         // Cap overrides on a linear sequence target are refused as a whole, with one error for
         // the array.
         r.extra = R"(,"port_cap_overrides":[{"node_id":"a","port":"p","cap":{"token":"T"}},
                                             {"node_id":"b","port":"p","cap":{"token":"T"}}])";
       },
       nullptr, {"E_INVALID_TARGET@/port_cap_overrides"}},
      {"output paths collide",
       [](RequestText& r) {
         // charge_manifest reuses the coordinates path and inpcrd reuses the manifest path, yet
         // only one collision error is given, at /artifacts.
         r.artifacts = R"({"coordinates":"p.pdb","build_manifest":"m.json","charge_manifest":"p.pdb","inpcrd":"m.json"})";
       },
       nullptr, {"E_OUTPUT_COLLISION@/artifacts"}},
      {"topology without a transferable source",
       [](RequestText& r) {
         // Renaming the bundle's topology to .parm7 makes it untransferable, so a requested
         // topology output is refused.
         r.artifacts = R"({"coordinates":"p.pdb","build_manifest":"m.json","charge_manifest":"c.json","topology":"p.prmtop"})";
       },
       [](std::string b) { return replaced(b, "pmma_training.prmtop\"", "pmma_training.parm7\""); },
       {"E_UNSUPPORTED_TARGET@/artifacts/topology"}},
      {"ambiguous terminal units", nullptr,
       [](std::string b) { return replaced(b, "[\"A\", \"T\"]", "[\"A\", \"T\"], [\"T\", \"A\"]"); },
       {"E_TERMINAL_SEQUENCE_REQUIRED@/target"}},
      {"bundle tag with a trailing blank", nullptr,
       [](std::string b) { return replaced(b, "bundle.v1\"", "bundle.v1 \""); }, {"E_SOURCE_SCHEMA@/schema_version"}},
      {"bundle record unreadable", nullptr,
       [](std::string b) { return replaced(b, "\"training_oligomer_n\": 5", "\"training_oligomer_n\": -5"); },
       {"E_CONFIG_VALIDATION@/training_context/training_oligomer_n"}},
      {"bundle not UTF-8", nullptr, [](std::string b) { return b + "\xff"; }, {"E_SOURCE_LOAD@"}},
      {"motif library",
       nullptr,
       [](std::string b) {
         // Blank and repeated node ids, unknown tokens, a root and an edge end that are not nodes,
         // and a port on an unknown node. Errors for A come before those for Z, so motifs are
         // checked in key order, not text order.
         return replaced(b, "\"motif_library\": {}", R"("motif_library": {
             "Z": {"nodes": [{"id": " ", "token": "Q"}, {"id": " ", "token": "Z"}], "root_node_id": "r",
                   "edges": [{"from": "x", "to": "y", "from_junction": "tail", "to_junction": "head"}],
                   "exposed_ports": {"p": {"node_id": "nope", "junction": "head"}}},
             "A": {"nodes": [{"id": "n1", "token": "A"}]}})");
       },
       {"E_SOURCE_SCHEMA@/motif_library/A", "E_SOURCE_SCHEMA@/motif_library/A/nodes/0/token",
        "E_SOURCE_SCHEMA@/motif_library/Z/nodes/0/id", "E_SOURCE_SCHEMA@/motif_library/Z/nodes/0/token",
        "E_SOURCE_SCHEMA@/motif_library/Z/nodes/1/id", "E_SOURCE_SCHEMA@/motif_library/Z/nodes/1/id",
        "E_SOURCE_SCHEMA@/motif_library/Z/nodes/1/token", "E_SOURCE_SCHEMA@/motif_library/Z/nodes/1/token",
        "E_SOURCE_SCHEMA@/motif_library/Z/root_node_id", "E_SOURCE_SCHEMA@/motif_library/Z/edges/0/from",
        "E_SOURCE_SCHEMA@/motif_library/Z/exposed_ports/p/node_id"}},
      {"unit definitions", nullptr,
       [](std::string b) {
         // A blank template resname and a junction naming an unknown atom each give one schema
         // error.
         return replaced(b, "\"unit_library\": {",
                         R"("unit_library": {"X": {"junctions": {"head": "missing_j"}, "template_resname": " "},)");
       },
       {"E_SOURCE_SCHEMA@/unit_library/X/template_resname", "E_SOURCE_SCHEMA@/unit_library/X/junctions"}},
  };

  // Each case gets its own numbered folder, so outputs and edited bundles from different cases
  // never mix.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    RequestText r;
    r.out = dir / std::to_string(i);
    fs::create_directories(r.out);
    // Edits start from the movable bundle, so the training files still resolve from the case
    // folder.
    if (c.bundle) {
      write_text(r.out / "bundle.json", c.bundle(movable_bundle()));
      r.bundle_path = (r.out / "bundle.json").string();
    }
    // The request is edited after bundle_path is set, so an edit may still override it.
    if (c.request) c.request(r);
    const std::string text = r.text();

    // A refusal gives exit 2, error status, no warnings, and only errors of severity error.
    auto [code, envelope] = vorn_build::contract::run_request_json(text, false);
    EXPECT_EQ(code, 2);
    EXPECT_EQ(text_at(envelope, "/status"), "error");
    EXPECT_EQ(coded(envelope), c.errors) << vorn_json::to_pretty(envelope);
    EXPECT_TRUE(at(envelope, "/warnings").as_array().empty());
    for (const Value& e : at(envelope, "/errors").as_array()) EXPECT_EQ(text_at(e, "/severity"), "error");

    // The validate entry must refuse with the same errors array as the run, mark the request
    // invalid, and leave out request_id.
    auto [vcode, answer] = vorn_build::contract::validate_request_json(text);
    EXPECT_EQ(vcode, 2);
    EXPECT_EQ(at(answer, "/errors"), at(envelope, "/errors"));
    EXPECT_FALSE(at(answer, "/valid").as_bool());
    EXPECT_EQ(answer.find("request_id"), nullptr);
    // Nothing of the request's outputs was written.
    for (const auto& e : fs::directory_iterator(r.out)) EXPECT_EQ(e.path().filename(), "bundle.json");
  }
}

TEST(BuildRequestRefusal, MessagesNameWhatWasRefused) {
  const fs::path dir = scratch("refusal_messages");
  RequestText r;
  r.out = dir;
  // The tag's case matters: "SHA256:" does not match. The message quotes the expected value as
  // given and the file's actual tagged digest.
  r.bundle_digest = "SHA256:abc";
  r.target = R"({"mode":"Linear_Homopolymer","stereochemistry":{"mode":"inherit"}})";
  auto [code, envelope] = vorn_build::contract::run_request_json(r.text(), false);
  ASSERT_EQ(code, 2);
  EXPECT_EQ(text_at(envelope, "/errors/0/message"),
            "bundle digest mismatch: expected SHA256:abc, got " +
                vorn_support::digest::sha256_file_tagged(kPmmaBundle).value_or("?"));
  // The supported modes are listed in a fixed order, not sorted.
  EXPECT_EQ(text_at(envelope, "/errors/1/message"),
            "target mode 'Linear_Homopolymer' unsupported; supported: linear_homopolymer, linear_sequence_polymer, "
            "block_copolymer, random_copolymer, star_polymer, branched_polymer, polymer_graph");
  EXPECT_EQ(text_at(envelope, "/errors/2/message"), "source bundle does not advertise requested target mode");

  // Adding T→A lets T precede A. As in the normalisation test, this leaves no tail candidate, so
  // the default homopolymer of A is refused with a suggestion that has head H and no tail.
  write_text(dir / "bundle.json", replaced(movable_bundle(), "[\"A\", \"T\"]", "[\"A\", \"T\"], [\"T\", \"A\"]"));
  RequestText promoted;
  promoted.out = dir;
  promoted.bundle_path = (dir / "bundle.json").string();
  auto [pcode, penv] = vorn_build::contract::run_request_json(promoted.text(), false);
  ASSERT_EQ(pcode, 2);
  EXPECT_EQ(text_at(penv, "/errors/0/message"),
            "terminal-aware source bundle requires explicit sequence mode for repeat token 'A'; use "
            "linear_sequence_polymer with sequence like [\"H\", \"A\", \"A\", \"A\"]");
}

}  // namespace
