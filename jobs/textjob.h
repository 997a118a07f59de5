// Text job files (".ztxt"): plain UTF-8 text with its own page layout.
//
//   line 0      the settings line, "|"-separated fields (TextJobField)
//   lines 1..   the text, printed in order
//
// Lines end at CR LF, LF or CR. PrintTextFile (fileprinters.h) prints one
// such file; the pieces below are its rules, open to tests.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zorp {

// Positions of the settings fields. Lengths are in inches, the font size in
// points; flags are on only when exactly "1". Later fields are ignored.
namespace TextJobField {
inline constexpr int Orientation = 0;  // exactly "0": portrait, anything else landscape
inline constexpr int LayoutMode = 1;   // decimal integer, see TextLayoutMode
inline constexpr int FontName = 2;
inline constexpr int FontSize = 3;
inline constexpr int Bold = 4;
inline constexpr int Italic = 5;
inline constexpr int Underline = 6;
inline constexpr int StrikeOut = 7;
inline constexpr int Color = 8;  // HTML colour, black when unreadable
inline constexpr int LeftMargin = 9;
inline constexpr int TopMargin = 10;
inline constexpr int RightMargin = 11;
inline constexpr int BottomMargin = 12;
}  // namespace TextJobField

// The longest text line a job may have, in bytes. The layout holds a line
// and the wrapped line being built, each up to the line's length, on top of
// the job file: past this a job would take the program beyond its memory
// ceiling, so it ends with its error box. Tests lower it.
extern size_t TextLineByteLimit;
inline constexpr size_t DefaultTextLineByteLimit = size_t{512} << 20;

// Every layout number other than 1 to 4 is Left.
enum class TextLayoutMode { Left, Centred, Right, Justified, NoWrap };
TextLayoutMode TextLayoutModeOf(int32_t value);

// R + G * 256 + B * 65536 of "#RGB" or "#RRGGBB" (the "#" optional, only the
// leading run of identifier characters counts); defaultColor otherwise.
int32_t ParseHtmlColor(std::string_view text, int32_t defaultColor);
bool IsIdentChar(unsigned char c);
bool IsHexDigit(unsigned char c);

// The width of a text in device pixels in the document's font.
using TextWidthFunction = std::function<int32_t(const std::string&)>;

// The width of a text as TextWidthFunction gives it where that is at most
// limit; a text wider than limit may be measured only until that is clear,
// giving some width above limit. Widths are never negative. The layout asks
// no more: a word of megabytes is measured only as far as a line can hold.
using BoundedTextWidthFunction = std::function<int64_t(const std::string& text, int64_t limit)>;

// Widens a closed line of the justified mode by blanks in its gaps, from the
// right, until it is wider than width minus one blank (never by more than
// 2^20 blanks). A line without a gap (or a font whose blank has no width)
// cannot be widened and comes back as it is. Measures the line a few times
// whatever its width, on the understanding that a blank more never makes a
// line narrower.
std::string JustifyLine(std::string line, int64_t width, const TextWidthFunction& textWidth);
std::string JustifyLine(std::string line, int64_t width, const BoundedTextWidthFunction& textWidth);

// Word-wraps one text line into lines no wider than width where the words
// allow it. The first line begins with a blank and no word is broken; a word
// too wide for any line stands alone (after an empty line when it is the
// first). Closed lines are justified in the justified mode; the last is not.
std::vector<std::string> WrapTextLine(std::string_view line, int64_t width, TextLayoutMode mode,
                                      const TextWidthFunction& textWidth);

// The same, handing each wrapped line to emit as soon as it is complete
// (emit may take its text): what is kept is the line being built, never the
// text line's words or its other wrapped lines.
void WrapTextLine(std::string_view line, int64_t width, TextLayoutMode mode, const BoundedTextWidthFunction& textWidth,
                  const std::function<void(std::string& wrapped)>& emit);

}  // namespace zorp
