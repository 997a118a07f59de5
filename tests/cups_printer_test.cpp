// TCUPSPrinter against the private schedulers of tests/services/20-cupsd.sh:
// the printer list, selection, the PPD's papers and resolution, one job per
// document with its title and copies, abort, the document as it reaches the
// backend, and a scheduler that is down or loses a queue.
#include <arpa/inet.h>
#include <cups/cups.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "platform/bitmap.h"
#include "platform/errors.h"
#include "platform/text.h"
#include "printers/QivPrinters.h"
#include "support/captured_jobs.h"
#include "support/own_scheduler.h"
#include "support/postscript.h"
#include "support/test_support.h"

namespace zorp {
namespace {

using test::ReadArgs;
using test::WaitForJob;

using namespace std::chrono_literals;
using Names = std::vector<std::string>;

// The captured job whose title is the given one: the path of its data
// without extension, or empty when none arrives within the time.
struct JobRecord {
  std::string Name;
  int Copies = 0;
};

// The scheduler's record of every job of a queue, by IPP Get-Jobs.
std::vector<JobRecord> JobRecords(const std::string& queue) {
  char uri[HTTP_MAX_URI];
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(), "/printers/%s",
                   queue.c_str());
  static const char* const Requested[] = {"job-id", "job-name", "copies"};
  ipp_t* request = ippNewRequest(IPP_OP_GET_JOBS);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "all");
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 3, nullptr, Requested);
  ipp_t* response = cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/");
  std::vector<JobRecord> jobs;
  if (!response) return jobs;
  JobRecord job;
  bool inJob = false;
  for (ipp_attribute_t* a = ippFirstAttribute(response); a; a = ippNextAttribute(response)) {
    if (!ippGetName(a)) {
      if (inJob) jobs.push_back(job);
      job = {};
      inJob = false;
      continue;
    }
    std::string name = ippGetName(a);
    if (name == "job-id") inJob = true;
    if (name == "job-name") job.Name = ippGetString(a, 0, nullptr);
    if (name == "copies") job.Copies = ippGetInteger(a, 0);
  }
  if (inJob) jobs.push_back(job);
  ippDelete(response);
  return jobs;
}

std::vector<JobRecord> JobsTitled(const std::string& queue, const std::string& title) {
  std::vector<JobRecord> found;
  for (const JobRecord& job : JobRecords(queue)) {
    if (job.Name == title) found.push_back(job);
  }
  return found;
}

std::string UniqueTitle(const std::string& what) { return what + " " + NewGuidText(); }

using test::FillRect;

// What a call raised: "Class: message", or "" when it raised nothing.
std::string Raised(const std::function<void()>& action) {
  try {
    action();
  } catch (const Exception& error) {
    return std::string(error.ClassName()) + ": " + error.what();
  }
  return "";
}

// Points libcups at a scheduler for a scope (libcups keeps the server it
// found first, so it is told to look again).
class ScopedServer {
 public:
  explicit ScopedServer(const std::string& server) : FEnv("CUPS_SERVER", server) { cupsSetServer(nullptr); }
  ~ScopedServer() { cupsSetServer(nullptr); }

 private:
  test::ScopedEnv FEnv;
};

class CupsPrinterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZORP_REQUIRE_SERVICE(server, "CUPS_SERVER");
    ZORP_REQUIRE_SERVICE(jobs, "ZORP_CUPS_JOBS");
    Jobs = jobs;
    // A home of the test's own, with a ~/tmp in which no document may land.
    std::filesystem::create_directory(home.File("tmp"));
    cupsSetServer(nullptr);
  }
  void TearDown() override { cupsSetServer(nullptr); }

  std::vector<std::string> SpoolFiles() {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(home.File("tmp"))) files.push_back(entry.path());
    return files;
  }

  std::string Jobs;
  test::TempDir home;
  test::ScopedEnv homeEnv{"HOME", home.Path()};
};

TEST_F(CupsPrinterTest, ListsTheDestinationsWithTheDefaultFirst) {
  TCUPSPrinter printer;
  EXPECT_EQ(printer.Printers(), (Names{"zorp-c-laser", "zorp-a-raw", "zorp-b-office"}));
  EXPECT_EQ(printer.PrinterIndex(), 0);
  EXPECT_EQ(printer.PrinterName(), "zorp-c-laser");
  // Idle, or processing another test's job.
  EXPECT_TRUE(printer.PrinterState() == 1 || printer.PrinterState() == 2) << printer.PrinterState();
  EXPECT_TRUE(printer.CanPrint());
  EXPECT_EQ(printer.PrinterType(), 0);
}

TEST_F(CupsPrinterTest, SelectsByPositionByNameAndTheDefault) {
  TCUPSPrinter printer;
  printer.SetPrinter("ZORP-B-Office");
  EXPECT_EQ(printer.PrinterIndex(), 2);
  EXPECT_EQ(printer.PrinterName(), "zorp-b-office");
  EXPECT_EQ(printer.XDPI(), 600);
  printer.SetPrinterIndex(1);
  EXPECT_EQ(printer.PrinterName(), "zorp-a-raw");
  printer.SetPrinterIndex(-1);
  EXPECT_EQ(printer.PrinterIndex(), 0);
  EXPECT_EQ(printer.PrinterName(), "zorp-c-laser");
  EXPECT_EQ(printer.XDPI(), 300);
  try {
    printer.SetPrinter("zorp-nothing");
    FAIL();
  } catch (const EPrinter& error) {
    EXPECT_STREQ(error.what(), "Printer \"zorp-nothing\" doesn't exist.");
  }
  EXPECT_EQ(printer.PrinterName(), "zorp-c-laser");
}

struct PaperCase {
  const char* Queue;
  const char* Paper;
  PrinterOrientation Orientation;
  TRect Physical;
  TRect Work;
};

