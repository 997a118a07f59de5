// What the PDF and TIFF job printers do alike: the page list and its order
// with reverse order and manual duplex, the print loop with the "Duplex"
// pause, and the frame of a print routine (loading and decrypting the job
// file, reading its options, the printer settings, and the guarded part that
// reports its errors in the error box). Each printer adds only how it reads
// its options, opens its document, and prepares and draws one page.
// Main thread only; everything lives for one call of a print routine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zorp {

struct JobContext;
struct TJobOptions;
class TStream;
class TRsaKeyMaterial;
class UserInterface;

// The page list of the options, expanded: all pages, or single page items
// (texts, each meant to be one page number; what is no number stays as it is).
struct TExpandedPages {
  bool AllPages = true;
  std::vector<std::string> Items;
};

// "" or exactly "A": all pages. Otherwise the items of the ","-separated
// list, every range "first-last" replaced by first, first + 1, ..., last
// (nothing when last < first), in no particular order. Raises EConvertError
// when a range bound is no integer, and Exception when the ranges add up to
// more than MaxExpandedPages numbers.
TExpandedPages ExpandPageList(const std::string& pages);
constexpr int64_t MaxExpandedPages = 1'000'000;

// The entry of a page sequence that stands for the manual-duplex pause.
constexpr int32_t DuplexPause = -1;

// The sequence of page numbers (counted from 1) to print from a document of
// pageCount pages: all pages in order, or the items sorted ascending by
// their integer value, duplicates and numbers outside the document kept.
// reverseOrder turns it round. manualDuplex (ignored below 2 pages) prints
// the items at even positions from the last back, then DuplexPause, then
// those at odd positions; reversed, each half by itself. Raises EConvertError
// for an item that is no integer.
std::vector<int32_t> BuildPageOrder(int32_t pageCount, const TExpandedPages& pages, bool reverseOrder,
                                    bool manualDuplex);

// What a printer does for one page: Prepare comes before the page break that
// the loop makes between two pages of a printer document, Draw after it.
class TPageStep {
 public:
  virtual ~TPageStep() = default;
  virtual void PreparePage(int32_t pageNumber) = 0;
  virtual void DrawPage() = 0;
};

// Prints the sequence on the global Printer: one printer document, ended and
// begun anew at each DuplexPause after the modal box "Duplex" (duplexPrompt,
// OK and Cancel); Cancel ends the loop quietly. The document open at any way
// out, an exception included, is ended (not aborted), so that the pages
// drawn so far print; one that failed before its first page was drawn has
// nothing to print and is aborted. A document that the printing system refused
// (TPrinter::DocumentRefused) gets no further page: the loop raises the
// refusal before the next page, and the document is dropped.
void PrintPageSequence(UserInterface& ui, const std::vector<int32_t>& sequence, const std::string& duplexPrompt,
                       TPageStep& step);

// A job-file printer as the frame drives it.
class TJobFilePrinter : public TPageStep {
 public:
  // Reads the options from the whole job file in stream (at position 0) and
  // leaves the stream as the document needs it. key is the request's key
  // pair when PDF passwords travel encrypted, else null. The stream is a
  // TMemoryStream unless ReadsFromFile() is true.
  virtual const TJobOptions& ReadOptions(TStream& stream, const TRsaKeyMaterial* key, UserInterface& ui) = 0;
  // Opens the document in the stream, which lives until CloseDocument; returns
  // its page count.
  virtual int32_t OpenDocument(TStream& stream) = 0;
  // Closes the document when one was opened; must not raise.
  virtual void CloseDocument() noexcept = 0;
  // True when the document reads the job straight from the stored file
  // (decrypted block by block when encrypted) instead of a copy in memory.
  virtual bool ReadsFromFile() const { return false; }
};

// The frame of a print routine for the job file at path with copies:
// decrypts it (when job files travel encrypted) or loads it (or opens it,
// when the printer reads from the file), reads the
// options, sets the global Printer's raw mode off, copies and title (the
// file-name part of path), then opens the document, orders the pages, sets
// portrait paper for auto-rotation and prints the sequence. A failed
// decryption shows "Error while decrypting: ..."; an exception of the
// document and print part shows "PDF error: ..." (EPdfException) or
// "Error: ..." (class name, CR LF, message); both close the main form. When
// decryption failed while the job was read (the options or a page), the
// decryption box is shown instead and the printer document is aborted, so
// nothing of the job prints. The document is closed before the job's bytes
// are released. Other errors of loading, of the options and of the printer
// settings leave the routine.
void PrintJobFile(JobContext& context, const std::string& path, int32_t copies, TJobFilePrinter& printer);

}  // namespace zorp
