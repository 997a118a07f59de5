// The PDF job printer: the engine, in its render process, reads the document
// straight from the stored job file or through its decryption (option block
// included), and every page is rendered at the size and turn it is printed
// with, at 600 dpi whatever the printer's resolution, and only the part that
// lies on the sheet. A large page goes in two halves through two reused
// buffers: the canvas writes one while the engine renders the other, and the
// two together are one page's bitmap. The render process draws straight into
// these buffers, which it shares.
#include <algorithm>
#include <cmath>
#include <memory>

#include "jobs/clientjob.h"
#include "jobs/fileprinters.h"
#include "jobs/joboptions.h"
#include "jobs/pagesequence.h"
#include "jobs/pdfgeometry.h"
#include "pdf/QivPdfiumCore.h"
#include "pdf/pdfrenderer.h"
#include "platform/bitmap.h"
#include "platform/stream.h"
#include "platform/text.h"
#include "printers/QivPrinters.h"

namespace zorp {

namespace {

// Pages are rendered this fine whatever the printer's resolution: small text
// and barcodes keep their detail on a printer that reports less.
constexpr int RenderResolution = 600;
// A bitmap above this size is rendered in two halves (an A4 page at 600 dpi
// is 139 MB): the engine renders a half about as fast as the whole.
constexpr size_t SplitBytes = 32u << 20;
// The engine keeps every object it parsed until the document closes: a long
// document of pictures would end up held whole. Past this many bytes read
// the document is opened afresh before the next page, which keeps what the
// engine holds flat in the page count (opening costs about a millisecond).
constexpr uint64_t ReopenBytes = 32u << 20;

const char* const EngineFolder = "/usr/lib/zorp6/";

class TPdfJobPrinter final : public TJobFilePrinter {
 public:
  const TJobOptions& ReadOptions(TStream& stream, const TRsaKeyMaterial* key, UserInterface& ui) override {
    ReadPdfJobOptions(FOptions, stream, key, ui);
    stream.SetPosition(0);
    FRenderOptions = PdfRenderOptions{PdfRenderOption::RenderPrinting};
    if (FOptions.Grayscale) FRenderOptions.Include(PdfRenderOption::RenderGrayscale);
    if (FOptions.Annotations) FRenderOptions.Include(PdfRenderOption::RenderAnnotations);
    return FOptions;
  }

  int32_t OpenDocument(TStream& stream) override {
    PdfLibraryFolder = EngineFolder;
    // A refusal stops the page being rendered, however long it takes; one
    // left over from an earlier document must not stop this one's opening.
    FRenderer = std::make_unique<TPdfRenderer>([] {
      if (Printer->Printing()) Printer->RequireDocumentAccepted();
    });
    FRenderer->Open(stream, FOptions.Password);
    return FRenderer->PageCount();
  }

  // The engine reads its blocks as it needs them: the job file is never
  // copied into memory.
  bool ReadsFromFile() const override { return true; }

  // Ending the render process ends its document with it: no closing
  // exchange first.
  void CloseDocument() noexcept override { FRenderer.reset(); }

  void PreparePage(int32_t pageNumber) override {
    if (FRenderer->BytesRead() > ReopenBytes) FRenderer->Reopen();
    FPageIndex = pageNumber - 1;
    TPdfRenderer::TPageSize size = FRenderer->PageSize(FPageIndex);
    TPaperRect paper = Printer->PaperSize().PaperRect();
    FPlacement = PdfPageGeometry(Printer->XDPI(), size.Width, size.Height, paper.WorkRect, FOptions);
    // The sheet in canvas pixels, which start at the work rectangle's corner.
    const TRect& work = paper.WorkRect;
    const TRect& sheet = paper.PhysicalRect;
    FSheet = TRect{sheet.Left - work.Left, sheet.Top - work.Top, sheet.Right - work.Left, sheet.Bottom - work.Top};
  }

  void DrawPage() override {
    const TRect& rect = FPlacement.Rect;
    TRect visible{std::max(rect.Left, FSheet.Left), std::max(rect.Top, FSheet.Top), std::min(rect.Right, FSheet.Right),
                  std::min(rect.Bottom, FSheet.Bottom)};
    if (visible.Width() <= 0 || visible.Height() <= 0) {
      Printer->Canvas().StretchDraw(rect, TBitmap());  // nothing of it lands on the sheet
      return;
    }
    // Bitmap pixels per canvas pixel.
    auto perPixel = [](int32_t dpi) { return dpi > 0 ? double(RenderResolution) / dpi : 1.0; };
    double fx = perPixel(Printer->XDPI()), fy = perPixel(Printer->YDPI());
    auto scaled = [](double v) { return static_cast<int>(RoundHalfEven(v)); };
    int width = scaled(visible.Width() * fx), height = scaled(visible.Height() * fy);
    TPdfPage::TPlace place{scaled((rect.Left - visible.Left) * fx), scaled((rect.Top - visible.Top) * fy),
                           scaled(rect.Width() * fx), scaled(rect.Height() * fy)};
    size_t bytes = static_cast<size_t>(width) * static_cast<size_t>(height) * TBitmap::BytesPerPixel;
    int32_t cut = bytes > SplitBytes ? visible.Top + visible.Height() / 2 : visible.Bottom;
    for (auto [top, bottom] : {std::pair{visible.Top, cut}, std::pair{cut, visible.Bottom}}) {
      if (bottom <= top) continue;
      int firstRow = scaled((top - visible.Top) * fy), endRow = scaled((bottom - visible.Top) * fy);
      std::shared_ptr<TBitmap> strip = FreeBuffer();
      FRenderer->RenderRegion(FPageIndex, *strip, width, endRow - firstRow,
                              {place.Left, place.Top - firstRow, place.Width, place.Height}, FPlacement.RotationCode,
                              FRenderOptions);
      Printer->Canvas().StretchDraw(TRect{visible.Left, top, visible.Right, bottom},
                                    std::shared_ptr<const TBitmap>(std::move(strip)));
    }
  }

 private:
  // The buffer that the canvas does not hold: after each drawing call it
  // holds at most the bitmap of that call.
  std::shared_ptr<TBitmap> FreeBuffer() {
    for (std::shared_ptr<TBitmap>& buffer : FBuffers) {
      if (!buffer) buffer = NewSharedPageBitmap();
      if (buffer.use_count() == 1) return buffer;
    }
    return NewSharedPageBitmap();  // not reached while the canvas keeps its word
  }

  TZPDFOptions FOptions;
  PdfRenderOptions FRenderOptions{PdfRenderOption::RenderPrinting};
  std::unique_ptr<TPdfRenderer> FRenderer;
  int FPageIndex = 0;
  TPdfPlacement FPlacement;
  TRect FSheet;
  std::shared_ptr<TBitmap> FBuffers[2];  // reused page after page: no allocation per page
};

}  // namespace

void PrintPdfFile(JobContext& context, const std::string& path, int32_t copies) {
  TPdfJobPrinter printer;
  PrintJobFile(context, path, copies, printer);
}

}  // namespace zorp
