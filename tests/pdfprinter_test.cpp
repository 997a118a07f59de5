// The PDF job printer: the page geometry, then whole PDF job files rendered
// by the real engine onto a scripted printer, and once through the real CUPS
// printer of the private scheduler with the spooled pages checked by
// ghostscript.
#include <cups/cups.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "jobcrypto/jobcrypto.h"
#include "jobcrypto/jobstate.h"
#include "jobs/clientjob.h"
#include "jobs/fileprinters.h"
#include "jobs/joboptions.h"
#include "jobs/pdfgeometry.h"
#include "pdf/QivPdfiumCore.h"
#include "pdf/pdfrenderer.h"
#include "platform/application.h"
#include "platform/scripted_ui.h"
#include "platform/stream.h"
#include "platform/text.h"
#include "printers/QivPrinters.h"
#include "support/captured_jobs.h"
#include "support/fake_printer.h"
#include "support/job_files.h"
#include "support/job_test.h"
#include "support/pdf_documents.h"
#include "support/postscript.h"
#include "support/test_support.h"

namespace zorp {
namespace {

using test::ReadArgs;
using test::WaitForJob;

using namespace std::chrono_literals;

const TRect Work{100, 100, 4858, 6917};

TJobOptions Options(int32_t sizeMode, bool center, bool autoRotate, int32_t rotation) {
  TJobOptions options;
  options.SizeMode = sizeMode;
  options.Center = center;
  options.AutoRotate = autoRotate;
  options.Rotation = rotation;
  return options;
}

TEST(PdfGeometryTest, Placements) {
  struct Case {
    std::string Name;
    double Width, Height;
    TJobOptions Options;
    TPdfPlacement Expected;
  };
  constexpr int Fit = 1, Actual = 0;
  const Case cases[] = {
      {"A4 actual size", 595, 842, Options(Actual, false, false, 0), {false, 0, {-100, -100, 4858, 6917}}},
      {"A4 fitted", 595, 842, Options(Fit, false, false, 0), {false, 0, {-100, -79, 4758, 6796}}},
      {"Letter centred, 208.5 rounds down",
       612,
       792,
       Options(Actual, true, false, 0),
       {false, 0, {-171, 108, 4929, 6708}}},
      {"landscape auto-rotated", 842, 595, Options(Actual, false, true, 0), {true, 3, {-100, -100, 4858, 6917}}},
      {"landscape auto-rotated, fitted", 842, 595, Options(Fit, false, true, 0), {true, 3, {-100, -79, 4758, 6796}}},
      {"square not auto-rotated", 600, 600, Options(Actual, false, true, 0), {false, 0, {-100, -100, 4900, 4900}}},
      {"portrait not auto-rotated", 595, 842, Options(Actual, false, true, 0), {false, 0, {-100, -100, 4858, 6917}}},
      {"half turn", 595, 842, Options(Actual, false, false, 2), {false, 2, {-100, -100, 4858, 6917}}},
      {"rotation 1 wins over auto-rotation",
       595,
       842,
       Options(Actual, false, true, 1),
       {true, 1, {-100, -100, 6917, 4858}}},
      {"rotation 3 on a landscape page",
       842,
       595,
       Options(Actual, false, false, 3),
       {true, 3, {-100, -100, 4858, 6917}}},
      {"fitted is centred without Center",
       300,
       300,
       Options(Fit, false, false, 0),
       {false, 0, {-100, 930, 4758, 5788}}},  // 1029.5 rounds up to 1030
      {"rotation beyond 3", 595, 842, Options(Actual, false, false, 5), {true, 1, {-100, -100, 6917, 4858}}},
      {"negative rotation", 595, 842, Options(Actual, false, false, -1), {true, 3, {-100, -100, 6917, 4858}}},
      {"empty page fitted: nothing, centred",
       0,
       0,
       Options(Fit, false, false, 0),
       {false, 0, {2329, 3358, 2329, 3358}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TPdfPlacement placement = PdfPageGeometry(600, c.Width, c.Height, Work, c.Options);
    EXPECT_EQ(placement.Turned, c.Expected.Turned);
    EXPECT_EQ(placement.RotationCode, c.Expected.RotationCode);
    EXPECT_EQ(placement.Rect, c.Expected.Rect) << placement.Rect.Left << "," << placement.Rect.Top << ","
                                               << placement.Rect.Right << "," << placement.Rect.Bottom;
  }
  // A zero resolution or paper gives no numbers, not a crash.
  EXPECT_EQ(PdfPageGeometry(0, 595, 842, Work, Options(Fit, false, false, 0)).Rect, (TRect{2329, 3358, 2329, 3358}));
  EXPECT_EQ(PdfPageGeometry(600, 595, 842, TRect{}, Options(Fit, false, false, 0)).Rect, (TRect{}));
}

std::string Fixture(const std::string& name) { return test::ReadFile(std::string(ZORP_FIXTURES) + "/" + name); }

// The 12 option fields of a PDF job.
struct PdfFields {
  std::string Grayscale = "0", Annotations = "0", Pages = "A", Reverse = "0", Rotation = "0", Password = "N",
              Duplex = "0", Prompt = "D", AutoRotate = "0", Center = "0", SizeMode = "0";
  std::string Block() const {
    return test::JobOptionsBlock(
        {Grayscale, Annotations, Pages, Reverse, Rotation, Password, Duplex, Prompt, AutoRotate, Center, SizeMode});
  }
};

class PdfPrinterTest : public test::JobTest {
 protected:
  PdfPrinterTest() {
    test::TFakePrinter& fake = InstallFakePrinter();
    fake.Names = {"Main"};
    fake.Papers["Main"] = {"A4"};
    fake.PaperRects["A4"] = TPaperRect{{0, 0, 4958, 7017}, Work};
    fake.XDpi = fake.YDpi = 600;
    JobFilesEncrypted = JobPasswordsEncrypted = false;
  }
  ~PdfPrinterTest() override {
    JobFilesEncrypted = JobPasswordsEncrypted = false;
    ClientRsaKey.reset();
    EncryptionMetadata.clear();
  }

  std::string Job(const std::string& pdf, const PdfFields& fields, const std::string& name = "job.zpdf") {
    std::string path = temp.File(name);
    test::WriteFile(path, Fixture(pdf) + fields.Block());
    return path;
  }
  void Print(const std::string& path, int32_t copies = 1) {
    JobContext context{app, commands};
    PrintPdfFile(context, path, copies);
  }
  std::vector<std::string> Messages() const {
    std::vector<std::string> texts;
    for (const auto& box : ui.Boxes) texts.push_back(box.Text);
    return texts;
  }
  // The pages drawn: a large page comes in parts (its halves), which must
  // have its width and continue each other down the page.
  struct DrawnPage {
    int32_t Page;
    TRect Rect;
    int32_t Width, Height;
    int Parts;
  };
  std::vector<DrawnPage> DrawnPages() const {
    std::vector<DrawnPage> pages;
    for (const test::DrawCall& call : *printer->Draws) {
      DrawnPage* last = pages.empty() ? nullptr : &pages.back();
      if (last && last->Page == call.Page && last->Rect.Bottom == call.Rect.Top && last->Rect.Left == call.Rect.Left &&
          last->Rect.Right == call.Rect.Right && last->Width == call.BitmapWidth) {
        last->Rect.Bottom = call.Rect.Bottom;
        last->Height += call.BitmapHeight;
        ++last->Parts;
      } else {
        pages.push_back({call.Page, call.Rect, call.BitmapWidth, call.BitmapHeight, 1});
      }
    }
    return pages;
  }
  // "page in document: bitmap width x height" of every page drawn.
  std::vector<std::string> Drawn() const {
    std::vector<std::string> drawn;
    for (const DrawnPage& page : DrawnPages())
      drawn.push_back(std::to_string(page.Page) + ": " + std::to_string(page.Width) + "x" +
                      std::to_string(page.Height));
    return drawn;
  }
};

// Pages are rendered at the printer's resolution at the size they are
// printed with, and only the part on the sheet (4958 x 7017, the work
// rectangle from 100, 100): what lies beyond it would print nothing.
TEST_F(PdfPrinterTest, EveryPageIsRenderedAtItsPrintedSizeOnTheSheet) {
  PdfFields fields;
  fields.Reverse = "1";
  Print(Job("pages.pdf", fields), 2);
  // pages.pdf, last to first: Letter turned 270, Letter upside down, 30 x 50
  // points, 36 x 36 points, 900 x 600, A4 turned 90, Letter.
  EXPECT_EQ(Drawn(), (std::vector<std::string>{"1: 4958x5100", "2: 4958x6600", "3: 250x417", "4: 300x300",
                                               "5: 4958x5000", "6: 4958x4961", "7: 4958x6600"}));
  std::vector<DrawnPage> pages = DrawnPages();
  EXPECT_EQ(pages.back().Rect, (TRect{-100, -100, 4858, 6500}));  // cut at the sheet's right edge
  EXPECT_EQ(pages.back().Parts, 2);                               // a large page in two halves
  EXPECT_EQ(pages[3].Parts, 1);
  EXPECT_EQ(printer->Documents, 1);
  EXPECT_EQ(printer->Copies(), 2);
  EXPECT_EQ(printer->Title, "job.zpdf");
  EXPECT_TRUE(ui.Boxes.empty());
  EXPECT_FALSE(app.Terminated());
}

// Whatever the printer's resolution, a page is rendered at 600 dpi and the
// printer scales it: Letter (8.5 x 11 inches, cut at the A4 sheet's right
// edge) gives 4958 x 6600 pixels at 300 dpi as at 1200.
TEST_F(PdfPrinterTest, PagesAreRenderedAt600DpiWhateverThePrinter) {
  struct Case {
    int32_t Dpi;
    TPaperRect Paper;
    TRect Expected;
  };
  const Case cases[] = {
      {300, {{0, 0, 2479, 3508}, {50, 50, 2429, 3458}}, {-50, -50, 2429, 3250}},
      {1200, {{0, 0, 9916, 14034}, {200, 200, 9716, 13834}}, {-200, -200, 9716, 13000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Dpi);
    printer->Draws->clear();
    printer->XDpi = printer->YDpi = c.Dpi;
    printer->PaperRects["A4"] = c.Paper;
    PdfFields fields;
    fields.Pages = "1";
    Print(Job("pages.pdf", fields));
    std::vector<DrawnPage> pages = DrawnPages();
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].Rect, c.Expected);
    EXPECT_EQ(pages[0].Width, 4958);
    EXPECT_EQ(pages[0].Height, 6600);
  }
}

// The bitmap is the drawn rectangle's size at the printer's resolution,
// across and down, also for a turned page.
TEST_F(PdfPrinterTest, OptionsReachThePlacement) {
  struct Case {
    std::string Name;
    PdfFields Fields;
    TRect Expected;  // the placement, cut at the sheet
  };
  auto with = [](auto change) {
    PdfFields fields;
    change(fields);
    return fields;
  };
  const Case cases[] = {
      {"Letter centred", with([](PdfFields& f) { f.Pages = "1", f.Center = "1"; }), {-100, 108, 4858, 6708}},
      {"900 x 600 auto-rotated",
       with([](PdfFields& f) { f.Pages = "3", f.AutoRotate = "1"; }),
       {-100, -100, 4858, 6917}},
      {"A4 turned by its own rotation, fitted",
       with([](PdfFields& f) { f.Pages = "2", f.SizeMode = "1"; }),
       {-100, 1641, 4758, 5076}},
      {"Letter turned by Rotation 1, fitted",
       with([](PdfFields& f) { f.Pages = "1", f.Rotation = "1", f.SizeMode = "1"; }),
       {-100, 1482, 4758, 5236}},
      {"Letter turned by Rotation 3, actual size",
       with([](PdfFields& f) { f.Pages = "1", f.Rotation = "3"; }),
       {-100, -100, 4858, 5000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    printer->Draws->clear();
    printer->SetOrientation(PrinterOrientation::Landscape);
    Print(Job("pages.pdf", c.Fields));
    std::vector<DrawnPage> pages = DrawnPages();
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].Rect, c.Expected);
    EXPECT_EQ(pages[0].Width, c.Expected.Width());
    EXPECT_EQ(pages[0].Height, c.Expected.Height());
    EXPECT_EQ(printer->Orientation(),
              c.Fields.AutoRotate == "1" ? PrinterOrientation::Portrait : PrinterOrientation::Landscape);
  }
}

TEST_F(PdfPrinterTest, PasswordsAndDocumentErrors) {
  ClientRsaKey = CreateJobKeyPair(1024);
  test::RequestEncryption encryption(temp.Path(), *ClientRsaKey);
  struct Case {
    std::string Name;
    std::string Pdf;
    PdfFields Fields;
    bool PasswordsEncrypted;
    size_t Pages;
    int Documents;
    bool Closed;
    std::vector<std::string> Messages;
  };
  auto with = [](auto change) {
    PdfFields fields;
    change(fields);
    return fields;
  };
  const std::string noPassword = "PDF error: EPdfException\r\nPassword required or invalid password";
  const Case cases[] = {
      {"no password", "protected.pdf", PdfFields{}, false, 0, 0, true, {noPassword}},
      {"wrong password",
       "protected.pdf",
       with([](PdfFields& f) { f.Password = Base64Encode("guess"); }),
       false,
       0,
       0,
       true,
       {noPassword}},
      {"plain password",
       "protected.pdf",
       with([](PdfFields& f) { f.Password = Base64Encode("secret"); }),
       false,
       7,
       1,
       false,
       {}},
      {"encrypted password",
       "protected.pdf",
       with([&](PdfFields& f) { f.Password = encryption.EncryptedBase64("secret"); }),
       true,
       7,
       1,
       false,
       {}},
      {"a password that does not decrypt, open document",
       "pages.pdf",
       with([](PdfFields& f) { f.Password = Base64Encode("junk"), f.Pages = "2"; }),
       true,
       7,
       1,
       false,
       {"Error while decrypting password: ECryptoError"}},
      {"a password that does not decrypt, protected document",
       "protected.pdf",
       with([](PdfFields& f) { f.Password = Base64Encode("junk"); }),
       true,
       0,
       0,
       true,
       {"Error while decrypting password: ECryptoError", noPassword}},
      {"not a PDF",
       "photo.jpg",
       PdfFields{},
       false,
       0,
       0,
       true,
       {"PDF error: EPdfException\r\nFile is not a PDF document or is corrupted"}},
      {"a page beyond the document",
       "pages.pdf",
       with([](PdfFields& f) { f.Pages = "6-8"; }),
       false,
       2,
       1,
       true,
       {"Error: EListError\r\nList index (7) out of bounds"}},
      {"page 0: nothing drawn, no blank sheet",
       "pages.pdf",
       with([](PdfFields& f) { f.Pages = "0,1"; }),
       false,
       0,
       0,
       true,
       {"Error: EListError\r\nList index (-1) out of bounds"}},
      {"manual duplex on one page",
       "annotation.pdf",
       with([](PdfFields& f) { f.Duplex = "1"; }),
       false,
       1,
       1,
       false,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    printer->Draws->clear();
    ui.Boxes.clear();
    JobPasswordsEncrypted = c.PasswordsEncrypted;
    TApplication fresh(ui, {});
    JobContext context{fresh, commands};
    int documentsBefore = printer->Documents;
    PrintPdfFile(context, Job(c.Pdf, c.Fields), 1);
    EXPECT_EQ(DrawnPages().size(), c.Pages);
    std::vector<std::string> messages = Messages();
    // A decryption message is compared up to its cause.
    for (std::string& message : messages) {
      if (message.starts_with("Error while decrypting password: ECryptoError\r\n"))
        message = "Error while decrypting password: ECryptoError";
    }
    EXPECT_EQ(messages, c.Messages);
    EXPECT_EQ(fresh.Terminated(), c.Closed);
    EXPECT_FALSE(printer->Printing());
    // Pages drawn before an error still went out as a job.
    EXPECT_EQ(printer->Documents - documentsBefore, c.Documents);
  }
}

TEST_F(PdfPrinterTest, EncryptedJobFile) {
  ClientRsaKey = CreateJobKeyPair(1024);
  test::RequestEncryption encryption(temp.Path(), *ClientRsaKey);
  PdfFields fields;
  fields.Pages = "1,4";
  std::string path = temp.File("secret.zpdf");
  encryption.EncryptFile(Fixture("pages.pdf") + fields.Block(), path);
  JobFilesEncrypted = true;
  EncryptionMetadata = encryption.Metadata();
  Print(path);
  EXPECT_EQ(Drawn(), (std::vector<std::string>{"1: 4958x6600", "2: 300x300"}));
  EXPECT_TRUE(ui.Boxes.empty());
}

// A PDF of pages 200 points square, each with a content stream of about
// contentBytes and, when pictureRows is not 0, a picture of 2000 pixels by
// pictureRows (uncompressed RGB, 6000 bytes a row, all blue): the engine
// reads a page's objects only when it loads the page.
std::string LargePagesPdf(int pages, size_t contentBytes, int pictureRows = 0) {
  std::vector<std::string> objects{"<< /Type /Catalog /Pages 2 0 R >>"};
  const int perPage = pictureRows ? 3 : 2;
  std::string kids;
  for (int p = 0; p < pages; ++p) kids += std::to_string(3 + perPage * p) + " 0 R ";
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
  for (int p = 0; p < pages; ++p) {
    const int first = 3 + perPage * p;
    std::string resources =
        pictureRows ? " /Resources << /XObject << /Im0 " + std::to_string(first + 2) + " 0 R >> >>" : "";
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents " + std::to_string(first + 1) +
                      " 0 R" + resources + " >>");
    std::string content = pictureRows ? "q 200 0 0 200 0 0 cm /Im0 Do Q\n" : "";
    while (content.size() < contentBytes) content += "0 0 1 rg 10 10 50 50 re f\n";
    objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
    if (pictureRows) {
      std::string pixels;
      pixels.reserve(size_t{6000} * static_cast<size_t>(pictureRows));
      for (int i = 0; i < 2000 * pictureRows; ++i) pixels += std::string("\0\0\xFF", 3);
      objects.push_back("<< /Type /XObject /Subtype /Image /Width 2000 /Height " + std::to_string(pictureRows) +
                        " /ColorSpace /DeviceRGB /BitsPerComponent 8 /Length " + std::to_string(pixels.size()) +
                        " >>\nstream\n" + pixels + "\nendstream");
    }
  }
  return test::PdfOfObjects(objects);
}

// A document whose pages hold more than the engine is let keep (pictures of
// 12 MB, more than 32 MB by the fourth page) is opened afresh between pages,
// from the same file or the same decrypted stream: every page still prints.
TEST_F(PdfPrinterTest, ALongDocumentOfPicturesPrintsWhole) {
  ClientRsaKey = CreateJobKeyPair(1024);
  test::RequestEncryption encryption(temp.Path(), *ClientRsaKey);
  PdfFields fields;
  fields.Pages = "1-5,2";
  const std::string plain = LargePagesPdf(5, 100, 2000) + fields.Block();
  for (bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    printer->Draws->clear();
    ui.Boxes.clear();
    const std::string path = temp.File("pictures.zpdf");
    if (encrypted) {
      encryption.EncryptFile(plain, path);
    } else {
      test::WriteFile(path, plain);
    }
    JobFilesEncrypted = encrypted;
    EncryptionMetadata = encrypted ? encryption.Metadata() : "";
    Print(path);
    // Six pages in the printer's document, page 2 twice.
    EXPECT_EQ(Drawn(), (std::vector<std::string>{"1: 1667x1667", "2: 1667x1667", "3: 1667x1667", "4: 1667x1667",
                                                 "5: 1667x1667", "6: 1667x1667"}));
    EXPECT_TRUE(ui.Boxes.empty());
  }
}

// The engine reads the stored job file (decrypted block by block when it
// arrived encrypted) as it goes: what happens to the file after the first
// page. A file replaced under its name changes nothing (it was opened once);
// a file cut short ends the job with the read error after the pages read.
TEST_F(PdfPrinterTest, TheStoredFileIsReadWhileThePagesPrint) {
  ClientRsaKey = CreateJobKeyPair(1024);
  test::RequestEncryption encryption(temp.Path(), *ClientRsaKey);
  const std::string plain = LargePagesPdf(4, 64 * 1024) + PdfFields{}.Block();
  const std::string cutError = "Error: EReadError\r\nStream read error";
  struct Case {
    std::string Name;
    bool Encrypted;
    std::function<void(const std::string& path)> Change;
    size_t Pages;
    std::vector<std::string> Messages;
  };
  const Case cases[] = {
      {"replaced under its name",
       false,
       [&](const std::string& path) {
         test::WriteFile(path + ".new", "not a PDF");
         std::filesystem::rename(path + ".new", path);
       },
       4,
       {}},
      {"replaced under its name, encrypted",
       true,
       [&](const std::string& path) {
         test::WriteFile(path + ".new", "not a PDF");
         std::filesystem::rename(path + ".new", path);
       },
       4,
       {}},
      // The second page was loaded before the first one ended; the third is
      // gone.
      {"cut short",
       false,
       [](const std::string& path) { std::filesystem::resize_file(path, 70 * 1024); },
       2,
       {cutError}},
      // Decryption fails under the engine: nothing of the document prints.
      {"cut short, encrypted",
       true,
       [](const std::string& path) { std::filesystem::resize_file(path, 70 * 1024); },
       2,
       {"Error while decrypting: Exception\r\nDecryption error: Stream read error"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    printer->Draws->clear();
    ui.Boxes.clear();
    const std::string path = temp.File("large.zpdf");
    if (c.Encrypted) {
      encryption.EncryptFile(plain, path);
    } else {
      test::WriteFile(path, plain);
    }
    JobFilesEncrypted = c.Encrypted;
    EncryptionMetadata = c.Encrypted ? encryption.Metadata() : "";
    bool changed = false;
    printer->OnEndPage = [&] {
      if (!std::exchange(changed, true)) c.Change(path);
    };
    TApplication fresh(ui, {});
    JobContext context{fresh, commands};
    PrintPdfFile(context, path, 1);
    printer->OnEndPage = nullptr;
    EXPECT_TRUE(changed);
    EXPECT_EQ(DrawnPages().size(), c.Pages);
    EXPECT_EQ(Messages(), c.Messages);
    EXPECT_FALSE(printer->Printing());
  }
}

// A page that needs more memory than the PDF engine may take, or more of its
// time, ends the job like any page that cannot be drawn: the page before it
// prints, nothing of it does, its message is shown; the next job prints.
TEST_F(PdfPrinterTest, APagePastTheEnginesBoundsEndsItsJobAlone) {
  struct Case {
    const char* Name;
    std::string Pdf;
    uint64_t MemoryLimit;
    std::chrono::milliseconds TimeLimit;
    std::string Message;
  };
  const Case cases[] = {
      {"memory",
       test::DeepFormPdf(26),
       384u << 20,
       {},
       "Not enough memory to draw the page: the PDF engine may take at most 384 MiB"},
      {"time", test::SlowPagePdf(test::SlowPage::PatternLoop), 0, 1s,
       "The page takes too long to draw: the PDF engine may take at most 1 s of processor time (3 s in all) on a "
       "page"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    printer->Draws->clear();
    ui.Boxes.clear();
    PdfRenderMemoryLimit = c.MemoryLimit;
    PdfRenderTimeLimit = c.TimeLimit;
    const std::string path = temp.File("slow.zpdf");
    test::WriteFile(path, c.Pdf + PdfFields{}.Block());
    TApplication fresh(ui, {});
    JobContext context{fresh, commands};
    const int documentsBefore = printer->Documents;
    PrintPdfFile(context, path, 1);
    PdfRenderMemoryLimit = 0;
    PdfRenderTimeLimit = {};
    EXPECT_EQ(Drawn(), (std::vector<std::string>{"1: 1667x1667"}));
    EXPECT_EQ(Messages(), (std::vector<std::string>{"PDF error: EPdfException\r\n" + c.Message}));
    EXPECT_EQ(printer->Documents, documentsBefore + 1);
    EXPECT_FALSE(printer->Printing());
    EXPECT_TRUE(fresh.Terminated());

    ui.Boxes.clear();
    PdfFields fields;
    fields.Pages = "3";
    Print(Job("pages.pdf", fields));
    EXPECT_EQ(Drawn(), (std::vector<std::string>{"1: 1667x1667", "1: 4958x5000"}));
    EXPECT_TRUE(ui.Boxes.empty());
  }
}

// A document that the printing system refuses while a page takes long to
// render ends inside that page, with the printer's refusal.
TEST_F(PdfPrinterTest, ARefusalStopsAPageWhileItRenders) {
  PdfRenderMemoryLimit = 2048u << 20;
  const std::string path = temp.File("deep.zpdf");
  test::WriteFile(path, test::DeepFormPdf(26) + PdfFields{}.Block());
  TApplication fresh(ui, {});
  JobContext context{fresh, commands};
  auto start = std::chrono::steady_clock::now();
  std::thread refuse([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    printer->Refused = true;
  });
  PrintPdfFile(context, path, 1);
  auto elapsed = std::chrono::steady_clock::now() - start;
  refuse.join();
  PdfRenderMemoryLimit = 0;
  EXPECT_LT(elapsed, std::chrono::milliseconds(1200));
  EXPECT_EQ(Messages(), (std::vector<std::string>{"Error: Exception\r\nCUPS printing: Job #7 was canceled."}));
  EXPECT_EQ(Drawn(), (std::vector<std::string>{"1: 1667x1667"}));  // the page before the deep one
  EXPECT_FALSE(printer->Printing());
}

// ---------------------------------------------------------------------------
// Through the real CUPS printer.

class PdfPrinterCupsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZORP_REQUIRE_SERVICE(server, "CUPS_SERVER");
    ZORP_REQUIRE_SERVICE(jobs, "ZORP_CUPS_JOBS");
    ZORP_REQUIRE_SERVICE(queue, "ZORP_CUPS_OFFICE_QUEUE");
    Jobs = jobs;
    Queue = queue;
    std::filesystem::create_directory(home.File("tmp"));
    cupsSetServer(nullptr);
    scope = std::make_unique<TPrinterObjectScope>(std::make_unique<TCUPSPrinter>());
    Printer->SetPrinter(Queue);
  }
  void TearDown() override {
    scope.reset();
    cupsSetServer(nullptr);
  }

  // Prints the fixture with the fields; returns the captured job's path
  // without its extension, "" when none arrived.
  std::string PrintJob(const std::string& pdf, const PdfFields& fields, int32_t copies = 1) {
    std::string name = "pdf " + NewGuidText() + ".zpdf";
    std::string path = temp.File(name);
    test::WriteFile(path, Fixture(pdf) + fields.Block());
    JobContext context{app, commands};
    PrintPdfFile(context, path, copies);
    EXPECT_TRUE(ui.Boxes.empty());
    std::string job = WaitForJob(Jobs, name);
    if (job.empty()) {
      ADD_FAILURE() << "no job arrived";
      return {};
    }
    LastArgs = ReadArgs(job + ".args");
    return job;
  }
  // The same, with the spooled pages rendered at 50 dpi.
  std::vector<test::TRaster> PrintAndRender(const std::string& pdf, const PdfFields& fields, int32_t copies = 1) {
    std::string job = PrintJob(pdf, fields, copies);
    return job.empty() ? std::vector<test::TRaster>{} : test::RenderPostScript(job + ".data", 50);
  }

  std::string Jobs, Queue;
  std::map<std::string, std::string> LastArgs;
  test::TempDir home;
  test::ScopedEnv homeEnv{"HOME", home.Path()};
  test::TempDir temp;
  ScriptedUserInterface ui;
  TApplication app{ui, {}};
  test::RecordingCommandRunner commands;
  std::unique_ptr<TPrinterObjectScope> scope;
};

bool IsRed(uint32_t p) { return (p >> 16) > 200 && ((p >> 8) & 0xFF) < 60 && (p & 0xFF) < 60; }
bool IsGreen(uint32_t p) { return (p >> 16) < 60 && ((p >> 8) & 0xFF) > 200 && (p & 0xFF) < 60; }
bool IsMidGrey(uint32_t p) {
  int r = p >> 16, g = (p >> 8) & 0xFF, b = p & 0xFF;
  return r == g && g == b && r > 40 && r < 220;
}

// On the office queue (A4, 600 dpi) a Letter page at actual size starts at
// the sheet's top-left corner: its red square (72 to 216 points from the
// left and bottom) lies 50 to 150 pixels from the left and 400 to 500 from
// the top at 50 dpi; in grey it is grey.
TEST_F(PdfPrinterCupsTest, ColourAndGreyPagesLandWhereThePageSays) {
  PdfFields fields;
  fields.Pages = "1";
  std::vector<test::TRaster> colour = PrintAndRender("pages.pdf", fields, 2);
  EXPECT_EQ(LastArgs["copies"], "2");
  ASSERT_FALSE(colour.empty());  // the filters may have made the copies
  test::TBox red = test::FindBox(colour[0], IsRed);
  EXPECT_NEAR(red.Left, 50, 2);
  EXPECT_NEAR(red.Top, 400, 2);
  EXPECT_NEAR(red.Right, 150, 2);
  EXPECT_NEAR(red.Bottom, 500, 2);

  fields.Grayscale = "1";
  std::vector<test::TRaster> grey = PrintAndRender("pages.pdf", fields);
  ASSERT_EQ(grey.size(), 1u);
  EXPECT_TRUE(test::FindBox(grey[0], IsRed).Empty());
  EXPECT_TRUE(IsMidGrey(grey[0].Pixel(100, 450))) << std::hex << grey[0].Pixel(100, 450);
}

// Auto-rotation turns the 900 x 600 page a quarter counter-clockwise onto
// portrait paper: its blue bottom-left quarter (450 x 300 points) comes to
// lie on the right, 300 to 600 points from the left and 450 to 900 from the
// top, cut off by the sheet's bottom at 842 points.
TEST_F(PdfPrinterCupsTest, AutoRotationTurnsCounterClockwise) {
  Printer->SetOrientation(PrinterOrientation::Landscape);
  PdfFields fields;
  fields.Pages = "3";
  fields.AutoRotate = "1";
  std::vector<test::TRaster> pages = PrintAndRender("pages.pdf", fields);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].Width, 413);  // portrait A4
  // The text of the page is blue too: the quarter is found along a row and
  // a column through it.
  const test::TRaster& page = pages[0];
  auto blue = [&](int x, int y) { return page.Pixel(x, y) == 0x0000FF; };
  int left = 0, top = 0;
  while (left < page.Width && !blue(left, 450)) ++left;
  while (top < page.Height && !blue(300, top)) ++top;
  EXPECT_NEAR(left, 208, 2);
  EXPECT_NEAR(top, 312, 2);
  EXPECT_TRUE(blue(page.Width - 1, page.Height - 1));
}

// Every image in PostScript: its pixel size and, from the matrix that maps
// its unit square onto the page ("gsave [a b c d e f] concat" before it), its
// size on the page in points.
struct PlacedImage {
  int Width, Height;
  double WidthPoints, HeightPoints;
};
std::vector<PlacedImage> PlacedImages(const std::string& postScript) {
  std::vector<PlacedImage> images;
  for (size_t at = postScript.find("gsave ["); at != std::string::npos; at = postScript.find("gsave [", at + 1)) {
    std::istringstream matrix(postScript.substr(at + 7, 200));
    double a, b, c, d;
    size_t size = postScript.find("/Width ", at);
    // The image header follows its matrix within a few lines.
    if (!(matrix >> a >> b >> c >> d) || size == std::string::npos || size - at > 600) continue;
    std::istringstream dimensions(postScript.substr(size, 100));
    std::string widthKey, heightKey;
    int width = 0, height = 0;
    if (dimensions >> widthKey >> width >> heightKey >> height && heightKey == "/Height") {
      images.push_back({width, height, std::hypot(a, b), std::hypot(c, d)});
    }
  }
  return images;
}

// On a queue whose PPD names no resolution (the printer reports 300 dpi) the
// page images still reach the queue at 600 pixels per inch of the page.
TEST_F(PdfPrinterCupsTest, PagesReachA300DpiQueueAt600Dpi) {
  ZORP_REQUIRE_SERVICE(generic, "ZORP_CUPS_DEFAULT_QUEUE");
  Printer->SetPrinter(generic);
  ASSERT_EQ(Printer->XDPI(), 300);
  PdfFields fields;
  fields.Pages = "1,4";
  std::string job = PrintJob("pages.pdf", fields);
  ASSERT_FALSE(job.empty());
  std::vector<PlacedImage> images = PlacedImages(test::ReadFile(job + ".data"));
  ASSERT_GE(images.size(), 2u);  // a large page comes in halves
  int rows = 0;
  for (const PlacedImage& image : images) {
    EXPECT_NEAR(image.Width * 72 / image.WidthPoints, 600, 0.5);
    EXPECT_NEAR(image.Height * 72 / image.HeightPoints, 600, 0.5);
    rows += image.Height;
  }
  // The Letter page cut at the sheet (11 inches) and the page of 36 x 36
  // points (half an inch).
  EXPECT_EQ(rows, 6600 + 300);
}

TEST_F(PdfPrinterCupsTest, AnnotationsOnlyWhenAsked) {
  PdfFields fields;
  fields.Annotations = "1";
  std::vector<test::TRaster> with = PrintAndRender("annotation.pdf", fields);
  ASSERT_EQ(with.size(), 1u);
  test::TBox green = test::FindBox(with[0], IsGreen);
  EXPECT_NEAR(green.Left, 25, 2);
  EXPECT_NEAR(green.Top, 25, 2);
  EXPECT_NEAR(green.Right, 75, 2);
  EXPECT_NEAR(green.Bottom, 75, 2);

  fields.Annotations = "0";
  std::vector<test::TRaster> without = PrintAndRender("annotation.pdf", fields);
  ASSERT_EQ(without.size(), 1u);
  EXPECT_TRUE(test::FindBox(without[0], IsGreen).Empty());
}

// An A0 page fitted onto A4 is rendered at the size it prints with, not at
// its own: what comes back from the queue is the page, the engine's own
// rendering of it into the same rectangle. On the office queue (A4, work
// area 150, 200 to 4808, 6717 at 600 dpi) the fitted A0 page lies from 28, 0
// to 4779, 6717 on the sheet, at 50 dpi from 2, 0 to 398, 560.
TEST_F(PdfPrinterCupsTest, AnA0PageFittedOntoA4ShowsThePage) {
  PdfFields fields;
  fields.SizeMode = "1";
  std::vector<test::TRaster> pages = PrintAndRender("a0.pdf", fields);
  ASSERT_EQ(pages.size(), 1u);
  const test::TRaster& page = pages[0];

  PdfLibraryFolder = "/usr/lib/zorp6/";
  TMemoryStream stream;
  stream.LoadFromFile(std::string(ZORP_FIXTURES) + "/a0.pdf");
  TPdfDocument document;
  document.LoadFromStream(&stream);
  TBitmap expected;
  document.GetPage(0).RenderRegion(expected, page.Width, page.Height, {2, 0, 396, 560}, 0,
                                   PdfRenderOptions{PdfRenderOption::RenderPrinting});
  ASSERT_EQ(expected.Width(), page.Width);
  // Compared where the reference is one colour around the pixel: edges are
  // blended differently at 50 dpi than when a 600-dpi page is scaled down.
  auto close = [](const uint8_t* rgb, const uint8_t* bgr) {
    return std::max({std::abs(rgb[0] - bgr[2]), std::abs(rgb[1] - bgr[1]), std::abs(rgb[2] - bgr[0])}) <= 48;
  };
  auto uniform = [&](int x, int y) {
    const uint8_t* centre = expected.Scanline(y) + 4 * x;
    const uint8_t rgb[3] = {centre[2], centre[1], centre[0]};
    for (int dy = -1; dy <= 1; ++dy) {
      for (int dx = -1; dx <= 1; ++dx) {
        int ex = std::clamp(x + dx, 0, page.Width - 1), ey = std::clamp(y + dy, 0, page.Height - 1);
        if (!close(rgb, expected.Scanline(ey) + 4 * ex)) return false;
      }
    }
    return true;
  };
  int compared = 0, differing = 0, coloured = 0;
  for (int y = 0; y < page.Height; ++y) {
    for (int x = 0; x < page.Width; ++x) {
      coloured += page.Pixel(x, y) != 0xFFFFFF;
      if (!uniform(x, y)) continue;
      ++compared;
      differing += !close(page.At(x, y), expected.Scanline(y) + 4 * x);
    }
  }
  EXPECT_GT(compared, page.Width * page.Height * 3 / 4);
  EXPECT_GT(coloured, page.Width * page.Height / 3);  // the squares are there to compare
  EXPECT_LT(differing, compared / 1000) << differing << " of " << compared << " pixels differ";
}

}  // namespace
}  // namespace zorp
