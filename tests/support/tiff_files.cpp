/*
 * Builds test pictures of one uniform value. TIFF files are written through libtiff from
 * TiffLayoutSpec pages, and JPEG streams through libjpeg. Interlaced PNG, GIF and BMP files are
 * assembled byte by byte. WriteTiff picks the file mode from the first page, then for each page
 * WritePage sets the tags before writing the data in one of four ways and closing the directory.
 * MemoryTable gathers the TIFF layouts and the other formats into named entries of about a given
 * pixel count, each with a writer that makes its file only when called. Failures in the TIFF path
 * throw std::runtime_error prefixed "WriteTiff: ".
 */
#include "support/tiff_files.h"

#include <tiffio.h>
// libjpeg's header wants the standard types declared before it.
#include <jpeglib.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "support/pictures.h"

namespace zorp::test {

namespace {

// Deleter for the unique_ptr in WriteTiff, so TIFFClose runs on every exit, including when Check
// throws partway through a page.
struct TiffCloser {
  void operator()(TIFF* tif) const { TIFFClose(tif); }
};

// The shared failure path of WriteTiff and WritePage; EncodeJpeg does not use it, since libjpeg
// reports its own errors.
void Check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error("WriteTiff: " + what);
}

// A JPEG stream of width x height pixels of `components`
// samples, each `value`; RGB and YCbCr pages are stored as YCbCr without
// subsampling, grey as grey.
std::string EncodeJpeg(uint32_t width, uint32_t height, int components, bool colour, uint8_t value, bool progressive) {
  // libjpeg's standard error manager ends the process on a fatal error instead of returning, so
  // nothing below checks results.
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr errors{};
  cinfo.err = jpeg_std_error(&errors);
  jpeg_create_compress(&cinfo);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // The buffer that jpeg_mem_dest allocates belongs to the caller. It is copied into the returned
  // string before jpeg_destroy_compress and freed afterwards.
  jpeg_mem_dest(&cinfo, &out, &size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = components;
  // in_color_space must be set before jpeg_set_defaults, which derives the stored colour space
  // from it. 1 component is grey, 4 is CMYK, 3 with colour is RGB, and anything else is
  // JCS_UNKNOWN.
  cinfo.in_color_space = components == 1 ? JCS_GRAYSCALE : components == 4 ? JCS_CMYK : colour ? JCS_RGB : JCS_UNKNOWN;
  jpeg_set_defaults(&cinfo);
  // The defaults subsample chroma 2x2. Forcing 1x1 on all three components keeps the stream in
  // step with the YCBCRSUBSAMPLING 1,1 that WritePage declares for progressive YCbCr pages.
  if (components == 3 && colour) {
    jpeg_set_colorspace(&cinfo, JCS_YCbCr);
    for (int c = 0; c < 3; ++c) cinfo.comp_info[c].h_samp_factor = cinfo.comp_info[c].v_samp_factor = 1;
  }
  // Called after the colour space is final, because the progression script depends on the
  // components.
  if (progressive) jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  // One row buffer of `value` serves every scanline, so each sample of the picture has the same
  // value.
  std::string row(static_cast<size_t>(width) * components, static_cast<char>(value));
  while (cinfo.next_scanline < height) {
    JSAMPROW line = reinterpret_cast<JSAMPROW>(row.data());
    jpeg_write_scanlines(&cinfo, &line, 1);
  }
  jpeg_finish_compress(&cinfo);
  std::string stream(reinterpret_cast<char*>(out), size);
  jpeg_destroy_compress(&cinfo);
  std::free(out);
  return stream;
}

// The order matters. Every layout tag is set before libtiff is asked for strip or tile counts and
// sizes, and before any data is written. TIFFWriteDirectory comes last and closes the page.
void WritePage(TIFF* tif, const TiffLayoutSpec& p) {
  const bool tiled = p.TileWidth != 0 && p.TileLength != 0;
  // Only these core tags are checked. Every page gets a fixed resolution of 300 per inch.
  Check(TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, p.Width) && TIFFSetField(tif, TIFFTAG_IMAGELENGTH, p.Height) &&
            TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, p.Bits) && TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, p.Samples) &&
            TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, p.Photometric) &&
            TIFFSetField(tif, TIFFTAG_PLANARCONFIG, p.Planar) &&
            TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, p.SampleFormat) &&
            TIFFSetField(tif, TIFFTAG_COMPRESSION, p.Compression) && TIFFSetField(tif, TIFFTAG_XRESOLUTION, 300.0) &&
            TIFFSetField(tif, TIFFTAG_YRESOLUTION, 300.0) && TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH),
        "fields");
  // Deflate level 1, the fastest zlib level, keeps large pictures quick to write. The result of
  // this call is not checked.
  if (p.Compression == COMPRESSION_ADOBE_DEFLATE || p.Compression == COMPRESSION_DEFLATE)
    TIFFSetField(tif, TIFFTAG_ZIPQUALITY, 1);
  // The samples beyond the colour's are alpha.
  const int colourSamples = p.Photometric == PHOTOMETRIC_RGB || p.Photometric == PHOTOMETRIC_YCBCR ? 3
                            : p.Photometric == PHOTOMETRIC_SEPARATED                               ? 4
                                                                                                   : 1;
  // For example, RGB with 4 samples gives one extra sample, and grey with 2 samples gives one.
  // Each extra sample is tagged as unassociated alpha.
  if (p.Samples > colourSamples) {
    std::vector<uint16_t> extra(p.Samples - colourSamples, EXTRASAMPLE_UNASSALPHA);
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, static_cast<uint16_t>(extra.size()), extra.data());
  }
  // A palette of 2^Bits entries with the same ramp on all three channels, so it is grey. At 4 bits
  // it has 16 entries at i*65535/15: 0, 4369, …, 65535.
  if (p.Photometric == PHOTOMETRIC_PALETTE) {
    std::vector<uint16_t> map(size_t{1} << p.Bits);
    for (size_t i = 0; i < map.size(); ++i) map[i] = static_cast<uint16_t>(i * 65535 / (map.size() - 1));
    TIFFSetField(tif, TIFFTAG_COLORMAP, map.data(), map.data(), map.data());
  }
  if (p.Photometric == PHOTOMETRIC_SEPARATED) TIFFSetField(tif, TIFFTAG_INKSET, INKSET_CMYK);
  if (!p.PhotoshopResources.empty())
    TIFFSetField(tif, TIFFTAG_PHOTOSHOP, static_cast<uint32_t>(p.PhotoshopResources.size()),
                 p.PhotoshopResources.data());
  // LogLuv pages take rows of float XYZ, 12 bytes a pixel.
  const bool logLuv = p.Photometric == PHOTOMETRIC_LOGLUV;
  // libtiff's SGI Log codec then takes floats, which is why the scanline path uses 12 bytes a
  // pixel for these pages.
  if (logLuv) TIFFSetField(tif, TIFFTAG_SGILOGDATAFMT, SGILOGDATAFMT_FLOAT);
  const bool jpeg = p.Compression == COMPRESSION_JPEG;
  // Both pseudo-tags exist only once JPEG compression is set, which happens above. Progressive
  // chunks come pre-encoded, so the tag must state their 1x1 sampling. Otherwise libtiff converts
  // the RGB rows it is given into YCbCr itself.
  if (jpeg && p.Photometric == PHOTOMETRIC_YCBCR) {
    if (p.Progressive) {
      TIFFSetField(tif, TIFFTAG_YCBCRSUBSAMPLING, 1, 1);
    } else {
      TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);  // rows given as RGB
    }
  }
  if (tiled) {
    Check(TIFFSetField(tif, TIFFTAG_TILEWIDTH, p.TileWidth) && TIFFSetField(tif, TIFFTAG_TILELENGTH, p.TileLength),
          "tile size");
  } else {
    // RowsPerStrip 0 stands for a single strip covering the whole page.
    Check(TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, p.RowsPerStrip ? p.RowsPerStrip : p.Height), "rows per strip");
  }
  const bool separate = p.Planar == PLANARCONFIG_SEPARATE;
  const int planes = separate ? p.Samples : 1;
  // The same raw bytes go into every strip or tile with no encoding. The count comes from the tags
  // set above.
  if (!p.RawChunk.empty()) {
    const uint32_t chunks = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    for (uint32_t c = 0; c < chunks; ++c) {
      const tmsize_t size = static_cast<tmsize_t>(p.RawChunk.size());
      char* data = const_cast<char*>(p.RawChunk.data());
      Check((tiled ? TIFFWriteRawTile(tif, c, data, size) : TIFFWriteRawStrip(tif, c, data, size)) == size, "raw");
    }
  } else if (p.Progressive) {
    Check(jpeg && p.Bits == 8, "progressive pages are 8-bit JPEG");
    // With separate planes, each chunk holds a single component.
    const int components = separate ? 1 : p.Samples;
    const bool colour = p.Photometric == PHOTOMETRIC_YCBCR;
    const uint32_t chunkWidth = tiled ? p.TileWidth : p.Width;
    const uint32_t rows = tiled ? p.TileLength : p.RowsPerStrip ? p.RowsPerStrip : p.Height;
    const uint32_t chunks = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    std::string whole;
    for (uint32_t c = 0; c < chunks; ++c) {
      // Strips are as tall as their rows; the last one only as the rest.
      const uint32_t stripsPerPlane = chunks / planes;
      const uint32_t first = (c % stripsPerPlane) * rows;
      const uint32_t height = tiled ? rows : std::min(rows, p.Height - first);
      // A stream is encoded when none is held yet or when the chunk's height differs from rows.
      // The short last strip therefore gets its own stream, and every other chunk rewrites the
      // held one.
      if (whole.empty() || height != rows) whole = EncodeJpeg(chunkWidth, height, components, colour, p.Value, true);
      const tmsize_t written = tiled ? TIFFWriteRawTile(tif, c, whole.data(), static_cast<tmsize_t>(whole.size()))
                                     : TIFFWriteRawStrip(tif, c, whole.data(), static_cast<tmsize_t>(whole.size()));
      Check(written == static_cast<tmsize_t>(whole.size()), "raw chunk");
    }
  } else if (tiled) {
    // TIFFTileSize covers a full tile, so edge tiles that run past the picture get the same buffer
    // and libtiff encodes each one.
    std::string tile(static_cast<size_t>(TIFFTileSize(tif)), static_cast<char>(p.Value));
    for (uint32_t c = 0; c < TIFFNumberOfTiles(tif); ++c)
      Check(TIFFWriteEncodedTile(tif, c, tile.data(), static_cast<tmsize_t>(tile.size())) >= 0, "tile");
  } else {
    // JPEG pages of YCbCr take their rows as RGB.
    const size_t samplesInRow = separate ? 1 : p.Samples;
    // Bits are rounded up to whole bytes. A 1-bit row 264 pixels wide takes (264+7)/8 = 33 bytes.
    // With separate planes each row carries one sample.
    const size_t rowBytes = logLuv ? size_t{p.Width} * 12 : (size_t{p.Width} * samplesInRow * p.Bits + 7) / 8;
    std::string row(rowBytes, static_cast<char>(p.Value));
    // Each plane's rows are written top to bottom before the next plane starts, the order in which
    // scanline writing fills the strips.
    for (int plane = 0; plane < planes; ++plane)
      for (uint32_t y = 0; y < p.Height; ++y)
        Check(TIFFWriteScanline(tif, row.data(), y, static_cast<uint16_t>(plane)) == 1, "row");
  }
  // Ends the current directory. Tags set after this describe the next page.
  Check(TIFFWriteDirectory(tif) == 1, "directory");
}

