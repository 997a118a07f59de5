// Image files and TIFF jobs through the real printer object to the private
// scheduler of tests/services/20-cupsd.sh, rendered back from the captured
// PostScript.
#include <cups/cups.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "jobcrypto/jobcrypto.h"
#include "jobcrypto/jobstate.h"
#include "jobs/clientjob.h"
#include "jobs/fileprinters.h"
#include "platform/application.h"
#include "platform/scripted_ui.h"
#include "platform/text.h"
#include "printers/QivPrinters.h"
#include "support/captured_jobs.h"
#include "support/job_files.h"
#include "support/pictures.h"
#include "support/postscript.h"
#include "support/test_support.h"

namespace zorp {
namespace {

using test::ReadArgs;
using test::WaitForJob;

using namespace std::chrono_literals;

// A 24-bit BMP of 40 x 20 pixels at 96 dpi: the top half red, the bottom blue.
std::string RedOverBlueBmp() {
  const auto le = test::LittleEndian;
  const int width = 40, height = 20, stride = width * 3;
  std::string bmp = "BM" + le(54 + stride * height, 4) + le(0, 4) + le(54, 4);
  bmp += le(40, 4) + le(width, 4) + le(height, 4) + le(1, 2) + le(24, 2) + le(0, 4) + le(stride * height, 4) +
         le(3780, 4) + le(3780, 4) + le(0, 4) + le(0, 4);
  for (int y = 0; y < height; ++y) {  // bottom row first
    std::string pixel = y < height / 2 ? std::string("\xFF\x00\x00", 3) : std::string("\x00\x00\xFF", 3);
    for (int x = 0; x < width; ++x) bmp += pixel;
  }
  return bmp;
}

class ImagePrinterCupsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZORP_REQUIRE_SERVICE(server, "CUPS_SERVER");
    ZORP_REQUIRE_SERVICE(jobs, "ZORP_CUPS_JOBS");
    Jobs = jobs;
    std::filesystem::create_directory(home.File("tmp"));
    cupsSetServer(nullptr);
    scope = std::make_unique<TPrinterObjectScope>();
  }
  void TearDown() override {
    scope.reset();
    cupsSetServer(nullptr);
  }
  // Prints the picture under a unique name with the tags; returns the pages
  // rendered at the resolution.
  std::vector<test::TRaster> PrintAndRender(const std::string& tags, int dpi = 100) {
    std::string name = NewGuidText() + " " + tags + ".bmp";
    test::WriteFile(home.File(name), RedOverBlueBmp());
    JobContext context{app, commands, 300};
    PrintImageFile(context, home.File(name), 1);
    std::string job = WaitForJob(Jobs, name);
    EXPECT_FALSE(job.empty());
    if (job.empty()) return {};
    return test::RenderPostScript(job + ".data", dpi);
  }
  // Prints the TIFF fixture as a grey, fitted ".ztif" job; returns its pages
  // rendered at 100 dpi.
  std::vector<test::TRaster> PrintGreyTiffJob(const std::string& fixture) {
    std::string name = NewGuidText() + ".ztif";
    test::WriteFile(home.File(name), test::ReadFile(std::string(ZORP_FIXTURES) + "/" + fixture) +
                                         test::JobOptionsBlock({"1", "A", "0", "0", "0", "D", "0", "0", "1"}));
    JobContext context{app, commands, 300};
    PrintTiffFile(context, home.File(name), 1);
    EXPECT_TRUE(ui.Boxes.empty());
    std::string job = WaitForJob(Jobs, name);
    EXPECT_FALSE(job.empty());
    if (job.empty()) return {};
    return test::RenderPostScript(job + ".data", 100);
  }

  std::string Jobs;
  test::TempDir home;
  test::ScopedEnv homeEnv{"HOME", home.Path()};
  ScriptedUserInterface ui;
  TApplication app{ui, {}};
  test::RecordingCommandRunner commands;
  std::unique_ptr<TPrinterObjectScope> scope;
};

