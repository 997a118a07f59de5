// Picture files made byte by byte for tests: PNG pictures of any declared
// size with as many rows as wanted (the rest missing), and TIFF files with
// every page's directory before all pixel data, so that a file cut inside a
// page's data keeps the page in its directory chain.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "jobs/picturememory.h"

namespace zorp::test {

// PNG colour types.
enum class PngColour { Grey = 0, Rgb = 2, GreyAlpha = 4, Rgba = 6 };

// A PNG of width x height pixels, bits (8 or 16) a sample, whose image data
// holds the first rows rows (all 0, filter none); a smaller rows leaves the
// picture cut short, so a huge picture stays a small file. A whole picture
// of zeros packs to about a thousandth of its rows.
std::string MakePng(uint32_t width, uint32_t height, PngColour colour, uint32_t rows, int bits = 8);

struct TiffPage {
  uint32_t Width = 0;
  uint32_t Height = 0;
  uint16_t Samples = 1;  // 1 grey (8 bits), 3 RGB (8 bits each)
  uint32_t Dpi = 100;
  uint8_t Value = 0;   // every sample
  bool Stored = true;  // false: the directory points past the file's end
};

// A progressive JPEG (SOF2) of a uniform mid-grey picture of width x height
// pixels and components (1 grey, 3 YCbCr) components, none subsampled: a
// first scan of every component's DC coefficients (all differences 0), then
// acScans first scans of the AC coefficients 1 to 63 (no successive
// approximation), each of one component in turn and made only of the longest
// end-of-band runs. The decoder visits every block of its component in each
// scan, while a scan of an 8000 x 8000 picture takes under a hundred bytes;
// the DC scan takes a bit for each block (16000 x 16000 grey: about 500 KB).
// With acScans = 0 it is a picture of DC coefficients only. Refinement
// makes the AC scans refine a bit the first never sent (Ah 1, Al 0), which
// libjpeg warns of and decodes all the same, looking at every coefficient
// of every block.
enum class JpegAcScans { First, Refinement };
std::string MakeProgressiveJpeg(uint32_t width, uint32_t height, int components, uint32_t acScans,
                                JpegAcScans kind = JpegAcScans::First);

// An Exif segment (APP1) whose first directory (one entry) links to a second
// that places the JPEG thumbnail right after it; at and bytes, when given,
// replace the thumbnail's place and length.
std::string ExifThumbnailSegment(const std::string& jpeg, bool bigEndian = false, std::optional<uint32_t> at = {},
                                 std::optional<uint32_t> bytes = {});

// A Photoshop image resource: "8BIM", the id, the name (a length byte, the
// name, a zero when the length is even), the size and the data padded to
// even.
std::string PsdResource(uint32_t id, const std::string& data, const std::string& name = "");
// A thumbnail resource's data (ids 1036 and 1033): kind (1 JPEG, 0 raw),
// its size and bytes a row, then the picture.
std::string PsdThumbnail(const std::string& picture, uint32_t kind = 1, uint32_t width = 160, uint32_t height = 120,
                         uint32_t rowBytes = 480);
// A 16 x 16 grey Photoshop picture with these image resources.
std::string Psd(const std::string& resources);

// A JNG picture (or with mng, an MNG one) of 8000 x 8000 grey whose JPEG
// streams (the picture's, and the alpha's when given) are cut into chunks
// of chunkBytes.
std::string Jng(const std::string& jpeg, const std::string& alpha = "", size_t chunkBytes = 1 << 20, bool mng = false);

// A JPEG 2000 codestream (or with jp2, a JP2 file around it) of width x
// height pixels and components components of 8 bits, one tile, no wavelet
// levels, whose every 64 x 64 code-block claims passes coding passes (1 to
// 88: 30 bitplanes) with one byte of data. OpenJPEG decodes it with every
// pass over every coefficient, so a small file costs the decoder as much as
// a picture of its size coded without loss.
std::string MakeJpeg2000(uint32_t width, uint32_t height, uint32_t components, uint32_t passes, bool jp2 = false);

// An uncompressed little-endian TIFF: header, the pages' directories, then
// each page's pixels as one strip, in page order.
std::string MakeTiff(const std::vector<TiffPage>& pages);

// Sets the picture memory budget to budget bytes (no headroom, whatever the
// machine has available) until the scope ends.
class ScopedPictureBudget {
 public:
  explicit ScopedPictureBudget(uint64_t budget);
  ~ScopedPictureBudget();
  ScopedPictureBudget(const ScopedPictureBudget&) = delete;
  ScopedPictureBudget& operator=(const ScopedPictureBudget&) = delete;

 private:
  TPictureMemoryBounds FSaved;
};

}  // namespace zorp::test
