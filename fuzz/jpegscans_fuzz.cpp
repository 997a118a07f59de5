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

#include "fuzz/fenced_stream.h"
#include "jobs/jpeg2000work.h"
#include "jobs/jpegscans.h"
#include "platform/errors.h"
#include "platform/stream.h"

namespace {

using fuzzing::Prefix;
using fuzzing::TFencedStream;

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
