// Run-time binding of the image library (FreeImage) and the image objects
// that hold its handles.
//
// The library is found as the first file named "libfreeimage.so.3" under
// FreeImageSearchFolder ("/usr/lib") and loaded when the first image object
// is created; until then every entry point raises Exception "img.so is not
// loaded". A failed search or load leaves the binding as it was, so the next
// image object tries again. The library is unloaded at process exit.
//
// Image objects own what they hold and release it on every path. Everything
// runs on the main thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <string>

#include "platform/runtimelib.h"
#include "platform/stream.h"

namespace zorp {

// ---- The library's C types, as its public interface defines them ----

struct FIBITMAP;
struct FIMEMORY;
struct FIMULTIBITMAP;
using FREE_IMAGE_FORMAT = int;  // -1 unknown, 0 BMP, ...
using FI_BOOL = int32_t;        // the library's BOOL
using FI_BYTE = uint8_t;
using FI_DWORD = uint32_t;

constexpr FREE_IMAGE_FORMAT FIF_UNKNOWN = -1;
constexpr FREE_IMAGE_FORMAT FIF_BMP = 0;
constexpr FREE_IMAGE_FORMAT FIF_JPEG = 2;
constexpr FREE_IMAGE_FORMAT FIF_JNG = 3;
constexpr FREE_IMAGE_FORMAT FIF_KOALA = 4;
constexpr FREE_IMAGE_FORMAT FIF_IFF = 5;
constexpr FREE_IMAGE_FORMAT FIF_MNG = 6;
constexpr FREE_IMAGE_FORMAT FIF_PNG = 13;
constexpr FREE_IMAGE_FORMAT FIF_TIFF = 18;
constexpr FREE_IMAGE_FORMAT FIF_WBMP = 19;
constexpr FREE_IMAGE_FORMAT FIF_XBM = 22;
constexpr FREE_IMAGE_FORMAT FIF_DDS = 24;
constexpr FREE_IMAGE_FORMAT FIF_GIF = 25;
constexpr FREE_IMAGE_FORMAT FIF_SGI = 28;
constexpr FREE_IMAGE_FORMAT FIF_EXR = 29;
constexpr FREE_IMAGE_FORMAT FIF_J2K = 30;
constexpr FREE_IMAGE_FORMAT FIF_JP2 = 31;
constexpr FREE_IMAGE_FORMAT FIF_PICT = 33;
constexpr FREE_IMAGE_FORMAT FIF_RAW = 34;
constexpr FREE_IMAGE_FORMAT FIF_WEBP = 35;
constexpr FREE_IMAGE_FORMAT FIF_JXR = 36;

// Load flag: read the header only (size, depth, resolution), for the
// formats whose plugin can (FreeImage_FIFSupportsNoPixels).
constexpr int FIF_LOAD_NOPIXELS = 0x8000;

// Kinds of image (FREE_IMAGE_TYPE).
enum FREE_IMAGE_TYPE : int {
  FIT_UNKNOWN = 0,
  FIT_BITMAP = 1,  // 1, 4, 8, 16, 24 or 32 bits a pixel; B, G, R, A in memory
  FIT_UINT16 = 2,
  FIT_INT16 = 3,
  FIT_UINT32 = 4,
  FIT_INT32 = 5,
  FIT_FLOAT = 6,
  FIT_DOUBLE = 7,
  FIT_COMPLEX = 8,
  FIT_RGB16 = 9,  // R, G, B in memory, 16 bits each
  FIT_RGBA16 = 10,
  FIT_RGBF = 11,  // R, G, B in memory, 32-bit floats
  FIT_RGBAF = 12,
};

// ---- The binding ----

// Raises Exception "img.so is not loaded"; every entry point calls it until
// the library is bound.
[[noreturn]] void FreeImageNotLoaded();

template <typename Signature>
using TFreeImageEntryPoint = TEntryPoint<Signature, &FreeImageNotLoaded>;

// The 27 library functions the program knows, in table order. X(name, signature).
#define ZORP_FREEIMAGE_ENTRY_POINTS(X)                                                                           \
  X(FreeImage_Unload, void(FIBITMAP * image))                                                                    \
  X(FreeImage_GetFileType, FREE_IMAGE_FORMAT(const char* fileName, int size))                                    \
  X(FreeImage_GetFileTypeU, FREE_IMAGE_FORMAT(const wchar_t* fileName, int size))                                \
  X(FreeImage_GetFIFFromFilename, FREE_IMAGE_FORMAT(const char* fileName))                                       \
  X(FreeImage_GetFIFFromFilenameU, FREE_IMAGE_FORMAT(const wchar_t* fileName))                                   \
  X(FreeImage_FIFSupportsReading, FI_BOOL(FREE_IMAGE_FORMAT format))                                             \
  X(FreeImage_Load, FIBITMAP*(FREE_IMAGE_FORMAT format, const char* fileName, int flags))                        \
  X(FreeImage_LoadU, FIBITMAP*(FREE_IMAGE_FORMAT format, const wchar_t* fileName, int flags))                    \
  X(FreeImage_GetWidth, unsigned(FIBITMAP * image))                                                              \
  X(FreeImage_GetHeight, unsigned(FIBITMAP * image))                                                             \
  X(FreeImage_OpenMemory, FIMEMORY*(FI_BYTE * data, FI_DWORD sizeInBytes))                                       \
  X(FreeImage_CloseMemory, void(FIMEMORY * memory))                                                              \
  X(FreeImage_LoadFromMemory, FIBITMAP*(FREE_IMAGE_FORMAT format, FIMEMORY * memory, int flags))                 \
  X(FreeImage_GetFileTypeFromMemory, FREE_IMAGE_FORMAT(FIMEMORY* memory, int size))                              \
  X(FreeImage_Clone, FIBITMAP*(FIBITMAP * image))                                                                \
  X(FreeImage_SaveToMemory, FI_BOOL(FREE_IMAGE_FORMAT format, FIBITMAP* image, FIMEMORY* memory, int flags))     \
  X(FreeImage_AcquireMemory, FI_BOOL(FIMEMORY* memory, FI_BYTE** data, FI_DWORD* sizeInBytes))                   \
  X(FreeImage_CloseMultiBitmap, FI_BOOL(FIMULTIBITMAP* multi, int flags))                                        \
  X(FreeImage_GetPageCount, int(FIMULTIBITMAP * multi))                                                          \
  X(FreeImage_LockPage, FIBITMAP*(FIMULTIBITMAP * multi, int page))                                              \
  X(FreeImage_UnlockPage, void(FIMULTIBITMAP * multi, FIBITMAP * page, FI_BOOL changed))                         \
  X(FreeImage_OpenMultiBitmap, FIMULTIBITMAP*(FREE_IMAGE_FORMAT format, const char* fileName, FI_BOOL createNew, \
                                              FI_BOOL readOnly, FI_BOOL keepCacheInMemory, int flags))           \
  X(FreeImage_ConvertToGreyscale, FIBITMAP*(FIBITMAP * image))                                                   \
  X(FreeImage_Rotate, FIBITMAP*(FIBITMAP * image, double angle, const void* backgroundColour))                   \
  X(FreeImage_LoadMultiBitmapFromMemory, FIMULTIBITMAP*(FREE_IMAGE_FORMAT format, FIMEMORY * memory, int flags)) \
  X(FreeImage_GetDotsPerMeterX, unsigned(FIBITMAP * image))                                                      \
  X(FreeImage_GetDotsPerMeterY, unsigned(FIBITMAP * image))

// The functions through which pictures are read at their own depth, and
// the test whether a format's header loads alone, bound with the table
// above. Rows of an image are stored bottom row first,
// GetPitch bytes apart; a palette is 4 bytes a colour (B, G, R, unused).
#define ZORP_FREEIMAGE_PIXEL_ENTRY_POINTS(X)                                           \
  X(FreeImage_GetImageType, FREE_IMAGE_TYPE(FIBITMAP* image))                          \
  X(FreeImage_GetBPP, unsigned(FIBITMAP * image))                                      \
  X(FreeImage_GetPitch, unsigned(FIBITMAP * image))                                    \
  X(FreeImage_GetBits, FI_BYTE*(FIBITMAP * image))                                     \
  X(FreeImage_GetPalette, FI_BYTE*(FIBITMAP * image))                                  \
  X(FreeImage_IsTransparent, FI_BOOL(FIBITMAP* image))                                 \
  X(FreeImage_GetTransparencyCount, unsigned(FIBITMAP * image))                        \
  X(FreeImage_GetTransparencyTable, FI_BYTE*(FIBITMAP * image))                        \
  X(FreeImage_ConvertTo24Bits, FIBITMAP*(FIBITMAP * image))                            \
  X(FreeImage_ConvertToStandardType, FIBITMAP*(FIBITMAP * image, FI_BOOL scaleLinear)) \
  X(FreeImage_FIFSupportsNoPixels, FI_BOOL(FREE_IMAGE_FORMAT format))

// The library's reading through caller-given functions (FreeImageIO), so that
// a picture is read from a stream where it lies instead of a copy in memory.
struct FreeImageIO {
  unsigned (*read_proc)(void* buffer, unsigned size, unsigned count, void* handle);
  unsigned (*write_proc)(void* buffer, unsigned size, unsigned count, void* handle);
  int (*seek_proc)(void* handle, long offset, int origin);
  long (*tell_proc)(void* handle);
};

#define ZORP_FREEIMAGE_HANDLE_ENTRY_POINTS(X)                                                                 \
  X(FreeImage_GetFileTypeFromHandle, FREE_IMAGE_FORMAT(FreeImageIO* io, void* handle, int size))              \
  X(FreeImage_LoadFromHandle, FIBITMAP*(FREE_IMAGE_FORMAT format, FreeImageIO * io, void* handle, int flags)) \
  X(FreeImage_OpenMultiBitmapFromHandle,                                                                      \
    FIMULTIBITMAP*(FREE_IMAGE_FORMAT format, FreeImageIO * io, void* handle, int flags))

// The library's hook for its error messages (a plugin that fails says why
// there, then returns none).
using FreeImage_OutputMessageFunction = void (*)(FREE_IMAGE_FORMAT format, const char* message);
#define ZORP_FREEIMAGE_MESSAGE_ENTRY_POINTS(X) \
  X(FreeImage_SetOutputMessage, void(FreeImage_OutputMessageFunction function))

#define ZORP_DECLARE_FREEIMAGE_ENTRY_POINT(name, signature) extern TFreeImageEntryPoint<signature> name;
ZORP_FREEIMAGE_ENTRY_POINTS(ZORP_DECLARE_FREEIMAGE_ENTRY_POINT)
ZORP_FREEIMAGE_PIXEL_ENTRY_POINTS(ZORP_DECLARE_FREEIMAGE_ENTRY_POINT)
ZORP_FREEIMAGE_HANDLE_ENTRY_POINTS(ZORP_DECLARE_FREEIMAGE_ENTRY_POINT)
ZORP_FREEIMAGE_MESSAGE_ENTRY_POINTS(ZORP_DECLARE_FREEIMAGE_ENTRY_POINT)
#undef ZORP_DECLARE_FREEIMAGE_ENTRY_POINT

// The 27 rows of the main table, and the pixel functions.
std::span<const TEntryPointRecord> FreeImageEntryPoints();
std::span<const TEntryPointRecord> FreeImagePixelEntryPoints();
std::span<const TEntryPointRecord> FreeImageHandleEntryPoints();
std::span<const TEntryPointRecord> FreeImageMessageEntryPoints();

// The folder searched for the library, "/usr/lib" unless changed (tests).
extern std::string FreeImageSearchFolder;

// Handle of the loaded library, null while none is loaded.
void* FreeImageLibHandle();

// Finds, loads and binds the library unless it is loaded. Raises Exception
// "`libfreeimage3` was not found." when the search finds no file, EOSError
// when the file found cannot be loaded.
void InitFreeImage();

// Puts the placeholder into all entry points (done at start-up).
void ResetFreeImageEntryPoints();

// Unloads the library when it is loaded; registered to run at process exit
// by the first load. The entry points get their placeholder back.
void UnloadFreeImage();

// Whether the library, or a decoder under it, ran out of memory while this
// object lived: they say so in their error messages, and that is how a
// picture the library could not find the memory for is told from one it
// cannot read. A plugin may still hand back an image then, with the rows it
// could not decode left unfilled (libtiff's strips): such an image is not
// the picture. Main thread only; scopes may nest (the inner one sees the
// messages while it lives).
class TFreeImageMessages {
 public:
  TFreeImageMessages();
  ~TFreeImageMessages();
  TFreeImageMessages(const TFreeImageMessages&) = delete;
  TFreeImageMessages& operator=(const TFreeImageMessages&) = delete;
  bool LackOfMemory() const { return FLackOfMemory; }

