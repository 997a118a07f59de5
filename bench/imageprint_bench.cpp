// Image and TIFF job printing through the real PostScript canvas.
//
//   photo:     a 2480 x 3508 JPEG (an A4 photograph at 300 dpi), fitted on
//              a 600 dpi A4 printer: PrintImageFile
//   fax:       a ".ztif" job of 10 pages of 1728 x 2200 1-bit fax at 200 dpi
//   colour:    a ".ztif" job of 4 pages of 2480 x 3508 24-bit at 300 dpi
// Times are per call; pages/s is given for the TIFF jobs. The inputs are
// made once with ImageMagick into $TMPDIR or /tmp.
//
//   imageprint_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "jobs/clientjob.h"
#include "jobs/fileprinters.h"
#include "platform/application.h"
#include "platform/scripted_ui.h"
#include "platform/text.h"
#include "bench/bench_documents.h"
#include "printers/QivPrinters.h"
#include "support/fake_printer.h"
#include "support/job_files.h"
#include "support/test_support.h"

namespace {

using namespace zorp;

// The scripted printer drawing through the real PostScript canvas into a file.
using TPsPrinter = test::TFakePsPrinter;

std::string Folder() { return bench::ScratchFolder("zorp-imageprint-bench"); }

const std::string& Photo() {
  static const std::string path = [] {
    std::string file = Folder() + "/photo.jpg";
    if (!std::filesystem::exists(file)) {
      bench::RunOrExit("convert -size 2480x3508 -seed 1 plasma:fractal -blur 0x2 -density 300 -units PixelsPerInch -quality 85 " +
          file);
    }
    return file;
  }();
  return path;
}

// A ".ztif" job of the pages made by the ImageMagick arguments, all pages fitted.
std::string TiffJob(const std::string& name, const std::string& pageArgs, int pages) {
  std::string tiff = Folder() + "/" + name + ".tif", job = Folder() + "/" + name + ".ztif";
  if (!std::filesystem::exists(job)) {
    std::string parts;
    for (int i = 0; i < pages; ++i)
      parts += " \\( " + pageArgs + " -seed " + std::to_string(i + 1) + " plasma:fractal \\)";
    bench::RunOrExit("convert" + parts + " " + tiff);
    test::WriteFile(job, test::ReadFile(tiff) + test::JobOptionsBlock({"0", "A", "0", "0", "0", "D", "0", "0", "1"}));
  }
  return job;
}

const std::string& FaxJob() {
  static const std::string path =
      TiffJob("fax10", "-size 1728x2200 -density 200 -units PixelsPerInch -monochrome -compress Group4", 10);
  return path;
}

const std::string& ColourJob() {
  static const std::string path =
      TiffJob("colour4", "-size 2480x3508 -density 300 -units PixelsPerInch -depth 8 -compress lzw", 4);
  return path;
}

struct Session {
  Session() {
    auto printer = std::make_unique<TPsPrinter>();
    printer->Names = {"P"};
    printer->Papers["P"] = {"A4"};
    printer->PaperRects["A4"] = {{0, 0, 4960, 7016}, {100, 100, 4860, 6916}};
    printer->XDpi = printer->YDpi = 600;
    printer->File = Folder() + "/out.ps";
    scope = std::make_unique<TPrinterObjectScope>(std::move(printer));
  }
  ScriptedUserInterface ui;
  TApplication app{ui, {}};
  test::RecordingCommandRunner commands;
  std::unique_ptr<TPrinterObjectScope> scope;
  JobContext context{app, commands, 300};
};

void BM_PrintImageFilePhoto(benchmark::State& state) {
  const std::string& path = Photo();
  Session session;
  for (auto _ : state) PrintImageFile(session.context, path, 1);
}

void BM_PrintTiffFile(benchmark::State& state, const std::string& (*job)(), int pages) {
  const std::string& path = job();
  Session session;
  for (auto _ : state) PrintTiffFile(session.context, path, 1);
  state.counters["pages/s"] = benchmark::Counter(pages, benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_PrintImageFilePhoto)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_PrintTiffFile, fax10, &FaxJob, 10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_PrintTiffFile, colour4, &ColourJob, 4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
