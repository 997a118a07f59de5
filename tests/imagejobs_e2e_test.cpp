// Pictures through the real binary: a request whose pictures would decode
// to gigabytes ends each of them with its box, under the memory ceiling,
// while the ordinary pictures after them print on the private scheduler.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <map>

#include "platform/text.h"
#include "support/captured_jobs.h"
#include "support/envelopes.h"
#include "support/http_test_server.h"
#include "support/http_test_support.h"
#include "support/job_files.h"
#include "support/memory_group.h"
#include "support/pictures.h"
#include "support/test_support.h"
#include "support/tiff_files.h"

namespace zorp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The pictures of the attack (a few kilobytes each, declaring 6.4 and 2.7 GB
// of pixels) and a TIFF job whose second page declares 4.8 GB, each followed
// in the same request by pictures that print: an 8000 x 6000 photo and a
// small one. Under an address-space limit of 8 GB, so that a miss cannot
// take the machine down.
TEST(ImageJobsE2ETest, PicturesBeyondTheCeilingEndWithTheirBoxAndTheRequestGoesOn) {
  ZORP_REQUIRE_SERVICE(jobs, "ZORP_CUPS_JOBS");
  ZORP_REQUIRE_SERVICE(queue, "ZORP_CUPS_OFFICE_QUEUE");
  const std::string marker = test::NewToken("pictures");
  const std::string rgba = test::MakePng(40000, 40000, test::PngColour::Rgba, 64);
  const std::string rgb = test::MakePng(30000, 30000, test::PngColour::Rgb, 64);
  const std::string photo = test::MakePng(8000, 6000, test::PngColour::Rgb, 6000);
  const std::string tiff = test::MakeTiff({{300, 200}, {40000, 40000, 3, 100, 0, false}}) +
                           test::JobOptionsBlock({"0", "A", "0", "0", "0", "D", "0", "0", "1"});
  std::cout << "file sizes: RGBA PNG " << rgba.size() << ", RGB PNG " << rgb.size() << ", photo " << photo.size()
            << ", TIFF job " << tiff.size() << " bytes\n";
  const std::string body = test::GroupEnvelope(
      {test::FileJobBuffer("rgba " + marker + ".png", rgba, queue),
       test::FileJobBuffer("rgb " + marker + ".png", rgb, queue),
       test::FileJobBuffer("photo " + marker + ".png", photo, queue),
       test::FileJobBuffer("pages " + marker + ".ztif", tiff, queue),
       test::FileJobBuffer("after " + marker + ".png", test::MakePng(60, 40, test::PngColour::Rgb, 40), queue)});
  test::TestHttpServer server;
  test::TempDir temp;
  std::vector<std::string> command = {test::ZorpBinary(), server.ServeJob("/job", body)};
#ifndef __SANITIZE_ADDRESS__  // the sanitizer's shadow alone takes terabytes of address space
  command.insert(command.begin(), {"prlimit", "--as=8589934592"});
#endif
  test::RunResult r = test::RunMeasuringMemory(command, {{"TEMP", temp.Path()}}, 120s);
  std::cout << "peak " << r.PeakRssKb << " KiB for a request of " << body.size() << " bytes\n" << r.Stderr;
  EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
  EXPECT_FALSE(r.TimedOut);
  // The ceiling is 2 GiB beyond the job files; ordinary work stays far below.
  EXPECT_LT(r.PeakRssKb, (2L << 20) + static_cast<long>(body.size() / 1024));
#ifdef __SANITIZE_ADDRESS__
  const long ordinaryKb = 1L << 20;  // the sanitizer's shadow and its quarantine of freed blocks
#else
  const long ordinaryKb = 512L << 10;
#endif
  EXPECT_LT(r.PeakRssKb, ordinaryKb);
  EXPECT_EQ(test::Occurrences(r.Stderr, "The picture is too large to print: 40000 x 40000 pixels of 32 bits"), 1u)
      << r.Stderr;
  EXPECT_EQ(test::Occurrences(r.Stderr, "The picture is too large to print: 30000 x 30000 pixels of 24 bits"), 1u);
  EXPECT_EQ(
      test::Occurrences(r.Stderr, "Page 2 of the TIF file is too large to print: 40000 x 40000 pixels of 24 bits"), 1u);
  EXPECT_EQ(test::Occurrences(r.Stderr, "Trellumo Error: Error: Exception"), 3u);

  // The photo, the TIFF job's first page and the picture after them print;
  // nothing of the refused pictures does.
  std::map<std::string, std::string> captured = test::SettledCaptures(jobs, marker, 3);
  EXPECT_EQ(captured.size(), 3u);
  for (const std::string& title :
       {"photo " + marker + ".png", "pages " + marker + ".ztif", "after " + marker + ".png"}) {
    ASSERT_TRUE(captured.count(title)) << title;
    const std::string data = test::ReadFile(captured[title] + ".data");
    EXPECT_EQ(data.rfind("%!PS-Adobe-3.0", 0), 0u);
    EXPECT_EQ(test::Occurrences(data, "%%Page: "), 1u) << title;
  }
}

// The picture of the report: 15000 x 15000 pixels of 16-bit grey and alpha,
// a small file whose decoding takes 1.7 GiB, followed in the same request by
// a small picture.
struct TMemoryBoundRequest {
  std::string Marker = test::NewToken("memory");
  std::string Body;
  TMemoryBoundRequest(const std::string& queue) {
    const std::string big = test::MakePng(15000, 15000, test::PngColour::GreyAlpha, 15000, 16);
    std::cout << "PNG of 15000 x 15000 grey and alpha, 16 bits: " << big.size() << " bytes\n";
    Body = test::GroupEnvelope(
        {test::FileJobBuffer("big " + Marker + ".png", big, queue),
         test::FileJobBuffer("after " + Marker + ".png", test::MakePng(60, 40, test::PngColour::Rgb, 40), queue)});
  }
  // The picture got the ceiling's box, nothing of it printed, the next one did.
  void Check(const test::RunResult& r, const std::string& jobs) const {
    EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
    EXPECT_FALSE(r.TimedOut);
    EXPECT_EQ(test::Occurrences(r.Stderr, "Trellumo Error: Error: Exception"), 1u) << r.Stderr;
    // Refused from its header, before any decoding.
    EXPECT_EQ(test::Occurrences(r.Stderr, "The picture is too large to print: 15000 x 15000 pixels of 64 bits need "),
              1u)
        << r.Stderr;
    EXPECT_EQ(test::Occurrences(r.Stderr, " a picture may take."), 1u) << r.Stderr;
    std::map<std::string, std::string> captured = test::SettledCaptures(jobs, Marker, 1);
    EXPECT_EQ(captured.size(), 1u);
    const std::string after = captured["after " + Marker + ".png"];
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(test::Occurrences(test::ReadFile(after + ".data"), "%%Page: "), 1u);
  }
};

// Under an address-space limit of 1 GiB the machine's gigabytes do not count:
// the picture is refused from its header instead of being decoded into
// nothing and printed as an empty page.
TEST(ImageJobsE2ETest, APictureBeyondTheAddressSpaceLimitGetsItsBoxAndTheNextJobPrints) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizer's shadow alone takes terabytes of address space";
#endif
  ZORP_REQUIRE_SERVICE(jobs, "ZORP_CUPS_JOBS");
  ZORP_REQUIRE_SERVICE(queue, "ZORP_CUPS_OFFICE_QUEUE");
  const TMemoryBoundRequest request(queue);
  test::TestHttpServer server;
  const std::string argument = server.ServeJob("/job", request.Body);
  test::TempDir temp;
  const auto start = std::chrono::steady_clock::now();
  const test::RunResult r = test::RunMeasuringMemory({"prlimit", "--as=1073741824", test::ZorpBinary(), argument},
                                                     {{"TEMP", temp.Path()}}, 120s);
  std::cout << "under prlimit --as=1073741824: peak " << r.PeakRssKb << " KiB, "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()
            << " ms\n"
            << r.Stderr;
  request.Check(r, jobs);
}

