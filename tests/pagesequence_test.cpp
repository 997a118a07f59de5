// The frame that the PDF and TIFF job printers share, over a scripted page
// printer and a scripted printer object: printer documents per duplex half,
// the "Duplex" pause, the printer settings, decryption and the error boxes.
#include "jobs/pagesequence.h"

#include <gtest/gtest.h>

#include "jobcrypto/jobcrypto.h"
#include "jobcrypto/jobstate.h"
#include "jobs/clientjob.h"
#include "jobs/joboptions.h"
#include "platform/application.h"
#include "platform/bitmap.h"
#include "platform/errors.h"
#include "platform/scripted_ui.h"
#include "platform/stream.h"
#include "platform/text.h"
#include "printers/QivPrinters.h"
#include "support/fake_printer.h"
#include "support/job_files.h"
#include "support/job_test.h"
#include "support/test_support.h"

namespace zorp {
namespace {

using Events = std::vector<std::string>;

// A printer of "documents" whose bytes are the text "pages=N" followed by the
// TIFF option block; it logs what it is asked into the printer's log.
class TScriptedJobPrinter final : public TJobFilePrinter {
 public:
  // The log is shared with the fake printer, so page steps and printer calls land in one list in
  // the order they happened.
  explicit TScriptedJobPrinter(std::shared_ptr<std::vector<std::string>> log) : FLog(std::move(log)) {}

  // The stream is rewound after the option block is read, so OpenDocument sees the bytes from
  // "pages=" onward.
  const TJobOptions& ReadOptions(TStream& stream, const TRsaKeyMaterial* key, UserInterface&) override {
    ReadTiffJobOptions(Options, stream, key);
    stream.SetPosition(0);
    return Options;
  }
  // The stream is cast to TMemoryStream without a check. Bytes not starting with "pages=" raise
  // the EPdfException that the "does not open" case expects.
  int32_t OpenDocument(TStream& stream) override {
    Opened = true;
    const std::string& bytes = static_cast<TMemoryStream&>(stream).Bytes();
    if (bytes.rfind("pages=", 0) != 0) throw EPdfException("File is not a PDF document or is corrupted");
    // std::stoi reads the leading digits after "pages=" and leaves the option block after them
    // alone.
    return StrToIntOf(bytes.substr(6));
  }
  // "close unopened" marks a run that failed before OpenDocument, which is what the early-failure
  // tests look for.
  void CloseDocument() noexcept override {
    FLog->push_back(Opened ? "close" : "close unopened");
    Opened = false;
  }
  void PreparePage(int32_t page) override {
    FLog->push_back("prepare " + std::to_string(page));
    FPage = page;
  }
  // FDraws counts every draw over the object's life and starts from 1, so a FailAtDraw of 0 never
  // fires. The throw comes before logging, which leaves a failed page with "prepare" but no
  // "draw".
  void DrawPage() override {
    if (++FDraws == FailAtDraw) throw Exception("boom");
    FLog->push_back("draw " + std::to_string(FPage));
    Printer->Canvas().StretchDraw(TRect{0, 0, FPage, FPage}, FBitmap);
    // AfterDraw sees the count after the page is on the canvas, so a refusal set here takes effect
    // before the next page.
    if (AfterDraw) AfterDraw(FDraws);
  }

  TZTIFOptions Options;
  int32_t FailAtDraw = 0;
  std::function<void(int32_t draws)> AfterDraw;
  bool Opened = false;

 private:
  static int32_t StrToIntOf(const std::string& text) { return std::stoi(text); }
  std::shared_ptr<std::vector<std::string>> FLog;
  TBitmap FBitmap{2, 2};
  int32_t FPage = 0;
  int32_t FDraws = 0;
};

class PageSequenceTest : public test::JobTest {
 protected:
  // The duplex box is logged with a "box " prefix, so its place among the printer calls can be
  // checked. The encryption globals are cleared so a previous test's state cannot carry over.
  PageSequenceTest() {
    test::TFakePrinter& fake = InstallFakePrinter();
    fake.Names = {"Main", "Office"};
    fake.OwnNewPage = true;
    pagePrinter = std::make_unique<TScriptedJobPrinter>(printer->Log);
    ui.OnBox = [this](const MessageBoxRequest& box) { printer->Log->push_back("box " + box.Caption); };
    JobFilesEncrypted = false;
    JobPasswordsEncrypted = false;
    EncryptionMetadata.clear();
  }
  // This undoes what EncryptedJobFiles sets, before the next test runs.
  ~PageSequenceTest() override {
    JobFilesEncrypted = false;
    ClientRsaKey.reset();
    EncryptionMetadata.clear();
  }

