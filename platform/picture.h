// A picture that the printer canvas draws, read row by row in its own
// sample format: a bilevel scan stays one bit a pixel and a palette picture
// keeps its palette, so that no picture is held twice or at more bits than
// it has while it is drawn.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zorp {

struct TPictureFormat {
  int32_t Width = 0;  // pixels of a row as stored, before any turn
  int32_t Height = 0;
  int Components = 3;  // of the colour space: 1 grey, 3 R G B
  int Bits = 8;        // per sample: 1, 2, 4 or 8
  // Indexed pictures: one sample a pixel, whose value picks the colour at
  // Palette[value * Components] (2^Bits colours). Empty: the samples are
  // the colours themselves.
  std::vector<uint8_t> Palette;
  // Quarter turns counter-clockwise (0 to 3) with which the rows lie in the
  // rectangle they are drawn into.
  int QuarterTurns = 0;

  bool Indexed() const { return !Palette.empty(); }
  int SamplesPerPixel() const { return Indexed() ? 1 : Components; }
  // Bytes of a row, the samples packed from the most significant bit on.
  size_t RowBytes() const { return (static_cast<size_t>(Width) * SamplesPerPixel() * Bits + 7) / 8; }
  bool Empty() const { return Width <= 0 || Height <= 0; }
  // The size as drawn, after the turn.
  int32_t DrawnWidth() const { return QuarterTurns % 2 ? Height : Width; }
  int32_t DrawnHeight() const { return QuarterTurns % 2 ? Width : Height; }
};

class TPicture {
 public:
  virtual ~TPicture() = default;
  virtual const TPictureFormat& Format() const = 0;
  // Writes row y (0 is the top row) as RowBytes() bytes. Called from several
  // threads at once for different rows; bits after the last sample of a row
  // may hold anything.
  virtual void ReadRow(int32_t y, uint8_t* samples) const = 0;
};

}  // namespace zorp
