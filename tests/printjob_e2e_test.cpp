// The print request end to end: the real binary downloads envelopes from a
// loopback server and prints raw commands on the private scheduler's raw
// queue, or on a loopback "network printer".
#include <dirent.h>
#include <gtest/gtest.h>

#include <thread>

#include "platform/text.h"
#include "support/http_test_server.h"
#include "support/http_test_support.h"
#include "support/printer_listener.h"
#include "support/envelopes.h"
#include "support/test_support.h"

namespace zorp {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

struct CapturedJob {
  std::string Data;
  std::string Args;
};

// Jobs the capture backend wrote whose data holds the marker, oldest first.
std::vector<CapturedJob> CapturedWith(const std::string& jobsDir, const std::string& marker) {
  std::vector<std::pair<int, CapturedJob>> found;
  if (DIR* d = opendir(jobsDir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name.size() < 6 || name.substr(name.size() - 5) != ".args") continue;
      std::string base = jobsDir + "/" + name.substr(0, name.size() - 5);
      std::string data = test::ReadFile(base + ".data");
      if (data.find(marker) == std::string::npos) continue;
      int id = std::atoi(name.substr(name.rfind('-') + 1).c_str());
      found.push_back({id, {data, test::ReadFile(base + ".args")}});
    }
    closedir(d);
  }
  std::sort(found.begin(), found.end(), [](auto& a, auto& b) { return a.first < b.first; });
  std::vector<CapturedJob> jobs;
  for (auto& f : found) jobs.push_back(std::move(f.second));
  return jobs;
}

class PrintRequestE2ETest : public ::testing::Test {
 protected:
  void Serve(const std::string& body) {
    server.Server().Get("/job", [body](const httplib::Request&, httplib::Response& res) {
      res.set_content(body, "application/octet-stream");
    });
  }
  test::RunResult RunZorp(const std::string& argument, const std::string& display = "") {
    return test::RunWithTimeout({test::ZorpBinary(), argument}, {{"DISPLAY", display}, {"TEMP", temp.Path()}}, 60s);
  }
  test::TempDir temp;
  test::TestHttpServer server;
};

TEST_F(PrintRequestE2ETest, RawJobLandsByteForByteWithItsCopies) {
  ZORP_REQUIRE_SERVICE(jobs, "ZORP_CUPS_JOBS");
  ZORP_REQUIRE_SERVICE(queue, "ZORP_CUPS_RAW_QUEUE");
  const std::string marker = test::NewToken("raw");
  std::string commands = "\x1b%-12345X@PJL " + marker + "\r\n";
  for (int i = 0; i < 256; ++i) commands += static_cast<char>(i);
  Serve(test::SingleEnvelope(test::JobBuffer("PCC=3|" + commands, 1, queue)));
  test::RunResult r = RunZorp("trellumovi:" + server.BaseUrl() + "/job%3Fid%3D1");
  EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
  EXPECT_EQ(server.Requests().at(0).Target, "/job?id=1");
  std::vector<CapturedJob> captured;
  ASSERT_TRUE(test::WaitFor([&] { return !(captured = CapturedWith(jobs, marker)).empty(); }, 20s));
  ASSERT_EQ(captured.size(), 1u);
  EXPECT_TRUE(captured[0].Data == commands) << "the queue received other bytes";
  EXPECT_NE(captured[0].Args.find("copies=3"), std::string::npos) << captured[0].Args;
}

TEST_F(PrintRequestE2ETest, GroupOfTwoJobsPrintsBothInOrder) {
  ZORP_REQUIRE_SERVICE(jobs, "ZORP_CUPS_JOBS");
  ZORP_REQUIRE_SERVICE(queue, "ZORP_CUPS_RAW_QUEUE");
  const std::string marker = test::NewToken("group");
  Serve(test::GroupEnvelope({test::JobBuffer(marker + " first", 1, queue + "|1"), test::JobBuffer(marker + " second", 1, queue)}));
  test::RunResult r = RunZorp("trellumovi:" + server.BaseUrl() + "/job");
  EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
  std::vector<CapturedJob> captured;
  ASSERT_TRUE(test::WaitFor([&] { return (captured = CapturedWith(jobs, marker)).size() == 2; }, 20s));
  EXPECT_EQ(captured[0].Data, marker + " first");
  EXPECT_EQ(captured[1].Data, marker + " second");
}

TEST_F(PrintRequestE2ETest, NetworkPrinterGetsEveryCopy) {
  test::PrinterListener printer;
  Serve(test::SingleEnvelope(test::JobBuffer("PCC=2|^XA^FDlabel^XZ", 4, "|127.0.0.1|" + std::to_string(printer.Port))));
  test::RunResult r = RunZorp("trellumovi:" + server.BaseUrl() + "/job");
  EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
  EXPECT_EQ(printer.Received(2), (std::vector<std::string>{"^XA^FDlabel^XZ", "^XA^FDlabel^XZ"}));
}

