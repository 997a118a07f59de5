// The scans of a JPEG stream counted from its markers, the refusal of a
// picture with too many, and the progressive pictures the tests make.
#include "jobs/jpegscans.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "jobs/freeimage.h"
#include "jobs/picturememory.h"
#include "platform/errors.h"
#include "platform/stream.h"
#include "support/pictures.h"
#include "support/test_support.h"

namespace zorp {
namespace {

const std::string Fixtures = ZORP_FIXTURES;

const std::string TooManyScans =
    "The picture cannot be printed: its JPEG data has more than 64 scans, and no encoder writes that many.";

// The bytes of a memory stream that fails the test when a read reaches
// outside [first, last): the counter must not look past its range.
class TFencedStream final : public TStream {
 public:
  TFencedStream(std::string bytes, int64_t first, int64_t last)
      : FBytes(std::move(bytes)), FFirst(first), FLast(last) {}
  size_t Read(void* buffer, size_t count) override {
    const int64_t at = FBytes.Position();
    const size_t n = FBytes.Read(buffer, count);
    if (n > 0) {
      EXPECT_GE(at, FFirst);
      EXPECT_LE(at + static_cast<int64_t>(n), FLast);
    }
    FRead += n;
    return n;
  }
  void Write(const void*, size_t) override { ADD_FAILURE() << "written"; }
  int64_t Seek(int64_t offset, SeekOrigin origin) override { return FBytes.Seek(offset, origin); }
  int64_t Size() override { return FBytes.Size(); }
  size_t BytesRead() const { return FRead; }

