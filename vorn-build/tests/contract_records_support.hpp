#pragma once
// Helpers shared by the contract record tests: reading failures with their
// JSON pointers, and draft-07 validation of instances by Python's jsonschema.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "vorn-build/src/contract/reading.hpp"

namespace contract_test {

// One refused document: the pointer of the failure ("" for none) and the
// whole message including its position.
struct Refusal {
  const char* name;
  std::string text;
  std::string pointer;
  std::string message;
};

template <class T>
void expect_refusals(const std::vector<Refusal>& cases) {
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = vorn_build::contract::read_with_path<T>(c.text);
    ASSERT_FALSE(r.ok()) << "accepted: " << c.text;
    const auto& e = r.error();
    EXPECT_EQ(e.json_pointer().value_or(""), c.pointer);
    EXPECT_EQ(e.message, c.message);
  }
}

// One schema with instances that must validate and instances that must not.
struct SchemaCheck {
  std::string schema;
  std::vector<std::string> good;
  std::vector<std::string> bad;
};

enum class SchemaVerdict { Passed, Failed, Unavailable };

// Validates every check with Python's jsonschema (draft-07) in one run: each
// schema must be a valid draft-07 schema, every good instance must validate
// and no bad one may. Unavailable when python3 or jsonschema is missing.
inline SchemaVerdict run_jsonschema(const std::vector<SchemaCheck>& checks) {
  namespace fs = std::filesystem;
  static int serial = 0;
  fs::path dir = fs::temp_directory_path() /
                 ("vorn_contract_schema_" + std::to_string(::getpid()) + "_" + std::to_string(++serial));
  fs::create_directories(dir);
  auto put = [&](const std::string& name, const std::string& text) { std::ofstream(dir / name) << text; };
  std::string counts;
  for (std::size_t c = 0; c < checks.size(); ++c) {
    const std::string p = "c" + std::to_string(c) + "_";
    put(p + "schema.json", checks[c].schema);
    for (std::size_t i = 0; i < checks[c].good.size(); ++i) put(p + "good" + std::to_string(i) + ".json", checks[c].good[i]);
    for (std::size_t i = 0; i < checks[c].bad.size(); ++i) put(p + "bad" + std::to_string(i) + ".json", checks[c].bad[i]);
    counts += "(" + std::to_string(checks[c].good.size()) + "," + std::to_string(checks[c].bad.size()) + "),";
  }
  const std::string script =
      "import json,sys\n"
      "try:\n"
      "    import jsonschema\n"
      "except ImportError:\n"
      "    sys.exit(77)\n"
      "d=sys.argv[1]\n"
      "def load(n): return json.load(open(d+'/'+n))\n"
      "ok=True\n"
      "for c,(ng,nb) in enumerate([" + counts + "]):\n"
      "    p='c%d_'%c\n"
      "    s=load(p+'schema.json')\n"
      "    jsonschema.Draft7Validator.check_schema(s)\n"
      "    v=jsonschema.Draft7Validator(s)\n"
      "    for i in range(ng):\n"
      "        errs=list(v.iter_errors(load(p+'good%d.json'%i)))\n"
      "        if errs: ok=False; print(p+'good%d rejected:'%i, [e.message for e in errs])\n"
      "    for i in range(nb):\n"
      "        if v.is_valid(load(p+'bad%d.json'%i)): ok=False; print(p+'bad%d accepted'%i)\n"
      "sys.exit(0 if ok else 1)\n";
  put("check.py", script);
  const int rc = std::system(("python3 " + (dir / "check.py").string() + " " + dir.string() + " 2>&1").c_str());
  fs::remove_all(dir);
  if (rc == -1 || !WIFEXITED(rc)) return SchemaVerdict::Unavailable;
  const int code = WEXITSTATUS(rc);
  if (code == 77 || code == 127) return SchemaVerdict::Unavailable;
  return code == 0 ? SchemaVerdict::Passed : SchemaVerdict::Failed;
}

// Runs the checks; skips the calling test when jsonschema is unavailable.
#define CONTRACT_EXPECT_SCHEMAS_ACCEPT(...)                                                      \
  do {                                                                                         \
    const auto verdict_ = contract_test::run_jsonschema(__VA_ARGS__);                          \
    if (verdict_ == contract_test::SchemaVerdict::Unavailable)                                 \
      GTEST_SKIP() << "python3 with the jsonschema package is not available";                  \
    EXPECT_EQ(verdict_, contract_test::SchemaVerdict::Passed);                                 \
  } while (0)

// The first eight bytes of Python hashlib's SHA-256 of `text`, read as a
// big-endian unsigned integer, in decimal; none when python3 cannot run.
inline std::optional<std::string> python_sha256_seed(const std::string& text) {
  if (std::system("python3 -c 'import hashlib' >/dev/null 2>&1") != 0) return std::nullopt;
  const std::string path = ::testing::TempDir() + "vorn_seed_text_" + std::to_string(::getpid()) + ".json";
  std::ofstream(path, std::ios::binary) << text;
  const std::string cmd =
      "python3 -c \"import hashlib,sys;print(int.from_bytes(hashlib.sha256(open(sys.argv[1],'rb').read()).digest()[:8],'big'))\" " +
      path;
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return std::nullopt;
  char buf[64] = {0};
  const bool got = std::fgets(buf, sizeof buf, p) != nullptr;
  ::pclose(p);
  std::remove(path.c_str());
  if (!got) return std::nullopt;
  std::string out(buf);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace contract_test
