/*
 * Reports physical memory from sysconf and currently available memory from /proc/meminfo, with 0
 * meaning the system gave no answer.
 */
#include "support/src/memory.hpp"

#include <cstdio>
#include <cstring>

#include <unistd.h>

namespace vorn_support::memory {

uint64_t physical_bytes() {
  // Computed once on first call and cached for the life of the process.
  static const uint64_t bytes = [] {
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGE_SIZE);
    return pages > 0 && page > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(page) : uint64_t{0};
  }();
  return bytes;
}

uint64_t available_bytes() {
  std::FILE* f = std::fopen("/proc/meminfo", "r");
  if (f == nullptr) return 0;
  char line[256];
  unsigned long long kib = 0;
  bool found = false;
  while (!found && std::fgets(line, sizeof line, f) != nullptr)
    found = std::strncmp(line, "MemAvailable:", 13) == 0 && std::sscanf(line + 13, "%llu", &kib) == 1;
  std::fclose(f);
  // The value is in KiB: "MemAvailable: 2048 kB" gives 2097152 bytes.
  return found ? static_cast<uint64_t>(kib) * 1024 : 0;
}

}  // namespace vorn_support::memory
