// The download envelope: the response body of a print request.
//
// Single job:  "cpj" 0x02 | L (4) | M (4) | M bytes ...
//   the job buffer is L followed by the M bytes at offset 12.
// Job group:   "cpjg" 0x02 | N (4) | E(1..N) (4 each) | data area ...
//   job i is the data-area bytes E(i-1) .. E(i)-1, with E(0) = 0.
// Integers are 32-bit little-endian, signed. Bytes after the last job are
// not used.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "jobs/filejobs.h"

namespace zorp {

inline constexpr size_t EnvelopeMinimumSize = 12;
inline constexpr size_t SingleJobLengthOffset = 4;
inline constexpr size_t SingleJobCountOffset = 8;
inline constexpr size_t SingleJobHeaderSize = 12;
inline constexpr size_t GroupCountOffset = 5;
inline constexpr size_t GroupEndsOffset = 9;
// The most jobs a group may declare, as many as a file group's entries.
inline constexpr uint64_t MaxEnvelopeJobs = MaxGroupEntries;

enum class EnvelopeKind { Invalid, Single, Group };

// The layout the body announces: at least 12 bytes starting "cpj" 0x02 or
// "cpjg" 0x02; Invalid otherwise.
EnvelopeKind EnvelopeSignature(std::string_view body);

// Where one job buffer lies in the body: for a single job, the length field
// at offset 4 and the rest at offset 12; for a group job one run of bytes.
struct EnvelopeJob {
  size_t HeadOffset = 0;  // the 4 length bytes of a single job (HeadSize 4), else unused
  size_t HeadSize = 0;
  size_t Offset = 0;
  size_t Size = 0;
};

// How much of a response body an envelope needs, judged from the bytes
// received so far (head):
// - while head is too short to tell, a size that more bytes must reach
//   before the question is worth asking again (always more than head holds);
// - once head holds the whole header, the envelope's end, never below
//   EnvelopeMinimumSize: 12 + M for a single job, 9 + 4N + E(N) for a group;
// - NoEnvelopeEnd when head is no envelope, declares a negative count,
//   length or end, or a group of more than MaxEnvelopeJobs: such a body is
//   refused whole and only shown in the error report.
inline constexpr uint64_t NoEnvelopeEnd = UINT64_MAX;
uint64_t EnvelopeBodyEnd(std::string_view head);

// Locates every job of an envelope whose signature was accepted. Returns an
// empty text when every count, length and end offset is sound; otherwise the
// reason (negative, decreasing, past the body, or a group of more than
// MaxEnvelopeJobs), and no job at all.
std::string LocateEnvelopeJobs(std::string_view body, std::vector<EnvelopeJob>& jobs);

// One job buffer as a view into the body, without copying it: a single
// job's length field is moved next to the bytes it belongs to (into the
// count field, which is no longer needed), so the body changes. The view
// lives as long as the body.
std::string_view EnvelopeJobView(std::string& body, const EnvelopeJob& job);

}  // namespace zorp
