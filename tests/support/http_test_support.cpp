/*
 * Reads the log files that external test servers write. Per-token request logs are parsed into
 * records, and a shared log is watched from the byte offset it had when watching began. The watch
 * holds an exclusive file lock for its whole life. Tokens combine the process id, a per-process
 * counter and a clock fraction, so that concurrent test processes and repeated calls get distinct
 * names.
 */
#include "support/http_test_support.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include "platform/text.h"
#include "support/test_support.h"

namespace zorp::test {

std::string NewToken(const std::string& prefix) {
  // The atomic counter keeps calls from different threads distinct within one process, and the pid
  // separates processes.
  static std::atomic<int> counter{0};
  return prefix + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + "-" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 1000000);
}

std::string RecordedRequest::Header(const std::string& name) const {
  for (const std::string& h : Headers)
    if (StartsText(name + ":", h)) return Trim(h.substr(name.size() + 1));
  return "";
}

namespace {
std::string Unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      char c = text[++i];
      // \r and \n become CR and LF, and any other escaped character stands for itself, so "\\"
      // gives one backslash. A lone backslash at the very end is kept.
      out += c == 'r' ? '\r' : c == 'n' ? '\n' : c;
    } else {
      out += text[i];
    }
  }
  return out;
}
}  // namespace

std::vector<RecordedRequest> RecordedRequests(const std::string& logDir, const std::string& token) {
  std::vector<RecordedRequest> requests;
  std::string path = logDir + "/" + token + ".log";
  // A token with no log yet has simply received no requests.
  if (!FileExists(path)) return requests;
  std::istringstream in(ReadFile(path));
  std::string line;
  RecordedRequest current;
  while (std::getline(in, line)) {
    auto value = [&](size_t n) { return line.substr(n); };
    if (line.rfind("REQUEST ", 0) == 0) {
      // Each REQUEST line starts a fresh record, the following lines fill it, and only END appends
      // it. A request cut off before END is therefore left out.
      current = RecordedRequest();
      current.Line = value(8);
    } else if (line.rfind("SNI ", 0) == 0)
      current.Sni = value(4);
    else if (line.rfind("TLS ", 0) == 0)
      current.Tls = value(4);
    else if (line.rfind("HEADER ", 0) == 0)
      current.Headers.push_back(value(7));
    else if (line.rfind("BODY ", 0) == 0)
      current.Body = Unescape(value(5));
    else if (line == "END")
      requests.push_back(current);
  }
  return requests;
}

SharedLogWatch::SharedLogWatch(const std::string& logDir, const std::string& name)
    : FPath(logDir + "/" + name + ".log") {
  FLockFd = ::open((logDir + "/" + name + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
  // Blocks until any other process holding the lock releases it. If the lock file cannot be
  // opened, the watch runs without a lock.
  if (FLockFd >= 0) flock(FLockFd, LOCK_EX);
  // The size at the start is the offset NewLines reads from, so only later appends are returned.
  if (FileExists(FPath)) FStart = ReadFile(FPath).size();
}

SharedLogWatch::~SharedLogWatch() {
  // Closing the descriptor releases the flock.
  if (FLockFd >= 0) ::close(FLockFd);
}

std::vector<std::string> SharedLogWatch::NewLines() const {
  if (!FileExists(FPath)) return {};
  std::string text = ReadFile(FPath);
  // A log that has not grown, or has shrunk, yields no lines.
  return text.size() > FStart ? SplitLines(std::string_view(text).substr(FStart)) : std::vector<std::string>{};
}

}  // namespace zorp::test
