/*
 * Reads the page directories of a classic TIFF or BigTIFF file from a stream, with every file
 * offset counted from the stream position at construction. The constructor reads the header for
 * byte order, variant and first directory offset. Page walks the chain of next-directory links,
 * remembering the offsets it has visited, and DirectoryAt turns one directory into a
 * TTiffPageLayout with sizes, sample layout and strip or tile byte ranges clipped to the data.
 * Every read goes through ReadAt, which never reaches past the data's end. ReadJpegFrame passes a
 * range from such a layout to ReadJpegFrameSize.
 */
#include "jobs/tiffdirectory.h"

#include <algorithm>
#include <array>
#include <unordered_set>

namespace zorp {

namespace {

// Tags read.
enum Tag : uint16_t {
  ImageWidth = 256,
  ImageLength = 257,
  BitsPerSample = 258,
  Compression = 259,
  Photometric = 262,
  StripOffsets = 273,
  SamplesPerPixel = 277,
  RowsPerStrip = 278,
  StripByteCounts = 279,
  PlanarConfig = 284,
  TileWidth = 322,
  TileLength = 323,
  TileOffsets = 324,
  TileByteCounts = 325,
  SubIfds = 330,
  SampleFormat = 339,
  JpegInterchange = 513,
  JpegInterchangeLength = 514,
  Photoshop = 34377,
  ExifIfd = 34665,
};

// Bytes of one value of each field type (0: unknown type, whose entry is skipped).
unsigned TypeSize(uint16_t type) {
  // Indexed by TIFF field type: for example 3 (SHORT) is 2 bytes, 4 (LONG) 4, 5 (RATIONAL) 8 and
  // 16 (LONG8) 8; types 14 and 15 and anything past 18 give 0.
  static constexpr std::array<uint8_t, 19> sizes = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4, 0, 0, 8, 8, 8};
  return type < sizes.size() ? sizes[type] : 0;
}

// Restores the stream's position on every way out.
struct TEntry {
  // One directory entry as found; Inline keeps the raw value-or-offset bytes in file byte order,
  // decoded later through Value.
  uint16_t Tag = 0;
  uint16_t Type = 0;
  uint64_t Count = 0;
  std::array<uint8_t, 8> Inline{};  // the value or offset field
};

}  // namespace

TTiffDirectoryReader::TTiffDirectoryReader(TStream& stream) : FStream(stream) {
  TKeepPosition keep(stream);
  // Offsets in the file count from FStart, so a TIFF that begins partway through a stream is read
  // in place.
  FStart = stream.Position();
  const int64_t size = stream.Size();
  // A start at or past the stream's end leaves FSize at zero, and then every ReadAt returns
  // nothing.
  FSize = size > FStart ? static_cast<uint64_t>(size - FStart) : 0;
  uint8_t h[tifflayout::BigHeader];
  // Up to BigHeader bytes are asked for, but a classic file only has to supply ClassicHeader of
  // them.
  const size_t got = ReadAt(0, h, sizeof h);
  if (got < tifflayout::ClassicHeader) return;
  if (h[0] == 'I' && h[1] == 'I') {
    FBigEndian = false;
  } else if (h[0] == 'M' && h[1] == 'M') {
    FBigEndian = true;
  } else {
    return;
  }
  const uint64_t magic = Value(h + 2, 2);
  // Magic 42 is classic TIFF; 43 is BigTIFF, which also needs an offset size of 8 and a zero
  // reserved field.
  if (magic == 42) {
    FFirst = Value(h + 4, 4);
    FBig = false;
  } else if (magic == 43 && got == tifflayout::BigHeader && Value(h + 4, 2) == 8 && Value(h + 6, 2) == 0) {
    FFirst = Value(h + 8, 8);
    FBig = true;
  }
}

size_t TTiffDirectoryReader::ReadAt(uint64_t offset, void* buffer, size_t count) {
  // The count is clipped to the bytes left before FSize, so callers compare the returned count
  // with what they asked for.
  if (offset >= FSize) return 0;
  TKeepPosition keep(FStream);
  count = static_cast<size_t>(std::min<uint64_t>(count, FSize - offset));
  FStream.SetPosition(FStart + static_cast<int64_t>(offset));
  return FStream.ReadUpTo(buffer, count);
}

