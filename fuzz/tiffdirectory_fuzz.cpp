// libFuzzer target: our reading of TIFF directories. Whatever the bytes
// hold, the reader and the JPEG frames of the strips it finds never read
// outside the TIFF (which follows three bytes of other data, read through a
// stream that aborts on any read before them), return the stream to where
// it was, and read no more than a bounded multiple of the bytes there are.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/fenced_stream.h"
#include "jobs/tiffdirectory.h"
#include "platform/stream.h"

using fuzzing::Prefix;
using fuzzing::TFencedStream;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TFencedStream stream(std::string(Prefix, 'P') + std::string(reinterpret_cast<const char*>(data), size));
  stream.SetPosition(Prefix);
  zorp::TTiffDirectoryReader reader(stream);
  for (uint32_t index = 0; index < 4; ++index) {
    const std::optional<zorp::TTiffPageLayout> page = reader.Page(index);
    if (!page) break;
    if (page->Chunks.size() > page->ChunkCount) std::abort();
    for (const zorp::TTiffByteRange& chunk : page->Chunks) {
      if (chunk.Length != 0 && chunk.Offset + chunk.Length > size) std::abort();
      zorp::ReadJpegFrame(reader, chunk);
    }
    if (page->FirstSubDirectory) reader.DirectoryAt(*page->FirstSubDirectory);
    if (page->PhotoshopResources && page->PhotoshopResources->Offset + page->PhotoshopResources->Length > size)
      std::abort();
  }
  if (stream.Position() != Prefix) std::abort();
  // Each page's arrays at most once or twice, each JPEG's markers once.
  if (stream.Total > 64 * (size + 64)) std::abort();
  return 0;
}
