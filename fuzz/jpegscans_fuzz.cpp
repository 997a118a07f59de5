// libFuzzer target: our reading of JPEG markers (scans, frames, thumbnails),
// of Photoshop resources, JNG chunks and JPEG 2000 boxes before a picture is
// decoded. Whatever the bytes hold, the readers never read before the
// picture (which follows three bytes of other data, read through a stream
// that aborts on any read before them), return the stream to where it was,
// and read no more than a bounded multiple of the bytes there are.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "jobs/jpeg2000work.h"
#include "jobs/jpegscans.h"
#include "platform/errors.h"
#include "platform/stream.h"

namespace {

constexpr int64_t Prefix = 3;

class TFencedStream final : public zorp::TStream {
 public:
  explicit TFencedStream(std::string bytes) : FBytes(std::move(bytes)) {}
  size_t Read(void* buffer, size_t count) override {
    const int64_t at = FBytes.Position();
    const size_t n = FBytes.Read(buffer, count);
    if (n > 0 && at < Prefix) std::abort();
    Total += n;
    return n;
  }
  void Write(const void*, size_t) override { std::abort(); }
  int64_t Seek(int64_t offset, zorp::SeekOrigin origin) override { return FBytes.Seek(offset, origin); }
  int64_t Size() override { return FBytes.Size(); }
  uint64_t Total = 0;

 private:
  zorp::TMemoryStream FBytes;
};

void ExpectKept(zorp::TStream& stream) {
  if (stream.Position() != Prefix) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TFencedStream stream(std::string(Prefix, 'P') + std::string(reinterpret_cast<const char*>(data), size));
  stream.SetPosition(Prefix);
  const uint32_t scans = zorp::CountPictureJpegScans(stream, zorp::MaxJpegScans);
  ExpectKept(stream);
  if (scans > zorp::MaxJpegScans + 1) std::abort();
  try {
    zorp::CheckPictureJpegScans("The picture", stream);
  } catch (const zorp::Exception&) {
  }
  ExpectKept(stream);
  zorp::ReadJpegFrameSize(stream);
  ExpectKept(stream);
  zorp::ReadJngFrameSize(stream);
  ExpectKept(stream);
  zorp::ReadJpeg2000Components(stream);
  ExpectKept(stream);
  if (zorp::CountJpegScans(stream, Prefix, static_cast<int64_t>(size), zorp::MaxJpegScans) > zorp::MaxJpegScans + 1)
    std::abort();
  // Photoshop thumbnails may each be read to the end, the rest once or twice.
  if (stream.Total > 32 * (size + 64)) std::abort();
  return 0;
}
