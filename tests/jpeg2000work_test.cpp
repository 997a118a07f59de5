// The components of a JPEG 2000 picture read before it is decoded, the
// refusal of more than a picture prints with, and the codestreams the tests
// make.
#include "jobs/jpeg2000work.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "jobs/freeimage.h"
#include "jobs/picturememory.h"
#include "platform/errors.h"
#include "platform/stream.h"
#include "support/pictures.h"
#include "support/test_support.h"

namespace zorp {
namespace {

// Writes the low `bytes` bytes of value in big-endian order. For example, Be(19, 8) gives seven
// zero bytes and then 0x13.
std::string Be(uint64_t value, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>(value >> (8 * i));
  return out;
}

// The made pictures are valid: the library decodes them at their size.
TEST(Jpeg2000WorkTest, MadeCodestreamsDecode) {
  for (const bool jp2 : {false, true}) {
    for (const uint32_t components : {1u, 3u}) {
      SCOPED_TRACE(testing::Message() << (jp2 ? "JP2, " : "J2K, ") << components << " components");
      TMemoryStream stream(test::MakeJpeg2000(300, 200, components, 5, jp2));
      TFreeBitmap image;
      image.LoadFromStream(stream);
      ASSERT_TRUE(image.IsValid());
      EXPECT_EQ(image.GetWidth(), 300u);
      EXPECT_EQ(image.GetHeight(), 200u);
    }
  }
}

TEST(Jpeg2000WorkTest, ReadsTheComponentsOfACodestreamAndOfAJp2File) {
  const std::string codestream = test::MakeJpeg2000(64, 64, 5, 1);
  const std::string jp2 = test::MakeJpeg2000(64, 64, 5, 1, true);
  // Four bytes before the "jp2c" type is the length that starts the codestream box. The first 12
  // bytes are the JP2 signature box.
  const size_t codestreamBox = jp2.find("jp2c") - 4;
  const std::string signature = jp2.substr(0, 12);
  struct Case {
    std::string name;
    std::string bytes;
    std::optional<uint32_t> components;
  };
  // A box length of 1 means an 8-byte length follows: 16 header bytes plus "abc" gives 19. A box
  // of length 0 runs to the end, so the codestream is never reached. The 41-byte cut ends inside
  // the two-byte component count of the SIZ segment, which starts at offset 40.
  const Case cases[] = {
      {"codestream", codestream, 5},
      {"one component", test::MakeJpeg2000(64, 64, 1, 1), 1},
      {"JP2", jp2, 5},
      {"JP2, a box of 8-byte length before the codestream",
       signature + Be(1, 4) + "xml " + Be(16 + 3, 8) + "abc" + jp2.substr(codestreamBox), 5},
      {"JP2, a box to the end before the codestream", signature + Be(0, 4) + "xml " + jp2.substr(codestreamBox),
       std::nullopt},
      {"JP2, a box longer than the file", signature + Be(1000, 4) + "xml " + jp2.substr(codestreamBox), std::nullopt},
      {"JP2, a box shorter than its header", signature + Be(4, 4) + "xml " + jp2.substr(codestreamBox), std::nullopt},
      {"codestream cut before the count", codestream.substr(0, 41), std::nullopt},
      {"JP2 cut before the codestream", jp2.substr(0, codestreamBox + 4), std::nullopt},
      {"a JPEG", test::MakeProgressiveJpeg(16, 16, 3, 0), std::nullopt},
      {"nothing", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Two leading bytes check that reading starts at the current position and that the position is
    // restored afterwards, whether or not a count was found.
    TMemoryStream stream("--" + c.bytes);
    stream.SetPosition(2);
    EXPECT_EQ(ReadJpeg2000Components(stream), c.components);
    EXPECT_EQ(stream.Position(), 2);
  }
}

// A picture of more components than a picture prints with is refused before
// the library decodes them all, file or stream; four print.
TEST(Jpeg2000WorkTest, ThePictureChecksRefuseMoreThanFourComponents) {
  test::TempDir dir;
  const std::string many = dir.File("many.jp2"), four = dir.File("four.j2k");
  // A 256-component JP2 file is refused, while a 4-component codestream is accepted and its
  // dimensions are read.
  test::WriteFile(many, test::MakeJpeg2000(256, 256, 256, 88, true));
  test::WriteFile(four, test::MakeJpeg2000(256, 256, 4, 88));
  const std::string refused =
      "The picture cannot be printed: its JPEG 2000 data has 256 components, more than the 4 a picture prints "
      "with.";
  try {
    CheckPictureFile("The picture", many);
    ADD_FAILURE() << "passed";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), refused);
  }
  TMemoryStream stream(test::ReadFile(many));
  try {
    CheckPictureStream("The picture", stream);
    ADD_FAILURE() << "passed";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), refused);
  }
  // The stream check puts the position back even when it refuses.
  EXPECT_EQ(stream.Position(), 0);
  EXPECT_TRUE(CheckPictureFile("The picture", four).Dimensions);
}

}  // namespace
}  // namespace zorp
