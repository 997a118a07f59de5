/*
 * Writes picture files straight from their format rules, with exact declared dimensions and little
 * or no real pixel content. PNG rows of zeros are deflated as they are made. Progressive JPEG
 * scans hold only zero coefficients. JPEG 2000 has one small packet per component. TIFF is
 * uncompressed, and any page's pixel bytes can be left out. Exif thumbnail segments, small PSD
 * files with their resources, and JNG or MNG wrappers around given JPEG data are assembled from
 * the same integer writers. ScopedPictureBudget swaps the global PictureMemoryBounds for its own
 * lifetime and puts the saved copy back.
 */
#include "support/pictures.h"

#include <zlib.h>

#include <algorithm>
#include <bit>
#include <stdexcept>

#include "support/test_support.h"

namespace zorp::test {

namespace {

// Writes the low `bytes` bytes of value in the chosen order and drops any higher bytes. Put(out,
// 0x0102, 2, true) appends 01 02; with false it appends 02 01.
void Put(std::string& out, uint64_t value, int bytes, bool bigEndian) {
  for (int i = 0; i < bytes; ++i) {
    const int shift = 8 * (bigEndian ? bytes - 1 - i : i);
    out += static_cast<char>((value >> shift) & 0xFF);
  }
}

// The length counts only the data. The CRC-32 covers the type and the data together, as PNG
// requires.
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
  // The loop runs rows + 1 times. The extra pass gives no input and Z_FINISH, so deflate flushes
  // and ends the stream.
  for (uint32_t y = 0; y <= rows; ++y) {
    const bool last = y == rows;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(row.data()));
    z.avail_in = last ? 0 : static_cast<uInt>(row.size());
    // Output is drained in 64 KiB pieces until deflate leaves room unused, meaning nothing more is
    // pending for this call.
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

namespace {

// Entropy-coded bits, most significant first, with a 0 stuffed after each
// 0xFF byte and the last byte padded with 1 bits.
class TJpegBits {
 public:
  explicit TJpegBits(std::string& out) : FOut(out) {}
  void Put(uint32_t bits, int count) {
    for (int i = count - 1; i >= 0; --i) {
      // Bits enter at the low end and shift up, so the first bit put ends up as the byte's most
      // significant bit.
      FByte = static_cast<uint8_t>(FByte << 1 | ((bits >> i) & 1));
      if (++FCount == 8) Flush();
    }
  }
  // Pads to the next byte boundary with 1 bits; when FCount is already 0, nothing is added.
  void Finish() {
    while (FCount != 0) Put(1, 1);
  }

