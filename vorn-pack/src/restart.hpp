#pragma once
// Restart files: one line per molecule with its centre (x, y, z) and its
// three Euler angles in radians (Packmol convention), each value in exponent
// form with 16 digits after the point, right-aligned in 23 characters.
// Reading also accepts blank lines, "#"/";" comment lines, any whitespace and
// any float syntax, and ignores values after the sixth.
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-pack/src/error.hpp"

namespace vorn_pack::restart {

struct RestartEntry {
  std::array<float, 3> center{};
  std::array<float, 3> euler{};
  bool operator==(const RestartEntry&) const = default;
};

// The line of one entry, line feed included.
void append_restart_line(std::string& out, const RestartEntry& e);

// Creates or truncates the file and writes one line per entry. Errors are of
// the invalid-configuration kind.
PStatus write_restart(const std::string& path, const std::vector<RestartEntry>& entries);
// The entries in file order. Errors are of the invalid-configuration kind.
PResult<std::vector<RestartEntry>> read_restart(const std::string& path);
// The same rules over a text already in memory (`path` names it in messages).
PResult<std::vector<RestartEntry>> parse_restart(std::string_view text, const std::string& path);

}  // namespace vorn_pack::restart
