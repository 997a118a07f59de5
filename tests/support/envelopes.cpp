/*
 * Builds the byte layouts of job buffers and of single and group envelopes by joining length
 * fields and pieces. Every integer is written as 4 little-endian bytes through Le32.
 */
#include "support/envelopes.h"

#include "support/test_support.h"

namespace zorp::test {

std::string Le32(int32_t value) { return LittleEndian(static_cast<uint32_t>(value), 4); }

std::string JobBuffer(std::string_view payload, int kind, std::string_view target) {
  // Payload "abc" with kind 1 and target "Q" gives 03 00 00 00, then "abc", then the byte 01, then
  // "Q": 9 bytes. Only the low byte of kind is kept.
  return Le32(static_cast<int32_t>(payload.size())) + std::string(payload) + static_cast<char>(kind) +
         std::string(target);
}

std::string FileJobBuffer(std::string_view name, std::string_view bytes, std::string_view queue) {
  return JobBuffer("qelPF:" + std::string(name) + "|" + std::string(bytes), 1, queue);
}

std::string SingleEnvelope(std::string_view jobBuffer, std::string_view tail) {
  // The job buffer's own length field goes at offset 4, the rest after M.
  std::string_view rest = jobBuffer.substr(4);
  return std::string("cpj\x02", 4) + std::string(jobBuffer.substr(0, 4)) + Le32(static_cast<int32_t>(rest.size())) +
         std::string(rest) + std::string(tail);
}

std::string GroupEnvelope(const std::vector<std::string>& jobBuffers) {
  std::string body("cpjg\x02", 5);
  body += Le32(static_cast<int32_t>(jobBuffers.size()));
  int32_t end = 0;
  // Offsets are running end positions, not sizes: jobs of 9 and 5 bytes give 9 and 14.
  for (const auto& job : jobBuffers) body += Le32(end += static_cast<int32_t>(job.size()));
  for (const auto& job : jobBuffers) body += job;
  while (body.size() < 12) body += '\0';
  return body;
}

}  // namespace zorp::test
