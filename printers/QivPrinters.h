// The printer object and its companions: the printer list and selection, the
// document and page sequence, the drawing surface of the documents and the
// paper list of the selected printer.
//
// Everything that talks to the printing system is a virtual operation of
// TPrinter that a concrete class fills; TCUPSPrinter is the one the program
// uses, and its single instance is the global Printer. The job printers draw
// every page on Printer->Canvas(): device pixels at XDPI x YDPI, measured
// from the top-left corner of the printable area (the WorkRect of the paper).
//
// All of it belongs to the main thread. Errors of state, selection and paper
// raise EPrinter with the text the user sees; what the printing system does
// not take raises Exception "CUPS printing: " + the reason.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/diskspace.h"

namespace zorp {

class TBitmap;
class TPicture;
class TPrinter;

enum class PrinterOrientation : int32_t { Portrait = 0, Landscape = 1, ReverseLandscape = 2, ReversePortrait = 3 };

// A rectangle in device pixels; Right and Bottom lie just outside it.
struct TRect {
  int32_t Left = 0;
  int32_t Top = 0;
  int32_t Right = 0;
  int32_t Bottom = 0;
  int32_t Width() const { return Right - Left; }
  int32_t Height() const { return Bottom - Top; }
  bool operator==(const TRect&) const = default;
};

// The whole sheet and its printable area, both measured from the sheet's
// top-left corner, in device pixels of the selected printer.
struct TPaperRect {
  TRect PhysicalRect;
  TRect WorkRect;
  bool operator==(const TPaperRect&) const = default;
};

// The rectangles of a paper as a page in the orientation sees them, from
// those of the upright sheet: each orientation turns the page on the sheet
// as the canvas does (Landscape a quarter anticlockwise, ReverseLandscape a
// quarter clockwise, ReversePortrait upside down), so the WorkRect's Left and
// Top are the margins at the page's own left and top, and drawing from its
// top-left corner stays on the printable part of the sheet.
TPaperRect TurnPaperRect(const TPaperRect& upright, PrinterOrientation orientation);

// One built-in paper, used while the printer lists no papers of its own.
struct TPaperItem {
  std::string PaperName;
  TRect PhysicalRect;
  TRect WorkRect;
};

// ---------------------------------------------------------------------------
// The drawing surface of a printer document.

// The font that TextOut draws with and TextWidth/TextHeight measure with.
// Size is in points at PixelsPerInch pixels per inch (BeginDoc sets that to
// the printer's YDPI, so sizes come out at the printer's resolution); a Size
// of 0 means 10 points, a negative one counts as positive. Name is a
// fontconfig family name ("Arial" finds its metric twin); "default" or an
// empty name is the desktop's sans-serif face.
// Color is R + G * 256 + B * 65536.
struct TFont {
  std::string Name = "default";
  int32_t Size = 0;
  int32_t PixelsPerInch = 96;
  bool Bold = false;
  bool Italic = false;
  bool Underline = false;
  bool StrikeOut = false;
  int32_t Color = 0;
  bool operator==(const TFont&) const = default;
};

struct TSize {
  int32_t Width = 0;
  int32_t Height = 0;
};

// The canvas of a printer. Created only by TPrinter::Canvas(), which owns
// it; one canvas serves every document of its printer and keeps its font
// between documents.
//
// Coordinates are device pixels at XDPI() x YDPI() from the top-left corner
// of the printable area; the drawable area is the printer's PageWidth() x
// PageHeight(), while the canvas's own PageWidth() x PageHeight() is the
// whole sheet. Drawing (TextOut, StretchDraw) while the printer is not
// printing raises EPrinter "Printer is not printing", and on a document the
// printing system refused the printer's refusal (RequireDocumentAccepted);
// measuring is allowed at any time.
//
// This base class measures text but draws into nothing; a concrete canvas
// (TCairoPsCanvas) replaces the drawing hooks and the page sequence.
class TPrinterCanvas {
 public:
  explicit TPrinterCanvas(TPrinter* printer);
  virtual ~TPrinterCanvas();
  TPrinterCanvas(const TPrinterCanvas&) = delete;
  TPrinterCanvas& operator=(const TPrinterCanvas&) = delete;

  TPrinter* Printer() const { return FPrinter; }
  TFont Font;

