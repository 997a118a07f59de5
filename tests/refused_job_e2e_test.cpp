// A long PDF job whose CUPS job is cancelled, or whose queue is deleted,
// while the real binary prints it: the program stops printing within
// seconds, reports the refusal, and still prints the next job of the
// request. Likewise a photo PDF job that would eat into the reserve of the
// spool's disk: the later jobs of the request print.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/text.h"
#include "support/captured_jobs.h"
#include "support/envelopes.h"
#include "support/http_test_server.h"
#include "support/http_test_support.h"
#include "support/job_files.h"
#include "support/pdf_documents.h"
#include "support/test_support.h"

namespace zorp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A PDF of `pages` A4 pages that all draw the same few rectangles: quick
// to render, and yet too many to print in the seconds before the refusal.
std::string ManyPagesPdf(int pages) {
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", ""};
  const std::string content = "0 0 1 rg 72 700 200 70 re f 1 0 0 rg 72 72 450 20 re f\n";
  objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
  std::string kids;
  for (int i = 0; i < pages; ++i) {
    kids += std::to_string(objects.size() + 1) + " 0 R ";
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 3 0 R >>");
  }
  objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>";
  return test::PdfOfObjects(objects);
}

// Colour, all pages in order, actual size: the ".zpdf" option fields.
const std::vector<std::string> AllPages = {"0", "0", "A", "0", "0", "N", "0", "D", "0", "0", "0"};

class RefusedJobE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZORP_REQUIRE_SERVICE(scratch, "ZORP_CUPS_SCRATCH_SERVER");
    ZORP_REQUIRE_SERVICE(jobs, "ZORP_CUPS_SCRATCH_JOBS");
    ZORP_REQUIRE_SERVICE(ppd, "ZORP_CUPS_PPD");
    Scratch = scratch;
    Jobs = jobs;
    Queue = "zorp-tmp-" + LowerCase(NewGuidText().substr(1, 8));
    Admin({"-p", Queue, "-E", "-v", "zorpcap:" + Jobs, "-P", ppd});
  }
  void TearDown() override { Run({"/usr/sbin/lpadmin", "-x", Queue}); }

  test::RunResult Run(const std::vector<std::string>& argv) {
    return test::RunWithTimeout(argv, {{"CUPS_SERVER", Scratch}}, 30s);
  }
  void Admin(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/sbin/lpadmin");
    test::RunResult run = Run(args);
    ASSERT_EQ(run.ExitCode, 0) << run.Stderr;
  }
  // "queue-N" of the queue's one job, empty while it has none.
  std::string JobOfQueue() {
    test::RunResult list = Run({"/usr/bin/lpstat", "-o", Queue});
    return list.Stdout.rfind(Queue + "-", 0) == 0 ? list.Stdout.substr(0, list.Stdout.find(' ')) : "";
  }
  // Whether a captured job's title holds the text.
  bool Captured(const std::string& text) {
    for (const auto& entry : fs::directory_iterator(Jobs)) {
      if (entry.path().extension() != ".args") continue;
      if (test::ReadFile(entry.path()).find("title=") != std::string::npos &&
          test::ReadFile(entry.path()).find(text) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  std::string Scratch, Jobs, Queue;
};

// The 2,000-page job is refused about three seconds in; the request's second
// job (a text job on another queue of the same scheduler) prints.
TEST_F(RefusedJobE2ETest, ProgramEndsWithinSecondsOfTheRefusal) {
  struct Case {
    const char* Name;
    bool DeleteQueue;
    const char* Reason;
  };
  for (const Case& c : {Case{"cancel -x", false, "was canceled."}, Case{"lpadmin -x", true, "does not exist."}}) {
    SCOPED_TRACE(c.Name);
    const std::string marker = test::NewToken("refused");
    const std::string big = "long " + marker + ".zpdf";
    const std::string next = "next " + marker + ".ztxt";
    const std::string body = test::GroupEnvelope(
        {test::FileJobBuffer(big, ManyPagesPdf(2000) + test::JobOptionsBlock(AllPages), Queue),
         test::FileJobBuffer(next, "0|0|Sans|12|0|0|0|0|#000|1|1|1|1\nafter the refusal", "zorp-b-office")});
    test::TestHttpServer server;
    test::TempDir temp;
    const Clock::time_point start = Clock::now();
    test::ChildProcess zorp({test::ZorpBinary(), server.ServeJob("/job", body)},
                            {{"TEMP", temp.Path()}, {"CUPS_SERVER", Scratch}, {"DISPLAY", ""}});
    std::string job;
    ASSERT_TRUE(test::WaitFor([&] { return !(job = JobOfQueue()).empty(); }, 30s));
    std::this_thread::sleep_until(start + 3s);
    const bool printedWhole = Captured(big);
    test::RunResult refusal =
        c.DeleteQueue ? Run({"/usr/sbin/lpadmin", "-x", Queue}) : Run({"/usr/bin/cancel", "-x", job});
    if (printedWhole || refusal.ExitCode != 0) {
      test::RunResult r = zorp.Wait(120s);
      FAIL() << (printedWhole ? "the job printed whole within three seconds: make it longer\n" : "") << refusal.Stderr
             << "the program said: " << r.Stdout << r.Stderr;
    }
    const Clock::time_point refused = Clock::now();
    test::RunResult r = zorp.Wait(120s);
    const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - refused);
    std::printf(
        "[ %s ] the program ended %lld ms after the refusal, %lld ms after its start\n", c.Name,
        static_cast<long long>(after.count()),
        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()));
    EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
    EXPECT_LT(after, 10s);
    const std::string id = job.substr(job.rfind('-') + 1);
    // The printer's error box, on standard error without a display.
    EXPECT_NE(r.Stderr.find("Trellumo Error: Error: Exception\nCUPS printing: Job #" + id + " " + c.Reason),
              std::string::npos)
        << r.Stderr;
    EXPECT_TRUE(test::WaitFor([&] { return Captured(next); }, 30s)) << "the request's next job did not print";
    EXPECT_FALSE(Captured(big));
  }
}

