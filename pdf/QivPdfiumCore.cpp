#include "pdf/QivPdfiumCore.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "pdf/QivPdfiumLib.h"
#include "platform/text.h"

namespace zorp {

// ---- Loading the engine ----

std::string PdfLibraryFolder;

namespace {
std::atomic<bool> Loaded{false};
std::mutex PdfiumInitLock;
}  // namespace

bool PdfiumLoaded() { return Loaded.load(std::memory_order_acquire); }

void InitLib() {
  if (Loaded.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(PdfiumInitLock);
  if (Loaded.load(std::memory_order_relaxed)) return;
  InitPDFium(PdfLibraryFolder);
  Loaded.store(true, std::memory_order_release);
}

// ---- Errors ----

std::string PdfErrorText(unsigned long code) {
  switch (code) {
    case FPDF_ERR_SUCCESS:
      return "No error";
    case FPDF_ERR_FILE:
      return "File not found or can't be opened";
    case FPDF_ERR_FORMAT:
      return "File is not a PDF document or is corrupted";
    case FPDF_ERR_PASSWORD:
      return "Password required or invalid password";
    case FPDF_ERR_SECURITY:
      return "Security schema is not support";
    case FPDF_ERR_PAGE:
      return "Page does not exist or data error";
    default:
      return "Unknown error";
  }
}

void RaiseLastPdfError() { throw EPdfException(PdfErrorText(FPDF_GetLastError())); }

// ---- Render options ----

uint32_t RenderOptionsToFlags(PdfRenderOptions options) {
  // Engine flag for each option, in the order of PdfRenderOption.
  static constexpr uint32_t Flags[] = {
      0x01,   // FPDF_ANNOT
      0x02,   // FPDF_LCD_TEXT
      0x04,   // FPDF_NO_NATIVETEXT
      0x08,   // FPDF_GRAYSCALE
      0x100,  // FPDF_NO_CATCH
      0x200,  // FPDF_RENDER_LIMITEDIMAGECACHE
      0x400,  // FPDF_RENDER_FORCEHALFTONE
      0x800,  // FPDF_PRINTING
      0x10,   // FPDF_REVERSE_BYTE_ORDER
  };
  uint32_t flags = 0;
  for (unsigned bit = 0; bit < std::size(Flags); ++bit) {
    if (options.Bits() & (1u << bit)) flags |= Flags[bit];
  }
  return flags;
}

// ---- Bitmaps ----

namespace {

// Pixel layout of the engine's four-byte format and of TBitmap, read as one
// little-endian 32-bit word: B in bits 0-7, G 8-15, R 16-23, A 24-31.
constexpr uint32_t OpaqueWhite = 0xFFFFFFFFu;

inline uint32_t BlendOntoWhite(uint32_t pixel) {
  uint32_t alpha = pixel >> 24;
  uint32_t white = 255 * (255 - alpha);
  // (255 (255 - A) + c A) / 255 to the nearest integer; no input falls on a half.
  auto channel = [&](unsigned shift) { return ((white + ((pixel >> shift) & 0xFF) * alpha + 127) / 255) << shift; };
  return channel(0) | channel(8) | channel(16) | 0xFF000000u;
}

}  // namespace

void FlattenAlphaOntoWhite(uint8_t* pixels, size_t count) {
  auto flattenOne = [](uint8_t* p) {
    uint32_t pixel;
    std::memcpy(&pixel, p, 4);
    if (pixel == 0) {
      std::memcpy(p, &OpaqueWhite, 4);
    } else if (uint32_t alpha = pixel >> 24; alpha != 0 && alpha != 255) {
      uint32_t blended = BlendOntoWhite(pixel);
      std::memcpy(p, &blended, 4);
    }
  };
  // Four pixels at a time: a rendered page is mostly untouched background
  // (text) or mostly opaque (pictures), and both runs need only a test.
  constexpr uint64_t AlphaBytes = 0xFF000000FF000000ull;
  constexpr uint64_t TwoWhite = ~0ull;
  size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    uint8_t* p = pixels + i * 4;
    uint64_t first, second;
    std::memcpy(&first, p, 8);
    std::memcpy(&second, p + 8, 8);
    if ((first | second) == 0) {
      std::memcpy(p, &TwoWhite, 8);
      std::memcpy(p + 8, &TwoWhite, 8);
    } else if ((first & second & AlphaBytes) != AlphaBytes) {
      for (int k = 0; k < 4; ++k) flattenOne(p + k * 4);
    }
  }
  for (; i < count; ++i) flattenOne(pixels + i * 4);
}

TPdfBitmap::TPdfBitmap(int width, int height, int format)
    : FHandle(FPDFBitmap_CreateEx(width, height, format, nullptr, 0)) {
  ReadMetrics();
}

TPdfBitmap::TPdfBitmap(int width, int height, int format, void* buffer, int stride)
    : FHandle(FPDFBitmap_CreateEx(width, height, format, buffer, stride)) {
  ReadMetrics();
}

TPdfBitmap::TPdfBitmap(void* handle, Ownership ownership) : FHandle(handle), FOwnership(ownership) { ReadMetrics(); }

TPdfBitmap::~TPdfBitmap() {
  if (FHandle && FOwnership == Ownership::Owned) FPDFBitmap_Destroy(static_cast<FPDF_BITMAP>(FHandle));
}

void TPdfBitmap::ReadMetrics() {
  if (!FHandle) return;
  auto bitmap = static_cast<FPDF_BITMAP>(FHandle);
  FWidth = FPDFBitmap_GetWidth(bitmap);
  FHeight = FPDFBitmap_GetHeight(bitmap);
  FStride = FPDFBitmap_GetStride(bitmap);
}

void* TPdfBitmap::GetBuffer() const {
  return FHandle ? FPDFBitmap_GetBuffer(static_cast<FPDF_BITMAP>(FHandle)) : nullptr;
}

// ---- Pages ----

TPdfPage::TPdfPage(Key, TPdfDocument& document, int index, void* handle)
    : FDocument(document), FIndex(index), FHandle(handle) {
  UpdateMetrics();
}

TPdfPage::~TPdfPage() { Close(); }

void TPdfPage::Close() {
  if (FLinkHandle) {
    FPDFLink_CloseWebLinks(static_cast<FPDF_PAGELINK>(FLinkHandle));
    FLinkHandle = nullptr;
  }
  if (FSearchHandle) {
    FPDFText_FindClose(static_cast<FPDF_SCHHANDLE>(FSearchHandle));
    FSearchHandle = nullptr;
  }
  if (FTextHandle) {
    FPDFText_ClosePage(static_cast<FPDF_TEXTPAGE>(FTextHandle));
    FTextHandle = nullptr;
  }
  if (FHandle) {
    FPDF_ClosePage(static_cast<FPDF_PAGE>(FHandle));
    FHandle = nullptr;
  }
}

void TPdfPage::Open() {
  if (FHandle) return;
  FHandle = FDocument.ReloadPage(*this);
  UpdateMetrics();
}

void TPdfPage::UpdateMetrics() {
  auto page = static_cast<FPDF_PAGE>(FHandle);
  FWidth = FPDF_GetPageWidth(page);
  FHeight = FPDF_GetPageHeight(page);
  FHasTransparency = FPDFPage_HasTransparency(page) != 0;
  FRotation = static_cast<uint8_t>(FPDFPage_GetRotation(page));
}

void TPdfPage::Draw(TPdfBitmap& bitmap, int x, int y, int width, int height, uint8_t rotate, PdfRenderOptions options) {
  Open();
  FPDF_RenderPageBitmap(static_cast<FPDF_BITMAP>(bitmap.Handle()), static_cast<FPDF_PAGE>(FHandle), x, y, width, height,
                        rotate, static_cast<int>(RenderOptionsToFlags(options)));
  FDocument.RaiseReadFailure();
}

namespace {

int RenderExtent(double points, int resolution) {
  if (!(points > 0) || resolution <= 0) return 0;
  // The page is sized in whole inches first: 8.5 inches at 600 dpi gives 4800.
  double pixels = static_cast<double>(RoundHalfEven(points / 72)) * resolution;
  // A side of 36 points or less rounds to no inch at all and would print
  // nothing; it takes its exact size instead.
  if (pixels == 0) pixels = std::max<double>(1, static_cast<double>(RoundHalfEven(points * resolution / 72)));
  return pixels > INT_MAX ? INT_MAX : static_cast<int>(pixels);
}

// Runs body(first, end) over consecutive pieces of [0, count) on the
// machine's cores: clearing and flattening a page bitmap are plain memory
// passes of up to a few hundred MB, and the engine's render is the only
// part that must stay on the calling thread.
template <class Body>
void SplitAcrossCores(size_t count, Body body) {
  constexpr size_t MinPiece = size_t{1} << 20;
  size_t pieces = std::clamp<size_t>(count / MinPiece, 1, std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
  size_t step = (count + pieces - 1) / pieces;
  std::vector<std::jthread> workers;
  for (size_t first = step; first < count; first += step) {
    workers.emplace_back([=] { body(first, std::min(count, first + step)); });
  }
  body(0, std::min(count, step));
}

}  // namespace

std::pair<int, int> TPdfPage::RenderSize(double width, double height, int resolution) {
  return {RenderExtent(width, resolution), RenderExtent(height, resolution)};
}

void TPdfPage::RenderToBitmap(TBitmap& target, int resolution, uint8_t rotate, PdfRenderOptions options) {
  Open();
  auto [width, height] = RenderSize(FWidth, FHeight, resolution);
  RenderRegion(target, width, height, TPlace{0, 0, width, height}, rotate, options);
}

void TPdfPage::RenderRegion(TBitmap& target, int width, int height, TPlace pageRect, uint8_t rotate,
                            PdfRenderOptions options) {
  Open();
  size_t pixelCount = width > 0 && height > 0 ? static_cast<size_t>(width) * static_cast<size_t>(height) : 0;
  // The engine makes no bitmap of 4 GiB or more; nor is the memory taken for one.
  if (pixelCount == 0 || pixelCount * TBitmap::BytesPerPixel > UINT32_MAX) {
    target.SetSize(0, 0);
    return;
  }
  target.SetSize(width, height);
  // The engine draws only where the page has content; the rest must read as
  // untouched (all zero) for the flattening.
  SplitAcrossCores(pixelCount, [&](size_t first, size_t end) {
    std::memset(target.Data() + first * TBitmap::BytesPerPixel, 0, (end - first) * TBitmap::BytesPerPixel);
  });
  {
    TPdfBitmap engineBitmap(width, height, FPDFBitmap_BGRA, target.Data(), target.Stride());
    if (!engineBitmap.Handle()) {
      target.SetSize(0, 0);
      return;
    }
    Draw(engineBitmap, pageRect.Left, pageRect.Top, pageRect.Width, pageRect.Height, rotate, options);
  }
  SplitAcrossCores(pixelCount, [&](size_t first, size_t end) {
    FlattenAlphaOntoWhite(target.Data() + first * TBitmap::BytesPerPixel, end - first);
  });
}

std::unique_ptr<TBitmap> TPdfPage::RenderToBitmap(int resolution, uint8_t rotate, PdfRenderOptions options) {
  auto result = std::make_unique<TBitmap>();
  RenderToBitmap(*result, resolution, rotate, options);
  return result;
}

// ---- Documents ----

// What the engine's block reader works with: the caller's stream, the
// engine's record, and the first failure of the stream since it was last
// reported.
struct TPdfDocument::TFileAccess {
  TStream* Stream = nullptr;
  FPDF_FILEACCESS Engine{};
  std::exception_ptr Failure;
  uint64_t BytesRead = 0;
};

namespace {

bool ReadFromStream(TStream& stream, uint64_t position, void* buffer, uint64_t size) {
  stream.Seek(static_cast<int64_t>(position), SeekOrigin::Begin);
  auto* out = static_cast<char*>(buffer);
  while (size > 0) {
    size_t got = stream.Read(out, static_cast<size_t>(size));
    if (got == 0) return false;
    out += got;
    size -= got;
  }
  return true;
}

}  // namespace

// The engine's m_GetBlock. The engine asks only for blocks inside the file,
// and this engine build stops the process (a failed internal check) when
// such a read fails while it parses a stream object. So a block the stream
// cannot deliver is handed over as zeros, and the stream's error is kept
// and raised to the caller once the engine call returns. No exception may
// pass into the engine's frames.
int TPdfDocument::GetBlockTrampoline(void* param, unsigned long position, unsigned char* buffer, unsigned long size) {
  auto& access = *static_cast<TFileAccess*>(param);
  if (!buffer) return size == 0;
  try {
    if (ReadFromStream(*access.Stream, position, buffer, size)) {
      access.BytesRead += size;
      return 1;
    }
    throw EReadError("Stream read error");
  } catch (...) {
    if (!access.Failure) access.Failure = std::current_exception();
    std::memset(buffer, 0, size);
    return 1;
  }
}

uint64_t TPdfDocument::BytesRead() const { return FFileAccess ? FFileAccess->BytesRead : 0; }

void TPdfDocument::RaiseReadFailure() {
  if (FFileAccess && FFileAccess->Failure) std::rethrow_exception(std::exchange(FFileAccess->Failure, nullptr));
}

TPdfDocument::TPdfDocument() { InitLib(); }

TPdfDocument::~TPdfDocument() { Close(); }

void TPdfDocument::LoadFromStream(TStream* stream, const std::string& password) {
  if (!stream) {
    Close();
    return;
  }
  int64_t size = stream->Size();
  Close();
  FFileAccess = std::make_unique<TFileAccess>();
  FFileAccess->Stream = stream;
  FFileAccess->Engine.m_FileLen = static_cast<unsigned long>(size);
  FFileAccess->Engine.m_GetBlock = &GetBlockTrampoline;
  FFileAccess->Engine.m_Param = FFileAccess.get();
  FHandle = FPDF_LoadCustomDocument(&FFileAccess->Engine, password.c_str());
  try {
    RaiseReadFailure();
    if (!FHandle) RaiseLastPdfError();
    int count = FPDF_GetPageCount(static_cast<FPDF_DOCUMENT>(FHandle));
    RaiseReadFailure();
    FPages.resize(static_cast<size_t>(std::max(count, 0)));
    // What opening read (a long cross-reference table, say) is not held per
    // page: only what the pages read is counted.
    FFileAccess->BytesRead = 0;
  } catch (...) {
    Close();
    throw;
  }
}

TPdfPage& TPdfDocument::GetPage(int index) {
  if (index < 0 || static_cast<size_t>(index) >= FPages.size()) RaiseListIndexError(index);
  std::unique_ptr<TPdfPage>& slot = FPages[static_cast<size_t>(index)];
  if (!slot) {
    slot = std::make_unique<TPdfPage>(TPdfPage::Key(), *this, index, LoadPage(index));
  }
  return *slot;
}

void TPdfDocument::CheckActive() const {
  if (!GetActive()) throw EPdfException("PDF document is not open");
}

void* TPdfDocument::ReloadPage(const TPdfPage& page) {
  CheckActive();
  return LoadPage(page.Index());
}

void* TPdfDocument::LoadPage(int index) {
  FPDF_PAGE handle = FPDF_LoadPage(static_cast<FPDF_DOCUMENT>(FHandle), index);
  if (FFileAccess && FFileAccess->Failure) {
    if (handle) FPDF_ClosePage(handle);
    RaiseReadFailure();
  }
  if (!handle) RaiseLastPdfError();
  return handle;
}

void TPdfDocument::Close() {
  // Pages go before their document.
  while (!FPages.empty()) FPages.pop_back();
  if (FHandle) {
    FPDF_CloseDocument(static_cast<FPDF_DOCUMENT>(FHandle));
    FHandle = nullptr;
  }
  // From here on the engine no longer reads the stream.
  FFileAccess.reset();
}

}  // namespace zorp
