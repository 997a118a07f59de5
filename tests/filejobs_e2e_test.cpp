// File jobs end to end: the real binary downloads a single file job and a
// ZIP file group from a loopback server and prints them on the private
// scheduler: a text job file as a PostScript job, a plain file through "lpr"
// on the raw queue its name tags, with its copies; office documents through
// the real LibreOffice; requests running at once that store the same names.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>

#include "platform/text.h"
#include "support/captured_jobs.h"
#include "support/envelopes.h"
#include "support/http_test_server.h"
#include "support/http_test_support.h"
#include "support/job_files.h"
#include "support/test_support.h"

namespace zorp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(FileJobsE2ETest, SingleFileAndGroupPrintOnTheirQueues) {
  ZORP_REQUIRE_SERVICE(jobs, "ZORP_CUPS_JOBS");
  ZORP_REQUIRE_SERVICE(raw, "ZORP_CUPS_RAW_QUEUE");
  ZORP_REQUIRE_SERVICE(office, "ZORP_CUPS_OFFICE_QUEUE");
  const std::string marker = test::NewToken("files");
  const std::string settings = "0|0|Sans|12|0|0|0|0|#000|1|1|1|1\n";
  const std::string single = "single " + marker + ".ztxt";
  const std::string grouped = "grouped " + marker + ".ztxt";
  const std::string plain = "plain " + marker + " PFC=3_PRINT_TO_" + raw + ".txt";
  const std::string body = test::GroupEnvelope(
      {test::FileJobBuffer(single, settings + "hello", office),
       test::JobBuffer("qelPFG:" + test::ZipOf({{grouped, settings + "from the group"}, {plain, "raw\x01 bytes"}}), 1,
                       office)});
  test::TestHttpServer server;
  test::TempDir temp;
  test::RunResult r =
      test::RunWithTimeout({test::ZorpBinary(), server.ServeJob("/job", body)}, {{"TEMP", temp.Path()}}, 60s);
  EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
  EXPECT_EQ(r.Stderr, "");

  std::map<std::string, std::string> captured;
  ASSERT_TRUE(test::WaitFor([&] { return (captured = test::CapturedTitles(jobs, marker)).size() == 3; }, 30s))
      << captured.size();
  for (const std::string& title : {single, grouped}) {
    ASSERT_TRUE(captured.count(title)) << title;
    EXPECT_NE(test::ReadFile(captured[title] + ".args").find("printer=" + office), std::string::npos);
    EXPECT_EQ(test::ReadFile(captured[title] + ".data").rfind("%!PS-Adobe-3.0", 0), 0u);
  }
  // lpr names the job after the file it prints; a group file keeps its tags on disk.
  const std::string stored = plain;
  ASSERT_TRUE(captured.count(stored)) << stored;
  const std::string args = test::ReadFile(captured[stored] + ".args");
  EXPECT_NE(args.find("printer=" + raw), std::string::npos) << args;
  EXPECT_NE(args.find("copies=3"), std::string::npos) << args;
  EXPECT_EQ(test::ReadFile(captured[stored] + ".data"), "raw\x01 bytes");

  // Printed job files are gone; the lpr'd file, the archive and its folder stay.
  EXPECT_FALSE(fs::exists(temp.File(single)));
  std::vector<std::string> left;
  for (const auto& entry : fs::recursive_directory_iterator(temp.Path())) left.push_back(entry.path().filename());
  EXPECT_EQ(left.size(), 3u);
  EXPECT_NE(std::find(left.begin(), left.end(), plain), left.end());
}

