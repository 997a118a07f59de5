// The printer inventory: the names list and the details JSON, from the real
// tools against the private scheduler and from scripted tool output.
#include "printers/inventory.h"

#include <cups/cups.h>
#include <gtest/gtest.h>

#include <map>

#include "platform/errors.h"
#include "platform/process.h"
#include "platform/text.h"
#include "printers/QivPrinters.h"
#include "support/fake_printer.h"
#include "support/test_support.h"

namespace zorp {
namespace {

using Lines = std::vector<std::string>;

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

TEST_F(InventoryTest, NamesAreEscapedInTheJson) {
  EXPECT_EQ(JsonEscape("a\\b\"c\b\f\n\r\t\x01\xC3\xA9"), "a\\\\b\\\"c\\b\\f\\n\\r\\t\x01\xC3\xA9");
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
  EXPECT_EQ(Details(), "[{\"Error\":\"Printer Name: Sec\"ond - Error: List index (1) out of bounds\"}]");

  // An empty attribute output.
  lpstat.push_back("Sec\"ond accepting requests");
  tools.Output["lpoptions -p Sec\"ond"] = {};
  EXPECT_EQ(Details(), "[{\"Error\":\"Printer Name: Sec\"ond - Error: List index (0) out of bounds\"}]");

  // The tool cannot be started before any printer is taken.
  tools.Output.erase("lpstat -a");
  EXPECT_EQ(Base64Decode(BuildPrinterDetailsJson(tools)),
            "[{\"Error\":\"Printer Name:  - Error: Executable not found: \\\"lpstat\\\"\"}]");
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

}  // namespace
}  // namespace zorp
