// File jobs and file groups: storing, the name tags, the dispatch by kind,
// deletion, group order and target printers, "lpr" and the LibreOffice
// conversion, and archives that are damaged or reach outside their folder.
// The printers are recorders here, except in the tests that run the real
// text printer and the real CUPS queues.
#include "jobs/filejobs.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <tuple>

#include "jobs/clientjob.h"
#include "platform/application.h"
#include "platform/diskspace.h"
#include "platform/errors.h"
#include "platform/scripted_ui.h"
#include "platform/text.h"
#include "platform/unzip.h"
#include "printers/QivPrinters.h"
#include "support/envelopes.h"
#include "support/fake_printer.h"
#include "support/job_files.h"
#include "support/test_support.h"

namespace zorp {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// A ZIP archive of one deflated entry per (name, size) holding that many
// zero bytes, its declared size then set to `declared` in both of its headers
// (the local one and the central directory's), as a hostile server may.
std::string ZeroBomb(const std::vector<std::tuple<std::string, size_t, uint32_t>>& entries) {
  test::TempDir dir;
  const std::string path = dir.File("bomb.zip");
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  std::vector<std::string> data;
  data.reserve(entries.size());
  for (const auto& [name, size, declared] : entries) {
    data.emplace_back(size, '\0');
    const zip_int64_t index =
        zip_file_add(archive, name.c_str(), zip_source_buffer(archive, data.back().data(), size, 0), ZIP_FL_ENC_RAW);
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 9);
  }
  if (zip_close(archive) != 0) throw std::runtime_error("zip_close failed");
  std::string bytes = test::ReadFile(path);
  auto put32 = [&bytes](size_t at, uint32_t value) { bytes.replace(at, 4, test::LittleEndian(value, 4)); };
  for (const auto& [name, size, declared] : entries) {
    // Local header: size at 22, name at 30; central header: size at 24, name at 46.
    for (const auto& [signature, sizeAt, nameAt] :
         {std::tuple<std::string, size_t, size_t>{"PK\x03\x04", 22, 30}, {"PK\x01\x02", 24, 46}}) {
      for (size_t at = bytes.find(signature); at != std::string::npos; at = bytes.find(signature, at + 1))
        if (bytes.compare(at + nameAt, name.size(), name) == 0) put32(at + sizeAt, declared);
    }
  }
  return bytes;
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
  return "qelPFG:" + test::ZipOf(entries);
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
  void GroupJob(std::string_view payload, const FilePrinterSet& real) { PrintFileGroupJob(context, payload, real); }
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
  // LibreOffice's shared profile and the user's cache folder, both private.
  test::TempDir home;
  test::ScopedEnv homeEnv{"HOME", home.Path()};
  test::ScopedEnv cacheEnv{"XDG_CACHE_HOME", std::nullopt};
  // Group order is the user's collation; byte order unless a test says otherwise.
  test::ScopedEnv collationEnv{"LC_ALL", "C"};
  ScriptedUserInterface ui;
  TApplication app{ui, {}};
  test::RecordingCommandRunner commands;
  JobContext context = ContextWith(commands);
  JobContext ContextWith(CommandRunner& runner) {
    JobContext made{app, runner};
    made.SharedLibreOfficeProfile = home.File("LibO_Conversion");
    return made;
  }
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
      // lpr has the file once it has ended: it goes, unless its name keeps it.
      {"notes.txt", "-PMain -#1 notes.txt", "notes.txt", false},
      {"x PFC=2.pdf", "-PMain -#2 x .pdf", "x .pdf", false},
      {"notes DEL=F.txt", "-PMain -#1 notes DEL=F.txt", "notes DEL=F.txt", true},
      {".ztxt", "-PMain -#1 .ztxt", ".ztxt", false},  // no extension: not a text job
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

TEST_F(FileJobsTest, OfficeDocumentsWithoutLibreOfficeAreNotPrinted) {
  commands.ShellStatus["libreoffice"] = 127 << 8;
  FileJob("qelPF:letter.odt|bytes");
  ASSERT_EQ(commands.ShellCalls.size(), 1u);
  EXPECT_EQ(commands.ShellCalls[0].rfind("libreoffice -env:UserInstallation=\"file://" + home.File("LibO_Conversion") +
                                             "\" --headless --convert-to pdf -outdir '" + temp.Path() + "/LibO-",
                                         0),
            0u)
      << commands.ShellCalls[0];
  EXPECT_EQ(Messages(), Strings{"LibreOffice software is required for printing this kind of document."});
  EXPECT_EQ(ui.Boxes[0].Caption, "Trellumo Error");
  EXPECT_FALSE(app.Terminated());
  // The document stays; LibreOffice's output folder does not.
  EXPECT_EQ(test::ReadFile(temp.File("letter.odt")), "bytes");
  EXPECT_EQ(std::distance(fs::directory_iterator(temp.Path()), fs::directory_iterator()), 1);
}

// The real shell with a stand-in LibreOffice and lpr on the search path: every
// path and the queue reach them as single arguments, whatever the name holds;
// the PDF lands beside the document without replacing the user's file of
// that name; a conversion that makes nothing prints nothing. Once lpr has
// ended the document and its PDF go, unless the name keeps them.
TEST_F(FileJobsTest, ConversionAndLprGetEachPathAsOneArgument) {
  test::TempDir bin;
  test::WriteFile(bin.File("libreoffice"), "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > " + bin.File("lo.args") +
                                               "\n"
                                               "out=\"$6\"; doc=\"$7\"; base=$(basename \"$doc\")\n"
                                               "case \"$base\" in *empty*) exit 0;; esac\n"
                                               "cp \"$doc\" \"$out/${base%.*}.pdf\"\n");
  test::WriteFile(bin.File("lpr"), "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done >> " + bin.File("lpr.args") +
                                       "\n{ stat -c %a \"$3\"; cat \"$3\"; echo; } >> " + bin.File("lpr.data") + "\n");
  chmod(bin.File("libreoffice").c_str(), 0755);
  chmod(bin.File("lpr").c_str(), 0755);
  test::ScopedEnv path("PATH", bin.Path() + ":/usr/bin:/bin");
  JobContext real = ContextWith(SystemCommandRunner());
  Printer->SetPrinterIndex(2);
  const std::string pdf = "Q3 'report' \"final\" $(x).pdf";
  test::WriteFile(temp.File(pdf), "the user's own");
  const std::string name = "Q3 'report' \"final\" $(x).DOCX";
  PrintFileJob(real, "qelPF:" + name + "|document", printers);
  const Strings args = SplitLines(test::ReadFile(bin.File("lo.args")));
  ASSERT_EQ(args.size(), 7u);
  EXPECT_EQ(Strings(args.begin(), args.begin() + 5),
            (Strings{"-env:UserInstallation=file://" + home.File("LibO_Conversion"), "--headless", "--convert-to",
                     "pdf", "-outdir"}));
  EXPECT_EQ(args[5].rfind(temp.File("LibO-"), 0), 0u) << args[5];
  EXPECT_EQ(args[6], temp.File(name));
  const std::string printed = temp.File("Q3 'report' \"final\" $(x) (2).pdf");
  EXPECT_EQ(SplitLines(test::ReadFile(bin.File("lpr.args"))), (Strings{"-#1", "-POffice_Laser", printed}));
  EXPECT_EQ(test::ReadFile(bin.File("lpr.data")), "600\ndocument\n");
  EXPECT_FALSE(fs::exists(printed));
  EXPECT_FALSE(fs::exists(temp.File(name)));
  EXPECT_EQ(test::ReadFile(temp.File(pdf)), "the user's own");
  EXPECT_FALSE(fs::exists(args[5]));
  // Only the last extension is LibreOffice's to replace.
  PrintFileJob(real, "qelPF:a.doc.v2.Doc|bytes", printers);
  EXPECT_EQ(SplitLines(test::ReadFile(bin.File("lpr.args"))).back(), temp.File("a.doc.v2.pdf"));
  // LibreOffice read nothing it could convert: nothing to print, as with lpr.
  PrintFileJob(real, "qelPF:empty.xlsx|x", printers);
  EXPECT_EQ(SplitLines(test::ReadFile(bin.File("lpr.args"))).size(), 6u);
  EXPECT_TRUE(ui.Boxes.empty());
  EXPECT_FALSE(fs::exists(temp.File("empty.pdf")));
  // A document whose name keeps it stays, and so does its PDF.
  PrintFileJob(real, "qelPF:kept DEL=F.odt|bytes", printers);
  EXPECT_EQ(SplitLines(test::ReadFile(bin.File("lpr.args"))).back(), temp.File("kept DEL=F.pdf"));
  EXPECT_EQ(test::ReadFile(temp.File("kept DEL=F.odt")), "bytes");
  EXPECT_EQ(test::ReadFile(temp.File("kept DEL=F.pdf")), "bytes");
  // Nothing else of these jobs is left.
  Strings left;
  for (const auto& entry : fs::directory_iterator(temp.Path())) left.push_back(entry.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (Strings{pdf, "kept DEL=F.odt", "kept DEL=F.pdf"}));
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
  const std::string good = test::ZipOf({{"a.ztxt", std::string(5000, 'a')}, {"b.ztxt", "b"}});
  const struct {
    std::string Label;
    std::string Archive;
  } cases[] = {
      {"not an archive", "PK\x03\x04 nothing more"},
      {"empty", ""},
      {"truncated", good.substr(0, good.size() / 2)},
      {"parent step", test::ZipOf({{"ok.ztxt", "1"}, {"../evil.ztxt", "2"}})},
      {"deeper parent step", test::ZipOf({{"sub/../../evil.ztxt", "2"}})},
      {"absolute", test::ZipOf({{"/tmp/evil.ztxt", "2"}})},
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
  std::string archive = test::ZipOf({{"a.txt", "0123456789abcdef"}});
  // libzip stores data that does not compress; the bytes lie as they are.
  const size_t at = archive.find("0123456789abcdef");
  ASSERT_NE(at, std::string::npos);
  archive[at] = 'X';
  EXPECT_THROW(GroupJob("qelPFG:" + archive), EZipError);
  EXPECT_TRUE(LprCalls().empty());
}

// A file of the user's, or one someone else planted under the name a job
// uses, is neither written nor read: the job gets a free stand-in name with
// the same extension and tags, made for the user alone.
TEST_F(FileJobsTest, TakenNamesGetFreeStandInsAndTheFileThereStaysUntouched) {
  const bool root = ::geteuid() == 0;
  // The temporary folder as it is shared: sticky and open to all.
  ::chmod(temp.Path().c_str(), 01777);
  const struct {
    std::string Payload;
    std::string Existing;  // the file that was there
    bool Planted;          // by another user, open for anyone to write
    std::string Call;      // where the job went, under its stand-in name
    std::string Stored;    // the stand-in after printing ("" when deleted)
  } cases[] = {
      {"qelPF:notes DEL=F.txt|page", "notes DEL=F.txt", false, "-PMain -#1 notes DEL=F (2).txt", "notes DEL=F (2).txt"},
      {"qelPF:important.ztxt|page", "important.ztxt", false, "text important (2).ztxt x1 on Main", ""},
      {"qelPF:label PFC=2 DEL=F.ztxt|page", "label  DEL=F.ztxt", false, "text label  DEL=F (2).ztxt x2 on Main",
       "label  DEL=F (2).ztxt"},
      {"qelPF:ticket PW=2.5 PO=L.png|page", "ticket PW=2.5 PO=L.png", false,
       "image ticket PW=2.5 PO=L (2).png x1 on Main", ""},
      {"qelPF:.ztxt|page", ".ztxt", false, "-PMain -#1 .ztxt (2)", ""},
      {"qelPF:planted.txt|page", "planted.txt", true, "-PMain -#1 planted (2).txt", ""},
      {"qelPF:planted.ztxt|page", "planted.ztxt", true, "text planted (2).ztxt x1 on Main", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Payload);
    if (c.Planted && !root) continue;
    Calls.clear();
    commands.ShellCalls.clear();
    const std::string existing = temp.File(c.Existing);
    test::WriteFile(existing, "the user's own\n");
    ::chmod(existing.c_str(), c.Planted ? 0666 : 0644);
    if (c.Planted) {
      ASSERT_EQ(::chown(existing.c_str(), 65534, 65534), 0);
    }
    FileJob(c.Payload);
    Strings made = Calls;
    for (const std::string& lpr : LprCalls()) made.push_back(lpr);
    EXPECT_EQ(made, Strings{c.Call});
    EXPECT_EQ(test::ReadFile(existing), "the user's own\n");
    if (!c.Stored.empty()) {
      EXPECT_EQ(test::ReadFile(temp.File(c.Stored)), "page");
      struct stat info;
      ASSERT_EQ(::stat(temp.File(c.Stored).c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 07777, 0600u);
      EXPECT_EQ(info.st_uid, ::geteuid());
    }
  }
  EXPECT_TRUE(ui.Boxes.empty());
  // A group's archive whose name is taken gets a stand-in too, and the file
  // there stays; the archive, its folder and what they hold are the user's alone.
  const int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
  std::vector<std::string> planted;
  for (int64_t ms = now; ms < now + 3000; ++ms) {
    planted.push_back(temp.File("ZORP5-" + std::to_string(ms)));
    test::WriteFile(planted.back(), "planted");
  }
  commands.ShellCalls.clear();
  GroupJob(Group({{"sub/", ""}, {"sub/inner.txt", "i"}, {"a.txt", "a"}}));
  for (const std::string& file : planted) ASSERT_EQ(test::ReadFile(file), "planted") << file;
  const std::string folder = GroupFolder();
  const std::string archive = folder.substr(0, folder.size() - 4);
  EXPECT_EQ(archive.substr(archive.size() - 4), " (2)") << archive;
  EXPECT_EQ(LprCalls(), (Strings{"-PMain -#1 G/a.txt", "-PMain -#1 G/sub"}));
  for (const auto& [path, mode] : std::vector<std::pair<std::string, unsigned>>{{archive, 0600},
                                                                                {folder, 0700},
                                                                                {folder + "/a.txt", 0600},
                                                                                {folder + "/sub", 0700},
                                                                                {folder + "/sub/inner.txt", 0600}}) {
    struct stat info;
    ASSERT_EQ(::lstat(path.c_str(), &info), 0) << path;
    EXPECT_EQ(info.st_mode & 07777, mode) << path;
  }
}

TEST_F(FileJobsTest, NameWithANulByteIsRefusedAsDamaged) {
  using namespace std::string_literals;
  FileJob("qelPF:notes.txt\0.ztxt|data"s);
  EXPECT_EQ(Messages(), Strings{"The print job is damaged: its file name holds a NUL byte."});
  EXPECT_TRUE(app.Terminated());
  EXPECT_TRUE(Calls.empty());
  EXPECT_TRUE(commands.ShellCalls.empty());
  EXPECT_TRUE(fs::is_empty(temp.Path()));
}

// LibreOffice's fixed profile folder is used only as the user's own private
// folder; anything else there sends the profile to the user's cache folder.
TEST(LibreOfficeProfileTest, TheSharedFolderOnlyWhenItIsTheUsersOwn) {
  test::TempDir dir;
  test::ScopedEnv home("HOME", dir.File("home"));
  test::ScopedEnv cache("XDG_CACHE_HOME", "relative/is/ignored");
  fs::create_directory(dir.File("home"));
  fs::create_directory(dir.File("own-folder"));
  const std::string inCache = dir.File("home/.cache/zorp6/LibO_Conversion");
  const struct {
    std::string Label;
    std::function<void(const std::string&)> Make;
    bool Shared;
  } cases[] = {
      {"missing: made", [](const std::string&) {}, true},
      {"the user's, private",
       [](const std::string& p) {
         fs::create_directory(p);
         ::chmod(p.c_str(), 0700);
       },
       true},
      {"the user's, open to all",
       [](const std::string& p) {
         fs::create_directory(p);
         ::chmod(p.c_str(), 0777);
       },
       false},
      {"a link to the user's folder",
       [&](const std::string& p) { fs::create_directory_symlink(dir.File("own-folder"), p); }, false},
      {"a file", [](const std::string& p) { test::WriteFile(p, ""); }, false},
      {"another user's",
       [](const std::string& p) {
         fs::create_directory(p);
         ::chmod(p.c_str(), 0700);
         if (::geteuid() == 0) (void)::chown(p.c_str(), 65534, 65534);
       },
       ::geteuid() != 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Label);
    const std::string shared = dir.File("LibO_Conversion" + std::to_string(n++));
    c.Make(shared);
    const std::string used = LibreOfficeProfileFolder(shared);
    EXPECT_EQ(used, c.Shared ? shared : inCache);
    struct stat info;
    ASSERT_EQ(::lstat(used.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0700u);
  }
  test::ScopedEnv absolute("XDG_CACHE_HOME", dir.File("xdg"));
  EXPECT_EQ(LibreOfficeProfileFolder(dir.File("LibO_Conversion4")), dir.File("xdg/zorp6/LibO_Conversion"));
}

// The reserve is 1 GiB, or a tenth of a disk smaller than 10 GiB; a group
// may unpack what is free beyond it, at most 4 GiB.
TEST(GroupUnpackBoundTest, TheSmallerOfFourGibibytesAndTheFreeSpaceLessTheReserve) {
  constexpr uint64_t GiB = uint64_t{1} << 30;
  const struct {
    uint64_t Free, Disk, Bound;
    std::string Reserve;
  } cases[] = {
      {100 * GiB, 500 * GiB, 4 * GiB, "1 GiB"},                 // plenty: the fixed bound
      {5 * GiB, 20 * GiB, 4 * GiB, "1 GiB"},                    // 5 less 1 is just 4
      {3 * GiB, 20 * GiB, 2 * GiB, "1 GiB"},                    // 3 less the reserve of 1
      {1'400'000'000, 20 * GiB, 1'400'000'000 - GiB, "1 GiB"},  // 94% full
      {GiB, 20 * GiB, 0, "1 GiB"},                              // within the reserve: nothing
      {GiB, 10 * GiB, 0, "1 GiB"},                              // where a tenth is 1 GiB
      {2 * GiB, 8 * GiB, 2 * GiB - 8 * GiB / 10, "10%"},        // a tenth of a small disk
      {0, 0, 0, "10%"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GroupUnpackBound(c.Free, c.Disk), c.Bound) << c.Free << " " << c.Disk;
    EXPECT_EQ(DiskReserveText(c.Disk), c.Reserve) << c.Disk;
  }
  EXPECT_EQ(DiskReserve(10 * GiB - 10), GiB - 1);
}

// Archives beyond the bounds are refused before a file is written, or as
// soon as an entry outgrows its declared size; nothing of them stays, and
// the request goes on with its next job.
TEST_F(FileJobsTest, ArchivesBeyondTheirBoundsAreRefusedAndRemoved) {
  std::vector<std::pair<std::string, std::string>> many;
  for (int i = 0; i <= 10000; ++i) many.push_back({std::to_string(i) + ".txt", ""});
  const struct {
    std::string Label;
    std::string Archive;
    std::string Message;
  } cases[] = {
      {"declared sizes beyond 4 GiB",
       ZeroBomb({{"a.ztxt", 1000, 1000}, {"b.txt", 1000, 0xF0000000u}, {"c.txt", 1000, 0xF0000000u}}),
       "The file group was not printed. The files of the ZIP archive unpack to more than the 4294967296 bytes that "
       "may be unpacked."},
      {"10001 entries", test::ZipOf(many),
       "The file group was not printed. The ZIP archive holds 10001 files and folders, more than the 10000 that may "
       "be unpacked."},
      {"an entry larger than declared", ZeroBomb({{"a.ztxt", 10, 10}, {"b.txt", 4 << 20, 1000}, {"c.txt", 10, 10}}),
       "The file group was not printed. The file \"b.txt\" of the ZIP archive holds more than the 1000 bytes the "
       "archive declares for it."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Label);
    ui.Boxes.clear();
    GroupJob("qelPFG:" + c.Archive);
    FileJob("qelPF:next.ztxt|x");
    EXPECT_EQ(Messages(), Strings{c.Message});
    EXPECT_EQ(Calls, Strings{"text next.ztxt x1 on Main"});
    EXPECT_TRUE(commands.ShellCalls.empty());
    EXPECT_TRUE(fs::is_empty(temp.Path())) << fs::directory_iterator(temp.Path())->path();
    Calls.clear();
  }
  EXPECT_TRUE(app.Terminated());
}

// The free space of the temporary folder's disk bounds a group: on an 8 MiB
// disk, with its reserve of 0.8 MiB, 7.5 MiB are refused and 5 MiB unpack.
TEST_F(FileJobsTest, FreeSpaceOfTheTemporaryDiskBoundsAGroup) {
  const std::string disk = temp.File("disk");
  fs::create_directory(disk);
  if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=8m,mode=1777") != 0)
    GTEST_SKIP() << "no tmpfs can be mounted here (needs root)";
  const std::unique_ptr<const std::string, void (*)(const std::string*)> unmount(
      &disk, [](const std::string* p) { ::umount2(p->c_str(), MNT_DETACH); });
  test::ScopedEnv onDisk("TEMP", disk);
  GroupJob("qelPFG:" + ZeroBomb({{"big.txt", 7680 << 10, 7680 << 10}}));
  ASSERT_EQ(Messages().size(), 1u);
  EXPECT_NE(Messages()[0].find("unpack to more than the"), std::string::npos) << Messages()[0];
  EXPECT_TRUE(
      Messages()[0].ends_with(" bytes that may be unpacked while 10% of the disk of \"" + disk + "/\" stays free."))
      << Messages()[0];
  EXPECT_TRUE(fs::is_empty(disk));
  GroupJob("qelPFG:" + ZeroBomb({{"fits.txt", 5 << 20, 5 << 20}}));
  EXPECT_EQ(Messages().size(), 1u);
  ASSERT_EQ(commands.ShellCalls.size(), 1u);
  EXPECT_NE(commands.ShellCalls[0].find("/fits.txt'"), std::string::npos) << commands.ShellCalls[0];
}

// The group's order is the user's collation of the upper-cased names, which
// under a UTF-8 desktop locale is not their byte order.
TEST_F(FileJobsTest, GroupOrderFollowsTheUsersCollation) {
  test::TempDir locales;
  if (test::ShellOutput("localedef -i en_US -f UTF-8 " + locales.File("en_US.UTF-8") + " >/dev/null 2>&1 && echo ok") !=
      "ok\n")
    GTEST_SKIP() << "localedef cannot make en_US.UTF-8 (package locales)";
  test::ScopedEnv path("LOCPATH", locales.Path());
  const std::string archive = Group({{"ac.ztxt", ""}, {"A-c.ztxt", ""}, {"a_b.ztxt", ""}, {"aB.ztxt", ""}});
  const struct {
    std::string Locale;
    Strings Order;
  } cases[] = {
      {"C", {"A-c.ztxt", "aB.ztxt", "ac.ztxt", "a_b.ztxt"}},
      {"en_US.UTF-8", {"a_b.ztxt", "aB.ztxt", "A-c.ztxt", "ac.ztxt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Locale);
    test::ScopedEnv locale("LC_ALL", c.Locale);
    Calls.clear();
    GroupJob(archive);
    Strings order;
    for (const std::string& call : Calls) order.push_back(call.substr(7, call.find(" x1") - 7));
    EXPECT_EQ(order, c.Order);
  }
}

// The real printers behind the dispatcher, on the fake printer object: a
// ".ztif" reaches the TIFF printer (every page), a ".tif" the image printer
// (one picture); a printer's own failure is shown and the group goes on.
TEST_F(FileJobsTest, GroupFilesReachTheRealPrintersByKind) {
  const std::string fixtures = ZORP_FIXTURES;
  const std::string tiff = test::ReadFile(fixtures + "/multipage.tif");
  const std::string settings = "0|4|Sans|10|0|0|0|0|#000|0|0|0|0\n";
  GroupJob(Group({{"1 scan.ztif", tiff + test::JobOptionsBlock({"0", "A", "0", "0", "0", "D", "0", "0", "1"})},
                  {"2 picture.tif", tiff},
                  {"3 broken.ztxt", "no settings line"},
                  {"4 after.ztxt", settings + "after the failure"}}),
           StandardFilePrinters());
  std::vector<std::pair<int32_t, std::string>> draws;
  for (const test::DrawCall& d : *printer->Draws)
    draws.push_back({d.Page, d.What == test::DrawCall::Kind::Bitmap ? "bitmap" : d.Text});
  EXPECT_EQ(draws, (std::vector<std::pair<int32_t, std::string>>{
                       {1, "bitmap"}, {2, "bitmap"}, {3, "bitmap"}, {1, "bitmap"}, {1, "after the failure"}}));
  EXPECT_EQ(printer->Documents, 3);
  ASSERT_EQ(ui.Boxes.size(), 1u);
  EXPECT_TRUE(app.Terminated());
  EXPECT_TRUE(fs::is_empty(GroupFolder()));
}

// An exception from a printer ends the request there: the file being printed
// stays, and so do the later ones, unprinted.
TEST_F(FileJobsTest, AnExceptionInAGroupKeepsTheCurrentFileAndSkipsTheRest) {
  printers.Text = [this](JobContext&, const std::string& path, int32_t) {
    Calls.push_back(Relative(path));
    if (path.find("2.ztxt") != std::string::npos) throw EPrinter("out of paper");
  };
  EXPECT_THROW(GroupJob(Group({{"1.ztxt", "1"}, {"2.ztxt", "2"}, {"3.ztxt", "3"}, {"4.ztxt", "4"}})), EPrinter);
  EXPECT_EQ(Calls, (Strings{"G/1.ztxt", "G/2.ztxt"}));
  const std::string folder = GroupFolder();
  EXPECT_FALSE(fs::exists(folder + "/1.ztxt"));
  for (const char* kept : {"/2.ztxt", "/3.ztxt", "/4.ztxt"}) EXPECT_TRUE(fs::exists(folder + kept)) << kept;
}

// A link in the archive is unpacked as a plain file holding the link's text,
// so it leads nowhere.
TEST_F(FileJobsTest, ASymbolicLinkEntryIsStoredAsAPlainFile) {
  test::TempDir dir;
  const std::string path = dir.File("link.zip");
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  static const char target[] = "/etc/passwd";
  const zip_int64_t index =
      zip_file_add(archive, "link.txt", zip_source_buffer(archive, target, sizeof target - 1, 0), ZIP_FL_ENC_RAW);
  zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                   static_cast<zip_uint32_t>(S_IFLNK | 0777) << 16);
  ASSERT_EQ(zip_close(archive), 0);
  GroupJob("qelPFG:" + test::ReadFile(path));
  EXPECT_EQ(LprCalls(), Strings{"-PMain -#1 G/link.txt"});
  struct stat info;
  const std::string stored = GroupFolder() + "/link.txt";
  ASSERT_EQ(::lstat(stored.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(test::ReadFile(stored), "/etc/passwd");
}

TEST_F(FileJobsTest, LibreOfficeFailingInAGroupSkipsOnlyThatDocument) {
  commands.ShellStatus["libreoffice"] = 1 << 8;
  GroupJob(Group({{"a.docx", "document"}, {"b.ztxt", "b"}}));
  EXPECT_EQ(Messages(), Strings{"LibreOffice software is required for printing this kind of document."});
  EXPECT_FALSE(app.Terminated());
  EXPECT_EQ(Calls, Strings{"text G/b.ztxt x1 on Main"});
  EXPECT_TRUE(LprCalls().empty());
  EXPECT_EQ(test::ReadFile(GroupFolder() + "/a.docx"), "document");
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
