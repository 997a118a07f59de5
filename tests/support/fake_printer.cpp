/*
 * A scripted TPrinter that logs each hook it receives into a shared Log and answers printer,
 * paper, copy and refusal queries from its public fields. It comes with a canvas that logs the
 * page sequence and stores each text or bitmap drawing together with its page number. The canvas
 * gets the printer's Log and Draws pointers through the factory that DoGetDefaultCanvasClass
 * returns, so both lists stay readable after the printer is gone. Page numbers come from the
 * canvas's own counter, which is reset in BeginDoc and raised in each BeginPage.
 */
#include "support/fake_printer.h"

#include "platform/bitmap.h"
#include "platform/errors.h"
#include "platform/picture.h"
#include "platform/text.h"

namespace zorp::test {

namespace {

// Logs the page sequence and keeps what is drawn.
class TFakeCanvas final : public TPrinterCanvas {
 public:
  TFakeCanvas(TPrinter* printer, std::shared_ptr<std::vector<std::string>> log,
              std::shared_ptr<std::vector<DrawCall>> draws)
      : TPrinterCanvas(printer), FLog(std::move(log)), FDraws(std::move(draws)) {}

  void BeginDoc() override {
    FLog->push_back("Canvas.BeginDoc");
    // Resetting here makes the first BeginPage of every document page 1.
    FPage = 0;
  }
  void NewPage() override {
    FLog->push_back("Canvas.NewPage");
    // The base NewPage still runs after the log entry.
    TPrinterCanvas::NewPage();
  }
  void BeginPage() override {
    FLog->push_back("Canvas.BeginPage");
    ++FPage;
  }
  void EndPage() override { FLog->push_back("Canvas.EndPage"); }
  void EndDoc() override { FLog->push_back("Canvas.EndDoc"); }
  void Refresh() override { FLog->push_back("Canvas.Refresh"); }

 protected:
  void DoTextOut(int32_t x, int32_t y, const std::string& text) override {
    DrawCall call;
    call.What = DrawCall::Kind::Text;
    call.Page = FPage;
    call.X = x;
    call.Y = y;
    call.Text = text;
    call.Font = Font;
    FDraws->push_back(call);
  }
  void DoStretchDraw(const TRect& rect, const TBitmap& bitmap) override {
    DrawCall call;
    call.What = DrawCall::Kind::Bitmap;
    call.Page = FPage;
    call.Rect = rect;
    call.BitmapWidth = bitmap.Width();
    call.BitmapHeight = bitmap.Height();
    FDraws->push_back(call);
  }
  void DoStretchDraw(const TRect& rect, const TPicture& picture) override {
    DrawCall call;
    call.What = DrawCall::Kind::Bitmap;
    call.Page = FPage;
    call.Rect = rect;
    // A picture is recorded as Kind::Bitmap with its drawn size as the dimensions, so a test sees
    // bitmaps and pictures alike.
    call.BitmapWidth = picture.Format().DrawnWidth();
    call.BitmapHeight = picture.Format().DrawnHeight();
    FDraws->push_back(call);
  }

 private:
  std::shared_ptr<std::vector<std::string>> FLog;
  std::shared_ptr<std::vector<DrawCall>> FDraws;
  int32_t FPage = 0;
};

}  // namespace

TFakePrinter::TFakePrinter() = default;

TFakePrinter::~TFakePrinter() { Destroy(); }

void TFakePrinter::DoBeginDoc() {
  Log->push_back("DoBeginDoc");
  // A refusal set during an earlier document does not carry over to the new one.
  Refused = false;
}
void TFakePrinter::DoNewPage() { Log->push_back("DoNewPage"); }
void TFakePrinter::DoBeginPage() { Log->push_back("DoBeginPage"); }
void TFakePrinter::DoEndPage() {
  Log->push_back("DoEndPage");
  if (OnEndPage) OnEndPage();
}

void TFakePrinter::DoEndDoc(bool aborted) {
  Log->push_back(aborted ? "DoEndDoc aborted" : "DoEndDoc");
  // This check comes before the refusal check and the count, so a failed end never counts in
  // Documents, aborted or not.
  if (FailEndDoc) throw Exception("end failed");
  // An aborted document neither raises the refusal nor counts.
  if (!aborted && Refused) throw Exception(RefusalMessage);
  if (!aborted) ++Documents;
}

void TFakePrinter::DoAbort() { Log->push_back("DoAbort"); }

void TFakePrinter::DoEnumPrinters(std::vector<std::string>& list) {
  Log->push_back("DoEnumPrinters");
  list = Names;
}

void TFakePrinter::DoEnumPapers(std::vector<std::string>& list) {
  ++EnumPapersCalls;
  // Papers are looked up under the printer last chosen by DoSetPrinter. With no entry, the list is
  // left as the caller passed it, not cleared.
  if (auto it = Papers.find(FSelected); it != Papers.end()) list = it->second;
}

void TFakePrinter::DoInitialization() { Log->push_back("DoInitialization"); }

int32_t TFakePrinter::DoSetPrinter(const std::string& name) {
  Log->push_back("DoSetPrinter " + name);
  // SameText compares the names, and the spelling kept in FSelected is the one in the list, not
  // the one requested.
  const std::vector<std::string>& list = Printers();
  for (size_t i = 0; i < list.size(); ++i) {
    if (!SameText(list[i], name)) continue;
    FSelected = list[i];
    // Each selection resets copies to 1 and the paper name to "", so DoGetPaperName answers ""
    // until a paper is set.
    FCopies = 1;
    FPaperName.clear();
    // For MisplacedPrinter the answer is one past its real index, so a printer at index 1 reports
    // 2. This test uses exact ==, so a request that differs only in case gets the true index.
    return name == MisplacedPrinter ? static_cast<int32_t>(i) + 1 : static_cast<int32_t>(i);
  }
  return -1;
}

// A nonzero ReportedCopies wins: with 3 set and ReportedCopies 2, the answer is 2.
int32_t TFakePrinter::DoGetCopies() { return ReportedCopies != 0 ? ReportedCopies : FCopies; }

void TFakePrinter::DoSetCopies(int32_t value) {
  Log->push_back("DoSetCopies " + std::to_string(value));
  FCopies = value;
}

std::string TFakePrinter::DoGetDefaultPaperName() {
  auto it = Papers.find(FSelected);
  // The default paper is the first one listed for the selected printer, or "" when it has no entry
  // or the entry is empty.
  return it == Papers.end() || it->second.empty() ? std::string() : it->second.front();
}

std::string TFakePrinter::DoGetPaperName() { return FPaperName; }

int32_t TFakePrinter::DoGetPaperRect(const std::string& name, TPaperRect& rect) {
  // The map is scanned in key order, and the first key that matches by SameText supplies the
  // rectangle.
  for (const auto& [paper, paperRect] : PaperRects) {
    if (SameText(paper, name)) {
      rect = paperRect;
      return 0;
    }
  }
  return -1;
}

void TFakePrinter::RawModeChanging() { Log->push_back("RawModeChanging"); }
void TFakePrinter::PrinterSelected() { Log->push_back("PrinterSelected"); }

TPrinterCanvasClass TFakePrinter::DoGetDefaultCanvasClass() {
  if (WithoutCanvasClass) return nullptr;
  // The lambda holds its own copies of the shared pointers, so every canvas it makes writes to the
  // same lists without referring to this printer.
  auto log = Log;
  auto draws = Draws;
  return [log, draws](TPrinter* printer) -> std::unique_ptr<TPrinterCanvas> {
    return std::make_unique<TFakeCanvas>(printer, log, draws);
  };
}

}  // namespace zorp::test
