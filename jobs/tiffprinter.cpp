// A multi-page TIFF job file (".ztif") page by page under its options.
#include <optional>

#include "jobs/fileprinters.h"
#include "jobs/freeimage.h"
#include "jobs/imageprint.h"
#include "jobs/joboptions.h"
#include "jobs/pagesequence.h"
#include "platform/errors.h"
#include "platform/stream.h"
#include "printers/QivPrinters.h"

namespace zorp {

namespace {

// The TIFF document for the print frame. Its pages are read from the job's
// stream, which the frame keeps until CloseDocument; one page at a time is
// locked, drawn and given back.
class TTiffJobPrinter final : public TJobFilePrinter {
 public:
  const TJobOptions& ReadOptions(TStream& stream, const TRsaKeyMaterial* key, UserInterface&) override {
    // The pages are read from the job's bytes without the option block,
    // which the reader cuts off the window (the file stays as it is).
    FJob.emplace(stream);
    ReadTiffJobOptions(FOptions, *FJob, key);
    // The image library is loaded here, after the options and outside the
    // frame's guarded part: a missing library ends the request.
    FPage.emplace();
    FPages.emplace();
    FLayout = {FOptions.Rotation, FOptions.AutoRotate, FOptions.Center, FOptions.SizeMode};
    return FOptions;
  }

  // The library reads the pages from the stored file (decrypted block by
  // block when encrypted) as it locks them: the file is never in memory.
  bool ReadsFromFile() const override { return true; }

  int32_t OpenDocument(TStream&) override {
    if (!FPages->OpenFromStream(*FJob)) throw Exception("Could not load TIF file.");
    return FPages->GetPageCount();
  }

  void CloseDocument() noexcept override {
    // Closing gives back a page still locked.
    if (FPages) FPages->Close();
  }

  void PreparePage(int32_t pageNumber) override {
    // A number outside the document locks nothing: the page stays empty.
    FPages->LockPage(pageNumber - 1, *FPage);
    FGeometry = TiffPageGeometry(ImageSizeOnPrinter(*FPage, Printer->XDPI(), Printer->YDPI()), FLayout,
                                 Printer->PageWidth(), Printer->PageHeight());
  }

  void DrawPage() override {
    {
      const TPrintPicture picture =
          ToPrintBitmap(*FPage, FGeometry.Angle, FOptions.Grayscale ? ImageColour::Grey : ImageColour::AsIs);
      Printer->Canvas().StretchDraw(FGeometry.Rect, picture);
    }
    FPages->UnlockPage(*FPage);
  }

 private:
  TZTIFOptions FOptions;
  TTiffLayout FLayout;
  TTiffPageGeometry FGeometry;
  std::optional<TStreamWindow> FJob;
  // Declared so that the page goes before the multi-page image it came from.
  std::optional<TFreeMultiBitmap> FPages;
  std::optional<TFreeBitmap> FPage;
};

}  // namespace

void PrintTiffFile(JobContext& context, const std::string& path, int32_t copies) {
  TTiffJobPrinter printer;
  PrintJobFile(context, path, copies, printer);
}

}  // namespace zorp