// Names for Describe; both Deflate codes share a single name.
const char* CompressionName(uint16_t compression) {
  switch (compression) {
    case COMPRESSION_NONE:
      return "none";
    case COMPRESSION_LZW:
      return "LZW";
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE:
      return "Deflate";
    case COMPRESSION_PACKBITS:
      return "PackBits";
    case COMPRESSION_JPEG:
      return "JPEG";
    case COMPRESSION_SGILOG:
      return "SGI Log";
    default:
      return "other";
  }
}

}  // namespace

// Only the first page chooses the mode. BigTIFF adds "8", and the byte order is "b" or "l", so a
// big-endian BigTIFF opens as "w8b". An empty list opens as "wl" and writes no page.
void WriteTiff(const std::string& path, const std::vector<TiffLayoutSpec>& pages) {
  std::string mode = "w";
  if (!pages.empty() && pages[0].BigTiff) mode += "8";
  mode += !pages.empty() && pages[0].BigEndian ? "b" : "l";
  // Passing null removes libtiff's warning handler for the whole process, and it stays removed
  // after this call returns.
  TIFFSetWarningHandler(nullptr);
  std::unique_ptr<TIFF, TiffCloser> tif(TIFFOpen(path.c_str(), mode.c_str()));
  Check(tif != nullptr, "open " + path);
  for (size_t i = 0; i < pages.size(); ++i) {
    // When the next page is flagged SubDirectory, the current page declares one SubIFD slot.
    if (i + 1 < pages.size() && pages[i + 1].SubDirectory) {
      uint64_t offsets[1] = {0};  // libtiff writes the next directory there
      TIFFSetField(tif.get(), TIFFTAG_SUBIFD, 1, offsets);
    }
    WritePage(tif.get(), pages[i]);
  }
}

