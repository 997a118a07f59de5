#include "jobs/jpegscans.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/errors.h"

namespace zorp {

namespace {

// JPEG marker codes (the byte after 0xFF).
constexpr uint8_t MarkerPrefix = 0xFF;
constexpr uint8_t StartOfImage = 0xD8;
constexpr uint8_t EndOfImage = 0xD9;
constexpr uint8_t StartOfScan = 0xDA;
constexpr uint8_t FirstRestart = 0xD0;  // RST0 .. RST7
constexpr uint8_t LastRestart = 0xD7;
constexpr uint8_t Temporary = 0x01;  // TEM
constexpr uint8_t App0 = 0xE0;       // JFIF and its extensions
constexpr uint8_t App1 = 0xE1;       // Exif

uint32_t Be(std::string_view bytes) {
  uint32_t value = 0;
  for (const char c : bytes) value = value << 8 | static_cast<uint8_t>(c);
  return value;
}

// SOF0 to SOF15 but DHT (0xC4), JPG (0xC8) and DAC (0xCC).
bool IsFrame(int code) { return code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC; }

Exception TooManyScans(const std::string& what) {
  return Exception(what + " cannot be printed: its JPEG data has more than " + std::to_string(MaxJpegScans) +
                   " scans, and no encoder writes that many.");
}

// The range's bytes one at a time, through a buffer, never past the range.
class TRangeReader {
 public:
  TRangeReader(TStream& stream, int64_t offset, int64_t length)
      : FStream(stream), FNext(offset), FEnd(length > 0 ? offset + length : offset) {
    FStream.SetPosition(offset);
  }

  // The next byte, or -1 at the range's end.
  int Next() {
    if (FAt == FCount && !Fill()) return -1;
    return FBuffer[FAt++];
  }

  // The next byte equal to 0xFF, or false at the range's end.
  bool SkipToPrefix() {
    for (;;) {
      if (FAt == FCount && !Fill()) return false;
      const auto* found = static_cast<const uint8_t*>(std::memchr(FBuffer.data() + FAt, MarkerPrefix, FCount - FAt));
      if (found) {
        FAt = static_cast<size_t>(found - FBuffer.data()) + 1;
        return true;
      }
      FAt = FCount;
    }
  }

  // Up to count bytes, fewer where the range ends.
  std::string Read(size_t count) {
    std::string bytes;
    while (bytes.size() < count) {
      if (FAt == FCount && !Fill()) break;
      const size_t n = std::min(count - bytes.size(), FCount - FAt);
      bytes.append(reinterpret_cast<const char*>(FBuffer.data() + FAt), n);
      FAt += n;
    }
    return bytes;
  }

  // Skips count bytes; false when the range ends first.
  bool Skip(int64_t count) {
    const auto buffered = static_cast<int64_t>(FCount - FAt);
    if (count <= buffered) {
      FAt += static_cast<size_t>(count);
      return true;
    }
    count -= buffered;
    FAt = FCount = 0;
    if (count > FEnd - FNext) {
      FNext = FEnd;
      return false;
    }
    FNext += count;
    FStream.SetPosition(FNext);
    return true;
  }

 private:
  bool Fill() {
    FAt = FCount = 0;
    // Small at first, as most readings stop within a stream's header, and a
    // TIFF page may have many streams; doubling up to the most.
    if (FFills++ > 0 && FBuffer.size() < MaxBuffer) FBuffer.resize(std::min(FBuffer.size() * 2, MaxBuffer));
    const int64_t want = std::min<int64_t>(FEnd - FNext, static_cast<int64_t>(FBuffer.size()));
    FCount = FStream.ReadUpTo(FBuffer.data(), static_cast<size_t>(want));
    FNext += static_cast<int64_t>(FCount);
    if (FCount < static_cast<size_t>(want)) FEnd = FNext;  // the stream ended inside the range
    return FCount > 0;
  }

