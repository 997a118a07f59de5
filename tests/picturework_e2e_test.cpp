// Pictures whose decoding would take far longer than their size suggests,
// through the real binary: each ends at once with its box, and the pictures
// after it in the same request print on the private scheduler.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "support/captured_jobs.h"
#include "support/envelopes.h"
#include "support/http_test_server.h"
#include "support/http_test_support.h"
#include "support/pictures.h"
#include "support/test_support.h"

namespace zorp {
namespace {

using namespace std::chrono_literals;

// The progressive JPEG of the report: 8000 x 8000 grey, 12,000 scans of
// end-of-band runs, which the decoder would take two minutes over; and a
// progressive JPEG of 60000 x 60000 grey in 7 MB, whose header the library
// reads only by decoding its scan into 7 GB of coefficients (under an
// address-space limit of 4 GiB that fails, and the check learnt nothing).
// And a JP2 of 256 components of 256 x 256 pixels in 20 KB, each of which
// OpenJPEG decodes in full (4.5 s). Beside them an ordinary progressive JPEG
// (libjpeg's 10 scans) and a PNG print.
TEST(PictureWorkE2ETest, PicturesPastTheirScansComponentsOrMemoryEndWithTheirBoxAndTheNextJobsPrint) {
  ZORP_REQUIRE_SERVICE(jobs, "ZORP_CUPS_JOBS");
  ZORP_REQUIRE_SERVICE(queue, "ZORP_CUPS_OFFICE_QUEUE");
  const std::string marker = test::NewToken("scans");
  const std::string many = test::MakeProgressiveJpeg(8000, 8000, 1, 12000);
  const std::string huge = test::MakeProgressiveJpeg(60000, 60000, 1, 0);
  std::cout << "JPEG of 12,000 scans: " << many.size() << " bytes; of 60000 x 60000: " << huge.size() << " bytes\n";
  const std::string body = test::GroupEnvelope(
      {test::FileJobBuffer("many " + marker + ".jpg", many, queue),
       test::FileJobBuffer("huge " + marker + ".jpg", huge, queue),
       test::FileJobBuffer("components " + marker + ".jp2", test::MakeJpeg2000(256, 256, 256, 88, true), queue),
       test::FileJobBuffer("progressive " + marker + ".jpg",
                           test::ReadFile(std::string(ZORP_FIXTURES) + "/progressive.jpg"), queue),
       test::FileJobBuffer("after " + marker + ".png", test::MakePng(60, 40, test::PngColour::Rgb, 40), queue)});
  test::TestHttpServer server;
  test::TempDir temp;
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::string> command = {test::ZorpBinary(), server.ServeJob("/job", body)};
#ifndef __SANITIZE_ADDRESS__  // the sanitizer's shadow alone takes terabytes of address space
  command.insert(command.begin(), {"prlimit", "--as=4294967296"});
#endif
  const test::RunResult r = test::RunMeasuringMemory(command, {{"TEMP", temp.Path()}}, 120s);
  const auto took = std::chrono::steady_clock::now() - start;
  std::cout << "request of " << body.size()
            << " bytes: " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n"
            << r.Stderr;
  EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
  EXPECT_FALSE(r.TimedOut);
  // The whole request, printing included; decoding the scans alone took 123 s.
  EXPECT_LT(took, 30s);
  EXPECT_EQ(test::Occurrences(r.Stderr, "Trellumo Error: Error: Exception"), 3u) << r.Stderr;
  EXPECT_EQ(test::Occurrences(r.Stderr,
                              "The picture cannot be printed: its JPEG 2000 data has 256 components, more "
                              "than the 4 a picture prints with."),
            1u)
      << r.Stderr;
  EXPECT_EQ(test::Occurrences(r.Stderr, "The picture is too large to print: 60000 x 60000 pixels of 8 bits need "), 1u)
      << r.Stderr;
  EXPECT_EQ(test::Occurrences(r.Stderr,
                              "The picture cannot be printed: its JPEG data has more than 64 scans, and no "
                              "encoder writes that many."),
            1u)
      << r.Stderr;

  std::map<std::string, std::string> captured = test::SettledCaptures(jobs, marker, 2);
  EXPECT_EQ(captured.size(), 2u);
  for (const std::string& title : {"progressive " + marker + ".jpg", "after " + marker + ".png"}) {
    ASSERT_TRUE(captured.count(title)) << title;
    EXPECT_EQ(test::Occurrences(test::ReadFile(captured[title] + ".data"), "%%Page: "), 1u) << title;
  }
}

}  // namespace
}  // namespace zorp
