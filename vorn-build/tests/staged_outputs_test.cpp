#include "vorn-build/src/contract/staged_outputs.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include <unistd.h>

namespace fs = std::filesystem;
using vorn_build::contract::StagedOutputs;

namespace {

fs::path fresh(const std::string& name) {
  const fs::path dir = fs::path(testing::TempDir()) / (name + "_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

std::string read(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

// A run that ends before its commit leaves nothing: neither the staged files
// nor the scratch files; only what `keep` promotes, and `keep` answers false
// for a file that was never written.
TEST(StagedOutputs, NothingOutlivesAnUncommittedRun) {
  const fs::path dir = fresh("staged_failed");
  write((dir / "old.pdb").string(), "earlier run\n");
  {
    StagedOutputs outputs;
    write(*outputs.stage((dir / "old.pdb").string()), "new\n");
    write(*outputs.stage((dir / "p.json").string()), "{}\n");
    write((dir / "p_built_solute.pdb").string(), "scratch\n");
    outputs.scratch((dir / "p_built_solute.pdb").string());
    write(*outputs.stage((dir / "p.raw.pdb").string()), "raw\n");
    (void)outputs.stage((dir / "never.raw.pdb").string());  // staged, never written

    EXPECT_TRUE(outputs.keep((dir / "p_built_solute.pdb").string()));
    EXPECT_TRUE(outputs.keep((dir / "p.raw.pdb").string()));
    EXPECT_FALSE(outputs.keep((dir / "never.raw.pdb").string()));
    EXPECT_FALSE(outputs.keep((dir / "old.pdb.unknown").string()));
  }
  EXPECT_EQ(names_in(dir), (std::set<std::string>{"old.pdb", "p_built_solute.pdb", "p.raw.pdb"}));
  EXPECT_EQ(read(dir / "old.pdb"), "earlier run\n");  // untouched by the failed run
  EXPECT_EQ(read(dir / "p.raw.pdb"), "raw\n");
}

// A committed run names every staged file and still removes its scratch.
TEST(StagedOutputs, CommitNamesEveryFileAndDropsTheScratch) {
  const fs::path dir = fresh("staged_committed");
  fs::create_directories(dir / "a_folder");
  {
    StagedOutputs outputs;
    write(*outputs.stage((dir / "p.pdb").string()), "coordinates\n");
    EXPECT_EQ(outputs.current((dir / "p.pdb").string()), *outputs.stage((dir / "p.pdb").string()));
    EXPECT_EQ(outputs.current((dir / "other").string()), (dir / "other").string());
    EXPECT_FALSE(outputs.stage((dir / "a_folder").string()).ok());  // no file can replace a folder
    write((dir / "p_built_solute.pdb").string(), "scratch\n");
    outputs.scratch((dir / "p_built_solute.pdb").string());
    ASSERT_TRUE(outputs.commit().ok());
  }
  EXPECT_EQ(names_in(dir), (std::set<std::string>{"a_folder", "p.pdb"}));
  EXPECT_EQ(read(dir / "p.pdb"), "coordinates\n");
}
