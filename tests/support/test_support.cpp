/*
 * Process and file helpers for tests. Temporary folders are removed with their contents, either by
 * their destructors or at process exit through a registry keyed by the creating pid. Environment
 * variables can be set for a scope, and numbers can be encoded as bytes. Memory figures come from
 * /proc/self/status. Child processes are spawned in their own process group, with stdout and
 * stderr captured under a time limit. Smaller helpers drive X windows through xdotool and record
 * commands instead of running them.
 */
#include "support/test_support.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace zorp::test {

namespace {

// Errors are collected in ec and ignored, so a missing or partly removable tree is not reported.
void RemoveTree(const std::string& path) {
  std::error_code ec;
  // Folders a test made read-only must become writable again to be removed.
  for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec)) ::chmod(it->path().c_str(), 0755);
  }
  std::filesystem::remove_all(path, ec);
}

// The folders this process made and still holds. A death test's child ends
// through std::exit inside the test body, past the destructors of the
// folders it made; they go when its statics do. Folders a forked child
// inherited belong to its parent and stay.
class LiveTempDirs {
 public:
  // Only folders registered by this pid are removed; a forked child holds a copy of the map but
  // leaves its parent's folders alone.
  ~LiveTempDirs() {
    std::lock_guard<std::mutex> hold(FLock);
    for (const auto& [path, pid] : FDirs)
      if (pid == ::getpid()) RemoveTree(path);
  }
  void Add(const std::string& path) {
    std::lock_guard<std::mutex> hold(FLock);
    FDirs[path] = ::getpid();
  }
  void Remove(const std::string& path) {
    std::lock_guard<std::mutex> hold(FLock);
    FDirs.erase(path);
  }

 private:
  std::mutex FLock;
  std::map<std::string, pid_t> FDirs;
};

// A function-local static, built on first use and destroyed at process exit, which is when the
// remaining folders go.
LiveTempDirs& LiveDirs() {
  static LiveTempDirs dirs;
  return dirs;
}

}  // namespace

// mkdtemp replaces the XXXXXX with unique characters and creates the folder, readable only by its
// owner.
TempDir::TempDir() {
  std::string templ = "/tmp/zorp-ut.XXXXXX";
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  FPath = templ;
  LiveDirs().Add(FPath);
}

// Unregisters the folder first, so the exit-time sweep does not try to remove it again.
TempDir::~TempDir() {
  LiveDirs().Remove(FPath);
  RemoveTree(FPath);
}

