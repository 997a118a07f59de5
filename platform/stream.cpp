/*
 * TStream builds Size, exact reads and copying on the virtual Read, Write and Seek. TMemoryStream
 * keeps its bytes in a string with its own position, TStreamWindow shows a shortened view of
 * another stream, and TFileStream works on a raw descriptor, retrying interrupted calls. A zero
 * Read means the end, and failures raise.
 */
#include "platform/stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/errors.h"

namespace zorp {

// Finds the end by seeking there and then goes back, so the position is unchanged: a 10-byte
// stream read up to 3 returns 10 and stays at 3.
int64_t TStream::Size() {
  int64_t here = Position();
  int64_t end = Seek(0, SeekOrigin::End);
  Seek(here, SeekOrigin::Begin);
  return end;
}

void TStream::SetSize(int64_t) { throw EStreamError("Stream write error"); }

void TStream::ReadBuffer(void* buffer, size_t count) {
  auto* p = static_cast<char*>(buffer);
  while (count > 0) {
    size_t got = Read(p, count);
    // A zero Read before count bytes arrived is an error; the bytes read so far stay in the
    // buffer.
    if (got == 0) throw EReadError("Stream read error");
    p += got;
    count -= got;
  }
}

int64_t TStream::CopyFrom(TStream& source) {
  char buf[1 << 16];
  int64_t total = 0;
  while (size_t got = source.Read(buf, sizeof buf)) {
    Write(buf, got);
    total += static_cast<int64_t>(got);
  }
  return total;
}

size_t TMemoryStream::Read(void* buffer, size_t count) {
  if (FPosition >= FData.size()) return 0;
  size_t n = std::min(count, FData.size() - FPosition);
  std::memcpy(buffer, FData.data() + FPosition, n);
  FPosition += n;
  return n;
}

void TMemoryStream::Write(const void* buffer, size_t count) {
  if (count == 0) return;
  // Writing at the end appends; a position past the end (allowed by Seek) first grows the string
  // with zero bytes up to it.
  if (FPosition == FData.size()) {
    FData.append(static_cast<const char*>(buffer), count);
  } else {
    if (FPosition + count > FData.size()) FData.resize(FPosition + count);
    std::memcpy(FData.data() + FPosition, buffer, count);
  }
  FPosition += count;
}

int64_t TMemoryStream::Seek(int64_t offset, SeekOrigin origin) {
  int64_t base = origin == SeekOrigin::Begin ? 0 : origin == SeekOrigin::Current ? static_cast<int64_t>(FPosition)
                                                                                  : static_cast<int64_t>(FData.size());
  int64_t target = base + offset;
  // A target before the start is clamped, not refused: Seek(-5, Current) at 3 gives 0.
  if (target < 0) target = 0;
  FPosition = static_cast<size_t>(target);  // past the end is allowed; a write fills the gap
  return target;
}

void TMemoryStream::SetSize(int64_t size) {
  FData.resize(static_cast<size_t>(std::max<int64_t>(size, 0)));
  FPosition = std::min(FPosition, FData.size());
}

void TMemoryStream::Clear() {
  FData.clear();
  FPosition = 0;
}

void TMemoryStream::LoadFromFile(const std::string& path) {
  TFileStream file(path, FileMode::OpenRead);
  Clear();
  // Reserving the file's size lets CopyFrom append without regrowing; the position goes back to 0
  // for reading.
  FData.reserve(static_cast<size_t>(file.Size()));
  CopyFrom(file);
  FPosition = 0;
}

void TMemoryStream::SaveToFile(const std::string& path) const {
  TFileStream file(path, FileMode::Create);
  file.Write(FData.data(), FData.size());
}

size_t TStreamWindow::Read(void* buffer, size_t count) {
  if (FPosition >= FSize) return 0;
  count = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(count), FSize - FPosition));
  // The source is repositioned on each read, so other code may move the source between reads
  // without upsetting the window.
  FSource.SetPosition(FPosition);
  const size_t got = FSource.Read(buffer, count);
  FPosition += static_cast<int64_t>(got);
  return got;
}

void TStreamWindow::Write(const void*, size_t) { throw EStreamError("Stream write error"); }

int64_t TStreamWindow::Seek(int64_t offset, SeekOrigin origin) {
  const int64_t base = origin == SeekOrigin::Begin ? 0 : origin == SeekOrigin::Current ? FPosition : FSize;
  FPosition = std::max<int64_t>(0, base + offset);
  return FPosition;
}

void TStreamWindow::SetSize(int64_t size) {
  // The end can only move within the source's bytes: a 100-byte source accepts sizes 0 to 100.
  if (size < 0 || size > FSource.Size()) throw EStreamError("Stream write error");
  FSize = size;
  FPosition = std::min(FPosition, FSize);
}

TFileStream::TFileStream(const std::string& path, FileMode mode) : FPath(path) {
  if (mode == FileMode::OpenRead) {
    FFd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (FFd < 0) throw EFOpenError("Unable to open file \"" + path + "\"");
  } else {
    FFd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (FFd < 0) throw EFCreateError("Unable to create file \"" + path + "\"");
  }
}

TFileStream::~TFileStream() {
  if (FFd >= 0) ::close(FFd);
}

size_t TFileStream::Read(void* buffer, size_t count) {
  while (true) {
    ssize_t got = ::read(FFd, buffer, count);
    if (got >= 0) return static_cast<size_t>(got);
    // An interrupted read is retried; a 0 at the end is returned as is.
    if (errno != EINTR) throw EReadError("Stream read error");
  }
}

void TFileStream::Write(const void* buffer, size_t count) {
  const char* p = static_cast<const char*>(buffer);
  // A write may take fewer bytes than asked, so the loop advances past what it took until
  // everything is written.
  while (count > 0) {
    ssize_t put = ::write(FFd, p, count);
    if (put < 0) {
      if (errno == EINTR) continue;
      throw EStreamError("Stream write error");
    }
    p += put;
    count -= static_cast<size_t>(put);
  }
}

int64_t TFileStream::Seek(int64_t offset, SeekOrigin origin) {
  int whence = origin == SeekOrigin::Begin ? SEEK_SET : origin == SeekOrigin::Current ? SEEK_CUR : SEEK_END;
  off_t r = ::lseek(FFd, offset, whence);
  if (r < 0) throw EStreamError("Stream seek error");
  return r;
}

}  // namespace zorp