  TStream& FStream;
  int64_t FNext;  // stream offset of the byte after the buffer
  int64_t FEnd;
  static constexpr size_t MaxBuffer = 64 * 1024;
  std::vector<uint8_t> FBuffer = std::vector<uint8_t>(256);
  unsigned FFills = 0;
  size_t FAt = 0;
  size_t FCount = 0;
};

// The code of the next marker, as the decoder finds it: bytes before a
// 0xFF are skipped (entropy-coded data, or garbage the decoder warns of and
// skips too), fill bytes 0xFF are skipped, and 0xFF 0x00 is a stuffed data
// byte. -1 at the range's end.
int NextMarker(TRangeReader& reader) {
  for (;;) {
    if (!reader.SkipToPrefix()) return -1;
    int code = reader.Next();
    while (code == MarkerPrefix) code = reader.Next();
    if (code != 0) return code;
  }
}

// The count so far across a picture and its thumbnails.
struct TScanCount {
  uint32_t Scans = 0;
  uint32_t StopAfter = 0;
  uint32_t Thumbnails = 0;
  std::optional<TJpegFrameSize> LargeThumbnail;
  bool DamagedThumbnail = false;
  bool Done() const { return Scans > StopAfter; }
  // Counts a thumbnail; false, with the count past its limit, for one too
  // many.
  bool AddThumbnail() {
    if (++Thumbnails <= MaxJpegThumbnails) return true;
    Scans = StopAfter + 1;
    return false;
  }
};

void CountStream(TStream& stream, int64_t offset, int64_t length, int depth, TScanCount& count);

// The JPEG thumbnail of Exif data (a TIFF header and directories) as the
// library finds it: where the directory after the first says (tags 0x201
// and 0x202, the values read whatever their types). Empty when there is
// none.
std::string_view ExifThumbnail(std::string_view tiff) {
  using namespace std::string_view_literals;
  const uint64_t size = tiff.size();
  if (size < 8) return "";
  const bool big = tiff.substr(0, 4) == "MM\0\x2A"sv;
  if (!big && tiff.substr(0, 4) != "II\x2A\0"sv) return "";
  auto u16 = [&](uint64_t at) -> uint32_t {
    const auto* p = reinterpret_cast<const uint8_t*>(tiff.data()) + at;
    return big ? uint32_t{p[0]} << 8 | p[1] : uint32_t{p[1]} << 8 | p[0];
  };
  auto u32 = [&](uint64_t at) { return big ? u16(at) << 16 | u16(at + 2) : u16(at + 2) << 16 | u16(at); };
  const uint64_t first = u32(4);
  if (first + 2 > size) return "";
  const uint64_t link = first + 2 + uint64_t{12} * u16(first);
  if (link + 4 > size) return "";
  const uint64_t second = u32(link);
  if (second == 0 || second + 2 > size) return "";
  uint64_t at = 0, bytes = 0;
  for (uint32_t e = 0, entries = u16(second); e < entries; ++e) {
    const uint64_t entry = second + 2 + uint64_t{12} * e;
    if (entry + 12 >= size) return "";  // the library gives up on the directory here
    if (u16(entry) == 0x201) at = u32(entry + 8);
    if (u16(entry) == 0x202) bytes = u32(entry + 8);
  }
  if (at == 0 || bytes == 0 || bytes > size || at > size - bytes) return "";
  return tiff.substr(at, bytes);
}

// The thumbnail of a segment the library decodes as a JPEG of its own, as
// the library finds it: empty when there is none.
std::string_view Thumbnail(uint8_t code, std::string_view data) {
  using namespace std::string_view_literals;
  // JFIF extension: "JFXX", a zero, the kind (0x10 a JPEG), the JPEG.
  if (code == App0) return data.size() > 6 && data.substr(0, 6) == "JFXX\0\x10"sv ? data.substr(6) : "";
  // Exif: "Exif", two zeros, the TIFF data.
  if (code != App1 || data.size() < 6 || data.substr(0, 6) != "Exif\0\0"sv) return "";
  return ExifThumbnail(data.substr(6));
}

void CountStream(TStream& stream, int64_t offset, int64_t length, int depth, TScanCount& count) {
  TRangeReader reader(stream, offset, length);
  if (reader.Next() != MarkerPrefix || reader.Next() != StartOfImage) return;
  for (;;) {
    const int code = NextMarker(reader);
    if (code < 0 || code == EndOfImage) return;
    // Markers without a segment; restart markers and the entropy-coded data
    // between them are skipped alike.
    if (code == StartOfImage || code == Temporary || (code >= FirstRestart && code <= LastRestart)) continue;
    const int high = reader.Next(), low = reader.Next();
    if (high < 0 || low < 0) return;
    const int segment = high << 8 | low;  // counts its own two bytes
    if (segment < 2) return;              // the decoder gives up on it
    if (code == StartOfScan) {
      ++count.Scans;
      if (count.Done()) return;
    }
    if (depth > 0 && IsFrame(code)) {
      const std::string frame = reader.Read(6);  // precision, height, width, components
      if (frame.size() < 6 || segment < 8) return;
      const TJpegFrameSize size{Be(frame.substr(3, 2)), Be(frame.substr(1, 2)), static_cast<uint8_t>(frame[5])};
      if (uint64_t{size.Width} * size.Height > MaxJpegThumbnailPixels) {
        count.LargeThumbnail = size;
        count.Scans = count.StopAfter + 1;
        return;
      }
      if (!reader.Skip(segment - 8)) return;
      continue;
    }
    if (code != App0 && code != App1) {
      if (!reader.Skip(segment - 2)) return;
      continue;
    }
    // The library keeps the whole segment, so a thumbnail cut short by the
    // data's end is not decoded, nor is the picture.
    const std::string data = reader.Read(static_cast<size_t>(segment - 2));
    if (data.size() < static_cast<size_t>(segment - 2)) return;
    const std::string_view thumbnail = Thumbnail(static_cast<uint8_t>(code), data);
    if (thumbnail.empty()) continue;
    if (depth == MaxJpegThumbnailDepth) {
      count.Scans = count.StopAfter + 1;
      return;
    }
    if (!count.AddThumbnail()) return;
    TMemoryStream bytes{std::string(thumbnail)};
    CountStream(bytes, 0, bytes.Size(), depth + 1, count);
    if (count.Done()) return;
  }
}

void CountThumbnail(std::string_view jpeg, TScanCount& count) {
  TMemoryStream bytes{std::string(jpeg)};
  CountStream(bytes, 0, bytes.Size(), 1, count);
}

// Up to count bytes of the stream from offset, fewer at its end.
std::string ReadAt(TStream& stream, int64_t offset, uint64_t count) {
  stream.SetPosition(offset);
  std::string bytes;
  char buffer[16 * 1024];
  while (bytes.size() < count) {
    const size_t n = stream.Read(buffer, static_cast<size_t>(std::min<uint64_t>(sizeof buffer, count - bytes.size())));
    if (n == 0) break;
    bytes.append(buffer, n);
  }
  return bytes;
}

// Whether the library can read a Photoshop thumbnail of raw pixels as its
// header describes it: it allocates the picture and copies each row's
// pixels from a row of the given bytes, trusting every field. A header
// that would make it copy past a row or allocate beyond any thumbnail
// marks the count.
bool RawThumbnailFits(std::string_view header, TScanCount& count) {
  const uint32_t width = Be(header.substr(4, 4)), height = Be(header.substr(8, 4));
  const uint32_t rowBytes = Be(header.substr(12, 4)), bits = Be(header.substr(24, 2));
  if (width == 0 || height == 0 || width > INT32_MAX || height > INT32_MAX ||
      uint64_t{width} * height > MaxJpegThumbnailPixels) {
    count.LargeThumbnail = TJpegFrameSize{width, height, 3};
  } else if (bits != 24 || rowBytes != (uint64_t{width} * 24 + 31) / 32 * 4) {
    count.DamagedThumbnail = true;
  } else {
    return true;
  }
  count.Scans = count.StopAfter + 1;
  return false;
}

// A Photoshop file's image resources, as the library reads them: its JPEG
// thumbnails (resources 1033 and 1036 of kind 1, the JPEG read from the
// resource's 29th byte on, as far as the decoder goes) and the thumbnails
// of its Exif resources (1058, 1059).
//
//   header    "8BPS", version (2), 6 reserved, channels (2), height (4),
//             width (4), depth (2), mode (2)                     26 bytes
//   section   length (4) and data: colour mode data, then image resources
//   resource  "8BIM", id (2), name (a length byte, the name, a zero when
//             the length is even), size (4, the data padded to even), data
void CountPsd(TStream& stream, int64_t start, TScanCount& count) {
  constexpr int64_t HeaderBytes = 26;
  const int64_t end = stream.Size();
  const int64_t colourModes = start + HeaderBytes;
  const std::string colourLength = ReadAt(stream, colourModes, 4);
  if (colourLength.size() < 4) return;
  const int64_t resourcesAt = colourModes + 4 + Be(colourLength);
  const std::string resourcesLength = ReadAt(stream, resourcesAt, 4);
  if (resourcesLength.size() < 4) return;
  const int64_t first = resourcesAt + 4, last = std::min(first + int64_t{Be(resourcesLength)}, end);
  for (int64_t at = first; at < last && !count.Done();) {
    const std::string head = ReadAt(stream, at, 7);  // type, id, name length
    if (head.size() < 7) return;
    if (head.substr(0, 4) != "8BIM") {
      at += 4;
      continue;
    }
    const uint32_t id = Be(head.substr(4, 2)), nameBytes = static_cast<uint8_t>(head[6]);
    const int64_t sizeAt = at + 7 + nameBytes + (nameBytes % 2 == 0 ? 1 : 0);
    const std::string sizeBytes = ReadAt(stream, sizeAt, 4);
    if (sizeBytes.size() < 4) return;
    const int64_t size = Be(sizeBytes) + (Be(sizeBytes) % 2), data = sizeAt + 4;
    if (size > 0 && (id == 1033 || id == 1036)) {
      if (!count.AddThumbnail()) return;
      // kind (1 JPEG, else raw pixels), width, height, bytes a row, size,
      // compressed size (4 each), bits a pixel, planes (2 each)
      const std::string header = ReadAt(stream, data, 28);
      if (header.size() < 28) return;
      if (Be(header.substr(0, 4)) == 1) {
        CountStream(stream, data + 28, end - (data + 28), 1, count);
      } else if (!RawThumbnailFits(header, count)) {
        return;
      }
    } else if (size > 0 && (id == 1058 || id == 1059)) {
      const std::string tiff = ReadAt(stream, data, static_cast<uint64_t>(size));
      const std::string_view thumbnail = ExifThumbnail(tiff);
      if (!thumbnail.empty()) {
        if (!count.AddThumbnail()) return;
        CountThumbnail(thumbnail, count);
      }
    }
    at = data + size;
  }
}

// A JNG picture, or the first picture of an MNG one: the JPEG streams of
// its JDAT chunks (the picture) and JDAA chunks (its alpha), each chunk's
// data joined to the kind's before, up to the IEND chunk, as the library
// gathers them to decode each as a JPEG.
//
//   signature 8 bytes, then chunks: length (4), type (4), data, CRC (4)
struct TJngStreams {
  std::string Picture;
  std::string Alpha;
};

bool IsJng(std::string_view signature) { return signature == "\x8BJNG\r\n\x1A\n"; }
bool IsMng(std::string_view signature) { return signature == "\x8AMNG\r\n\x1A\n"; }

TJngStreams ReadJngStreams(TStream& stream, int64_t start) {
  constexpr int64_t SignatureBytes = 8;
  const int64_t end = stream.Size();
  TJngStreams streams;
  for (int64_t at = start + SignatureBytes; at + 8 <= end;) {
    const std::string head = ReadAt(stream, at, 8);
    if (head.size() < 8) break;
    const int64_t length = Be(head.substr(0, 4));
    const std::string type = head.substr(4);
    if (type == "IEND") break;
    if (type == "JDAT") streams.Picture += ReadAt(stream, at + 8, static_cast<uint64_t>(length));
    if (type == "JDAA") streams.Alpha += ReadAt(stream, at + 8, static_cast<uint64_t>(length));
    at += 8 + length + 4;
  }
  return streams;
}

void CountJng(TStream& stream, int64_t start, TScanCount& count) {
  const TJngStreams streams = ReadJngStreams(stream, start);
  for (const std::string* jpeg : {&streams.Picture, &streams.Alpha}) {
    if (jpeg->empty() || count.Done()) continue;
    TMemoryStream bytes(*jpeg);
    CountStream(bytes, 0, bytes.Size(), 0, count);
  }
}

}  // namespace

std::optional<TJpegFrameSize> ReadJpegFrameSize(TStream& stream, int64_t offset, int64_t length) {
  const TKeepPosition keep(stream);
  std::optional<TJpegFrameSize> frame;
  {
    TRangeReader reader(stream, offset, length);
    if (reader.Next() == MarkerPrefix && reader.Next() == StartOfImage) {
      bool sequential = false;
      for (uint32_t segments = 0; segments < MaxJpegFrameSegments; ++segments) {
        const int code = NextMarker(reader);
        if (code < 0 || code == EndOfImage) break;
        if (code == StartOfImage || code == Temporary || (code >= FirstRestart && code <= LastRestart)) continue;
        const std::string size = reader.Read(2);
        if (size.size() < 2) break;
        const uint32_t segment = Be(size);
        if (segment < 2) break;
        if (code == StartOfScan) {
          // The number of components the first scan holds.
          const std::string count = reader.Read(1);
          if (frame && count.size() == 1 && sequential)
            frame->AllCoefficients = static_cast<uint8_t>(count[0]) < frame->Components;
          break;
        }
        // The precision, the height, the width and the number of components.
        if (IsFrame(code) && !frame) {
          const std::string data = reader.Read(6);
          if (data.size() < 6 || segment < 8) break;
          frame = TJpegFrameSize{Be(data.substr(3, 2)), Be(data.substr(1, 2)), static_cast<uint8_t>(data[5])};
          // Baseline, extended and lossless sequential, Huffman or arithmetic.
          sequential = code == 0xC0 || code == 0xC1 || code == 0xC3 || code == 0xC9 || code == 0xCB;
          if (!reader.Skip(segment - 8)) break;
          continue;
        }
        if (!reader.Skip(segment - 2)) break;
      }
    }
  }
  return frame;
}

std::optional<TJpegFrameSize> ReadJpegFrameSize(TStream& stream) {
  const int64_t start = stream.Position();
  return ReadJpegFrameSize(stream, start, stream.Size() - start);
}

std::optional<TJpegFrameSize> ReadJngFrameSize(TStream& stream) {
  const TKeepPosition keep(stream);
  const int64_t start = keep.Kept();
  std::optional<TJpegFrameSize> frame;
  if (IsJng(ReadAt(stream, start, 8))) {
    const TJngStreams streams = ReadJngStreams(stream, start);
    for (const std::string* jpeg : {&streams.Picture, &streams.Alpha}) {
      TMemoryStream bytes(*jpeg);
      const std::optional<TJpegFrameSize> found = ReadJpegFrameSize(bytes);
      if (!found) continue;
      if (!frame) frame = TJpegFrameSize{};
      frame->Width = std::max(frame->Width, found->Width);
      frame->Height = std::max(frame->Height, found->Height);
      frame->Components = std::max(frame->Components, found->Components);
    }
  }
  return frame;
}

namespace {

// Raises the refusal the count calls for, if any.
void RaiseFor(const std::string& what, const TScanCount& count) {
  if (const std::optional<TJpegFrameSize>& large = count.LargeThumbnail)
    throw Exception(what + " cannot be printed: its thumbnail of " + std::to_string(large->Width) + " x " +
                    std::to_string(large->Height) + " pixels is larger than any encoder makes one.");
  if (count.DamagedThumbnail) throw Exception(what + " cannot be printed: its thumbnail is damaged.");
  if (count.Scans > MaxJpegScans) throw TooManyScans(what);
}

TScanCount CountPicture(TStream& stream, uint32_t stopAfter) {
  TScanCount count;
  count.StopAfter = stopAfter;
  const TKeepPosition keep(stream);
  const int64_t start = keep.Kept();
  const std::string signature = ReadAt(stream, start, 8);
  if (signature.substr(0, 4) == "8BPS") {
    CountPsd(stream, start, count);
  } else if (IsJng(signature) || IsMng(signature)) {
    CountJng(stream, start, count);
  } else {
    CountStream(stream, start, stream.Size() - start, 0, count);
  }
  return count;
}

}  // namespace

uint32_t CountPictureJpegScans(TStream& stream, uint32_t stopAfter) { return CountPicture(stream, stopAfter).Scans; }

void CheckPictureJpegScans(const std::string& what, TStream& stream) {
  RaiseFor(what, CountPicture(stream, MaxJpegScans));
}

uint32_t CountJpegScans(TStream& stream, int64_t offset, int64_t length, uint32_t stopAfter) {
  TScanCount count;
  count.StopAfter = stopAfter;
  CountStream(stream, offset, length, 0, count);
  return count.Scans;
}

void CheckJpegScans(const std::string& what, TStream& stream, int64_t offset, int64_t length) {
  TScanCount count;
  count.StopAfter = MaxJpegScans;
  CountStream(stream, offset, length, 0, count);
  RaiseFor(what, count);
}

}  // namespace zorp
