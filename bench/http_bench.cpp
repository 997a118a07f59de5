// Costs of the server exchange over loopback, against an in-process
// cpp-httplib server: one report exchange (fresh client, connection and, for
// https, handshake each time, as every report makes), a large download into
// memory, the same body only shown (kept to a mebibyte), and the six attempts against a port that refuses. Plain
// libcurl with default options is measured beside them as the baseline.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "app/exchange.h"
#include "app/mainform.h"
#include "platform/application.h"
#include "platform/process.h"
#include "platform/scripted_ui.h"
#include "platform/stream.h"

namespace {

using namespace zorp;

// Shared by every benchmark through TheServers: a plain and a TLS server answering the same routes
// on loopback ports the kernel picks, plus a socket that is bound but never listens, so its port
// refuses every connection.
struct Servers {
  std::string Dir;
  httplib::Server Plain;
  std::unique_ptr<httplib::SSLServer> Secure;
  int PlainPort = 0, SecurePort = 0, RefusedPort = 0;
  int RefusedFd = -1;
  std::thread PlainThread, SecureThread;
  std::string Big;

  // The TLS server needs a certificate, so a self-signed one for one day is made with the openssl
  // command in a fresh temporary folder; without it no benchmark can run, hence the abort.
  Servers() {
    char pattern[] = "/tmp/zorp-bench.XXXXXX";
    Dir = mkdtemp(pattern);
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=bench -keyout " + Dir +
                      "/key.pem -out " + Dir + "/cert.pem 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) std::abort();
    // 64 << 20 is 67108864 bytes, built once and served by the /big route.
    Big.assign(64 << 20, 'x');
    // Applied to both servers so that http and https answer alike: /small with the three-byte
    // "6.0", /big with the 64 MiB body.
    auto routes = [this](httplib::Server& s) {
      s.Get(R"(/small.*)", [](const httplib::Request&, httplib::Response& r) { r.set_content("6.0", "text/plain"); });
      s.Get(R"(/big.*)", [this](const httplib::Request&, httplib::Response& r) {
        r.set_content(Big.data(), Big.size(), "application/octet-stream");
      });
    };
    routes(Plain);
    Secure = std::make_unique<httplib::SSLServer>((Dir + "/cert.pem").c_str(), (Dir + "/key.pem").c_str());
    routes(*Secure);
    // Without it, small TLS records wait for delayed acknowledgements (40 ms).
    Plain.set_tcp_nodelay(true);
    Secure->set_tcp_nodelay(true);
    // Binding before the listen threads start means both ports are known when the constructor
    // returns, so no benchmark builds a URL with port 0.
    PlainPort = Plain.bind_to_any_port("127.0.0.1");
    SecurePort = Secure->bind_to_any_port("127.0.0.1");
    PlainThread = std::thread([this] { Plain.listen_after_bind(); });
    SecureThread = std::thread([this] { Secure->listen_after_bind(); });
    // Bound, never listening: connections are refused.
    RefusedFd = socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed sin_port asks the kernel for any free port; getsockname then reads back the port
    // it chose.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(RefusedFd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(RefusedFd, reinterpret_cast<sockaddr*>(&a), &len);
    RefusedPort = ntohs(a.sin_port);
  }
  // stop must come before join, or the listen loops never return and join blocks; the folder
  // holding the key and certificate is removed last.
  ~Servers() {
    Plain.stop();
    Secure->stop();
    PlainThread.join();
    SecureThread.join();
    close(RefusedFd);
    std::filesystem::remove_all(Dir);
  }
  std::string Url(bool secure, const std::string& host, const std::string& path) const {
    return std::string(secure ? "https://" : "http://") + host + ":" + std::to_string(secure ? SecurePort : PlainPort) +
           path;
  }
};

// A function-local static: built on the first call, which each benchmark makes before its timed
// loop, and destroyed at program exit.
Servers& TheServers() {
  static Servers servers;
  return servers;
}

// Members are built in declared order, which the initialisers rely on: App takes Ui and Form takes
// App.
struct Program {
  ScriptedUserInterface Ui;
  TApplication App{Ui, {}};
  TfrmMain Form{App, SystemCommandRunner()};
};

// One report's exchange: set-up, GET with the fallback, release.
void Exchange(benchmark::State& state, bool secure, const std::string& host, const std::string& path) {
  // Built once per benchmark, so only the exchange inside the loop is timed.
  Program program;
  std::string url = TheServers().Url(secure, host, path);
  for (auto _ : state) {
    TServerExchange exchange(program.Form, url);
    int status = exchange.PerformWithFallback([&](THttpClient& c) { return c.Get(url + "&zorpVer=6.0"); });
    // More than one attempt would mean the fallback ran, and the figure would no longer be the
    // cost of a single exchange.
    if (status != 200 || exchange.AttemptsMade() != 1) state.SkipWithError("exchange failed");
    benchmark::DoNotOptimize(exchange.Output().Bytes().data());
  }
}

void BM_ReportExchangeHttp(benchmark::State& state) { Exchange(state, false, "127.0.0.1", "/small?x"); }
void BM_ReportExchangeHttpsAddress(benchmark::State& state) { Exchange(state, true, "127.0.0.1", "/small?x"); }
// The same as the address case, but with a host name, so resolving "localhost" is part of each
// measured exchange.
void BM_ReportExchangeHttpsNamedHost(benchmark::State& state) { Exchange(state, true, "localhost", "/small?x"); }

// libcurl write callbacks: returning size * count tells libcurl every byte was taken, and any
// other value would end the transfer with an error.
size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }
size_t Keep(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// The baseline: libcurl with its defaults, a fresh handle per request.
void PlainCurl(benchmark::State& state, bool secure) {
  std::string url = TheServers().Url(secure, "127.0.0.1", "/small?x&zorpVer=6.0");
  for (auto _ : state) {
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
    // An empty string lets libcurl offer every encoding it supports; peer and host checks are off
    // because the certificate is self-signed.
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    if (curl_easy_perform(curl) != CURLE_OK) state.SkipWithError("curl failed");
    curl_easy_cleanup(curl);
  }
}
void BM_PlainCurlHttp(benchmark::State& state) { PlainCurl(state, false); }
void BM_PlainCurlHttps(benchmark::State& state) { PlainCurl(state, true); }

void BM_Download64MiB(benchmark::State& state) {
  Program program;
  // A nonzero argument selects https; the registrations run each download benchmark with 0 and
  // with 1.
  std::string url = TheServers().Url(state.range(0) != 0, "127.0.0.1", "/big");
  for (auto _ : state) {
    TServerExchange exchange(program.Form, url);
    exchange.Client().BodyKept = nullptr;  // kept whole, as an accepted envelope is
    int status = exchange.PerformWithFallback([&](THttpClient& c) { return c.Get(url); });
    if (status != 200 || exchange.Output().Size() != (64 << 20)) state.SkipWithError("download failed");
  }
  // Reports throughput: 64 MiB for each iteration.
  state.SetBytesProcessed(state.iterations() * (int64_t{64} << 20));
}

// An answer that is only shown: its first mebibyte kept, the rest received and counted.
void BM_ShownAnswer64MiB(benchmark::State& state) {
  Program program;
  std::string url = TheServers().Url(state.range(0) != 0, "127.0.0.1", "/big");
  for (auto _ : state) {
    TServerExchange exchange(program.Form, url);
    int status = exchange.PerformWithFallback([&](THttpClient& c) { return c.Get(url); });
    // With BodyKept left as the exchange sets it, 1 << 20 bytes are kept and the other 63 << 20
    // are counted as dropped; both are checked, so a change to either split shows up as an error.
    if (status != 200 || exchange.Output().Size() != (1 << 20) || exchange.Client().DroppedBodyBytes() != (63 << 20))
      state.SkipWithError("download failed");
  }
  state.SetBytesProcessed(state.iterations() * (int64_t{64} << 20));
}

// The baseline for the download: libcurl's defaults, the body appended to a string.
void BM_PlainCurlDownload64MiB(benchmark::State& state) {
  std::string url = TheServers().Url(state.range(0) != 0, "127.0.0.1", "/big");
  for (auto _ : state) {
    std::string body;
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Keep);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    if (curl_easy_perform(curl) != CURLE_OK || body.size() != (64 << 20)) state.SkipWithError("curl failed");
    curl_easy_cleanup(curl);
  }
  state.SetBytesProcessed(state.iterations() * (int64_t{64} << 20));
}

void BM_SixAttemptsRefused(benchmark::State& state) {
  Program program;
  // No one listens on this port, so each attempt is refused at once and the loop measures the
  // whole fallback sequence, not any waiting on a server.
  std::string url = "http://127.0.0.1:" + std::to_string(TheServers().RefusedPort) + "/x";
  for (auto _ : state) {
    TServerExchange exchange(program.Form, url);
    // -1 is the status PerformWithFallback returns when no attempt connected.
    if (exchange.PerformWithFallback([&](THttpClient& c) { return c.Get(url); }) != -1) state.SkipWithError("?");
  }
}

// Registration order is the order of the report, with each exchange next to its libcurl baseline.
BENCHMARK(BM_ReportExchangeHttp)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainCurlHttp)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReportExchangeHttpsAddress)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReportExchangeHttpsNamedHost)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainCurlHttps)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Download64MiB)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainCurlDownload64MiB)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShownAnswer64MiB)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SixAttemptsRefused)->Unit(benchmark::kMicrosecond);

}  // namespace

// Supplies main, which reads the benchmark library's command-line flags and runs the registered
// benchmarks.
BENCHMARK_MAIN();
