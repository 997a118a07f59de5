// Builders of download envelopes and job buffers for tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zorp::test {

// A 32-bit little-endian integer.
std::string Le32(int32_t value);
// A job buffer: payload length, payload, target kind byte, target text.
std::string JobBuffer(std::string_view payload, int kind, std::string_view target = "");
// The job buffer of a file job ("qelPF:") for the installed printer queue.
std::string FileJobBuffer(std::string_view name, std::string_view bytes, std::string_view queue);
// A single-job envelope around a job buffer, with any bytes after it.
std::string SingleEnvelope(std::string_view jobBuffer, std::string_view tail = "");
// A job-group envelope: count, cumulative end offsets, the jobs; padded to
// the 12 bytes an envelope has at least.
std::string GroupEnvelope(const std::vector<std::string>& jobBuffers);

}  // namespace zorp::test