TEST_F(PrintRequestE2ETest, MissingPrinterWithoutDisplayIsReportedOnStandardError) {
  Serve(test::SingleEnvelope(test::JobBuffer("data", 1, "NoSuchQueue")));
  test::RunResult r = RunZorp("trellumovi:" + server.BaseUrl() + "/job");
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_NE(r.Stderr.find("Trellumo Error: The specified printer name \"NoSuchQueue\" does not exist or is not "
                          "installed in this machine."),
            std::string::npos)
      << r.Stderr;
}

TEST_F(PrintRequestE2ETest, MissingPrinterShowsARealMessageBox) {
  ZORP_REQUIRE_SERVICE(display, "ZORP_TEST_DISPLAY");
  Serve(test::SingleEnvelope(test::JobBuffer("data", 1, "NoSuchQueue")));
  test::ChildProcess zorp({test::ZorpBinary(), "trellumovi:" + server.BaseUrl() + "/job"},
                          {{"DISPLAY", display}, {"TEMP", temp.Path()}});
  const std::string window = test::WaitForWindow(display, "^Trellumo Error$", 30s);
  ASSERT_NE(window, "");
  test::Xdotool(display, "windowfocus --sync " + window + " key Return");
  test::RunResult r = zorp.Wait(30s);
  EXPECT_FALSE(r.TimedOut);
  EXPECT_EQ(r.ExitCode, 0);
}

// The real GTK print dialog lists the private scheduler's queues; the queue
// and the copies chosen there print the job.
TEST_F(PrintRequestE2ETest, PrintDialogChoiceOfQueueAndCopiesPrints) {
  ZORP_REQUIRE_SERVICE(display, "ZORP_TEST_DISPLAY");
  ZORP_REQUIRE_SERVICE(jobs, "ZORP_CUPS_JOBS");
  const std::string marker = test::NewToken("dialog");
  Serve(test::SingleEnvelope(test::JobBuffer("PCC=2|" + marker, 5)));
  test::ChildProcess zorp({test::ZorpBinary(), "trellumovi:" + server.BaseUrl() + "/job"},
                          {{"DISPLAY", display}, {"TEMP", temp.Path()}});
  const std::string window = test::WaitForWindow(display, "^Print$", 30s);
  ASSERT_NE(window, "");
  std::this_thread::sleep_for(2s);  // the dialog lists the queues as the scheduler answers
  // The first row is the raw queue; the copies field; the Print button.
  test::Xdotool(display, "windowfocus --sync " + window + " mousemove --window " + window + " 80 86 click 1");
  std::this_thread::sleep_for(300ms);
  test::Xdotool(display, "mousemove --window " + window + " 470 370 click --repeat 3 1 key ctrl+a type 3");
  test::Xdotool(display, "key Tab");
  std::this_thread::sleep_for(300ms);
  test::Xdotool(display, "mousemove --window " + window + " 580 486 click 1");
  test::RunResult r = zorp.Wait(30s);
  EXPECT_FALSE(r.TimedOut);
  EXPECT_EQ(r.ExitCode, 0);
  std::vector<CapturedJob> captured;
  EXPECT_TRUE(test::WaitFor([&] { return (captured = CapturedWith(jobs, marker)).size() == 3; }, 20s))
      << captured.size() << " jobs";
  for (const CapturedJob& job : captured) {
    EXPECT_EQ(job.Data, marker);
    EXPECT_NE(job.Args.find("copies=2"), std::string::npos);
    EXPECT_NE(job.Args.find("printer=zorp-a-raw"), std::string::npos);
  }
}

TEST_F(PrintRequestE2ETest, CancelledPrintDialogPrintsNothing) {
  ZORP_REQUIRE_SERVICE(display, "ZORP_TEST_DISPLAY");
  ZORP_REQUIRE_SERVICE(jobs, "ZORP_CUPS_JOBS");
  const std::string marker = test::NewToken("cancel");
  Serve(test::SingleEnvelope(test::JobBuffer(marker, 5)));
  test::ChildProcess zorp({test::ZorpBinary(), "trellumovi:" + server.BaseUrl() + "/job"},
                          {{"DISPLAY", display}, {"TEMP", temp.Path()}});
  const std::string window = test::WaitForWindow(display, "^Print$", 30s);
  ASSERT_NE(window, "");
  test::Xdotool(display, "windowfocus --sync " + window + " key Escape");
  test::RunResult r = zorp.Wait(30s);
  EXPECT_FALSE(r.TimedOut);
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_TRUE(CapturedWith(jobs, marker).empty());
}

}  // namespace
}  // namespace zorp
