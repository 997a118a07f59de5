/*
 * Splits delimited fields strictly or loosely, splits lines, parses integers and floats, converts
 * Base64 both ways, and offers ASCII case and path helpers. The readers hand out views into the
 * caller's text, which must outlive them. The exception is a loose quoted field holding a doubled
 * quote: its view points into the reader's own buffer, which the next such field overwrites.
 */
#include "platform/text.h"

#include <uuid/uuid.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "platform/errors.h"

namespace zorp {

namespace {

// Every control byte and the space count as blanks, tabs and line ends included.
bool IsLooseSeparator(unsigned char c) { return c <= 32; }

// Reads a quoted field starting at text[pos] == '"'; returns the position
// after the closing quote (or the end).
size_t ReadQuoted(std::string_view text, size_t pos, std::string& field) {
  // Skips the opening quote. For "a""b",c the doubled quote yields one quote, the field is a"b,
  // and the index of the comma (6) is returned; with no closing quote the rest of the text is
  // taken.
  ++pos;
  while (pos < text.size()) {
    if (text[pos] == '"') {
      if (pos + 1 < text.size() && text[pos + 1] == '"') {
        field += '"';
        pos += 2;
        continue;
      }
      return pos + 1;
    }
    field += text[pos++];
  }
  return pos;
}

}  // namespace

std::vector<std::string> SplitDelimited(std::string_view text, char delimiter, Delimiting mode) {
  std::vector<std::string> fields;
  size_t pos = 0;
  const size_t n = text.size();
  // Only the delimiter separates, blanks are kept, and a field is quoted only when its first byte
  // is a quote.
  if (mode == Delimiting::Strict) {
    if (n == 0) return fields;
    while (true) {
      std::string field;
      if (pos < n && text[pos] == '"') {
        pos = ReadQuoted(text, pos, field);
      } else {
        while (pos < n && text[pos] != delimiter) field += text[pos++];
      }
      fields.push_back(std::move(field));
      if (pos >= n) break;
      if (text[pos] == delimiter) {
        ++pos;
        // A delimiter at the very end adds one empty field, so a,b, gives three fields.
        if (pos >= n) {
          fields.emplace_back();
          break;
        }
      }
    }
    return fields;
  }
  // Each view is copied, because a loose field may point into the reader's buffer.
  LooseFieldReader reader(text, delimiter);
  for (std::string_view field; reader.Next(field);) fields.emplace_back(field);
  return fields;
}

bool LooseFieldReader::Next(std::string_view& field) {
  // Any byte 0..32 (and the delimiter) separates; runs count once.
  const std::string_view text = FText;
  const size_t n = text.size();
  auto isSep = [this](unsigned char c) { return IsLooseSeparator(c) || c == static_cast<unsigned char>(FDelimiter); };
  size_t pos = FPos;
  while (pos < n && isSep(static_cast<unsigned char>(text[pos]))) ++pos;
  if (pos >= n) {
    FPos = n;
    return false;
  }
  const size_t start = pos;
  // An unquoted field runs to the next separator; quotes inside it are kept.
  if (text[pos] != '"') {
    while (pos < n && !isSep(static_cast<unsigned char>(text[pos]))) ++pos;
    field = text.substr(start, pos - start);
    FPos = pos;
    return true;
  }
  // A quoted field is a view of the text between its quotes unless a doubled
  // quote stands in it.
  const size_t close = text.find('"', start + 1);
  // The first quote after the opening one either closes the field or starts a doubled quote. When
  // another quote does not follow it, the field holds no doubled quote and is returned as a view;
  // an unclosed quote takes the rest.
  if (close == std::string_view::npos || close + 1 >= n || text[close + 1] != '"') {
    const size_t end = close == std::string_view::npos ? n : close;
    field = text.substr(start + 1, end - start - 1);
    FPos = close == std::string_view::npos ? n : close + 1;
    return true;
  }
  // Doubled quotes must be collapsed, so the field is built in FUnquoted.
  FUnquoted.clear();
  FPos = ReadQuoted(text, start, FUnquoted);
  field = FUnquoted;
  return true;
}

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  LineReader reader(text);
  for (std::string_view line; reader.Next(line);) lines.emplace_back(line);
  return lines;
}

bool LineReader::Next(std::string_view& line) {
  const size_t start = FPos;
  if (start >= FText.size()) return false;
  size_t end = start;
  while (end < FText.size() && FText[end] != '\n' && FText[end] != '\r') ++end;
  if (end == FText.size()) {
    line = FText.substr(start);
    FPos = FText.size();
    return true;
  }
  line = FText.substr(start, end - start);
  // CRLF counts as one break, so a\r\nb gives two lines; a lone CR or LF also ends a line, and a
  // final break adds no empty line.
  FPos = end + ((FText[end] == '\r' && end + 1 < FText.size() && FText[end + 1] == '\n') ? 2 : 1);
  return true;
}

// nearbyint follows the current rounding mode, ties to even by default: 2.5 gives 2, 3.5 gives 4.
int64_t RoundHalfEven(double value) { return static_cast<int64_t>(std::nearbyint(value)); }

