// Run-time binding of the PDF engine (PDFium): its C types, one entry point
// per engine function, the loader and the shutdown.
//
// The engine is the shared library "vorpdfx.lib" in the install folder. It is
// loaded once per process, on the first document (InitLib in QivPdfiumCore),
// with its own symbols first: the engine exports a FreeType of its own, which
// must not be mixed with the system's that cairo and pango load. Until then
// every entry point raises Exception "libpdfium.so is not loaded". All engine
// calls belong on one thread: the engine is not thread-safe.
//
// Only the PDF layer includes this header; the rest of the program sees the
// engine through QivPdfiumCore.h.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "platform/runtimelib.h"

namespace zorp {

// ---- The engine's C types, as its public interface defines them ----

using FPDF_BOOL = int;
using FPDF_DWORD = unsigned long;
using FPDF_BYTESTRING = const char*;
using FPDF_STRING = const char*;
using FPDF_WCHAR = unsigned short;
using FPDF_WIDESTRING = const FPDF_WCHAR*;

// Opaque handles.
using FPDF_ACTION = struct FpdfAction*;
using FPDF_AVAIL = struct FpdfAvail*;
using FPDF_BITMAP = struct FpdfBitmap*;
using FPDF_BOOKMARK = struct FpdfBookmark*;
using FPDF_DEST = struct FpdfDest*;
using FPDF_DOCUMENT = struct FpdfDocument*;
using FPDF_FORMHANDLE = struct FpdfForm*;
using FPDF_LINK = struct FpdfLink*;
using FPDF_PAGE = struct FpdfPage*;
using FPDF_PAGELINK = struct FpdfPageLink*;
using FPDF_PAGEOBJECT = struct FpdfPageObject*;
using FPDF_PAGERANGE = struct FpdfPageRange*;
using FPDF_SCHHANDLE = struct FpdfSearch*;
using FPDF_TEXTPAGE = struct FpdfTextPage*;

// Records the program only passes through (their layout is the engine's).
struct FPDF_FILEWRITE;
// Taken by FPDFDOC_InitFormFillEnvironment. Incomplete here, as are the others below, so only
// pointers to it compile; filling one would need the engine's full layout declared first.
struct FPDF_FORMFILLINFO;
// Passed to FPDF_SetSystemFontInfo and returned by FPDF_GetDefaultSystemFontInfo.
struct FPDF_SYSFONTINFO;
// Filled by FPDFLink_GetQuadPoints.
struct FS_QUADPOINTSF;
// Filled by FPDFLink_GetAnnotRect.
struct FS_RECTF;
// Passed to FPDFAvail_IsDocAvail, FPDFAvail_IsPageAvail and FPDFAvail_IsFormAvail.
struct FX_DOWNLOADHINTS;
// Passed to FPDFAvail_Create together with an FPDF_FILEACCESS.
struct FX_FILEAVAIL;
// Passed to FPDF_RenderPageBitmap_Start and FPDF_RenderPage_Continue.
struct IFSDK_PAUSE;
// Passed to FSDK_SetUnSpObjProcessHandler.
struct UNSUPPORT_INFO;

// The engine's block reader (FPDF_FILEACCESS): it asks for `size` bytes at
// `position` and expects nonzero when they were delivered.
struct FPDF_FILEACCESS {
  // The fields must keep this order and these types, because the engine reads the record through
  // the pointer given to FPDF_LoadCustomDocument, FPDFAvail_Create or FPDFImageObj_LoadJpegFile.
  // LoadFromStream fills this field from the stream's size, and the engine asks only for blocks
  // inside it.
  unsigned long m_FileLen;
  // GetBlockTrampoline in QivPdfiumCore fills this slot. For a null buffer it reports success only
  // when size is 0. For a block the stream cannot deliver it still returns 1 with the buffer
  // zeroed, so the engine goes on and the error is raised after the engine call.
  int (*m_GetBlock)(void* param, unsigned long position, unsigned char* buffer, unsigned long size);
  // Handed back as the first argument of m_GetBlock. LoadFromStream points it at the document's
  // TFileAccess, which the unique_ptr keeps at one address until Close releases it.
  void* m_Param;
};

// Last-error codes (FPDF_GetLastError).
constexpr unsigned long FPDF_ERR_SUCCESS = 0;
// PdfErrorText has no case of its own for this code.
constexpr unsigned long FPDF_ERR_UNKNOWN = 1;
constexpr unsigned long FPDF_ERR_FILE = 2;
// A stream that failed a block delivers zeros, which can make the data look malformed.
// LoadFromStream calls RaiseReadFailure before RaiseLastPdfError, so the stream's own error is
// raised instead of this one.
constexpr unsigned long FPDF_ERR_FORMAT = 3;
// A file that needs a password and is opened without one, or with a wrong one, ends here.
constexpr unsigned long FPDF_ERR_PASSWORD = 4;
constexpr unsigned long FPDF_ERR_SECURITY = 5;
// LoadPage raises the text for this code when FPDF_LoadPage gives a null handle and the stream
// recorded no failure.
constexpr unsigned long FPDF_ERR_PAGE = 6;

// Bitmap formats (FPDFBitmap_CreateEx).
constexpr int FPDFBitmap_Gray = 1;
// Three bytes per pixel, with no fourth byte.
constexpr int FPDFBitmap_BGR = 2;
// Four bytes per pixel, but the fourth is not alpha. FlattenAlphaOntoWhite reads that byte as
// alpha, so its results hold only for BGRA.
constexpr int FPDFBitmap_BGRx = 3;
// The format RenderRegion uses to wrap the TBitmap's pixels. The pixels are zeroed first, so
// wherever the engine draws nothing, alpha stays 0 and the flattening turns it white.
constexpr int FPDFBitmap_BGRA = 4;

// ---- The binding ----

// Raises Exception "libpdfium.so is not loaded"; every entry point calls it
// until the engine is bound.
[[noreturn]] void PdfiumNotLoaded();

// The placeholder is the same for every entry point; the signature fixes the call's parameters and
// result. Records carry only the export name, so a signature that differs from the engine's export
// is not caught when binding.
template <typename Signature>
using TPdfiumEntryPoint = TEntryPoint<Signature, &PdfiumNotLoaded>;

// The engine functions the program knows, in the order of PdfiumEntryPoints
// (which names FPDFDoc_GetPageMode twice, after FSDK_SetUnSpObjProcessHandler).
// X(name, signature).
#define ZORP_PDFIUM_ENTRY_POINTS(X)                                                                                    \
  X(FPDF_InitLibrary, void())                                                                                          \
  X(FPDF_DestroyLibrary, void())                                                                                       \
  X(FPDF_SetSandBoxPolicy, void(FPDF_DWORD policy, FPDF_BOOL enable))                                                  \
  X(FPDF_LoadDocument, FPDF_DOCUMENT(FPDF_STRING filePath, FPDF_BYTESTRING password))                                  \
  X(FPDF_LoadMemDocument, FPDF_DOCUMENT(const void* data, int size, FPDF_BYTESTRING password))                         \
  X(FPDF_LoadCustomDocument, FPDF_DOCUMENT(FPDF_FILEACCESS* fileAccess, FPDF_BYTESTRING password))                     \
  X(FPDF_GetFileVersion, FPDF_BOOL(FPDF_DOCUMENT document, int* fileVersion))                                          \
  X(FPDF_GetLastError, unsigned long())                                                                                \
  X(FPDF_GetDocPermissions, unsigned long(FPDF_DOCUMENT document))                                                     \
  X(FPDF_GetSecurityHandlerRevision, int(FPDF_DOCUMENT document))                                                      \
  X(FPDF_GetPageCount, int(FPDF_DOCUMENT document))                                                                    \
  X(FPDF_LoadPage, FPDF_PAGE(FPDF_DOCUMENT document, int pageIndex))                                                   \
  X(FPDF_GetPageWidth, double(FPDF_PAGE page))                                                                         \
  X(FPDF_GetPageHeight, double(FPDF_PAGE page))                                                                        \
  X(FPDF_GetPageSizeByIndex, int(FPDF_DOCUMENT document, int pageIndex, double* width, double* height))                \
  X(FPDF_RenderPageBitmap,                                                                                             \
    void(FPDF_BITMAP bitmap, FPDF_PAGE page, int startX, int startY, int sizeX, int sizeY, int rotate, int flags))     \
  X(FPDF_ClosePage, void(FPDF_PAGE page))                                                                              \
  X(FPDF_CloseDocument, void(FPDF_DOCUMENT document))                                                                  \
  X(FPDF_DeviceToPage, FPDF_BOOL(FPDF_PAGE page, int startX, int startY, int sizeX, int sizeY, int rotate,             \
                                 int deviceX, int deviceY, double* pageX, double* pageY))                              \
  X(FPDF_PageToDevice, FPDF_BOOL(FPDF_PAGE page, int startX, int startY, int sizeX, int sizeY, int rotate,             \
                                 double pageX, double pageY, int* deviceX, int* deviceY))                              \
  X(FPDFBitmap_Create, FPDF_BITMAP(int width, int height, int alpha))                                                  \
  X(FPDFBitmap_CreateEx, FPDF_BITMAP(int width, int height, int format, void* firstScan, int stride))                  \
  X(FPDFBitmap_FillRect, FPDF_BOOL(FPDF_BITMAP bitmap, int left, int top, int width, int height, FPDF_DWORD color))    \
  X(FPDFBitmap_GetBuffer, void*(FPDF_BITMAP bitmap))                                                                   \
  X(FPDFBitmap_GetWidth, int(FPDF_BITMAP bitmap))                                                                      \
  X(FPDFBitmap_GetHeight, int(FPDF_BITMAP bitmap))                                                                     \
  X(FPDFBitmap_GetStride, int(FPDF_BITMAP bitmap))                                                                     \
  X(FPDFBitmap_Destroy, void(FPDF_BITMAP bitmap))                                                                      \
  X(FPDF_VIEWERREF_GetPrintScaling, FPDF_BOOL(FPDF_DOCUMENT document))                                                 \
  X(FPDF_VIEWERREF_GetNumCopies, int(FPDF_DOCUMENT document))                                                          \
  X(FPDF_VIEWERREF_GetPrintPageRange, FPDF_PAGERANGE(FPDF_DOCUMENT document))                                          \
  X(FPDF_VIEWERREF_GetDuplex, int(FPDF_DOCUMENT document))                                                             \
  X(FPDF_CountNamedDests, FPDF_DWORD(FPDF_DOCUMENT document))                                                          \
  X(FPDF_GetNamedDestByName, FPDF_DEST(FPDF_DOCUMENT document, FPDF_BYTESTRING name))                                  \
  X(FPDF_GetNamedDest, FPDF_DEST(FPDF_DOCUMENT document, int index, void* buffer, long* bufferLength))                 \
  X(FPDF_CreateNewDocument, FPDF_DOCUMENT())                                                                           \
  X(FPDFPage_New, FPDF_PAGE(FPDF_DOCUMENT document, int pageIndex, double width, double height))                       \
  X(FPDFPage_Delete, void(FPDF_DOCUMENT document, int pageIndex))                                                      \
  X(FPDFPage_GetRotation, int(FPDF_PAGE page))                                                                         \
  X(FPDFPage_SetRotation, void(FPDF_PAGE page, int rotate))                                                            \
  X(FPDFPage_InsertObject, void(FPDF_PAGE page, FPDF_PAGEOBJECT object))                                               \
  X(FPDFPage_CountObject, int(FPDF_PAGE page))                                                                         \
  X(FPDFPage_GetObject, FPDF_PAGEOBJECT(FPDF_PAGE page, int index))                                                    \
  X(FPDFPage_HasTransparency, FPDF_BOOL(FPDF_PAGE page))                                                               \
  X(FPDFPage_GenerateContent, FPDF_BOOL(FPDF_PAGE page))                                                               \
  X(FPDFPageObj_HasTransparency, FPDF_BOOL(FPDF_PAGEOBJECT object))                                                    \
  X(FPDFPageObj_Transform, void(FPDF_PAGEOBJECT object, double a, double b, double c, double d, double e, double f))   \
  X(FPDFPage_TransformAnnots, void(FPDF_PAGE page, double a, double b, double c, double d, double e, double f))        \
  X(FPDFImageObj_LoadJpegFile,                                                                                         \
    FPDF_BOOL(FPDF_PAGE* pages, int count, FPDF_PAGEOBJECT imageObject, FPDF_FILEACCESS* fileAccess))                  \
  X(FPDFImageObj_SetMatrix,                                                                                            \
    FPDF_BOOL(FPDF_PAGEOBJECT imageObject, double a, double b, double c, double d, double e, double f))                \
  X(FPDFImageObj_SetBitmap, FPDF_BOOL(FPDF_PAGE* pages, int count, FPDF_PAGEOBJECT imageObject, FPDF_BITMAP bitmap))   \
  X(FPDF_ImportPages,                                                                                                  \
    FPDF_BOOL(FPDF_DOCUMENT destination, FPDF_DOCUMENT source, FPDF_BYTESTRING pageRange, int index))                  \
  X(FPDF_CopyViewerPreferences, FPDF_BOOL(FPDF_DOCUMENT destination, FPDF_DOCUMENT source))                            \
  X(FPDF_SaveAsCopy, FPDF_BOOL(FPDF_DOCUMENT document, FPDF_FILEWRITE* fileWrite, FPDF_DWORD flags))                   \
  X(FPDF_SaveWithVersion,                                                                                              \
    FPDF_BOOL(FPDF_DOCUMENT document, FPDF_FILEWRITE* fileWrite, FPDF_DWORD flags, int fileVersion))                   \
  X(FPDFPage_Flatten, int(FPDF_PAGE page, int flag))                                                                   \
  X(FPDFText_LoadPage, FPDF_TEXTPAGE(FPDF_PAGE page))                                                                  \
  X(FPDFText_ClosePage, void(FPDF_TEXTPAGE textPage))                                                                  \
  X(FPDFText_CountChars, int(FPDF_TEXTPAGE textPage))                                                                  \
  X(FPDFText_GetUnicode, unsigned int(FPDF_TEXTPAGE textPage, int index))                                              \
  X(FPDFText_GetCharBox,                                                                                               \
    FPDF_BOOL(FPDF_TEXTPAGE textPage, int index, double* left, double* right, double* bottom, double* top))            \
  X(FPDFText_GetCharIndexAtPos, int(FPDF_TEXTPAGE textPage, double x, double y, double xTolerance, double yTolerance)) \
  X(FPDFText_GetText, int(FPDF_TEXTPAGE textPage, int startIndex, int count, unsigned short* result))                  \
  X(FPDFText_CountRects, int(FPDF_TEXTPAGE textPage, int startIndex, int count))                                       \
  X(FPDFText_GetRect,                                                                                                  \
    FPDF_BOOL(FPDF_TEXTPAGE textPage, int rectIndex, double* left, double* top, double* right, double* bottom))        \
  X(FPDFText_GetBoundedText, int(FPDF_TEXTPAGE textPage, double left, double top, double right, double bottom,         \
                                 unsigned short* buffer, int bufferLength))                                            \
  X(FPDFText_FindStart,                                                                                                \
    FPDF_SCHHANDLE(FPDF_TEXTPAGE textPage, FPDF_WIDESTRING findWhat, unsigned long flags, int startIndex))             \
  X(FPDFText_FindNext, FPDF_BOOL(FPDF_SCHHANDLE search))                                                               \
  X(FPDFText_FindPrev, FPDF_BOOL(FPDF_SCHHANDLE search))                                                               \
  X(FPDFText_GetSchResultIndex, int(FPDF_SCHHANDLE search))                                                            \
  X(FPDFText_GetSchCount, int(FPDF_SCHHANDLE search))                                                                  \
  X(FPDFText_FindClose, void(FPDF_SCHHANDLE search))                                                                   \
  X(FPDFLink_LoadWebLinks, FPDF_PAGELINK(FPDF_TEXTPAGE textPage))                                                      \
  X(FPDFLink_CountWebLinks, int(FPDF_PAGELINK linkPage))                                                               \
  X(FPDFLink_GetURL, int(FPDF_PAGELINK linkPage, int linkIndex, unsigned short* buffer, int bufferLength))             \
  X(FPDFLink_CountRects, int(FPDF_PAGELINK linkPage, int linkIndex))                                                   \
  X(FPDFLink_GetRect, FPDF_BOOL(FPDF_PAGELINK linkPage, int linkIndex, int rectIndex, double* left, double* top,       \
                                double* right, double* bottom))                                                        \
  X(FPDFLink_CloseWebLinks, void(FPDF_PAGELINK linkPage))                                                              \
  X(FPDFText_GetCharIndexFromTextIndex, int(FPDF_TEXTPAGE textPage, int textIndex))                                    \
  X(FPDF_RenderPageBitmap_Start, int(FPDF_BITMAP bitmap, FPDF_PAGE page, int startX, int startY, int sizeX, int sizeY, \
                                     int rotate, int flags, IFSDK_PAUSE* pause))                                       \
  X(FPDF_RenderPage_Continue, int(FPDF_PAGE page, IFSDK_PAUSE * pause))                                                \
  X(FPDF_RenderPage_Close, void(FPDF_PAGE page))                                                                       \
  X(FPDFBookmark_GetFirstChild, FPDF_BOOKMARK(FPDF_DOCUMENT document, FPDF_BOOKMARK bookmark))                         \
  X(FPDFBookmark_GetNextSibling, FPDF_BOOKMARK(FPDF_DOCUMENT document, FPDF_BOOKMARK bookmark))                        \
  X(FPDFBookmark_GetTitle, unsigned long(FPDF_BOOKMARK bookmark, void* buffer, unsigned long bufferLength))            \
  X(FPDFBookmark_Find, FPDF_BOOKMARK(FPDF_DOCUMENT document, FPDF_WIDESTRING title))                                   \
  X(FPDFBookmark_GetDest, FPDF_DEST(FPDF_DOCUMENT document, FPDF_BOOKMARK bookmark))                                   \
  X(FPDFBookmark_GetAction, FPDF_ACTION(FPDF_BOOKMARK bookmark))                                                       \
  X(FPDFAction_GetDest, FPDF_DEST(FPDF_DOCUMENT document, FPDF_ACTION action))                                         \
  X(FPDFAction_GetURIPath,                                                                                             \
    unsigned long(FPDF_DOCUMENT document, FPDF_ACTION action, void* buffer, unsigned long bufferLength))               \
  X(FPDFDest_GetPageIndex, unsigned long(FPDF_DOCUMENT document, FPDF_DEST destination))                               \
  X(FPDFLink_GetLinkAtPoint, FPDF_LINK(FPDF_PAGE page, double x, double y))                                            \
  X(FPDFLink_GetDest, FPDF_DEST(FPDF_DOCUMENT document, FPDF_LINK link))                                               \
  X(FPDFLink_GetAction, FPDF_ACTION(FPDF_LINK link))                                                                   \
  X(FPDFLink_Enumerate, FPDF_BOOL(FPDF_PAGE page, int* startPosition, FPDF_LINK* link))                                \
  X(FPDFLink_GetAnnotRect, FPDF_BOOL(FPDF_LINK link, FS_RECTF* rect))                                                  \
  X(FPDFLink_CountQuadPoints, int(FPDF_LINK link))                                                                     \
  X(FPDFLink_GetQuadPoints, FPDF_BOOL(FPDF_LINK link, int quadIndex, FS_QUADPOINTSF* quadPoints))                      \
  X(FPDF_GetMetaText,                                                                                                  \
    unsigned long(FPDF_DOCUMENT document, FPDF_BYTESTRING tag, void* buffer, unsigned long bufferLength))              \
  X(FPDF_AddInstalledFont, void(void* mapper, const char* face, int charset))                                          \
  X(FPDF_SetSystemFontInfo, void(FPDF_SYSFONTINFO * fontInfo))                                                         \
  X(FPDF_GetDefaultSystemFontInfo, FPDF_SYSFONTINFO*())                                                                \
  X(FSDK_SetUnSpObjProcessHandler, FPDF_BOOL(UNSUPPORT_INFO* unsupportedInfo))                                         \
  X(FPDFDoc_GetPageMode, int(FPDF_DOCUMENT document))                                                                  \
  X(FPDFAvail_Create, FPDF_AVAIL(FX_FILEAVAIL* fileAvail, FPDF_FILEACCESS* file))                                      \
  X(FPDFAvail_Destroy, void(FPDF_AVAIL avail))                                                                         \
  X(FPDFAvail_IsDocAvail, int(FPDF_AVAIL avail, FX_DOWNLOADHINTS * hints))                                             \
  X(FPDFAvail_GetDocument, FPDF_DOCUMENT(FPDF_AVAIL avail, FPDF_BYTESTRING password))                                  \
  X(FPDFAvail_GetFirstPageNum, int(FPDF_DOCUMENT document))                                                            \
  X(FPDFAvail_IsPageAvail, int(FPDF_AVAIL avail, int pageIndex, FX_DOWNLOADHINTS* hints))                              \
  X(FPDFAvail_IsFormAvail, int(FPDF_AVAIL avail, FX_DOWNLOADHINTS * hints))                                            \
  X(FPDFAvail_IsLinearized, int(FPDF_AVAIL avail))                                                                     \
  X(FPDFDOC_InitFormFillEnvironment, FPDF_FORMHANDLE(FPDF_DOCUMENT document, FPDF_FORMFILLINFO* formInfo))             \
  X(FPDFDOC_ExitFormFillEnvironment, void(FPDF_FORMHANDLE form))                                                       \
  X(FORM_OnAfterLoadPage, void(FPDF_PAGE page, FPDF_FORMHANDLE form))                                                  \
  X(FORM_OnBeforeClosePage, void(FPDF_PAGE page, FPDF_FORMHANDLE form))                                                \
  X(FORM_DoDocumentJSAction, void(FPDF_FORMHANDLE form))                                                               \
  X(FORM_DoDocumentOpenAction, void(FPDF_FORMHANDLE form))                                                             \
  X(FORM_DoDocumentAAction, void(FPDF_FORMHANDLE form, int actionType))                                                \
  X(FORM_DoPageAAction, void(FPDF_PAGE page, FPDF_FORMHANDLE form, int actionType))                                    \
  X(FORM_OnMouseMove, FPDF_BOOL(FPDF_FORMHANDLE form, FPDF_PAGE page, int modifier, double pageX, double pageY))       \
  X(FORM_OnLButtonDown, FPDF_BOOL(FPDF_FORMHANDLE form, FPDF_PAGE page, int modifier, double pageX, double pageY))     \
  X(FORM_OnLButtonUp, FPDF_BOOL(FPDF_FORMHANDLE form, FPDF_PAGE page, int modifier, double pageX, double pageY))       \
  X(FORM_OnKeyDown, FPDF_BOOL(FPDF_FORMHANDLE form, FPDF_PAGE page, int keyCode, int modifier))                        \
  X(FORM_OnKeyUp, FPDF_BOOL(FPDF_FORMHANDLE form, FPDF_PAGE page, int keyCode, int modifier))                          \
  X(FORM_OnChar, FPDF_BOOL(FPDF_FORMHANDLE form, FPDF_PAGE page, int charCode, int modifier))                          \
  X(FORM_ForceToKillFocus, FPDF_BOOL(FPDF_FORMHANDLE form))                                                            \
  X(FPDF_SetFormFieldHighlightColor, void(FPDF_FORMHANDLE form, int fieldType, unsigned long color))                   \
  X(FPDF_SetFormFieldHighlightAlpha, void(FPDF_FORMHANDLE form, unsigned char alpha))                                  \
  X(FPDF_RemoveFormFieldHighlight, void(FPDF_FORMHANDLE form))                                                         \
  X(FPDF_FFLDraw, void(FPDF_FORMHANDLE form, FPDF_BITMAP bitmap, FPDF_PAGE page, int startX, int startY, int sizeX,    \
                       int sizeY, int rotate, int flags))

// The list expands here into declarations, in QivPdfiumLib.cpp into the definitions, and again
// into the binding table. An entry point added to ZORP_PDFIUM_ENTRY_POINTS therefore appears in
// all three, and the table size of 132 has to grow with it.
#define ZORP_DECLARE_PDFIUM_ENTRY_POINT(name, signature) extern TPdfiumEntryPoint<signature> name;
// The #undef right after keeps the helper macro from reaching files that include this header.
ZORP_PDFIUM_ENTRY_POINTS(ZORP_DECLARE_PDFIUM_ENTRY_POINT)
#undef ZORP_DECLARE_PDFIUM_ENTRY_POINT

// The 132 records: each entry point with its export name, FPDFDoc_GetPageMode
// twice (104th and 105th, one variable; only the first carries the marker).
std::span<const TEntryPointRecord> PdfiumEntryPoints();

// Handle of the loaded engine, null while none is loaded.
void* PdfiumLibHandle();

// Puts the placeholder into every entry point (done at start-up).
void ResetPdfiumEntryPoints();

// Loads "vorpdfx.lib" from folder ("/" added unless it ends in "/" or "\";
// an empty folder leaves the search to the system's library path), binds the
// entry points and runs FPDF_InitLibrary. Does nothing when an engine is
// loaded. A failed load raises EOSError and binds nothing. Names the engine
// does not export keep their placeholder.
void InitPDFium(const std::string& folder);

// The names of PdfiumEntryPoints that the loaded engine does not export.
std::vector<std::string> UnboundPdfiumEntryPoints();

// Shutdown: FPDF_DestroyLibrary and unloading, once, and only when an engine
// was loaded. Registered to run at process exit by the first load, so it
// runs before the engine's own exit-time clean-up; calling it earlier is safe.
void FreePDFium();

}  // namespace zorp
