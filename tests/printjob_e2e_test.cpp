// The print request end to end: the real binary downloads envelopes from a
// loopback server and prints raw commands on the private scheduler's raw
// queue, or on a loopback "network printer".
#include <dirent.h>
#include <gtest/gtest.h>

#include <thread>

#include "platform/text.h"
#include "support/envelopes.h"
#include "support/http_test_server.h"
#include "support/http_test_support.h"
#include "support/openssl_cli.h"
#include "support/printer_listener.h"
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
  void Serve(const std::string& body) { server.ServeJob("/job", body); }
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
  Serve(test::GroupEnvelope(
      {test::JobBuffer(marker + " first", 1, queue + "|1"), test::JobBuffer(marker + " second", 1, queue)}));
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
  // The dialog may not take keys yet while it still lists the printers (the
  // sanitizer build is slow): press Escape until it is gone.
  EXPECT_TRUE(test::WaitFor(
      [&] {
        test::Xdotool(display, "windowfocus --sync " + window + " key Escape");
        return test::WaitFor([&] { return test::WaitForWindow(display, "^Print$", 0ms).empty(); }, 1s);
      },
      20s));
  test::RunResult r = zorp.Wait(30s);
  EXPECT_FALSE(r.TimedOut);
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_TRUE(CapturedWith(jobs, marker).empty());
}

// Against the shared loopback server, which can break off a first answer
// and send bodies far longer than their envelopes.
class DownloadE2ETest : public PrintRequestE2ETest {
 protected:
  void SetUp() override {
    ZORP_REQUIRE_SERVICE(http, "ZORP_HTTP_PORT");
    httpPort = http;
  }
  std::string Url(const std::string& path) {
    return "trellumovi:http://127.0.0.1:" + httpPort + "/" + test::NewToken("download") + path;
  }
  test::RunResult RunMeasured(const std::string& argument) {
    return test::RunMeasuringMemory({test::ZorpBinary(), argument}, {{"DISPLAY", ""}, {"TEMP", temp.Path()}}, 120s);
  }
  std::string httpPort;
};

TEST_F(DownloadE2ETest, BrokenFirstAnswerPrintsOnlyTheSecond) {
  ZORP_REQUIRE_SERVICE(jobs, "ZORP_CUPS_JOBS");
  ZORP_REQUIRE_SERVICE(queue, "ZORP_CUPS_RAW_QUEUE");
  test::PrinterListener printer;
  const std::string marker = test::NewToken("cut");
  const std::string queued = marker + " queued " + std::string(500, 'q');
  const std::string sent = marker + " sent " + std::string(500, 's');
  const std::string envelope = test::GroupEnvelope(
      {test::JobBuffer(queued, 1, queue), test::JobBuffer(sent, 4, "|127.0.0.1|" + std::to_string(printer.Port))});
  // The first answer announces the whole envelope and breaks off in the middle.
  test::RunResult r = RunZorp(Url("/cut?hex=" + test::Hex(envelope)));
  EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
  EXPECT_EQ(r.Stderr.find("Trellumo Error"), std::string::npos) << r.Stderr;
  EXPECT_EQ(printer.Received(1), std::vector<std::string>{sent});
  std::vector<CapturedJob> captured;
  ASSERT_TRUE(test::WaitFor([&] { return !(captured = CapturedWith(jobs, marker)).empty(); }, 20s));
  ASSERT_EQ(captured.size(), 1u);
  EXPECT_EQ(captured[0].Data, queued);
}