class CupsPaperTest : public CupsPrinterTest, public ::testing::WithParamInterface<PaperCase> {};

// Sizes and imageable areas of the PPDs (see 20-cupsd.sh) in pixels of the
// PPD's resolution, as the page of each orientation sees the sheet: the
// office A4's margins (150 left and right, 200 top, 300 bottom) move round
// with the page.
TEST_P(CupsPaperTest, RectanglesFromTheImageableArea) {
  const PaperCase& c = GetParam();
  TCUPSPrinter printer;
  printer.SetPrinter(c.Queue);
  printer.SetOrientation(c.Orientation);
  TPaperRect rect = printer.PaperSize().PaperRectOf(c.Paper);
  EXPECT_EQ(rect.PhysicalRect, c.Physical);
  EXPECT_EQ(rect.WorkRect, c.Work);
}

INSTANTIATE_TEST_SUITE_P(
    Ppds, CupsPaperTest,
    ::testing::Values(
        // 595 x 842 points, area 18 36 577 818, at 600 dpi
        PaperCase{"zorp-b-office", "A4", PrinterOrientation::Portrait, {0, 0, 4958, 7017}, {150, 200, 4808, 6717}},
        PaperCase{"zorp-b-office", "Letter", PrinterOrientation::Portrait, {0, 0, 5100, 6600}, {150, 200, 4950, 6300}},
        PaperCase{"zorp-b-office", "a4", PrinterOrientation::Landscape, {0, 0, 7017, 4958}, {300, 150, 6817, 4808}},
        PaperCase{
            "zorp-b-office", "A4", PrinterOrientation::ReverseLandscape, {0, 0, 7017, 4958}, {200, 150, 6717, 4808}},
        PaperCase{
            "zorp-b-office", "A4", PrinterOrientation::ReversePortrait, {0, 0, 4958, 7017}, {150, 300, 4808, 6817}},
        // 12-point margins at 300 dpi (no resolution in the PPD)
        PaperCase{"zorp-c-laser", "A4", PrinterOrientation::Portrait, {0, 0, 2479, 3508}, {50, 50, 2429, 3458}},
        PaperCase{"zorp-c-laser", "Letter", PrinterOrientation::Landscape, {0, 0, 3300, 2550}, {50, 50, 3250, 2500}},
        // No PPD: the fallback papers at 300 dpi
        PaperCase{"zorp-a-raw", "A4", PrinterOrientation::Portrait, {0, 0, 2479, 3508}, {0, 0, 2479, 3508}}));

TEST_F(CupsPrinterTest, PaperListOfThePpd) {
  TCUPSPrinter printer;
  printer.SetPrinter("zorp-b-office");
  TPaperSize& papers = printer.PaperSize();
  EXPECT_EQ(papers.SupportedPapers(), (Names{"Letter", "Legal", "Executive", "Tabloid", "A3", "A4", "A5", "B5",
                                             "EnvISOB5", "Env10", "EnvC5", "EnvDL", "EnvMonarch"}));
  EXPECT_EQ(papers.PaperName(), "A4");
  EXPECT_EQ(printer.PageWidth(), 4658);
  EXPECT_EQ(printer.PageHeight(), 6517);
  printer.SetPrinterIndex(0);
  EXPECT_EQ(papers.PaperName(), "Letter");
  EXPECT_EQ(printer.PageWidth(), 2450);
  try {
    papers.PaperRectOf("Postcard");
    FAIL();
  } catch (const EPrinter& error) {
    EXPECT_STREQ(error.what(), "Paper \"Postcard\" not supported!");
  }
  printer.SetPrinter("zorp-a-raw");
  EXPECT_EQ(papers.SupportedPapers(), (Names{"Letter", "A4", "Legal"}));
  EXPECT_EQ(printer.XDPI(), 300);
}

// The job is created held when the document begins and receives the pages
// as they are written; it prints only when the document ends, with the
// title it has then.
TEST_F(CupsPrinterTest, EveryDocumentIsOneJobWithItsTitleAndCopies) {
  TCUPSPrinter printer;
  std::string title = UniqueTitle("two copies");
  printer.SetPrinter("zorp-c-laser");
  printer.SetCopies(2);
  printer.Title = UniqueTitle("working title");
  printer.BeginDoc();
  printer.Canvas().TextOut(100, 100, "first page");
  printer.NewPage();
  printer.Canvas().TextOut(100, 100, "second page");
  printer.Title = title;
  EXPECT_TRUE(SpoolFiles().empty());
  printer.EndDoc();
  EXPECT_TRUE(SpoolFiles().empty());

  std::string job = WaitForJob(Jobs, title);
  ASSERT_FALSE(job.empty());
  std::string data = test::ReadFile(job + ".data");
  EXPECT_EQ(data.rfind("%!PS-Adobe-3.0", 0), 0u);
  EXPECT_NE(data.find("%%Pages: 2"), std::string::npos);
  EXPECT_NE(data.find("numcopies(2)"), std::string::npos);
  EXPECT_EQ(ReadArgs(job + ".args")["copies"], "2");
  std::vector<JobRecord> records = JobsTitled("zorp-c-laser", title);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Copies, 2);

  // A second document with the same settings is a second job.
  printer.BeginDoc();
  printer.EndDoc();
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (JobsTitled("zorp-c-laser", title).size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(JobsTitled("zorp-c-laser", title).size(), 2u);
}

// While the document is open its job waits, held, whatever was written.
TEST_F(CupsPrinterTest, OpenDocumentDoesNotPrint) {
  TCUPSPrinter printer;
  std::string title = UniqueTitle("held");
  printer.Title = title;
  TBitmap picture(600, 600);
  FillRect(picture, 0, 0, 600, 600, 0x336699);
  printer.BeginDoc();
  for (int page = 0; page < 3; ++page) {
    if (page > 0) printer.NewPage();
    printer.Canvas().StretchDraw(TRect{0, 0, 600, 600}, picture);
  }
  ASSERT_EQ(JobsTitled("zorp-c-laser", title).size(), 1u);
  EXPECT_TRUE(WaitForJob(Jobs, title, 500ms).empty());
  printer.EndDoc();
  std::string job = WaitForJob(Jobs, title);
  ASSERT_FALSE(job.empty());
  EXPECT_NE(test::ReadFile(job + ".data").find("%%Pages: 3"), std::string::npos);
}

