#include "printers/ps_image.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/bitmap.h"
#include "platform/errors.h"
#include "platform/picture.h"

namespace zorp::psimage {

namespace {

// Layout of the zlib stream (RFC 1950/1951) as we build it:
//   2 bytes  zlib header: deflate, 32K window, no dictionary
//   band 0 .. band n-1: raw deflate blocks, each band ending on a byte
//            boundary (sync flush) and padded to a multiple of four bytes,
//            the header counted with band 0, so that every band starts an
//            ASCII85 group of its own
//   5 bytes  an empty stored block marked final
//   4 bytes  Adler-32 of all samples, most significant byte first
constexpr unsigned char ZlibHeader[2] = {0x78, 0x01};
// BFINAL 0, BTYPE 00, then byte alignment, LEN 0, NLEN 0xFFFF.
constexpr unsigned char EmptyStoredBlock[5] = {0x00, 0x00, 0x00, 0xFF, 0xFF};
// The same with BFINAL 1.
constexpr unsigned char FinalStoredBlock[5] = {0x01, 0x00, 0x00, 0xFF, 0xFF};

// ASCII85 groups per output line; lines start with a blank so that none
// begins with "%", which a DSC reader could take for a comment. Long lines
// (251 characters, within the 255 that DSC readers take) spare the
// scheduler's filters, which handle the document line by line, two thirds
// of their work.
constexpr int GroupsPerLine = 50;
// Bands are cut the same way whatever the number of cores, so that the
// output is the same on every machine; enough of them to share among 16
// threads, and each large enough to compress well.
constexpr int BandsWanted = 128;
constexpr int MinRowsPerBand = 32;

int ThreadCount(int requested) {
  if (requested > 0) return requested;
  unsigned cores = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(cores, 1u, 16u));
}

uint32_t Load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

bool RowIsGrey(const uint8_t* row, int width) {
  uint32_t differ = 0;
  for (int x = 0; x < width; ++x) {
    uint32_t v = Load32(row + 4 * x);
    // B ^ G in the low byte, G ^ R in the next: both zero for a grey pixel.
    differ |= (v ^ (v >> 8)) & 0xFFFF;
  }
  return differ == 0;
}

// Runs body(index) for every index below count on up to `threads` threads,
// the caller's included. The first exception is passed on after all ended.
template <class Body>
void ParallelFor(int count, int threads, Body body) {
  std::atomic<int> next{0};
  std::exception_ptr failure;
  std::mutex failureLock;
  auto run = [&] {
    try {
      for (int i = next++; i < count; i = next++) body(i);
    } catch (...) {
      std::lock_guard<std::mutex> lock(failureLock);
      if (!failure) failure = std::current_exception();
      next = count;
    }
  };
  {
    std::vector<std::jthread> workers;
    for (int t = 1; t < std::min(threads, count); ++t) workers.emplace_back(run);
    run();
  }
  if (failure) std::rethrow_exception(failure);
}

// The five digits of a group, most significant first.
void Ascii85Digits(const uint8_t* p, char* c) {
  uint32_t v = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
  for (int i = 4; i >= 0; --i) {
    c[i] = static_cast<char>('!' + v % 85);
    v /= 85;
  }
}

void AppendAscii85Group(const uint8_t* p, std::string& out) {
  if (p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0) {
    out += 'z';
    return;
  }
  char c[5];
  Ascii85Digits(p, c);
  out.append(c, 5);
}

// Encodes whole groups (size a multiple of four), in lines of their own.
void AppendAscii85(const uint8_t* data, size_t size, std::string& out) {
  out.reserve(out.size() + size / 4 * 5 + size / 4 / GroupsPerLine * 2 + 4);
  int inLine = 0;
  for (size_t i = 0; i + 4 <= size; i += 4) {
    if (inLine == 0) out += ' ';
    AppendAscii85Group(data + i, out);
    if (++inLine == GroupsPerLine) {
      out += '\n';
      inLine = 0;
    }
  }
  if (inLine != 0) out += '\n';
}

// The last bytes of the stream: whole groups, then a partial group of n
// bytes as its first n + 1 characters, then the end marker.
void AppendAscii85Tail(const uint8_t* data, size_t size, std::string& out) {
  size_t whole = size / 4 * 4;
  AppendAscii85(data, whole, out);
  size_t rest = size - whole;
  if (rest > 0) {
    uint8_t group[4] = {0, 0, 0, 0};
    std::memcpy(group, data + whole, rest);
    char c[5];
    Ascii85Digits(group, c);
    out += ' ';
    out.append(c, rest + 1);
  }
  out += "~>\n";
}

struct Geometry {
  const TPictureFormat& Format;
  Predictor RowPredictor;
  bool Tagged() const { return RowPredictor != Predictor::None; }
  size_t Samples() const { return Format.RowBytes(); }
  // Bytes of one row in the decompressed stream, the PNG filter tag included.
  size_t StreamRowBytes() const { return Samples() + (Tagged() ? 1 : 0); }
  // The byte distance of the PNG filters: one pixel, at least one byte.
  int FilterDistance() const { return std::max(1, Format.SamplesPerPixel() * Format.Bits / 8); }
};

// One row of samples, in the colour space of the image.
void ConvertRow(const uint8_t* src, int width, int components, uint8_t* out) {
  if (components == 1) {
    for (int x = 0; x < width; ++x) out[x] = src[4 * x + 2];
  } else {
    for (int x = 0; x < width; ++x) {
      out[3 * x] = src[4 * x + 2];
      out[3 * x + 1] = src[4 * x + 1];
      out[3 * x + 2] = src[4 * x];
    }
  }
}

// PNG filter types (RFC 2083, 6.2); bpp is the bytes per pixel.
enum PngFilter : uint8_t { FilterNone = 0, FilterSub = 1, FilterUp = 2, FilterAverage = 3, FilterPaeth = 4 };

// Written without branches the compiler cannot turn into selects, so that
// the loops calling it vectorise.
inline int PaethPredictor(int left, int above, int upLeft) {
  int pa = std::abs(above - upLeft), pb = std::abs(left - upLeft), pc = std::abs(left + above - 2 * upLeft);
  return (pa <= pb) & (pa <= pc) ? left : (pb <= pc ? above : upLeft);
}

// The piece [begin, end) of the row filtered with each of the five types:
// rows[t * stride + i - begin] for type t. Every output depends only on the
// unfiltered rows, so the loop has no branches the compiler cannot turn into
// selects, and it vectorises.
void FilterAll(const uint8_t* __restrict cur, const uint8_t* __restrict prev, size_t begin, size_t end, int bpp,
               uint8_t* __restrict rows, size_t stride) {
  // Offset so that index i of the row is its own place in each output.
  cur += begin;
  prev += begin;
  uint8_t* __restrict none = rows;
  uint8_t* __restrict sub = rows + stride;
  uint8_t* __restrict up = rows + 2 * stride;
  uint8_t* __restrict average = rows + 3 * stride;
  uint8_t* __restrict paeth = rows + 4 * stride;
  const size_t n = end - begin;
  const size_t b = static_cast<size_t>(bpp);
  size_t i = 0;
  for (; i < n && begin + i < b; ++i) {  // nothing to the left: a = c = 0
    none[i] = sub[i] = cur[i];
    up[i] = paeth[i] = static_cast<uint8_t>(cur[i] - prev[i]);
    average[i] = static_cast<uint8_t>(cur[i] - (prev[i] >> 1));
  }
  for (; i < n; ++i) {
    int x = cur[i], left = cur[i - b], above = prev[i], upLeft = prev[i - b];
    int predicted = PaethPredictor(left, above, upLeft);
    none[i] = static_cast<uint8_t>(x);
    sub[i] = static_cast<uint8_t>(x - left);
    up[i] = static_cast<uint8_t>(x - above);
    average[i] = static_cast<uint8_t>(x - ((left + above) >> 1));
    paeth[i] = static_cast<uint8_t>(x - predicted);
  }
}

// The row filtered with one type.
void FilterOne(PngFilter type, const uint8_t* __restrict cur, const uint8_t* __restrict prev, size_t n, int bpp,
               uint8_t* __restrict out) {
  size_t b = std::min(static_cast<size_t>(bpp), n);
  switch (type) {
    case FilterNone:
      std::memcpy(out, cur, n);
      return;
    case FilterSub:
      std::memcpy(out, cur, b);
      for (size_t i = b; i < n; ++i) out[i] = static_cast<uint8_t>(cur[i] - cur[i - b]);
      return;
    case FilterUp:
      for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(cur[i] - prev[i]);
      return;
    case FilterAverage:
      for (size_t i = 0; i < b; ++i) out[i] = static_cast<uint8_t>(cur[i] - (prev[i] >> 1));
      for (size_t i = b; i < n; ++i) out[i] = static_cast<uint8_t>(cur[i] - ((cur[i - b] + prev[i]) >> 1));
      return;
    case FilterPaeth:
      for (size_t i = 0; i < b; ++i) out[i] = static_cast<uint8_t>(cur[i] - prev[i]);
      for (size_t i = b; i < n; ++i) {
        out[i] = static_cast<uint8_t>(cur[i] - PaethPredictor(cur[i - b], prev[i], prev[i - b]));
      }
      return;
  }
}

// The usual estimate of how well a filtered row compresses: the sum of its
// bytes read as signed differences.
uint32_t FilterCost(const uint8_t* __restrict row, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum += static_cast<uint32_t>(std::abs(static_cast<int>(static_cast<int8_t>(row[i]))));
  return sum;
}

// The type is chosen on a quarter of the row, pieces spread across it: on
// pictures it picks as well as the whole row at a third of the cost.
constexpr size_t SamplePiece = 256;
constexpr size_t SampleStride = 4 * SamplePiece;
constexpr size_t ScratchBytes = 5 * SamplePiece;

// Writes the row filtered with the type of the smallest estimated cost, its
// type byte first, to out (n + 1 bytes). scratch holds ScratchBytes.
void FilterRow(const uint8_t* cur, const uint8_t* prev, size_t n, int bpp, uint8_t* scratch, uint8_t* out) {
  // A row like the one above (blank paper) costs nothing with Up.
  if (std::memcmp(cur, prev, n) == 0) {
    out[0] = FilterUp;
    std::memset(out + 1, 0, n);
    return;
  }
  uint32_t costs[5] = {};
  for (size_t begin = 0; begin < n; begin += SampleStride) {
    size_t end = std::min(n, begin + SamplePiece);
    FilterAll(cur, prev, begin, end, bpp, scratch, SamplePiece);
    for (int t = 0; t < 5; ++t) costs[t] += FilterCost(scratch + t * SamplePiece, end - begin);
  }
  auto best = static_cast<PngFilter>(std::min_element(costs, costs + 5) - costs);
  out[0] = best;
  FilterOne(best, cur, prev, n, bpp, out + 1);
}

struct BandResult {
  std::string Text;  // ASCII85 lines
  uLong Adler = 1;
  size_t RawLength = 0;
  bool Done = false;
};

// A 24-bit bitmap as a picture of grey or RGB samples.
class BitmapPicture final : public TPicture {
 public:
  BitmapPicture(const TBitmap& bitmap, bool grey) : FBitmap(bitmap) {
    FFormat.Width = bitmap.Width();
    FFormat.Height = bitmap.Height();
    FFormat.Components = grey ? 1 : 3;
  }
  const TPictureFormat& Format() const override { return FFormat; }
  void ReadRow(int32_t y, uint8_t* samples) const override {
    ConvertRow(FBitmap.Scanline(y), FFormat.Width, FFormat.Components, samples);
  }

