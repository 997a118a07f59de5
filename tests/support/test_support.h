// Shared helpers for the tests: temporary folders, environment overrides,
// running the real binary with a time limit, and the test services.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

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
void WriteFile(const std::string& path, const std::string& data);
bool FileExists(const std::string& path);

struct RunResult {
  int ExitCode = -1;      // -1 when killed by the time limit or a signal
  bool TimedOut = false;
  std::string Stdout;
  std::string Stderr;
};

// Runs a program (no shell) with extra environment, killing it after the limit.
RunResult RunWithTimeout(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                         std::chrono::milliseconds limit);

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
#define ZORP_REQUIRE_SERVICE(var, name)                                        \
  auto var##_opt = ::zorp::test::ServiceVar(name);                            \
  if (!var##_opt) {                                                            \
    if (::zorp::test::ServicesRequired()) FAIL() << "service variable " << name << " missing"; \
    GTEST_SKIP() << "service variable " << name << " not set";                 \
  }                                                                            \
  const std::string var = *var##_opt

namespace zorp::test {
bool ServicesRequired();
}
