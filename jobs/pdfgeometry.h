// Where a PDF page lands on the paper: the rectangle, in canvas pixels, into
// which the PDF job printer stretches the page's bitmap, and the quarter
// turns with which the page is rendered.
#pragma once

#include <cstdint>

#include "printers/QivPrinters.h"

namespace zorp {

struct TJobOptions;

struct TPdfPlacement {
  bool Turned = false;       // the page lies across the paper
  uint8_t RotationCode = 0;  // quarter turns clockwise handed to the renderer
  TRect Rect;                // Right = Left + width, Bottom = Top + height
  bool operator==(const TPdfPlacement&) const = default;
};

// The placement of a page of width x height points on a paper whose
// printable area is workRect, at dpi (the horizontal resolution, used for
// both axes). Auto-rotation (AutoRotate with Rotation 0) turns a page wider
// than high a quarter counter-clockwise; otherwise an odd Rotation turns it
// and Rotation, taken modulo 4, is the code. SizeMode 1 fits the page into
// WorkRect.Right x WorkRect.Bottom and centres it; any other value prints
// at actual size from the sheet's top-left corner, or centred on the work
// rectangle with Center. Lengths are rounded half to even. Sizes that do not
// come out as numbers (a page, resolution or paper of size 0) give 0.
TPdfPlacement PdfPageGeometry(int32_t dpi, double width, double height, const TRect& workRect,
                              const TJobOptions& options);

}  // namespace zorp
