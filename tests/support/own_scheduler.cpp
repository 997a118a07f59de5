/*
 * Drives a private scheduler through the script named by ZORP_CUPS_SCRIPT, passing a subcommand
 * and a cupsd folder inside the object's own temporary folder. The trimmed output of "own" becomes
 * the server address. A failing call stores its command and error output in FWhy.
 */
#include "support/own_scheduler.h"

#include <sys/stat.h>

#include <chrono>

#include "platform/text.h"

namespace zorp::test {

using namespace std::chrono_literals;

OwnScheduler::OwnScheduler() {
  std::optional<std::string> script = ServiceVar("ZORP_CUPS_SCRIPT");
  if (!script) {
    FWhy = "service variable ZORP_CUPS_SCRIPT not set";
    return;
  }
  FScript = *script;
  // The filters run as user lp: every folder on the way must let it through.
  ::chmod(FDir.Path().c_str(), 0755);
  std::string output;
  if (Script("own", &output)) FServer = Trim(output);
}

OwnScheduler::~OwnScheduler() {
  // An empty FScript means the constructor stopped early, so there is nothing to halt.
  if (!FScript.empty()) Script("halt");
}

bool OwnScheduler::Halt() { return Script("halt"); }

bool OwnScheduler::Resume() { return Script("resume"); }

bool OwnScheduler::Script(const std::string& command, std::string* output) {
  // Each subcommand is given 60 seconds.
  RunResult run = RunWithTimeout({"/bin/bash", FScript, command, FDir.File("cupsd")}, {}, 60s);
  if (run.ExitCode != 0) {
    FWhy = command + ": " + run.Stderr;
    return false;
  }
  if (output) *output = run.Stdout;
  return true;
}

}  // namespace zorp::test