 private:
  friend void RecordFreeImageMessage(const char* message);
  TFreeImageMessages* FOuter;
  bool FLackOfMemory = false;
};

// True for a message of the library or of a decoder under it that says an
// allocation failed ("DIB allocation failed, ... lack of memory",
// "Memory allocation failed", libpng's "Out of memory", libjpeg's
// "Insufficient memory", libtiff's "No space for ...", "Cannot allocate ..."
// and its refusal of a JPEG strip that "would require libjpeg to allocate"
// too much).
bool IsLackOfMemoryMessage(const std::string& message);
// What the library's message hook calls with each message.
void RecordFreeImageMessage(const char* message);

// ---- Image objects ----

// Base of the image objects: creating one loads the library on first use.
class TFreeObject {
 protected:
  TFreeObject() { InitFreeImage(); }
  ~TFreeObject() = default;
};

class TFreeMultiBitmap;

// A stream as the library reads it through its reading functions, where no
// exception may pass: what the stream raised, and whether a read met its
// end, are kept here for the caller to look at once the library returned.
struct TFreeImageSource {
  explicit TFreeImageSource(TStream& stream) : Stream(stream) {}
  TStream& Stream;
  std::exception_ptr Error;  // the first exception of the stream
  bool RanShort = false;     // a read found fewer bytes than it asked for
  // Rethrows the kept exception, if any.
  void RaiseError() const;
};

// A single image, or none (empty). Releasing it releases the image it holds;
// a page locked into it from a multi-page image goes back to that image.
class TFreeBitmap : public TFreeObject {
 public:
  TFreeBitmap() = default;
  ~TFreeBitmap();
  TFreeBitmap(const TFreeBitmap&) = delete;
  TFreeBitmap& operator=(const TFreeBitmap&) = delete;

