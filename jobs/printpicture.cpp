// ToPrintBitmap: the rows of an image of the image library as the canvas
// reads them, converted row by row while the image is drawn.
#include <array>
#include <cstring>
#include <new>

#include "jobs/freeimage.h"
#include "jobs/imageprint.h"

namespace zorp {

namespace {

using Kind = TPrintPicture::Kind;
using Rgb = std::array<uint8_t, 3>;

template <typename T>
T Load(const uint8_t* p) {
  T value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

// Luminance by the library's own weights (ITU-R BT.709), in 8 bits.
uint8_t Luma(const Rgb& c) { return static_cast<uint8_t>((54 * c[0] + 183 * c[1] + 19 * c[2] + 128) >> 8); }

// A colour with its coverage as it shows on white paper.
uint8_t OverWhite(unsigned colour, unsigned alpha) {
  return static_cast<uint8_t>((colour * alpha + 255 * (255 - alpha) + 127) / 255);
}
uint8_t OverWhite16(uint64_t colour, uint64_t alpha) {
  return static_cast<uint8_t>((colour * alpha + 65535 * (65535 - alpha) + 32767) / 65535 >> 8);
}

// A floating-point sample, 0 black to 1 white; what lies outside is held
// at the nearer end, and NaN is black.
uint8_t FromUnit(double value) {
  if (!(value > 0)) return 0;
  if (value >= 1) return 255;
  return static_cast<uint8_t>(value * 255 + 0.5);
}
Rgb RgbFromUnit(double r, double g, double b, double alpha) {
  if (!(alpha > 0)) alpha = 0;
  if (alpha > 1) alpha = 1;
  auto over = [&](double c) { return FromUnit(c * alpha + (1 - alpha)); };
  return {over(r), over(g), over(b)};
}

// Bytes of one pixel, and the offset of its alpha sample, for the kinds with
// alpha.
struct AlphaLayout {
  size_t Step;
  size_t At;
};
AlphaLayout AlphaOf(Kind kind) {
  switch (kind) {
    case Kind::Bgra8:
      return {4, 3};
    case Kind::Rgba16:
      return {8, 6};
    default:
      return {16, 12};  // RgbaFloat
  }
}

// Writers that keep no alpha leave the fourth sample 0: an image whose alpha
// is 0 everywhere is opaque.
bool AnyAlpha(const uint8_t* bits, size_t pitch, int32_t width, int32_t height, Kind kind) {
  const AlphaLayout layout = AlphaOf(kind);
  for (int32_t y = 0; y < height; ++y) {
    const uint8_t* row = bits + pitch * static_cast<size_t>(y);
    for (int32_t x = 0; x < width; ++x) {
      const uint8_t* sample = row + layout.Step * static_cast<size_t>(x) + layout.At;
      bool covered = kind == Kind::Bgra8    ? *sample != 0
                     : kind == Kind::Rgba16 ? Load<uint16_t>(sample) != 0
                                            : Load<float>(sample) != 0;
      if (covered) return true;
    }
  }
  return false;
}

// The palette of an image of 1, 4 or 8 bits: its colours over white as far
// as they are transparent, grey on request; one byte a colour when every
// colour is grey, else R, G, B.
void ReadPalette(FIBITMAP* image, unsigned bits, bool grey, TPictureFormat& format) {
  const unsigned colours = 1u << bits;
  const FI_BYTE* palette = FreeImage_GetPalette(image);
  const FI_BYTE* alpha = nullptr;
  unsigned alphas = 0;
  if (FreeImage_IsTransparent(image)) {
    alpha = FreeImage_GetTransparencyTable(image);
    alphas = alpha ? FreeImage_GetTransparencyCount(image) : 0;
  }
  std::vector<Rgb> entries(colours);
  bool allGrey = true;
  for (unsigned i = 0; i < colours; ++i) {
    Rgb c;
    if (palette) {
      c = {palette[4 * i + 2], palette[4 * i + 1], palette[4 * i]};
    } else {
      uint8_t level = static_cast<uint8_t>(i * 255 / (colours - 1));
      c = {level, level, level};
    }
    unsigned a = i < alphas ? alpha[i] : 255;
    for (uint8_t& sample : c) sample = OverWhite(sample, a);
    if (grey) c[0] = c[1] = c[2] = Luma(c);
    allGrey = allGrey && c[0] == c[1] && c[1] == c[2];
    entries[i] = c;
  }
  format.Components = allGrey ? 1 : 3;
  for (const Rgb& c : entries) format.Palette.insert(format.Palette.end(), c.begin(), c.begin() + format.Components);
}

// The kind of rows of an image, or none when the library must convert it
// first.
bool KindOf(FREE_IMAGE_TYPE type, unsigned bits, Kind& kind) {
  switch (type) {
    case FIT_BITMAP:
      if (bits == 1 || bits == 4 || bits == 8)
        kind = Kind::Indexed;
      else if (bits == 24)
        kind = Kind::Bgr8;
      else if (bits == 32)
        kind = Kind::Bgra8;
      else
        return false;
      return true;
    case FIT_UINT16:
      kind = Kind::Grey16;
      return true;
    case FIT_RGB16:
      kind = Kind::Rgb16;
      return true;
    case FIT_RGBA16:
      kind = Kind::Rgba16;
      return true;
    case FIT_FLOAT:
      kind = Kind::GreyFloat;
      return true;
    case FIT_DOUBLE:
      kind = Kind::GreyDouble;
      return true;
    case FIT_RGBF:
      kind = Kind::RgbFloat;
      return true;
    case FIT_RGBAF:
      kind = Kind::RgbaFloat;
      return true;
    default:
      return false;
  }
}

bool IsGreyKind(Kind kind) { return kind == Kind::Grey16 || kind == Kind::GreyFloat || kind == Kind::GreyDouble; }

// Writes a row of colours as R, G, B or, for one component, as luminance.
template <typename Pixel>
void WriteColours(int32_t width, int components, uint8_t* out, Pixel pixel) {
  for (int32_t x = 0; x < width; ++x) {
    const Rgb c = pixel(static_cast<size_t>(x));
    if (components == 1) {
      out[x] = Luma(c);
    } else {
      std::memcpy(out + 3 * static_cast<size_t>(x), c.data(), 3);
    }
  }
}

}  // namespace

void TPrintPicture::ImageDeleter::operator()(FIBITMAP* image) const { FreeImage_Unload(image); }

void TPrintPicture::ReadRow(int32_t y, uint8_t* out) const {
  const uint8_t* src = FBits + FPitch * static_cast<size_t>(FFormat.Height - 1 - y);
  const int32_t width = FFormat.Width;
  const int components = FFormat.Components;
  switch (FKind) {
    case Kind::Indexed:
      std::memcpy(out, src, FFormat.RowBytes());
      return;
    case Kind::Grey16:
      for (int32_t x = 0; x < width; ++x) out[x] = src[2 * x + 1];  // the high byte, little-endian
      return;
    case Kind::GreyFloat:
      for (int32_t x = 0; x < width; ++x) out[x] = FromUnit(Load<float>(src + 4 * x));
      return;
    case Kind::GreyDouble:
      for (int32_t x = 0; x < width; ++x) out[x] = FromUnit(Load<double>(src + 8 * static_cast<size_t>(x)));
      return;
    case Kind::Bgr8:
      WriteColours(width, components, out, [&](size_t x) {
        const uint8_t* p = src + 3 * x;
        return Rgb{p[2], p[1], p[0]};
      });
      return;
    case Kind::Bgra8:
      WriteColours(width, components, out, [&](size_t x) {
        const uint8_t* p = src + 4 * x;
        if (!FAlpha) return Rgb{p[2], p[1], p[0]};
        return Rgb{OverWhite(p[2], p[3]), OverWhite(p[1], p[3]), OverWhite(p[0], p[3])};
      });
      return;
    case Kind::Rgb16:
      WriteColours(width, components, out, [&](size_t x) {
        const uint8_t* p = src + 6 * x;
        return Rgb{p[1], p[3], p[5]};
      });
      return;
    case Kind::Rgba16:
      WriteColours(width, components, out, [&](size_t x) {
        const uint8_t* p = src + 8 * x;
        if (!FAlpha) return Rgb{p[1], p[3], p[5]};
        uint16_t a = Load<uint16_t>(p + 6);
        return Rgb{OverWhite16(Load<uint16_t>(p), a), OverWhite16(Load<uint16_t>(p + 2), a),
                   OverWhite16(Load<uint16_t>(p + 4), a)};
      });
      return;
    case Kind::RgbFloat:
      WriteColours(width, components, out, [&](size_t x) {
        const uint8_t* p = src + 12 * x;
        return RgbFromUnit(Load<float>(p), Load<float>(p + 4), Load<float>(p + 8), 1);
      });
      return;
    case Kind::RgbaFloat:
      WriteColours(width, components, out, [&](size_t x) {
        const uint8_t* p = src + 16 * x;
        return RgbFromUnit(Load<float>(p), Load<float>(p + 4), Load<float>(p + 8), FAlpha ? Load<float>(p + 12) : 1.0);
      });
      return;
  }
}

TPrintPicture ToPrintBitmap(const TFreeBitmap& image, int32_t angle, ImageColour colour) {
  TPrintPicture picture;
  if (!image.IsValid()) return picture;
  FIBITMAP* source = image.Image();
  FREE_IMAGE_TYPE type = FreeImage_GetImageType(source);
  unsigned bits = FreeImage_GetBPP(source);
  Kind kind;
  if (!KindOf(type, bits, kind)) {
    picture.FConverted.reset(type == FIT_BITMAP ? FreeImage_ConvertTo24Bits(source)
                                                : FreeImage_ConvertToStandardType(source, 1));
    source = picture.FConverted.get();
    // The library converts every kind it knows; it fails only for want of
    // memory for the copy.
    if (!source && type != FIT_UNKNOWN) throw std::bad_alloc();
    if (!source) return picture;
    type = FreeImage_GetImageType(source);
    bits = FreeImage_GetBPP(source);
    if (!KindOf(type, bits, kind)) return picture;
  }
  const bool grey = colour == ImageColour::Grey;
  TPictureFormat& format = picture.FFormat;
  picture.FKind = kind;
  picture.FBits = FreeImage_GetBits(source);
  picture.FPitch = FreeImage_GetPitch(source);
  if (!picture.FBits) return picture;
  const auto width = static_cast<int32_t>(FreeImage_GetWidth(source));
  const auto height = static_cast<int32_t>(FreeImage_GetHeight(source));
  if (kind == Kind::Indexed) {
    format.Bits = static_cast<int>(bits);
    ReadPalette(source, bits, grey, format);
  } else {
    format.Bits = 8;
    format.Components = grey || IsGreyKind(kind) ? 1 : 3;
    if (kind == Kind::Bgra8 || kind == Kind::Rgba16 || kind == Kind::RgbaFloat) {
      picture.FAlpha = AnyAlpha(picture.FBits, picture.FPitch, width, height, kind);
    }
  }
  format.QuarterTurns = ((angle / 90) % 4 + 4) % 4;
  format.Width = width;
  format.Height = height;
  return picture;
}

}  // namespace zorp
