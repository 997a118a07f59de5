/*
 * Works out where a PDF page lands on the printed canvas. PdfPageGeometry picks the page's turn
 * and swaps width and height for a turned page. It converts points to pixels at dpi / 72, then
 * either fits and centres the page or places it at actual size. Every coordinate passes through R,
 * so non-finite or overflowing values become 0.
 */
#include "jobs/pdfgeometry.h"

#include <cmath>
#include <limits>

#include "jobs/joboptions.h"
#include "platform/text.h"

namespace zorp {

namespace {

// Rounded half to even; what is no finite number, or lies beyond 32 bits,
// is 0.
int32_t R(double value) {
  if (!std::isfinite(value) || std::fabs(value) > std::numeric_limits<int32_t>::max()) return 0;
  return static_cast<int32_t>(RoundHalfEven(value));
}

}  // namespace

TPdfPlacement PdfPageGeometry(int32_t dpi, double width, double height, const TRect& workRect,
                              const TJobOptions& options) {
  TPdfPlacement placement;
  if (options.AutoRotate && options.Rotation == 0) {
    placement.Turned = width > height;
    placement.RotationCode = placement.Turned ? 3 : 0;
  } else {
    placement.Turned = options.Rotation % 2 != 0;
    // Keeps negative rotations in 0..3: Rotation -1 gives ((-1 % 4) + 4) % 4 = 3.
    placement.RotationCode = static_cast<uint8_t>(((options.Rotation % 4) + 4) % 4);
  }
  double pageWidth = placement.Turned ? height : width;
  double pageHeight = placement.Turned ? width : height;
  const double d = dpi;
  const int64_t wl = workRect.Left, wt = workRect.Top, wr = workRect.Right, wb = workRect.Bottom;
  int64_t w, h, x, y;
  if (options.SizeMode == 1) {
    // The fit area is Right x Bottom of the work rectangle, not its size.
    double sx = wr / (d * (pageWidth / 72));
    double sy = wb / (d * (pageHeight / 72));
    // The smaller factor keeps both sides inside the area: a page twice too wide but exactly high
    // gives sx = 0.5, sy = 1, s = 0.5.
    double s = sy < sx ? sy : sx;
    w = R(d * (pageWidth / 72) * s);
    h = R(d * (pageHeight / 72) * s);
    // Subtracting Left and Top moves from sheet coordinates to the canvas, whose origin is the
    // work rectangle's corner.
    x = -wl + R((wr - w) * 0.5);
    y = -wt + R((wb - h) * 0.5);
  } else {
    w = R(d * (pageWidth / 72));
    h = R(d * (pageHeight / 72));
    x = -wl;
    y = -wt;
    if (options.Center) {
      x = -wl + R((wl + wr - w) * 0.5);
      y = -wt + R((wt + wb - h) * 0.5);
    }
  }
  // Corners beyond 32 bits become 0 through R rather than saturating.
  auto clamp = [](int64_t v) { return R(static_cast<double>(v)); };
  placement.Rect = TRect{clamp(x), clamp(y), clamp(x + w), clamp(y + h)};
  return placement;
}

}  // namespace zorp
