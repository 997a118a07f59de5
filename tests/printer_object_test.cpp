// The printer object's own rules: selection, the document sequence and its
// state checks, raw mode, the canvas and destruction, over a scripted printer.
#include <gtest/gtest.h>

#include <utility>

#include "app/program.h"
#include "platform/bitmap.h"
#include "platform/errors.h"
#include "platform/scripted_ui.h"
#include "printers/QivPrinters.h"
#include "support/fake_printer.h"
#include "support/test_support.h"

namespace zorp {
namespace {

using test::TFakePrinter;
using Log = std::vector<std::string>;

template <class E>
std::string MessageOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const E& error) {
    return error.what();
  }
  return "(nothing raised)";
}

class PrinterObjectTest : public ::testing::Test {
 protected:
  PrinterObjectTest() { printer.Names = {"Default", "Beta", "Gamma"}; }
  // The log from here on.
  Log Since() {
    Log entries(printer.Log->begin() + static_cast<long>(mark), printer.Log->end());
    mark = printer.Log->size();
    return entries;
  }
  void Mark() { mark = printer.Log->size(); }

  TFakePrinter printer;
  size_t mark = 0;
};

TEST_F(PrinterObjectTest, FirstReadEnumeratesAndSelectsTheFirstPrinter) {
  EXPECT_EQ(printer.PrinterIndex(), 0);
  EXPECT_EQ(Since(), (Log{"DoEnumPrinters", "DoSetPrinter Default", "PrinterSelected", "DoInitialization"}));
  EXPECT_EQ(printer.PrinterName(), "Default");
  // The list is kept: no second enumeration.
  printer.Printers();
  EXPECT_TRUE(Since().empty());
}

TEST_F(PrinterObjectTest, MinusOneSelectsTheDefaultPrinter) {
  // On a new object the stored index is -1 already: nothing happens.
  printer.SetPrinterIndex(-1);
  EXPECT_TRUE(Since().empty());
  EXPECT_EQ(printer.PrinterIndex(), 0);

  printer.SetPrinterIndex(2);
  EXPECT_EQ(printer.PrinterName(), "Gamma");
  Mark();
  printer.SetPrinterIndex(-1);
  EXPECT_EQ(Since(), (Log{"DoEnumPrinters", "DoSetPrinter Default", "PrinterSelected", "DoInitialization",
                          "DoSetPrinter Default", "PrinterSelected"}));
  EXPECT_EQ(printer.PrinterIndex(), 0);
  EXPECT_EQ(printer.PrinterName(), "Default");
}

TEST_F(PrinterObjectTest, SelectionByNameIgnoresCaseAndRefusesUnknownNames) {
  printer.SetPrinter("gAMMA");
  EXPECT_EQ(printer.PrinterIndex(), 2);
  EXPECT_EQ(MessageOf<EPrinter>([&] { printer.SetPrinter("Delta"); }), "Printer \"Delta\" doesn't exist.");
  EXPECT_EQ(printer.PrinterIndex(), 2);
  // The same printer again selects nothing.
  Mark();
  printer.SetPrinter("Gamma");
  EXPECT_EQ(Since(), (Log{"PrinterSelected"}));
}

TEST_F(PrinterObjectTest, IndexErrors) {
  printer.PrinterIndex();
  EXPECT_EQ(MessageOf<EPrinter>([&] { printer.SetPrinterIndex(3); }), "Printer index out of range!");
  EXPECT_EQ(MessageOf<EPrinter>([&] { printer.SetPrinterIndex(-2); }), "Printer index out of range!");
  EXPECT_EQ(printer.PrinterIndex(), 0);

  printer.BeginDoc();
  printer.SetPrinterIndex(0);  // unchanged: no state check
  EXPECT_EQ(MessageOf<EPrinter>([&] { printer.SetPrinterIndex(1); }), "Printer is printing");
  // A name is taken without a state check.
  printer.SetPrinter("Beta");
  EXPECT_EQ(printer.PrinterIndex(), 1);
  printer.EndDoc();
}

TEST_F(PrinterObjectTest, DefaultThatCannotBeSelectedRaisesAndReselectsTheOldPrinter) {
  printer.SetPrinterIndex(1);
  printer.MisplacedPrinter = "Default";
  EXPECT_EQ(MessageOf<EPrinter>([&] { printer.SetPrinterIndex(-1); }), "Unable to set default printer!");
  EXPECT_EQ(printer.PrinterName(), "Beta");
}

