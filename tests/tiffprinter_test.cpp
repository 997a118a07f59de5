// The TIFF job printer over the real image library and a scripted printer:
// which pages reach the canvas, in which order, where and how large, under
// the job's options; encrypted jobs; a document that is no TIFF.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>

#include "jobcrypto/jobcrypto.h"
#include "jobcrypto/jobstate.h"
#include "jobs/clientjob.h"
#include "jobs/fileprinters.h"
#include "jobs/joboptions.h"
#include "platform/application.h"
#include "platform/scripted_ui.h"
#include "platform/text.h"
#include "printers/QivPrinters.h"
#include "support/fake_printer.h"
#include "support/job_files.h"
#include "support/job_test.h"
#include "support/pictures.h"
#include "support/test_support.h"

namespace zorp {
namespace {

const std::string Fixtures = ZORP_FIXTURES;

// One drawn page: its page in the document, the rectangle, the picture size.
struct Drawn {
  int32_t Page;
  TRect Rect;
  int32_t Width, Height;
  bool operator==(const Drawn&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Drawn& d) {
  return out << "page " << d.Page << " (" << d.Rect.Left << ", " << d.Rect.Top << ", " << d.Rect.Right << ", "
             << d.Rect.Bottom << ") " << d.Width << "x" << d.Height;
}

class TiffPrinterTest : public test::JobTest {
 protected:
  TiffPrinterTest() {
    test::TFakePrinter& fake = InstallFakePrinter();
    fake.Names = {"Main"};
    fake.Papers["Main"] = {"A4"};
    fake.PaperRects["A4"] = {{0, 0, 4960, 7016}, {100, 110, 4860, 6889}};  // 4760 x 6779
    fake.XDpi = fake.YDpi = 600;
    JobFilesEncrypted = false;
  }
  ~TiffPrinterTest() override {
    JobFilesEncrypted = false;
    EncryptionMetadata.clear();
    ClientRsaKey.reset();
  }

