// Text helpers shared by every subsystem. Texts are byte strings: nothing
// here converts between character sets.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zorp {

enum class Delimiting { Strict, Loose };

// Splits delimited text into fields. Strict: a field ends only at the
// delimiter, a delimiter at the very end adds an empty field. Loose: every
// byte from 0 to 32 separates, a run of them counts once, and separators at
// the ends give no field. In both, a field that starts with a double quote
// runs to the next double quote that is not doubled (quotes dropped, "" inside
// stands for one, unclosed runs to the end) and text right after the closing
// quote starts the next field. An empty text gives no field.
std::vector<std::string> SplitDelimited(std::string_view text, char delimiter, Delimiting mode = Delimiting::Strict);

// Splits at CR LF, LF or CR (each one break); a break at the very end adds
// no empty line; an empty text has no lines.
std::vector<std::string> SplitLines(std::string_view text);

// The lines of SplitLines one at a time, as views into the text, which must
// outlive the reader: a text of millions of lines is never held twice.
class LineReader {
 public:
  explicit LineReader(std::string_view text) : FText(text) {}
  // The next line; false after the last.
  bool Next(std::string_view& line);

 private:
  std::string_view FText;
  size_t FPos = 0;
};

// The fields of SplitDelimited(text, delimiter, Delimiting::Loose) one at a
// time. A field is a view into the text, or into the reader where a doubled
// double quote had to be undone; it is valid until the next call.
class LooseFieldReader {
 public:
  LooseFieldReader(std::string_view text, char delimiter) : FText(text), FDelimiter(delimiter) {}
  // The next field; false after the last.
  bool Next(std::string_view& field);

 private:
  std::string_view FText;
  char FDelimiter;
  size_t FPos = 0;
  std::string FUnquoted;
};

// Nearest integer, halves to the even neighbour (112.5 -> 112, 359.5 -> 360).
int64_t RoundHalfEven(double value);

// Decimal text to a 32-bit integer: leading blanks, an optional sign and
// digits. Raises EConvertError
// '"%s" is an invalid integer' for anything else or a value beyond 32 bits.
int32_t StrToInt(std::string_view text);
bool TryStrToInt(std::string_view text, int32_t& value);
// Decimal text with "." as the decimal separator; raises EConvertError
// '"%s" is an invalid float'.
double StrToFloat(std::string_view text);
bool TryStrToFloat(std::string_view text, double& value);

// Base64 with the standard alphabet, "=" padding and no line breaks.
std::string Base64Encode(std::string_view data);
// Lenient decoding: bytes outside the alphabet are skipped, decoding ends at
// the first "="; a last group of two or three characters yields its bytes
// only when "=" follows it.
std::string Base64Decode(std::string_view text);

std::string LowerCase(std::string_view text);  // ASCII letters only
std::string UpperCase(std::string_view text);
bool SameText(std::string_view a, std::string_view b);
// Containment without regard to ASCII letter case.
bool ContainsText(std::string_view text, std::string_view part);
bool StartsText(std::string_view prefix, std::string_view text);
std::string Trim(std::string_view text);  // drops bytes 0..32 at both ends

// The temporary folder: $TEMP, else $TMP, else $TMPDIR, else "/tmp/",
// always with a trailing "/".
std::string TempFolder();
std::string IncludeTrailingSlash(std::string_view path);

// The n-th name that stands in for a taken file name: " (n)" before the
// extension ("notes.txt", 2 -> "notes (2).txt"; a name without an extension,
// or whose only "." leads, gets it at the end). The blank ends any tag that
// stands right before the extension, so the name's tags read as before.
std::string NumberedName(std::string_view name, uint64_t n);

// A new GUID as "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case.
std::string NewGuidText();

}  // namespace zorp
