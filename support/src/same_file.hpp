#pragma once
// Whether two paths name one file, and the files a request reads, so that no
// output of a run is written over one of its own inputs. Paths are taken as
// this process uses them (absolute, or relative to the working folder); a
// path a document names relative to its own folder is resolved first
// (document_path::resolve).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn_support::same_file {

// How a path names a file: its absolute form with "." and ".." folded and
// every symbolic link resolved as far as the path exists, and, for a file
// that exists, its device and inode (which a hard link shares).
struct FileIdentity {
  std::string resolved;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> device_inode;
};

FileIdentity identify(std::string_view path);
bool same_file(const FileIdentity& a, const FileIdentity& b);
bool same_file(std::string_view a, std::string_view b);

// The absolute form of `path` with "." and ".." folded, symbolic links not
// followed: the key of names the run derives from one another.
std::string lexical_key(std::string_view path);

// The files a request reads, each with the request field (or the document
// entry) that names it.
class ReadFiles {
 public:
  struct Entry {
    std::string what;  // "solute.topology", "artifacts.topology of polymer_build.build_manifest 'b.json'"
    std::string path;  // as the process opens it
    FileIdentity identity;
  };

  // A blank path is not listed.
  void add(std::string what, std::string path);
  // The first file listed that `path` is, when it is one of them.
  const Entry* find(std::string_view path) const;
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

// "the file '{input.path}' that this request reads as {input.what}"
std::string read_input_text(const ReadFiles::Entry& input);

// "{output_field} '{output_path}' is the file '{input.path}' that this
// request reads as {input.what}; choose another path"
std::string overwrites_input_message(std::string_view output_field, std::string_view output_path,
                                     const ReadFiles::Entry& input);

}  // namespace vorn_support::same_file
