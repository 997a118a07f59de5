#include "platform/bmp.h"

#include <array>
#include <bit>
#include <climits>
#include <cstring>
#include <string>

#include "platform/bitmap.h"
#include "platform/errors.h"

namespace zorp {

namespace {

// Layout (all integers little-endian):
//
//   file header, 14 bytes            info header, at FileHeaderSize
//    0  "BM"                          0  its size: 12 (core), 40, 52, 56, 108 or 124
//    2  file size (not used)          4  width   (core: 16 bits)
//    6  reserved                      8  height  (core: 16 bits at 6); below 0: rows top-down
//   10  offset of the pixels         14  bits per pixel (core: at 10)
//                                    16  compression: 0 none, 3 bit fields, 6 bit fields with alpha
//                                    32  colours used (0: all 2^bits)
//                                    40  masks R, G, B (headers of 52 bytes and more)
//
// A 40-byte header with bit fields is followed by its masks; a colour table
// (4 bytes B, G, R, 0 per colour, 3 bytes in the core kind) follows the
// header and masks. Each row is padded to a multiple of 4 bytes; the bottom
// row comes first unless the height is negative.
//
// Beyond the Windows kinds, the layouts the image library writes for its
// images of 16 bits per sample: 48 bits (R, G, B) and 64 bits (R, G, B, A),
// each sample 16 bits, and 16-bit grey as 16 bits with bit fields that are
// all 0. Their low bytes are dropped.
//
// The fourth sample of 32 and 64 bits without bit fields is alpha unless it
// is 0 in every pixel (writers that keep no alpha leave it 0); pixels with
// alpha are composed over white, as they show on paper.
constexpr size_t FileMagic = 0;
constexpr size_t FilePixelOffset = 10;
constexpr size_t FileHeaderSize = 14;

constexpr size_t InfoSize = 0;
constexpr size_t InfoWidth = 4;
constexpr size_t InfoHeight = 8;
constexpr size_t InfoBitCount = 14;
constexpr size_t InfoCompression = 16;
constexpr size_t InfoColorsUsed = 32;
constexpr size_t InfoMasks = 40;
constexpr uint32_t InfoHeaderSize = 40;

constexpr size_t CoreWidth = 4;
constexpr size_t CoreHeight = 6;
constexpr size_t CoreBitCount = 10;
constexpr uint32_t CoreHeaderSize = 12;

constexpr uint32_t CompressionNone = 0;
constexpr uint32_t CompressionBitFields = 3;
constexpr uint32_t CompressionAlphaBitFields = 6;

[[noreturn]] void Invalid(const std::string& reason) { throw Exception("Invalid bitmap file: " + reason); }

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> bytes) : FBytes(bytes) {}
  bool Has(uint64_t offset, uint64_t count) const { return offset <= FBytes.size() && count <= FBytes.size() - offset; }
  uint16_t U16(uint64_t at) const {
    Need(at, 2);
    return static_cast<uint16_t>(FBytes[at] | FBytes[at + 1] << 8);
  }
  uint32_t U32(uint64_t at) const {
    Need(at, 4);
    return static_cast<uint32_t>(FBytes[at]) | static_cast<uint32_t>(FBytes[at + 1]) << 8 |
           static_cast<uint32_t>(FBytes[at + 2]) << 16 | static_cast<uint32_t>(FBytes[at + 3]) << 24;
  }
  const uint8_t* At(uint64_t at) const { return FBytes.data() + at; }

 private:
  void Need(uint64_t at, uint64_t count) const {
    if (!Has(at, count)) Invalid("the data end inside the header");
  }
  std::span<const uint8_t> FBytes;
};

// One colour of a bit-field pixel, scaled to 8 bits.
struct Field {
  explicit Field(uint32_t mask) : Mask(mask), Shift(mask ? std::countr_zero(mask) : 0), Max(mask >> Shift) {}
  uint8_t Of(uint32_t pixel) const {
    if (Max == 0) return 0;
    return static_cast<uint8_t>(static_cast<uint64_t>((pixel & Mask) >> Shift) * 255 / Max);
  }
  uint32_t Mask;
  int Shift;
  uint32_t Max;
};