// In a memory control group of 1 GiB the kernel would kill the program that
// decoded the picture: it is refused with its box instead, and the request
// goes on.
TEST(ImageJobsE2ETest, APictureBeyondTheMemoryGroupsLimitGetsItsBoxAndTheNextJobPrints) {
  ZORP_REQUIRE_SERVICE(jobs, "ZORP_CUPS_JOBS");
  ZORP_REQUIRE_SERVICE(queue, "ZORP_CUPS_OFFICE_QUEUE");
  test::MemoryGroup group(uint64_t{1} << 30);
  if (!group.Made()) GTEST_SKIP() << "no memory control group: " << group.Why();
  const TMemoryBoundRequest request(queue);
  test::TestHttpServer server;
  const std::string argument = server.ServeJob("/job", request.Body);
  test::TempDir temp;
  const auto start = std::chrono::steady_clock::now();
  const test::RunResult r = group.Run({test::ZorpBinary(), argument}, {{"TEMP", temp.Path()}}, 120s);
  std::cout << "in a memory group of 1 GiB (" << (group.Version() == MemoryGroupVersion::V2 ? "v2" : "v1") << "): peak "
            << group.PeakBytes().value_or(0) / 1024 << " KiB, "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()
            << " ms\n"
            << r.Stderr;
  EXPECT_EQ(group.OomKills().value_or(0), 0u);
  request.Check(r, jobs);
}

