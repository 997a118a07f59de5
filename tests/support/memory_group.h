// A memory control group of a test's own, for running a program under a
// real memory limit: made beside or under the test's own group, limited, and
// removed again with the object. v2 where the machine's unified hierarchy
// has a memory controller that can be given to a new group, else v1; where
// neither can be made (no root, no controller), Made() is false and Why()
// says why, for the test to skip.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/memory.h"
#include "support/test_support.h"

namespace zorp::test {

class MemoryGroup {
 public:
  // Swap is limited too where the group can (so the limit is one of memory,
  // not of memory and swap).
  explicit MemoryGroup(uint64_t limitBytes);
  ~MemoryGroup();  // removes the group once the processes run in it ended
  MemoryGroup(const MemoryGroup&) = delete;
  MemoryGroup& operator=(const MemoryGroup&) = delete;

  bool Made() const { return !FFolder.empty(); }
  const std::string& Why() const { return FWhy; }
  MemoryGroupVersion Version() const { return FVersion; }
  const std::string& Folder() const { return FFolder; }

  // Runs the program in the group (as RunWithTimeout): a shell joins the
  // group and then becomes the program, so that it and its children are in
  // it from their first allocation.
  RunResult Run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                std::chrono::milliseconds limit) const;

  // The group's peak usage in bytes (v1 memory.max_usage_in_bytes, v2
  // memory.peak where the kernel has it) and its count of kills for memory.
  std::optional<uint64_t> PeakBytes() const;
  std::optional<uint64_t> OomKills() const;

 private:
  bool MakeV2(uint64_t limitBytes, const std::string& name);
  bool MakeV1(uint64_t limitBytes, const std::string& name);
  std::string FFolder;
  std::string FWhy;
  MemoryGroupVersion FVersion = MemoryGroupVersion::V1;
};

}  // namespace zorp::test
