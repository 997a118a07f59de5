// Our reading of TIFF directories: every layout field of classic TIFF and
// BigTIFF in either byte order, the chain of pages, and data cut short or
// corrupted anywhere, which must never make it read outside the TIFF's
// bytes nor work beyond what they hold; and the JPEG frames of strips.
#include "jobs/tiffdirectory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "jobs/tiffmemory.h"
#include "platform/errors.h"
#include "platform/stream.h"
#include "support/test_support.h"
#include "support/tiff_files.h"

namespace zorp {
namespace {

// The TIFF's bytes after a prefix of other data, in a stream that fails the
// test when a read reaches outside the TIFF (the prefix or past the end).
class TFencedTiff final : public TStream {
 public:
  explicit TFencedTiff(const std::string& tiff) : FBytes(std::string(Prefix, 'P') + tiff) {
    FBytes.SetPosition(Prefix);
  }
  size_t Read(void* buffer, size_t count) override {
    const int64_t at = FBytes.Position();
    const size_t n = FBytes.Read(buffer, count);
    if (n > 0) {
      EXPECT_GE(at, Prefix) << "read before the TIFF";
    }
    FRead += n;
    return n;
  }
  void Write(const void*, size_t) override { ADD_FAILURE() << "written"; }
  int64_t Seek(int64_t offset, SeekOrigin origin) override { return FBytes.Seek(offset, origin); }
  int64_t Size() override { return FBytes.Size(); }
  uint64_t BytesRead() const { return FRead; }
  static constexpr int64_t Prefix = 5;

 private:
  TMemoryStream FBytes;
  uint64_t FRead = 0;
};

// A TIFF made by hand: its header and directories, each entry as given.
struct TEntrySpec {
  uint16_t Tag, Type;
  uint64_t Count, Value;
};
class TTiffBuilder {
 public:
  TTiffBuilder(bool big, bool bigEndian) : FBig(big), FBigEndian(bigEndian) {
    FBytes = bigEndian ? "MM" : "II";
    Put(big ? 43 : 42, 2);
    if (big) {
      Put(8, 2);
      Put(0, 2);
      FLink = 8;
      Put(0, 8);  // first directory, set by the first Directory()
    } else {
      Put(0, 4);
    }
  }
  // Appends a directory; returns its offset. The previous one points to it.
  uint64_t Directory(const std::vector<TEntrySpec>& entries, uint64_t count = UINT64_MAX) {
    const uint64_t at = FBytes.size();
    Patch(FLink, at);
    Put(count == UINT64_MAX ? entries.size() : count, FBig ? 8 : 2);
    for (const TEntrySpec& e : entries) {
      Put(e.Tag, 2);
      Put(e.Type, 2);
      Put(e.Count, FBig ? 8 : 4);
      // A value shorter than the field sits at its start.
      const unsigned size = e.Type == 3 ? 2 : e.Type == 1 ? 1 : e.Type == 16 ? 8 : 4;
      const unsigned field = FBig ? 8 : 4;
      if (e.Count == 1 && size < field) {
        Put(e.Value, size);
        Put(0, field - size);
      } else {
        Put(e.Value, field);
      }
    }
    FLink = FBytes.size();
    Put(0, FBig ? 8 : 4);
    return at;
  }
  // Appends raw values (an array some entry points to); returns its offset.
  uint64_t Array(const std::vector<uint64_t>& values, unsigned size) {
    const uint64_t at = FBytes.size();
    for (uint64_t v : values) Put(v, size);
    return at;
  }
  void Link(uint64_t from, uint64_t to) { Patch(from, to); }
  uint64_t LastLink() const { return FLink; }
  std::string Bytes() const { return FBytes; }

