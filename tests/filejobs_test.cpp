// File jobs and file groups: storing, the name tags, the dispatch by kind,
// deletion, group order and target printers, "lpr" and the LibreOffice
// conversion, and archives that are damaged or reach outside their folder.
// The printers are recorders here, except in the tests that run the real
// text printer and the real CUPS queues.
#include "jobs/filejobs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <chrono>
#include <filesystem>
#include <map>

#include "jobs/clientjob.h"
#include "platform/application.h"
#include "platform/errors.h"
#include "platform/scripted_ui.h"
#include "platform/text.h"
#include "platform/unzip.h"
#include "printers/QivPrinters.h"
#include "support/envelopes.h"
#include "support/fake_printer.h"
#include "support/test_support.h"

namespace zorp {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// A ZIP archive of the entries (a name ending in "/" is a folder), as bytes.
std::string ZipOf(const std::vector<std::pair<std::string, std::string>>& entries) {
  test::TempDir dir;
  const std::string path = dir.File("made.zip");
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!archive) throw std::runtime_error("zip_open failed");
  for (const auto& [name, data] : entries) {
    if (name.back() == '/') {
      zip_dir_add(archive, name.c_str(), ZIP_FL_ENC_RAW);
    } else {
      zip_source_t* source = zip_source_buffer(archive, data.data(), data.size(), 0);
      zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_RAW);
    }
  }
  if (zip_close(archive) != 0) throw std::runtime_error("zip_close failed");
  return test::ReadFile(path);
}

// The words of a shell command line as the shell would pass them (blanks,
// single and double quotes, backslashes).
Strings ShellWords(const std::string& line) {
  Strings words;
  std::string word;
  bool inWord = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == ' ') {
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
      continue;
    }
    inWord = true;
    if (c == '\\' && i + 1 < line.size()) {
      word += line[++i];
    } else if (c == '\'' || c == '"') {
      const size_t end = line.find(c, i + 1);
      word += line.substr(i + 1, end - i - 1);
      i = end;
    } else {
      word += c;
    }
  }
  if (inWord) words.push_back(word);
  return words;
}

std::string Group(const std::vector<std::pair<std::string, std::string>>& entries) {
  return "qelPFG:" + ZipOf(entries);
}

class FileJobsTest : public ::testing::Test {
 protected:
  FileJobsTest() {
    auto fake = std::make_unique<test::TFakePrinter>();
    fake->Names = {"Main", "Office", "Office Laser", "\\\\srv\\q"};
    printer = fake.get();
    scope = std::make_unique<TPrinterObjectScope>(std::move(fake));
    CopiesFromDialog = false;
    auto recorder = [this](const char* kind) {
      return [this, kind](JobContext&, const std::string& path, int32_t copies) {
        Calls.push_back(std::string(kind) + " " + Relative(path) + " x" + std::to_string(copies) + " on " +
                        Printer->PrinterName() + (fs::exists(path) ? "" : " (missing)"));
      };
    };
    printers.Text = recorder("text");
    printers.Pdf = recorder("pdf");
    printers.Tiff = recorder("tiff");
    printers.Image = recorder("image");
    printers.IsImage = [](const std::string& path) { return LowerCase(ExtensionOf(path)) == ".png"; };
  }
  ~FileJobsTest() override { CopiesFromDialog = false; }

  // The path below the temporary folder, with the group folder written "G".
  std::string Relative(const std::string& path) const {
    std::string rest = path.substr(temp.Path().size() + 1);
    if (rest.rfind("ZORP5-", 0) == 0) rest = "G" + rest.substr(rest.find('/'));
    return rest;
  }
  void FileJob(std::string_view payload) { PrintFileJob(context, payload, printers); }
  void GroupJob(std::string_view payload) { PrintFileGroupJob(context, payload, printers); }
  // Queue, copies and file of every lpr call: "-POffice -#2 notes.txt".
  Strings LprCalls() const {
    Strings calls;
    for (const std::string& line : commands.ShellCalls) {
      if (line.rfind("lpr ", 0) != 0) continue;
      const Strings words = ShellWords(line);
      if (words.size() != 4) {
        calls.push_back("unexpected: " + line);
        continue;
      }
      calls.push_back(words[2] + " " + words[1] + " " + Relative(words[3]));
    }
    return calls;
  }
  Strings Messages() const {
    Strings texts;
    for (const auto& box : ui.Boxes) texts.push_back(box.Text);
    return texts;
  }
  // The group's archive and folder.
  std::string GroupFolder() const {
    for (const auto& entry : fs::directory_iterator(temp.Path()))
      if (entry.path().extension() == ".dir") return entry.path();
    return "";
  }