uint64_t TTiffDirectoryReader::Value(const uint8_t* p, unsigned bytes) const {
  // Example: bytes 01 02 give 0x0201 (513) in little-endian order and 0x0102 (258) in big-endian
  // order.
  uint64_t value = 0;
  for (unsigned i = 0; i < bytes; ++i) {
    const unsigned at = FBigEndian ? i : bytes - 1 - i;
    value = value << 8 | p[at];
  }
  return value;
}

std::optional<TTiffPageLayout> TTiffDirectoryReader::Page(uint32_t index) {
  // The page index is capped at MaxTiffPages, which bounds the chain walk below.
  if (!IsTiff() || index >= MaxTiffPages) return std::nullopt;
  TKeepPosition keep(FStream);
  // Walks the chain as far as needed, remembering it for later pages.
  if (FChain.empty()) {
    if (FFirst == 0) return std::nullopt;
    FChain.push_back(FFirst);
    FSeen.insert(FFirst);
  }
  // For example, Page(2) on an empty chain stores FFirst, then follows the links of chain[0] and
  // chain[1]; a later Page(1) reads no links at all.
  while (FChain.size() <= index) {
    const std::optional<uint64_t> next = NextDirectoryOf(FChain.back());
    if (!next || *next == 0) return std::nullopt;
    if (!FSeen.insert(*next).second) return std::nullopt;  // a loop
    FChain.push_back(*next);
  }
  return DirectoryAt(FChain[index]);
}

std::optional<uint64_t> TTiffDirectoryReader::NextDirectoryOf(uint64_t offset) {
  // Reached only from Page after its IsTiff check, so FBig holds a value here.
  const bool big = *FBig;
  const unsigned countBytes = big ? 8 : 2, entryBytes = big ? tifflayout::BigEntry : tifflayout::ClassicEntry;
  uint8_t field[8];
  if (ReadAt(offset, field, countBytes) != countBytes) return std::nullopt;
  const uint64_t count = Value(field, countBytes);
  // A bad entry count gives nullopt, not 0, so Page treats it as no further page either way.
  if (count == 0 || count > MaxTiffEntries) return std::nullopt;
  const unsigned nextBytes = big ? 8 : 4;
  // A directory whose link is cut off ends the chain, as it does for libtiff.
  if (ReadAt(offset + countBytes + count * entryBytes, field, nextBytes) != nextBytes) return 0;
  return Value(field, nextBytes);
}