 private:
  void Put(uint64_t value, unsigned bytes) {
    for (unsigned i = 0; i < bytes; ++i) {
      const unsigned shift = 8 * (FBigEndian ? bytes - 1 - i : i);
      FBytes += static_cast<char>((value >> shift) & 0xFF);
    }
  }
  void Patch(uint64_t at, uint64_t value) {
    const unsigned bytes = FBig ? 8 : 4;
    for (unsigned i = 0; i < bytes; ++i) {
      const unsigned shift = 8 * (FBigEndian ? bytes - 1 - i : i);
      FBytes[at + i] = static_cast<char>((value >> shift) & 0xFF);
    }
  }
  bool FBig, FBigEndian;
  std::string FBytes;
  uint64_t FLink = 4;  // where the next directory's offset goes
};

constexpr uint16_t Short = 3, Long = 4, Long8 = 16;

TEST(TiffDirectoryTest, ReadsTheLayoutOfEveryKindOfTiffLibtiffWrites) {
  struct Case {
    const char* Name;
    test::TiffLayoutSpec Spec;
  };
  auto spec = [](bool big, bool bigEndian, uint32_t rows, uint32_t tile, uint16_t planar, uint16_t compression) {
    test::TiffLayoutSpec s;
    s.Width = 100;
    s.Height = 70;
    s.Samples = 3;
    s.Photometric = 2;
    s.Bits = 16;
    s.BigTiff = big;
    s.BigEndian = bigEndian;
    s.RowsPerStrip = rows;
    s.TileWidth = s.TileLength = tile;
    s.Planar = planar;
    s.Compression = compression;
    return s;
  };
  const Case cases[] = {
      {"classic, little-endian, strips of 16 rows", spec(false, false, 16, 0, 1, 1)},
      {"classic, big-endian, tiles of 32, LZW", spec(false, true, 0, 32, 1, 5)},
      {"BigTIFF, little-endian, planes of one strip, Deflate", spec(true, false, 0, 0, 2, 8)},
      {"BigTIFF, big-endian, tiles of 16", spec(true, true, 0, 16, 1, 1)},
  };
  test::TempDir temp;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string path = temp.File("layout.tif");
    test::TiffLayoutSpec second = c.Spec;
    second.Width = 9;
    test::WriteTiff(path, {c.Spec, second});
    const std::string bytes = test::ReadFile(path);
    TFencedTiff stream(bytes);
    TTiffDirectoryReader reader(stream);
    ASSERT_TRUE(reader.IsTiff());
    EXPECT_EQ(reader.DataSize(), bytes.size());
    const std::optional<TTiffPageLayout> page = reader.Page(0);
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->Width, 100u);
    EXPECT_EQ(page->Height, 70u);
    EXPECT_EQ(page->BitsPerSample, 16u);
    EXPECT_EQ(page->SamplesPerPixel, 3u);
    EXPECT_EQ(page->Photometric, 2u);
    EXPECT_EQ(page->Compression, c.Spec.Compression);
    EXPECT_EQ(page->PlanarConfig, c.Spec.Planar);
    const bool tiled = c.Spec.TileWidth != 0;
    EXPECT_EQ(page->Tiled, tiled);
    const uint64_t planes = c.Spec.Planar == 2 ? 3 : 1;
    if (tiled) {
      EXPECT_EQ(page->TileWidth, c.Spec.TileWidth);
      EXPECT_EQ(page->TileLength, c.Spec.TileLength);
      const uint64_t across = (100 + c.Spec.TileWidth - 1) / c.Spec.TileWidth;
      const uint64_t down = (70 + c.Spec.TileLength - 1) / c.Spec.TileLength;
      EXPECT_EQ(page->ChunkCount, across * down * planes);
    } else {
      const uint64_t rows = c.Spec.RowsPerStrip ? c.Spec.RowsPerStrip : 70;
      EXPECT_EQ(page->RowsPerStrip, rows);
      EXPECT_EQ(page->ChunkCount, (70 + rows - 1) / rows * planes);
    }
    ASSERT_EQ(page->Chunks.size(), page->ChunkCount);
    for (const TTiffByteRange& chunk : page->Chunks) {
      EXPECT_GT(chunk.Length, 0u);
      EXPECT_LE(chunk.Offset + chunk.Length, bytes.size());
      EXPECT_LE(chunk.Length, page->LargestChunkBytes);
    }
    if (c.Spec.Compression == 1 && !tiled) {
      EXPECT_EQ(page->LargestChunkBytes, 100u * 3 * 2 * page->RowsPerStrip);
    }
    const std::optional<TTiffPageLayout> next = reader.Page(1);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->Width, 9u);
    EXPECT_EQ(next->NextDirectory, 0u);
    EXPECT_FALSE(reader.Page(2).has_value());
    // The stream is left where it was.
    EXPECT_EQ(stream.Position(), TFencedTiff::Prefix);
  }
}

