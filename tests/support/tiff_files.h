// TIFF files of any layout, written with libtiff (and libjpeg for JPEG
// strips that libtiff cannot write itself, such as progressive ones), for
// the memory tables and the end-to-end tests. Every sample holds one value,
// so that a page of gigabytes packs to a few megabytes with Deflate; rows
// are written one at a time, so no page is ever held whole.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zorp::test {

struct TiffLayoutSpec {
  uint32_t Width = 0;
  uint32_t Height = 0;
  uint16_t Bits = 8;  // a sample
  uint16_t Samples = 1;
  uint16_t Photometric = 1;   // PHOTOMETRIC_*; 1: black is zero
  uint16_t Compression = 1;   // COMPRESSION_*; 1: none
  uint16_t Planar = 1;        // 2: each sample in planes of its own
  uint32_t RowsPerStrip = 0;  // 0: the whole page in one strip
  uint32_t TileWidth = 0;     // tiled when both are set
  uint32_t TileLength = 0;
  uint16_t SampleFormat = 1;  // 3: floating point
  // JPEG strips or tiles as progressive streams (made with libjpeg and
  // stored raw); a grey, RGB or YCbCr page of 8 bits.
  bool Progressive = false;
  // Every strip or tile stored as these bytes, when not empty.
  std::string RawChunk;
  // Written as the sub-directory of the page before (where the library
  // finds its thumbnail), not as a page of its own.
  bool SubDirectory = false;
  // Photoshop's image resources (tag 34377), when not empty.
  std::string PhotoshopResources;
  bool BigTiff = false;
  bool BigEndian = false;
  uint8_t Value = 0x80;  // every byte of every sample
};

// Writes the pages to the file; raises std::runtime_error when libtiff or
// libjpeg refuse.
void WriteTiff(const std::string& path, const std::vector<TiffLayoutSpec>& pages);

// A short name of the layout for tables: "grey 8-bit, one strip, Deflate".
std::string Describe(const TiffLayoutSpec& page);

// A JPEG of width x height pixels of one value, grey (1 component), colour
// (3, YCbCr without subsampling) or CMYK (4), baseline or progressive.
std::string MakeJpeg(uint32_t width, uint32_t height, int components, bool progressive);

// Pictures of one value in the other formats whose decoders the memory
// tables measure: an Adam7-interlaced PNG (samples 1 grey, 3 RGB, 4 RGBA;
// 8 or 16 bits), a GIF (interlaced or not; its codes stored without
// compression, 9 bits a pixel) and a BMP of 8 bits (run-length coded or
// not) or 24.
std::string MakeInterlacedPng(uint32_t width, uint32_t height, int samples, int bits);
std::string MakeGif(uint32_t width, uint32_t height, bool interlaced);
std::string MakeBmp(uint32_t width, uint32_t height, int bits, bool runLength);

// Photoshop image resources holding one thumbnail resource (id 1036) of the
// JPEG stream.
std::string PhotoshopThumbnail(const std::string& jpeg);

// The TIFF layouts whose decoding peaks the memory tables measure: every
// load method of the image library's TIFF plugin (strips, tiles, planes,
// the RGBA raster, CMYK, grey with alpha) with the codecs (none, LZW,
// Deflate, PackBits, JPEG baseline and progressive) at 1 to 16 bits a
// sample, each scaled so that its picture is about `pixels` pixels.
std::vector<TiffLayoutSpec> MemoryTableLayouts(uint64_t pixels);

// One picture of the memory tables: its name (format, layout, depth), its
// size, and how to write it to a file with the extension.
struct MemoryTablePicture {
  std::string Name;
  uint32_t Width = 0;
  uint32_t Height = 0;
  std::string Extension;  // ".tif", ".jpg"...
  std::function<void(const std::string& path)> Write;
};

// The TIFF layouts of MemoryTableLayouts and the other formats' pictures
// whose decoders keep more than the picture (progressive JPEG, interlaced
// PNG, GIF, BMP), each of about `pixels` pixels.
std::vector<MemoryTablePicture> MemoryTable(uint64_t pixels);

}  // namespace zorp::test
