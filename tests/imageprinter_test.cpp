// The image printer over the real image library and a scripted printer:
// placement tags, the fit rule, what reaches the canvas, decryption, and the
// printer's errors; the picture conversion with its grey and turned copies;
// the TIFF page geometry.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>

#include "jobcrypto/jobcrypto.h"
#include "jobcrypto/jobstate.h"
#include "jobs/clientjob.h"
#include "jobs/fileprinters.h"
#include "jobs/freeimage.h"
#include "jobs/imageprint.h"
#include "jobs/picturememory.h"
#include "platform/application.h"
#include "platform/errors.h"
#include "platform/scripted_ui.h"
#include "platform/text.h"
#include "platform/urlcodec.h"
#include "printers/QivPrinters.h"
#include "support/fake_printer.h"
#include "support/job_files.h"
#include "support/job_test.h"
#include "support/openssl_cli.h"
#include "support/pictures.h"
#include "support/test_support.h"
#include "support/tiff_files.h"

namespace zorp {
namespace {

const std::string Fixtures = ZORP_FIXTURES;
std::string Fixture(const std::string& name) { return Fixtures + "/" + name; }

// 0xRRGGBB of a pixel of a picture as stored (before its turn).
uint32_t PixelAt(const TPicture& picture, int x, int y) {
  const TPictureFormat& f = picture.Format();
  std::vector<uint8_t> row(f.RowBytes());
  picture.ReadRow(y, row.data());
  const uint8_t* c = row.data() + static_cast<size_t>(x) * f.Components;
  if (f.Indexed()) {
    int bit = x * f.Bits;
    unsigned value = (row[bit / 8] >> (8 - f.Bits - bit % 8)) & ((1u << f.Bits) - 1);
    c = f.Palette.data() + value * f.Components;
  }
  return f.Components == 1 ? c[0] * 0x010101u : uint32_t(c[0]) << 16 | uint32_t(c[1]) << 8 | c[2];
}

bool IsGrey(uint32_t rgb) { return (rgb >> 16) == ((rgb >> 8) & 0xFF) && (rgb & 0xFF) == ((rgb >> 8) & 0xFF); }

// A 1-bit BMP of the size and resolution (dots per metre), all black: the
// image library reads its resolution as written.
std::string OneBitBmp(int width, int height, uint32_t dotsPerMetre) {
  const auto le = test::LittleEndian;
  uint32_t stride = (static_cast<uint32_t>(width) + 31) / 32 * 4;
  uint32_t offset = 14 + 40 + 8;
  std::string bmp = "BM" + le(offset + stride * height, 4) + le(0, 4) + le(offset, 4);
  bmp += le(40, 4) + le(width, 4) + le(height, 4) + le(1, 2) + le(1, 2) + le(0, 4) + le(stride * height, 4) +
         le(dotsPerMetre, 4) + le(dotsPerMetre, 4) + le(2, 4) + le(0, 4);
  bmp += le(0, 4) + le(0xFFFFFF, 4);
  bmp.append(static_cast<size_t>(stride) * height, '\0');
  return bmp;
}

// Bounds the address space of this (child) process to what it has mapped
// now plus room, so that the library's allocations beyond it fail.
void LimitAddressSpace(uint64_t room) {
  const std::string status = test::ReadFile("/proc/self/status");
  rlimit limit{};
  limit.rlim_cur = limit.rlim_max = std::stoull(status.substr(status.find("VmSize:") + 7)) * 1024 + room;
  if (setrlimit(RLIMIT_AS, &limit) != 0) std::exit(2);
}

class ImagePrinterTest : public test::JobTest {
 protected:
  ImagePrinterTest() {
    test::TFakePrinter& fake = InstallFakePrinter();
    fake.Names = {"Main"};
    fake.Papers["Main"] = {"A4"};
    // 4760 x 6779 printable at 600 dpi, offset by the margins.
    fake.PaperRects["A4"] = {{0, 0, 4960, 7016}, {100, 110, 4860, 6889}};
    fake.XDpi = fake.YDpi = 600;
    JobFilesEncrypted = false;
  }
  ~ImagePrinterTest() override {
    JobFilesEncrypted = false;
    EncryptionMetadata.clear();
    ClientRsaKey.reset();
  }

