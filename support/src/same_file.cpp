/*
 * Decides whether two paths name one file, and keeps the list of files a request reads. identify
 * builds a FileIdentity in three steps: a lexically folded absolute text, then the text with links
 * resolved as far as the path exists, then device and inode from stat when the file is there.
 * same_file compares device and inode when both sides have them, and the resolved texts otherwise.
 * ReadFiles::add identifies each path once when it is stored, so find has only the query path left
 * to identify.
 */
#include "support/src/same_file.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "support/src/text.hpp"

namespace vorn_support::same_file {

namespace fs = std::filesystem;

namespace {

// A NUL would end the name early for the system calls: such a path is only
// ever compared as text.
bool has_nul(std::string_view p) { return p.find('\0') != std::string_view::npos; }

// The path is made absolute against the working folder, then folded. A path holding a NUL, or one
// that fs::absolute fails on, is folded as given instead, so "a/./b/../c" becomes "<working
// folder>/a/c" in the usual case.
fs::path absolute_lexical(std::string_view p) {
  std::error_code ec;
  const fs::path given{std::string(p)};
  const fs::path absolute = has_nul(p) ? given : fs::absolute(given, ec);
  return (ec ? given : absolute).lexically_normal();
}

}  // namespace

std::string lexical_key(std::string_view p) { return absolute_lexical(p).generic_string(); }

FileIdentity identify(std::string_view p) {
  FileIdentity id;
  const fs::path lexical = absolute_lexical(p);
  if (has_nul(p)) {
    id.resolved = lexical.generic_string();
    return id;
  }
  // The given text, not its lexical fold: "link/.." is the link target's
  // parent. Links are resolved along the part of the path that exists.
  std::error_code ec;
  // weakly_canonical follows links through the leading part that exists and appends the rest
  // lexically. If either call fails, the lexical form is used.
  fs::path resolved = fs::weakly_canonical(fs::absolute(fs::path(std::string(p)), ec), ec);
  if (ec) resolved = lexical;
  // Both branches produce generic (forward-slash) strings, so resolved texts from either branch
  // compare as equal text.
  id.resolved = resolved.lexically_normal().generic_string();
  struct stat st {};
  // stat follows symbolic links, so a link and its target share device and inode. A file that is
  // not there leaves device_inode empty.
  if (::stat(std::string(p).c_str(), &st) == 0)
    id.device_inode = std::pair<std::uint64_t, std::uint64_t>(static_cast<std::uint64_t>(st.st_dev),
                                                              static_cast<std::uint64_t>(st.st_ino));
  return id;
}

bool same_file(const FileIdentity& a, const FileIdentity& b) {
  // "hard.pdb" and "in/a.pdb" differ in text but share an inode, so they match. When either file
  // is missing, the texts decide, as with "in/new.pdb" and "in/./new.pdb".
  if (a.device_inode && b.device_inode) return *a.device_inode == *b.device_inode;
  return a.resolved == b.resolved;
}

bool same_file(std::string_view a, std::string_view b) { return same_file(identify(a), identify(b)); }

void ReadFiles::add(std::string what, std::string p) {
  // Blankness is judged by Unicode trim, so "  " is never listed.
  if (trim(p).empty()) return;
  FileIdentity id = identify(p);
  entries_.push_back(Entry{std::move(what), std::move(p), std::move(id)});
}

const ReadFiles::Entry* ReadFiles::find(std::string_view p) const {
  // Returning early here skips the identify call, and its stat, when there is nothing to compare
  // against.
  if (trim(p).empty() || entries_.empty()) return nullptr;
  const FileIdentity id = identify(p);
  // Entries are scanned in the order they were added, so the earliest matching entry wins.
  for (const Entry& e : entries_)
    if (same_file(id, e.identity)) return &e;
  return nullptr;
}

std::string read_input_text(const ReadFiles::Entry& input) {
  return "the file '" + input.path + "' that this request reads as " + input.what;
}

std::string overwrites_input_message(std::string_view output_field, std::string_view output_path,
                                     const ReadFiles::Entry& input) {
  return std::string(output_field) + " '" + std::string(output_path) + "' is " + read_input_text(input) +
         "; choose another path";
}

}  // namespace vorn_support::same_file
