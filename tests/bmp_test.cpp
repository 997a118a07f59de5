// The BMP reader over hand-made files of every kind it reads, and over
// damaged ones: every cut and every broken header field must raise, never
// read past the bytes.
#include "platform/bmp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/bitmap.h"
#include "platform/errors.h"

namespace zorp {
namespace {

// Stores the low 16 bits of v at at, least significant byte first, as BMP fields are kept. It
// writes by index and never grows s, so the header must already reach at + 2. Any higher bits of v
// are dropped, as the core header's 16-bit width and height are.
void Put16(std::string& s, size_t at, uint32_t v) {
  s[at] = static_cast<char>(v & 0xFF);
  s[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}
// The four-byte version: byte i gets bits 8i to 8i+7, so 0x00FF0000 becomes 00 00 FF 00.
void Put32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// A BMP with a header of headerSize bytes, an optional mask block and colour
// table, and rows given top row first (each row's bytes without padding).
struct BmpSpec {
  // The defaults describe an uncompressed, bottom-up file with a 40-byte header, no masks, no
  // colour table and ColoursUsed 0. Each case of the tables overrides only the leading arguments
  // it needs.
  BmpSpec(int32_t width, std::vector<std::string> rows, uint16_t bits, uint32_t compression = 0,
          uint32_t headerSize = 40, bool topDown = false, std::vector<uint32_t> masks = {},
          std::vector<uint32_t> palette = {}, uint32_t coloursUsed = 0)
      : Width(width),
        Rows(std::move(rows)),
        Bits(bits),
        Compression(compression),
        HeaderSize(headerSize),
        TopDown(topDown),
        Masks(std::move(masks)),
        Palette(std::move(palette)),
        ColoursUsed(coloursUsed) {}
  int32_t Width;
  std::vector<std::string> Rows;  // top first
  uint16_t Bits;
  uint32_t Compression;
  // 12 selects the core layout, with 16-bit sizes, no compression field and three-byte colours.
  // Exactly 40 puts Masks after the header. 52 or more puts them inside it; other sizes leave them
  // out.
  uint32_t HeaderSize;
  // Written as a negative height, with the rows stored in the given order.
  bool TopDown;
  std::vector<uint32_t> Masks;    // written after a 40-byte header, inside a longer one
  std::vector<uint32_t> Palette;  // 0x00RRGGBB
  // Written at offset 46 for every header but the core one, whatever the length of Palette, so a
  // test can make the two disagree.
  uint32_t ColoursUsed;
};

std::string MakeBmp(const BmpSpec& spec) {
  const bool core = spec.HeaderSize == 12;
  // The 14-byte file header and the info header start zeroed, so every field not set below reads
  // 0.
  std::string out(14 + spec.HeaderSize, '\0');
  out[0] = 'B', out[1] = 'M';
  Put32(out, 14, spec.HeaderSize);
  int32_t height = static_cast<int32_t>(spec.Rows.size());
  if (core) {
    Put16(out, 18, spec.Width);
    Put16(out, 20, height);
    Put16(out, 22, 1);
    Put16(out, 24, spec.Bits);
  } else {
    Put32(out, 18, spec.Width);
    // A top-down file stores minus the row count: two rows give 0xFFFFFFFE.
    Put32(out, 22, static_cast<uint32_t>(spec.TopDown ? -height : height));
    Put16(out, 26, 1);
    Put16(out, 28, spec.Bits);
    Put32(out, 30, spec.Compression);
    Put32(out, 46, spec.ColoursUsed);
    if (spec.HeaderSize >= 52) {
      // Inside a longer header the masks start right after its first 40 bytes, at offset 54, and
      // the header size field stays the longer value.
      for (size_t i = 0; i < spec.Masks.size(); ++i) Put32(out, 14 + 40 + 4 * i, spec.Masks[i]);
    }
  }
  // With a 40-byte header the masks are appended as separate words, and the header size field
  // still says 40.
  if (spec.HeaderSize == 40) {
    for (uint32_t mask : spec.Masks) {
      out.append(4, '\0');
      Put32(out, out.size() - 4, mask);
    }
  }
  // Each colour is stored blue, green, red, plus a zero fourth byte in all but core files.
  for (uint32_t rgb : spec.Palette) {
    out += static_cast<char>(rgb & 0xFF);
    out += static_cast<char>((rgb >> 8) & 0xFF);
    out += static_cast<char>((rgb >> 16) & 0xFF);
    if (!core) out += '\0';
  }
  // The pixel data starts where the headers, the masks and the colour table end.
  Put32(out, 10, static_cast<uint32_t>(out.size()));
  std::vector<std::string> stored = spec.Rows;
  // A bottom-up file stores its bottom row first, so the top-first rows are reversed.
  if (!spec.TopDown) std::reverse(stored.begin(), stored.end());
  for (const std::string& row : stored) {
    out += row;
    // Pads each row to a multiple of four bytes: a 3-byte row gets 1 zero, a 5-byte row 3, a
    // 4-byte row none.
    out.append((4 - row.size() % 4) % 4, '\0');
  }
  // The file size field is set last, once the rows are in.
  Put32(out, 2, static_cast<uint32_t>(out.size()));
  return out;
}

// Decodes from a pointer and length over the string's bytes.
TBitmap Decode(const std::string& bytes) {
  TBitmap bitmap;
  LoadBitmapFromBmp({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, bitmap);
  return bitmap;
}

// Every pixel as 0xRRGGBB, rows top first; also checks the unused byte is 0.
std::vector<std::vector<uint32_t>> Pixels(const TBitmap& bitmap) {
  std::vector<std::vector<uint32_t>> rows;
  for (int y = 0; y < bitmap.Height(); ++y) {
    std::vector<uint32_t> row;
    for (int x = 0; x < bitmap.Width(); ++x) {
      // Four bytes a pixel: blue, green, red and the unused one, as the packing below reads them.
      const uint8_t* p = bitmap.Scanline(y) + 4 * x;
      EXPECT_EQ(p[3], 0);
      row.push_back(uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0]);
    }
    rows.push_back(row);
  }
  return rows;
}

// Each value becomes one byte, so values 0 to 255 give exactly those bytes.
std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s += static_cast<char>(v);
  return s;
}

using Rows = std::vector<std::vector<uint32_t>>;

struct KindCase {
  const char* Name;
  BmpSpec Spec;
  Rows Expected;
};

// A 1-bit example: the top row 0b10100000 0b10000000 over the table {K, W} gives W K W K K K K K,
// and the top bit of the second byte gives the ninth pixel, W. A 4-bit example: 0x01 0x20 gives
// indices 0, 1, 2, so R, G, B; the low half of the second byte is unused.
TEST(BmpReaderTest, EveryKindDecodesTopRowFirst) {
  const uint32_t R = 0xFF0000, G = 0x00FF00, B = 0x0000FF, W = 0xFFFFFF, K = 0;
  const KindCase cases[] = {
      {"1 bit, 9 wide (two bytes a row)",
       {9, {Bytes({0b10100000, 0b10000000}), Bytes({0b01011111, 0})}, 1, 0, 40, false, {}, {K, W}},
       {{W, K, W, K, K, K, K, K, W}, {K, W, K, W, W, W, W, W, K}}},
      {"4 bits, odd width",
       {3, {Bytes({0x01, 0x20}), Bytes({0x22, 0x10})}, 4, 0, 40, false, {}, {R, G, B}, 3},
       {{R, G, B}, {B, B, G}}},
      {"8 bits, index beyond the table is black",
       {2, {Bytes({0, 1}), Bytes({1, 7})}, 8, 0, 40, false, {}, {R, G}, 2},
       {{R, G}, {G, K}}},
      {"1 bit, core header with 3-byte colours", {2, {Bytes({0b01000000})}, 1, 0, 12, false, {}, {R, B}}, {{R, B}}},
      {"24 bits, padded rows", {1, {Bytes({0x01, 0x02, 0x03}), Bytes({0xFF, 0, 0})}, 24}, {{0x030201}, {B}}},
      {"24 bits, top-down",
       {2, {Bytes({0, 0, 0xFF, 0, 0xFF, 0}), Bytes({0xFF, 0, 0, 0xFF, 0xFF, 0xFF})}, 24, 0, 40, true},
       {{R, G}, {B, W}}},
      {"32 bits, the fourth byte 0 everywhere: opaque",
       {2, {Bytes({0x10, 0x20, 0x30, 0, 0xFF, 0, 0, 0})}, 32},
       {{0x302010, B}}},
      {"32 bits with alpha, composed over white",
       {3, {Bytes({0, 0, 0xFF, 0, 0xFF, 0, 0, 0xFF, 0, 0, 0, 0x80})}, 32},
       {{W, B, 0x7F7F7F}}},
      {"16 bits 5-5-5", {2, {Bytes({0x00, 0x7C, 0x1F, 0x00})}, 16}, {{R, B}}},
      {"16 bits 5-6-5 bit fields after a 40-byte header",
       {2, {Bytes({0xE0, 0x07, 0x00, 0xF8})}, 16, 3, 40, false, {0xF800, 0x07E0, 0x001F}},
       {{G, R}}},
      {"32 bits, bit fields inside a V5 header",
       {1, {Bytes({0x00, 0xFF, 0x00, 0x00})}, 32, 3, 124, false, {0x000000FF, 0x0000FF00, 0x00FF0000}},
       {{G}}},
      {"48 bits as the image library writes them: R, G, B of 16 bits",
       {2, {Bytes({0x00, 0xFF, 0x00, 0x80, 0x00, 0x10, 0xFF, 0xFF, 0, 0, 0, 0})}, 48},
       {{0xFF8010, R}}},
      {"64 bits: R, G, B, A of 16 bits, alpha composed over white",
       {2, {Bytes({0, 0, 0, 0, 0xFF, 0xFF, 0, 0xFF, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0})}, 64},
       {{B, W}}},
      {"16-bit grey: bit fields all 0",
       {2, {Bytes({0xFF, 0x7E, 0x00, 0xFF})}, 16, 3, 40, false, {0, 0, 0}},
       {{0x7E7E7E, W}}},
  };
  for (const KindCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string bmp = MakeBmp(c.Spec);
    TBitmap bitmap = Decode(bmp);
    EXPECT_EQ(bitmap.Width(), c.Spec.Width);
    EXPECT_EQ(Pixels(bitmap), c.Expected);
  }
}

TEST(BmpReaderTest, ALastRowWithoutItsPaddingIsEnough) {
  BmpSpec spec{1, {Bytes({1, 2, 3}), Bytes({4, 5, 6})}, 24};
  std::string bmp = MakeBmp(spec);
  bmp.pop_back();  // the last stored row is the top one; its padding byte goes
  EXPECT_EQ(Pixels(Decode(bmp)), (Rows{{0x030201}, {0x060504}}));
}

TEST(BmpReaderTest, EveryCutRaises) {
  // A 5-wide 8-bit picture: each row gets 3 padding bytes, and the five colours are all counted in
  // ColoursUsed.
  BmpSpec spec{5, {Bytes({0, 1, 2, 3, 4}), Bytes({4, 3, 2, 1, 0})}, 8, 0, 40, false, {}, {1, 2, 3, 4, 5}, 5};
  std::string bmp = MakeBmp(spec);
  // Without the top row's padding the file is the shortest that still decodes, as the call below
  // shows, so every prefix tried next is really cut.
  bmp.resize(bmp.size() - 3);  // the top row's padding
  Decode(bmp);
  // Every prefix from empty up to one byte short must raise.
  for (size_t size = 0; size < bmp.size(); ++size) {
    SCOPED_TRACE(size);
    // A copy of exactly that size, so that the sanitizer sees a read past it.
    std::vector<uint8_t> cut(bmp.begin(), bmp.begin() + static_cast<long>(size));
    TBitmap bitmap;
    EXPECT_THROW(LoadBitmapFromBmp(cut, bitmap), Exception);
  }
}

TEST(BmpReaderTest, BrokenHeaderFieldsRaiseWithTheReason) {
  // A 2×1 24-bit picture with a 40-byte header: width at 18, height at 22, bits at 28, compression
  // at 30, data offset at 10.
  const std::string good = MakeBmp({2, {Bytes({0, 0, 0, 0, 0, 0})}, 24});
  struct Case {
    size_t At;
    int Size;  // 2 or 4 bytes
    uint32_t Value;
    std::string Message;
  };
  // The 0x80000000 cases show the size fields read as signed. The last three cases cover a data
  // offset past the end, 1000 rows where the data holds one, and a row width that the data cannot
  // hold; each is reported as pixels cut short.
  const Case cases[] = {
      {0, 2, 0x4141, "Invalid bitmap file: no BM signature"},
      {14, 4, 20, "Invalid bitmap file: unknown header size 20"},
      {18, 4, 0, "Invalid bitmap file: size 0 x 1"},
      {18, 4, 0x80000000u, "Invalid bitmap file: size -2147483648 x 1"},
      {22, 4, 0, "Invalid bitmap file: size 2 x 0"},
      {22, 4, 0x80000000u, "Invalid bitmap file: size 2 x -2147483648"},
      {28, 2, 2, "Invalid bitmap file: 2 bits per pixel"},
      {30, 4, 1, "Invalid bitmap file: compression 1 with 24 bits per pixel"},
      {30, 4, 3, "Invalid bitmap file: compression 3 with 24 bits per pixel"},
      {10, 4, 0xFFFFFFF0u, "Invalid bitmap file: the pixels are cut short"},
      {22, 4, 1000, "Invalid bitmap file: the pixels are cut short"},
      {18, 4, 0x1FFFFFFF, "Invalid bitmap file: the pixels are cut short"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Message);
    std::string bmp = good;
    if (c.Size == 2) {
      Put16(bmp, c.At, c.Value);
    } else {
      Put32(bmp, c.At, c.Value);
    }
    try {
      Decode(bmp);
      ADD_FAILURE() << "no error";
    } catch (const Exception& error) {
      EXPECT_EQ(error.Message(), c.Message);
    }
  }
  // A colour table that the data cannot hold.
  std::string palette = MakeBmp({2, {Bytes({0, 1})}, 8, 0, 40, false, {}, {1, 2}, 2});
  // A claim of 200 colours over a file built with 2, far more than its bytes can hold.
  Put32(palette, 46, 200);
  EXPECT_THROW(Decode(palette), Exception);
}

}  // namespace
}  // namespace zorp