// TIFFs whose one strip is a progressive JPEG of 16000 x 16000 grey pixels,
// half a megabyte each, black or white as zero, as pictures and as the
// second page of a TIFF job, under an address-space limit of 1 GiB: each
// ends with the ceiling's box, none prints as a black or an empty sheet, and
// the TIFF job's first page and the picture after them print.
TEST(ImageJobsE2ETest, JpegStripsPastTheAddressSpaceLimitGetTheirBoxAndTheNextJobsPrint) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizer's shadow alone takes terabytes of address space";
#endif
  ZORP_REQUIRE_SERVICE(jobs, "ZORP_CUPS_JOBS");
  ZORP_REQUIRE_SERVICE(queue, "ZORP_CUPS_OFFICE_QUEUE");
  test::TempDir temp;
  test::TiffLayoutSpec strip;
  strip.Width = strip.Height = 16000;
  strip.Compression = 7;  // JPEG
  strip.RawChunk = test::MakeProgressiveJpeg(16000, 16000, 1, 0);  // its DC scan alone
  auto written = [&](const std::vector<test::TiffLayoutSpec>& pages) {
    const std::string path = temp.File("made.tif");
    test::WriteTiff(path, pages);
    return test::ReadFile(path);
  };
  const std::string blackIsZero = written({strip});
  strip.Photometric = 0;
  const std::string whiteIsZero = written({strip});
  test::TiffLayoutSpec first;
  first.Width = 300;
  first.Height = 200;
  const std::string job = written({first, strip}) +
                          test::JobOptionsBlock({"0", "A", "0", "0", "0", "D", "0", "0", "1"});
  const std::string marker = test::NewToken("jpegstrip");
  const std::string body = test::GroupEnvelope(
      {test::FileJobBuffer("black " + marker + ".tif", blackIsZero, queue),
       test::FileJobBuffer("white " + marker + ".tif", whiteIsZero, queue),
       test::FileJobBuffer("pages " + marker + ".ztif", job, queue),
       test::FileJobBuffer("after " + marker + ".png", test::MakePng(60, 40, test::PngColour::Rgb, 40), queue)});
  test::TestHttpServer server;
  const std::string argument = server.ServeJob("/job", body);
  const test::RunResult r = test::RunMeasuringMemory({"prlimit", "--as=1073741824", test::ZorpBinary(), argument},
                                                     {{"TEMP", temp.Path()}}, 120s);
  std::cout << "under prlimit --as=1073741824: peak " << r.PeakRssKb << " KiB\n" << r.Stderr;
  EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
  EXPECT_FALSE(r.TimedOut);
  EXPECT_EQ(test::Occurrences(r.Stderr, "Trellumo Error: Error: Exception"), 3u) << r.Stderr;
  EXPECT_EQ(test::Occurrences(r.Stderr, "The picture is too large to print: 16000 x 16000 pixels of 8 bits need "), 2u);
  EXPECT_EQ(test::Occurrences(r.Stderr, "Page 2 of the TIF file is too large to print: 16000 x 16000 pixels of 8 bits"),
            1u);
  std::map<std::string, std::string> captured = test::SettledCaptures(jobs, marker, 2);
  EXPECT_EQ(captured.size(), 2u);
  for (const std::string& title : {"pages " + marker + ".ztif", "after " + marker + ".png"}) {
    ASSERT_TRUE(captured.count(title)) << title;
    EXPECT_EQ(test::Occurrences(test::ReadFile(captured[title] + ".data"), "%%Page: "), 1u) << title;
  }
}

}  // namespace
}  // namespace zorp