// Remembers the earlier value, or its absence; the destructor restores whichever it was.
ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : FName(std::move(name)) {
  if (const char* old = std::getenv(FName.c_str())) FOld = old;
  if (value)
    setenv(FName.c_str(), value->c_str(), 1);
  else
    unsetenv(FName.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (FOld)
    setenv(FName.c_str(), FOld->c_str(), 1);
  else
    unsetenv(FName.c_str());
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Lowest byte first: LittleEndian(0x0102, 4) gives bytes 02 01 00 00.
std::string LittleEndian(uint32_t value, int bytes) {
  std::string s;
  for (int i = 0; i < bytes; ++i) s += static_cast<char>((value >> (8 * i)) & 0xFF);
  return s;
}

// Highest byte first: BigEndian(0x0102, 4) gives bytes 00 00 01 02.
std::string BigEndian(uint32_t value, int bytes) {
  std::string s;
  for (int i = bytes - 1; i >= 0; --i) s += static_cast<char>((value >> (8 * i)) & 0xFF);
  return s;
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

bool FileExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

namespace {

// Reads a line such as "VmHWM:   1234 kB". atoll skips the spaces and stops at " kB", so the
// result is 1234 x 1024 bytes; it returns -1 when the field is absent.
int64_t StatusBytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::atoll(line.c_str() + field.size() + 1) * 1024;
  }
  return -1;
}

}  // namespace

// Under AddressSanitizer it returns false without trying. Otherwise, writing 5 to clear_refs
// resets the peak resident size to the current one, and it returns true only if the write
// succeeded and VmHWM can be read.
bool ResetPeakMemory() {
#if defined(__SANITIZE_ADDRESS__)
  return false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return false;
#endif
#endif
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.close();
  return !clear.fail() && StatusBytes("VmHWM") > 0;
}

int64_t ResidentMemoryBytes() { return StatusBytes("VmRSS"); }
int64_t PeakMemoryBytes() { return StatusBytes("VmHWM"); }

// Inherited variables whose names appear in env are dropped and env's entries are appended
// instead. envp and args point into strings that live until the spawn call returns. Any failure
// returns early without setting FPid, FOut or FErr.
ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  std::vector<std::string> envStrings;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string key = entry.substr(0, entry.find('='));
    if (!env.count(key)) envStrings.push_back(entry);
  }
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  int outPipe[2], errPipe[2];
  // The pipes are close-on-exec; the dup2 copies onto descriptors 1 and 2 lose that flag, so the
  // child keeps only its stdout and stderr.
  if (pipe2(outPipe, O_CLOEXEC) != 0) return;
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    close(outPipe[0]);
    close(outPipe[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Process group 0 gives the child a new group whose id is its own pid, so kill(-pid) also
  // reaches programs it starts, such as the program run under /usr/bin/time or sh.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent closes its write ends so that its reads see end of file once the child and its
  // descendants close theirs.
  close(outPipe[1]);
  close(errPipe[1]);
  if (rc != 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    return;
  }
  FPid = pid;
  FOut = outPipe[0];
  FErr = errPipe[0];
}

ChildProcess::~ChildProcess() {
  if (FPid > 0) {
    // Kills the whole group, then reaps the child so that no zombie is left.
    kill(-FPid, SIGKILL);
    waitpid(FPid, nullptr, 0);
  }
  if (FOut >= 0) close(FOut);
  if (FErr >= 0) close(FErr);
}

// Drains both pipes until each reports end of file or the deadline passes; draining first keeps a
// child that writes more than a pipe holds from blocking forever. It then checks waitpid every 10
// ms until the deadline. ExitCode is set only on a normal exit, and FPid is cleared so the
// destructor does not kill again.
RunResult ChildProcess::Wait(std::chrono::milliseconds limit) {
  RunResult result;
  if (FPid <= 0) return result;
  auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd fds[2] = {{FOut, POLLIN, 0}, {FErr, POLLIN, 0}};
  int open = 2;
  char buf[65536];
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.TimedOut = true;
      break;
    }
    // A failed poll, such as one interrupted by a signal, is retried with the time left
    // recomputed.
    if (poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
    for (auto& f : fds) {
      // A hang-up with no data left makes read return 0, which marks that stream closed.
      if (f.fd < 0 || !(f.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = read(f.fd, buf, sizeof buf);
      if (got > 0) {
        (&f == &fds[0] ? result.Stdout : result.Stderr).append(buf, static_cast<size_t>(got));
      } else {
        f.fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  while (!result.TimedOut) {
    if (waitpid(FPid, &status, WNOHANG) == FPid) break;
    if (std::chrono::steady_clock::now() > deadline)
      result.TimedOut = true;
    else
      usleep(10000);
  }
  if (result.TimedOut) {
    kill(-FPid, SIGKILL);
    waitpid(FPid, &status, 0);
  } else if (WIFEXITED(status)) {
    result.ExitCode = WEXITSTATUS(status);
  }
  FPid = -1;
  return result;
}

RunResult RunWithTimeout(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                         std::chrono::milliseconds limit) {
  ChildProcess child(argv, env);
  return child.Wait(limit);
}

RunResult RunMeasuringMemory(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                             std::chrono::milliseconds limit) {
  TempDir dir;
  const std::string report = dir.File("peak");
  // With -f %M, /usr/bin/time writes the peak resident size in KB into the report file.
  std::vector<std::string> measured{"/usr/bin/time", "-f", "%M", "-o", report};
  measured.insert(measured.end(), argv.begin(), argv.end());
  RunResult result = RunWithTimeout(measured, env, limit);
  if (FileExists(report)) {
    // The report ends with the figure; a killed program adds a line before it.
    const std::string text = ReadFile(report);
    // The search starts before the last character, skipping the trailing newline. For example,
    // "Command terminated by signal 9\n123456\n" starts after the first newline, and atol reads
    // 123456; with no newline it reads from the start.
    const size_t start = text.find_last_of('\n', text.size() >= 2 ? text.size() - 2 : 0);
    result.PeakRssKb = std::atol(text.c_str() + (start == std::string::npos ? 0 : start + 1));
  }
  return result;
}

std::string ShellOutput(const std::string& commandLine) {
  RunResult r = RunWithTimeout({"/bin/sh", "-c", commandLine}, {}, std::chrono::seconds(30));
  return r.Stdout;
}

// The predicate is checked at least once, even with a zero limit. Checks are 50 ms apart, so the
// call can return up to about 50 ms after the deadline.
bool WaitFor(const std::function<bool()>& predicate, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (predicate()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    usleep(50000);
  }
}

std::string ZorpBinary() { return ZORP_BINARY; }

// Returns the first window id that xdotool prints, or an empty string when none appears within the
// limit.
std::string WaitForWindow(const std::string& display, const std::string& titlePattern,
                          std::chrono::milliseconds limit) {
  const std::string search = "DISPLAY=" + display + " xdotool search --name '" + titlePattern + "' 2>/dev/null";
  std::string found;
  WaitFor([&] { return !(found = ShellOutput(search)).empty(); }, limit);
  return found.substr(0, found.find('\n'));
}

void Xdotool(const std::string& display, const std::string& arguments) {
  ShellOutput("DISPLAY=" + display + " xdotool " + arguments);
}

// dladdr names the executable or shared object that contains address; the result is empty when
// there is none.
std::string LoadedFileOf(const void* address) {
  Dl_info info{};
  if (!::dladdr(address, &info) || !info.dli_fname) return "";
  return info.dli_fname;
}

// Pixels are 4 bytes, stored as blue, green, red, 0 for an rgb of 0xRRGGBB; right and bottom are
// exclusive.
void FillRect(TBitmap& bitmap, int left, int top, int right, int bottom, uint32_t rgb) {
  for (int y = top; y < bottom; ++y) {
    for (int x = left; x < right; ++x) {
      uint8_t* p = bitmap.Scanline(y) + 4 * x;
      p[0] = rgb & 0xFF;
      p[1] = (rgb >> 8) & 0xFF;
      p[2] = (rgb >> 16) & 0xFF;
      p[3] = 0;
    }
  }
}

// Only the exact value "1" counts; any other value, or none, is false.
bool ServicesRequired() {
  const char* v = std::getenv("ZORP_TEST_SERVICES");
  return v && std::string(v) == "1";
}

// An empty value is treated the same as an unset one.
std::optional<std::string> ServiceVar(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// Records the call, then returns the status of the first ShellStatus key, in iteration order, that
// is a prefix of the command line; 0 when no key matches.
int RecordingCommandRunner::RunShell(const std::string& commandLine) {
  ShellCalls.push_back(commandLine);
  for (const auto& [prefix, status] : ShellStatus)
    if (commandLine.rfind(prefix, 0) == 0) return status;
  return 0;
}

// Records the program followed by its arguments as one call, then returns the canned output for
// that program name, or an empty vector when there is none.
std::vector<std::string> RecordingCommandRunner::RunProgram(const std::string& program,
                                                            const std::vector<std::string>& args) {
  std::vector<std::string> call{program};
  call.insert(call.end(), args.begin(), args.end());
  ProgramCalls.push_back(call);
  auto it = ProgramOutput.find(program);
  return it == ProgramOutput.end() ? std::vector<std::string>{} : it->second;
}

}  // namespace zorp::test
