// The option block of PDF and TIFF job files, and the page list and order.
#include "jobs/joboptions.h"

#include <gtest/gtest.h>

#include "jobcrypto/jobcrypto.h"
#include "jobs/pagesequence.h"
#include "platform/errors.h"
#include "platform/scripted_ui.h"
#include "platform/stream.h"
#include "platform/text.h"
#include "support/job_files.h"
#include "support/test_support.h"

namespace zorp {
namespace {

using Sequence = std::vector<int32_t>;
// Shorthand for the DuplexPause entry that, in the expected sequences below, stands between the
// first printed half of a manual duplex run and the second.
constexpr int32_t P = DuplexPause;

// The document itself holds a '|', so the tests show that the reader takes the option block from
// the end of the file and not from the first bar it meets.
const std::string Document = "%PDF-1.7 document bytes | with a bar inside\n";

TEST(JobOptionsTest, DefaultPromptIsTheBuiltInText) {
  EXPECT_EQ(DefaultDuplexPrompt.size(), 132u);
  EXPECT_EQ(DefaultDuplexPrompt.substr(43, 4), "d.\r\n");
  // The last field L counts the whole block, its own digits included: the nine fields with their
  // bars take 22 characters, and the two digits of "24" make 24.
  EXPECT_EQ(test::JobOptionsBlock({"0", "1-3,5", "0", "1", "1", "D", "0", "1", "1"}), "0|1-3,5|0|1|1|D|0|1|1|24");
}

TEST(JobOptionsTest, TiffBlockIsReadAndCutOff) {
  // The TIFF block has nine fields and then L: grey, pages, reverse, rotation, manual duplex,
  // prompt ("D" for the default), auto-rotate, center and size mode.
  TMemoryStream stream(Document + "0|1-3,5|0|1|1|D|0|1|1|24");
  TZTIFOptions options;
  ReadTiffJobOptions(options, stream, nullptr);
  EXPECT_FALSE(options.Grayscale);
  EXPECT_EQ(options.Pages, "1-3,5");
  EXPECT_FALSE(options.ReverseOrder);
  EXPECT_EQ(options.Rotation, 1);
  EXPECT_TRUE(options.ManualDuplex);
  EXPECT_EQ(options.DuplexPrompt, DefaultDuplexPrompt);
  EXPECT_FALSE(options.AutoRotate);
  EXPECT_TRUE(options.Center);
  EXPECT_EQ(options.SizeMode, 1);
  // The TIFF reader cuts the block off the stream and leaves it positioned at the new end.
  EXPECT_EQ(stream.Bytes(), Document);
  EXPECT_EQ(stream.Position(), stream.Size());
}

TEST(JobOptionsTest, PdfBlockIsReadAndKept) {
  // The PDF block has eleven fields: grey and annotations come before the pages, and the password
  // ("N" for none) comes before manual duplex. Here 22 characters plus "24" again make 24.
  std::string job = Document + "1|0|A|0|0|N|0|D|1|0|0|24";
  TMemoryStream stream(job);
  ScriptedUserInterface ui;
  TZPDFOptions options;
  ReadPdfJobOptions(options, stream, nullptr, ui);
  EXPECT_TRUE(options.Grayscale);
  EXPECT_FALSE(options.Annotations);
  EXPECT_EQ(options.Pages, "A");
  EXPECT_FALSE(options.ReverseOrder);
  EXPECT_EQ(options.Rotation, 0);
  EXPECT_EQ(options.Password, "");
  EXPECT_FALSE(options.ManualDuplex);
  EXPECT_EQ(options.DuplexPrompt, DefaultDuplexPrompt);
  EXPECT_TRUE(options.AutoRotate);
  EXPECT_FALSE(options.Center);
  EXPECT_EQ(options.SizeMode, 0);
  // Unlike the TIFF reader, the PDF reader keeps every byte and still ends at the end of the
  // stream.
  EXPECT_EQ(stream.Bytes(), job);
  EXPECT_EQ(stream.Position(), stream.Size());
  EXPECT_TRUE(ui.Boxes.empty());
}

TEST(JobOptionsTest, FieldKinds) {
  struct Case {
    std::string Flag;
    bool Expected;
  };
  // By these cases a flag is set when its text, once unquoted, begins with '1'. "true", an empty
  // field and a leading blank all read as false.
  for (const Case& c : {Case{"1", true}, Case{"10", true}, Case{"1x", true}, Case{"0", false}, Case{"true", false},
                        Case{"", false}, Case{" 1", false}, Case{"\"1\"", true}}) {
    SCOPED_TRACE(c.Flag);
    // The same flag goes into all four boolean fields, so one case checks each of them.
    TMemoryStream stream(Document + test::JobOptionsBlock({c.Flag, "A", c.Flag, "0", "0", "D", c.Flag, c.Flag, "1"}));
    TZTIFOptions options;
    ReadTiffJobOptions(options, stream, nullptr);
    EXPECT_EQ(options.Grayscale, c.Expected);
    EXPECT_EQ(options.ReverseOrder, c.Expected);
    EXPECT_EQ(options.AutoRotate, c.Expected);
    EXPECT_EQ(options.Center, c.Expected);
  }
  // A prompt other than "D" is Base64 read leniently; numbers take a sign
  // and leading blanks; fields before L beyond the known ones are ignored;
  // a quoted field may hold the separator.
  std::string prompt = "Turn the sheets over, then OK.";
  std::string base64 = Base64Encode(prompt);
  // A line break and a blank are put inside the Base64 text, and the decoder has to skip them to
  // get the prompt back.
  std::string broken = base64.substr(0, 8) + "\r\n " + base64.substr(8);
  TMemoryStream stream(
      Document + test::JobOptionsBlock({"0", "\"2|3\"", "1", " -2", "0", broken, "0", "0", "+1", "extra", "more"}));
  TZTIFOptions options;
  ReadTiffJobOptions(options, stream, nullptr);
  EXPECT_EQ(options.DuplexPrompt, prompt);
  EXPECT_EQ(options.Pages, "2|3");
  EXPECT_EQ(options.Rotation, -2);
  EXPECT_EQ(options.SizeMode, 1);
  EXPECT_EQ(stream.Bytes(), Document);
}

TEST(JobOptionsTest, Passwords) {
  ScriptedUserInterface ui;
  // Pages is preset to a sentinel so that a failed read shows whether the record was written at
  // all.
  auto read = [&](const std::string& field, const TRsaKeyMaterial* key) {
    TMemoryStream stream(Document + test::JobOptionsBlock({"0", "0", "A", "0", "0", field, "0", "D", "0", "0", "0"}));
    TZPDFOptions options;
    options.Pages = "untouched";
    ReadPdfJobOptions(options, stream, key, ui);
    return options;
  };
  // With no key the password field is plain Base64, and both "N" and an empty field give an empty
  // password.
  EXPECT_EQ(read("N", nullptr).Password, "");
  EXPECT_EQ(read(Base64Encode("secret"), nullptr).Password, "secret");
  EXPECT_EQ(read("", nullptr).Password, "");

  test::TempDir dir;
  std::unique_ptr<TRsaKeyMaterial> key = CreateJobKeyPair(1024);
  test::RequestEncryption encryption(dir.Path(), *key);
  // With a key, the field is Base64 of the password encrypted for that key. The embedded NUL
  // checks that the full five bytes survive and are not cut at the zero.
  std::string wrapped = encryption.EncryptedBase64(std::string("pa\0ss", 5));
  EXPECT_EQ(read(wrapped, key.get()).Password, std::string("pa\0ss", 5));
  EXPECT_EQ(read("N", key.get()).Password, "");
  EXPECT_TRUE(ui.Boxes.empty());

  // A password that does not decrypt: the box, and the record as it was.
  TZPDFOptions failed = read(Base64Encode("not a ciphertext"), key.get());
  EXPECT_EQ(failed.Pages, "untouched");
  ASSERT_EQ(ui.Boxes.size(), 1u);
  EXPECT_EQ(ui.Boxes[0].Caption, "Trellumo Error");
  EXPECT_EQ(ui.Boxes[0].Type, DialogType::Error);
  EXPECT_TRUE(ui.Boxes[0].Text.starts_with("Error while decrypting password: ECryptoError\r\n")) << ui.Boxes[0].Text;
}

TEST(JobOptionsTest, MalformedBlocks) {
  struct Case {
    std::string Name;
    std::string Bytes;
    std::string Class;
    std::string Message;
  };
  // Worked case for "L too short": L=10 takes the last ten bytes, "D|0|0|1|10". That is five
  // fields, indices 0 to 4, so index 5 is out of bounds. "L larger than the file" has no document
  // in front, so 99 exceeds the 20 bytes there are.
  const Case cases[] = {
      {"no separator at all", "%PDF no bar", "EReadError", "Stream read error"},
      {"empty file", "", "EReadError", "Stream read error"},
      {"L no integer", Document + "0|A|0|0|0|D|0|0|1|2x", "EConvertError", "\"2x\" is an invalid integer"},
      {"L empty", Document + "0|A|0|0|0|D|0|0|1|", "EConvertError", "\"\" is an invalid integer"},
      {"L larger than the file", "0|A|0|0|0|D|0|0|1|99", "EReadError", "Stream read error"},
      {"L negative", Document + "0|A|0|0|0|D|0|0|1|-3", "EReadError", "Stream read error"},
      {"L too short: fields missing", Document + "0|A|0|0|0|D|0|0|1|10", "EListError", "List index (5) out of bounds"},
      {"a field missing", Document + test::JobOptionsBlock({"0", "A", "0", "0", "0", "D", "0"}), "EListError",
       "List index (8) out of bounds"},
      {"a number no integer", Document + test::JobOptionsBlock({"0", "A", "0", "one", "0", "D", "0", "0", "1"}),
       "EConvertError", "\"one\" is an invalid integer"},
      {"a number beyond 32 bits",
       Document + test::JobOptionsBlock({"0", "A", "0", "0", "0", "D", "0", "0", "4294967297"}), "EConvertError",
       "\"4294967297\" is an invalid integer"},
  };
  // Each failing case must leave Pages at its sentinel, so every field is parsed before any is
  // stored.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TMemoryStream stream(c.Bytes);
    TZTIFOptions options;
    options.Pages = "untouched";
    try {
      ReadTiffJobOptions(options, stream, nullptr);
      ADD_FAILURE() << "no error";
    } catch (const Exception& error) {
      EXPECT_EQ(error.ClassName(), c.Class);
      EXPECT_EQ(error.Message(), c.Message);
    }
    EXPECT_EQ(options.Pages, "untouched");
  }
  // The PDF reader fails alike and leaves the bytes alone.
  std::string bytes = Document + test::JobOptionsBlock({"0", "0", "A", "0", "0", "N", "0", "D", "0"});
  TMemoryStream stream(bytes);
  ScriptedUserInterface ui;
  TZPDFOptions options;
  EXPECT_THROW(ReadPdfJobOptions(options, stream, nullptr, ui), EListError);
  EXPECT_EQ(stream.Bytes(), bytes);
}

// A stream that counts what its reader asks of it.
class CountingStream final : public TStream {
 public:
  explicit CountingStream(TStream& inner) : FInner(inner) {}
  size_t Read(void* buffer, size_t count) override {
    ++Reads;
    const size_t got = FInner.Read(buffer, count);
    BytesRead += static_cast<int64_t>(got);
    return got;
  }
  void Write(const void* buffer, size_t count) override { FInner.Write(buffer, count); }
  int64_t Seek(int64_t offset, SeekOrigin origin) override { return FInner.Seek(offset, origin); }
  int64_t Size() override { return FInner.Size(); }
  int Reads = 0;
  int64_t BytesRead = 0;

