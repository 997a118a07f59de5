/*
 * Breaks over-long UTF-8 lines by adding line feeds and copies every other byte as it is; it also
 * fills in the one-button message box request.
 */
#include "platform/ui.h"

#include <algorithm>

namespace zorp {

std::string BreakLongLines(std::string_view text, size_t maxChars) {
  // A zero limit returns the text unchanged, because the slicing below could never advance.
  if (maxChars == 0) return std::string(text);
  const auto isContinuation = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; };
  std::string out;
  out.reserve(text.size() + text.size() / maxChars + 1);
  size_t at = 0;
  while (at < text.size()) {
    size_t lineEnd = text.find_first_of("\r\n", at);
    if (lineEnd == std::string_view::npos) lineEnd = text.size();
    while (true) {
      // Where the line's next maxChars characters end.
      size_t end = at;
      for (size_t chars = 0; end < lineEnd && chars < maxChars; ++chars) {
        ++end;
        while (end < lineEnd && isContinuation(text[end])) ++end;
      }
      if (end >= lineEnd) break;
      const size_t window = std::max<size_t>(1, maxChars / 10);
      // With maxChars 20 the window is 2 bytes: for 18 x's, a blank and six y's the slice ends at
      // 20, byte 19 is no blank but byte 18 is, so the first line is the x's and the blank.
      for (size_t back = end; back > at && end - back < window; --back) {
        if (text[back - 1] == ' ') {
          end = back;
          break;
        }
      }
      out.append(text.substr(at, end - at));
      out += '\n';
      at = end;
    }
    out.append(text.substr(at, lineEnd - at));
    // The CR or LF itself is copied and skipped, so a CR LF pair passes unchanged as a CR, an
    // empty line and the LF.
    if (lineEnd < text.size()) out += text[lineEnd];
    at = lineEnd + 1;
  }
  return out;
}

void ShowMessageBox(UserInterface& ui, const std::string& caption, const std::string& text, DialogType type) {
  MessageBoxRequest box;
  box.Caption = caption;
  box.Text = text;
  box.Type = type;
  ui.MessageBox(box);
}

}  // namespace zorp
