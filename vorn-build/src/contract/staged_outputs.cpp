/*
 * Keeps a build run's outputs behind temporary siblings and tracks its scratch files. stage hands
 * out one temporary path per target, and current and staged let writers and readers find where a
 * target's bytes live. keep promotes one file early, and commit renames the remaining temporaries
 * in staging order. The destructor unlinks everything still listed in either vector, so a file
 * survives only by leaving staged_ through keep or commit, or by leaving scratch_ through keep.
 * Lookups are linear scans over the vectors.
 */
#include "vorn-build/src/contract/staged_outputs.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

#include "support/src/file_write.hpp"
#include "support/src/os_error.hpp"

namespace vorn_build::contract {

namespace {

// stat follows symbolic links, so a link to a regular file counts as a file; a missing path, a
// directory or any other kind gives false.
bool is_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// Files only: a folder someone keeps under one of these names stays.
StagedOutputs::~StagedOutputs() {
  // After a full commit staged_ is empty, so this removes only the temporaries of an unfinished or
  // failed run; unlink errors are ignored.
  for (const auto& [target, temporary] : staged_) ::unlink(temporary.c_str());
  for (const auto& path : scratch_) ::unlink(path.c_str());
}

vorn_support::Result<std::string, std::string> StagedOutputs::stage(const std::string& target) {
  // A repeated stage of the same target returns the first temporary, so every writer of that
  // target shares one file.
  for (const auto& entry : staged_)
    if (entry.first == target) return entry.second;
  struct stat st {};
  // Only an existing directory is refused (EISDIR text); a missing target or an existing regular
  // file is accepted and will be replaced at commit.
  if (::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return vorn_support::Err(vorn_support::os::error_text(EISDIR));
  staged_.emplace_back(target, vorn_support::files::temporary_beside(target));
  return staged_.back().second;
}

const std::string& StagedOutputs::current(const std::string& target) const {
  for (const auto& entry : staged_)
    if (entry.first == target) return entry.second;
  return target;
}

bool StagedOutputs::staged(const std::string& target) const {
  return std::any_of(staged_.begin(), staged_.end(), [&](const auto& e) { return e.first == target; });
}

// Duplicates are dropped so each scratch path is listed, and unlinked, once.
void StagedOutputs::scratch(const std::string& path) {
  if (std::find(scratch_.begin(), scratch_.end(), path) == scratch_.end()) scratch_.push_back(path);
}

bool StagedOutputs::keep(const std::string& path) {
  // A scratch entry is only forgotten, so the destructor leaves the file alone; the result just
  // reports whether a regular file is there.
  if (const auto it = std::find(scratch_.begin(), scratch_.end(), path); it != scratch_.end()) {
    scratch_.erase(it);
    return is_file(path);
  }
  for (auto it = staged_.begin(); it != staged_.end(); ++it) {
    if (it->first != path) continue;
    // The rename happens only when the temporary exists as a regular file. If it is missing or the
    // rename fails, the temporary is deleted at once, and the entry is dropped in every case, so
    // commit never sees it again.
    const bool moved = is_file(it->second) && vorn_support::files::rename_replacing(it->second, it->first).ok();
    if (!moved) ::unlink(it->second.c_str());
    staged_.erase(it);
    return moved;
  }
  return false;
}

vorn_support::Status<std::pair<std::string, std::string>> StagedOutputs::commit() {
  while (!staged_.empty()) {
    // The entry is erased only after its rename succeeds. On failure, that entry and all later
    // ones stay staged, so the destructor deletes their temporaries, while targets renamed earlier
    // keep their new content.
    const auto& [target, temporary] = staged_.front();
    if (auto st = vorn_support::files::rename_replacing(temporary, target); !st.ok())
      return vorn_support::Err(std::pair(target, st.error().text()));
    staged_.erase(staged_.begin());
  }
  return {};
}

}  // namespace vorn_build::contract