TEST_F(CupsPrinterTest, AbortSubmitsNothing) {
  TCUPSPrinter printer;
  std::string title = UniqueTitle("aborted");
  printer.Title = title;
  printer.BeginDoc();
  printer.Canvas().TextOut(10, 10, "never printed");
  printer.Abort();
  EXPECT_FALSE(printer.Printing());
  // Then a document that is printed, to know the scheduler had its chance.
  std::string after = UniqueTitle("after abort");
  printer.Title = after;
  printer.BeginDoc();
  printer.EndDoc();
  ASSERT_FALSE(WaitForJob(Jobs, after).empty());
  EXPECT_TRUE(JobsTitled("zorp-c-laser", title).empty());
  EXPECT_TRUE(WaitForJob(Jobs, title, 100ms).empty());
  EXPECT_TRUE(SpoolFiles().empty());
}

// Text and a picture drawn on the default queue (Letter, 300 dpi, margins of
// 12 points = 50 pixels) reach the backend as PostScript that ghostscript
// draws with both where they were put.
TEST_F(CupsPrinterTest, DrawingReachesTheBackendWhereItWasDrawn) {
  TCUPSPrinter printer;
  std::string title = UniqueTitle("drawing");
  printer.Title = title;
  TBitmap picture(120, 60);
  FillRect(picture, 0, 0, 120, 30, 0xFF0000);
  FillRect(picture, 0, 30, 120, 60, 0x0000FF);
  printer.BeginDoc();
  TPrinterCanvas& canvas = printer.Canvas();
  canvas.StretchDraw(TRect{300, 600, 900, 900}, picture);
  canvas.Font.Name = "DejaVu Sans";
  canvas.Font.Size = 24;
  canvas.TextOut(300, 1200, "Trellumo");
  TSize text = canvas.TextExtent("Trellumo");
  printer.EndDoc();
  std::string job = WaitForJob(Jobs, title);
  ASSERT_FALSE(job.empty());
  std::vector<test::TRaster> pages = test::RenderPostScript(job + ".data", 100);
  ASSERT_EQ(pages.size(), 1u);
  const test::TRaster& page = pages[0];
  EXPECT_EQ(page.Width, 850);
  EXPECT_EQ(page.Height, 1100);
  // At 100 dpi a canvas pixel is a third of a raster pixel, 50 pixels of margin included.
  test::TBox red = test::FindBox(page, [](uint32_t p) { return p == 0xFF0000; });
  test::TBox blue = test::FindBox(page, [](uint32_t p) { return p == 0x0000FF; });
  EXPECT_NEAR(red.Left, 117, 1);
  EXPECT_NEAR(red.Top, 217, 1);
  EXPECT_NEAR(red.Right, 317, 1);
  EXPECT_NEAR(red.Bottom, 267, 1);
  EXPECT_NEAR(blue.Top, 267, 1);
  EXPECT_NEAR(blue.Bottom, 317, 1);
  test::TBox ink = test::FindBox(
      page, [](uint32_t p) { return ((p >> 16) & 0xFF) < 100 && ((p >> 8) & 0xFF) < 100 && (p & 0xFF) < 100; });
  EXPECT_GE(ink.Left, 116);
  EXPECT_GE(ink.Top, 416);
  EXPECT_LE(ink.Right, (350 + text.Width) / 3 + 2);
  EXPECT_LE(ink.Bottom, (1250 + text.Height) / 3 + 2);
  EXPECT_GT(ink.Right - ink.Left, text.Width / 3 * 9 / 10);
}

// A picture filling PageWidth x PageHeight, drawn on the office queue (A4
// with margins of 18 left and right, 24 top and 36 bottom points), lands on
// the printable area (18, 24)-(577, 806) of the sheet in every orientation,
// its top-left quarter (red) in the corner where the turned page begins.
struct FrameCase {
  PrinterOrientation Orientation;
  double RedLeft, RedTop, RedRight, RedBottom;  // points on the upright sheet
};

class CupsFrameTest : public CupsPrinterTest, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(CupsFrameTest, PictureFillingThePageLiesOnThePrintableArea) {
  const FrameCase& c = GetParam();
  TCUPSPrinter printer;
  printer.SetPrinter("zorp-b-office");
  printer.SetOrientation(c.Orientation);
  std::string title = UniqueTitle("frame");
  printer.Title = title;
  TBitmap picture(200, 200);
  FillRect(picture, 0, 0, 200, 200, 0x0000FF);
  FillRect(picture, 0, 0, 100, 100, 0xFF0000);
  printer.BeginDoc();
  printer.Canvas().StretchDraw(TRect{0, 0, printer.PageWidth(), printer.PageHeight()}, picture);
  printer.EndDoc();
  std::string job = WaitForJob(Jobs, title);
  ASSERT_FALSE(job.empty());
  std::vector<test::TRaster> pages = test::RenderPostScript(job + ".data", 72);
  ASSERT_EQ(pages.size(), 1u);
  ASSERT_EQ(pages[0].Width, 595);
  ASSERT_EQ(pages[0].Height, 842);
  test::TBox ink = test::FindBox(pages[0], [](uint32_t p) { return p != 0xFFFFFF; });
  EXPECT_NEAR(ink.Left, 18, 1);
  EXPECT_NEAR(ink.Top, 24, 1);
  EXPECT_NEAR(ink.Right, 577, 1);
  EXPECT_NEAR(ink.Bottom, 806, 1);
  // Where the two colours meet, the picture's smoothing may blend a pixel.
  test::TBox red = test::FindBox(pages[0], [](uint32_t p) { return (p >> 16) > 0xC0 && (p & 0xFFFF) < 0x4040; });
  EXPECT_NEAR(red.Left, c.RedLeft, 2);
  EXPECT_NEAR(red.Top, c.RedTop, 2);
  EXPECT_NEAR(red.Right, c.RedRight, 2);
  EXPECT_NEAR(red.Bottom, c.RedBottom, 2);
}

