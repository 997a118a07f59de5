// The real peak memory of printing TIFF pages of every layout the image
// library's TIFF plugin reads (and of the other formats whose decoders keep
// more than the picture), beside what the memory check counts for them.
// Each file is made into $TMPDIR or /tmp and printed in a child process
// through the real PostScript canvas (test::MeasurePicturePeak); a peak
// above the count by more than what any picture costs the libraries on
// first use (4 MiB, which the budget's headroom holds) is marked "OVER".
//
//   tiff_memory_bench [--pixels N] [--big] [filter...]
//
// --pixels: the size of the table's pictures (64000000 unless given);
// --big: also the pages of the report (24000 x 24000 grey, one strip, and
// 17000 x 17000 16-bit grey); filter: only the rows whose name holds it.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_documents.h"
#include "support/picture_peaks.h"
#include "support/pictures.h"
#include "support/test_support.h"
#include "support/tiff_files.h"

namespace {

using namespace zorp;

struct Row {
  std::string Name;
  std::string Dims;
  std::string File;
};

}  // namespace

int main(int argc, char** argv) {
  uint64_t pixels = 64000000;
  bool big = false;
  std::vector<std::string> filters;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--pixels") == 0 && i + 1 < argc) {
      pixels = std::stoull(argv[++i]);
    } else if (std::strcmp(argv[i], "--big") == 0) {
      big = true;
    } else {
      filters.push_back(argv[i]);
    }
  }
  const std::string folder = bench::ScratchFolder("zorp-tiff-memory-bench");
  std::vector<test::MemoryTablePicture> table = test::MemoryTable(pixels);
  if (big) {
    // The pages of the report: 24000 x 24000 grey in one strip and in
    // strips of 64 rows, and 17000 x 17000 grey of 16 bits in one strip.
    test::TiffLayoutSpec grey;
    grey.Width = grey.Height = 24000;
    grey.Compression = 8;
    grey.Value = 0;
    test::TiffLayoutSpec strips = grey;
    strips.RowsPerStrip = 64;
    test::TiffLayoutSpec deep = grey;
    deep.Width = deep.Height = 17000;
    deep.Bits = 16;
    for (const test::TiffLayoutSpec& layout : {grey, strips, deep})
      table.push_back({"TIFF " + test::Describe(layout), layout.Width, layout.Height, ".tif",
                       [layout](const std::string& path) { test::WriteTiff(path, {layout}); }});
  }
  auto wanted = [&](const std::string& name) {
    if (filters.empty()) return true;
    for (const std::string& f : filters)
      if (name.find(f) != std::string::npos) return true;
    return false;
  };
  std::printf("%-52s %-13s %10s %10s %7s\n", "format, layout, depth", "pixels", "peak MiB", "count MiB", "count/peak");
  int over = 0;
  for (size_t i = 0; i < table.size(); ++i) {
    const test::MemoryTablePicture& picture = table[i];
    if (!wanted(picture.Name)) continue;
    const std::string file = folder + "/picture" + std::to_string(i) + picture.Extension;
    picture.Write(file);
    const std::optional<test::TPicturePeak> peak = test::MeasurePicturePeak(file, test::PictureJob::Image, folder);
    std::filesystem::remove(file);
    const std::string dims = std::to_string(picture.Width) + " x " + std::to_string(picture.Height);
    if (!peak) {
      std::printf("%-52s %-13s %10s\n", picture.Name.c_str(), dims.c_str(), "died");
      ++over;
      continue;
    }
    const double peakMib = peak->PeakBytes / 1048576.0, countMib = peak->CountedBytes / 1048576.0;
    const bool isOver = peak->PeakBytes > peak->CountedBytes + (uint64_t{4} << 20);
    over += isOver;
    std::printf("%-52s %-13s %10.1f %10.1f %7.2f%s%s\n", picture.Name.c_str(), dims.c_str(), peakMib, countMib,
                peakMib > 0 ? countMib / peakMib : 0.0, isOver ? "  OVER" : "",
                peak->Printed ? "" : ("  not printed: " + peak->Box.substr(0, 80)).c_str());
    std::fflush(stdout);
  }
  return over == 0 ? 0 : 1;
}
