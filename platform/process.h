// External commands. Shell command lines ("lpr", LibreOffice, "gconftool-2")
// and child processes without a shell ("lpstat", "lpoptions") go through one
// interface so that tests can record or script them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zorp {

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Runs the command line through "/bin/sh" "-c" and waits for it. Returns
  // the raw wait status (0 only when the shell exited with code 0), or -1
  // when no process could be started.
  virtual int RunShell(const std::string& commandLine) = 0;
  // Runs a program found on the search path, each argument on its own, no
  // shell; waits for it and returns its standard output split into lines.
  // Raises EProcess when the program cannot be started.
  virtual std::vector<std::string> RunProgram(const std::string& program,
                                              const std::vector<std::string>& args) = 0;
};

// The real runner over fork/exec.
CommandRunner& SystemCommandRunner();

// Quotes a text for "/bin/sh" so that it reaches the command as exactly one
// argument, whatever bytes it holds.
std::string ShellQuote(std::string_view text);

}  // namespace zorp
