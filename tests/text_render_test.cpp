// Text as the canvas measures and draws it: stacks of combining marks are
// cut at Unicode's stream-safe limit.
#include "printers/text_render.h"

#include <gtest/gtest.h>

namespace zorp {
namespace {

std::string Repeat(const std::string& text, int times) {
  std::string result;
  for (int i = 0; i < times; ++i) result += text;
  return result;
}

TEST(TextRenderTest, StreamSafeKeepsThirtyMarksOnACharacter) {
  const std::string acute = "\xCC\x81";          // U+0301, above
  const std::string dotBelow = "\xCC\xA3";       // U+0323, below
  const std::string music = "\xF0\x9D\x85\xA5";  // U+1D165, a four-byte mark
  const struct {
    std::string Text, Safe;
  } cases[] = {
      {"plain text", "plain text"},
      {"a" + Repeat(acute, 30) + "b", "a" + Repeat(acute, 30) + "b"},
      {"a" + Repeat(acute, 31) + "b", "a" + Repeat(acute, 30) + "b"},
      {"a" + Repeat(acute + dotBelow, 1000), "a" + Repeat(acute + dotBelow, 15)},
      // Every character begins a stack of its own.
      {Repeat("a" + Repeat(acute, 40), 3), Repeat("a" + Repeat(acute, 30), 3)},
      {Repeat(acute, 33) + " " + Repeat(music, 31), Repeat(acute, 30) + " " + Repeat(music, 30)},
  };
  for (const auto& c : cases) {
    std::string kept;
    EXPECT_EQ(textrender::StreamSafe(c.Text, kept), c.Safe) << c.Text.size();
  }
}

}  // namespace
}  // namespace zorp