  // The printer's resolution; without a printer the own value when above 0,
  // else 300.
  int32_t XDPI() const;
  int32_t YDPI() const;
  void SetXDPI(int32_t value) { FXDPI = value; }
  void SetYDPI(int32_t value) { FYDPI = value; }
  // The printer's orientation; without a printer the own value.
  PrinterOrientation Orientation() const;
  void SetOrientation(PrinterOrientation value) { FOrientation = value; }
  // The whole sheet of the current paper (turned for the orientation); without
  // a printer the own size when above 0, else A4 (595 x 842 points).
  int32_t PageWidth() const;
  int32_t PageHeight() const;
  void SetPaperWidth(int32_t value) { FPaperWidth = value; }
  void SetPaperHeight(int32_t value) { FPaperHeight = value; }

  // Size of a text in the current font, in device pixels: its advance width
  // and its line height (ascent + descent of the font, the same for every
  // text). Line breaks in the text do not start new lines. A width beyond
  // 32 bits is the largest 32-bit value.
  TSize TextExtent(const std::string& text);
  int32_t TextWidth(const std::string& text);
  // The width where it is at most limit; a wider text is measured only until
  // that is clear and gives some width above limit.
  int32_t TextWidth(const std::string& text, int32_t limit);
  int32_t TextHeight(const std::string& text) { return TextExtent(text).Height; }

  // Draws a UTF-8 text in the current font with the top-left corner of its
  // line box at (x, y). Bytes that are not UTF-8 are drawn (and measured) as
  // replacement characters.
  void TextOut(int32_t x, int32_t y, const std::string& text);
  // Draws the bitmap scaled into the rectangle (Left > Right or Top > Bottom
  // mirrors it). The bitmap is only read during the call; the caller may
  // reuse its buffer afterwards. An empty bitmap draws nothing. Hand over
  // the bitmap at the resolution it was rendered at: the PostScript canvas
  // keeps every pixel (the printer scales), and writes a bitmap whose pixels
  // are all grey as a grey image, a third of the size.
  void StretchDraw(const TRect& rect, const TBitmap& bitmap);
  // The same for a bitmap the canvas may keep until it has written it: the
  // PostScript canvas queues it and returns at once, so that the caller can
  // render the next bitmap while this one is compressed. When the call
  // returns every bitmap handed over before this one has been written and
  // released; so a caller that alternates between two buffers always finds
  // one free (use_count() 1) after the call. The bitmap must not change
  // while the canvas holds it. Writing errors surface at a later drawing
  // call or at the end of the document.
  void StretchDraw(const TRect& rect, std::shared_ptr<const TBitmap> bitmap);
  // The same for a picture read row by row at its own depth, turned by its
  // quarter turns; the printer scales its pixels without smoothing them.
  void StretchDraw(const TRect& rect, const TPicture& picture);

  // The page sequence, driven by the printer's document sequence; each base
  // version does nothing, NewPage calls BeginPage.
  virtual void BeginDoc() {}
  virtual void NewPage() { BeginPage(); }
  virtual void BeginPage() {}
  virtual void EndPage() {}
  virtual void EndDoc() {}
  // Drops what the canvas holds selected for the device (called at BeginDoc).
  virtual void Refresh() {}

 protected:
  // Called before every drawing operation: raises EPrinter "Printer is not
  // printing" when the canvas has a printer that is not printing, and the
  // refusal of a refused document.
  virtual void Changing();
  // The device operations; the base versions draw nothing.
  virtual void DoTextOut(int32_t x, int32_t y, const std::string& text) {}
  virtual void DoStretchDraw(const TRect& rect, const TBitmap& bitmap) {}
  // The base version draws at once.
  virtual void DoStretchDrawQueued(const TRect& rect, std::shared_ptr<const TBitmap> bitmap) {
    DoStretchDraw(rect, *bitmap);
  }
  virtual void DoStretchDraw(const TRect& rect, const TPicture& picture) {}

