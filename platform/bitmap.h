// A picture of 24-bit colour in memory. Each pixel is four bytes B, G, R and
// one unused byte: the layout that the PDF engine's BGRx bitmaps and cairo's
// RGB24 surfaces share on little-endian machines, so pages pass between
// them without conversion. Rows are Stride() bytes apart, top row first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace zorp {

// Where a bitmap's pixels live when not on the heap (memory shared with
// another process, say).
class TPixelStorage {
 public:
  virtual ~TPixelStorage() = default;
  // At least `bytes` of pixels, valid until the next call or the storage's
  // end; what they held before need not be kept. Raises when it cannot.
  virtual uint8_t* Reserve(size_t bytes) = 0;
};

class TBitmap {
 public:
  static constexpr int BytesPerPixel = 4;

  TBitmap() = default;
  TBitmap(int width, int height) { SetSize(width, height); }
  // An empty bitmap whose pixels will lie in `storage`.
  explicit TBitmap(std::unique_ptr<TPixelStorage> storage) : FStorage(std::move(storage)) {}

  // Changes the size. The pixel buffer is kept when it is large enough, so a
  // bitmap reused for page after page does not allocate (and fault in) a new
  // buffer per page. The content is undefined after a resize.
  void SetSize(int width, int height);
  void Clear(uint8_t value);  // every byte of the visible area

  int Width() const { return FWidth; }
  int Height() const { return FHeight; }
  int Stride() const { return FWidth * BytesPerPixel; }
  bool Empty() const { return FWidth <= 0 || FHeight <= 0; }

  uint8_t* Data() { return FPixels; }
  const uint8_t* Data() const { return FPixels; }
  uint8_t* Scanline(int y) { return FPixels + static_cast<size_t>(y) * Stride(); }
  const uint8_t* Scanline(int y) const { return FPixels + static_cast<size_t>(y) * Stride(); }
  // Null for pixels on the heap.
  TPixelStorage* Storage() const { return FStorage.get(); }

 private:
  int FWidth = 0;
  int FHeight = 0;
  size_t FCapacity = 0;
  std::unique_ptr<uint8_t[]> FData;
  std::unique_ptr<TPixelStorage> FStorage;
  uint8_t* FPixels = nullptr;
};

}  // namespace zorp
