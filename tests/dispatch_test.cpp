/*
 * Checks how the main form's FormShow dispatches the program's arguments, both as separate
 * arguments and as one trellumovi: URL split into items. RecordingForm overrides the five request
 * methods so that each logs a "kind url" string instead of acting. DispatchTest::Run builds a
 * TApplication and a form over a scripted UI and a recording command runner, shows the form once,
 * and returns the log together with whether the application terminated. Settings are written to a
 * temporary config folder, and ProxyConsentTest reads that file directly to see what the
 * confirmation boxes allowed to be written. The last tests go through the program entry point and
 * the application's behaviour after Terminate.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/mainform.h"
#include "app/program.h"
#include "app/settings.h"
#include "platform/application.h"
#include "platform/errors.h"
#include "platform/scripted_ui.h"
#include "support/test_support.h"

namespace zorp {
namespace {

using Calls = std::vector<std::string>;

// Records the requests the dispatcher makes instead of running them.
class RecordingForm : public TfrmMain {
 public:
  using TfrmMain::TfrmMain;
  void ProcessPrintJob(const std::string& url) override { Record("print", url); }
  void Ping(const std::string& url) override { Record("ping", url); }
  void SendInstalledPrinters(const std::string& url) override { Record("printers", url); }
  void SendInstalledPrintersInfo(const std::string& url) override { Record("info", url); }
  void SendInstalledVersion(const std::string& url) override { Record("version", url); }
  Calls Requests;
  // When set, every recorded request also calls Close, so a test can show that closing inside a
  // request does not cut the dispatch loop short.
  bool CloseInRequests = false;

 private:
  void Record(const std::string& kind, const std::string& url) {
    Requests.push_back(kind + " " + url);
    if (CloseInRequests) Close();
  }
};

class DispatchTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  // Declared after dir because members are initialized in declaration order, so dir.Path() already
  // exists here; the settings file then lands under this temporary folder.
  test::ScopedEnv xdg{"XDG_CONFIG_HOME", dir.Path()};
  ScriptedUserInterface ui;
  test::RecordingCommandRunner commands;

  struct Outcome {
    Calls Requests;
    bool Closed;
  };

  // Each call builds a fresh application and form, while ui and commands persist across calls, so
  // a test clears their logs before checking a later run.
  Outcome Run(std::vector<std::string> args, bool closeInRequests = false) {
    TApplication app(ui, std::move(args));
    RecordingForm form(app, commands);
    form.CloseInRequests = closeInRequests;
    form.FormShow();
    // Every run, whatever its arguments, must have set the version label and left the form hidden.
    EXPECT_EQ(form.lblVersion, "6.0");
    EXPECT_FALSE(form.Visible());
    // Closed is whether the application was terminated, not whether the form's Close was called.
    return {form.Requests, app.Terminated()};
  }
};

TEST_F(DispatchTest, NoArgumentEndsSilently) {
  // With no arguments, nothing is dispatched and the application terminates without any box or
  // shell call.
  Outcome o = Run({});
  EXPECT_TRUE(o.Closed);
  EXPECT_TRUE(o.Requests.empty());
  EXPECT_TRUE(ui.Boxes.empty());
  EXPECT_TRUE(commands.ShellCalls.empty());
}

TEST_F(DispatchTest, RegProtocolOnlyAsTheExactSingleArgument) {
  // Only the exact lower-camel argument, given alone, runs the four shell commands in order.
  EXPECT_TRUE(Run({"-regProtocol"}).Closed);
  EXPECT_EQ(commands.ShellCalls,
            (Calls{"gconftool-2 -t string -s /desktop/gnome/url-handlers/trellumovi/command \"/usr/bin/zorp6 %s\"",
                   "gconftool-2 -t bool -s /desktop/gnome/url-handlers/trellumovi/needs_terminal false",
                   "gconftool-2 -t bool -s /desktop/gnome/url-handlers/trellumovi/enabled true",
                   "update-desktop-database"}));
  commands.ShellCalls.clear();
  // Different case, or an extra argument, runs nothing and shows no box.
  Run({"-REGPROTOCOL"});
  Run({"-regProtocol", "x"});
  EXPECT_TRUE(commands.ShellCalls.empty());
  EXPECT_TRUE(ui.Boxes.empty());
}

TEST_F(DispatchTest, RegProtocolFailureShowsZorpErrorAndStops) {
  // The first gconftool-2 call is given a failing exit status, so registration stops after that
  // single call and reports one error box.
  commands.ShellStatus["gconftool-2 -t string"] = 127 << 8;
  Run({"-regProtocol"});
  ASSERT_EQ(commands.ShellCalls.size(), 1u);
  ASSERT_EQ(ui.Boxes.size(), 1u);
  EXPECT_EQ(ui.Boxes[0].Caption, "ZORP Error");
  EXPECT_EQ(ui.Boxes[0].Text, "ZORP could not register trellumovi protocol. gconftool-2 utility is required.");
  EXPECT_EQ(ui.Boxes[0].Type, DialogType::Error);
}

TEST_F(DispatchTest, AboutByEqualityInArgumentFormAndByContainmentInUrlForm) {
  // An argument equal to -about shows the box and ends the run, so the later -getPrinters argument
  // is never dispatched.
  Outcome o = Run({"-about", "-getPrinters:http://never"});
  EXPECT_TRUE(o.Closed);
  EXPECT_TRUE(o.Requests.empty());
  ASSERT_EQ(ui.Boxes.size(), 1u);
  EXPECT_EQ(ui.Boxes[0].Caption, "About Trellumo for Linux");
  EXPECT_EQ(ui.Boxes[0].Text, "Trellumo for Linux\rVersion: 6.0");
  EXPECT_EQ(ui.Boxes[0].Type, DialogType::Information);
  EXPECT_EQ(ui.Boxes[0].Buttons, std::vector<DialogButton>{DialogButton::OK});

  ui.Boxes.clear();
  Run({"-ABOUT"});
  // In argument form the match is by equality, so neither a different case nor a prefix counts.
  Run({"x-about"});
  EXPECT_TRUE(ui.Boxes.empty());
  // In URL form -about is found by containment inside the item.
  Run({"trellumovi:-about"});
  EXPECT_EQ(ui.Boxes.size(), 1u);
}

TEST_F(DispatchTest, SchemeArgumentIsAPrintRequestWithDecodedUrl) {
  // The scheme is matched without regard to case, and %3F and %3D are decoded while '+' is kept as
  // it is rather than turned into a space.
  Outcome o = Run({"TRELLUMOVI:http://h/job%3Fid%3D1+2"});
  EXPECT_EQ(o.Requests, Calls{"print http://h/job?id=1+2"});
  EXPECT_FALSE(o.Closed);  // the print request closes the form itself
}

TEST_F(DispatchTest, UrlContainingAnotherMarkerIsTakenInUrlForm) {
  // The URL holds "zorpping": the URL form splits it and the ping marker wins.
  Outcome o = Run({"trellumovi:http://h/zorpping?a=%41"});
  // The %41 escape decodes to "A", and the ping request closes the application.
  EXPECT_EQ(o.Requests, Calls{"ping http://h/zorpping?a=A"});
  EXPECT_TRUE(o.Closed);
}

TEST_F(DispatchTest, ProxyMarkersStoreValuesUndecoded) {
  // The URL form carries three proxy markers, so three confirmation boxes are expected and each is
  // answered Yes.
  ui.BoxAnswers = {DialogButton::Yes, DialogButton::Yes, DialogButton::Yes};
  Outcome o = Run({"trellumovi:-proxyHost:proxy.lan -proxyPort:3129 -proxyPass:a%20b"});
  EXPECT_TRUE(o.Closed);
  EXPECT_TRUE(o.Requests.empty());
  EXPECT_EQ(ui.Boxes.size(), 3u);
  EXPECT_EQ(AppSetting("ProxyHost", ""), "proxy.lan");
  EXPECT_EQ(AppSetting("ProxyPort", ""), "3129");
  // Proxy values are stored exactly as given, with no percent-decoding.
  EXPECT_EQ(AppSetting("ProxyPass", ""), "a%20b");
  // Separate arguments are the user's own command line: no box.
  ui.Boxes.clear();
  // An empty value leaves the stored ProxyHost as it was.
  Run({"-proxyHost:"});
  EXPECT_EQ(AppSetting("ProxyHost", ""), "proxy.lan");
  // The value "delete" removes ProxyHost, which then reads back as empty, while the other markers
  // store their values.
  Run({"-proxyHost:delete", "-proxyAuth:ntlm", "-proxyUser:u"});
  EXPECT_EQ(AppSetting("ProxyHost", ""), "");
  EXPECT_EQ(AppSetting("ProxyAuth", ""), "ntlm");
  EXPECT_EQ(AppSetting("ProxyUser", ""), "u");
  EXPECT_TRUE(ui.Boxes.empty());
}

// A page's URL "trellumovi:-proxyHost:... -proxyPort:..." would send every
// later request, print jobs included, through a proxy of its choice.
class ProxyConsentTest : public DispatchTest {
 protected:
  // The settings file the application writes under the temporary config home.
  std::string file = dir.Path() + "/Trellumo for Linux/zorp6.config";
  // Two proxy markers followed by a request, so a test sees both the consent boxes and the
  // dispatch that follows them.
  const std::string PageUrl = "trellumovi:-proxyHost:127.0.0.1 -proxyPort:18081 -getPrinters:http://a/1";

  void StoreBefore() {
    AppSetting("ProxyHost", "office-proxy");
    AppSetting("ProxyPort", "3128");
  }
};

TEST_F(ProxyConsentTest, BoxNamesTheSettingAndItsNewValue) {
  StoreBefore();
  std::string fileAtFirstBox;
  // Snapshots the file only at the first box, since fileAtFirstBox stays empty until then.
  ui.OnBox = [&](const MessageBoxRequest&) {
    if (fileAtFirstBox.empty()) fileAtFirstBox = test::ReadFile(file);
  };
  ui.BoxAnswers = {DialogButton::Yes, DialogButton::Yes};
  const std::string before = test::ReadFile(file);
  Outcome o = Run({PageUrl});
  EXPECT_EQ(fileAtFirstBox, before);  // asked before anything was written
  ASSERT_EQ(ui.Boxes.size(), 2u);
  const MessageBoxRequest& box = ui.Boxes[0];
  EXPECT_EQ(box.Caption, "Trellumo for Linux");
  EXPECT_EQ(box.Type, DialogType::Confirmation);
  EXPECT_EQ(box.Buttons, (std::vector<DialogButton>{DialogButton::Yes, DialogButton::No}));
  EXPECT_EQ(box.DefaultButton, DialogButton::No);
  EXPECT_EQ(box.Text,
            "A web page asks to change the proxy setting ProxyHost to \"127.0.0.1\".\r\n\r\n"
            "Every later request to a print server goes through the proxy settings, print jobs included. "
            "Allow this change only if you expected it.\r\n\r\nChange ProxyHost?");
  // The second box names the second setting and its new value in the same way.
  EXPECT_NE(ui.Boxes[1].Text.find("ProxyPort to \"18081\"."), std::string::npos);
  EXPECT_EQ(o.Requests, Calls{"printers http://a/1"});
  // Both approved values replace the earlier ones, and the request after them is still dispatched.
  EXPECT_EQ(test::ReadFile(file), "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                                  "<CONFIG ProxyHost=\"127.0.0.1\" ProxyPort=\"18081\"/>\n");
}

TEST_F(ProxyConsentTest, DeclinedOrClosedBoxChangesNothingAndTheRestIsDispatched) {
  StoreBefore();
  const std::string before = test::ReadFile(file);
  // No and Cancel both count as a refusal; each run still shows two boxes, dispatches the request
  // and leaves the file byte for byte unchanged.
  for (DialogButton answer : {DialogButton::No, DialogButton::Cancel}) {
    ui.Boxes.clear();
    ui.BoxAnswers = {answer, answer};
    Outcome o = Run({PageUrl});
    EXPECT_EQ(ui.Boxes.size(), 2u);
    EXPECT_EQ(o.Requests, Calls{"printers http://a/1"});
    EXPECT_TRUE(o.Closed);
    EXPECT_EQ(test::ReadFile(file), before);
  }
  // Without a display the box answers its default, No; without a file, none is made.
  unlink(file.c_str());
  ui.Boxes.clear();
  Run({PageUrl});
  EXPECT_EQ(ui.Boxes.size(), 2u);
  EXPECT_FALSE(test::FileExists(file));
}

TEST_F(ProxyConsentTest, OnlyAChangeAsks) {
  StoreBefore();
  // The stored values again, a read, and removing what is not there.
  Run({"trellumovi:-proxyHost:office-proxy -proxyPort:3128 -proxyUser: -proxyPass:delete"});
  EXPECT_TRUE(ui.Boxes.empty());
  // Removing a stored value asks, naming "delete".
  ui.BoxAnswers = {DialogButton::Yes};
  // Removing a stored value counts as a change and needs one approval.
  Run({"trellumovi:-proxyHost:delete"});
  ASSERT_EQ(ui.Boxes.size(), 1u);
  EXPECT_TRUE(ui.Boxes[0].Text.starts_with(
      "A web page asks to change the proxy setting ProxyHost to \"delete\", which removes it."));
  EXPECT_EQ(AppSetting("ProxyHost", ""), "");
  // Only the approved setting changes; ProxyPort keeps its stored value.
  EXPECT_EQ(AppSetting("ProxyPort", ""), "3128");
}

TEST_F(ProxyConsentTest, ControlCharactersCannotPoseAsTheBoxText) {
  // The value holds CR, LF and a tab, which the box shows as \x escapes inside the quotes, so they
  // cannot lay out text of their own in the box.
  Run({"trellumovi:-proxyHost:evil\r\n\r\nThis\tchange is safe."});
  ASSERT_EQ(ui.Boxes.size(), 1u);
  EXPECT_NE(ui.Boxes[0].Text.find("\"evil\\x0D\\x0A\\x0D\\x0AThis\\x09change\""), std::string::npos)
      << ui.Boxes[0].Text;
}

TEST_F(DispatchTest, UpdateStopsTheLoop) {
  // -update: ends the item loop, so the second getPrinters is never dispatched, and the run
  // closes.
  Outcome o = Run({"trellumovi:-getPrinters:http://a/1 -update: -getPrinters:http://b/2"});
  EXPECT_EQ(o.Requests, Calls{"printers http://a/1"});
  EXPECT_TRUE(o.Closed);
}

TEST_F(DispatchTest, ReportsRunInOrderAndCloseDoesNotStopTheLoop) {
  // Each recorded request calls Close here, yet all three are still dispatched in their given
  // order.
  Outcome o = Run({"trellumovi:-getPrinters:http://a/1 -getZorpVersion:http://b/2 -getPrintersInfo:http://c/3"},
                  /*closeInRequests=*/true);
  EXPECT_EQ(o.Requests, (Calls{"printers http://a/1", "version http://b/2", "info http://c/3"}));
}

