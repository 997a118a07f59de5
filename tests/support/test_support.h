// Shared helpers for the tests: temporary folders, environment overrides,
// running the real binary with a time limit, and the test services.
#pragma once

#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/bitmap.h"
#include "platform/process.h"

namespace zorp::test {

// A fresh folder under /tmp, removed with its content at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return FPath; }
  std::string File(const std::string& name) const { return FPath + "/" + name; }

 private:
  std::string FPath;
};

// Sets (or, with nullopt, unsets) an environment variable for a scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();

 private:
  std::string FName;
  std::optional<std::string> FOld;
};

std::string ReadFile(const std::string& path);
// The low `bytes` bytes of value, least significant first.
std::string LittleEndian(uint32_t value, int bytes);
std::string BigEndian(uint32_t value, int bytes);
void WriteFile(const std::string& path, const std::string& data);
bool FileExists(const std::string& path);

// This process's resident memory and its high-water mark since the last
// ResetPeakMemory, in bytes. ResetPeakMemory is false where the mark cannot
// be reset, and under the address sanitizer, whose quarantine keeps freed
// memory resident: there, peaks say nothing about the code under test.
bool ResetPeakMemory();
int64_t ResidentMemoryBytes();
int64_t PeakMemoryBytes();

struct RunResult {
  int ExitCode = -1;  // -1 when killed by the time limit or a signal
  bool TimedOut = false;
  std::string Stdout;
  std::string Stderr;
  long PeakRssKb = -1;  // set by RunMeasuringMemory
};

// A program started in the background (no shell, its own process group),
// with its output collected by Wait.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env);
  ~ChildProcess();  // kills the process group when it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  bool Started() const { return FPid > 0; }
  // Collects the output until the process ends; kills it after the limit.
  RunResult Wait(std::chrono::milliseconds limit);

 private:
  int FPid = -1;
  int FOut = -1;
  int FErr = -1;
};

// Runs a program (no shell) with extra environment, killing it after the limit.
RunResult RunWithTimeout(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                         std::chrono::milliseconds limit);

// RunWithTimeout, also giving the program's peak resident memory. It runs
// under /usr/bin/time, which forks it from its own small process: a program
// started straight from the test would have the test's own peak counted in.
RunResult RunMeasuringMemory(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                             std::chrono::milliseconds limit);

// Runs a shell command line and returns its standard output ("" on failure).
std::string ShellOutput(const std::string& commandLine);

// Polls until the predicate holds or the limit passes; returns the last result.
bool WaitFor(const std::function<bool()>& predicate, std::chrono::milliseconds limit);

// Waits for a window whose title matches the pattern (xdotool's regular
// expression) on the display; returns its id, "" when none came in time.
std::string WaitForWindow(const std::string& display, const std::string& titlePattern, std::chrono::milliseconds limit);
// Runs "xdotool" with the arguments on the display.
void Xdotool(const std::string& display, const std::string& arguments);

// Path of the zorp6 binary of this build.
std::string ZorpBinary();

// The value of a service variable that scripts/test exports. When the
// services are required (ZORP_TEST_SERVICES=1) and the variable is missing,
// the test fails; otherwise it is skipped.
std::optional<std::string> ServiceVar(const char* name);

// A CommandRunner that records every call and answers as scripted.
class RecordingCommandRunner final : public CommandRunner {
 public:
  int RunShell(const std::string& commandLine) override;
  std::vector<std::string> RunProgram(const std::string& program, const std::vector<std::string>& args) override;

  std::vector<std::string> ShellCalls;
  std::vector<std::vector<std::string>> ProgramCalls;
  // Status answered for shell command lines starting with the key; 0 otherwise.
  std::map<std::string, int> ShellStatus;
  // Output lines answered for a program name; empty otherwise.
  std::map<std::string, std::vector<std::string>> ProgramOutput;
};

}  // namespace zorp::test

// Skips (or fails, when services are required) a test whose service is absent.
#define ZORP_REQUIRE_SERVICE(var, name)                                                        \
  auto var##_opt = ::zorp::test::ServiceVar(name);                                             \
  if (!var##_opt) {                                                                            \
    if (::zorp::test::ServicesRequired()) FAIL() << "service variable " << name << " missing"; \
    GTEST_SKIP() << "service variable " << name << " not set";                                 \
  }                                                                                            \
  const std::string var = *var##_opt

namespace zorp::test {
bool ServicesRequired();
// The file of the loaded shared object that holds the address, "" when none.
std::string LoadedFileOf(const void* address);
// Fills a rectangle of a 24-bit bitmap with one colour (0xRRGGBB).
void FillRect(TBitmap& bitmap, int left, int top, int right, int bottom, uint32_t rgb);
}  // namespace zorp::test

// For death-test children: exits 0 when `check` holds, else prints what
// failed and exits 1.
#define EXIT_WITH(check)                                   \
  do {                                                     \
    bool ok_ = (check);                                    \
    if (!ok_) std::cerr << "failed: " #check << std::endl; \
    std::exit(ok_ ? 0 : 1);                                \
  } while (0)