 private:
  TStream& FInner;
};

// The tail lengths lie on both sides of 4096 and 12288 and go up to several MiB. The reader must
// still end at the end of the stream after the failure.
TEST(JobOptionsTest, SeparatorFoundWhereverItStands) {
  // L's text is everything after the last separator, however far back that
  // is: the error names it whole, across the reader's block edges.
  for (size_t tail : {0u, 1u, 4095u, 4096u, 4097u, 12287u, 12288u, 12289u, (1u << 20) + 12289u, 3u << 20}) {
    SCOPED_TRACE(tail);
    const std::string text(tail, 'B');
    TMemoryStream stream("AA|AA|" + text);
    TZTIFOptions options;
    try {
      ReadTiffJobOptions(options, stream, nullptr);
      ADD_FAILURE() << "no error";
    } catch (const EConvertError& error) {
      EXPECT_TRUE(error.Message() == "\"" + text + "\" is an invalid integer");
    }
    EXPECT_EQ(stream.Position(), stream.Size());
  }
  // A valid block whose L is led by blanks reaching back over many blocks.
  const std::string fields = "0|A|1|2|0|D|0|0|1|" + std::string(3 << 20, ' ');
  std::string block;
  // L must count its own digits. For example, the fields are 18 + 3,145,728 = 3,145,746 bytes, and
  // with 7 digits the total is 3,145,753, which has 7 digits, so the loop stops there.
  for (size_t digits = 1; block.empty(); ++digits) {
    const std::string length = std::to_string(fields.size() + digits);
    if (length.size() == digits) block = fields + length;
  }
  TMemoryStream stream(Document + block);
  TZTIFOptions options;
  ReadTiffJobOptions(options, stream, nullptr);
  EXPECT_EQ(options.Rotation, 2);
  EXPECT_EQ(stream.Bytes(), Document);
}

TEST(JobOptionsTest, FileWithoutSeparatorIsReadOnceInLargeBlocks) {
  // A 64 MiB file with no separator must be read through exactly once. Allowing at most 80 reads
  // means the reads average at least about 800 KiB each.
  const int64_t size = int64_t{64} << 20;
  TMemoryStream plain(std::string(static_cast<size_t>(size), 'A'));
  CountingStream stream(plain);
  TZPDFOptions options;
  ScriptedUserInterface ui;
  try {
    ReadPdfJobOptions(options, stream, nullptr, ui);
    ADD_FAILURE() << "no error";
  } catch (const EReadError& error) {
    EXPECT_EQ(error.Message(), "Stream read error");
  }
  EXPECT_EQ(stream.BytesRead, size);
  EXPECT_LE(stream.Reads, 80);
  EXPECT_EQ(plain.Position(), size);
  // An ordinary block costs one small read for the separator, one for L and
  // one for the block.
  TMemoryStream job(Document + "1|0|A|0|0|N|0|D|1|0|0|24");
  CountingStream counted(job);
  ReadPdfJobOptions(options, counted, nullptr, ui);
  EXPECT_EQ(counted.Reads, 3);
  EXPECT_TRUE(options.Grayscale);
}

TEST(JobOptionsTest, EncryptedJobFileIsReadThroughTheDecryptingStream) {
  test::TempDir dir;
  std::unique_ptr<TRsaKeyMaterial> key = CreateJobKeyPair(1024);
  test::RequestEncryption encryption(dir.Path(), *key);
  // The block is written after 5 MiB of text and two earlier bars, and the reader works over the
  // decrypting stream as it does over a plain one.
  const std::string body(5 << 20, 'A');  // the separator lies far behind the first blocks read
  const std::string path = dir.File("job.zpdf");
  encryption.EncryptFile(body + "|" + body.substr(0, 100) + "|" +
                             test::JobOptionsBlock({"1", "0", "2-3", "0", "1", "N", "0", "D", "1", "0", "1"}),
                         path);
  TFileStream file(path, FileMode::OpenRead);
  TDecryptingStream plain(file, JobKeyParams(encryption.Metadata(), *key));
  ScriptedUserInterface ui;
  TZPDFOptions options;
  ReadPdfJobOptions(options, plain, nullptr, ui);
  EXPECT_EQ(options.Pages, "2-3");
  EXPECT_EQ(options.Rotation, 1);
  EXPECT_EQ(options.SizeMode, 1);

  // The same file with no bar at all fails with the read error, just as a plain file does.
  encryption.EncryptFile(body, path);
  TFileStream noBar(path, FileMode::OpenRead);
  TDecryptingStream noBarPlain(noBar, JobKeyParams(encryption.Metadata(), *key));
  EXPECT_THROW(ReadPdfJobOptions(options, noBarPlain, nullptr, ui), EReadError);
}

// ExpandPageList turns the text into items, and BuildPageOrder turns the items into the printed
// sequence.
std::vector<int32_t> Order(int32_t pageCount, const std::string& pages, bool reverse = false, bool duplex = false) {
  return BuildPageOrder(pageCount, ExpandPageList(pages), reverse, duplex);
}

TEST(PageOrderTest, Sequences) {
  struct Case {
    int32_t PageCount;
    std::string Pages;
    bool Reverse;
    bool Duplex;
    Sequence Expected;
  };
  // Items are sorted, duplicates are kept, and there is no bounds check ("0,12,3" of 9). In
  // duplex, the items at even positions print first in reverse, then the pause, then the odd
  // positions. For "2,4-6,1", the sorted list 1,2,4,5,6 gives 5,2, then P, then 1,4,6. A one-page
  // "A" gets no pause, while the single item "3" does.
  const Case cases[] = {
      {5, "A", false, false, {1, 2, 3, 4, 5}},
      {5, "", false, false, {1, 2, 3, 4, 5}},
      {5, "A", true, false, {5, 4, 3, 2, 1}},
      {5, "A", false, true, {4, 2, P, 1, 3, 5}},
      {5, "A", true, true, {2, 4, P, 5, 3, 1}},
      {6, "A", false, true, {6, 4, 2, P, 1, 3, 5}},
      {9, "2,4-6,1", false, true, {5, 2, P, 1, 4, 6}},
      {9, "2,4-6,1", true, true, {2, 5, P, 6, 4, 1}},
      {9, "1-3,5-7", false, false, {1, 2, 3, 5, 6, 7}},
      {9, "5-7,1-3,8", false, false, {1, 2, 3, 5, 6, 7, 8}},
      {9, "5-3", false, false, {}},
      {9, "3,1,1", false, false, {1, 1, 3}},
      {9, "03,3, 2,+4", false, false, {2, 3, 3, 4}},
      {9, "0,12,3", false, false, {0, 3, 12}},
      {9, "4-4", true, false, {4}},
      {1, "A", false, true, {1}},
      {1, "1,1", false, true, {1, 1}},
      {0, "A", false, false, {}},
      {9, "3", false, true, {P, 3}},
      {9, "3", true, true, {P, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Pages + " of " + std::to_string(c.PageCount) + (c.Reverse ? " reversed" : "") +
                 (c.Duplex ? " duplex" : ""));
    EXPECT_EQ(Order(c.PageCount, c.Pages, c.Reverse, c.Duplex), c.Expected);
  }
}

// ExpandPageList refuses bad range syntax at once, but a lone non-numeric item fails only when
// BuildPageOrder converts it.
TEST(PageOrderTest, BadPageLists) {
  // "a" (lower case) is a page item, no integer: the error comes when ordering.
  TExpandedPages lower = ExpandPageList("a");
  EXPECT_FALSE(lower.AllPages);
  EXPECT_EQ(lower.Items, std::vector<std::string>{"a"});
  try {
    BuildPageOrder(5, lower, false, false);
    ADD_FAILURE();
  } catch (const EConvertError& error) {
    EXPECT_EQ(error.Message(), "\"a\" is an invalid integer");
  }
  EXPECT_THROW(ExpandPageList("x-3"), EConvertError);
  EXPECT_THROW(ExpandPageList("1-"), EConvertError);
  EXPECT_THROW(ExpandPageList("1-3-5"), EConvertError);  // the last page is "3-5"
  EXPECT_THROW(Order(5, "1,,2"), EConvertError);         // the empty item
  // Ranges that would fill the memory are refused.
  EXPECT_NO_THROW(ExpandPageList("1-1000000"));
  try {
    ExpandPageList("1-2147483647");
    ADD_FAILURE();
  } catch (const Exception& error) {
    EXPECT_STREQ(error.ClassName(), "Exception");
    EXPECT_EQ(error.Message(), "The page list \"1-2147483647\" names too many pages.");
  }
  EXPECT_THROW(ExpandPageList("1-600000,2-600000"), Exception);
}

}  // namespace
}  // namespace zorp