// Ten A4 pages of a photo (noise, which does not compress): each page sends
// far more than a megabyte to the scheduler.
std::string PhotoPdf(int pages) {
  std::string noise(300 * 400 * 3, '\0');
  uint32_t seed = 7;
  for (char& byte : noise) {
    seed = seed * 1103515245 + 12345;
    byte = static_cast<char>(seed >> 16);
  }
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", ""};
  objects.push_back(
      "<< /Type /XObject /Subtype /Image /Width 300 /Height 400 /ColorSpace /DeviceRGB "
      "/BitsPerComponent 8 /Length " +
      std::to_string(noise.size()) + " >>\nstream\n" + noise + "\nendstream");
  const std::string content = "q 595 0 0 842 0 0 cm /Photo Do Q\n";
  objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
  std::string kids;
  for (int i = 0; i < pages; ++i) {
    kids += std::to_string(objects.size() + 1) + " 0 R ";
    objects.push_back(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R "
        "/Resources << /XObject << /Photo 3 0 R >> >> >>");
  }
  objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>";
  return test::PdfOfObjects(objects);
}

// The real binary, with the scheduler's spool /var/spool/cups/ (as the
// program measures it) on a 20 MB disk of its own with 3 MB free: 1 MB above
// the reserve of a tenth. A private mount namespace keeps the machine's own
// spool untouched; needs root.
TEST(SpoolReserveE2ETest, PhotoJobPastTheReserveShowsItsBoxAndTheNextJobsPrint) {
  ZORP_REQUIRE_SERVICE(jobs, "ZORP_CUPS_JOBS");
  ZORP_REQUIRE_SERVICE(office, "ZORP_CUPS_OFFICE_QUEUE");
  if (::geteuid() != 0 || !fs::is_directory("/var/spool/cups")) GTEST_SKIP() << "needs root and /var/spool/cups";
  if (test::RunWithTimeout({"unshare", "--mount", "true"}, {}, 30s).ExitCode != 0) {
    GTEST_SKIP() << "no mount namespace here";
  }
  const std::string marker = test::NewToken("reserve");
  const std::string photo = "photo " + marker + ".zpdf", text = "text " + marker + ".ztxt",
                    picture = "picture " + marker + ".png";
  const std::string body = test::GroupEnvelope(
      {test::FileJobBuffer(photo, PhotoPdf(10) + test::JobOptionsBlock(AllPages), office),
       test::FileJobBuffer(text, "0|0|Sans|12|0|0|0|0|#000|1|1|1|1\nprinted after the photo", office),
       test::FileJobBuffer(picture, test::ReadFile(std::string(ZORP_FIXTURES) + "/palette.png"), office)});
  test::TestHttpServer server;
  const std::string argument = server.ServeJob("/job", body);
  test::TempDir temp;
  const std::string spool = "/var/spool/cups";
  test::RunResult r = test::RunWithTimeout(
      {"unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
       "mount -t tmpfs -o size=20m zorp-spool \"$1\" && fallocate -l 17M \"$1/filler\" && shift && exec \"$@\"", "sh",
       spool, test::ZorpBinary(), argument},
      {{"TEMP", temp.Path()}, {"DISPLAY", ""}}, 120s);
  EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
  // The PDF printer's box; nothing about the printer being busy after it.
  EXPECT_NE(r.Stderr.find("Trellumo Error: Error: Exception\nNot enough free disk space to print: the document would "
                          "leave less than 10% of the disk of \"/var/spool/cups/\" free."),
            std::string::npos)
      << r.Stderr;
  EXPECT_EQ(r.Stderr.find("Printer is printing"), std::string::npos) << r.Stderr;
  EXPECT_EQ(r.Stdout.find("Printer is printing"), std::string::npos) << r.Stdout;
  const std::map<std::string, std::string> printed = test::SettledCaptures(jobs, marker, 2);
  EXPECT_EQ(printed.size(), 2u);
  EXPECT_EQ(printed.count(text), 1u);
  EXPECT_EQ(printed.count(picture), 1u);
  EXPECT_EQ(printed.count(photo), 0u);
}

}  // namespace
}  // namespace zorp
