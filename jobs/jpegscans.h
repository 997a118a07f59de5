// The scans of a JPEG stream, counted from its markers before it is decoded.
//
// A progressive JPEG may hold any number of scans, and the decoder visits
// every block of the picture in each of them, however few bytes a scan
// takes: a scan of a hundred bytes costs an 8000 x 8000 picture about ten
// milliseconds, so a file of a few megabytes made of such scans would keep
// the program busy for hours. No encoder writes more than a few dozen scans,
// so a picture with more than MaxJpegScans is refused before it is decoded.
#pragma once

#include <cstdint>
#include <string>

#include "platform/stream.h"

namespace zorp {

// The most scans a picture may have. Without successive approximation a
// component's 64 coefficients can be sent in at most 64 scans, one each, so
// a picture of four components has at most 256 distinct scans; encoders
// write far fewer (libjpeg's progression 6 for grey, 10 for colour, 18 for
// CMYK; mozjpeg's searched progressions about as many).
constexpr uint32_t MaxJpegScans = 256;

// The number of start-of-scan markers of the JPEG stream in the length
// bytes from offset: the markers' segments are skipped by their lengths and
// the entropy-coded data after a scan's header by its markers (stuffed
// zero bytes and restart markers belong to the data), as the decoder reads
// them. Reading stops at the end-of-image marker, at the range's or the
// stream's end, at a marker segment that is cut short, and once the count
// is above stopAfter (it then returns stopAfter + 1). Data that does not
// begin with a start-of-image marker has no scans. Nothing outside the
// range is read; the stream's position is left where the reading ended.
uint32_t CountJpegScans(TStream& stream, int64_t offset, int64_t length, uint32_t stopAfter);

// Raises Exception "<what> cannot be printed: its JPEG data has more than
// 256 scans, and no encoder writes that many." when the JPEG stream in
// those bytes has more than MaxJpegScans scans. what names the picture as
// the box shows it ("The picture", "Page 3 of the TIF file"). The stream's
// position is left where the reading ended.
void CheckJpegScans(const std::string& what, TStream& stream, int64_t offset, int64_t length);

}  // namespace zorp
