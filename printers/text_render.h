// Internal to printers/: text layout through pango, shared by the measuring
// of every canvas and the drawing of the PostScript canvas, so that what is
// measured is what is drawn. Main thread only.
#pragma once

#include <string>
#include <string_view>

#include "printers/QivPrinters.h"

struct _cairo;

namespace zorp::textrender {

// Advance width and line height of the text in the font, in pixels of the
// font's PixelsPerInch.
TSize MeasureText(const TFont& font, const std::string& text);

// The advance width alone, as MeasureText gives it, for less; beyond 32
// bits the largest 32-bit value.
int32_t MeasureWidth(const TFont& font, const std::string& text);
// The same where it is at most limit; a wider text is shaped only until
// that is clear, and gives some width above limit.
int32_t MeasureWidth(const TFont& font, const std::string& text, int32_t limit);

// The valid UTF-8 text without the combining marks beyond the thirtieth on
// any one character (Unicode's stream-safe limit); the text itself when it
// has none to drop, else a view of kept.
std::string_view StreamSafe(std::string_view text, std::string& kept);

// Draws the text with the top-left corner of its line box at (x, y) of the
// context's user space, whose unit is one pixel of the font's PixelsPerInch.
// Of a long text only what reaches onto the context's clip is drawn.
void ShowText(_cairo* cr, double x, double y, const TFont& font, const std::string& text);

}  // namespace zorp::textrender
