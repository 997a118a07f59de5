/*
 * Helpers that scan a jobs folder for .args files, parse their name=value lines and match job
 * titles. They also poll through WaitFor until the expected jobs have appeared. Each job is found
 * by its .args file, and the returned path drops the extension so that callers can add .data or
 * .args themselves.
 */
#include "support/captured_jobs.h"

#include <filesystem>
#include <thread>

#include "platform/text.h"
#include "support/test_support.h"

namespace zorp::test {

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  // Each search starts one character past the previous hit, so overlapping matches count: "aa"
  // occurs twice in "aaa".
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::map<std::string, std::string> ReadArgs(const std::string& argsPath) {
  std::map<std::string, std::string> args;
  for (const std::string& line : SplitLines(ReadFile(argsPath))) {
    size_t eq = line.find('=');
    // The split is at the first '=', so a value may itself hold '='. Lines without '=' are
    // dropped, and a repeated name keeps its last value.
    if (eq != std::string::npos) args[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return args;
}

std::map<std::string, std::string> CapturedTitles(const std::string& jobsDir, const std::string& marker) {
  std::map<std::string, std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(jobsDir)) {
    if (entry.path().extension() != ".args") continue;
    const std::string title = ReadArgs(entry.path())["title"];
    if (title.find(marker) == std::string::npos) continue;
    const std::string base = entry.path().string();
    // Cuts the five characters of ".args" off the path.
    found[title] = base.substr(0, base.size() - 5);
  }
  return found;
}

std::map<std::string, std::string> SettledCaptures(const std::string& jobsDir, const std::string& marker, size_t count,
                                                   std::chrono::milliseconds limit) {
  WaitFor([&] { return CapturedTitles(jobsDir, marker).size() >= count; }, limit);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // The answer comes from a fresh scan, so it may hold more than count jobs, or fewer if the wait
  // ran out.
  return CapturedTitles(jobsDir, marker);
}

std::string WaitForJob(const std::string& jobsDir, const std::string& title, std::chrono::milliseconds limit) {
  std::string found;
  WaitFor(
      [&] {
        std::error_code ec;
        // This form of the iterator sets ec rather than throwing, so a folder that does not exist
        // yet ends the scan empty and the wait keeps polling.
        for (const auto& entry : std::filesystem::directory_iterator(jobsDir, ec)) {
          if (entry.path().extension() != ".args") continue;
          const std::string path = entry.path().string();
          if (ReadArgs(path)["title"] == title) {
            found = path.substr(0, path.size() - 5);
            return true;
          }
        }
        return false;
      },
      limit);
  return found;
}

}  // namespace zorp::test
