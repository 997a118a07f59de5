/*
 * Runs a cpp-httplib server, plain or TLS, on a background thread at a free port. A pre-routing
 * hook records each request under a mutex before any route answers it. Tests add GET routes that
 * serve fixed bodies. The TLS certificate and key come from one openssl run per process, kept in a
 * temporary folder owned by a function-local static.
 */
#include "support/http_test_server.h"

#include <cstdlib>
#include <stdexcept>

#include "support/test_support.h"

namespace zorp::test {

namespace {

struct CertificateFiles {
  TempDir Dir;
  std::string Cert = Dir.File("cert.pem");
  std::string Key = Dir.File("key.pem");
  CertificateFiles() {
    // Makes a self-signed RSA certificate for CN=localhost with an unencrypted key (-nodes) valid
    // for two days. A nonzero exit raises with openssl's stderr.
    RunResult r = RunWithTimeout({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                                  "/CN=localhost", "-keyout", Key, "-out", Cert},
                                 {}, std::chrono::seconds(60));
    if (r.ExitCode != 0) throw std::runtime_error("openssl req failed: " + r.Stderr);
  }
};

const CertificateFiles& Certificates() {
  // The files are made on the first call only, and every later server in the process reuses them.
  static CertificateFiles files;
  return files;
}

}  // namespace

const std::string& TestCertificateFile() { return Certificates().Cert; }
const std::string& TestKeyFile() { return Certificates().Key; }

TestHttpServer::TestHttpServer(Scheme scheme, const std::string& host)
    : FScheme(scheme == Scheme::Https ? "https" : "http"), FHost(host) {
  if (scheme == Scheme::Https)
    FServer = std::make_unique<httplib::SSLServer>(TestCertificateFile().c_str(), TestKeyFile().c_str());
  else
    FServer = std::make_unique<httplib::Server>();
  // Recorded before the handler answers, so that a client that has its
  // answer always finds its request recorded.
  FServer->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    std::lock_guard lock(FMutex);
    // Uses the path when the request has no target.
    std::string target = req.target.empty() ? req.path : req.target;
    FRequests.push_back({req.method, target, req.body, req.headers});
    // Unhandled passes the request on to the routes registered with Get.
    return httplib::Server::HandlerResponse::Unhandled;
  });
  FServer->set_read_timeout(10, 0);
  FServer->set_write_timeout(10, 0);
  // bind_to_any_port picks a free port and returns it. A value of 0 or less means no port could be
  // bound.
  FPort = FServer->bind_to_any_port(host.c_str());
  if (FPort <= 0) throw std::runtime_error("cannot bind a test server on " + host);
  FThread = std::thread([this] { FServer->listen_after_bind(); });
  // Waits at most about 500 × 2 ms = 1 s for the listener to start, then returns even if it has
  // not.
  for (int i = 0; i < 500 && !FServer->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

TestHttpServer::~TestHttpServer() {
  // stop makes listen_after_bind return, so the join can finish.
  FServer->stop();
  if (FThread.joinable()) FThread.join();
}

std::string TestHttpServer::BaseUrl() const {
  // A colon means an IPv6 literal, so "::1" becomes "[::1]".
  std::string host = FHost.find(':') != std::string::npos ? "[" + FHost + "]" : FHost;
  return FScheme + "://" + host + ":" + std::to_string(FPort);
}

std::string TestHttpServer::ServeJob(const std::string& path, const std::string& body) {
  FServer->Get(path, [body](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/octet-stream");
  });
  return "trellumovi:" + BaseUrl() + path;
}

std::vector<ServedRequest> TestHttpServer::Requests() {
  std::lock_guard lock(FMutex);
  // Returns a copy taken under the lock while the server thread may still be appending.
  return FRequests;
}

}  // namespace zorp::test
