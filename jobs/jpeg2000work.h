// The components of a JPEG 2000 picture, read from its codestream before it
// is decoded.
//
// OpenJPEG decodes every component the codestream declares, each at the
// cost of a picture of its size: a code-block may claim up to 88 coding
// passes, each a pass over its 4096 coefficients, for five bytes of header
// and one of data. A 20 KB file of 256 components of 256 x 256 pixels took
// 4.5 s, a thousand times a picture's of that size, while the image library
// prints no more than four components (grey, RGB, RGB with alpha or CMYK)
// and the memory check counts four. A picture with more is refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/stream.h"

namespace zorp {

constexpr uint32_t MaxJpeg2000Components = 4;

// The number of components (Csiz of the SIZ segment) of the JPEG 2000
// codestream at the stream's position, or of the one in the contiguous
// codestream box ("jp2c") of a JP2 file there. Empty for other data, or
// when the segment cannot be read. The stream's position is kept.
//
//   codestream  SOC (FF4F), SIZ (FF51): length (2), Rsiz (2), eight sizes
//               and offsets (4 each), Csiz (2), ...
//   JP2 box     length (4; 1: an 8-byte length follows the type; 0: to the
//               end), type (4), contents
std::optional<uint32_t> ReadJpeg2000Components(TStream& stream);

// Raises Exception "<what> cannot be printed: its JPEG 2000 data has N
// components, more than the 4 a picture prints with." for a codestream of
// more than MaxJpeg2000Components components. The stream's position is kept.
void CheckJpeg2000Components(const std::string& what, TStream& stream);

}  // namespace zorp
