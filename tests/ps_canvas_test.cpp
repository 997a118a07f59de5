// The PostScript canvas, rendered back with ghostscript: where bitmaps and
// text land on the sheet for each orientation and printable area, drawing
// order, the document's pages, and equality with cairo's own output.
#include <cairo-ps.h>
#include <cairo.h>
#include <gtest/gtest.h>

#include "platform/bitmap.h"
#include "platform/errors.h"
#include "printers/QivPrinters.h"
#include "support/fake_printer.h"
#include "support/postscript.h"
#include "support/rows_picture.h"
#include "support/test_support.h"

namespace zorp {
namespace {

using test::TBox;
using test::TRaster;

// The scripted printer, drawing through the real PostScript canvas.
using TPsPrinter = test::TFakePsPrinter;

using test::FillRect;

// 40 x 20 pixels: the top half red, the bottom half blue.
TBitmap Marker() {
  TBitmap marker(40, 20);
  FillRect(marker, 0, 0, 40, 10, 0xFF0000);
  FillRect(marker, 0, 10, 40, 20, 0x0000FF);
  return marker;
}

bool IsRed(uint32_t p) { return p == 0xFF0000; }
bool IsBlue(uint32_t p) { return p == 0x0000FF; }
bool IsDark(uint32_t p) { return ((p >> 16) & 0xFF) < 128 && ((p >> 8) & 0xFF) < 128 && (p & 0xFF) < 128; }

::testing::AssertionResult BoxIs(const TBox& box, int left, int top, int right, int bottom) {
  if (box.Left == left && box.Top == top && box.Right == right && box.Bottom == bottom) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "box (" << box.Left << ", " << box.Top << ", " << box.Right << ", "
                                       << box.Bottom << "), expected (" << left << ", " << top << ", " << right << ", "
                                       << bottom << ")";
}

class PsCanvasTest : public ::testing::Test {
 protected:
  PsCanvasTest() {
    printer.Names = {"P"};
    // One pixel per point keeps the numbers readable.
    printer.XDpi = printer.YDpi = 72;
    printer.File = dir.File("doc.ps");
  }
  std::vector<TRaster> Render(int dpi = 72) { return test::RenderPostScript(printer.File, dpi); }

  test::TempDir dir;
  TPsPrinter printer;
};

struct OrientationCase {
  PrinterOrientation Orientation;
  int RedLeft, RedTop, RedRight, RedBottom;
  int BlueLeft, BlueTop, BlueRight, BlueBottom;
};

class PsCanvasOrientationTest : public PsCanvasTest, public ::testing::WithParamInterface<OrientationCase> {};

// The marker drawn at (100, 50)-(140, 70) of the page lands on the upright
// Letter sheet (612 x 792) turned as the orientation says: landscape a
// quarter turn anticlockwise, reverse landscape clockwise, reverse portrait
// upside down.
TEST_P(PsCanvasOrientationTest, BitmapLandsTurnedOnTheUprightSheet) {
  const OrientationCase& c = GetParam();
  printer.SetOrientation(c.Orientation);
  printer.BeginDoc();
  printer.Canvas().StretchDraw(TRect{100, 50, 140, 70}, Marker());
  printer.EndDoc();
  std::vector<TRaster> pages = Render();
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].Width, 612);
  EXPECT_EQ(pages[0].Height, 792);
  EXPECT_TRUE(BoxIs(test::FindBox(pages[0], IsRed), c.RedLeft, c.RedTop, c.RedRight, c.RedBottom));
  EXPECT_TRUE(BoxIs(test::FindBox(pages[0], IsBlue), c.BlueLeft, c.BlueTop, c.BlueRight, c.BlueBottom));
}

INSTANTIATE_TEST_SUITE_P(
    Orientations, PsCanvasOrientationTest,
    ::testing::Values(OrientationCase{PrinterOrientation::Portrait, 100, 50, 140, 60, 100, 60, 140, 70},
                      OrientationCase{PrinterOrientation::Landscape, 50, 652, 60, 692, 60, 652, 70, 692},
                      OrientationCase{PrinterOrientation::ReverseLandscape, 552, 100, 562, 140, 542, 100, 552, 140},
                      OrientationCase{PrinterOrientation::ReversePortrait, 472, 732, 512, 742, 472, 722, 512, 732}));

