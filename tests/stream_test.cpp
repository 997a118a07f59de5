/*
 * Unit tests that drive the memory stream, the file stream and the bitmap through their public
 * calls and check the bytes, sizes and exceptions that result.
 */
#include <gtest/gtest.h>

#include "platform/bitmap.h"
#include "platform/errors.h"
#include "platform/stream.h"
#include "support/test_support.h"

namespace zorp {
namespace {

TEST(StreamTest, MemoryStreamReadsWritesAndSeeks) {
  TMemoryStream m;
  m.WriteBuffer("hello");
  m.SetPosition(1);
  m.WriteBuffer("EY");
  EXPECT_EQ(m.Bytes(), "hEYlo");
  // The stream holds 5 bytes, so 2 past End is position 7, and writing "!" there makes the stream
  // 8 bytes long with zero bytes filling the gap, as the next check expects.
  m.Seek(2, SeekOrigin::End);
  m.WriteBuffer("!");
  EXPECT_EQ(m.Bytes(), std::string("hEYlo\0\0!", 8));
  m.SetPosition(0);
  char buf[3];
  m.ReadBuffer(buf, 3);
  EXPECT_EQ(std::string(buf, 3), "hEY");
  m.SetPosition(7);
  // Position 7 of the 8-byte stream leaves one byte, so asking for two must raise EReadError.
  EXPECT_THROW(m.ReadBuffer(buf, 2), EReadError);
}

TEST(StreamTest, FileStreamErrorsNameTheFile) {
  test::TempDir dir;
  try {
    TFileStream f(dir.File("missing"), FileMode::OpenRead);
    FAIL();
  } catch (const EFOpenError& e) {
    EXPECT_EQ(e.Message(), "Unable to open file \"" + dir.File("missing") + "\"");
  }
  EXPECT_THROW(TFileStream(dir.File("no/such/file"), FileMode::Create), EFCreateError);
  TMemoryStream m(std::string(200000, 'x'));
  m.SaveToFile(dir.File("f"));
  TMemoryStream back;
  back.LoadFromFile(dir.File("f"));
  EXPECT_EQ(back.Bytes(), m.Bytes());
  TFileStream f(dir.File("f"), FileMode::OpenRead);
  EXPECT_EQ(f.Size(), 200000);
}

TEST(BitmapTest, KeepsItsBufferWhenShrinking) {
  TBitmap b(100, 50);
  // A width of 100 with a stride of 400 means 4 bytes per pixel.
  EXPECT_EQ(b.Stride(), 400);
  const uint8_t* data = b.Data();
  b.SetSize(10, 10);
  EXPECT_EQ(b.Data(), data);
  b.Clear(0xFF);
  // At 4 bytes per pixel, row 9 byte 39 is the last byte of the shrunk 10×10 image (10 × 4 − 1).
  EXPECT_EQ(b.Scanline(9)[39], 0xFF);
  EXPECT_THROW(b.SetSize(-1, 2), Exception);
}

}  // namespace
}  // namespace zorp
