// The job buffer: one print job as bytes, as the download hands it over.
//
//   offset 0      4 bytes   N, payload length (32-bit little-endian, signed)
//   offset 4      N bytes   payload
//   offset 4 + N  1 byte    printer target kind
//   offset 5 + N  rest      target text, "|"-separated fields
//
// Payloads: "qelPF:" file job, "qelPFG:" file group, else raw printer
// commands, optionally prefixed "PCC=" digits "|" (the copies).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zorp {

inline constexpr size_t JobPayloadLengthSize = 4;
inline constexpr std::string_view FileJobPrefix = "qelPF:";
inline constexpr std::string_view FileGroupJobPrefix = "qelPFG:";
inline constexpr std::string_view RawCopiesMarker = "PCC=";

enum class PrinterTargetKind : uint8_t {
  DefaultPrinter = 0,
  NamedPrinter = 1,
  ParallelPort = 2,
  SerialPort = 3,
  NetworkPrinter = 4,
  DialogPrinter = 5,
};

// Exactly four bytes give a little-endian two's-complement value; any other
// length gives 0.
int32_t BytesToInt32(std::string_view bytes);

struct JobBufferParts {
  std::string_view Payload;
  uint8_t Kind = 0;
  std::string_view TargetText;
  // Not empty when the buffer cannot be cut: its length field is negative or
  // runs past the buffer, or no kind byte follows the payload.
  std::string Error;
};

// Cuts a job buffer into its parts. Never reads past the buffer.
JobBufferParts SplitJobBuffer(std::string_view buffer);

bool IsFileJob(std::string_view payload);
bool IsFileGroupJob(std::string_view payload);

// Reads the optional copies prefix of raw commands: returns the copies and
// sets dataStart to the first byte of the commands proper (at most the
// payload's length). Raises EConvertError for a prefix without digits or a
// count beyond 32 bits.
int32_t ParseRawCopies(std::string_view data, int32_t& dataStart);

}  // namespace zorp