// Names a layout. For example, grey with 2 samples in separate planes under Deflate reads
// "grey+alpha 8-bit, one strip, planes, Deflate".
std::string Describe(const TiffLayoutSpec& p) {
  std::string kind;
  switch (p.Photometric) {
    case PHOTOMETRIC_MINISWHITE:
    case PHOTOMETRIC_MINISBLACK:
      kind = p.Samples > 1 ? "grey+alpha" : "grey";
      break;
    case PHOTOMETRIC_PALETTE:
      kind = "palette";
      break;
    case PHOTOMETRIC_RGB:
      kind = p.Samples > 3 ? "RGBA" : "RGB";
      break;
    case PHOTOMETRIC_SEPARATED:
      kind = p.Samples > 4 ? "CMYKA" : "CMYK";
      break;
    case PHOTOMETRIC_YCBCR:
      kind = "YCbCr";
      break;
    case PHOTOMETRIC_LOGLUV:
      kind = "LogLuv";
      break;
    default:
      kind = "photometric " + std::to_string(p.Photometric);
  }
  if (p.SampleFormat == SAMPLEFORMAT_IEEEFP) kind += " float";
  std::string layout;
  if (p.TileWidth && p.TileLength) {
    layout = "tiles " + std::to_string(p.TileWidth) + "x" + std::to_string(p.TileLength);
  } else if (!p.RowsPerStrip || p.RowsPerStrip >= p.Height) {
    layout = "one strip";
  } else {
    layout = std::to_string(p.RowsPerStrip) + "-row strips";
  }
  if (p.Planar == PLANARCONFIG_SEPARATE) layout += ", planes";
  return kind + " " + std::to_string(p.Bits) + "-bit, " + layout + ", " +
         (p.Progressive ? std::string("progressive JPEG") : CompressionName(p.Compression));
}

}  // namespace zorp::test

