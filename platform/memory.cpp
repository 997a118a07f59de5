#include "platform/memory.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <string_view>
#include <vector>

#include "platform/text.h"

namespace zorp {

namespace {

// A v1 group without a limit reports the largest page count the kernel keeps
// in bytes (9223372036854771712 with 4 KiB pages); anything this far up is
// no limit.
constexpr uint64_t NoLimitFrom = uint64_t{1} << 62;

// The whole of a small kernel file; empty when it cannot be read.
std::optional<std::string> ReadSmallFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char block[4096];
  for (;;) {
    const ssize_t n = ::read(fd, block, sizeof block);
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(block, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// A whole decimal number, blanks around it allowed.
std::optional<uint64_t> Number(std::string_view blanked) {
  const std::string text = Trim(blanked);
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The number after "<key>" at the start of a line of a "key value" report
// (the key includes its separator, "MemAvailable:" or "oom_kill "), and the
// unit after it, if any.
std::optional<uint64_t> KeyedValue(std::string_view report, std::string_view key, std::string* unit = nullptr) {
  for (std::string_view line : Split(report, '\n')) {
    if (line.substr(0, key.size()) != key) continue;
    const std::string rest = Trim(line.substr(key.size()));
    const size_t blank = rest.find(' ');
    if (unit) *unit = blank == std::string::npos ? std::string() : Trim(rest.substr(blank));
    return Number(rest.substr(0, blank));
  }
  return std::nullopt;
}

std::optional<uint64_t> FileNumber(const std::string& path) {
  const std::optional<std::string> text = ReadSmallFile(path);
  return text ? Number(*text) : std::nullopt;
}

// mountinfo writes blanks, tabs, line breaks and backslashes in paths as a
// backslash and three octal digits.
std::string Unescaped(std::string_view field) {
  std::string path;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string_view digits = field.substr(i + 1, 3);
      if (digits.size() == 3 &&
          std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        path += static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0'));
        i += 3;
        continue;
      }
    }
    path += field[i];
  }
  return path;
}

// A mount of a control-group hierarchy: where it is mounted, and which
// group of the hierarchy its root is.
struct TGroupMount {
  MemoryGroupVersion Version;
  std::string Root;
  std::string MountPoint;
};

std::vector<TGroupMount> GroupMounts(const std::string& mountinfo) {
  std::vector<TGroupMount> mounts;
  for (std::string_view line : Split(mountinfo, '\n')) {
    // id parent major:minor root mount-point options [optional fields] - type source super-options
    const std::vector<std::string_view> fields = Split(line, ' ');
    const auto separator = std::find(fields.begin(), fields.end(), "-");
    if (fields.size() < 5 || separator == fields.end() || fields.end() - separator < 4) continue;
    const std::string_view type = separator[1];
    if (type == "cgroup2") {
      mounts.push_back({MemoryGroupVersion::V2, Unescaped(fields[3]), Unescaped(fields[4])});
    } else if (type == "cgroup") {
      const std::vector<std::string_view> options = Split(separator[3], ',');
      if (std::find(options.begin(), options.end(), "memory") != options.end())
        mounts.push_back({MemoryGroupVersion::V1, Unescaped(fields[3]), Unescaped(fields[4])});
    }
  }
  return mounts;
}

// What the group's file cache takes, active or inactive: the kernel
// reclaims either before it would kill for memory (an active page is only
// moved to the inactive list first). Shared memory (tmpfs, memfd) sits on
// the anonymous lists, so it stays counted as used. v1 reports the
// hierarchy's lists as total_*.
uint64_t ReclaimableFileCache(const TMemoryGroup& group) {
  const std::optional<std::string> stat = ReadSmallFile(group.Folder + "/memory.stat");
  if (!stat) return 0;
  const char* prefix = "";
  if (group.Version == MemoryGroupVersion::V1 && KeyedValue(*stat, "total_inactive_file ")) prefix = "total_";
  auto list = [&](const char* name) { return KeyedValue(*stat, std::string(prefix) + name + " ").value_or(0); };
  return list("active_file") + list("inactive_file");
}

// A limit given as a number, or "max" for none; empty when the file is
// missing or holds anything else.
struct TGroupLimit {
  bool Known = false;
  std::optional<uint64_t> Bytes;
};

TGroupLimit ReadLimit(const std::string& path) {
  const std::optional<std::string> text = ReadSmallFile(path);
  if (!text) return {};
  if (Trim(*text) == "max") return {true, std::nullopt};
  const std::optional<uint64_t> bytes = Number(*text);
  if (!bytes) return {};
  return {true, *bytes >= NoLimitFrom ? std::nullopt : bytes};
}

// The group's limit less its usage; empty when it has no limit or it
// cannot be read.
std::optional<uint64_t> GroupHeadroom(const TMemoryGroup& group) {
  std::optional<uint64_t> limit;
  std::optional<uint64_t> usage;
  if (group.Version == MemoryGroupVersion::V2) {
    const TGroupLimit max = ReadLimit(group.Folder + "/memory.max");
    if (!max.Known) return std::nullopt;  // the root group, or no memory controller
    const TGroupLimit high = ReadLimit(group.Folder + "/memory.high");
    limit = max.Bytes;
    if (high.Bytes) limit = std::min(limit.value_or(*high.Bytes), *high.Bytes);
    if (!limit) return std::nullopt;
    usage = FileNumber(group.Folder + "/memory.current");
  } else {
    limit = ReadLimit(group.Folder + "/memory.limit_in_bytes").Bytes;
    if (!limit) return std::nullopt;
    usage = FileNumber(group.Folder + "/memory.usage_in_bytes");
  }
  if (!usage) return std::nullopt;
  const uint64_t used = *usage - std::min(*usage, ReclaimableFileCache(group));
  return *limit > used ? *limit - used : 0;
}

// What the process has of what a limit counts, in bytes: a line of
// /proc/self/status in kB ("VmSize:", "VmData:"); empty when unreadable.
std::optional<uint64_t> StatusBytes(const std::optional<std::string>& status, std::string_view key) {
  std::string unit;
  const std::optional<uint64_t> kib = status ? KeyedValue(*status, key, &unit) : std::nullopt;
  if (!kib || unit != "kB") return std::nullopt;
  return *kib * 1024;
}

// A limit less what the process has of what it counts; the limit alone
// when the report cannot be read.
uint64_t RlimitHeadroom(uint64_t limit, const std::optional<std::string>& status, std::string_view key) {
  const std::optional<uint64_t> used = StatusBytes(status, key);
  if (!used) return limit;
  return limit > *used ? limit - *used : 0;
}

std::optional<uint64_t> SoftLimit(int resource) {
  rlimit limit{};
  if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return limit.rlim_cur;
}

void Lower(std::optional<uint64_t>& least, std::optional<uint64_t> value) {
  if (value) least = std::min(least.value_or(*value), *value);
}

}  // namespace

std::vector<TMemoryGroup> MemoryGroups(const TMemorySources& sources) {
  std::vector<TMemoryGroup> groups;
  const std::optional<std::string> membership = ReadSmallFile(sources.Root + "/proc/self/cgroup");
  const std::optional<std::string> mountinfo = ReadSmallFile(sources.Root + "/proc/self/mountinfo");
  if (!membership || !mountinfo) return groups;
  const std::vector<TGroupMount> mounts = GroupMounts(*mountinfo);
  for (std::string_view line : Split(*membership, '\n')) {
    // hierarchy-id:controllers:path; the v2 hierarchy has id 0 and no controllers
    const size_t first = line.find(':');
    const size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string path(line.substr(second + 1));
    MemoryGroupVersion version;
    if (line.substr(0, first) == "0" && controllers.empty()) {
      version = MemoryGroupVersion::V2;
    } else {
      const std::vector<std::string_view> names = Split(controllers, ',');
      if (std::find(names.begin(), names.end(), "memory") == names.end()) continue;
      version = MemoryGroupVersion::V1;
    }
    // A group outside what this mount namespace can see shows as "/..".
    if (path.empty() || path[0] != '/' || path.find("/..") != std::string::npos) continue;
    for (const TGroupMount& mount : mounts) {
      if (mount.Version != version) continue;
      std::string below;
      if (mount.Root == "/") {
        below = path == "/" ? "" : path;
      } else if (path == mount.Root) {
        below = "";
      } else if (path.rfind(mount.Root + "/", 0) == 0) {
        below = path.substr(mount.Root.size());
      } else {
        continue;  // a mount of another part of the hierarchy
      }
      std::string top = sources.Root + mount.MountPoint;
      if (!top.empty() && top.back() == '/') top.pop_back();
      std::string folder = top + below;
      for (;;) {
        groups.push_back({version, folder});
        if (folder.size() <= top.size()) break;
        folder.resize(folder.rfind('/'));
      }
      break;
    }
  }
  return groups;
}

TProcessMemoryLimits ProcessMemoryLimits() { return {SoftLimit(RLIMIT_AS), SoftLimit(RLIMIT_DATA)}; }

std::optional<uint64_t> MemInfoAvailableBytes(const std::string& meminfoPath) {
  const std::optional<std::string> report = ReadSmallFile(meminfoPath);
  if (!report) return std::nullopt;
  std::string unit;
  const std::optional<uint64_t> amount = KeyedValue(*report, "MemAvailable:", &unit);
  if (!amount) return std::nullopt;
  if (unit.empty()) return amount;
  if (unit == "kB") return *amount * 1024;
  return std::nullopt;
}

std::optional<uint64_t> AvailableMemoryBytes(const TMemorySources& sources) {
  std::optional<uint64_t> least = MemInfoAvailableBytes(sources.Root + "/proc/meminfo");
  for (const TMemoryGroup& group : MemoryGroups(sources)) Lower(least, GroupHeadroom(group));
  const TProcessMemoryLimits limits = sources.Limits ? *sources.Limits : ProcessMemoryLimits();
  if (limits.AddressSpace || limits.Data) {
    // Under the address sanitizer both counts are terabytes of reserved
    // shadow; they are read only where a limit is set.
    const std::optional<std::string> status = ReadSmallFile(sources.Root + "/proc/self/status");
    // RLIMIT_AS counts every mapping (VmSize); RLIMIT_DATA the private
    // writable ones that are not stack (VmData).
    if (limits.AddressSpace) Lower(least, RlimitHeadroom(*limits.AddressSpace, status, "VmSize:"));
    if (limits.Data) Lower(least, RlimitHeadroom(*limits.Data, status, "VmData:"));
  }
  return least;
}

TDataLimit::TDataLimit(uint64_t room) {
#if !defined(__SANITIZE_ADDRESS__)
  rlimit limit{};
  if (::getrlimit(RLIMIT_DATA, &limit) != 0) return;
  const std::optional<uint64_t> data = StatusBytes(ReadSmallFile("/proc/self/status"), "VmData:");
  if (!data) return;
  const uint64_t mapped = *data;
  const uint64_t wanted = room > UINT64_MAX - mapped ? UINT64_MAX : mapped + room;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur <= wanted) return;
  FSavedSoft = limit.rlim_cur;
  limit.rlim_cur = wanted;
  if (::setrlimit(RLIMIT_DATA, &limit) == 0) FLimit = wanted;
#else
  (void)room;
#endif
}

TDataLimit::~TDataLimit() {
  if (!FLimit) return;
  rlimit limit{};
  if (::getrlimit(RLIMIT_DATA, &limit) != 0) return;
  limit.rlim_cur = FSavedSoft;
  ::setrlimit(RLIMIT_DATA, &limit);
}

std::optional<uint64_t> MemoryGroupOomKills(const TMemorySources& sources) {
  std::optional<uint64_t> kills;
  for (const TMemoryGroup& group : MemoryGroups(sources)) {
    const std::optional<std::string> report = ReadSmallFile(
        group.Folder + (group.Version == MemoryGroupVersion::V2 ? "/memory.events" : "/memory.oom_control"));
    if (!report) continue;
    if (const std::optional<uint64_t> count = KeyedValue(*report, "oom_kill ")) kills = kills.value_or(0) + *count;
  }
  return kills;
}

}  // namespace zorp
