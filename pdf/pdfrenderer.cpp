#include "pdf/pdfrenderer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <vector>

#include "pdf/pdfrender_protocol.h"
#include "platform/errors.h"
#include "platform/memory.h"

extern char** environ;

namespace zorp {

using namespace pdfrender;

std::string PdfRenderWorkerFile;
uint64_t PdfRenderMemoryLimit = 0;
std::chrono::milliseconds PdfRenderTimeLimit{0};

namespace {

constexpr const char* WorkerName = "zorp6-pdfrender";
constexpr const char* InstallFolder = "/usr/lib/zorp6/";
constexpr uint64_t MiB = 1024 * 1024;
constexpr uint64_t Ceiling = 2048 * MiB;
// Kept for the rest of the program, and the least the engine gets.
constexpr uint64_t Reserve = 256 * MiB;
// Honest pages take a few seconds at most, the heaviest we know of under a
// minute; a page past this never ends (a tiling pattern that paints itself)
// or would take hours.
constexpr std::chrono::seconds TimeCeiling{300};
// The clock's bound is this many times the processor time's: a loaded
// machine slows honest pages down, a stopped process takes none.
constexpr int WallFactor = 3;
// How often the waiting side looks at the cancel predicate (and, where the
// engine runs without its ceiling, at the process's memory).
constexpr int PollMilliseconds = 100;
// Blocks go over the socket in pieces of this size, through one buffer.
constexpr size_t PieceSize = 1 << 20;
// The longest message text the render process may send: an engine's error
// text, never more than a few lines.
constexpr uint32_t MaxReplyText = 64 * 1024;

// Memory shared with the render process: an anonymous file, grown as pages
// need and mapped here; the render process maps the same file.
class TSharedPixels final : public TPixelStorage {
 public:
  TSharedPixels() : FFile(::memfd_create("zorp6-page", MFD_CLOEXEC)) {
    if (FFile.Get() < 0) RaiseLastOSError();
  }
  ~TSharedPixels() override {
    if (FAddress) ::munmap(FAddress, FSize);
  }
  uint8_t* Reserve(size_t bytes) override {
    if (bytes <= FSize && FAddress) return static_cast<uint8_t*>(FAddress);
    if (FAddress) ::munmap(FAddress, FSize);
    FAddress = nullptr;
    FSize = 0;
    if (::ftruncate(FFile.Get(), static_cast<off_t>(bytes)) != 0) RaiseLastOSError();
    void* address = ::mmap(nullptr, std::max<size_t>(bytes, 1), PROT_READ | PROT_WRITE, MAP_SHARED, FFile.Get(), 0);
    if (address == MAP_FAILED) RaiseLastOSError();
    FAddress = address;
    FSize = std::max<size_t>(bytes, 1);
    return static_cast<uint8_t*>(FAddress);
  }
  int File() const { return FFile.Get(); }

 private:
  TFileDescriptor FFile;
  void* FAddress = nullptr;
  size_t FSize = 0;
};

bool Executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

void SendAll(int socket, const void* data, size_t size) {
  auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t sent = ::send(socket, bytes, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) throw EOSError("The PDF render process is gone");
    bytes += sent;
    size -= static_cast<size_t>(sent);
  }
}

// The anonymous memory the process holds, in bytes (0 when unknown).
uint64_t ResidentAnonymousBytes(pid_t process) {
  std::ifstream statm("/proc/" + std::to_string(process) + "/statm");
  uint64_t size = 0, resident = 0, shared = 0;
  if (!(statm >> size >> resident >> shared)) return 0;
  return (resident - std::min(resident, shared)) * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

// "300", "1.5": seconds as few digits show them.
std::string SecondsText(std::chrono::milliseconds time) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", static_cast<double>(time.count()) / 1000);
  std::string result = text;
  result.erase(result.find_last_not_of('0') + 1);
  if (result.back() == '.') result.pop_back();
  return result;
}

[[noreturn]] void RaiseFailure(const std::string& text) {
  size_t newline = text.find('\n');
  std::string className = text.substr(0, newline);
  std::string message = newline == std::string::npos ? std::string() : text.substr(newline + 1);
  if (className == "EPdfException") throw EPdfException(message);
  if (className == "EOSError") throw EOSError(message);
  if (className == "EListError") throw EListError(message);
  if (className == "EReadError") throw EReadError(message);
  if (className == "EStreamError") throw EStreamError(message);
  throw Exception(message);
}

}  // namespace

