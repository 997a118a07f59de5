/*
 * Runs outside commands through one shared runner. It either runs a shell command line and returns
 * its raw wait status, or runs a program found on PATH and returns its standard output split into
 * lines. Both start the child with posix_spawn and the current environment, and both retry waitpid
 * on EINTR. ShellQuote turns text into one single-quoted shell word for building RunShell command
 * lines.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/errors.h"
#include "platform/text.h"

extern char** environ;

namespace zorp {

namespace {

class PosixCommandRunner final : public CommandRunner {
 public:
  // Returns waitpid's raw status, to be read with WIFEXITED/WEXITSTATUS, or -1 if the shell cannot
  // be started or waited for.
  int RunShell(const std::string& commandLine) override {
    const char* argv[] = {"/bin/sh", "-c", commandLine.c_str(), nullptr};
    pid_t pid;
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return -1;
    }
    return status;
  }

  std::vector<std::string> RunProgram(const std::string& program, const std::vector<std::string>& args) override {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) RaiseLastOSError();
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The pipe's O_CLOEXEC keeps both ends out of the child; only the dup2 copy on its stdout
    // survives exec.
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    pid_t pid;
    int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must close its write end, or read would never see end of file.
    close(pipeFds[1]);
    if (rc != 0) {
      close(pipeFds[0]);
      if (rc == ENOENT) throw EProcess("Executable not found: \"" + program + "\"");
      throw EProcess("Failed to execute " + program + ", error code: " + std::to_string(rc));
    }
    // Read while the child runs so that a long output cannot fill the pipe and stall it.
    std::string output;
    char buf[65536];
    while (true) {
      ssize_t got = read(pipeFds[0], buf, sizeof buf);
      if (got > 0) {
        output.append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        break;
      }
    }
    close(pipeFds[0]);
    int status = 0;
    // The status only reaps the child and is discarded, so a failing program still returns what it
    // printed.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return SplitLines(output);
  }
};

}  // namespace

CommandRunner& SystemCommandRunner() {
  static PosixCommandRunner runner;
  return runner;
}

std::string ShellQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    // A quote closes the word, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += "'";
  return out;
}

}  // namespace zorp
