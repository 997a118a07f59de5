// PDF documents rendered in a process of our own. The engine ends its process
// when an allocation fails and keeps no count of its memory: a page of a few
// hundred bytes can ask for tens of gigabytes, and a few hundred bytes more
// can keep it busy for ever. So the engine runs in a render process (the
// executable "zorp6-pdfrender") under a ceiling on its heap and a bound on
// its time; a page that needs more, or that makes the engine fail, ends that
// process and raises EPdfException here, and the program goes on.
//
// The process reads the document through the caller's stream, block by
// block over its socket (the stream may be a decrypting one: the process
// never opens the job file), and renders pages straight into page bitmaps
// whose pixels this process shares with it (NewSharedPageBitmap), so that a
// page costs no copy. One TPdfRenderer owns one process with at most one
// open document; everything runs on the calling thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pdf/QivPdfiumCore.h"
#include "platform/bitmap.h"
#include "platform/filedescriptor.h"
#include "platform/stream.h"

namespace zorp {

namespace pdfrender {
struct TRequest;
}

// The render executable: "zorp6-pdfrender" beside the running executable
// when there is one (a build folder, test and benchmark programs), else in
// the install folder "/usr/lib/zorp6/". A non-empty value set here wins.
extern std::string PdfRenderWorkerFile;
std::string PdfRenderWorkerPath();

// The ceiling on the engine's heap for the processes started after it is
// set; 0 (the default) means DefaultPdfRenderMemoryLimit().
extern uint64_t PdfRenderMemoryLimit;
// 2 GiB, or what the system still has available less 256 MiB for the rest
// of the program when that is less, but never below 256 MiB.
uint64_t DefaultPdfRenderMemoryLimit();

// The processor time the engine may spend on opening the document, or on one
// page (its size and all its strips), for the processes started after it is
// set; 0 (the default) means DefaultPdfRenderTimeLimit(). Three
// times as long on the clock is a backstop for a process that gets no
// processor. Past either the process is stopped and the request raises
// EPdfException naming both.
extern std::chrono::milliseconds PdfRenderTimeLimit;
// 300 s, or the whole seconds of the environment variable ZORP6_PDF_SECONDS
// where that is a smaller positive number: it can only shorten the bound.
std::chrono::milliseconds DefaultPdfRenderTimeLimit();

// A page bitmap whose pixels the render process can draw into.
std::shared_ptr<TBitmap> NewSharedPageBitmap();

class TPdfRenderer {
 public:
  // Called at least every 100 ms while the render process works: what it
  // raises stops the process and leaves the call that was waiting (so a
  // document the printing system refused ends inside a long page). Empty:
  // nothing stops the work.
  using TCheckpoint = std::function<void()>;

  // Starts the render process. Raises EOSError when it cannot be started.
  explicit TPdfRenderer(TCheckpoint checkpoint = {});
  // Stops the process.
  ~TPdfRenderer();
  TPdfRenderer(const TPdfRenderer&) = delete;
  TPdfRenderer& operator=(const TPdfRenderer&) = delete;

  // Closes any open document and opens the one in `stream` with the password,
  // as TPdfDocument::LoadFromStream does: the stream must stay alive and
  // unchanged until Close; the same errors (EPdfException with the engine's
  // text, the stream's own error, EOSError when the engine cannot be loaded).
  void Open(TStream& stream, const std::string& password);
  // Opens the same document afresh: what the engine kept of the pages read
  // so far is let go.
  void Reopen();
  int PageCount() const { return FPageCount; }
  // Bytes the engine has read since the document was opened, not counting
  // what opening it read.
  uint64_t BytesRead() const { return FBytesRead; }

  struct TPageSize {
    double Width = 0, Height = 0;  // points
  };
  // The size of the page with the 0-based index. EListError "List index (%d)
  // out of bounds" outside the document, EPdfException when the engine
  // cannot load it.
  TPageSize PageSize(int index);
  // As TPdfPage::RenderRegion, into a bitmap from NewSharedPageBitmap. The
  // page's engine handles stay open for its further strips and are released
  // when another page is asked for; the document ends with the process.
  void RenderRegion(int index, TBitmap& target, int width, int height, TPdfPage::TPlace pageRect, uint8_t rotate,
                    PdfRenderOptions options);

  // True when the engine runs under the memory ceiling (not so in sanitizer
  // builds); the ceiling in bytes.
  bool MemoryLimited() const { return FMemoryLimited; }
  uint64_t MemoryLimit() const { return FMemoryLimit; }
  // The processor time an opening or a page may take.
  std::chrono::milliseconds TimeLimit() const { return FTimeLimit; }

 private:
  struct TReply;
  // Why the process ended: on its own, or stopped here.
  enum class TEnd { ByItself, OverMemory, OverTime };
  void Start();
  void Stop() noexcept;
  TReply Exchange(const pdfrender::TRequest& request, const std::string& extra, int descriptor);
  void ServeBlock(uint64_t position, uint64_t size);
  // The processor time the process has used; nullopt when it cannot be read.
  std::optional<std::chrono::nanoseconds> ProcessorTime() const;
  [[noreturn]] void RaiseProcessEnded(TEnd end, bool opening);
  void CheckPage(int index) const;

  TCheckpoint FCheckpoint;
  uint64_t FMemoryLimit = 0;
  bool FMemoryLimited = false;
  std::chrono::milliseconds FTimeLimit{0};
  pid_t FProcess = -1;
  std::unique_ptr<TFileDescriptor> FSocket;
  TStream* FStream = nullptr;
  std::string FPassword;
  int FPageCount = 0;
  uint64_t FBytesRead = 0;
  // What the opening (Page -1) or the page being drawn has taken so far,
  // counted over its requests.
  struct TSpent {
    int Page = -1;
    std::chrono::nanoseconds Processor{0};
    std::chrono::nanoseconds Clock{0};
  };
  TSpent FSpent;
  std::optional<uint64_t> FOomKillsBefore;  // the memory groups' count of kills when the request began
  std::exception_ptr FReadFailure;
  uint64_t FStreamSize = 0;  // of the open document's stream, as the process was told
  std::vector<char> FPiece;  // one piece of a block on its way to the process
};

}  // namespace zorp
