#include "support/src/file_write.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/src/path.hpp"

namespace vorn_support::files {

namespace {

// `made` (when given) gets each folder created, outermost first.
Status<os::OsError> make_folder(const std::string& dir, std::vector<std::string>* made) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Err(os::OsError{ENOTDIR});
  }
  if (const auto parent = path::parent(dir); parent && !parent->empty() && *parent != dir) {
    auto up = make_folder(std::string(*parent), made);
    if (!up.ok()) return up;
  }
  if (::mkdir(dir.c_str(), 0777) == 0) {
    if (made) made->push_back(dir);
  } else if (errno != EEXIST) {
    return Err(os::OsError::last());
  }
  return {};
}

Status<os::OsError> make_parent_folders(std::string_view p, std::vector<std::string>* made) {
  // A NUL would end the name early for the system calls: another folder than the one named.
  if (p.find('\0') != std::string_view::npos) return Err(os::OsError{EINVAL});
  const auto parent = path::parent(p);
  return make_folder(parent ? std::string(*parent) : std::string("."), made);
}

}  // namespace

Status<os::OsError> create_parent_folders(std::string_view p) { return make_parent_folders(p, nullptr); }

FoldersMade::~FoldersMade() {
  // rmdir removes only an empty folder: one holding anything stays.
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) ::rmdir(it->c_str());
}

Status<os::OsError> FoldersMade::create_parent_folders(std::string_view p) { return make_parent_folders(p, &made_); }

Status<os::OsError> FoldersMade::prepare_target(std::string_view p) {
  if (auto made = create_parent_folders(p); !made.ok()) return made;
  struct stat st {};
  if (::stat(std::string(p).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Err(os::OsError{EISDIR});
  // The folder takes a file: one made under the name the output's own
  // temporary file would have, and removed at once. Permission bits alone
  // would not tell (they do not stop root, and a read-only mount or a
  // special file system refuses regardless of them).
  const std::string probe = temporary_beside(p);
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Err(os::OsError::last());
  ::close(fd);
  ::unlink(probe.c_str());
  return {};
}

std::string temporary_beside(std::string_view target) {
  static std::atomic<unsigned> counter{0};
  const auto name = path::file_name(target);
  std::string tmp = "." + std::string(name ? *name : std::string_view("output")) + ".part-" +
                    std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
  return path::with_file_name(target, tmp);
}

Status<os::OsError> rename_replacing(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) return Err(os::OsError::last());
  return {};
}

Status<os::OsError> write_file_replacing(const std::string& p, std::string_view bytes) {
  if (p.find('\0') != std::string::npos) return Err(os::OsError{EINVAL});
  const std::string tmp = temporary_beside(p);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Err(os::OsError::last());
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const os::OsError e = os::OsError::last();
      ::close(fd);
      ::unlink(tmp.c_str());
      return Err(e);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    const os::OsError e = os::OsError::last();
    ::unlink(tmp.c_str());
    return Err(e);
  }
  auto moved = rename_replacing(tmp, p);
  if (!moved.ok()) ::unlink(tmp.c_str());
  return moved;
}

}  // namespace vorn_support::files