 private:
  void Flush() {
    FOut += static_cast<char>(FByte);
    if (FByte == 0xFF) FOut += '\0';
    FByte = 0;
    FCount = 0;
  }
  std::string& FOut;
  uint8_t FByte = 0;
  int FCount = 0;
};

void JpegSegment(std::string& jpeg, uint8_t marker, const std::string& data) {
  jpeg += '\xFF';
  jpeg += static_cast<char>(marker);
  Put(jpeg, data.size() + 2, 2, true);
  jpeg += data;
}

}  // namespace

std::string MakeProgressiveJpeg(uint32_t width, uint32_t height, int components, uint32_t acScans, JpegAcScans kind) {
  if (components < 1 || components > 4) throw std::invalid_argument("1 to 4 components");
  // Blocks per component, each dimension rounded up to 8: a 20 x 10 picture gives 3 x 2 = 6.
  const uint64_t blocks = uint64_t{(width + 7) / 8} * ((height + 7) / 8);
  std::string jpeg = "\xFF\xD8";
  JpegSegment(jpeg, 0xDB, std::string(1, '\0') + std::string(64, '\1'));  // table 0: all steps 1
  // DC table 0: the one code "0" for category 0. AC table 0: the fifteen
  // end-of-band runs EOB0 .. EOB14 (symbols 0x00 .. 0xE0), codes of 4 bits.
  std::string dc(1, '\x00');
  dc += '\1';
  dc += std::string(15, '\0');
  dc += '\0';
  // The AC table's counts by code length: none of lengths 1 to 3, fifteen of length 4, none
  // longer.
  std::string ac(1, '\x10');
  ac += std::string(3, '\0');
  ac += '\x0F';
  ac += std::string(12, '\0');
  // Symbol run << 4 puts the run in the high half: 0x00, 0x10 up to 0xE0. With codes assigned in
  // this order, EOBn's 4-bit code is n itself.
  for (int run = 0; run < 15; ++run) ac += static_cast<char>(run << 4);
  JpegSegment(jpeg, 0xC4, dc + ac);
  std::string frame(1, '\x08');
  Put(frame, height, 2, true);
  Put(frame, width, 2, true);
  frame += static_cast<char>(components);
  // Each component gets an id counting from 1, a sampling of 1 by 1, and quantization table 0.
  for (int c = 1; c <= components; ++c) frame += {static_cast<char>(c), '\x11', '\0'};
  JpegSegment(jpeg, 0xC2, frame);

  // The DC scan, all components interleaved: an MCU is one block of each.
  std::string scan(1, static_cast<char>(components));
  for (int c = 1; c <= components; ++c) scan += {static_cast<char>(c), '\0'};
  scan += {'\0', '\0', '\0'};  // Ss 0, Se 0, Ah 0 Al 0
  JpegSegment(jpeg, 0xDA, scan);
  {
    TJpegBits bits(jpeg);
    // Every DC difference is category 0, whose code is the single bit 0. The scan is one 0 bit per
    // block per component, written up to 32 at a time: 6 blocks and 3 components give 18 zero
    // bits, padded with 1s to 3 bytes.
    for (uint64_t i = 0; i < blocks * components; i += 32)
      bits.Put(0, static_cast<int>(std::min<uint64_t>(32, blocks * components - i)));
    bits.Finish();
  }

  // The AC scans, one component each, all blocks in end-of-band runs of up
  // to 2^15 - 1 (EOB14 and its 14 extra bits).
  std::string runs;
  {
    TJpegBits bits(runs);
    for (uint64_t left = blocks; left > 0;) {
      // A run r is sent as EOBn with n = bit_width(r) - 1, followed by the n low bits of r - 2^n.
      // For example, run 6 gives the code 0010 and the extra bits 10. The largest run, 0x7FFF,
      // gives n = 14.
      const uint32_t run = static_cast<uint32_t>(std::min<uint64_t>(left, 0x7FFF));
      const int n = std::bit_width(run) - 1;
      bits.Put(static_cast<uint32_t>(n), 4);
      bits.Put(run - (1u << n), n);
      left -= run;
    }
    bits.Finish();
  }
  // Every component has the same block count, so one set of runs serves every AC scan; the scans
  // take the components in turn through s % components.
  for (uint32_t s = 0; s < acScans; ++s) {
    std::string header(1, '\1');
    const char approximation = kind == JpegAcScans::Refinement ? '\x10' : '\0';              // Ah, Al
    header += {static_cast<char>(1 + s % components), '\0', '\x01', '\x3F', approximation};  // tables 0, Ss 1, Se 63
    JpegSegment(jpeg, 0xDA, header);
    jpeg += runs;
  }
  jpeg += "\xFF\xD9";
  return jpeg;
}

namespace {

// Packet header bits, most significant first; a byte after 0xFF holds 7.
class TPacketBits {
 public:
  void Put(uint32_t value, int count) {
    for (int i = count - 1; i >= 0; --i) {
      FByte = static_cast<uint8_t>(FByte << 1 | ((value >> i) & 1));
      if (++FCount == FLimit) {
        FOut += static_cast<char>(FByte);
        FLimit = FByte == 0xFF ? 7 : 8;
        FByte = 0;
        FCount = 0;
      }
    }
  }
  std::string Finish() {
    while (FCount != 0) Put(0, 1);
    // A last byte of 0xFF gets a 0 byte after it, so the header bits never end on 0xFF.
    if (!FOut.empty() && static_cast<uint8_t>(FOut.back()) == 0xFF) FOut += '\0';
    return FOut;
  }

 private:
  std::string FOut;
  uint8_t FByte = 0;
  int FCount = 0;
  int FLimit = 8;
};

// A tag tree whose leaves all hold 0, coded for a first inclusion: a node
// is told once, by a 1 bit, on the way from the root to each leaf.
class TZeroTagTree {
 public:
  // Levels run from the full grid up to 1 x 1, halving with rounding up: 5 x 3 gives 5x3, 3x2, 2x1
  // and 1x1.
  TZeroTagTree(uint32_t width, uint32_t height) {
    for (;;) {
      FLevels.push_back({width, height, std::vector<bool>(size_t{width} * height)});
      if (width == 1 && height == 1) break;
      width = (width + 1) / 2;
      height = (height + 1) / 2;
    }
  }
  // Walks from the root (the last level) down to the leaf, writing a 1 for each node not yet told.
  // The first leaf costs one bit per level; a later leaf sharing all its parents with it costs one
  // bit.
  void Code(TPacketBits& bits, uint32_t x, uint32_t y) {
    for (size_t level = FLevels.size(); level-- > 0;) {
      Level& l = FLevels[level];
      auto told = l.Told.begin() + (y >> level) * l.Width + (x >> level);
      if (!*told) bits.Put(1, 1);
      *told = true;
    }
  }

