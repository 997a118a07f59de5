// Percent escapes. Byte strings in, byte strings out; nothing raises.
#pragma once

#include <bitset>
#include <string>
#include <string_view>

namespace zorp {

using ByteSet = std::bitset<256>;

// Bytes 0..32, " % < > [ \ ] ^ _ ` { | } ~ and 127..255.
const ByteSet& UrlUnsafeChars();
// # & + / : ; = ? @
const ByteSet& UrlReservedChars();

// An escape character followed by two hexadecimal digits becomes one byte;
// an escape before a line break is dropped with the break (CR LF / LF CR
// pairs count once); fewer than two bytes after an escape end the text; any
// other escape stays. A decoded byte is never looked at again.
std::string DecodeEscapes(std::string_view text, char escape);
std::string UrlDecode(std::string_view text);

// Every byte in the set becomes the escape character and two upper-case
// hexadecimal digits.
std::string EncodeEscapes(std::string_view text, char escape, const ByteSet& escaped);
// Escapes UrlUnsafeChars and UrlReservedChars: only letters, digits and
// ! $ ' ( ) * , - . pass unchanged.
std::string UrlEncode(std::string_view text);

}  // namespace zorp
