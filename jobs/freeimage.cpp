/*
 * Loads the image library at run time and binds its functions into entry-point globals listed in
 * four tables. It gathers the messages of the library and of libtiff into a stack of
 * TFreeImageMessages scopes, so that lack of memory can be detected. TStream objects are read
 * through the library's handle interface, and any exception a stream throws is kept and rethrown
 * once the library call returns. TFreeBitmap owns one decoded image or borrows a page locked in a
 * TFreeMultiBitmap. TFreeMultiBitmap opens multi-page files from memory or a stream and keeps one
 * page locked at a time. InitFreeImage must succeed before the wrappers call into the library.
 */
#include "jobs/freeimage.h"

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>

#include "platform/errors.h"

namespace zorp {

void FreeImageNotLoaded() { throw Exception("img.so is not loaded"); }

// Defines one constinit entry-point global for each row of the four lists, so every global is
// constant-initialised before any dynamic initialisation runs.
#define ZORP_DEFINE_FREEIMAGE_ENTRY_POINT(name, signature) constinit TFreeImageEntryPoint<signature> name;
ZORP_FREEIMAGE_ENTRY_POINTS(ZORP_DEFINE_FREEIMAGE_ENTRY_POINT)
ZORP_FREEIMAGE_PIXEL_ENTRY_POINTS(ZORP_DEFINE_FREEIMAGE_ENTRY_POINT)
ZORP_FREEIMAGE_HANDLE_ENTRY_POINTS(ZORP_DEFINE_FREEIMAGE_ENTRY_POINT)
ZORP_FREEIMAGE_MESSAGE_ENTRY_POINTS(ZORP_DEFINE_FREEIMAGE_ENTRY_POINT)
#undef ZORP_DEFINE_FREEIMAGE_ENTRY_POINT

std::string FreeImageSearchFolder = "/usr/lib";

namespace {

constexpr const char* FreeImageFileName = "libfreeimage.so.3";

// Each record holds the global's address and its own name as a string, so a global's name is the
// name recorded for it.
#define ZORP_FREEIMAGE_RECORD(name, signature) TEntryPointRecord{&name, #name, false},
constexpr TEntryPointRecord Table[] = {ZORP_FREEIMAGE_ENTRY_POINTS(ZORP_FREEIMAGE_RECORD)};
constexpr TEntryPointRecord PixelTable[] = {ZORP_FREEIMAGE_PIXEL_ENTRY_POINTS(ZORP_FREEIMAGE_RECORD)};
constexpr TEntryPointRecord HandleTable[] = {ZORP_FREEIMAGE_HANDLE_ENTRY_POINTS(ZORP_FREEIMAGE_RECORD)};
constexpr TEntryPointRecord MessageTable[] = {ZORP_FREEIMAGE_MESSAGE_ENTRY_POINTS(ZORP_FREEIMAGE_RECORD)};
#undef ZORP_FREEIMAGE_RECORD
// Adding or removing a row in the main list needs this count changed too.
static_assert(std::size(Table) == 27, "the image library table has 27 rows");

// A function-local static is built on first use, so it cannot be touched before it is constructed.
TRuntimeLibrary& Library() {
  static TRuntimeLibrary library;
  return library;
}

// libtiff reports its errors through handlers of its own, past the image
// library's message hook (which the TIFF plugin never calls for them), and
// so does libjpeg under a JPEG-compressed strip. A strip whose decoder ran
// out of memory is left unfilled, and the library hands back the page as if
// it were whole: only libtiff's message tells. Its errors are taken as the
// library's messages; its warnings (every private tag of a page, which
// Debian's build prints on stderr) are dropped.
void OnTiffError(const char*, const char* format, va_list arguments) {
  char text[1024];
  // A message longer than the buffer is truncated to 1023 characters.
  std::vsnprintf(text, sizeof text, format, arguments);
  RecordFreeImageMessage(text);
}

void OnTiffWarning(const char*, const char*, va_list) {}

// RTLD_NOLOAD only finds a libtiff that is already loaded, so this must run after the image
// library is loaded. It never loads libtiff itself. dlclose drops only the reference this dlopen
// added.
void TakeTiffMessages() {
  for (const char* name : {"libtiff.so.6", "libtiff.so.5"}) {
    void* tiff = ::dlopen(name, RTLD_LAZY | RTLD_NOLOAD);
    if (!tiff) continue;
    using Handler = void (*)(const char*, const char*, va_list);
    using SetHandler = Handler (*)(Handler);
    if (auto set = reinterpret_cast<SetHandler>(::dlsym(tiff, "TIFFSetErrorHandler"))) set(&OnTiffError);
    if (auto set = reinterpret_cast<SetHandler>(::dlsym(tiff, "TIFFSetWarningHandler"))) set(&OnTiffWarning);
    ::dlclose(tiff);
  }
}

// The library's reading functions over a TFreeImageSource. No exception may
// pass into the library's frames: a failed read reads nothing, a failed seek
// reports failure, and the library handles both as a damaged file; the
// exception is kept for the caller, and once the stream failed it reads
// nothing more.
unsigned StreamRead(void* buffer, unsigned size, unsigned count, void* handle) {
  // Nothing is asked of the stream for an empty request.
  if (size == 0 || count == 0) return 0;
  auto& source = *static_cast<TFreeImageSource*>(handle);
  if (source.Error) return 0;
  try {
    // The library counts whole items. With size 4 and count 3, a read that gets 10 bytes returns 2
    // and marks the source as having run short.
    const size_t wanted = size_t{size} * count;
    const size_t got = source.Stream.ReadUpTo(buffer, wanted);
    if (got < wanted) source.RanShort = true;
    return static_cast<unsigned>(got / size);
  } catch (...) {
    source.Error = std::current_exception();
    return 0;
  }
}

// Writing is not supported: it always reports zero items written.
unsigned StreamWrite(void*, unsigned, unsigned, void*) { return 0; }

int StreamSeek(void* handle, long offset, int origin) {
  auto& source = *static_cast<TFreeImageSource*>(handle);
  if (source.Error) return -1;
  try {
    // Any origin other than SEEK_SET or SEEK_CUR is taken as the end of the stream.
    const SeekOrigin from = origin == SEEK_SET   ? SeekOrigin::Begin
                            : origin == SEEK_CUR ? SeekOrigin::Current
                                                 : SeekOrigin::End;
    source.Stream.Seek(offset, from);
    return 0;
  } catch (...) {
    source.Error = std::current_exception();
    return -1;
  }
}

long StreamTell(void* handle) {
  auto& source = *static_cast<TFreeImageSource*>(handle);
  if (source.Error) return -1;
  try {
    return static_cast<long>(source.Stream.Position());
  } catch (...) {
    source.Error = std::current_exception();
    return -1;
  }
}

// One table is shared by every load. The handle passed with each call selects the TFreeImageSource
// it reads.
FreeImageIO StreamIO{&StreamRead, &StreamWrite, &StreamSeek, &StreamTell};

}  // namespace

std::span<const TEntryPointRecord> FreeImageEntryPoints() { return Table; }

std::span<const TEntryPointRecord> FreeImagePixelEntryPoints() { return PixelTable; }

std::span<const TEntryPointRecord> FreeImageHandleEntryPoints() { return HandleTable; }

std::span<const TEntryPointRecord> FreeImageMessageEntryPoints() { return MessageTable; }

namespace {
// The innermost live TFreeImageMessages scope. Each scope links to the one it hides through
// FOuter.
TFreeImageMessages* CurrentMessages = nullptr;

void OnFreeImageMessage(FREE_IMAGE_FORMAT, const char* message) {
  // A null message is ignored.
  if (message) RecordFreeImageMessage(message);
}
}  // namespace

// Only a lack-of-memory sign is kept, and only while some TFreeImageMessages scope is live. All
// other messages are dropped.
void RecordFreeImageMessage(const char* message) {
  if (CurrentMessages && IsLackOfMemoryMessage(message)) CurrentMessages->FLackOfMemory = true;
}

// The search is case-insensitive: "Out of Memory" contains "memory" and counts.
bool IsLackOfMemoryMessage(const std::string& message) {
  std::string lower(message);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const char* sign : {"memory", "allocation failed", "allocate", "no space for"}) {
    if (lower.find(sign) != std::string::npos) return true;
  }
  return false;
}

