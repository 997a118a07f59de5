// The paper list: the fallback papers of a printer that lists none, turning
// for landscape, lookups, rebuilding on selection, and the canvas's sizes.
#include <gtest/gtest.h>

#include "platform/bitmap.h"
#include "platform/errors.h"
#include "printers/QivPrinters.h"
#include "support/fake_printer.h"

namespace zorp {
namespace {

using test::TFakePrinter;

// Arguments go in the order left, top, right, bottom, the order every expected rectangle below is
// written in.
TRect R(int32_t l, int32_t t, int32_t r, int32_t b) { return TRect{l, t, r, b}; }

// Returns the message of the EPrinter that PaperRectOf raises for the name, or "(nothing raised)"
// when the lookup succeeds, so one string comparison covers both outcomes; any other exception
// type escapes to the test.
std::string PaperError(TPaperSize& papers, const std::string& name) {
  try {
    papers.PaperRectOf(name);
  } catch (const EPrinter& error) {
    return error.what();
  }
  return "(nothing raised)";
}

// One row of the parameterised test: both resolutions, the paper name to look up, and the
// rectangle expected as both the physical and the work area.
struct FallbackCase {
  int32_t XDpi, YDpi;
  const char* Paper;
  TRect Expected;
};

class FallbackPapersTest : public ::testing::TestWithParam<FallbackCase> {};

// The fake printer lists no papers for "P", so the fallback list answers; physical and work
// rectangles are equal, so fallback papers carry no margins.
TEST_P(FallbackPapersTest, RectanglesAtTheResolution) {
  TFakePrinter printer;
  printer.Names = {"P"};
  printer.XDpi = GetParam().XDpi;
  printer.YDpi = GetParam().YDpi;
  TPaperRect rect = printer.PaperSize().PaperRectOf(GetParam().Paper);
  EXPECT_EQ(rect.PhysicalRect, GetParam().Expected);
  EXPECT_EQ(rect.WorkRect, GetParam().Expected);
}

// Each side is points times its own resolution over 72: Letter at 300 dpi is 612 x 300 / 72 = 2550
// by 792 x 300 / 72 = 3300, and at 600 x 300 dpi only the width doubles, to 5100. A4 at 300 dpi
// gives 2479.2 and 3508.3, which round to 2479 and 3508. The "a4" row shows the lookup ignores
// case.
INSTANTIATE_TEST_SUITE_P(Papers, FallbackPapersTest,
                         ::testing::Values(FallbackCase{300, 300, "Letter", R(0, 0, 2550, 3300)},
                                           FallbackCase{300, 300, "A4", R(0, 0, 2479, 3508)},
                                           FallbackCase{300, 300, "Legal", R(0, 0, 2550, 4200)},
                                           FallbackCase{600, 300, "Letter", R(0, 0, 5100, 3300)},
                                           // 595 x 180 / 72 = 1487.5 and 842 x 180 / 72 = 2105
                                           FallbackCase{180, 180, "A4", R(0, 0, 1488, 2105)},
                                           FallbackCase{300, 300, "a4", R(0, 0, 2479, 3508)}));

// The fallback list is Letter, A4, Legal in that order; its first entry is both the selected and
// the default paper.
TEST(PaperSizeTest, PrinterWithoutPapersGetsTheFallbackList) {
  TFakePrinter printer;
  printer.Names = {"P"};
  TPaperSize& papers = printer.PaperSize();
  EXPECT_EQ(papers.SupportedPapers(), (std::vector<std::string>{"Letter", "A4", "Legal"}));
  EXPECT_EQ(papers.PaperName(), "Letter");
  EXPECT_EQ(papers.DefaultPaperName(), "Letter");
  EXPECT_EQ(papers.PaperRect().PhysicalRect, R(0, 0, 2550, 3300));
  EXPECT_EQ(papers.Width(), 2550);
  EXPECT_EQ(papers.Height(), 3300);
  // A fallback name given in any case is stored in the list's own spelling, and the printer's page
  // height follows the new selection.
  papers.SetPaperName("legal");
  EXPECT_EQ(papers.PaperName(), "Legal");
  EXPECT_EQ(printer.PageHeight(), 4200);

  // An unknown name gives the same message from the lookup and from the selection.
  EXPECT_EQ(PaperError(papers, "B5"), "Paper \"B5\" not supported!");
  try {
    papers.SetPaperName("B5");
    FAIL();
  } catch (const EPrinter& error) {
    EXPECT_STREQ(error.what(), "Paper \"B5\" not supported!");
  }
}

// Both landscape orientations swap width and height; both portrait ones keep them.
TEST(PaperSizeTest, FallbackPapersTurnForLandscape) {
  TFakePrinter printer;
  printer.Names = {"P"};
  struct {
    PrinterOrientation Orientation;
    TRect Expected;
  } cases[] = {{PrinterOrientation::Portrait, R(0, 0, 2550, 3300)},
               {PrinterOrientation::Landscape, R(0, 0, 3300, 2550)},
               {PrinterOrientation::ReverseLandscape, R(0, 0, 3300, 2550)},
               {PrinterOrientation::ReversePortrait, R(0, 0, 2550, 3300)}};
  for (const auto& c : cases) {
    printer.SetOrientation(c.Orientation);
    TPaperRect rect = printer.PaperSize().PaperRect();
    EXPECT_EQ(rect.PhysicalRect, c.Expected) << static_cast<int>(c.Orientation);
    EXPECT_EQ(rect.WorkRect, c.Expected) << static_cast<int>(c.Orientation);
  }
}

// Papers are keyed by printer name, and index 0 is "Office", the first entry of Names; its first
// listed paper, A4, is selected.
TEST(PaperSizeTest, PrinterPapersComeFromThePrinterAndFollowTheSelection) {
  TFakePrinter printer;
  printer.Names = {"Office", "Plain"};
  printer.Papers["Office"] = {"A4", "Letter", "Odd"};
  printer.PaperRects["A4"] = {R(0, 0, 2479, 3508), R(75, 100, 2404, 3358)};
  printer.PaperRects["Letter"] = {R(0, 0, 2550, 3300), R(50, 50, 2500, 3250)};
  TPaperSize& papers = printer.PaperSize();
  EXPECT_EQ(papers.SupportedPapers(), (std::vector<std::string>{"A4", "Letter", "Odd"}));
  EXPECT_EQ(papers.PaperName(), "A4");
  EXPECT_EQ(papers.PaperRect().WorkRect, R(75, 100, 2404, 3358));
  // The printer's page is the printable area; the canvas's the whole sheet.
  EXPECT_EQ(printer.PageWidth(), 2329);
  // The page is the work rectangle's size: 2404 - 75 = 2329 by 3358 - 100 = 3258.
  EXPECT_EQ(printer.PageHeight(), 3258);
  EXPECT_EQ(printer.Canvas().PageWidth(), 2479);
  EXPECT_EQ(printer.Canvas().PageHeight(), 3508);
  papers.SetPaperName("letter");
  // Unlike the fallback list, a printer's list keeps the name as passed, yet the rectangle is
  // still found regardless of case.
  EXPECT_EQ(papers.PaperName(), "letter");
  EXPECT_EQ(papers.PaperRect().PhysicalRect, R(0, 0, 2550, 3300));
  // "Odd" is listed but has no entry in PaperRects, which gives a separate message from an unknown
  // name.
  EXPECT_EQ(PaperError(papers, "Odd"), "The paper \"Odd\" has no defined rectangle!");

  // Queries without a change of printer do not list the papers again.
  int32_t calls = printer.EnumPapersCalls;
  papers.PaperRect();
  papers.SupportedPapers();
  EXPECT_EQ(printer.EnumPapersCalls, calls);

  // "Plain" has no papers, so the change of printer lists once more and falls back.
  printer.SetPrinterIndex(1);
  EXPECT_EQ(papers.SupportedPapers(), (std::vector<std::string>{"Letter", "A4", "Legal"}));
  EXPECT_EQ(printer.EnumPapersCalls, calls + 1);
  // Going back to "Office" restores its own list, "Odd" included.
  printer.SetPrinterIndex(0);
  EXPECT_EQ(papers.SupportedPapers().size(), 3u);
  EXPECT_EQ(papers.SupportedPapers()[2], "Odd");
}

// The first lookup fixes the fallback rectangles at the resolution then in force; after moving to
// 600 dpi and another printer, A4 still measures 2479 x 3508.
TEST(PaperSizeTest, FallbackRectanglesAreComputedOnce) {
  TFakePrinter printer;
  printer.Names = {"First", "Second"};
  EXPECT_EQ(printer.PaperSize().PaperRectOf("A4").PhysicalRect, R(0, 0, 2479, 3508));
  printer.XDpi = printer.YDpi = 600;
  printer.SetPrinterIndex(1);
  EXPECT_EQ(printer.PaperSize().PaperRectOf("A4").PhysicalRect, R(0, 0, 2479, 3508));
}

// The EPrinter handler comes first, so an EPrinter would fail the test there; only another
// Exception reaches the second handler.
TEST(PaperSizeTest, PaperListNeedsAnOwner) {
  try {
    TPaperSize papers(nullptr);
    FAIL();
  } catch (const EPrinter&) {
    FAIL() << "a plain exception is expected";
  } catch (const Exception& error) {
    EXPECT_STREQ(error.what(), "TMediaSize.Create, aOwner must be defined!");
  }
}

// Drawing is allowed only between BeginDoc and EndDoc; calls outside raise before reaching the
// printer, so Draws holds just the two calls made inside.
TEST(PrinterCanvasTest, DrawingOutsideADocumentRaises) {
  TFakePrinter printer;
  printer.Names = {"P"};
  TBitmap bitmap(4, 4);
  TPrinterCanvas& canvas = printer.Canvas();
  EXPECT_THROW(canvas.TextOut(0, 0, "x"), EPrinter);
  printer.BeginDoc();
  canvas.TextOut(10, 20, "inside");
  canvas.StretchDraw(R(0, 0, 8, 8), bitmap);
  printer.EndDoc();
  try {
    canvas.StretchDraw(R(0, 0, 8, 8), bitmap);
    FAIL();
  } catch (const EPrinter& error) {
    EXPECT_STREQ(error.what(), "Printer is not printing");
  }
  EXPECT_THROW(canvas.TextOut(0, 0, "x"), EPrinter);
  // Measuring needs no document.
  EXPECT_GT(canvas.TextWidth("x"), 0);
  ASSERT_EQ(printer.Draws->size(), 2u);
  EXPECT_EQ(printer.Draws->at(0).Text, "inside");
  EXPECT_EQ(printer.Draws->at(1).Rect, R(0, 0, 8, 8));
}

// A canvas with no printer starts at 300 dpi and A4 (2479 x 3508). Its sizes scale with its own
// resolutions: 600 dpi doubles the width to 4958 and 150 dpi halves the height to 1754, until
// SetPaperWidth fixes the width outright.
TEST(PrinterCanvasTest, CanvasWithoutPrinterUsesItsOwnValues) {
  TPrinterCanvas canvas(nullptr);
  EXPECT_EQ(canvas.XDPI(), 300);
  EXPECT_EQ(canvas.PageWidth(), 2479);
  EXPECT_EQ(canvas.PageHeight(), 3508);
  canvas.SetXDPI(600);
  canvas.SetYDPI(150);
  EXPECT_EQ(canvas.PageWidth(), 4958);
  EXPECT_EQ(canvas.PageHeight(), 1754);
  canvas.SetPaperWidth(1000);
  EXPECT_EQ(canvas.PageWidth(), 1000);
  // No printer, no state: drawing is allowed and goes nowhere.
  canvas.TextOut(0, 0, "free");
}

// The measures depend on the font's name, size, PixelsPerInch and weight.
TEST(PrinterCanvasTest, TextMeasuresFollowTheFont) {
  TPrinterCanvas canvas(nullptr);
  canvas.Font.Name = "DejaVu Sans";
  canvas.Font.Size = 10;
  canvas.Font.PixelsPerInch = 300;
  TSize small = canvas.TextExtent("Hello, world");
  canvas.Font.PixelsPerInch = 600;
  TSize large = canvas.TextExtent("Hello, world");
  // Twice the resolution, twice the pixels (within rounding).
  EXPECT_NEAR(large.Width, 2 * small.Width, 2);
  EXPECT_NEAR(large.Height, 2 * small.Height, 2);
  // A 10-point line is a little taller than 10 points.
  EXPECT_GT(large.Height, 10 * 600 / 72);
  EXPECT_LT(large.Height, 2 * 10 * 600 / 72);
  // The line height does not depend on the letters.
  EXPECT_EQ(canvas.TextHeight("a"), canvas.TextHeight("MOQqpj\xC3\x91\xC3\x93"));
  EXPECT_EQ(canvas.TextWidth(""), 0);
  int32_t regular = canvas.TextWidth("Hello");
  canvas.Font.Bold = true;
  EXPECT_GT(canvas.TextWidth("Hello"), regular);
}

}  // namespace
}  // namespace zorp
