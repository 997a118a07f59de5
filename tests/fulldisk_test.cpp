// A nearly full disk as desktops have them: a 20 GiB ext4 disk on a loop
// device, 94% full, is the temporary folder, ~/tmp and (through the free
// space probe) the scheduler's spool. Ordinary jobs print on it; a document
// or a group larger than what is left above the reserve of 1 GiB is refused
// and leaves nothing. Needs root (losetup, mkfs.ext4, mount); skipped
// without.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>

#include "jobs/clientjob.h"
#include "platform/application.h"
#include "platform/diskspace.h"
#include "platform/scripted_ui.h"
#include "platform/text.h"
#include "printers/QivPrinters.h"
#include "support/captured_jobs.h"
#include "support/http_test_support.h"
#include "support/job_files.h"
#include "support/test_support.h"

namespace zorp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

constexpr uint64_t GiB = uint64_t{1} << 30;

// An ext4 disk of the given size on a loop device, from a sparse image:
// filling it with fallocate costs the machine's own disk only the metadata.
// Mounted() is false when it cannot be made here; Why() says why.
class LoopDisk {
 public:
  explicit LoopDisk(uint64_t bytes) {
    if (::geteuid() != 0) {
      FWhy = "needs root";
      return;
    }
    const std::string image = FDir.File("disk.img");
    test::WriteFile(image, "");
    if (::truncate(image.c_str(), static_cast<off_t>(bytes)) != 0) {
      FWhy = "no sparse image";
      return;
    }
    test::RunResult made = test::RunWithTimeout({"mkfs.ext4", "-q", "-F", "-m", "0", image}, {}, 120s);
    if (made.ExitCode != 0) {
      FWhy = "mkfs.ext4: " + made.Stderr;
      return;
    }
    test::RunResult attached = test::RunWithTimeout({"losetup", "-f", "--show", image}, {}, 30s);
    if (attached.ExitCode != 0) {
      FWhy = "losetup: " + attached.Stderr;
      return;
    }
    FDevice = Trim(attached.Stdout);
    FMount = FDir.File("mnt");
    fs::create_directory(FMount);
    if (::mount(FDevice.c_str(), FMount.c_str(), "ext4", 0, nullptr) != 0) {
      FWhy = "mount: " + std::string(std::strerror(errno));
      FMount.clear();
      return;
    }
    FMounted = true;
  }
  ~LoopDisk() {
    if (FMounted && ::umount2(FMount.c_str(), 0) != 0) ::umount2(FMount.c_str(), MNT_DETACH);
    if (!FDevice.empty()) test::RunWithTimeout({"losetup", "-d", FDevice}, {}, 30s);
  }
  LoopDisk(const LoopDisk&) = delete;
  LoopDisk& operator=(const LoopDisk&) = delete;

  bool Mounted() const { return FMounted; }
  const std::string& Why() const { return FWhy; }
  const std::string& Path() const { return FMount; }

  TDiskSpace Space() const { return *DiskSpaceOf(FMount); }

  // Fills the disk with fallocated files until about `free` bytes are left:
  // a little less, as the fillers' own records take blocks too.
  void LeaveFree(uint64_t free) {
    for (int round = 0; round < 8; ++round) {
      const uint64_t now = Space().Free;
      if (now <= free + (64 << 10)) return;
      const uint64_t fill = (now - free) / 4096 * 4096;
      const std::string filler = FMount + "/filler-" + std::to_string(FFillers++);
      const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
      ASSERT_GE(fd, 0) << std::strerror(errno);
      const int done = ::fallocate(fd, 0, 0, static_cast<off_t>(fill));
      const int code = errno;
      ::close(fd);
      ASSERT_EQ(done, 0) << std::strerror(code);
    }
  }

 private:
  test::TempDir FDir;
  std::string FDevice;
  std::string FMount;
  bool FMounted = false;
  std::string FWhy;
  int FFillers = 0;
};

// The names in a folder and below it, sorted.
Strings Contents(const std::string& folder) {
  Strings names;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    names.push_back(entry.path().string().substr(folder.size() + 1));
  std::sort(names.begin(), names.end());
  return names;
}

