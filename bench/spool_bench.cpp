// Spool speed of page bitmaps: the PostScript canvas against cairo's
// PostScript surface, side by side in one run.
//
// Each case draws 1 or 10 A4 pages rendered at 600 dpi (4958 x 7017, 24-bit,
// the size the PDF printer hands the canvas) into a document and ends it:
//   text:  a mostly white page of anti-aliased text (grey only)
//   photo: a colour photograph filling the page inside half-inch margins
// and reports milliseconds per page, the peak memory above the bitmap that
// both share, and the spool file's size. A table of ratios follows.
//
// The image writer alone follows, on 1 to 8 threads.
//
//   spool_bench [--benchmark_filter=...]   (files go to $TMPDIR or /tmp)
#include <benchmark/benchmark.h>
#include <cairo-ps.h>
#include <cairo.h>
#include <malloc.h>
#include <pango/pangocairo.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_pages.h"
#include "platform/bitmap.h"
#include "platform/text.h"
#include "printers/QivPrinters.h"
#include "printers/ps_image.h"

namespace {

using zorp::TBitmap;

constexpr int PageWidth = 4958;
constexpr int PageHeight = 7017;
constexpr int Dpi = 600;

enum class Kind { Text, Photo };
enum class Writer { Canvas, Cairo };

using zorp::bench::FillPhotoPage;

void FillTextPage(TBitmap& bitmap) {
  bitmap.Clear(0xFF);
  cairo_surface_t* surface = cairo_image_surface_create_for_data(bitmap.Data(), CAIRO_FORMAT_RGB24, bitmap.Width(),
                                                                 bitmap.Height(), bitmap.Stride());
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 0, 0, 0);
  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoFontDescription* desc = pango_font_description_from_string("Serif");
  pango_font_description_set_absolute_size(desc, 11.0 * Dpi / 72 * PANGO_SCALE);
  pango_layout_set_font_description(layout, desc);
  const char* words[] = {"printing", "agent", "the",     "of",   "queue", "document", "page",  "and",
                         "paper",    "a",     "spooler", "with", "text",  "bitmap",   "order", "server"};
  std::mt19937 random(7);
  int lineHeight = 14 * Dpi / 72;
  for (int y = Dpi; y + lineHeight < PageHeight - Dpi; y += lineHeight) {
    std::string line;
    while (line.size() < 95) line += std::string(words[random() % 16]) + " ";
    pango_layout_set_text(layout, line.c_str(), -1);
    cairo_move_to(cr, Dpi, y);
    pango_cairo_show_layout(cr, layout);
  }
  pango_font_description_free(desc);
  g_object_unref(layout);
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
}

const TBitmap& Page(Kind kind) {
  static TBitmap text, photo;
  TBitmap& page = kind == Kind::Text ? text : photo;
  if (page.Empty()) {
    page.SetSize(PageWidth, PageHeight);
    if (kind == Kind::Text) {
      FillTextPage(page);
    } else {
      FillPhotoPage(page);
    }
  }
  return page;
}

std::string SpoolPath(Writer writer) {
  return zorp::TempFolder() + (writer == Writer::Canvas ? "zorp-bench-canvas.ps" : "zorp-bench-cairo.ps");
}

// Peak resident memory since the last reset, in bytes.
long PeakRss() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6)) * 1024;
  }
  return 0;
}
long CurrentRss() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6)) * 1024;
  }
  return 0;
}
// Returns freed memory to the system first, so that the peak shows what a
// case really needs rather than what earlier cases left in the allocator.
void ResetPeakRss() {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
}

void WriteWithCanvas(const TBitmap& page, int pages, const std::string& path) {
  zorp::TCairoPsCanvas canvas(nullptr);
  canvas.SetXDPI(Dpi);
  canvas.SetYDPI(Dpi);
  canvas.SetPaperWidth(PageWidth);
  canvas.SetPaperHeight(PageHeight);
  canvas.OutputFileName = path;
  canvas.BeginDoc();
  canvas.BeginPage();
  for (int p = 0; p < pages; ++p) {
    if (p > 0) canvas.NewPage();
    canvas.StretchDraw(zorp::TRect{0, 0, PageWidth, PageHeight}, page);
  }
  canvas.EndDoc();
}

void WriteWithCairo(const TBitmap& page, int pages, const std::string& path) {
  double points = 72.0 / Dpi;
  cairo_surface_t* surface = cairo_ps_surface_create(path.c_str(), PageWidth * points, PageHeight * points);
  cairo_t* cr = cairo_create(surface);
  // The bitmap's bytes are cairo's RGB24 layout: wrapped, not copied.
  cairo_surface_t* image = cairo_image_surface_create_for_data(const_cast<uint8_t*>(page.Data()), CAIRO_FORMAT_RGB24,
                                                               page.Width(), page.Height(), page.Stride());
  for (int p = 0; p < pages; ++p) {
    cairo_save(cr);
    cairo_scale(cr, points, points);
    cairo_set_source_surface(cr, image, 0, 0);
    cairo_paint(cr);
    cairo_restore(cr);
    cairo_show_page(cr);
  }
  cairo_surface_destroy(image);
  cairo_destroy(cr);
  cairo_surface_finish(surface);
  cairo_surface_destroy(surface);
}