  // Writes a job file of pageCount pages with the TIFF option fields.
  std::string JobFile(int pageCount, const std::vector<std::string>& fields, const std::string& name = "job.ztif") {
    std::string path = temp.File(name);
    test::WriteFile(path, Document(pageCount, fields));
    return path;
  }
  static std::string Document(int pageCount, const std::vector<std::string>& fields) {
    return "pages=" + std::to_string(pageCount) + test::JobOptionsBlock(fields);
  }
  // Field 1 is the page list, 2 is reverse and 4 is duplex. The tests also show that field 3 is
  // rotation, 6 is auto-rotation, and 5 is the duplex prompt, where "D" shows DefaultDuplexPrompt
  // and Base64 text shows that text decoded.
  static std::vector<std::string> Fields(const std::string& pages, bool reverse = false, bool duplex = false) {
    return {"0", pages, reverse ? "1" : "0", "0", duplex ? "1" : "0", "D", "0", "0", "1"};
  }

  void Print(const std::string& path, int32_t copies = 1) {
    JobContext context{app, commands};
    PrintJobFile(context, path, copies, *pagePrinter);
  }
  // The printer documents, page breaks, page steps and boxes, in order.
  Events Happened() const {
    Events events;
    for (const std::string& entry : *printer->Log) {
      for (const char* kind : {"DoBeginDoc", "DoNewPage", "DoEndDoc", "prepare ", "draw ", "close", "box "}) {
        if (entry.starts_with(kind)) {
          events.push_back(entry);
          break;
        }
      }
    }
    return events;
  }

