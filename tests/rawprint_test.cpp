#include "jobs/rawprint.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "platform/errors.h"
#include "platform/scripted_ui.h"
#include "platform/text.h"
#include "support/printer_listener.h"
#include "support/test_support.h"

namespace zorp {
namespace {

using test::ClosedLoopbackPort;
using test::PrinterListener;

TEST(NetworkPrinterTest, EachCopyArrivesWholeOnItsOwnConnection) {
  PrinterListener printer;
  ScriptedUserInterface ui;
  EXPECT_TRUE(SendRawToNetworkPrinter(ui, "127.0.0.1", printer.Port, "PCC=3|^XA^FDhi^XZ"));
  EXPECT_EQ(printer.Received(3), (std::vector<std::string>(3, "^XA^FDhi^XZ")));
  EXPECT_TRUE(ui.Boxes.empty());
}

TEST(NetworkPrinterTest, LargeJobIsDeliveredCompletelyOverIpv6) {
  PrinterListener printer(AF_INET6);
  ScriptedUserInterface ui;
  std::string job(24 << 20, '\0');
  for (size_t i = 0; i < job.size(); ++i) job[i] = static_cast<char>(i * 7);
  job[0] = 'X';  // not a copies prefix
  EXPECT_TRUE(SendRawToNetworkPrinter(ui, "::1", printer.Port, job));
  auto got = printer.Received(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0] == job) << "received " << got[0].size() << " of " << job.size() << " bytes";
}

TEST(NetworkPrinterTest, RefusedConnectionShowsOneMessagePerCopy) {
  ScriptedUserInterface ui;
  const int port = ClosedLoopbackPort();
  EXPECT_FALSE(SendRawToNetworkPrinter(ui, "127.0.0.1", port, "PCC=2|data"));
  ASSERT_EQ(ui.Boxes.size(), 2u);
  EXPECT_EQ(ui.Boxes[0].Caption, "Trellumo Error");
  EXPECT_EQ(ui.Boxes[0].Text, "Could not connect to \"127.0.0.1\". Connection Error: 111");
  EXPECT_EQ(ui.Boxes[0].Type, DialogType::Error);
}

TEST(NetworkPrinterTest, UnreachableHostGivesUpWithinTheTimeout) {
  ScriptedUserInterface ui;
  auto start = std::chrono::steady_clock::now();
  // 192.0.2.0/24 is reserved for documentation: nothing answers there.
  EXPECT_FALSE(SendRawToNetworkPrinter(ui, "192.0.2.1", 9100, "x", {300}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  ASSERT_EQ(ui.Boxes.size(), 1u);
  EXPECT_NE(ui.Boxes[0].Text.find("Could not connect to \"192.0.2.1\". Connection Error: "), std::string::npos);
}

TEST(NetworkPrinterTest, PortsOutsideTheRangeAndNulHostsSendNothing) {
  PrinterListener printer;
  struct Case {
    std::string Host;
    int Port;
    int Code;
  } cases[] = {
      {"127.0.0.1", 0, EAI_SERVICE},
      {"127.0.0.1", 65536, EAI_SERVICE},
      {"127.0.0.1", 99999, EAI_SERVICE},
      {"127.0.0.1", printer.Port + 65536, EAI_SERVICE},  // taken modulo 65536 it would reach the printer
      {"127.0.0.1", -1, EAI_SERVICE},
      {std::string("127.0.0.1\0.example", 19), printer.Port, EAI_NONAME},  // cut at the NUL it would too
  };
  for (const Case& c : cases) {
    ScriptedUserInterface ui;
    EXPECT_FALSE(SendRawToNetworkPrinter(ui, c.Host, c.Port, "PCC=2|job"));
    ASSERT_EQ(ui.Boxes.size(), 2u) << c.Port;
    EXPECT_EQ(ui.Boxes[0].Text, "Could not connect to \"" + c.Host + "\". Connection Error: " + std::to_string(c.Code));
  }
  // The printer's first connection is the one made now.
  ScriptedUserInterface ui;
  EXPECT_TRUE(SendRawToNetworkPrinter(ui, "127.0.0.1", printer.Port, "proper job"));
  EXPECT_EQ(printer.Received(1), std::vector<std::string>{"proper job"});
}

TEST(NetworkPrinterTest, PrinterThatTakesNothingFailsEachCopyAfterTheIdleLimit) {
  EXPECT_EQ(NetworkPrinterTimeouts{}.SendIdleMs, 600000);
  test::StalledPrinter printer;
  ScriptedUserInterface ui;
  const std::string job = "PCC=2|" + std::string(64 << 20, 'x');  // far more than the socket buffers hold
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(SendRawToNetworkPrinter(ui, "127.0.0.1", printer.Port, job, {1500, 300}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_EQ(ui.Boxes.size(), 2u);
  for (const auto& box : ui.Boxes)
    EXPECT_EQ(box.Text, "Could not connect to \"127.0.0.1\".\r\nError: " + std::to_string(ETIMEDOUT) +
                            " - No data moved for 300 ms; the connection was given up");
}

std::string NumberedJob(size_t size) {
  std::string job(size, '\0');
  for (size_t i = 0; i < size; ++i) job[i] = static_cast<char>('a' + i % 23);
  return job;
}

// The idle limit counts only time in which no byte at all moved: a printer
// that pauses for less than it, again and again, and reads slowly in between
// gets the whole job although sending it takes several times the limit.
TEST(NetworkPrinterTest, PrinterThatPausesShorterThanTheLimitGetsTheWholeJob) {
  const NetworkPrinterTimeouts timeouts{1500, 1000};
  test::PrinterListener printer(AF_INET, {std::chrono::milliseconds(400), 1 << 20, 256 << 10});
  ScriptedUserInterface ui;
  const std::string job = NumberedJob(8 << 20);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(SendRawToNetworkPrinter(ui, "127.0.0.1", printer.Port, job, timeouts));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GT(took, std::chrono::milliseconds(3 * timeouts.SendIdleMs));
  EXPECT_TRUE(ui.Boxes.empty()) << ui.Boxes[0].Text;
  auto got = printer.Received(1, std::chrono::seconds(60));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0] == job) << "received " << got[0].size() << " of " << job.size() << " bytes";
}

// A pause longer than the limit cuts the copy, also when it falls after the
// last byte was handed over, and the reset keeps the printer from taking
// what it got for a whole job.
TEST(NetworkPrinterTest, PrinterThatPausesLongerThanTheLimitGetsACutJob) {
  for (size_t size : {size_t{64} << 10, size_t{8} << 20}) {
    SCOPED_TRACE(size);
    test::PrinterListener printer(AF_INET, {std::chrono::milliseconds(800), 4096, 8192});
    ScriptedUserInterface ui;
    const std::string job = NumberedJob(size);
    EXPECT_FALSE(SendRawToNetworkPrinter(ui, "127.0.0.1", printer.Port, job, {1500, 300}));
    ASSERT_EQ(ui.Boxes.size(), 1u);
    EXPECT_EQ(ui.Boxes[0].Text, "Could not connect to \"127.0.0.1\".\r\nError: " + std::to_string(ETIMEDOUT) +
                                    " - No data moved for 300 ms; the connection was given up");
    auto got = printer.Received(1, std::chrono::seconds(30));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_LT(got[0].size(), job.size());
    EXPECT_TRUE(job.starts_with(got[0]));
  }
}

TEST(NetworkPrinterTest, ZeroCopiesSendNothing) {
  ScriptedUserInterface ui;
  EXPECT_TRUE(SendRawToNetworkPrinter(ui, "127.0.0.1", ClosedLoopbackPort(), "PCC=0|data"));
  EXPECT_TRUE(ui.Boxes.empty());
}

class RawQueueTest : public ::testing::Test {
 protected:
  test::TempDir temp;
  test::ScopedEnv env{"TEMP", temp.Path()};
};

TEST_F(RawQueueTest, WriteTempFileMakesNewPrivateFilesAndRaisesOnFailure) {
  using namespace std::string_literals;
  EXPECT_EQ(WriteTempFile("job", "first"), temp.File("job"));
  // A taken name gets the first free stand-in; what was there stays.
  EXPECT_EQ(WriteTempFile("job", "second"), temp.File("job (2)"));
  EXPECT_EQ(WriteTempFile("job", "third"), temp.File("job (3)"));
  EXPECT_EQ(test::ReadFile(temp.File("job")), "first");
  EXPECT_EQ(test::ReadFile(temp.File("job (2)")), "second");
  struct stat info;
  ASSERT_EQ(::stat(temp.File("job (3)").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  // A link planted under the job's name is neither followed nor replaced.
  test::WriteFile(temp.File("victim"), "keep");
  ASSERT_EQ(symlink(temp.File("victim").c_str(), temp.File("planted.txt").c_str()), 0);
  EXPECT_EQ(WriteTempFile("planted.txt", "job"), temp.File("planted (2).txt"));
  EXPECT_EQ(test::ReadFile(temp.File("victim")), "keep");
  EXPECT_TRUE(std::filesystem::is_symlink(temp.File("planted.txt")));
  for (const std::string& bad : {""s, "no/such"s, "cut\0short"s}) {
    EXPECT_THROW(WriteTempFile(bad, "x"), EInOutError) << bad;
  }
  EXPECT_FALSE(test::FileExists(temp.File("cut")));
}

// Names taken far beyond the numbered stand-ins cost a few tries, not one
// per taken name; a folder that cannot take the file raises at once.
TEST(FreeNameTest, TakenNamesCostAFewTriesHoweverManyThereAre) {
  std::set<std::string> taken = {"/t/x.txt"};
  for (int n = 2; n <= 1'000'000; ++n) taken.insert("/t/" + NumberedName("x.txt", n));
  std::vector<std::string> tried;
  const std::string made = CreateUnderFreeName("/t/", "x.txt", [&](const std::string& path) {
    tried.push_back(path);
    return taken.count(path) ? EEXIST : 0;
  });
  EXPECT_LE(tried.size(), 7u);
  EXPECT_EQ(made, tried.back());
  EXPECT_EQ(taken.count(made), 0u);
  // A stand-in keeps the extension, after a blank that ends any tag before it.
  EXPECT_TRUE(made.size() == 23 && made.rfind("/t/x (", 0) == 0 && made.substr(made.size() - 5) == ").txt") << made;
  EXPECT_EQ(made.find_first_not_of("0123456789", 6), made.size() - 5) << made;

  int calls = 0;
  EXPECT_THROW(CreateUnderFreeName("/t/", "x.txt",
                                   [&calls](const std::string&) {
                                     ++calls;
                                     return EACCES;
                                   }),
               EInOutError);
  EXPECT_EQ(calls, 1);
}

// With every numbered name up to 10,000 taken a job still gets a file of
// its own, and the files that were there stay as they were.
TEST_F(RawQueueTest, WriteTempFileFindsANameBeyondTenThousandTakenOnes) {
  test::WriteFile(temp.File("x.txt"), "planted 1");
  for (int n = 2; n <= 10000; ++n) test::WriteFile(temp.File(NumberedName("x.txt", n)), "planted " + std::to_string(n));
  const std::string path = WriteTempFile("x.txt", "job");
  EXPECT_EQ(test::ReadFile(path), "job");
  EXPECT_EQ(std::filesystem::path(path).extension(), ".txt");
  EXPECT_EQ(test::ReadFile(temp.File("x.txt")), "planted 1");
  for (int n = 2; n <= 10000; ++n)
    ASSERT_EQ(test::ReadFile(temp.File(NumberedName("x.txt", n))), "planted " + std::to_string(n));
}

// lpr has the commands once it has ended, whether it took them or failed:
// the file is gone either way.
TEST_F(RawQueueTest, LprGetsCopiesQueueAndGuidFileAsSingleArgumentsAndTheFileGoes) {
  // A fake lpr on the search path records its arguments one per line and
  // the file it was given.
  test::TempDir bin;
  test::TempDir seen;
  test::WriteFile(bin.File("lpr"), "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > " + seen.File("lpr.args") +
                                       "\ncat \"$5\" > " + seen.File("lpr.data") + "\nexit ${LPR_STATUS:-0}\n");
  chmod(bin.File("lpr").c_str(), 0755);
  test::ScopedEnv path("PATH", bin.Path() + ":/usr/bin:/bin");
  PrintRawCommandsToQueue(SystemCommandRunner(), "Office Laser 'A\"", "PCC=12x^XA");
  auto args = SplitLines(test::ReadFile(seen.File("lpr.args")));
  ASSERT_EQ(args.size(), 5u);
  EXPECT_EQ(args[0], "-#12");
  EXPECT_EQ(args[1], "-POffice_Laser_'A\"");
  EXPECT_EQ(args[2], "-o");
  EXPECT_EQ(args[3], "raw");
  const std::string file = args[4];
  ASSERT_EQ(file.size(), temp.Path().size() + 1 + 36);
  EXPECT_EQ(file.substr(0, temp.Path().size() + 1), temp.Path() + "/");
  std::string name = file.substr(temp.Path().size() + 1);
  EXPECT_EQ(name, UpperCase(name));
  EXPECT_EQ(name[8], '-');
  EXPECT_EQ(test::ReadFile(seen.File("lpr.data")), "^XA");  // the x after the digits is dropped
  EXPECT_TRUE(std::filesystem::is_empty(temp.Path()));
  test::ScopedEnv failing("LPR_STATUS", "1");
  PrintRawCommandsToQueue(SystemCommandRunner(), "Nope", "^XA");
  EXPECT_EQ(SplitLines(test::ReadFile(seen.File("lpr.args")))[1], "-PNope");
  EXPECT_TRUE(std::filesystem::is_empty(temp.Path()));
}

TEST_F(RawQueueTest, RecordedCommandLineHasTheExpectedShape) {
  test::RecordingCommandRunner runner;
  PrintRawCommandsToQueue(runner, "Office", "PCC=3|ABC");
  ASSERT_EQ(runner.ShellCalls.size(), 1u);
  EXPECT_EQ(runner.ShellCalls[0].rfind("lpr -#3 '-POffice' -o raw '" + temp.Path() + "/", 0), 0u)
      << runner.ShellCalls[0];
  EXPECT_THROW(PrintRawCommandsToQueue(runner, "Office", "PCC=|ABC"), EConvertError);
}

}  // namespace
}  // namespace zorp
