// The PostScript image writer: its output decoded back (ASCII85, one zlib
// stream, PNG predictors) equals the bitmap for every shape and content,
// whatever the number of threads; and ghostscript draws it pixel for pixel.
#include "printers/ps_image.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <stdexcept>

#include "platform/bitmap.h"
#include "printers/QivPrinters.h"
#include "support/postscript.h"
#include "support/rows_picture.h"
#include "support/test_support.h"

namespace zorp {
namespace {

enum class Content { ColourGradient, GreyGradient, White, Black, Noise, GreyNoise };

// Fills each four-byte pixel by content kind; the generator's fixed seed makes the noise kinds
// repeat from run to run. Noise draws four values per pixel (three colours and byte 3), so its
// sequence depends on the pixel order.
void Fill(TBitmap& bitmap, Content content) {
  std::mt19937 random(5);
  for (int y = 0; y < bitmap.Height(); ++y) {
    uint8_t* row = bitmap.Scanline(y);
    for (int x = 0; x < bitmap.Width(); ++x) {
      uint8_t* p = row + 4 * x;
      // Example: at x = 40, y = 10 the sum is 280 + 30 = 310, which the mask cuts to 54.
      uint8_t grey = static_cast<uint8_t>((x * 7 + y * 3) & 0xFF);
      switch (content) {
        case Content::ColourGradient:
          // Bytes 0, 1 and 2 get x, y + 1 and x + y + 2, so at most pixels they differ (at (0,0)
          // they are 0, 1, 2) and the image counts as colour.
          p[0] = static_cast<uint8_t>(x);
          p[1] = static_cast<uint8_t>(y + 1);
          p[2] = static_cast<uint8_t>(x + y + 2);
          break;
        case Content::GreyGradient:
          // Grey, white, black and grey noise set all three colour bytes equal; the round-trip
          // test expects exactly these four to come back with one component.
          p[0] = p[1] = p[2] = grey;
          break;
        case Content::White:
          p[0] = p[1] = p[2] = 0xFF;
          break;
        case Content::Black:
          p[0] = p[1] = p[2] = 0;
          break;
        case Content::Noise:
          p[0] = static_cast<uint8_t>(random());
          p[1] = static_cast<uint8_t>(random());
          p[2] = static_cast<uint8_t>(random());
          break;
        case Content::GreyNoise:
          p[0] = p[1] = p[2] = static_cast<uint8_t>(random());
          break;
      }
      // The unused byte must not matter.
      p[3] = static_cast<uint8_t>(random());
    }
  }
}

// What Decode reads back: the header's parameters and the samples after the zlib stream has been
// inflated and any row filters undone.
struct Decoded {
  int Width = 0, Height = 0, Components = 0, Bits = 8;
  bool Indexed = false;
  bool Predicted = false;
  std::vector<uint8_t> Samples;  // rows of samples, tags removed
  // Example: rows that use only filter types 0 and 4 leave 0x11 here.
  unsigned FiltersUsed = 0;      // bit t set when some row has filter type t
};

// Looks up the first occurrence of key followed by a blank and parses the integer after it (stoi
// stops at the first non-digit, so "/Width 333 ..." gives 333). Returns -1 when the key is absent.
int Param(const std::string& text, const std::string& key) {
  size_t at = text.find(key + " ");
  return at == std::string::npos ? -1 : std::stoi(text.substr(at + key.size() + 1));
}

// The PNG Paeth predictor: it estimates p = a + b - c and returns the neighbour closest to p,
// preferring a, then b on ties. Example: a = 10, b = 20, c = 15 gives p = 15, distances 5, 5 and
// 0, so c = 15.
uint8_t Paeth(int a, int b, int c) {
  int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  return static_cast<uint8_t>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// An independent reading of what the writer produced; fails the test on any
// departure from the formats.
Decoded Decode(const std::string& ps) {
  Decoded d;
  d.Width = Param(ps, "/Width");
  d.Height = Param(ps, "/Height");
  // Grey means either a DeviceGray colour space or an indexed one whose base is DeviceGray;
  // anything else is read as three components.
  const bool grey = ps.find("/DeviceGray setcolorspace") != std::string::npos ||
                    ps.find("[/Indexed /DeviceGray") != std::string::npos;
  d.Components = grey ? 1 : 3;
  d.Indexed = ps.find("[/Indexed ") != std::string::npos;
  d.Bits = Param(ps, "/BitsPerComponent");
  // Smoothing would turn the edges of a stretched barcode grey.
  EXPECT_EQ(ps.find("/Interpolate"), std::string::npos);
  // Only /Predictor 15 counts as predicted; then every row carries its own PNG filter-type byte.
  d.Predicted = ps.find("/Predictor 15") != std::string::npos;
  // The data begins right after the 7-character "} exec\n" and ends at the ASCII85 end marker
  // "~>". The first occurrence of each is used.
  size_t start = ps.find("} exec\n");
  size_t end = ps.find("~>");
  EXPECT_NE(start, std::string::npos);
  EXPECT_NE(end, std::string::npos);
  // With a marker missing, Samples stays empty, so the callers' comparisons fail as well.
  if (start == std::string::npos || end == std::string::npos) return d;
  std::string text = ps.substr(start + 7, end - start - 7);
  // Lines start with a blank and stay within the 255 characters of DSC.
  size_t lineStart = 0;
  // The line length is measured without its newline. A last line without a newline ends at the end
  // of the text.
  while (lineStart < text.size()) {
    size_t lineEnd = text.find('\n', lineStart);
    if (lineEnd == std::string::npos) lineEnd = text.size();
    EXPECT_EQ(text[lineStart], ' ');
    EXPECT_LE(lineEnd - lineStart, 255u);
    lineStart = lineEnd + 1;
  }
  std::string bytes;
  uint32_t value = 0;
  int digits = 0;
  // ASCII85: blanks and newlines are skipped. Each five characters from '!' to 'u' are read as
  // base-85 digits (character minus '!') and give four big-endian bytes, so "!!!!!" gives four
  // zero bytes.
  for (char c : text) {
    if (c == ' ' || c == '\n') continue;
    // "z" stands for four zero bytes and may only appear between groups, never inside one.
    if (c == 'z') {
      EXPECT_EQ(digits, 0);
      bytes.append(4, '\0');
      continue;
    }
    EXPECT_TRUE(c >= '!' && c <= 'u') << int(c);
    value = value * 85 + static_cast<uint32_t>(c - '!');
    if (++digits == 5) {
      for (int i = 3; i >= 0; --i) bytes += static_cast<char>((value >> (8 * i)) & 0xFF);
      value = 0;
      digits = 0;
    }
  }
  // A final group of n digits is padded with the highest digit (84) up to five and keeps n - 1
  // bytes. Example: with 3 digits, kept = 2, and the loop emits the bytes at shifts 24 and 16.
  if (digits > 0) {
    int kept = digits - 1;
    for (int i = digits; i < 5; ++i) value = value * 85 + 84;
    for (int i = 3; i >= 4 - kept; --i) bytes += static_cast<char>((value >> (8 * i)) & 0xFF);
  }
  // One zlib stream that ends exactly at the end of the data.
  const int perPixel = d.Indexed ? 1 : d.Components;
  // Indexed pictures have one sample per pixel. Rows are rounded up to whole bytes: 13 pixels at 1
  // bit give (13 + 7) / 8 = 2 bytes.
  size_t samples = (static_cast<size_t>(d.Width) * perPixel * d.Bits + 7) / 8;
  size_t rowBytes = samples + (d.Predicted ? 1 : 0);
  // The spare byte lets a stream that inflates to more than the image show up as a larger
  // total_out rather than just filling the buffer.
  std::vector<uint8_t> raw(rowBytes * d.Height + 1);
  z_stream z{};
  inflateInit(&z);
  z.next_in = reinterpret_cast<Bytef*>(bytes.data());
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = raw.data();
  z.avail_out = static_cast<uInt>(raw.size());
  // A single call with Z_FINISH must reach the stream's end. avail_in of zero then shows that
  // nothing follows the zlib stream.
  int rc = inflate(&z, Z_FINISH);
  EXPECT_EQ(rc, Z_STREAM_END) << z.msg;
  EXPECT_EQ(z.avail_in, 0u);
  EXPECT_EQ(z.total_out, rowBytes * d.Height);
  inflateEnd(&z);

  // As in PNG, the row above the first one counts as all zeros.
  std::vector<uint8_t> previous(samples, 0);
  for (int y = 0; y < d.Height; ++y) {
    const uint8_t* in = raw.data() + rowBytes * y;
    std::vector<uint8_t> row(samples);
    // The filter byte is consumed, so in then points at the row's samples; unpredicted data is
    // treated as filter type 0.
    int filter = d.Predicted ? *in++ : 0;
    EXPECT_LE(filter, 4);
    d.FiltersUsed |= 1u << filter;
    // Bytes per whole pixel, at least one: three 8-bit components give 3, while a 1-bit or 4-bit
    // sample gives 0, raised to 1.
    int bpp = std::max(1, perPixel * d.Bits / 8);
    for (size_t i = 0; i < samples; ++i) {
      // Within the first bpp bytes there is no left pixel, so left and upLeft are zero.
      int left = i >= size_t(bpp) ? row[i - bpp] : 0, up = previous[i],
          upLeft = i >= size_t(bpp) ? previous[i - bpp] : 0;
      int predicted = filter == 1   ? left
                      : filter == 2 ? up
                      : filter == 3 ? (left + up) / 2
                      : filter == 4 ? Paeth(left, up, upLeft)
                                    : 0;
      // Adding the prediction modulo 256 through the cast undoes the writer's subtraction.
      row[i] = static_cast<uint8_t>(in[i] + predicted);
    }
    d.Samples.insert(d.Samples.end(), row.begin(), row.end());
    previous = row;
  }
  return d;
}

// Pixels are stored with blue in byte 0, so bytes 2, 1, 0 give red, green, blue. Grey keeps byte 2
// alone, which is enough because the grey contents set all three bytes equal.
std::vector<uint8_t> ExpectedSamples(const TBitmap& bitmap, int components) {
  std::vector<uint8_t> out;
  for (int y = 0; y < bitmap.Height(); ++y) {
    for (int x = 0; x < bitmap.Width(); ++x) {
      const uint8_t* p = bitmap.Scanline(y) + 4 * x;
      out.push_back(p[2]);
      if (components == 3) {
        out.push_back(p[1]);
        out.push_back(p[0]);
      }
    }
  }
  return out;
}

struct ImageCase {
  int Width, Height;
  Content What;
  int Threads;
  psimage::Predictor RowPredictor;
};

class PsImageRoundTrip : public ::testing::TestWithParam<ImageCase> {};

TEST_P(PsImageRoundTrip, DecodesToTheBitmap) {
  const ImageCase& c = GetParam();
  TBitmap bitmap(c.Width, c.Height);
  Fill(bitmap, c.What);
  psimage::StringSink sink;
  psimage::Options options;
  options.Threads = c.Threads;
  options.RowPredictor = c.RowPredictor;
  psimage::WriteImage(bitmap, sink, options);
  Decoded d = Decode(sink.Text);
  // This list must match the kinds in Fill that write equal colour bytes.
  bool grey = c.What == Content::GreyGradient || c.What == Content::White || c.What == Content::Black ||
              c.What == Content::GreyNoise;
  EXPECT_EQ(d.Components, grey ? 1 : 3);
  EXPECT_EQ(d.Predicted, c.RowPredictor == psimage::Predictor::PngChoose);
  ASSERT_EQ(d.Width, c.Width);
  ASSERT_EQ(d.Height, c.Height);
  EXPECT_TRUE(d.Samples == ExpectedSamples(bitmap, d.Components));
}

using P = psimage::Predictor;
// The shapes cover single pixels, one column, one row and odd sizes, with thread counts from 0 to
// 16 and with and without the PNG predictor.
INSTANTIATE_TEST_SUITE_P(Shapes, PsImageRoundTrip,
                         ::testing::Values(ImageCase{1, 1, Content::ColourGradient, 0, P::PngChoose},
                                           ImageCase{1, 1, Content::Black, 0, P::PngChoose},
                                           ImageCase{5, 3, Content::Noise, 1, P::None},
                                           ImageCase{1, 1000, Content::GreyGradient, 8, P::PngChoose},
                                           ImageCase{1000, 1, Content::ColourGradient, 8, P::PngChoose},
                                           ImageCase{333, 777, Content::ColourGradient, 3, P::PngChoose},
                                           ImageCase{333, 777, Content::ColourGradient, 8, P::None},
                                           ImageCase{640, 2000, Content::White, 8, P::PngChoose},
                                           ImageCase{640, 2000, Content::Black, 8, P::None},
                                           ImageCase{517, 1200, Content::Noise, 8, P::PngChoose},
                                           ImageCase{517, 1200, Content::GreyNoise, 5, P::PngChoose},
                                           ImageCase{1200, 901, Content::GreyGradient, 16, P::PngChoose}));

// Every machine spools the same bytes, whatever its number of cores.
TEST(PsImageTest, OutputDoesNotDependOnTheThreads) {
  TBitmap bitmap(700, 3000);
  Fill(bitmap, Content::ColourGradient);
  std::string first;
  for (int threads : {1, 3, 8}) {
    psimage::StringSink sink;
    psimage::Options options;
    options.Threads = threads;
    psimage::WriteImage(bitmap, sink, options);
    // The first run's text becomes the reference; every later thread count must give the same
    // bytes.
    if (first.empty()) first = sink.Text;
    EXPECT_TRUE(sink.Text == first) << threads;
  }
}

// A sink that stops taking text (a document the printer refused) stops a
// long image between its bands: little of it is written, and the image's
// writer raises the sink's error.
TEST(PsImageTest, SinkThatStopsTakingTextEndsTheImageBetweenBands) {
  // Counts the writes and throws on the fourth acceptance check, as a printer that refuses partway
  // would.
  class StoppingSink final : public psimage::Sink {
   public:
    void Write(std::string_view bytes) override { ++Writes; }
    void RequireAccepted() override {
      if (++Checks > 3) throw std::runtime_error("refused");
    }
    int Writes = 0;
    int Checks = 0;
  };
  // Forty bands of 128 rows would take many more writes than four, so the counts below show that
  // the writer stopped at the refusal.
  TBitmap bitmap(400, 128 * 40);
  Fill(bitmap, Content::Noise);
  StoppingSink sink;
  try {
    psimage::WriteImage(bitmap, sink);
    ADD_FAILURE() << "the refusal goes to the caller";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "refused");
  }
  EXPECT_EQ(sink.Checks, 4);
  EXPECT_EQ(sink.Writes, 4);  // the header and three bands of 128
}

TEST(PsImageTest, OneColouredPixelMakesTheImageRgb) {
  TBitmap bitmap(300, 400);
  Fill(bitmap, Content::GreyGradient);
  EXPECT_TRUE(psimage::IsGrey(bitmap));
  // Flips the low bit of the green byte of the very last pixel, (299, 399). IsGrey has to scan to
  // the end to notice it.
  bitmap.Scanline(399)[4 * 299 + 1] ^= 1;
  EXPECT_FALSE(psimage::IsGrey(bitmap));
  psimage::StringSink sink;
  psimage::WriteImage(bitmap, sink);
  EXPECT_NE(sink.Text.find("/DeviceRGB setcolorspace"), std::string::npos);
  EXPECT_TRUE(Decode(sink.Text).Samples == ExpectedSamples(bitmap, 3));
}

// Ghostscript draws the canvas's images exactly: a page-sized bitmap at the
// canvas's resolution comes back pixel for pixel, in grey and in colour.
TEST(PsImageTest, GhostscriptDrawsTheBitmapPixelForPixel) {
  for (Content content : {Content::Noise, Content::GreyNoise}) {
    test::TempDir dir;
    constexpr int Width = 360, Height = 250;
    TBitmap bitmap(Width, Height);
    Fill(bitmap, content);
    TCairoPsCanvas canvas(nullptr);
    canvas.SetXDPI(144);
    canvas.SetYDPI(144);
    canvas.SetPaperWidth(Width);
    canvas.SetPaperHeight(Height);
    canvas.OutputFileName = dir.File("page.ps");
    canvas.BeginDoc();
    canvas.BeginPage();
    canvas.StretchDraw(TRect{0, 0, Width, Height}, bitmap);
    canvas.EndDoc();
    // Rendering at the canvas's own 144 dpi must give exactly one page of Width by Height pixels,
    // so pixels compare one to one.
    std::vector<test::TRaster> pages = test::RenderPostScript(dir.File("page.ps"), 144);
    ASSERT_EQ(pages.size(), 1u);
    ASSERT_EQ(pages[0].Width, Width);
    ASSERT_EQ(pages[0].Height, Height);
    int differ = 0;
    for (int y = 0; y < Height; ++y) {
      for (int x = 0; x < Width; ++x) {
        const uint8_t* p = bitmap.Scanline(y) + 4 * x;
        // The raster's pixel is read as 0xRRGGBB built from bytes 2, 1 and 0; byte 3 plays no
        // part.
        uint32_t expected = (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
        if (pages[0].Pixel(x, y) != expected) ++differ;
      }
    }
    EXPECT_EQ(differ, 0) << static_cast<int>(content);
  }
}

// Pictures keep their depth: packed samples of 1, 4 or 8 bits, indexed or
// direct, come back as they went in (the bits after a row's last sample
// cleared), in any number of bands.
TEST(PsImageTest, PicturesKeepTheirDepthAndPalette) {
  struct Case {
    int Width, Height, Components, Bits;
    bool Indexed;
    psimage::Predictor RowPredictor;
  } cases[] = {
      {13, 300, 1, 1, true, P::PngChoose}, {13, 300, 1, 1, true, P::None},      {77, 90, 3, 4, true, P::PngChoose},
      {64, 70, 3, 8, true, P::PngChoose},  {31, 65, 1, 8, false, P::PngChoose}, {1, 1, 3, 8, false, P::PngChoose},
  };
  std::mt19937 random(9);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.Width) + " x " + std::to_string(c.Height) + ", " + std::to_string(c.Bits) + " bits");
    TPictureFormat format;
    format.Width = c.Width;
    format.Height = c.Height;
    format.Components = c.Components;
    format.Bits = c.Bits;
    if (c.Indexed) {
      // The palette has Components << Bits bytes, one entry per possible sample value. Example: 3
      // components at 4 bits give 48 bytes, for 16 colours.
      for (int i = 0; i < (c.Components << c.Bits); ++i) format.Palette.push_back(static_cast<uint8_t>(random()));
    }
    test::TRowsPicture picture(format);
    // Random bytes fill the whole rows, including the bits after each row's last sample.
    for (uint8_t& byte : picture.Rows) byte = static_cast<uint8_t>(random());
    psimage::StringSink sink;
    psimage::Options options;
    options.RowPredictor = c.RowPredictor;
    psimage::WritePicture(picture, sink, options);
    Decoded d = Decode(sink.Text);
    EXPECT_EQ(d.Indexed, c.Indexed);
    EXPECT_EQ(d.Bits, c.Bits);
    EXPECT_EQ(d.Components, c.Components);
    ASSERT_EQ(d.Width, c.Width);
    ASSERT_EQ(d.Height, c.Height);
    std::vector<uint8_t> expected = picture.Rows;
    // The number of bits in a row's last byte that hold samples. Example: 13 one-bit samples give
    // 13 % 8 = 5, and 0xFF00 >> 5 cut to a byte is 0xF8, which keeps the top five bits.
    const int usedBits = (c.Width * format.SamplesPerPixel() * c.Bits) % 8;
    if (usedBits != 0) {
      for (int y = 0; y < c.Height; ++y) expected[format.RowBytes() * (y + 1) - 1] &= 0xFF00 >> usedBits;
    }
    EXPECT_TRUE(d.Samples == expected);
  }
}

