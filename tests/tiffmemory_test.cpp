// What decoding a TIFF page holds, counted from its directory: against the
// peaks measured while the real library decodes and the canvas draws each
// layout (and the other formats whose decoders keep more than the
// picture), the pages of the report, and a thumbnail that the library
// would decode even for the header.
#include "jobs/tiffmemory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "jobs/picturememory.h"
#include "platform/errors.h"
#include "platform/stream.h"
#include "support/picture_peaks.h"
#include "support/pictures.h"
#include "support/test_support.h"
#include "support/tiff_files.h"

namespace zorp {
namespace {

constexpr uint64_t MiB = uint64_t{1} << 20;

// Each picture of the table printed in a child process: its peak stays
// under the count, give or take what any picture costs the libraries on
// first use (2 to 2.5 MiB measured, which the budget's headroom holds; the
// test allows 6 so that it fails on a missing byte a pixel, not on noise).
TEST(TiffMemoryTest, MeasuredPeaksOfEveryLayoutStayUnderTheCount) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizer's shadow and quarantine make resident memory no measure of the decoders'";
#endif
  constexpr uint64_t FirstUse = 6 * MiB;
  test::TempDir temp;
  for (const test::MemoryTablePicture& picture : test::MemoryTable(16000000)) {
    SCOPED_TRACE(picture.Name);
    const std::string path = temp.File("picture" + picture.Extension);
    picture.Write(path);
    const std::optional<test::TPicturePeak> peak = test::MeasurePicturePeak(path, test::PictureJob::Image, temp.Path());
    ASSERT_TRUE(peak.has_value());
    EXPECT_TRUE(peak->Printed) << peak->Box;
    EXPECT_LE(peak->PeakBytes, peak->CountedBytes + FirstUse)
        << "peak " << peak->PeakBytes / MiB << " MiB, counted " << peak->CountedBytes / MiB << " MiB";
    // The picture itself is at least a third of what it takes.
    EXPECT_GE(peak->PeakBytes * 3, picture.Width * uint64_t{picture.Height} / 8);
    std::remove(path.c_str());
  }
}

// What the check counts for a TIFF made with the layout, from its first
// page's directory alone (ReadTiffPageNeed), in MiB.
uint64_t CountedMiB(const test::TiffLayoutSpec& layout, const test::TempDir& temp) {
  const std::string path = temp.File("count.tif");
  test::WriteTiff(path, {layout});
  TFileStream file(path, FileMode::OpenRead);
  const std::optional<TPictureDimensions> need = ReadTiffPageNeed(file, 0);
  EXPECT_TRUE(need.has_value());
  return need ? PictureMemoryNeed(FIF_TIFF, *need) / MiB : 0;
}

// The pages of the report: in one strip the strip's buffer doubles the
// picture, in strips of 64 rows it does not; 16-bit grey counts its
// strip too.
TEST(TiffMemoryTest, OneStripPagesCountTheirStripBesideThePicture) {
  test::TempDir temp;
  test::TiffLayoutSpec grey;
  grey.Width = grey.Height = 24000;
  grey.Compression = 8;
  grey.Value = 0;
  const uint64_t picture = uint64_t{24000} * 24000 / MiB;  // 549 MiB
  const uint64_t oneStrip = CountedMiB(grey, temp);
  grey.RowsPerStrip = 64;
  const uint64_t strips = CountedMiB(grey, temp);
  EXPECT_GE(strips, picture);
  EXPECT_LE(strips, picture * 5 / 4);  // the canvas's bands besides
  EXPECT_GE(oneStrip, strips + picture);
  EXPECT_LE(oneStrip, strips + picture + 10);
  test::TiffLayoutSpec deep = grey;
  deep.Width = deep.Height = 17000;
  deep.Bits = 16;
  deep.RowsPerStrip = 0;
  EXPECT_GE(CountedMiB(deep, temp), 4 * uint64_t{17000} * 17000 / MiB);
}

// A progressive JPEG strip keeps all its coefficients (two bytes a sample),
// a baseline one does not; the frames are read from the strips.
TEST(TiffMemoryTest, ProgressiveJpegStripsCountTheirCoefficients) {
  test::TempDir temp;
  test::TiffLayoutSpec jpeg;
  jpeg.Width = jpeg.Height = 4000;
  jpeg.Compression = 7;
  const uint64_t baseline = CountedMiB(jpeg, temp);
  jpeg.Progressive = true;
  const uint64_t progressive = CountedMiB(jpeg, temp);
  EXPECT_GE(progressive, baseline + 2 * uint64_t{4000} * 4000 / MiB);
}

// The checks of image jobs count the layout, the stream's one (an encrypted
// job's decrypting stream, here a memory stream whose TIFF follows other
// bytes) as the file's: a 6000 x 6000 grey page fits a budget of 50 MiB in
// strips of 64 rows and not in one strip, whose buffer doubles it.
TEST(TiffMemoryTest, PictureChecksOfFilesAndStreamsCountTheLayout) {
  test::TempDir temp;
  test::TiffLayoutSpec grey;
  grey.Width = grey.Height = 6000;
  grey.Compression = 8;
  test::ScopedPictureBudget budget(50 * MiB);
  for (uint32_t rows : {64u, 0u}) {
    SCOPED_TRACE(rows ? "strips of 64 rows" : "one strip");
    grey.RowsPerStrip = rows;
    const std::string path = temp.File("grey.tif");
    test::WriteTiff(path, {grey});
    TMemoryStream stream("other bytes" + test::ReadFile(path));
    stream.SetPosition(11);
    const std::string refusal = "The picture is too large to print: 6000 x 6000 pixels of 8 bits need ";
    for (bool file : {true, false}) {
      std::string message;
      try {
        const TCheckedPicture checked =
            file ? CheckPictureFile("The picture", path) : CheckPictureStream("The picture", stream);
        EXPECT_EQ(checked.Format, FIF_TIFF);
      } catch (const Exception& error) {
        message = error.Message();
      }
      EXPECT_EQ(message.rfind(refusal, 0) == 0, rows == 0) << message;
      EXPECT_EQ(stream.Position(), 11);
    }
  }
}

// A grey page of 64 pixels a row, one row a strip, whose strips are the
// given ranges of the data after the directory: JPEG streams placed there.
std::string StripsOver(const std::string& data, const std::vector<std::pair<uint32_t, uint32_t>>& strips) {
  constexpr uint32_t Entries = 9;
  const uint32_t arrays = 8 + 2 + Entries * 12 + 4, count = static_cast<uint32_t>(strips.size());
  const uint32_t dataAt = arrays + 8 * count;
  auto entry = [](uint32_t tag, uint32_t type, uint32_t n, uint32_t value) {
    return test::LittleEndian(tag, 2) + test::LittleEndian(type, 2) + test::LittleEndian(n, 4) +
           test::LittleEndian(value, 4);
  };
  std::string tiff = "II*" + std::string(1, '\0') + test::LittleEndian(8, 4) + test::LittleEndian(Entries, 2);
  tiff += entry(256, 4, 1, 64) + entry(257, 4, 1, count) + entry(258, 3, 1, 8) + entry(259, 3, 1, 7) +
          entry(262, 3, 1, 1) + entry(273, 4, count, arrays) + entry(277, 3, 1, 1) + entry(278, 4, 1, 1) +
          entry(279, 4, count, arrays + 4 * count) + test::LittleEndian(0, 4);
  for (const auto& strip : strips) tiff += test::LittleEndian(dataAt + strip.first, 4);
  for (const auto& strip : strips) tiff += test::LittleEndian(strip.second, 4);
  return tiff + data;
}

// Strips that declare far more bytes than their stream reads cannot spend
// the reading's budget: the stream of too many scans after a thousand of
// them is still read, and refused. Strips that overlap, each read whole,
// past twice the data's bytes are refused too; one shared stream is read
// once, however many strips point at it.
TEST(TiffMemoryTest, StripsThatOverlapCannotHideAStreamOfTooManyScans) {
  const std::string clean = test::MakeProgressiveJpeg(64, 1, 1, 0);
  const std::string hostile = test::MakeProgressiveJpeg(64, 1, 1, 300);
  std::string data = clean + hostile + std::string(60000, '\0');
  std::vector<std::pair<uint32_t, uint32_t>> strips;
  for (uint32_t i = 0; i < 1100; ++i) strips.push_back({0, static_cast<uint32_t>(data.size()) - i});
  strips.push_back({static_cast<uint32_t>(clean.size()), static_cast<uint32_t>(hostile.size())});
  auto refusal = [](const std::string& tiff) {
    TMemoryStream stream(tiff);
    try {
      CheckTiffPageData("Page 1 of the TIF file", stream, 0);
    } catch (const Exception& error) {
      return error.Message();
    }
    return std::string();
  };
  EXPECT_THAT(refusal(StripsOver(data, strips)), testing::HasSubstr("its JPEG data has more than 64 scans"));

  const std::string large = test::MakeProgressiveJpeg(16000, 16000, 1, 0);
  strips.clear();
  for (uint32_t i = 0; i < 200; ++i) strips.push_back({0, static_cast<uint32_t>(large.size()) - i});
  EXPECT_EQ(refusal(StripsOver(large, strips)),
            "Page 1 of the TIF file cannot be printed: its JPEG strips overlap one another.");
  strips.assign(5000, {0, static_cast<uint32_t>(large.size())});
  EXPECT_EQ(refusal(StripsOver(large, strips)), "");
}

// A TIFF whose JPEG strips hold more scans than any encoder writes is
// refused before the library reads it, as a picture and as a job's page
// (the first or the second); one of a single scan passes.
TEST(TiffMemoryTest, JpegStripsOfTooManyScansAreRefusedBeforeTheLibraryReadsThem) {
  test::TempDir temp;
  test::TiffLayoutSpec page;
  page.Width = page.Height = 64;
  page.Compression = 7;
  page.RowsPerStrip = 16;
  page.RawChunk = test::MakeProgressiveJpeg(64, 16, 1, 0);
  const std::string path = temp.File("scans.tif");
  test::WriteTiff(path, {page});
  EXPECT_NO_THROW(CheckPictureFile("The picture", path));
  page.RawChunk = test::MakeProgressiveJpeg(64, 16, 1, 300);
  test::WriteTiff(path, {page, page});
  const std::string refusal = " cannot be printed: its JPEG data has more than ";
  for (uint32_t index : {0u, 1u}) {
    TFileStream file(path, FileMode::OpenRead);
    const std::string what = "Page " + std::to_string(index + 1) + " of the TIF file";
    try {
      CheckTiffPageData(what, file, index);
      ADD_FAILURE() << "page " << index + 1 << " passed";
    } catch (const Exception& error) {
      EXPECT_EQ(error.Message().rfind(what + refusal, 0), 0u) << error.Message();
    }
    EXPECT_EQ(file.Position(), 0);
  }
  try {
    CheckPictureFile("The picture", path);
    ADD_FAILURE() << "the picture passed";
  } catch (const Exception& error) {
    EXPECT_EQ(error.Message().rfind("The picture" + refusal, 0), 0u) << error.Message();
  }
}

// The first page's resolution unit made an Exif directory (classic,
// little-endian): the library then decodes the second page as the first's
// thumbnail.
std::string WithExifDirectory(std::string tiff) {
  auto le = [&](size_t at, int bytes) {
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(tiff[at + i]);
    return v;
  };
  const size_t directory = le(4, 4);
  for (size_t i = 0, count = le(directory, 2); i < count; ++i) {
    const size_t entry = directory + 2 + 12 * i;
    if (le(entry, 2) != 296) continue;
    tiff.replace(entry, 4, std::string("\x69\x87\x04\x00", 4));  // tag 34665, a long
  }
  return tiff;
}

// A page of 64 x 64 pixels whose thumbnail, which the library decodes even
// when it reads only the header, is 12000 x 12000: its sub-directory, or
// the second page when the first has an Exif directory. The check refuses
// it before the library reads anything, and takes little memory doing so.
TEST(TiffMemoryTest, AThumbnailTheHeaderLoadWouldDecodeIsCountedBeforeIt) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "resident memory is no measure under the sanitizer";
#endif
  test::TempDir temp;
  test::TiffLayoutSpec page;
  page.Width = page.Height = 64;
  test::TiffLayoutSpec thumbnail;
  thumbnail.Width = thumbnail.Height = 12000;
  thumbnail.Compression = 8;
  enum class Kind { SubDirectory, Exif, Photoshop };
  for (Kind kind : {Kind::SubDirectory, Kind::Exif, Kind::Photoshop}) {
    SCOPED_TRACE(kind == Kind::Exif ? "Exif directory" : kind == Kind::Photoshop ? "Photoshop" : "sub-directory");
    thumbnail.SubDirectory = kind == Kind::SubDirectory;
    const std::string path = temp.File("thumbnail.tif");
    if (kind == Kind::Photoshop) {
      // A progressive JPEG of 12000 x 12000 grey pixels in 200 KB.
      test::TiffLayoutSpec resources = page;
      resources.PhotoshopResources = test::PhotoshopThumbnail(test::MakeProgressiveJpeg(12000, 12000, 1, 0));
      test::WriteTiff(path, {resources});
    } else {
      test::WriteTiff(path, {page, thumbnail});
    }
    if (kind == Kind::Exif) test::WriteFile(path, WithExifDirectory(test::ReadFile(path)));
    TFileStream file(path, FileMode::OpenRead);
    const std::optional<TPictureDimensions> need = ReadTiffPageNeed(file, 0);
    ASSERT_TRUE(need.has_value());
    EXPECT_EQ(need->Width, 64u);
    // The thumbnail twice (the library keeps a copy) and its strip.
    EXPECT_GE(PictureMemoryNeed(FIF_TIFF, *need), 3 * uint64_t{12000} * 12000);
    auto child = [&] {
      test::ScopedPictureBudget budget(256 * MiB);
      std::string message;
      try {
        CheckPictureFile("The picture", path);
      } catch (const Exception& error) {
        message = error.Message();
      }
      const std::string status = test::ReadFile("/proc/self/status");
      const uint64_t peak = std::stoull(status.substr(status.find("VmHWM:") + 6)) * 1024;
      if (peak >= 200 * MiB) std::cerr << "peak " << peak / MiB << " MiB\n";
      EXIT_WITH(message.rfind("The picture is too large to print: 64 x 64 pixels of 8 bits need ", 0) == 0 &&
                peak < 200 * MiB);
    };
    EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
    // Under a budget that holds it, the picture prints as before.
    auto prints = [&] {
      const std::optional<test::TPicturePeak> peak =
          test::MeasurePicturePeak(path, test::PictureJob::Image, temp.Path());
      EXIT_WITH(peak && peak->Printed && peak->PeakBytes <= peak->CountedBytes + 6 * MiB);
    };
    EXPECT_EXIT(prints(), testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace zorp
