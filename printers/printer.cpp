// TPrinter: the printer list and selection, the document sequence and its
// state checks; and the global Printer.
#include "platform/errors.h"
#include "platform/text.h"
#include "printers/QivPrinters.h"

namespace zorp {

namespace {

// Gives -1 when no entry matches.
int32_t IndexOfText(const std::vector<std::string>& list, const std::string& name) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (SameText(list[i], name)) return static_cast<int32_t>(i);
  }
  return -1;
}

}  // namespace

TPrinter::~TPrinter() { Destroy(); }

// FDestroying makes DoDestroy run once, even when Destroy is called before the destructor. It also
// stops Printers() from enumerating the list again during teardown.
void TPrinter::Destroy() {
  if (FDestroying) return;
  FDestroying = true;
  DoDestroy();
}

// An open document is aborted first, while the canvas still exists. Only then are the canvas, the
// paper size and the list released.
void TPrinter::DoDestroy() {
  if (FPrinting) {
    // A destructor cannot report a failure; the document is dropped either way.
    try {
      Abort();
    } catch (...) {
    }
  }
  FCanvas.reset();
  FPaperSize.reset();
  if (FPrinters) {
    DoResetPrintersList();
    FPrinters.reset();
  }
}

void TPrinter::RequirePrinting() const {
  if (!FPrinting) throw EPrinter("Printer is not printing");
}

void TPrinter::RequireNotPrinting() const {
  if (FPrinting) throw EPrinter("Printer is printing");
}

// The list is built lazily, once. FPrintersListed is set before DoEnumPrinters, so a call back
// into Printers() from SelectDefaultPosition (through SetPrinterIndex) returns the list without
// enumerating it again.
const std::vector<std::string>& TPrinter::Printers() {
  if (!FPrinters) FPrinters = std::make_unique<std::vector<std::string>>();
  if (!FDestroying && !FPrintersListed) {
    FPrintersListed = true;
    DoEnumPrinters(*FPrinters);
    if (!FPrinters->empty()) SelectDefaultPosition();
    DoInitialization();
  }
  return *FPrinters;
}

// This acts only when nothing is selected yet.
void TPrinter::SelectDefaultPosition() {
  if (FPrinterIndex < 0 && !Printers().empty()) SetPrinterIndex(0);
}

int32_t TPrinter::PrinterIndex() {
  // With nothing selected, index 0 is reported without selecting it.
  if (FPrinterIndex < 0 && !Printers().empty()) return 0;
  return FPrinterIndex;
}

// Returns early for the current index, even while printing. The value -1 stands for the default
// printer, "*".
void TPrinter::SetPrinterIndex(int32_t value) {
  if (FPrinterIndex == value) return;
  RequireNotPrinting();
  const std::vector<std::string>& list = Printers();
  if (list.empty()) throw EPrinter("No printers defined!");
  std::string name;
  if (value == -1) {
    name = "*";
  } else if (value >= 0 && value < static_cast<int32_t>(list.size())) {
    name = list[value];
  } else {
    throw EPrinter("Printer index out of range!");
  }
  SetPrinter(name);
}

std::string TPrinter::PrinterName() {
  int32_t index = PrinterIndex();
  if (index < 0) return "";
  const std::vector<std::string>& list = Printers();
  return index < static_cast<int32_t>(list.size()) ? list[index] : std::string();
}

// For "*", the selection is cleared, the list refreshed and the first printer tried. If that
// fails, the old position is set again, with DoSetPrinter's answer as the index, and then the call
// raises. A named printer is set only when its position differs from the current one, and
// DoSetPrinter's answer becomes the index. An empty name or list changes nothing, but
// PrinterSelected still runs.
void TPrinter::SetPrinter(const std::string& name) {
  if (name == "*") {
    int32_t old = FPrinterIndex;
    FPrinterIndex = -1;
    Refresh();
    const std::vector<std::string>& list = Printers();
    if (!list.empty()) {
      if (DoSetPrinter(list[0]) == 0) {
        FPrinterIndex = 0;
      } else {
        if (old >= 0 && old < static_cast<int32_t>(list.size())) FPrinterIndex = DoSetPrinter(list[old]);
        throw EPrinter("Unable to set default printer!");
      }
    }
  } else {
    const std::vector<std::string>& list = Printers();
    if (!list.empty() && !name.empty()) {
      int32_t position = IndexOfText(list, name);
      if (position != FPrinterIndex) {
        int32_t r = DoSetPrinter(name);
        if (r < 0) throw EPrinter("Printer \"" + name + "\" doesn't exist.");
        FPrinterIndex = r;
      }
    }
  }
  PrinterSelected();
}

// The selection survives the refresh by name: the name is taken before the list is dropped and set
// again afterwards. SetPrinter raises if that name is gone.
void TPrinter::Refresh() {
  RequireNotPrinting();
  std::string selected;
  if (FPrinterIndex >= 0 && FPrinters && FPrinterIndex < static_cast<int32_t>(FPrinters->size())) {
    selected = (*FPrinters)[FPrinterIndex];
  }
  if (FPrinters) {
    DoResetPrintersList();
    FPrinters.reset();
  }
  Printers();
  FPrinterIndex = -1;
  if (!selected.empty()) SetPrinter(selected);
}

int32_t TPrinter::Copies() {
  // A count of zero or less is read as 1.
  int32_t copies = DoGetCopies();
  return copies <= 0 ? 1 : copies;
}

void TPrinter::SetCopies(int32_t value) {
  RequireNotPrinting();
  if (value < 1) value = 1;
  if (Printers().empty()) throw EPrinter("No printers found.");
  DoSetCopies(value);
}

