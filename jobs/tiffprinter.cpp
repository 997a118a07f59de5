// A multi-page TIFF job file (".ztif") page by page under its options.
#include <new>
#include <optional>
#include <string>

#include "jobs/fileprinters.h"
#include "jobs/freeimage.h"
#include "jobs/imageprint.h"
#include "jobs/joboptions.h"
#include "jobs/pagesequence.h"
#include "jobs/picturememory.h"
#include "jobs/tiffmemory.h"
#include "platform/errors.h"
#include "platform/stream.h"
#include "printers/QivPrinters.h"

namespace zorp {

namespace {

// The TIFF document for the print frame. Its pages are read from the job's
// stream, which the frame keeps until CloseDocument; one page at a time is
// locked, drawn and given back, each after its header was checked against
// the memory it may take.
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
    FHeaders.emplace();
    FLayout = {FOptions.Rotation, FOptions.AutoRotate, FOptions.Center, FOptions.SizeMode};
    return FOptions;
  }

  // The library reads the pages from the stored file (decrypted block by
  // block when encrypted) as it locks them: the file is never in memory.
  bool ReadsFromFile() const override { return true; }

  int32_t OpenDocument(TStream&) override {
    if (!FPages->OpenFromStream(*FJob)) throw Exception("Could not load TIF file.");
    if (!FHeaders->OpenFromStream(*FJob, FIF_LOAD_NOPIXELS)) throw Exception("Could not load TIF file.");
    FPageCount = FPages->GetPageCount();
    // The pages' directories as we read them ourselves, from the job's start.
    const int64_t kept = FJob->Position();
    FJob->SetPosition(0);
    FDirectories.emplace(*FJob);
    FJob->SetPosition(kept);
    // Pages whose directories end in missing bytes are followed by one more
    // that cannot be read: it fails when its turn comes.
    return FPages->EndsEarly() ? FPageCount + 1 : FPageCount;
  }

  void CloseDocument() noexcept override {
    // Closing gives back a page still locked.
    if (FPages) FPages->Close();
    if (FHeaders) FHeaders->Close();
  }

  void PreparePage(int32_t pageNumber) override {
    const bool inDocument = pageNumber >= 1 && pageNumber <= FPageCount;
    if (!inDocument && pageNumber == FPageCount + 1 && FPages->EndsEarly()) throw Incomplete(pageNumber);
    FPageDimensions.reset();
    if (inDocument) FPageDimensions = CheckPageMemory(pageNumber);
    // A number outside the document locks nothing: the page stays empty.
    TFreeImageMessages messages;
    bool locked = false;
    try {
      const TPictureDecodeLimit limit;
      locked = FPages->LockPage(pageNumber - 1, *FPage);
    } catch (const std::bad_alloc&) {
      OutOfMemory(pageNumber);
    }
    if (inDocument && FPages->LastPageRanShort()) {
      FPages->UnlockPage(*FPage);
      throw Incomplete(pageNumber);
    }
    // A page whose decoder ran out of memory may come back with strips left
    // unfilled: it is not printed as a black or empty sheet.
    if (inDocument && messages.LackOfMemory()) {
      FPages->UnlockPage(*FPage);
      OutOfMemory(pageNumber);
    }
    if (inDocument && !locked)
      throw Exception("Could not load page " + std::to_string(pageNumber) + " of the TIF file.");
    FPageNumber = pageNumber;
    FGeometry = TiffPageGeometry(ImageSizeOnPrinter(*FPage, Printer->XDPI(), Printer->YDPI()), FLayout,
                                 Printer->PageWidth(), Printer->PageHeight());
  }

  void DrawPage() override {
    try {
      const TPrintPicture picture = [&] {
        const TPictureDecodeLimit limit;  // the copy of a kind the canvas cannot read
        return ToPrintBitmap(*FPage, FGeometry.Angle, FOptions.Grayscale ? ImageColour::Grey : ImageColour::AsIs);
      }();
      Printer->Canvas().StretchDraw(FGeometry.Rect, picture);
    } catch (const std::bad_alloc&) {
      FPages->UnlockPage(*FPage);
      OutOfMemory(FPageNumber);
    }
    FPages->UnlockPage(*FPage);
  }

 private:
  static Exception Incomplete(int32_t pageNumber) {
    return Exception("Could not load page " + std::to_string(pageNumber) +
                     " of the TIF file: the file ends before its data.");
  }

  static std::string PageName(int32_t pageNumber) { return "Page " + std::to_string(pageNumber) + " of the TIF file"; }

  // The page's size and depth from its header, against the memory budget;
  // the dimensions that passed.
  std::optional<TPictureDimensions> CheckPageMemory(int32_t pageNumber) {
    // First what even the header's load would decode.
    const uint32_t index = static_cast<uint32_t>(pageNumber - 1);
    CheckTiffPageData(PageName(pageNumber), *FDirectories, index);
    TFreeBitmap header;
    if (!FHeaders->LockPage(pageNumber - 1, header)) return std::nullopt;  // the full lock fails alike
    const TPictureDimensions dimensions = TiffPageDimensions(header, *FDirectories, index);
    FHeaders->UnlockPage(header);
    CheckPictureMemory(PageName(pageNumber), FIF_TIFF, dimensions);
    return dimensions;
  }

  // A page whose size passed the check but that the library or the canvas
  // found no memory for: the ceiling's error, not a page it cannot read.
  [[noreturn]] void OutOfMemory(int32_t pageNumber) const {
    throw PictureOutOfMemory(PageName(pageNumber), FIF_TIFF, FPageDimensions);
  }

  TZTIFOptions FOptions;
  TTiffLayout FLayout;
  TTiffPageGeometry FGeometry;
  std::optional<TStreamWindow> FJob;
  // Declared so that the pages go before the multi-page images they came from.
  std::optional<TFreeMultiBitmap> FPages;
  std::optional<TFreeMultiBitmap> FHeaders;  // the same pages, headers only
  std::optional<TTiffDirectoryReader> FDirectories;  // the same pages' directories
  std::optional<TFreeBitmap> FPage;
  int32_t FPageCount = 0;
  int32_t FPageNumber = 0;  // the page prepared last, and its checked dimensions
  std::optional<TPictureDimensions> FPageDimensions;
};

}  // namespace

void PrintTiffFile(JobContext& context, const std::string& path, int32_t copies) {
  TTiffJobPrinter printer;
  PrintJobFile(context, path, copies, printer);
}

}  // namespace zorp