std::string PdfRenderWorkerPath() {
  if (!PdfRenderWorkerFile.empty()) return PdfRenderWorkerFile;
  char self[PATH_MAX];
  ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (length > 0) {
    std::string beside(self, static_cast<size_t>(length));
    beside = beside.substr(0, beside.rfind('/') + 1) + WorkerName;
    if (Executable(beside)) return beside;
  }
  return std::string(InstallFolder) + WorkerName;
}

uint64_t DefaultPdfRenderMemoryLimit() {
  std::optional<uint64_t> available = AvailableMemoryBytes();
  if (!available || *available >= Ceiling + Reserve) return Ceiling;
  return std::max(Reserve, *available - std::min(*available, Reserve));
}

std::chrono::milliseconds DefaultPdfRenderTimeLimit() {
  const char* text = std::getenv("ZORP6_PDF_SECONDS");
  if (text && *text && std::strlen(text) <= 9 && std::strspn(text, "0123456789") == std::strlen(text)) {
    std::chrono::seconds seconds{std::atol(text)};
    if (seconds.count() > 0 && seconds < TimeCeiling) return seconds;
  }
  return TimeCeiling;
}

std::shared_ptr<TBitmap> NewSharedPageBitmap() { return std::make_shared<TBitmap>(std::make_unique<TSharedPixels>()); }

struct TPdfRenderer::TReply {
  TChildMessage Message;
  std::string Text;
};

TPdfRenderer::TPdfRenderer(TCheckpoint checkpoint) : FCheckpoint(std::move(checkpoint)) { Start(); }

TPdfRenderer::~TPdfRenderer() { Stop(); }

void TPdfRenderer::Start() {
  FMemoryLimit = PdfRenderMemoryLimit ? PdfRenderMemoryLimit : DefaultPdfRenderMemoryLimit();
  FTimeLimit = PdfRenderTimeLimit.count() > 0 ? PdfRenderTimeLimit : DefaultPdfRenderTimeLimit();
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) RaiseLastOSError();
  FSocket = std::make_unique<TFileDescriptor>(ends[0]);
  TFileDescriptor childEnd(ends[1]);
  // The child's end becomes its descriptor 3 (a dup2 onto itself would keep
  // it closed on exec).
  TFileDescriptor moved(childEnd.Get() == 3 ? ::fcntl(3, F_DUPFD_CLOEXEC, 4) : -1);
  int source = moved.Get() >= 0 ? moved.Get() : childEnd.Get();
  std::string path = PdfRenderWorkerPath();
  std::string limit = std::to_string(FMemoryLimit);
  std::vector<char*> argv{path.data(), const_cast<char*>("3"), limit.data(), PdfLibraryFolder.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, source, 3);
  // Nothing else of the program's (its CUPS connection, say) stays open there.
  posix_spawn_file_actions_addclosefrom_np(&actions, 4);
  pid_t process = -1;
  int error = ::posix_spawn(&process, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    FSocket.reset();
    throw EOSError("Cannot start the PDF render process " + path + ": " + std::strerror(error));
  }
  FProcess = process;
  childEnd.Close();
  moved.Close();
  THello hello;
  // The hello comes before any request: read it as the first reply.
  try {
    pollfd ready{FSocket->Get(), POLLIN, 0};
    size_t got = 0;
    auto* bytes = reinterpret_cast<char*>(&hello);
    while (got < sizeof hello) {
      int events = ::poll(&ready, 1, 30000);
      if (events < 0 && errno == EINTR) continue;
      if (events <= 0) throw EOSError("The PDF render process does not answer");
      ssize_t n = ::recv(FSocket->Get(), bytes + got, sizeof hello - got, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw EOSError("The PDF render process " + path + " ended at its start");
      got += static_cast<size_t>(n);
    }
    if (hello.Version != ProtocolVersion) throw EOSError("The PDF render process " + path + " is of another version");
  } catch (...) {
    Stop();
    throw;
  }
  FMemoryLimited = hello.MemoryLimited != 0;
}

