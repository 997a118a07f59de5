// The memory the program can still take, read over fake kernel trees: the
// machine's available memory, its memory control groups (v1, v2 and both),
// and its address-space and data limits.
#include "platform/memory.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <vector>

#include "support/test_support.h"

namespace zorp {
namespace {

// Sizes are built as shifts so every expected figure below is an exact byte count in uint64_t.
constexpr uint64_t MiB = uint64_t{1} << 20;
constexpr uint64_t GiB = uint64_t{1} << 30;

// Control-group files hold one decimal byte count ending in a newline, and this writes a value in
// that form.
std::string Bytes(uint64_t value) { return std::to_string(value) + "\n"; }

// Mount lines as the kernel writes them in /proc/self/mountinfo.
const std::string V1Mount = "36 32 0:33 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n";
// This mount serves a controller other than memory. One case puts it first, so the memory mount
// has to be picked out from among several cgroup lines.
const std::string V1CpuMount = "33 32 0:30 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n";
// This is the unified hierarchy at /sys/fs/cgroup. A "0::" path in /proc/self/cgroup is appended
// to this mount point to reach the group's files.
const std::string V2Mount = "42 23 0:39 / /sys/fs/cgroup rw,nosuid,relatime shared:4 - cgroup2 cgroup2 rw,nsdelegate\n";
// This is a hybrid machine's cgroup2 mount. No memory file is placed under it in any case.
const std::string UnifiedMount = "43 32 0:40 / /sys/fs/cgroup/unified rw,relatime shared:5 - cgroup2 cgroup2 rw\n";
// MemAvailable is 8388608 kB, and 8388608 × 1024 bytes is 8 GiB. MemTotal and MemFree give other
// figures, so an 8 GiB result shows that MemAvailable was the field used.
const std::string Meminfo = "MemTotal:       24000000 kB\nMemFree:  100 kB\nMemAvailable:    8388608 kB\n";  // 8 GiB
// This value is far above the 8 GiB machine figure even after 20 GiB of usage is taken off it, so
// a v1 group carrying it never bounds the result.
const std::string V1NoLimit = "9223372036854771712\n";

using Files = std::map<std::string, std::string>;

// A fake tree: /proc/meminfo with 8 GiB available unless a case replaces it.
class FakeTree {
 public:
  explicit FakeTree(const Files& files) {
    Files all = {{"/proc/meminfo", Meminfo}};
    for (const auto& [path, text] : files) all[path] = text;
    for (const auto& [path, text] : all) {
      if (text == "<none>") continue;
      // Case paths are absolute, so they are appended to the temporary root as plain strings.
      // Missing parent directories are created first.
      std::filesystem::create_directories(std::filesystem::path(FDir.Path() + path).parent_path());
      test::WriteFile(FDir.Path() + path, text);
    }
  }
  // The default limits are empty, so the process has no address-space or data limit unless a case
  // passes one.
  TMemorySources Sources(TProcessMemoryLimits limits = {}) const { return {FDir.Path(), limits}; }

