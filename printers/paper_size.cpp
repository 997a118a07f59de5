// TPaperSize: the paper names of the selected printer, with the built-in
// fallback papers for a printer that lists none.
#include "platform/errors.h"
#include "platform/text.h"
#include "printers/QivPrinters.h"

namespace zorp {

namespace {

struct FallbackPaper {
  const char* Name;
  int32_t WidthPoints;
  int32_t HeightPoints;
};

// Paper sizes are given in points (1/72 inch); FillFallbackPapers turns them into device pixels at
// the printer's resolution.
constexpr FallbackPaper FallbackPapers[] = {{"Letter", 612, 792}, {"A4", 595, 842}, {"Legal", 612, 1008}};

// The product is taken in 64 bits so that points times dpi cannot overflow, then rounded half to
// even. For example, A4's 595 points at 300 dpi give 178500 / 72 = 2479.17, so 2479 pixels;
// Letter's 612 give exactly 2550.
int32_t PointsToPixels(int32_t points, int32_t dpi) {
  int64_t product = static_cast<int64_t>(points) * dpi;
  return static_cast<int32_t>(RoundHalfEven(static_cast<double>(product) / 72.0));
}

// Entries are matched with SameText, as every paper lookup in this class is.
bool InList(const std::vector<std::string>& list, const std::string& name) {
  for (const std::string& entry : list) {
    if (SameText(entry, name)) return true;
  }
  return false;
}

}  // namespace

// Maps the upright rectangles onto the orientation. For the two landscape cases the sheet's width
// and height swap, and the margins move with the page. For example, physical {0,0,100,200} and
// work {10,20,90,180} in Landscape give physical {0,0,200,100} and work {20,10,180,90}, so the
// upright bottom margin of 20 becomes the left margin.
TPaperRect TurnPaperRect(const TPaperRect& upright, PrinterOrientation orientation) {
  const TRect& p = upright.PhysicalRect;
  const TRect& w = upright.WorkRect;
  switch (orientation) {
    case PrinterOrientation::Landscape:  // the page's top along the sheet's left edge
      return {{0, 0, p.Bottom, p.Right}, {p.Bottom - w.Bottom, w.Left, p.Bottom - w.Top, w.Right}};
    case PrinterOrientation::ReverseLandscape:  // the page's top along the sheet's right edge
      return {{0, 0, p.Bottom, p.Right}, {w.Top, p.Right - w.Right, w.Bottom, p.Right - w.Left}};
    case PrinterOrientation::ReversePortrait:  // upside down
      return {p, {p.Right - w.Right, p.Bottom - w.Bottom, p.Right - w.Left, p.Bottom - w.Top}};
    default:
      return upright;
  }
}

// Every other method dereferences FOwner, so a null owner is refused here.
TPaperSize::TPaperSize(TPrinter* owner) : FOwner(owner) {
  if (!owner) throw Exception("TMediaSize.Create, aOwner must be defined!");
}

// The list is cached per printer index and rebuilt when it is empty or another printer is
// selected. The fallback papers are filled once, at the resolution of the printer selected at that
// time, and are reused after that. Each rebuild into the fallback resets the current fallback
// paper to the first one.
void TPaperSize::Update() {
  if (!FSupportedPapers.empty() && FOwner->PrinterIndex() == FBuiltForIndex) return;
  FOwner->SelectDefaultPosition();
  FSupportedPapers.clear();
  FUsingFallback = false;
  FOwner->DoEnumPapers(FSupportedPapers);
  if (FSupportedPapers.empty()) {
    if (FFallbackPapers.empty()) FillFallbackPapers();
    for (const TPaperItem& item : FFallbackPapers) FSupportedPapers.push_back(item.PaperName);
    FFallbackIndex = 0;
    FUsingFallback = true;
  }
  FBuiltForIndex = FOwner->PrinterIndex();
}

void TPaperSize::FillFallbackPapers() {
  int32_t xdpi = FOwner->XDPI();
  int32_t ydpi = FOwner->YDPI();
  for (const FallbackPaper& paper : FallbackPapers) {
    TRect rect{0, 0, PointsToPixels(paper.WidthPoints, xdpi), PointsToPixels(paper.HeightPoints, ydpi)};
    FFallbackPapers.push_back({paper.Name, rect, rect});
  }
}

const std::vector<std::string>& TPaperSize::SupportedPapers() {
  Update();
  return FSupportedPapers;
}

std::string TPaperSize::DefaultPaperName() {
  Update();
  // With the fallback in use, the default is the first fallback paper, Letter.
  if (FUsingFallback) return FSupportedPapers.front();
  return FOwner->DoGetDefaultPaperName();
}

std::string TPaperSize::PaperName() {
  Update();
  std::string name;
  if (FUsingFallback) {
    name = FSupportedPapers[FFallbackIndex];
  } else {
    name = FOwner->DoGetPaperName();
  }
  // An empty name from the printer is replaced by the default paper name.
  if (name.empty()) name = DefaultPaperName();
  return name;
}

void TPaperSize::SetPaperName(const std::string& name) {
  Update();
  if (!InList(FSupportedPapers, name)) throw EPrinter("Paper \"" + name + "\" not supported!");
  // Choosing the current paper again does nothing.
  if (name == PaperName()) return;
  if (FUsingFallback) {
    for (size_t i = 0; i < FFallbackPapers.size(); ++i) {
      // No break, so the last match wins; the fallback names are distinct.
      if (SameText(FFallbackPapers[i].PaperName, name)) FFallbackIndex = static_cast<int32_t>(i);
    }
  } else {
    FOwner->DoSetPaperName(name);
  }
}

// Fallback rectangles are turned here to the printer's orientation, while the printer's own
// rectangle is returned as DoGetPaperRect gives it. A negative answer from either path raises.
TPaperRect TPaperSize::PaperRectOf(const std::string& name) {
  Update();
  if (!InList(FSupportedPapers, name)) throw EPrinter("Paper \"" + name + "\" not supported!");
  TPaperRect result;
  int32_t answer = -1;
  if (FUsingFallback) {
    for (size_t i = 0; i < FFallbackPapers.size(); ++i) {
      if (!SameText(FFallbackPapers[i].PaperName, name)) continue;
      const TPaperItem& item = FFallbackPapers[i];
      result = TurnPaperRect({item.PhysicalRect, item.WorkRect}, FOwner->Orientation());
      answer = static_cast<int32_t>(i);
      break;
    }
  } else {
    TPaperRect fromPrinter;
    answer = FOwner->DoGetPaperRect(name, fromPrinter);
    if (answer >= 0) result = fromPrinter;
  }
  if (answer < 0) throw EPrinter("The paper \"" + name + "\" has no defined rectangle!");
  return result;
}

}  // namespace zorp