  test::TempDir temp;
  test::ScopedEnv tempEnv{"TEMP", temp.Path()};
  ScriptedUserInterface ui;
  TApplication app{ui, {}};
  test::RecordingCommandRunner commands;
  JobContext context{app, commands};
  test::TFakePrinter* printer = nullptr;
  std::unique_ptr<TPrinterObjectScope> scope;
  FilePrinterSet printers;
  Strings Calls;
};

TEST_F(FileJobsTest, SingleFilesByKindWithTheirTags) {
  const struct {
    std::string Name;
    std::string Call;  // printer call, or the lpr call
    std::string Stored;
    bool Kept;
  } cases[] = {
      {"Invoice PFC=3.zpdf", "pdf Invoice .zpdf x3 on Main", "Invoice .zpdf", false},
      {"label DEL=F.ztxt", "text label DEL=F.ztxt x1 on Main", "label DEL=F.ztxt", true},
      {"label del=f.ztxt", "text label del=f.ztxt x1 on Main", "label del=f.ztxt", true},
      {"a/b\\c.png", "image a-b-c.png x1 on Main", "a-b-c.png", false},
      {"scan.ZTIF", "tiff scan.ZTIF x1 on Main", "scan.ZTIF", false},
      {"PFC=2 PFC=3 twice.ztxt", "text  PFC=3 twice.ztxt x2 on Main", " PFC=3 twice.ztxt", false},
      {"notes.txt", "-PMain -#1 notes.txt", "notes.txt", true},
      {"x PFC=2.pdf", "-PMain -#2 x .pdf", "x .pdf", true},
      {".ztxt", "-PMain -#1 .ztxt", ".ztxt", true},  // no extension: not a text job
      {"x_PRINT_TO_Office.ztxt", "text x_PRINT_TO_Office.ztxt x1 on Main", "x_PRINT_TO_Office.ztxt", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Calls.clear();
    commands.ShellCalls.clear();
    FileJob("qelPF:" + c.Name + "|content|with bars");
    Strings made = Calls;
    for (const std::string& lpr : LprCalls()) made.push_back(lpr);
    EXPECT_EQ(made, Strings{c.Call});
    EXPECT_EQ(fs::exists(temp.File(c.Stored)), c.Kept);
    if (c.Kept) {
      EXPECT_EQ(test::ReadFile(temp.File(c.Stored)), "content|with bars");
    }
  }
  EXPECT_TRUE(ui.Boxes.empty());
  EXPECT_FALSE(app.Terminated());
}

TEST_F(FileJobsTest, BadNamesEndTheRequestOrTheJob) {
  EXPECT_THROW(FileJob("qelPF:x PFC=.ztxt|data"), EConvertError);
  EXPECT_THROW(FileJob("qelPF:x PFC=99999999999.ztxt|data"), EConvertError);
  EXPECT_THROW(FileJob("qelPF:|data"), EInOutError);  // the temporary folder itself
  EXPECT_TRUE(Calls.empty());
  // Without the "|" that ends the name there is no file to store.
  FileJob("qelPF:name-without-end");
  EXPECT_EQ(Messages(), Strings{"The print job is damaged: its file name has no end."});
  EXPECT_TRUE(app.Terminated());
  EXPECT_TRUE(fs::is_empty(temp.Path()));
}

TEST_F(FileJobsTest, LprTakesTheDialogCopiesOnceConfirmed) {
  Printer->SetPrinterIndex(2);
  FileJob("qelPF:a PFC=2.pdf|x");
  Printer->SetCopies(5);
  CopiesFromDialog = true;
  FileJob("qelPF:b PFC=2.pdf|x");
  FileJob("qelPF:c.ztxt|x");
  EXPECT_EQ(LprCalls(), (Strings{"-POffice_Laser -#2 a .pdf", "-POffice_Laser -#5 b .pdf"}));
  // The job printers get the file's own copies.
  EXPECT_EQ(Calls, Strings{"text c.ztxt x1 on Office Laser"});
}

TEST_F(FileJobsTest, OfficeDocumentsAreConvertedBesideThemselves) {
  FileJob("qelPF:sheet.XLSX|bytes");
  ASSERT_EQ(commands.ShellCalls.size(), 2u);
  EXPECT_EQ(commands.ShellCalls[0],
            "libreoffice -env:UserInstallation=\"file:///tmp/LibO_Conversion\" --headless "
            "--convert-to pdf -outdir '" +
                temp.Path() + "' '" + temp.File("sheet.XLSX") + "'");
  EXPECT_EQ(LprCalls(), Strings{"-PMain -#1 sheet.pdf"});
  // Only the last extension is LibreOffice's to replace.
  FileJob("qelPF:a.doc.v2.Doc|bytes");
  EXPECT_EQ(LprCalls().back(), "-PMain -#1 a.doc.v2.pdf");
  EXPECT_TRUE(fs::exists(temp.File("sheet.XLSX")));

  // Without LibreOffice: the message, nothing printed, the main form stays open.
  commands.ShellCalls.clear();
  commands.ShellStatus["libreoffice"] = 127 << 8;
  FileJob("qelPF:letter.odt|bytes");
  EXPECT_EQ(commands.ShellCalls.size(), 1u);
  EXPECT_EQ(Messages(), Strings{"LibreOffice software is required for printing this kind of document."});
  EXPECT_EQ(ui.Boxes[0].Caption, "Trellumo Error");
  EXPECT_FALSE(app.Terminated());
  EXPECT_TRUE(fs::exists(temp.File("letter.odt")));
}

// The real shell: a fake LibreOffice and a fake lpr on the search path get
// every path and the queue as single arguments, whatever the name holds.
TEST_F(FileJobsTest, ConversionAndLprGetEachPathAsOneArgument) {
  test::TempDir bin;
  test::WriteFile(bin.File("libreoffice"),
                  "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > " + bin.File("lo.args") +
                      "\n"
                      "out=\"$6\"; doc=\"$7\"; base=$(basename \"$doc\"); cp \"$doc\" \"$out/${base%.*}.pdf\"\n");
  test::WriteFile(bin.File("lpr"), "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > " + bin.File("lpr.args") + "\n");
  chmod(bin.File("libreoffice").c_str(), 0755);
  chmod(bin.File("lpr").c_str(), 0755);
  test::ScopedEnv path("PATH", bin.Path() + ":/usr/bin:/bin");
  JobContext real{app, SystemCommandRunner()};
  Printer->SetPrinterIndex(2);
  const std::string name = "Q3 'report' \"final\" $(x).DOCX";
  PrintFileJob(real, "qelPF:" + name + "|document", printers);
  EXPECT_EQ(SplitLines(test::ReadFile(bin.File("lo.args"))),
            (Strings{"-env:UserInstallation=file:///tmp/LibO_Conversion", "--headless", "--convert-to", "pdf",
                     "-outdir", temp.Path(), temp.File(name)}));
  const std::string pdf = temp.File("Q3 'report' \"final\" $(x).pdf");
  EXPECT_EQ(SplitLines(test::ReadFile(bin.File("lpr.args"))), (Strings{"-#1", "-POffice_Laser", pdf}));
  EXPECT_EQ(test::ReadFile(pdf), "document");
  EXPECT_TRUE(ui.Boxes.empty());
}

TEST_F(FileJobsTest, GroupPrintsInNameOrderWithTargetPrinters) {
  GroupJob(Group({{"b.ztxt", "b"},
                  {"A.png", "a"},
                  {"c_PRINT_TO_Office.pdf", "c"},
                  {"d.ztxt", "d"},
                  {"e PFC=2_PRINT_TO_BACKSLASHCHARBACKSLASHCHARsrvbackslashcharq.ztxt", "e"},
                  {"f_PRINT_TO_Default.zpdf", "f"},
                  {"g DEL=F_PRINT_TO_Office Laser.ztif", "g"},
                  {"h_PRINT_TO_DEFAULT.ztxt", "h"},
                  {"sub/", ""},
                  {"sub/inner.ztxt", "i"}}));
  EXPECT_EQ(Calls, (Strings{"image G/A.png x1 on Main", "text G/b.ztxt x1 on Main", "text G/d.ztxt x1 on Office",
                            "text G/e PFC=2_PRINT_TO_BACKSLASHCHARBACKSLASHCHARsrvbackslashcharq.ztxt x2 on \\\\srv\\q",
                            "pdf G/f_PRINT_TO_Default.zpdf x1 on Main",
                            "tiff G/g DEL=F_PRINT_TO_Office Laser.ztif x1 on Office Laser",
                            "text G/h_PRINT_TO_DEFAULT.ztxt x1 on Main"}));
  // The plain PDF and the folder go to lpr; nothing inside the folder is printed.
  EXPECT_EQ(LprCalls(), (Strings{"-POffice -#1 G/c_PRINT_TO_Office.pdf", "-PMain -#1 G/sub"}));
  EXPECT_TRUE(ui.Boxes.empty());
  // Printed files are gone; kept, lpr'd and unvisited ones stay, as do the archive and the folder.
  const std::string folder = GroupFolder();
  ASSERT_FALSE(folder.empty());
  Strings left;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    left.push_back(entry.path().string().substr(folder.size() + 1));
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (Strings{"c_PRINT_TO_Office.pdf", "g DEL=F_PRINT_TO_Office Laser.ztif", "sub", "sub/inner.ztxt"}));
  const std::string archive = folder.substr(0, folder.size() - 4);
  EXPECT_TRUE(fs::is_regular_file(archive));
  const std::string name = fs::path(archive).filename();
  EXPECT_EQ(name.rfind("ZORP5-", 0), 0u);
  EXPECT_EQ(name.find_first_not_of("0123456789", 6), std::string::npos) << name;
  // The selection stays for later jobs.
  EXPECT_EQ(Printer->PrinterName(), "Main");
}

