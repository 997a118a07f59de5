// Processor time per byte of a picture's file, for pictures whose decoding
// may take far longer than their size suggests: each input is loaded by the
// image library alone ("library/", what printing it cost before any check)
// and through the program's checks before the load ("checked/": the check,
// and the load when the check passes). The counter cpu_per_byte is the
// processor seconds of an iteration over the input's bytes.
//
//   jpeg-first    8000 x 8000 grey, 300 AC scans of end-of-band runs
//   jpeg-refine   the same with refinement scans (every coefficient looked at)
//   jpeg-bare     the same picture's frame and 300 scan headers, no data at
//                 all (the decoder fills in)
//   jpeg-exif-thumbnail  a 16 x 16 picture whose Exif thumbnail is that of
//                 6,400 scan headers (64 KB, as much as a segment holds)
//   jpeg-photo    a 4000 x 3000 photo in libjpeg's progression (10 scans)
//   psd-thumbnail a 16 x 16 Photoshop picture whose thumbnail resource is
//                 the jpeg-bare picture
//   jng-bare      a JNG picture whose JPEG is the jpeg-bare picture
//   j2k-passes    4096 x 4096 grey JPEG 2000 whose code-blocks all claim 88
//                 passes with a byte of data each
//   jp2-components  the same kind of JP2 of 256 components of 256 x 256
//   j2k-four-components  j2k-passes with four components (which print)
//   png, png-interlaced, gif, tga-rle, pcx, psd, hdr, jp2, tiff-*:
//                 a 4000 x 4000 uniform grey picture, the file as small as
//                 the format's compression makes it (ImageMagick, tiffcp)
//
// The inputs are made once into $TMPDIR or /tmp.
//
//   picture_work_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench/bench_documents.h"
#include "jobs/freeimage.h"
#include "jobs/picturememory.h"
#include "platform/errors.h"
#include "platform/stream.h"
#include "support/pictures.h"
#include "support/test_support.h"