 private:
  TMemoryStream FBytes;
  int64_t FFirst, FLast;
  size_t FRead = 0;
};

uint32_t Count(const std::string& bytes, uint32_t stopAfter = 1000) {
  TFencedStream stream(bytes, 0, static_cast<int64_t>(bytes.size()));
  return CountJpegScans(stream, 0, static_cast<int64_t>(bytes.size()), stopAfter);
}

// A marker segment: 0xFF, the code, the length and the data.
std::string Segment(uint8_t code, const std::string& data) {
  std::string s = {'\xFF', static_cast<char>(code)};
  const size_t length = data.size() + 2;
  s += {static_cast<char>(length >> 8), static_cast<char>(length & 0xFF)};
  return s + data;
}
const std::string Soi = "\xFF\xD8", Eoi = "\xFF\xD9";
const std::string Sos = Segment(0xDA, std::string("\x01\x01\x00\x01\x3F\x00", 6));

// A small picture with these segments before its own.
std::string WithSegments(const std::string& segments) {
  return Soi + segments + test::MakeProgressiveJpeg(16, 16, 1, 0).substr(2);
}

// The tables and frame of a grey progressive JPEG, and its end: no scans.
std::string FrameOnly(uint32_t width, uint32_t height) {
  const std::string jpeg = test::MakeProgressiveJpeg(width, height, 1, 0);
  return jpeg.substr(0, jpeg.find("\xFF\xDA")) + Eoi;
}

// A JFIF extension segment holding a JPEG thumbnail.
std::string JfxxThumbnail(const std::string& jpeg) { return Segment(0xE0, std::string("JFXX\0\x10", 6) + jpeg); }

TEST(JpegScansTest, CountsTheScansOfRealAndMadePictures) {
  struct Case {
    std::string name;
    std::string bytes;
    uint32_t scans;
  };
  const Case cases[] = {
      {"baseline photo", test::ReadFile(Fixtures + "/photo.jpg"), 1},
      {"libjpeg's progression", test::ReadFile(Fixtures + "/progressive.jpg"), 10},
      {"DC only, grey", test::MakeProgressiveJpeg(100, 60, 1, 0), 1},
      {"DC and 20 AC scans, colour", test::MakeProgressiveJpeg(100, 60, 3, 20), 21},
      {"8000 x 8000, 50 AC scans", test::MakeProgressiveJpeg(8000, 8000, 1, 50), 51},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Count(c.bytes), c.scans);
  }
}

// What the decoder takes for a marker, and what it does not.
TEST(JpegScansTest, EntropyDataAndDamagedMarkers) {
  const std::string frame = Soi + Segment(0xFE, "comment \xFF\xDA inside");
  struct Case {
    std::string name;
    std::string bytes;
    uint32_t scans;
  };
  const Case cases[] = {
      {"no start of image", Sos + Sos, 0},
      {"start of image not first", " " + Soi + Sos, 0},
      {"empty", "", 0},
      {"a segment's bytes are not markers", frame + Sos + Eoi, 1},
      {"stuffed zero, restart markers and fill bytes in the data",
       frame + Sos + "\x12\xFF\x00\xDA\xFF\xD0\xDA\xFF\xD7\xFF\xFF\x00\xDA" + Sos + "\xFF\xFF\xFF" + Sos, 3},
      {"garbage between segments is skipped as the decoder does", frame + "junk" + Sos + "junk" + Sos, 2},
      {"nothing after the end of image", frame + Sos + Eoi + Sos + Sos, 1},
      {"a second start of image", frame + Sos + Soi + Sos, 2},
      {"cut inside a length", frame + Sos + "\xFF\xDA\x00", 1},
      {"cut after a marker", frame + Sos + "\xFF", 1},
      {"a scan header longer than the data", frame + Sos + "\xFF\xDA\x7F\xFF\x01", 2},
      {"a length below 2 ends the reading", frame + Sos + "\xFF\xC4\x00\x01" + Sos, 1},
      {"a length that skips a scan", frame + "\xFF\xE1\x00\x0C" + Sos, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Count(c.bytes), c.scans);
  }
}

TEST(JpegScansTest, ReadsOnlyItsRangeAndStopsOncePastTheLimit) {
  const std::string jpeg = test::MakeProgressiveJpeg(64, 64, 1, 9);
  const std::string around = std::string(100, '\xFF') + jpeg + Sos + Sos + std::string(50, '\xDA');
  // A range inside other bytes, ending before scans that follow it.
  TFencedStream inside(around, 100, 100 + static_cast<int64_t>(jpeg.size()));
  EXPECT_EQ(CountJpegScans(inside, 100, static_cast<int64_t>(jpeg.size()), 1000), 10u);
  // A range cut in the middle of the fifth AC scan's header.
  const size_t fifth = jpeg.find("\xFF\xDA\x00\x08\x01", jpeg.find("\xFF\xDA") + 2);
  size_t cut = fifth;
  for (int i = 0; i < 4; ++i) cut = jpeg.find("\xFF\xDA", cut + 2);
  TFencedStream cutShort(around, 100, 100 + static_cast<int64_t>(cut) + 3);
  EXPECT_EQ(CountJpegScans(cutShort, 100, static_cast<int64_t>(cut) + 3, 1000), 5u);
  // A range past the stream's end reads what there is.
  TFencedStream pastEnd(jpeg, 0, static_cast<int64_t>(jpeg.size()));
  EXPECT_EQ(CountJpegScans(pastEnd, 0, int64_t{1} << 40, 1000), 10u);

  // 12,000 scans: the count stops at the first scan past the limit, having
  // read a hundred bytes or so of each.
  const std::string many = test::MakeProgressiveJpeg(8000, 8000, 1, 12000);
  TFencedStream stream(many, 0, static_cast<int64_t>(many.size()));
  EXPECT_EQ(CountJpegScans(stream, 0, static_cast<int64_t>(many.size()), 64), 65u);
  EXPECT_LT(stream.BytesRead(), size_t{200} * 1024);
  EXPECT_EQ(Count(many, 20000), 12001u);
}

// The thumbnails the library decodes count with the picture's scans; those
// it would not decode do not.
TEST(JpegScansTest, ThumbnailsCountAsTheLibraryFindsThem) {
  const std::string thumbnail = test::MakeProgressiveJpeg(160, 120, 1, 9);  // 10 scans
  const std::string nested = WithSegments(JfxxThumbnail(thumbnail));        // 11 scans
  const size_t secondScan = thumbnail.find("\xFF\xDA", thumbnail.find("\xFF\xDA") + 2);
  struct Case {
    std::string name;
    std::string bytes;
    uint32_t scans;
  };
  const Case cases[] = {
      {"a JFIF extension's JPEG", WithSegments(JfxxThumbnail(thumbnail)), 11},
      {"two of them", WithSegments(JfxxThumbnail(thumbnail) + JfxxThumbnail(thumbnail)), 21},
      {"a JFIF extension of another kind", WithSegments(Segment(0xE0, std::string("JFXX\0\x13", 6) + thumbnail)), 1},
      {"JFIF itself", WithSegments(Segment(0xE0, std::string("JFIF\0", 5) + thumbnail)), 1},
      {"Exif, little-endian", WithSegments(test::ExifThumbnailSegment(thumbnail)), 11},
      {"Exif, big-endian", WithSegments(test::ExifThumbnailSegment(thumbnail, true)), 11},
      {"Exif thumbnail past the segment", WithSegments(test::ExifThumbnailSegment(thumbnail, false, {}, 1u << 20)), 1},
      {"Exif thumbnail at 0", WithSegments(test::ExifThumbnailSegment(thumbnail, false, 0u)), 1},
      {"Exif thumbnail cut before its second scan",
       WithSegments(test::ExifThumbnailSegment(thumbnail, false, {}, static_cast<uint32_t>(secondScan))), 2},
      {"XMP in APP1", WithSegments(Segment(0xE1, "http://ns.adobe.com/xap/1.0/\0" + thumbnail)), 1},
      {"a thumbnail's thumbnail", WithSegments(JfxxThumbnail(nested)), 12},
      {"a thumbnail's thumbnail's thumbnail", WithSegments(JfxxThumbnail(WithSegments(JfxxThumbnail(nested)))), 1001},
      {"a segment cut short", WithSegments(JfxxThumbnail(thumbnail)).substr(0, 100), 0},
      {"a thumbnail of 1024 x 1024", WithSegments(test::ExifThumbnailSegment(FrameOnly(1024, 1024))), 1},
      {"a thumbnail of 1025 x 1024", WithSegments(test::ExifThumbnailSegment(FrameOnly(1025, 1024))), 1001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Count(c.bytes), c.scans);
  }
}

// A Photoshop picture's JPEG thumbnails count as the library finds them.
TEST(JpegScansTest, PhotoshopThumbnails) {
  const std::string jpeg = test::MakeProgressiveJpeg(160, 120, 3, 9);       // 10 scans
  const std::string exif = test::ExifThumbnailSegment(jpeg).substr(4 + 6);  // the TIFF data of the segment
  std::string nine;
  for (int i = 0; i < 9; ++i)
    nine += test::PsdResource(1036, test::PsdThumbnail(test::MakeProgressiveJpeg(16, 16, 1, 0)));
  struct Case {
    std::string name;
    std::string bytes;
    uint32_t scans;
  };
  const Case cases[] = {
      {"no resources", test::Psd(""), 0},
      {"thumbnail", test::Psd(test::PsdResource(1036, test::PsdThumbnail(jpeg))), 10},
      {"Photoshop 4 thumbnail, after a named resource",
       test::Psd(test::PsdResource(1005, std::string(16, '\0'), "ab") +
                 test::PsdResource(1033, test::PsdThumbnail(jpeg), "odd")),
       10},
      {"a thumbnail of raw pixels", test::Psd(test::PsdResource(1036, test::PsdThumbnail(jpeg, 0))), 0},
      {"a JPEG in another resource", test::Psd(test::PsdResource(1000, test::PsdThumbnail(jpeg))), 0},
      {"Exif", test::Psd(test::PsdResource(1058, exif)), 10},
      {"both", test::Psd(test::PsdResource(1036, test::PsdThumbnail(jpeg)) + test::PsdResource(1059, exif)), 20},
      {"a thumbnail without its end reads on into the pixels",
       test::Psd(test::PsdResource(1036, test::PsdThumbnail(jpeg.substr(0, jpeg.size() - 2) + Sos))), 11},
      {"nine thumbnails", test::Psd(nine), 65},
      {"raw pixels, too many", test::Psd(test::PsdResource(1036, test::PsdThumbnail("", 0, 60000, 60000, 180000))), 65},
      {"raw pixels, rows shorter than their pixels",
       test::Psd(test::PsdResource(1036, test::PsdThumbnail("", 0, 160, 120, 400))), 65},
      {"raw pixels, no width", test::Psd(test::PsdResource(1036, test::PsdThumbnail("", 0, 0, 120, 0))), 65},
      {"a JPEG file", jpeg, 10},
      {"a PNG", test::MakePng(10, 10, test::PngColour::Grey, 10), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TMemoryStream stream(std::string(5, '-') + c.bytes);
    stream.SetPosition(5);
    EXPECT_EQ(CountPictureJpegScans(stream, 64), c.scans);
    EXPECT_EQ(stream.Position(), 5);
  }
}

// The frame's size as the library's header gives it, from the markers, and
// whether libjpeg keeps all its coefficients: a progressive frame, or a
// sequential one whose first scan leaves out a component or cannot be read.
TEST(JpegScansTest, FrameSizes) {
  const std::string frameAfterScan = Soi + Sos + Segment(0xC2, std::string("\x08\x00\x10\x00\x10\x01\x01\x11\x00", 9));
  const std::string grey = test::MakeProgressiveJpeg(333, 257, 1, 2);
  const std::string baseline = test::ReadFile(Fixtures + "/photo.jpg");
  const size_t firstScan = baseline.find("\xFF\xDA");
  std::string oneComponentFirst = baseline;
  oneComponentFirst[firstScan + 4] = 1;  // the first scan's count of components
  auto sized = [](uint32_t width, uint32_t height, uint32_t components, bool all) {
    TJpegFrameSize frame{width, height, components};
    frame.AllCoefficients = all;
    return frame;
  };
  struct Case {
    std::string name;
    std::string bytes;
    std::optional<TJpegFrameSize> frame;
  };
  const Case cases[] = {
      {"baseline photo", baseline, sized(48, 32, 3, false)},
      {"baseline, its first scan of one component", oneComponentFirst, sized(48, 32, 3, true)},
      {"baseline, cut before its first scan's header", baseline.substr(0, firstScan + 4), sized(48, 32, 3, true)},
      {"progressive photo", test::ReadFile(Fixtures + "/progressive.jpg"), sized(48, 32, 3, true)},
      {"made grey, after a thumbnail", WithSegments(JfxxThumbnail(grey)).substr(0, 20 + grey.size() + 200),
       sized(16, 16, 1, true)},
      {"made grey", grey, sized(333, 257, 1, true)},
      {"cut inside the frame", grey.substr(0, grey.find("\xFF\xC2") + 8), std::nullopt},
      {"a scan before any frame", frameAfterScan, std::nullopt},
      {"no start of image", grey.substr(2), std::nullopt},
      {"a PNG", test::MakePng(10, 10, test::PngColour::Grey, 10), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TMemoryStream stream("xyz" + c.bytes);
    stream.SetPosition(3);
    const std::optional<TJpegFrameSize> frame = ReadJpegFrameSize(stream);
    EXPECT_EQ(stream.Position(), 3);
    ASSERT_EQ(frame.has_value(), c.frame.has_value());
    if (!frame) continue;
    EXPECT_EQ(frame->Width, c.frame->Width);
    EXPECT_EQ(frame->Height, c.frame->Height);
    EXPECT_EQ(frame->Components, c.frame->Components);
    EXPECT_EQ(frame->AllCoefficients, c.frame->AllCoefficients);
    if (c.name.find("cut") != std::string::npos || c.name.find("one component") != std::string::npos) continue;
    // The same as the library's own header.
    TMemoryStream bytes(c.bytes);
    TFreeBitmap header;
    EXPECT_EQ(header.LoadHeaderFromStream(bytes), FIF_JPEG);
    EXPECT_EQ(header.GetWidth(), c.frame->Width);
    EXPECT_EQ(header.GetHeight(), c.frame->Height);
    const TCheckedPicture checked = CheckPictureStream("The picture", bytes);
    ASSERT_TRUE(checked.Dimensions);
    EXPECT_EQ(checked.Dimensions->Bits, FreeImage_GetBPP(header.Image()));
  }
}

// The JPEG streams of JNG pictures count as the library joins them.
TEST(JpegScansTest, JngPictures) {
  const std::string jpeg = test::MakeProgressiveJpeg(8000, 8000, 1, 9);  // 10 scans
  struct Case {
    std::string name;
    std::string bytes;
    uint32_t scans;
  };
  const Case cases[] = {
      {"one chunk", test::Jng(jpeg), 10},
      {"chunks of 1000 bytes", test::Jng(jpeg, "", 1000), 10},
      {"and its alpha", test::Jng(jpeg, jpeg, 999), 20},
      {"an MNG's first picture", test::Jng(jpeg, "", 4096, true), 10},
      {"nothing after the end", test::Jng(jpeg) + test::Jng(jpeg).substr(8), 10},
      {"cut in the DC scan", test::Jng(jpeg, "", 100).substr(0, 1000), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TMemoryStream stream(c.bytes);
    EXPECT_EQ(CountPictureJpegScans(stream, 64), c.scans);
  }
  // The library reads the JNG picture, and the check refuses the one of
  // 12,000 scans before it does.
  TMemoryStream plain(test::Jng(jpeg, "", 5000));
  EXPECT_EQ(CheckPictureStream("The picture", plain).Format, 3);  // the library's JNG
  TFreeBitmap image;
  image.LoadFromStream(plain);
  EXPECT_EQ(image.GetWidth(), 8000u);
  // Nor does it let the library decode the JPEG of a JNG too large to print.
  TMemoryStream huge(test::Jng(test::MakeProgressiveJpeg(60000, 60000, 1, 0)));
  try {
    CheckPictureStream("The picture", huge);
    ADD_FAILURE() << "passed";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message().rfind("The picture is too large to print: 60000 x 60000 pixels of 32 bits need ", 0), 0u)
        << e.Message();
  }
  TMemoryStream many(test::Jng(test::MakeProgressiveJpeg(8000, 8000, 1, 12000), "", 5000));
  try {
    CheckPictureStream("The picture", many);
    ADD_FAILURE() << "passed";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), TooManyScans);
  }
}

TEST(JpegScansTest, RefusesMoreScansThanTheLimit) {
  for (const uint32_t acScans : {0u, 9u, 63u}) {
    TMemoryStream stream(test::MakeProgressiveJpeg(640, 480, 3, acScans));
    EXPECT_NO_THROW(CheckJpegScans("The picture", stream, 0, stream.Size())) << acScans;
  }
  TMemoryStream stream(test::MakeProgressiveJpeg(640, 480, 3, 64));
  try {
    CheckJpegScans("The picture", stream, 0, stream.Size());
    ADD_FAILURE() << "passed";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), TooManyScans);
    EXPECT_STREQ(e.ClassName(), "Exception");
  }
}

