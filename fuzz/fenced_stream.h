// For the fuzz targets of our readers of pictures before they are decoded:
// the input follows Prefix bytes of other data, read through a stream that
// aborts on any read of them (a reader that goes before its picture) and
// counts the bytes read (a reader that reads far more than there is).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/stream.h"

namespace fuzzing {

constexpr int64_t Prefix = 3;

class TFencedStream final : public zorp::TStream {
 public:
  explicit TFencedStream(std::string bytes) : FBytes(std::move(bytes)) {}
  size_t Read(void* buffer, size_t count) override {
    const int64_t at = FBytes.Position();
    const size_t n = FBytes.Read(buffer, count);
    if (n > 0 && at < Prefix) std::abort();
    Total += n;
    return n;
  }
  void Write(const void*, size_t) override { std::abort(); }
  int64_t Seek(int64_t offset, zorp::SeekOrigin origin) override { return FBytes.Seek(offset, origin); }
  int64_t Size() override { return FBytes.Size(); }
  uint64_t Total = 0;

 private:
  zorp::TMemoryStream FBytes;
};

}  // namespace fuzzing