struct Format {
  int32_t Width = 0;
  int32_t Height = 0;  // below 0: top-down
  uint32_t Bits = 0;
  uint32_t Compression = CompressionNone;
  std::array<uint32_t, 256> Palette{};  // B, G, R, 0 as one little-endian word
  uint32_t Masks[3] = {0, 0, 0};
  bool Alpha = false;  // 32 or 64 bits without bit fields whose last sample is not 0 everywhere
};

// Pixels with an alpha sample as they show on white paper.
inline uint8_t OverWhite(uint8_t colour, uint8_t alpha) {
  return static_cast<uint8_t>((colour * alpha + 255 * (255 - alpha) + 127) / 255);
}

void ReadPalette(const Reader& in, uint64_t at, uint32_t colours, size_t entrySize, Format& format) {
  if (!in.Has(at, static_cast<uint64_t>(colours) * entrySize)) Invalid("the colour table is cut short");
  for (uint32_t i = 0; i < colours; ++i) {
    const uint8_t* entry = in.At(at + static_cast<uint64_t>(i) * entrySize);
    format.Palette[i] = entry[0] | entry[1] << 8 | entry[2] << 16;
  }
}

Format ReadHeaders(const Reader& in) {
  Format format;
  if (in.U16(FileMagic) != 0x4D42) Invalid("no BM signature");
  uint32_t headerSize = in.U32(FileHeaderSize + InfoSize);
  uint64_t afterHeader = FileHeaderSize + static_cast<uint64_t>(headerSize);
  size_t entrySize = 4;
  uint32_t coloursUsed = 0;
  if (headerSize == CoreHeaderSize) {
    format.Width = in.U16(FileHeaderSize + CoreWidth);
    format.Height = in.U16(FileHeaderSize + CoreHeight);
    format.Bits = in.U16(FileHeaderSize + CoreBitCount);
    entrySize = 3;
  } else if (headerSize >= InfoHeaderSize) {
    format.Width = static_cast<int32_t>(in.U32(FileHeaderSize + InfoWidth));
    format.Height = static_cast<int32_t>(in.U32(FileHeaderSize + InfoHeight));
    format.Bits = in.U16(FileHeaderSize + InfoBitCount);
    format.Compression = in.U32(FileHeaderSize + InfoCompression);
    coloursUsed = in.U32(FileHeaderSize + InfoColorsUsed);
  } else {
    Invalid("unknown header size " + std::to_string(headerSize));
  }

  const uint32_t bits = format.Bits;
  if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32 && bits != 48 && bits != 64) {
    Invalid(std::to_string(bits) + " bits per pixel");
  }
  if (format.Width <= 0 || format.Width > INT_MAX / TBitmap::BytesPerPixel || format.Height == 0 ||
      format.Height == INT32_MIN) {
    Invalid("size " + std::to_string(format.Width) + " x " + std::to_string(format.Height));
  }

  const bool bitFields = format.Compression == CompressionBitFields || format.Compression == CompressionAlphaBitFields;
  if (format.Compression != CompressionNone && !(bitFields && (bits == 16 || bits == 32))) {
    Invalid("compression " + std::to_string(format.Compression) + " with " + std::to_string(bits) + " bits per pixel");
  }
  if (bitFields) {
    // A 40-byte header is followed by its masks; longer headers hold them.
    uint64_t masksAt = headerSize >= InfoMasks + 12 ? FileHeaderSize + InfoMasks : afterHeader;
    for (int i = 0; i < 3; ++i) format.Masks[i] = in.U32(masksAt + 4 * i);
  } else if (bits == 16) {
    format.Masks[0] = 0x7C00, format.Masks[1] = 0x03E0, format.Masks[2] = 0x001F;
  }

  if (bits <= 8) {
    uint32_t all = 1u << bits;
    uint32_t colours = coloursUsed == 0 || coloursUsed > all ? all : coloursUsed;
    ReadPalette(in, afterHeader, colours, entrySize, format);
  }
  return format;
}

