// PDF documents, pages and bitmaps over the PDF engine.
//
// TPdfDocument opens a PDF from a caller's stream, which the engine reads
// block by block from the open until the close: the stream must outlive the
// open document and stay unchanged. Pages are loaded on first use and owned
// by their document. TPdfPage renders a page at a resolution into a 24-bit
// TBitmap, its transparent parts flattened onto white. Engine failures raise
// EPdfException with the engine's error text. Everything runs on one thread:
// the engine is not thread-safe; only its one-time loading is locked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/bitmap.h"
#include "platform/errors.h"
#include "platform/stream.h"

namespace zorp {

// ---- Loading the engine ----

// The folder the engine is loaded from. Set it before the first TPdfDocument
// of the process; the value at the first successful load is the one used.
extern std::string PdfLibraryFolder;

// True once InitLib has loaded and initialised the engine.
bool PdfiumLoaded();

// Loads the engine from PdfLibraryFolder once per process, under a lock;
// later calls return at once. Raises what loading raises (EOSError), and the
// next call tries again.
void InitLib();

// ---- Errors ----

// The engine's text for a last-error code ("Unknown error" for 1 and every
// code it does not know).
std::string PdfErrorText(unsigned long code);

// Raises EPdfException with the text for the engine's last error.
[[noreturn]] void RaiseLastPdfError();

// ---- Render options ----

enum class PdfRenderOption : uint8_t {
  RenderAnnotations,
  RenderLcdText,
  RenderNoNativeText,
  RenderGrayscale,
  RenderNoCatch,
  RenderLimitedImageCache,
  RenderForceHalftone,
  RenderPrinting,
  RenderReverseByteOrder,
};

class PdfRenderOptions {
 public:
  constexpr PdfRenderOptions() = default;
  constexpr PdfRenderOptions(std::initializer_list<PdfRenderOption> options) {
    for (PdfRenderOption option : options) Include(option);
  }
  constexpr void Include(PdfRenderOption option) { FBits |= Bit(option); }
  constexpr bool Contains(PdfRenderOption option) const { return (FBits & Bit(option)) != 0; }
  constexpr uint16_t Bits() const { return FBits; }

 private:
  static constexpr uint16_t Bit(PdfRenderOption option) { return uint16_t(1u << static_cast<unsigned>(option)); }
  uint16_t FBits = 0;
};

// The engine's render flags for the options (FPDF_ANNOT, FPDF_PRINTING, ...).
uint32_t RenderOptionsToFlags(PdfRenderOptions options);

// ---- Bitmaps ----

// Flattens `count` four-byte pixels B, G, R, A in place onto white: an
// untouched pixel (all four bytes 0) becomes white, a partly transparent one
// is blended onto white, every other one keeps its colour. The fourth byte
// is left undefined. One sequential pass.
void FlattenAlphaOntoWhite(uint8_t* pixels, size_t count);

// One engine bitmap. Not copyable.
class TPdfBitmap {
 public:
  enum class Ownership { Owned, Borrowed };

  // The engine allocates the pixels (format 4 is the engine's B, G, R, A).
  TPdfBitmap(int width, int height, int format);
  // Over pixels that the caller keeps alive longer than this object.
  TPdfBitmap(int width, int height, int format, void* buffer, int stride);
  // Wraps an existing engine bitmap; destroys it with the object when owned.
  TPdfBitmap(void* handle, Ownership ownership);
  ~TPdfBitmap();
  TPdfBitmap(const TPdfBitmap&) = delete;
  TPdfBitmap& operator=(const TPdfBitmap&) = delete;

  // Null when the engine made no bitmap; width, height and stride are then 0.
  void* Handle() const { return FHandle; }
  int Width() const { return FWidth; }
  int Height() const { return FHeight; }
  int Stride() const { return FStride; }
  void* GetBuffer() const;

 private:
  void ReadMetrics();
  void* FHandle = nullptr;
  Ownership FOwnership = Ownership::Owned;
  int FWidth = 0;
  int FHeight = 0;
  int FStride = 0;
};

// ---- Documents and pages ----

class TPdfDocument;

class TPdfPage {
 public:
  class Key {  // only a document makes pages
    friend class TPdfDocument;
    Key() = default;
  };
  TPdfPage(Key, TPdfDocument& document, int index, void* handle);
  ~TPdfPage();
  TPdfPage(const TPdfPage&) = delete;
  TPdfPage& operator=(const TPdfPage&) = delete;

  // Metrics of the last open: size in points, the engine's transparency
  // report, the page's own rotation in quarter turns clockwise (0 to 3).
  double Width() const { return FWidth; }
  double Height() const { return FHeight; }
  bool HasTransparency() const { return FHasTransparency; }
  uint8_t Rotation() const { return FRotation; }

