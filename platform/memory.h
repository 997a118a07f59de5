// What the system can still give the program in memory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zorp {

// The memory available for new allocations without swapping, in bytes: the
// MemAvailable line of the kernel's memory report (meminfoPath, normally
// "/proc/meminfo"). Empty when the report cannot be read or lacks the line.
std::optional<uint64_t> AvailableMemoryBytes(const std::string& meminfoPath = "/proc/meminfo");

}  // namespace zorp