 private:
  TPrinter* FPrinter;
  int32_t FPaperWidth = 0;
  int32_t FPaperHeight = 0;
  PrinterOrientation FOrientation = PrinterOrientation::Portrait;
  int32_t FXDPI = 0;
  int32_t FYDPI = 0;
};

// Where a document goes as the canvas writes it, in order. Write may raise:
// the document cannot go on (the canvas's drawing operation then raises).
class TDocumentOutput {
 public:
  virtual ~TDocumentOutput() = default;
  virtual void Write(std::string&& bytes) = 0;
  // Raises when the document can go nowhere any more (any thread); asked
  // while a long image is written. The base raises nothing.
  virtual void RequireAccepted() {}
};

// A canvas that renders its document into a file, or into the printer's
// document output.
class TFilePrinterCanvas : public TPrinterCanvas {
 public:
  using TPrinterCanvas::TPrinterCanvas;
  // Set by the printer before the first page, cleared when the document
  // ends; Output, when set, takes the document instead of a file.
  std::string OutputFileName;
  TDocumentOutput* Output = nullptr;
};

// The PostScript canvas of the CUPS printer. Writes one DSC-conforming
// LanguageLevel 3 PostScript document per BeginDoc..EndDoc into Output or
// else OutputFileName, one PostScript page per canvas page, each on the paper and
// in the orientation the printer has when the first thing is drawn on it
// (the sheet stays upright; landscape pages turn their content a quarter
// anticlockwise).
//
// Bitmaps are written by our own encoder: one image per StretchDraw at the
// bitmap's full resolution, grey bitmaps as DeviceGray and others as
// DeviceRGB, pictures at their own depth and palette, never smoothed,
// Flate-compressed in bands on all cores and ASCII85-encoded. A bitmap or
// picture drawn by reference is in the file when the call returns; a shared
// bitmap is written by the document's writer thread while the caller goes
// on (everything after it is queued behind it, so the file keeps the order).
// Text is laid out by pango and
// written by cairo's PostScript surface, embedded in the page as
// encapsulated PostScript, so drawing order is kept.
class TCairoPsCanvas : public TFilePrinterCanvas {
 public:
  explicit TCairoPsCanvas(TPrinter* printer);
  ~TCairoPsCanvas() override;

  void BeginDoc() override;
  void NewPage() override;
  void BeginPage() override;
  void EndPage() override;
  void EndDoc() override;

  // Pages written to the current (or last) document.
  int32_t PageCount() const;

 protected:
  void DoTextOut(int32_t x, int32_t y, const std::string& text) override;
  void DoStretchDraw(const TRect& rect, const TBitmap& bitmap) override;
  void DoStretchDrawQueued(const TRect& rect, std::shared_ptr<const TBitmap> bitmap) override;
  void DoStretchDraw(const TRect& rect, const TPicture& picture) override;

 private:
  struct Document;
  void StartPage();
  void EnsurePage();
  // Writes the text drawn since the last bitmap into the page.
  void FlushText();
  // Starts an image: the unit square, first row at the top, onto the
  // rectangle, turned by quarter turns counter-clockwise.
  void BeginImage(const TRect& rect, int quarterTurns);
  std::unique_ptr<Document> FDoc;
};

// Creates a canvas for a printer; the "canvas class" of a printer.
using TPrinterCanvasClass = std::function<std::unique_ptr<TPrinterCanvas>(TPrinter*)>;

template <class Canvas>
TPrinterCanvasClass CanvasClassOf() {
  return [](TPrinter* printer) -> std::unique_ptr<TPrinterCanvas> { return std::make_unique<Canvas>(printer); };
}

// ---------------------------------------------------------------------------
// The paper list of the selected printer. Owned by its printer (PaperSize()).
// The list of names follows the printer's selection: it is rebuilt at the
// first query after PrinterIndex changed. A printer that lists no papers
// gets the fallback papers "Letter", "A4" and "Legal" (whole sheet printable,
// computed once at the resolution of the printer selected then).
class TPaperSize {
 public:
  // Raises Exception "TMediaSize.Create, aOwner must be defined!" without owner.
  explicit TPaperSize(TPrinter* owner);
  TPaperSize(const TPaperSize&) = delete;
  TPaperSize& operator=(const TPaperSize&) = delete;