INSTANTIATE_TEST_SUITE_P(Orientations, CupsFrameTest,
                         ::testing::Values(FrameCase{PrinterOrientation::Portrait, 18, 24, 297.5, 415},
                                           FrameCase{PrinterOrientation::Landscape, 18, 415, 297.5, 806},
                                           FrameCase{PrinterOrientation::ReverseLandscape, 297.5, 24, 577, 415},
                                           FrameCase{PrinterOrientation::ReversePortrait, 297.5, 415, 577, 806}));

// The printer object goes away in the middle of a document of a queue with
// a PPD: the document is dropped, nothing reaches the queue, nothing is left.
TEST_F(CupsPrinterTest, DestroyingThePrinterWithAnOpenDocumentAbortsIt) {
  std::string title = UniqueTitle("destroyed");
  {
    TCUPSPrinter printer;
    printer.SetPrinter("zorp-b-office");
    printer.Title = title;
    printer.BeginDoc();
    printer.Canvas().TextOut(100, 100, "first page");
    printer.NewPage();
  }
  TCUPSPrinter printer;
  printer.SetPrinter("zorp-b-office");
  std::string after = UniqueTitle("after destruction");
  printer.Title = after;
  printer.BeginDoc();
  printer.EndDoc();
  ASSERT_FALSE(WaitForJob(Jobs, after).empty());
  EXPECT_TRUE(JobsTitled("zorp-b-office", title).empty());
  EXPECT_TRUE(WaitForJob(Jobs, title, 100ms).empty());
  EXPECT_TRUE(SpoolFiles().empty());
}