bool TryStrToInt(std::string_view text, int32_t& value) {
  // Leading blanks are accepted, as the platform's conversion does; nothing may follow.
  size_t pos = 0;
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '-' || text[pos] == '+')) {
    negative = text[pos] == '-';
    ++pos;
  }
  if (pos >= text.size()) return false;
  uint64_t magnitude = 0;
  for (; pos < text.size(); ++pos) {
    char c = text[pos];
    if (c < '0' || c > '9') return false;
    magnitude = magnitude * 10 + static_cast<uint64_t>(c - '0');
    // Stopping just above 2^32 keeps the uint64 from overflowing on long digit runs, while any
    // value out of the int32 range is still recognised.
    if (magnitude > (1ULL << 32)) return false;
  }
  if (negative) {
    // The negative side reaches one further: -2147483648 is accepted, 2147483648 is not.
    if (magnitude > 2147483648ULL) return false;
    value = static_cast<int32_t>(-static_cast<int64_t>(magnitude));
  } else {
    if (magnitude > 2147483647ULL) return false;
    value = static_cast<int32_t>(magnitude);
  }
  return true;
}

int32_t StrToInt(std::string_view text) {
  int32_t value = 0;
  if (!TryStrToInt(text, value)) throw EConvertError("\"" + std::string(text) + "\" is an invalid integer");
  return value;
}

bool TryStrToFloat(std::string_view text, double& value) {
  std::string s = Trim(text);
  if (s.empty()) return false;
  const char* first = s.data();
  // from_chars takes no leading plus, so it is skipped; blanks were trimmed, and the whole rest
  // must parse: " 1.5e3 " gives 1500.
  if (*first == '+') ++first;
  auto [ptr, ec] = std::from_chars(first, s.data() + s.size(), value, std::chars_format::general);
  return ec == std::errc() && ptr == s.data() + s.size();
}

double StrToFloat(std::string_view text) {
  double value = 0;
  if (!TryStrToFloat(text, value)) throw EConvertError("\"" + std::string(text) + "\" is an invalid float");
  return value;
}

namespace {
constexpr char Base64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string Base64Encode(std::string_view data) {
  std::string out;
  // Every started group of 3 bytes takes 4 characters: 4 bytes give 8.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<unsigned char>(data[k]); };
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += Base64Alphabet[(v >> 18) & 63];
    out += Base64Alphabet[(v >> 12) & 63];
    out += Base64Alphabet[(v >> 6) & 63];
    out += Base64Alphabet[v & 63];
  }
  size_t rest = data.size() - i;
  // One leftover byte gives two characters and two pads; two bytes give three characters and one
  // pad.
  if (rest == 1) {
    uint32_t v = byte(i) << 16;
    out += Base64Alphabet[(v >> 18) & 63];
    out += Base64Alphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8);
    out += Base64Alphabet[(v >> 18) & 63];
    out += Base64Alphabet[(v >> 12) & 63];
    out += Base64Alphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string Base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  uint32_t group = 0;
  int count = 0;
  bool padded = false;
  for (unsigned char c : text) {
    if (c == '=') {
      padded = true;
      break;
    }
    int v = Base64Value(c);
    // Bytes outside the alphabet, such as line breaks, are skipped.
    if (v < 0) continue;
    group = (group << 6) | static_cast<uint32_t>(v);
    if (++count == 4) {
      out += static_cast<char>((group >> 16) & 0xFF);
      out += static_cast<char>((group >> 8) & 0xFF);
      out += static_cast<char>(group & 0xFF);
      group = 0;
      count = 0;
    }
  }
  // A partial last group counts only when the padding follows it.
  if (padded) {
    // Two sextets hold 12 bits, whose top 8 are one byte; three hold 18 bits, whose top 16 are two
    // bytes.
    if (count == 2) {
      out += static_cast<char>((group >> 4) & 0xFF);
    } else if (count == 3) {
      out += static_cast<char>((group >> 10) & 0xFF);
      out += static_cast<char>((group >> 2) & 0xFF);
    }
  }
  return out;
}

std::string LowerCase(std::string_view text) {
  std::string s(text);
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string UpperCase(std::string_view text) {
  std::string s(text);
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Only ASCII letters fold, so other bytes must match exactly.
bool SameText(std::string_view a, std::string_view b) { return a.size() == b.size() && LowerCase(a) == LowerCase(b); }

bool ContainsText(std::string_view text, std::string_view part) {
  return LowerCase(text).find(LowerCase(part)) != std::string::npos;
}

bool StartsText(std::string_view prefix, std::string_view text) {
  return text.size() >= prefix.size() && SameText(text.substr(0, prefix.size()), prefix);
}

std::string Trim(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && static_cast<unsigned char>(text[b]) <= 32) ++b;
  while (e > b && static_cast<unsigned char>(text[e - 1]) <= 32) --e;
  return std::string(text.substr(b, e - b));
}

std::string IncludeTrailingSlash(std::string_view path) {
  std::string p(path);
  if (p.empty() || p.back() != '/') p += '/';
  return p;
}

std::string NumberedName(std::string_view name, uint64_t n) {
  size_t dot = name.rfind('.');
  // A dot at index 0 starts a hidden name, not an extension: report.pdf with 2 gives report
  // (2).pdf, and .profile gives .profile (2).
  if (dot == std::string_view::npos || dot == 0) dot = name.size();
  return std::string(name.substr(0, dot)) + " (" + std::to_string(n) + ")" + std::string(name.substr(dot));
}

std::string TempFolder() {
  // The first non-empty variable in this order wins; the result always ends with a slash.
  for (const char* name : {"TEMP", "TMP", "TMPDIR"}) {
    const char* v = std::getenv(name);
    if (v && *v) return IncludeTrailingSlash(v);
  }
  return "/tmp/";
}

std::string NewGuidText() {
  uuid_t id;
  uuid_generate_random(id);
  // Holds the 36 characters and the terminating NUL that uuid_unparse_upper writes.
  char buf[37];
  uuid_unparse_upper(id, buf);
  return std::string("{") + buf + "}";
}

}  // namespace zorp
