// libFuzzer target: the download envelope and the job buffers cut from it
// must never be read past their ends, whatever their counts say.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/envelope.h"
#include "jobs/jobbuffer.h"
#include "platform/errors.h"

namespace {

// The part of body a download keeps when it stops where the envelope ends.
std::string Kept(std::string_view body) {
  std::string kept;
  while (kept.size() < body.size()) {
    const uint64_t end = zorp::EnvelopeBodyEnd(kept);
    if (end <= kept.size()) break;
    kept.append(body.substr(kept.size(),
                            static_cast<size_t>(std::min<uint64_t>(end - kept.size(), body.size() - kept.size()))));
  }
  return kept;
}

bool SameJobs(const std::vector<zorp::EnvelopeJob>& a, const std::vector<zorp::EnvelopeJob>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].HeadOffset != b[i].HeadOffset || a[i].HeadSize != b[i].HeadSize || a[i].Offset != b[i].Offset ||
        a[i].Size != b[i].Size)
      return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  std::vector<zorp::EnvelopeJob> jobs;
  const std::string damage = zorp::LocateEnvelopeJobs(body, jobs);
  // Stopping the download at the envelope's end never changes a sound envelope's jobs.
  std::vector<zorp::EnvelopeJob> keptJobs;
  if (damage.empty() && (!zorp::LocateEnvelopeJobs(Kept(body), keptJobs).empty() || !SameJobs(jobs, keptJobs)))
    __builtin_trap();
  for (const auto& job : jobs) {
    std::string_view buffer = zorp::EnvelopeJobView(body, job);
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