// A series of prints through "lpr": what was stored for lpr goes once it
// has ended, so the same name printed again and again leaves nothing; with
// every numbered name up to 10,000 taken a job still prints, and the files
// there stay untouched; a file whose name keeps it stays.
TEST(FileJobsE2ETest, WhatWentToLprGoesOnceLprHasEnded) {
  ZORP_REQUIRE_SERVICE(jobs, "ZORP_CUPS_JOBS");
  ZORP_REQUIRE_SERVICE(raw, "ZORP_CUPS_RAW_QUEUE");
  const std::string marker = test::NewToken("series");
  test::TestHttpServer server;
  test::TempDir temp;
  ::chmod(temp.Path().c_str(), 01777);
  int served = 0;
  // Runs the binary on one job for the raw queue.
  auto print = [&](const std::string& payload) {
    const std::string path = "/job" + std::to_string(served++);
    const std::string body = test::SingleEnvelope(test::JobBuffer(payload, 1, raw));
    test::RunResult r =
        test::RunWithTimeout({test::ZorpBinary(), server.ServeJob(path, body)}, {{"TEMP", temp.Path()}}, 60s);
    EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
    EXPECT_EQ(r.Stderr, "");
  };
  auto left = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(temp.Path())) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  };
  // The data of every captured job that holds the marker.
  auto printed = [&] {
    std::vector<std::string> data;
    for (const auto& entry : fs::directory_iterator(jobs)) {
      if (entry.path().extension() != ".args") continue;
      std::string base = entry.path().string();
      const std::string bytes = test::ReadFile(base.substr(0, base.size() - 5) + ".data");
      if (bytes.find(marker) != std::string::npos) data.push_back(bytes);
    }
    std::sort(data.begin(), data.end());
    return data;
  };

  for (int n = 1; n <= 3; ++n) {
    print("qelPF:label " + marker + ".txt|label " + std::to_string(n) + " " + marker);
    EXPECT_EQ(left(), std::vector<std::string>{}) << n;
  }
  print("^XA raw " + marker);
  EXPECT_EQ(left(), std::vector<std::string>{});

  const std::string name = "x " + marker + ".txt";
  test::WriteFile(temp.File(name), "planted 1");
  for (int n = 2; n <= 10000; ++n) test::WriteFile(temp.File(NumberedName(name, n)), "planted " + std::to_string(n));
  print("qelPF:" + name + "|beyond the numbered names " + marker);
  EXPECT_EQ(left().size(), 10000u);
  EXPECT_EQ(test::ReadFile(temp.File(name)), "planted 1");
  for (int n = 2; n <= 10000; ++n)
    ASSERT_EQ(test::ReadFile(temp.File(NumberedName(name, n))), "planted " + std::to_string(n)) << n;
  for (const auto& entry : fs::directory_iterator(temp.Path())) fs::remove(entry.path());

  print("qelPF:kept " + marker + " DEL=F.txt|kept " + marker);
  EXPECT_EQ(left(), std::vector<std::string>{"kept " + marker + " DEL=F.txt"});

  std::vector<std::string> expected = {"^XA raw " + marker, "beyond the numbered names " + marker,
                                       "kept " + marker,    "label 1 " + marker,
                                       "label 2 " + marker, "label 3 " + marker};
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> got;
  EXPECT_TRUE(test::WaitFor([&] { return (got = printed()).size() == expected.size(); }, 90s)) << got.size();
  EXPECT_EQ(got, expected);
}

