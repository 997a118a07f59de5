// The platform's reader of Windows bitmap files (BMP), decoding straight
// from bytes in memory into a TBitmap.
//
// Reads the uncompressed kinds that image libraries write: 1, 4 and 8 bits
// per pixel with a colour table, 16 bits (5-5-5, or any bit fields), 24 bits,
// and 32 bits (B, G, R and an ignored byte, or any bit fields); bottom-up and
// top-down rows; the 12-byte core header and the 40-byte header and its
// longer successors. Also the kinds the image library (FreeImage) writes for
// 16 bits per sample: 48 bits R, G, B and 64 bits R, G, B, A, each sample 16
// bits little-endian, and 16-bit grey as 16 bits with all-zero bit fields;
// these keep each sample's high byte. A fourth sample of 32 or 64 bits (no
// bit fields) that is not 0 everywhere is alpha: such pixels come out
// composed over white, as they show on paper. The reader never reads past
// the bytes it is given.
#pragma once

#include <cstdint>
#include <span>

namespace zorp {

class TBitmap;

// Replaces the bitmap's size and pixels with the picture in the bytes.
// Raises Exception "Invalid bitmap file: " + the reason for data that is no
// BMP, is cut short or uses a compression other than none or bit fields; the
// bitmap's content is undefined then.
void LoadBitmapFromBmp(std::span<const uint8_t> bytes, TBitmap& bitmap);

}  // namespace zorp
