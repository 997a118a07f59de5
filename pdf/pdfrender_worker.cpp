#include "pdf/pdfrender_worker.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "pdf/QivPdfiumCore.h"
#include "pdf/pdfrender_protocol.h"
#include "platform/bitmap.h"
#include "platform/errors.h"
#include "platform/filedescriptor.h"
#include "platform/stream.h"

#if defined(__SANITIZE_ADDRESS__)
#define ZORP_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZORP_ADDRESS_SANITIZER 1
#endif
#endif

namespace zorp {

namespace {

using namespace pdfrender;

// The program went away: nothing is left to do.
struct TParentGone {};

void SendAll(int socket, const void* data, size_t size) {
  auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t sent = ::send(socket, bytes, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) throw TParentGone{};
    bytes += sent;
    size -= static_cast<size_t>(sent);
  }
}

void ReceiveAll(int socket, void* data, size_t size) {
  auto* bytes = static_cast<char*>(data);
  while (size > 0) {
    ssize_t got = ::recv(socket, bytes, size, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) throw TParentGone{};
    bytes += got;
    size -= static_cast<size_t>(got);
  }
}

// A request, with the descriptor that came with it (-1 when none).
TRequest ReceiveRequest(int socket, int& descriptor) {
  TRequest request;
  descriptor = -1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  iovec part{&request, sizeof request};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t got;
  do {
    got = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) throw TParentGone{};
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) {
      std::memcpy(&descriptor, CMSG_DATA(header), sizeof descriptor);
    }
  }
  ReceiveAll(socket, reinterpret_cast<char*>(&request) + got, sizeof request - static_cast<size_t>(got));
  return request;
}

// The document's bytes as the program hands them over. The engine reads
// small pieces (a few hundred bytes while it parses): they come from a few
// cached chunks, so that a round trip to the program fetches 64 KiB at once.
class TParentStream final : public TStream {
 public:
  TParentStream(int socket, int64_t size) : FSocket(socket), FSize(size) {}

  size_t Read(void* buffer, size_t count) override {
    if (FPosition >= FSize) return 0;
    count = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(count), FSize - FPosition));
    auto* out = static_cast<uint8_t*>(buffer);
    if (count >= ChunkSize) {
      if (!Fetch(FPosition, out, count)) return 0;
      FPosition += static_cast<int64_t>(count);
      return count;
    }
    size_t done = 0;
    while (done < count) {
      const TChunk* chunk = ChunkAt(FPosition);
      if (!chunk) break;
      size_t offset = static_cast<size_t>(FPosition - chunk->Start);
      size_t take = std::min(count - done, chunk->Bytes.size() - offset);
      std::memcpy(out + done, chunk->Bytes.data() + offset, take);
      done += take;
      FPosition += static_cast<int64_t>(take);
    }
    return done;
  }
  void Write(const void*, size_t) override { throw EStreamError("Stream write error"); }
  int64_t Seek(int64_t offset, SeekOrigin origin) override {
    if (origin == SeekOrigin::Current) offset += FPosition;
    if (origin == SeekOrigin::End) offset += FSize;
    FPosition = std::clamp<int64_t>(offset, 0, FSize);
    return FPosition;
  }
  int64_t Size() override { return FSize; }

  // True once a block could not be delivered: the program holds its error.
  bool Failed() const { return FFailed; }
  void ResetFailure() { FFailed = false; }

 private:
  static constexpr size_t ChunkSize = 64 * 1024;
  struct TChunk {
    int64_t Start = -1;
    std::vector<uint8_t> Bytes;
    uint64_t LastUse = 0;
  };

  const TChunk* ChunkAt(int64_t position) {
    int64_t start = position - position % static_cast<int64_t>(ChunkSize);
    TChunk* oldest = &FChunks[0];
    for (TChunk& chunk : FChunks) {
      if (chunk.Start == start) {
        chunk.LastUse = ++FUses;
        return &chunk;
      }
      if (chunk.LastUse < oldest->LastUse) oldest = &chunk;
    }
    size_t size = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(ChunkSize), FSize - start));
    oldest->Start = -1;
    oldest->Bytes.resize(size);
    if (!Fetch(start, oldest->Bytes.data(), size)) return nullptr;
    oldest->Start = start;
    oldest->LastUse = ++FUses;
    return oldest;
  }

  bool Fetch(int64_t position, uint8_t* out, size_t size) {
    TChildMessage ask;
    ask.What = Kind::ReadBlock;
    ask.Position = static_cast<uint64_t>(position);
    ask.Size = size;
    SendAll(FSocket, &ask, sizeof ask);
    // Pieces, each announced by its size, up to an empty one; one that is
    // not Ok ends a block the program could not read.
    size_t got = 0;
    for (;;) {
      TBlockAnswer answer;
      ReceiveAll(FSocket, &answer, sizeof answer);
      if (!answer.Ok || (answer.Size == 0 && got != size)) {
        FFailed = true;
        return false;
      }
      if (answer.Size == 0) return true;
      if (answer.Size > size - got) throw TParentGone{};  // not the program we know
      ReceiveAll(FSocket, out + got, answer.Size);
      got += answer.Size;
    }
  }

  int FSocket;
  int64_t FSize;
  int64_t FPosition = 0;
  bool FFailed = false;
  uint64_t FUses = 0;
  TChunk FChunks[4];
};