  const std::vector<std::string>& SupportedPapers();
  std::string DefaultPaperName();
  std::string PaperName();
  // Raises EPrinter 'Paper "%s" not supported!' for a name outside the list.
  void SetPaperName(const std::string& name);
  // The rectangles of a paper (letter case of the name ignored), turned for
  // the printer's orientation. Raises EPrinter 'Paper "%s" not supported!'
  // or 'The paper "%s" has no defined rectangle!'.
  TPaperRect PaperRectOf(const std::string& name);
  TPaperRect PaperRect() { return PaperRectOf(PaperName()); }
  // Width and height of the whole sheet of the current paper.
  int32_t Width() { return PaperRect().PhysicalRect.Width(); }
  int32_t Height() { return PaperRect().PhysicalRect.Height(); }

 private:
  void Update();
  void FillFallbackPapers();

  TPrinter* FOwner;
  std::vector<std::string> FSupportedPapers;
  int32_t FBuiltForIndex = -2;
  std::vector<TPaperItem> FFallbackPapers;
  bool FUsingFallback = false;
  int32_t FFallbackIndex = 0;
};

// ---------------------------------------------------------------------------
// The printer object.
//
// The printer list is enumerated on first use and kept until Refresh. The
// stored index is -1 while no printer is selected; reading PrinterIndex then
// gives 0 as soon as printers exist, and the first use of Printers(),
// PaperSize() queries and BeginDoc really select position 0. Writing -1
// selects the default printer, which a concrete class lists first.
//
// Documents: BeginDoc ... NewPage ... EndDoc (or Abort, which ends the
// document without handing it on). Copies, PrinterIndex, Refresh and RawMode
// change only between documents ("Printer is printing" otherwise).
//
// TPrinter is abstract (its constructor is protected). A concrete class
// replaces the Do* operations it needs and calls Destroy() first thing in
// its destructor, so that an open document is aborted through its own
// operations.
class TPrinter {
 public:
  virtual ~TPrinter();
  TPrinter(const TPrinter&) = delete;
  TPrinter& operator=(const TPrinter&) = delete;

  // The names of the installed printers; never change it.
  const std::vector<std::string>& Printers();
  int32_t PrinterIndex();
  // Raises EPrinter "Printer is printing", "No printers defined!" or
  // "Printer index out of range!" (only when the value changes).
  void SetPrinterIndex(int32_t value);
  // The selected printer's name, empty when there is none.
  std::string PrinterName();
  // Selects a printer by name, letter case ignored; "*" is the default
  // printer. Raises EPrinter 'Printer "%s" doesn't exist.' or "Unable to set
  // default printer!".
  void SetPrinter(const std::string& name);
  // Enumerates the printers again and selects the previous one by name; one
  // that vanished leaves no printer selected.
  void Refresh();

  int32_t Copies();
  // Below 1 stores 1. Raises EPrinter "Printer is printing" or "No printers found.".
  void SetCopies(int32_t value);
  PrinterOrientation Orientation();
  void SetOrientation(PrinterOrientation value);
  // The title of the next document (the CUPS job's title).
  std::string Title;
  bool RawMode() const { return FRawMode; }
  void SetRawMode(bool value);
  bool Printing() const { return FPrinting; }
  // True while Abort ends the document: the canvas and the concrete class
  // then drop what they hold of it instead of finishing it.
  bool Aborting() const { return FPrinting && FAborted; }

  // The canvas of the documents. Raises EPrinter "Canvas not allowed in Raw Mode".
  TPrinterCanvas& Canvas();
  TPaperSize& PaperSize();
  // The printable area of the current paper in device pixels; 0 without printers.
  int32_t PageWidth();
  int32_t PageHeight();
  int32_t XDPI() { return GetXDPI(); }
  int32_t YDPI() { return GetYDPI(); }

  void BeginDoc();
  // Raises the refusal when the open document was refused.
  void NewPage();
  void BeginPage();
  void EndPage();
  // The document is over when EndDoc returns or raises, and the printer is
  // idle. When ending it fails (the printing system refused it, or the end
  // itself fails), it is dropped as by Abort (nothing of it prints) and the
  // failure is raised: the refusal's Exception for a refused document.
  // While idle: EPrinter "Printer is not printing".
  void EndDoc();
  void Abort();

  // True once the printing system has refused further data for the open
  // document (its job was cancelled or aborted, its queue deleted, or the
  // scheduler stopped taking the data); nothing more of it will print. It
  // stays true until the next BeginDoc. Cheap, and safe to call from any
  // thread, so that a long page can poll it while it renders.
  bool DocumentRefused() const noexcept { return DoDocumentRefused(); }
  // Raises Exception with the refusal's message when DocumentRefused().
  // Drawing on the canvas and NewPage check it, so a refused document ends
  // at the next drawing call or page.
  void RequireDocumentAccepted() const;