// Scopes must end in reverse order of their creation, because the destructor restores the outer
// pointer saved here.
TFreeImageMessages::TFreeImageMessages() : FOuter(CurrentMessages) { CurrentMessages = this; }

TFreeImageMessages::~TFreeImageMessages() {
  // A lack of memory seen in a nested scope is passed to the outer scope as well.
  if (FOuter && FLackOfMemory) FOuter->FLackOfMemory = true;
  CurrentMessages = FOuter;
}

void* FreeImageLibHandle() { return Library().Handle(); }

// Clears the bound addresses so no global points into a library that has been unloaded.
void ResetFreeImageEntryPoints() {
  ResetEntryPoints(Table);
  ResetEntryPoints(PixelTable);
  ResetEntryPoints(HandleTable);
  ResetEntryPoints(MessageTable);
}

// Returns early once the library is loaded. When no library file is found, an Exception is thrown.
void InitFreeImage() {
  TRuntimeLibrary& library = Library();
  if (library.Loaded()) return;
  std::string path = FindFirstFile(FreeImageSearchFolder, FreeImageFileName);
  if (path.empty()) throw Exception("`libfreeimage3` was not found.");
  library.Load(path, SymbolScope::Global);
  // The static makes the atexit registration happen only once, even when InitFreeImage runs again
  // after UnloadFreeImage.
  static const bool unloadRegistered = std::atexit(UnloadFreeImage) == 0;
  (void)unloadRegistered;
  library.Bind(Table);
  library.Bind(PixelTable);
  library.Bind(HandleTable);
  library.Bind(MessageTable);
  // The message hook is installed only when the library exports it.
  if (FreeImage_SetOutputMessage.IsBound()) FreeImage_SetOutputMessage(&OnFreeImageMessage);
  TakeTiffMessages();
}

