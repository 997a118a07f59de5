// File jobs end to end: the real binary downloads a single file job and a
// ZIP file group from a loopback server and prints them on the private
// scheduler: a text job file as a PostScript job, a plain file through "lpr"
// on the raw queue its name tags, with its copies.
#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <map>

#include "platform/text.h"
#include "support/envelopes.h"
#include "support/http_test_server.h"
#include "support/http_test_support.h"
#include "support/job_files.h"
#include "support/test_support.h"

namespace zorp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string ZipOf(const std::vector<std::pair<std::string, std::string>>& entries) {
  test::TempDir dir;
  const std::string path = dir.File("group.zip");
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!archive) throw std::runtime_error("zip_open failed");
  for (const auto& [name, data] : entries)
    zip_file_add(archive, name.c_str(), zip_source_buffer(archive, data.data(), data.size(), 0), ZIP_FL_ENC_RAW);
  if (zip_close(archive) != 0) throw std::runtime_error("zip_close failed");
  return test::ReadFile(path);
}

// Title and arguments of every captured job whose title holds the marker.
std::map<std::string, std::string> CapturedTitles(const std::string& jobs, const std::string& marker) {
  std::map<std::string, std::string> found;
  for (const auto& entry : fs::directory_iterator(jobs)) {
    if (entry.path().extension() != ".args") continue;
    const std::string args = test::ReadFile(entry.path());
    for (const std::string& line : SplitLines(args)) {
      if (line.rfind("title=", 0) == 0 && line.find(marker) != std::string::npos) {
        std::string base = entry.path().string();
        found[line.substr(6)] = base.substr(0, base.size() - 5);
      }
    }
  }
  return found;
}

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
      {test::JobBuffer("qelPF:" + single + "|" + settings + "hello", 1, office),
       test::JobBuffer("qelPFG:" + ZipOf({{grouped, settings + "from the group"}, {plain, "raw\x01 bytes"}}), 1,
                       office)});
  test::TestHttpServer server;
  server.Server().Get("/job", [body](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/octet-stream");
  });
  test::TempDir temp;
  test::RunResult r = test::RunWithTimeout({test::ZorpBinary(), "trellumovi:" + server.BaseUrl() + "/job"},
                                           {{"TEMP", temp.Path()}}, 60s);
  EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
  EXPECT_EQ(r.Stderr, "");

  std::map<std::string, std::string> captured;
  ASSERT_TRUE(test::WaitFor([&] { return (captured = CapturedTitles(jobs, marker)).size() == 3; }, 30s))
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
  const std::string body = test::SingleEnvelope(test::JobBuffer(
      "qelPFG:" + ZipOf({{pdf, test::ReadFile(fixtures + "/pages.pdf") + options},
                         {picture, test::ReadFile(fixtures + "/gradient.png")}}),
      1, office));
  test::TestHttpServer server;
  server.Server().Get("/job", [body](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/octet-stream");
  });
  test::TempDir temp;
  test::RunResult r = test::RunWithTimeout({test::ZorpBinary(), "trellumovi:" + server.BaseUrl() + "/job"},
                                           {{"TEMP", temp.Path()}}, 120s);
  EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
  EXPECT_EQ(r.Stderr, "");
  std::map<std::string, std::string> captured;
  ASSERT_TRUE(test::WaitFor([&] { return (captured = CapturedTitles(jobs, marker)).size() == 2; }, 60s))
      << captured.size();
  auto pages = [](const std::string& ps) {
    size_t n = 0;
    for (size_t at = ps.find("%%Page:"); at != std::string::npos; at = ps.find("%%Page:", at + 1)) ++n;
    return n;
  };
  ASSERT_TRUE(captured.count(pdf) && captured.count(picture));
  EXPECT_EQ(pages(test::ReadFile(captured[pdf] + ".data")), 3u);
  EXPECT_EQ(pages(test::ReadFile(captured[picture] + ".data")), 1u);
  EXPECT_FALSE(fs::exists(temp.File(pdf)));
}

}  // namespace
}  // namespace zorp
