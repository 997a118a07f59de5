/*
 * Cuts a downloaded job buffer into payload, target kind byte and target text, each a view into
 * the buffer, and reads the prefixes a payload may start with. SplitJobBuffer checks the length
 * field before slicing, so every later substr stays inside the buffer; ParseRawCopies then takes
 * the copies off the front of raw commands.
 */
#include "jobs/jobbuffer.h"

#include "platform/text.h"

namespace zorp {

int32_t BytesToInt32(std::string_view bytes) {
  if (bytes.size() != 4) return 0;
  // Each byte goes through uint8_t first so a high byte is not sign-extended: bytes FF 00 00 00
  // give 255, bytes 00 00 00 80 give -2147483648.
  uint32_t v = static_cast<uint32_t>(static_cast<uint8_t>(bytes[0])) |
               static_cast<uint32_t>(static_cast<uint8_t>(bytes[1])) << 8 |
               static_cast<uint32_t>(static_cast<uint8_t>(bytes[2])) << 16 |
               static_cast<uint32_t>(static_cast<uint8_t>(bytes[3])) << 24;
  return static_cast<int32_t>(v);
}

JobBufferParts SplitJobBuffer(std::string_view buffer) {
  JobBufferParts parts;
  if (buffer.size() < JobPayloadLengthSize) {
    parts.Error = "The print job is damaged: it holds " + std::to_string(buffer.size()) +
                  " bytes, fewer than its 4-byte length field.";
    return parts;
  }
  const int32_t length = BytesToInt32(buffer.substr(0, JobPayloadLengthSize));
  const size_t available = buffer.size() - JobPayloadLengthSize;
  // The sign is tested first so the size_t cast cannot wrap into a huge length; e.g. a 10-byte
  // buffer has 6 available, and length 5 leaves a kind byte and an empty target text.
  if (length < 0 || static_cast<size_t>(length) > available) {
    parts.Error = "The print job is damaged: its payload length " + std::to_string(length) + " does not fit the " +
                  std::to_string(available) + " bytes that follow the length field.";
    return parts;
  }
  // With nothing after the payload, info would be empty and info[0] would read past it.
  if (static_cast<size_t>(length) == available) {
    parts.Error = "The print job is damaged: no printer information follows its payload.";
    return parts;
  }
  parts.Payload = buffer.substr(JobPayloadLengthSize, static_cast<size_t>(length));
  std::string_view info = buffer.substr(JobPayloadLengthSize + static_cast<size_t>(length));
  parts.Kind = static_cast<uint8_t>(info[0]);
  parts.TargetText = info.substr(1);
  return parts;
}

bool IsFileJob(std::string_view payload) {
  return payload.size() > FileJobPrefix.size() && payload.substr(0, FileJobPrefix.size()) == FileJobPrefix;
}

bool IsFileGroupJob(std::string_view payload) {
  return payload.size() > FileGroupJobPrefix.size() &&
         payload.substr(0, FileGroupJobPrefix.size()) == FileGroupJobPrefix;
}

int32_t ParseRawCopies(std::string_view data, int32_t& dataStart) {
  dataStart = 0;
  // Example: "PCC=3|ESC" gives digits "3", stops at '|' (i = 5), sets dataStart to 6 and returns
  // 3; a payload of six bytes or fewer is taken whole as commands with 1 copy.
  if (data.size() <= 6 || data.substr(0, RawCopiesMarker.size()) != RawCopiesMarker) return 1;
  size_t i = RawCopiesMarker.size();
  std::string digits;
  while (i < data.size() && data[i] != '|' && data[i] >= '0' && data[i] <= '9') digits += data[i++];
  // The byte that ended the digits is skipped, whatever it is; digits that
  // run to the end of the payload leave no commands.
  dataStart = static_cast<int32_t>(std::min(i + 1, data.size()));
  return StrToInt(digits);
}

}  // namespace zorp