// A small hand-made page with every tag the reader takes, thumbnail ones too.
std::string HandMadePage(bool big, bool bigEndian) {
  TTiffBuilder b(big, bigEndian);
  const uint64_t offsets = b.Array({300, 400, 500}, big ? 8 : 4);
  const uint64_t counts = b.Array({100, 100, 60}, big ? 8 : 4);
  const uint64_t bits = b.Array({8, 8, 8, 8}, 2);
  b.Directory({{256, Long, 1, 40},
               {257, Short, 1, 30},
               {258, Short, big ? 1u : 4u, big ? 8 : bits},  // four shorts fit in a BigTIFF entry
               {259, Short, 1, 7},
               {262, Short, 1, 5},
               {273, big ? Long8 : Long, 3, offsets},
               {277, Short, 1, 4},
               {278, Long, 1, 12},
               {279, big ? Long8 : Long, 3, counts},
               {284, Short, 1, 1},
               {330, big ? Long8 : Long, 1, 8},
               {339, Short, 1, 1},
               {34377, 7, 100, 450},
               {34665, Long, 1, 8}});
  std::string bytes = b.Bytes();
  bytes.resize(600, '\0');
  return bytes;
}

TEST(TiffDirectoryTest, ReadsEveryTagOfAHandMadePageInEitherOrder) {
  for (bool big : {false, true}) {
    for (bool bigEndian : {false, true}) {
      SCOPED_TRACE(std::string(big ? "BigTIFF" : "classic") + (bigEndian ? ", big-endian" : ", little-endian"));
      TFencedTiff stream(HandMadePage(big, bigEndian));
      TTiffDirectoryReader reader(stream);
      const std::optional<TTiffPageLayout> page = reader.Page(0);
      ASSERT_TRUE(page.has_value());
      EXPECT_EQ(page->Width, 40u);
      EXPECT_EQ(page->Height, 30u);
      EXPECT_EQ(page->BitsPerSample, 8u);
      EXPECT_EQ(page->SamplesPerPixel, 4u);
      EXPECT_EQ(page->Compression, 7u);
      EXPECT_EQ(page->Photometric, 5u);
      EXPECT_EQ(page->RowsPerStrip, 12u);
      EXPECT_FALSE(page->Tiled);
      ASSERT_EQ(page->Chunks.size(), 3u);
      EXPECT_EQ(page->Chunks[1].Offset, 400u);
      EXPECT_EQ(page->Chunks[2].Length, 60u);
      EXPECT_EQ(page->LargestChunkBytes, 100u);
      EXPECT_TRUE(page->HasExifDirectory);
      EXPECT_EQ(page->FirstSubDirectory, 8u);
      ASSERT_TRUE(page->PhotoshopResources.has_value());
      EXPECT_EQ(page->PhotoshopResources->Offset, 450u);
      EXPECT_EQ(page->PhotoshopResources->Length, 100u);
    }
  }
}

