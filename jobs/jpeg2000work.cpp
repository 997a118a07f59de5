/*
 * Reads how many components a JPEG 2000 picture declares, without decoding it, and refuses one
 * with more than MaxJpeg2000Components. ReadJpeg2000Components first takes the kept stream
 * position as the start of a bare codestream; failing that it walks the top-level boxes of a JP2
 * file to the first "jp2c" box and reads the codestream there. Every read goes through one
 * TWindowReader, which keeps up to 64 KiB of the stream so that walking many small boxes costs few
 * reads.
 */
#include "jobs/jpeg2000work.h"

#include <algorithm>
#include <vector>

#include "platform/errors.h"

namespace zorp {

namespace {

// The codestream's SOC and SIZ marker codes, which open every JPEG 2000 codestream in that order.
constexpr uint32_t StartOfCodestream = 0xFF4F, ImageAndTileSize = 0xFF51;
// 2 bytes SOC, 2 SIZ, 2 Lsiz, 2 Rsiz and eight 4-byte sizes and offsets: 2 + 2 + 2 + 2 + 32 = 40.
constexpr int64_t ComponentsAt = 40;  // Csiz, from the codestream's start
constexpr uint64_t SignatureBoxBytes = 12;

// Reads at offsets through a window of the stream, so that a walk over
// many small boxes costs few reads.
class TWindowReader {
 public:
  explicit TWindowReader(TStream& stream) : FStream(stream), FSize(stream.Size()) {}

  int64_t Size() const { return FSize; }

  // The big-endian number of bytes (up to 8) at offset; empty past the end.
  std::optional<uint64_t> Number(int64_t offset, int bytes) {
    if (offset < 0 || offset + bytes > FSize) return std::nullopt;
    // The window is refilled only when the asked-for bytes are not all inside it, and then starts
    // at offset.
    if (offset < FStart || offset + bytes > FStart + static_cast<int64_t>(FWindow.size())) {
      FStart = offset;
      FWindow.resize(static_cast<size_t>(std::min<int64_t>(WindowBytes, FSize - offset)));
      FStream.SetPosition(offset);
      // ReadUpTo may return fewer bytes than asked, so the window shrinks to what was read.
      FWindow.resize(FStream.ReadUpTo(FWindow.data(), FWindow.size()));
      if (static_cast<int64_t>(FWindow.size()) < bytes) return std::nullopt;
    }
    uint64_t value = 0;
    // Big-endian: bytes FF 4F give 0xFF4F.
    for (int i = 0; i < bytes; ++i) value = value << 8 | FWindow[static_cast<size_t>(offset - FStart) + i];
    return value;
  }

 private:
  static constexpr int64_t WindowBytes = 64 * 1024;
  TStream& FStream;
  int64_t FSize;
  int64_t FStart = 0;
  std::vector<uint8_t> FWindow;
};

std::optional<uint32_t> CodestreamComponents(TWindowReader& reader, int64_t at) {
  // A missing value compares unequal, so a stream too short for either marker gives no count.
  if (reader.Number(at, 2) != StartOfCodestream || reader.Number(at + 2, 2) != ImageAndTileSize) return std::nullopt;
  const std::optional<uint64_t> components = reader.Number(at + ComponentsAt, 2);
  if (!components) return std::nullopt;
  return static_cast<uint32_t>(*components);
}

// The contents of the first "jp2c" box at the top level of a JP2 file.
std::optional<int64_t> ContiguousCodestream(TWindowReader& reader, int64_t start) {
  constexpr uint64_t Signature = 0x0000000C6A502020;  // length 12, "jP  "
  if (reader.Number(start, 8) != Signature) return std::nullopt;
  // Only top-level boxes are walked, from the box after the 12-byte signature box.
  for (int64_t at = start + static_cast<int64_t>(SignatureBoxBytes); at < reader.Size();) {
    const std::optional<uint64_t> length = reader.Number(at, 4), type = reader.Number(at + 4, 4);
    if (!length || !type) return std::nullopt;
    uint64_t header = 8, size = *length;
    // Length 1 means a 64-bit length follows the type, making a 16-byte header; length 0 means the
    // box runs to the end of the stream.
    if (size == 1) {
      const std::optional<uint64_t> large = reader.Number(at + 8, 8);
      if (!large) return std::nullopt;
      header = 16;
      size = *large;
    } else if (size == 0) {
      size = static_cast<uint64_t>(reader.Size() - at);
    }
    // The codestream starts right after the jp2c box's header, whatever its stated size.
    if (*type == 0x6A703263) return at + static_cast<int64_t>(header);  // "jp2c"
    // A size below its header would not move the walk forward, and one past the end would leave
    // the stream; both end the search.
    if (size < header || size > static_cast<uint64_t>(reader.Size() - at)) return std::nullopt;
    at += static_cast<int64_t>(size);
  }
  return std::nullopt;
}

}  // namespace

std::optional<uint32_t> ReadJpeg2000Components(TStream& stream) {
  const TKeepPosition keep(stream);
  const int64_t start = keep.Kept();
  std::optional<uint32_t> components;
  {
    TWindowReader reader(stream);
    components = CodestreamComponents(reader, start);
    if (!components) {
      if (const std::optional<int64_t> codestream = ContiguousCodestream(reader, start))
        components = CodestreamComponents(reader, *codestream);
    }
  }
  return components;
}

void CheckJpeg2000Components(const std::string& what, TStream& stream) {
  const std::optional<uint32_t> components = ReadJpeg2000Components(stream);
  // A stream whose count cannot be found passes this check.
  if (!components || *components <= MaxJpeg2000Components) return;
  throw Exception(what + " cannot be printed: its JPEG 2000 data has " + std::to_string(*components) +
                  " components, more than the " + std::to_string(MaxJpeg2000Components) + " a picture prints with.");
}

}  // namespace zorp
