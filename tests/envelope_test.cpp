/*
 * Checks the parsing of downloaded print envelopes and of the job buffers inside them. A body is
 * classified by its leading signature, LocateEnvelopeJobs turns it into job ranges or into a
 * single refusal reason, and EnvelopeJobView yields each job's bytes. EnvelopeBodyEnd is asked
 * again and again during a download to learn where the envelope stops. Group and Cut build and
 * unpack bodies, and Received replays a download piece by piece. Later tests cover splitting a job
 * buffer into payload, kind and target, telling file payloads apart, and reading a leading copy
 * count from raw data.
 */
#include "app/envelope.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "jobs/jobbuffer.h"
#include "platform/errors.h"
#include "support/envelopes.h"

namespace zorp {
namespace {

// Builds a group body: the 5-byte signature, a little-endian job count, one end offset per job,
// then the data, padded to 12 bytes. For ends {30, 50} the header is 5 + 4 + 8 = 17 bytes, so the
// data starts at offset 17.
std::string Group(const std::vector<int32_t>& ends, std::string_view data) {
  std::string body("cpjg\x02", 5);
  body += test::Le32(static_cast<int32_t>(ends.size()));
  for (int32_t e : ends) body += test::Le32(e);
  body += data;
  while (body.size() < 12) body += '\0';
  return body;
}

// Returns a copy of each located job's bytes and, when asked, the refusal reason, which is empty
// on success.
std::vector<std::string> Cut(std::string body, std::string* error = nullptr) {
  std::vector<EnvelopeJob> jobs;
  std::string reason = LocateEnvelopeJobs(body, jobs);
  if (error) *error = reason;
  std::vector<std::string> buffers;
  for (const auto& j : jobs) buffers.emplace_back(EnvelopeJobView(body, j));
  return buffers;
}

// Exactly four bytes are read as a signed little-endian value; any other length gives 0.
TEST(BytesToInt32Test, LittleEndianSignedAndZeroForOtherLengths) {
  EXPECT_EQ(BytesToInt32(test::Le32(0x01020304)), 0x01020304);
  EXPECT_EQ(BytesToInt32(std::string("\xFF\xFF\xFF\xFF", 4)), -1);
  EXPECT_EQ(BytesToInt32(std::string("\x00\x00\x00\x80", 4)), INT32_MIN);
  EXPECT_EQ(BytesToInt32("abc"), 0);
  EXPECT_EQ(BytesToInt32("abcde"), 0);
}

// A single envelope needs at least 12 bytes, and both signatures compare byte for byte, version
// byte and letter case included.
TEST(EnvelopeTest, Signatures) {
  const std::pair<std::string, EnvelopeKind> cases[] = {
      {std::string("cpj\x02", 4) + std::string(8, '\0'), EnvelopeKind::Single},
      {std::string("cpjg\x02", 5) + std::string(7, '\0'), EnvelopeKind::Group},
      {std::string("cpj\x02", 4) + std::string(7, '\0'), EnvelopeKind::Invalid},  // 11 bytes
      {std::string("cpj\x01", 4) + std::string(8, '\0'), EnvelopeKind::Invalid},
      {std::string("cpjg\x03", 5) + std::string(7, '\0'), EnvelopeKind::Invalid},
      {std::string("cpjx", 4) + std::string(8, '\0'), EnvelopeKind::Invalid},
      {std::string("CPJ\x02", 4) + std::string(8, '\0'), EnvelopeKind::Invalid},
  };
  for (const auto& [body, kind] : cases) EXPECT_EQ(EnvelopeSignature(body), kind) << testing::PrintToString(body);
}

TEST(EnvelopeTest, SingleJobTakesLengthFieldAndMBytes) {
  std::string job = test::JobBuffer(std::string(95, 'x'), 0, "");  // 4 + 95 + 1 = 100 bytes, M = 96
  // Cut must return exactly the job, without the trailing text.
  std::string body = test::SingleEnvelope(job, "ignored tail");
  auto buffers = Cut(body);
  ASSERT_EQ(buffers.size(), 1u);
  EXPECT_EQ(buffers[0], job);

  // M = 100 gives 104 bytes; the bytes from offset 112 on are ignored.
  std::string m100 = std::string("cpj\x02", 4) + test::Le32(7) + test::Le32(100) + std::string(100, 'y') + "zz";
  // The job starts at offset 8 with its length field of 100, so it spans 4 + 100 = 104 bytes.
  buffers = Cut(m100);
  ASSERT_EQ(buffers.size(), 1u);
  EXPECT_EQ(buffers[0].size(), 104u);
}

TEST(EnvelopeTest, GroupUsesCumulativeEndOffsets) {
  std::string data = std::string(30, 'a') + std::string(20, 'b') + "tail";
  auto buffers = Cut(Group({30, 50}, data));
  ASSERT_EQ(buffers.size(), 2u);
  // Job two starts where job one ends: 17 + 30 = 47.
  EXPECT_EQ(buffers[0], std::string(30, 'a'));  // from offset 17
  EXPECT_EQ(buffers[1], std::string(20, 'b'));  // from offset 47
  // A group with no jobs is well formed and yields no buffers.
  EXPECT_TRUE(Cut(Group({}, "")).empty());
}

TEST(EnvelopeTest, MalformedEnvelopesAreRefusedWhole) {
  struct Case {
    std::string Body;
    std::string Reason;
  };
  // The single job at offset 12 with length 5 would end at 17, past the 16-byte body. For
  // INT32_MAX the count limit is reported rather than the size, so the limit is checked before the
  // space the offsets need.
  const Case cases[] = {
      {std::string("cpj\x02", 4) + test::Le32(1) + test::Le32(-1) + "abcd", "The job length -1 is negative."},
      {std::string("cpj\x02", 4) + test::Le32(1) + test::Le32(5) + "abcd",
       "The job length 5 reaches past the 16 bytes of the body."},
      {Group({-1}, "abcdefgh"), "The end offset -1 of job 1 lies before the end 0 of the job before it."},
      {Group({4, 2}, "abcdefgh"), "The end offset 2 of job 2 lies before the end 4 of the job before it."},
      {Group({4, 9}, "abcdefgh"), "The end offset 9 of job 2 reaches past the 8 bytes of the data area."},
      {std::string("cpjg\x02", 5) + test::Le32(-3) + "xyz", "The job count -3 is negative."},
      {std::string("cpjg\x02", 5) + test::Le32(10000) + "xyz",
       "The 10000 job end offsets reach past the 12 bytes of the body."},
      // However whole the rest: more jobs than a file group may hold entries.
      {Group(std::vector<int32_t>(10001, 0), ""), "The job count 10001 is more than 10000."},
      {std::string("cpjg\x02", 5) + test::Le32(INT32_MAX) + "xyz", "The job count 2147483647 is more than 10000."},
  };
  // Every malformed case yields no jobs at all together with its exact reason.
  for (const Case& c : cases) {
    std::string reason;
    EXPECT_TRUE(Cut(c.Body, &reason).empty());
    EXPECT_EQ(reason, c.Reason);
  }
}

// Takes body the way the download does, in pieces of at most `piece`
// bytes: up to the end EnvelopeBodyEnd names, then it is asked again, and an
// end already reached stops the download. Returns how much was taken.
size_t Received(std::string_view body, size_t piece) {
  std::string got;
  while (got.size() < body.size()) {
    // The loop stops once the returned end is not past what is held, so for a prefix too short to
    // decide, the end must lie beyond it.
    const uint64_t end = EnvelopeBodyEnd(got);
    if (end <= got.size()) break;
    // Takes no more than the piece size and never more than the end, so bytes past the envelope
    // are not read.
    got += body.substr(got.size(), static_cast<size_t>(std::min<uint64_t>(end - got.size(), piece)));
  }
  return got.size();
}

TEST(EnvelopeTest, DownloadStopsWhereTheEnvelopeEnds) {
  const std::string tail(5000, 'z');
  const std::string single = std::string("cpj\x02", 4) + test::Le32(1);
  struct Case {
    std::string Body;
    size_t Taken;
  };
  // Worked ends: the single envelope stops at 12 + 100 = 112 bytes, the {30, 50} group at 17 + 50
  // = 67, and the {5, 3} group at 9 + 8 + 3 = 20.
  const Case cases[] = {
      {single + test::Le32(100) + std::string(100, 'j') + tail, 112},
      {single + test::Le32(0) + tail, 12},
      {Group({30, 50}, std::string(50, 'd') + tail), 67},
      {Group({}, tail), 12},  // the 12 bytes an envelope has at least
      {Group({0}, tail), 13},
      {Group({1}, tail), 14},
      {Group({5, 3}, tail), 20},                  // decreasing ends: cut at the last one, refused later
      {single + test::Le32(1000) + "short", 17},  // the server's end comes first
      // Nothing to stop at: no envelope, or one refused whole later.
      {single + test::Le32(-1) + tail, 5012},
      {Group({-1}, tail), 5013},
      {std::string("cpjg\x02", 5) + test::Le32(-2) + tail, 5009},
      {std::string("cpjg\x03", 5) + test::Le32(0) + tail, 5009},
      {std::string("cpjg\x02", 5) + test::Le32(10001) + tail, 5009},
      {std::string("cpj\x01", 4) + tail, 5004},
      {"<html>" + tail, 5006},
      {"cpj", 3},
      {"", 0},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Each case is read in 1-byte, 7-byte and 16384-byte pieces, and the amount taken must not
    // depend on the piece size.
    for (size_t piece : {size_t{1}, size_t{7}, size_t{16384}})
      EXPECT_EQ(Received(cases[i].Body, piece), cases[i].Taken) << "case " << i << ", pieces of " << piece;
  }
  // A group header itself may be long; its end comes from its last offset.
  std::vector<int32_t> ends(3000);
  for (size_t i = 0; i < ends.size(); ++i) ends[i] = static_cast<int32_t>(i + 1);
  // The 12009-byte header is longer than a 1000-byte piece, so the end is recomputed several times
  // before reaching 9 + 12000 + 3000 = 15009.
  EXPECT_EQ(Received(Group(ends, std::string(3000, 'd') + tail), 1000), 9 + 4 * 3000 + 3000u);
}

TEST(EnvelopeTest, GroupOfAsManyJobsAsAFileGroupHoldsEntries) {
  // Exactly 10000 jobs, the count limit, are accepted; ends 1 to 10000 give one-byte jobs.
  std::vector<int32_t> ends(10000);
  for (size_t i = 0; i < ends.size(); ++i) ends[i] = static_cast<int32_t>(i + 1);
  std::string reason;
  const auto buffers = Cut(Group(ends, std::string(10000, 'j')), &reason);
  EXPECT_EQ(reason, "");
  ASSERT_EQ(buffers.size(), 10000u);
  EXPECT_EQ(buffers.back(), "j");
}

TEST(JobBufferTest, SplitsPayloadKindAndTarget) {
  // A buffer with an empty target and kind 0, then one with an empty payload and a target text,
  // which is returned as it stands.
  const std::string first = test::JobBuffer("abc", 0, "");
  JobBufferParts p = SplitJobBuffer(first);
  EXPECT_EQ(p.Error, "");
  EXPECT_EQ(p.Payload, "abc");
  EXPECT_EQ(p.Kind, 0);
  EXPECT_EQ(p.TargetText, "");
  const std::string second = test::JobBuffer("", 4, "h|1.2.3.4|9100");
  p = SplitJobBuffer(second);
  EXPECT_EQ(p.Payload, "");
  EXPECT_EQ(p.Kind, 4);
  EXPECT_EQ(p.TargetText, "h|1.2.3.4|9100");
}

TEST(JobBufferTest, DamagedBuffersGiveAReasonAndNoRead) {
  // Too short for the length field, a payload length that is negative or too large for what
  // follows, and nothing after the payload each give their own reason, which names the numbers
  // involved.
  const std::pair<std::string, std::string> cases[] = {
      {"ab", "The print job is damaged: it holds 2 bytes, fewer than its 4-byte length field."},
      {test::Le32(-1) + "abc",
       "The print job is damaged: its payload length -1 does not fit the 3 bytes that follow the length field."},
      {test::Le32(10) + "abc",
       "The print job is damaged: its payload length 10 does not fit the 3 bytes that follow the length field."},
      {test::Le32(3) + "abc", "The print job is damaged: no printer information follows its payload."},
  };
  for (const auto& [buffer, error] : cases) EXPECT_EQ(SplitJobBuffer(buffer).Error, error);
}

TEST(JobBufferTest, PayloadKinds) {
  // The prefix is case-sensitive and needs content after it, and the group prefix is not taken as
  // a plain file job.
  EXPECT_TRUE(IsFileJob("qelPF:a.txt|x"));
  EXPECT_FALSE(IsFileJob("qelPF:"));
  EXPECT_FALSE(IsFileJob("qelpf:a.txt|x"));
  EXPECT_TRUE(IsFileGroupJob("qelPFG:PK.."));
  EXPECT_FALSE(IsFileGroupJob("qelPFG:"));
  EXPECT_FALSE(IsFileJob("qelPFG:PK.."));
  EXPECT_FALSE(IsFileGroupJob(""));
}

TEST(RawCopiesTest, Table) {
  struct Case {
    std::string Data;
    int32_t Copies;
    int32_t Start;
  };
  // Copies come from the digits after "PCC=", and start is one past the single character that
  // follows them, wherever that character is: "PCC=12x^XA" has digits up to offset 6, so start is
  // 7. Without "=", or with nothing after the delimiter, the result is 1 copy from offset 0.
  const Case cases[] = {
      {"PCC=3|ABC", 3, 6}, {"PCC=12x^XA", 12, 7}, {"PCC3|ABC", 1, 0}, {"PCC=2|", 1, 0}, {"ABCDEFGH", 1, 0},
      {"", 1, 0},          {"PCC=123", 123, 7},  // digits to the very end: no commands
      {"PCC=0|XYZ", 0, 6},
  };
  for (const Case& c : cases) {
    int32_t start = -1;
    EXPECT_EQ(ParseRawCopies(c.Data, start), c.Copies) << c.Data;
    EXPECT_EQ(start, c.Start) << c.Data;
  }
  int32_t start;
  try {
    // Empty digits throw a conversion error that quotes the empty text.
    ParseRawCopies("PCC=|ABC", start);
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), "\"\" is an invalid integer");
  }
  // A count too large for 32 bits also throws.
  EXPECT_THROW(ParseRawCopies("PCC=99999999999|A", start), EConvertError);
}

}  // namespace
}  // namespace zorp