// Job printers turn a page after the document, and so its first page, began.
TEST_F(PsCanvasTest, PageTakesTheOrientationItHasWhenDrawnOn) {
  printer.BeginDoc();
  printer.SetOrientation(PrinterOrientation::Landscape);
  printer.Canvas().StretchDraw(TRect{100, 50, 140, 70}, Marker());
  printer.SetOrientation(PrinterOrientation::Portrait);
  printer.EndDoc();
  std::vector<TRaster> pages = Render();
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_TRUE(BoxIs(test::FindBox(pages[0], IsRed), 50, 652, 60, 692));
}

// A picture's quarter turns counter-clockwise: its top row goes to the
// left edge of the rectangle, the bottom, the right edge.
TEST_F(PsCanvasTest, PicturesLieTurnedInTheirRectangle) {
  const struct {
    int Turns;
    TRect Rect;
    int RedLeft, RedTop, RedRight, RedBottom;
  } cases[] = {
      {0, {100, 50, 140, 70}, 100, 50, 140, 60},
      {1, {100, 50, 120, 90}, 100, 50, 110, 90},
      {2, {100, 50, 140, 70}, 100, 60, 140, 70},
      {3, {100, 50, 120, 90}, 110, 50, 120, 90},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Turns);
    TPictureFormat format;
    format.Width = 40;
    format.Height = 20;
    format.QuarterTurns = c.Turns;
    test::TRowsPicture marker(format);
    for (int y = 0; y < 20; ++y) {
      for (int x = 0; x < 40; ++x) std::memcpy(marker.Row(y) + 3 * x, y < 10 ? "\xFF\0\0" : "\0\0\xFF", 3);
    }
    printer.BeginDoc();
    printer.Canvas().StretchDraw(c.Rect, marker);
    printer.EndDoc();
    std::vector<TRaster> pages = Render();
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_TRUE(BoxIs(test::FindBox(pages[0], IsRed), c.RedLeft, c.RedTop, c.RedRight, c.RedBottom));
    TBox ink = test::FindBox(pages[0], [](uint32_t p) { return IsRed(p) || IsBlue(p); });
    EXPECT_TRUE(BoxIs(ink, c.Rect.Left, c.Rect.Top, c.Rect.Right, c.Rect.Bottom));
  }
}

TEST_F(PsCanvasTest, CoordinatesStartAtThePrintableArea) {
  printer.Papers["P"] = {"Card"};
  printer.PaperRects["Card"] = {TRect{0, 0, 400, 500}, TRect{36, 18, 380, 470}};
  printer.BeginDoc();
  printer.Canvas().StretchDraw(TRect{100, 50, 140, 70}, Marker());
  // The sheet of this page is the card's.
  EXPECT_EQ(printer.Canvas().PageWidth(), 400);
  EXPECT_EQ(printer.PageWidth(), 344);
  printer.EndDoc();
  std::vector<TRaster> pages = Render();
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].Width, 400);
  EXPECT_EQ(pages[0].Height, 500);
  EXPECT_TRUE(BoxIs(test::FindBox(pages[0], IsRed), 136, 68, 176, 78));
}

TEST_F(PsCanvasTest, EveryPageHasItsOwnPaperAndOrientation) {
  printer.BeginDoc();
  printer.Canvas().StretchDraw(TRect{0, 0, 40, 20}, Marker());
  printer.SetOrientation(PrinterOrientation::Landscape);
  printer.NewPage();
  printer.Canvas().StretchDraw(TRect{0, 0, 40, 20}, Marker());
  printer.SetOrientation(PrinterOrientation::Portrait);
  printer.PaperSize().SetPaperName("Legal");
  printer.NewPage();
  printer.EndDoc();
  std::string ps = test::ReadFile(printer.File);
  EXPECT_EQ(ps.rfind("%!PS-Adobe-3.0\n", 0), 0u);
  EXPECT_NE(ps.find("%%Page: 3 3\n"), std::string::npos);
  EXPECT_NE(ps.find("%%Trailer\n%%Pages: 3\n%%BoundingBox: 0 0 612 1008\n%%EOF\n"), std::string::npos);
  std::vector<TRaster> pages = Render();
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_TRUE(BoxIs(test::FindBox(pages[0], IsRed), 0, 0, 40, 10));
  EXPECT_EQ(pages[1].Height, 792);
  EXPECT_TRUE(BoxIs(test::FindBox(pages[1], IsRed), 0, 752, 10, 792));
  EXPECT_EQ(pages[2].Height, 1008);
  EXPECT_TRUE(test::FindBox(pages[2], IsRed).Empty());
}

