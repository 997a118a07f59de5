// The render process over the real engine: what it draws is what the engine
// draws in this process; a page past the memory ceiling or the time bound
// fails by itself and the program goes on; a cancelled page stops within the
// polling interval.
#include "pdf/pdfrenderer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "pdf/QivPdfiumCore.h"
#include "platform/errors.h"
#include "platform/stream.h"
#include "support/memory_group.h"
#include "support/pdf_documents.h"
#include "support/test_support.h"

namespace zorp {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t MiB = 1024 * 1024;

// The render processes this process started (its children).
std::vector<pid_t> Children() {
  std::vector<pid_t> children;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream list(task.path() / "children");
    for (pid_t child; list >> child;) children.push_back(child);
  }
  return children;
}

class PdfRendererTest : public ::testing::Test {
 protected:
  PdfRendererTest() { PdfLibraryFolder = "/usr/lib/zorp6/"; }
  ~PdfRendererTest() override {
    PdfRenderMemoryLimit = 0;
    PdfRenderTimeLimit = {};
  }

  static TMemoryStream Fixture(const std::string& name) {
    TMemoryStream stream;
    stream.LoadFromFile(std::string(ZORP_FIXTURES) + "/" + name);
    return stream;
  }
  // The colour of the middle pixel, 0xRRGGBB.
  static uint32_t Middle(const TBitmap& bitmap) {
    const uint8_t* p = bitmap.Scanline(bitmap.Height() / 2) + bitmap.Width() / 2 * TBitmap::BytesPerPixel;
    return (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
  }
  const PdfRenderOptions Printing{PdfRenderOption::RenderPrinting};
};

// Every page of the fixture (sizes, turns of their own), rendered turned and
// cut on every side, gives the same pixels as the engine in this process.
TEST_F(PdfRendererTest, DrawsWhatTheEngineDrawsHere) {
  TMemoryStream stream = Fixture("pages.pdf"), local = Fixture("pages.pdf");
  TPdfRenderer renderer;
  renderer.Open(stream, "");
  TPdfDocument document;
  document.LoadFromStream(&local);
  ASSERT_EQ(renderer.PageCount(), document.GetPageCount());
  EXPECT_EQ(renderer.BytesRead(), 0u);  // what opening read is not counted
  std::shared_ptr<TBitmap> shared = NewSharedPageBitmap();
  TBitmap expected;
  for (int index = 0; index < document.GetPageCount(); ++index) {
    SCOPED_TRACE(index);
    TPdfPage& page = document.GetPage(index);
    TPdfRenderer::TPageSize size = renderer.PageSize(index);
    EXPECT_EQ(size.Width, page.Width());
    EXPECT_EQ(size.Height, page.Height());
    int width = static_cast<int>(page.Width() * 150 / 72), height = static_cast<int>(page.Height() * 150 / 72);
    TPdfPage::TPlace place{-15, -25, width, height};
    auto rotate = static_cast<uint8_t>(index % 4);
    renderer.RenderRegion(index, *shared, width - 40, height - 50, place, rotate, Printing);
    page.RenderRegion(expected, width - 40, height - 50, place, rotate, Printing);
    ASSERT_EQ(shared->Width(), expected.Width());
    ASSERT_EQ(shared->Height(), expected.Height());
    EXPECT_EQ(std::memcmp(shared->Data(), expected.Data(), static_cast<size_t>(expected.Stride()) * expected.Height()),
              0);
  }
  EXPECT_GT(renderer.BytesRead(), 0u);
  try {
    renderer.PageSize(7);
    ADD_FAILURE() << "no error";
  } catch (const EListError& error) {
    EXPECT_EQ(error.Message(), "List index (7) out of bounds");
  }
}

TEST_F(PdfRendererTest, DocumentErrorsComeBackAsTheEngineSaysThem) {
  TMemoryStream stream = Fixture("protected.pdf");
  TPdfRenderer renderer;
  try {
    renderer.Open(stream, "");
    ADD_FAILURE() << "no error";
  } catch (const EPdfException& error) {
    EXPECT_EQ(error.Message(), "Password required or invalid password");
  }
  renderer.Open(stream, "secret");  // the same process goes on
  EXPECT_EQ(renderer.PageCount(), 7);
  TMemoryStream junk(std::string(5000, 'x'));
  EXPECT_THROW(renderer.Open(junk, ""), EPdfException);
}

// A page that needs more memory than the ceiling (26 levels of forms, each
// drawing the next twice) fails with its own message; the pages before it
// were drawn, and a new render process draws the pages after it.
TEST_F(PdfRendererTest, APagePastTheCeilingFailsAlone) {
  PdfRenderMemoryLimit = 384 * MiB;
  TMemoryStream stream(test::DeepFormPdf(26));
  std::shared_ptr<TBitmap> bitmap = NewSharedPageBitmap();
  {
    TPdfRenderer renderer;
    EXPECT_EQ(renderer.MemoryLimit(), 384 * MiB);
    renderer.Open(stream, "");
    renderer.RenderRegion(0, *bitmap, 200, 200, {0, 0, 200, 200}, 0, Printing);
    EXPECT_EQ(Middle(*bitmap), 0x0000FFu);
    auto start = std::chrono::steady_clock::now();
    try {
      renderer.RenderRegion(1, *bitmap, 200, 200, {0, 0, 200, 200}, 0, Printing);
      ADD_FAILURE() << "no error";
    } catch (const EPdfException& error) {
      EXPECT_EQ(error.Message(), "Not enough memory to draw the page: the PDF engine may take at most 384 MiB");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    EXPECT_THROW(renderer.PageSize(2), Exception);  // this process is gone
  }
  TPdfRenderer next;
  next.Open(stream, "");
  next.RenderRegion(2, *bitmap, 200, 200, {0, 0, 200, 200}, 0, Printing);
  EXPECT_EQ(Middle(*bitmap), 0xFF0000u);
}

// The checkpoint is called while a long page renders; once it raises, the
// page stops within the polling interval with what it raised.
TEST_F(PdfRendererTest, CancellingStopsAPageThatTakesLong) {
  PdfRenderMemoryLimit = 2048 * MiB;
  TMemoryStream stream(test::DeepFormPdf(26));
  auto start = std::chrono::steady_clock::now();
  int asked = 0;
  TPdfRenderer renderer([&] {
    ++asked;
    if (std::chrono::steady_clock::now() - start > 500ms) throw EPrinter("Job #7 was canceled.");
  });
  renderer.Open(stream, "");
  std::shared_ptr<TBitmap> bitmap = NewSharedPageBitmap();
  start = std::chrono::steady_clock::now();
  try {
    renderer.RenderRegion(1, *bitmap, 200, 200, {0, 0, 200, 200}, 0, Printing);
    ADD_FAILURE() << "no error";
  } catch (const EPrinter& error) {
    EXPECT_EQ(error.Message(), "Job #7 was canceled.");
  }
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, 500ms);
  EXPECT_LT(elapsed, 500ms + 250ms);
  EXPECT_GE(asked, 4);
}

// In a memory control group that runs out before the engine's own ceiling,
// the kernel kills the render process (the one it picks first) and counts
// the kill: the page gets the memory message rather than the signal's, and
// the program lives on.
TEST_F(PdfRendererTest, AProcessTheKernelKillsForMemoryGetsTheMemoryMessage) {
  {
    TPdfRenderer renderer;
    ASSERT_EQ(Children().size(), 1u);
    EXPECT_EQ(test::ReadFile("/proc/" + std::to_string(Children()[0]) + "/oom_score_adj"), "1000\n");
  }
  test::MemoryGroup group(512 * MiB);
  if (!group.Made()) GTEST_SKIP() << "no memory control group: " << group.Why();
  EXPECT_EXIT(
      {
        // This child of the test joins the group, and so does the render
        // process it starts; the engine's ceiling is far beyond the group's.
        test::WriteFile(group.Folder() + "/cgroup.procs", std::to_string(::getpid()));
        PdfRenderMemoryLimit = 8192 * MiB;
        TMemoryStream stream(test::DeepFormPdf(26));
        TPdfRenderer renderer;
        renderer.Open(stream, "");
        std::shared_ptr<TBitmap> bitmap = NewSharedPageBitmap();
        std::string message;
        try {
          renderer.RenderRegion(1, *bitmap, 200, 200, {0, 0, 200, 200}, 0, Printing);
        } catch (const EPdfException& error) {
          message = error.Message();
        }
        std::cerr << message << std::endl;
        EXIT_WITH(message == "Not enough memory to draw the page: the PDF engine may take at most 8192 MiB");
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_GT(group.OomKills().value_or(0), 0u);
}

// A process that dies mid-page fails that page with what ended it; one that
// cannot be started fails the document's opening.
TEST_F(PdfRendererTest, ARenderProcessThatDiesOrIsMissing) {
  PdfRenderMemoryLimit = 2048 * MiB;
  TMemoryStream stream(test::DeepFormPdf(26));
  bool killed = false;
  TPdfRenderer renderer([&] {
    for (pid_t child : Children()) killed = killed || ::kill(child, SIGKILL) == 0;
    return false;
  });
  renderer.Open(stream, "");
  std::shared_ptr<TBitmap> bitmap = NewSharedPageBitmap();
  try {
    renderer.RenderRegion(1, *bitmap, 200, 200, {0, 0, 200, 200}, 0, Printing);
    ADD_FAILURE() << "no error";
  } catch (const EPdfException& error) {
    EXPECT_EQ(error.Message(), "The PDF engine stopped on this page (signal 9)");
  }
  EXPECT_TRUE(killed);

  PdfRenderWorkerFile = "/nonexistent/zorp6-pdfrender";
  try {
    TPdfRenderer missing;
    ADD_FAILURE() << "no error";
  } catch (const EOSError& error) {
    EXPECT_EQ(error.Message(),
              "Cannot start the PDF render process /nonexistent/zorp6-pdfrender: No such file or directory");
  }
  PdfRenderWorkerFile.clear();
}

// A page that keeps the engine busy past the bound on its processor time is
// stopped there with its own message, and its process with it; the pages
// before it were drawn, and a new render process draws the pages after it.
TEST_F(PdfRendererTest, APagePastTheTimeBoundFailsAlone) {
  PdfRenderTimeLimit = 1s;
  for (test::SlowPage kind : {test::SlowPage::PatternLoop, test::SlowPage::CalculatorShading}) {
    SCOPED_TRACE(static_cast<int>(kind));
    TMemoryStream stream(test::SlowPagePdf(kind));
    std::shared_ptr<TBitmap> bitmap = NewSharedPageBitmap();
    {
      TPdfRenderer renderer;
      EXPECT_EQ(renderer.TimeLimit(), 1s);
      renderer.Open(stream, "");
      renderer.RenderRegion(0, *bitmap, 1667, 1667, {0, 0, 1667, 1667}, 0, Printing);
      EXPECT_EQ(Middle(*bitmap), 0x0000FFu);
      EXPECT_EQ(renderer.PageSize(1).Width, 200);  // loading the page is quick
      auto start = std::chrono::steady_clock::now();
      try {
        renderer.RenderRegion(1, *bitmap, 1667, 1667, {0, 0, 1667, 1667}, 0, Printing);
        ADD_FAILURE() << "no error";
      } catch (const EPdfException& error) {
        EXPECT_EQ(error.Message(),
                  "The page takes too long to draw: the PDF engine may take at most 1 s of processor time (3 s in "
                  "all) on a page");
      }
      auto elapsed = std::chrono::steady_clock::now() - start;
      EXPECT_GE(elapsed, 1s);
      EXPECT_LT(elapsed, 3s);           // the processor time ended it, not the clock's backstop
      EXPECT_TRUE(Children().empty());  // stopped and waited for
      EXPECT_THROW(renderer.PageSize(2), Exception);
    }
    TPdfRenderer next;
    next.Open(stream, "");
    next.RenderRegion(2, *bitmap, 200, 200, {0, 0, 200, 200}, 0, Printing);
    EXPECT_EQ(Middle(*bitmap), 0xFF0000u);
  }
}

// The environment can shorten the bound (for a desktop that wants it, and
// for tests of the real binary), never lengthen it.
TEST_F(PdfRendererTest, TheEnvironmentOnlyShortensTheTimeBound) {
  const std::pair<std::optional<std::string>, std::chrono::milliseconds> cases[] = {
      {std::nullopt, 300s}, {"2", 2s},  {"299", 299s}, {"300", 300s}, {"301", 300s}, {"99999999999", 300s},
      {"0", 300s},          {"", 300s}, {"-5", 300s},  {"2s", 300s},  {" 2", 300s},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value.value_or("unset"));
    test::ScopedEnv env("ZORP6_PDF_SECONDS", value);
    EXPECT_EQ(DefaultPdfRenderTimeLimit(), expected);
  }
  test::ScopedEnv env("ZORP6_PDF_SECONDS", "4");
  PdfRenderTimeLimit = 1500ms;  // what a test sets wins
  EXPECT_EQ(TPdfRenderer().TimeLimit(), 1500ms);
  PdfRenderTimeLimit = {};
  EXPECT_EQ(TPdfRenderer().TimeLimit(), 4s);
}

// A process that gets no processor (here a stopped one) ends on the clock's
// bound, three times the processor time's; an opening has its own message.
TEST_F(PdfRendererTest, TheClockBoundsAProcessThatGetsNoProcessor) {
  PdfRenderTimeLimit = 500ms;
  TMemoryStream stream = Fixture("pages.pdf");
  TPdfRenderer renderer;
  std::vector<pid_t> children = Children();
  ASSERT_EQ(children.size(), 1u);
  ASSERT_EQ(::kill(children[0], SIGSTOP), 0);
  auto start = std::chrono::steady_clock::now();
  try {
    renderer.Open(stream, "");
    ADD_FAILURE() << "no error";
  } catch (const EPdfException& error) {
    EXPECT_EQ(error.Message(),
              "The document takes too long to open: the PDF engine may take at most 0.5 s of processor time (1.5 s "
              "in all) to open it");
  }
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, 1500ms);
  EXPECT_LT(elapsed, 2500ms);
  EXPECT_TRUE(Children().empty());
  EXPECT_EQ(renderer.PageCount(), 0);
}

// A page's time is that of its size and all its strips together, each of
// which draws the whole page again; another page starts anew. Here every
// request is held up for 1 s on the clock, whose bound is 1.5 s.
TEST_F(PdfRendererTest, APagesTimeCountsAllItsRequests) {
  PdfRenderTimeLimit = 500ms;
  TMemoryStream stream = Fixture("pages.pdf");
  pid_t child = -1;
  std::optional<std::chrono::steady_clock::time_point> stoppedAt;
  TPdfRenderer renderer([&] {
    if (stoppedAt && std::chrono::steady_clock::now() - *stoppedAt >= 1s) {
      ::kill(child, SIGCONT);
      stoppedAt.reset();
    }
  });
  std::vector<pid_t> children = Children();
  ASSERT_EQ(children.size(), 1u);
  child = children[0];
  auto heldUp = [&] {
    ASSERT_EQ(::kill(child, SIGSTOP), 0);
    stoppedAt = std::chrono::steady_clock::now();
  };
  renderer.Open(stream, "");
  ASSERT_GE(renderer.PageCount(), 2);
  std::shared_ptr<TBitmap> bitmap = NewSharedPageBitmap();
  heldUp();
  renderer.PageSize(0);
  heldUp();
  renderer.RenderRegion(1, *bitmap, 100, 100, {0, 0, 100, 100}, 0, Printing);  // another page
  heldUp();
  try {
    renderer.RenderRegion(1, *bitmap, 100, 50, {0, -50, 100, 100}, 0, Printing);  // its second strip
    ADD_FAILURE() << "no error";
  } catch (const EPdfException& error) {
    EXPECT_EQ(error.Message(),
              "The page takes too long to draw: the PDF engine may take at most 0.5 s of processor time (1.5 s in "
              "all) on a page");
  }
  EXPECT_TRUE(Children().empty());
}

}  // namespace
}  // namespace zorp
