// libFuzzer target: the BMP reader must never read past the bytes it is
// given, whatever the header's sizes, offsets and counts say; it decodes or
// raises Exception.
#include <cstddef>
#include <cstdint>

#include "platform/bitmap.h"
#include "platform/bmp.h"
#include "platform/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zorp::TBitmap bitmap;
  try {
    zorp::LoadBitmapFromBmp({data, size}, bitmap);
  } catch (const zorp::Exception&) {
    return 0;
  }
  // A decoded picture is never larger than the bytes could describe.
  if (static_cast<size_t>(bitmap.Width()) * bitmap.Height() > size * 8) __builtin_trap();
  return 0;
}
