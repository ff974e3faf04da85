#pragma once
// Writing output files so that a reader never sees half of one: the bytes go
// to a temporary file beside the target, which is then renamed over it. And
// the folders of a file about to be written, created with every missing
// ancestor.
#include <string>
#include <string_view>
#include <vector>

#include "support/src/os_error.hpp"
#include "support/src/result.hpp"

namespace vorn_support::files {

// The parent folder of `path` ("" for a bare file name needs nothing; "."
// when the path has no parent) created with its missing ancestors, mode 0777
// before the umask. An existing folder is no error.
Status<os::OsError> create_parent_folders(std::string_view path);

// The folders one run made for its outputs. Those still empty when this goes
// out of scope are removed, deepest first, unless the run kept them: a failed
// run leaves no empty folder behind that it made, and touches none it did not.
class FoldersMade {
 public:
  FoldersMade() = default;
  FoldersMade(const FoldersMade&) = delete;
  FoldersMade& operator=(const FoldersMade&) = delete;
  ~FoldersMade();

  // As the free function, remembering each folder it created.
  Status<os::OsError> create_parent_folders(std::string_view path);
  // The folder of an output made, `path` free to take a file (EISDIR when a
  // folder stands there: it would refuse the rename of the finished file),
  // and a file can be created beside it (tried, and removed again).
  Status<os::OsError> prepare_target(std::string_view path);
  // The run succeeded: every folder stays.
  void keep() { made_.clear(); }

 private:
  std::vector<std::string> made_;
};

// A file path beside `target` that no other writer uses (same folder, so a
// rename onto the target is atomic).
std::string temporary_beside(std::string_view target);

// Writes the bytes to a temporary file beside `path` and renames it over
// `path`; on failure the temporary file is removed and `path` is untouched.
Status<os::OsError> write_file_replacing(const std::string& path, std::string_view bytes);

// Renames `from` onto `to` (same file system), replacing it.
Status<os::OsError> rename_replacing(const std::string& from, const std::string& to);

}  // namespace vorn_support::files
