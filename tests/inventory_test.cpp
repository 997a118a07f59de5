// The printer inventory: the names list and the details JSON, from the real
// tools against the private scheduler and from scripted tool output.
#include "printers/inventory.h"

#include <cups/cups.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <thread>

#include "platform/errors.h"
#include "platform/process.h"
#include "platform/text.h"
#include "printers/QivPrinters.h"
#include "printers/lpoptions_line.h"
#include "support/fake_printer.h"
#include "support/openssl_cli.h"
#include "support/test_support.h"

namespace zorp {
namespace {

using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

// Answers "program arg arg ..." with scripted lines; anything else raises
// the process error of a program that is not there.
class ScriptedTools final : public CommandRunner {
 public:
  std::map<std::string, Lines> Output;
  Lines Calls;
  int RunShell(const std::string&) override { return -1; }
  Lines RunProgram(const std::string& program, const Lines& args) override {
    std::string call = program;
    for (const std::string& arg : args) call += " " + arg;
    Calls.push_back(call);
    auto it = Output.find(call);
    if (it == Output.end()) throw EProcess("Executable not found: \"" + program + "\"");
    return it->second;
  }
};

const std::string Attributes = "copies=1 device-uri=ipp://host/q printer-is-shared=false printer-state=3";

class InventoryTest : public ::testing::Test {
 protected:
  InventoryTest() {
    auto fake = std::make_unique<test::TFakePrinter>();
    printer = fake.get();
    scope = std::make_unique<TPrinterObjectScope>(std::move(fake));
  }
  // A printer with tool output: its lpstat line and both lpoptions answers.
  void Add(const std::string& name, const Lines& options, const std::string& attributes = Attributes) {
    printer->Names.push_back(name);
    lpstat.push_back(name + " accepting requests since Mon 01 Jan 2024");
    tools.Output["lpoptions -p " + name + " -l"] = options;
    tools.Output["lpoptions -p " + name] = {attributes};
  }
  // No printers and no tool output, for the next case of a table.
  void Reset() {
    printer->Names.clear();
    lpstat.clear();
    tools.Output.clear();
    tools.Calls.clear();
  }
  std::string Details() {
    printer->Refresh();
    tools.Output["lpstat -a"] = lpstat;
    return Base64Decode(BuildPrinterDetailsJson(tools));
  }

