// A picture file as a printer document of one page.
#include <algorithm>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <optional>

#include "jobcrypto/jobcrypto.h"
#include "jobcrypto/jobstate.h"
#include "jobs/clientjob.h"
#include "jobs/fileprinters.h"
#include "jobs/freeimage.h"
#include "jobs/imageprint.h"
#include "jobs/picturememory.h"
#include "platform/application.h"
#include "platform/errors.h"
#include "platform/stream.h"
#include "platform/ui.h"
#include "printers/QivPrinters.h"

namespace zorp {

namespace {

// How the size check names the picture in its message.
const std::string PictureName = "The picture";

// The error box, after which the main form closes.
void ShowPictureError(JobContext& context, const std::string& prefix, const std::exception& error) {
  ShowMessageBox(context.Application.Ui(), "Trellumo Error",
                 prefix + ExceptionClassName(error) + "\r\n" + ExceptionMessage(error), DialogType::Error);
  context.Application.Terminate();
}

// Runs the load under the decoding's memory bound; a load that ran out of
// memory raises the ceiling's error, so that it is not taken for a file the
// library cannot read (which leaves the image empty and prints an empty
// page), nor printed with the part its decoder could not fill.
template <typename Load>
void LoadPicture(TFreeBitmap& image, const TCheckedPicture& checked, Load load) {
  TFreeImageMessages messages;
  try {
    const TPictureDecodeLimit limit;
    load();
  } catch (const std::bad_alloc&) {
    image.Clear();
    throw PictureOutOfMemory(PictureName, checked.Format, checked.Dimensions);
  }
  if (messages.LackOfMemory()) {
    image.Clear();
    throw PictureOutOfMemory(PictureName, checked.Format, checked.Dimensions);
  }
}

// Loads the decrypted bytes of an encrypted job file into image, decrypted
// block by block as the library reads them: no plain copy. False, after the
// error box, when decryption fails at any point (whatever the library got
// then is not the picture) or the picture is too large.
bool LoadEncryptedImage(JobContext& context, const std::string& path, TFreeBitmap& image, TCheckedPicture& checked) {
  std::unique_ptr<TFileStream> file;
  std::unique_ptr<TDecryptingStream> plain;
  try {
    if (!ClientRsaKey) throw Exception("The request has no key pair.");
    file = std::make_unique<TFileStream>(path, FileMode::OpenRead);
    plain = std::make_unique<TDecryptingStream>(*file, JobKeyParams(EncryptionMetadata, *ClientRsaKey));
  } catch (const std::exception& error) {
    ShowPictureError(context, "Error while decrypting: ", error);
    return false;
  }
  try {
    checked = CheckPictureStream(PictureName, *plain);
    LoadPicture(image, checked, [&] { image.LoadFromStream(*plain); });
    return true;
  } catch (const std::exception& error) {
    image.Clear();
    if (const Exception* failure = plain->Failure()) {
      ShowPictureError(context, "Error while decrypting: ", *failure);
    } else {
      ShowPictureError(context, "Error: ", error);
    }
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
  TCheckedPicture checked;
  if (JobFilesEncrypted) {
    if (!LoadEncryptedImage(context, path, image, checked)) return;
  } else {
    try {
      checked = CheckPictureFile(PictureName, path);
      // An unreadable file leaves the image empty: an empty page is printed.
      LoadPicture(image, checked, [&] { image.Load(path); });
    } catch (const Exception& error) {
      ShowPictureError(context, "Error: ", error);
      return;
    }
  }
  const std::string name(FileNamePart(path));
  const TImagePlacement placement = ReadImagePlacementTags(name, Printer->XDPI(), Printer->YDPI());
  auto outOfMemory = [&] {
    ShowPictureError(context, "Error: ", PictureOutOfMemory(PictureName, checked.Format, checked.Dimensions));
  };
  std::optional<TPrintPicture> picture;
  try {
    const TPictureDecodeLimit limit;  // the copy of a kind the canvas cannot read
    picture.emplace(ToPrintBitmap(image, 0, ImageColour::AsIs));
  } catch (const std::bad_alloc&) {
    outOfMemory();
    return;
  }
  // The document is ended on every way out, begun or not; an EndDoc that
  // fails then reports in place of the first error. A picture that ran out
  // of memory while it was drawn is dropped: half a picture is not printed.
  try {
    DrawImageDocument(name, copies, placement, image, *picture);
  } catch (const std::bad_alloc&) {
    if (Printer->Printing()) Printer->Abort();
    outOfMemory();
    return;
  } catch (...) {
    Printer->EndDoc();
    throw;
  }
  Printer->EndDoc();
}

}  // namespace zorp