struct Result {
  double MsPerPage = 0;
  double PeakMB = 0;
  double SpoolMB = 0;
};
std::map<std::string, Result> Results;

std::string CaseName(Kind kind, int pages) {
  return std::string(kind == Kind::Text ? "text" : "photo") + "/" + std::to_string(pages);
}

void Spool(benchmark::State& state, Kind kind, int pages, Writer writer) {
  const TBitmap& page = Page(kind);
  std::string path = SpoolPath(writer);
  Result result;
  for (auto _ : state) {
    ::unlink(path.c_str());
    ResetPeakRss();
    long before = CurrentRss();
    auto start = std::chrono::steady_clock::now();
    if (writer == Writer::Canvas) {
      WriteWithCanvas(page, pages, path);
    } else {
      WriteWithCairo(page, pages, path);
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    struct stat info {};
    ::stat(path.c_str(), &info);
    result.MsPerPage = seconds * 1000 / pages;
    result.PeakMB = (PeakRss() - before) / 1e6;
    result.SpoolMB = info.st_size / 1e6;
  }
  ::unlink(path.c_str());
  state.counters["ms_per_page"] = result.MsPerPage;
  state.counters["peak_MB_above_bitmap"] = result.PeakMB;
  state.counters["spool_MB"] = result.SpoolMB;
  Results[CaseName(kind, pages) + (writer == Writer::Canvas ? "/canvas" : "/cairo")] = result;
}

// The image writer alone on 1, 2, 4 and 8 threads, into memory: how the
// canvas fares on desktops with fewer cores.
class CountingSink final : public zorp::psimage::Sink {
 public:
  void Write(std::string_view bytes) override { Bytes += bytes.size(); }
  size_t Bytes = 0;
};

void ImageWriter(benchmark::State& state, Kind kind) {
  const TBitmap& page = Page(kind);
  zorp::psimage::Options options;
  options.Threads = static_cast<int>(state.range(0));
  size_t bytes = 0;
  for (auto _ : state) {
    CountingSink sink;
    zorp::psimage::WriteImage(page, sink, options);
    bytes = sink.Bytes;
  }
  state.counters["spool_MB"] = bytes / 1e6;
}

void PrintRatios() {
  std::printf("\n%-9s %12s %12s %8s %12s %12s %8s %10s %10s\n", "case", "canvas ms/p", "cairo ms/p", "time",
              "canvas MB", "cairo MB", "spool", "peak MB", "cairo peak");
  for (Kind kind : {Kind::Text, Kind::Photo}) {
    for (int pages : {1, 10}) {
      std::string name = CaseName(kind, pages);
      auto ours = Results.find(name + "/canvas"), theirs = Results.find(name + "/cairo");
      if (ours == Results.end() || theirs == Results.end()) continue;
      const Result& a = ours->second;
      const Result& b = theirs->second;
      std::printf("%-9s %12.0f %12.0f %7.3fx %12.2f %12.2f %7.3fx %10.0f %10.0f\n", name.c_str(), a.MsPerPage,
                  b.MsPerPage, a.MsPerPage / b.MsPerPage, a.SpoolMB, b.SpoolMB, a.SpoolMB / b.SpoolMB, a.PeakMB,
                  b.PeakMB);
    }
  }
  std::printf("(time and spool: canvas / cairo; peak: resident memory above the shared page bitmap)\n");
}

}  // namespace

int main(int argc, char** argv) {
  for (Kind kind : {Kind::Text, Kind::Photo}) {
    for (int pages : {1, 10}) {
      for (Writer writer : {Writer::Canvas, Writer::Cairo}) {
        std::string name = "spool/" + CaseName(kind, pages) + (writer == Writer::Canvas ? "/canvas" : "/cairo");
        benchmark::RegisterBenchmark(name.c_str(), Spool, kind, pages, writer)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
  for (Kind kind : {Kind::Text, Kind::Photo}) {
    std::string name = std::string("writer/") + (kind == Kind::Text ? "text" : "photo");
    benchmark::RegisterBenchmark(name.c_str(), ImageWriter, kind)
        ->ArgName("threads")
        ->Arg(1)
        ->Arg(2)
        ->Arg(4)
        ->Arg(8)
        ->Iterations(3)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  // Build the pages before any measurement.
  Page(Kind::Text);
  Page(Kind::Photo);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  PrintRatios();
  return 0;
}