 private:
  const TBitmap& FBitmap;
  TPictureFormat FFormat;
};

// The row's samples with the bits after its last sample cleared, so that
// the stream does not depend on what the picture leaves there.
void ReadRow(const TPicture& picture, int y, uint8_t* samples) {
  const TPictureFormat& format = picture.Format();
  picture.ReadRow(y, samples);
  int usedBits = static_cast<int>((static_cast<uint64_t>(format.Width) * format.SamplesPerPixel() * format.Bits) % 8);
  if (usedBits != 0) samples[format.RowBytes() - 1] &= static_cast<uint8_t>(0xFF00 >> usedBits);
}

// The band's rows as they stand in the decompressed stream.
std::vector<uint8_t> BandSamples(const TPicture& picture, const Geometry& g, int firstRow, int endRow) {
  size_t samples = g.Samples(), rowBytes = g.StreamRowBytes();
  std::vector<uint8_t> band(rowBytes * static_cast<size_t>(endRow - firstRow));
  if (!g.Tagged()) {
    for (int y = firstRow; y < endRow; ++y) ReadRow(picture, y, band.data() + rowBytes * (y - firstRow));
    return band;
  }
  const int distance = g.FilterDistance();
  std::vector<uint8_t> current(samples), previous(samples, 0), scratch(ScratchBytes);
  if (firstRow > 0) ReadRow(picture, firstRow - 1, previous.data());
  for (int y = firstRow; y < endRow; ++y) {
    ReadRow(picture, y, current.data());
    FilterRow(current.data(), previous.data(), samples, distance, scratch.data(),
              band.data() + rowBytes * (y - firstRow));
    current.swap(previous);
  }
  return band;
}

// Raw deflate of the band, ending on a byte boundary.
std::string Deflate(const std::vector<uint8_t>& band, int level, int strategy, bool withHeader) {
  std::string out;
  if (withHeader) out.append(reinterpret_cast<const char*>(ZlibHeader), sizeof ZlibHeader);
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy) != Z_OK) {
    throw Exception("Out of memory while compressing an image");
  }
  // Level 7's long match chains buy little on predicted rows yet cost twice
  // the time: shorter chains keep text as small.
  if (level > 1 && strategy == Z_DEFAULT_STRATEGY) deflateTune(&z, 8, 32, 128, 32);
  size_t start = out.size();
  out.resize(start + deflateBound(&z, band.size()) + 16);
  z.next_in = const_cast<Bytef*>(band.data());
  z.avail_in = static_cast<uInt>(band.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data() + start);
  z.avail_out = static_cast<uInt>(out.size() - start);
  int rc = deflate(&z, Z_SYNC_FLUSH);
  size_t produced = out.size() - start - z.avail_out;
  deflateEnd(&z);
  if (rc != Z_OK || z.avail_in != 0) throw Exception("Image compression failed");
  out.resize(start + produced);
  return out;
}

