/*
 * Measures a print job's real memory in a forked child. The child builds a fake PostScript
 * printer, an application and a job context, runs the image or TIFF job, and records its peak
 * resident growth and what the memory check counts for the file. It then writes a four-part text
 * report into a pipe and exits. The parent reads the pipe to its end, waits for the child and
 * parses the report. A child that is killed, crashes or exits nonzero yields no result, and the
 * job's allocations never touch the test process.
 */
#include "support/picture_peaks.h"

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "jobs/clientjob.h"
#include "jobs/fileprinters.h"
#include "jobs/freeimage.h"
#include "jobs/picturememory.h"
#include "jobs/tiffmemory.h"
#include "platform/application.h"
#include "platform/scripted_ui.h"
#include "platform/stream.h"
#include "printers/QivPrinters.h"
#include "support/fake_printer.h"
#include "support/pictures.h"
#include "support/test_support.h"

namespace zorp::test {

namespace {

// What the checks count for the file: the picture, or a .ztif's largest page.
uint64_t Counted(const std::string& path, PictureJob job) {
  // An image is counted from its checked dimensions; a picture the check cannot size counts 0.
  if (job == PictureJob::Image) {
    const TCheckedPicture checked = CheckPictureFile("The picture", path);
    return checked.Dimensions ? PictureMemoryNeed(checked.Format, *checked.Dimensions) : 0;
  }
  TFileStream file(path, FileMode::OpenRead);
  TFreeMultiBitmap headers;
  // Only headers are loaded, without pixels. A file that cannot be opened counts 0, and a page
  // that cannot be locked is skipped.
  if (!headers.OpenFromStream(file, FIF_LOAD_NOPIXELS)) return 0;
  uint64_t largest = 0;
  for (int page = 0; page < headers.GetPageCount(); ++page) {
    TFreeBitmap header;
    if (!headers.LockPage(page, header)) continue;
    // TiffPageDimensions reads the same stream from its start, so the position the page reader
    // relies on is saved and restored around the call.
    const int64_t kept = file.Position();
    file.SetPosition(0);
    const TPictureDimensions dimensions = TiffPageDimensions(header, file, static_cast<uint32_t>(page));
    file.SetPosition(kept);
    headers.UnlockPage(header);
    largest = std::max(largest, PictureMemoryNeed(FIF_TIFF, dimensions));
  }
  return largest;
}

}  // namespace

std::optional<TPicturePeak> MeasurePicturePeak(const std::string& path, PictureJob job, const std::string& scratch) {
  int pipeEnds[2];
  if (::pipe(pipeEnds) != 0) return std::nullopt;
  // Flushing stdio before the fork keeps buffered output from being written twice, once by each
  // process.
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    ::close(pipeEnds[0]);
    TPicturePeak peak;
    {
      auto printer = std::make_unique<TFakePsPrinter>();
      printer->Names = {"P"};
      printer->Papers["P"] = {"A4"};
      // A4 at 300 dpi is 2480 x 3508 dots; the second rectangle lies 50 dots inside it on every
      // side.
      printer->PaperRects["A4"] = {{0, 0, 2480, 3508}, {50, 50, 2430, 3458}};
      printer->XDpi = printer->YDpi = 300;
      // The child's pid in the name keeps concurrent measurements apart in one scratch folder.
      printer->File = scratch + "/peak-" + std::to_string(::getpid()) + ".ps";
      const std::string document = printer->File;
      // The raw pointer is kept because the scope takes ownership; after the job, it shows whether
      // a document was begun.
      TFakePsPrinter* fake = printer.get();
      TPrinterObjectScope scope(std::move(printer));
      ScriptedUserInterface ui;
      TApplication app{ui, {}};
      RecordingCommandRunner commands;
      JobContext context{app, commands, 300};
      // A budget of 2^40 bytes (1 TiB), so the check has no reason to refuse the job.
      ScopedPictureBudget budget(uint64_t{1} << 40);
      // Constructing a TFreeBitmap before the baseline keeps whatever that first construction
      // allocates out of the job's peak.
      TFreeBitmap loadsTheLibrary;
      // Free memory the allocator holds (much of it the parent's, whose
      // pictures were made there) goes back first: a job that reused it
      // would seem to take nothing.
      malloc_trim(0);
      // The peak is reset and the baseline read right after the trim, so PeakBytes counts only
      // growth during the job.
      ResetPeakMemory();
      const auto before = static_cast<uint64_t>(ResidentMemoryBytes());
      try {
        if (job == PictureJob::Image) {
          PrintImageFile(context, path, 1);
        } else {
          PrintTiffFile(context, path, 1);
        }
      } catch (const std::exception& error) {
        peak.Box = error.what();
      }
      const uint64_t high = static_cast<uint64_t>(PeakMemoryBytes());
      // Clamped to 0 when the peak never rose above the baseline, so the unsigned subtraction
      // cannot wrap.
      peak.PeakBytes = high > before ? high - before : 0;
      // Counted after the job, so that what the count's own loads leave
      // in the allocator does not lower the job's peak.
      try {
        peak.CountedBytes = Counted(path, job);
      } catch (const std::exception&) {
      }
      // A shown box overrides an exception's text, so Box holds the first box when both happened.
      if (!ui.Boxes.empty()) peak.Box = ui.Boxes[0].Text;
      peak.Printed = peak.Box.empty() && fake->Documents > 0;
      std::filesystem::remove(document);
    }
    // Peak, counted bytes and the printed flag come one per line. The box text comes last because
    // it may itself hold newlines.
    const std::string report = std::to_string(peak.PeakBytes) + "\n" + std::to_string(peak.CountedBytes) + "\n" +
                               (peak.Printed ? "1" : "0") + "\n" + peak.Box;
    const bool sent = ::write(pipeEnds[1], report.data(), report.size()) == static_cast<ssize_t>(report.size());
    // _Exit skips destructors and atexit handlers on the child's copy of the process. Exit status
    // 1 means the report was not written whole in one write, which the parent treats as no result.
    std::_Exit(sent ? 0 : 1);
  }
  ::close(pipeEnds[1]);
  // The parent's copy of the write end is already closed, so the read loop ends once the child
  // exits and its end closes.
  std::string report;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0) report.append(buffer, static_cast<size_t>(n));
  ::close(pipeEnds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  TPicturePeak peak;
  size_t at = 0;
  // Each call returns the text up to the next newline and moves past it. With no newline left, it
  // returns the rest and moves at to the end.
  auto line = [&] {
    const size_t end = report.find('\n', at);
    std::string text = report.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? report.size() : end + 1;
    return text;
  };
  try {
    peak.PeakBytes = std::stoull(line());
    peak.CountedBytes = std::stoull(line());
    peak.Printed = line() == "1";
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // Whatever follows the third line is the box text, newlines included; it is empty when no box
  // was shown.
  peak.Box = report.substr(at);
  return peak;
}

}  // namespace zorp::test
