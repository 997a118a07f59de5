#include "jobs/jpegscans.h"

#include <algorithm>
#include <cstring>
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
    const int64_t want = std::min<int64_t>(FEnd - FNext, static_cast<int64_t>(FBuffer.size()));
    while (FCount < static_cast<size_t>(want)) {
      const size_t n = FStream.Read(FBuffer.data() + FCount, static_cast<size_t>(want) - FCount);
      if (n == 0) break;
      FCount += n;
    }
    FNext += static_cast<int64_t>(FCount);
    if (FCount < static_cast<size_t>(want)) FEnd = FNext;  // the stream ended inside the range
    return FCount > 0;
  }

  TStream& FStream;
  int64_t FNext;  // stream offset of the byte after the buffer
  int64_t FEnd;
  std::vector<uint8_t> FBuffer = std::vector<uint8_t>(64 * 1024);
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
  bool Done() const { return Scans > StopAfter; }
};

void CountStream(TStream& stream, int64_t offset, int64_t length, int depth, TScanCount& count);

// The thumbnail of a segment the library decodes as a JPEG of its own, as
// the library finds it: empty when there is none.
std::string_view Thumbnail(uint8_t code, std::string_view data) {
  using namespace std::string_view_literals;
  // JFIF extension: "JFXX", a zero, the kind (0x10 a JPEG), the JPEG.
  if (code == App0) return data.size() > 6 && data.substr(0, 6) == "JFXX\0\x10"sv ? data.substr(6) : "";
  // Exif: "Exif", two zeros, then a TIFF header and directories; the
  // thumbnail is where the directory after the first says (tags 0x201 and
  // 0x202, the values read whatever their types).
  if (code != App1 || data.size() < 6 || data.substr(0, 6) != "Exif\0\0"sv) return "";
  const std::string_view tiff = data.substr(6);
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
    TMemoryStream bytes{std::string(thumbnail)};
    CountStream(bytes, 0, bytes.Size(), depth + 1, count);
    if (count.Done()) return;
  }
}

}  // namespace

uint32_t CountJpegScans(TStream& stream, int64_t offset, int64_t length, uint32_t stopAfter) {
  TScanCount count;
  count.StopAfter = stopAfter;
  CountStream(stream, offset, length, 0, count);
  return count.Scans;
}

void CheckJpegScans(const std::string& what, TStream& stream, int64_t offset, int64_t length) {
  if (CountJpegScans(stream, offset, length, MaxJpegScans) <= MaxJpegScans) return;
  throw Exception(what + " cannot be printed: its JPEG data has more than " + std::to_string(MaxJpegScans) +
                  " scans, and no encoder writes that many.");
}

}  // namespace zorp
