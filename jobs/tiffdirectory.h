// Our own reading of a TIFF page's directory: the layout of its pixel data
// (strips or tiles, their sizes and byte ranges, the compression), which
// the memory check needs before the image library decodes the page.
//
// Classic TIFF and BigTIFF, either byte order. The reader never reads past
// the stream's end, and its work is bounded by the bytes there are, whatever
// the counts inside say: a directory of more than MaxTiffEntries entries
// (which libtiff refuses too), a chain of pages that loops or runs past
// MaxTiffPages, an array that runs past the end (cut to what is there).
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_set>
#include <vector>

#include "jobs/jpegscans.h"
#include "platform/stream.h"

namespace zorp {

// Layout of a directory, field by field (TIFF 6.0 and the BigTIFF draft):
//
//   header    "II" or "MM", 42, u32 first directory        (classic)
//             "II" or "MM", 43, 8, 0, u64 first directory  (BigTIFF)
//   directory u16 count (u64 in BigTIFF), count entries, next directory u32 (u64)
//   entry     u16 tag, u16 type, u32 count (u64), u32 value or offset (u64):
//             the value itself when count values of the type fit there.
namespace tifflayout {
constexpr uint32_t ClassicHeader = 8, BigHeader = 16;
constexpr uint32_t ClassicEntry = 12, BigEntry = 20;
}  // namespace tifflayout

constexpr uint32_t MaxTiffEntries = 4096;
constexpr uint32_t MaxTiffPages = 65536;
// Byte ranges kept per page; further strips or tiles are counted (and their
// largest byte count taken) but not kept.
constexpr uint32_t MaxTiffRanges = uint32_t{1} << 20;

// Tag values the memory check tells apart.
namespace tiffvalue {
constexpr uint32_t CompressionNone = 1, CompressionOJpeg = 6, CompressionJpeg = 7;
constexpr uint32_t PhotometricWhiteIsZero = 0, PhotometricBlackIsZero = 1, PhotometricRgb = 2, PhotometricPalette = 3,
                   PhotometricSeparated = 5, PhotometricYCbCr = 6, PhotometricCieLab = 8, PhotometricIccLab = 9,
                   PhotometricItuLab = 10, PhotometricLogLuv = 32845;
constexpr uint32_t PlanarContiguous = 1, PlanarSeparate = 2;
constexpr uint32_t SampleFormatFloat = 3;
}  // namespace tiffvalue

// A range of bytes, from the start of the TIFF data.
struct TTiffByteRange {
  uint64_t Offset = 0;
  uint64_t Length = 0;
};

// One page's directory, with the defaults of TIFF 6.0 for tags it lacks.
struct TTiffPageLayout {
  uint64_t Offset = 0;  // of the directory
  uint64_t Width = 0;
  uint64_t Height = 0;
  uint32_t BitsPerSample = 1;  // the largest of the samples'
  uint32_t SamplesPerPixel = 1;
  uint32_t SampleFormat = 1;
  std::optional<uint32_t> Photometric;
  uint32_t Compression = tiffvalue::CompressionNone;
  uint32_t PlanarConfig = tiffvalue::PlanarContiguous;
  uint64_t RowsPerStrip = UINT32_MAX;  // as written: may exceed the height
  bool Tiled = false;
  uint64_t TileWidth = 0;
  uint64_t TileLength = 0;
  // Entries of the offsets array (strip or tile offsets) as the directory
  // gives them, and the byte ranges of the first MaxTiffRanges of them that
  // follow (a range is cut at the data's end, to nothing when it starts
  // past it).
  uint64_t ChunkCount = 0;
  std::vector<TTiffByteRange> Chunks;
  uint64_t LargestChunkBytes = 0;  // of all byte counts, cut at the data's end
  // Old-style JPEG's interchange stream (tags 513 and 514), when given.
  std::optional<TTiffByteRange> JpegInterchange;
  // Where the library looks for a thumbnail of the page, in this order.
  bool HasExifDirectory = false;
  std::optional<uint64_t> FirstSubDirectory;
  std::optional<TTiffByteRange> PhotoshopResources;  // tag 34377, cut at the data's end
  uint64_t NextDirectory = 0;
};

// The TIFF data from the stream's position to its end (the position is kept).
class TTiffDirectoryReader {
 public:
  // Empty Pages() and !IsTiff() when the header is not one of TIFF's.
  explicit TTiffDirectoryReader(TStream& stream);

  bool IsTiff() const { return FBig.has_value(); }
  uint64_t DataSize() const { return FSize; }
  // The stream and where in it the TIFF data begin.
  TStream& Stream() const { return FStream; }
  int64_t Start() const { return FStart; }

  // The page with the 0-based index in the chain of directories; empty when
  // the chain ends before it, loops, or its directory cannot be read. The
  // chain is walked once for all pages, each directory's count and link
  // alone read on the way.
  std::optional<TTiffPageLayout> Page(uint32_t index);
  // The directory at an offset (a sub-directory); empty when unreadable.
  std::optional<TTiffPageLayout> DirectoryAt(uint64_t offset);

  // Reads up to count bytes at the offset from the start of the TIFF data,
  // never past its end; returns how many were read. The stream's position
  // is kept.
  size_t ReadAt(uint64_t offset, void* buffer, size_t count);

 private:
  // The link to the next directory of the one at the offset (0 at the
  // chain's end); empty when the directory cannot be read.
  std::optional<uint64_t> NextDirectoryOf(uint64_t offset);
  uint64_t Value(const uint8_t* p, unsigned bytes) const;
  TStream& FStream;
  int64_t FStart = 0;
  uint64_t FSize = 0;
  std::optional<bool> FBig;  // set once the header was read
  bool FBigEndian = false;
  uint64_t FFirst = 0;
  std::vector<uint64_t> FChain;        // offsets of the directories found so far
  std::unordered_set<uint64_t> FSeen;  // the same, to find a loop at once
};

// The frame of the JPEG stream in the range (from the start of the TIFF
// data, cut at its end), as ReadJpegFrameSize reads it: its size,
// components and whether libjpeg will hold all its coefficients.
std::optional<TJpegFrameSize> ReadJpegFrame(TTiffDirectoryReader& reader, const TTiffByteRange& range);

}  // namespace zorp