void CompressBand(const TPicture& picture, const Geometry& g, const Options& options, int firstRow, int endRow,
                  bool withHeader, BandResult& result) {
  std::vector<uint8_t> band = BandSamples(picture, g, firstRow, endRow);
  std::string compressed;
  if (g.Tagged() && g.Format.Bits == 8 && !g.Format.Indexed()) {
    compressed = Deflate(band, options.Level, Z_RLE, withHeader);
  } else {
    // Predicted blank paper and text are mostly zeros: such a band goes to
    // the thorough level at once. Others try the fast level first.
    size_t zeros = static_cast<size_t>(std::count(band.begin(), band.end(), uint8_t{0}));
    bool redundant = zeros * 4 >= band.size() * 3;
    compressed = Deflate(band, redundant ? options.RedundantLevel : options.Level, Z_DEFAULT_STRATEGY, withHeader);
    if (!redundant && options.RedundantLevel > options.Level &&
        compressed.size() * options.RedundantRatio < band.size()) {
      compressed = Deflate(band, options.RedundantLevel, Z_DEFAULT_STRATEGY, withHeader);
    }
  }
  while (compressed.size() % 4 != 0) compressed.append(reinterpret_cast<const char*>(EmptyStoredBlock), 5);
  AppendAscii85(reinterpret_cast<const uint8_t*>(compressed.data()), compressed.size(), result.Text);
  result.Adler = adler32(adler32(0L, Z_NULL, 0), band.data(), static_cast<uInt>(band.size()));
  result.RawLength = band.size();
}