TEST_F(PsCanvasTest, TextLandsBelowAndRightOfItsPoint) {
  printer.XDpi = printer.YDpi = 150;
  printer.BeginDoc();
  TPrinterCanvas& canvas = printer.Canvas();
  canvas.Font.Name = "DejaVu Sans";
  canvas.Font.Size = 20;
  canvas.Font.Color = 0x0000FF;  // red: R + G * 256 + B * 65536
  canvas.TextOut(200, 300, "Hello Printer");
  TSize extent = canvas.TextExtent("Hello Printer");
  printer.EndDoc();
  std::vector<TRaster> pages = Render(150);
  ASSERT_EQ(pages.size(), 1u);
  TBox ink = test::FindBox(pages[0], [](uint32_t p) { return p != 0xFFFFFF; });
  ASSERT_FALSE(ink.Empty());
  // Ink inside the line box, filling most of its width.
  EXPECT_GE(ink.Left, 200);
  EXPECT_LE(ink.Right, 200 + extent.Width + 1);
  EXPECT_GT(ink.Right - ink.Left, extent.Width * 9 / 10);
  EXPECT_GE(ink.Top, 300);
  EXPECT_LE(ink.Bottom, 300 + extent.Height);
  // Capitals of 20 points at 150 dpi are about 30 pixels high.
  EXPECT_GT(ink.Bottom - ink.Top, 25);
  TBox red = test::FindBox(pages[0], [](uint32_t p) { return p == 0xFF0000; });
  EXPECT_FALSE(red.Empty());
}

// Text job files reach the canvas as bytes; Latin-1 text must not fail the page.
TEST_F(PsCanvasTest, TextThatIsNotUtf8IsDrawnWithReplacementCharacters) {
  printer.BeginDoc();
  TPrinterCanvas& canvas = printer.Canvas();
  EXPECT_GT(canvas.TextWidth("caf\xE9 cr\xE8me"), canvas.TextWidth("caf cr me"));
  canvas.TextOut(10, 10, "caf\xE9 cr\xE8me");
  printer.EndDoc();
  std::vector<TRaster> pages = Render();
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_FALSE(test::FindBox(pages[0], IsDark).Empty());
}

TEST_F(PsCanvasTest, DrawingOrderIsKept) {
  printer.XDpi = printer.YDpi = 150;
  TBitmap blue(200, 100), green(100, 100);
  FillRect(blue, 0, 0, 200, 100, 0x0000FF);
  FillRect(green, 0, 0, 100, 100, 0x00FF00);
  printer.BeginDoc();
  TPrinterCanvas& canvas = printer.Canvas();
  canvas.Font.Size = 24;
  canvas.StretchDraw(TRect{100, 100, 300, 200}, blue);
  canvas.TextOut(110, 110, "MMMMMMMMMM");
  canvas.StretchDraw(TRect{200, 100, 300, 200}, green);
  printer.EndDoc();
  std::vector<TRaster> pages = Render(150);
  ASSERT_EQ(pages.size(), 1u);
  // The text covers part of the blue bitmap; the green one covers the text.
  const TRaster& page = pages[0];
  int darkOnBlue = 0, greenPixels = 0;
  for (int y = 100; y < 200; ++y) {
    for (int x = 100; x < 200; ++x) darkOnBlue += IsDark(page.Pixel(x, y));
    for (int x = 200; x < 300; ++x) greenPixels += page.Pixel(x, y) == 0x00FF00;
  }
  EXPECT_GT(darkOnBlue, 500);
  EXPECT_EQ(greenPixels, 100 * 100);
  EXPECT_GT(test::FindBox(page, IsDark).Right, 300);
  EXPECT_EQ(pages[0].Pixel(105, 195), 0x0000FFu);
}

