// What the system can still give the program in memory.
//
// The machine may have gigabytes free while the program may take far less:
// its memory control group (a systemd scope, a container, a sandbox) or an
// ancestor of that group has a limit past which the kernel kills it, and its
// address-space or data limit makes allocations fail long before. Every
// memory ceiling of the program reads AvailableMemoryBytes where it decides,
// so that it knows all of them. Reading it costs a few small files of /proc
// and of the control-group file system.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zorp {

// The process's soft limits on its address space (RLIMIT_AS) and on its
// data (RLIMIT_DATA); none where unlimited.
struct TProcessMemoryLimits {
  std::optional<uint64_t> AddressSpace;
  std::optional<uint64_t> Data;
};
TProcessMemoryLimits ProcessMemoryLimits();

// Where the readers find the kernel's reports. Root is put before every path
// read ("/proc/meminfo", "/proc/self/cgroup", "/proc/self/mountinfo",
// "/proc/self/status" and the control-group mount points that mountinfo
// names), so that a test can build a whole fake tree in a folder; empty for
// the system itself. Limits are the process's own when not given.
struct TMemorySources {
  std::string Root;
  std::optional<TProcessMemoryLimits> Limits;
};

// A memory control group: of the v1 memory hierarchy or of the v2 unified
// one, and its folder (with the sources' root in front).
enum class MemoryGroupVersion { V1, V2 };
struct TMemoryGroup {
  MemoryGroupVersion Version;
  std::string Folder;
};
// The program's groups in each mounted hierarchy that can hold a memory
// controller (a hybrid machine has both): its own group first, then each
// ancestor up to the hierarchy's root as mounted. The v2 groups are listed
// whether or not their memory controller is enabled.
std::vector<TMemoryGroup> MemoryGroups(const TMemorySources& sources = {});

// While it lives, the process may map no more data (RLIMIT_DATA: private
// writable memory, which every allocation is) than it had mapped when it
// began plus room: an allocation past that fails, where it would otherwise
// take memory the machine or the memory group does not have, for which the
// kernel would kill the program. It goes around the decoding of a
// stranger's picture, whose decoders allocate what their input asks. A
// lower limit already set is kept; the limit found comes back at the end.
// The whole process is bound, so only code on the main thread that can
// take a failed allocation runs under it. Without effect under the address
// sanitizer, whose shadow and quarantine are data too.
class TDataLimit {
 public:
  explicit TDataLimit(uint64_t room);
  ~TDataLimit();
  TDataLimit(const TDataLimit&) = delete;
  TDataLimit& operator=(const TDataLimit&) = delete;
  // The limit set, in bytes; empty when none was set.
  std::optional<uint64_t> Limit() const { return FLimit; }

 private:
  std::optional<uint64_t> FLimit;
  uint64_t FSavedSoft = 0;
};

// The memory the program can still take, in bytes: the least of
//   - the machine's available memory (MemAvailable of /proc/meminfo);
//   - for the program's memory control group and each of its ancestors with
//     a limit, that limit less the group's usage (v2: the lower of
//     memory.max and memory.high less memory.current; v1:
//     memory.limit_in_bytes less memory.usage_in_bytes), where the group's
//     file cache (active and inactive, not shared memory) counts as free,
//     as the kernel reclaims it before it would kill anything;
//   - RLIMIT_AS less the address space already mapped (VmSize), and
//     RLIMIT_DATA less the data already mapped (VmData).
// A limit that is past what it limits leaves 0. Sources that cannot be read
// are left out; empty when none can be read.
std::optional<uint64_t> AvailableMemoryBytes(const TMemorySources& sources = {});

// The MemAvailable line of a kernel memory report (normally
// "/proc/meminfo"), in bytes. Empty when the report cannot be read or lacks
// the line.
std::optional<uint64_t> MemInfoAvailableBytes(const std::string& meminfoPath);

// A count that rises with every kill the kernel makes for lack of memory in
// the program's memory control group (which its child processes share) or
// its ancestors: the sum of their "oom_kill" counts (v2: memory.events, v1:
// memory.oom_control). Only its rise means something: the kernel counts a
// kill in the victim's group and, under v2, in every ancestor too. Empty
// when the program is in no memory control group whose count can be read.
std::optional<uint64_t> MemoryGroupOomKills(const TMemorySources& sources = {});

}  // namespace zorp
