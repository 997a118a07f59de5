#include "jobs/picturememory.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>
#include <thread>

#include "jobs/jpeg2000work.h"
#include "jobs/jpegscans.h"
#include "jobs/tiffmemory.h"
#include "platform/errors.h"
#include "platform/memory.h"

namespace zorp {

TPictureMemoryBounds PictureMemoryBounds;

namespace {

constexpr uint64_t MiB = uint64_t{1} << 20;
// How much of a file's start the header readers look at.
constexpr size_t HeaderBytes = 64 * 1024;

uint64_t Saturated(unsigned __int128 value) {
  return value > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max()
                                                      : static_cast<uint64_t>(value);
}

// Bytes a pixel takes in the decoder's own buffers beside the image it hands
// back: libjpeg's coefficients of a progressive picture (two bytes each, up
// to four full-size components: a progressive CMYK picture of 16 MP peaks
// at 10.6 bytes a pixel with its 24-bit image), LibRaw's and OpenEXR's work
// images, the decoded frame of WebP and JPEG XR (a TIFF page counts its
// layout instead). Generous where unsure.
uint64_t DecoderBytesPerPixel(FREE_IMAGE_FORMAT format, const TPictureDimensions& picture) {
  switch (format) {
    case FIF_JPEG:
      return 8;
    case FIF_TIFF:
      return picture.Type == FIT_BITMAP && picture.Bits >= 24 ? 4 : 0;
    case FIF_RAW:
    case FIF_EXR:
      return 16;
    case FIF_WEBP:
      return 4;
    case FIF_JXR:
      return 8;
    case FIF_J2K:
    case FIF_JP2:
      return 16;  // OpenJPEG's 32-bit planes of up to four components
    default:
      return 0;
  }
}

// Bits a pixel of the copy that the canvas needs for kinds it cannot read
// from the image's rows (see ToPrintBitmap); 0 for the kinds it reads.
unsigned ConvertedBits(const TPictureDimensions& picture) {
  switch (picture.Type) {
    case FIT_BITMAP:
      return picture.Bits == 1 || picture.Bits == 4 || picture.Bits == 8 || picture.Bits == 24 || picture.Bits == 32
                 ? 0
                 : 24;
    case FIT_UINT16:
    case FIT_RGB16:
    case FIT_RGBA16:
    case FIT_FLOAT:
    case FIT_DOUBLE:
    case FIT_RGBF:
    case FIT_RGBAF:
      return 0;
    default:
      return 8;
  }
}

// Bits a pixel of the rows the canvas reads from the picture: palettes at
// their depth, grey kinds at 8 bits, every other kind as 8-bit RGB.
unsigned DrawnBits(const TPictureDimensions& picture) {
  if (picture.Type == FIT_BITMAP && picture.Bits <= 8) return picture.Bits;
  const bool grey = picture.Type == FIT_UINT16 || picture.Type == FIT_INT16 || picture.Type == FIT_UINT32 ||
                    picture.Type == FIT_INT32 || picture.Type == FIT_FLOAT || picture.Type == FIT_DOUBLE;
  return grey ? 8 : 24;
}

// The canvas compresses the picture in bands of about 1/128 of its rows on
// up to 16 threads; each holds a band's rows, its deflated and its ASCII85
// text at once.
unsigned __int128 CanvasBytes(const TPictureDimensions& picture) {
  constexpr unsigned Bands = 128;
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 16u);
  const unsigned __int128 rows =
      (static_cast<unsigned __int128>(picture.Width) * DrawnBits(picture) + 7) / 8 * picture.Height;
  return rows * threads * 7 / 2 / Bands;
}

// Bytes of an image of the library: rows of whole bytes, each padded to four.
unsigned __int128 ImageBytes(uint64_t width, uint64_t height, unsigned bits) {
  const unsigned __int128 line = (static_cast<unsigned __int128>(width) * bits + 7) / 8;
  return ((line + 3) / 4 * 4) * height;
}

std::string MiBText(uint64_t bytes) { return std::to_string((bytes + MiB - 1) / MiB) + " MiB"; }

// ---- Headers of the formats whose plugin has no header-only load ----

uint32_t Be16(const uint8_t* p) { return uint32_t{p[0]} << 8 | p[1]; }
uint32_t Le16(const uint8_t* p) { return uint32_t{p[1]} << 8 | p[0]; }
uint32_t Be32(const uint8_t* p) { return Be16(p) << 16 | Be16(p + 2); }
uint32_t Le32(const uint8_t* p) { return Le16(p + 2) << 16 | Le16(p); }

using Header = std::basic_string_view<uint8_t>;
using Dimensions = std::optional<TPictureDimensions>;

Dimensions Sized(uint64_t width, uint64_t height, unsigned bits) {
  // A text header (XBM) may declare any number: beyond what the library can
  // hold it is too large all the same, and the products below stay far from
  // wrapping.
  TPictureDimensions d;
  d.Width = std::min<uint64_t>(width, UINT32_MAX);
  d.Height = std::min<uint64_t>(height, UINT32_MAX);
  d.Bits = bits;
  return d;
}

// GIF: the logical screen and the first frame, whichever is larger, 8 bits.
Dimensions GifDimensions(Header h) {
  if (h.size() < 13 || h.substr(0, 3) != Header(reinterpret_cast<const uint8_t*>("GIF"), 3)) return std::nullopt;
  uint64_t width = Le16(&h[6]), height = Le16(&h[8]);
  size_t at = 13;
  if (h[10] & 0x80) at += 3u << ((h[10] & 7) + 1);
  while (at < h.size()) {
    if (h[at] == 0x2C) {  // image descriptor
      if (at + 9 > h.size()) return std::nullopt;
      width = std::max<uint64_t>(width, Le16(&h[at + 1]) + uint64_t{Le16(&h[at + 5])});
      height = std::max<uint64_t>(height, Le16(&h[at + 3]) + uint64_t{Le16(&h[at + 7])});
      return Sized(width, height, 8);
    }
    if (h[at] != 0x21 || at + 2 >= h.size()) break;  // extension: introducer, label, sub-blocks
    at += 2;
    while (at < h.size() && h[at] != 0) at += h[at] + 1u;
    ++at;
  }
  return std::nullopt;
}

// JPEG 2000 codestream: the SIZ segment right after the start marker.
Dimensions J2kDimensions(Header h) {
  if (h.size() < 42 || Be16(&h[0]) != 0xFF4F || Be16(&h[2]) != 0xFF51) return std::nullopt;
  const uint64_t right = Be32(&h[8]), bottom = Be32(&h[12]), left = Be32(&h[16]), top = Be32(&h[20]);
  if (right < left || bottom < top) return std::nullopt;
  return Sized(right - left, bottom - top, 64);
}

// JP2: the image header box inside the header box.
Dimensions Jp2Dimensions(Header h) {
  static const uint8_t ihdr[] = {'i', 'h', 'd', 'r'};
  const size_t at = Header(h).find(Header(ihdr, 4));
  if (at == Header::npos || at + 12 > h.size()) return std::nullopt;
  return Sized(Be32(&h[at + 8]), Be32(&h[at + 4]), 64);
}

// SGI: magic 474, then dimension count, x, y and z sizes.
Dimensions SgiDimensions(Header h) {
  if (h.size() < 12 || Be16(&h[0]) != 474) return std::nullopt;
  return Sized(Be16(&h[6]), Be16(&h[8]), 32);
}

// DDS: "DDS ", then the header size, flags, height and width.
Dimensions DdsDimensions(Header h) {
  if (h.size() < 20 || std::memcmp(h.data(), "DDS ", 4) != 0) return std::nullopt;
  return Sized(Le32(&h[16]), Le32(&h[12]), 32);
}

// WBMP: type, fixed header, width and height as multi-byte integers (seven
// bits a byte, the high bit saying that more follow).
Dimensions WbmpDimensions(Header h) {
  size_t at = 0;
  auto next = [&](uint64_t& value) {
    value = 0;
    for (int i = 0; i < 5; ++i) {
      if (at >= h.size()) return false;
      const uint8_t byte = h[at++];
      value = value << 7 | (byte & 0x7F);
      if (!(byte & 0x80)) return true;
    }
    return false;
  };
  uint64_t type = 0, width = 0, height = 0;
  if (!next(type) || type != 0 || at >= h.size()) return std::nullopt;
  if (h[at++] & 0x80) return std::nullopt;  // extension headers: not a picture we know
  if (!next(width) || !next(height)) return std::nullopt;
  return Sized(width, height, 8);
}

// PICT: a 512-byte header (sometimes missing), the picture's size and its
// frame (top, left, bottom, right).
Dimensions PictDimensions(Header h) {
  uint64_t width = 0, height = 0;
  for (size_t frame : {size_t{514}, size_t{2}}) {
    if (frame + 8 > h.size()) continue;
    const auto top = static_cast<int16_t>(Be16(&h[frame])), left = static_cast<int16_t>(Be16(&h[frame + 2]));
    const auto bottom = static_cast<int16_t>(Be16(&h[frame + 4])), right = static_cast<int16_t>(Be16(&h[frame + 6]));
    width = std::max<uint64_t>(width, right > left ? static_cast<uint64_t>(right - left) : 0);
    height = std::max<uint64_t>(height, bottom > top ? static_cast<uint64_t>(bottom - top) : 0);
  }
  if (width == 0 || height == 0) return std::nullopt;
  return Sized(width, height, 32);
}

// IFF: the bitmap header chunk of the form.
Dimensions IffDimensions(Header h) {
  static const uint8_t bmhd[] = {'B', 'M', 'H', 'D'};
  if (h.size() < 12 || std::memcmp(h.data(), "FORM", 4) != 0) return std::nullopt;
  const size_t at = h.find(Header(bmhd, 4));
  if (at == Header::npos || at + 12 > h.size()) return std::nullopt;
  return Sized(Be16(&h[at + 8]), Be16(&h[at + 10]), 32);
}

// MNG: the largest of the frame (MHDR) and the first embedded PNG or JNG.
Dimensions MngDimensions(Header h) {
  uint64_t width = 0, height = 0;
  for (const char* chunk : {"MHDR", "IHDR", "JHDR"}) {
    const size_t at = h.find(Header(reinterpret_cast<const uint8_t*>(chunk), 4));
    if (at == Header::npos || at + 12 > h.size()) continue;
    width = std::max<uint64_t>(width, Be32(&h[at + 4]));
    height = std::max<uint64_t>(height, Be32(&h[at + 8]));
  }
  if (width == 0 || height == 0) return std::nullopt;
  return Sized(width, height, 64);
}

// XBM: C text defining <name>_width and <name>_height.
Dimensions XbmDimensions(Header h) {
  const std::string_view text(reinterpret_cast<const char*>(h.data()), h.size());
  auto number = [&](std::string_view suffix) -> std::optional<uint64_t> {
    const size_t at = text.find(suffix);
    if (at == std::string_view::npos) return std::nullopt;
    size_t digits = text.find_first_not_of(" \t", at + suffix.size());
    uint64_t value = 0;
    if (digits == std::string_view::npos ||
        std::from_chars(text.data() + digits, text.data() + text.size(), value).ec != std::errc())
      return std::nullopt;
    return value;
  };
  const auto width = number("_width"), height = number("_height");
  if (!width || !height) return std::nullopt;
  return Sized(*width, *height, 8);
}

}  // namespace

