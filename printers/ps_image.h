// Internal to printers/: the PostScript image writer of the PostScript canvas.
//
// Writes one 24-bit bitmap as one LanguageLevel 3 `image` operator that fills
// the unit square of the current user space (first row at the top), with
// the sample data inline: a single zlib (Flate) stream, ASCII85-encoded.
// A bitmap whose pixels are all grey (B = G = R) is written as DeviceGray,
// any other as DeviceRGB; the unused fourth byte of a pixel is ignored.
// Rows go through PNG predictors inside the Flate stream (LanguageLevel 3
// FlateDecode parameters): shaded pictures compress about twice as well
// with them. The predicted rows, mostly zeros and small residuals, are
// packed with zlib's run-length strategy: on them it does as well as the
// thorough levels, on smooth and noisy pictures and on rendered text alike,
// at the speed of the fast level (string matching pays only where shapes
// repeat pixel for pixel, as in text drawn on whole pixels, and even there
// the pages stay a few MB).
//
// The work is spread over the machine's cores: the rows are cut into bands;
// each worker compresses a band as a piece of raw deflate data that ends on
// a byte boundary (a sync flush), pads it to a multiple of four bytes with
// empty stored blocks and ASCII85-encodes it; the calling thread writes the
// pieces in order as they complete and closes the stream with an empty final
// block and the Adler-32 of all samples. So the output is one valid zlib
// stream, the bitmap is read in place (never copied whole) and only a few
// bands of output are held at a time.
#pragma once

#include <string>
#include <string_view>

namespace zorp {
class TBitmap;
}

namespace zorp::psimage {

// Where the PostScript text goes.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view bytes) = 0;
};

class StringSink final : public Sink {
 public:
  void Write(std::string_view bytes) override { Text.append(bytes); }
  std::string Text;
};

// PNG predictors inside the Flate stream: none, or for each row the PNG
// filter type that promises the smallest output (the usual heuristic).
enum class Predictor { None, PngChoose };

struct Options {
  // zlib level: with the predictors the run-length strategy, which takes
  // any level above 0 alike; without them the default strategy.
  int Level = 1;
  Predictor RowPredictor = Predictor::PngChoose;
  int Threads = 0;  // 0: one per core
  bool Interpolate = true;
};

// True when every pixel has B = G = R.
bool IsGrey(const TBitmap& bitmap, int threads = 0);

// Writes the image operator and its data. The bitmap must not be empty.
void WriteImage(const TBitmap& bitmap, Sink& sink, const Options& options = {});

}  // namespace zorp::psimage
