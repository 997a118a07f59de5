#include "jobs/joboptions.h"

#include <vector>

#include "jobcrypto/jobcrypto.h"
#include "platform/application.h"
#include "platform/errors.h"
#include "platform/stream.h"
#include "platform/text.h"
#include "platform/ui.h"

namespace zorp {

const std::string DefaultDuplexPrompt =
    "First half of the print job has been printed.\r\n"
    "Please flip over the printed papers for the second side printing and then click [OK].";

namespace {

// The block's bytes as they stand at the end of the stream, whose position is
// left at its end. Only bytes inside the stream are ever read.
std::string ReadBlock(TMemoryStream& stream) {
  const std::string& bytes = stream.Bytes();
  size_t separator = bytes.rfind(JobOptionsTrailer::Separator);
  stream.Seek(0, SeekOrigin::End);
  if (separator == std::string::npos) throw EReadError("Stream read error");
  int32_t length = StrToInt(std::string_view(bytes).substr(separator + 1));
  if (length < 0 || static_cast<size_t>(length) > bytes.size()) throw EReadError("Stream read error");
  return bytes.substr(bytes.size() - static_cast<size_t>(length));
}

class TFields {
 public:
  explicit TFields(std::string_view block) : FFields(SplitDelimited(block, JobOptionsTrailer::Separator)) {}

  const std::string& Text(size_t position) const {
    if (position >= FFields.size()) RaiseListIndexError(static_cast<long long>(position));
    return FFields[position];
  }
  bool Flag(size_t position) const {
    const std::string& field = Text(position);
    return !field.empty() && field[0] == '1';
  }
  int32_t Number(size_t position) const { return StrToInt(Text(position)); }
  std::string Prompt(size_t position) const {
    const std::string& field = Text(position);
    return field == JobOptionsTrailer::DefaultPromptMarker ? DefaultDuplexPrompt : Base64Decode(field);
  }

 private:
  std::vector<std::string> FFields;
};

}  // namespace

void ReadTiffJobOptions(TZTIFOptions& options, TMemoryStream& stream, const TRsaKeyMaterial*) {
  using namespace JobOptionsTrailer;
  std::string block = ReadBlock(stream);
  stream.SetSize(stream.Size() - static_cast<int64_t>(block.size()));
  stream.Seek(0, SeekOrigin::End);
  TFields fields(block);
  TZTIFOptions read;
  read.Grayscale = fields.Flag(TiffGrayscale);
  read.Pages = fields.Text(TiffPages);
  read.ReverseOrder = fields.Flag(TiffReverseOrder);
  read.Rotation = fields.Number(TiffRotation);
  read.ManualDuplex = fields.Flag(TiffManualDuplex);
  read.DuplexPrompt = fields.Prompt(TiffDuplexPrompt);
  read.AutoRotate = fields.Flag(TiffAutoRotate);
  read.Center = fields.Flag(TiffCenter);
  read.SizeMode = fields.Number(TiffSizeMode);
  options = std::move(read);
}

void ReadPdfJobOptions(TZPDFOptions& options, TMemoryStream& stream, const TRsaKeyMaterial* key, UserInterface& ui) {
  using namespace JobOptionsTrailer;
  TFields fields(ReadBlock(stream));
  TZPDFOptions read;
  read.Grayscale = fields.Flag(PdfGrayscale);
  read.Annotations = fields.Flag(PdfAnnotations);
  read.Pages = fields.Text(PdfPages);
  read.ReverseOrder = fields.Flag(PdfReverseOrder);
  read.Rotation = fields.Number(PdfRotation);
  const std::string& password = fields.Text(PdfPassword);
  read.ManualDuplex = fields.Flag(PdfManualDuplex);
  read.DuplexPrompt = fields.Prompt(PdfDuplexPrompt);
  read.AutoRotate = fields.Flag(PdfAutoRotate);
  read.Center = fields.Flag(PdfCenter);
  read.SizeMode = fields.Number(PdfSizeMode);
  if (password != NoPasswordMarker) {
    std::string decoded = Base64Decode(password);
    if (!key) {
      read.Password = std::move(decoded);
    } else {
      try {
        TMemoryStream cipher(std::move(decoded));
        TMemoryStream plain;
        DecryptWithKey(cipher, plain, *key);
        read.Password = plain.Bytes();
      } catch (const std::exception& error) {
        ShowMessageBox(
            ui, "Trellumo Error",
            "Error while decrypting password: " + ExceptionClassName(error) + "\r\n" + ExceptionMessage(error),
            DialogType::Error);
        return;
      }
    }
  }
  options = std::move(read);
}

}  // namespace zorp