 private:
  // The temporary directory holds the whole tree and lives exactly as long as the FakeTree.
  test::TempDir FDir;
};

// Each case's answer is the least of four figures: the machine's MemAvailable, every group's
// headroom up its ancestry, the address-space limit less VmSize, and the data limit less VmData. A
// figure that cannot be read drops out, and std::nullopt comes back only when none can be read.
TEST(AvailableMemoryTest, LeastOfMachineGroupsAndProcessLimits) {
  // For v2, the worked figures are as follows. A limit of 1 GiB with 400 MiB used leaves 624 MiB.
  // With memory.high at 1 GiB below a max of 2 GiB, less 256 MiB used, 768 MiB is left. Nesting
  // gives the least of 924 MiB for the group and 4096 − 3584 = 512 MiB for the parent.
  const std::string v2Group = "/sys/fs/cgroup/user.slice/app.scope";
  // Freeable v2 cache works like this. 1024 − 900 + 500 MiB inactive + 1000 bytes active gives 624
  // MiB + 1000. In the second case, 1024 − 977 + 500 active + 50 inactive gives 597 MiB. Counting
  // the whole 750 MiB "file" figure, which includes the 200 MiB of shmem, would have given 797
  // MiB.
  const std::string v2Parent = "/sys/fs/cgroup/user.slice";
  // Usage past the limit, as with 1 GiB + 4096 used, gives 0 rather than wrapping around. A group
  // lacking memory.current drops out, which leaves the machine's 8 GiB. Without /proc/meminfo, the
  // 1 GiB limit less 0 used stands alone.
  const std::string v1Group = "/sys/fs/cgroup/memory/process_api/job";
  // For v1, the group leaves 1024 − 200 = 824 MiB. The parent leaves 512 − 400 + 300 = 412 MiB,
  // and the least is 412. Only the total_ inactive figure counts, not the one-byte local lines. In
  // the next case, 1024 − 977 + 945 + 5 gives 997 MiB. The full total_cache of 960 MiB would have
  // given 1007 MiB.
  const std::string v1Parent = "/sys/fs/cgroup/memory/process_api";
  // In the hybrid case the v1 group alone bounds the result: 1 GiB − 512 MiB. In the container
  // case the mount's root equals the group path, so the files sit at the mount point. The "\040"
  // escape there reads back as a space, and 1024 − 100 gives 924 MiB.
  const std::string v1Root = "/sys/fs/cgroup/memory";
  // For the process limits, VmSize 307200 kB is 300 MiB, so 1024 − 300 gives 724 MiB, and VmPeak
  // is not used. VmData of 100 MiB gives 512 − 100 = 412 MiB. VmSize of 2 GiB against a 1 GiB
  // limit gives 0. The last case takes the least of 1024, 3072 − 300, 700 − 100 and 8192, which is
  // 600 MiB.
  struct Case {
    const char* Name;
    Files Tree;
    TProcessMemoryLimits Limits;
    std::optional<uint64_t> Expected;
  } cases[] = {
      {"no control groups: the machine", {}, {}, 8 * GiB},
      {"nothing readable", {{"/proc/meminfo", "<none>"}}, {}, std::nullopt},
      {"v2 group with a limit",
       {{"/proc/self/cgroup", "0::/user.slice/app.scope\n"},
        {"/proc/self/mountinfo", V2Mount},
        {v2Group + "/memory.max", Bytes(GiB)},
        {v2Group + "/memory.high", "max\n"},
        {v2Group + "/memory.current", Bytes(400 * MiB)}},
       {},
       624 * MiB},
      {"v2 \"max\" in the group and its parent: the machine",
       {{"/proc/self/cgroup", "0::/user.slice/app.scope\n"},
        {"/proc/self/mountinfo", V2Mount},
        {v2Group + "/memory.max", "max\n"},
        {v2Group + "/memory.current", Bytes(400 * MiB)},
        {v2Parent + "/memory.max", "max\n"},
        {v2Parent + "/memory.current", Bytes(3 * GiB)}},
       {},
       8 * GiB},
      {"v2 memory.high below memory.max",
       {{"/proc/self/cgroup", "0::/user.slice/app.scope\n"},
        {"/proc/self/mountinfo", V2Mount},
        {v2Group + "/memory.max", Bytes(2 * GiB)},
        {v2Group + "/memory.high", Bytes(GiB)},
        {v2Group + "/memory.current", Bytes(256 * MiB)}},
       {},
       768 * MiB},
      {"v2 nested limits, the ancestor tighter than the group",
       {{"/proc/self/cgroup", "0::/user.slice/app.scope\n"},
        {"/proc/self/mountinfo", V2Mount},
        {v2Group + "/memory.max", Bytes(GiB)},
        {v2Group + "/memory.current", Bytes(100 * MiB)},
        {v2Parent + "/memory.max", Bytes(4 * GiB)},
        {v2Parent + "/memory.current", Bytes(3584 * MiB)}},
       {},
       512 * MiB},
      {"v2 inactive file cache counts as free",
       {{"/proc/self/cgroup", "0::/user.slice/app.scope\n"},
        {"/proc/self/mountinfo", V2Mount},
        {v2Group + "/memory.max", Bytes(GiB)},
        {v2Group + "/memory.current", Bytes(900 * MiB)},
        {v2Group + "/memory.stat",
         "anon 400000000\nactive_file 1000\ninactive_file " + std::to_string(500 * MiB) + "\nshmem 0\n"}},
       {},
       624 * MiB + 1000},
      {"v2 active file cache counts as free too, shared memory does not",
       {{"/proc/self/cgroup", "0::/user.slice/app.scope\n"},
        {"/proc/self/mountinfo", V2Mount},
        {v2Group + "/memory.max", Bytes(GiB)},
        {v2Group + "/memory.current", Bytes(977 * MiB)},
        {v2Group + "/memory.stat", "anon " + std::to_string(227 * MiB) + "\nfile " + std::to_string(750 * MiB) +
                                       "\nshmem " + std::to_string(200 * MiB) + "\nactive_anon 1\ninactive_anon " +
                                       std::to_string(427 * MiB) + "\nactive_file " + std::to_string(500 * MiB) +
                                       "\ninactive_file " + std::to_string(50 * MiB) + "\n"}},
       {},
       597 * MiB},
      {"v2 usage past the limit leaves nothing",
       {{"/proc/self/cgroup", "0::/user.slice/app.scope\n"},
        {"/proc/self/mountinfo", V2Mount},
        {v2Group + "/memory.max", Bytes(GiB)},
        {v2Group + "/memory.current", Bytes(GiB + 4096)}},
       {},
       0},
      {"v2 group without memory.current is left out",
       {{"/proc/self/cgroup", "0::/user.slice/app.scope\n"},
        {"/proc/self/mountinfo", V2Mount},
        {v2Group + "/memory.max", Bytes(GiB)}},
       {},
       8 * GiB},
      {"v2 limit without the machine's report",
       {{"/proc/meminfo", "<none>"},
        {"/proc/self/cgroup", "0::/user.slice/app.scope\n"},
        {"/proc/self/mountinfo", V2Mount},
        {v2Group + "/memory.max", Bytes(GiB)},
        {v2Group + "/memory.current", Bytes(0)}},
       {},
       GiB},
      {"v1 huge \"unlimited\" everywhere: the machine",
       {{"/proc/self/cgroup", "4:memory:/process_api/job\n1:cpu:/\n"},
        {"/proc/self/mountinfo", V1CpuMount + V1Mount},
        {v1Group + "/memory.limit_in_bytes", V1NoLimit},
        {v1Group + "/memory.usage_in_bytes", Bytes(300 * MiB)},
        {v1Root + "/memory.limit_in_bytes", V1NoLimit},
        {v1Root + "/memory.usage_in_bytes", Bytes(20 * GiB)}},
       {},
       8 * GiB},
      {"v1 nested limits, the ancestor tighter, hierarchy's inactive cache free",
       {{"/proc/self/cgroup", "4:memory:/process_api/job\n"},
        {"/proc/self/mountinfo", V1Mount},
        {v1Group + "/memory.limit_in_bytes", Bytes(GiB)},
        {v1Group + "/memory.usage_in_bytes", Bytes(200 * MiB)},
        {v1Parent + "/memory.limit_in_bytes", Bytes(512 * MiB)},
        {v1Parent + "/memory.usage_in_bytes", Bytes(400 * MiB)},
        {v1Parent + "/memory.stat",
         "cache 1\ninactive_file 1\ntotal_inactive_file " + std::to_string(300 * MiB) + "\n"},
        {v1Root + "/memory.limit_in_bytes", V1NoLimit}},
       {},
       412 * MiB},
      {"v1 active file cache of the hierarchy counts as free, its shared memory does not",
       {{"/proc/self/cgroup", "4:memory:/process_api/job\n"},
        {"/proc/self/mountinfo", V1Mount},
        {v1Group + "/memory.limit_in_bytes", Bytes(GiB)},
        {v1Group + "/memory.usage_in_bytes", Bytes(977 * MiB)},
        {v1Group + "/memory.stat", "cache " + std::to_string(960 * MiB) + "\nshmem " + std::to_string(10 * MiB) +
                                       "\nactive_file 1\ninactive_file 1\ntotal_cache " +
                                       std::to_string(960 * MiB) + "\ntotal_shmem " + std::to_string(10 * MiB) +
                                       "\ntotal_active_file " + std::to_string(945 * MiB) +
                                       "\ntotal_inactive_file " + std::to_string(5 * MiB) + "\n"},
        {v1Root + "/memory.limit_in_bytes", V1NoLimit}},
       {},
       997 * MiB},
      {"hybrid: v1 memory controller, v2 unified mount without one",
       {{"/proc/self/cgroup", "9:name=systemd:/\n4:memory:/process_api/job\n0::/\n"},
        {"/proc/self/mountinfo", V1Mount + UnifiedMount},
        {v1Group + "/memory.limit_in_bytes", Bytes(GiB)},
        {v1Group + "/memory.usage_in_bytes", Bytes(GiB / 2)},
        {"/sys/fs/cgroup/unified/cgroup.procs", "1\n"}},
       {},
       GiB / 2},
      {"v1 in a container: the mount's root is the group",
       {{"/proc/self/cgroup", "4:memory:/docker/abc\n"},
        {"/proc/self/mountinfo", "50 40 0:33 /docker/abc /sys/fs/cgroup/mem\\040ory ro - cgroup cgroup rw,memory\n"},
        {"/sys/fs/cgroup/mem ory/memory.limit_in_bytes", Bytes(GiB)},
        {"/sys/fs/cgroup/mem ory/memory.usage_in_bytes", Bytes(100 * MiB)}},
       {},
       924 * MiB},
      {"address-space limit less what is mapped",
       {{"/proc/self/status", "Name:\tzorp6\nVmPeak:\t  400000 kB\nVmSize:\t  307200 kB\nVmData:\t  102400 kB\n"}},
       {GiB, std::nullopt},
       724 * MiB},
      {"data limit less the data mapped",
       {{"/proc/self/status", "VmSize:\t  307200 kB\nVmData:\t  102400 kB\n"}},
       {std::nullopt, 512 * MiB},
       412 * MiB},
      {"address space already past its limit",
       {{"/proc/self/status", "VmSize:\t 2097152 kB\nVmData:\t  102400 kB\n"}},
       {GiB, std::nullopt},
       0},
      {"the least of all three",
       {{"/proc/self/cgroup", "0::/user.slice/app.scope\n"},
        {"/proc/self/mountinfo", V2Mount},
        {v2Group + "/memory.max", Bytes(GiB)},
        {v2Group + "/memory.current", Bytes(0)},
        {"/proc/self/status", "VmSize:\t  307200 kB\nVmData:\t  102400 kB\n"}},
       {3 * GiB, 700 * MiB},
       600 * MiB},
  };
  // Each case builds its own tree, so no file leaks from one case into the next. The case name is
  // streamed into the failure message to identify it.
  for (const Case& c : cases) {
    const FakeTree tree(c.Tree);
    EXPECT_EQ(AvailableMemoryBytes(tree.Sources(c.Limits)), c.Expected) << c.Name;
  }
}

// The kB figure is multiplied by 1024, so 2048 kB becomes 2097152 bytes. A missing MemAvailable
// line and a missing file both give std::nullopt, never 0.
TEST(AvailableMemoryTest, MemAvailableInBytes) {
  test::TempDir dir;
  const std::string report = dir.File("meminfo");
  test::WriteFile(report, "MemTotal:       24000000 kB\nMemFree:  100 kB\nMemAvailable:    2048 kB\n");
  EXPECT_EQ(MemInfoAvailableBytes(report), 2048u * 1024);
  test::WriteFile(report, "MemTotal:       24000000 kB\nMemFree:  100 kB\n");
  EXPECT_EQ(MemInfoAvailableBytes(report), std::nullopt);
  EXPECT_EQ(MemInfoAvailableBytes(dir.File("missing")), std::nullopt);
}

TEST(AvailableMemoryTest, ThisProcessIsBoundByTheMachine) {
  // Under the address sanitizer the mapped address space is terabytes: with
  // no limit set it must not count.
  const std::optional<uint64_t> available = AvailableMemoryBytes();
  // This reads the real machine, so the only exact checks are that a value exists and that it is
  // above zero.
  ASSERT_TRUE(available.has_value());
  EXPECT_GT(*available, 0u);
  // The machine's figure moves while other tests run: it is read again with
  // room for that.
  EXPECT_LE(*available, MemInfoAvailableBytes("/proc/meminfo").value_or(UINT64_MAX - GiB) + GiB);
}

// The data limit lets the process map its room and no more, whatever it
// held before; a lower limit already set stays; the limit found comes back.
// In a child of its own, as it bounds the whole process while it lives.
TEST(DataLimitTest, AnAllocationPastTheRoomFailsAndTheLimitComesBack) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the data limit has no effect under the address sanitizer";
#endif
  // The test checks that the data limit goes back to infinity afterwards, so it can only run when
  // RLIMIT_DATA starts out unlimited.
  rlimit found{};
  if (::getrlimit(RLIMIT_DATA, &found) != 0 || found.rlim_cur != RLIM_INFINITY)
    GTEST_SKIP() << "the test runs under a data limit of its own";
  // Every check is folded into one exit code, because a failure inside the death-test child cannot
  // be reported by the usual EXPECT macros.
  auto child = [] {
    // This returns false only when malloc gives null. Otherwise the whole block is written before
    // it is freed.
    auto takes = [](uint64_t bytes) {
      void* block = std::malloc(bytes);
      if (!block) return false;
      std::memset(block, 1, bytes);
      std::free(block);
      return true;
    };
    std::vector<char> held(200 * MiB, 1);  // mapped before the limit: not part of the room
    bool ok = true;
    {
      // The room is 256 MiB on top of the 200 MiB already held, so 128 MiB fits and 300 MiB does
      // not. Limit() holding a value shows that this object set the limit.
      const TDataLimit limit(256 * MiB);
      ok = ok && limit.Limit().has_value();
      ok = ok && takes(128 * MiB) && !takes(300 * MiB);
      {
        // An empty Limit() shows that the wider object changed nothing.
        const TDataLimit wider(GiB);  // the tighter limit stays
        ok = ok && !wider.Limit() && !takes(300 * MiB);
      }
      // The inner object's end leaves the 256 MiB limit in force.
      ok = ok && !takes(300 * MiB);
    }
    // Once both objects are gone, the limit read back must be the infinity found at the start.
    rlimit after{};
    ok = ok && ::getrlimit(RLIMIT_DATA, &after) == 0 && after.rlim_cur == RLIM_INFINITY;
    // 300 MiB fits again, and the block held before the limits still has its contents.
    ok = ok && takes(300 * MiB) && held[held.size() - 1] == 1;
    std::exit(ok ? 0 : 1);
  };
  // The empty pattern means the child's output is not checked. Only exit code 0 passes.
  EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
}

// Only oom_kill lines are summed, so v2 gives 2 + 3 = 5, ignoring the max, oom and oom_group_kill
// lines. For v1, the memory.oom_control counts give 1 + 0 = 1. With no group, or with no count in
// the group, the result is std::nullopt rather than 0.
TEST(MemoryGroupOomKillsTest, SumsTheGroupAndItsAncestors) {
  struct Case {
    const char* Name;
    Files Tree;
    std::optional<uint64_t> Expected;
  } cases[] = {
      {"no control groups", {}, std::nullopt},
      {"v2 group and parent",
       {{"/proc/self/cgroup", "0::/user.slice/app.scope\n"},
        {"/proc/self/mountinfo", V2Mount},
        {"/sys/fs/cgroup/user.slice/app.scope/memory.events",
         "low 0\nhigh 0\nmax 4\noom 2\noom_kill 2\noom_group_kill 0\n"},
        {"/sys/fs/cgroup/user.slice/memory.events", "low 0\nhigh 0\nmax 9\noom 3\noom_kill 3\n"}},
       5},
      {"v1 group on a hybrid machine",
       {{"/proc/self/cgroup", "4:memory:/process_api/job\n0::/\n"},
        {"/proc/self/mountinfo", V1Mount + UnifiedMount},
        {"/sys/fs/cgroup/memory/process_api/job/memory.oom_control", "oom_kill_disable 0\nunder_oom 0\noom_kill 1\n"},
        {"/sys/fs/cgroup/memory/memory.oom_control", "oom_kill_disable 0\nunder_oom 0\noom_kill 0\n"}},
       1},
      {"a group without the count",
       {{"/proc/self/cgroup", "0::/app.scope\n"}, {"/proc/self/mountinfo", V2Mount}},
       std::nullopt},
  };
  // Sources() passes no process limits, and only the tree matters here.
  for (const Case& c : cases) {
    const FakeTree tree(c.Tree);
    EXPECT_EQ(MemoryGroupOomKills(tree.Sources()), c.Expected) << c.Name;
  }
}

}  // namespace
}  // namespace zorp