void TPdfRenderer::Stop() noexcept {
  if (FProcess > 0) {
    ::kill(FProcess, SIGKILL);
    while (::waitpid(FProcess, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  FProcess = -1;
  FSocket.reset();
}

std::optional<std::chrono::nanoseconds> TPdfRenderer::ProcessorTime() const {
  clockid_t clock;
  timespec used{};
  if (FProcess <= 0 || ::clock_getcpuclockid(FProcess, &clock) != 0 || ::clock_gettime(clock, &used) != 0) {
    return std::nullopt;
  }
  return std::chrono::seconds(used.tv_sec) + std::chrono::nanoseconds(used.tv_nsec);
}

void TPdfRenderer::RaiseProcessEnded(TEnd end, bool opening) {
  int status = 0;
  rusage usage{};
  if (FProcess > 0) {
    // Its socket closed, the process is ending; one that lingers is ended.
    pid_t ended = 0;
    for (int tries = 0; tries < 100 && ended == 0; ++tries) {
      ended = ::wait4(FProcess, &status, WNOHANG, &usage);
      if (ended == 0) ::usleep(10000);
    }
    if (ended == 0) {
      ::kill(FProcess, SIGKILL);
      while (::wait4(FProcess, &status, 0, &usage) < 0 && errno == EINTR) {
      }
    }
  }
  FProcess = -1;
  FSocket.reset();
  FPageCount = 0;
  if (end == TEnd::OverTime) {
    std::string bound = "the PDF engine may take at most " + SecondsText(FTimeLimit) + " s of processor time (" +
                        SecondsText(WallFactor * FTimeLimit) + " s in all) ";
    throw EPdfException(opening ? "The document takes too long to open: " + bound + "to open it"
                                : "The page takes too long to draw: " + bound + "on a page");
  }
  // The engine ends its process when an allocation fails past the heap's
  // ceiling; the kernel kills it (SIGKILL) when its memory control group,
  // which it shares with the program, runs out first, and counts the kill.
  uint64_t peak = static_cast<uint64_t>(usage.ru_maxrss) * 1024;
  bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  std::optional<uint64_t> oomKills = killed && FOomKillsBefore ? MemoryGroupOomKills() : std::nullopt;
  if (end == TEnd::OverMemory || peak >= FMemoryLimit / 2 || (oomKills && *oomKills > *FOomKillsBefore)) {
    throw EPdfException("Not enough memory to draw the page: the PDF engine may take at most " +
                        std::to_string(FMemoryLimit / MiB) + " MiB");
  }
  if (WIFSIGNALED(status)) {
    throw EPdfException("The PDF engine stopped on this page (signal " + std::to_string(WTERMSIG(status)) + ")");
  }
  throw EPdfException("The PDF engine stopped on this page (exit code " + std::to_string(WEXITSTATUS(status)) + ")");
}

TPdfRenderer::TReply TPdfRenderer::Exchange(const TRequest& request, const std::string& extra, int descriptor) {
  if (!FSocket) throw EPdfException("The PDF render process is not running");
  FReadFailure = nullptr;  // only a failure of this request's blocks is its cause
  const int socket = FSocket->Get();
  const bool opening = request.What == Kind::Open;
  // A page's time is that of its size and all its strips, each of which
  // draws the whole page again: a page that takes just under the bound per
  // request would otherwise take it three times. An opening, a page's size
  // and a strip of another page start anew.
  if (request.What != Kind::Render || request.Page != FSpent.Page) {
    FSpent = TSpent{opening ? -1 : request.Page, {}, {}};
  }
  // What the process used before this request is not counted; the kernel's
  // kills for memory count from here too.
  const std::optional<std::chrono::nanoseconds> startTime = ProcessorTime();
  FOomKillsBefore = MemoryGroupOomKills();
  const auto start = std::chrono::steady_clock::now();
  {
    const size_t size = sizeof request;
    iovec part{const_cast<TRequest*>(&request), size};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (descriptor >= 0) {
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      cmsghdr* header = CMSG_FIRSTHDR(&message);
      header->cmsg_level = SOL_SOCKET;
      header->cmsg_type = SCM_RIGHTS;
      header->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(header), &descriptor, sizeof descriptor);
    }
    ssize_t sent;
    do {
      sent = ::sendmsg(socket, &message, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent <= 0) RaiseProcessEnded(TEnd::ByItself, opening);
    try {
      SendAll(socket, reinterpret_cast<const char*>(&request) + sent, size - static_cast<size_t>(sent));
      SendAll(socket, extra.data(), extra.size());
    } catch (const EOSError&) {
      RaiseProcessEnded(TEnd::ByItself, opening);
    }
  }
  // Reads exactly `count` bytes, watching the process while it works, also
  // while it reads the document without a pause.
  auto lastLook = std::chrono::steady_clock::now();
  auto receive = [&](void* buffer, size_t count) {
    auto* bytes = static_cast<char*>(buffer);
    while (count > 0) {
      pollfd ready{socket, POLLIN, 0};
      int events = ::poll(&ready, 1, PollMilliseconds);
      if (events < 0 && errno != EINTR) RaiseLastOSError();
      auto now = std::chrono::steady_clock::now();
      if (events <= 0 || now - lastLook >= std::chrono::milliseconds(PollMilliseconds)) {
        lastLook = now;
        if (FCheckpoint) {
          try {
            FCheckpoint();
          } catch (...) {
            Stop();
            throw;
          }
        }
        if (!FMemoryLimited && ResidentAnonymousBytes(FProcess) > FMemoryLimit) {
          ::kill(FProcess, SIGKILL);
          RaiseProcessEnded(TEnd::OverMemory, opening);
        }
        std::optional<std::chrono::nanoseconds> used = ProcessorTime();
        if ((startTime && used && FSpent.Processor + (*used - *startTime) > FTimeLimit) ||
            FSpent.Clock + (now - start) > WallFactor * FTimeLimit) {
          ::kill(FProcess, SIGKILL);
          RaiseProcessEnded(TEnd::OverTime, opening);
        }
      }
      if (events <= 0) continue;
      ssize_t got = ::recv(socket, bytes, count, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) RaiseProcessEnded(TEnd::ByItself, opening);
      bytes += got;
      count -= static_cast<size_t>(got);
    }
  };
  for (;;) {
    TReply reply;
    receive(&reply.Message, sizeof reply.Message);
    if (reply.Message.What == Kind::ReadBlock) {
      try {
        ServeBlock(reply.Message.Position, reply.Message.Size);
      } catch (const EOSError&) {
        RaiseProcessEnded(TEnd::ByItself, opening);  // it died while taking the block
      }
      continue;
    }
    if (reply.Message.What != Kind::Reply || reply.Message.TextLength > MaxReplyText) {
      Stop();
      throw EPdfException("The PDF render process answered out of turn");
    }
    reply.Text.resize(reply.Message.TextLength);
    if (!reply.Text.empty()) receive(reply.Text.data(), reply.Text.size());
    FBytesRead = reply.Message.BytesRead;
    if (std::optional<std::chrono::nanoseconds> used = ProcessorTime(); used && startTime) {
      FSpent.Processor += *used - *startTime;
    }
    FSpent.Clock += std::chrono::steady_clock::now() - start;
    switch (reply.Message.Result) {
      case Status::Ok:
        return reply;
      case Status::PdfError:
        throw EPdfException(reply.Text);
      case Status::ReadFailure:
        if (FReadFailure) std::rethrow_exception(std::exchange(FReadFailure, nullptr));
        throw EReadError("Stream read error");
      default:
        RaiseFailure(reply.Text);
    }
  }
}

// Hands the block over in pieces, each announced by its size; a piece that
// says "not Ok" ends a block the stream could not deliver, whose error is
// kept for the reply of the running request.
void TPdfRenderer::ServeBlock(uint64_t position, uint64_t size) {
  const int socket = FSocket->Get();
  FPiece.resize(PieceSize);
  bool ok = true;
  try {
    if (!FStream || position > FStreamSize || size > FStreamSize - position) {
      throw EReadError("Stream read error");
    }
    FStream->Seek(static_cast<int64_t>(position), SeekOrigin::Begin);
  } catch (...) {
    if (!FReadFailure) FReadFailure = std::current_exception();
    ok = false;
  }
  while (ok && size > 0) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(size, PieceSize));
    size_t got = 0;
    try {
      while (got < want) {
        size_t n = FStream->Read(FPiece.data() + got, want - got);
        if (n == 0) throw EReadError("Stream read error");
        got += n;
      }
    } catch (...) {
      if (!FReadFailure) FReadFailure = std::current_exception();
      ok = false;
      break;
    }
    TBlockAnswer answer{1, want};
    SendAll(socket, &answer, sizeof answer);
    SendAll(socket, FPiece.data(), want);
    size -= want;
  }
  TBlockAnswer end{ok ? 1u : 0u, 0};
  SendAll(socket, &end, sizeof end);
}

void TPdfRenderer::Open(TStream& stream, const std::string& password) {
  FStream = &stream;
  FPassword = password;
  FPageCount = 0;
  FReadFailure = nullptr;
  TRequest request;
  request.What = Kind::Open;
  FStreamSize = static_cast<uint64_t>(std::max<int64_t>(stream.Size(), 0));
  request.FileSize = FStreamSize;
  request.PasswordLength = static_cast<uint32_t>(password.size());
  TReply reply = Exchange(request, password, -1);
  FPageCount = reply.Message.PageCount;
}

void TPdfRenderer::Reopen() {
  if (FStream) Open(*FStream, FPassword);
}

void TPdfRenderer::CheckPage(int index) const {
  if (index < 0 || index >= FPageCount) RaiseListIndexError(index);
}

TPdfRenderer::TPageSize TPdfRenderer::PageSize(int index) {
  CheckPage(index);
  TRequest request;
  request.What = Kind::PageSize;
  request.Page = index;
  TReply reply = Exchange(request, {}, -1);
  // What the process says is checked like any input: the geometry rounds
  // these to pixel counts.
  for (double side : {reply.Message.Width, reply.Message.Height}) {
    if (!std::isfinite(side) || side < 0 || side > 1e7)
      throw EPdfException("The PDF render process gave a bad page size");
  }
  return {reply.Message.Width, reply.Message.Height};
}

void TPdfRenderer::RenderRegion(int index, TBitmap& target, int width, int height, TPdfPage::TPlace pageRect,
                                uint8_t rotate, PdfRenderOptions options) {
  CheckPage(index);
  auto* shared = dynamic_cast<TSharedPixels*>(target.Storage());
  if (!shared) throw Exception("The page bitmap is not shared with the PDF render process");
  size_t pixelCount = width > 0 && height > 0 ? static_cast<size_t>(width) * static_cast<size_t>(height) : 0;
  // The engine makes no bitmap of 4 GiB or more; nor is the memory taken for one.
  if (pixelCount == 0 || pixelCount * TBitmap::BytesPerPixel > UINT32_MAX) {
    target.SetSize(0, 0);
    return;
  }
  target.SetSize(width, height);
  TRequest request;
  request.What = Kind::Render;
  request.Page = index;
  request.Width = width;
  request.Height = height;
  request.Left = pageRect.Left;
  request.Top = pageRect.Top;
  request.PageWidth = pageRect.Width;
  request.PageHeight = pageRect.Height;
  request.Rotate = rotate;
  request.Options = options.Bits();
  if (Exchange(request, {}, shared->File()).Message.Width == 0) target.SetSize(0, 0);
}

}  // namespace zorp
