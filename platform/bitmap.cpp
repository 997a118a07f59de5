/*
 * Sizes and clears a TBitmap's pixels. SetSize takes them from the attached storage when there is
 * one, and otherwise grows the heap buffer only when the new size needs more bytes than it holds.
 */
#include "platform/bitmap.h"

#include <cstring>

#include "platform/errors.h"

namespace zorp {

void TBitmap::SetSize(int width, int height) {
  if (width < 0 || height < 0)
    throw Exception("Invalid bitmap size " + std::to_string(width) + " x " + std::to_string(height));
  // For example, 100 x 50 needs 20000 bytes; the product is taken in size_t so large sizes do not
  // overflow int.
  size_t need = static_cast<size_t>(width) * static_cast<size_t>(height) * BytesPerPixel;
  if (FStorage) {
    FPixels = FStorage->Reserve(need);
  } else if (need > FCapacity) {
    FData = std::make_unique_for_overwrite<uint8_t[]>(need);
    FCapacity = need;
    FPixels = FData.get();
  }
  FWidth = width;
  FHeight = height;
}

void TBitmap::Clear(uint8_t value) {
  if (!Empty()) std::memset(FPixels, value, static_cast<size_t>(Stride()) * FHeight);
}

}  // namespace zorp