// Bitmaps handed over to be written in the background give the same file as
// bitmaps written during the call, text and pages in between included; and
// each is released by the time the next drawing call returns.
TEST_F(PsCanvasTest, QueuedBitmapsWriteTheSameDocument) {
  printer.XDpi = printer.YDpi = 150;
  auto first = std::make_shared<TBitmap>(200, 100), second = std::make_shared<TBitmap>(100, 100);
  FillRect(*first, 0, 0, 200, 100, 0x0000FF);
  FillRect(*second, 0, 0, 100, 100, 0x00FF00);
  auto draw = [&](bool queued) {
    printer.BeginDoc();
    TPrinterCanvas& canvas = printer.Canvas();
    canvas.Font.Size = 24;
    if (queued) {
      canvas.StretchDraw(TRect{100, 100, 300, 200}, std::shared_ptr<const TBitmap>(first));
      canvas.TextOut(110, 110, "MMMM");
      canvas.StretchDraw(TRect{200, 100, 300, 200}, std::shared_ptr<const TBitmap>(second));
      EXPECT_EQ(first.use_count(), 1);
      printer.NewPage();
      canvas.StretchDraw(TRect{0, 0, 100, 100}, std::shared_ptr<const TBitmap>(first));
      EXPECT_EQ(second.use_count(), 1);
    } else {
      canvas.StretchDraw(TRect{100, 100, 300, 200}, *first);
      canvas.TextOut(110, 110, "MMMM");
      canvas.StretchDraw(TRect{200, 100, 300, 200}, *second);
      printer.NewPage();
      canvas.StretchDraw(TRect{0, 0, 100, 100}, *first);
    }
    printer.EndDoc();
    EXPECT_EQ(first.use_count(), 1);
    // cairo dates the text it writes.
    std::string ps = test::ReadFile(printer.File);
    for (size_t at = ps.find("%%CreationDate"); at != std::string::npos; at = ps.find("%%CreationDate", at)) {
      ps.erase(at, ps.find('\n', at) - at);
    }
    return ps;
  };
  std::string byReference = draw(false);
  std::string queued = draw(true);
  EXPECT_EQ(queued.size(), byReference.size());
  EXPECT_TRUE(queued == byReference);
  EXPECT_EQ(Render(150).size(), 2u);
}

// A file that cannot be written fails the document also when the bitmap
// is written in the background: the error comes once, at a later drawing
// call or at the end, and the document can still be ended; the next one
// starts afresh.
TEST_F(PsCanvasTest, AFailedBackgroundWriteIsRaisedOnce) {
  printer.File = "/dev/full";
  auto noise = std::make_shared<TBitmap>(1000, 1000);
  for (int y = 0; y < 1000; ++y) {
    for (int x = 0; x < 4000; ++x) noise->Scanline(y)[x] = static_cast<uint8_t>((x * 7919 + y * 104729) >> 3);
  }
  printer.BeginDoc();
  int raised = 0;
  try {
    for (int i = 0; i < 3; ++i) {
      printer.Canvas().StretchDraw(TRect{0, 0, 100, 100}, std::shared_ptr<const TBitmap>(noise));
    }
    printer.EndDoc();
  } catch (const std::exception&) {
    ++raised;
  }
  EXPECT_EQ(raised, 1);
  if (printer.Printing()) {
    EXPECT_NO_THROW(printer.EndDoc());
  }
  EXPECT_FALSE(printer.Printing());
  EXPECT_EQ(noise.use_count(), 1);

  printer.File = dir.File("again.ps");
  printer.BeginDoc();
  printer.Canvas().StretchDraw(TRect{0, 0, 40, 20}, std::shared_ptr<const TBitmap>(std::make_shared<TBitmap>(Marker())));
  printer.EndDoc();
  EXPECT_EQ(Render().size(), 1u);
}

