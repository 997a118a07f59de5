// Time from BeginDoc to the queue's backend: a 10-page photo document (the
// 600-dpi page of bench_pages.h stretched over the printable area) drawn on
// the real CUPS printer object and handed to the private scheduler of
// tests/services/20-cupsd.sh, whose capture backend writes each job to a
// file. Reports, per document:
//   pages_s    BeginDoc until the last page is drawn (before EndDoc)
//   drawn_s    BeginDoc until EndDoc returns (the document is written and
//              handed over)
//   backend_s  BeginDoc until the backend has received every byte (its
//              record of the job appears)
//   tail_s     backend_s - pages_s: what ending and handing over the
//              document adds after the last page, the part of the time
//              that the machine's load hardly changes
//   job_MB     what the backend received
// for the office queue (pstops filters the PostScript) and the raw queue (no
// filter: the submission path alone).
//
//   scripts/with-services build/test/bench/submit_bench
#include <benchmark/benchmark.h>
#include <cups/cups.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "bench/bench_pages.h"
#include "platform/bitmap.h"
#include "platform/text.h"
#include "printers/QivPrinters.h"

namespace zorp {
namespace {

using Clock = std::chrono::steady_clock;

const TBitmap& PhotoPage() {
  static TBitmap page;
  if (page.Empty()) {
    page.SetSize(4958, 7017);
    bench::FillPhotoPage(page);
  }
  return page;
}

// The capture backend's record of the job titled title, once complete.
std::string FindJob(const std::string& jobs, const std::string& title) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(jobs, ec)) {
    if (entry.path().extension() != ".args") continue;
    std::FILE* file = std::fopen(entry.path().c_str(), "r");
    if (!file) continue;
    char line[512];
    bool match = false;
    while (std::fgets(line, sizeof line, file)) {
      if (std::string(line) == "title=" + title + "\n") match = true;
    }
    std::fclose(file);
    if (match) return entry.path().string().substr(0, entry.path().string().size() - 5);
  }
  return "";
}

void BM_Submit(benchmark::State& state, const std::string& queue) {
  const char* jobs = std::getenv("ZORP_CUPS_JOBS");
  if (!jobs || !std::getenv("CUPS_SERVER")) {
    state.SkipWithError("needs the private scheduler: run under scripts/with-services");
    return;
  }
  const TBitmap& page = PhotoPage();
  TCUPSPrinter printer;
  printer.SetPrinter(queue);
  double pagesDrawn = 0, drawn = 0, backend = 0, megabytes = 0;
  for (auto _ : state) {
    std::string title = "submit bench " + NewGuidText();
    printer.Title = title;
    auto start = Clock::now();
    printer.BeginDoc();
    TRect area{0, 0, printer.PageWidth(), printer.PageHeight()};
    for (int p = 0; p < 10; ++p) {
      if (p > 0) printer.NewPage();
      printer.Canvas().StretchDraw(area, page);
    }
    pagesDrawn += std::chrono::duration<double>(Clock::now() - start).count();
    printer.EndDoc();
    drawn += std::chrono::duration<double>(Clock::now() - start).count();
    std::string job;
    while ((job = FindJob(jobs, title)).empty()) {
      if (Clock::now() - start > std::chrono::minutes(5)) {
        state.SkipWithError("the job did not reach the backend");
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    backend += seconds;
    state.SetIterationTime(seconds);
    struct stat info {};
    if (::stat((job + ".data").c_str(), &info) == 0) megabytes = static_cast<double>(info.st_size) / 1e6;
    std::filesystem::remove(job + ".data");
    std::filesystem::remove(job + ".args");
  }
  // Means over the iterations.
  state.counters["pages_s"] = pagesDrawn / static_cast<double>(state.iterations());
  state.counters["drawn_s"] = drawn / static_cast<double>(state.iterations());
  state.counters["backend_s"] = backend / static_cast<double>(state.iterations());
  state.counters["tail_s"] = (backend - pagesDrawn) / static_cast<double>(state.iterations());
  state.counters["job_MB"] = megabytes;
}

}  // namespace
}  // namespace zorp

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  zorp::PhotoPage();
  for (const char* queue : {"zorp-b-office", "zorp-a-raw"}) {
    benchmark::RegisterBenchmark((std::string("SubmitPhoto10/") + queue).c_str(), zorp::BM_Submit, queue)
        ->Iterations(3)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
