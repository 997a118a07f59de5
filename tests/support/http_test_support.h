// Helpers for the tests that talk to the loopback servers of
// tests/services/30-http.sh: unique tokens, the requests a server recorded
// under a token, and the connections seen by the shared TLS recorders.
#pragma once

#include <string>
#include <vector>

namespace zorp::test {

// A token unique to this process and call, usable as a URL path segment.
std::string NewToken(const std::string& prefix);

struct RecordedRequest {
  std::string Line;  // "GET /token/... HTTP/1.1"
  std::string Sni;   // "-" when the client sent no server name
  std::string Tls;   // "-" on plain HTTP
  std::vector<std::string> Headers;
  std::string Body;
  std::string Header(const std::string& name) const;  // value of the first such header, "" when none
};

// The requests the HTTP(S) server recorded under token, in order.
std::vector<RecordedRequest> RecordedRequests(const std::string& logDir, const std::string& token);

// Lines a shared log received while this object lived. Holds an exclusive
// lock on the log for its lifetime, so that tests in other processes using
// the same server do not interleave with this one.
class SharedLogWatch {
 public:
  SharedLogWatch(const std::string& logDir, const std::string& name);
  ~SharedLogWatch();
  SharedLogWatch(const SharedLogWatch&) = delete;
  SharedLogWatch& operator=(const SharedLogWatch&) = delete;
  std::vector<std::string> NewLines() const;

 private:
  std::string FPath;
  int FLockFd = -1;
  size_t FStart = 0;
};

}  // namespace zorp::test
