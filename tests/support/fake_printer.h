// A printer object for tests that need no CUPS: scripted printers, papers
// and resolution, and a log of every operation the printer object and its
// canvas were asked for, with what was drawn on which page.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "printers/QivPrinters.h"

namespace zorp::test {

// One drawing on the fake canvas.
struct DrawCall {
  enum class Kind { Text, Bitmap } What = Kind::Text;
  int32_t Page = 0;  // 1 for the first page of the document
  int32_t X = 0;     // text: top-left corner
  int32_t Y = 0;
  std::string Text;
  TFont Font;
  TRect Rect;  // bitmap: the destination
  int32_t BitmapWidth = 0;
  int32_t BitmapHeight = 0;
};

class TFakePrinter : public TPrinter {
 public:
  TFakePrinter();
  ~TFakePrinter() override;

  // Scripted behaviour.
  std::vector<std::string> Names;  // what DoEnumPrinters lists
  // The papers of each printer (by name); a printer without an entry lists none.
  std::map<std::string, std::vector<std::string>> Papers;
  // Rectangles that DoGetPaperRect answers, by paper name; missing: -1.
  std::map<std::string, TPaperRect> PaperRects;
  int32_t XDpi = 300;
  int32_t YDpi = 300;
  int32_t ReportedCopies = 0;  // 0: what was set
  bool OwnNewPage = false;     // replaces DoNewPage
  bool WithoutCanvasClass = false;
  std::string MisplacedPrinter;  // DoSetPrinter answers a wrong position for it
  bool FailEndDoc = false;       // DoEndDoc raises Exception "end failed"
  // Set to refuse the open document (from any thread), as a scheduler
  // would: the refusal's message is RefusalMessage, a document ended
  // unaborted raises it, and DoBeginDoc clears it.
  std::atomic<bool> Refused{false};
  std::string RefusalMessage = "CUPS printing: Job #7 was canceled.";
  std::function<void()> OnEndPage;  // called by DoEndPage

  // Everything the printer and its canvas were asked, in order ("SetPrinter
  // A", "DoBeginDoc", "Canvas.BeginPage", "DoEndDoc aborted", ...). Shared so
  // that it outlives the printer.
  std::shared_ptr<std::vector<std::string>> Log = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::vector<DrawCall>> Draws = std::make_shared<std::vector<DrawCall>>();
  int32_t EnumPapersCalls = 0;
  int32_t Documents = 0;  // documents ended without abort

 protected:
  void DoBeginDoc() override;
  void DoNewPage() override;
  bool ReplacesDoNewPage() const override { return OwnNewPage; }
  void DoBeginPage() override;
  void DoEndPage() override;
  void DoEndDoc(bool aborted) override;
  void DoAbort() override;
  bool DoDocumentRefused() const noexcept override { return Refused.load(); }
  std::string DoRefusalMessage() const override { return RefusalMessage; }
  void DoEnumPrinters(std::vector<std::string>& list) override;
  void DoEnumPapers(std::vector<std::string>& list) override;
  void DoInitialization() override;
  int32_t DoSetPrinter(const std::string& name) override;
  int32_t DoGetCopies() override;
  void DoSetCopies(int32_t value) override;
  PrinterOrientation DoGetOrientation() override { return FOrientation; }
  void DoSetOrientation(PrinterOrientation value) override { FOrientation = value; }
  std::string DoGetDefaultPaperName() override;
  std::string DoGetPaperName() override;
  void DoSetPaperName(const std::string& name) override { FPaperName = name; }
  int32_t DoGetPaperRect(const std::string& name, TPaperRect& rect) override;
  int32_t GetXDPI() override { return XDpi; }
  int32_t GetYDPI() override { return YDpi; }
  void RawModeChanging() override;
  void PrinterSelected() override;
  TPrinterCanvasClass DoGetDefaultCanvasClass() override;

 private:
  int32_t FCopies = 1;
  PrinterOrientation FOrientation = PrinterOrientation::Portrait;
  std::string FPaperName;
  std::string FSelected;
};

// A scripted printer whose canvas is the real PostScript canvas, writing
// each document to File instead of submitting it.
class TFakePsPrinter : public TFakePrinter {
 public:
  std::string File;

 protected:
  void DoBeginDoc() override {
    TFakePrinter::DoBeginDoc();
    static_cast<TFilePrinterCanvas*>(ExistingCanvas())->OutputFileName = File;
  }
  TPrinterCanvasClass DoGetDefaultCanvasClass() override { return CanvasClassOf<TCairoPsCanvas>(); }
};

}  // namespace zorp::test
