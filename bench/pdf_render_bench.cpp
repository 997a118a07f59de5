// Speed of TPdfPage::RenderToBitmap at 600 dpi, page after page: one bitmap
// reused for every page, and for comparison a new bitmap per page; and the
// same pages rendered the way the PDF job printer renders them, in the
// render process into a shared bitmap (TPdfRenderer), its cost per page
// beside the engine's render alone.
//
//   pdf_render_bench [benchmark flags]      the Google Benchmark runs
//   pdf_render_bench --once FILE [fresh]    renders every page of FILE once
//                                           (for timing and peak memory from
//                                           outside, beside pdftoppm and mutool)
//   pdf_render_bench --page-times FILE...   the engine's processor time for
//                                           each file's slowest page, printed
//                                           at its own size and fitted, on A4
//                                           (beside the bound on a page)
//
// The documents come from ZORP_BENCH_DIR, else from "docs" beside this
// program, where tests/fixtures/make_fixtures.py makes them on the first run.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_documents.h"
#include "pdf/QivPdfiumCore.h"
#include "pdf/pdfrenderer.h"
#include "platform/errors.h"
#include "platform/process.h"
#include "platform/stream.h"

namespace zorp {
namespace {

constexpr int Resolution = 600;
const PdfRenderOptions Options{PdfRenderOption::RenderPrinting};

enum class BitmapUse { Reused, FreshPerPage };

using bench::DocumentFolder;

// Renders every page once; returns the page count.
int RenderAllPages(TPdfDocument& document, TBitmap& reused, BitmapUse use) {
  for (int i = 0; i < document.GetPageCount(); ++i) {
    TPdfPage& page = document.GetPage(i);
    if (use == BitmapUse::Reused) {
      page.RenderToBitmap(reused, Resolution, 0, Options);
      benchmark::DoNotOptimize(reused.Data());
    } else {
      auto bitmap = page.RenderToBitmap(Resolution, 0, Options);
      benchmark::DoNotOptimize(bitmap->Data());
    }
    page.Close();
  }
  return document.GetPageCount();
}

void BM_RenderDocument(benchmark::State& state, const std::string& path, BitmapUse use) {
  TMemoryStream stream;
  stream.LoadFromFile(path);
  TPdfDocument document;
  document.LoadFromStream(&stream);
  TBitmap bitmap;
  int pages = 0;
  for (auto _ : state) pages = RenderAllPages(document, bitmap, use);
  state.counters["per_page"] =
      benchmark::Counter(pages, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The whole document in the render process, one shared bitmap reused.
void BM_RenderInRenderProcess(benchmark::State& state, const std::string& path) {
  TMemoryStream stream;
  stream.LoadFromFile(path);
  TPdfRenderer renderer;
  renderer.Open(stream, "");
  std::shared_ptr<TBitmap> bitmap = NewSharedPageBitmap();
  int pages = renderer.PageCount();
  for (auto _ : state) {
    for (int i = 0; i < pages; ++i) {
      TPdfRenderer::TPageSize size = renderer.PageSize(i);
      auto [width, height] = TPdfPage::RenderSize(size.Width, size.Height, Resolution);
      renderer.RenderRegion(i, *bitmap, width, height, {0, 0, width, height}, 0, Options);
      benchmark::DoNotOptimize(bitmap->Data());
    }
  }
  state.counters["per_page"] =
      benchmark::Counter(pages, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The flattening pass alone over a Letter page at 600 dpi: a text page is
// nearly all untouched background, a photo page nearly all opaque.
void BM_Flatten(benchmark::State& state, uint32_t fill) {
  TBitmap bitmap(4800, 6600);
  size_t count = static_cast<size_t>(bitmap.Width()) * bitmap.Height();
  for (auto _ : state) {
    state.PauseTiming();
    auto* words = reinterpret_cast<uint32_t*>(bitmap.Data());
    std::fill(words, words + count, fill);
    state.ResumeTiming();
    FlattenAlphaOntoWhite(bitmap.Data(), count);
    benchmark::DoNotOptimize(bitmap.Data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * count * 4));
}

int RenderOnce(const std::string& path, BitmapUse use) {
  auto start = std::chrono::steady_clock::now();
  TMemoryStream stream;
  stream.LoadFromFile(path);
  TPdfDocument document;
  document.LoadFromStream(&stream);
  TBitmap bitmap;
  int pages = RenderAllPages(document, bitmap, use);
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::printf("%d pages, %.0f ms, %.1f ms per page\n", pages, ms, ms / pages);
  return 0;
}

double ThreadProcessorMs() {
  timespec used{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
  return static_cast<double>(used.tv_sec) * 1e3 + static_cast<double>(used.tv_nsec) / 1e6;
}

// Each page as the PDF job printer renders it onto an A4 sheet at 600 dpi
// (4958 x 7017): at its own size, of which only the sheet's part is
// rendered, and fitted to the sheet; the engine runs on this thread, so the
// thread's processor time is the engine's.
int PageTimes(const std::vector<std::string>& paths) {
  constexpr int SheetWidth = 4958, SheetHeight = 7017;
  double slowestOverall = 0;
  for (const std::string& path : paths) {
    TMemoryStream stream;
    stream.LoadFromFile(path);
    TPdfDocument document;
    try {
      document.LoadFromStream(&stream);
    } catch (const Exception& error) {
      std::printf("%-28s not opened: %s\n", std::filesystem::path(path).filename().c_str(), error.Message().c_str());
      continue;
    }
    TBitmap bitmap;
    double slowest[2] = {0, 0};
    int slowestPage[2] = {0, 0};
    for (int i = 0; i < document.GetPageCount(); ++i) {
      TPdfPage& page = document.GetPage(i);
      auto [width, height] = TPdfPage::RenderSize(page.Width(), page.Height(), Resolution);
      double fit = std::min(double(SheetWidth) / std::max(width, 1), double(SheetHeight) / std::max(height, 1));
      const TPdfPage::TPlace places[2] = {{0, 0, width, height},
                                          {0, 0, static_cast<int>(width * fit), static_cast<int>(height * fit)}};
      for (int mode = 0; mode < 2; ++mode) {
        const TPdfPage::TPlace& place = places[mode];
        double start = ThreadProcessorMs();
        page.RenderRegion(bitmap, std::min(place.Width, SheetWidth), std::min(place.Height, SheetHeight), place, 0,
                          Options);
        double ms = ThreadProcessorMs() - start;
        if (ms > slowest[mode]) slowest[mode] = ms, slowestPage[mode] = i + 1;
      }
      page.Close();
    }
    std::printf("%-28s %3d pages; slowest at its own size: page %d, %.0f ms; fitted: page %d, %.0f ms\n",
                std::filesystem::path(path).filename().c_str(), document.GetPageCount(), slowestPage[0], slowest[0],
                slowestPage[1], slowest[1]);
    slowestOverall = std::max({slowestOverall, slowest[0], slowest[1]});
  }
  const double boundMs = static_cast<double>(DefaultPdfRenderTimeLimit().count());
  std::printf("slowest page: %.0f ms of processor time, %.2f%% of the %.0f s bound\n", slowestOverall,
              100 * slowestOverall / boundMs, boundMs / 1000);
  return 0;
}

}  // namespace

}  // namespace zorp

int main(int argc, char** argv) {
  using namespace zorp;
  PdfLibraryFolder = "/usr/lib/zorp6/";
  if (argc >= 3 && std::strcmp(argv[1], "--page-times") == 0) return PageTimes({argv + 2, argv + argc});
  if (argc >= 3 && std::strcmp(argv[1], "--once") == 0) {
    bool fresh = argc >= 4 && std::strcmp(argv[3], "fresh") == 0;
    return RenderOnce(argv[2], fresh ? BitmapUse::FreshPerPage : BitmapUse::Reused);
  }
  std::string folder = DocumentFolder();
  for (const char* name : {"text10", "photo10"}) {
    std::string path = folder + "/" + name + ".pdf";
    benchmark::RegisterBenchmark((std::string("RenderToBitmap600/") + name + "/reused").c_str(), BM_RenderDocument,
                                 path, BitmapUse::Reused)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(2)
        ->UseRealTime();
    benchmark::RegisterBenchmark((std::string("RenderToBitmap600/") + name + "/fresh").c_str(), BM_RenderDocument, path,
                                 BitmapUse::FreshPerPage)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(2)
        ->UseRealTime();
    benchmark::RegisterBenchmark((std::string("RenderToBitmap600/") + name + "/renderProcess").c_str(),
                                 BM_RenderInRenderProcess, path)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(2)
        ->UseRealTime();
  }
  benchmark::RegisterBenchmark("FlattenLetter600/untouched", BM_Flatten, 0u)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("FlattenLetter600/opaque", BM_Flatten, 0xFF336699u)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("FlattenLetter600/halfTransparent", BM_Flatten, 0x80336699u)
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
