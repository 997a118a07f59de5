// Job execution over a scripted printer: the printer target kinds, the raw
// copies, the print dialog and the messages, with external commands recorded.
#include <gtest/gtest.h>

#include "jobs/clientjob.h"
#include "platform/application.h"
#include "platform/errors.h"
#include "platform/scripted_ui.h"
#include "platform/text.h"
#include "platform/unzip.h"
#include "printers/QivPrinters.h"
#include "support/fake_printer.h"
#include "support/job_test.h"
#include "support/printer_listener.h"
#include "support/envelopes.h"
#include "support/test_support.h"

namespace zorp {
namespace {

// A fake printer with three queues, "Main" being the one that default targets resolve to in the
// cases below. CopiesFromDialog starts false, so the dialog tests can see whether a job set it.
class ClientJobTest : public test::JobTest {
 protected:
  ClientJobTest() {
    test::TFakePrinter& fake = InstallFakePrinter();
    fake.Names = {"Main", "Office", "Office Laser"};
    CopiesFromDialog = false;
  }

  void Run(std::string_view buffer) {
    JobContext context{app, commands, 300};
    ExecuteClientPrintJob(context, buffer);
  }
  // The queue and copies of each lpr call, e.g. "-POffice -#2".
  std::vector<std::string> LprCalls() const {
    // Each shell call must split into exactly six words starting with lpr. Word 1 is the copies
    // option and word 2 the quoted queue option, reported queue first. Any other line is kept with
    // an "unexpected:" prefix, so the comparison fails showing it.
    std::vector<std::string> calls;
    for (const std::string& line : commands.ShellCalls) {
      auto words = SplitDelimited(line, ' ', Delimiting::Loose);
      if (words.size() != 6 || words[0] != "lpr") {
        calls.push_back("unexpected: " + line);
        continue;
      }
      calls.push_back(words[2].substr(1, words[2].size() - 2) + " " + words[1]);  // '-PQ' quoted
    }
    return calls;
  }
  // The texts of the message boxes, in the order they were shown.
  std::vector<std::string> Messages() const {
    std::vector<std::string> texts;
    for (const auto& box : ui.Boxes) texts.push_back(box.Text);
    return texts;
  }

