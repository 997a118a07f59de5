/*
 * Table-driven tests fix how the percent-escape codec handles valid, malformed and truncated
 * escapes, which bytes encoding escapes, and that encoding then decoding gives back any byte
 * string.
 */
#include <gtest/gtest.h>

#include "platform/urlcodec.h"

namespace zorp {
namespace {

TEST(UrlDecodeTest, Table) {
  // Each pair is input then expected output: a percent without two hex digits stays literal, so
  // %%41 gives %A, a trailing one is dropped, and one before CR, LF, CRLF or LFCR removes that
  // break.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"%41%62", "Ab"},
      {"%4a", "J"},
      {"%4G", "%4G"},
      {"100% off", "100% off"},
      {"%%41", "%A"},
      {"abc%", "abc"},
      {"abc%4", "abc"},
      {"a%\nb", "ab"},
      {"a%\r\nb", "ab"},
      {"a%\n\rb", "ab"},
      {"a%\n\nb", "a\nb"},
      {"a%\rb", "ab"},
      {"a+b", "a+b"},
      {"%2541", "%41"},
      {"%00x", std::string("\0x", 2)},
      {"%FF", "\xFF"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(UrlDecode(in), out) << "input: " << in;
}

TEST(UrlEncodeTest, Table) {
  EXPECT_EQ(UrlEncode(""), "");
  EXPECT_EQ(UrlEncode("ab+/c=="), "ab%2B%2Fc%3D%3D");
  EXPECT_EQ(UrlEncode(" _~\xFF"), "%20%5F%7E%FF");
  EXPECT_EQ(UrlEncode("!*()'$,-."), "!*()'$,-.");
  EXPECT_EQ(UrlEncode("#&:;?@\"%<>[\\]^`{|}"), "%23%26%3A%3B%3F%40%22%25%3C%3E%5B%5C%5D%5E%60%7B%7C%7D");
}

// The 71 passed bytes and 185 escaped ones cover all 256; 176 unsafe plus 9 reserved equals 185,
// so the two sets are disjoint.
TEST(UrlEncodeTest, Escapes185BytesAndPasses71) {
  int passed = 0;
  for (int b = 0; b < 256; ++b) {
    std::string one(1, static_cast<char>(b));
    if (UrlEncode(one) == one) ++passed;
    else EXPECT_EQ(UrlEncode(one).size(), 3u);
  }
  EXPECT_EQ(passed, 71);
  EXPECT_EQ((UrlUnsafeChars() | UrlReservedChars()).count(), 185u);
  EXPECT_EQ(UrlUnsafeChars().count(), 176u);
  EXPECT_EQ(UrlReservedChars().count(), 9u);
}

TEST(UrlCodecTest, RoundTripsEveryByte) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(UrlDecode(UrlEncode(all)), all);
  // The round trip also holds with # as escape character and the only escaped byte.
  EXPECT_EQ(DecodeEscapes(EncodeEscapes("a#b", '#', ByteSet().set('#')), '#'), "a#b");
}

}  // namespace
}  // namespace zorp
