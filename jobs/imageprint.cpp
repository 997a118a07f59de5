/*
 * Converts image sizes and file-name tags into device-pixel rectangles for printing.
 * ReadImagePlacementTags reads placement tags from a name (PW=, PH=, PX= and PY= in inches, PO= as
 * one character). ImageSizeOnPrinter turns an image's pixel size and resolution into printer
 * pixels. FitImageRect and TiffPageGeometry scale such a size into a page, and the latter also
 * picks a rotation.
 */
#include "jobs/imageprint.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <memory>

#include "jobs/freeimage.h"
#include "platform/text.h"

namespace zorp {

namespace {

// Lengths become whole device pixels here; a value beyond 32 bits is held at
// the limit and an undefined one (0 / 0) is 0, so a broken size gives an
// empty or huge rectangle, never undefined behaviour.
int32_t RoundToPixels(long double value) {
  if (std::isnan(value)) return 0;
  if (value <= std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  if (value >= std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(std::nearbyintl(value));  // the default rounding: halves to even
}

// The inches after the first occurrence of tag: digits and at most one ".".
// False when the tag is missing or no digit or point follows it.
bool TagInches(std::string_view name, std::string_view tag, long double& inches) {
  size_t at = name.find(tag);
  if (at == std::string_view::npos) return false;
  size_t begin = at + tag.size(), end = begin;
  bool point = false;
  for (; end < name.size(); ++end) {
    char c = name[end];
    // Only the first "." joins the run; a second one ends it, so "PW=1.5.2" reads as "1.5".
    if (c == '.' && !point) {
      point = true;
    } else if (c < '0' || c > '9') {
      break;
    }
  }
  // A tag followed by no digit or point leaves inches unchanged and reports false.
  if (end == begin) return false;
  std::string_view run = name.substr(begin, end - begin);
  StrToFloat(run);  // the platform's error for a lone "."
  std::from_chars(run.data(), run.data() + run.size(), inches);
  return true;
}

constexpr double DefaultImageDpi = 72;

}  // namespace

std::string_view FileNamePart(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

TImagePlacement ReadImagePlacementTags(std::string_view fileName, int32_t xdpi, int32_t ydpi) {
  TImagePlacement placement;
  long double inches = 0;
  // PH= is read only when PW= is present. For example, "PW=2.5" at xdpi 300 gives a width of 750.
  if (TagInches(fileName, "PW=", inches)) {
    placement.Width = RoundToPixels(xdpi * inches);
    if (TagInches(fileName, "PH=", inches)) placement.Height = RoundToPixels(ydpi * inches);
  }
  if (TagInches(fileName, "PX=", inches)) placement.Left = RoundToPixels(xdpi * inches);
  if (TagInches(fileName, "PY=", inches)) placement.Top = RoundToPixels(ydpi * inches);
  // PO= takes the single character after it; a tag that ends the name sets nothing.
  size_t orientation = fileName.find("PO=");
  if (orientation != std::string_view::npos && orientation + 3 < fileName.size()) {
    placement.Orientation = fileName[orientation + 3];
  }
  return placement;
}

TImageSize ImageSizeOnPrinter(const TFreeBitmap& image, int32_t xdpi, int32_t ydpi) {
  double hdpi = image.GetHorizontalResolution(), vdpi = image.GetVerticalResolution();
  // A resolution of 0 or below counts as 72 dpi.
  if (hdpi <= 0) hdpi = DefaultImageDpi;
  if (vdpi <= 0) vdpi = DefaultImageDpi;
  // The product is formed in 64 bits before dividing. For example, 1200 pixels at 300 dpi printed
  // at 600 dpi gives 1200 * 600 / 300 = 2400.
  int64_t width = static_cast<int64_t>(image.GetWidth()) * xdpi;
  int64_t height = static_cast<int64_t>(image.GetHeight()) * ydpi;
  return {RoundToPixels(width / hdpi), RoundToPixels(height / vdpi)};
}

TRect FitImageRect(TImageSize image, int32_t pageWidth, int32_t pageHeight) {
  // An empty size gives an empty rectangle rather than dividing by zero.
  if (image.Width <= 0 || image.Height <= 0) return {};
  double byWidth = static_cast<double>(pageWidth) / image.Width;
  double byHeight = static_cast<double>(pageHeight) / image.Height;
  // The smaller ratio keeps the whole image on the page. For example, 2400x1200 in a 4800x6000
  // page gives ratios 2 and 5, so the result is 4800x2400 at 0,0.
  double scale = byWidth <= byHeight ? byWidth : byHeight;
  return {0, 0, RoundToPixels(image.Width * scale), RoundToPixels(image.Height * scale)};
}

// Values 1 to 3 are quarter turns; any other value means no turn.
int32_t RotationAngle(int32_t rotation) {
  switch (rotation) {
    case 1:
      return 270;
    case 2:
      return 180;
    case 3:
      return 90;
    default:
      return 0;
  }
}

TTiffPageGeometry TiffPageGeometry(TImageSize page, const TTiffLayout& layout, int32_t pageWidth, int32_t pageHeight) {
  TTiffPageGeometry geometry;
  // Automatic turning applies only while Rotation is 0: a landscape page is turned 90 degrees so
  // it runs down the paper.
  if (layout.AutoRotate && layout.Rotation == 0) {
    geometry.Turned = page.Width > page.Height;
    geometry.Angle = geometry.Turned ? 90 : 0;
  } else {
    // An odd rotation swaps the page's width and height.
    geometry.Turned = (layout.Rotation & 1) != 0;
    geometry.Angle = RotationAngle(layout.Rotation);
  }
  const int32_t across = geometry.Turned ? page.Height : page.Width;
  const int32_t down = geometry.Turned ? page.Width : page.Height;
  int32_t width = across, height = down;
  int32_t left = 0, top = 0;
  if (layout.SizeMode == 1) {
    // A degenerate page returns with the default Rect.
    if (across <= 0 || down <= 0) return geometry;
    double byWidth = static_cast<double>(pageWidth) / across;
    double byHeight = static_cast<double>(pageHeight) / down;
    double scale = byHeight < byWidth ? byHeight : byWidth;
    width = RoundToPixels(across * scale);
    height = RoundToPixels(down * scale);
  }
  if (layout.SizeMode == 1 || layout.Center) {
    // Centring a 4000-wide image on a 4800-wide page gives left 400; a larger image gets a
    // negative offset.
    left = RoundToPixels((static_cast<long double>(pageWidth) - width) * 0.5L);
    top = RoundToPixels((static_cast<long double>(pageHeight) - height) * 0.5L);
  }
  // Rect holds left, top, right and bottom.
  geometry.Rect = {left, top, RoundToPixels(static_cast<long double>(left) + width),
                   RoundToPixels(static_cast<long double>(top) + height)};
  return geometry;
}

}  // namespace zorp