// The colour space: DeviceGray, DeviceRGB, or for a palette Indexed over
// one of them with the palette as a hexadecimal string in short lines.
std::string ColourSpace(const TPictureFormat& format) {
  const char* base = format.Components == 1 ? "/DeviceGray" : "/DeviceRGB";
  if (!format.Indexed()) return std::string(base) + " setcolorspace\n";
  const size_t colours = size_t{1} << format.Bits;
  std::string text = std::string("[/Indexed ") + base + " " + std::to_string(colours - 1) + " <";
  constexpr char Hex[] = "0123456789ABCDEF";
  for (size_t i = 0; i < colours * format.Components; ++i) {
    if (i % 32 == 0) text += "\n";
    uint8_t value = i < format.Palette.size() ? format.Palette[i] : 0;
    text += Hex[value >> 4];
    text += Hex[value & 15];
  }
  return text + "\n>] setcolorspace\n";
}

std::string DecodeArray(const TPictureFormat& format) {
  if (format.Indexed()) return "[0 " + std::to_string((1 << format.Bits) - 1) + "]";
  return format.Components == 1 ? "[0 1]" : "[0 1 0 1 0 1]";
}

std::string ImageHeader(const Geometry& g) {
  const TPictureFormat& format = g.Format;
  std::string w = std::to_string(format.Width), h = std::to_string(format.Height);
  std::string bits = std::to_string(format.Bits);
  std::string text = "/zorp_a85 currentfile /ASCII85Decode filter def\n";
  text += ColourSpace(format);
  text += "{ << /ImageType 1 /Width " + w + " /Height " + h + " /BitsPerComponent " + bits;
  text += " /Decode " + DecodeArray(format);
  text += "\n   /ImageMatrix [" + w + " 0 0 -" + h + " 0 " + h + "]\n   /DataSource zorp_a85 ";
  if (g.Tagged()) {
    text += "<< /Predictor 15 /Colors " + std::to_string(format.SamplesPerPixel()) + " /BitsPerComponent " + bits +
            " /Columns " + w + " >> ";
  }
  text += "/FlateDecode filter\n>> image zorp_a85 status { zorp_a85 flushfile } if } exec\n";
  return text;
}

}  // namespace