// The drawn kinds through the real binary: a PDF job file and a picture in
// one group reach the PostScript queue as documents of their own, with one
// page per PDF page.
TEST(FileJobsE2ETest, PdfJobFileAndPicturePrintAsPostScript) {
  ZORP_REQUIRE_SERVICE(jobs, "ZORP_CUPS_JOBS");
  ZORP_REQUIRE_SERVICE(office, "ZORP_CUPS_OFFICE_QUEUE");
  const std::string marker = test::NewToken("drawn");
  const std::string fixtures = ZORP_FIXTURES;
  // Pages 1 to 3, in reverse, fitted; no password, no duplex.
  const std::string options = test::JobOptionsBlock({"0", "0", "1-3", "1", "0", "N", "0", "D", "0", "0", "1"});
  const std::string pdf = "doc " + marker + ".zpdf";
  const std::string picture = "picture " + marker + ".png";
  const std::string body = test::SingleEnvelope(
      test::JobBuffer("qelPFG:" + test::ZipOf({{pdf, test::ReadFile(fixtures + "/pages.pdf") + options},
                                               {picture, test::ReadFile(fixtures + "/gradient.png")}}),
                      1, office));
  test::TestHttpServer server;
  test::TempDir temp;
  test::RunResult r =
      test::RunWithTimeout({test::ZorpBinary(), server.ServeJob("/job", body)}, {{"TEMP", temp.Path()}}, 120s);
  EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
  EXPECT_EQ(r.Stderr, "");
  std::map<std::string, std::string> captured;
  ASSERT_TRUE(test::WaitFor([&] { return (captured = test::CapturedTitles(jobs, marker)).size() == 2; }, 60s))
      << captured.size();
  auto pages = [](const std::string& ps) { return test::Occurrences(ps, "%%Page:"); };
  ASSERT_TRUE(captured.count(pdf) && captured.count(picture));
  EXPECT_EQ(pages(test::ReadFile(captured[pdf] + ".data")), 3u);
  EXPECT_EQ(pages(test::ReadFile(captured[picture] + ".data")), 1u);
  EXPECT_FALSE(fs::exists(temp.File(pdf)));
}

// Office documents as a word processor and a spreadsheet save them, reduced
// to the parts LibreOffice needs.
std::string DocxOf(const std::string& words) {
  return test::ZipOf({{"[Content_Types].xml",
                       R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>)"},
                      {"_rels/.rels",
                       R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>)"},
                      {"word/document.xml",
                       R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body><w:p><w:r><w:t>)" +
                           words + "</w:t></w:r></w:p></w:body></w:document>"}});
}

std::string XlsxOf(const std::string& word, int number) {
  return test::ZipOf({{"[Content_Types].xml",
                       R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/><Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/></Types>)"},
                      {"_rels/.rels",
                       R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>)"},
                      {"xl/workbook.xml",
                       R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets><sheet name="Sheet1" sheetId="1" r:id="rId1"/></sheets></workbook>)"},
                      {"xl/_rels/workbook.xml.rels",
                       R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/></Relationships>)"},
                      {"xl/worksheets/sheet1.xml",
                       R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData><row r="1"><c r="A1" t="inlineStr"><is><t>)" +
                           word + R"(</t></is></c><c r="B1"><v>)" + std::to_string(number) +
                           "</v></c></row></sheetData></worksheet>"}});
}

// Runs of the real binary, each against a loopback server that answers one
// envelope, with a temporary folder they share as they would share /tmp.
class FileRequestsE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(temp.Path().c_str(), 01777);
    // LibreOffice's shared profile: a test that made it removes it again.
    sharedProfileExisted = fs::exists(SharedProfile);
  }
  void TearDown() override {
    if (!sharedProfileExisted) fs::remove_all(SharedProfile);
  }
  // Serves the envelope at a path of its own; its request URL.
  std::string Serve(const std::string& body) {
    const std::string path = "/job" + std::to_string(served++);
    return server.ServeJob(path, body);
  }
  // Starts every request at once and waits for all.
  std::vector<test::RunResult> RunAtOnce(const std::vector<std::string>& urls,
                                         std::map<std::string, std::string> env = {}) {
    env["TEMP"] = temp.Path();
    env["HOME"] = home.Path();
    std::vector<std::unique_ptr<test::ChildProcess>> children;
    for (const std::string& url : urls)
      children.push_back(std::make_unique<test::ChildProcess>(std::vector<std::string>{test::ZorpBinary(), url}, env));
    std::vector<test::RunResult> results;
    for (auto& child : children) results.push_back(child->Wait(180s));
    return results;
  }
  // The text of a captured PDF job.
  static std::string PdfText(const std::string& base) {
    return test::ShellOutput("pdftotext -q '" + base + ".data' - 2>/dev/null");
  }

  static constexpr const char* SharedProfile = "/tmp/LibO_Conversion";
  bool sharedProfileExisted = true;
  test::TempDir temp;
  test::TempDir home;
  test::TestHttpServer server;
  int served = 0;
};

