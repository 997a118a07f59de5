// The real binary: start-up, the About box in a real GTK dialog, the
// URL-scheme registration through the real gconftool-2.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/test_support.h"

namespace zorp {
namespace {

using namespace std::chrono_literals;
using test::RunWithTimeout;

class ProgramTest : public ::testing::Test {
 protected:
  test::TempDir home;
  // HOME and XDG_CONFIG_HOME both point into this test's own directory, so no run touches the real
  // settings. An empty DISPLAY, the default, makes the binary write its messages to standard error
  // instead of opening dialogs.
  std::map<std::string, std::string> Env(const std::string& display = "") {
    return {{"HOME", home.Path()}, {"XDG_CONFIG_HOME", home.Path() + "/.config"}, {"DISPLAY", display}};
  }
};

// With no argument the binary exits at once with code 0 and prints nothing on standard output.
TEST_F(ProgramTest, NoArgumentEndsAtOnceWithoutOutput) {
  test::RunResult r = RunWithTimeout({test::ZorpBinary()}, Env(), 20s);
  EXPECT_FALSE(r.TimedOut);
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Stdout, "");
}

TEST_F(ProgramTest, WithoutDisplayMessagesGoToStandardError) {
  test::RunResult r = RunWithTimeout({test::ZorpBinary(), "-about"}, Env(), 20s);
  EXPECT_EQ(r.ExitCode, 0);
  // A line break, not the box's CR alone, which a terminal would write over.
  EXPECT_EQ(r.Stderr, "About Trellumo for Linux: Trellumo for Linux\nVersion: 6.0\n");
}

// A web page's proxy values: without a display the confirmation answers No.
TEST_F(ProgramTest, ProxyChangeFromAPageNeedsConsentAndWithoutDisplayChangesNothing) {
  // Only .config is made here; the config file and its folder exist after the first run below.
  const std::string file = home.Path() + "/.config/Trellumo for Linux/zorp6.config";
  mkdir((home.Path() + "/.config").c_str(), 0700);
  // A plain command-line option is stored without asking anything, so standard error stays empty.
  test::RunResult stored = RunWithTimeout({test::ZorpBinary(), "-proxyHost:office-proxy"}, Env(), 20s);
  EXPECT_EQ(stored.Stderr, "");
  const std::string before = test::ReadFile(file);
  EXPECT_NE(before.find("ProxyHost=\"office-proxy\""), std::string::npos);

  // The same settings inside a trellumovi: address count as a web page's request. Each setting
  // gets its own question, here two. With no display each is answered No, so the file stays byte
  // for byte as before.
  test::RunResult r =
      RunWithTimeout({test::ZorpBinary(), "trellumovi:-proxyHost:127.0.0.1 -proxyPort:18081"}, Env(), 20s);
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Stderr,
            "Trellumo for Linux: A web page asks to change the proxy setting ProxyHost to \"127.0.0.1\".\n\n"
            "Every later request to a print server goes through the proxy settings, print jobs included. "
            "Allow this change only if you expected it.\n\nChange ProxyHost?\n"
            "Trellumo for Linux: A web page asks to change the proxy setting ProxyPort to \"18081\".\n\n"
            "Every later request to a print server goes through the proxy settings, print jobs included. "
            "Allow this change only if you expected it.\n\nChange ProxyPort?\n");
  EXPECT_EQ(test::ReadFile(file), before);
}

TEST_F(ProgramTest, ProxyChangeFromAPageIsStoredWhenTheUserSaysYes) {
  // Runs only when ZORP_TEST_DISPLAY names an X display to show the box on.
  ZORP_REQUIRE_SERVICE(display, "ZORP_TEST_DISPLAY");
  const std::string file = home.Path() + "/.config/Trellumo for Linux/zorp6.config";
  mkdir((home.Path() + "/.config").c_str(), 0700);
  // The child runs alongside the test, so the test can answer the box while the binary waits.
  test::ChildProcess zorp({test::ZorpBinary(), "trellumovi:-proxyHost:127.0.0.1"}, Env(display));
  ASSERT_TRUE(zorp.Started());
  const std::string window = test::WaitForWindow(display, "^Trellumo for Linux$", 20s);
  ASSERT_NE(window, "") << "no confirmation box";
  EXPECT_FALSE(test::FileExists(file));  // nothing stored while the box asks
  // alt+y chooses Yes. The file then holds only the attribute that was confirmed.
  test::Xdotool(display, "windowfocus --sync " + window + " key alt+y");
  test::RunResult r = zorp.Wait(20s);
  EXPECT_FALSE(r.TimedOut);
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(test::ReadFile(file),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<CONFIG ProxyHost=\"127.0.0.1\"/>\n");
}

TEST_F(ProgramTest, AboutShowsARealDialogAndEndsWhenAnswered) {
  ZORP_REQUIRE_SERVICE(display, "ZORP_TEST_DISPLAY");
  test::ChildProcess zorp({test::ZorpBinary(), "-about"}, Env(display));
  ASSERT_TRUE(zorp.Started());
  // The title is matched as an anchored pattern, so a window whose title merely contains these
  // words does not count.
  const std::string window = test::WaitForWindow(display, "^About Trellumo for Linux$", 20s);
  ASSERT_NE(window, "") << "no About window";
  test::Xdotool(display, "windowfocus --sync " + window + " key Return");
  test::RunResult r = zorp.Wait(20s);
  EXPECT_FALSE(r.TimedOut);
  EXPECT_EQ(r.ExitCode, 0);
  // A zero wait looks once, confirming that the window closed with the process.
  EXPECT_EQ(test::WaitForWindow(display, "^About Trellumo for Linux$", 0ms), "");
}

TEST_F(ProgramTest, RegProtocolWritesTheThreeGconfKeys) {
  // A private D-Bus session, so that the gconf daemon and its files are the test's own.
  const std::string key = "/desktop/gnome/url-handlers/trellumovi/";
  // The script stops at the first failing step. Each gconftool-2 read prints one value per line:
  // command, needs_terminal, then enabled.
  const std::string script = "'" + test::ZorpBinary() + "' -regProtocol && gconftool-2 -g " + key +
                             "command && gconftool-2 -g " + key + "needs_terminal && gconftool-2 -g " + key + "enabled";
  test::RunResult r = RunWithTimeout({"dbus-run-session", "--", "/bin/sh", "-c", script}, Env(), 60s);
  ASSERT_FALSE(r.TimedOut);
  EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
  EXPECT_EQ(r.Stdout, "/usr/bin/zorp6 %s\nfalse\ntrue\n");
}

TEST_F(ProgramTest, RegProtocolWithoutGconfToolReportsIt) {
  // A search path without gconftool-2: the box goes to standard error without a display.
  test::TempDir bin;
  // PATH holds only an empty directory, so gconftool-2 cannot be found. The failure still ends
  // with code 0; only the message on standard error reports it.
  test::RunResult r =
      RunWithTimeout({test::ZorpBinary(), "-regProtocol"}, {{"PATH", bin.Path()}, {"HOME", home.Path()}, {"DISPLAY", ""}}, 20s);
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_NE(r.Stderr.find("ZORP Error: ZORP could not register trellumovi protocol. gconftool-2 utility is required."),
            std::string::npos)
      << r.Stderr;
}

}  // namespace
}  // namespace zorp