  // The format of a file: from its content, else from its name's extension.
  // FIF_UNKNOWN when neither tells.
  FREE_IMAGE_FORMAT GetFileFormat(const std::string& fileName) const;
  // True when the library can read the file.
  bool IsReadable(const std::string& fileName) const;

  // Loads the file when the library can read it (the format as in
  // IsReadable); otherwise the image stays as it was. Empty when the library
  // fails to load it. Returns true when it tried.
  bool Load(const std::string& fileName);
  // The same with the stream's bytes from its position to its end; the
  // format comes from the data only. A memory stream's bytes are read where
  // they are, any other stream through the library's reading functions; an
  // exception the stream raised while the library read passes on after the
  // library returned (the image is empty then).
  bool LoadFromStream(TStream& stream);

  // Loads only the header (size, depth, resolution: no pixels) of the file,
  // or of the stream's bytes from its position (kept), when the format's
  // plugin can; the image stays empty when it cannot. Returns the format,
  // or FIF_UNKNOWN when the library cannot read the data. A header-only
  // image is for its size and depth; it has no rows to draw.
  FREE_IMAGE_FORMAT LoadHeader(const std::string& fileName);
  FREE_IMAGE_FORMAT LoadHeaderFromStream(TStream& stream);

  bool IsValid() const { return FImage != nullptr; }
  FIBITMAP* Image() const { return FImage; }
  // Releases the held image; afterwards the object is empty.
  void Clear();