bool IsRed(uint32_t p) { return ((p >> 16) & 0xFF) > 200 && ((p >> 8) & 0xFF) < 60 && (p & 0xFF) < 60; }
bool IsBlue(uint32_t p) { return ((p >> 16) & 0xFF) < 60 && ((p >> 8) & 0xFF) < 60 && (p & 0xFF) > 200; }

// The default queue: Letter, 300 dpi, margins of 50 pixels. At 100 dpi a
// canvas pixel is a third of a raster pixel.
TEST_F(ImagePrinterCupsTest, PlacedPictureLandsWhereItsTagsSay) {
  std::vector<test::TRaster> pages = PrintAndRender("PW=2 PH=1 PX=1 PY=1");
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].Width, 850);
  test::TBox red = test::FindBox(pages[0], IsRed), blue = test::FindBox(pages[0], IsBlue);
  EXPECT_NEAR(red.Left, 117, 1);
  EXPECT_NEAR(red.Top, 117, 1);
  EXPECT_NEAR(red.Right, 317, 1);
  EXPECT_NEAR(red.Bottom, 167, 1);
  EXPECT_NEAR(blue.Left, 117, 1);
  EXPECT_NEAR(blue.Top, 167, 1);
  EXPECT_NEAR(blue.Bottom, 217, 1);
  EXPECT_TRUE(ui.Boxes.empty());
}

// Landscape: the printable area is 3200 x 2450; the picture (125 x 62 device
// pixels at its 96 dpi) fills its width, 3200 x 1587, turned on the sheet.
TEST_F(ImagePrinterCupsTest, FittedPictureFillsTheLandscapeArea) {
  std::vector<test::TRaster> pages = PrintAndRender("PO=L");
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].Width, 850);
  test::TBox ink = test::FindBox(pages[0], [](uint32_t p) { return IsRed(p) || IsBlue(p); });
  EXPECT_NEAR(ink.Right - ink.Left, 529, 2);
  EXPECT_NEAR(ink.Bottom - ink.Top, 1067, 2);
  EXPECT_EQ(Printer->Orientation(), PrinterOrientation::Landscape);
}

// The office queue's A4 has margins of 18 left and right, 24 top and 36
// bottom points. In landscape the page begins at the sheet's lower left:
// the picture fills the printable area's long side from 806 up to 24
// points, its top half (red) nearest the sheet's left edge at 18 points.
TEST_F(ImagePrinterCupsTest, LandscapePictureStaysOnThePrintableAreaOfUnevenMargins) {
  ZORP_REQUIRE_SERVICE(office, "ZORP_CUPS_OFFICE_QUEUE");
  Printer->SetPrinter(office);
  std::vector<test::TRaster> pages = PrintAndRender("PO=L", 72);
  ASSERT_EQ(pages.size(), 1u);
  ASSERT_EQ(pages[0].Height, 842);
  // Fitted: 6517 x 3258 device pixels of 600 dpi, 782 x 391 points.
  test::TBox red = test::FindBox(pages[0], IsRed), blue = test::FindBox(pages[0], IsBlue);
  EXPECT_NEAR(red.Left, 18, 1);
  EXPECT_NEAR(red.Top, 24, 1);
  EXPECT_NEAR(red.Bottom, 806, 1);
  // The picture is smoothed where its halves meet; they meet half way.
  EXPECT_NEAR((red.Right + blue.Left) / 2.0, 213.5, 1.5);
  EXPECT_NEAR(blue.Right, 409, 1);
  EXPECT_NEAR(blue.Bottom, 806, 1);
  EXPECT_TRUE(ui.Boxes.empty());
}