// Requests that store a file of the same name at the same time each print
// their own content, and a file of that name that was there stays as it was.
TEST_F(FileRequestsE2ETest, RequestsAtOnceEachPrintTheirOwnFile) {
  ZORP_REQUIRE_SERVICE(jobs, "ZORP_CUPS_JOBS");
  ZORP_REQUIRE_SERVICE(raw, "ZORP_CUPS_RAW_QUEUE");
  const std::string marker = test::NewToken("same");
  const std::string name = "same " + marker + ".txt";
  test::WriteFile(temp.File(name), "the user's own");
  std::vector<std::string> urls;
  for (const char* content : {"A", "A", "A", "A", "B", "B", "B", "B"})
    urls.push_back(Serve(test::SingleEnvelope(test::FileJobBuffer(name, content, raw))));
  for (const test::RunResult& r : RunAtOnce(urls)) EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
  // A stand-in name lpr is done with is free again: titles may repeat.
  std::vector<std::pair<std::string, std::string>> captured;  // title, data
  auto find = [&] {
    captured.clear();
    for (const auto& entry : fs::directory_iterator(jobs)) {
      if (entry.path().extension() != ".args") continue;
      const std::string title = test::ReadArgs(entry.path())["title"];
      std::string base = entry.path().string();
      if (title.find(marker) != std::string::npos)
        captured.emplace_back(title, test::ReadFile(base.substr(0, base.size() - 5) + ".data"));
    }
    return captured.size() == 8;
  };
  ASSERT_TRUE(test::WaitFor(find, 60s)) << captured.size();
  std::map<std::string, int> printed;
  for (const auto& [title, data] : captured) {
    ++printed[data];
    EXPECT_NE(title, name);
  }
  EXPECT_EQ(printed, (std::map<std::string, int>{{"A", 4}, {"B", 4}}));
  EXPECT_EQ(test::ReadFile(temp.File(name)), "the user's own");
  // The stand-ins went once lpr had ended.
  EXPECT_EQ(std::distance(fs::directory_iterator(temp.Path()), fs::directory_iterator()), 1);
}

// The real LibreOffice: a document as a single file with copies, and a
// spreadsheet and a document in a group, reach the raw queue as PDF that
// holds their words; two requests converting at once both print.
TEST_F(FileRequestsE2ETest, OfficeDocumentsPrintThroughLibreOffice) {
  ZORP_REQUIRE_SERVICE(jobs, "ZORP_CUPS_JOBS");
  ZORP_REQUIRE_SERVICE(raw, "ZORP_CUPS_RAW_QUEUE");
  const std::string marker = test::NewToken("office");
  const std::string letter = "letter " + marker + " PFC=2.docx";
  const std::string sheet = "sheet " + marker + " PFC=3.xlsx";
  const std::string memo = "memo " + marker + ".docx";
  const std::string twin = "twin " + marker + ".docx";
  const std::vector<std::string> urls{
      Serve(test::GroupEnvelope(
          {test::FileJobBuffer(letter, DocxOf("Quarterly letter words"), raw),
           test::JobBuffer("qelPFG:" + test::ZipOf({{sheet, XlsxOf("Total", 4711)}, {memo, DocxOf("Memo words")}}), 1,
                           raw)})),
      Serve(test::SingleEnvelope(test::FileJobBuffer(twin, DocxOf("Twin words"), raw)))};
  // LibreOffice's own warnings go to standard error; no message of ours does.
  for (const test::RunResult& r : RunAtOnce(urls)) {
    EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
    EXPECT_EQ(r.Stderr.find("Trellumo"), std::string::npos) << r.Stderr;
  }
  std::map<std::string, std::string> captured;
  ASSERT_TRUE(test::WaitFor([&] { return (captured = test::CapturedTitles(jobs, marker)).size() == 4; }, 60s))
      << captured.size();
  const struct {
    std::string Title;  // lpr names the job after the PDF it prints
    std::string Words;
    int Copies;
  } expected[] = {
      {"letter " + marker + " .pdf", "Quarterly letter words", 2},
      {"sheet " + marker + " PFC=3.pdf", "Total", 3},
      {"memo " + marker + ".pdf", "Memo words", 1},
      {"twin " + marker + ".pdf", "Twin words", 1},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.Title);
    ASSERT_TRUE(captured.count(e.Title));
    const std::string base = captured[e.Title];
    EXPECT_EQ(test::ReadFile(base + ".data").rfind("%PDF-", 0), 0u);
    const std::string text = PdfText(base);
    EXPECT_NE(text.find(e.Words), std::string::npos) << text;
    if (e.Title.rfind("sheet", 0) == 0) {
      EXPECT_NE(text.find("4711"), std::string::npos) << text;
    }
    EXPECT_NE(test::ReadFile(base + ".args").find("copies=" + std::to_string(e.Copies)), std::string::npos);
  }
  // A single document and its PDF go once lpr has ended; a group's folder
  // keeps them.
  for (const std::string& gone :
       {"letter " + marker + " .docx", "letter " + marker + " .pdf", twin, "twin " + marker + ".pdf"})
    EXPECT_FALSE(fs::exists(temp.File(gone))) << gone;
  std::vector<std::string> grouped;
  for (const auto& entry : fs::directory_iterator(temp.Path()))
    if (entry.path().extension() == ".dir")
      for (const auto& file : fs::directory_iterator(entry.path())) grouped.push_back(file.path().filename());
  std::sort(grouped.begin(), grouped.end());
  EXPECT_EQ(grouped,
            (std::vector<std::string>{memo, "memo " + marker + ".pdf", "sheet " + marker + " PFC=3.pdf", sheet}));
}

