// The PDF job printer: the document is read by the engine straight from the
// job's bytes in memory (option block included), and every page is rendered
// at 600 dpi into one reused bitmap that the canvas stretches onto the page's
// rectangle.
#include <memory>

#include "jobs/clientjob.h"
#include "jobs/fileprinters.h"
#include "jobs/joboptions.h"
#include "jobs/pagesequence.h"
#include "jobs/pdfgeometry.h"
#include "pdf/QivPdfiumCore.h"
#include "platform/bitmap.h"
#include "platform/stream.h"
#include "printers/QivPrinters.h"

namespace zorp {

namespace {

constexpr int RenderResolution = 600;
const char* const EngineFolder = "/usr/lib/zorp6/";

class TPdfJobPrinter final : public TJobFilePrinter {
 public:
  const TJobOptions& ReadOptions(TMemoryStream& stream, const TRsaKeyMaterial* key, UserInterface& ui) override {
    ReadPdfJobOptions(FOptions, stream, key, ui);
    stream.SetPosition(0);
    FRenderOptions = PdfRenderOptions{PdfRenderOption::RenderPrinting};
    if (FOptions.Grayscale) FRenderOptions.Include(PdfRenderOption::RenderGrayscale);
    if (FOptions.Annotations) FRenderOptions.Include(PdfRenderOption::RenderAnnotations);
    return FOptions;
  }

  int32_t OpenDocument(TMemoryStream& stream) override {
    PdfLibraryFolder = EngineFolder;
    FDocument = std::make_unique<TPdfDocument>();
    FDocument->LoadFromStream(&stream, FOptions.Password);
    return FDocument->GetPageCount();
  }

  void CloseDocument() noexcept override {
    if (FDocument) FDocument->Close();
    FDocument.reset();
    FPage = nullptr;
  }

  void PreparePage(int32_t pageNumber) override {
    FPage = &FDocument->GetPage(pageNumber - 1);
    TRect workRect = Printer->PaperSize().PaperRect().WorkRect;
    FPlacement = PdfPageGeometry(Printer->XDPI(), FPage->Width(), FPage->Height(), workRect, FOptions);
  }

  void DrawPage() override {
    FPage->RenderToBitmap(FBitmap, RenderResolution, FPlacement.RotationCode, FRenderOptions);
    Printer->Canvas().StretchDraw(FPlacement.Rect, FBitmap);
    FPage->Close();
  }

 private:
  TZPDFOptions FOptions;
  PdfRenderOptions FRenderOptions{PdfRenderOption::RenderPrinting};
  std::unique_ptr<TPdfDocument> FDocument;
  TPdfPage* FPage = nullptr;
  TPdfPlacement FPlacement;
  TBitmap FBitmap;  // one for every page: no allocation per page
};

}  // namespace

void PrintPdfFile(JobContext& context, const std::string& path, int32_t copies) {
  TPdfJobPrinter printer;
  PrintJobFile(context, path, copies, printer);
}

}  // namespace zorp
