// Page bitmaps for the benchmarks, as the PDF printer hands them to the
// canvas (600 dpi, 24-bit).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "platform/bitmap.h"

namespace zorp::bench {

// A photograph of 200 dpi with fine grain, scaled up to 600 dpi bilinearly
// (as the PDF engine renders it) and filling the page inside half-inch
// margins.
inline void FillPhotoPage(TBitmap& bitmap) {
  constexpr int Dpi = 600, Margin = Dpi / 2, Scale = 3, Grain = 6;
  std::mt19937 random(11);
  std::uniform_int_distribution<int> grain(-Grain, Grain);
  bitmap.Clear(0xFF);
  int sw = (bitmap.Width() - 2 * Margin) / Scale + 2, sh = (bitmap.Height() - 2 * Margin) / Scale + 2;
  std::vector<uint8_t> photo(static_cast<size_t>(sw) * sh * 3);
  for (int y = 0; y < sh; ++y) {
    for (int x = 0; x < sw; ++x) {
      double fx = x * Scale / double(Dpi), fy = y * Scale / double(Dpi);
      double base = 0.5 + 0.25 * std::sin(fx * 1.3 + std::cos(fy * 0.7) * 2) + 0.15 * std::sin(fy * 3.1 + fx * 0.4) +
                    0.06 * std::sin(fx * 17.0) * std::cos(fy * 13.0);
      double bgr[3] = {1.0 - base * 0.8, base * 0.9 + 0.05 * std::cos(fx * 5.0), base + 0.1 * std::sin(fy * 2.0)};
      for (int c = 0; c < 3; ++c) {
        int value = static_cast<int>(std::lround(bgr[c] * 255)) + grain(random);
        photo[(static_cast<size_t>(y) * sw + x) * 3 + c] = static_cast<uint8_t>(std::clamp(value, 0, 255));
      }
    }
  }
  for (int y = Margin; y < bitmap.Height() - Margin; ++y) {
    uint8_t* row = bitmap.Scanline(y);
    double sy = (y - Margin) / double(Scale);
    int y0 = static_cast<int>(sy);
    double ty = sy - y0;
    for (int x = Margin; x < bitmap.Width() - Margin; ++x) {
      double sx = (x - Margin) / double(Scale);
      int x0 = static_cast<int>(sx);
      double tx = sx - x0;
      for (int c = 0; c < 3; ++c) {
        auto at = [&](int i, int j) { return double(photo[(static_cast<size_t>(j) * sw + i) * 3 + c]); };
        double v = (1 - tx) * (1 - ty) * at(x0, y0) + tx * (1 - ty) * at(x0 + 1, y0) + (1 - tx) * ty * at(x0, y0 + 1) +
                   tx * ty * at(x0 + 1, y0 + 1);
        row[4 * x + c] = static_cast<uint8_t>(std::lround(v));
      }
      row[4 * x + 3] = 0;
    }
  }
}

}  // namespace zorp::bench
