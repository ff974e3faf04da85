#pragma once
// Validates JSON documents against a schema with Python's jsonschema
// (Draft 7). Tests call it with documents that must pass and documents that
// must fail; it skips when python3 or jsonschema is missing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace agent_test {

inline bool have_jsonschema() {
  static const bool ok = std::system("python3 -c 'import jsonschema' >/dev/null 2>&1") == 0;
  return ok;
}

// Returns an empty string when every good document validates and every bad
// one is refused, else the checker's complaint.
inline std::string check_with_jsonschema(const std::string& schema, const std::vector<std::string>& good,
                                         const std::vector<std::string>& bad) {
  namespace fs = std::filesystem;
  static int serial = 0;
  fs::path dir = fs::temp_directory_path() /
                 ("vorn_pack_agent_schema_" + std::to_string(::getpid()) + "_" + std::to_string(serial++));
  fs::create_directories(dir);
  std::ofstream(dir / "schema.json") << schema;
  for (std::size_t i = 0; i < good.size(); ++i) std::ofstream(dir / ("good" + std::to_string(i) + ".json")) << good[i];
  for (std::size_t i = 0; i < bad.size(); ++i) std::ofstream(dir / ("bad" + std::to_string(i) + ".json")) << bad[i];
  std::ofstream(dir / "check.py")
      << "import json,sys,glob,os,jsonschema\n"
         "d=sys.argv[1]\n"
         "s=json.load(open(os.path.join(d,'schema.json')))\n"
         "jsonschema.Draft7Validator.check_schema(s)\n"
         "v=jsonschema.Draft7Validator(s)\n"
         "bad=[]\n"
         "for f in sorted(glob.glob(os.path.join(d,'good*.json'))):\n"
         "    e=[x.message for x in v.iter_errors(json.load(open(f)))]\n"
         "    if e: bad.append(os.path.basename(f)+': '+'; '.join(e))\n"
         "for f in sorted(glob.glob(os.path.join(d,'bad*.json'))):\n"
         "    if v.is_valid(json.load(open(f))): bad.append(os.path.basename(f)+' was accepted')\n"
         "open(os.path.join(d,'out.txt'),'w').write('\\n'.join(bad))\n";
  int rc = std::system(("python3 " + (dir / "check.py").string() + " " + dir.string() + " >/dev/null 2>&1").c_str());
  std::string out;
  if (rc != 0) {
    out = "python checker failed to run";
  } else {
    std::ifstream in(dir / "out.txt");
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  fs::remove_all(dir);
  return out;
}

// Python's own compact form of a JSON text (key order kept, no white space,
// UTF-8 kept); empty when the checker could not run.
inline std::string python_compact(const std::string& text) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("vorn_pack_agent_redump_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "in.json") << text;
  std::string cmd = "python3 -c \"import json,sys; d=json.load(open(sys.argv[1], encoding='utf-8')); "
                    "open(sys.argv[2],'w',encoding='utf-8').write(json.dumps(d, separators=(',',':'), ensure_ascii=False))\" " +
                    (dir / "in.json").string() + " " + (dir / "out.json").string() + " >/dev/null 2>&1";
  std::string out;
  if (std::system(cmd.c_str()) == 0) {
    std::ifstream in(dir / "out.json");
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  fs::remove_all(dir);
  return out;
}

}  // namespace agent_test
