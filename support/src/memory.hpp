#pragma once
// The machine's memory, for refusing up front a request that could only end
// in exhausted memory.
#include <cstdint>

namespace vorn_support::memory {

// Bytes of physical memory, or 0 when the system does not tell.
uint64_t physical_bytes();

// Bytes the system can hand out now without swapping (Linux: MemAvailable
// of /proc/meminfo, read at each call), or 0 when it does not tell.
uint64_t available_bytes();

}  // namespace vorn_support::memory