TEST_F(PrinterObjectTest, WithoutPrinters) {
  printer.Names.clear();
  EXPECT_EQ(printer.PrinterIndex(), -1);
  EXPECT_EQ(printer.PrinterName(), "");
  EXPECT_EQ(printer.PageWidth(), 0);
  EXPECT_EQ(printer.PageHeight(), 0);
  EXPECT_EQ(MessageOf<EPrinter>([&] { printer.SetCopies(2); }), "No printers found.");
  EXPECT_EQ(MessageOf<EPrinter>([&] { printer.SetPrinterIndex(0); }), "No printers defined!");
  printer.BeginDoc();
  EXPECT_TRUE(printer.Printing());
  printer.EndDoc();
  EXPECT_EQ(printer.Documents, 1);
}

TEST_F(PrinterObjectTest, Copies) {
  printer.SetCopies(0);
  EXPECT_EQ(printer.Copies(), 1);
  printer.SetCopies(-5);
  EXPECT_EQ(printer.Copies(), 1);
  printer.SetCopies(3);
  EXPECT_EQ(printer.Copies(), 3);
  printer.ReportedCopies = -2;
  EXPECT_EQ(printer.Copies(), 1);
  printer.BeginDoc();
  EXPECT_EQ(MessageOf<EPrinter>([&] { printer.SetCopies(2); }), "Printer is printing");
  printer.EndDoc();
}

TEST_F(PrinterObjectTest, DocumentSequence) {
  printer.PrinterIndex();
  printer.YDpi = 600;
  Mark();
  printer.BeginDoc();
  EXPECT_EQ(Since(), (Log{"Canvas.Refresh", "Canvas.BeginDoc", "DoBeginDoc", "Canvas.BeginPage", "DoBeginPage"}));
  EXPECT_EQ(printer.Canvas().Font.PixelsPerInch, 600);
  // While the class keeps the base DoNewPage, a new page is EndPage + BeginPage.
  printer.NewPage();
  EXPECT_EQ(Since(), (Log{"Canvas.EndPage", "DoEndPage", "Canvas.BeginPage", "DoBeginPage"}));
  printer.EndDoc();
  EXPECT_EQ(Since(), (Log{"Canvas.EndPage", "DoEndPage", "Canvas.EndDoc", "DoEndDoc"}));
  EXPECT_FALSE(printer.Printing());

  printer.OwnNewPage = true;
  printer.BeginDoc();
  Mark();
  printer.NewPage();
  EXPECT_EQ(Since(), (Log{"Canvas.NewPage", "Canvas.BeginPage", "DoNewPage"}));
  printer.EndDoc();
}

TEST_F(PrinterObjectTest, StateChecksOfTheDocumentSequence) {
  printer.BeginDoc();
  EXPECT_EQ(MessageOf<EPrinter>([&] { printer.BeginDoc(); }), "Printer is printing");
  EXPECT_TRUE(printer.Printing());
  printer.EndDoc();
  EXPECT_EQ(printer.Documents, 1);

  // EndDoc while idle ends a page on the canvas, then raises.
  Mark();
  EXPECT_EQ(MessageOf<EPrinter>([&] { printer.EndDoc(); }), "Printer is not printing");
  EXPECT_EQ(Since(), (Log{"Canvas.EndPage", "DoEndPage"}));
  EXPECT_EQ(MessageOf<EPrinter>([&] { printer.BeginPage(); }), "Printer is not printing");
  EXPECT_EQ(MessageOf<EPrinter>([&] { printer.Abort(); }), "Printer is not printing");
  printer.OwnNewPage = true;
  EXPECT_EQ(MessageOf<EPrinter>([&] { printer.NewPage(); }), "Printer is not printing");
  printer.BeginDoc();
  EXPECT_EQ(MessageOf<EPrinter>([&] { printer.Refresh(); }), "Printer is printing");
  printer.EndDoc();
}

TEST_F(PrinterObjectTest, AbortEndsTheDocumentAsAborted) {
  printer.BeginDoc();
  Mark();
  printer.Abort();
  EXPECT_EQ(Since(), (Log{"DoAbort", "Canvas.EndPage", "DoEndPage", "Canvas.EndDoc", "DoEndDoc aborted"}));
  EXPECT_FALSE(printer.Printing());
  EXPECT_EQ(printer.Documents, 0);
  // The next document is not aborted.
  printer.BeginDoc();
  printer.EndDoc();
  EXPECT_EQ(printer.Log->back(), "DoEndDoc");
}

