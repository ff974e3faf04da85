#include "support/src/document_path.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "support/src/file_write.hpp"

namespace fs = std::filesystem;
namespace doc = vorn_support::document_path;

namespace {

// A scratch folder made the working folder for the test's lifetime.
struct InScratch {
  fs::path dir, before = fs::current_path();
  explicit InScratch(const std::string& name)
      : dir(fs::path(testing::TempDir()) / (name + "_" + std::to_string(::getpid()))) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::current_path(dir);
  }
  ~InScratch() {
    fs::current_path(before);
    fs::remove_all(dir);
  }
};

}  // namespace

// A path the process uses (relative to the working folder) as a document names
// it, and back: the round trip reaches the same file from any document folder.
TEST(DocumentPath, NamedFromTheDocumentsFolderAndResolvedBack) {
  const InScratch here("document_path");
  fs::create_directories("bundle");
  fs::create_directories("out/deep");
  std::ofstream("bundle/b.json") << "{}";
  const struct {
    const char* document;
    const char* file;
    const char* named;
  } cases[] = {
      {"out/deep/m.json", "bundle/b.json", "../../bundle/b.json"},
      {"out/deep/m.json", "out/deep/x.pdb", "x.pdb"},  // not there yet: named all the same
      {"m.json", "out/./deep/../deep/x.pdb", "out/deep/x.pdb"},
      {"bundle/../out/m.json", "bundle/b.json", "../bundle/b.json"},
      {"out/m.json", "/abs/x.pdb", "/abs/x.pdb"},  // absolute stays absolute
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.document) + " " + c.file);
    const std::string named = doc::relative_to(c.document, std::string(c.file));
    EXPECT_EQ(named, c.named);
    EXPECT_EQ(fs::weakly_canonical(doc::resolve(c.document, named)), fs::weakly_canonical(c.file));
  }
  EXPECT_EQ(doc::relative_to("out/m.json", std::optional<std::string>()), std::nullopt);
}

// Folders made for a run's outputs: those still empty afterwards are removed,
// deepest first, unless kept; a folder that was there, or that holds a file,
// stays.
TEST(FoldersMade, EmptyFoldersARunMadeAreRemoved) {
  const InScratch here("folders_made");
  fs::create_directories("was/there");
  {
    vorn_support::files::FoldersMade folders;
    ASSERT_TRUE(folders.create_parent_folders("was/there/new/deeper/x.pdb").ok());
    ASSERT_TRUE(folders.create_parent_folders("other/y.json").ok());
    ASSERT_TRUE(folders.create_parent_folders("filled/z.json").ok());
    std::ofstream("filled/z.json") << "{}";
    std::ofstream("blocker") << "a file";
    const auto refused = folders.create_parent_folders("blocker/w.json");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code, ENOTDIR);
    // A target is ready when its folder is there and no folder stands in its place.
    EXPECT_TRUE(folders.prepare_target("filled/z.json").ok());
    const auto taken = folders.prepare_target("was/there");
    ASSERT_FALSE(taken.ok());
    EXPECT_EQ(taken.error().code, EISDIR);
    EXPECT_TRUE(fs::is_directory("was/there/new/deeper") && fs::is_directory("other"));
  }
  EXPECT_TRUE(fs::is_directory("was/there"));
  EXPECT_FALSE(fs::exists("was/there/new"));
  EXPECT_FALSE(fs::exists("other"));
  EXPECT_TRUE(fs::exists("filled/z.json"));
  {
    vorn_support::files::FoldersMade folders;
    ASSERT_TRUE(folders.create_parent_folders("kept/a.pdb").ok());
    folders.keep();
  }
  EXPECT_TRUE(fs::is_directory("kept"));
}
