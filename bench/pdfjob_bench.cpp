// Speed of a whole PDF job: PrintPdfFile on a 10-page ".zpdf" job, every page
// rendered and written by the real PostScript canvas into a spool file (a
// printer object that keeps the file instead of handing it to CUPS), A4 at
// 600 dpi. Reports milliseconds per page and the spool file's size.
//
//   pdfjob_bench [benchmark flags]
//   pdfjob_bench --once TARGET FILE BLOCK NAME
//       prints one job and ends, for timing and peak memory from outside
//       (bench/pdfjob_memory.sh, bench/pdfjob_cups.sh): FILE, a PDF with the
//       option block BLOCK appended as the job file NAME, or any other
//       picture as an image job; TARGET "spool" (the printer above) or
//       "cups:QUEUE" (the real CUPS printer on that queue).
//
// The documents come from ZORP_BENCH_DIR, else from "docs" beside this
// program, where tests/fixtures/make_fixtures.py makes them on the first run.
// The job and spool files go to $TMPDIR or /tmp.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_documents.h"
#include "jobs/clientjob.h"
#include "jobs/fileprinters.h"
#include "pdf/QivPdfiumCore.h"
#include "platform/application.h"
#include "platform/process.h"
#include "platform/scripted_ui.h"
#include "platform/stream.h"
#include "platform/text.h"
#include "printers/QivPrinters.h"

namespace zorp {
namespace {

// A4 at 600 dpi with a sixth of an inch all round that is not printable.
constexpr int32_t Dpi = 600;
const TPaperRect A4{{0, 0, 4961, 7016}, {100, 100, 4861, 6916}};

// Writes each document to one spool file through the PostScript canvas.
class TSpoolPrinter final : public TPrinter {
 public:
  explicit TSpoolPrinter(std::string path) : FPath(std::move(path)) {}
  ~TSpoolPrinter() override { Destroy(); }

 protected:
  void DoBeginDoc() override {
    if (auto* canvas = dynamic_cast<TFilePrinterCanvas*>(ExistingCanvas())) canvas->OutputFileName = FPath;
  }
  void DoEndDoc(bool) override {
    if (auto* canvas = dynamic_cast<TFilePrinterCanvas*>(ExistingCanvas())) canvas->OutputFileName.clear();
  }
  void DoEnumPrinters(std::vector<std::string>& list) override { list = {"spool"}; }
  void DoEnumPapers(std::vector<std::string>& list) override { list = {"A4"}; }
  int32_t DoSetPrinter(const std::string& name) override { return name == "spool" ? 0 : -1; }
  std::string DoGetDefaultPaperName() override { return "A4"; }
  std::string DoGetPaperName() override { return "A4"; }
  int32_t DoGetPaperRect(const std::string&, TPaperRect& rect) override {
    rect = A4;
    return 0;
  }
  int32_t GetXDPI() override { return Dpi; }
  int32_t GetYDPI() override { return Dpi; }
  TPrinterCanvasClass DoGetDefaultCanvasClass() override { return CanvasClassOf<TCairoPsCanvas>(); }

 private:
  std::string FPath;
};

using bench::DocumentFolder;

// The option block of a job that prints every page in colour at actual size.
const std::string AllPagesBlock = "0|0|A|0|0|N|0|D|0|0|0|24";

void BM_PrintPdfJob(benchmark::State& state, const std::string& pdf) {
  std::string job = TempFolder() + "zorp-bench-job.zpdf";
  std::string spool = TempFolder() + "zorp-bench-job.ps";
  {
    TMemoryStream bytes;
    bytes.LoadFromFile(pdf);
    bytes.Seek(0, SeekOrigin::End);
    bytes.WriteBuffer(AllPagesBlock);
    bytes.SaveToFile(job);
  }
  PdfLibraryFolder = "/usr/lib/zorp6/";
  int32_t pages = 0;
  {
    TMemoryStream bytes;
    bytes.LoadFromFile(pdf);
    TPdfDocument document;
    document.LoadFromStream(&bytes);
    pages = document.GetPageCount();
  }
  TPrinterObjectScope scope(std::make_unique<TSpoolPrinter>(spool));
  ScriptedUserInterface ui;
  TApplication app(ui, {});
  JobContext context{app, SystemCommandRunner()};
  for (auto _ : state) PrintPdfFile(context, job, 1);
  if (!ui.Boxes.empty()) state.SkipWithError(ui.Boxes.front().Text.c_str());
  struct stat info {};
  if (stat(spool.c_str(), &info) == 0) state.counters["spool_MB"] = static_cast<double>(info.st_size) / 1e6;
  state.counters["per_page"] =
      benchmark::Counter(pages, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  std::remove(job.c_str());
  std::remove(spool.c_str());
}

int PrintOnce(const std::string& target, const std::string& file, const std::string& block, const std::string& name) {
  PdfLibraryFolder = "/usr/lib/zorp6/";
  bool pdf = file.ends_with(".pdf");
  std::string job = file;
  if (pdf) {
    job = TempFolder() + name;
    TMemoryStream bytes;
    bytes.LoadFromFile(file);
    bytes.Seek(0, SeekOrigin::End);
    bytes.WriteBuffer(block);
    bytes.SaveToFile(job);
  }
  std::string spool = TempFolder() + name + ".ps";
  std::unique_ptr<TPrinter> printer;
  if (target.starts_with("cups:")) {
    printer = std::make_unique<TCUPSPrinter>();
  } else {
    printer = std::make_unique<TSpoolPrinter>(spool);
  }
  int status = 0;
  {
    TPrinterObjectScope scope(std::move(printer));
    if (target.starts_with("cups:")) Printer->SetPrinter(target.substr(5));
    ScriptedUserInterface ui;
    TApplication app(ui, {});
    JobContext context{app, SystemCommandRunner()};
    if (pdf) {
      PrintPdfFile(context, job, 1);
    } else {
      PrintImageFile(context, job, 1);
    }
    for (const auto& box : ui.Boxes) {
      std::fprintf(stderr, "%s\n", box.Text.c_str());
      status = 1;
    }
  }
  if (pdf) std::remove(job.c_str());
  std::remove(spool.c_str());
  return status;
}

}  // namespace
}  // namespace zorp

int main(int argc, char** argv) {
  if (argc == 6 && std::strcmp(argv[1], "--once") == 0) return zorp::PrintOnce(argv[2], argv[3], argv[4], argv[5]);
  benchmark::Initialize(&argc, argv);
  std::string folder = zorp::DocumentFolder();
  for (const char* name : {"text10", "photo10"}) {
    benchmark::RegisterBenchmark((std::string("PrintPdfJob600/") + name).c_str(), zorp::BM_PrintPdfJob,
                                 folder + "/" + name + ".pdf")
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MinTime(3);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