TEST_F(CupsPrinterTest, SchedulerThatIsDown) {
  ScopedServer down("127.0.0.1:1");
  auto start = std::chrono::steady_clock::now();
  TCUPSPrinter printer;
  EXPECT_TRUE(printer.Printers().empty());
  EXPECT_EQ(printer.PrinterIndex(), -1);
  EXPECT_EQ(printer.PageWidth(), 0);
  printer.BeginDoc();
  printer.Canvas().TextOut(0, 0, "nowhere");
  EXPECT_EQ(Raised([&] { printer.EndDoc(); }),
            "Exception: CUPS printing: the scheduler at 127.0.0.1:1 cannot be reached");
  EXPECT_FALSE(printer.Printing());
  EXPECT_TRUE(SpoolFiles().empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// Queues that come and go, on the scratch scheduler.
class CupsScratchTest : public CupsPrinterTest {
 protected:
  void SetUp() override {
    CupsPrinterTest::SetUp();
    ZORP_REQUIRE_SERVICE(scratch, "ZORP_CUPS_SCRATCH_SERVER");
    ZORP_REQUIRE_SERVICE(ppd, "ZORP_CUPS_PPD");
    ZORP_REQUIRE_SERVICE(scratchJobs, "ZORP_CUPS_SCRATCH_JOBS");
    Scratch = scratch;
    Ppd = ppd;
    ScratchJobs = scratchJobs;
    server = std::make_unique<ScopedServer>(Scratch);
  }
  void TearDown() override {
    for (const std::string& queue : added) {
      test::RunWithTimeout({"/usr/sbin/lpadmin", "-x", queue}, {{"CUPS_SERVER", Scratch}}, 30s);
    }
    server.reset();
    CupsPrinterTest::TearDown();
  }
  void Lpadmin(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/sbin/lpadmin");
    test::RunResult run = test::RunWithTimeout(args, {{"CUPS_SERVER", Scratch}}, 30s);
    ASSERT_EQ(run.ExitCode, 0) << run.Stderr;
  }
  void RemoveQueue(const std::string& queue) {
    Lpadmin({"-x", queue});
    added.erase(std::find(added.begin(), added.end(), queue));
  }
  std::string AddQueue(const std::vector<std::string>& options = {}, const std::string& ppd = "") {
    std::string queue = "zorp-tmp-" + LowerCase(NewGuidText().substr(1, 8));
    std::vector<std::string> args = {"-p", queue, "-E", "-v", "zorpcap:" + ScratchJobs, "-P", ppd.empty() ? Ppd : ppd};
    args.insert(args.end(), options.begin(), options.end());
    Lpadmin(args);
    added.push_back(queue);
    return queue;
  }

  std::string Scratch, Ppd, ScratchJobs;
  std::unique_ptr<ScopedServer> server;
  std::vector<std::string> added;
};

TEST_F(CupsScratchTest, RefreshAfterTheSelectedQueueWasRemoved) {
  std::string queue = AddQueue();
  TCUPSPrinter printer;
  printer.SetPrinter(queue);
  ASSERT_EQ(printer.PrinterName(), queue);
  RemoveQueue(queue);
  printer.Refresh();
  const Names& names = printer.Printers();
  EXPECT_EQ(std::find(names.begin(), names.end(), queue), names.end());
  EXPECT_EQ(printer.PrinterIndex(), 0);
  EXPECT_EQ(printer.PrinterName(), "zorp-c-laser");
  std::string title = UniqueTitle("after refresh");
  printer.Title = title;
  printer.BeginDoc();
  printer.EndDoc();
  EXPECT_FALSE(WaitForJob(ScratchJobs, title).empty());
}

TEST_F(CupsScratchTest, QueueThatVanishedBeforeTheDocumentEnds) {
  std::string queue = AddQueue();
  TCUPSPrinter printer;
  printer.SetPrinter(queue);
  printer.BeginDoc();
  printer.Canvas().TextOut(0, 0, "lost");
  RemoveQueue(queue);
  EXPECT_THAT(Raised([&] { printer.EndDoc(); }), ::testing::StartsWith("Exception: CUPS printing: "));
  EXPECT_FALSE(printer.Printing());
  EXPECT_TRUE(SpoolFiles().empty());
}

TEST_F(CupsScratchTest, PpdWithoutPapersGivesTheFallbackPapers) {
  test::WriteFile(home.File("bare.ppd"),
                  "*PPD-Adobe: \"4.3\"\n*FormatVersion: \"4.3\"\n*FileVersion: \"1.0\"\n"
                  "*LanguageVersion: English\n*LanguageEncoding: ISOLatin1\n*PCFileName: \"BARE.PPD\"\n"
                  "*Manufacturer: \"Zorp\"\n*Product: \"(Bare)\"\n*PSVersion: \"(3010.000) 0\"\n"
                  "*ModelName: \"Zorp Bare\"\n*ShortNickName: \"Zorp Bare\"\n*NickName: \"Zorp Bare\"\n"
                  "*LanguageLevel: \"3\"\n*ColorDevice: False\n*DefaultColorSpace: Gray\n");
  std::string queue = AddQueue({}, home.File("bare.ppd"));
  TCUPSPrinter printer;
  printer.SetPrinter(queue);
  EXPECT_EQ(printer.PaperSize().SupportedPapers(), (Names{"Letter", "A4", "Legal"}));
  EXPECT_EQ(printer.PaperSize().PaperName(), "Letter");
  EXPECT_EQ(printer.XDPI(), 300);
  EXPECT_EQ(printer.PageWidth(), 2550);
  std::string title = UniqueTitle("bare");
  printer.Title = title;
  printer.BeginDoc();
  printer.Canvas().TextOut(0, 0, "bare");
  printer.EndDoc();
  std::string job = WaitForJob(ScratchJobs, title);
  ASSERT_FALSE(job.empty());
  EXPECT_NE(ReadArgs(job + ".args")["options"].find("media=Letter"), std::string::npos);
}

TEST_F(CupsScratchTest, DefaultsAndStateOfTheQueue) {
  std::string queue = AddQueue({"-o", "orientation-requested-default=4", "-o", "copies-default=3"});
  TCUPSPrinter printer;
  printer.SetPrinter(queue);
  EXPECT_EQ(printer.Orientation(), PrinterOrientation::Landscape);
  EXPECT_EQ(printer.Copies(), 3);
  EXPECT_EQ(printer.PaperSize().PaperRect().PhysicalRect, (TRect{0, 0, 3300, 2550}));
  printer.SetCopies(1);
  EXPECT_EQ(printer.Copies(), 1);

  test::RunResult run = test::RunWithTimeout({"/usr/sbin/cupsdisable", queue}, {{"CUPS_SERVER", Scratch}}, 30s);
  ASSERT_EQ(run.ExitCode, 0) << run.Stderr;
  run = test::RunWithTimeout({"/usr/sbin/cupsreject", queue}, {{"CUPS_SERVER", Scratch}}, 30s);
  ASSERT_EQ(run.ExitCode, 0) << run.Stderr;
  // What was read is kept for the selected printer; selecting it anew reads again.
  printer.Refresh();
  printer.SetPrinterIndex(0);
  printer.SetPrinter(queue);
  EXPECT_EQ(printer.PrinterState(), 3);
  EXPECT_FALSE(printer.CanPrint());
}

// What the scheduler does to a held job while its document streams in, as
// the refusal tests below drive it.
struct QueueAction {
  const char* Name;
  std::vector<std::string> Command;  // the queue's name is appended
};

// Draws pages of a document (a bitmap each, a twentieth of a second apart)
// until one raises or the time is up; after `before` pages it runs the
// action on the scheduler. Gives the message raised ("" for none) and how
// long after the action it came.
struct PagesRun {
  std::string Raised;
  std::string Class;
  std::chrono::steady_clock::duration AfterAction{};
  int Pages = 0;
};

PagesRun DrawPagesAround(TPrinter& printer, int before, std::chrono::seconds limit,
                         const std::function<void()>& action) {
  TBitmap bitmap(300, 300);
  test::FillRect(bitmap, 0, 0, 300, 300, 0x336699);
  PagesRun run;
  auto acted = std::chrono::steady_clock::now();
  auto end = acted + limit + 1000s;
  try {
    while (std::chrono::steady_clock::now() < end) {
      if (run.Pages > 0) printer.NewPage();
      printer.Canvas().StretchDraw(TRect{0, 0, 300, 300}, bitmap);
      if (++run.Pages == before) {
        action();
        acted = std::chrono::steady_clock::now();
        end = acted + limit;
      }
      std::this_thread::sleep_for(50ms);
    }
  } catch (const Exception& error) {
    run.Raised = error.what();
    run.Class = error.ClassName();
  }
  run.AfterAction = std::chrono::steady_clock::now() - acted;
  return run;
}

// The job is cancelled or its queue deleted while the document is written:
// the next drawing call or page raises the refusal within a second or two,
// the end of the document raises it again and leaves the printer free,
// nothing prints, and the next document of the same printer object prints.
TEST_F(CupsScratchTest, DocumentRefusedByTheSchedulerEndsWithinSeconds) {
  struct Case {
    const char* Name;
    bool DeleteQueue;
    std::string Reason;  // what follows "Job #N "
  };
  for (const Case& c : {Case{"cancel -x", false, "was canceled."}, Case{"lpadmin -x", true, "does not exist."}}) {
    SCOPED_TRACE(c.Name);
    std::string queue = AddQueue();
    TCUPSPrinter printer;
    printer.SetPrinter(queue);
    std::string title = UniqueTitle("refused");
    printer.Title = title;
    printer.BeginDoc();
    PagesRun run = DrawPagesAround(printer, 3, 20s, [&] {
      if (c.DeleteQueue) {
        RemoveQueue(queue);
      } else {
        // The job by its id, as a user would cancel it ("queue-N" in lpstat).
        test::RunResult list = test::RunWithTimeout({"/usr/bin/lpstat", "-o", queue}, {{"CUPS_SERVER", Scratch}}, 30s);
        std::string id = list.Stdout.substr(0, list.Stdout.find(' '));
        ASSERT_EQ(id.rfind(queue + "-", 0), 0u) << list.Stdout;
        test::RunResult cancel = test::RunWithTimeout({"/usr/bin/cancel", "-x", id}, {{"CUPS_SERVER", Scratch}}, 30s);
        ASSERT_EQ(cancel.ExitCode, 0) << cancel.Stderr;
      }
    });
    EXPECT_THAT(run.Raised, ::testing::MatchesRegex("CUPS printing: Job #[0-9]+ " + std::string(c.Reason)));
    EXPECT_EQ(run.Class, "Exception");
    EXPECT_LT(run.AfterAction, 3s);
    EXPECT_TRUE(printer.DocumentRefused());
    EXPECT_EQ(Raised([&] { printer.EndDoc(); }), "Exception: " + run.Raised);
    EXPECT_FALSE(printer.Printing());
    if (!c.DeleteQueue) {
      EXPECT_TRUE(JobsTitled(queue, title).empty());
    }
    EXPECT_TRUE(WaitForJob(ScratchJobs, title, 500ms).empty());

    if (c.DeleteQueue) printer.SetPrinter("zorp-b-office");
    std::string next = UniqueTitle("after the refusal");
    printer.Title = next;
    printer.BeginDoc();
    EXPECT_FALSE(printer.DocumentRefused());
    printer.Canvas().TextOut(0, 0, "next");
    printer.EndDoc();
    EXPECT_FALSE(WaitForJob(ScratchJobs, next).empty());
  }
}

// A stopped queue holds its jobs, a rejecting one turns down only new ones:
// neither refuses a document already under way, which gets every page.
TEST_F(CupsScratchTest, StoppedOrRejectingQueueTakesTheWholeDocument) {
  for (const char* command : {"/usr/sbin/cupsdisable", "/usr/sbin/cupsreject"}) {
    SCOPED_TRACE(command);
    std::string queue = AddQueue();
    TCUPSPrinter printer;
    printer.SetPrinter(queue);
    std::string title = UniqueTitle("paused");
    printer.Title = title;
    printer.BeginDoc();
    // Long enough after the change for the watcher to have looked several times.
    PagesRun run = DrawPagesAround(printer, 3, 2s, [&] {
      test::RunResult change = test::RunWithTimeout({command, queue}, {{"CUPS_SERVER", Scratch}}, 30s);
      ASSERT_EQ(change.ExitCode, 0) << change.Stderr;
    });
    EXPECT_EQ(run.Raised, "");
    EXPECT_FALSE(printer.DocumentRefused());
    printer.EndDoc();
    if (std::string(command) == "/usr/sbin/cupsdisable") {
      EXPECT_EQ(JobsTitled(queue, title).size(), 1u);
      EXPECT_TRUE(WaitForJob(ScratchJobs, title, 500ms).empty());
      test::RunResult resume = test::RunWithTimeout({"/usr/sbin/cupsenable", queue}, {{"CUPS_SERVER", Scratch}}, 30s);
      ASSERT_EQ(resume.ExitCode, 0) << resume.Stderr;
    }
    std::string job = WaitForJob(ScratchJobs, title);
    ASSERT_FALSE(job.empty());
    EXPECT_NE(test::ReadFile(job + ".data").find("%%Pages: " + std::to_string(run.Pages)), std::string::npos);
  }
}

// A queue that rejects jobs refuses a document from its start: the first
// drawing call raises CUPS's reason.
TEST_F(CupsScratchTest, DocumentBegunOnARejectingQueueIsRefusedAtOnce) {
  std::string queue = AddQueue();
  test::RunResult reject = test::RunWithTimeout({"/usr/sbin/cupsreject", queue}, {{"CUPS_SERVER", Scratch}}, 30s);
  ASSERT_EQ(reject.ExitCode, 0) << reject.Stderr;
  TCUPSPrinter printer;
  printer.SetPrinter(queue);
  printer.BeginDoc();
  EXPECT_TRUE(printer.DocumentRefused());
  const std::string raised = Raised([&] { printer.Canvas().TextOut(0, 0, "turned down"); });
  EXPECT_THAT(raised, ::testing::StartsWith("Exception: CUPS printing: "));
  EXPECT_THAT(raised, ::testing::HasSubstr("not accepting jobs"));
  EXPECT_EQ(Raised([&] { printer.EndDoc(); }), raised);
  EXPECT_FALSE(printer.Printing());
}

// Two printer objects with documents open at once: two jobs, each with its
// own pages.
TEST_F(CupsPrinterTest, DocumentsOpenAtOnceAreJobsOfTheirOwn) {
  TCUPSPrinter first, second;
  std::string a = UniqueTitle("first"), b = UniqueTitle("second");
  first.Title = a;
  second.Title = b;
  first.BeginDoc();
  second.BeginDoc();
  first.Canvas().TextOut(0, 0, "one");
  second.Canvas().TextOut(0, 0, "two");
  second.NewPage();
  first.EndDoc();
  second.EndDoc();
  std::string jobA = WaitForJob(Jobs, a), jobB = WaitForJob(Jobs, b);
  ASSERT_FALSE(jobA.empty());
  ASSERT_FALSE(jobB.empty());
  EXPECT_NE(test::ReadFile(jobA + ".data").find("%%Pages: 1"), std::string::npos);
  EXPECT_NE(test::ReadFile(jobB + ".data").find("%%Pages: 2"), std::string::npos);
}

// A document may send what leaves the reserve of the scheduler's disk free:
// a tenth of a small disk, 1 GiB of a large one. The probe answers each
// disk with 200 KB free beyond its reserve.
class CupsReserveTest : public CupsPrinterTest {
 protected:
  void UseDisk(uint64_t total, uint64_t free) {
    printer.SetFreeSpaceProbe([this, total, free](const std::string& folder) -> std::optional<TDiskSpace> {
      probed.push_back(folder);
      return TDiskSpace{total, free};
    });
  }
  TCUPSPrinter printer;
  Names probed;
};

TEST_F(CupsReserveTest, DocumentThatWouldEatTheReserveStopsAndIsNotSubmitted) {
  // Noise: its 1 MB of samples stay about as large compressed.
  TBitmap noise(600, 600);
  uint32_t seed = 1;
  for (int y = 0; y < 600; ++y) {
    for (int x = 0; x < 2400; ++x) {
      seed = seed * 1103515245 + 12345;
      noise.Scanline(y)[x] = static_cast<uint8_t>(seed >> 16);
    }
  }
  constexpr uint64_t GiB = uint64_t{1} << 30;
  const struct {
    uint64_t Total, Free;
    std::string Reserve;
  } disks[] = {
      {100'000'000, 10'000'000 + 200'000, "10%"},
      {20 * GiB, GiB + 200'000, "1 GiB"},
  };
  for (const auto& disk : disks) {
    SCOPED_TRACE(disk.Reserve);
    UseDisk(disk.Total, disk.Free);
    probed.clear();
    std::string title = UniqueTitle("too big");
    printer.Title = title;
    printer.BeginDoc();
    // Only the scheduler's spool, as it runs on this machine: nothing of the
    // document is stored on our side.
    EXPECT_EQ(probed, Names{"/var/spool/cups/"});
    try {
      printer.Canvas().StretchDraw(TRect{0, 0, 600, 600}, noise);
      printer.EndDoc();
      FAIL() << "the document went out";
    } catch (const EPrinter& error) {
      FAIL() << error.what();
    } catch (const Exception& error) {
      EXPECT_EQ(std::string(error.what()), "Not enough free disk space to print: the document would leave less than " +
                                               disk.Reserve + " of the disk of \"/var/spool/cups/\" free.");
    }
    // Whichever call ran out of the budget, ending the document raises it
    // (again) and leaves the printer idle.
    if (printer.Printing()) {
      EXPECT_EQ(Raised([&] { printer.EndDoc(); }),
                "Exception: Not enough free disk space to print: the document would leave less than " + disk.Reserve +
                    " of the disk of \"/var/spool/cups/\" free.");
    }
    EXPECT_FALSE(printer.Printing());

    std::string after = UniqueTitle("small enough");
    printer.Title = after;
    printer.BeginDoc();
    printer.Canvas().TextOut(100, 100, "fits");
    printer.EndDoc();
    ASSERT_FALSE(WaitForJob(Jobs, after).empty());
    EXPECT_TRUE(JobsTitled("zorp-c-laser", title).empty());
    EXPECT_TRUE(WaitForJob(Jobs, title, 100ms).empty());
  }
  EXPECT_TRUE(SpoolFiles().empty());
}

// What a scheduler on another machine keeps is not measured here.
TEST_F(CupsReserveTest, RemoteSchedulerIsNotMeasured) {
  UseDisk(100'000'000, 0);
  ASSERT_FALSE(printer.Printers().empty());
  // An address the program does not take for this machine; nothing listens there.
  const std::string server = std::getenv("CUPS_SERVER");
  cupsSetServer(("127.0.0.2:" + server.substr(server.rfind(':') + 1)).c_str());
  printer.BeginDoc();
  EXPECT_TRUE(probed.empty());
  printer.Abort();
}

// A stand-in for a scheduler that goes away between a document's last byte
// and its answer: it reads the whole document of a job and closes the
// connection without a word. Every other request it answers with success
// and nothing more (no printers, job 1 for a new job).
class ClosingScheduler {
 public:
  ClosingScheduler() {
    FListener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(FListener, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(FListener, 16) != 0 ||
        ::getsockname(FListener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    FPort = ntohs(address.sin_port);
    FAccepter = std::thread([this] {
      for (int fd; (fd = ::accept4(FListener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
        std::lock_guard lock(FMutex);
        FConnections.emplace_back([fd] {
          Serve(fd);
          ::close(fd);
        });
      }
    });
  }
  ~ClosingScheduler() {
    ::shutdown(FListener, SHUT_RDWR);
    if (FAccepter.joinable()) FAccepter.join();
    ::close(FListener);
    for (std::thread& connection : FConnections) connection.join();
  }
  std::string Server() const { return "127.0.0.1:" + std::to_string(FPort); }
  bool DocumentRead() const { return FDocumentRead; }

 private:
  // Reads exactly what the request has: its head, then a body of
  // Content-Length bytes or chunks up to the last one. False at the end of
  // the connection or after ten seconds without a byte.
  static bool ReadSome(int fd, std::string& in) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return false;
    char buffer[65536];
    ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return false;
    in.append(buffer, static_cast<size_t>(got));
    return true;
  }
  static bool ReadRequest(int fd, std::string& in, std::string& body) {
    size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      if (!ReadSome(fd, in)) return false;
    }
    const std::string head = LowerCase(in.substr(0, end));
    in.erase(0, end + 4);
    if (head.find("expect: 100-continue") != std::string::npos) {
      const std::string go = "HTTP/1.1 100 Continue\r\n\r\n";
      ::send(fd, go.data(), go.size(), MSG_NOSIGNAL);
    }
    body.clear();
    if (head.find("transfer-encoding: chunked") != std::string::npos) {
      for (;;) {
        size_t line;
        while ((line = in.find("\r\n")) == std::string::npos) {
          if (!ReadSome(fd, in)) return false;
        }
        const size_t size = std::stoul(in.substr(0, line), nullptr, 16);
        while (in.size() < line + 2 + size + 2) {
          if (!ReadSome(fd, in)) return false;
        }
        body += in.substr(line + 2, size);
        in.erase(0, line + 2 + size + 2);
        if (size == 0) return true;
      }
    }
    const size_t field = head.find("content-length: ");
    const size_t length = field == std::string::npos ? 0 : std::stoul(head.substr(field + 16));
    while (in.size() < length) {
      if (!ReadSome(fd, in)) return false;
    }
    body = in.substr(0, length);
    in.erase(0, length);
    return true;
  }
  static void Serve(int fd) {
    std::string in, body;
    while (ReadRequest(fd, in, body) && body.size() >= 8) {
      const int operation = (static_cast<uint8_t>(body[2]) << 8) | static_cast<uint8_t>(body[3]);
      if (operation == IPP_OP_SEND_DOCUMENT) {
        FDocumentRead = true;
        return;
      }
      // successful-ok with the request's id and the two attributes every
      // response has; a new job is job 1.
      std::string ipp = {2, 0, 0, 0};
      ipp += body.substr(4, 4);
      auto attribute = [&](char tag, const std::string& name, const std::string& value) {
        ipp += tag;
        ipp += {0, static_cast<char>(name.size())};
        ipp += name;
        ipp += {0, static_cast<char>(value.size())};
        ipp += value;
      };
      ipp += '\x01';
      attribute('\x47', "attributes-charset", "utf-8");
      attribute('\x48', "attributes-natural-language", "en");
      if (operation == IPP_OP_CREATE_JOB) {
        ipp += '\x02';
        attribute('\x21', "job-id", std::string{0, 0, 0, 1});
      } else {
        ipp += '\x04';
        attribute('\x42', "printer-name", "closing");
        attribute('\x45', "printer-uri-supported", "ipp://localhost/printers/closing");
        attribute('\x23', "printer-state", std::string{0, 0, 0, 3});
      }
      ipp += '\x03';
      const std::string response =
          "HTTP/1.1 200 OK\r\nContent-Type: application/ipp\r\nContent-Length: " + std::to_string(ipp.size()) +
          "\r\n\r\n" + ipp;
      ::send(fd, response.data(), response.size(), MSG_NOSIGNAL);
    }
  }

  int FListener = -1;
  int FPort = 0;
  std::thread FAccepter;
  std::mutex FMutex;
  std::vector<std::thread> FConnections;
  static inline std::atomic<bool> FDocumentRead{false};
};

// A scheduler that closes the connection under the end of a document: the
// document fails with that as its cause (the library's words for it are a
// broken pipe, or an error text of "Success", or nothing at all, which left
// such a document reported as printed), and the printer is idle.
TEST_F(CupsPrinterTest, SchedulerThatClosesTheConnectionIsNamedAsTheCause) {
  ClosingScheduler closing;
  ScopedServer server(closing.Server());
  TCUPSPrinter printer;
  printer.BeginDoc();
  printer.Canvas().TextOut(0, 0, "taken, never answered");
  EXPECT_EQ(Raised([&] { printer.EndDoc(); }), "Exception: CUPS printing: the scheduler closed the connection");
  EXPECT_TRUE(closing.DocumentRead());
  EXPECT_FALSE(printer.Printing());
}

// The scheduler stops while a document is written (as when the service is
// restarted) and is started again before the end of the document or after
// it: the document fails with the cause seen, the printer is idle, its job
// is cancelled once the scheduler is back (it would be held there for
// ever), and the next document prints.
TEST_F(CupsPrinterTest, SchedulerStoppedMidDocumentAndStartedAgain) {
  test::OwnScheduler scheduler;
  ASSERT_TRUE(scheduler.Started()) << scheduler.Why();
  ScopedServer server(scheduler.Server());
  for (bool backBeforeTheEnd : {true, false}) {
    SCOPED_TRACE(backBeforeTheEnd ? "back before the end" : "back after the end");
    TCUPSPrinter printer;
    const std::string title = UniqueTitle("interrupted");
    printer.Title = title;
    printer.BeginDoc();
    bool changed = false;
    PagesRun run = DrawPagesAround(printer, 3, 2s,
                                   [&] { changed = scheduler.Halt() && (!backBeforeTheEnd || scheduler.Resume()); });
    ASSERT_TRUE(changed) << scheduler.Why();
    // The rest of the document reaches the connection only at its end.
    std::string raised = run.Raised.empty() ? Raised([&] { printer.EndDoc(); }) : run.Class + ": " + run.Raised;
    EXPECT_THAT(raised,
                ::testing::MatchesRegex(
                    "Exception: CUPS printing: (the scheduler closed the connection|Connection reset by peer)"));
    if (printer.Printing()) {
      EXPECT_EQ(Raised([&] { printer.EndDoc(); }), raised);
    }
    EXPECT_FALSE(printer.Printing());
    if (!backBeforeTheEnd) {
      ASSERT_TRUE(scheduler.Resume()) << scheduler.Why();
    }

    const std::string next = UniqueTitle("after the restart");
    printer.Title = next;
    printer.BeginDoc();
    printer.Canvas().TextOut(0, 0, "next");
    printer.EndDoc();
    EXPECT_FALSE(WaitForJob(scheduler.Jobs(), next).empty());
    EXPECT_TRUE(JobsTitled("zorp-c-laser", title).empty()) << "the interrupted job is still in the queue";
    EXPECT_TRUE(WaitForJob(scheduler.Jobs(), title, 100ms).empty());
  }
}

}  // namespace
}  // namespace zorp