// Whatever makes the end of a document fail, the document is dropped as by
// Abort (its job cancelled), the failure itself is raised, and the printer
// is idle: the next document begins and prints.
TEST_F(PrinterObjectTest, FailedEndDropsTheDocumentAndLeavesThePrinterIdle) {
  struct Case {
    const char* Name;
    bool FailPage;  // the last page's end fails; else the document's
    bool Raw;
  };
  for (const Case& c : {Case{"DoEndDoc", false, false}, Case{"DoEndPage", true, false}, Case{"raw", false, true}}) {
    SCOPED_TRACE(c.Name);
    printer.SetRawMode(c.Raw);
    printer.BeginDoc();
    if (!c.Raw) printer.Canvas().TextOut(0, 0, "lost");
    bool failOnce = c.FailPage;
    printer.OnEndPage = [&] {
      if (std::exchange(failOnce, false)) throw Exception("page end failed");
    };
    printer.FailEndDoc = !c.FailPage;
    Mark();
    try {
      printer.EndDoc();
      ADD_FAILURE() << "the end raises";
    } catch (const EPrinter& error) {
      ADD_FAILURE() << "the failure itself is raised, not " << error.what();
    } catch (const Exception& error) {
      EXPECT_EQ(error.Message(), c.FailPage ? "page end failed" : "end failed");
    }
    EXPECT_FALSE(printer.Printing());
    EXPECT_EQ(Since().back(), "DoEndDoc aborted");
    EXPECT_EQ(printer.Documents, 0);

    printer.FailEndDoc = false;
    printer.OnEndPage = nullptr;
    printer.BeginDoc();
    printer.EndDoc();
    EXPECT_EQ(printer.Log->back(), "DoEndDoc");
    EXPECT_EQ(printer.Documents, 1);
    printer.Documents = 0;
  }
}

// Once the printing system refuses the open document, drawing and page
// breaks raise its message, and ending the document drops it (the failed end
// does not leave it open) and raises the message again; the next document
// is a fresh one.
TEST_F(PrinterObjectTest, RefusedDocumentEndsAtTheNextDrawingOrPage) {
  const std::string refusal = "CUPS printing: Job #7 was canceled.";
  printer.OwnNewPage = true;
  for (const char* step : {"TextOut", "StretchDraw", "NewPage", "EndDoc"}) {
    SCOPED_TRACE(step);
    printer.BeginDoc();
    EXPECT_FALSE(printer.DocumentRefused());
    printer.Canvas().TextOut(0, 0, "accepted");
    printer.Refused = true;
    EXPECT_TRUE(printer.DocumentRefused());
    Mark();
    std::string raised = MessageOf<Exception>([&] {
      if (step == std::string("TextOut")) printer.Canvas().TextOut(0, 10, "refused");
      if (step == std::string("StretchDraw")) printer.Canvas().StretchDraw(TRect{0, 0, 2, 2}, TBitmap(2, 2));
      if (step == std::string("NewPage")) printer.NewPage();
    });
    if (step != std::string("EndDoc")) {
      EXPECT_EQ(raised, refusal);
      EXPECT_TRUE(Since().empty());  // nothing reached the canvas or the printer
      EXPECT_TRUE(printer.Printing());
    }
    // A plain exception, as every failed hand-over to the printing system.
    try {
      printer.EndDoc();
      ADD_FAILURE() << "the end of a refused document raises";
    } catch (const Exception& error) {
      EXPECT_EQ(error.Message(), refusal);
      EXPECT_STREQ(error.ClassName(), "Exception");
    }
    EXPECT_FALSE(printer.Printing());
    EXPECT_EQ(printer.Log->back(), "DoEndDoc aborted");
    EXPECT_EQ(printer.Documents, 0);
  }
  printer.BeginDoc();
  EXPECT_FALSE(printer.DocumentRefused());
  printer.Canvas().TextOut(0, 0, "next");
  printer.EndDoc();
  EXPECT_EQ(printer.Documents, 1);
}

TEST_F(PrinterObjectTest, AbortOfARefusedDocumentRaisesNothing) {
  printer.BeginDoc();
  printer.Refused = true;
  printer.Abort();
  EXPECT_FALSE(printer.Printing());
  EXPECT_EQ(printer.Log->back(), "DoEndDoc aborted");
}

