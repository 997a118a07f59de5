// A picture held as packed rows in memory, for drawing pictures of a known
// format and content without the image library.
#pragma once

#include <cstring>
#include <utility>
#include <vector>

#include "platform/picture.h"

namespace zorp::test {

class TRowsPicture final : public TPicture {
 public:
  explicit TRowsPicture(TPictureFormat format)
      : FFormat(std::move(format)), Rows(FFormat.RowBytes() * static_cast<size_t>(FFormat.Height)) {}
  const TPictureFormat& Format() const override { return FFormat; }
  void ReadRow(int32_t y, uint8_t* samples) const override { std::memcpy(samples, Row(y), FFormat.RowBytes()); }
  uint8_t* Row(int32_t y) { return Rows.data() + FFormat.RowBytes() * static_cast<size_t>(y); }
  const uint8_t* Row(int32_t y) const { return Rows.data() + FFormat.RowBytes() * static_cast<size_t>(y); }
  // The sample of pixel x in row y (indexed or one-component pictures).
  unsigned Sample(int32_t x, int32_t y) const {
    const int bit = x * FFormat.Bits;
    return (Row(y)[bit / 8] >> (8 - FFormat.Bits - bit % 8)) & ((1u << FFormat.Bits) - 1);
  }
  void SetSample(int32_t x, int32_t y, unsigned value) {
    const int bit = x * FFormat.Bits, shift = 8 - FFormat.Bits - bit % 8;
    uint8_t& byte = Row(y)[bit / 8];
    byte = static_cast<uint8_t>((byte & ~(((1u << FFormat.Bits) - 1) << shift)) | (value << shift));
  }

 private:
  TPictureFormat FFormat;

 public:
  std::vector<uint8_t> Rows;
};

}  // namespace zorp::test