  // For the print dialog: 0 unknown, 1 idle, 2 processing, 3 stopped.
  int32_t PrinterState() { return DoGetPrinterState(); }
  // 0 local, 1 remote.
  int32_t PrinterType() { return GetPrinterType(); }
  // Whether the printer accepts jobs.
  bool CanPrint() { return GetCanPrint(); }

 protected:
  TPrinter() = default;
  // Sets the destroying flag and runs DoDestroy once.
  void Destroy();

  virtual void DoBeginDoc() {}
  virtual void DoNewPage() {}
  // True when the class replaces DoNewPage; NewPage is then the canvas's
  // NewPage followed by DoNewPage instead of EndPage followed by BeginPage.
  virtual bool ReplacesDoNewPage() const { return false; }
  virtual void DoBeginPage() {}
  virtual void DoEndPage() {}
  virtual void DoEndDoc(bool aborted) {}
  virtual void DoAbort() {}
  // The concrete class's part of DocumentRefused (any thread) and the
  // message that RequireDocumentAccepted raises.
  virtual bool DoDocumentRefused() const noexcept { return false; }
  virtual std::string DoRefusalMessage() const { return ""; }
  virtual void DoResetPrintersList() { FPrintersListed = false; }
  virtual void DoEnumPrinters(std::vector<std::string>& list) {}
  virtual void DoEnumPapers(std::vector<std::string>& list) {}
  virtual void DoInitialization() {}
  // The position of the named printer, -1 when it is not one.
  virtual int32_t DoSetPrinter(const std::string& name) { return -1; }
  virtual int32_t DoGetCopies() { return 1; }
  virtual void DoSetCopies(int32_t value) {}
  virtual PrinterOrientation DoGetOrientation() { return PrinterOrientation::Portrait; }
  virtual void DoSetOrientation(PrinterOrientation value) {}
  virtual std::string DoGetDefaultPaperName() { return ""; }
  virtual std::string DoGetPaperName() { return ""; }
  virtual void DoSetPaperName(const std::string& name) {}
  // 0 or more with the rectangles, -1 (rectangles untouched) for none.
  virtual int32_t DoGetPaperRect(const std::string& name, TPaperRect& rect) { return -1; }
  virtual int32_t DoGetPrinterState() { return 0; }
  // Releases what the printer owns; a replacement calls this one last.
  virtual void DoDestroy();
  virtual int32_t GetPrinterType() { return 0; }
  virtual bool GetCanPrint() { return true; }
  virtual int32_t GetXDPI() { return 1; }
  virtual int32_t GetYDPI() { return 1; }
  virtual void RawModeChanging() {}
  virtual void PrinterSelected() {}
  // The class of the canvas that Canvas() creates; none raises
  // Exception "Canvas Class not defined.".
  virtual TPrinterCanvasClass DoGetDefaultCanvasClass() { return CanvasClassOf<TPrinterCanvas>(); }

  // The canvas when it exists, else nullptr (does not create it).
  TPrinterCanvas* ExistingCanvas() const { return FCanvas.get(); }
  bool Destroying() const { return FDestroying; }

 private:
  friend class TPaperSize;
  void SelectDefaultPosition();
  // Ends the open document as Abort would, raising nothing.
  void DropDocument() noexcept;
  void RequirePrinting() const;
  void RequireNotPrinting() const;

