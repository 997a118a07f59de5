// The real program, under the test X server, reporting to the loopback servers.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <iostream>
#include <sstream>
#include <thread>

#include "support/http_test_support.h"
#include "support/test_support.h"

namespace zorp {
namespace {

using namespace std::chrono_literals;

class ReportsEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZORP_REQUIRE_SERVICE(display, "ZORP_TEST_DISPLAY");
    ZORP_REQUIRE_SERVICE(http, "ZORP_HTTP_PORT");
    ZORP_REQUIRE_SERVICE(log, "ZORP_HTTP_LOG");
    displayName = display;
    httpPort = http;
    logDir = log;
    token = test::NewToken("e2e");
  }

  std::map<std::string, std::string> Env() {
    return {{"DISPLAY", displayName}, {"XDG_CONFIG_HOME", dir.Path()}, {"HOME", dir.Path()}};
  }
  std::string Url(const std::string& path) { return "http://127.0.0.1:" + httpPort + "/" + token + path; }
  std::vector<std::string> RequestLines() {
    std::vector<std::string> lines;
    for (const auto& r : test::RecordedRequests(logDir, token)) lines.push_back(r.Line);
    return lines;
  }
  std::string Xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::RunWithTimeout(argv, {{"DISPLAY", displayName}}, 5s).Stdout;
  }
  // Presses Escape on the form until the program has ended: right after it
  // maps, the form may not take keys yet (a loaded machine, the sanitizer
  // build still laying out a long text). True once the program ended.
  template <typename Run>
  bool CloseWithEscape(const std::string& id, Run& run, std::chrono::seconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    do {
      Xdotool({"windowfocus", "--sync", id, "key", "Escape"});
      if (run.wait_for(1s) == std::future_status::ready) return true;
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }
  // The process of this test's program run: the one whose command line holds the token.
  std::string ProgramPid() {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string cmdline = test::FileExists(entry.path() / "cmdline") ? test::ReadFile(entry.path() / "cmdline") : "";
      if (cmdline.rfind(test::ZorpBinary(), 0) == 0 && cmdline.find(token) != std::string::npos) return name;
    }
    return "";
  }
  // Windows of this test's program with that exact title, waiting up to the limit for one.
  std::vector<std::string> WaitForWindows(const std::string& title, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      std::string pid = ProgramPid();
      std::string out = pid.empty() ? "" : Xdotool({"search", "--all", "--pid", pid, "--name", "^" + title + "$"});
      std::vector<std::string> ids;
      std::istringstream in(out);
      for (std::string id; in >> id;) ids.push_back(id);
      if (!ids.empty() || std::chrono::steady_clock::now() > deadline) return ids;
      std::this_thread::sleep_for(50ms);
    }
  }
  // Runs the program, which must end by itself without showing a window.
  test::RunResult RunQuietly(const std::vector<std::string>& args) {
    std::vector<std::string> argv{test::ZorpBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto run = std::async(std::launch::async, [&] { return test::RunWithTimeout(argv, Env(), 20s); });
    if (run.wait_for(10s) != std::future_status::ready) {
      // Say what it shows instead of waiting for the time limit.
      for (const char* title : {"Trellumo Error", "Error Report - Trellumo Processor"})
        for (const std::string& id : WaitForWindows(title, 0ms))
          ADD_FAILURE() << "window shown: " << title << " " << id;
    }
    return run.get();
  }

  test::TempDir dir;
  std::string displayName, httpPort, logDir, token;
};

TEST_F(ReportsEndToEndTest, VersionRequestReachesTheServer) {
  test::RunResult result = RunQuietly({"-getZorpVersion:" + Url("/status/204?page=1")});
  EXPECT_EQ(result.ExitCode, 0) << result.Stderr;
  EXPECT_EQ(RequestLines(), std::vector<std::string>{"GET /" + token + "/status/204?page=1&zorpVer=6.0 HTTP/1.1"});
  auto requests = test::RecordedRequests(logDir, token);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Header("User-Agent"), "ZORP/6.0(Linux)");
}