  // Pixels; 0 when empty.
  unsigned GetWidth() const;
  unsigned GetHeight() const;
  // Dots per inch; 0 when empty.
  double GetHorizontalResolution() const;
  double GetVerticalResolution() const;

 private:
  friend class TFreeMultiBitmap;
  void Replace(FIBITMAP* image);
  // Loads with flags; the format, or FIF_UNKNOWN when the library cannot
  // read the data (the image stays as it was then).
  FREE_IMAGE_FORMAT LoadStream(TStream& stream, int flags);
  FIBITMAP* FImage = nullptr;
  TFreeMultiBitmap* FLockedIn = nullptr;  // set while FImage is a locked page
};

// A library memory over bytes that the creator keeps alive, or an empty,
// growing memory that the library owns (the target of an encoding).
class TFreeMemoryIO : public TFreeObject {
 public:
  TFreeMemoryIO();  // empty, growing
  TFreeMemoryIO(const uint8_t* data, size_t size);
  ~TFreeMemoryIO();
  TFreeMemoryIO(const TFreeMemoryIO&) = delete;
  TFreeMemoryIO& operator=(const TFreeMemoryIO&) = delete;

  FIMEMORY* Memory() const { return FMemory; }
  FREE_IMAGE_FORMAT GetFileType() const;
  // The bytes the memory holds (valid until it changes or closes).
  std::span<const uint8_t> Acquire() const;

