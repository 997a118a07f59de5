// What decoding a TIFF page takes beside the picture it gives, read from the
// page's directory (tiffdirectory) before the image library decodes it.
//
// FreeImage 3.18's TIFF plugin reads a page one of several ways, and each
// keeps its own buffers beside the picture: the strip or tile it decodes
// into, libtiff's copy of the stored strip, the RGBA raster of YCbCr and
// Lab pages, the RGB copy of CMYK pages, libjpeg's coefficients of a
// progressive strip, and a thumbnail that it decodes whole (the next page of
// a page with an Exif directory, or its first sub-directory) even for a
// header-only load. The counts here stay at or above the peaks measured by
// bench/tiff_memory_bench for every layout it makes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "jobs/freeimage.h"
#include "jobs/picturememory.h"
#include "jobs/tiffdirectory.h"
#include "platform/stream.h"

namespace zorp {

// Bytes the plugin and libtiff hold beside the image they hand back while
// they decode a page of this layout, its thumbnail aside. dataSize: the
// bytes of the TIFF data (a stored strip is never read past them); frame:
// the largest JPEG frame of the page's strips or tiles when it is JPEG
// (empty: none read, all coefficients at the chunk's size).
uint64_t TiffDecoderBytes(const TTiffPageLayout& page, uint64_t dataSize, const std::optional<TJpegFrameSize>& frame);

// The picture the plugin makes of a page of this layout (its kind and
// bits), as its header-only load would tell them.
TPictureDimensions TiffPictureOf(const TTiffPageLayout& page);

// What a page needs, read from the TIFF data at the stream's position
// (kept): its picture as TiffPictureOf, and in DecoderBytes its decoder's
// working memory and the thumbnail the plugin decodes with it (its picture
// twice, as the plugin keeps a copy, and its own working memory). Empty
// when the page's directory cannot be read.
std::optional<TPictureDimensions> ReadTiffPageNeed(TStream& stream, uint32_t pageIndex);
// The same through a reader kept for the pages of one file.
std::optional<TPictureDimensions> ReadTiffPageNeed(TTiffDirectoryReader& reader, uint32_t pageIndex);

// The dimensions of a page from its header-only image, with DecoderBytes
// from ReadTiffPageNeed; a page whose directory we cannot read counts a
// second copy of the image and the RGBA raster instead.
TPictureDimensions TiffPageDimensions(const TFreeBitmap& header, TStream& tiff, uint32_t pageIndex);
TPictureDimensions TiffPageDimensions(const TFreeBitmap& header, TTiffDirectoryReader& reader, uint32_t pageIndex);

// What is checked of a TIFF page before the library reads even its header
// (the TIFF data at the stream's position, which is kept; data that is no
// TIFF passes): the scans of its JPEG strips and tiles and of its
// thumbnail's (CheckJpegScans), and, when it has a thumbnail, which the
// header-only load decodes, its need from the directory against the budget
// (CheckPictureMemory). Raises their exceptions; what names the page.
void CheckTiffPageData(const std::string& what, TStream& stream, uint32_t pageIndex);
void CheckTiffPageData(const std::string& what, TTiffDirectoryReader& reader, uint32_t pageIndex);

}  // namespace zorp