namespace zorp::test {

// The picture is colour only with 3 components, and every sample is 0x80.
std::string MakeJpeg(uint32_t width, uint32_t height, int components, bool progressive) {
  return EncodeJpeg(width, height, components, components == 3, 0x80, progressive);
}

// The entries cover photometric kinds, bit depths, strips or tiles, planes, codecs, BigTIFF and
// byte order, all at the same size.
std::vector<TiffLayoutSpec> MemoryTableLayouts(uint64_t pixels) {
  std::vector<TiffLayoutSpec> table;
  auto add = [&](uint16_t photometric, uint16_t samples, uint16_t bits, uint16_t compression, uint32_t rows,
                 uint32_t tile = 0, uint16_t planar = PLANARCONFIG_CONTIG) {
    TiffLayoutSpec p;
    // Square, a multiple of 16 wide and high, and a little off the tiles so
    // that the last ones run past the picture.
    const uint32_t side = static_cast<uint32_t>(std::sqrt(static_cast<double>(pixels))) / 16 * 16 + 8;
    p.Width = p.Height = side;
    p.Photometric = photometric;
    p.Samples = samples;
    p.Bits = bits;
    p.Compression = compression;
    p.RowsPerStrip = rows;
    p.TileWidth = p.TileLength = tile;
    p.Planar = planar;
    table.push_back(p);
    // The pointer lets one entry be adjusted. It is used before the next push_back, which could
    // reallocate the vector and leave it dangling.
    return &table.back();
  };
  constexpr uint16_t Grey = PHOTOMETRIC_MINISBLACK, Rgb = PHOTOMETRIC_RGB, Cmyk = PHOTOMETRIC_SEPARATED;
  constexpr uint16_t None = COMPRESSION_NONE, Lzw = COMPRESSION_LZW, Zip = COMPRESSION_ADOBE_DEFLATE,
                     PackBits = COMPRESSION_PACKBITS, Jpeg = COMPRESSION_JPEG;
  constexpr uint16_t Planes = PLANARCONFIG_SEPARATE;
  // Strips: one for the page, or 64 rows each; tiles of 256.
  add(Grey, 1, 8, Zip, 0);
  add(Grey, 1, 8, Zip, 64);
  add(Grey, 1, 8, Zip, 0, 256);
  add(Grey, 1, 8, None, 0);
  add(Grey, 1, 8, PackBits, 0);
  add(PHOTOMETRIC_MINISWHITE, 1, 1, None, 0);
  add(Grey, 1, 1, Zip, 0, 256);
  add(Grey, 1, 4, Lzw, 0);
  add(PHOTOMETRIC_PALETTE, 1, 8, Lzw, 0);
  add(PHOTOMETRIC_PALETTE, 1, 4, Zip, 64);
  add(Grey, 1, 16, Zip, 0);
  add(Grey, 1, 16, Lzw, 0, 256);
  add(Grey, 1, 32, Zip, 0)->SampleFormat = SAMPLEFORMAT_IEEEFP;
  add(Grey, 2, 8, Zip, 0);
  add(Grey, 2, 8, Zip, 0, 0, Planes);
  add(Grey, 2, 16, Zip, 0);
  add(Rgb, 3, 8, Zip, 0);
  add(Rgb, 3, 8, Lzw, 64);
  add(Rgb, 3, 8, Zip, 0, 256);
  add(Rgb, 3, 8, Zip, 0, 0, Planes);
  add(Rgb, 3, 8, None, 0);
  add(Rgb, 3, 8, None, 0, 0, Planes);
  add(Rgb, 4, 8, Zip, 0);
  add(Rgb, 3, 16, Zip, 0);
  add(Rgb, 4, 16, Zip, 0);
  add(Rgb, 3, 16, Zip, 0, 0, Planes);
  add(Rgb, 3, 16, Zip, 0)->SampleFormat = SAMPLEFORMAT_IEEEFP;  // half floats
  auto* logLuv = add(PHOTOMETRIC_LOGLUV, 3, 32, COMPRESSION_SGILOG, 64);
  logLuv->SampleFormat = SAMPLEFORMAT_IEEEFP;
  logLuv->Value = 0x3F;
  add(Cmyk, 4, 8, Zip, 0);
  add(Cmyk, 4, 8, Zip, 0, 0, Planes);
  add(Cmyk, 4, 8, None, 0);
  add(Cmyk, 4, 16, Zip, 0);
  add(Cmyk, 4, 8, Zip, 0, 256);
  add(PHOTOMETRIC_YCBCR, 3, 8, Jpeg, 0);
  add(PHOTOMETRIC_YCBCR, 3, 8, Jpeg, 64);
  add(PHOTOMETRIC_YCBCR, 3, 8, Jpeg, 0, 256);
  add(Grey, 1, 8, Jpeg, 0);
  add(Rgb, 3, 8, Jpeg, 0);
  add(Grey, 1, 8, Jpeg, 0)->Progressive = true;
  add(Grey, 1, 8, Jpeg, 64)->Progressive = true;
  add(PHOTOMETRIC_YCBCR, 3, 8, Jpeg, 0)->Progressive = true;
  add(PHOTOMETRIC_YCBCR, 3, 8, Jpeg, 0, 256)->Progressive = true;
  // WriteTiff reads BigTiff and BigEndian from the first page. MemoryTable writes each layout
  // alone, so these two entries get their own modes.
  auto* big = add(Grey, 1, 8, Zip, 0);
  big->BigTiff = true;
  auto* motorola = add(Rgb, 3, 8, Lzw, 0);
  motorola->BigEndian = true;
  return table;
}

}  // namespace zorp::test

