// Peak memory of image and TIFF jobs: each job is printed in a child process
// through the real PostScript canvas (a scripted A4 printer at 600 dpi
// writing its document to a file), and the child's peak resident set
// (getrusage's max RSS) is reported beside that of a child that only loads
// the image library.
//
//   bilevel:  a 20000 x 20000 1-bit BMP (50 MB), fitted
//   photo:    a 6000 x 4000 JPEG photograph, fitted
//   tiff8:    a ".ztif" job of 8 pages of 2480 x 3508 24-bit LZW at 300 dpi
//   tiff2:    the same with 2 pages (the peak must not grow with the pages)
//   rotated:  the 8-page job turned a quarter (Rotation 1)
//
// The inputs are made once into $TMPDIR or /tmp (ImageMagick for the photo
// and the TIFF pages); the documents are deleted after each job.
//
//   image_memory_bench [case...]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_documents.h"
#include "jobs/clientjob.h"
#include "jobs/fileprinters.h"
#include "jobs/freeimage.h"
#include "platform/application.h"
#include "platform/scripted_ui.h"
#include "printers/QivPrinters.h"
#include "support/fake_printer.h"
#include "support/job_files.h"
#include "support/test_support.h"

namespace {

using namespace zorp;

std::string Folder() { return bench::ScratchFolder("zorp-image-memory-bench"); }

// 20000 x 20000 pixels, 1 bit each, at 600 dpi: vertical bars of 7 pixels
// over horizontal ones of 5, so that nothing compresses to nothing.
std::string Bilevel() {
  std::string file = Folder() + "/bilevel.bmp";
  if (std::filesystem::exists(file)) return file;
  const int size = 20000;
  const uint32_t stride = (size + 31) / 32 * 4, offset = 14 + 40 + 8;
  const auto le = test::LittleEndian;
  std::ofstream out(file, std::ios::binary);
  out << "BM" << le(offset + stride * size, 4) << le(0, 4) << le(offset, 4) << le(40, 4) << le(size, 4) << le(size, 4)
      << le(1, 2) << le(1, 2) << le(0, 4) << le(stride * size, 4) << le(23622, 4) << le(23622, 4) << le(2, 4)
      << le(0, 4) << le(0, 4) << le(0xFFFFFF, 4);
  std::string row(stride, '\0');
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      bool black = (x / 7) % 2 == 0 || (y / 5) % 3 == 0;
      if (black) {
        row[x / 8] = static_cast<char>(row[x / 8] & ~(0x80 >> (x % 8)));
      } else {
        row[x / 8] = static_cast<char>(row[x / 8] | (0x80 >> (x % 8)));
      }
    }
    out.write(row.data(), row.size());
  }
  return file;
}

std::string Photo() {
  std::string file = Folder() + "/photo.jpg";
  if (!std::filesystem::exists(file)) {
    bench::RunOrExit("convert -size 6000x4000 -seed 1 plasma:fractal -density 300 -units PixelsPerInch -quality 90 " +
                     file);
  }
  return file;
}

std::string TiffJob(int pages, int rotation) {
  std::string tiff = Folder() + "/colour" + std::to_string(pages) + ".tif";
  std::string job = Folder() + "/colour" + std::to_string(pages) + "-" + std::to_string(rotation) + ".ztif";
  if (!std::filesystem::exists(tiff)) {
    std::string parts;
    for (int i = 0; i < pages; ++i) {
      parts += " \\( -size 2480x3508 -density 300 -units PixelsPerInch -depth 8 -seed " + std::to_string(i + 1) +
               " plasma:fractal \\)";
    }
    bench::RunOrExit("convert" + parts + " -compress lzw " + tiff);
  }
  if (!std::filesystem::exists(job)) {
    test::WriteFile(job, test::ReadFile(tiff) +
                             test::JobOptionsBlock({"0", "A", "0", std::to_string(rotation), "0", "D", "0", "0", "1"}));
  }
  return job;
}

// Runs the job in a child; returns its peak resident set in MB.
double PeakMegabytes(const std::function<void(JobContext&)>& job) {
  std::fflush(stdout);
  pid_t child = ::fork();
  if (child == 0) {
    auto printer = std::make_unique<test::TFakePsPrinter>();
    printer->Names = {"P"};
    printer->Papers["P"] = {"A4"};
    printer->PaperRects["A4"] = {{0, 0, 4960, 7016}, {100, 100, 4860, 6916}};
    printer->XDpi = printer->YDpi = 600;
    printer->File = Folder() + "/out-" + std::to_string(::getpid()) + ".ps";
    std::string document = printer->File;
    int status = 0;
    {
      TPrinterObjectScope scope(std::move(printer));
      ScriptedUserInterface ui;
      TApplication app{ui, {}};
      test::RecordingCommandRunner commands;
      JobContext context{app, commands, 300};
      try {
        job(context);
        // A job refused with its box (a picture beyond the memory ceiling)
        // has no figure worth giving.
        if (!ui.Boxes.empty()) {
          std::fprintf(stderr, "job refused: %s\n", ui.Boxes[0].Text.c_str());
          status = 1;
        }
      } catch (const std::exception& error) {
        std::fprintf(stderr, "job failed: %s\n", error.what());
        status = 1;
      }
    }
    std::filesystem::remove(document);
    std::_Exit(status);
  }
  int status = 0;
  rusage usage{};
  ::wait4(child, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return usage.ru_maxrss / 1024.0;
}

struct Case {
  const char* Name;
  std::function<std::string()> Input;  // empty: only load the image library
  bool Tiff;
};

}  // namespace

int main(int argc, char** argv) {
  const std::vector<Case> cases = {
      {"baseline", nullptr, false},
      {"bilevel", Bilevel, false},
      {"photo", Photo, false},
      {"tiff2", [] { return TiffJob(2, 0); }, true},
      {"tiff8", [] { return TiffJob(8, 0); }, true},
      {"rotated", [] { return TiffJob(8, 1); }, true},
  };
  std::printf("%-10s %12s %12s\n", "job", "input MB", "peak RSS MB");
  for (const Case& c : cases) {
    bool wanted = argc < 2;
    for (int i = 1; i < argc; ++i) wanted = wanted || c.Name == std::string(argv[i]);
    if (!wanted) continue;
    // The input is made before the measured child starts.
    const std::string input = c.Input ? c.Input() : "";
    double peak = PeakMegabytes([&](JobContext& context) {
      if (input.empty()) {
        TFreeBitmap loadsTheLibrary;
      } else if (c.Tiff) {
        PrintTiffFile(context, input, 1);
      } else {
        PrintImageFile(context, input, 1);
      }
    });
    double inputMb = input.empty() ? 0 : std::filesystem::file_size(input) / 1048576.0;
    std::printf("%-10s %12.1f %12.1f\n", c.Name, inputMb, peak);
  }
  return 0;
}