// Unloads first, then clears every bound address.
void UnloadFreeImage() {
  TRuntimeLibrary& library = Library();
  if (!library.Loaded()) return;
  library.Unload();
  ResetFreeImageEntryPoints();
}

void TFreeImageSource::RaiseError() const {
  // Does nothing when no stream exception was caught.
  if (Error) std::rethrow_exception(Error);
}

// ---- TFreeBitmap ----

TFreeBitmap::~TFreeBitmap() { Clear(); }

// A page borrowed from a multi-bitmap is handed back through UnlockPage, which also empties
// FImage. An image this object owns is unloaded instead.
void TFreeBitmap::Replace(FIBITMAP* image) {
  if (FLockedIn) {
    FLockedIn->UnlockPage(*this);
  } else if (FImage) {
    FreeImage_Unload(FImage);
  }
  FImage = image;
}

void TFreeBitmap::Clear() { Replace(nullptr); }

// The file's content decides the format first; the file name is consulted only when the content is
// not recognised.
FREE_IMAGE_FORMAT TFreeBitmap::GetFileFormat(const std::string& fileName) const {
  FREE_IMAGE_FORMAT format = FreeImage_GetFileType(fileName.c_str(), 0);
  if (format == FIF_UNKNOWN) format = FreeImage_GetFIFFromFilename(fileName.c_str());
  return format;
}

bool TFreeBitmap::IsReadable(const std::string& fileName) const {
  FREE_IMAGE_FORMAT format = GetFileFormat(fileName);
  return format != FIF_UNKNOWN && FreeImage_FIFSupportsReading(format);
}

// True only means the format is readable. FImage can still be null when decoding fails.
bool TFreeBitmap::Load(const std::string& fileName) {
  FREE_IMAGE_FORMAT format = GetFileFormat(fileName);
  if (format == FIF_UNKNOWN || !FreeImage_FIFSupportsReading(format)) return false;
  Clear();
  FImage = FreeImage_Load(format, fileName.c_str(), 0);
  return true;
}

bool TFreeBitmap::LoadFromStream(TStream& stream) { return LoadStream(stream, 0) != FIF_UNKNOWN; }