TPictureDecodeLimit::TPictureDecodeLimit() {
  // The canvas's writer and the print job's watcher run beside the decoder
  // and allocate a little as they go.
  constexpr uint64_t Reserve = 32 * MiB;
  const TPictureMemoryBounds& bounds = PictureMemoryBounds;
  const std::optional<uint64_t> available = bounds.AvailableMemory ? bounds.AvailableMemory() : AvailableMemoryBytes();
  if (available) FLimit.emplace(*available > Reserve ? *available - Reserve : 0);
}

uint64_t PictureMemoryBudget() {
  const TPictureMemoryBounds& bounds = PictureMemoryBounds;
  uint64_t limit = bounds.Ceiling;
  const std::optional<uint64_t> available = bounds.AvailableMemory ? bounds.AvailableMemory() : AvailableMemoryBytes();
  if (available) limit = std::min(limit, *available);
  return limit > bounds.Headroom ? limit - bounds.Headroom : 0;
}

TPictureDimensions DimensionsOf(const TFreeBitmap& header) {
  TPictureDimensions d;
  if (!header.IsValid()) return d;
  d.Width = header.GetWidth();
  d.Height = header.GetHeight();
  d.Type = FreeImage_GetImageType(header.Image());
  d.Bits = FreeImage_GetBPP(header.Image());
  return d;
}

