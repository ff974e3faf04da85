#pragma once
// Build requests against the PMMA source bundle of tests/data/polymer (units
// H = methyl head, A = repeat, T = hydrogen tail; a linear homopolymer of A
// is promoted to H A... T), scratch folders, and the standard error stream
// captured while a run streams its events.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "json/src/json.hpp"

namespace build_run_test {

namespace fs = std::filesystem;

inline const std::string kPolymerData = std::string(VORN_SOURCE_DIR) + "/tests/data/polymer/";
inline const std::string kPmmaBundle = kPolymerData + "pmma_bundle.json";

// A fresh, empty folder for one test.
inline fs::path scratch(const std::string& name) {
  const fs::path p = fs::path(testing::TempDir()) / ("vorn_build_run_" + std::to_string(::getpid())) / name;
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
inline void write_text(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// The pieces of a request; `extra` adds top-level members with a leading comma.
struct RequestText {
  std::string schema_version = "vorn-build.agent.v1";
  std::string request_id = "pmma-run";
  std::string bundle_path = kPmmaBundle;
  std::string bundle_id = "pmma-training-5mer";
  std::string bundle_digest;  // left out when empty
  std::string target = R"({"mode":"linear_homopolymer","repeat_unit":"A","n_repeat":3,
                           "termini":{"head":"default","tail":"default"},"stereochemistry":{"mode":"inherit"}})";
  std::string realization = R"({"conformation_mode":"extended"})";
  std::string artifacts;  // JSON object; built from `out` when empty
  fs::path out;
  std::string extra;

  std::string text() const {
    const std::string a = !artifacts.empty()
                              ? artifacts
                              : R"({"coordinates":")" + (out / "chain.pdb").string() + R"(","build_manifest":")" +
                                    (out / "chain.manifest.json").string() + R"(","charge_manifest":")" +
                                    (out / "chain.charges.json").string() + "\"}";
    const std::string digest = bundle_digest.empty() ? "" : R"(,"bundle_digest":")" + bundle_digest + "\"";
    return R"({"schema_version":")" + schema_version + R"(","request_id":")" + request_id +
           R"(","source_ref":{"bundle_id":")" + bundle_id + R"(","bundle_path":")" + bundle_path + "\"" + digest +
           R"(},"target":)" + target + R"(,"realization":)" + realization + extra + R"(,"artifacts":)" + a + "}";
  }
};

// Runs `f` with the standard error stream sent to a file; gives what was written.
template <class F>
std::string capture_stderr(F&& f) {
  std::fflush(stderr);
  char name[] = "/tmp/vorn_build_stderr_XXXXXX";
  const int fd = ::mkstemp(name);
  const int saved = ::dup(2);
  ::dup2(fd, 2);
  f();
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  ::close(fd);
  const std::string text = read_text(name);
  std::remove(name);
  return text;
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream s(text);
  for (std::string line; std::getline(s, line);) out.push_back(line);
  return out;
}

// The value at a JSON pointer, or null.
inline const vorn_json::Value& at(const vorn_json::Value& v, const std::string& pointer) {
  static const vorn_json::Value null;
  const vorn_json::Value* cur = &v;
  std::size_t pos = 1;
  while (pos <= pointer.size() && pos > 0) {
    const std::size_t next = pointer.find('/', pos);
    const std::string key = pointer.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
    if (cur->is_object()) cur = cur->find(key);
    else if (cur->is_array() && !key.empty() && key.find_first_not_of("0123456789") == std::string::npos &&
             std::stoul(key) < cur->as_array().size())
      cur = &cur->as_array()[std::stoul(key)];
    else cur = nullptr;
    if (!cur) return null;
    if (next == std::string::npos) break;
    pos = next + 1;
  }
  return *cur;
}
inline std::string text_at(const vorn_json::Value& v, const std::string& pointer) {
  const vorn_json::Value& x = at(v, pointer);
  return x.is_string() ? x.as_string() : std::string();
}

}  // namespace build_run_test
