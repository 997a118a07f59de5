// Internal to printers/: the PostScript image writer of the PostScript canvas.
//
// Writes one picture as one LanguageLevel 3 `image` operator that fills
// the unit square of the current user space (first row at the top), with
// the sample data inline: a single zlib (Flate) stream, ASCII85-encoded.
// A picture keeps its samples as they are (DeviceGray, DeviceRGB, or Indexed
// over either for a palette, at 1 to 8 bits). A 24-bit bitmap whose pixels
// are all grey (B = G = R) is written as DeviceGray, any other as
// DeviceRGB; the unused fourth byte of a pixel is ignored. Images are never
// smoothed: the device stretches their pixels, so that a barcode drawn large
// stays black and white.
// Rows go through PNG predictors inside the Flate stream (LanguageLevel 3
// FlateDecode parameters): shaded pictures compress about twice as well
// with them. Predicted rows of 8-bit samples, mostly zeros and small
// residuals, are packed with zlib's run-length strategy: on them it does as
// well as the thorough levels, on smooth and noisy pictures and on rendered
// text alike, at the speed of the fast level. Pictures of fewer bits or
// with a palette keep the levels below: their bytes pack several pixels,
// and string matching finds their repeated shapes.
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
class TPicture;
}  // namespace zorp

namespace zorp::psimage {

// Where the PostScript text goes.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view bytes) = 0;
  // Raises when the text can go nowhere any more; asked between the bands of
  // an image, so that a long image stops soon after. The base raises nothing.
  virtual void RequireAccepted() {}
};

class StringSink final : public Sink {
 public:
  void Write(std::string_view bytes) override { Text.append(bytes); }
  std::string Text;
};

// PNG predictors inside the Flate stream: none, or for each row the PNG
// filter type that promises the smallest output (the usual heuristic, on
// pieces spread across the row).
enum class Predictor { None, PngChoose };

struct Options {
  // zlib level of the first pass: the fast one, which pictures keep (with
  // the run-length strategy for predicted 8-bit samples).
  int Level = 1;
  // Bands of fewer bits or a palette that are white paper and text (mostly
  // zeros once predicted, or shrunk more than RedundantRatio times by the
  // first pass) are compressed at RedundantLevel: for such data a thorough
  // level costs little and saves a third.
  int RedundantLevel = 7;
  int RedundantRatio = 8;
  Predictor RowPredictor = Predictor::PngChoose;
  int Threads = 0;  // 0: one per core
};

// True when every pixel has B = G = R.
bool IsGrey(const TBitmap& bitmap, int threads = 0);

// Writes the image operator and its data. The bitmap must not be empty.
void WriteImage(const TBitmap& bitmap, Sink& sink, const Options& options = {});
// The same for a picture, read row by row (its turn is the caller's).
void WritePicture(const TPicture& picture, Sink& sink, const Options& options = {});

}  // namespace zorp::psimage