  // The 0-based page number, which is also the page's place in the cache.
  int Index() const { return FIndex; }
  bool IsOpen() const { return FHandle != nullptr; }
  // Releases the page's engine handles; the page object stays with its
  // document and a later Draw reopens it.
  void Close();
  // Reopens a closed page and reads its metrics again; raises EPdfException
  // "PDF document is not open" when its document was closed.
  void Open();

  // Renders the page, turned by `rotate` quarter turns clockwise, to fill the
  // rectangle of the engine bitmap.
  void Draw(TPdfBitmap& bitmap, int x, int y, int width, int height, uint8_t rotate, PdfRenderOptions options);

  // Renders the whole page at `resolution` dots per inch into `target`. The
  // size is the page size rounded to whole inches, times the resolution (a
  // Letter page at 600 gives 4800 x 6600), whatever `rotate`; a side that
  // rounds to 0 inches takes its exact size instead. The engine renders
  // straight into the target's pixels, which are then flattened onto white,
  // so a target reused for page after page allocates nothing per page.
  // An engine that makes no bitmap (as for 4 GiB or more) leaves the target
  // empty.
  void RenderToBitmap(TBitmap& target, int resolution, uint8_t rotate, PdfRenderOptions options);
  // The same into a new bitmap that belongs to the caller.
  std::unique_ptr<TBitmap> RenderToBitmap(int resolution, uint8_t rotate, PdfRenderOptions options);

  // Renders the part of the page that falls into a target of width x height
  // pixels, the whole page, turned by `rotate`, filling `pageRect` in the
  // target's pixels (it may reach beyond the target on any side: only what
  // lies inside is drawn). So a page can be rendered at the size and turn it
  // is printed with, and a large one in parts. The target is flattened onto
  // white as above and reuses its buffer; it is left empty for an empty size
  // or one the engine cannot make (4 GiB or more).
  struct TPlace {
    int Left, Top, Width, Height;
  };
  void RenderRegion(TBitmap& target, int width, int height, TPlace pageRect, uint8_t rotate, PdfRenderOptions options);

  // The pixel size RenderToBitmap gives a page of width x height points.
  static std::pair<int, int> RenderSize(double width, double height, int resolution);

 private:
  void UpdateMetrics();

  TPdfDocument& FDocument;
  int FIndex;
  void* FHandle;
  double FWidth = 0;
  double FHeight = 0;
  bool FHasTransparency = false;
  uint8_t FRotation = 0;
  // A text page, a text search and a web-link list: nothing opens them yet;
  // Close releases them when set.
  void* FTextHandle = nullptr;
  void* FSearchHandle = nullptr;
  void* FLinkHandle = nullptr;
};

class TPdfDocument {
 public:
  // A closed document. Loads the engine on first use (InitLib) and raises
  // what that raises.
  TPdfDocument();
  ~TPdfDocument();
  TPdfDocument(const TPdfDocument&) = delete;
  TPdfDocument& operator=(const TPdfDocument&) = delete;

  // Closes any open document, then opens the one in `stream` (read from its
  // beginning; not owned; must stay alive and unchanged until the close).
  // An empty password is passed as an empty text. Null only closes. Raises
  // EPdfException with the engine's text when the engine cannot open it
  // ("Password required or invalid password", ...); the document stays closed.
  // A stream that fails to deliver a block while the engine reads it (here or
  // in any later call on the document or its pages) raises its own error, for
  // example EReadError, once the engine call is over.
  void LoadFromStream(TStream* stream, const std::string& password = {});

  // Number of pages; 0 when closed.
  int GetPageCount() const { return static_cast<int>(FPages.size()); }
  // The page for a 0-based index, loaded on first use and then the same
  // object every time. Raises EListError "List index (%d) out of bounds"
  // outside 0 .. count - 1, EPdfException when the engine cannot load it.
  TPdfPage& GetPage(int index);
  bool GetActive() const { return FHandle != nullptr; }
  // Raises EPdfException "PDF document is not open" when not active.
  void CheckActive() const;
  // Destroys the pages (last to first), closes the engine document and lets
  // go of the stream.
  void Close();
  // Bytes the engine has read from the stream since the document was opened,
  // not counting what opening it read. The engine keeps the objects it parsed
  // (a page's pictures among them) until the document is closed, so this
  // bounds what it holds of the file beyond the document's own tables.
  uint64_t BytesRead() const;

 private:
  friend class TPdfPage;
  struct TFileAccess;

  // A fresh engine handle for an existing page object (same page number).
  void* ReloadPage(const TPdfPage& page);
  void* LoadPage(int index);
  // Raises the stream's failure that the last engine call ran into, if any.
  void RaiseReadFailure();
  static int GetBlockTrampoline(void* param, unsigned long position, unsigned char* buffer, unsigned long size);

  void* FHandle = nullptr;
  std::vector<std::unique_ptr<TPdfPage>> FPages;
  std::unique_ptr<TFileAccess> FFileAccess;
};

}  // namespace zorp
