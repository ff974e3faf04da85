#include "support/src/document_path.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "support/src/file_write.hpp"
#include "support/src/same_file.hpp"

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

// A folder no file can be created in is refused before anything is written,
// whatever its permission bits say to root; a folder that takes a file keeps
// nothing of the try.
TEST(FoldersMade, TargetsAreTriedWithAFileThatIsRemovedAgain) {
  const InScratch here("folders_tried");
  vorn_support::files::FoldersMade folders;
  ASSERT_TRUE(folders.prepare_target("out/x.pdb").ok());
  EXPECT_TRUE(fs::is_empty("out"));
  fs::create_directories("locked");
  fs::permissions("locked", fs::perms::owner_read | fs::perms::owner_exec);
  // Root writes through permission bits; sysfs refuses root a new file.
  const char* unwritable = ::geteuid() != 0 ? "locked/x.pdb" : fs::is_directory("/sys/kernel") ? "/sys/kernel/x.pdb" : nullptr;
  if (unwritable) {
    const auto refused = folders.prepare_target(unwritable);
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().code == EACCES || refused.error().code == EROFS) << refused.error().code;
  }
  fs::permissions("locked", fs::perms::owner_all);
  EXPECT_TRUE(fs::is_empty("locked"));
}

// Two paths name one file by any spelling: "." and "..", the working folder
// made explicit, a link to the file or to a folder on the way (its ".." is
// the link target's parent), a hard link; a file not there yet is compared by
// where it would be.
TEST(SameFile, PathsAreComparedAsFiles) {
  namespace same = vorn_support::same_file;
  const InScratch here("same_file");
  fs::create_directories("in/deeper");
  std::ofstream("in/a.pdb") << "a";
  std::ofstream("in/b.pdb") << "b";
  fs::create_symlink("in", "link_dir");
  fs::create_symlink("in/deeper", "deep_link");
  fs::create_symlink("in/a.pdb", "a_link.pdb");
  fs::create_hard_link("in/a.pdb", "hard.pdb");
  const std::string absolute = (fs::current_path() / "in/a.pdb").string();
  const struct {
    const char* a;
    std::string b;
    bool same;
  } cases[] = {
      {"in/a.pdb", "./in/../in//a.pdb", true},
      {"in/a.pdb", absolute, true},
      {"a_link.pdb", "in/a.pdb", true},
      {"link_dir/a.pdb", "in/a.pdb", true},
      {"hard.pdb", "in/a.pdb", true},
      {"in/b.pdb", "in/a.pdb", false},
      {"in/new.pdb", "in/./new.pdb", true},
      {"link_dir/new.pdb", "in/new.pdb", true},
      {"deep_link/../x.pdb", "in/x.pdb", true},
      {"deep_link/../x.pdb", "x.pdb", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " " + c.b);
    EXPECT_EQ(same::same_file(c.a, c.b), c.same);
    EXPECT_EQ(same::same_file(c.b, c.a), c.same);
  }
  // Derived names are compared as texts: made absolute, links not followed.
  EXPECT_EQ(same::lexical_key("in/./x/../a.pdb"), absolute);
  EXPECT_NE(same::lexical_key("link_dir/a.pdb"), absolute);

  same::ReadFiles inputs;
  inputs.add("solute.path", "link_dir/a.pdb");
  inputs.add("solute.topology", "  ");  // blank: not a file
  ASSERT_EQ(inputs.entries().size(), 1u);
  EXPECT_EQ(inputs.find("in/b.pdb"), nullptr);
  EXPECT_EQ(inputs.find(""), nullptr);
  const auto* hit = inputs.find("./hard.pdb");
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ(same::overwrites_input_message("outputs.coordinates", "./hard.pdb", *hit),
            "outputs.coordinates './hard.pdb' is the file 'link_dir/a.pdb' that this request reads as solute.path; "
            "choose another path");
}