std::optional<TPictureDimensions> ReadPictureDimensions(FREE_IMAGE_FORMAT format, TStream& stream) {
  if (format == FIF_KOALA) return Sized(320, 200, 8);  // a fixed screen
  const int64_t start = stream.Position();
  std::basic_string<uint8_t> bytes(HeaderBytes, 0);
  const size_t got = stream.ReadUpTo(bytes.data(), bytes.size());
  stream.SetPosition(start);
  const Header h(bytes.data(), got);
  switch (format) {
    case FIF_GIF:
      return GifDimensions(h);
    case FIF_J2K:
      return J2kDimensions(h);
    case FIF_JP2:
      return Jp2Dimensions(h);
    case FIF_SGI:
      return SgiDimensions(h);
    case FIF_DDS:
      return DdsDimensions(h);
    case FIF_WBMP:
      return WbmpDimensions(h);
    case FIF_PICT:
      return PictDimensions(h);
    case FIF_IFF:
      return IffDimensions(h);
    case FIF_MNG:
      return MngDimensions(h);
    case FIF_XBM:
      return XbmDimensions(h);
    default:
      return std::nullopt;
  }
}

uint64_t PictureMemoryNeed(FREE_IMAGE_FORMAT format, const TPictureDimensions& picture) {
  const unsigned __int128 pixels = static_cast<unsigned __int128>(picture.Width) * picture.Height;
  unsigned __int128 need = ImageBytes(picture.Width, picture.Height, picture.Bits);
  need += picture.DecoderBytes ? *picture.DecoderBytes : pixels * DecoderBytesPerPixel(format, picture);
  // The GIF plugin's table of LZW strings, up to 4096 of up to 4096 bytes.
  if (format == FIF_GIF) need += 16 * MiB;
  if (const unsigned converted = ConvertedBits(picture)) need += ImageBytes(picture.Width, picture.Height, converted);
  need += CanvasBytes(picture);
  return Saturated(need);
}

