#include <algorithm>

#include "jobs/textjob.h"
#include "platform/text.h"

namespace zorp {

TextLayoutMode TextLayoutModeOf(int32_t value) {
  switch (value) {
    case 1:
      return TextLayoutMode::Centred;
    case 2:
      return TextLayoutMode::Right;
    case 3:
      return TextLayoutMode::Justified;
    case 4:
      return TextLayoutMode::NoWrap;
    default:
      return TextLayoutMode::Left;
  }
}

bool IsIdentChar(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

bool IsHexDigit(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

int32_t ParseHtmlColor(std::string_view text, int32_t defaultColor) {
  if (!text.empty() && text.front() == '#') text.remove_prefix(1);
  if (text.empty()) return defaultColor;
  size_t run = 0;
  while (run < text.size() && IsIdentChar(static_cast<unsigned char>(text[run]))) ++run;
  text = text.substr(0, run);
  if (run != 3 && run != 6) return defaultColor;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return IsHexDigit(static_cast<unsigned char>(c)); }))
    return defaultColor;
  auto hex = [&text](size_t i) {
    const char c = text[i];
    if (c <= '9') return c - '0';
    return (c | 0x20) - 'a' + 10;
  };
  int32_t r, g, b;
  if (run == 6) {
    r = hex(0) * 16 + hex(1);
    g = hex(2) * 16 + hex(3);
    b = hex(4) * 16 + hex(5);
  } else {
    r = hex(0) * 17;
    g = hex(1) * 17;
    b = hex(2) * 17;
  }
  return r + g * 256 + b * 65536;
}

std::string JustifyLine(std::string line, int64_t width, const TextWidthFunction& textWidth) {
  const int64_t blank = textWidth(" ");
  if (blank <= 0 || Trim(line).find(' ') == std::string::npos) return line;
  // Every blank widens the line, so this many insertions pass any width;
  // the bound only guards against a font that measures otherwise.
  const int64_t maxInsertions = std::max<int64_t>(width, 0) / blank + 2;
  int64_t insertions = 0;
  std::string gap = " ";
  size_t p = line.size();  // 1-based, like the positions below
  while (textWidth(line) <= width - blank && insertions <= maxInsertions) {
    line = Trim(line);
    if (gap.size() > line.size()) break;
    // The last run of gap that ends at or before position p - 1.
    size_t found = 0;
    if (p > gap.size()) {
      const size_t at = line.rfind(gap, p - gap.size() - 1);
      if (at != std::string::npos) found = at + 1;
    }
    p = found;
    if (p <= 1) {
      p = line.size();
      gap += ' ';
    } else {
      line.insert(p - 1, 1, ' ');
      ++insertions;
    }
  }
  return line;
}

std::vector<std::string> WrapTextLine(std::string_view line, int64_t width, TextLayoutMode mode,
                                      const TextWidthFunction& textWidth) {
  std::vector<std::string> wrapped;
  std::string current;
  int64_t measure = 0;
  for (const std::string& word : SplitDelimited(line, ' ', Delimiting::Loose)) {
    const int64_t withBlank = textWidth(" " + word);
    if (measure + withBlank > width) {
      wrapped.push_back(mode == TextLayoutMode::Justified ? JustifyLine(std::move(current), width, textWidth)
                                                          : std::move(current));
      current = word;
      measure = textWidth(word + " ");
    } else {
      current += ' ';
      current += word;
      measure += withBlank;
    }
  }
  wrapped.push_back(std::move(current));
  return wrapped;
}

}  // namespace zorp