TEST_F(PsCanvasTest, DocumentFrame) {
  printer.Title = "Report (final) \xC3\xA9";
  printer.BeginDoc();
  printer.Canvas().StretchDraw(TRect{0, 0, 10, 10}, TBitmap());
  printer.EndDoc();
  std::string ps = test::ReadFile(printer.File);
  EXPECT_NE(ps.find("%%Title: (Report \\(final\\) \\303\\251)\n"), std::string::npos);
  EXPECT_NE(ps.find("%%LanguageLevel: 3\n"), std::string::npos);
  EXPECT_NE(ps.find("%%Pages: (atend)\n"), std::string::npos);
  EXPECT_EQ(ps.find(" image "), std::string::npos);  // an empty bitmap draws nothing
  EXPECT_EQ(Render().size(), 1u);
}

TEST(PsCanvasStandalone, NeedsAnOutputFile) {
  TCairoPsCanvas canvas(nullptr);
  canvas.BeginDoc();
  try {
    canvas.BeginPage();
    FAIL();
  } catch (const Exception& error) {
    EXPECT_STREQ(error.what(), "The PostScript canvas has no output file.");
  }
}

// The same 600-dpi bitmap, stretched into the same rectangle of a 300-dpi
// page, by the canvas and by cairo's own PostScript surface: ghostscript
// draws both alike.
TEST(PsCanvasStandalone, RendersAsCairosOutputDoes) {
  test::TempDir dir;
  TBitmap bitmap(1200, 800);
  for (int y = 0; y < 800; ++y) {
    for (int x = 0; x < 1200; ++x) {
      uint8_t* p = bitmap.Scanline(y) + 4 * x;
      p[0] = static_cast<uint8_t>(x * 255 / 1199);
      p[1] = static_cast<uint8_t>((x / 40 + y / 40) % 2 ? 230 : 20);
      p[2] = static_cast<uint8_t>(y * 255 / 799);
      p[3] = 0;
    }
  }
  TCairoPsCanvas canvas(nullptr);
  canvas.SetPaperWidth(2479);
  canvas.SetPaperHeight(3508);
  canvas.OutputFileName = dir.File("ours.ps");
  canvas.BeginDoc();
  canvas.BeginPage();
  canvas.StretchDraw(TRect{300, 600, 900, 1000}, bitmap);
  canvas.EndDoc();

  cairo_surface_t* surface = cairo_ps_surface_create(dir.File("cairo.ps").c_str(), 595, 842);
  cairo_t* cr = cairo_create(surface);
  cairo_surface_t* image = cairo_image_surface_create_for_data(bitmap.Data(), CAIRO_FORMAT_RGB24, bitmap.Width(),
                                                               bitmap.Height(), bitmap.Stride());
  cairo_scale(cr, 72.0 / 300, 72.0 / 300);
  cairo_translate(cr, 300, 600);
  cairo_scale(cr, 0.5, 0.5);
  cairo_set_source_surface(cr, image, 0, 0);
  // Pictures are never smoothed: the device stretches their pixels.
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
  cairo_paint(cr);
  cairo_show_page(cr);
  cairo_destroy(cr);
  cairo_surface_destroy(image);
  cairo_surface_finish(surface);
  cairo_surface_destroy(surface);

  std::vector<TRaster> ours = test::RenderPostScript(dir.File("ours.ps"), 150);
  std::vector<TRaster> theirs = test::RenderPostScript(dir.File("cairo.ps"), 150);
  ASSERT_EQ(ours.size(), 1u);
  ASSERT_EQ(theirs.size(), 1u);
  ASSERT_EQ(ours[0].Width, theirs[0].Width);
  ASSERT_EQ(ours[0].Height, theirs[0].Height);
  int differ = 0;
  for (size_t i = 0; i < ours[0].Rgb.size(); ++i) differ += ours[0].Rgb[i] != theirs[0].Rgb[i];
  EXPECT_EQ(differ, 0);
  EXPECT_FALSE(test::FindBox(ours[0], [](uint32_t p) { return p != 0xFFFFFF; }).Empty());
}

}  // namespace
}  // namespace zorp