TEST_F(DispatchTest, InfoRequestLeavesClosingToTheRoutine) {
  // The info request is left to close the application itself, which the recording override does
  // not do; the printers request is closed by the dispatcher.
  EXPECT_FALSE(Run({"-getPrintersInfo:http://c/3"}).Closed);
  EXPECT_TRUE(Run({"-getPrinters:http://c/3"}).Closed);
}

TEST_F(DispatchTest, RestIsCutFromTheStartOfTheItem) {
  Outcome o = Run({"xx-getPrinters:http://a"});
  EXPECT_EQ(o.Requests, Calls{"printers s:http://a"});
}

TEST_F(DispatchTest, EmptyAndQuotedItemsOfTheUrlForm) {
  // The double space and the trailing space yield empty items, which dispatch nothing, while the
  // quoted item keeps its inner space.
  Outcome o = Run({"trellumovi:-getPrinters:http://a  \"-getZorpVersion:http://b/x y\" "});
  EXPECT_EQ(o.Requests, (Calls{"printers http://a", "version http://b/x y"}));
}

TEST_F(DispatchTest, SplitRuleOfTheUrlForm) {
  // Each single space ends an item, so a doubled, leading or trailing space yields an empty item.
  EXPECT_EQ(SplitUrlFormItems("a  b "), (Calls{"a", "", "b", ""}));
  EXPECT_EQ(SplitUrlFormItems(" a"), (Calls{"", "a"}));
  // Inside quotes a doubled quote stands for one literal quote, and spaces do not split.
  EXPECT_EQ(SplitUrlFormItems("\"a \"\"q\"\" b\" c"), (Calls{"a \"q\" b", "c"}));
  // An unclosed quote runs to the end of the text.
  EXPECT_EQ(SplitUrlFormItems("\"open to end"), (Calls{"open to end"}));
}

