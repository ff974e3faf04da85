/*
 * Writes and reads restart files that hold, per molecule, a centre and three Euler angles as six
 * right-aligned columns. write_restart formats each entry with append_restart_line and writes it
 * to a raw POSIX descriptor, retrying short and interrupted writes. read_restart loads the whole
 * file through file_text and hands the text to parse_restart. parse_restart checks UTF-8 line by
 * line, skips blank and comment lines, and requires at least six numbers per line. Every failure
 * comes back as an invalid-configuration error that names the path.
 */
#include "vorn-pack/src/restart.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "support/src/number_text.hpp"
#include "vorn-pack/src/file_text.hpp"
#include "support/src/text.hpp"
#include "support/src/unicode.hpp"

namespace vorn_pack::restart {

namespace {

// Shorter values are left-padded with spaces up to this width; longer ones are written as they
// are, which shifts the later columns.
constexpr std::size_t kFieldWidth = 23;

PackError invalid(std::string msg) { return PackError::InvalidConfig(std::move(msg)); }

std::string os_text(int code) { return zodi_core::IoError::from_errno(code).to_string(); }

// Closes a descriptor on every path out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

void append_restart_line(std::string& out, const RestartEntry& e) {
  const float v[6] = {e.center[0], e.center[1], e.center[2], e.euler[0], e.euler[1], e.euler[2]};
  for (int i = 0; i < 6; ++i) {
    if (i > 0) out.push_back(' ');
    const std::string s = vorn_support::num::exp_fixed(v[i], 16);
    if (s.size() < kFieldWidth) out.append(kFieldWidth - s.size(), ' ');
    out += s;
  }
  out.push_back('\n');
}

PStatus write_restart(const std::string& path, const std::vector<RestartEntry>& entries) {
  // c_str would cut the path at an embedded NUL and open a different file, so such a path is
  // refused with the EINVAL text.
  if (path.find('\0') != std::string::npos)
    return Err(invalid("failed to write restart file " + path + ": " + os_text(EINVAL)));
  Fd f;
  // O_TRUNC drops any old content, and the 0666 mode is still reduced by the process umask.
  f.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (f.fd < 0) return Err(invalid("failed to write restart file " + path + ": " + os_text(errno)));
  std::string line;
  for (const RestartEntry& e : entries) {
    line.clear();
    append_restart_line(line, e);
    std::size_t done = 0;
    // write may store fewer bytes than asked, so the loop resumes at done; EINTR retries without
    // any progress.
    while (done < line.size()) {
      const ssize_t n = ::write(f.fd, line.data() + done, line.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Err(invalid("failed to write restart file " + path + ": " + os_text(errno)));
      }
      done += static_cast<std::size_t>(n);
    }
  }
  return {};
}

PResult<std::vector<RestartEntry>> parse_restart(std::string_view text, const std::string& path) {
  std::vector<RestartEntry> out;
  std::size_t pos = 0;
  std::uint64_t line_no = 0;
  while (pos < text.size()) {
    // A last line without a line feed runs to the end of the text; a final line feed adds no empty
    // line, because pos then passes the end.
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    ++line_no;
    // The check runs on the raw line, before the CR is stripped and the line is trimmed.
    if (!vorn_support::unicode::is_valid_utf8(line))
      return Err(invalid("failed to read restart file " + path + ": stream did not contain valid UTF-8"));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = vorn_support::trim(line);
    // line_no still counts skipped lines, so error messages give the line number in the file.
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    float v[6] = {};
    std::size_t n = 0;
    // Every token has to parse, even those after the sixth, which are counted but dropped.
    for (std::string_view tok : vorn_support::unicode::split_whitespace(line)) {
      auto r = vorn_support::num::parse_f32(tok);
      if (!r.ok())
        return Err(invalid("invalid number in restart file " + path + " on line " + vorn_support::num::integer(line_no)));
      if (n < 6) v[n] = r.value();
      ++n;
    }
    if (n < 6)
      return Err(invalid("restart file " + path + " line " + vorn_support::num::integer(line_no) + " must have 6 values"));
    out.push_back(RestartEntry{{v[0], v[1], v[2]}, {v[3], v[4], v[5]}});
  }
  return out;
}

PResult<std::vector<RestartEntry>> read_restart(const std::string& path) {
  auto text = file_text::read_all(path);
  if (!text.ok()) {
    // The opened flag tells a failure after opening apart from a failure to open at all.
    const char* what = text.error().opened ? "failed to read restart file " : "failed to open restart file ";
    return Err(invalid(what + path + ": " + text.error().text()));
  }
  return parse_restart(text.value(), path);
}

}  // namespace vorn_pack::restart