TEST(NearlyFullDiskTest, OrdinaryJobsPrintAndLargerOnesAreRefusedLeavingNothing) {
  ZORP_REQUIRE_SERVICE(server, "CUPS_SERVER");
  ZORP_REQUIRE_SERVICE(jobs, "ZORP_CUPS_JOBS");
  ZORP_REQUIRE_SERVICE(office, "ZORP_CUPS_OFFICE_QUEUE");
  LoopDisk disk(20 * GiB);
  if (!disk.Mounted()) GTEST_SKIP() << "no loop device disk here: " << disk.Why();
  disk.LeaveFree(1'400'000'000);
  const TDiskSpace space = disk.Space();
  // 94% full, as df counts it; far less than a tenth of the disk is free.
  EXPECT_EQ((space.Total - space.Free) * 100 / space.Total + 1, 94u) << space.Free;
  EXPECT_LT(space.Free, space.Total / 10);

  const std::string temp = disk.Path() + "/tmp", home = disk.Path() + "/home";
  fs::create_directories(home + "/tmp");
  fs::create_directory(temp);
  ::chmod(temp.c_str(), 01777);
  test::ScopedEnv tempEnv("TEMP", temp);
  test::ScopedEnv homeEnv("HOME", home);
  auto cups = std::make_unique<TCUPSPrinter>();
  Strings probed;
  // The private scheduler keeps its spool elsewhere: its disk is this one.
  cups->SetFreeSpaceProbe([&](const std::string& folder) {
    probed.push_back(folder);
    return DiskSpaceOf(folder == "/var/spool/cups/" ? disk.Path() : folder);
  });
  TPrinterObjectScope scope(std::move(cups));
  ScriptedUserInterface ui;
  TApplication app(ui, {});
  JobContext context{app, SystemCommandRunner()};
  CopiesFromDialog = false;
  ASSERT_TRUE(SelectPrinterByName(office));

  const std::string marker = test::NewToken("fulldisk");
  const std::string settings = "0|0|Sans|12|0|0|0|0|#000|1|1|1|1\n";
  const std::string pdf = test::ReadFile(std::string(ZORP_FIXTURES) + "/pages.pdf") +
                          test::JobOptionsBlock({"0", "0", "1-3", "1", "0", "N", "0", "D", "0", "0", "1"});
  PrintFileJob(context, "qelPF:line " + marker + ".ztxt|" + settings + "one line");
  PrintFileJob(context, "qelPF:pages " + marker + ".zpdf|" + pdf);
  PrintFileGroupJob(context, "qelPFG:" + test::ZipOf({{"a " + marker + ".ztxt", settings + "first of the group"},
                                                      {"b " + marker + ".ztxt", settings + "second of the group"}}));
  EXPECT_TRUE(ui.Boxes.empty()) << ui.Boxes[0].Text;
  std::map<std::string, std::string> printed;
  EXPECT_TRUE(test::WaitFor([&] { return (printed = test::CapturedTitles(jobs, marker)).size() == 4; }, 60s))
      << printed.size();
  for (const std::string& title :
       {"line " + marker + ".ztxt", "pages " + marker + ".zpdf", "a " + marker + ".ztxt", "b " + marker + ".ztxt"})
    EXPECT_EQ(printed.count(title), 1u) << title;
  // Only the spool is measured for documents; nothing went to ~/tmp.
  EXPECT_EQ(probed, Strings(4, "/var/spool/cups/"));
  EXPECT_TRUE(fs::is_empty(home + "/tmp"));
  const Strings kept = Contents(temp);  // the group's archive and its emptied folder
  EXPECT_EQ(kept.size(), 2u);

  // Now less is left above the reserve than the PDF job sends, and than the
  // group unpacks to.
  const uint64_t pdfBytes = fs::file_size(printed["pages " + marker + ".zpdf"] + ".data");
  disk.LeaveFree(GiB + pdfBytes / 2);
  const uint64_t above = SpaceAboveReserve(disk.Space());
  ASSERT_GT(above, 0u);
  ASSERT_LT(above, pdfBytes);
  const std::string refused = test::NewToken("refused");
  PrintFileJob(context, "qelPF:pages " + refused + ".zpdf|" + pdf);
  PrintFileGroupJob(context,
                    "qelPFG:" + test::ZipOf({{"a " + refused + ".ztxt", settings + std::string(above + 1, 'x')},
                                             {"b " + refused + ".ztxt", settings + "small"}}));
  ASSERT_EQ(ui.Boxes.size(), 2u);
  EXPECT_NE(ui.Boxes[0].Text.find("Not enough free disk space to print: the document would leave less than 1 GiB of "
                                  "the disk of \"/var/spool/cups/\" free."),
            std::string::npos)
      << ui.Boxes[0].Text;
  EXPECT_EQ(ui.Boxes[1].Text.rfind("The file group was not printed. The files of the ZIP archive unpack to more than "
                                   "the ",
                                   0),
            0u)
      << ui.Boxes[1].Text;
  EXPECT_TRUE(ui.Boxes[1].Text.ends_with(" bytes that may be unpacked while 1 GiB of the disk of \"" + temp +
                                         "/\" stays free."))
      << ui.Boxes[1].Text;
  EXPECT_EQ(Contents(temp), kept);
  EXPECT_TRUE(fs::is_empty(home + "/tmp"));
  EXPECT_TRUE(test::WaitForJob(jobs, "pages " + refused + ".zpdf", 2s).empty());
  EXPECT_TRUE(test::CapturedTitles(jobs, refused).empty());
}

}  // namespace
}  // namespace zorp