  test::TFakePrinter* printer = nullptr;
  std::unique_ptr<TPrinterObjectScope> scope;
  ScriptedTools tools;
  Lines lpstat;
};

TEST_F(InventoryTest, NamesList) {
  EXPECT_EQ(EncodeInstalledPrinterNames(), "");
  printer->Names = {"A", "B c"};
  printer->Refresh();
  EXPECT_EQ(Base64Decode(EncodeInstalledPrinterNames()), "A|B c");
}

TEST_F(InventoryTest, NoPrinterGivesAnEmptyArray) {
  tools.Output["lpstat -a"] = {};
  EXPECT_EQ(BuildPrinterDetailsJson(tools), Base64Encode("[]"));
}

TEST_F(InventoryTest, OnePrinterInFull) {
  Add("Office", {"PageSize/Media Size: Letter *A4 Legal", "InputSlot/Media Source: *Auto Tray1 \"Big Tray\"",
                 "Resolution/Output Resolution: *600dpi", "ColorModel/Color Mode: *Gray RGB"});
  printer->XDpi = 600;
  printer->YDpi = 300;
  EXPECT_EQ(
      Details(),
      "[{\"name\":\"Office\",\"trays\":[\"Auto\",\"Tray1\",\"Big Tray\"],\"papers\":[\"Letter\",\"A4\",\"Legal\"],"
      "\"isBIDIEnabled\":false,\"duplex\":false,\"isDefault\":true,\"hRes\":600,\"vRes\":300,"
      "\"portName\":\"ipp://host/q\",\"isShared\":false,\"isConnected\":true,\"isLocal\":false,"
      "\"isNetwork\":true}]");
  EXPECT_EQ(tools.Calls, (Lines{"lpstat -a", "lpoptions -p Office -l", "lpoptions -p Office"}));
}

TEST_F(InventoryTest, DuplexIsAnyOtherOptionNamingIt) {
  struct Case {
    Lines Options;
    bool Duplex;
  } cases[] = {{{"Duplex/2-Sided Printing: *None DuplexNoTumble"}, true},
               {{"HPOption_Duplexer/Duplex Unit: *True False"}, true},
               {{"duplexmode/Two sides: *Off"}, true},
               {{"PageSize/Duplex Media: A4", "InputSlot/Duplex Tray: Upper"}, false},
               {{}, false}};
  for (const Case& c : cases) {
    Reset();
    Add("P", c.Options);
    std::string json = Details();
    EXPECT_NE(json.find(c.Duplex ? "\"duplex\":true" : "\"duplex\":false"), std::string::npos) << c.Options.size();
  }
}

TEST_F(InventoryTest, PortsAndStates) {
  struct Case {
    std::string Attributes;
    std::string Members;  // from "portName" (or what stands there) to the end
  } cases[] = {
      {"device-uri=IPPS://h/q printer-state=5",
       "\"portName\":\"IPPS://h/q\",\"isConnected\":false,\"isLocal\":false,\"isNetwork\":true}"},
      {"device-uri=https://h/q printer-state=4",
       "\"portName\":\"https://h/q\",\"isConnected\":true,\"isLocal\":false,\"isNetwork\":true}"},
      {"device-uri=usb://Maker/Model printer-is-shared=true",
       "\"portName\":\"usb://Maker/Model\",\"isShared\":true,\"isLocal\":true,\"isNetwork\":false}"},
      {"device-uri=dnssd://Printer._ipp._tcp.local/",
       "\"portName\":\"dnssd://Printer._ipp._tcp.local/\","
       "\"isLocal\":true,\"isNetwork\":false}"},
      {"printer-state=3 printer-is-shared=false",
       "\"isConnected\":true,\"isShared\":false,\"isLocal\":true,"
       "\"isNetwork\":false}"},
      {"device-uri=usb://a device-uri=socket://10.0.0.9:9100",
       "\"portName\":\"usb://a\",\"portName\":\"socket://10.0.0.9:9100\",\"isLocal\":false,\"isNetwork\":true}"},
      {"device-uri=lpd://h/q", "\"portName\":\"lpd://h/q\",\"isLocal\":false,\"isNetwork\":true}"},
      {"device-uri=smb://h/q", "\"portName\":\"smb://h/q\",\"isLocal\":false,\"isNetwork\":true}"},
      {"device-uri=CanonIJNetwork://x", "\"portName\":\"CanonIJNetwork://x\",\"isLocal\":false,\"isNetwork\":true}"},
      {"device-uri=file:///dev/null printer-state-change-time=5 printer-state-reasons=none",
       "\"portName\":\"file:///dev/null\",\"isLocal\":true,\"isNetwork\":false}"},
  };
  for (const Case& c : cases) {
    Reset();
    Add("P", {}, c.Attributes);
    std::string json = Details();
    std::string tail = json.substr(json.find("\"vRes\":300,") + 11);
    EXPECT_EQ(tail, c.Members + "]") << c.Attributes;
  }
}

// What a strict parser makes of the escaped texts: python3's json, with the
// bytes decoded as UTF-8 with U+FFFD for what is ill-formed as the yardstick.
// Returns python's complaints, empty when every text came back as expected.
std::string StrictParserDisagreements(const std::vector<std::string>& texts) {
  std::string json = "[", hex;
  for (const std::string& text : texts) {
    json += (json.size() > 1 ? ",\"" : "\"") + JsonEscape(text) + "\"";
    hex += test::Hex(text) + "\n";
  }
  json += "]";
  test::TempDir dir;
  test::WriteFile(dir.File("texts.json"), json);
  test::WriteFile(dir.File("texts.hex"), hex);
  return test::ShellOutput(
      "python3 -c 'import json,sys\n"
      "got = json.loads(open(sys.argv[1], \"rb\").read().decode(\"utf-8\"), strict=True)\n"
      "want = [bytes.fromhex(h).decode(\"utf-8\", \"replace\") for h in open(sys.argv[2]).read().splitlines()]\n"
      "assert len(got) == len(want), (len(got), len(want))\n"
      "for g, w in zip(got, want):\n"
      "  if g != w: print(ascii(g), \"!=\", ascii(w))' '" +
      dir.File("texts.json") + "' '" + dir.File("texts.hex") + "' 2>&1");
}

TEST(JsonEscapeTest, AnyBytesGiveAStringThatParsesBack) {
  using namespace std::string_literals;
  struct Case {
    std::string Text;
    std::string Escaped;
  };
  const Case cases[] = {
      {"plain text", "plain text"},
      {"a\\b\"c", "a\\\\b\\\"c"},
      {"\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
      {"\x01x\x1f\x7f"s, "\\u0001x\\u001f\x7f"},
      {"nul\0byte"s, "nul\\u0000byte"},
      // Well-formed UTF-8 of each length passes unchanged.
      {"\xC3\xA9 \xE2\x82\xAC \xF0\x9D\x84\x9E \xEF\xBF\xBF \xF4\x8F\xBF\xBF",
       "\xC3\xA9 \xE2\x82\xAC \xF0\x9D\x84\x9E \xEF\xBF\xBF \xF4\x8F\xBF\xBF"},
      {"inst\xFF", "inst\\ufffd"},
      {"\x80", "\\ufffd"},
      {"\xC3", "\\ufffd"},      // cut short at the end
      {"\xC3(", "\\ufffd("},    // a lead byte without its continuation
      {"\xE2\x82", "\\ufffd"},  // one substitute for the whole cut sequence
      {"\xF0\x9D\x84"
       "A",
       "\\ufffdA"},                    // likewise before another character
      {"\xC0\x80", "\\ufffd\\ufffd"},  // overlong
      {"\xE0\x80\x80", "\\ufffd\\ufffd\\ufffd"},
      {"\xED\xA0\x80", "\\ufffd\\ufffd\\ufffd"},             // a surrogate
      {"\xF4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},  // beyond U+10FFFF
      {"\xF5\xFE\xFF", "\\ufffd\\ufffd\\ufffd"},
  };
  std::vector<std::string> texts;
  for (const Case& c : cases) {
    EXPECT_EQ(JsonEscape(c.Text), c.Escaped) << test::Hex(c.Text);
    texts.push_back(c.Text);
  }
  // Every single byte, every pair of bytes that begins with a lead byte, and
  // random bytes besides.
  for (int b = 0; b < 256; ++b) texts.push_back(std::string(1, static_cast<char>(b)) + "z");
  for (int lead = 0xC0; lead < 0x100; ++lead) {
    std::string pairs;
    for (int next = 0; next < 256; ++next) pairs += {static_cast<char>(lead), static_cast<char>(next), '.'};
    texts.push_back(pairs);
  }
  uint32_t seed = 12345;
  for (int i = 0; i < 200; ++i) {
    std::string random;
    for (int k = 0; k < 64; ++k) {
      seed = seed * 1103515245 + 12345;
      random += static_cast<char>(seed >> 16);
    }
    texts.push_back(random);
  }
  EXPECT_EQ(StrictParserDisagreements(texts), "");
}

TEST_F(InventoryTest, NamesAreEscapedInTheJson) {
  Add("Q\"uote\\d", {"PageSize/Size: *Odd\\\"Name"});
  std::string json = Details();
  EXPECT_NE(json.find("\"name\":\"Q\\\"uote\\\\d\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"papers\":[\"Odd\\\\\\\"Name\"]"), std::string::npos) << json;
}

// "lpstat -a" lists the queues in its own order while the printer list puts
// the default first: each printer gets the details of its own queue.
TEST_F(InventoryTest, PrintersArePairedWithTheirOwnQueues) {
  Add("Zeta", {"PageSize/Size: *A4"}, "device-uri=usb://zeta");
  Add("Alpha", {"PageSize/Size: *Letter"}, "device-uri=ipp://alpha");
  std::swap(lpstat[0], lpstat[1]);
  std::string json = Details();
  EXPECT_EQ(json,
            "[{\"name\":\"Zeta\",\"trays\":[],\"papers\":[\"A4\"],\"isBIDIEnabled\":false,\"duplex\":false,"
            "\"isDefault\":true,\"hRes\":300,\"vRes\":300,\"portName\":\"usb://zeta\",\"isLocal\":true,"
            "\"isNetwork\":false},{\"name\":\"Alpha\",\"trays\":[],\"papers\":[\"Letter\"],\"isBIDIEnabled\":false,"
            "\"duplex\":false,\"isDefault\":false,\"hRes\":300,\"vRes\":300,\"portName\":\"ipp://alpha\","
            "\"isLocal\":false,\"isNetwork\":true}]");
  // The last printer stays selected.
  EXPECT_EQ(printer->PrinterName(), "Alpha");
}

TEST_F(InventoryTest, FailuresGiveTheErrorText) {
  Add("First", {});
  Add("Sec\"ond", {});
  // No lpstat line for the second printer.
  lpstat.pop_back();
  EXPECT_EQ(Details(), "[{\"Error\":\"Printer Name: Sec\\\"ond - Error: List index (1) out of bounds\"}]");

  // An empty attribute output.
  lpstat.push_back("Sec\"ond accepting requests");
  tools.Output["lpoptions -p Sec\"ond"] = {};
  EXPECT_EQ(Details(), "[{\"Error\":\"Printer Name: Sec\\\"ond - Error: List index (0) out of bounds\"}]");

  // The tool cannot be started before any printer is taken.
  tools.Output.erase("lpstat -a");
  EXPECT_EQ(Base64Decode(BuildPrinterDetailsJson(tools)),
            "[{\"Error\":\"Printer Name:  - Error: Executable not found: \\\"lpstat\\\"\"}]");
}

// What "lpoptions -p Q" prints: names in ascending order, a value with a
// blank or a tab in single quotes, nothing escaped inside them.
TEST(LpoptionsLineTest, QuotedValuesStayOneAttribute) {
  struct Case {
    std::string Line;
    Lines Attributes;
  } cases[] = {
      {"copies=1 device-uri=ipp://h/q printer-info='a b \"q\" {x} k=v' printer-is-shared=false "
       "printer-location='tab\there' printer-state=3",
       {"copies=1", "device-uri=ipp://h/q", "printer-info=a b \"q\" {x} k=v", "printer-is-shared=false",
        "printer-location=tab\there", "printer-state=3"}},
      // A quote and a blank inside a value.
      {"printer-info='the printers' room' printer-is-shared=true",
       {"printer-info=the printers' room", "printer-is-shared=true"}},
      // A value that imitates attributes: they sort before the real next name
      // or not at all, so the value keeps them.
      {"device-uri=usb://a printer-info='x' device-uri=ipp://evil printer-is-shared=true printer-state=5 "
       "printer-j='y' printer-is-accepting-jobs=true printer-is-shared=false printer-location='l m' printer-state=3",
       {"device-uri=usb://a",
        "printer-info=x' device-uri=ipp://evil printer-is-shared=true printer-state=5 printer-j='y",
        "printer-is-accepting-jobs=true", "printer-is-shared=false", "printer-location=l m", "printer-state=3"}},
      // A location of a quote alone, and one that ends in "name=".
      {"printer-info='the printers' room' printer-is-shared=false printer-location=' printer-state=3",
       {"printer-info=the printers' room", "printer-is-shared=false", "printer-location='", "printer-state=3"}},
      {"printer-info='a b' printer-is-shared=false printer-location=' printer-is-shared=' printer-state=3",
       {"printer-info=a b", "printer-is-shared=false", "printer-location= printer-is-shared=", "printer-state=3"}},
      {"printer-info='a\nb c' printer-state=3", {"printer-info=a\nb c", "printer-state=3"}},
      {"marker-names printer-info=it's printer-state=3", {"marker-names", "printer-info=it's", "printer-state=3"}},
      // Only a value with a blank is quoted: this one is the text 'x.
      {"printer-info='x", {"printer-info='x"}},
      // Not in ascending order: split from the start, as the tool's blanks say.
      {"printer-state=3 printer-is-shared=false", {"printer-state=3", "printer-is-shared=false"}},
      {"device-uri=usb://a device-uri=socket://b", {"device-uri=usb://a", "device-uri=socket://b"}},
      {"b='1 2' a=3", {"b=1 2", "a=3"}},
      {"a  b ", {"a", "", "b", ""}},
      {" a", {"", "a"}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitLpoptionsAttributes(c.Line), c.Attributes) << c.Line;
  EXPECT_TRUE(SplitLpoptionsAttributes("").empty());
}

// A description that closes its own quote and opens a JSON object of its
// own yields neither a second "portName" nor an object.
TEST_F(InventoryTest, DescriptionCannotAddMembersOrObjects) {
  Add("P", {},
      "device-uri=usb://real printer-info='x device-uri=ipp://evil printer-is-shared=1},{\"x\":1 "
      "printer-state=5' printer-is-shared=false printer-state=3");
  Add("Q", {}, "device-uri=usb://q printer-is-shared=1},{\"x\":1 printer-state=4");
  std::string json = Details();
  EXPECT_EQ(json.substr(json.find("\"portName\"")),
            "\"portName\":\"usb://real\",\"isShared\":false,\"isConnected\":true,\"isLocal\":true,"
            "\"isNetwork\":false},{\"name\":\"Q\",\"trays\":[],\"papers\":[],\"isBIDIEnabled\":false,"
            "\"duplex\":false,\"isDefault\":false,\"hRes\":300,\"vRes\":300,\"portName\":\"usb://q\","
            "\"isShared\":false,\"isConnected\":true,\"isLocal\":true,\"isNetwork\":false}]");
}

// The real tools against the private scheduler, whose default queue is
// neither first nor last in "lpstat -a".
class InventoryCupsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZORP_REQUIRE_SERVICE(server, "CUPS_SERVER");
    ZORP_REQUIRE_SERVICE(jobs, "ZORP_CUPS_JOBS");
    Port = "zorpcap:" + jobs;
    cupsSetServer(nullptr);
  }
  void TearDown() override { cupsSetServer(nullptr); }
  std::string Port;
};

TEST_F(InventoryCupsTest, DetailsOfThePrivateQueues) {
  TPrinterObjectScope scope(std::make_unique<TCUPSPrinter>());
  EXPECT_EQ(Base64Decode(EncodeInstalledPrinterNames()), "zorp-c-laser|zorp-a-raw|zorp-b-office");
  std::string papers =
      "[\"Letter\",\"Legal\",\"Executive\",\"Tabloid\",\"A3\",\"A4\",\"A5\",\"B5\",\"EnvISOB5\",\"Env10\","
      "\"EnvC5\",\"EnvDL\",\"EnvMonarch\"]";
  std::string trays = "[\"Default\",\"Upper\",\"Manual\"]";
  std::string expected =
      "[{\"name\":\"zorp-c-laser\",\"trays\":" + trays + ",\"papers\":" + papers +
      ",\"isBIDIEnabled\":false,\"duplex\":true,\"isDefault\":true,\"hRes\":300,\"vRes\":300,\"portName\":\"" + Port +
      "\",\"isShared\":false,\"isConnected\":true,\"isLocal\":true,\"isNetwork\":false},"
      "{\"name\":\"zorp-a-raw\",\"trays\":[],\"papers\":[],\"isBIDIEnabled\":false,\"duplex\":false,"
      "\"isDefault\":false,\"hRes\":300,\"vRes\":300,\"portName\":\"" +
      Port +
      "\",\"isShared\":false,\"isConnected\":true,\"isLocal\":true,\"isNetwork\":false},"
      "{\"name\":\"zorp-b-office\",\"trays\":" +
      trays + ",\"papers\":" + papers +
      ",\"isBIDIEnabled\":false,\"duplex\":true,\"isDefault\":false,\"hRes\":600,\"vRes\":600,\"portName\":\"" + Port +
      "\",\"isShared\":true,\"isConnected\":true,\"isLocal\":true,\"isNetwork\":false}]";
  EXPECT_EQ(Base64Decode(BuildPrinterDetailsJson(SystemCommandRunner())), expected);
}

TEST_F(InventoryCupsTest, WithoutLpstatOnTheSearchPath) {
  test::TempDir empty;
  test::ScopedEnv path("PATH", empty.Path());
  TPrinterObjectScope scope(std::make_unique<TCUPSPrinter>());
  EXPECT_EQ(Base64Decode(BuildPrinterDetailsJson(SystemCommandRunner())),
            "[{\"Error\":\"Printer Name:  - Error: Executable not found: \\\"lpstat\\\"\"}]");
}

TEST_F(InventoryCupsTest, SchedulerThatIsDown) {
  test::ScopedEnv down("CUPS_SERVER", "127.0.0.1:1");
  cupsSetServer(nullptr);
  TPrinterObjectScope scope(std::make_unique<TCUPSPrinter>());
  EXPECT_EQ(EncodeInstalledPrinterNames(), "");
  EXPECT_EQ(BuildPrinterDetailsJson(SystemCommandRunner()), Base64Encode("[]"));
}

// Instances of the user's own lpoptions file, whose names hold control
// characters, bytes that are no UTF-8, quotes and backslashes.
TEST_F(InventoryCupsTest, InstanceNamesWithAnyBytesGiveDetailsThatParse) {
  test::TempDir home;
  test::ScopedEnv homeEnv("HOME", home.Path());
  ASSERT_EQ(::mkdir(home.File(".cups").c_str(), 0700), 0);
  test::WriteFile(home.File(".cups/lpoptions"),
                  "Dest zorp-a-raw/in\x01st\xFF copies=2\n"
                  "Dest zorp-b-office/q\"b\\\x1F\xC3\xA9\xE2\x82 copies=3\n");
  // libcups reads HOME once for each thread: a new thread sees the test's.
  std::string names, json;
  std::thread([&] {
    TPrinterObjectScope scope(std::make_unique<TCUPSPrinter>());
    names = Base64Decode(EncodeInstalledPrinterNames());
    json = Base64Decode(BuildPrinterDetailsJson(SystemCommandRunner()));
  }).join();
  ASSERT_EQ(std::count(names.begin(), names.end(), '|'), 4) << names;
  test::TempDir dir;
  test::WriteFile(dir.File("details.json"), json);
  const std::string parsed = test::ShellOutput(
      "python3 -c 'import json,sys\n"
      "for p in json.loads(open(sys.argv[1], \"rb\").read().decode(\"utf-8\"), strict=True):\n"
      "  print(ascii(p[\"name\"]), len(p))' '" +
      dir.File("details.json") + "' 2>&1");
  std::vector<std::string> got = SplitLines(parsed);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"'zorp-a-raw' 13", "'zorp-a-raw/in\\x01st\\ufffd' 13", "'zorp-b-office' 13",
                                           "'zorp-b-office/q\"b\\\\\\x1f\\xe9\\ufffd' 13", "'zorp-c-laser' 13"}))
      << json;
}

