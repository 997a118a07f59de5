/*
 * Parses the download envelope in three stages. EnvelopeSignature tells the layout from the first
 * bytes. EnvelopeBodyEnd tells, from a partial head, how many bytes the whole envelope spans.
 * LocateEnvelopeJobs checks every count and offset of a received body and records where each job
 * lies. EnvelopeJobView then turns one located job into a view, rewriting the body in place for a
 * single job, so it must be given jobs located in that same body.
 */
#include "app/envelope.h"

#include <algorithm>
#include <cstdint>

#include "jobs/jobbuffer.h"

namespace zorp {

namespace {

// Callers must have checked that offset + 4 lies within body before reading here.
int32_t IntAt(std::string_view body, size_t offset) { return BytesToInt32(body.substr(offset, 4)); }

}  // namespace

EnvelopeKind EnvelopeSignature(std::string_view body) {
  // The size is checked first, so a body of 5 to 11 bytes starting "cpjg" 0x02 is still Invalid.
  if (body.size() < EnvelopeMinimumSize) return EnvelopeKind::Invalid;
  if (body.substr(0, 5) == std::string_view("cpjg\x02", 5)) return EnvelopeKind::Group;
  if (body.substr(0, 4) == std::string_view("cpj\x02", 4)) return EnvelopeKind::Single;
  return EnvelopeKind::Invalid;
}

uint64_t EnvelopeBodyEnd(std::string_view head) {
  constexpr size_t KindSize = 4;  // "cpj" and the byte telling 0x02 (single) from "g" (group)
  // Fewer than 4 bytes cannot tell single from group, so the caller is asked to come back at 4.
  if (head.size() < KindSize) return KindSize;
  if (head.substr(0, 3) != "cpj") return NoEnvelopeEnd;
  if (head[3] == '\x02') {
    if (head.size() < SingleJobHeaderSize) return SingleJobHeaderSize;
    const int32_t count = IntAt(head, SingleJobCountOffset);
    if (count < 0) return NoEnvelopeEnd;
    // Example: M = 100 gives 12 + 100 = 112; in 64 bits the sum cannot overflow for any
    // non-negative 32-bit M.
    return SingleJobHeaderSize + static_cast<uint64_t>(count);
  }
  if (head[3] != 'g') return NoEnvelopeEnd;
  // N sits at bytes 5 to 8, so 9 bytes are needed before it can be read.
  if (head.size() < GroupEndsOffset) return GroupEndsOffset;
  if (head[4] != '\x02') return NoEnvelopeEnd;
  const int32_t count = IntAt(head, GroupCountOffset);
  if (count < 0 || static_cast<uint64_t>(count) > MaxEnvelopeJobs) return NoEnvelopeEnd;
  // An empty group has no end offsets, yet still needs the 12-byte minimum.
  if (count == 0) return EnvelopeMinimumSize;
  // Example: N = 3 gives dataStart = 9 + 12 = 21; E(3) is read at 17, and E(3) = 40 makes the
  // envelope end at 61.
  const uint64_t dataStart = GroupEndsOffset + 4 * static_cast<uint64_t>(count);
  if (head.size() < dataStart) return dataStart;
  const int32_t end = IntAt(head, static_cast<size_t>(dataStart - 4));
  if (end < 0) return NoEnvelopeEnd;
  return std::max<uint64_t>(EnvelopeMinimumSize, dataStart + static_cast<uint64_t>(end));
}

std::string LocateEnvelopeJobs(std::string_view body, std::vector<EnvelopeJob>& jobs) {
  jobs.clear();
  const EnvelopeKind kind = EnvelopeSignature(body);
  if (kind == EnvelopeKind::Invalid) return "The envelope signature is missing.";
  if (kind == EnvelopeKind::Single) {
    const int32_t count = IntAt(body, SingleJobCountOffset);
    if (count < 0) return "The job length " + std::to_string(count) + " is negative.";
    // body.size() - 12 cannot wrap, because the signature check guaranteed at least 12 bytes.
    if (static_cast<uint64_t>(count) > body.size() - SingleJobHeaderSize)
      return "The job length " + std::to_string(count) + " reaches past the " + std::to_string(body.size()) +
             " bytes of the body.";
    // The head is the length field L at offset 4; EnvelopeJobView later copies it in front of the
    // M bytes.
    jobs.push_back({SingleJobLengthOffset, 4, SingleJobHeaderSize, static_cast<size_t>(count)});
    return "";
  }
  const int32_t count = IntAt(body, GroupCountOffset);
  if (count < 0) return "The job count " + std::to_string(count) + " is negative.";
  // The cap is checked before the reserve, so a declared count cannot make the vector grow past
  // MaxEnvelopeJobs entries.
  if (static_cast<uint64_t>(count) > MaxEnvelopeJobs)
    return "The job count " + std::to_string(count) + " is more than " + std::to_string(MaxEnvelopeJobs) + ".";
  const uint64_t dataStart = GroupEndsOffset + 4ULL * static_cast<uint64_t>(count);
  if (dataStart > body.size())
    return "The " + std::to_string(count) + " job end offsets reach past the " + std::to_string(body.size()) +
           " bytes of the body.";
  const uint64_t dataSize = body.size() - dataStart;
  std::vector<EnvelopeJob> located;
  located.reserve(static_cast<size_t>(count));
  // previous holds E(i-1), starting at E(0) = 0. Equal ends are accepted and give an empty job.
  int64_t previous = 0;
  for (int32_t i = 1; i <= count; ++i) {
    const int32_t end = IntAt(body, GroupEndsOffset + 4 * static_cast<size_t>(i - 1));
    if (end < previous)
      return "The end offset " + std::to_string(end) + " of job " + std::to_string(i) + " lies before the end " +
             std::to_string(previous) + " of the job before it.";
    if (static_cast<uint64_t>(end) > dataSize)
      return "The end offset " + std::to_string(end) + " of job " + std::to_string(i) + " reaches past the " +
             std::to_string(dataSize) + " bytes of the data area.";
    // Example: dataStart 21 with ends 10, 10, 25 gives jobs at 21 of size 10, at 31 of size 0, and
    // at 31 of size 15.
    located.push_back({0, 0, static_cast<size_t>(dataStart + previous), static_cast<size_t>(end - previous)});
    previous = end;
  }
  // jobs is filled only once every offset has passed, so any failure leaves it as empty as it was
  // cleared.
  jobs = std::move(located);
  return "";
}

std::string_view EnvelopeJobView(std::string& body, const EnvelopeJob& job) {
  if (job.HeadSize == 0) return std::string_view(body).substr(job.Offset, job.Size);
  // For a single job, start is 12 - 4 = 8, the count field. Copying the 4 length bytes there makes
  // L and the M bytes contiguous from 8, and the body keeps its size.
  const size_t start = job.Offset - job.HeadSize;
  body.replace(start, job.HeadSize, body, job.HeadOffset, job.HeadSize);
  return std::string_view(body).substr(start, job.HeadSize + job.Size);
}

}  // namespace zorp