// The pre-decode check of a picture file or stream refuses the JPEG with
// too many scans and passes an ordinary progressive one.
TEST(JpegScansTest, ThePictureChecksRefuseTooManyScans) {
  test::TempDir dir;
  const std::string many = dir.File("many.jpg"), ordinary = Fixtures + "/progressive.jpg";
  test::WriteFile(many, test::MakeProgressiveJpeg(8000, 8000, 1, 12000));
  try {
    CheckPictureFile("The picture", many);
    ADD_FAILURE() << "passed";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), TooManyScans);
  }
  EXPECT_EQ(CheckPictureFile("The picture", ordinary).Format, FIF_JPEG);
  // A small picture whose Exif thumbnail has 300 scans.
  const std::string thumbnail = dir.File("thumbnail.jpg");
  test::WriteFile(thumbnail, WithSegments(test::ExifThumbnailSegment(test::MakeProgressiveJpeg(1024, 1024, 1, 300))));
  try {
    CheckPictureFile("The picture", thumbnail);
    ADD_FAILURE() << "passed";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), TooManyScans);
  }

  // A small picture whose thumbnail would take the library 24 GB.
  TMemoryStream large(WithSegments(test::ExifThumbnailSegment(FrameOnly(60000, 60000))));
  try {
    CheckPictureStream("The picture", large);
    ADD_FAILURE() << "passed";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(),
              "The picture cannot be printed: its thumbnail of 60000 x 60000 pixels is larger than any encoder "
              "makes one.");
  }
  // Photoshop thumbnails of raw pixels the library would allocate beyond
  // memory, or copy past their rows: it crashes on the first.
  for (const auto& [thumbnail, message] :
       {std::pair{test::PsdThumbnail("", 0, 60000, 60000, 180000),
                  std::string("its thumbnail of 60000 x 60000 pixels is larger than any encoder makes one.")},
        std::pair{test::PsdThumbnail("", 0, 160, 120, 400), std::string("its thumbnail is damaged.")}}) {
    TMemoryStream raw(test::Psd(test::PsdResource(1036, thumbnail)));
    try {
      CheckPictureStream("The picture", raw);
      ADD_FAILURE() << "passed";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), "The picture cannot be printed: " + message);
    }
  }
  // A small Photoshop picture whose thumbnail has 12,000 scans.
  TMemoryStream psd(
      test::Psd(test::PsdResource(1036, test::PsdThumbnail(test::MakeProgressiveJpeg(1024, 1024, 1, 12000)))));
  try {
    CheckPictureStream("The picture", psd);
    ADD_FAILURE() << "passed";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), TooManyScans);
  }
  TMemoryStream plainPsd(
      test::Psd(test::PsdResource(1036, test::PsdThumbnail(test::MakeProgressiveJpeg(160, 120, 3, 9)))));
  EXPECT_EQ(CheckPictureStream("The picture", plainPsd).Format, 20);  // the library's PSD

  TMemoryStream stream(std::string(7, 'x') + test::ReadFile(many));
  stream.SetPosition(7);
  try {
    CheckPictureStream("Page 3 of the TIF file", stream);
    ADD_FAILURE() << "passed";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Page 3 of the TIF file" + TooManyScans.substr(11));
  }
  TMemoryStream plain(std::string(7, 'x') + test::ReadFile(ordinary));
  plain.SetPosition(7);
  EXPECT_EQ(CheckPictureStream("The picture", plain).Format, FIF_JPEG);
  EXPECT_EQ(plain.Position(), 7);
}