// Page memory the program made and shares: mapped once, and again only
// when the program has grown it.
class TMappedPixels final : public TPixelStorage {
 public:
  explicit TMappedPixels(int descriptor) : FDescriptor(descriptor) {}
  ~TMappedPixels() override { Unmap(); }

  uint8_t* Reserve(size_t bytes) override {
    if (bytes <= FSize && FAddress) return static_cast<uint8_t*>(FAddress);
    Unmap();
    struct stat info {};
    if (::fstat(FDescriptor.Get(), &info) != 0 || static_cast<uint64_t>(info.st_size) < bytes) {
      throw Exception("The page memory is smaller than the page");
    }
    void* address = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, FDescriptor.Get(), 0);
    if (address == MAP_FAILED) RaiseLastOSError();
    FAddress = address;
    FSize = bytes;
    return static_cast<uint8_t*>(FAddress);
  }

 private:
  void Unmap() {
    if (FAddress) ::munmap(FAddress, FSize);
    FAddress = nullptr;
    FSize = 0;
  }
  TFileDescriptor FDescriptor;
  void* FAddress = nullptr;
  size_t FSize = 0;
};

PdfRenderOptions OptionsFromBits(uint32_t bits) {
  PdfRenderOptions options;
  for (unsigned bit = 0; bit <= static_cast<unsigned>(PdfRenderOption::RenderReverseByteOrder); ++bit) {
    if (bits & (1u << bit)) options.Include(static_cast<PdfRenderOption>(bit));
  }
  return options;
}

class TWorker {
 public:
  TWorker(int socket, uint64_t memoryLimit) : FSocket(socket), FMemoryLimit(memoryLimit) {}

  void Serve() {
    LimitHeap(0);
    for (;;) {
      int descriptor = -1;
      TRequest request = ReceiveRequest(FSocket, descriptor);
      TFileDescriptor received(descriptor);
      std::string password(request.PasswordLength, '\0');
      if (!password.empty()) ReceiveAll(FSocket, password.data(), password.size());
      TChildMessage reply;
      std::string text;
      try {
        Handle(request, password, received, reply);
      } catch (const EReadError& error) {
        if (FStream && FStream->Failed()) {
          reply.Result = Status::ReadFailure;
        } else {
          reply.Result = Status::Failed;
          text = std::string(error.ClassName()) + "\n" + error.Message();
        }
      } catch (const EPdfException& error) {
        reply.Result = Status::PdfError;
        text = error.Message();
      } catch (const Exception& error) {
        reply.Result = Status::Failed;
        text = std::string(error.ClassName()) + "\n" + error.Message();
      } catch (const std::exception& error) {
        reply.Result = Status::Failed;
        text = std::string("Exception\n") + error.what();
      }
      if (FStream) FStream->ResetFailure();
      reply.What = Kind::Reply;
      reply.BytesRead = FDocument ? FDocument->BytesRead() : 0;
      reply.TextLength = static_cast<uint32_t>(text.size());
      SendAll(FSocket, &reply, sizeof reply);
      SendAll(FSocket, text.data(), text.size());
    }
  }