void CheckPictureMemory(const std::string& what, FREE_IMAGE_FORMAT format, const TPictureDimensions& picture) {
  const uint64_t need = PictureMemoryNeed(format, picture);
  const uint64_t budget = PictureMemoryBudget();
  if (need <= budget) return;
  throw Exception(what + " is too large to print: " + std::to_string(picture.Width) + " x " +
                  std::to_string(picture.Height) + " pixels of " + std::to_string(picture.Bits) + " bits need " +
                  MiBText(need) + " of memory, more than the " + MiBText(budget) + " a picture may take.");
}

Exception PictureOutOfMemory(const std::string& what, FREE_IMAGE_FORMAT format,
                             const std::optional<TPictureDimensions>& picture) {
  if (!picture) return Exception(what + " is too large to print: the memory ran out while it was read.");
  return Exception(what + " is too large to print: " + std::to_string(picture->Width) + " x " +
                   std::to_string(picture->Height) + " pixels of " + std::to_string(picture->Bits) + " bits need " +
                   MiBText(PictureMemoryNeed(format, *picture)) + " of memory, more than the program could get.");
}

namespace {

TCheckedPicture CheckWithoutHeaderLoad(const std::string& what, FREE_IMAGE_FORMAT format, TStream& stream) {
  const std::optional<TPictureDimensions> dimensions = ReadPictureDimensions(format, stream);
  if (!dimensions) throw Exception(what + " cannot be printed: its size cannot be read.");
  CheckPictureMemory(what, format, *dimensions);
  return {format, dimensions};
}

// The work of decoding that its size does not bound, read from the data
// (at the stream's position, which is kept): the scans of a JPEG picture
// and of the JPEG thumbnails of a JPEG or Photoshop picture, the components
// of a JPEG 2000 one. Before the header is loaded, because the library's
// JPEG loader decodes every scan of a progressive picture, and every
// thumbnail, even for a header.
void CheckDecodingWork(const std::string& what, TStream& stream) {
  CheckPictureJpegScans(what, stream);
  CheckJpeg2000Components(what, stream);
}

// What libjpeg holds beside the picture: every coefficient of a frame it
// cannot decode as it reads (two bytes a sample, each component counted at
// full size and padded to the largest MCU), else a few rows of blocks.
uint64_t JpegDecoderBytes(const TJpegFrameSize& frame) {
  const uint64_t width = (uint64_t{frame.Width} + 31) / 32 * 32, height = (uint64_t{frame.Height} + 31) / 32 * 32;
  return frame.AllCoefficients ? 2 * width * height * frame.Components : 64 * width * frame.Components;
}

// A JPEG's size from its frame header, in place of the library's
// header-only load, which for a progressive picture first decodes every
// scan into all its coefficients: seconds and gigabytes for a picture the
// check then refuses. Colour and CMYK pictures come out as 24-bit RGB. The
// same for a JNG picture, whose header-only load decodes its JPEG streams
// in full; it comes out with its alpha, and its streams take what a
// JPEG's do.
std::optional<TCheckedPicture> CheckJpegFrame(const std::string& what, TStream& stream) {
  TPictureDimensions dimensions;
  FREE_IMAGE_FORMAT format = FIF_JPEG;
  std::optional<TJpegFrameSize> frame = ReadJpegFrameSize(stream);
  if (frame) {
    dimensions.Bits = frame->Components == 1 ? 8 : 24;
  } else if ((frame = ReadJngFrameSize(stream))) {
    format = FIF_JNG;
    dimensions.Bits = 32;
  } else {
    return std::nullopt;
  }
  dimensions.Width = frame->Width;
  dimensions.Height = frame->Height;
  dimensions.DecoderBytes = JpegDecoderBytes(*frame);
  CheckPictureMemory(what, format, dimensions);
  return TCheckedPicture{format, dimensions};
}

// The header-only load's verdict, for the formats that have one; a TIFF's
// first page counts its layout, read from the stream.
TCheckedPicture CheckHeader(const std::string& what, FREE_IMAGE_FORMAT format, const TFreeBitmap& header,
                            TStream* tiff) {
  // A header the library cannot read: neither can it load the picture.
  if (!header.IsValid()) return {format, std::nullopt};
  const TPictureDimensions dimensions =
      format == FIF_TIFF && tiff ? TiffPageDimensions(header, *tiff, 0) : DimensionsOf(header);
  CheckPictureMemory(what, format, dimensions);
  return {format, dimensions};
}

}  // namespace

