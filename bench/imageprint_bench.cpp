// Image and TIFF job printing through the real PostScript canvas.
//
//   photo:     a 2480 x 3508 JPEG (an A4 photograph at 300 dpi), fitted on
//              a 600 dpi A4 printer: PrintImageFile
//   png:       the same picture as a PNG
//   pgm:       a 2800 x 1300 grey picture as ASCII PGM (11 MB of digits,
//              which the library reads a few bytes at a time)
//   fax:       a ".ztif" job of 10 pages of 1728 x 2200 1-bit fax at 200 dpi
//   colour:    a ".ztif" job of 4 pages of 2480 x 3508 24-bit at 300 dpi
// Each kind prints plain and encrypted (the job file as the server encrypts
// it, decrypted while the library reads it): the two figures side by side
// give the cost of decryption. Times are per call; pages/s is given for the
// TIFF jobs. The inputs are made once with ImageMagick into $TMPDIR or /tmp.
//
//   imageprint_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "bench/bench_documents.h"
#include "jobcrypto/jobcrypto.h"
#include "jobcrypto/jobstate.h"
#include "jobs/clientjob.h"
#include "jobs/fileprinters.h"
#include "platform/application.h"
#include "platform/scripted_ui.h"
#include "platform/text.h"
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
      bench::RunOrExit(
          "convert -size 2480x3508 -seed 1 plasma:fractal -blur 0x2 -density 300 -units PixelsPerInch -quality 85 " +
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

const std::string& PngPicture() {
  static const std::string path = [] {
    std::string file = Folder() + "/photo.png";
    if (!std::filesystem::exists(file)) bench::RunOrExit("convert " + Photo() + " " + file);
    return file;
  }();
  return path;
}

const std::string& AsciiPgm() {
  static const std::string path = [] {
    std::string file = Folder() + "/grey.pgm";
    if (!std::filesystem::exists(file)) {
      bench::RunOrExit("convert -size 2800x1300 -seed 2 plasma:fractal -colorspace gray -depth 8 -compress none " +
                       file);
    }
    return file;
  }();
  return path;
}

// The request's key pair (kept as the program keeps it) and the encrypted
// copy of each input, made once.
const TRsaKeyMaterial& NewRequestKey() {
  ClientRsaKey = CreateJobKeyPair(1024);
  return *ClientRsaKey;
}

struct Encryption {
  test::TempDir Dir;
  test::RequestEncryption Request{Dir.Path(), NewRequestKey()};
  std::string Metadata = Request.Metadata();

  std::string Encrypted(const std::string& path) {
    std::string name = path.substr(path.rfind('/') + 1);
    std::string target = Dir.File("secret-" + name);
    if (!std::filesystem::exists(target)) Request.EncryptFile(test::ReadFile(path), target);
    return target;
  }
};

Encryption& Keys() {
  static Encryption keys;
  return keys;
}

struct Session {
  explicit Session(bool encrypted) {
    auto printer = std::make_unique<TPsPrinter>();
    printer->Names = {"P"};
    printer->Papers["P"] = {"A4"};
    printer->PaperRects["A4"] = {{0, 0, 4960, 7016}, {100, 100, 4860, 6916}};
    printer->XDpi = printer->YDpi = 600;
    printer->File = Folder() + "/out.ps";
    scope = std::make_unique<TPrinterObjectScope>(std::move(printer));
    JobFilesEncrypted = encrypted;
    if (encrypted) EncryptionMetadata = Keys().Metadata;
  }
  ~Session() {
    JobFilesEncrypted = false;
    EncryptionMetadata.clear();
  }
  ScriptedUserInterface ui;
  TApplication app{ui, {}};
  test::RecordingCommandRunner commands;
  std::unique_ptr<TPrinterObjectScope> scope;
  JobContext context{app, commands, 300};
};

enum class Delivery { Plain, Encrypted };

void BM_PrintImageFile(benchmark::State& state, const std::string& (*picture)(), Delivery delivery) {
  const bool encrypted = delivery == Delivery::Encrypted;
  const std::string path = encrypted ? Keys().Encrypted(picture()) : picture();
  Session session(encrypted);
  for (auto _ : state) PrintImageFile(session.context, path, 1);
  if (!session.ui.Boxes.empty()) state.SkipWithError(session.ui.Boxes[0].Text.c_str());
}

void BM_PrintTiffFile(benchmark::State& state, const std::string& (*job)(), int pages, Delivery delivery) {
  const bool encrypted = delivery == Delivery::Encrypted;
  const std::string path = encrypted ? Keys().Encrypted(job()) : job();
  Session session(encrypted);
  for (auto _ : state) PrintTiffFile(session.context, path, 1);
  if (!session.ui.Boxes.empty()) state.SkipWithError(session.ui.Boxes[0].Text.c_str());
  state.counters["pages/s"] = benchmark::Counter(pages, benchmark::Counter::kIsIterationInvariantRate);
}

#define ZORP_IMAGE_BENCH(name, picture)                                                \
  BENCHMARK_CAPTURE(BM_PrintImageFile, name##_plain, picture, Delivery::Plain)         \
      ->Unit(benchmark::kMillisecond)                                                  \
      ->UseRealTime();                                                                 \
  BENCHMARK_CAPTURE(BM_PrintImageFile, name##_encrypted, picture, Delivery::Encrypted) \
      ->Unit(benchmark::kMillisecond)                                                  \
      ->UseRealTime()
#define ZORP_TIFF_BENCH(name, job, pages)                                                \
  BENCHMARK_CAPTURE(BM_PrintTiffFile, name##_plain, job, pages, Delivery::Plain)         \
      ->Unit(benchmark::kMillisecond)                                                    \
      ->UseRealTime();                                                                   \
  BENCHMARK_CAPTURE(BM_PrintTiffFile, name##_encrypted, job, pages, Delivery::Encrypted) \
      ->Unit(benchmark::kMillisecond)                                                    \
      ->UseRealTime()

ZORP_IMAGE_BENCH(photo_jpeg, &Photo);
ZORP_IMAGE_BENCH(photo_png, &PngPicture);
ZORP_IMAGE_BENCH(ascii_pgm, &AsciiPgm);
ZORP_TIFF_BENCH(fax10, &FaxJob, 10);
ZORP_TIFF_BENCH(colour4, &ColourJob, 4);

}  // namespace

BENCHMARK_MAIN();