// Bodies that decode or run far past what their envelope declares cost the
// program no more than the envelope; a job of announced size costs about one
// copy of the body. Each figure is the peak of one run of the program.
TEST_F(DownloadE2ETest, MemoryStaysNearTheEnvelopeWhateverFollowsIt) {
  test::PrinterListener printer;
  const std::string payload = "^XA" + std::string(1000, 'b') + "^XZ";
  const std::string envelope =
      test::SingleEnvelope(test::JobBuffer(payload, 4, "|127.0.0.1|" + std::to_string(printer.Port)));
  const std::string hex = test::Hex(envelope);
  size_t printed = 0;
  auto peakOf = [&](const std::string& argument) {
    test::RunResult r = RunMeasured(argument);
    EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
    EXPECT_EQ(r.Stderr.find("Trellumo Error"), std::string::npos) << r.Stderr;
    ++printed;
    return r.PeakRssKb;
  };
  const long baseline = peakOf(Url("/bomb/0?hex=" + hex));
  ASSERT_GT(baseline, 0);
  std::cout << "peak of the plain envelope: " << baseline << " KiB\n";
  struct Bomb {
    const char* Encoding;
    const char* Size;
  } bombs[] = {{"gzip", "1073741824"}, {"deflate", "1073741824"}, {"zstd", "4294967296"}, {"chunked", "1610612736"}};
  for (const Bomb& bomb : bombs) {
    const long peak = peakOf(Url("/bomb/" + std::string(bomb.Size) + "?enc=" + bomb.Encoding + "&hex=" + hex));
    std::cout << "peak with " << bomb.Size << " bytes (" << bomb.Encoding << ") after it: " << peak << " KiB, "
              << (peak - baseline) << " KiB above\n";
    EXPECT_LT(peak - baseline, 8 * 1024) << bomb.Encoding;
  }

  // 64 MiB of job, announced with the body's length.
  const std::string big = test::SingleEnvelope(
      test::JobBuffer(std::string(64 << 20, 'j'), 4, "|127.0.0.1|" + std::to_string(printer.Port)));
  Serve(big);
  const long peak = peakOf("trellumovi:" + server.BaseUrl() + "/job");
  std::cout << "peak with a 64 MiB job: " << peak << " KiB, " << (peak - baseline) << " KiB above\n";
  EXPECT_GT(peak - baseline, 48 * 1024);  // the figure does see the body
  // One copy and what the allocator (and, in the sanitizer build, its
  // shadow) adds to it; a second copy would take 128 MiB.
  EXPECT_LT(peak - baseline, 80 * 1024);

  const std::vector<std::string> received = printer.Received(printed);
  ASSERT_EQ(received.size(), printed);
  for (size_t i = 0; i + 1 < received.size(); ++i) EXPECT_EQ(received[i], payload) << i;
  EXPECT_EQ(received.back().size(), size_t{64} << 20);
}

// What a body costs when it decodes to a gigabyte: an envelope the program
// accepts is held once, in a buffer sized to its declared end; an answer it
// only shows (or a report's answer it ignores) is kept to a mebibyte.
TEST_F(DownloadE2ETest, MemoryOfHugeAnswersIsOneEnvelopeOrOneMebibyte) {
  auto peakOf = [&](const std::string& argument, const std::string& shows) {
    test::RunResult r = RunMeasured(argument);
    EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
    EXPECT_NE(r.Stderr.find(shows.empty() ? "" : shows), std::string::npos);
    if (shows.empty()) {
      EXPECT_EQ(r.Stderr.find("Trellumo Error"), std::string::npos) << r.Stderr.substr(0, 2000);
    }
    return r.PeakRssKb;
  };
  const std::string ping = "-getZorpVersion:http://127.0.0.1:" + httpPort + "/" + test::NewToken("ping");
  const long baseline = peakOf(ping + "/status/204", "");
  ASSERT_GT(baseline, 0);
  const long MiB = 1024;  // in KiB
  const std::string gibibyte = "/bomb/1073741824?enc=gzip";
  const std::string report = "Error Report - Trellumo Processor:";  // on standard error, without a display
  struct Case {
    std::string Argument;
    std::string Shows;
  } cases[] = {
      {Url(gibibyte + "&st=500"), report},
      {Url(gibibyte + "&hex=" + test::Hex("<html>")), report},
      {ping + gibibyte, ""},
      {ping + gibibyte + "&st=404", report},
  };
  for (const Case& c : cases) {
    const long peak = peakOf(c.Argument, c.Shows);
    std::cout << c.Argument.substr(c.Argument.find("/bomb")) << ": " << (peak - baseline) << " KiB above\n";
    EXPECT_LT(peak - baseline, 32 * MiB) << c.Argument;
  }
  // A job of 128 MiB and a byte, sent compressed: growing by doubling would
  // hold twice that for a moment. The job's target kind is skipped silently.
  const int32_t jobBytes = (128 << 20) + 1;
  const std::string head = "cpj\x02"s + test::Le32(0) + test::Le32(jobBytes) + "\x09";
  const long peak = peakOf(Url("/bomb/" + std::to_string(jobBytes - 1) + "?enc=gzip&hex=" + test::Hex(head)), "");
  std::cout << "a 128 MiB envelope sent compressed: " << (peak - baseline) << " KiB above\n";
  EXPECT_GT(peak - baseline, 100 * MiB);
  EXPECT_LT(peak - baseline, 128 * MiB + 32 * MiB);
}

}  // namespace
}  // namespace zorp