bool IsGrey(const TBitmap& bitmap, int threads) {
  std::atomic<bool> grey{true};
  constexpr int RowsPerTask = 64;
  int tasks = (bitmap.Height() + RowsPerTask - 1) / RowsPerTask;
  ParallelFor(tasks, ThreadCount(threads), [&](int task) {
    int end = std::min(bitmap.Height(), (task + 1) * RowsPerTask);
    for (int y = task * RowsPerTask; y < end && grey.load(std::memory_order_relaxed); ++y) {
      if (!RowIsGrey(bitmap.Scanline(y), bitmap.Width())) grey = false;
    }
  });
  return grey;
}

void WriteImage(const TBitmap& bitmap, Sink& sink, const Options& options) {
  WritePicture(BitmapPicture(bitmap, IsGrey(bitmap, ThreadCount(options.Threads))), sink, options);
}

void WritePicture(const TPicture& picture, Sink& sink, const Options& options) {
  int threads = ThreadCount(options.Threads);
  Geometry g{picture.Format(), options.RowPredictor};
  sink.Write(ImageHeader(g));

  const int height = g.Format.Height;
  int rowsPerBand = std::max(MinRowsPerBand, (height + BandsWanted - 1) / BandsWanted);
  int bandCount = (height + rowsPerBand - 1) / rowsPerBand;
  std::vector<BandResult> bands(bandCount);
  std::mutex lock;
  std::condition_variable doneSignal;
  std::atomic<int> next{0};
  std::atomic<bool> stop{false};
  std::exception_ptr failure;

  auto work = [&] {
    for (int b = next++; b < bandCount && !stop; b = next++) {
      BandResult result;
      try {
        CompressBand(picture, g, options, b * rowsPerBand, std::min(height, (b + 1) * rowsPerBand), b == 0, result);
      } catch (...) {
        std::lock_guard<std::mutex> guard(lock);
        if (!failure) failure = std::current_exception();
        stop = true;
      }
      std::lock_guard<std::mutex> guard(lock);
      bands[b] = std::move(result);
      bands[b].Done = true;
      doneSignal.notify_all();
    }
  };

  uLong adler = adler32(0L, Z_NULL, 0);
  {
    std::vector<std::jthread> workers;
    for (int t = 0; t < std::min(threads, bandCount); ++t) workers.emplace_back(work);
    // The pieces go out in order as they complete; a failure stops the
    // workers, which are joined before anything leaves this block.
    try {
      for (int b = 0; b < bandCount; ++b) {
        std::string text;
        {
          std::unique_lock<std::mutex> guard(lock);
          doneSignal.wait(guard, [&] { return bands[b].Done || failure; });
          if (failure) break;
          text = std::move(bands[b].Text);
        }
        adler = adler32_combine(adler, bands[b].Adler, static_cast<z_off_t>(bands[b].RawLength));
        sink.RequireAccepted();
        sink.Write(text);
      }
    } catch (...) {
      stop = true;
      throw;
    }
  }
  if (failure) std::rethrow_exception(failure);

  uint8_t tail[9];
  std::memcpy(tail, FinalStoredBlock, 5);
  tail[5] = static_cast<uint8_t>(adler >> 24);
  tail[6] = static_cast<uint8_t>(adler >> 16);
  tail[7] = static_cast<uint8_t>(adler >> 8);
  tail[8] = static_cast<uint8_t>(adler);
  std::string text;
  AppendAscii85Tail(tail, sizeof tail, text);
  sink.Write(text);
}

}  // namespace zorp::psimage