std::optional<TTiffPageLayout> TTiffDirectoryReader::DirectoryAt(uint64_t offset) {
  if (!IsTiff() || offset == 0) return std::nullopt;
  TKeepPosition keep(FStream);
  const bool big = *FBig;
  const unsigned countBytes = big ? 8 : 2, entryBytes = big ? tifflayout::BigEntry : tifflayout::ClassicEntry;
  const unsigned fieldBytes = big ? 8 : 4, nextBytes = big ? 8 : 4;
  uint8_t countField[8];
  if (ReadAt(offset, countField, countBytes) != countBytes) return std::nullopt;
  const uint64_t count = Value(countField, countBytes);
  if (count == 0 || count > MaxTiffEntries) return std::nullopt;
  // The buffer also holds the link, which the read may come up short of.
  std::vector<uint8_t> bytes(count * entryBytes + nextBytes);
  const size_t got = ReadAt(offset + countBytes, bytes.data(), bytes.size());
  if (got < count * entryBytes) return std::nullopt;

  TTiffPageLayout page;
  page.Offset = offset;
  // A directory whose link is cut off gets 0 as its next directory.
  page.NextDirectory = got == bytes.size() ? Value(bytes.data() + count * entryBytes, nextBytes) : 0;

  std::vector<TEntry> entries;
  std::unordered_set<uint16_t> seen;
  for (uint64_t i = 0; i < count; ++i) {
    const uint8_t* e = bytes.data() + i * entryBytes;
    TEntry entry;
    entry.Tag = static_cast<uint16_t>(Value(e, 2));
    entry.Type = static_cast<uint16_t>(Value(e + 2, 2));
    entry.Count = Value(e + 4, big ? 8 : 4);
    // The value field starts after the tag, type and count: at byte 8 in classic entries and at
    // byte 12 in BigTIFF entries.
    std::copy(e + (big ? 12 : 8), e + (big ? 12 : 8) + fieldBytes, entry.Inline.begin());
    // libtiff keeps the first of duplicated tags.
    if (TypeSize(entry.Type) != 0 && entry.Count != 0 && seen.insert(entry.Tag).second) entries.push_back(entry);
  }

  // Calls visit(value) for the entry's values, at most `limit` of them,
  // read in blocks from the data (cut at its end); returns how many it read.
  auto values = [&](const TEntry& entry, uint64_t limit, auto visit) -> uint64_t {
    const unsigned size = TypeSize(entry.Type);
    // Rationals give their numerator; 8-byte integers all their bytes.
    const bool rational = entry.Type == 5 || entry.Type == 10;
    const unsigned valueBytes = rational ? 4 : size;
    const uint64_t wanted = std::min(entry.Count, limit);
    // Values sit inline when they all fit in the field; for example, two SHORTs fit the 4 classic
    // bytes, since 2 <= 4 / 2.
    if (entry.Count <= fieldBytes / size) {
      for (uint64_t i = 0; i < wanted; ++i) visit(Value(entry.Inline.data() + i * size, valueBytes));
      return wanted;
    }
    // Otherwise the field holds the data's offset.
    const uint64_t at = Value(entry.Inline.data(), fieldBytes);
    if (at >= FSize) return 0;
    // Only whole values that lie before FSize are read.
    const uint64_t present = std::min(wanted, (FSize - at) / size);
    std::array<uint8_t, 64 * 1024> block;
    const uint64_t perBlock = block.size() / size;
    uint64_t done = 0;
    while (done < present) {
      const uint64_t n = std::min(perBlock, present - done);
      const size_t read = ReadAt(at + done * size, block.data(), n * size);
      const uint64_t whole = read / size;
      for (uint64_t i = 0; i < whole; ++i) visit(Value(block.data() + i * size, valueBytes));
      done += whole;
      // A short read means the data ended, so no further block is tried.
      if (whole < n) break;
    }
    return done;
  };
  auto first = [&](const TEntry& entry) -> std::optional<uint64_t> {
    std::optional<uint64_t> result;
    values(entry, 1, [&](uint64_t v) { result = v; });
    return result;
  };
  const TEntry* offsets = nullptr;
  const TEntry* byteCounts = nullptr;
  const TEntry* stripOffsets = nullptr;
  const TEntry* stripByteCounts = nullptr;
  std::optional<uint64_t> jpegAt, jpegLength;
  for (const TEntry& entry : entries) {
    switch (entry.Tag) {
      case ImageWidth:
        page.Width = first(entry).value_or(0);
        break;
      case ImageLength:
        page.Height = first(entry).value_or(0);
        break;
      case BitsPerSample: {
        uint32_t largest = 0;
        values(entry, 16, [&](uint64_t v) {
          // Each value is clamped to 16 bits, and the largest of the first 16 values is kept.
          largest = std::max<uint32_t>(largest, static_cast<uint32_t>(std::min<uint64_t>(v, UINT16_MAX)));
        });
        if (largest != 0) page.BitsPerSample = largest;
        break;
      }
      case Compression:
        // A value that cannot be read falls back to 1.
        page.Compression = static_cast<uint32_t>(first(entry).value_or(1));
        break;
      case Photometric:
        if (const auto v = first(entry)) page.Photometric = static_cast<uint32_t>(*v);
        break;
      case SamplesPerPixel:
        page.SamplesPerPixel = static_cast<uint32_t>(std::min<uint64_t>(first(entry).value_or(1), UINT16_MAX));
        break;
      case RowsPerStrip:
        // A missing value means UINT32_MAX rows per strip.
        page.RowsPerStrip = first(entry).value_or(UINT32_MAX);
        break;
      case PlanarConfig:
        page.PlanarConfig = static_cast<uint32_t>(first(entry).value_or(1));
        break;
      case TileWidth:
        page.TileWidth = first(entry).value_or(0);
        break;
      case TileLength:
        page.TileLength = first(entry).value_or(0);
        break;
      case StripOffsets:
        stripOffsets = &entry;
        break;
      case StripByteCounts:
        stripByteCounts = &entry;
        break;
      case TileOffsets:
        offsets = &entry;
        break;
      case TileByteCounts:
        byteCounts = &entry;
        break;
      case SubIfds:
        page.FirstSubDirectory = first(entry);
        break;
      case SampleFormat:
        page.SampleFormat = static_cast<uint32_t>(first(entry).value_or(1));
        break;
      case JpegInterchange:
        jpegAt = first(entry);
        break;
      case JpegInterchangeLength:
        jpegLength = first(entry);
        break;
      case ExifIfd:
        page.HasExifDirectory = true;
        break;
      case Photoshop:
        // Only byte data too long for the field is taken, because only then does the field hold an
        // offset; the length is cut at the data's end.
        if (TypeSize(entry.Type) == 1 && entry.Count > fieldBytes) {
          const uint64_t at = Value(entry.Inline.data(), fieldBytes);
          if (at < FSize) page.PhotoshopResources = TTiffByteRange{at, std::min(entry.Count, FSize - at)};
        }
        break;
      default:
        break;
    }
  }
  // libtiff takes a page with tile sizes as tiled, whichever offsets it has.
  page.Tiled = page.TileWidth != 0 || page.TileLength != 0 || offsets != nullptr;
  // An untiled page takes its ranges from the strip tags instead.
  if (!page.Tiled) {
    offsets = stripOffsets;
    byteCounts = stripByteCounts;
  }
  if (offsets) {
    // ChunkCount keeps the declared count even though Chunks keeps at most MaxTiffRanges entries.
    page.ChunkCount = offsets->Count;
    const uint64_t kept = std::min<uint64_t>(offsets->Count, MaxTiffRanges);
    // The reservation is also bounded by how many values the data could hold, so a huge Count
    // allocates nothing beyond the file's size.
    page.Chunks.reserve(static_cast<size_t>(std::min<uint64_t>(kept, FSize / TypeSize(offsets->Type) + 1)));
    values(*offsets, kept, [&](uint64_t v) { page.Chunks.push_back({v, 0}); });
  }
  if (byteCounts) {
    uint64_t i = 0;
    // Byte counts pair with chunks by index; counts beyond the kept chunks still raise
    // LargestChunkBytes, clipped to FSize.
    values(*byteCounts, UINT64_MAX, [&](uint64_t length) {
      if (i < page.Chunks.size()) {
        TTiffByteRange& chunk = page.Chunks[i];
        // The length is clipped so that the chunk ends at or before FSize; an offset past the end
        // gives length 0.
        chunk.Length = chunk.Offset < FSize ? std::min(length, FSize - chunk.Offset) : 0;
        page.LargestChunkBytes = std::max(page.LargestChunkBytes, chunk.Length);
      } else {
        page.LargestChunkBytes = std::max(page.LargestChunkBytes, std::min(length, FSize));
      }
      ++i;
    });
  }
  if (jpegAt && *jpegAt < FSize)
    page.JpegInterchange = TTiffByteRange{*jpegAt, std::min(jpegLength.value_or(FSize), FSize - *jpegAt)};
  return page;
}

std::optional<TJpegFrameSize> ReadJpegFrame(TTiffDirectoryReader& reader, const TTiffByteRange& range) {
  if (!reader.IsTiff() || range.Offset >= reader.DataSize()) return std::nullopt;
  // The range is clipped again, and its offset is made absolute by adding the reader's start.
  const uint64_t length = std::min(range.Length, reader.DataSize() - range.Offset);
  return ReadJpegFrameSize(reader.Stream(), reader.Start() + static_cast<int64_t>(range.Offset),
                           static_cast<int64_t>(length));
}

}  // namespace zorp