// Rows made for each PNG filter type to win after a row of noise (the
// writer judges a row by pieces of it, and here every piece agrees): every
// type is chosen somewhere, each row decodes to its samples, whichever band
// it falls in.
TEST(PsImageTest, EveryFilterTypeDecodesToTheSamples) {
  // There are 400 rows: each even row is noise, and the odd row after it is built to favour one
  // filter type, cycling through all five types in order forty times.
  constexpr int Width = 700, Bpp = 3, Cycles = 40;
  TPictureFormat format;
  format.Width = Width;
  format.Height = 2 * 5 * Cycles;
  format.Components = 3;
  test::TRowsPicture picture(format);
  std::mt19937 random(11);
  const size_t n = format.RowBytes();
  for (int y = 0; y < format.Height; ++y) {
    uint8_t* row = picture.Row(y);
    if (y % 2 == 0) {
      for (size_t i = 0; i < n; ++i) row[i] = static_cast<uint8_t>(random());
      continue;
    }
    const uint8_t* above = picture.Row(y - 1);
    for (size_t i = 0; i < n; ++i) {
      // left and upLeft come from the row being built, so the Average and Paeth rows equal what
      // those filters predict and leave all-zero residuals.
      int left = i >= Bpp ? row[i - Bpp] : 0, up = above[i], upLeft = i >= Bpp ? above[i - Bpp] : 0;
      switch (y / 2 % 5) {
        case 0:  // None: small values, far from their neighbours' differences
          row[i] = (i / Bpp) % 2 == 0 ? 0 : 4;
          break;
        case 1:  // Sub: a gentle ramp
          // Each byte is its index modulo 256, so the difference from the byte three places before
          // is mostly 3.
          row[i] = static_cast<uint8_t>(i);
          break;
        case 2:  // Up: the noise above, one brighter
          // The difference from the row above is 1 everywhere (with wraparound).
          row[i] = static_cast<uint8_t>(up + 1);
          break;
        case 3:  // Average
          row[i] = static_cast<uint8_t>((left + up) >> 1);
          break;
        default:  // Paeth
          row[i] = Paeth(left, up, upLeft);
          break;
      }
    }
  }
  for (int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    psimage::StringSink sink;
    psimage::Options options;
    options.Threads = threads;
    psimage::WritePicture(picture, sink, options);
    Decoded d = Decode(sink.Text);
    // 0x1F means that filter types 0 through 4 each appear on some row.
    EXPECT_EQ(d.FiltersUsed, 0x1Fu);
    EXPECT_TRUE(d.Samples == picture.Rows);
  }
}

