// What printing a picture takes in memory, known from its header before it
// is decoded, against the ceiling that no picture may cross.
//
// A picture's file may be a few kilobytes and decode to gigabytes, so the
// image and TIFF printers read the size and depth first (the library's
// header-only load, or our own reading of the header for the formats whose
// plugin always decodes) and refuse a picture whose decoding would cross
// the budget: the ceiling of 2 GiB (less where the machine has less memory
// available) minus the headroom the rest of the program keeps.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "jobs/freeimage.h"
#include "platform/errors.h"
#include "platform/memory.h"
#include "platform/stream.h"

namespace zorp {

struct TPictureMemoryBounds {
  uint64_t Ceiling = uint64_t{2} << 30;
  // What the program holds besides the picture while it prints it: its
  // libraries, the canvas's bands of compressed rows, the job's other data.
  uint64_t Headroom = uint64_t{128} << 20;
  // The memory still available (AvailableMemoryBytes when empty); none
  // known leaves the ceiling as it is.
  std::function<std::optional<uint64_t>()> AvailableMemory;
};
// Injectable for tests; main thread only, as all job work.
extern TPictureMemoryBounds PictureMemoryBounds;

// The most a picture may take: the lower of the ceiling and the available
// memory, less the headroom.
uint64_t PictureMemoryBudget();

// A picture's size and depth as decoding will give them.
struct TPictureDimensions {
  uint64_t Width = 0;
  uint64_t Height = 0;
  FREE_IMAGE_TYPE Type = FIT_BITMAP;
  unsigned Bits = 32;  // per pixel
  // What the decoder holds beside the image while it decodes, when the
  // file's layout told it (a TIFF page's strips or tiles, its compression);
  // otherwise the format's bytes per pixel count.
  std::optional<uint64_t> DecoderBytes;
};

// The size and depth from the image a header-only load gave.
TPictureDimensions DimensionsOf(const TFreeBitmap& header);

// The size read from the header of the data at the stream's position, for
// the formats whose plugin has no header-only load; the depth is the
// largest the format's loader gives. Empty when the header cannot be read.
// The stream's position is kept.
std::optional<TPictureDimensions> ReadPictureDimensions(FREE_IMAGE_FORMAT format, TStream& stream);

// Bytes that printing a picture of these dimensions holds at once: the
// decoded image, what the format's decoder keeps beside it while it
// decodes, the copy the canvas needs for kinds it cannot read directly, and
// the bands the canvas compresses at once.
uint64_t PictureMemoryNeed(FREE_IMAGE_FORMAT format, const TPictureDimensions& picture);

// Raises Exception "<what> is too large to print: ..." when the picture's
// need is above the budget.
void CheckPictureMemory(const std::string& what, FREE_IMAGE_FORMAT format, const TPictureDimensions& picture);

// The Exception "<what> is too large to print: ..." for a picture whose
// decoding or drawing ran out of memory although its size passed the check
// (the memory went elsewhere meanwhile, or the estimate fell short). The
// dimensions are those of the check, when it knew them.
Exception PictureOutOfMemory(const std::string& what, FREE_IMAGE_FORMAT format,
                             const std::optional<TPictureDimensions>& picture);

// The size check of a picture before it is loaded: the header of the file
// (or of the stream's bytes from its position, which is kept) against the
// budget. Raises as CheckPictureMemory, and Exception "<what> cannot be
// printed: its size cannot be read." for a format without a header-only
// load whose header we cannot read; JPEG data with more scans than any
// encoder writes first, as CheckJpegScans. Data the library cannot read passes
// (its load leaves the image empty). Returns the format and, when the
// header told them, the dimensions that passed.
struct TCheckedPicture {
  FREE_IMAGE_FORMAT Format = FIF_UNKNOWN;
  std::optional<TPictureDimensions> Dimensions;
};
TCheckedPicture CheckPictureFile(const std::string& what, const std::string& fileName);
TCheckedPicture CheckPictureStream(const std::string& what, TStream& stream);

// Bounds a picture's decoding while it lives: the library and the decoders
// under it may map no more than the memory still available, less a reserve
// for the program's other threads. What a decoder takes beyond the header's
// estimate (a layout the estimate does not know) then fails as an
// allocation, which the library reports, instead of drawing the kernel's
// kill. No bound where the available memory is not known.
class TPictureDecodeLimit {
 public:
  TPictureDecodeLimit();
  TPictureDecodeLimit(const TPictureDecodeLimit&) = delete;
  TPictureDecodeLimit& operator=(const TPictureDecodeLimit&) = delete;

 private:
  std::optional<TDataLimit> FLimit;
};

}  // namespace zorp
