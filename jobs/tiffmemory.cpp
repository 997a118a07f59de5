#include "jobs/tiffmemory.h"

#include <algorithm>
#include <limits>
#include <set>
#include <utility>
#include <vector>

#include "jobs/jpegscans.h"

namespace zorp {

namespace {

uint64_t Saturated(unsigned __int128 value) {
  return value > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max()
                                                      : static_cast<uint64_t>(value);
}

// Bytes of an image of the library: rows of whole bytes, each padded to four.
unsigned __int128 ImageBytes(uint64_t width, uint64_t height, unsigned bits) {
  const unsigned __int128 line = (static_cast<unsigned __int128>(width) * bits + 7) / 8;
  return ((line + 3) / 4 * 4) * height;
}

using U128 = unsigned __int128;

unsigned __int128 RoundUp(unsigned __int128 value, unsigned step) { return (value + step - 1) / step * step; }

// How the TIFF plugin (FreeImage 3.18's PluginTIFF.cpp, FindLoadMethod)
// reads a page.
enum class TiffMethod { Strips, Tiles, Rgba, Cmyk, GreyAlpha, LogLuv };

TiffMethod MethodOf(const TTiffPageLayout& page) {
  using namespace tiffvalue;
  const uint32_t photometric = page.Photometric.value_or(PhotometricWhiteIsZero);
  switch (photometric) {
    case PhotometricYCbCr:
    case PhotometricCieLab:
    case PhotometricIccLab:
    case PhotometricItuLab:
      return TiffMethod::Rgba;
    case PhotometricLogLuv:
      return TiffMethod::LogLuv;
    case PhotometricSeparated:
      if (!page.Tiled) return TiffMethod::Cmyk;
      break;
    case PhotometricWhiteIsZero:
    case PhotometricBlackIsZero:
    case PhotometricPalette:
      if (page.SamplesPerPixel > 1 && page.BitsPerSample == 8) return TiffMethod::GreyAlpha;
      break;
    default:
      break;
  }
  return page.Tiled ? TiffMethod::Tiles : TiffMethod::Strips;
}

// The largest JPEG frame of a JPEG page's strips or tiles, as far as
// libjpeg's memory goes; empty for other pages.
std::optional<TJpegFrameSize> JpegFrameOf(TTiffDirectoryReader& reader, const TTiffPageLayout& page) {
  const TTiffPageLayout* const p = &page;
  std::optional<TJpegFrameSize> frame;
  if (p->Compression == tiffvalue::CompressionJpeg) {
    // The first chunks and the last, whose frame alone may declare more
    // rows than its strip. A chunk not looked at, or whose frame cannot be
    // read, keeps all its coefficients; a last chunk beyond those kept, a
    // frame of the most rows JPEG has.
    constexpr size_t Looked = 64;
    const std::vector<TTiffByteRange>& chunks = p->Chunks;
    TJpegFrameSize merged;
    merged.AllCoefficients = chunks.size() > Looked || p->ChunkCount > chunks.size();
    if (p->ChunkCount > chunks.size() && !p->Tiled) merged.Height = UINT16_MAX;
    for (size_t i = 0; i < chunks.size(); ++i) {
      if (i == Looked - 1) i = chunks.size() - 1;
      const std::optional<TJpegFrameSize> found = ReadJpegFrame(reader, chunks[i]);
      if (!found) {
        merged.AllCoefficients = true;
        continue;
      }
      merged.Width = std::max(merged.Width, found->Width);
      merged.Height = std::max(merged.Height, found->Height);
      merged.Components = std::max(merged.Components, found->Components);
      merged.AllCoefficients = merged.AllCoefficients || found->AllCoefficients;
    }
    frame = merged;
  } else if (p->Compression == tiffvalue::CompressionOJpeg) {
    frame = TJpegFrameSize{};  // its frame is not looked at: all coefficients
  }
  return frame;
}

// The directory whose picture the plugin decodes as the page's thumbnail:
// with an Exif directory, the second page of the file when the page is not
// the last; else the page's first sub-directory.
std::optional<TTiffPageLayout> ThumbnailOf(TTiffDirectoryReader& reader, const TTiffPageLayout& page) {
  if (page.HasExifDirectory && page.NextDirectory != 0)
    if (std::optional<TTiffPageLayout> second = reader.Page(1)) return second;
  if (page.FirstSubDirectory) return reader.DirectoryAt(*page.FirstSubDirectory);
  return std::nullopt;
}

// The JPEG stream of the thumbnail among a page's Photoshop image
// resources ("8BIM", a 16-bit id, a Pascal name padded to even, a 32-bit
// size and the data, padded to even; the thumbnail's data, ids 1036 and
// 1033, begin with a header of 28 bytes), which the plugin decodes when
// the page has no other thumbnail. Big-endian, as Photoshop writes it.
std::optional<TTiffByteRange> PhotoshopThumbnailOf(TTiffDirectoryReader& reader, const TTiffByteRange& resources) {
  constexpr uint64_t ThumbnailHeader = 28;
  auto be = [](const uint8_t* p, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
    return v;
  };
  const uint64_t end = resources.Offset + resources.Length;
  uint64_t at = resources.Offset;
  for (uint32_t count = 0; count < MaxTiffEntries && at + 12 <= end; ++count) {
    uint8_t head[7];
    if (reader.ReadAt(at, head, sizeof head) != sizeof head || be(head, 4) != 0x3842494D) return std::nullopt;
    const uint64_t id = be(head + 4, 2);
    const uint64_t sizeAt = at + 6 + ((uint64_t{head[6]} + 2) & ~uint64_t{1});
    uint8_t sizeField[4];
    if (sizeAt + 4 > end || reader.ReadAt(sizeAt, sizeField, 4) != 4) return std::nullopt;
    const uint64_t size = be(sizeField, 4), data = sizeAt + 4;
    if (id == 1036 || id == 1033) {
      if (size < ThumbnailHeader || data + ThumbnailHeader >= end) return std::nullopt;
      return TTiffByteRange{data + ThumbnailHeader, std::min(size, end - data) - ThumbnailHeader};
    }
    at = data + size + (size & 1);
  }
  return std::nullopt;
}

// What the plugin holds for a Photoshop thumbnail: the JPEG's bytes read
// into memory, its picture twice (the plugin keeps a copy) and libjpeg's
// coefficients; 0 when its frame cannot be read (nor can libjpeg read it).
unsigned __int128 PhotoshopThumbnailBytes(TTiffDirectoryReader& reader, const TTiffByteRange& jpeg) {
  const std::optional<TJpegFrameSize> frame = ReadJpegFrame(reader, jpeg);
  if (!frame) return 0;
  const unsigned __int128 pixels =
      static_cast<unsigned __int128>(RoundUp(frame->Width, 32)) * RoundUp(frame->Height, 32);
  return jpeg.Length + ImageBytes(frame->Width, frame->Height, 32) * 2 + pixels * 2 * std::max(frame->Components, 3u);
}

uint64_t PageWork(TTiffDirectoryReader& reader, const TTiffPageLayout& page) {
  return TiffDecoderBytes(page, reader.DataSize(), JpegFrameOf(reader, page));
}

}  // namespace

uint64_t TiffDecoderBytes(const TTiffPageLayout& page, uint64_t dataSize, const std::optional<TJpegFrameSize>& frame) {
  using namespace tiffvalue;
  const uint64_t width = page.Width, height = page.Height;
  const U128 samples = std::max<uint32_t>(page.SamplesPerPixel, 1), bits = std::max<uint32_t>(page.BitsPerSample, 1);
  const bool separate = page.PlanarConfig == PlanarSeparate && samples > 1;
  const TiffMethod method = MethodOf(page);
  // A strip's rows as libtiff takes them: none or more than the page, the page.
  const U128 stripRows = page.RowsPerStrip == 0 || page.RowsPerStrip > height ? height : page.RowsPerStrip;
  // One row of the page's samples, and of one plane of them.
  U128 row = (U128{width} * samples * bits + 7) / 8;
  if (method == TiffMethod::LogLuv) row = U128{width} * 3 * 4;  // decoded to float XYZ
  // The buffer a strip or tile is decoded into (TIFFStripSize, TIFFTileSize).
  const U128 tileWidth = std::max<uint64_t>(page.TileWidth, 1), tileLength = std::max<uint64_t>(page.TileLength, 1);
  const U128 chunkWidth = page.Tiled ? tileWidth : U128{width};
  const U128 chunkRows = page.Tiled ? tileLength : stripRows;
  const U128 chunkSamples = separate ? 1 : samples;
  U128 chunk = (chunkWidth * chunkSamples * bits + 7) / 8 * chunkRows;
  // libtiff reads one uncompressed strip of a whole page of contiguous
  // samples as strips of about 8 KiB (ChopUpSingleUncompressedStrip): the
  // plugin's buffer holds one of them, a row at least.
  if (page.Compression == CompressionNone && !page.Tiled && !separate && stripRows == height && height > 1 &&
      method != TiffMethod::LogLuv)
    chunk = std::min<U128>(chunk, row + 8192);
  // The strip or tile as stored, read whole into libtiff's buffer (an
  // uncompressed one goes straight into the plugin's).
  const U128 raw = page.Compression == CompressionNone ? 0 : std::min(page.LargestChunkBytes, dataSize);
  // zlib's window and state, LZW's code table, libjpeg's row buffers. What
  // any page costs besides (libtiff's directory, the plugin's metadata, the
  // libraries' first use: 2.2 MiB for a page of 72 x 72 pixels) is the
  // program's headroom.
  U128 codec = U128{256} << 10;
  const bool jpeg = page.Compression == CompressionJpeg || page.Compression == CompressionOJpeg;
  if (jpeg) {
    // The rows of one band of blocks (up to 4 x 8 rows a component, a
    // few copies) as libjpeg and libtiff's JPEG codec keep them...
    const U128 components = std::min<U128>(chunkSamples, 4);
    codec += RoundUp(chunkWidth, 32) * components * 32 * 4;
    // ... and every coefficient of a frame that needs them: two bytes a
    // sample of each full-size component, the frame padded to whole blocks
    // of the largest sampling. A frame may declare fewer rows than its
    // chunk, or (the last strip) more.
    const bool all = !frame || frame->AllCoefficients;
    if (all) {
      const U128 frameWidth = frame ? std::max<U128>(frame->Width, chunkWidth) : chunkWidth;
      const U128 frameRows = frame ? std::max<U128>(frame->Height, chunkRows) : chunkRows;
      const U128 frameComponents = frame ? std::max<U128>(frame->Components, components) : components;
      codec += RoundUp(frameWidth, 32) * RoundUp(frameRows, 32) * frameComponents * 2;
    }
  }
  const U128 pixels = U128{width} * height;
  U128 work = 0;
  switch (method) {
    case TiffMethod::Strips:
    case TiffMethod::Tiles:
    case TiffMethod::LogLuv:
      work = (method == TiffMethod::LogLuv ? row * stripRows : chunk) + raw + codec;
      break;
    case TiffMethod::GreyAlpha:
      // Planes apart: the grey and the alpha strip side by side.
      work = chunk * (separate ? 2 : 1) + raw + codec;
      break;
    case TiffMethod::Cmyk: {
      // The strips into the CMYK image, the RGB copy without the fourth
      // channel (and, for CMYK with alpha, an alpha image). The strip is
      // freed before the copy is made, yet the planes' peak holds about
      // both, so both are counted.
      const U128 sampleBytes = bits > 8 ? 2 : 1;
      const U128 alpha = samples > 4 ? pixels * sampleBytes : 0;
      work = chunk + ImageBytes(width, height, static_cast<unsigned>(sampleBytes * 8 * 3)) + alpha + raw + codec;
      break;
    }
    case TiffMethod::Rgba: {
      // TIFFReadRGBAImage's raster of 4 bytes a pixel, and the strip or tile
      // it reads through (JPEG pages come out of libjpeg as RGB); the image
      // is made only once they are read, and the strip is gone by then
      // (libtiff's raw strip and codec stay until the file is closed).
      const U128 readSamples = std::max<U128>(samples, jpeg ? 3 : 1);
      const U128 through = (chunkWidth * readSamples * bits + 7) / 8 * chunkRows;
      const U128 image = ImageBytes(width, height, samples > 3 ? 32 : 24);
      work = pixels * 4 + (through > image ? through - image : 0) + raw + codec;
      break;
    }
  }
  return Saturated(work);
}

TPictureDimensions TiffPictureOf(const TTiffPageLayout& page) {
  using namespace tiffvalue;
  TPictureDimensions d;
  d.Width = page.Width;
  d.Height = page.Height;
  const uint32_t bits = std::max<uint32_t>(page.BitsPerSample, 1);
  const uint32_t samples = std::max<uint32_t>(page.SamplesPerPixel, 1);
  switch (MethodOf(page)) {
    case TiffMethod::Rgba:
      d.Bits = samples > 3 ? 32 : 24;
      return d;
    case TiffMethod::LogLuv:
      d.Type = FIT_RGBF;
      d.Bits = 96;
      return d;
    case TiffMethod::GreyAlpha:
      d.Bits = 8;
      return d;
    case TiffMethod::Cmyk:
      d.Bits = bits > 8 ? 48 : 24;
      d.Type = bits > 8 ? FIT_RGB16 : FIT_BITMAP;
      return d;
    default:
      break;
  }
  // The plugin keeps up to four samples at their depth (half floats of
  // RGB become 32-bit floats); the kind follows the depth.
  d.Bits = bits * std::min<uint32_t>(samples, 4);
  if (page.SampleFormat == SampleFormatFloat && bits == 16 && samples == 3) d.Bits = 96;
  if (d.Bits > 32 || (bits >= 16 && samples == 1)) {
    d.Type = page.SampleFormat == SampleFormatFloat ? (samples >= 3 ? FIT_RGBAF : FIT_FLOAT)
             : samples >= 3                         ? FIT_RGBA16
                                                    : FIT_UINT16;
    if (bits > 16 && samples == 1) d.Type = page.SampleFormat == SampleFormatFloat ? FIT_DOUBLE : FIT_UINT32;
  }
  return d;
}

std::optional<TPictureDimensions> ReadTiffPageNeed(TStream& stream, uint32_t pageIndex) {
  TTiffDirectoryReader reader(stream);
  return ReadTiffPageNeed(reader, pageIndex);
}

std::optional<TPictureDimensions> ReadTiffPageNeed(TTiffDirectoryReader& reader, uint32_t pageIndex) {
  const std::optional<TTiffPageLayout> page = reader.Page(pageIndex);
  if (!page) return std::nullopt;
  TPictureDimensions need = TiffPictureOf(*page);
  unsigned __int128 work = PageWork(reader, *page);
  if (const std::optional<TTiffPageLayout> thumbnail = ThumbnailOf(reader, *page)) {
    const TPictureDimensions picture = TiffPictureOf(*thumbnail);
    work += ImageBytes(picture.Width, picture.Height, picture.Bits) * 2 + PageWork(reader, *thumbnail);
  } else if (page->PhotoshopResources) {
    if (const std::optional<TTiffByteRange> jpeg = PhotoshopThumbnailOf(reader, *page->PhotoshopResources))
      work += PhotoshopThumbnailBytes(reader, *jpeg);
  }
  need.DecoderBytes = Saturated(work);
  return need;
}

TPictureDimensions TiffPageDimensions(const TFreeBitmap& header, TStream& tiff, uint32_t pageIndex) {
  TTiffDirectoryReader reader(tiff);
  return TiffPageDimensions(header, reader, pageIndex);
}

TPictureDimensions TiffPageDimensions(const TFreeBitmap& header, TTiffDirectoryReader& reader, uint32_t pageIndex) {
  TPictureDimensions dimensions = DimensionsOf(header);
  if (const std::optional<TPictureDimensions> need = ReadTiffPageNeed(reader, pageIndex))
    dimensions.DecoderBytes = need->DecoderBytes;
  if (!dimensions.DecoderBytes)
    dimensions.DecoderBytes = Saturated(ImageBytes(dimensions.Width, dimensions.Height, dimensions.Bits) +
                                        static_cast<unsigned __int128>(dimensions.Width) * dimensions.Height * 4);
  return dimensions;
}

void CheckTiffPageData(const std::string& what, TStream& stream, uint32_t pageIndex) {
  TTiffDirectoryReader reader(stream);
  CheckTiffPageData(what, reader, pageIndex);
}

void CheckTiffPageData(const std::string& what, TTiffDirectoryReader& reader, uint32_t pageIndex) {
  TStream& stream = reader.Stream();
  const TKeepPosition keep(stream);
  const std::optional<TTiffPageLayout> page = reader.Page(pageIndex);
  if (!page) return;
  const std::optional<TTiffPageLayout> thumbnail = ThumbnailOf(reader, *page);
  // Strips or tiles of a page never overlap, but some writers point blank
  // ones at one shared stream: each distinct stream is read once, and all
  // of them through at most twice the data's bytes (counted as read, not
  // as declared, which a stream that ends early would leave unspent). A
  // page past that has streams that overlap, which no writer makes; it is
  // refused rather than left partly unchecked.
  uint64_t budget = reader.DataSize() * 2 + (uint64_t{64} << 20);
  std::set<std::pair<uint64_t, uint64_t>> seen;
  auto scans = [&](const TTiffPageLayout& layout) {
    std::vector<TTiffByteRange> streams = layout.Chunks;
    if (layout.Compression == tiffvalue::CompressionOJpeg) {
      if (!layout.JpegInterchange) return;
      streams = {*layout.JpegInterchange};
    } else if (layout.Compression != tiffvalue::CompressionJpeg) {
      return;
    }
    for (const TTiffByteRange& range : streams) {
      if (!seen.insert({range.Offset, range.Length}).second) continue;
      if (budget == 0) throw Exception(what + " cannot be printed: its JPEG strips overlap one another.");
      const int64_t offset = reader.Start() + static_cast<int64_t>(range.Offset);
      CheckJpegScans(what, stream, offset, static_cast<int64_t>(range.Length));
      budget -= std::min(budget, static_cast<uint64_t>(std::max<int64_t>(stream.Position() - offset, 1)));
    }
  };
  scans(*page);
  if (thumbnail) {
    scans(*thumbnail);
  } else if (const std::optional<TTiffByteRange> jpeg =
                 page->PhotoshopResources ? PhotoshopThumbnailOf(reader, *page->PhotoshopResources) : std::nullopt) {
    CheckJpegScans(what, stream, reader.Start() + static_cast<int64_t>(jpeg->Offset),
                   static_cast<int64_t>(jpeg->Length));
  } else {
    return;
  }
  if (const std::optional<TPictureDimensions> need = ReadTiffPageNeed(reader, pageIndex))
    CheckPictureMemory(what, FIF_TIFF, *need);
}

}  // namespace zorp