TEST_F(FileJobsTest, UnknownTargetPrinterEndsTheGroup) {
  GroupJob(Group({{"1_PRINT_TO_Office.ztxt", "1"}, {"2_PRINT_TO_Nope.ztxt", "2"}, {"3.ztxt", "3"}}));
  EXPECT_EQ(Calls, Strings{"text G/1_PRINT_TO_Office.ztxt x1 on Office"});
  EXPECT_EQ(Messages(),
            Strings{"The specified printer name \"Nope\" does not exist or is not installed in this machine."});
  EXPECT_TRUE(app.Terminated());
  const std::string folder = GroupFolder();
  EXPECT_FALSE(fs::exists(folder + "/1_PRINT_TO_Office.ztxt"));
  EXPECT_TRUE(fs::exists(folder + "/2_PRINT_TO_Nope.ztxt"));
  EXPECT_TRUE(fs::exists(folder + "/3.ztxt"));
}

TEST_F(FileJobsTest, GroupEdgeNames) {
  // A tag without a name before the extension names the empty printer; a
  // backslash in an entry's name is a "-" for the tags but the file is found.
  GroupJob(Group({{"a\\b_PRINT_TO_Office.ztxt", "x"}, {"x_PRINT_TO_.ztxt", "y"}}));
  EXPECT_EQ(Calls, Strings{"text G/a\\b_PRINT_TO_Office.ztxt x1 on Office"});
  EXPECT_EQ(Messages(), Strings{"The specified printer name \"\" does not exist or is not installed in this machine."});
  EXPECT_THROW(GroupJob(Group({{"PFC=x.ztxt", "x"}})), EConvertError);
  // An empty archive (its end record alone) prints nothing.
  Calls.clear();
  GroupJob("qelPFG:PK\x05\x06" + std::string(18, '\0'));
  EXPECT_TRUE(Calls.empty());
}