TEST_F(PrinterObjectTest, RawModeHasNoCanvas) {
  printer.SetRawMode(true);
  EXPECT_EQ(Since(), (Log{"RawModeChanging"}));
  printer.SetRawMode(true);
  EXPECT_TRUE(Since().empty());
  EXPECT_EQ(MessageOf<EPrinter>([&] { printer.Canvas(); }), "Canvas not allowed in Raw Mode");
  printer.PrinterIndex();
  Mark();
  printer.BeginDoc();
  printer.EndDoc();
  EXPECT_EQ(Since(), (Log{"DoBeginDoc", "DoBeginPage", "DoEndPage", "DoEndDoc"}));
  printer.BeginDoc();
  EXPECT_EQ(MessageOf<EPrinter>([&] { printer.SetRawMode(false); }), "Printer is printing");
  printer.EndDoc();
  printer.SetRawMode(false);
  printer.Canvas();
}

TEST_F(PrinterObjectTest, CanvasClass) {
  TPrinterCanvas& canvas = printer.Canvas();
  EXPECT_EQ(&printer.Canvas(), &canvas);
  EXPECT_EQ(canvas.Printer(), &printer);

  TFakePrinter bare;
  bare.WithoutCanvasClass = true;
  try {
    bare.Canvas();
    FAIL();
  } catch (const EPrinter&) {
    FAIL() << "a plain exception is expected";
  } catch (const Exception& error) {
    EXPECT_STREQ(error.what(), "Canvas Class not defined.");
    EXPECT_STREQ(error.ClassName(), "Exception");
  }
}

TEST_F(PrinterObjectTest, RefreshSelectsThePreviousPrinterByNameOrNone) {
  printer.SetPrinter("Gamma");
  printer.Names = {"Default", "Gamma"};
  printer.Refresh();
  EXPECT_EQ(printer.PrinterIndex(), 1);
  EXPECT_EQ(printer.PrinterName(), "Gamma");

  printer.Names = {"Default", "Beta"};
  printer.Refresh();
  // Gone: nothing selected, which reads as the first printer.
  EXPECT_EQ(printer.PrinterIndex(), 0);
  // A name not in the list while none is selected selects nothing, silently.
  Mark();
  printer.SetPrinter("Gamma");
  EXPECT_EQ(Since(), (Log{"PrinterSelected"}));
  // The next document selects position 0 for real.
  printer.BeginDoc();
  EXPECT_EQ(Since().front(), "DoSetPrinter Default");
  printer.EndDoc();
}

TEST_F(PrinterObjectTest, OrientationChangesAlsoWhilePrinting) {
  printer.BeginDoc();
  printer.SetOrientation(PrinterOrientation::ReverseLandscape);
  EXPECT_EQ(printer.Orientation(), PrinterOrientation::ReverseLandscape);
  printer.EndDoc();
}

TEST_F(PrinterObjectTest, DestructionAbortsAnOpenDocument) {
  auto owned = std::make_unique<TFakePrinter>();
  owned->Names = {"A"};
  std::shared_ptr<Log> log = owned->Log;
  owned->BeginDoc();
  owned.reset();
  ASSERT_GE(log->size(), 2u);
  EXPECT_EQ(log->at(log->size() - 1), "DoEndDoc aborted");
  EXPECT_EQ(std::count(log->begin(), log->end(), "DoAbort"), 1);
}

TEST(PrinterObjectLifetime, ProgramInstallsAndReleasesThePrinterObject) {
  ASSERT_EQ(Printer, nullptr);
  ScriptedUserInterface ui;
  test::RecordingCommandRunner commands;
  {
    // A test's own printer object is left alone by the program body.
    TPrinterObjectScope scope(std::make_unique<TFakePrinter>());
    TPrinter* mine = Printer;
    EXPECT_EQ(RunProgram({}, ui, commands), 0);
    EXPECT_EQ(Printer, mine);
  }
  EXPECT_EQ(Printer, nullptr);
  EXPECT_EQ(RunProgram({}, ui, commands), 0);
  EXPECT_EQ(Printer, nullptr);
  // Nothing to release: nothing happens.
  FreePrinterObject();
  EXPECT_EQ(Printer, nullptr);
}

TEST(PrinterObjectLifetime, ReleasingTheGlobalPrinterAbortsItsDocument) {
  auto fake = std::make_unique<TFakePrinter>();
  fake->Names = {"A"};
  std::shared_ptr<Log> log = fake->Log;
  SetPrinterObject(std::move(fake));
  Printer->BeginDoc();
  FreePrinterObject();
  EXPECT_EQ(Printer, nullptr);
  EXPECT_EQ(log->back(), "DoEndDoc aborted");
}

}  // namespace
}  // namespace zorp