// Cut at every length and each byte changed to 0x00, 0xFF and its inverse:
// the reader and the JPEG frames never read outside the TIFF nor raise, and
// what they read of a cut page is either the page or nothing.
TEST(TiffDirectoryTest, DataCutOrCorruptedAnywhereIsReadWithinItsBytes) {
  test::TempDir temp;
  test::TiffLayoutSpec jpeg;
  jpeg.Width = 40;
  jpeg.Height = 24;
  jpeg.Compression = 7;
  jpeg.Progressive = true;
  jpeg.RowsPerStrip = 16;
  test::TiffLayoutSpec thumbnail = jpeg;
  thumbnail.SubDirectory = true;
  test::WriteTiff(temp.File("jpeg.tif"), {jpeg, thumbnail, jpeg});
  test::TiffLayoutSpec photoshop;
  photoshop.Width = photoshop.Height = 8;
  photoshop.PhotoshopResources = test::PhotoshopThumbnail(test::MakeJpeg(24, 16, 3, true));
  test::WriteTiff(temp.File("photoshop.tif"), {photoshop});
  const std::vector<std::string> files = {HandMadePage(false, false), HandMadePage(true, true),
                                          test::ReadFile(temp.File("jpeg.tif")),
                                          test::ReadFile(temp.File("photoshop.tif"))};
  auto readAll = [](const std::string& bytes) {
    TFencedTiff stream(bytes);
    TTiffDirectoryReader reader(stream);
    for (uint32_t index = 0; index < 3; ++index) {
      const std::optional<TTiffPageLayout> page = reader.Page(index);
      if (!page) break;
      for (const TTiffByteRange& chunk : page->Chunks) {
        // A range is cut at the end, to nothing when it starts past it.
        if (chunk.Length != 0) {
          EXPECT_LE(chunk.Offset + chunk.Length, bytes.size());
        }
        ReadJpegFrame(reader, chunk);
      }
      if (page->FirstSubDirectory) reader.DirectoryAt(*page->FirstSubDirectory);
      // What the memory check makes of it, thumbnails and their JPEG scans
      // included, through readers of its own.
      ReadTiffPageNeed(stream, index);
      try {
        CheckTiffPageData("The picture", stream, index);
      } catch (const Exception&) {
      }
    }
    EXPECT_EQ(stream.Position(), TFencedTiff::Prefix);
    // The work is bounded by the bytes there are.
    EXPECT_LE(stream.BytesRead(), 64 * bytes.size() + 4096);
  };
  for (const std::string& file : files) {
    TFencedTiff whole(file);
    const std::optional<TTiffPageLayout> expected = TTiffDirectoryReader(whole).Page(0);
    ASSERT_TRUE(expected.has_value());
    for (size_t cut = 0; cut < file.size(); ++cut) {
      const std::string part = file.substr(0, cut);
      readAll(part);
      TFencedTiff stream(part);
      const std::optional<TTiffPageLayout> page = TTiffDirectoryReader(stream).Page(0);
      if (page && page->Width != 0 && page->Width != expected->Width) ADD_FAILURE() << "cut at " << cut;
    }
    for (size_t at = 0; at < file.size(); ++at) {
      for (int change : {0, 1, 2}) {
        std::string damaged = file;
        damaged[at] = change == 0 ? '\0' : change == 1 ? '\xFF' : static_cast<char>(~damaged[at]);
        readAll(damaged);
      }
    }
  }
}

TEST(TiffDirectoryTest, CountsThatSayMoreThanTheBytesHoldAreCutToThem) {
  // A strip count of 4 billion whose array lies at the end, a directory
  // that loops to itself, one of more entries than libtiff takes, and a
  // BigTIFF count of 2^40.
  TTiffBuilder b(false, false);
  b.Directory({{256, Long, 1, 10}, {257, Long, 1, 10}, {273, Long, 0xFFFFFFFF, 0}, {279, Long, 0xFFFFFFFF, 0}});
  const uint64_t loop = b.LastLink();
  std::string bytes = b.Bytes();
  // The arrays point at the directory's own last bytes.
  const uint32_t arrays = static_cast<uint32_t>(bytes.size() - 8);
  for (size_t field : {8 + 2 + 2 * 12 + 8, 8 + 2 + 3 * 12 + 8}) {
    for (int i = 0; i < 4; ++i) bytes[field + i] = static_cast<char>(arrays >> (8 * i));
  }
  for (int i = 0; i < 4; ++i) bytes[loop + i] = static_cast<char>(8 >> (8 * i));
  TFencedTiff stream(bytes);
  TTiffDirectoryReader reader(stream);
  const std::optional<TTiffPageLayout> page = reader.Page(0);
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->ChunkCount, 0xFFFFFFFFu);
  EXPECT_EQ(page->Chunks.size(), 2u);  // the eight bytes there are
  EXPECT_LE(stream.BytesRead(), 4 * bytes.size());
  EXPECT_EQ(page->NextDirectory, 8u);
  EXPECT_FALSE(reader.Page(1).has_value()) << "a chain that loops ends";

  TTiffBuilder many(false, true);
  many.Directory(std::vector<TEntrySpec>(MaxTiffEntries + 1, {256, Long, 1, 10}));
  TFencedTiff manyStream(many.Bytes());
  EXPECT_FALSE(TTiffDirectoryReader(manyStream).Page(0).has_value());

  TTiffBuilder huge(true, false);
  huge.Directory({{256, Long, 1, 10}}, uint64_t{1} << 40);
  TFencedTiff hugeStream(huge.Bytes());
  EXPECT_FALSE(TTiffDirectoryReader(hugeStream).Page(0).has_value());

  // A chain of more pages than the library counts ends there, quickly.
  TTiffBuilder chain(false, false);
  for (int i = 0; i < 3; ++i) chain.Directory({{256, Long, 1, 10}});
  TFencedTiff chainStream(chain.Bytes());
  TTiffDirectoryReader chainReader(chainStream);
  EXPECT_TRUE(chainReader.Page(2).has_value());
  EXPECT_FALSE(chainReader.Page(3).has_value());
  EXPECT_FALSE(chainReader.Page(MaxTiffPages).has_value());

  // Every page of a long chain read in turn (as a job's pages are): the
  // chain is walked once, so the bytes read grow with the pages, not with
  // their square.
  TTiffBuilder longChain(false, false);
  for (int i = 0; i < 5000; ++i) longChain.Directory({{256, Long, 1, 10}});
  TFencedTiff longStream(longChain.Bytes());
  TTiffDirectoryReader longReader(longStream);
  for (uint32_t i = 0; i < 5000; ++i) ASSERT_TRUE(longReader.Page(i).has_value()) << i;
  EXPECT_LE(longStream.BytesRead(), 4 * longChain.Bytes().size());

  TFencedTiff notTiff(std::string("GIF89a") + std::string(40, '\0'));
  EXPECT_FALSE(TTiffDirectoryReader(notTiff).IsTiff());
}