  std::unique_ptr<TScriptedJobPrinter> pagePrinter;
};

// With reverse on, three pages print as 3, 2, 1. Each DoNewPage falls between the next page's
// prepare and its draw. The copy count reaches the printer, and the title is the file's name.
TEST_F(PageSequenceTest, PlainSequenceIsOneDocumentWithTheSettings) {
  printer->SetOrientation(PrinterOrientation::Landscape);
  Print(JobFile(3, Fields("A", true)), 4);
  EXPECT_EQ(Happened(), (Events{"DoBeginDoc", "prepare 3", "draw 3", "prepare 2", "DoNewPage", "draw 2", "prepare 1",
                                "DoNewPage", "draw 1", "DoEndDoc", "close"}));
  EXPECT_EQ(printer->Copies(), 4);
  EXPECT_EQ(printer->Title, "job.ztif");
  EXPECT_FALSE(printer->RawMode());
  EXPECT_EQ(printer->Orientation(), PrinterOrientation::Landscape);  // no auto-rotation asked
  EXPECT_TRUE(ui.Boxes.empty());
  EXPECT_FALSE(app.Terminated());
}

// Only auto-rotation "1" with rotation "0" switches the printer to portrait. Every other pair
// leaves the landscape orientation that was set before.
TEST_F(PageSequenceTest, AutoRotationSetsPortraitOnlyWithoutRotation) {
  struct Case {
    std::string AutoRotate, Rotation;
    PrinterOrientation Expected;
  };
  for (const Case& c : {Case{"1", "0", PrinterOrientation::Portrait}, Case{"1", "1", PrinterOrientation::Landscape},
                        Case{"0", "0", PrinterOrientation::Landscape}}) {
    printer->SetOrientation(PrinterOrientation::Landscape);
    Print(JobFile(1, {"0", "A", "0", c.Rotation, "0", "D", c.AutoRotate, "0", "1"}));
    EXPECT_EQ(printer->Orientation(), c.Expected) << c.AutoRotate << c.Rotation;
  }
}

// With five pages, the first printer document takes pages 4 and 2. After OK at the box, a second
// document takes 1, 3 and 5.
TEST_F(PageSequenceTest, ManualDuplexPrintsTwoJobsAroundThePause) {
  ui.BoxAnswers = {DialogButton::OK};
  Print(JobFile(5, Fields("A", false, true)));
  EXPECT_EQ(Happened(), (Events{"DoBeginDoc", "prepare 4", "draw 4", "prepare 2", "DoNewPage", "draw 2", "DoEndDoc",
                                "box Duplex", "DoBeginDoc", "prepare 1", "draw 1", "prepare 3", "DoNewPage", "draw 3",
                                "prepare 5", "DoNewPage", "draw 5", "DoEndDoc", "close"}));
  EXPECT_EQ(printer->Documents, 2);
  ASSERT_EQ(ui.Boxes.size(), 1u);
  const MessageBoxRequest& box = ui.Boxes[0];
  EXPECT_EQ(box.Caption, "Duplex");
  EXPECT_EQ(box.Text, DefaultDuplexPrompt);
  EXPECT_EQ(box.Type, DialogType::Information);
  EXPECT_EQ(box.Buttons, (std::vector<DialogButton>{DialogButton::OK, DialogButton::Cancel}));
  EXPECT_EQ(box.DefaultButton, DialogButton::OK);
  EXPECT_FALSE(app.Terminated());
}

// Cancel ends the job after the first half with no second document, no error box and nothing left
// printing.
TEST_F(PageSequenceTest, CancelAtThePauseEndsQuietly) {
  ui.BoxAnswers = {DialogButton::Cancel};
  std::vector<std::string> fields = Fields("A", false, true);
  fields[5] = Base64Encode("Turn the paper over.");
  Print(JobFile(5, fields));
  EXPECT_EQ(Happened(), (Events{"DoBeginDoc", "prepare 4", "draw 4", "prepare 2", "DoNewPage", "draw 2", "DoEndDoc",
                                "box Duplex", "close"}));
  EXPECT_EQ(printer->Documents, 1);
  ASSERT_EQ(ui.Boxes.size(), 1u);
  EXPECT_EQ(ui.Boxes[0].Text, "Turn the paper over.");
  EXPECT_FALSE(app.Terminated());
  EXPECT_FALSE(printer->Printing());
}

// An empty range still opens and closes one printer document. A single page in duplex leaves the
// first half empty but still a document. A one-page file ignores both reverse and duplex.
TEST_F(PageSequenceTest, EdgeSequences) {
  struct Case {
    std::string Name;
    int PageCount;
    std::vector<std::string> Fields;
    Events Expected;
  };
  const Case cases[] = {
      {"an empty range: one document without pages", 5, Fields("5-3"), {"DoBeginDoc", "DoEndDoc", "close"}},
      {"one page item in duplex: the first half is empty",
       5,
       Fields("3", false, true),
       {"DoBeginDoc", "DoEndDoc", "box Duplex", "DoBeginDoc", "prepare 3", "draw 3", "DoEndDoc", "close"}},
      {"a one-page document ignores duplex",
       1,
       Fields("A", true, true),
       {"DoBeginDoc", "prepare 1", "draw 1", "DoEndDoc", "close"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    printer->Log->clear();
    ui.Boxes.clear();
    Print(JobFile(c.PageCount, c.Fields));
    EXPECT_EQ(Happened(), c.Expected);
    EXPECT_FALSE(app.Terminated());
  }
}

// Each case gets a fresh application, so Terminated() reflects that case alone. At draw 3, page 3
// is prepared and its page break is sent before the throw. The document ends before the box, and
// the page printer closes after it. "2,a" fails after the file opened but before any printer
// document, unlike "x-2" below.
TEST_F(PageSequenceTest, ErrorsInTheGuardedPartEndTheDocumentThenShowTheBox) {
  struct Case {
    std::string Name;
    std::string Bytes;
    int FailAtDraw;
    std::string Message;
    Events Expected;
  };
  const Case cases[] = {
      {"the third page fails",
       Document(5, Fields("A")),
       3,
       "Error: Exception\r\nboom",
       {"DoBeginDoc", "prepare 1", "draw 1", "prepare 2", "DoNewPage", "draw 2", "prepare 3", "DoNewPage", "DoEndDoc",
        "box Trellumo Error", "close"}},
      {"the document does not open",
       "junk" + test::JobOptionsBlock(Fields("A")),
       0,
       "PDF error: EPdfException\r\nFile is not a PDF document or is corrupted",
       {"box Trellumo Error", "close"}},
      {"a page item is no integer",
       Document(5, Fields("2,a")),
       0,
       "Error: EConvertError\r\n\"a\" is an invalid integer",
       {"box Trellumo Error", "close"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    printer->Log->clear();
    ui.Boxes.clear();
    TApplication fresh(ui, {});
    TScriptedJobPrinter scripted(printer->Log);
    scripted.FailAtDraw = c.FailAtDraw;
    std::string path = temp.File("failing.ztif");
    test::WriteFile(path, c.Bytes);
    JobContext context{fresh, commands};
    PrintJobFile(context, path, 1, scripted);
    EXPECT_EQ(Happened(), c.Expected);
    ASSERT_EQ(ui.Boxes.size(), 1u);
    EXPECT_EQ(ui.Boxes[0].Caption, "Trellumo Error");
    EXPECT_EQ(ui.Boxes[0].Type, DialogType::Error);
    EXPECT_EQ(ui.Boxes[0].Text, c.Message);
    EXPECT_TRUE(fresh.Terminated());
    EXPECT_FALSE(printer->Printing());
  }
}

// The printing system refuses the document while its second page is drawn:
// no further page is prepared, the document is dropped, the refusal is shown,
// and the next job of the request prints.
TEST_F(PageSequenceTest, RefusedDocumentGetsNoFurtherPageAndTheNextJobPrints) {
  // After the second draw the printer refuses the job, so page 3 is never prepared. The job ends
  // with an aborted DoEndDoc and an error box, and the application is terminated.
  pagePrinter->AfterDraw = [&](int32_t draws) {
    if (draws == 2) printer->Refused = true;
  };
  Print(JobFile(5, Fields("A")));
  EXPECT_EQ(Happened(), (Events{"DoBeginDoc", "prepare 1", "draw 1", "prepare 2", "DoNewPage", "draw 2", "DoEndDoc",
                                "DoEndDoc aborted", "box Trellumo Error", "close"}));
  ASSERT_EQ(ui.Boxes.size(), 1u);
  EXPECT_EQ(ui.Boxes[0].Text, "Error: Exception\r\nCUPS printing: Job #7 was canceled.");
  EXPECT_TRUE(app.Terminated());
  EXPECT_FALSE(printer->Printing());

  // The same application and printer then print a new two-page job as one normal document.
  printer->Log->clear();
  TScriptedJobPrinter next(printer->Log);
  JobContext context{app, commands};
  PrintJobFile(context, JobFile(2, Fields("A"), "next.ztif"), 1, next);
  EXPECT_EQ(Happened(),
            (Events{"DoBeginDoc", "prepare 1", "draw 1", "prepare 2", "DoNewPage", "draw 2", "DoEndDoc", "close"}));
  EXPECT_EQ(printer->Documents, 1);
}

// These failures leave by exception with no box and no termination. Each one still closes the page
// printer, without it ever having opened a document.
TEST_F(PageSequenceTest, ErrorsBeforeTheGuardedPartLeaveTheRoutine) {
  EXPECT_THROW(Print(temp.File("missing.ztif")), EFOpenError);
  std::string noBlock = temp.File("noblock.ztif");
  test::WriteFile(noBlock, "pages=2");
  EXPECT_THROW(Print(noBlock), EReadError);
  EXPECT_THROW(Print(JobFile(2, Fields("x-2"))), EConvertError);
  EXPECT_TRUE(ui.Boxes.empty());
  EXPECT_FALSE(app.Terminated());
  EXPECT_EQ(Happened(), (Events{"close unopened", "close unopened", "close unopened"}));
}

// With no printer names left after Refresh, the job fails with EPrinter instead of showing a box.
TEST_F(PageSequenceTest, NoPrinterInstalled) {
  printer->Names.clear();
  printer->Refresh();
  try {
    Print(JobFile(2, Fields("A")));
    ADD_FAILURE();
  } catch (const EPrinter& error) {
    EXPECT_EQ(error.Message(), "No printers found.");
  }
}

// A 1024-bit key decrypts with the request's metadata even with "; path=/" appended. The title
// comes from the encrypted file's name.
TEST_F(PageSequenceTest, EncryptedJobFiles) {
  ClientRsaKey = CreateJobKeyPair(1024);
  test::RequestEncryption encryption(temp.Path(), *ClientRsaKey);
  std::string path = temp.File("secret.ztif");
  encryption.EncryptFile(Document(2, Fields("2")), path);
  JobFilesEncrypted = true;
  EncryptionMetadata = encryption.Metadata() + "; path=/";
  Print(path);
  EXPECT_EQ(Happened(), (Events{"DoBeginDoc", "prepare 2", "draw 2", "DoEndDoc", "close"}));
  EXPECT_EQ(printer->Title, "secret.ztif");

  // Another request's metadata does not open it: nothing printed.
  std::unique_ptr<TRsaKeyMaterial> otherKey = CreateJobKeyPair(1024);
  // Metadata from another key gives a decryption error box and termination, and the page printer
  // is never opened.
  EncryptionMetadata = test::RequestEncryption(temp.Path(), *otherKey).Metadata();
  printer->Log->clear();
  Print(path);
  EXPECT_EQ(Happened(), (Events{"box Trellumo Error", "close unopened"}));
  ASSERT_EQ(ui.Boxes.size(), 1u);
  EXPECT_TRUE(ui.Boxes[0].Text.starts_with("Error while decrypting: ECryptoError\r\n")) << ui.Boxes[0].Text;
  EXPECT_TRUE(app.Terminated());

  // A file that is missing fails the same way.
  ui.Boxes.clear();
  // Under encryption, a missing file is reported in the decryption box rather than thrown as
  // EFOpenError the way the unencrypted case does.
  EncryptionMetadata = encryption.Metadata();
  Print(temp.File("missing.ztif"));
  ASSERT_EQ(ui.Boxes.size(), 1u);
  EXPECT_EQ(ui.Boxes[0].Text,
            "Error while decrypting: EFOpenError\r\nUnable to open file \"" + temp.File("missing.ztif") + "\"");
}

}  // namespace
}  // namespace zorp
