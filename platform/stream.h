// Byte streams: a memory stream and a file stream behind one interface, so
// the job routines, the decryption and the PDF loader can pass job data
// around without caring where it lives. Failures raise EStreamError kinds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zorp {

enum class SeekOrigin { Begin, Current, End };

class TStream {
 public:
  virtual ~TStream() = default;
  // Reads up to count bytes at the position; returns how many were read.
  virtual size_t Read(void* buffer, size_t count) = 0;
  // Writes all count bytes at the position; raises EStreamError "Stream write error".
  virtual void Write(const void* buffer, size_t count) = 0;
  virtual int64_t Seek(int64_t offset, SeekOrigin origin) = 0;
  virtual int64_t Size();
  // Changes the size; a stream that cannot raises EStreamError.
  virtual void SetSize(int64_t size);

  int64_t Position() { return Seek(0, SeekOrigin::Current); }
  void SetPosition(int64_t position) { Seek(position, SeekOrigin::Begin); }
  // Reads exactly count bytes; raises EReadError "Stream read error" otherwise.
  void ReadBuffer(void* buffer, size_t count);
  // Reads count bytes, or as many as there are before the end; returns how
  // many it read. Inline: the image library reads some files a few bytes a
  // call, millions of times.
  size_t ReadUpTo(void* buffer, size_t count) {
    auto* p = static_cast<char*>(buffer);
    size_t got = 0;
    while (got < count) {
      const size_t n = Read(p + got, count - got);
      if (n == 0) break;
      got += n;
    }
    return got;
  }
  void WriteBuffer(std::string_view bytes) { Write(bytes.data(), bytes.size()); }
  // Copies everything from the source's position to its end; returns the count.
  int64_t CopyFrom(TStream& source);
};

// Puts the stream back where it was when the guard was made, on every way
// out: readers that look ahead of a decoder leave no trace. A stream that
// cannot seek back fails its next read instead.
class TKeepPosition {
 public:
  explicit TKeepPosition(TStream& stream) : FStream(stream), FPosition(stream.Position()) {}
  ~TKeepPosition() {
    try {
      FStream.SetPosition(FPosition);
    } catch (...) {
    }
  }
  TKeepPosition(const TKeepPosition&) = delete;
  TKeepPosition& operator=(const TKeepPosition&) = delete;
  int64_t Kept() const { return FPosition; }

 private:
  TStream& FStream;
  int64_t FPosition;
};

class TMemoryStream final : public TStream {
 public:
  TMemoryStream() = default;
  explicit TMemoryStream(std::string bytes) : FData(std::move(bytes)) {}

  size_t Read(void* buffer, size_t count) override;
  void Write(const void* buffer, size_t count) override;
  int64_t Seek(int64_t offset, SeekOrigin origin) override;
  int64_t Size() override { return static_cast<int64_t>(FData.size()); }

  const std::string& Bytes() const { return FData; }
  std::string& Bytes() { return FData; }
  void SetSize(int64_t size) override;
  void Clear();
  void Reserve(size_t capacity) { FData.reserve(capacity); }
  // Raises EFOpenError / EFCreateError with the file name.
  void LoadFromFile(const std::string& path);
  void SaveToFile(const std::string& path) const;

 private:
  std::string FData;
  size_t FPosition = 0;
};

// The first bytes of another stream, read only: SetSize moves the end
// within the source's bytes without touching the source.
class TStreamWindow final : public TStream {
 public:
  explicit TStreamWindow(TStream& source) : FSource(source), FSize(source.Size()) {}

  size_t Read(void* buffer, size_t count) override;
  void Write(const void* buffer, size_t count) override;
  int64_t Seek(int64_t offset, SeekOrigin origin) override;
  int64_t Size() override { return FSize; }
  void SetSize(int64_t size) override;

 private:
  TStream& FSource;
  int64_t FSize;
  int64_t FPosition = 0;
};

enum class FileMode { OpenRead, Create };

class TFileStream final : public TStream {
 public:
  // OpenRead raises EFOpenError 'Unable to open file "%s"'; Create (truncates
  // an existing file) raises EFCreateError 'Unable to create file "%s"'.
  TFileStream(const std::string& path, FileMode mode);
  ~TFileStream() override;
  TFileStream(const TFileStream&) = delete;
  TFileStream& operator=(const TFileStream&) = delete;

  size_t Read(void* buffer, size_t count) override;
  void Write(const void* buffer, size_t count) override;
  int64_t Seek(int64_t offset, SeekOrigin origin) override;
  const std::string& FileName() const { return FPath; }

 private:
  std::string FPath;
  int FFd = -1;
};

}  // namespace zorp