 private:
  void Handle(const TRequest& request, const std::string& password, TFileDescriptor& received, TChildMessage& reply) {
    switch (request.What) {
      case Kind::Open: {
        if (!FDocument) FDocument = std::make_unique<TPdfDocument>();
        FDocument->Close();
        FOpenPage = -1;
        FStream = std::make_unique<TParentStream>(FSocket, static_cast<int64_t>(request.FileSize));
        FDocument->LoadFromStream(FStream.get(), password);
        reply.PageCount = FDocument->GetPageCount();
        return;
      }
      case Kind::PageSize: {
        TPdfPage& page = OnlyOpenPage(request.Page);
        page.Open();
        reply.Width = page.Width();
        reply.Height = page.Height();
        return;
      }
      case Kind::Render: {
        TPdfPage& page = OnlyOpenPage(request.Page);
        TBitmap& target = Target(received);
        LimitHeap(static_cast<uint64_t>(request.Width) * static_cast<uint64_t>(std::max(request.Height, 0)) *
                  TBitmap::BytesPerPixel);
        page.RenderRegion(target, request.Width, request.Height,
                          {request.Left, request.Top, request.PageWidth, request.PageHeight},
                          static_cast<uint8_t>(request.Rotate), OptionsFromBits(request.Options));
        reply.Width = target.Width();  // 0 when the engine made no bitmap
        return;
      }
      default:
        throw Exception("Unknown request");
    }
  }

  // The page, the one page whose engine handles are open: a page is loaded
  // once for its size and every strip of it, and closed when the next begins.
  TPdfPage& OnlyOpenPage(int index) {
    TPdfDocument& document = Document();
    if (FOpenPage >= 0 && FOpenPage != index) document.GetPage(FOpenPage).Close();
    TPdfPage& page = document.GetPage(index);
    FOpenPage = index;
    return page;
  }

  TPdfDocument& Document() {
    if (!FDocument) throw EPdfException("PDF document is not open");
    return *FDocument;
  }

  // The bitmap over the memory that came with the request: the same memory
  // (the same file) as before keeps its mapping.
  TBitmap& Target(TFileDescriptor& received) {
    struct stat info {};
    if (received.Get() < 0 || ::fstat(received.Get(), &info) != 0) throw Exception("No page memory was handed over");
    auto found = FTargets.find(info.st_ino);
    if (found == FTargets.end()) {
      int descriptor = ::dup(received.Get());
      if (descriptor < 0) RaiseLastOSError();
      found =
          FTargets.emplace(info.st_ino, std::make_unique<TBitmap>(std::make_unique<TMappedPixels>(descriptor))).first;
    }
    return *found->second;
  }

  // The whole process stays within the limit: its heap gets what the page
  // bitmap (shared memory, outside the heap) and the code leave.
  void LimitHeap(uint64_t bitmapBytes) {
    if (!FMemoryLimit) return;
    uint64_t rest = bitmapBytes + CodeAndStacks;
    rlimit limit{std::max(FMemoryLimit - std::min(FMemoryLimit, rest), MinimumHeap), FMemoryLimit};
    ::setrlimit(RLIMIT_DATA, &limit);
  }
  static constexpr uint64_t CodeAndStacks = 32u << 20;
  static constexpr uint64_t MinimumHeap = 64u << 20;

  int FSocket;
  uint64_t FMemoryLimit;  // 0 when the process runs without one
  std::unique_ptr<TPdfDocument> FDocument;
  std::unique_ptr<TParentStream> FStream;
  int FOpenPage = -1;  // whose engine handles are open, -1 for none
  std::map<ino_t, std::unique_ptr<TBitmap>> FTargets;
};

}  // namespace

int RunPdfRenderWorker(int socket, uint64_t memoryLimit, const std::string& engineFolder) {
  // Ends with the program, also when the program is killed.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // When memory runs out, this process is the one the kernel should kill:
  // that fails a page, where killing the program would lose the request.
  if (FILE* adjust = std::fopen("/proc/self/oom_score_adj", "w")) {
    std::fputs("1000", adjust);
    std::fclose(adjust);
  }
  THello hello;
#ifndef ZORP_ADDRESS_SANITIZER
  if (memoryLimit > 0) {
    // The engine's heap: what a failed allocation stops is this process.
    rlimit limit{memoryLimit, memoryLimit};
    hello.MemoryLimited = ::setrlimit(RLIMIT_DATA, &limit) == 0;
  }
#else
  memoryLimit = 0;  // the sanitizer's shadow memory alone is beyond any limit
#endif
  if (!hello.MemoryLimited) memoryLimit = 0;
  PdfLibraryFolder = engineFolder;
  try {
    SendAll(socket, &hello, sizeof hello);
    TWorker(socket, memoryLimit).Serve();
  } catch (const TParentGone&) {
  }
  return 0;
}

}  // namespace zorp