TEST_F(DispatchTest, ExceptionFromSettingsEndsDispatchWithoutClosing) {
  std::string folder = dir.Path() + "/Trellumo for Linux";
  // The settings folder is created by hand so that a malformed config file can be placed in it.
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  test::WriteFile(folder + "/zorp6.config", "not xml <");
  TApplication app(ui, {"-proxyHost:h", "-getPrinters:http://never"});
  RecordingForm form(app, commands);
  // Reading the unparsable file for the proxy setting throws out of FormShow, before the later
  // request is reached.
  EXPECT_THROW(form.FormShow(), EXMLReadError);
  EXPECT_TRUE(form.Requests.empty());
  // The exception ends dispatch without the application being terminated.
  EXPECT_FALSE(app.Terminated());
}

TEST_F(DispatchTest, UncaughtExceptionIsReportedInTheTitledBox) {
  std::string folder = dir.Path() + "/Trellumo for Linux";
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  test::WriteFile(folder + "/zorp6.config", "<CONFIG");
  // RunProgram catches the same kind of read error, reports it in a box titled after the
  // application, and still returns 0.
  EXPECT_EQ(RunProgram({"-proxyHost:h"}, ui, commands), 0);
  ASSERT_EQ(ui.Boxes.size(), 1u);
  const MessageBoxRequest& box = ui.Boxes[0];
  EXPECT_EQ(box.Caption, "Trellumo for Linux");
  EXPECT_EQ(box.Buttons, (std::vector<DialogButton>{DialogButton::OK, DialogButton::Abort}));
  EXPECT_EQ(box.DefaultButton, DialogButton::OK);
  // The box text is the exception message followed by the OK and Abort choices.
  EXPECT_NE(box.Text.find(".\r\n\r\nPress OK to ignore and risk data corruption.\r\nPress Abort to kill the program."),
            std::string::npos);
}

TEST(ApplicationTest, AfterCloseModalFormsCancelAndExceptionsGoToStdout) {
  ScriptedUserInterface ui;
  TApplication app(ui, {});
  app.Title = "Trellumo for Linux";
  // Before Terminate a modal text form is shown through the UI.
  app.ShowModalTextForm("c", "t");
  EXPECT_EQ(ui.TextForms.size(), 1u);
  app.Terminate();
  // After Terminate the same call shows nothing.
  app.ShowModalTextForm("c", "t");
  EXPECT_EQ(ui.TextForms.size(), 1u);
  // After Terminate a print dialog returns not accepted without reaching the UI.
  EXPECT_FALSE(app.ShowModalPrintDialog({{"q"}, 0, 1}).Accepted);
  EXPECT_TRUE(ui.PrintDialogs.empty());
  testing::internal::CaptureStdout();
  app.ShowException(EPrinter("Printer is not printing"));
  // After Terminate an exception is written to stdout with a period and a newline added, rather
  // than shown in a box.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Printer is not printing.\n");
  EXPECT_TRUE(ui.Boxes.empty());
}

}  // namespace
}  // namespace zorp