 private:
  FIMEMORY* FMemory = nullptr;
};

// A multi-page image read from memory. Pages are locked into a TFreeBitmap
// one at a time and unlocked again; closing gives back a page still locked.
class TFreeMultiBitmap : public TFreeObject {
 public:
  TFreeMultiBitmap() = default;
  ~TFreeMultiBitmap();
  TFreeMultiBitmap(const TFreeMultiBitmap&) = delete;
  TFreeMultiBitmap& operator=(const TFreeMultiBitmap&) = delete;

  // Opens the image in the bytes, which must stay alive until Close. Closes
  // one opened before. Returns whether it opened.
  bool OpenFromMemory(const uint8_t* data, size_t size);
  // The same with the bytes of the stream from its start to its end, read as
  // the pages need them; the stream must stay alive until Close. flags go
  // to every page's load (FIF_LOAD_NOPIXELS: headers only). An exception of
  // the stream passes on as in LoadFromStream.
  bool OpenFromStream(TStream& stream, int flags = 0);
  bool IsOpen() const { return FMulti != nullptr; }
  int GetPageCount() const;
  // True when opening met the end of the stream where the library looked
  // for more: the pages found end in a page whose bytes are missing.
  bool EndsEarly() const { return FEndsEarly; }
  // Locks the page with a 0-based index into `page`. An index outside the
  // pages leaves `page` as it was (the library itself hands out the first
  // page for -1, so the index is checked here). Returns whether a page was
  // locked. Opened from a stream, an exception the stream raised while the
  // page was read passes on, and LastPageRanShort() tells whether the
  // library met the end of the stream.
  bool LockPage(int index, TFreeBitmap& page);
  bool LastPageRanShort() const;
  // Gives the page held by `page` back unchanged; `page` is empty afterwards.
  void UnlockPage(TFreeBitmap& page);
  void Close();

 private:
  FIMULTIBITMAP* FMulti = nullptr;
  FIMEMORY* FMemory = nullptr;
  TFreeBitmap* FLockedPage = nullptr;
  std::unique_ptr<TFreeImageSource> FSource;  // the stream the library reads, when opened from one
  bool FEndsEarly = false;
};

}  // namespace zorp