  std::unique_ptr<TPrinterCanvas> FCanvas;
  std::unique_ptr<std::vector<std::string>> FPrinters;
  int32_t FPrinterIndex = -1;
  std::unique_ptr<TPaperSize> FPaperSize;
  bool FPrinting = false;
  bool FAborted = false;
  bool FDestroying = false;
  bool FPrintersListed = false;
  bool FRawMode = false;
};

// The disk of a folder; none when it cannot be told.
using TFreeSpaceProbe = std::function<std::optional<TDiskSpace>(const std::string& folder)>;

// The printer over the CUPS client library: the CUPS destinations with the
// default first; resolution, papers and imageable areas from the PPD (300
// dpi when it names none); copies and orientation defaults from the printer.
//
// Each document is one CUPS job, created held at BeginDoc with the title,
// copies and paper, its PostScript streamed to the scheduler while
// TCairoPsCanvas writes it and released at EndDoc (with the title and paper
// of that moment); nothing of it is stored on our side. Abort, and
// destroying the printer with a document open, cancel the job: nothing
// prints. A job that the scheduler ends meanwhile (cancelled, aborted, its
// queue deleted), a scheduler that stops taking the data, or one that will
// not create the job (a queue that rejects jobs) refuses the document
// (DocumentRefused): it is seen within about a second, the next drawing
// call, NewPage or EndDoc raises Exception "CUPS printing: " + the reason,
// and the job is cancelled. A stopped queue holds the job and refuses
// nothing. Any other failed hand-over (no scheduler to talk to, or one that
// went away) raises Exception "CUPS printing: " + the cause at EndDoc.
// Whatever makes EndDoc fail, the job is cancelled and the printer is idle
// afterwards.
//
// For a scheduler on this machine, what a document may send is bounded so
// that it leaves the reserve of the disk of its spool /var/spool/cups/ free
// (DiskSpaceOf, DiskReserve), measured at BeginDoc; a remote scheduler's
// disk is not bounded here. A document that would go beyond stops at once
// with Exception "Not enough free disk space to print: ..." (the drawing
// operation, NewPage or EndDoc raises it) and the job is cancelled when the
// document ends.
// CUPS is first asked when the printer list is first used.
class TCUPSPrinter final : public TPrinter {
 public:
  TCUPSPrinter();
  ~TCUPSPrinter() override;
  // Replaces the measuring of free disk space (statvfs); for tests.
  void SetFreeSpaceProbe(TFreeSpaceProbe probe);

 protected:
  void DoBeginDoc() override;
  void DoNewPage() override {}
  bool ReplacesDoNewPage() const override { return true; }
  void DoEndDoc(bool aborted) override;
  bool DoDocumentRefused() const noexcept override;
  std::string DoRefusalMessage() const override;
  void DoResetPrintersList() override;
  void DoEnumPrinters(std::vector<std::string>& list) override;
  void DoEnumPapers(std::vector<std::string>& list) override;
  int32_t DoSetPrinter(const std::string& name) override;
  int32_t DoGetCopies() override;
  void DoSetCopies(int32_t value) override;
  PrinterOrientation DoGetOrientation() override;
  void DoSetOrientation(PrinterOrientation value) override;
  std::string DoGetDefaultPaperName() override;
  std::string DoGetPaperName() override;
  void DoSetPaperName(const std::string& name) override;
  int32_t DoGetPaperRect(const std::string& name, TPaperRect& rect) override;
  int32_t DoGetPrinterState() override;
  void DoDestroy() override;
  int32_t GetPrinterType() override;
  bool GetCanPrint() override;
  int32_t GetXDPI() override;
  int32_t GetYDPI() override;
  TPrinterCanvasClass DoGetDefaultCanvasClass() override { return CanvasClassOf<TCairoPsCanvas>(); }

 private:
  struct Cups;
  std::unique_ptr<Cups> FCups;
};

// ---------------------------------------------------------------------------
// The program's printer object, nullptr outside a run. The program body
// installs a TCUPSPrinter for the whole run through TPrinterObjectScope.
extern TPrinter* Printer;

// Makes the printer the global Printer, releasing the one before.
void SetPrinterObject(std::unique_ptr<TPrinter> printer);
// Releases the global Printer (aborting an open document) and clears it;
// nothing when there is none.
void FreePrinterObject();

// Installs a printer object for a scope and releases it at the scope's end.
// The default constructor installs a TCUPSPrinter unless a printer object is
// installed already (a test's own), which it then leaves alone.
class TPrinterObjectScope {
 public:
  TPrinterObjectScope();
  explicit TPrinterObjectScope(std::unique_ptr<TPrinter> printer);
  ~TPrinterObjectScope();
  TPrinterObjectScope(const TPrinterObjectScope&) = delete;
  TPrinterObjectScope& operator=(const TPrinterObjectScope&) = delete;

 private:
  bool FInstalled = false;
};

}  // namespace zorp