 private:
  struct Level {
    uint32_t Width, Height;
    std::vector<bool> Told;
  };
  std::vector<Level> FLevels;
};

}  // namespace

std::string MakeJpeg2000(uint32_t width, uint32_t height, uint32_t components, uint32_t passes, bool jp2) {
  if (passes < 1 || passes > 88) throw std::invalid_argument("1 to 88 passes");
  auto segment = [](uint16_t marker, const std::string& data) {
    std::string out;
    Put(out, marker, 2, true);
    Put(out, data.size() + 2, 2, true);
    return out + data;
  };
  // Code-blocks are 64 x 64, rounded up: 100 x 70 gives 2 x 2.
  const uint32_t blocksWide = (width + 63) / 64, blocksHigh = (height + 63) / 64;
  // One packet a component: not empty, then each code-block's first
  // inclusion, no missing bitplanes, its passes (the codewords of passes
  // 1, 2, 3-5, 6-36, 37-164), Lblock kept at 3 and a length of one byte.
  std::string packet;
  {
    TPacketBits bits;
    TZeroTagTree inclusion(blocksWide, blocksHigh), bitplanes(blocksWide, blocksHigh);
    // The first bit marks the packet as not empty.
    bits.Put(1, 1);
    for (uint32_t y = 0; y < blocksHigh; ++y) {
      for (uint32_t x = 0; x < blocksWide; ++x) {
        inclusion.Code(bits, x, y);
        bitplanes.Code(bits, x, y);
        // For example, 4 passes give the codeword 1101, and 10 passes give 1111 followed by 00100.
        if (passes == 1)
          bits.Put(0, 1);
        else if (passes == 2)
          bits.Put(0b10, 2);
        else if (passes <= 5)
          bits.Put(0b1100 | (passes - 3), 4);
        else if (passes <= 36)
          bits.Put(0b1111u << 5 | (passes - 6), 9);
        else
          bits.Put(0b111111111u << 7 | (passes - 37), 16);
        // The 0 bit leaves Lblock at 3. The length then takes 3 + floor(log2 passes) bits and
        // holds 1, so each code-block has one byte of data; 10 passes give the 6 bits 000001.
        bits.Put(0, 1);
        bits.Put(1, 3 + std::bit_width(passes) - 1);
      }
    }
    // After the header bits comes one 0x55 byte per code-block, matching the length of 1 written
    // for each.
    packet = bits.Finish() + std::string(size_t{blocksWide} * blocksHigh, '\x55');
  }
  std::string size;
  Put(size, 0, 2, true);  // capabilities
  // The image and tile sizes both equal the picture and every offset is 0, so the whole picture is
  // one tile.
  for (uint32_t value : {width, height, 0u, 0u, width, height, 0u, 0u}) Put(size, value, 4, true);
  Put(size, components, 2, true);
  for (uint32_t c = 0; c < components; ++c) size += std::string("\x07\x01\x01", 3);  // 8 bits, not subsampled
  // Layer-resolution-component-position, one layer, no colour transform; no
  // wavelet levels, 64 x 64 code-blocks, no coding style, the 5/3 wavelet.
  const std::string coding("\x00\x00\x00\x01\x00\x00\x04\x04\x00\x01", 10);
  // No quantization, 3 guard bits, the band's exponent 28: 30 bitplanes.
  const std::string quantization("\x60\xE0", 2);
  std::string tiles;
  // Each component gets an identical packet, in component order.
  for (uint32_t c = 0; c < components; ++c) tiles += packet;
  std::string tilePart;
  Put(tilePart, 0, 2, true);                      // tile 0
  // The length counts from the tile-part marker itself: 12 bytes for the marker segment, 2 for the
  // start-of-data marker, then the packets.
  Put(tilePart, 12 + 2 + tiles.size(), 4, true);  // the tile-part's length
  tilePart += std::string("\x00\x01", 2);         // part 0 of 1
  std::string codestream = std::string("\xFF\x4F", 2) + segment(0xFF51, size) + segment(0xFF52, coding) +
                           segment(0xFF5C, quantization) + segment(0xFF90, tilePart) + "\xFF\x93" + tiles + "\xFF\xD9";
  if (!jp2) return codestream;
  // A box length counts its own 8 bytes of length and type.
  auto box = [](const std::string& type, const std::string& contents) {
    std::string out;
    Put(out, contents.size() + 8, 4, true);
    return out + type + contents;
  };
  std::string header;
  Put(header, height, 4, true);
  Put(header, width, 4, true);
  Put(header, components, 2, true);
  header += std::string("\x07\x07\x00\x00", 4);  // 8 bits, JPEG 2000, colour space known, no IPR
  // The colour box gives an enumerated colour space, one value for three or more components and
  // another otherwise.
  const std::string colour =
      std::string("\x01\x00\x00", 3) + std::string(components >= 3 ? "\x00\x00\x00\x10" : "\x00\x00\x00\x11", 4);
  return box("jP  ", "\x0D\x0A\x87\x0A") + box("ftyp", std::string("jp2 \0\0\0\0jp2 ", 12)) +
         box("jp2h", box("ihdr", header) + box("colr", colour)) + box("jp2c", codestream);
}

std::string MakeTiff(const std::vector<TiffPage>& pages) {
  constexpr int Entries = 12;
  constexpr size_t DirectoryBytes = 2 + Entries * 12 + 4;
  constexpr size_t ExtraBytes = 6 + 8 + 8;  // bits per sample of RGB, two resolutions
  // Each page takes 172 bytes: a 150-byte directory (entry count, 12 entries of 12 bytes, next
  // offset) plus 22 extra bytes. Page i's directory is therefore at 8 + 172 x i.
  const size_t perPage = DirectoryBytes + ExtraBytes;
  std::string tiff = "II";
  Put(tiff, 42, 2, false);
  Put(tiff, 8, 4, false);
  // Pixel data follows all the directories: with two pages, the first strip starts at 8 + 2 x 172
  // = 352.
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
    // One sample fits its bit count into the entry itself; with more samples, the entry points at
    // the extra area, where three 8s are written below.
    entry(258, Short, page.Samples, page.Samples == 1 ? 8 : static_cast<uint32_t>(extra));
    entry(259, Short, 1, 1);                          // no compression
    entry(262, Short, 1, page.Samples == 1 ? 1 : 2);  // black is zero, or RGB
    entry(273, Long, 1, static_cast<uint32_t>(data));
    entry(277, Short, 1, page.Samples);
    entry(278, Long, 1, page.Height);
    entry(279, Long, 1, static_cast<uint32_t>(bytes));
    // The resolutions are rationals of 8 bytes each, at extra + 6 and extra + 14, after the 6
    // bytes of bits per sample.
    entry(282, Rational, 1, static_cast<uint32_t>(extra + 6));
    entry(283, Rational, 1, static_cast<uint32_t>(extra + 14));
    entry(296, Short, 1, 2);  // inches
    // The next-directory offset chains the pages in order; 0 ends the chain at the last page.
    Put(ifd, i + 1 < pages.size() ? directory + perPage : 0, 4, false);
    for (int s = 0; s < 3; ++s) Put(ifd, 8, 2, false);
    for (int r = 0; r < 2; ++r) {
      Put(ifd, page.Dpi, 4, false);
      Put(ifd, 1, 4, false);
    }
    tiff += ifd;
    data += bytes;
  }
  // The strip offsets above count every page's bytes, Stored or not. Only pages with Stored true
  // have pixel bytes appended here, each byte filled with Value.
  for (const TiffPage& page : pages)
    if (page.Stored)
      tiff.append(static_cast<size_t>(page.Width) * page.Height * page.Samples, static_cast<char>(page.Value));
  return tiff;
}

// The whole bounds are copied first, so the destructor puts back the ceiling, the headroom and the
// memory query together.
ScopedPictureBudget::ScopedPictureBudget(uint64_t budget) : FSaved(PictureMemoryBounds) {
  PictureMemoryBounds.Ceiling = budget;
  PictureMemoryBounds.Headroom = 0;
  PictureMemoryBounds.AvailableMemory = [] { return std::optional<uint64_t>(); };
}

ScopedPictureBudget::~ScopedPictureBudget() { PictureMemoryBounds = FSaved; }

std::string ExifThumbnailSegment(const std::string& jpeg, bool bigEndian, std::optional<uint32_t> at,
                                 std::optional<uint32_t> bytes) {
  auto u16 = [&](uint32_t v) { return bigEndian ? BigEndian(v, 2) : LittleEndian(v, 2); };
  auto u32 = [&](uint32_t v) { return bigEndian ? BigEndian(v, 4) : LittleEndian(v, 4); };
  std::string tiff = std::string(bigEndian ? "MM\0\x2A" : "II\x2A\0", 4) + u32(8);
  // IFD0 starts at 8 and holds only an orientation entry, with a link to IFD1 at 26: 8 + 2 + 12 +
  // 4.
  tiff += u16(1) + u16(0x112) + u16(3) + u32(1) + u32(1) + u32(26);  // orientation; next directory at 26
  // The JPEG follows IFD1's 2-byte count, two 12-byte entries and a 4-byte end, at 56 from the
  // TIFF header. at and bytes replace the offset and length written in the entries, while the data
  // itself stays at 56.
  const uint32_t place = 26 + 2 + 2 * 12 + 4;
  tiff += u16(2) + u16(0x201) + u16(4) + u32(1) + u32(at.value_or(place));
  tiff += u16(0x202) + u16(4) + u32(1) + u32(bytes.value_or(static_cast<uint32_t>(jpeg.size()))) + u32(0);
  const std::string data = std::string("Exif\0\0", 6) + tiff + jpeg;
  // The segment length counts its own 2 bytes plus "Exif", the two zero bytes, the TIFF block and
  // the JPEG.
  return "\xFF\xE1" + BigEndian(static_cast<uint32_t>(data.size() + 2), 2) + data;
}

std::string PsdResource(uint32_t id, const std::string& data, const std::string& name) {
  // The name is a count byte followed by its text, padded to an even length: an empty name takes
  // its count byte plus one pad byte. The data is padded to an even length too, while the stored
  // size stays unpadded.
  std::string r = "8BIM" + BigEndian(id, 2) + static_cast<char>(name.size()) + name;
  if (name.size() % 2 == 0) r += '\0';
  r += BigEndian(static_cast<uint32_t>(data.size()), 4) + data;
  if (data.size() % 2) r += '\0';
  return r;
}

std::string PsdThumbnail(const std::string& picture, uint32_t kind, uint32_t width, uint32_t height,
                         uint32_t rowBytes) {
  // Six 4-byte fields, then 24 and 1 as 2-byte values, then the picture. The fifth field is
  // rowBytes x height, computed in 32 bits.
  return BigEndian(kind, 4) + BigEndian(width, 4) + BigEndian(height, 4) + BigEndian(rowBytes, 4) +
         BigEndian(rowBytes * height, 4) + BigEndian(static_cast<uint32_t>(picture.size()), 4) + BigEndian(24, 2) +
         BigEndian(1, 2) + picture;
}

std::string Psd(const std::string& resources) {
  // One channel of 16 x 16 pixels at 8 bits, so the 256 pixel bytes appended after a 2-byte
  // compression field of 0 fill it exactly.
  std::string psd = "8BPS" + BigEndian(1, 2) + std::string(6, '\0') + BigEndian(1, 2) + BigEndian(16, 4) +
                    BigEndian(16, 4) + BigEndian(8, 2) + BigEndian(1, 2);
  psd += BigEndian(0, 4);  // no colour mode data
  psd += BigEndian(static_cast<uint32_t>(resources.size()), 4) + resources;
  psd += BigEndian(0, 4);                                // no layers
  return psd + BigEndian(0, 2) + std::string(256, 'x');  // raw pixels
}

std::string Jng(const std::string& jpeg, const std::string& alpha, size_t chunkBytes, bool mng) {
  auto chunk = [](const std::string& type, const std::string& data) {
    const std::string body = type + data;
    const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
    return BigEndian(static_cast<uint32_t>(data.size()), 4) + body + BigEndian(static_cast<uint32_t>(crc), 4);
  };
  std::string out = mng ? std::string("\x8AMNG\r\n\x1A\n", 8) : std::string("\x8BJNG\r\n\x1A\n", 8);
  // Both the MNG header and the JNG header declare 8000 x 8000, whatever the JPEG data holds.
  if (mng) out += chunk("MHDR", BigEndian(8000, 4) + BigEndian(8000, 4) + std::string(20, '\0'));
  // Grey (8) or grey and alpha (12), 8 bits, JPEG, sequential; alpha as JPEG.
  out += chunk("JHDR", BigEndian(8000, 4) + BigEndian(8000, 4) + std::string(alpha.empty() ? "\x08" : "\x0C", 1) +
                           std::string("\x08\x08\x00", 3) +
                           std::string(alpha.empty() ? std::string(2, '\0') : std::string("\x08\x08", 2)) +
                           std::string(2, '\0'));
  // The JPEG and the alpha data are each split into chunks of chunkBytes, the last one shorter: 10
  // bytes at 4 give chunks of 4, 4 and 2.
  for (size_t at = 0; at < jpeg.size(); at += chunkBytes) out += chunk("JDAT", jpeg.substr(at, chunkBytes));
  for (size_t at = 0; at < alpha.size(); at += chunkBytes) out += chunk("JDAA", alpha.substr(at, chunkBytes));
  return out + chunk("IEND", "");
}

}  // namespace zorp::test
