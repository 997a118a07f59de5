// Pictures of every kind through the real image and TIFF printers onto the
// PostScript canvas, rendered back by ghostscript: transparent areas show
// the paper in colour and in grey, floating-point pictures print their
// tones, and a stretched barcode stays black and white.
#include <gtest/gtest.h>

#include <cstdlib>

#include "jobs/clientjob.h"
#include "jobs/fileprinters.h"
#include "printers/QivPrinters.h"
#include "support/fake_printer.h"
#include "support/job_files.h"
#include "support/job_test.h"
#include "support/postscript.h"
#include "support/test_support.h"

namespace zorp {
namespace {

const std::string Fixtures = ZORP_FIXTURES;

class ImageOnPaperTest : public test::JobTest {
 protected:
  // A Letter printer at `dpi` writing its document to a file.
  void InstallPrinter(int dpi) {
    auto fake = std::make_unique<test::TFakePsPrinter>();
    fake->Names = {"P"};
    fake->XDpi = fake->YDpi = dpi;
    fake->File = temp.File("document.ps");
    document = fake->File;
    printer = fake.get();
    scope = std::make_unique<TPrinterObjectScope>(std::move(fake));
  }
  // Prints the file with the image printer, or as a TIFF job with the
  // options (all pages, fitted), and renders the document at `dpi`.
  test::TRaster Print(const std::string& path, bool tiffJob, bool grey, int dpi) {
    JobContext context{app, commands, 300};
    if (tiffJob) {
      std::string job = temp.File("job.ztif");
      test::WriteFile(job, test::ReadFile(path) +
                               test::JobOptionsBlock({grey ? "1" : "0", "A", "0", "0", "0", "D", "0", "0", "1"}));
      PrintTiffFile(context, job, 1);
    } else {
      PrintImageFile(context, path, 1);
    }
    EXPECT_TRUE(ui.Boxes.empty()) << (ui.Boxes.empty() ? "" : ui.Boxes[0].Text);
    std::vector<test::TRaster> pages = test::RenderPostScript(document, dpi);
    EXPECT_EQ(pages.size(), 1u);
    return pages.empty() ? test::TRaster{} : pages[0];
  }

  std::string document;
};

::testing::AssertionResult Near(uint32_t actual, uint32_t expected, int tolerance) {
  for (int shift : {16, 8, 0}) {
    int a = static_cast<int>((actual >> shift) & 0xFF), e = static_cast<int>((expected >> shift) & 0xFF);
    if (std::abs(a - e) > tolerance) {
      return ::testing::AssertionFailure() << std::hex << "0x" << actual << " is not near 0x" << expected;
    }
  }
  return ::testing::AssertionSuccess();
}

// Every fixture is 20 x 10 pixels at 72 dpi: a left half and a right half.
// Those with transparency are opaque red on the left and fully transparent
// black on the right; the floating-point ones are grey at 0.5, and orange
// (1, 0.5, 0) beside sky blue (0, 0.25, 1). Fitted on Letter at 72 dpi the
// picture is 612 x 306: at the top-left corner from the image printer,
// centred (from row 243) from the TIFF printer.
TEST_F(ImageOnPaperTest, TransparencyShowsThePaperAndFloatsPrintTheirTones) {
  const struct Case {
    const char* Fixture;
    bool TiffJob, Grey;
    uint32_t Left, Right;
  } cases[] = {
      {"transparent.png", false, false, 0xFF0000, 0xFFFFFF},
      {"rgba16.png", false, false, 0xFF0000, 0xFFFFFF},
      {"palette.gif", false, false, 0xFF0000, 0xFFFFFF},
      {"palette.png", false, false, 0xFF0000, 0xFFFFFF},
      {"rgba.tif", true, false, 0xFF0000, 0xFFFFFF},
      {"rgba.tif", true, true, 0x363636, 0xFFFFFF},  // red's luminance
      {"rgba16.tif", true, false, 0xFF0000, 0xFFFFFF},
      {"rgba16.tif", true, true, 0x363636, 0xFFFFFF},
      {"rgb-float.tif", false, false, 0xFF8000, 0x0040FF},
      {"rgb-float.tif", true, false, 0xFF8000, 0x0040FF},
      {"rgb-float.tif", true, true, 0x919191, 0x414141},
      {"grey-float.tif", false, false, 0x808080, 0x808080},
      {"grey-float.tif", true, true, 0x808080, 0x808080},
  };
  InstallPrinter(72);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Fixture) + (c.TiffJob ? " as a TIFF job" : "") + (c.Grey ? " in grey" : ""));
    test::TRaster page = Print(Fixtures + "/" + c.Fixture, c.TiffJob, c.Grey, 72);
    ASSERT_EQ(page.Width, 612);
    const int top = c.TiffJob ? 243 : 0;
    EXPECT_TRUE(Near(page.Pixel(153, top + 153), c.Left, 2));
    EXPECT_TRUE(Near(page.Pixel(459, top + 153), c.Right, 2));
    // The picture's edges, where smoothing would show, are clean too.
    EXPECT_TRUE(Near(page.Pixel(305, top + 2), c.Left, 2));
    EXPECT_TRUE(Near(page.Pixel(306, top + 2), c.Right, 2));
  }
}

// A 1-bit or 24-bit BMP of 16 x 2 pixels: eight black bars a pixel wide with
// white between them.
std::string BarsBmp(int bits) {
  const auto le = test::LittleEndian;
  const int width = 16, height = 2;
  const uint32_t stride = (static_cast<uint32_t>(width * bits) + 31) / 32 * 4;
  const uint32_t offset = 14 + 40 + (bits == 1 ? 8 : 0);
  std::string bmp = "BM" + le(offset + stride * height, 4) + le(0, 4) + le(offset, 4);
  bmp += le(40, 4) + le(width, 4) + le(height, 4) + le(1, 2) + le(bits, 2) + le(0, 4) + le(stride * height, 4) +
         le(3937, 4) + le(3937, 4) + le(bits == 1 ? 2 : 0, 4) + le(0, 4);
  if (bits == 1) bmp += le(0, 4) + le(0xFFFFFF, 4);
  for (int y = 0; y < height; ++y) {
    std::string row;
    if (bits == 1) {
      row = std::string(2, '\x55');  // 0 1 0 1 ...: black first
    } else {
      for (int x = 0; x < width; ++x) row += x % 2 ? std::string(3, '\xFF') : std::string(3, '\0');
    }
    row.resize(stride, '\0');
    bmp += row;
  }
  return bmp;
}

// Stretched 50 times (16 x 2 pixels into 800 x 100 device pixels at 100
// dpi), every bar keeps its edges: no sampled pixel is grey.
TEST_F(ImageOnPaperTest, AStretchedBarcodeStaysBlackAndWhite) {
  InstallPrinter(100);
  for (int bits : {1, 24}) {
    SCOPED_TRACE(bits);
    std::string path = temp.File("bars " + std::to_string(bits) + " PW=8 PH=1 PX=0.25 PY=1.bmp");
    test::WriteFile(path, BarsBmp(bits));
    test::TRaster page = Print(path, false, false, 100);
    ASSERT_EQ(page.Width, 850);
    int grey = 0, black = 0;
    for (int x = 25; x < 825; x += 2) {
      uint32_t p = page.Pixel(x, 150);
      if (p == 0) {
        ++black;
        EXPECT_EQ((x - 25) / 50 % 2, 0) << x;  // the bars start with black
      } else if (p != 0xFFFFFF) {
        ++grey;
      }
    }
    EXPECT_EQ(grey, 0);
    EXPECT_EQ(black, 200);
  }
}

}  // namespace
}  // namespace zorp