// A grey TIFF job of three pages (each 90 x 60 device pixels at 300 dpi)
// fitted to the printable area of 2450 x 3200: 2450 x 1633 at (0, 784).
TEST_F(ImagePrinterCupsTest, GreyTiffJobPrintsEveryPageFitted) {
  std::vector<test::TRaster> pages = PrintGreyTiffJob("multipage.tif");
  ASSERT_EQ(pages.size(), 3u);
  for (const test::TRaster& page : pages) {
    test::TBox ink = test::FindBox(page, [](uint32_t p) { return p != 0xFFFFFF; });
    EXPECT_NEAR(ink.Left, 17, 1);
    EXPECT_NEAR(ink.Right, 834, 1);
    EXPECT_NEAR(ink.Top, 278, 1);
    EXPECT_NEAR(ink.Bottom, 822, 1);
    test::TBox colour = test::FindBox(
        page, [](uint32_t p) { return (p >> 16) != ((p >> 8) & 0xFF) || ((p >> 8) & 0xFF) != (p & 0xFF); });
    EXPECT_TRUE(colour.Empty());
  }
}

// A TIFF page of red beside transparent black, in grey through the real
// queue: 20 x 10 pixels at 72 dpi are 83 x 42 device pixels, fitted to
// 2450 x 1240; only its red half leaves ink (red's luminance), the
// transparent half is paper.
TEST_F(ImagePrinterCupsTest, TransparentHalfOfAGreyPageIsPaper) {
  std::vector<test::TRaster> pages = PrintGreyTiffJob("rgba.tif");
  ASSERT_EQ(pages.size(), 1u);
  test::TBox ink = test::FindBox(pages[0], [](uint32_t p) { return p != 0xFFFFFF; });
  EXPECT_NEAR(ink.Right - ink.Left, 408, 2);
  EXPECT_NEAR(ink.Bottom - ink.Top, 413, 2);
  EXPECT_EQ(pages[0].Pixel((ink.Left + ink.Right) / 2, (ink.Top + ink.Bottom) / 2), 0x363636u);
}

// An encrypted TIFF job whose file is cut under the reader once its held job
// is on the real queue: decryption fails in the middle of the document, the
// held job is cancelled, and nothing of it reaches the queue's backend.
TEST_F(ImagePrinterCupsTest, AnEncryptedJobThatFailsToDecryptMidDocumentReleasesNothing) {
  ClientRsaKey = CreateJobKeyPair(1024);
  test::RequestEncryption encryption(home.Path(), *ClientRsaKey);
  EncryptionMetadata = encryption.Metadata();
  JobFilesEncrypted = true;
  const std::string name = NewGuidText() + ".ztif";
  const std::string path = home.File(name);
  const std::vector<test::TiffPage> pages(6, test::TiffPage{1500, 1500, 3, 150, 0x80});
  encryption.EncryptFile(test::MakeTiff(pages) + test::JobOptionsBlock({"0", "A", "0", "0", "0", "D", "0", "0", "1"}),
                         path);
  std::atomic<bool> done{false}, cut{false};
  std::thread watcher([&] {
    while (!done && !cut) {
      cups_job_t* jobs = nullptr;
      const int count = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, nullptr, 0, CUPS_WHICHJOBS_ACTIVE);
      for (int i = 0; i < count; ++i) cut = cut || name == jobs[i].title;
      cupsFreeJobs(count, jobs);
      if (cut) {
        std::filesystem::resize_file(path, 50000);
      } else {
        std::this_thread::sleep_for(1ms);
      }
    }
  });
  JobContext context{app, commands, 300};
  PrintTiffFile(context, path, 1);
  done = true;
  watcher.join();
  JobFilesEncrypted = false;
  EncryptionMetadata.clear();
  ClientRsaKey.reset();
  ASSERT_TRUE(cut) << "the document ended before its held job was seen";
  ASSERT_EQ(ui.Boxes.size(), 1u);
  EXPECT_EQ(ui.Boxes[0].Text, "Error while decrypting: Exception\r\nDecryption error: Stream read error");
  EXPECT_EQ(WaitForJob(Jobs, name, 3s), "");
}

}  // namespace
}  // namespace zorp
