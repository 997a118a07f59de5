#include "support/memory_group.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

namespace zorp::test {

namespace {

// Writes a control file; the kernel answers an invalid write with an error
// at the write or at the close.
bool Write(const std::string& path, const std::string& value) {
  std::ofstream out(path);
  if (!out) return false;
  out << value;
  out.close();
  return !out.fail();
}

bool HasWord(const std::string& text, const std::string& word) {
  std::istringstream words(text);
  std::string w;
  while (words >> w)
    if (w == word) return true;
  return false;
}

std::optional<uint64_t> KeyedNumber(const std::string& report, const std::string& key) {
  std::istringstream lines(report);
  std::string name;
  uint64_t value = 0;
  while (lines >> name >> value)
    if (name == key) return value;
  return std::nullopt;
}

std::optional<uint64_t> Number(const std::string& text) {
  try {
    return std::stoull(text);
  } catch (...) {
    return std::nullopt;
  }
}

std::string UniqueName() {
  static std::atomic<int> counter{0};
  return "zorp-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

}  // namespace

MemoryGroup::MemoryGroup(uint64_t limitBytes) {
  if (::geteuid() != 0) {
    FWhy = "only root can make a memory control group";
    return;
  }
  const std::string name = UniqueName();
  if (MakeV2(limitBytes, name) || MakeV1(limitBytes, name)) return;
  if (FWhy.empty()) FWhy = "this machine has no memory control group that a test can make";
}

// The unified hierarchy: the group goes beside the test's own, since a group
// with processes in it cannot hand its controllers down (only the root can);
// under the root when the test runs there.
bool MemoryGroup::MakeV2(uint64_t limitBytes, const std::string& name) {
  for (const TMemoryGroup& own : MemoryGroups()) {
    if (own.Version != MemoryGroupVersion::V2) continue;
    const bool atRoot = !FileExists(own.Folder + "/cgroup.type") && !FileExists(own.Folder + "/memory.max");
    const std::string parent = atRoot ? own.Folder : own.Folder.substr(0, own.Folder.rfind('/'));
    if (!HasWord(ReadFile(parent + "/cgroup.controllers"), "memory")) {
      FWhy = "the unified hierarchy has no memory controller here";
      return false;
    }
    if (!HasWord(ReadFile(parent + "/cgroup.subtree_control"), "memory") &&
        !Write(parent + "/cgroup.subtree_control", "+memory")) {
      FWhy = "the memory controller cannot be given to a new group under " + parent;
      return false;
    }
    const std::string folder = parent + "/" + name;
    if (::mkdir(folder.c_str(), 0755) != 0) return false;
    if (!Write(folder + "/memory.max", std::to_string(limitBytes))) {
      ::rmdir(folder.c_str());
      return false;
    }
    Write(folder + "/memory.swap.max", "0");
    FFolder = folder;
    FVersion = MemoryGroupVersion::V2;
    return true;
  }
  return false;
}

bool MemoryGroup::MakeV1(uint64_t limitBytes, const std::string& name) {
  for (const TMemoryGroup& own : MemoryGroups()) {
    if (own.Version != MemoryGroupVersion::V1) continue;
    const std::string folder = own.Folder + "/" + name;
    if (::mkdir(folder.c_str(), 0755) != 0) {
      FWhy = "no group can be made under " + own.Folder;
      return false;
    }
    if (!Write(folder + "/memory.limit_in_bytes", std::to_string(limitBytes))) {
      ::rmdir(folder.c_str());
      FWhy = "the limit cannot be set in " + folder;
      return false;
    }
    // Memory and swap together, no more than memory alone (only where the
    // kernel accounts swap).
    Write(folder + "/memory.memsw.limit_in_bytes", std::to_string(limitBytes));
    FFolder = folder;
    FVersion = MemoryGroupVersion::V1;
    return true;
  }
  return false;
}

MemoryGroup::~MemoryGroup() {
  if (FFolder.empty()) return;
  // The kernel removes a group only once no process is left in it; a
  // process just killed may take a moment to leave.
  WaitFor([&] { return ::rmdir(FFolder.c_str()) == 0; }, std::chrono::seconds(10));
}

RunResult MemoryGroup::Run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                           std::chrono::milliseconds limit) const {
  std::vector<std::string> command = {"/bin/sh", "-c", "echo $$ > \"$0\" && exec \"$@\"", FFolder + "/cgroup.procs"};
  command.insert(command.end(), argv.begin(), argv.end());
  return RunWithTimeout(command, env, limit);
}

std::optional<uint64_t> MemoryGroup::PeakBytes() const {
  return Number(
      ReadFile(FFolder + (FVersion == MemoryGroupVersion::V2 ? "/memory.peak" : "/memory.max_usage_in_bytes")));
}

std::optional<uint64_t> MemoryGroup::OomKills() const {
  return KeyedNumber(
      ReadFile(FFolder + (FVersion == MemoryGroupVersion::V2 ? "/memory.events" : "/memory.oom_control")), "oom_kill");
}

}  // namespace zorp::test