// Queues of the scratch scheduler whose description and location hold what
// "lpoptions" prints unescaped; a JSON parser reads the details back.
TEST_F(InventoryCupsTest, FreeTextOfQueuesCannotBendTheJson) {
  ZORP_REQUIRE_SERVICE(scratch, "ZORP_CUPS_SCRATCH_SERVER");
  ZORP_REQUIRE_SERVICE(ppd, "ZORP_CUPS_PPD");
  ZORP_REQUIRE_SERVICE(scratchJobs, "ZORP_CUPS_SCRATCH_JOBS");
  test::ScopedEnv server("CUPS_SERVER", scratch);
  cupsSetServer(nullptr);
  const std::string tag = LowerCase(NewGuidText().substr(1, 6));
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"a b \"q\" {x} device-uri=ipp://evil printer-is-shared=1},{\"x\":1 k=v", "room 1 key=value \"y\""},
      {"the printers' room x' device-uri=ipp://evil printer-is-shared=true printer-state=5 printer-j='y",
       "tab\there {\"a\":1} printer-is-shared=true\nline two"},
      {"it's", "'"},
  };
  std::vector<std::string> queues;
  for (size_t i = 0; i < texts.size(); ++i) {
    queues.push_back("zorp-inv-" + tag + "-" + std::to_string(i));
    std::vector<std::string> args = {
        "/usr/sbin/lpadmin", "-p", queues.back(),  "-E", "-v", "zorpcap:" + scratchJobs, "-P", ppd, "-D",
        texts[i].first,      "-L", texts[i].second};
    if (i == 1) args.insert(args.end(), {"-o", "printer-is-shared=true"});
    test::RunResult added = test::RunWithTimeout(args, {{"CUPS_SERVER", scratch}}, 30s);
    ASSERT_EQ(added.ExitCode, 0) << added.Stderr;
  }
  // The tool really prints the texts unescaped.
  std::string line = test::RunWithTimeout({"lpoptions", "-p", queues[1]}, {{"CUPS_SERVER", scratch}}, 30s).Stdout;
  EXPECT_NE(line.find("printer-info='the printers' room x' device-uri=ipp://evil"), std::string::npos) << line;

  std::string json;
  {
    TPrinterObjectScope scope(std::make_unique<TCUPSPrinter>());
    json = Base64Decode(BuildPrinterDetailsJson(SystemCommandRunner()));
  }
  for (const std::string& queue : queues)
    test::RunWithTimeout({"/usr/sbin/lpadmin", "-x", queue}, {{"CUPS_SERVER", scratch}}, 30s);
  cupsSetServer(nullptr);

  test::TempDir dir;
  test::WriteFile(dir.File("details.json"), json);
  const std::string summary = test::ShellOutput(
      "python3 -c 'import json,sys\n"
      "for p in json.load(open(sys.argv[1])):\n"
      "  print(p[\"name\"], p[\"portName\"], p[\"isShared\"], p[\"isConnected\"], p[\"isNetwork\"], len(p))' '" +
      dir.File("details.json") + "'");
  const std::string port = "zorpcap:" + scratchJobs;
  std::string expected;
  for (const char* queue : {"zorp-c-laser", "zorp-a-raw", "zorp-b-office"}) {
    bool shared = std::string(queue) == "zorp-b-office";
    expected += std::string(queue) + " " + port + (shared ? " True" : " False") + " True False 13\n";
  }
  for (size_t i = 0; i < queues.size(); ++i)
    expected += queues[i] + " " + port + (i == 1 ? " True" : " False") + " True False 13\n";
  // "lpstat -a" and the printer list order the queues alike but for the default.
  std::vector<std::string> got = SplitLines(summary), want = SplitLines(expected);
  // Tests running meanwhile add queues of their own ("zorp-tmp-...") to the same scheduler.
  std::erase_if(got, [](const std::string& entry) { return entry.starts_with("zorp-tmp-"); });
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want) << json;
}

}  // namespace
}  // namespace zorp
