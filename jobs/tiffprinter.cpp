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
// bytes, which the frame keeps until CloseDocument; one page at a time is
// locked, drawn and given back.
class TTiffJobPrinter final : public TJobFilePrinter {
 public:
  const TJobOptions& ReadOptions(TStream& stream, const TRsaKeyMaterial* key, UserInterface&) override {
    ReadTiffJobOptions(FOptions, static_cast<TMemoryStream&>(stream), key);
    // The image library is loaded here, after the options and outside the
    // frame's guarded part: a missing library ends the request.
    FPage.emplace();
    FPages.emplace();
    FLayout = {FOptions.Rotation, FOptions.AutoRotate, FOptions.Center, FOptions.SizeMode};
    return FOptions;
  }

  int32_t OpenDocument(TStream& stream) override {
    const std::string& bytes = static_cast<TMemoryStream&>(stream).Bytes();
    if (!FPages->OpenFromMemory(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())) {
      throw Exception("Could not load TIF file.");
    }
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