TEST_F(FileJobsTest, DamagedOrEscapingArchivesAreRefused) {
  const std::string good = ZipOf({{"a.ztxt", std::string(5000, 'a')}, {"b.ztxt", "b"}});
  const struct {
    std::string Label;
    std::string Archive;
  } cases[] = {
      {"not an archive", "PK\x03\x04 nothing more"},
      {"empty", ""},
      {"truncated", good.substr(0, good.size() / 2)},
      {"parent step", ZipOf({{"ok.ztxt", "1"}, {"../evil.ztxt", "2"}})},
      {"deeper parent step", ZipOf({{"sub/../../evil.ztxt", "2"}})},
      {"absolute", ZipOf({{"/tmp/evil.ztxt", "2"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Label);
    try {
      GroupJob("qelPFG:" + c.Archive);
      ADD_FAILURE() << "no exception";
    } catch (const EZipError& e) {
      EXPECT_EQ(std::string(e.ClassName()), "EZipError");
      EXPECT_NE(e.Message().find("cannot be unpacked"), std::string::npos) << e.Message();
    }
  }
  EXPECT_TRUE(Calls.empty());
  EXPECT_FALSE(fs::exists(temp.File("evil.ztxt")));
  EXPECT_FALSE(fs::exists(fs::path(temp.Path()).parent_path() / "evil.ztxt"));
  // Nothing of an escaping archive was unpacked.
  for (const auto& entry : fs::directory_iterator(temp.Path()))
    if (entry.is_directory()) {
      EXPECT_FALSE(fs::exists(entry.path() / "ok.ztxt")) << entry.path();
    }
}

TEST_F(FileJobsTest, CorruptedContentFailsItsChecksum) {
  std::string archive = ZipOf({{"a.txt", "0123456789abcdef"}});
  // libzip stores data that does not compress; the bytes lie as they are.
  const size_t at = archive.find("0123456789abcdef");
  ASSERT_NE(at, std::string::npos);
  archive[at] = 'X';
  EXPECT_THROW(GroupJob("qelPFG:" + archive), EZipError);
  EXPECT_TRUE(LprCalls().empty());
}

// Whole jobs through the job routine, with the real text printer.
TEST_F(FileJobsTest, JobBuffersReachTheRealTextPrinter) {
  ExecuteClientPrintJob(
      context, test::JobBuffer("qelPF:report PFC=2.ztxt|0|4|Sans|10|0|0|0|0|#000|0|0|0|0\nhello", 1, "Office"));
  ExecuteClientPrintJob(context,
                        test::JobBuffer(Group({{"1.ztxt", "0|4|Sans|10|0|0|0|0|#000|0|0|0|0\none"},
                                               {"2_PRINT_TO_Main.ztxt", "0|4|Sans|10|0|0|0|0|#000|0|0|0|0\ntwo"}}),
                                        0));
  EXPECT_TRUE(ui.Boxes.empty()) << ui.Boxes[0].Text;
  ASSERT_EQ(printer->Draws->size(), 3u);
  EXPECT_EQ((*printer->Draws)[0].Text, "hello");
  EXPECT_EQ((*printer->Draws)[2].Text, "two");
  EXPECT_EQ(printer->Documents, 3);
  EXPECT_FALSE(fs::exists(temp.File("report .ztxt")));
  EXPECT_FALSE(fs::exists(GroupFolder() + "/1.ztxt"));
}

// The real CUPS queues: a file through lpr reaches the raw queue byte for
// byte with its copies; a text job of a group reaches the PostScript queue
// its tag names.
TEST(FileJobsCupsTest, GroupFilesReachTheirQueues) {
  ZORP_REQUIRE_SERVICE(server, "CUPS_SERVER");
  ZORP_REQUIRE_SERVICE(jobs, "ZORP_CUPS_JOBS");
  ZORP_REQUIRE_SERVICE(raw, "ZORP_CUPS_RAW_QUEUE");
  ZORP_REQUIRE_SERVICE(office, "ZORP_CUPS_OFFICE_QUEUE");
  test::TempDir home, temp;
  test::ScopedEnv homeEnv("HOME", home.Path());
  test::ScopedEnv tempEnv("TEMP", temp.Path());
  fs::create_directory(home.File("tmp"));
  TPrinterObjectScope scope(std::make_unique<TCUPSPrinter>());
  ScriptedUserInterface ui;
  TApplication app(ui, {});
  JobContext context{app, SystemCommandRunner()};
  CopiesFromDialog = false;
  const std::string tag = NewGuidText().substr(1, 8);
  const std::string rawName = "notes " + tag + " PFC=2_PRINT_TO_" + raw + ".txt";
  const std::string textName = "page " + tag + "_PRINT_TO_" + office + ".ztxt";
  ExecuteClientPrintJob(
      context,
      test::JobBuffer(
          Group({{rawName, "plain\r\nbytes\x01\x02"}, {textName, "0|0|Sans|12|0|0|0|0|#000|1|1|1|1\nhello"}}), 0));
  ASSERT_TRUE(ui.Boxes.empty()) << ui.Boxes[0].Text;

  std::map<std::string, std::string> found;  // title -> job path without extension
  test::WaitFor(
      [&] {
        for (const auto& entry : fs::directory_iterator(jobs)) {
          if (entry.path().extension() != ".args") continue;
          for (const std::string& line : SplitLines(test::ReadFile(entry.path()))) {
            if (line.rfind("title=", 0) == 0 && line.find(tag) != std::string::npos) {
              std::string base = entry.path().string();
              found[line.substr(6)] = base.substr(0, base.size() - 5);
            }
          }
        }
        return found.size() == 2;
      },
      std::chrono::seconds(60));
  ASSERT_EQ(found.size(), 2u);
  for (const auto& [title, base] : found) {
    const std::string args = test::ReadFile(base + ".args");
    if (title.find(".txt") != std::string::npos) {
      EXPECT_NE(args.find("printer=" + raw), std::string::npos) << args;
      EXPECT_NE(args.find("copies=2"), std::string::npos) << args;
      EXPECT_EQ(test::ReadFile(base + ".data"), "plain\r\nbytes\x01\x02");
    } else {
      EXPECT_EQ(title, textName);
      EXPECT_NE(args.find("printer=" + office), std::string::npos) << args;
      EXPECT_EQ(test::ReadFile(base + ".data").rfind("%!PS-Adobe-3.0", 0), 0u);
    }
  }
}

}  // namespace
}  // namespace zorp
