// TIFF pages whose decoder keeps a copy of their one strip beside the
// picture, through the real binary in a real memory control group of 1 GiB:
// a 24000 x 24000 grey page of 8 bits (2 MB of Deflate) and a 17000 x 17000
// one of 16 bits, each as a picture and as a ".ztif" job, each followed in
// the same request by a text job. The picture alone would fit; with its
// strip it would not, and the kernel would kill the program. It gets the
// ceiling's box instead, nothing of it prints, nothing of it stays held in
// the queue, and the text job prints.
#include <cups/cups.h>
#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

#include "platform/text.h"
#include "support/captured_jobs.h"
#include "support/envelopes.h"
#include "support/http_test_server.h"
#include "support/http_test_support.h"
#include "support/job_files.h"
#include "support/memory_group.h"
#include "support/test_support.h"
#include "support/tiff_files.h"

namespace zorp {
namespace {

using namespace std::chrono_literals;

// The titles of the queue's jobs that are not completed (held, pending,
// processing) and hold the marker: other tests print on the same queue.
std::vector<std::string> OpenJobsMarked(const std::string& queue, const std::string& marker) {
  cups_job_t* found = nullptr;
  const int count = cupsGetJobs2(CUPS_HTTP_DEFAULT, &found, queue.c_str(), 0, CUPS_WHICHJOBS_ACTIVE);
  std::vector<std::string> titles;
  for (int i = 0; i < count; ++i) {
    if (found[i].title && std::string(found[i].title).find(marker) != std::string::npos)
      titles.push_back(found[i].title);
  }
  cupsFreeJobs(count, found);
  return titles;
}

TEST(TiffMemoryE2ETest, OneStripPagesBeyondAGroupOfOneGibGetTheirBoxAndTheTextJobPrints) {
  ZORP_REQUIRE_SERVICE(jobs, "ZORP_CUPS_JOBS");
  ZORP_REQUIRE_SERVICE(queue, "ZORP_CUPS_OFFICE_QUEUE");
  test::MemoryGroup probe(uint64_t{1} << 30);
  if (!probe.Made()) GTEST_SKIP() << "no memory control group: " << probe.Why();
  test::TempDir temp;
  test::TiffLayoutSpec grey;
  grey.Width = grey.Height = 24000;
  grey.Compression = 8;  // Deflate
  grey.Value = 0;
  test::TiffLayoutSpec deep = grey;
  deep.Width = deep.Height = 17000;
  deep.Bits = 16;
  struct Case {
    const char* Name;
    const test::TiffLayoutSpec& Page;
    bool Job;  // a ".ztif" job, else a ".tif" picture
    std::string Box;
  };
  const Case cases[] = {
      {"8-bit picture", grey, false, "The picture is too large to print: 24000 x 24000 pixels of 8 bits need "},
      {"8-bit job", grey, true, "Page 1 of the TIF file is too large to print: 24000 x 24000 pixels of 8 bits need "},
      {"16-bit picture", deep, false, "The picture is too large to print: 17000 x 17000 pixels of 16 bits need "},
      {"16-bit job", deep, true, "Page 1 of the TIF file is too large to print: 17000 x 17000 pixels of 16 bits need "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string path = temp.File("page.tif");
    test::WriteTiff(path, {c.Page});
    std::string page = test::ReadFile(path);
    if (c.Job) page += test::JobOptionsBlock({"0", "A", "0", "0", "0", "D", "0", "0", "1"});
    const std::string marker = test::NewToken("tiffmemory");
    const std::string big = "big " + marker + (c.Job ? ".ztif" : ".tif"), text = "text " + marker + ".ztxt";
    const std::string body =
        test::GroupEnvelope({test::FileJobBuffer(big, page, queue),
                             test::FileJobBuffer(text, "0|0|Sans|12|0|0|0|0|#000|1|1|1|1\nafter the page", queue)});
    test::MemoryGroup group(uint64_t{1} << 30);
    ASSERT_TRUE(group.Made()) << group.Why();
    test::TestHttpServer server;
    test::TempDir scratch;
    const test::RunResult r =
        group.Run({test::ZorpBinary(), server.ServeJob("/job", body)}, {{"TEMP", scratch.Path()}}, 120s);
    std::cout << c.Name << " (" << page.size() << " bytes): exit " << r.ExitCode << ", group peak "
              << group.PeakBytes().value_or(0) / (1 << 20) << " MiB, kills " << group.OomKills().value_or(0) << "\n"
              << r.Stderr;
    EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
    EXPECT_FALSE(r.TimedOut);
    EXPECT_EQ(group.OomKills().value_or(0), 0u);
    EXPECT_EQ(test::Occurrences(r.Stderr, c.Box), 1u) << r.Stderr;
    EXPECT_EQ(test::Occurrences(r.Stderr, "Trellumo Error: Error: Exception"), 1u) << r.Stderr;
    std::map<std::string, std::string> captured = test::SettledCaptures(jobs, marker, 1);
    EXPECT_EQ(captured.size(), 1u);
    ASSERT_TRUE(captured.count(text));
    const std::string printed = test::ReadFile(captured[text] + ".data");
    EXPECT_EQ(printed.rfind("%!PS-Adobe-3.0", 0), 0u);
    EXPECT_GE(test::Occurrences(printed, "%%Page: "), 1u);
    // Nothing of the refused page is left in the queue, held or otherwise.
    for (const std::string& job : OpenJobsMarked(queue, marker)) ADD_FAILURE() << job << " stayed in the queue";
  }
}

}  // namespace
}  // namespace zorp
