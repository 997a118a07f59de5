// libFuzzer target: word wrapping and justification of text job lines must
// end for every line and every font, only move blanks, never break a word,
// and lay out exactly as the rule stepped one blank at a time; the colour
// parser must never read past its text.
//
// Input: byte 0 the text width in tens of pixels, byte 1 the layout mode,
// byte 2 the width of a blank (0 included), then the line. Other bytes are
// as wide as their value modulo 13 (0 included).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "jobs/textjob.h"
#include "platform/text.h"
#include "tests/support/text_layout_reference.h"

namespace {

// The text without its blanks, ends trimmed as justification trims them.
std::string WithoutBlanks(const std::string& text) {
  std::string kept;
  for (char c : zorp::Trim(text))
    if (c != ' ') kept += c;
  return kept;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const int64_t width = data[0] * 10;
  const zorp::TextLayoutMode mode = zorp::TextLayoutModeOf(data[1] % 6);
  const int32_t blank = data[2] % 40;
  const std::string line(reinterpret_cast<const char*>(data + 3), size - 3);
  const zorp::TextWidthFunction measure = [blank](const std::string& text) {
    int32_t width = 0;
    for (unsigned char c : text) width += c == ' ' ? blank : c % 13;
    return width;
  };

  (void)zorp::ParseHtmlColor(line, 0);
  const std::string justified = zorp::JustifyLine(line, width, measure);
  if (WithoutBlanks(justified) != WithoutBlanks(line)) __builtin_trap();
  if (justified != zorp::test::SteppedJustifyLine(line, width, measure)) __builtin_trap();
  const std::vector<std::string> wrapped = zorp::WrapTextLine(line, width, mode, measure);
  for (const std::string& one : wrapped) {
    // Every wrapped line is made of whole words of the line.
    if (WithoutBlanks(one).size() > WithoutBlanks(line).size()) __builtin_trap();
  }
  if (wrapped != zorp::test::SteppedWrapTextLine(line, width, mode, measure)) __builtin_trap();
  return 0;
}