  // Copies a fixture (or writes bytes) under the given file name.
  std::string Stored(const std::string& name, const std::string& fixture) {
    std::string path = temp.File(name);
    std::filesystem::copy_file(Fixture(fixture), path);
    return path;
  }
  void Print(const std::string& path, int32_t copies = 1) {
    JobContext context{app, commands, 300};
    PrintImageFile(context, path, copies);
  }
  std::vector<test::DrawCall>& Draws() { return *printer->Draws; }
  bool Began() const {
    return std::find(printer->Log->begin(), printer->Log->end(), "DoBeginDoc") != printer->Log->end();
  }
};

TEST_F(ImagePrinterTest, PlacementTagsTable) {
  struct Case {
    const char* Name;
    int32_t Width, Height, Left, Top;
    char Orientation;
  };
  const Case cases[] = {
      {"ticket PW=2.5 PH=1 PX=0.25 PY=0.5 PO=L.png", 750, 300, 75, 150, 'L'},
      {"PX=0.375 x.png", 0, 0, 112, 0, 0},           // 112.5 goes to the even neighbour
      {"PX=0.125 PY=1.1983.png", 0, 0, 38, 359, 0},  // 37.5 up, 359.49 down
      {"PW=2.5.7 PH=1.png", 750, 300, 0, 0, 0},      // the run ends at the second point
      {"PW=4.jpg", 1200, 0, 0, 0, 0},                // "4." then "jpg"
      {"PH=2 PW=1.png", 300, 600, 0, 0, 0},          // order does not matter
      {"PH=2 only.png", 0, 0, 0, 0, 0},              // no width: the height is not sought
      {"pw=4 ph=4 po=L.png", 0, 0, 0, 0, 0},         // letters are case-sensitive
      {"PW=x PW=3 PH=1.png", 0, 0, 0, 0, 0},         // only the first PW= counts; no width, no height
      {"PO=l.png", 0, 0, 0, 0, 'l'},
      {"x PO=", 0, 0, 0, 0, 0},
      {"PO=PPO=L", 0, 0, 0, 0, 'P'},
      {"PW=.5 PH=5. PX=007.png", 150, 1500, 2100, 0, 0},
      {"PW=0.001 PH=0.001.png", 0, 0, 0, 0, 0},
      {"PW=99999999999999999999 PH=1.png", 2147483647, 300, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TImagePlacement p = ReadImagePlacementTags(c.Name, 300, 300);
    EXPECT_EQ(p.Width, c.Width);
    EXPECT_EQ(p.Height, c.Height);
    EXPECT_EQ(p.Left, c.Left);
    EXPECT_EQ(p.Top, c.Top);
    EXPECT_EQ(p.Orientation, c.Orientation);
  }
  // Horizontal lengths use XDPI, vertical ones YDPI.
  TImagePlacement p = ReadImagePlacementTags("PW=1 PH=1 PX=1 PY=1", 300, 600);
  EXPECT_EQ(p.Width, 300);
  EXPECT_EQ(p.Height, 600);
  EXPECT_EQ(p.Left, 300);
  EXPECT_EQ(p.Top, 600);
  EXPECT_EQ(FileNamePart("/a/PW=1/b\\c PW=2.png"), "c PW=2.png");
  try {
    ReadImagePlacementTags("PX=.png", 300, 300);
    FAIL();
  } catch (const EConvertError& error) {
    EXPECT_EQ(error.Message(), "\".\" is an invalid float");
  }
}

TEST_F(ImagePrinterTest, PlacedImageFillsItsRectangleInLandscape) {
  printer->XDpi = printer->YDpi = 300;
  std::string path = Stored("ticket PW=2.5 PH=1 PX=0.25 PY=0.5 PO=L.png", "photo.jpg");
  Print(path, 3);
  ASSERT_EQ(Draws().size(), 1u);
  EXPECT_EQ(Draws()[0].Page, 1);
  EXPECT_EQ(Draws()[0].Rect, (TRect{75, 150, 825, 450}));
  EXPECT_EQ(Draws()[0].BitmapWidth, 48);
  EXPECT_EQ(Draws()[0].BitmapHeight, 32);
  EXPECT_EQ(Printer->Orientation(), PrinterOrientation::Landscape);
  EXPECT_EQ(Printer->Title, "ticket PW=2.5 PH=1 PX=0.25 PY=0.5 PO=L.png");
  EXPECT_EQ(Printer->Copies(), 3);
  EXPECT_EQ(printer->Documents, 1);
  EXPECT_FALSE(Printer->Printing());
  EXPECT_TRUE(ui.Boxes.empty());
  EXPECT_FALSE(app.Terminated());

  // The orientation stays for the next file; "P" turns it back.
  Print(Stored("plain.png", "photo.jpg"));
  EXPECT_EQ(Printer->Orientation(), PrinterOrientation::Landscape);
  Print(Stored("PO=P.png", "photo.jpg"));
  EXPECT_EQ(Printer->Orientation(), PrinterOrientation::Portrait);
}

// The worked example: 2480 x 3508 pixels at 11811 dots per metre on a 600
// dpi printer with a printable area of 4760 x 6779.
TEST_F(ImagePrinterTest, FitRuleScalesToThePrintableAreaAtItsOwnResolution) {
  std::string path = temp.File("a4 scan.bmp");
  test::WriteFile(path, OneBitBmp(2480, 3508, 11811));
  Print(path);
  ASSERT_EQ(Draws().size(), 1u);
  EXPECT_EQ(Draws()[0].Rect, (TRect{0, 0, 4760, 6733}));
  EXPECT_EQ(Draws()[0].BitmapWidth, 2480);
  EXPECT_EQ(Draws()[0].BitmapHeight, 3508);

  // Tags that give no rectangle select the fit rule: a width alone, a height
  // alone, a width that rounds to 0; PX and PY are then not used.
  for (const char* name : {"PW=4 PX=1 PY=1.bmp", "PH=4.bmp", "PW=0.0001 PH=2.bmp"}) {
    SCOPED_TRACE(name);
    Draws().clear();
    std::filesystem::copy_file(path, temp.File(name));
    Print(temp.File(name));
    ASSERT_EQ(Draws().size(), 1u);
    EXPECT_EQ(Draws()[0].Rect, (TRect{0, 0, 4760, 6733}));
  }
  // A tag in a folder name is not read.
  std::filesystem::create_directory(temp.File("PW=1 PH=1"));
  std::filesystem::copy_file(path, temp.File("PW=1 PH=1/scan.bmp"));
  Draws().clear();
  Print(temp.File("PW=1 PH=1/scan.bmp"));
  ASSERT_EQ(Draws().size(), 1u);
  EXPECT_EQ(Draws()[0].Rect, (TRect{0, 0, 4760, 6733}));
}

TEST_F(ImagePrinterTest, FitRuleKeepsProportions) {
  Print(Stored("wide.png", "gradient.png"));
  ASSERT_EQ(Draws().size(), 1u);
  // 40 x 30 pixels at 72 dpi are 333 x 250 device pixels; the width limits.
  EXPECT_EQ(Draws()[0].Rect, (TRect{0, 0, 4760, 3574}));
  EXPECT_EQ(FitImageRect({400, 300}, 6779, 4760), (TRect{0, 0, 6347, 4760}));
  EXPECT_EQ(FitImageRect({4960, 7016}, 4760, 6779), (TRect{0, 0, 4760, 6733}));
  EXPECT_EQ(FitImageRect({0, 0}, 4760, 6779), (TRect{}));
}

TEST_F(ImagePrinterTest, AnExplicitRectangleMayLeaveThePrintableArea) {
  Print(Stored("PW=20 PH=20 PX=-1 PY=5.png", "photo.jpg"));
  ASSERT_EQ(Draws().size(), 1u);
  // "-" is no part of a number: PX= gives nothing.
  EXPECT_EQ(Draws()[0].Rect, (TRect{0, 3000, 12000, 15000}));
}

TEST_F(ImagePrinterTest, EveryReadableKindReachesTheCanvasWithItsColours) {
  struct Case {
    const char* Fixture;
    int Width, Height;
    uint32_t TopLeft;
  };
  const Case cases[] = {
      {"green.bmp", 20, 10, 0x008000},    {"yellow.gif", 16, 16, 0xFFFF00},    {"photo.jpg", 48, 32, 0},
      {"gradient.png", 40, 30, 0xFF0000}, {"multipage.tif", 30, 20, 0xFF0000},  // not a job: its first page alone
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Fixture);
    TFreeBitmap image;
    image.Load(Fixture(c.Fixture));
    TPrintPicture picture = ToPrintBitmap(image, 0, ImageColour::AsIs);
    ASSERT_EQ(picture.Format().Width, c.Width);
    ASSERT_EQ(picture.Format().Height, c.Height);
    if (c.TopLeft) {
      EXPECT_EQ(PixelAt(picture, 0, 0), c.TopLeft);
    }
    EXPECT_TRUE(IsImageFile(Fixture(c.Fixture)));
    Draws().clear();
    Print(Stored(std::string("copy-") + c.Fixture, c.Fixture));
    ASSERT_EQ(Draws().size(), 1u);
    EXPECT_EQ(Draws()[0].BitmapWidth, c.Width);
    EXPECT_EQ(Draws()[0].BitmapHeight, c.Height);
  }
}

// Pictures reach the canvas at the depth of their kind: a bilevel scan stays
// one bit a pixel and palettes stay palettes; others come as 8-bit grey or
// RGB, whatever their samples (16 bits, floating point).
TEST_F(ImagePrinterTest, PicturesKeepTheDepthOfTheirKind) {
  test::WriteFile(temp.File("bilevel.bmp"), OneBitBmp(37, 5, 3937));
  constexpr uint32_t Any = 0x1000000;  // a colour not checked
  const struct {
    std::string File;
    ImageColour Colour;
    bool Indexed;
    int Bits, Components;
    uint32_t TopLeft;
  } cases[] = {
      {temp.File("bilevel.bmp"), ImageColour::AsIs, true, 1, 1, 0x000000},
      {Fixture("palette.gif"), ImageColour::AsIs, true, 1, 3, 0xFF0000},
      {Fixture("palette.gif"), ImageColour::Grey, true, 1, 1, 0x363636},
      {Fixture("photo.jpg"), ImageColour::Grey, false, 8, 1, Any},
      {Fixture("rgba16.png"), ImageColour::AsIs, false, 8, 3, 0xFF0000},
      {Fixture("grey-float.tif"), ImageColour::AsIs, false, 8, 1, 0x808080},
      {Fixture("rgb-float.tif"), ImageColour::AsIs, false, 8, 3, 0xFF8000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.File);
    TFreeBitmap image;
    image.Load(c.File);
    TPrintPicture picture = ToPrintBitmap(image, 0, c.Colour);
    const TPictureFormat& f = picture.Format();
    EXPECT_EQ(f.Indexed(), c.Indexed);
    EXPECT_EQ(f.Bits, c.Bits);
    EXPECT_EQ(f.Components, c.Components);
    EXPECT_EQ(f.Width, static_cast<int32_t>(image.GetWidth()));
    if (c.TopLeft != Any) {
      EXPECT_EQ(PixelAt(picture, 0, 0), c.TopLeft) << std::hex << PixelAt(picture, 0, 0);
    }
  }
}

TEST_F(ImagePrinterTest, GreyAndTurnedCopies) {
  TFreeBitmap image;
  image.Load(Fixture("gradient.png"));  // red at the top, blue at the bottom
  TPrintPicture grey = ToPrintBitmap(image, 0, ImageColour::Grey);
  ASSERT_EQ(grey.Format().Width, 40);
  EXPECT_EQ(grey.Format().Components, 1);
  for (int y : {0, 15, 29}) EXPECT_TRUE(IsGrey(PixelAt(grey, 5, y))) << std::hex << PixelAt(grey, 5, y);
  // The turn goes with the picture for the canvas; the rows stay as stored
  // (where turned pictures land is the canvas's test).
  const struct {
    int32_t Angle;
    int Turns, DrawnWidth, DrawnHeight;
  } turns[] = {{0, 0, 40, 30}, {90, 1, 30, 40}, {180, 2, 40, 30}, {270, 3, 30, 40}};
  for (const auto& t : turns) {
    TPrintPicture turned = ToPrintBitmap(image, t.Angle, ImageColour::AsIs);
    EXPECT_EQ(turned.Format().QuarterTurns, t.Turns);
    EXPECT_EQ(turned.Format().DrawnWidth(), t.DrawnWidth);
    EXPECT_EQ(turned.Format().DrawnHeight(), t.DrawnHeight);
    EXPECT_EQ(PixelAt(turned, 0, 0), 0xFF0000);
    EXPECT_EQ(PixelAt(turned, 0, 29), 0x0000FF);
  }
  // The image itself stays as it was.
  EXPECT_EQ(image.GetWidth(), 40u);
  // Transparent pixels show as the paper under them.
  TFreeBitmap transparent;
  transparent.Load(Fixture("transparent.png"));
  TPrintPicture onPaper = ToPrintBitmap(transparent, 0, ImageColour::AsIs);
  ASSERT_EQ(onPaper.Format().Width, 20);
  EXPECT_EQ(PixelAt(onPaper, 2, 2), 0xFF0000);
  EXPECT_EQ(PixelAt(onPaper, 15, 5), 0xFFFFFF);
  // An empty image gives an empty picture.
  TFreeBitmap empty;
  EXPECT_TRUE(ToPrintBitmap(empty, 90, ImageColour::Grey).Format().Empty());
}

TEST_F(ImagePrinterTest, WhatTheLibraryCannotReadPrintsAnEmptyPage) {
  std::string path = temp.File("notes.png");
  test::WriteFile(path, "plain text, not a picture");
  // Readable by its name's extension, unreadable by content.
  EXPECT_TRUE(IsImageFile(path));
  Print(path);
  EXPECT_TRUE(Draws().empty());
  EXPECT_EQ(printer->Documents, 1);
  EXPECT_TRUE(ui.Boxes.empty());

  std::string text = temp.File("notes.txt");
  test::WriteFile(text, "plain text");
  EXPECT_FALSE(IsImageFile(text));
  EXPECT_FALSE(IsImageFile(temp.File("missing.doc")));
}

TEST_F(ImagePrinterTest, ALonePointInATagEndsTheJobBeforeTheDocument) {
  try {
    Print(Stored("PW=. PH=1.png", "photo.jpg"));
    FAIL();
  } catch (const EConvertError& error) {
    EXPECT_EQ(error.Message(), "\".\" is an invalid float");
  }
  EXPECT_FALSE(Began());
  EXPECT_FALSE(Printer->Printing());
}

TEST_F(ImagePrinterTest, WithoutPrintersTheClosingEndDocReportsInsteadOfTheFirstError) {
  printer->Names.clear();
  Printer->Refresh();
  try {
    Print(Stored("a.png", "photo.jpg"));
    FAIL();
  } catch (const EPrinter& error) {
    EXPECT_EQ(error.Message(), "Printer is not printing");
  }
  EXPECT_FALSE(Began());
}

TEST_F(ImagePrinterTest, AnEndDocErrorLeavesAfterTheDrawing) {
  Printer->SetRawMode(true);  // the routine turns raw mode off first
  printer->FailEndDoc = true;
  try {
    Print(Stored("a.png", "photo.jpg"));
    FAIL();
  } catch (const Exception& error) {
    EXPECT_EQ(error.Message(), "end failed");
  }
  EXPECT_FALSE(Printer->RawMode());
  EXPECT_EQ(Draws().size(), 1u);
  // The failed end dropped the document: the next one can begin.
  EXPECT_FALSE(Printer->Printing());
  EXPECT_EQ(printer->Log->back(), "DoEndDoc aborted");
}

// Encrypted job files, made by the openssl command line as the server does.
class EncryptedImageTest : public ImagePrinterTest {
 protected:
  void Encrypt(const std::string& plainPath, const std::string& encryptedPath) {
    test::OpenSslCli cli(temp.Path());
    ClientRsaKey = CreateJobKeyPair(1024);
    std::string pem = cli.PublicPemFromXml(ClientRsaKey->PublicKeyXml(), "client");
    const std::string password = "Pa55word", salt = "NaCl", iv = "0123456789abcdef", iterations = "1000";
    std::string metadata;
    for (const std::string* v : {&password, &salt, &iv, &iterations}) {
      metadata += (metadata.empty() ? "" : "|") + Base64Encode(cli.RsaEncrypt(pem, *v));
    }
    EncryptionMetadata = UrlEncode(metadata);
    // The command line takes no blanks in paths.
    cli.AesCbcEncryptFile(plainPath, temp.File("encrypted"), cli.Pbkdf2Sha1Key(password, salt, 1000), iv);
    std::filesystem::rename(temp.File("encrypted"), encryptedPath);
    JobFilesEncrypted = true;
  }
};

TEST_F(EncryptedImageTest, PrintsTheDecryptedPicture) {
  std::string path = temp.File("secret PW=1 PH=1.jpg");
  Encrypt(Fixture("photo.jpg"), path);
  Print(path);
  ASSERT_EQ(Draws().size(), 1u);
  EXPECT_EQ(Draws()[0].Rect, (TRect{0, 0, 600, 600}));
  EXPECT_EQ(Draws()[0].BitmapWidth, 48);
  EXPECT_TRUE(ui.Boxes.empty());
}

TEST_F(EncryptedImageTest, ADecryptionErrorIsShownAndNothingPrints) {
  std::string path = temp.File("secret.jpg");
  Encrypt(Fixture("photo.jpg"), path);
  EncryptionMetadata = "only|three|parts";
  Print(path);
  ASSERT_EQ(ui.Boxes.size(), 1u);
  EXPECT_EQ(ui.Boxes[0].Caption, "Trellumo Error");
  EXPECT_EQ(ui.Boxes[0].Type, DialogType::Error);
  EXPECT_EQ(ui.Boxes[0].Text.rfind("Error while decrypting: Exception\r\n", 0), 0u) << ui.Boxes[0].Text;
  EXPECT_TRUE(app.Terminated());
  EXPECT_FALSE(Began());

  // A file that is not there is reported the same way.
  ui.Boxes.clear();
  Print(temp.File("gone.jpg"));
  ASSERT_EQ(ui.Boxes.size(), 1u);
  EXPECT_EQ(ui.Boxes[0].Text,
            "Error while decrypting: EFOpenError\r\nUnable to open file \"" + temp.File("gone.jpg") + "\"");
  EXPECT_FALSE(Began());
}

// A file damaged in its last blocks, or cut short by whole blocks, does not
// decrypt: the box, and no document.
TEST_F(EncryptedImageTest, AFileDamagedInItsLastBlocksPrintsNothing) {
  const std::string path = temp.File("secret.jpg");
  Encrypt(Fixture("photo.jpg"), path);
  const std::string cipher = test::ReadFile(path);
  struct Case {
    const char* Name;
    std::string Bytes;
  };
  std::string lastBlock = cipher, blockBefore = cipher;
  lastBlock[lastBlock.size() - 5] ^= 0x5A;
  blockBefore[blockBefore.size() - 17] ^= 0x01;  // turns the padding's last byte
  const Case cases[] = {{"the last block", lastBlock},
                        {"the block before the last", blockBefore},
                        {"a block short", cipher.substr(0, cipher.size() - 16)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ui.Boxes.clear();
    test::WriteFile(path, c.Bytes);
    Print(path);
    ASSERT_EQ(ui.Boxes.size(), 1u);
    EXPECT_EQ(ui.Boxes[0].Text,
              "Error while decrypting: Exception\r\nDecryption error: Invalid padding: wrong key or damaged file");
    EXPECT_FALSE(Began());
    EXPECT_TRUE(Draws().empty());
  }
}

// The file cut under the library while it reads: the library gets a short
// read, but the image is not kept and the stream's failure passes on.
TEST_F(EncryptedImageTest, ADecryptionFailureWhileTheLibraryReadsIsRaised) {
  const std::string plain = temp.File("page.tif"), path = temp.File("secret.tif");
  test::WriteFile(plain, test::MakeTiff({{400, 400}}));  // more than the stream's window
  Encrypt(plain, path);
  TFileStream file(path, FileMode::OpenRead);
  TDecryptingStream stream(file, JobKeyParams(EncryptionMetadata, *ClientRsaKey));
  ASSERT_EQ(::truncate(path.c_str(), 100000), 0);
  TFreeBitmap image;
  try {
    image.LoadFromStream(stream);
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Decryption error: Stream read error");
  }
  EXPECT_FALSE(image.IsValid());
}

// Pictures whose decoding would cross the memory budget end with the box
// before anything is decoded or begun; the same picture under a budget that
// holds it prints.
TEST_F(ImagePrinterTest, APictureTooLargeForTheMemoryBudgetIsRefusedFromItsHeader) {
  test::ScopedPictureBudget budget(uint64_t{1} << 20);
  // A GIF's size is read from its logical screen and first frame.
  std::string gif = "GIF89a" + test::LittleEndian(2000, 2) + test::LittleEndian(10, 2) + std::string("\x80\0\0", 3);
  gif += std::string(6, '\0') + "\x2c" + test::LittleEndian(0, 4) + test::LittleEndian(10, 2) +
         test::LittleEndian(1000, 2) + std::string("\0\x02\x02\x44\x01\0\x3b", 7);
  struct Case {
    const char* Name;
    std::string Bytes;
    std::string Message;
  };
  const Case cases[] = {
      {"big.png", test::MakePng(1000, 1000, test::PngColour::Rgba, 1), "1000 x 1000 pixels of 32 bits"},
      {"big.jpg", test::ReadFile(Fixture("photo.jpg")), ""},  // 48 x 48: prints
      {"big.gif", gif, "2000 x 1000 pixels of 8 bits"},
      {"small.png", test::MakePng(300, 300, test::PngColour::Rgb, 300), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ui.Boxes.clear();
    printer->Log->clear();
    Draws().clear();
    const std::string path = temp.File(c.Name);
    test::WriteFile(path, c.Bytes);
    Print(path);
    if (c.Message.empty()) {
      EXPECT_TRUE(ui.Boxes.empty()) << ui.Boxes[0].Text;
      EXPECT_EQ(Draws().size(), 1u);
      continue;
    }
    ASSERT_EQ(ui.Boxes.size(), 1u);
    EXPECT_EQ(ui.Boxes[0].Caption, "Trellumo Error");
    EXPECT_THAT(ui.Boxes[0].Text,
                testing::StartsWith("Error: Exception\r\nThe picture is too large to print: " + c.Message + " need "));
    EXPECT_THAT(ui.Boxes[0].Text, testing::EndsWith(" MiB of memory, more than the 1 MiB a picture may take."));
    EXPECT_TRUE(app.Terminated());
    EXPECT_FALSE(Began());
  }
}

// A picture whose size passed the check but that the library then finds no
// memory for gets the ceiling's box, not the empty page of a file it cannot
// read: a PNG and a TIFF page of 15000 x 15000 pixels, under an address-space
// limit a little above what the process has mapped, with the budget opened
// wide. The damaged file beside them still prints its empty page.
TEST_F(ImagePrinterTest, APictureTheLibraryFindsNoMemoryForGetsTheCeilingsBox) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizer's shadow alone takes terabytes of address space, past any limit";
#endif
  const std::string png = temp.File("big.png");
  test::WriteFile(png, test::MakePng(15000, 15000, test::PngColour::GreyAlpha, 15000, 16));
  const std::string damaged = temp.File("damaged.png");
  const std::string small = test::MakePng(300, 300, test::PngColour::Rgb, 300);
  test::WriteFile(damaged, small.substr(0, small.size() / 2) + std::string(64, '\x55'));
  const std::string tiff = temp.File("pages.ztif");
  test::WriteFile(tiff, test::MakeTiff({{300, 200}, {15000, 15000, 3, 100, 0, false}}) +
                            test::JobOptionsBlock({"0", "A", "0", "0", "0", "D", "0", "0", "1"}));
  test::ScopedPictureBudget budget(uint64_t{1} << 40);
  auto child = [&] {
    LimitAddressSpace(uint64_t{256} << 20);
    Print(png);
    const bool pngBox = ui.Boxes.size() == 1 && ui.Boxes[0].Text ==
                                                    "Error: Exception\r\nThe picture is too large to print: "
                                                    "15000 x 15000 pixels of 64 bits need 1858 MiB of memory, "
                                                    "more than the program could get.";
    const bool pngNothing = !Began() && Draws().empty();
    ui.Boxes.clear();
    Print(damaged);
    const bool damagedEmptyPage = ui.Boxes.empty() && Began() && Draws().empty() && printer->Documents == 1;
    JobContext context{app, commands, 300};
    PrintTiffFile(context, tiff, 1);
    const bool tiffBox = ui.Boxes.size() == 1 &&
                         ui.Boxes[0].Text.rfind(
                             "Error: Exception\r\nPage 2 of the TIF file is too large to "
                             "print: 15000 x 15000 pixels of 24 bits need ",
                             0) == 0 &&
                         ui.Boxes[0].Text.find("more than the program could get.") != std::string::npos;
    EXIT_WITH(pngBox && pngNothing && damagedEmptyPage && tiffBox && printer->Documents == 2);
  };
  EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
}

// A TIFF whose one strip is a progressive JPEG of 16000 x 16000 grey pixels
// (half a megabyte): the library's picture and the strip buffer fit under
// the address-space limit, libjpeg's coefficients (512 MiB) do not. libjpeg's
// "Insufficient memory" comes through libtiff, whose strip stays unfilled:
// the picture, either way its grey runs, gets the ceiling's box instead of
// printing as a black or an empty sheet, and so does such a page of a TIFF
// job, whose first page prints. A small picture after them prints.
TEST_F(ImagePrinterTest, AJpegStripItsDecoderFindsNoMemoryForGetsTheBoxNotABlackPage) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizer's shadow alone takes terabytes of address space, past any limit";
#endif
  test::TiffLayoutSpec strip;
  strip.Width = strip.Height = 16000;
  strip.Compression = 7;  // JPEG
  strip.RawChunk = test::MakeProgressiveJpeg(16000, 16000, 1, 0);  // its DC scan alone
  const std::string blackIsZero = temp.File("black is zero.tif"), whiteIsZero = temp.File("white is zero.tif");
  test::WriteTiff(blackIsZero, {strip});
  strip.Photometric = 0;
  test::WriteTiff(whiteIsZero, {strip});
  strip.Photometric = 1;
  test::TiffLayoutSpec first;
  first.Width = 300;
  first.Height = 200;
  const std::string pages = temp.File("pages.tif"), job = temp.File("pages.ztif");
  test::WriteTiff(pages, {first, strip});
  test::WriteFile(job, test::ReadFile(pages) + test::JobOptionsBlock({"0", "A", "0", "0", "0", "D", "0", "0", "1"}));
  const std::string small = temp.File("small.png");
  test::WriteFile(small, test::MakePng(60, 40, test::PngColour::Rgb, 40));
  test::ScopedPictureBudget budget(uint64_t{1} << 40);
  auto child = [&] {
    LimitAddressSpace(uint64_t{640} << 20);
    const std::string box =
        "Error: Exception\r\nThe picture is too large to print: 16000 x 16000 pixels of 8 bits need ";
    bool ok = true;
    for (const std::string& path : {blackIsZero, whiteIsZero}) {
      ui.Boxes.clear();
      Print(path);
      ok = ok && ui.Boxes.size() == 1 && ui.Boxes[0].Text.rfind(box, 0) == 0 &&
           ui.Boxes[0].Text.find("more than the program could get.") != std::string::npos;
      if (!ok) std::cerr << (ui.Boxes.empty() ? std::string("no box") : ui.Boxes[0].Text) << "\n";
      ok = ok && !Began() && Draws().empty();
    }
    ui.Boxes.clear();
    JobContext context{app, commands, 300};
    PrintTiffFile(context, job, 1);
    ok = ok && ui.Boxes.size() == 1 &&
         ui.Boxes[0].Text.rfind("Error: Exception\r\nPage 2 of the TIF file is too large to print: 16000 x 16000", 0) ==
             0 &&
         ui.Boxes[0].Text.find("more than the program could get.") != std::string::npos;
    if (!ok) std::cerr << (ui.Boxes.empty() ? std::string("no box") : ui.Boxes[0].Text) << "\n";
    ok = ok && printer->Documents == 1 && Draws().size() == 1;
    ui.Boxes.clear();
    Print(small);
    ok = ok && ui.Boxes.empty() && printer->Documents == 2 && Draws().size() == 2;
    EXIT_WITH(ok);
  };
  EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
}

TEST_F(EncryptedImageTest, AnEncryptedPictureTooLargeForTheBudgetIsRefusedAsTooLarge) {
  test::ScopedPictureBudget budget(uint64_t{1} << 20);
  const std::string plain = temp.File("big.png"), path = temp.File("secret.png");
  test::WriteFile(plain, test::MakePng(1000, 1000, test::PngColour::Rgb, 1));
  Encrypt(plain, path);
  Print(path);
  ASSERT_EQ(ui.Boxes.size(), 1u);
  EXPECT_THAT(ui.Boxes[0].Text,
              testing::StartsWith("Error: Exception\r\nThe picture is too large to print: 1000 x 1000 pixels of 24 "
                                  "bits need "));
  EXPECT_FALSE(Began());
}

// What ordinary pictures and the attacks of the past need, against the
// ceiling of 2 GiB on a machine with memory to spare.
TEST(PictureMemoryTest, OrdinaryPicturesFitAndHugeOnesDoNot) {
  struct Case {
    const char* Name;
    FREE_IMAGE_FORMAT Format;
    uint64_t Width, Height;
    unsigned Bits;
    bool Fits;
  };
  const Case cases[] = {
      {"6000 x 4000 JPEG photo", FIF_JPEG, 6000, 4000, 24, true},
      {"8000 x 6000 JPEG photo", FIF_JPEG, 8000, 6000, 24, true},
      {"8000 x 6000 PNG with alpha", FIF_PNG, 8000, 6000, 32, true},
      {"20000 x 20000 bilevel scan", FIF_TIFF, 20000, 20000, 1, true},
      {"10000 x 10000 colour TIFF page", FIF_TIFF, 10000, 10000, 24, true},
      {"40000 x 40000 RGBA PNG", FIF_PNG, 40000, 40000, 32, false},
      {"30000 x 30000 RGB PNG", FIF_PNG, 30000, 30000, 24, false},
      {"65535 x 65535 GIF", FIF_GIF, 65535, 65535, 8, false},
      {"4294967295 square", FIF_BMP, 4294967295u, 4294967295u, 128, false},
  };
  TPictureMemoryBounds saved = PictureMemoryBounds;
  PictureMemoryBounds = {};
  PictureMemoryBounds.AvailableMemory = [] { return std::optional<uint64_t>(uint64_t{16} << 30); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TPictureDimensions picture;
    picture.Width = c.Width;
    picture.Height = c.Height;
    picture.Bits = c.Bits;
    EXPECT_EQ(PictureMemoryNeed(c.Format, picture) <= PictureMemoryBudget(), c.Fits)
        << PictureMemoryNeed(c.Format, picture);
  }
  // Less memory available lowers the budget.
  PictureMemoryBounds.AvailableMemory = [] { return std::optional<uint64_t>(uint64_t{512} << 20); };
  EXPECT_EQ(PictureMemoryBudget(), uint64_t{384} << 20);
  PictureMemoryBounds = saved;
}

// The sizes we read ourselves, for the formats whose plugin always decodes;
// every header cut short reads as unknown, never past its bytes.
TEST(PictureMemoryTest, HeadersOfFormatsWithoutAHeaderOnlyLoad) {
  const auto le = test::LittleEndian;
  auto be = [](uint32_t value, int bytes) {
    std::string out;
    for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>(value >> (8 * i));
    return out;
  };
  struct Case {
    const char* Name;
    FREE_IMAGE_FORMAT Format;
    std::string Header;
    uint64_t Width, Height;
  };
  const Case cases[] = {
      {"GIF, screen and frame", FIF_GIF,
       "GIF89a" + le(300, 2) + le(200, 2) + std::string("\x81\0\0", 3) + std::string(12, '\0') + "\x21\xf9\x04" +
           std::string(4, '\0') + std::string(1, '\0') + "\x2c" + le(10, 2) + le(0, 2) + le(400, 2) + le(100, 2) +
           std::string(1, '\0'),
       410, 200},
      {"JPEG 2000 codestream", FIF_J2K,
       be(0xFF4F, 2) + be(0xFF51, 2) + be(41, 2) + be(0, 2) + be(5000, 4) + be(3000, 4) + be(1000, 4) + be(0, 4) +
           std::string(18, '\0'),
       4000, 3000},
      {"JP2", FIF_JP2, std::string(20, '\0') + be(22, 4) + "ihdr" + be(700, 4) + be(900, 4) + be(3, 2), 900, 700},
      {"SGI", FIF_SGI, be(474, 2) + std::string(4, '\0') + be(640, 2) + be(480, 2) + be(3, 2), 640, 480},
      {"DDS", FIF_DDS, "DDS " + le(124, 4) + le(0, 4) + le(256, 4) + le(512, 4), 512, 256},
      {"WBMP", FIF_WBMP, std::string("\0\0\x81\x00\x40", 5), 128, 64},
      {"PICT", FIF_PICT, std::string(512, '\0') + be(0, 2) + be(0, 2) + be(0, 2) + be(300, 2) + be(500, 2), 500, 300},
      {"IFF", FIF_IFF, "FORM" + be(100, 4) + "ILBMBMHD" + be(20, 4) + be(320, 2) + be(256, 2), 320, 256},
      {"MNG", FIF_MNG, "\x8aMNG\r\n\x1a\n" + be(28, 4) + "MHDR" + be(100, 4) + be(50, 4), 100, 50},
      {"XBM", FIF_XBM, "#define logo_width 48\n#define logo_height 17\n", 48, 17},
      {"KOALA", FIF_KOALA, "", 320, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TMemoryStream whole(c.Header);
    const std::optional<TPictureDimensions> read = ReadPictureDimensions(c.Format, whole);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->Width, c.Width);
    EXPECT_EQ(read->Height, c.Height);
    EXPECT_EQ(whole.Position(), 0);
    for (size_t cut = 0; cut + 1 < c.Header.size() && c.Format != FIF_KOALA && c.Format != FIF_PICT; ++cut) {
      TMemoryStream part(c.Header.substr(0, cut));
      const std::optional<TPictureDimensions> partial = ReadPictureDimensions(c.Format, part);
      // A cut that only drops what follows the size still reads it.
      if (partial) {
        EXPECT_EQ(partial->Width, c.Width) << cut;
      }
    }
  }
  TMemoryStream other("not a picture at all");
  EXPECT_FALSE(ReadPictureDimensions(FIF_GIF, other).has_value());
  EXPECT_FALSE(ReadPictureDimensions(FIF_SGI, other).has_value());
}

TEST(TiffPageGeometryTest, WorkedExamplesAndRotations) {
  struct Case {
    const char* Name;
    TImageSize Page;
    TTiffLayout Layout;
    bool Turned;
    int32_t Angle;
    TRect Rect;
  };
  // 1728 x 2200 pixels at 200 dpi on a 600 dpi printer: 5184 x 6600.
  const TImageSize upright{5184, 6600}, lying{6600, 5184};
  const Case cases[] = {
      {"fitted, always centred", upright, {0, false, false, 1}, false, 0, {0, 360, 4760, 6420}},
      {"actual size, centred", upright, {0, false, true, 0}, false, 0, {-212, 90, 4972, 6690}},
      {"actual size at the corner", upright, {0, false, false, 0}, false, 0, {0, 0, 5184, 6600}},
      {"lying page turned by auto-rotation", lying, {0, true, false, 1}, true, 90, {0, 360, 4760, 6420}},
      {"lying page, actual size", lying, {0, true, true, 2}, true, 90, {-212, 90, 4972, 6690}},
      {"upright page not turned", upright, {0, true, false, 1}, false, 0, {0, 360, 4760, 6420}},
      {"a square page is never turned", {3000, 3000}, {0, true, false, 0}, false, 0, {0, 0, 3000, 3000}},
      {"rotation 1 swaps the sizes", lying, {1, false, false, 1}, true, 270, {0, 360, 4760, 6420}},
      {"rotation 3 swaps the sizes", lying, {3, true, false, 1}, true, 90, {0, 360, 4760, 6420}},
      {"rotation 2 does not", upright, {2, false, false, 1}, false, 180, {0, 360, 4760, 6420}},
      {"auto-rotation with rotation 2 has no effect", lying, {2, true, false, 1}, false, 180, {0, 1520, 4760, 5259}},
      {"a code beyond 3: no angle, odd swaps", lying, {5, false, false, 1}, true, 0, {0, 360, 4760, 6420}},
      {"an empty page fitted", {0, 0}, {0, false, false, 1}, false, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TTiffPageGeometry g = TiffPageGeometry(c.Page, c.Layout, 4760, 6779);
    EXPECT_EQ(g.Turned, c.Turned);
    EXPECT_EQ(g.Angle, c.Angle);
    EXPECT_EQ(g.Rect, c.Rect) << g.Rect.Left << " " << g.Rect.Top << " " << g.Rect.Right << " " << g.Rect.Bottom;
  }
}

TEST(TiffPageGeometryTest, SizeOnPaperAndPicturesOfThePages) {
  // The fixture's pages: 30 x 20 at 100 dpi red, 60 x 40 at 200 blue, 90 x 60
  // at 300 grey; the colour ones of 16 bits per sample, the grey one 16-bit.
  const uint32_t colours[] = {0xFF0000, 0x0000FF, 0x7E7E7E};
  TMemoryStream tiff;
  tiff.LoadFromFile(Fixture("multipage.tif"));
  TFreeMultiBitmap pages;
  ASSERT_TRUE(pages.OpenFromMemory(reinterpret_cast<const uint8_t*>(tiff.Bytes().data()), tiff.Bytes().size()));
  ASSERT_EQ(pages.GetPageCount(), 3);
  for (int i = 0; i < 3; ++i) {
    TFreeBitmap page;
    ASSERT_TRUE(pages.LockPage(i, page));
    TImageSize size = ImageSizeOnPrinter(page, 600, 300);
    EXPECT_EQ(size.Width, 180);
    EXPECT_EQ(size.Height, 60);
    TPrintPicture picture = ToPrintBitmap(page, 90, ImageColour::AsIs);
    ASSERT_EQ(picture.Format().DrawnWidth(), 20 * (i + 1));
    EXPECT_EQ(PixelAt(picture, 0, 0), colours[i]);
    TPrintPicture grey = ToPrintBitmap(page, 0, ImageColour::Grey);
    ASSERT_EQ(grey.Format().Width, 30 * (i + 1));
    EXPECT_TRUE(IsGrey(PixelAt(grey, 0, 0)));
    EXPECT_NE(PixelAt(grey, 0, 0), 0u);
    pages.UnlockPage(page);
  }
  TFreeBitmap empty;
  EXPECT_EQ(ImageSizeOnPrinter(empty, 600, 600).Width, 0);
}

}  // namespace
}  // namespace zorp
