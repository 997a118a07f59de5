#include "jobs/jpegscans.h"

#include <algorithm>
#include <array>
#include <cstring>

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
  std::array<uint8_t, 64 * 1024> FBuffer{};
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

}  // namespace

uint32_t CountJpegScans(TStream& stream, int64_t offset, int64_t length, uint32_t stopAfter) {
  TRangeReader reader(stream, offset, length);
  if (reader.Next() != MarkerPrefix || reader.Next() != StartOfImage) return 0;
  uint32_t scans = 0;
  for (;;) {
    const int code = NextMarker(reader);
    if (code < 0 || code == EndOfImage) return scans;
    // Markers without a segment; restart markers and the entropy-coded data
    // between them are skipped alike.
    if (code == StartOfImage || code == Temporary || (code >= FirstRestart && code <= LastRestart)) continue;
    const int high = reader.Next(), low = reader.Next();
    if (high < 0 || low < 0) return scans;
    const int segment = high << 8 | low;  // counts its own two bytes
    if (segment < 2) return scans;        // the decoder gives up on it
    if (code == StartOfScan && ++scans > stopAfter) return scans;
    if (!reader.Skip(segment - 2)) return scans;
  }
}

void CheckJpegScans(const std::string& what, TStream& stream, int64_t offset, int64_t length) {
  if (CountJpegScans(stream, offset, length, MaxJpegScans) <= MaxJpegScans) return;
  throw Exception(what + " cannot be printed: its JPEG data has more than " + std::to_string(MaxJpegScans) +
                  " scans, and no encoder writes that many.");
}

}  // namespace zorp
