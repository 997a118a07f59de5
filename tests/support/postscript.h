// PostScript in tests: rendering a spool file back to pixels with
// ghostscript, and looking at the pixels.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zorp::test {

// An RGB picture, 3 bytes per pixel, rows top first.
struct TRaster {
  int Width = 0;
  int Height = 0;
  std::vector<uint8_t> Rgb;
  const uint8_t* At(int x, int y) const { return Rgb.data() + (static_cast<size_t>(y) * Width + x) * 3; }
  uint32_t Pixel(int x, int y) const {  // 0xRRGGBB
    const uint8_t* p = At(x, y);
    return (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2];
  }
};

// The smallest rectangle holding every pixel for which the predicate holds;
// Right and Bottom are just outside. Empty (all zero) when there is none.
struct TBox {
  int Left = 0, Top = 0, Right = 0, Bottom = 0;
  bool Empty() const { return Right <= Left || Bottom <= Top; }
};
template <class Predicate>
TBox FindBox(const TRaster& raster, Predicate predicate) {
  TBox box{raster.Width, raster.Height, 0, 0};
  for (int y = 0; y < raster.Height; ++y) {
    for (int x = 0; x < raster.Width; ++x) {
      if (!predicate(raster.Pixel(x, y))) continue;
      box.Left = std::min(box.Left, x);
      box.Top = std::min(box.Top, y);
      box.Right = std::max(box.Right, x + 1);
      box.Bottom = std::max(box.Bottom, y + 1);
    }
  }
  return box.Empty() ? TBox{} : box;
}

// Reads a binary PPM (P6, maxval 255); an empty raster when it is not one.
TRaster ReadPpm(const std::string& path);

// Renders every page of a PostScript file at the resolution with
// ghostscript (-dSAFER, time-limited) into RGB rasters, in page order.
// Raises std::runtime_error with ghostscript's output when it fails.
std::vector<TRaster> RenderPostScript(const std::string& path, int dpi);

}  // namespace zorp::test