namespace {

using namespace zorp;

std::string Folder() { return bench::ScratchFolder("zorp-picture-work-bench"); }

// The file made by the command (whose %s is the file's path) when missing.
std::string Made(const std::string& name, const std::string& command) {
  const std::string file = Folder() + "/" + name;
  if (!std::filesystem::exists(file)) {
    std::string line = command;
    line.replace(line.find("%s"), 2, file);
    bench::RunOrExit(line);
  }
  return test::ReadFile(file);
}

// ImageMagick's policy here stops at 128 megapixels of work: 4000 x 4000.
const std::string Grey = "convert -size 4000x4000 xc:gray50 ";

// The 4000 x 4000 grey picture as a TIFF of one strip, then recompressed
// by tiffcp with its options.
std::string Tiff(const std::string& name, const std::string& options) {
  const std::string plain = Folder() + "/plain.tif";
  if (!std::filesystem::exists(plain)) bench::RunOrExit(Grey + "-depth 8 -compress none " + plain);
  return Made(name, "tiffcp " + options + " " + plain + " %s");
}

// The tables and frame of an 8000 x 8000 grey picture, then scan headers
// with no data after them, the DC scan's and scans' of the AC coefficients:
// the decoder meets the next marker at once and decodes every block from
// the zero bits it fills in.
std::string BareScans(uint32_t scans) {
  std::string jpeg = test::MakeProgressiveJpeg(8000, 8000, 1, 0);
  jpeg.resize(jpeg.find("\xFF\xDA"));
  jpeg += std::string("\xFF\xDA\x00\x08\x01\x01\x00\x00\x00\x00", 10);
  for (uint32_t i = 0; i < scans; ++i) jpeg += std::string("\xFF\xDA\x00\x08\x01\x01\x00\x01\x3F\x00", 10);
  return jpeg + "\xFF\xD9";
}

// A 16 x 16 picture whose Exif segment carries a thumbnail of bare scans
// as large as the segment holds, which the library decodes even when it
// reads the header only.
std::string ExifThumbnail() {
  return "\xFF\xD8" + test::ExifThumbnailSegment(BareScans(6400)) + test::MakeProgressiveJpeg(16, 16, 1, 0).substr(2);
}

// A 16 x 16 grey Photoshop picture whose thumbnail resource (1036, a JPEG)
// is the picture of bare scans.
std::string PsdThumbnail() { return test::Psd(test::PsdResource(1036, test::PsdThumbnail(BareScans(300)))); }

// A JNG picture whose JPEG is the picture of bare scans, in one chunk.
std::string JngBareScans() { return test::Jng(BareScans(300)); }

struct Input {
  const char* Name;
  std::function<std::string()> Make;
};

const std::vector<Input>& Inputs() {
  static const std::vector<Input> inputs = {
      {"jpeg-first", [] { return test::MakeProgressiveJpeg(8000, 8000, 1, 300); }},
      {"jpeg-refine", [] { return test::MakeProgressiveJpeg(8000, 8000, 1, 300, test::JpegAcScans::Refinement); }},
      {"jpeg-bare", [] { return BareScans(300); }},
      {"jpeg-exif-thumbnail", ExifThumbnail},
      {"psd-thumbnail", PsdThumbnail},
      {"j2k-passes", [] { return test::MakeJpeg2000(4096, 4096, 1, 88); }},
      {"jp2-components", [] { return test::MakeJpeg2000(256, 256, 256, 88, true); }},
      {"j2k-four-components", [] { return test::MakeJpeg2000(4096, 4096, 4, 88); }},
      {"jng-bare", JngBareScans},
      {"jpeg-photo",
       [] {
         return Made("photo.jpg", "convert -size 4000x3000 -seed 1 plasma:fractal -quality 90 -interlace JPEG %s");
       }},
      {"png", [] { return Made("grey.png", Grey + "%s"); }},
      {"png-interlaced", [] { return Made("interlaced.png", Grey + "-interlace PNG %s"); }},
      {"gif", [] { return Made("grey.gif", Grey + "%s"); }},
      {"tga-rle", [] { return Made("grey.tga", Grey + "-type TrueColor -compress RLE %s"); }},
      {"pcx", [] { return Made("grey.pcx", Grey + "-type TrueColor %s"); }},
      {"psd", [] { return Made("grey.psd", Grey + "-type TrueColor -compress RLE %s"); }},
      {"hdr", [] { return Made("grey.hdr", Grey + "%s"); }},
      {"jp2", [] { return Made("grey.jp2", Grey + "%s"); }},
      {"tiff-strips-zip", [] { return Tiff("strips-zip.tif", "-c zip -r 1"); }},
      {"tiff-strips-jpeg", [] { return Tiff("strips-jpeg.tif", "-c jpeg -r 8"); }},
      {"tiff-tiles-zip", [] { return Tiff("tiles-zip.tif", "-c zip -t -w 16 -l 16"); }},
  };
  return inputs;
}

void Report(benchmark::State& state, size_t bytes) {
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["cpu_per_byte"] = benchmark::Counter(
      static_cast<double>(bytes), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void Library(benchmark::State& state, const Input& input) {
  const std::string bytes = input.Make();
  for (auto _ : state) {
    TMemoryStream stream(bytes);
    TFreeBitmap image;
    image.LoadFromStream(stream);
    if (!image.IsValid()) state.SetLabel("not loaded");
  }
  Report(state, bytes.size());
}

void Checked(benchmark::State& state, const Input& input) {
  const std::string bytes = input.Make();
  for (auto _ : state) {
    TMemoryStream stream(bytes);
    TFreeBitmap image;
    try {
      CheckPictureStream("The picture", stream);
      image.LoadFromStream(stream);
      state.SetLabel(image.IsValid() ? "printed" : "not loaded");
    } catch (const Exception& e) {
      state.SetLabel(e.Message());
    }
  }
  Report(state, bytes.size());
}

const bool Registered = [] {
  for (const Input& input : Inputs()) {
    benchmark::RegisterBenchmark((std::string("library/") + input.Name).c_str(), Library, input)
        ->Unit(benchmark::kMillisecond)
        ->MeasureProcessCPUTime()
        ->Iterations(1);
    benchmark::RegisterBenchmark((std::string("checked/") + input.Name).c_str(), Checked, input)
        ->Unit(benchmark::kMillisecond)
        ->MeasureProcessCPUTime()
        ->Iterations(1);
  }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
