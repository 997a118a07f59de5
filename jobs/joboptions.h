// The option block at the end of PDF (".zpdf") and multi-page TIFF (".ztif")
// job files, and its two readers.
//
// JobOptionsTrailer layout: text directly after the document's last byte,
//
//   field 0 "|" field 1 "|" ... "|" last option field "|" L
//
// where L, in decimal, is the length in bytes of the whole block from the
// first byte of field 0 through L's own last digit; nothing follows it.
// Fields are split at "|" only (blanks belong to the field; a field that
// begins with a double quote runs to the next single double quote). Kinds:
//   flag      true when its first character is "1"
//   number    decimal integer, optional sign (StrToInt)
//   prompt    "D" for DefaultDuplexPrompt, else Base64 of the text (lenient)
//   password  "N" for none, else Base64 of the password's bytes, or of its
//             RSA ciphertext under the request's key when passwords travel
//             encrypted
// Example (TIFF, 24 bytes): 0|1-3,5|0|1|1|D|0|1|1|24
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zorp {

class TMemoryStream;
class TStream;
class TRsaKeyMaterial;
class UserInterface;

namespace JobOptionsTrailer {

constexpr char Separator = '|';

// Field positions of a ".ztif" block; Length is L's position.
enum TiffField : size_t {
  TiffGrayscale = 0,     // flag
  TiffPages = 1,         // text
  TiffReverseOrder = 2,  // flag
  TiffRotation = 3,      // number
  TiffManualDuplex = 4,  // flag
  TiffDuplexPrompt = 5,  // prompt
  TiffAutoRotate = 6,    // flag
  TiffCenter = 7,        // flag
  TiffSizeMode = 8,      // number
  TiffLength = 9,        // number; fields between SizeMode and L are ignored
};

// Field positions of a ".zpdf" block.
enum PdfField : size_t {
  PdfGrayscale = 0,     // flag
  PdfAnnotations = 1,   // flag
  PdfPages = 2,         // text
  PdfReverseOrder = 3,  // flag
  PdfRotation = 4,      // number
  PdfPassword = 5,      // password
  PdfManualDuplex = 6,  // flag
  PdfDuplexPrompt = 7,  // prompt
  PdfAutoRotate = 8,    // flag
  PdfCenter = 9,        // flag
  PdfSizeMode = 10,     // number
  PdfLength = 11,       // number
};

// Field values that stand for something other than their text.
constexpr std::string_view DefaultPromptMarker = "D";
constexpr std::string_view NoPasswordMarker = "N";

}  // namespace JobOptionsTrailer

// The text of the "Duplex" pause when the block asks for the built-in one.
extern const std::string DefaultDuplexPrompt;

// What the PDF and TIFF job options have alike. A default record has empty
// texts (DuplexPrompt too: only a reader puts DefaultDuplexPrompt there).
struct TJobOptions {
  bool Grayscale = false;
  bool ReverseOrder = false;  // the sequence from last to first, each duplex half by itself
  bool ManualDuplex = false;  // every second page, a "Duplex" pause, then the others
  bool AutoRotate = false;    // with Rotation 0: portrait paper, landscape pages turned
  bool Center = false;        // centre a page printed at actual size
  std::string Pages;          // "A" or empty: all; else "1,3,5-7" (pages counted from 1)
  std::string DuplexPrompt;
  int32_t Rotation = 0;  // quarter turns clockwise, 0 to 3
  int32_t SizeMode = 0;  // 1: fit to the paper; else actual size
};

struct TZTIFOptions : TJobOptions {};

struct TZPDFOptions : TJobOptions {
  bool Annotations = false;  // render the document's annotations
  std::string Password;      // the document's password, empty for none
};

// Reads the block at the end of a whole TIFF job file and cuts it off: the
// stream's size drops by L. key is accepted and not used. The stream's
// position is left at its end. Options is written only on success. Raises
// EReadError when the stream holds no "|" or L does not fit in it,
// EConvertError when L or a number field is no integer, EListError when a
// field is missing.
void ReadTiffJobOptions(TZTIFOptions& options, TStream& stream, const TRsaKeyMaterial* key);

// Reads the block at the end of a whole PDF job file; the stream's bytes stay
// as they are, block included. With a key the password field is RSA-decrypted
// with it; when that fails, the error box "Error while decrypting password: "
// (class name, CR LF, message) is shown on ui and the reader returns without
// writing options. Raises as ReadTiffJobOptions otherwise.
void ReadPdfJobOptions(TZPDFOptions& options, TStream& stream, const TRsaKeyMaterial* key, UserInterface& ui);

}  // namespace zorp
