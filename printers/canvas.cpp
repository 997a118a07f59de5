// TPrinterCanvas: resolution, sheet size and text measuring of a printer's
// canvas, and the check that drawing happens inside a document.
#include "platform/bitmap.h"
#include "platform/errors.h"
#include "platform/picture.h"
#include "platform/text.h"
#include "printers/QivPrinters.h"
#include "printers/text_render.h"

namespace zorp {

namespace {

// Resolution used when no printer is attached and no positive resolution has been stored.
constexpr int32_t DefaultDpi = 300;
constexpr int32_t A4WidthPoints = 595;
constexpr int32_t A4HeightPoints = 842;

// Multiplies in 64 bits so a large point count times the resolution cannot overflow, then divides
// by 72 points per inch and rounds halves to even; 595 points at 300 dpi gives 178500 / 72 =
// 2479.17, so 2479 pixels.
int32_t PointsToPixels(int32_t points, int32_t dpi) {
  return static_cast<int32_t>(RoundHalfEven(static_cast<double>(static_cast<int64_t>(points) * dpi) / 72.0));
}

}  // namespace

TPrinterCanvas::TPrinterCanvas(TPrinter* printer) : FPrinter(printer) {}

TPrinterCanvas::~TPrinterCanvas() = default;

// An attached printer's resolution always wins; otherwise a stored value counts only if positive.
int32_t TPrinterCanvas::XDPI() const {
  if (FPrinter) return FPrinter->XDPI();
  return FXDPI > 0 ? FXDPI : DefaultDpi;
}

int32_t TPrinterCanvas::YDPI() const {
  if (FPrinter) return FPrinter->YDPI();
  return FYDPI > 0 ? FYDPI : DefaultDpi;
}

PrinterOrientation TPrinterCanvas::Orientation() const { return FPrinter ? FPrinter->Orientation() : FOrientation; }

// Without a printer, falls back to A4 at the current horizontal resolution, 2479 pixels at 300 dpi
// (height gives 3508).
int32_t TPrinterCanvas::PageWidth() const {
  if (FPrinter) return FPrinter->PaperSize().Width();
  return FPaperWidth > 0 ? FPaperWidth : PointsToPixels(A4WidthPoints, XDPI());
}

int32_t TPrinterCanvas::PageHeight() const {
  if (FPrinter) return FPrinter->PaperSize().Height();
  return FPaperHeight > 0 ? FPaperHeight : PointsToPixels(A4HeightPoints, YDPI());
}

TSize TPrinterCanvas::TextExtent(const std::string& text) { return textrender::MeasureText(Font, text); }

int32_t TPrinterCanvas::TextWidth(const std::string& text) { return textrender::MeasureWidth(Font, text); }

int32_t TPrinterCanvas::TextWidth(const std::string& text, int32_t limit) {
  return textrender::MeasureWidth(Font, text, limit);
}

void TPrinterCanvas::TextOut(int32_t x, int32_t y, const std::string& text) {
  // The check runs before drawing, so text outside a document throws instead of being drawn.
  Changing();
  DoTextOut(x, y, text);
}

void TPrinterCanvas::StretchDraw(const TRect& rect, const TBitmap& bitmap) {
  Changing();
  // An empty bitmap is skipped only after the check, so it still throws when not printing.
  if (bitmap.Empty()) return;
  DoStretchDraw(rect, bitmap);
}

void TPrinterCanvas::StretchDraw(const TRect& rect, std::shared_ptr<const TBitmap> bitmap) {
  Changing();
  if (!bitmap || bitmap->Empty()) return;
  DoStretchDrawQueued(rect, std::move(bitmap));
}

void TPrinterCanvas::StretchDraw(const TRect& rect, const TPicture& picture) {
  Changing();
  if (picture.Format().Empty()) return;
  DoStretchDraw(rect, picture);
}

// A canvas with no printer is never checked; with one, drawing needs a running print job and an
// accepted document.
void TPrinterCanvas::Changing() {
  if (!FPrinter) return;
  if (!FPrinter->Printing()) throw EPrinter("Printer is not printing");
  FPrinter->RequireDocumentAccepted();
}

}  // namespace zorp