// Only the bytes from the current position to the end are read. A negative count, or one above
// what the library can address, gives FIF_UNKNOWN.
FREE_IMAGE_FORMAT TFreeBitmap::LoadStream(TStream& stream, int flags) {
  int64_t size = stream.Size() - stream.Position();
  if (size < 0 || size > std::numeric_limits<FI_DWORD>::max()) return FIF_UNKNOWN;
  const bool headerOnly = (flags & FIF_LOAD_NOPIXELS) != 0;
  // Bytes already in memory are read where they are: a picture's file is
  // large, and the decoded picture comes on top of it.
  auto* bytes = dynamic_cast<TMemoryStream*>(&stream);
  if (!bytes) {
    TFreeImageSource source(stream);
    const int64_t start = stream.Position();
    FREE_IMAGE_FORMAT format = FreeImage_GetFileTypeFromHandle(&StreamIO, &source, 0);
    source.RaiseError();
    // Detecting the type moved the stream, so it goes back to the start before decoding.
    stream.SetPosition(start);
    if (format == FIF_UNKNOWN || !FreeImage_FIFSupportsReading(format)) return FIF_UNKNOWN;
    Clear();
    // A header load for a format without no-pixel support returns the format and leaves the bitmap
    // empty.
    if (headerOnly && !FreeImage_FIFSupportsNoPixels(format)) return format;
    FImage = FreeImage_LoadFromHandle(format, &StreamIO, &source, flags);
    if (source.Error) {
      Clear();
      source.RaiseError();
    }
    // A header-only load leaves the stream where it began; a full load leaves it at the end.
    if (headerOnly) {
      stream.SetPosition(start);
    } else {
      stream.Seek(0, SeekOrigin::End);
    }
    return format;
  }
  // The library reads the memory stream's own bytes from the current position, so those bytes must
  // stay unchanged while memory is open.
  const uint8_t* data = reinterpret_cast<const uint8_t*>(bytes->Bytes().data()) + bytes->Position();
  if (!headerOnly) stream.Seek(0, SeekOrigin::End);
  TFreeMemoryIO memory(data, static_cast<size_t>(size));
  FREE_IMAGE_FORMAT format = memory.GetFileType();
  if (format == FIF_UNKNOWN || !FreeImage_FIFSupportsReading(format)) return FIF_UNKNOWN;
  Clear();
  if (headerOnly && !FreeImage_FIFSupportsNoPixels(format)) return format;
  FImage = FreeImage_LoadFromMemory(format, memory.Memory(), flags);
  return format;
}

FREE_IMAGE_FORMAT TFreeBitmap::LoadHeader(const std::string& fileName) {
  FREE_IMAGE_FORMAT format = GetFileFormat(fileName);
  if (format == FIF_UNKNOWN || !FreeImage_FIFSupportsReading(format)) return FIF_UNKNOWN;
  Clear();
  if (FreeImage_FIFSupportsNoPixels(format)) FImage = FreeImage_Load(format, fileName.c_str(), FIF_LOAD_NOPIXELS);
  return format;
}

FREE_IMAGE_FORMAT TFreeBitmap::LoadHeaderFromStream(TStream& stream) { return LoadStream(stream, FIF_LOAD_NOPIXELS); }

unsigned TFreeBitmap::GetWidth() const { return FImage ? FreeImage_GetWidth(FImage) : 0; }

unsigned TFreeBitmap::GetHeight() const { return FImage ? FreeImage_GetHeight(FImage) : 0; }

double TFreeBitmap::GetHorizontalResolution() const {
  // Dots per metre become dots per inch: 3780 / 100 × 2.54 ≈ 96.0.
  return FImage ? FreeImage_GetDotsPerMeterX(FImage) / 100.0 * 2.54 : 0;
}

double TFreeBitmap::GetVerticalResolution() const {
  return FImage ? FreeImage_GetDotsPerMeterY(FImage) / 100.0 * 2.54 : 0;
}

// ---- TFreeMemoryIO ----

TFreeMemoryIO::TFreeMemoryIO() : FMemory(FreeImage_OpenMemory(nullptr, 0)) {}

TFreeMemoryIO::TFreeMemoryIO(const uint8_t* data, size_t size) {
  // A size larger than the library's 32-bit length is refused with an exception.
  if (size > std::numeric_limits<FI_DWORD>::max()) throw Exception("Image data too large");
  // The library only reads from a memory opened over given bytes.
  FMemory = FreeImage_OpenMemory(const_cast<uint8_t*>(data), static_cast<FI_DWORD>(size));
}

TFreeMemoryIO::~TFreeMemoryIO() {
  if (FMemory) FreeImage_CloseMemory(FMemory);
}

FREE_IMAGE_FORMAT TFreeMemoryIO::GetFileType() const {
  return FMemory ? FreeImage_GetFileTypeFromMemory(FMemory, 0) : FIF_UNKNOWN;
}

