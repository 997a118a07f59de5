// Documents, pages and bitmaps over the real engine, with renders checked
// against an independent renderer (MuPDF's mutool).
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "pdf/QivPdfiumCore.h"
#include "platform/errors.h"
#include "platform/process.h"
#include "platform/stream.h"
#include "support/test_support.h"

namespace zorp {
namespace {

const std::string Fixtures = ZORP_FIXTURES;

TMemoryStream Fixture(const std::string& name) {
  TMemoryStream stream;
  stream.LoadFromFile(Fixtures + "/" + name);
  return stream;
}

struct Rgb {
  int R, G, B;
  bool operator==(const Rgb&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Rgb& c) {
  return out << "(" << c.R << "," << c.G << "," << c.B << ")";
}

Rgb PixelAt(const TBitmap& bitmap, int x, int y) {
  const uint8_t* p = bitmap.Scanline(y) + x * TBitmap::BytesPerPixel;
  return {p[2], p[1], p[0]};
}

// A picture from the independent renderer: width, height and R, G, B bytes.
struct Picture {
  int Width = 0;
  int Height = 0;
  std::string Pixels;
};

// Renders one page (1-based) with MuPDF's mutool, scaled to exactly width x
// height of the turned page. (pdftoppm would do for upright pages, but it
// swaps the two scales of a page turned by a quarter.)
Picture Reference(const std::string& pdf, int page, int width, int height) {
  test::TempDir dir;
  std::string command = "mutool draw -q -F ppm -f -w " + std::to_string(width) + " -h " + std::to_string(height) +
                        " -o " + ShellQuote(dir.File("out.ppm")) + " " + ShellQuote(pdf) + " " + std::to_string(page) +
                        " 2>/dev/null";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  std::string ppm = test::ReadFile(dir.File("out.ppm"));
  Picture picture;
  int maxValue = 0;
  int consumed = 0;
  if (std::sscanf(ppm.c_str(), "P6 %d %d %d%n", &picture.Width, &picture.Height, &maxValue, &consumed) != 3) {
    ADD_FAILURE() << "mutool gave no picture";
    return {};
  }
  picture.Pixels = ppm.substr(static_cast<size_t>(consumed) + 1);
  EXPECT_EQ(picture.Pixels.size(), static_cast<size_t>(picture.Width) * picture.Height * 3);
  return picture;
}

// Mean absolute difference per channel, 0 to 255.
double MeanDifference(const TBitmap& ours, const Picture& theirs) {
  if (ours.Width() != theirs.Width || ours.Height() != theirs.Height) return 255;
  double total = 0;
  for (int y = 0; y < ours.Height(); ++y) {
    for (int x = 0; x < ours.Width(); ++x) {
      Rgb a = PixelAt(ours, x, y);
      const auto* b = reinterpret_cast<const uint8_t*>(theirs.Pixels.data()) + (size_t(y) * theirs.Width + x) * 3;
      total += std::abs(a.R - b[0]) + std::abs(a.G - b[1]) + std::abs(a.B - b[2]);
    }
  }
  return total / (3.0 * ours.Width() * ours.Height());
}

class PdfCoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { PdfLibraryFolder = "/usr/lib/zorp6/"; }
  TPdfDocument document;
};

const Rgb White{255, 255, 255};
const Rgb Black{0, 0, 0};

TEST_F(PdfCoreTest, ReportsPageCountSizesAndRotations) {
  TMemoryStream stream = Fixture("pages.pdf");
  document.LoadFromStream(&stream);
  EXPECT_TRUE(document.GetActive());
  ASSERT_EQ(document.GetPageCount(), 7);
  struct Expected {
    double width, height;
    int rotation;
  };
  // The engine reports a page turned by a quarter with width and height swapped.
  const Expected pages[] = {{612, 792, 0}, {841.89, 595.28, 1}, {900, 600, 0}, {36, 36, 0},
                            {30, 50, 0},   {612, 792, 2},       {792, 612, 3}};
  for (int i = 0; i < 7; ++i) {
    SCOPED_TRACE(i);
    TPdfPage& page = document.GetPage(i);
    EXPECT_NEAR(page.Width(), pages[i].width, 0.01);
    EXPECT_NEAR(page.Height(), pages[i].height, 0.01);
    EXPECT_EQ(page.Rotation(), pages[i].rotation);
    EXPECT_FALSE(page.HasTransparency());
    EXPECT_EQ(page.Index(), i);
  }
}

TEST(PdfRenderSizeTest, RoundsThePageToWholeInchesFirst) {
  struct Case {
    double width, height;
    int resolution;
    int pixelsWide, pixelsHigh;
  };
  const Case cases[] = {
      {612, 792, 600, 4800, 6600},        // Letter: 8.5 inches round to 8
      {595.28, 841.89, 600, 4800, 7200},  // A4
      {900, 600, 600, 7200, 4800},        // 12.5 inches round to 12
      {972, 1044, 600, 8400, 8400},       // 13.5 rounds to 14, 14.5 to 14
      {612, 792, 72, 576, 792},
      // A side of 36 points or less rounds to no inch: it takes its exact size.
      {36, 36, 600, 300, 300},
      {30, 50, 600, 250, 600},
      {1, 37, 600, 8, 600},
      {0.01, 72, 600, 1, 600},
      {0, 72, 600, 0, 600},  // a page without width stays empty
      {612, 792, 0, 0, 0},
      {1e12, 72, 600, INT_MAX, 600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
    auto [w, h] = TPdfPage::RenderSize(c.width, c.height, c.resolution);
    EXPECT_EQ(w, c.pixelsWide);
    EXPECT_EQ(h, c.pixelsHigh);
  }
}

TEST_F(PdfCoreTest, RendersLikeAnIndependentRenderer) {
  const std::string path = Fixtures + "/pages.pdf";
  TMemoryStream stream = Fixture("pages.pdf");
  document.LoadFromStream(&stream);
  TBitmap bitmap;
  for (int index : {0, 1, 2, 3, 4, 5, 6}) {
    SCOPED_TRACE(index);
    document.GetPage(index).RenderToBitmap(bitmap, 72, 0, {PdfRenderOption::RenderPrinting});
    Picture reference = Reference(path, index + 1, bitmap.Width(), bitmap.Height());
    EXPECT_LT(MeanDifference(bitmap, reference), 1.5);
  }
}

TEST_F(PdfCoreTest, TurnsPagesByTheirOwnRotationAndByTheRotateArgument) {
  TMemoryStream stream = Fixture("pages.pdf");
  document.LoadFromStream(&stream);
  TBitmap bitmap;
  auto corners = [&] {  // top-left, top-right, bottom-right, bottom-left, 10 pixels in
    int r = bitmap.Width() - 10, b = bitmap.Height() - 10;
    return std::vector<Rgb>{PixelAt(bitmap, 10, 10), PixelAt(bitmap, r, 10), PixelAt(bitmap, r, b),
                            PixelAt(bitmap, 10, b)};
  };
  // Each page holds a black square at the unturned page's top-left corner.
  document.GetPage(1).RenderToBitmap(bitmap, 72, 0, {});  // /Rotate 90
  EXPECT_EQ(corners(), (std::vector<Rgb>{White, Black, White, White}));
  document.GetPage(5).RenderToBitmap(bitmap, 72, 0, {});  // /Rotate 180
  EXPECT_EQ(corners(), (std::vector<Rgb>{White, White, Black, White}));
  document.GetPage(6).RenderToBitmap(bitmap, 72, 0, {});  // /Rotate 270
  EXPECT_EQ(corners(), (std::vector<Rgb>{White, White, White, Black}));
  // A quarter turn clockwise more puts the /Rotate 270 square top-left; the
  // bitmap keeps the page's unturned proportions.
  document.GetPage(6).RenderToBitmap(bitmap, 72, 1, {});
  EXPECT_EQ(bitmap.Width(), 792);
  EXPECT_EQ(bitmap.Height(), 576);
  EXPECT_EQ(PixelAt(bitmap, 5, 5), Black);
}

TEST_F(PdfCoreTest, RendersAt600DotsPerInchAndSmallPagesStillShow) {
  TMemoryStream stream = Fixture("pages.pdf");
  document.LoadFromStream(&stream);
  auto letter = document.GetPage(0).RenderToBitmap(600, 0, {PdfRenderOption::RenderPrinting});
  EXPECT_EQ(letter->Width(), 4800);
  EXPECT_EQ(letter->Height(), 6600);
  // The red square from (72, 72) to (216, 216) points, y upwards, at 8/8.5 and 11/11 scale.
  EXPECT_EQ(PixelAt(*letter, 1000, 6600 - 1000), (Rgb{255, 0, 0}));
  EXPECT_EQ(PixelAt(*letter, 4000, 100), White);

  // Half an inch, filled black: 300 x 300 black pixels instead of nothing.
  auto tiny = document.GetPage(3).RenderToBitmap(600, 0, {});
  ASSERT_EQ(tiny->Width(), 300);
  ASSERT_EQ(tiny->Height(), 300);
  EXPECT_EQ(PixelAt(*tiny, 0, 0), Black);
  EXPECT_EQ(PixelAt(*tiny, 150, 150), Black);
  EXPECT_EQ(PixelAt(*tiny, 299, 299), Black);
}

TEST_F(PdfCoreTest, APageTooLargeForAnEngineBitmapGivesAnEmptyOne) {
  TMemoryStream stream = Fixture("pages.pdf");
  document.LoadFromStream(&stream);
  TBitmap bitmap(10, 10);
  // Letter at 4800 dpi: 38400 x 52800 pixels, 8 GiB.
  document.GetPage(0).RenderToBitmap(bitmap, 4800, 0, {});
  EXPECT_TRUE(bitmap.Empty());
  EXPECT_EQ(bitmap.Width(), 0);
}

TEST_F(PdfCoreTest, GreyAndAnnotationOptionsShowInTheOutput) {
  TMemoryStream pages = Fixture("pages.pdf");
  document.LoadFromStream(&pages);
  TBitmap bitmap;
  TPdfPage& page = document.GetPage(0);
  page.RenderToBitmap(bitmap, 72, 0, {PdfRenderOption::RenderPrinting});
  Rgb red = PixelAt(bitmap, 100, 792 - 100);
  EXPECT_EQ(red, (Rgb{255, 0, 0}));
  page.RenderToBitmap(bitmap, 72, 0, {PdfRenderOption::RenderPrinting, PdfRenderOption::RenderGrayscale});
  Rgb grey = PixelAt(bitmap, 100, 792 - 100);
  EXPECT_EQ(grey.R, grey.G);
  EXPECT_EQ(grey.G, grey.B);
  EXPECT_GT(grey.R, 40);
  EXPECT_LT(grey.R, 120);

  TMemoryStream annotated = Fixture("annotation.pdf");
  document.LoadFromStream(&annotated);
  TPdfPage& annotatedPage = document.GetPage(0);
  annotatedPage.RenderToBitmap(bitmap, 72, 0, {PdfRenderOption::RenderPrinting});
  EXPECT_EQ(PixelAt(bitmap, 72, 72), White);
  annotatedPage.RenderToBitmap(bitmap, 72, 0, {PdfRenderOption::RenderPrinting, PdfRenderOption::RenderAnnotations});
  EXPECT_EQ(PixelAt(bitmap, 72, 72), (Rgb{0, 255, 0}));
  Picture reference = Reference(Fixtures + "/annotation.pdf", 1, bitmap.Width(), bitmap.Height());
  EXPECT_LT(MeanDifference(bitmap, reference), 1.0);
}

TEST_F(PdfCoreTest, TransparentPartsAreFlattenedOntoWhite) {
  TMemoryStream stream = Fixture("transparency.pdf");
  document.LoadFromStream(&stream);
  TPdfPage& page = document.GetPage(0);
  EXPECT_TRUE(page.HasTransparency());
  TBitmap bitmap;
  page.RenderToBitmap(bitmap, 144, 0, {});
  ASSERT_EQ(bitmap.Width(), 288);
  // Untouched background, half-transparent black, opaque blue.
  EXPECT_EQ(PixelAt(bitmap, 280, 8), White);
  EXPECT_EQ(PixelAt(bitmap, 8, 280), White);
  Rgb halfBlack = PixelAt(bitmap, 72, 72);
  EXPECT_GE(halfBlack.R, 127);
  EXPECT_LE(halfBlack.R, 128);
  EXPECT_EQ(halfBlack.R, halfBlack.B);
  EXPECT_EQ(PixelAt(bitmap, 216, 216), (Rgb{0, 0, 255}));
  Picture reference = Reference(Fixtures + "/transparency.pdf", 1, bitmap.Width(), bitmap.Height());
  EXPECT_LT(MeanDifference(bitmap, reference), 1.0);
}

TEST(PdfFlattenTest, AlphaCases) {
  struct Case {
    uint8_t in[4];  // B, G, R, A
    uint8_t out[3];
  };
  const Case cases[] = {
      {{0, 0, 0, 0}, {255, 255, 255}},    // untouched background becomes white
      {{0, 0, 0, 255}, {0, 0, 0}},        // opaque black stays
      {{10, 20, 30, 255}, {10, 20, 30}},  // opaque colour is copied
      {{0, 0, 0, 128}, {127, 127, 127}},  // half-transparent black
      {{128, 128, 128, 128}, {191, 191, 191}},
      {{255, 0, 0, 1}, {255, 254, 254}},
      {{0, 255, 0, 254}, {1, 255, 1}},
      {{5, 6, 7, 0}, {5, 6, 7}},  // colour without alpha is copied
  };
  for (const Case& c : cases) {
    uint8_t pixel[4];
    std::memcpy(pixel, c.in, 4);
    FlattenAlphaOntoWhite(pixel, 1);
    EXPECT_EQ(std::vector<int>(pixel, pixel + 3), std::vector<int>(c.out, c.out + 3))
        << int(c.in[0]) << "," << int(c.in[1]) << "," << int(c.in[2]) << "," << int(c.in[3]);
  }
  // The same in runs: whole blocks of untouched or opaque pixels, mixed
  // blocks, and a tail, in one pass.
  std::vector<const Case*> order;
  for (int run = 0; run < 5; ++run) order.push_back(&cases[0]);
  for (int run = 0; run < 6; ++run) order.push_back(&cases[2]);
  for (const Case& c : cases) order.push_back(&c);
  for (int run = 0; run < 3; ++run) order.push_back(&cases[3]);
  std::vector<uint8_t> pixels;
  for (const Case* c : order) pixels.insert(pixels.end(), c->in, c->in + 4);
  FlattenAlphaOntoWhite(pixels.data(), order.size());
  for (size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(std::vector<int>(pixels.begin() + i * 4, pixels.begin() + i * 4 + 3),
              std::vector<int>(order[i]->out, order[i]->out + 3))
        << "pixel " << i;
  }
}

TEST(PdfFlattenTest, BlendEqualsTheSinglePrecisionFormulaForEveryInput) {
  std::vector<uint8_t> pixels;
  for (int alpha = 1; alpha < 255; ++alpha) {
    for (int c = 0; c < 256; ++c) pixels.insert(pixels.end(), {uint8_t(c), uint8_t(255 - c), 0, uint8_t(alpha)});
  }
  std::vector<uint8_t> flat = pixels;
  FlattenAlphaOntoWhite(flat.data(), flat.size() / 4);
  for (size_t i = 0; i < pixels.size(); i += 4) {
    float a = pixels[i + 3] / 255.0f;
    for (int k = 0; k < 3; ++k) {
      float exact = (1 - a) * 255 + pixels[i + k] * a;
      ASSERT_EQ(flat[i + k], static_cast<uint8_t>(std::nearbyint(exact)))
          << "c=" << int(pixels[i + k]) << " A=" << int(pixels[i + 3]);
    }
  }
}

TEST_F(PdfCoreTest, AReusedBitmapKeepsItsBufferAndCarriesNothingOver) {
  TMemoryStream pages = Fixture("pages.pdf");
  TMemoryStream transparent = Fixture("transparency.pdf");
  TPdfDocument second;
  document.LoadFromStream(&pages);
  second.LoadFromStream(&transparent);
  TBitmap bitmap;
  document.GetPage(0).RenderToBitmap(bitmap, 72, 0, {});
  const uint8_t* buffer = bitmap.Data();
  // A smaller page into the same bitmap: same buffer, and the old page's
  // marks do not show through its transparent background.
  second.GetPage(0).RenderToBitmap(bitmap, 72, 0, {});
  EXPECT_EQ(bitmap.Data(), buffer);
  EXPECT_EQ(bitmap.Width(), 144);
  Picture reference = Reference(Fixtures + "/transparency.pdf", 1, 144, 144);
  EXPECT_LT(MeanDifference(bitmap, reference), 1.0);
}

// A region is the part of the whole page that falls into it: the page can
// be rendered at any size and turn, in pieces that fit together, and what
// lies beyond the target is left out.
TEST_F(PdfCoreTest, RegionsArePiecesOfTheWholePage) {
  TMemoryStream stream = Fixture("pages.pdf");
  document.LoadFromStream(&stream);
  TPdfPage& page = document.GetPage(0);  // Letter: red square at 72..216 points from the left and bottom
  const PdfRenderOptions options{PdfRenderOption::RenderPrinting};
  // Turned a quarter clockwise at 100 dpi, 1100 x 850 pixels.
  TBitmap whole, top, bottom, corner;
  page.RenderRegion(whole, 1100, 850, {0, 0, 1100, 850}, 1, options);
  page.RenderRegion(top, 1100, 400, {0, 0, 1100, 850}, 1, options);
  page.RenderRegion(bottom, 1100, 450, {0, -400, 1100, 850}, 1, options);
  int worst = 0;
  for (int y = 0; y < 850; ++y) {
    const uint8_t* piece = y < 400 ? top.Scanline(y) : bottom.Scanline(y - 400);
    for (int x = 0; x < 1100 * 4; x += 4) {
      for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(piece[x + c] - whole.Scanline(y)[x + c]));
    }
  }
  EXPECT_LE(worst, 8);  // anti-aliased edges may differ by a shade
  // The square turned clockwise lies at 100..300 pixels from the top and
  // from the left; a target of 250 x 250 over the page from -50, -50 shows it
  // from 50 on, and nothing of the page beyond.
  page.RenderRegion(corner, 250, 250, {-50, -50, 1100, 850}, 1, options);
  ASSERT_EQ(corner.Width(), 250);
  auto red = [&](int x, int y) {
    const uint8_t* p = corner.Scanline(y) + 4 * x;
    return p[2] > 200 && p[1] < 60 && p[0] < 60;
  };
  EXPECT_FALSE(red(45, 150));
  EXPECT_TRUE(red(55, 150));
  EXPECT_TRUE(red(150, 245));
  // An empty target stays empty.
  page.RenderRegion(corner, 0, 250, {0, 0, 1100, 850}, 1, options);
  EXPECT_TRUE(corner.Empty());
}

TEST_F(PdfCoreTest, PagesAreCachedClosedAndReopened) {
  TMemoryStream stream = Fixture("pages.pdf");
  document.LoadFromStream(&stream);
  TPdfPage& page = document.GetPage(2);
  EXPECT_EQ(&document.GetPage(2), &page);
  page.Close();
  EXPECT_FALSE(page.IsOpen());
  page.Close();  // twice is harmless
  EXPECT_EQ(&document.GetPage(2), &page);
  auto bitmap = page.RenderToBitmap(72, 0, {});
  EXPECT_TRUE(page.IsOpen());
  EXPECT_EQ(bitmap->Width(), 864);
  EXPECT_EQ(page.Width(), 900);

  document.LoadFromStream(nullptr);
  EXPECT_FALSE(document.GetActive());
  EXPECT_EQ(document.GetPageCount(), 0);
  EXPECT_THROW(document.GetPage(0), EListError);
}

TEST_F(PdfCoreTest, ADocumentThatIsNotOpenSaysSo) {
  try {
    document.CheckActive();
    FAIL();
  } catch (const EPdfException& e) {
    EXPECT_EQ(e.Message(), "PDF document is not open");
    EXPECT_STREQ(e.ClassName(), "EPdfException");
  }
  EXPECT_EQ(document.GetPageCount(), 0);
  EXPECT_THROW(document.GetPage(0), EListError);
}

TEST_F(PdfCoreTest, CloseWithoutPagesAndReopenAnotherDocument) {
  TMemoryStream first = Fixture("pages.pdf");
  TMemoryStream second = Fixture("annotation.pdf");
  document.LoadFromStream(&first);
  document.Close();
  EXPECT_FALSE(document.GetActive());
  document.Close();
  document.LoadFromStream(&first);
  document.GetPage(4);
  document.LoadFromStream(&second);  // closes the first
  EXPECT_EQ(document.GetPageCount(), 1);
}

TEST_F(PdfCoreTest, PageIndexOutsideTheDocument) {
  TMemoryStream stream = Fixture("pages.pdf");
  document.LoadFromStream(&stream);
  for (int index : {-1, 7, 1000}) {
    try {
      document.GetPage(index);
      FAIL() << index;
    } catch (const EListError& e) {
      EXPECT_EQ(e.Message(), "List index (" + std::to_string(index) + ") out of bounds");
    }
  }
}

TEST_F(PdfCoreTest, PasswordProtectedDocument) {
  TMemoryStream stream = Fixture("protected.pdf");
  for (std::string password : {"", "wrong", "secre"}) {
    try {
      document.LoadFromStream(&stream, password);
      FAIL() << "opened with '" << password << "'";
    } catch (const EPdfException& e) {
      EXPECT_EQ(e.Message(), "Password required or invalid password");
    }
    EXPECT_FALSE(document.GetActive());
    EXPECT_EQ(document.GetPageCount(), 0);
  }
  document.LoadFromStream(&stream, "secret");
  EXPECT_EQ(document.GetPageCount(), 7);
  auto bitmap = document.GetPage(0).RenderToBitmap(72, 0, {});
  EXPECT_EQ(PixelAt(*bitmap, 100, 692), (Rgb{255, 0, 0}));
}

TEST_F(PdfCoreTest, DocumentsTheEngineCannotOpen) {
  std::string pdf = Fixture("pages.pdf").Bytes();
  struct Case {
    std::string name;
    std::string bytes;
    std::string message;
  };
  const Case cases[] = {
      {"empty", "", "File is not a PDF document or is corrupted"},
      {"not a PDF", "Hello, this is plain text and no PDF at all.\n", "File is not a PDF document or is corrupted"},
      {"header only", "%PDF-1.7\n", "File is not a PDF document or is corrupted"},
      {"damaged", "%PDF-1.7\n" + std::string(3000, '\x9c') + "\nstartxref\n17\n%%EOF\n",
       "File is not a PDF document or is corrupted"},
      {"unsupported security handler", Fixture("unsupported-security.pdf").Bytes(), "Security schema is not support"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TMemoryStream stream(c.bytes);
    try {
      document.LoadFromStream(&stream);
      FAIL() << "opened";
    } catch (const EPdfException& e) {
      EXPECT_EQ(e.Message(), c.message);
    }
    EXPECT_FALSE(document.GetActive());
  }
  // The document object survives and opens the next one.
  TMemoryStream good(pdf);
  document.LoadFromStream(&good);
  EXPECT_EQ(document.GetPageCount(), 7);
}

// A stream over bytes that fails every read at or past an offset, and hands
// out at most `chunk` bytes per read.
class FlakyStream final : public TStream {
 public:
  FlakyStream(std::string bytes, size_t failAt, size_t chunk)
      : FInner(std::move(bytes)), FFailAt(failAt), FChunk(chunk) {}
  size_t Read(void* buffer, size_t count) override {
    if (static_cast<size_t>(FInner.Position()) + std::min(count, FChunk) > FFailAt)
      throw EReadError("Stream read error");
    return FInner.Read(buffer, std::min(count, FChunk));
  }
  void Write(const void*, size_t) override { throw EStreamError("Stream write error"); }
  int64_t Seek(int64_t offset, SeekOrigin origin) override { return FInner.Seek(offset, origin); }
  size_t FFailAtSet(size_t failAt) { return FFailAt = failAt; }

 private:
  TMemoryStream FInner;
  size_t FFailAt;
  size_t FChunk;
};

TEST_F(PdfCoreTest, StreamsThatDribbleOrFail) {
  std::string pdf = Fixture("pages.pdf").Bytes();
  // Short reads are fine.
  FlakyStream dribble(pdf, SIZE_MAX, 7);
  document.LoadFromStream(&dribble);
  EXPECT_EQ(document.GetPageCount(), 7);
  EXPECT_EQ(document.GetPage(0).RenderToBitmap(72, 0, {})->Width(), 576);
  document.Close();

  // A stream that fails at once: its own error, and the document stays closed.
  FlakyStream broken(pdf, 0, SIZE_MAX);
  try {
    document.LoadFromStream(&broken);
    FAIL() << "opened";
  } catch (const EReadError& e) {
    EXPECT_EQ(e.Message(), "Stream read error");
  }
  EXPECT_FALSE(document.GetActive());
  EXPECT_EQ(document.GetPageCount(), 0);

  // A stream that fails part-way: the stream's error when the engine needed
  // the missing blocks, else the pages; never a crash.
  for (size_t failAt : {pdf.size() / 4, pdf.size() / 2, pdf.size() - 40}) {
    SCOPED_TRACE(failAt);
    FlakyStream partial(pdf, failAt, SIZE_MAX);
    try {
      document.LoadFromStream(&partial);
      for (int i = 0; i < document.GetPageCount(); ++i) document.GetPage(i).RenderToBitmap(36, 0, {});
    } catch (const EReadError&) {
    } catch (const EPdfException&) {
    }
    document.Close();
  }

  // Failing after the open, while a page is loaded: the page is not made,
  // and once the stream recovers it loads.
  FlakyStream late(pdf, SIZE_MAX, SIZE_MAX);
  document.LoadFromStream(&late);
  late.FFailAtSet(0);
  EXPECT_THROW(document.GetPage(0), EReadError);
  late.FFailAtSet(SIZE_MAX);
  EXPECT_EQ(document.GetPage(0).RenderToBitmap(72, 0, {})->Width(), 576);
}

TEST(PdfErrorTest, TextsForTheEngineErrorCodes) {
  const std::pair<unsigned long, const char*> cases[] = {
      {0, "No error"},
      {1, "Unknown error"},
      {2, "File not found or can't be opened"},
      {3, "File is not a PDF document or is corrupted"},
      {4, "Password required or invalid password"},
      {5, "Security schema is not support"},
      {6, "Page does not exist or data error"},
      {7, "Unknown error"},
      {0xFFFFFFFFul, "Unknown error"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(PdfErrorText(code), text) << code;
}

TEST(PdfRenderOptionsTest, OptionsBecomeTheEngineFlags) {
  using enum PdfRenderOption;
  const std::pair<PdfRenderOptions, uint32_t> cases[] = {
      {{}, 0},
      {{RenderAnnotations}, 0x01},
      {{RenderLcdText}, 0x02},
      {{RenderNoNativeText}, 0x04},
      {{RenderGrayscale}, 0x08},
      {{RenderNoCatch}, 0x100},
      {{RenderLimitedImageCache}, 0x200},
      {{RenderForceHalftone}, 0x400},
      {{RenderPrinting}, 0x800},
      {{RenderReverseByteOrder}, 0x10},
      {{RenderPrinting, RenderGrayscale, RenderAnnotations}, 0x809},
  };
  for (const auto& [options, flags] : cases) EXPECT_EQ(RenderOptionsToFlags(options), flags) << options.Bits();
}

}  // namespace
}  // namespace zorp
