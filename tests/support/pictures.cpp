#include "support/pictures.h"

#include <zlib.h>

#include <stdexcept>

namespace zorp::test {

namespace {

void Put(std::string& out, uint64_t value, int bytes, bool bigEndian) {
  for (int i = 0; i < bytes; ++i) {
    const int shift = 8 * (bigEndian ? bytes - 1 - i : i);
    out += static_cast<char>((value >> shift) & 0xFF);
  }
}

void PngChunk(std::string& png, const char* type, const std::string& data) {
  Put(png, data.size(), 4, true);
  const std::string body = type + data;
  png += body;
  Put(png, crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())), 4, true);
}

}  // namespace

std::string MakePng(uint32_t width, uint32_t height, PngColour colour, uint32_t rows, int bits) {
  const int samples = colour == PngColour::Grey        ? 1
                      : colour == PngColour::GreyAlpha ? 2
                      : colour == PngColour::Rgb       ? 3
                                                       : 4;
  std::string header;
  Put(header, width, 4, true);
  Put(header, height, 4, true);
  header += static_cast<char>(bits);
  header += static_cast<char>(colour);
  header += std::string(3, '\0');  // deflate, adaptive filters, no interlace
  // Row by row, so that a whole picture of gigabytes needs no buffer of them.
  const std::string row(1 + static_cast<size_t>(width) * samples * bits / 8, '\0');
  z_stream z{};
  if (deflateInit(&z, 9) != Z_OK) throw std::runtime_error("deflateInit failed");
  std::string packed;
  char out[1 << 16];
  for (uint32_t y = 0; y <= rows; ++y) {
    const bool last = y == rows;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(row.data()));
    z.avail_in = last ? 0 : static_cast<uInt>(row.size());
    do {
      z.next_out = reinterpret_cast<Bytef*>(out);
      z.avail_out = sizeof out;
      deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      packed.append(out, sizeof out - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  std::string png = "\x89PNG\r\n\x1a\n";
  PngChunk(png, "IHDR", header);
  PngChunk(png, "IDAT", packed);
  PngChunk(png, "IEND", "");
  return png;
}

std::string MakeTiff(const std::vector<TiffPage>& pages) {
  constexpr int Entries = 12;
  constexpr size_t DirectoryBytes = 2 + Entries * 12 + 4;
  constexpr size_t ExtraBytes = 6 + 8 + 8;  // bits per sample of RGB, two resolutions
  const size_t perPage = DirectoryBytes + ExtraBytes;
  std::string tiff = "II";
  Put(tiff, 42, 2, false);
  Put(tiff, 8, 4, false);
  size_t data = 8 + perPage * pages.size();
  for (size_t i = 0; i < pages.size(); ++i) {
    const TiffPage& page = pages[i];
    const size_t directory = 8 + perPage * i, extra = directory + DirectoryBytes;
    const uint64_t bytes = uint64_t{page.Width} * page.Height * page.Samples;
    std::string ifd;
    Put(ifd, Entries, 2, false);
    auto entry = [&](uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
      Put(ifd, tag, 2, false);
      Put(ifd, type, 2, false);
      Put(ifd, count, 4, false);
      Put(ifd, value, 4, false);
    };
    constexpr uint16_t Short = 3, Long = 4, Rational = 5;
    entry(256, Long, 1, page.Width);
    entry(257, Long, 1, page.Height);
    entry(258, Short, page.Samples, page.Samples == 1 ? 8 : static_cast<uint32_t>(extra));
    entry(259, Short, 1, 1);                          // no compression
    entry(262, Short, 1, page.Samples == 1 ? 1 : 2);  // black is zero, or RGB
    entry(273, Long, 1, static_cast<uint32_t>(data));
    entry(277, Short, 1, page.Samples);
    entry(278, Long, 1, page.Height);
    entry(279, Long, 1, static_cast<uint32_t>(bytes));
    entry(282, Rational, 1, static_cast<uint32_t>(extra + 6));
    entry(283, Rational, 1, static_cast<uint32_t>(extra + 14));
    entry(296, Short, 1, 2);  // inches
    Put(ifd, i + 1 < pages.size() ? directory + perPage : 0, 4, false);
    for (int s = 0; s < 3; ++s) Put(ifd, 8, 2, false);
    for (int r = 0; r < 2; ++r) {
      Put(ifd, page.Dpi, 4, false);
      Put(ifd, 1, 4, false);
    }
    tiff += ifd;
    data += bytes;
  }
  for (const TiffPage& page : pages)
    if (page.Stored)
      tiff.append(static_cast<size_t>(page.Width) * page.Height * page.Samples, static_cast<char>(page.Value));
  return tiff;
}

ScopedPictureBudget::ScopedPictureBudget(uint64_t budget) : FSaved(PictureMemoryBounds) {
  PictureMemoryBounds.Ceiling = budget;
  PictureMemoryBounds.Headroom = 0;
  PictureMemoryBounds.AvailableMemory = [] { return std::optional<uint64_t>(); };
}

ScopedPictureBudget::~ScopedPictureBudget() { PictureMemoryBounds = FSaved; }

}  // namespace zorp::test