namespace zorp::test {

namespace {

// Appends all four bytes of value, most significant first.
void PutBe(std::string& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(value >> shift);
}
// Appends the low `bytes` bytes of value, least significant first.
void PutLe(std::string& out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>(value >> (8 * i));
}

// A PNG chunk is its length, type, data and a CRC. The CRC covers the type and data but not the
// length.
void Chunk(std::string& png, const char* type, const std::string& data) {
  PutBe(png, static_cast<uint32_t>(data.size()));
  const std::string body = type + data;
  png += body;
  PutBe(png,
        static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

}  // namespace

// Every sample is zero. The samples map to PNG colour types 0 (grey), 4 (grey and alpha), 2 (RGB)
// and 6 for anything else, which is RGBA.
std::string MakeInterlacedPng(uint32_t width, uint32_t height, int samples, int bits) {
  const int colour = samples == 1 ? 0 : samples == 3 ? 2 : samples == 2 ? 4 : 6;
  std::string header;
  PutBe(header, width);
  PutBe(header, height);
  header += static_cast<char>(bits);
  header += static_cast<char>(colour);
  header += std::string("\0\0\1", 3);  // deflate, adaptive filters, Adam7
  // The seven passes: start and step across, start and step down.
  static const int passes[7][4] = {{0, 8, 0, 8}, {4, 8, 0, 8}, {0, 4, 4, 8}, {2, 4, 0, 4},
                                   {0, 2, 2, 4}, {1, 2, 0, 2}, {0, 1, 1, 2}};
  // Level 1 compression keeps large pictures quick to build.
  z_stream z{};
  if (deflateInit(&z, 1) != Z_OK) throw std::runtime_error("deflateInit failed");
  std::string packed;
  std::vector<char> out(1 << 16);
  // Output is drained in 64 KiB pieces. The loop goes on while a piece comes back full, or while
  // finishing with input still unread.
  auto feed = [&](const std::string& bytes, bool last) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    do {
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = static_cast<uInt>(out.size());
      deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      packed.append(out.data(), out.size() - z.avail_out);
    } while (z.avail_out == 0 || (last && z.avail_in != 0));
  };
  for (const auto& pass : passes) {
    // Columns is the ceiling of (width − start) / step, and 0 when the picture is no wider than
    // the start. Width 1000 in the second pass gives (996+7)/8 = 124. Passes without pixels get no
    // rows, not even filter bytes.
    const uint32_t columns = width > static_cast<uint32_t>(pass[0]) ? (width - pass[0] + pass[1] - 1) / pass[1] : 0;
    const uint32_t rows = height > static_cast<uint32_t>(pass[2]) ? (height - pass[2] + pass[3] - 1) / pass[3] : 0;
    if (columns == 0) continue;
    // Each row is filter byte 0 followed by the packed samples. 124 RGB 8-bit columns make 1 + 372
    // = 373 bytes.
    const std::string row(1 + static_cast<size_t>(columns) * samples * bits / 8, '\0');
    for (uint32_t y = 0; y < rows; ++y) feed(row, false);
  }
  // Z_FINISH with no new input flushes what deflate still holds and ends the stream.
  feed("", true);
  deflateEnd(&z);
  std::string png = "\x89PNG\r\n\x1a\n";
  Chunk(png, "IHDR", header);
  Chunk(png, "IDAT", packed);
  Chunk(png, "IEND", "");
  return png;
}

// All pixels use index 0x80 of a global table of 256 greys.
std::string MakeGif(uint32_t width, uint32_t height, bool interlaced) {
  std::string gif = "GIF89a";
  PutLe(gif, width, 2);
  PutLe(gif, height, 2);
  gif += std::string("\xF7\0\0", 3);  // a global table of 256 colours
  for (int i = 0; i < 256; ++i) gif += std::string(3, static_cast<char>(i));
  gif += ',';
  // The image descriptor's left and top positions, both zero.
  PutLe(gif, 0, 4);
  PutLe(gif, width, 2);
  PutLe(gif, height, 2);
  // 0x40 is the descriptor's interlace flag. The pixel codes are the same either way.
  gif += static_cast<char>(interlaced ? 0x40 : 0);
  gif += '\x08';  // codes of 9 bits: 256 clear, 257 end
  // Each pixel as its own code, a clear code before the table would grow
  // them to 10 bits.
  std::string data;
  // buffer holds bits not yet emitted, and held is their count. After each code it is below 8,
  // because 9-bit codes are packed least significant bit first.
  uint32_t buffer = 0;
  int held = 0;
  auto code = [&](uint32_t value) {
    buffer |= value << held;
    held += 9;
    while (held >= 8) {
      data += static_cast<char>(buffer & 0xFF);
      buffer >>= 8;
      held -= 8;
    }
  };
  const uint64_t pixels = uint64_t{width} * height;
  for (uint64_t i = 0; i < pixels; ++i) {
    if (i % 254 == 0) code(256);
    code(0x80);
  }
  code(257);
  // Emits the last, partly filled byte.
  if (held > 0) data += static_cast<char>(buffer & 0xFF);
  // The data goes out in sub-blocks of at most 255 bytes, each prefixed with its length, so 600
  // bytes become 255, 255 and 90. A zero block ends the data and ';' ends the file.
  for (size_t at = 0; at < data.size(); at += 255) {
    const size_t n = std::min<size_t>(255, data.size() - at);
    gif += static_cast<char>(n);
    gif.append(data, at, n);
  }
  gif += '\0';
  gif += ';';
  return gif;
}

std::string MakeBmp(uint32_t width, uint32_t height, int bits, bool runLength) {
  // Rows are padded to 4 bytes. Width 1001 at 8 bits gives 1004.
  const uint32_t stride = (width * bits / 8 + 3) / 4 * 4;
  std::string pixels;
  // Run-length data for 8-bit pictures is count, colour pairs. 0,0 ends a row and 0,1 ends the
  // picture. A row 1000 wide becomes runs of 255, 255, 255 and 235.
  if (runLength) {
    // Runs of 255 pixels of colour 128, an end of line after each row.
    for (uint32_t y = 0; y < height; ++y) {
      for (uint32_t x = 0; x < width; x += 255) {
        pixels += static_cast<char>(std::min<uint32_t>(255, width - x));
        pixels += '\x80';
      }
      pixels += std::string("\0\0", 2);
    }
    pixels += std::string("\0\1", 2);
  } else {
    pixels.assign(static_cast<size_t>(stride) * height, '\x80');
  }
  // Only 8-bit pictures carry a palette, of 256 four-byte entries. Pixels start after the 14-byte
  // file header, the 40-byte info header and that palette.
  const uint32_t palette = bits == 8 ? 256 * 4 : 0, offset = 14 + 40 + palette;
  std::string bmp = "BM";
  PutLe(bmp, offset + static_cast<uint32_t>(pixels.size()), 4);
  PutLe(bmp, 0, 4);
  PutLe(bmp, offset, 4);
  PutLe(bmp, 40, 4);
  PutLe(bmp, width, 4);
  PutLe(bmp, height, 4);
  PutLe(bmp, 1, 2);
  PutLe(bmp, bits, 2);
  // Compression 1 is 8-bit run length. 0 stores rows as they are.
  PutLe(bmp, runLength ? 1 : 0, 4);
  PutLe(bmp, static_cast<uint32_t>(pixels.size()), 4);
  // The field counts pixels per metre. 11811 per metre is about 300 per inch, the resolution
  // WritePage gives TIFF pages.
  PutLe(bmp, 11811, 4);
  PutLe(bmp, 11811, 4);
  PutLe(bmp, bits == 8 ? 256 : 0, 4);
  PutLe(bmp, 0, 4);
  // i*0x010101 puts i into blue, green and red with a zero fourth byte, so the palette is a grey
  // ramp.
  for (uint32_t i = 0; i < palette / 4; ++i) PutLe(bmp, i * 0x010101, 4);
  return bmp + pixels;
}

}  // namespace zorp::test

namespace zorp::test {

// The side is computed as in MemoryTableLayouts, so every picture has the same size. Each writer
// captures its layout or maker by value and builds the file only when called.
std::vector<MemoryTablePicture> MemoryTable(uint64_t pixels) {
  std::vector<MemoryTablePicture> table;
  for (const TiffLayoutSpec& layout : MemoryTableLayouts(pixels)) {
    const std::string name =
        "TIFF " + Describe(layout) + (layout.BigTiff ? ", BigTIFF" : "") + (layout.BigEndian ? ", big-endian" : "");
    table.push_back(
        {name, layout.Width, layout.Height, ".tif", [layout](const std::string& path) { WriteTiff(path, {layout}); }});
  }
  const uint32_t side = static_cast<uint32_t>(std::sqrt(static_cast<double>(pixels))) / 16 * 16 + 8;
  auto add = [&](const std::string& name, const std::string& extension, std::function<std::string()> make) {
    table.push_back({name, side, side, extension,
                     [make](const std::string& path) { std::ofstream(path, std::ios::binary) << make(); }});
  };
  add("JPEG colour 8-bit, progressive", ".jpg", [=] { return MakeJpeg(side, side, 3, true); });
  add("JPEG grey 8-bit, progressive", ".jpg", [=] { return MakeJpeg(side, side, 1, true); });
  add("JPEG CMYK 8-bit, progressive", ".jpg", [=] { return MakeJpeg(side, side, 4, true); });
  add("JPEG colour 8-bit, baseline", ".jpg", [=] { return MakeJpeg(side, side, 3, false); });
  add("JPEG grey 8-bit, baseline", ".jpg", [=] { return MakeJpeg(side, side, 1, false); });
  add("JPEG CMYK 8-bit, baseline", ".jpg", [=] { return MakeJpeg(side, side, 4, false); });
  add("PNG grey 8-bit, interlaced", ".png", [=] { return MakeInterlacedPng(side, side, 1, 8); });
  add("PNG RGB 8-bit, interlaced", ".png", [=] { return MakeInterlacedPng(side, side, 3, 8); });
  add("PNG RGBA 8-bit, interlaced", ".png", [=] { return MakeInterlacedPng(side, side, 4, 8); });
  add("PNG grey 16-bit, interlaced", ".png", [=] { return MakeInterlacedPng(side, side, 1, 16); });
  add("PNG RGB 16-bit, interlaced", ".png", [=] { return MakeInterlacedPng(side, side, 3, 16); });
  add("PNG RGBA 16-bit, interlaced", ".png", [=] { return MakeInterlacedPng(side, side, 4, 16); });
  add("GIF 8-bit", ".gif", [=] { return MakeGif(side, side, false); });
  add("GIF 8-bit, interlaced", ".gif", [=] { return MakeGif(side, side, true); });
  add("BMP 8-bit", ".bmp", [=] { return MakeBmp(side, side, 8, false); });
  add("BMP 24-bit", ".bmp", [=] { return MakeBmp(side, side, 24, false); });
  return table;
}

}  // namespace zorp::test

namespace zorp::test {

// Builds the thumbnail data from the JPEG with PsdThumbnail and wraps it as resource 1036 with
// PsdResource.
std::string PhotoshopThumbnail(const std::string& jpeg) { return PsdResource(1036, PsdThumbnail(jpeg)); }

}  // namespace zorp::test
