// What the image and TIFF printers share: turning an image of the image
// library into a picture the printer canvas draws, and the geometry that
// places it on the printable area. Lengths are device pixels; every
// rounding goes to the nearest integer, halves to the even neighbour.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/picture.h"
#include "printers/QivPrinters.h"

namespace zorp {

class TFreeBitmap;
struct FIBITMAP;

enum class ImageColour { AsIs, Grey };

// An image of the image library as the canvas draws it, read straight from
// the image's rows while it is drawn, so that nothing of the size of the
// image is copied: palettes (1, 4 or 8 bits) stay indexed, their
// transparent colours made the white of the paper; every other kind becomes
// 8-bit RGB, transparent pixels composed over white, 16-bit samples cut to
// their high byte and floating-point samples read as 0 (black) to 1
// (white). Grey on request, by the library's luminance weights. Kinds the
// rows cannot be read from directly (16-bit 5-6-5 colour, integer samples
// beyond 16 bits, complex numbers) are first converted by the library, and
// the picture owns that copy.
class TPrintPicture final : public TPicture {
 public:
  const TPictureFormat& Format() const override { return FFormat; }
  void ReadRow(int32_t y, uint8_t* samples) const override;

  enum class Kind { Indexed, Bgr8, Bgra8, Grey16, Rgb16, Rgba16, GreyFloat, GreyDouble, RgbFloat, RgbaFloat };

 private:
  friend TPrintPicture ToPrintBitmap(const TFreeBitmap& image, int32_t angle, ImageColour colour);
  struct ImageDeleter {
    void operator()(FIBITMAP* image) const;
  };
  TPictureFormat FFormat;
  Kind FKind = Kind::Indexed;
  bool FAlpha = false;             // compose a fourth sample over white
  const uint8_t* FBits = nullptr;  // the bottom row
  size_t FPitch = 0;
  std::unique_ptr<FIBITMAP, ImageDeleter> FConverted;
};

// The picture of the image, turned by angle degrees counter-clockwise (0, 90,
// 180 or 270; the canvas turns it as it draws), grey on request. The image
// must stay, unchanged, until the picture is released. Empty (the canvas
// draws nothing) when the image is, or when the library cannot convert a
// kind it holds. Raises std::bad_alloc when the library has no memory for
// the converted copy that a kind the canvas cannot read needs.
TPrintPicture ToPrintBitmap(const TFreeBitmap& image, int32_t angle, ImageColour colour);

// ImagePlacementTags of a file name (what follows the path's last "/" or
// "\"): "PW=", "PH=", "PX=", "PY=" followed by inches (digits and at most
// one "."), "PO=" followed by an orientation letter. Only each tag's first
// occurrence counts, and "PH=" only when "PW=" gave a value.
struct TImagePlacement {
  int32_t Width = 0;  // R(XDPI x PW)
  int32_t Height = 0;
  int32_t Left = 0;
  int32_t Top = 0;
  char Orientation = 0;  // the letter after "PO=", 0 for none
};
// Raises EConvertError '"." is an invalid float' for a value that is only ".".
TImagePlacement ReadImagePlacementTags(std::string_view fileName, int32_t xdpi, int32_t ydpi);

// The file-name part of a path: what follows its last "/" or "\".
std::string_view FileNamePart(std::string_view path);

// The image's size in device pixels at its own resolution. A direction with
// no resolution (0 dots per metre) counts as 72 dots per inch, the library's
// own default.
struct TImageSize {
  int32_t Width = 0;
  int32_t Height = 0;
};
TImageSize ImageSizeOnPrinter(const TFreeBitmap& image, int32_t xdpi, int32_t ydpi);

// The image scaled, with its proportions, to fill the printable area's width
// or height, at the area's top-left corner. Empty for an image of no size.
TRect FitImageRect(TImageSize image, int32_t pageWidth, int32_t pageHeight);

// How a TIFF job's options place its pages.
struct TTiffLayout {
  int32_t Rotation = 0;  // quarter turns clockwise, 0 to 3
  bool AutoRotate = false;
  bool Center = false;
  int32_t SizeMode = 0;  // 1: fit; else actual size
};

// The library's angle (counter-clockwise degrees) for a Rotation code: 0,
// 270, 180, 90; 0 for a code outside 0 to 3.
int32_t RotationAngle(int32_t rotation);

// Where one TIFF page goes: whether it lies turned a quarter on the paper,
// the angle to turn it by, and its rectangle.
struct TTiffPageGeometry {
  bool Turned = false;
  int32_t Angle = 0;
  TRect Rect;
};
TTiffPageGeometry TiffPageGeometry(TImageSize page, const TTiffLayout& layout, int32_t pageWidth, int32_t pageHeight);

}  // namespace zorp