void DecodeRow(const Format& format, const uint8_t* src, uint8_t* dst) {
  const int32_t width = format.Width;
  auto put = [&](int32_t x, uint32_t bgr) { std::memcpy(dst + static_cast<size_t>(x) * 4, &bgr, 4); };
  switch (format.Bits) {
    case 1:
      for (int32_t x = 0; x < width; ++x) put(x, format.Palette[(src[x >> 3] >> (7 - (x & 7))) & 1]);
      break;
    case 4:
      for (int32_t x = 0; x < width; ++x) put(x, format.Palette[(x & 1) ? src[x >> 1] & 0x0F : src[x >> 1] >> 4]);
      break;
    case 8:
      for (int32_t x = 0; x < width; ++x) put(x, format.Palette[src[x]]);
      break;
    case 24:
      for (int32_t x = 0; x < width; ++x, src += 3, dst += 4) {
        dst[0] = src[0];
        dst[1] = src[1];
        dst[2] = src[2];
        dst[3] = 0;
      }
      break;
    case 48:
    case 64: {
      const int step = static_cast<int>(format.Bits / 8);
      for (int32_t x = 0; x < width; ++x, src += step, dst += 4) {
        uint8_t alpha = format.Alpha ? src[7] : 255;
        dst[0] = OverWhite(src[5], alpha);
        dst[1] = OverWhite(src[3], alpha);
        dst[2] = OverWhite(src[1], alpha);
        dst[3] = 0;
      }
      break;
    }
    case 32:
      if (format.Compression == CompressionNone) {
        for (int32_t x = 0; x < width; ++x, src += 4, dst += 4) {
          uint8_t alpha = format.Alpha ? src[3] : 255;
          dst[0] = OverWhite(src[0], alpha);
          dst[1] = OverWhite(src[1], alpha);
          dst[2] = OverWhite(src[2], alpha);
          dst[3] = 0;
        }
        break;
      }
      [[fallthrough]];
    default: {  // bit fields of 16 or 32 bits
      if (format.Masks[0] == 0 && format.Masks[1] == 0 && format.Masks[2] == 0 && format.Bits == 16) {
        for (int32_t x = 0; x < width; ++x, src += 2, dst += 4) dst[0] = dst[1] = dst[2] = src[1], dst[3] = 0;
        break;
      }
      const Field red(format.Masks[0]), green(format.Masks[1]), blue(format.Masks[2]);
      const int bytes = static_cast<int>(format.Bits / 8);
      for (int32_t x = 0; x < width; ++x, src += bytes, dst += 4) {
        uint32_t pixel = bytes == 2 ? static_cast<uint32_t>(src[0] | src[1] << 8)
                                    : static_cast<uint32_t>(src[0]) | static_cast<uint32_t>(src[1]) << 8 |
                                          static_cast<uint32_t>(src[2]) << 16 | static_cast<uint32_t>(src[3]) << 24;
        dst[0] = blue.Of(pixel);
        dst[1] = green.Of(pixel);
        dst[2] = red.Of(pixel);
        dst[3] = 0;
      }
    }
  }
}

}  // namespace

void LoadBitmapFromBmp(std::span<const uint8_t> bytes, TBitmap& bitmap) {
  Reader in(bytes);
  Format format = ReadHeaders(in);
  const int32_t height = format.Height < 0 ? -format.Height : format.Height;
  const uint64_t rowBytes = (static_cast<uint64_t>(format.Width) * format.Bits + 7) / 8;
  const uint64_t stride = (rowBytes + 3) / 4 * 4;
  const uint64_t pixels = in.U32(FilePixelOffset);
  // The last row need not carry its padding.
  if (!in.Has(pixels, stride * (height - 1) + rowBytes)) Invalid("the pixels are cut short");

  if ((format.Bits == 32 || format.Bits == 64) && format.Compression == CompressionNone) {
    // Writers that keep no alpha leave the fourth sample 0: then all is opaque.
    const uint64_t step = format.Bits / 8;
    for (int32_t y = 0; y < height && !format.Alpha; ++y) {
      const uint8_t* row = in.At(pixels + stride * y);
      for (int32_t x = 0; x < format.Width; ++x) {
        if (row[x * step + step - 1] != 0) {
          format.Alpha = true;
          break;
        }
      }
    }
  }

  bitmap.SetSize(format.Width, height);
  for (int32_t y = 0; y < height; ++y) {
    int32_t stored = format.Height < 0 ? y : height - 1 - y;
    DecodeRow(format, in.At(pixels + stride * stored), bitmap.Scanline(y));
  }
}

}  // namespace zorp