// The made pictures are valid JPEG: the library decodes them to the
// uniform mid-grey they stand for, at any size, grey or colour.
TEST(JpegScansTest, MadeProgressivePicturesDecodeToMidGrey) {
  struct Case {
    uint32_t width, height;
    int components;
    uint32_t acScans;
  };
  const Case cases[] = {{1, 1, 1, 0}, {17, 9, 1, 3}, {100, 60, 3, 0}, {333, 257, 3, 12}, {1200, 900, 1, 40}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << ", " << c.components << " components, "
                                    << c.acScans << " AC scans");
    TMemoryStream stream(test::MakeProgressiveJpeg(c.width, c.height, c.components, c.acScans));
    TFreeBitmap image;
    image.LoadFromStream(stream);
    ASSERT_TRUE(image.IsValid());
    EXPECT_EQ(image.GetWidth(), c.width);
    EXPECT_EQ(image.GetHeight(), c.height);
    const unsigned bits = FreeImage_GetBPP(image.Image());
    EXPECT_EQ(bits, c.components == 1 ? 8u : 24u);
    const unsigned rowBytes = c.width * bits / 8;
    for (const unsigned row : {0u, c.height - 1}) {
      const FI_BYTE* line = FreeImage_GetBits(image.Image()) + size_t{row} * FreeImage_GetPitch(image.Image());
      for (unsigned i = 0; i < rowBytes; ++i) ASSERT_NEAR(line[i], 128, 1) << "row " << row << ", byte " << i;
    }
  }
}

}  // namespace
}  // namespace zorp
