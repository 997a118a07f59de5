// An HTTP or HTTPS server on loopback, in the test process, for tests that
// run the real client or the real binary against scripted responses. Every
// request is recorded. Test-only: it exposes cpp-httplib's types.
#pragma once

#include <httplib.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zorp::test {

struct ServedRequest {
  std::string Method;
  std::string Target;  // path with query, as sent
  std::string Body;
  httplib::Headers Headers;
};

class TestHttpServer {
 public:
  enum class Scheme { Http, Https };
  // Listens on host (127.0.0.1 or ::1) at a free port; HTTPS uses a
  // self-signed certificate made once per test process.
  explicit TestHttpServer(Scheme scheme = Scheme::Http, const std::string& host = "127.0.0.1");
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  httplib::Server& Server() { return *FServer; }
  int Port() const { return FPort; }
  // "http://127.0.0.1:PORT" (IPv6 hosts in brackets).
  std::string BaseUrl() const;
  std::vector<ServedRequest> Requests();
  // Serves body as the download at path; returns the program's print
  // request for it ("trellumovi:" + the URL).
  std::string ServeJob(const std::string& path, const std::string& body);

 private:
  std::unique_ptr<httplib::Server> FServer;
  std::thread FThread;
  std::mutex FMutex;
  std::vector<ServedRequest> FRequests;
  std::string FScheme;
  std::string FHost;
  int FPort = 0;
};

// The self-signed certificate and key files of the test process.
const std::string& TestCertificateFile();
const std::string& TestKeyFile();

}  // namespace zorp::test
