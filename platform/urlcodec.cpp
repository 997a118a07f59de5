/*
 * Converts percent escapes both ways. The two byte sets are built once as function-local statics.
 * DecodeEscapes reads the text once, left to right, and EncodeEscapes replaces each byte in the
 * set with the escape and two hexadecimal digits.
 */
#include "platform/urlcodec.h"

namespace zorp {

namespace {

int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

ByteSet MakeUnsafe() {
  ByteSet set;
  for (int c = 0; c <= 32; ++c) set.set(c);
  for (unsigned char c : std::string_view("\"%<>[\\]^_`{|}~")) set.set(c);
  for (int c = 127; c <= 255; ++c) set.set(c);
  return set;
}

ByteSet MakeReserved() {
  ByteSet set;
  for (unsigned char c : std::string_view("#&+/:;=?@")) set.set(c);
  return set;
}

}  // namespace

const ByteSet& UrlUnsafeChars() {
  static const ByteSet set = MakeUnsafe();
  return set;
}

const ByteSet& UrlReservedChars() {
  static const ByteSet set = MakeReserved();
  return set;
}

std::string DecodeEscapes(std::string_view text, char escape) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    char c = text[i];
    if (c != escape) {
      out += c;
      ++i;
      continue;
    }
    // n - i - 1 is the number of bytes after the escape, so "ab%4" decodes to "ab".
    if (n - i - 1 < 2) break;  // fewer than two bytes follow: the text ends here
    char next = text[i + 1];
    if (next == '\n') {
      i += 2;
      if (i < n && text[i] == '\r') ++i;
      continue;
    }
    if (next == '\r') {
      i += 2;
      if (i < n && text[i] == '\n') ++i;
      continue;
    }
    int hi = HexValue(static_cast<unsigned char>(next));
    int lo = HexValue(static_cast<unsigned char>(text[i + 2]));
    if (hi >= 0 && lo >= 0) {
      // "%41" gives 4 * 16 + 1 = 65. Skipping all three bytes means "%2541" decodes to "%41" and
      // not further.
      out += static_cast<char>(hi * 16 + lo);
      i += 3;
      continue;
    }
    // Only the escape is consumed, so the bytes after it are read again: "%%41" gives "%A".
    out += c;
    ++i;
  }
  return out;
}

std::string UrlDecode(std::string_view text) { return DecodeEscapes(text, '%'); }

std::string EncodeEscapes(std::string_view text, char escape, const ByteSet& escaped) {
  static constexpr char Hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (escaped.test(b)) {
      out += escape;
      // Byte 32 gives "%20": high nibble 2, low nibble 0.
      out += Hex[b >> 4];
      out += Hex[b & 15];
    } else {
      out += c;
    }
  }
  return out;
}

std::string UrlEncode(std::string_view text) {
  // The union is built once, at the first call.
  static const ByteSet set = UrlUnsafeChars() | UrlReservedChars();
  return EncodeEscapes(text, '%', set);
}

}  // namespace zorp
