// PDF pages past the engine's bounds through the real binary: a page that
// would keep the engine busy for ever, or for many minutes, ends at the time
// bound, and one that needs more memory than a control group of 1 GiB has
// ends with the memory box; each after the page before it printed, and the
// request goes on with its next job.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>

#include "platform/text.h"
#include "support/captured_jobs.h"
#include "support/envelopes.h"
#include "support/http_test_server.h"
#include "support/http_test_support.h"
#include "support/job_files.h"
#include "support/memory_group.h"
#include "support/pdf_documents.h"
#include "support/test_support.h"

namespace zorp {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The page count that a captured PostScript job gives at its end.
std::string SheetsOf(const std::string& postscript) {
  size_t at = postscript.rfind("%%Pages: ");
  return at == std::string::npos ? "" : postscript.substr(at + 9, postscript.find('\n', at) - at - 9);
}

// Colour, all pages in order, actual size: the ".zpdf" option fields.
const std::vector<std::string> AllPages = {"0", "0", "A", "0", "0", "N", "0", "D", "0", "0", "0"};

// Serves the body as the request's download; runs the real binary on it
// without a display (its boxes go to standard error).
// In the memory group when one is given.
test::RunResult RunRequest(const std::string& body, const std::map<std::string, std::string>& env,
                           std::chrono::milliseconds limit, const test::MemoryGroup* group = nullptr) {
  test::TestHttpServer server;
  test::TempDir temp;
  std::map<std::string, std::string> all = env;
  all["TEMP"] = temp.Path();
  all["DISPLAY"] = "";
  const std::vector<std::string> command = {test::ZorpBinary(), server.ServeJob("/job", body)};
  return group ? group->Run(command, all, limit) : test::RunWithTimeout(command, all, limit);
}

// The self-painting pattern and the calculator shading, each the middle page
// of three, with the bound shortened to 2 s, and a text job after them.
TEST(PdfBoundsE2ETest, PagesPastTheTimeBoundEndWithTheirBoxAndTheRequestGoesOn) {
  ZORP_REQUIRE_SERVICE(jobs, "ZORP_CUPS_JOBS");
  ZORP_REQUIRE_SERVICE(queue, "ZORP_CUPS_OFFICE_QUEUE");
  const std::string marker = test::NewToken("slow");
  const std::string pattern = "pattern " + marker + ".zpdf", shading = "shading " + marker + ".zpdf",
                    after = "after " + marker + ".ztxt";
  const std::string body = test::GroupEnvelope(
      {test::FileJobBuffer(pattern, test::SlowPagePdf(test::SlowPage::PatternLoop) + test::JobOptionsBlock(AllPages),
                           queue),
       test::FileJobBuffer(
           shading, test::SlowPagePdf(test::SlowPage::CalculatorShading) + test::JobOptionsBlock(AllPages), queue),
       test::FileJobBuffer(after, "0|0|Sans|12|0|0|0|0|#000|1|1|1|1\nafter the slow pages", queue)});
  const Clock::time_point start = Clock::now();
  test::RunResult r = RunRequest(body, {{"ZORP6_PDF_SECONDS", "2"}}, 120s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  std::printf("the request of two slow pages took %lld ms\n", static_cast<long long>(took.count()));
  EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
  EXPECT_FALSE(r.TimedOut);
  EXPECT_LT(took, 60s);
  EXPECT_EQ(test::Occurrences(r.Stderr,
                              "Trellumo Error: PDF error: EPdfException\nThe page takes too long to draw: the PDF "
                              "engine may take at most 2 s of processor time (6 s in all) on a page"),
            2u)
      << r.Stderr;

  // Each PDF job's page before the slow one prints, with the sheet that the
  // slow page had begun (empty); the text job prints.
  std::map<std::string, std::string> captured = test::SettledCaptures(jobs, marker, 3);
  EXPECT_EQ(captured.size(), 3u);
  for (const auto& [title, sheets] : {std::pair{pattern, "2"}, std::pair{shading, "2"}, std::pair{after, "1"}}) {
    ASSERT_TRUE(captured.count(title)) << title;
    const std::string data = test::ReadFile(captured[title] + ".data");
    EXPECT_EQ(data.rfind("%!PS-Adobe-3.0", 0), 0u);
    EXPECT_EQ(SheetsOf(data), sheets) << title;
  }
}

// The forms PDF (a page of forms each drawing the next twice, 26 deep, which
// would take tens of gigabytes) in a memory control group of 1 GiB: the
// render process, not the program, runs out, and the page gets the memory
// box whether the engine's own ceiling or the kernel stopped it.
TEST(PdfBoundsE2ETest, APagePastAMemoryGroupsLimitGetsTheMemoryBoxAndTheRequestGoesOn) {
  ZORP_REQUIRE_SERVICE(jobs, "ZORP_CUPS_JOBS");
  ZORP_REQUIRE_SERVICE(queue, "ZORP_CUPS_OFFICE_QUEUE");
  test::MemoryGroup group(uint64_t{1} << 30);
  if (!group.Made()) GTEST_SKIP() << "no memory control group: " << group.Why();
  const std::string marker = test::NewToken("forms");
  const std::string forms = "forms " + marker + ".zpdf", after = "after " + marker + ".ztxt";
  const std::string body =
      test::GroupEnvelope({test::FileJobBuffer(forms, test::DeepFormPdf(26) + test::JobOptionsBlock(AllPages), queue),
                           test::FileJobBuffer(after, "0|0|Sans|12|0|0|0|0|#000|1|1|1|1\nafter the forms", queue)});
  const Clock::time_point start = Clock::now();
  test::RunResult r = RunRequest(body, {}, 120s, &group);
  std::printf(
      "in a memory group of 1 GiB (%s): peak %llu KiB, %lld ms, %llu kills for memory\n",
      group.Version() == MemoryGroupVersion::V2 ? "v2" : "v1",
      static_cast<unsigned long long>(group.PeakBytes().value_or(0) / 1024),
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()),
      static_cast<unsigned long long>(group.OomKills().value_or(0)));
  EXPECT_EQ(r.ExitCode, 0) << r.Stderr;  // the program was not killed
  EXPECT_FALSE(r.TimedOut);
  EXPECT_EQ(test::Occurrences(r.Stderr,
                              "Trellumo Error: PDF error: EPdfException\nNot enough memory to draw the page: the PDF "
                              "engine may take at most "),
            1u)
      << r.Stderr;
  EXPECT_EQ(test::Occurrences(r.Stderr, "Trellumo Error: "), 1u) << r.Stderr;

  const std::string printed = test::WaitForJob(jobs, after);
  ASSERT_FALSE(printed.empty()) << "the request's next job did not print";
  EXPECT_EQ(SheetsOf(test::ReadFile(printed + ".data")), "1");
  const std::string first = test::WaitForJob(jobs, forms);
  ASSERT_FALSE(first.empty());
  // The first page; the engine runs out as it loads the forms page, before
  // its sheet begins.
  EXPECT_EQ(SheetsOf(test::ReadFile(first + ".data")), "1");
}

}  // namespace
}  // namespace zorp