TEST_F(ReportsEndToEndTest, UrlFormRunsBothReportsInOrder) {
  // The items of the URL form arrive percent-encoded, as a browser passes them.
  std::string encoded = "http%3A%2F%2F127.0.0.1%3A" + httpPort + "%2F" + token + "%2Fok%3Fa%3D1";
  test::RunResult result =
      RunQuietly({"trellumovi:-getPrinters:" + encoded + " -getZorpVersion:" + Url("/status/200")});
  EXPECT_EQ(result.ExitCode, 0) << result.Stderr;
  auto lines = RequestLines();
  ASSERT_EQ(lines.size(), 2u);
  // Whatever printers this machine has, their names arrive as Base64, unencoded.
  std::string prefix = "GET /" + token + "/ok?a=1&printers=", suffix = " HTTP/1.1";
  ASSERT_EQ(lines[0].rfind(prefix, 0), 0u) << lines[0];
  ASSERT_GE(lines[0].size(), prefix.size() + suffix.size());
  EXPECT_EQ(lines[0].substr(lines[0].size() - suffix.size()), suffix);
  std::string names = lines[0].substr(prefix.size(), lines[0].size() - prefix.size() - suffix.size());
  EXPECT_EQ(names.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
            std::string::npos)
      << names;
  EXPECT_EQ(lines[1], "GET /" + token + "/status/200&zorpVer=6.0 HTTP/1.1");
}

TEST_F(ReportsEndToEndTest, ErrorReportWindowHoldsTheProgramUntilClosed) {
  std::vector<std::string> argv{test::ZorpBinary(), "-getZorpVersion:" + Url("/status/500?body=server%20trouble")};
  auto run = std::async(std::launch::async, [&] { return test::RunWithTimeout(argv, Env(), 30s); });

  std::vector<std::string> ids = WaitForWindows("Error Report - Trellumo Processor", 15s);
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(Xdotool({"getwindowname", ids[0]}), "Error Report - Trellumo Processor\n");
  EXPECT_NE(Xdotool({"getwindowgeometry", ids[0]}).find("Geometry: 564x305"), std::string::npos);
  EXPECT_EQ(run.wait_for(500ms), std::future_status::timeout) << "the program must wait for the form";

  ASSERT_TRUE(CloseWithEscape(ids[0], run, 20s)) << "the program must end once the form is closed";
  test::RunResult result = run.get();
  EXPECT_FALSE(result.TimedOut);
  EXPECT_EQ(result.ExitCode, 0) << result.Stderr;
  EXPECT_EQ(RequestLines().size(), 1u);
}

// 64 MiB of zeros, sent compressed in a few kilobytes and shown in the
// report as a mebibyte of replacement characters on one line: the form is up
// at once and the program holds little more than what it shows.
TEST_F(ReportsEndToEndTest, ErrorReportOfAHugeAnswerShowsAtOnceInLittleMemory) {
  std::vector<std::string> argv{test::ZorpBinary(), "-getZorpVersion:" + Url("/bomb/67108864?st=500&enc=gzip")};
  auto run = std::async(std::launch::async, [&] { return test::RunWithTimeout(argv, Env(), 60s); });

  const auto start = std::chrono::steady_clock::now();
  std::vector<std::string> ids = WaitForWindows("Error Report - Trellumo Processor", 30s);
  const auto shownAfter = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(ids.size(), 1u);
  // Generous for a loaded machine or the sanitizer build; a form laying out
  // the mebibyte as one line takes minutes.
  EXPECT_LT(shownAfter, 15s);
  const std::string status = test::ReadFile("/proc/" + ProgramPid() + "/status");
  const size_t at = status.find("VmHWM:");
  ASSERT_NE(at, std::string::npos);
  const long peakKb = std::atol(status.c_str() + at + 6);
  std::cout << "form shown after " << std::chrono::duration_cast<std::chrono::milliseconds>(shownAfter).count()
            << " ms, peak " << peakKb << " KiB\n";
  EXPECT_LT(peakKb, 256 * 1024);

  ASSERT_TRUE(CloseWithEscape(ids[0], run, 20s));
  test::RunResult result = run.get();
  EXPECT_EQ(result.ExitCode, 0) << result.Stderr;
}

}  // namespace
}  // namespace zorp