  // The fixture's three pages (30 x 20 at 100 dpi, 60 x 40 at 200, 90 x 60 at
  // 300: each 180 x 120 device pixels) followed by the option block of
  // Grayscale, Pages, ReverseOrder, Rotation, ManualDuplex, DuplexPrompt,
  // AutoRotate, Center, SizeMode.
  std::string JobFile(const std::vector<std::string>& options) {
    return test::ReadFile(Fixtures + "/multipage.tif") + test::JobOptionsBlock(options);
  }
  std::string Store(const std::string& bytes, const std::string& name = "job.ztif") {
    test::WriteFile(temp.File(name), bytes);
    return temp.File(name);
  }
  void Print(const std::string& path, int32_t copies = 1) {
    JobContext context{app, commands, 300};
    PrintTiffFile(context, path, copies);
  }
  std::vector<Drawn> DrawnPages() const {
    std::vector<Drawn> pages;
    for (const test::DrawCall& d : *printer->Draws) pages.push_back({d.Page, d.Rect, d.BitmapWidth, d.BitmapHeight});
    return pages;
  }
};

TEST_F(TiffPrinterTest, EveryPageFittedAndCentredInOneDocument) {
  Print(Store(JobFile({"0", "A", "0", "0", "0", "D", "0", "0", "1"}), "scan PW=1.ztif"), 2);
  const TRect fitted{0, 1803, 4760, 4976};
  EXPECT_EQ(DrawnPages(), (std::vector<Drawn>{{1, fitted, 30, 20}, {2, fitted, 60, 40}, {3, fitted, 90, 60}}));
  EXPECT_EQ(printer->Documents, 1);
  EXPECT_EQ(Printer->Title, "scan PW=1.ztif");
  EXPECT_EQ(Printer->Copies(), 2);
  EXPECT_TRUE(ui.Boxes.empty());
  EXPECT_FALSE(app.Terminated());
}

TEST_F(TiffPrinterTest, OptionsTable) {
  struct Case {
    const char* Name;
    std::vector<std::string> Options;
    std::vector<Drawn> Expected;
  };
  // Actual size: 180 x 120 at the corner, or centred; turned 120 x 180.
  const Case cases[] = {
      {"page list sorted and reversed, actual size",
       {"1", "3,1", "1", "0", "0", "D", "0", "0", "0"},
       {{1, {0, 0, 180, 120}, 90, 60}, {2, {0, 0, 180, 120}, 30, 20}}},
      {"centred at actual size",
       {"0", "2", "0", "0", "0", "D", "0", "1", "0"},
       {{1, {2290, 3330, 2470, 3450}, 60, 40}}},
      {"a quarter turn clockwise swaps the sizes",
       {"0", "1", "0", "1", "0", "D", "0", "1", "0"},
       {{1, {2320, 3300, 2440, 3480}, 20, 30}}},
      {"a half turn does not", {"0", "1", "0", "2", "0", "D", "0", "0", "0"}, {{1, {0, 0, 180, 120}, 30, 20}}},
      {"auto-rotation turns the lying pages",
       {"0", "1-2", "0", "0", "0", "D", "1", "0", "1"},
       {{1, {120, 0, 4639, 6779}, 20, 30}, {2, {120, 0, 4639, 6779}, 40, 60}}},
      {"a page beyond the document draws nothing", {"0", "7", "0", "0", "0", "D", "0", "0", "1"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    printer->Draws->clear();
    printer->Documents = 0;
    Print(Store(JobFile(c.Options)));
    EXPECT_EQ(DrawnPages(), c.Expected);
    EXPECT_EQ(printer->Documents, 1);
    EXPECT_TRUE(ui.Boxes.empty());
  }
}

TEST_F(TiffPrinterTest, AutoRotationPrintsOnPortraitPaper) {
  Printer->SetOrientation(PrinterOrientation::Landscape);
  Print(Store(JobFile({"0", "A", "0", "0", "0", "D", "1", "0", "1"})));
  EXPECT_EQ(Printer->Orientation(), PrinterOrientation::Portrait);
  // With a rotation code, auto-rotation does nothing and the orientation stays.
  Printer->SetOrientation(PrinterOrientation::Landscape);
  Print(Store(JobFile({"0", "A", "0", "2", "0", "D", "1", "0", "1"})));
  EXPECT_EQ(Printer->Orientation(), PrinterOrientation::Landscape);
}

TEST_F(TiffPrinterTest, ManualDuplexPausesBetweenTwoDocuments) {
  ui.BoxAnswers = {DialogButton::OK};
  size_t drawnAtPause = 0;
  ui.OnBox = [&](const MessageBoxRequest&) { drawnAtPause = printer->Draws->size(); };
  Print(Store(JobFile({"0", "A", "0", "0", "1", Base64Encode("Turn the sheets"), "0", "0", "1"})));
  ASSERT_EQ(ui.Boxes.size(), 1u);
  EXPECT_EQ(ui.Boxes[0].Caption, "Duplex");
  EXPECT_EQ(ui.Boxes[0].Text, "Turn the sheets");
  EXPECT_EQ(drawnAtPause, 1u);  // page 2 alone, then pages 1 and 3
  std::vector<Drawn> pages = DrawnPages();
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[0].Width, 60);
  EXPECT_EQ(pages[1].Width, 30);
  EXPECT_EQ(pages[2].Width, 90);
  EXPECT_EQ(printer->Documents, 2);
}

TEST_F(TiffPrinterTest, ADocumentThatIsNoTiffIsReported) {
  Print(Store("this is no picture" + test::JobOptionsBlock({"0", "A", "0", "0", "0", "D", "0", "0", "1"})));
  ASSERT_EQ(ui.Boxes.size(), 1u);
  EXPECT_EQ(ui.Boxes[0].Caption, "Trellumo Error");
  EXPECT_EQ(ui.Boxes[0].Text, "Error: Exception\r\nCould not load TIF file.");
  EXPECT_TRUE(app.Terminated());
  EXPECT_TRUE(printer->Draws->empty());
  EXPECT_EQ(printer->Documents, 0);
}

TEST_F(TiffPrinterTest, APageItemThatIsNoNumberIsReported) {
  Print(Store(JobFile({"0", "a", "0", "0", "0", "D", "0", "0", "1"})));
  ASSERT_EQ(ui.Boxes.size(), 1u);
  EXPECT_EQ(ui.Boxes[0].Text, "Error: EConvertError\r\n\"a\" is an invalid integer");
  EXPECT_TRUE(app.Terminated());
  EXPECT_TRUE(printer->Draws->empty());
}

TEST_F(TiffPrinterTest, EncryptedJobPrintsFromItsDecryptedBytes) {
  ClientRsaKey = CreateJobKeyPair(1024);
  test::RequestEncryption encryption(temp.Path(), *ClientRsaKey);
  EncryptionMetadata = encryption.Metadata();
  JobFilesEncrypted = true;
  std::string path = temp.File("secret.ztif");
  encryption.EncryptFile(JobFile({"0", "2-3", "0", "0", "0", "D", "0", "0", "0"}), path);
  Print(path);
  EXPECT_EQ(DrawnPages(), (std::vector<Drawn>{{1, {0, 0, 180, 120}, 60, 40}, {2, {0, 0, 180, 120}, 90, 60}}));
  EXPECT_TRUE(ui.Boxes.empty());

  // Under another request's key it does not decrypt: the box, nothing printed.
  printer->Draws->clear();
  EncryptionMetadata = test::RequestEncryption(temp.Path(), *CreateJobKeyPair(1024)).Metadata();
  Print(path);
  ASSERT_EQ(ui.Boxes.size(), 1u);
  EXPECT_EQ(ui.Boxes[0].Text.rfind("Error while decrypting: ", 0), 0u) << ui.Boxes[0].Text;
  EXPECT_TRUE(printer->Draws->empty());
}

// A TIFF cut short inside its second page: the page before it prints as a
// job, then the page that cannot be read ends the document with the box,
// whether the cut took the page's directory (written after its data) or
// only its data (directories first).
TEST_F(TiffPrinterTest, APageWhoseBytesAreMissingEndsTheJobAfterThePagesBefore) {
  const std::string fixture = test::ReadFile(Fixtures + "/multipage.tif");  // page 2: data 462 to 727, directory 728
  const std::string upFront = test::MakeTiff({{30, 20}, {60, 40}, {90, 60}});
  const size_t secondData = 8 + 3 * 172 + 30 * 20;
  struct Case {
    const char* Name;
    std::string File;
  };
  const Case cases[] = {{"directory lost", fixture.substr(0, 600)}, {"data cut", upFront.substr(0, secondData + 100)}};
  const std::string options = test::JobOptionsBlock({"0", "A", "0", "0", "0", "D", "0", "0", "0"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ui.Boxes.clear();
    printer->Draws->clear();
    const int32_t documents = printer->Documents;
    Print(Store(c.File + options));
    ASSERT_EQ(DrawnPages().size(), 1u);
    EXPECT_EQ(DrawnPages()[0].Page, 1);
    EXPECT_EQ(printer->Documents, documents + 1);  // page 1 went out
    ASSERT_EQ(ui.Boxes.size(), 1u);
    EXPECT_EQ(ui.Boxes[0].Text,
              "Error: Exception\r\nCould not load page 2 of the TIF file: the file ends before its data.");
    EXPECT_TRUE(app.Terminated());
  }
  // Only the first page asked for: the cut does not matter.
  ui.Boxes.clear();
  printer->Draws->clear();
  Print(Store(fixture.substr(0, 600) + test::JobOptionsBlock({"0", "1", "0", "0", "0", "D", "0", "0", "0"})));
  EXPECT_EQ(DrawnPages().size(), 1u);
  EXPECT_TRUE(ui.Boxes.empty());
}

class EncryptedTiffTest : public TiffPrinterTest {
 protected:
  EncryptedTiffTest() {
    ClientRsaKey = CreateJobKeyPair(1024);
    encryption.emplace(temp.Path(), *ClientRsaKey);
    EncryptionMetadata = encryption->Metadata();
    JobFilesEncrypted = true;
  }
  std::optional<test::RequestEncryption> encryption;
};

// An encrypted job that fails to decrypt, before or while its pages are
// read, prints nothing: the decryption box, no document released.
TEST_F(EncryptedTiffTest, ADecryptionFailureAtAnyPointPrintsNothing) {
  const std::string options = test::JobOptionsBlock({"0", "A", "0", "0", "0", "D", "0", "0", "0"});
  const std::string path = temp.File("secret.ztif");
  encryption->EncryptFile(JobFile({"0", "A", "0", "0", "0", "D", "0", "0", "0"}), path);
  const std::string cipher = test::ReadFile(path);
  std::string lastBlock = cipher, blockBefore = cipher;
  lastBlock[lastBlock.size() - 3] ^= 0x40;
  blockBefore[blockBefore.size() - 17] ^= 0x02;
  for (const std::string& damaged : {lastBlock, blockBefore, cipher.substr(0, cipher.size() - 16)}) {
    ui.Boxes.clear();
    test::WriteFile(path, damaged);
    Print(path);
    ASSERT_EQ(ui.Boxes.size(), 1u);
    EXPECT_EQ(ui.Boxes[0].Text,
              "Error while decrypting: Exception\r\nDecryption error: Invalid padding: wrong key or damaged file");
    EXPECT_TRUE(printer->Draws->empty());
    EXPECT_EQ(printer->Documents, 0);
  }

  // Cut under the reader once the first page was drawn: the pages read so
  // far are not the file, so the document is aborted.
  ui.Boxes.clear();
  encryption->EncryptFile(test::MakeTiff({{300, 300}, {300, 300}, {300, 300}}) + options, path);
  printer->OnEndPage = [&] { ASSERT_EQ(::truncate(path.c_str(), 50000), 0); };
  Print(path);
  printer->OnEndPage = nullptr;
  ASSERT_EQ(ui.Boxes.size(), 1u);
  EXPECT_EQ(ui.Boxes[0].Text, "Error while decrypting: Exception\r\nDecryption error: Stream read error");
  EXPECT_EQ(printer->Documents, 0);
  EXPECT_NE(std::find(printer->Log->begin(), printer->Log->end(), "DoAbort"), printer->Log->end());
  EXPECT_TRUE(app.Terminated());
}

// A page whose decoding would cross the memory budget fails like any page
// that cannot be prepared: the pages before it print, then the box.
// When that is the first page, the document has nothing to print and is
// dropped: no blank sheet comes out.
TEST_F(TiffPrinterTest, APageTooLargeForTheMemoryBudgetEndsTheJobAfterThePagesBefore) {
  test::ScopedPictureBudget budget(uint64_t{1} << 20);
  struct Case {
    const char* Name;
    std::vector<test::TiffPage> Pages;
    int Drawn;
    int Documents;
    int TooLarge;
  };
  const Case cases[] = {
      {"the second page", {{30, 20}, {1000, 1000, 3}, {30, 20}}, 1, 1, 2},
      {"the first page", {{1000, 1000, 3}, {30, 20}}, 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    printer->Draws->clear();
    printer->Log->clear();
    ui.Boxes.clear();
    const int documentsBefore = printer->Documents;
    Print(Store(test::MakeTiff(c.Pages) + test::JobOptionsBlock({"0", "A", "0", "0", "0", "D", "0", "0", "0"})));
    EXPECT_EQ(static_cast<int>(DrawnPages().size()), c.Drawn);
    EXPECT_EQ(printer->Documents - documentsBefore, c.Documents);
    EXPECT_FALSE(printer->Printing());
    ASSERT_EQ(ui.Boxes.size(), 1u);
    EXPECT_THAT(ui.Boxes[0].Text, testing::StartsWith("Error: Exception\r\nPage " + std::to_string(c.TooLarge) +
                                                      " of the TIF file is too large to print: 1000 x 1000 pixels "
                                                      "of 24 bits need "));
    EXPECT_THAT(ui.Boxes[0].Text, testing::EndsWith(" MiB of memory, more than the 1 MiB a picture may take."));
  }
}

}  // namespace
}  // namespace zorp