// The span points into the library's memory and is empty when there is no memory or acquiring it
// fails.
std::span<const uint8_t> TFreeMemoryIO::Acquire() const {
  FI_BYTE* data = nullptr;
  FI_DWORD size = 0;
  if (!FMemory || !FreeImage_AcquireMemory(FMemory, &data, &size)) return {};
  return {data, size};
}

// ---- TFreeMultiBitmap ----

TFreeMultiBitmap::~TFreeMultiBitmap() { Close(); }

// There is no stream here, so LastPageRanShort stays false. The data must outlive the open bitmap.
bool TFreeMultiBitmap::OpenFromMemory(const uint8_t* data, size_t size) {
  Close();
  FSource.reset();
  if (size > std::numeric_limits<FI_DWORD>::max()) return false;
  FMemory = FreeImage_OpenMemory(const_cast<uint8_t*>(data), static_cast<FI_DWORD>(size));
  if (!FMemory) return false;
  FREE_IMAGE_FORMAT format = FreeImage_GetFileTypeFromMemory(FMemory, 0);
  if (format != FIF_UNKNOWN) FMulti = FreeImage_LoadMultiBitmapFromMemory(format, FMemory, 0);
  return FMulti != nullptr;
}

// Reading always starts from position 0, wherever the stream was. FSource stays alive as the
// handle that later LockPage calls read through.
bool TFreeMultiBitmap::OpenFromStream(TStream& stream, int flags) {
  Close();
  FSource = std::make_unique<TFreeImageSource>(stream);
  stream.SetPosition(0);
  FREE_IMAGE_FORMAT format = FreeImage_GetFileTypeFromHandle(&StreamIO, FSource.get(), 0);
  FSource->RaiseError();
  FSource->RanShort = false;  // a small file is shorter than the signatures tried
  stream.SetPosition(0);
  if (format != FIF_UNKNOWN) FMulti = FreeImage_OpenMultiBitmapFromHandle(format, &StreamIO, FSource.get(), flags);
  if (FSource->Error) {
    Close();
    FSource->RaiseError();
  }
  // Opening reads every page's directory: a read that met the end means
  // the next page's bytes are missing.
  FEndsEarly = FMulti && FSource->RanShort;
  return FMulti != nullptr;
}

int TFreeMultiBitmap::GetPageCount() const { return FMulti ? FreeImage_GetPageCount(FMulti) : 0; }

// An index outside 0 to the page count minus one gives false without touching the page.
bool TFreeMultiBitmap::LockPage(int index, TFreeBitmap& page) {
  if (!FMulti || index < 0 || index >= FreeImage_GetPageCount(FMulti)) return false;
  // One page at a time: a page still locked elsewhere goes back first.
  if (FLockedPage) UnlockPage(*FLockedPage);
  // Resetting RanShort here makes LastPageRanShort describe this page alone.
  if (FSource) FSource->RanShort = false;
  FIBITMAP* image = FreeImage_LockPage(FMulti, index);
  if (FSource && FSource->Error) {
    // On a stream error the page is handed back before the rethrow, so no page stays locked.
    if (image) FreeImage_UnlockPage(FMulti, image, 0);
    FSource->RaiseError();
  }
  if (!image) return false;
  page.Clear();
  page.FImage = image;
  page.FLockedIn = this;
  FLockedPage = &page;
  return true;
}

bool TFreeMultiBitmap::LastPageRanShort() const { return FSource && FSource->RanShort; }

// A page not locked in this bitmap is left alone.
void TFreeMultiBitmap::UnlockPage(TFreeBitmap& page) {
  if (page.FLockedIn != this) return;
  FreeImage_UnlockPage(FMulti, page.FImage, 0);
  page.FImage = nullptr;
  page.FLockedIn = nullptr;
  if (FLockedPage == &page) FLockedPage = nullptr;
}

// The locked page goes back before the bitmap closes, and the bitmap closes before the memory it
// reads from. FSource survives Close, so OpenFromStream can still rethrow from it.
void TFreeMultiBitmap::Close() {
  if (FLockedPage) UnlockPage(*FLockedPage);
  if (FMulti) {
    FreeImage_CloseMultiBitmap(FMulti, 0);
    FMulti = nullptr;
  }
  if (FMemory) {
    FreeImage_CloseMemory(FMemory);
    FMemory = nullptr;
  }
  FEndsEarly = false;
}

}  // namespace zorp
