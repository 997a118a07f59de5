// A picture of 24-bit colour in memory. Each pixel is four bytes B, G, R and
// one unused byte: the layout that the PDF engine's BGRx bitmaps and cairo's
// RGB24 surfaces share on little-endian machines, so pages pass between
// them without conversion. Rows are Stride() bytes apart, top row first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace zorp {

class TBitmap {
 public:
  static constexpr int BytesPerPixel = 4;

  TBitmap() = default;
  TBitmap(int width, int height) { SetSize(width, height); }

  // Changes the size. The pixel buffer is kept when it is large enough, so a
  // bitmap reused for page after page does not allocate (and fault in) a new
  // buffer per page. The content is undefined after a resize.
  void SetSize(int width, int height);
  void Clear(uint8_t value);  // every byte of the visible area

  int Width() const { return FWidth; }
  int Height() const { return FHeight; }
  int Stride() const { return FWidth * BytesPerPixel; }
  bool Empty() const { return FWidth <= 0 || FHeight <= 0; }

  uint8_t* Data() { return FData.get(); }
  const uint8_t* Data() const { return FData.get(); }
  uint8_t* Scanline(int y) { return FData.get() + static_cast<size_t>(y) * Stride(); }
  const uint8_t* Scanline(int y) const { return FData.get() + static_cast<size_t>(y) * Stride(); }

 private:
  int FWidth = 0;
  int FHeight = 0;
  size_t FCapacity = 0;
  std::unique_ptr<uint8_t[]> FData;
};

}  // namespace zorp