TCheckedPicture CheckPictureFile(const std::string& what, const std::string& fileName) {
  std::unique_ptr<TFileStream> stream;
  try {
    stream = std::make_unique<TFileStream>(fileName, FileMode::OpenRead);
  } catch (const EStreamError&) {
    return {};  // nor can the library read it
  }
  CheckDecodingWork(what, *stream);
  if (const std::optional<TCheckedPicture> jpeg = CheckJpegFrame(what, *stream)) return *jpeg;
  CheckTiffPageData(what, *stream, 0);
  TFreeBitmap header;
  const FREE_IMAGE_FORMAT format = header.LoadHeader(fileName);
  if (format == FIF_UNKNOWN) return {};
  if (!FreeImage_FIFSupportsNoPixels(format)) return CheckWithoutHeaderLoad(what, format, *stream);
  return CheckHeader(what, format, header, stream.get());
}

TCheckedPicture CheckPictureStream(const std::string& what, TStream& stream) {
  CheckDecodingWork(what, stream);
  if (const std::optional<TCheckedPicture> jpeg = CheckJpegFrame(what, stream)) return *jpeg;
  CheckTiffPageData(what, stream, 0);
  TFreeBitmap header;
  const int64_t start = stream.Position();
  const FREE_IMAGE_FORMAT format = header.LoadHeaderFromStream(stream);
  stream.SetPosition(start);
  if (format == FIF_UNKNOWN) return {};
  if (!FreeImage_FIFSupportsNoPixels(format)) return CheckWithoutHeaderLoad(what, format, stream);
  return CheckHeader(what, format, header, &stream);
}

}  // namespace zorp