PrinterOrientation TPrinter::Orientation() { return DoGetOrientation(); }

void TPrinter::SetOrientation(PrinterOrientation value) { DoSetOrientation(value); }

// RawModeChanging runs while the old mode is still in effect.
void TPrinter::SetRawMode(bool value) {
  if (value == FRawMode) return;
  RequireNotPrinting();
  RawModeChanging();
  FRawMode = value;
}

TPrinterCanvas& TPrinter::Canvas() {
  if (FRawMode) throw EPrinter("Canvas not allowed in Raw Mode");
  if (!FCanvas) {
    // The canvas is made on first use from the class that DoGetDefaultCanvasClass returns; raw
    // mode has none.
    TPrinterCanvasClass canvasClass = DoGetDefaultCanvasClass();
    if (!canvasClass) throw Exception("Canvas Class not defined.");
    FCanvas = canvasClass(this);
  }
  return *FCanvas;
}

TPaperSize& TPrinter::PaperSize() {
  if (!FPaperSize) FPaperSize = std::make_unique<TPaperSize>(this);
  return *FPaperSize;
}

// Gives 0 without printers; otherwise the width of the work rectangle of the current paper.
int32_t TPrinter::PageWidth() {
  if (Printers().empty()) return 0;
  return PaperSize().PaperRect().WorkRect.Width();
}

int32_t TPrinter::PageHeight() {
  if (Printers().empty()) return 0;
  return PaperSize().PaperRect().WorkRect.Height();
}

// FPrinting is set before the canvas and DoBeginDoc run, so that BeginPage's RequirePrinting
// passes. The font resolution is set only after the first page has begun.
void TPrinter::BeginDoc() {
  RequireNotPrinting();
  SelectDefaultPosition();
  FPrinting = true;
  FAborted = false;
  if (!FRawMode) {
    Canvas().Refresh();
    Canvas().BeginDoc();
  }
  DoBeginDoc();
  BeginPage();
  if (!FRawMode) Canvas().Font.PixelsPerInch = YDPI();
}

void TPrinter::BeginPage() {
  RequirePrinting();
  if (!FRawMode) Canvas().BeginPage();
  DoBeginPage();
}

void TPrinter::NewPage() {
  // Without the subclass's own new-page step, a new page is an end followed by a begin.
  if (!ReplacesDoNewPage()) {
    EndPage();
    BeginPage();
    return;
  }
  RequirePrinting();
  RequireDocumentAccepted();
  if (!FRawMode) Canvas().NewPage();
  DoNewPage();
}

void TPrinter::EndPage() {
  if (!FRawMode) Canvas().EndPage();
  DoEndPage();
}

void TPrinter::EndDoc() {
  try {
    // EndPage runs before the printing check. A failure while not printing therefore propagates
    // unchanged from the catch.
    EndPage();
    RequirePrinting();
    if (!FRawMode) Canvas().EndDoc();
    DoEndDoc(FAborted);
  } catch (...) {
    // Whatever made the end fail, the document is over: a job that cannot
    // be finished cannot be resumed either, and the next document must be
    // able to begin. Of a refused document the refusal is what the user is
    // told; what it made fail says less.
    if (!FPrinting) throw;
    const bool refused = DocumentRefused();
    const std::string refusal = refused ? DoRefusalMessage() : std::string();
    DropDocument();
    if (refused) throw Exception(refusal);
    throw;
  }
  FPrinting = false;
  FAborted = false;
}

// FAborted is set before the canvas and DoEndDoc are ended, and DoEndDoc is always told the
// document was aborted.
void TPrinter::DropDocument() noexcept {
  FAborted = true;
  try {
    EndPage();
    if (!FRawMode) Canvas().EndDoc();
    DoEndDoc(true);
  } catch (...) {
    // Nothing of it goes out either way.
  }
  FPrinting = false;
  FAborted = false;
}

void TPrinter::RequireDocumentAccepted() const {
  if (DocumentRefused()) throw Exception(DoRefusalMessage());
}

// FAborted is set before EndDoc, so that DoEndDoc receives true.
void TPrinter::Abort() {
  RequirePrinting();
  DoAbort();
  FAborted = true;
  EndDoc();
}

// ---------------------------------------------------------------------------

namespace {
// The function-local static owns the printer; the global Printer only points at it.
std::unique_ptr<TPrinter>& PrinterOwner() {
  static std::unique_ptr<TPrinter> owner;
  return owner;
}
}  // namespace

TPrinter* Printer = nullptr;

void SetPrinterObject(std::unique_ptr<TPrinter> printer) {
  FreePrinterObject();
  PrinterOwner() = std::move(printer);
  Printer = PrinterOwner().get();
}

void FreePrinterObject() {
  // Cleared first, so that nothing reaches a printer that is being released.
  Printer = nullptr;
  // The owner is emptied before the printer's destructor runs.
  std::unique_ptr<TPrinter> printer = std::move(PrinterOwner());
  printer.reset();
}

// A printer that is already installed is left as it is, and this scope does not free it at its
// end. Only a TCUPSPrinter installed here is freed.
TPrinterObjectScope::TPrinterObjectScope() {
  if (Printer) return;
  SetPrinterObject(std::make_unique<TCUPSPrinter>());
  FInstalled = true;
}

// Any installed printer is freed and replaced, and the new one is freed when the scope ends.
TPrinterObjectScope::TPrinterObjectScope(std::unique_ptr<TPrinter> printer) {
  SetPrinterObject(std::move(printer));
  FInstalled = true;
}

TPrinterObjectScope::~TPrinterObjectScope() {
  if (FInstalled) FreePrinterObject();
}

}  // namespace zorp