// LibreOffice's shared profile folder made first by someone else is not
// used: the profile goes to the user's cache folder, and the conversion still
// prints. Without LibreOffice on the search path the user is told.
TEST_F(FileRequestsE2ETest, ProfileOfAnotherUserIsNotUsedAndMissingLibreOfficeIsReported) {
  ZORP_REQUIRE_SERVICE(jobs, "ZORP_CUPS_JOBS");
  ZORP_REQUIRE_SERVICE(raw, "ZORP_CUPS_RAW_QUEUE");
  if (sharedProfileExisted || ::geteuid() != 0) GTEST_SKIP() << SharedProfile << " exists, or not root";
  fs::create_directory(SharedProfile);
  ASSERT_EQ(::chown(SharedProfile, 65534, 65534), 0);
  const std::string marker = test::NewToken("profile");
  const std::string url = Serve(test::SingleEnvelope(
      test::JobBuffer("qelPF:planted " + marker + ".docx|" + DocxOf("Private profile words"), 1, raw)));
  for (const test::RunResult& r : RunAtOnce({url})) EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
  std::map<std::string, std::string> captured;
  ASSERT_TRUE(test::WaitFor([&] { return (captured = test::CapturedTitles(jobs, marker)).size() == 1; }, 60s));
  EXPECT_NE(PdfText(captured.begin()->second).find("Private profile words"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(SharedProfile));
  struct stat info;
  ASSERT_EQ(::stat(home.File(".cache/zorp6/LibO_Conversion").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  EXPECT_TRUE(fs::exists(home.File(".cache/zorp6/LibO_Conversion/user")));

  // Only lpr and the printer tools on the search path.
  test::TempDir bin;
  for (const char* tool : {"lpr", "lpstat", "lpoptions"})
    fs::create_symlink(std::string("/usr/bin/") + tool, bin.File(tool));
  const std::vector<test::RunResult> results = RunAtOnce({url}, {{"PATH", bin.Path()}});
  EXPECT_NE(
      results[0].Stderr.find("Trellumo Error: LibreOffice software is required for printing this kind of document."),
      std::string::npos)
      << results[0].Stderr;
  EXPECT_EQ(results[0].ExitCode, 0);
}

}  // namespace
}  // namespace zorp
