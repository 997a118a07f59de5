// The scans of a JPEG stream, counted from its markers before it is decoded.
//
// A progressive JPEG may hold any number of scans, and the decoder visits
// every block of the picture in each of them, however few bytes a scan
// takes: a scan of ten bytes costs an 8000 x 8000 picture 4 to 46
// milliseconds, so a file of a few megabytes made of such scans would keep
// the program busy for hours. No encoder writes more than a few dozen
// scans, so a picture with more than MaxJpegScans is refused before it is
// decoded. The image library also decodes the JPEG thumbnails a picture
// carries (a JFIF extension's, an Exif directory's), each with its own
// scans, even when only the picture's header is asked for: their scans
// count too, as do those of the JPEG thumbnails of Photoshop pictures and
// of the JPEG streams of JNG pictures.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/stream.h"

namespace zorp {

// The most scans a picture may have, its thumbnails' included. libjpeg's
// progressions write 6 scans for grey, 10 for colour, 18 for CMYK;
// mozjpeg's search for the smallest file chooses among 64 candidate scans
// (23 for grey) and writes a subset of them. 64 scans of the costliest kind
// (refinements, which look at every coefficient) take about 3 s for an
// 8000 x 8000 picture, 12 s for the largest the memory ceiling lets through.
constexpr uint32_t MaxJpegScans = 64;

// Thumbnails inside thumbnails are read this deep, and this many
// thumbnails in all; data with more, or nested deeper, counts as more scans
// than any limit: the library would decode each in turn, some of them
// reading to the file's end, and no encoder writes more than two or three.
constexpr int MaxJpegThumbnailDepth = 2;
constexpr uint32_t MaxJpegThumbnails = 8;
// The largest thumbnail, in pixels: the library decodes each thumbnail in
// full and keeps it beside the picture, none of which the memory check
// counts (the most thumbnails of this size take about 110 MB, within the
// headroom the check leaves), and Exif thumbnails are 160 x 120 and fit a
// 64 KB segment, Photoshop's are at most 256 pixels a side.
constexpr uint64_t MaxJpegThumbnailPixels = 1024 * 1024;

// The number of start-of-scan markers of the JPEG stream in the length
// bytes from offset and of the JPEG thumbnails in its JFIF extension (APP0
// "JFXX", JPEG kind) and Exif (APP1, the first directory's following
// directory) segments, as the library finds them. The markers' segments
// are skipped by their lengths and the entropy-coded data after a scan's
// header by its markers (stuffed zero bytes and restart markers belong to
// the data), as the decoder reads them. Reading stops at the end-of-image
// marker, at the range's or the stream's end, at a marker segment that is
// cut short, and once the count is above stopAfter (it then returns
// stopAfter + 1, as it does for too many thumbnails, thumbnails nested too
// deep, or a thumbnail larger than MaxJpegThumbnailPixels). Data that does
// not begin with a start-of-image marker has no scans. Nothing outside the
// range is read; the stream's position is left where the reading ended.
uint32_t CountJpegScans(TStream& stream, int64_t offset, int64_t length, uint32_t stopAfter);

// The scans of the JPEG streams the library decodes for the picture whose
// data begin at the stream's position, counted as CountJpegScans does: a
// JPEG file's (and its thumbnails'), or the JPEG thumbnails of a Photoshop
// file's image resources (resources 1033 and 1036 of the JPEG kind, whose
// JPEG the library reads from the resource's 29th byte as far as the
// decoder goes; raw thumbnails are checked, not counted; and the Exif
// resources 1058 and 1059), or the JPEG streams
// of a JNG picture or of an MNG's first picture (its JDAT and JDAA chunks,
// each kind joined). Other data has none.
// The stream's position is kept.
uint32_t CountPictureJpegScans(TStream& stream, uint32_t stopAfter);

// The size and components of the frame of the JPEG stream at the stream's
// position, read from its markers up to the first scan: what the library's
// header-only load gives, which decodes every scan of a progressive
// picture (and allocates all its coefficients) to find it. Empty when the
// data do not begin as a JPEG does or no frame comes before the first scan
// or the data's end. The stream's position is kept.
struct TJpegFrameSize {
  uint32_t Width = 0;
  uint32_t Height = 0;
  uint32_t Components = 0;
  // libjpeg keeps every coefficient of the frame (two bytes a sample) when
  // it is not sequential (progressive, or a kind it cannot decode as it
  // reads) or its first scan holds fewer components than the frame; true
  // too when the first scan's header cannot be read. A sequential frame
  // whose first scan holds every component is decoded a row of blocks at a
  // time.
  bool AllCoefficients = true;
};
std::optional<TJpegFrameSize> ReadJpegFrameSize(TStream& stream);
// The same for the JPEG stream in the length bytes from offset (a TIFF
// strip's), never read past. At most MaxJpegFrameSegments markers are read:
// no frame among them gives none, a frame whose first scan is not among
// them keeps all its coefficients. The stream's position is kept.
constexpr uint32_t MaxJpegFrameSegments = 256;
std::optional<TJpegFrameSize> ReadJpegFrameSize(TStream& stream, int64_t offset, int64_t length);

// The same for a JNG picture at the stream's position: the larger of the
// frames of its picture's and its alpha's JPEG streams, which the library
// decodes in full for its header-only load too. Empty for other data.
std::optional<TJpegFrameSize> ReadJngFrameSize(TStream& stream);

// Raises as CheckJpegScans when the picture at the stream's position has
// more than MaxJpegScans scans (CountPictureJpegScans). The stream's
// position is kept.
void CheckPictureJpegScans(const std::string& what, TStream& stream);

// Raises Exception "<what> cannot be printed: its JPEG data has more than
// 64 scans, and no encoder writes that many." when the JPEG stream in
// those bytes has more than MaxJpegScans scans (or too many thumbnails, or
// nested too deep), and Exception "<what> cannot be printed: its thumbnail
// of W x H pixels is larger than any encoder makes one." for a thumbnail of
// more than MaxJpegThumbnailPixels. A Photoshop thumbnail of raw pixels
// whose header the library would misread (a row's bytes other than its
// 24-bit pixels padded to 4, other bits, no size) raises Exception "<what>
// cannot be printed: its thumbnail is damaged."; one too large, the first. what names the picture as
// the box shows it ("The picture", "Page 3 of the TIF file"). The stream's
// position is left where the reading ended.
void CheckJpegScans(const std::string& what, TStream& stream, int64_t offset, int64_t length);

}  // namespace zorp
