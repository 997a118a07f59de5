// libFuzzer target: the download envelope and the job buffers cut from it
// must never be read past their ends, whatever their counts say.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/envelope.h"
#include "jobs/jobbuffer.h"
#include "platform/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  std::vector<zorp::EnvelopeJob> jobs;
  zorp::LocateEnvelopeJobs(body, jobs);
  for (const auto& job : jobs) {
    std::string buffer = zorp::EnvelopeJobBuffer(body, job);
    zorp::JobBufferParts parts = zorp::SplitJobBuffer(buffer);
    if (!parts.Error.empty()) continue;
    int32_t start = 0;
    try {
      zorp::ParseRawCopies(parts.Payload, start);
    } catch (const zorp::EConvertError&) {
    }
    if (start < 0 || static_cast<size_t>(start) > parts.Payload.size()) __builtin_trap();
  }
  // The body itself as a job buffer too.
  zorp::JobBufferParts parts = zorp::SplitJobBuffer(body);
  (void)zorp::IsFileJob(parts.Payload);
  (void)zorp::IsFileGroupJob(parts.Payload);
  return 0;
}
