// A picture file as a printer document of one page.
#include <algorithm>
#include <exception>
#include <limits>

#include "jobcrypto/jobcrypto.h"
#include "jobcrypto/jobstate.h"
#include "jobs/clientjob.h"
#include "jobs/fileprinters.h"
#include "jobs/freeimage.h"
#include "jobs/imageprint.h"
#include "platform/application.h"
#include "platform/errors.h"
#include "platform/stream.h"
#include "platform/ui.h"
#include "printers/QivPrinters.h"

namespace zorp {

namespace {

// Loads the decrypted bytes of an encrypted job file into image. False, after
// the error box and the closing of the main form, when that fails.
bool LoadEncryptedImage(JobContext& context, const std::string& path, TFreeBitmap& image) {
  try {
    if (!ClientRsaKey) throw Exception("The request has no key pair.");
    // Decrypted block by block as the library reads: no plain copy.
    TFileStream file(path, FileMode::OpenRead);
    TDecryptingStream plain(file, JobKeyParams(EncryptionMetadata, *ClientRsaKey));
    image.LoadFromStream(plain);
    return true;
  } catch (const std::exception& error) {
    ShowMessageBox(context.Application.Ui(), "Trellumo Error",
                   "Error while decrypting: " + ExceptionClassName(error) + "\r\n" + ExceptionMessage(error),
                   DialogType::Error);
    context.Application.Terminate();
    return false;
  }
}

void DrawImageDocument(const std::string& name, int32_t copies, const TImagePlacement& placement,
                       const TFreeBitmap& image, const TPicture& picture) {
  Printer->Title = name;
  Printer->SetCopies(copies);
  if (placement.Orientation == 'L') Printer->SetOrientation(PrinterOrientation::Landscape);
  if (placement.Orientation == 'P') Printer->SetOrientation(PrinterOrientation::Portrait);
  Printer->BeginDoc();
  TRect rect;
  if (placement.Width >= 1 && placement.Height >= 1) {
    auto end = [](int32_t start, int32_t length) {
      return static_cast<int32_t>(std::min<int64_t>(int64_t{start} + length, std::numeric_limits<int32_t>::max()));
    };
    rect = {placement.Left, placement.Top, end(placement.Left, placement.Width), end(placement.Top, placement.Height)};
  } else {
    // The printable area follows the orientation only once the document began.
    rect = FitImageRect(ImageSizeOnPrinter(image, Printer->XDPI(), Printer->YDPI()), Printer->PageWidth(),
                        Printer->PageHeight());
  }
  Printer->Canvas().StretchDraw(rect, picture);
}

}  // namespace

bool IsImageFile(const std::string& path) { return TFreeBitmap().IsReadable(path); }

void PrintImageFile(JobContext& context, const std::string& path, int32_t copies) {
  TFreeBitmap image;
  Printer->SetRawMode(false);
  if (JobFilesEncrypted) {
    if (!LoadEncryptedImage(context, path, image)) return;
  } else {
    // An unreadable file leaves the image empty: an empty page is printed.
    image.Load(path);
  }
  const std::string name(FileNamePart(path));
  const TImagePlacement placement = ReadImagePlacementTags(name, Printer->XDPI(), Printer->YDPI());
  const TPrintPicture picture = ToPrintBitmap(image, 0, ImageColour::AsIs);
  // The document is ended on every way out, begun or not; an EndDoc that
  // fails then reports in place of the first error.
  try {
    DrawImageDocument(name, copies, placement, image, picture);
  } catch (...) {
    Printer->EndDoc();
    throw;
  }
  Printer->EndDoc();
}

}  // namespace zorp