  // TEMP names the fixture's temporary directory.
  test::ScopedEnv tempEnv{"TEMP", temp.Path()};
};

// Each row gives a job buffer, the lpr calls and messages it should cause, and whether the
// application closes. Names match case-sensitively, "DEFAULT" means Main, and "|1" after an
// unknown name falls back to Main where any other flag reports it. A blank in a queue name becomes
// an underscore. A "PCC=n|" prefix sets the copies. Kinds 2 and 3 are refused, and kind 9 does
// nothing.
TEST_F(ClientJobTest, TargetKindsTable) {
  struct Case {
    std::string Buffer;
    std::vector<std::string> Lpr;
    std::vector<std::string> Messages;
    bool Closed;
  };
  const std::string noName = "The specified printer name \"office\" does not exist or is not installed in this machine.";
  const Case cases[] = {
      {test::JobBuffer("abc", 0), {"-PMain -#1"}, {}, false},
      {test::JobBuffer("abc", 1, "Office"), {"-POffice -#1"}, {}, false},
      {test::JobBuffer("abc", 1, "office"), {}, {noName}, true},
      {test::JobBuffer("abc", 1, "DEFAULT"), {"-PMain -#1"}, {}, false},
      {test::JobBuffer("abc", 1, "NoSuchPrinter|1"), {"-PMain -#1"}, {}, false},
      {test::JobBuffer("abc", 1, "NoSuchPrinter|0"), {},
       {"The specified printer name \"NoSuchPrinter\" does not exist or is not installed in this machine."}, true},
      {test::JobBuffer("abc", 1, "NoSuchPrinter|yes"), {},
       {"The specified printer name \"NoSuchPrinter\" does not exist or is not installed in this machine."}, true},
      {test::JobBuffer("abc", 1, "Office|1|def|def|0"), {"-POffice -#1"}, {}, false},
      {test::JobBuffer("abc", 1, "Office|0|a"), {"-POffice -#1"}, {}, false},
      {test::JobBuffer("abc", 1, "\"Office Laser\"|0"), {"-POffice_Laser -#1"}, {}, false},
      {test::JobBuffer("PCC=3|ABC", 0), {"-PMain -#3"}, {}, false},
      {test::JobBuffer("abc", 2),
       {},
       {"Direct printing to LPT port is not supported. Use CUPS to install the LPT printer and then specify the "
        "assigned printer name instead of the LPT port number."},
       true},
      {test::JobBuffer("abc", 3),
       {},
       {"Direct printing to Serial port (RS232) is not supported. Use CUPS to install the Serial (RS232) printer and "
        "then specify the assigned printer name instead of the Serial port info."},
       true},
      {test::JobBuffer("abc", 4, "printer.local|192.168.1.20"), {}, {"Invalid Network (IP/Ethernet) Printer info."}, true},
      {test::JobBuffer("abc", 4, "a|b|9100|x"), {}, {"Invalid Network (IP/Ethernet) Printer info."}, true},
      {test::JobBuffer("abc", 9, "anything"), {}, {}, false},
      {test::Le32(-1) + "abcd", {}, {"The print job is damaged: its payload length -1 does not fit the 4 bytes that follow the length field."}, true},
      {test::Le32(3) + "abc", {}, {"The print job is damaged: no printer information follows its payload."}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.Buffer));
    commands.ShellCalls.clear();
    ui.Boxes.clear();
    // A fresh application for each case, so a case that closes it does not close the next one; the
    // shared ui and commands are cleared instead.
    TApplication fresh(ui, {});
    JobContext context{fresh, commands, 300};
    ExecuteClientPrintJob(context, c.Buffer);
    EXPECT_EQ(LprCalls(), c.Lpr);
    EXPECT_EQ(Messages(), c.Messages);
    EXPECT_EQ(fresh.Terminated(), c.Closed);
    // Every message shows as an error box with the same caption.
    for (const auto& box : ui.Boxes) {
      EXPECT_EQ(box.Caption, "Trellumo Error");
      EXPECT_EQ(box.Type, DialogType::Error);
    }
  }
}

// Kind 9 prints nothing and keeps the named queue; kind 0 goes back to the default.
TEST_F(ClientJobTest, SelectionStaysForLaterJobs) {
  Run(test::JobBuffer("a", 1, "Office"));
  Run(test::JobBuffer("b", 9));
  EXPECT_EQ(Printer->PrinterName(), "Office");
  Run(test::JobBuffer("c", 0));
  EXPECT_EQ(Printer->PrinterName(), "Main");
}

// These raise out of the job instead of showing a message. An empty name gives a list error, and a
// bad port or an empty PCC value gives a conversion error, before anything reaches lpr.
TEST_F(ClientJobTest, UncaughtErrorsLeaveTheJob) {
  EXPECT_THROW(Run(test::JobBuffer("abc", 1, "")), EListError);
  EXPECT_THROW(Run(test::JobBuffer("abc", 4, "h||91x")), EConvertError);
  EXPECT_THROW(Run(test::JobBuffer("PCC=|abc", 0)), EConvertError);
  EXPECT_TRUE(commands.ShellCalls.empty());
}

TEST_F(ClientJobTest, DialogChoiceAndCopiesApply) {
  // Accept, choose "Office Laser", 3 copies. With PCC=2 the expected result is three lpr calls of
  // -#2 each: the dialog's count repeats the call, while PCC sets the copies of each call.
  ui.PrintDialogAnswers.push_back({true, "Office Laser", 3});
  Run(test::JobBuffer("PCC=2|^XA", 5));
  ASSERT_EQ(ui.PrintDialogs.size(), 1u);
  EXPECT_EQ(ui.PrintDialogs[0].Printers, (std::vector<std::string>{"Main", "Office", "Office Laser"}));
  EXPECT_EQ(LprCalls(), (std::vector<std::string>{"-POffice_Laser -#2", "-POffice_Laser -#2", "-POffice_Laser -#2"}));
  EXPECT_TRUE(CopiesFromDialog);
  EXPECT_FALSE(app.Terminated());
}

// No answer is scripted, so the dialog comes back cancelled. Nothing is printed and no box is
// shown, the application closes, and the copies flag stays false.
TEST_F(ClientJobTest, CancelledDialogPrintsNothingAndCloses) {
  Run(test::JobBuffer("abc", 5));
  EXPECT_EQ(ui.PrintDialogs.size(), 1u);
  EXPECT_TRUE(commands.ShellCalls.empty());
  EXPECT_TRUE(ui.Boxes.empty());
  EXPECT_TRUE(app.Terminated());
  EXPECT_FALSE(CopiesFromDialog);
}

// Once the application is closing, the dialog is not shown at all, even with an answer waiting.
TEST_F(ClientJobTest, DialogAfterCloseIsCancelledAtOnce) {
  app.Terminate();
  ui.PrintDialogAnswers.push_back({true, "Office", 1});
  Run(test::JobBuffer("abc", 5));
  EXPECT_TRUE(ui.PrintDialogs.empty());
  EXPECT_TRUE(commands.ShellCalls.empty());
}

TEST_F(ClientJobTest, NetworkTargetSendsEachCopyAndNeverDispatchesByPrefix) {
  test::PrinterListener listener;
  const std::string port = std::to_string(listener.Port);
  // The payload after the PCC prefix arrives once per copy, and its "qelPF:" prefix is sent as raw
  // data, not taken as a file job.
  Run(test::JobBuffer("PCC=2|qelPF:a.txt|x", 4, "|127.0.0.1|" + port));
  EXPECT_EQ(listener.Received(2), (std::vector<std::string>{"qelPF:a.txt|x", "qelPF:a.txt|x"}));
  Run(test::JobBuffer("data", 4, "localhost|192.0.2.1|" + port));  // the host name wins over the address
  // The second job adds one more payload, three in all.
  EXPECT_EQ(listener.Received(3).size(), 3u);
  EXPECT_TRUE(ui.Boxes.empty());
  EXPECT_FALSE(app.Terminated());
  EXPECT_TRUE(commands.ShellCalls.empty());
}

TEST_F(ClientJobTest, UnreachableNetworkPrinterClosesAfterEveryCopy) {
  // Nothing listens on that port, so each of the two copies fails with its own box before the
  // application closes.
  Run(test::JobBuffer("PCC=2|x", 4, "|127.0.0.1|" + std::to_string(test::ClosedLoopbackPort())));
  EXPECT_EQ(ui.Boxes.size(), 2u);
  EXPECT_TRUE(app.Terminated());
}

TEST_F(ClientJobTest, FileJobsReachTheirRoutines) {
  // A text job file whose settings line is too short, and a group whose archive is damaged.
  Run(test::JobBuffer("qelPF:a.ztxt|content", 0));
  // The settings error shows as a message naming the printer, instead of raising.
  EXPECT_EQ(Messages(), (std::vector<std::string>{"Printer Name: \"Main\" - Error: List index (1) out of bounds"}));
  EXPECT_THROW(Run(test::JobBuffer("qelPFG:PK\x03\x04", 0)), EZipError);
  // The prefixes alone, or in another case, are raw commands.
  ui.Boxes.clear();
  // The bare prefix and the lower-case one both go to lpr as raw data, one call each.
  Run(test::JobBuffer("qelPF:", 0));
  Run(test::JobBuffer("qelpf:a.txt|x", 0));
  EXPECT_EQ(LprCalls().size(), 2u);
}

}  // namespace
}  // namespace zorp