// Ghostscript looks each sample up in the palette: a 1-bit picture whose
// palette puts white first, and a 4-bit one of coloured stripes.
TEST(PsImageTest, GhostscriptDrawsIndexedPicturesPixelForPixel) {
  constexpr int Width = 90, Height = 60;
  for (int bits : {1, 4}) {
    SCOPED_TRACE(bits);
    TPictureFormat format;
    format.Width = Width;
    format.Height = Height;
    format.Bits = bits;
    format.Components = bits == 1 ? 1 : 3;
    // The 1-bit palette is grey, white then black. The 4-bit palette has 16 RGB entries: entry i
    // is (17i, 255 - 17i, 255 for odd i, otherwise 0), so i = 3 gives 51, 204, 255.
    format.Palette = bits == 1 ? std::vector<uint8_t>{0xFF, 0x00} : std::vector<uint8_t>{};
    for (int i = 0; bits == 4 && i < 16; ++i) {
      format.Palette.insert(format.Palette.end(), {static_cast<uint8_t>(i * 17), static_cast<uint8_t>(255 - i * 17),
                                                   static_cast<uint8_t>(i % 2 ? 255 : 0)});
    }
    test::TRowsPicture picture(format);
    for (int y = 0; y < Height; ++y) {
      // One bit gives a checkerboard of 3-by-5-pixel cells. Four bits give stripes 6 pixels wide
      // whose index rises by one on each row, wrapping at 16.
      for (int x = 0; x < Width; ++x) picture.SetSample(x, y, bits == 1 ? (x / 3 + y / 5) % 2 : (x / 6 + y) % 16);
    }
    test::TempDir dir;
    TCairoPsCanvas canvas(nullptr);
    canvas.SetXDPI(72);
    canvas.SetYDPI(72);
    canvas.SetPaperWidth(Width);
    canvas.SetPaperHeight(Height);
    canvas.OutputFileName = dir.File("page.ps");
    canvas.BeginDoc();
    canvas.BeginPage();
    canvas.StretchDraw(TRect{0, 0, Width, Height}, picture);
    canvas.EndDoc();
    std::vector<test::TRaster> pages = test::RenderPostScript(dir.File("page.ps"), 72);
    ASSERT_EQ(pages.size(), 1u);
    ASSERT_EQ(pages[0].Width, Width);
    int differ = 0;
    for (int y = 0; y < Height; ++y) {
      for (int x = 0; x < Width; ++x) {
        const uint8_t* c = format.Palette.data() + picture.Sample(x, y) * format.Components;
        // A grey entry is copied into all three channels by multiplying by 0x010101. A colour
        // entry is packed as 0xRRGGBB.
        uint32_t expected = format.Components == 1 ? c[0] * 0x010101u : uint32_t(c[0]) << 16 | c[1] << 8 | c[2];
        if (pages[0].Pixel(x, y) != expected) ++differ;
      }
    }
    EXPECT_EQ(differ, 0);
  }
}

}  // namespace
}  // namespace zorp