TEST(TiffDirectoryTest, JpegFramesTellWhetherLibjpegKeepsEveryCoefficient) {
  test::TempDir temp;
  struct Case {
    const char* Name;
    std::string Jpeg;
    uint64_t Width, Height;
    uint32_t Components;
    bool All;
  };
  const Case cases[] = {
      {"baseline colour", test::MakeJpeg(48, 40, 3, false), 48, 40, 3, false},
      {"progressive colour", test::MakeJpeg(48, 40, 3, true), 48, 40, 3, true},
      {"progressive grey", test::MakeJpeg(300, 20, 1, true), 300, 20, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // The stream as a strip of a TIFF, after its header.
    const std::string tiff = "II*" + std::string(1, '\0') + std::string(4, '\0') + c.Jpeg;
    TFencedTiff stream(tiff);
    TTiffDirectoryReader reader(stream);
    const TTiffByteRange range{8, c.Jpeg.size()};
    const std::optional<TJpegFrameSize> frame = ReadJpegFrame(reader, range);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->Width, c.Width);
    EXPECT_EQ(frame->Height, c.Height);
    EXPECT_EQ(frame->Components, c.Components);
    EXPECT_EQ(frame->AllCoefficients, c.All);
    // Cut before its first scan, a baseline frame counts all its coefficients.
    for (size_t cut = 0; cut < 700 && cut < c.Jpeg.size(); ++cut) {
      const std::optional<TJpegFrameSize> part = ReadJpegFrame(reader, {8, cut});
      if (part) {
        EXPECT_EQ(part->Width, c.Width);
        if (cut < c.Jpeg.find("\xFF\xDA") + 5) {
          EXPECT_TRUE(part->AllCoefficients) << cut;
        }
      }
    }
  }
  // A first scan of one component of three keeps them all.
  std::string interleaved = test::MakeJpeg(16, 16, 3, false);
  const size_t sos = interleaved.find("\xFF\xDA");
  ASSERT_NE(sos, std::string::npos);
  interleaved[sos + 4] = 1;
  const std::string tiff = "II*" + std::string(1, '\0') + std::string(4, '\0') + interleaved;
  TFencedTiff stream(tiff);
  TTiffDirectoryReader reader(stream);
  EXPECT_TRUE(ReadJpegFrame(reader, {8, interleaved.size()})->AllCoefficients);
}

}  // namespace
}  // namespace zorp
