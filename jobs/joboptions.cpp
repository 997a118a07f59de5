#include "jobs/joboptions.h"

#include <algorithm>
#include <string>
#include <string_view>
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

// Where the last separator of the stream stands, or -1 when it holds none.
// The stream is read backwards in blocks that double from 4 KiB up to 1 MiB:
// an ordinary block is found with one small read, a file without a separator
// is crossed in time linear in its size, and a decrypting stream is asked for
// large runs of bytes rather than many small ones.
int64_t FindLastSeparator(TStream& stream, int64_t size) {
  constexpr int64_t FirstBlock = 4096;
  constexpr int64_t LargestBlock = 1 << 20;
  std::string buffer;
  int64_t blockSize = FirstBlock;
  for (int64_t end = size; end > 0;) {
    const int64_t start = std::max<int64_t>(0, end - blockSize);
    buffer.resize(static_cast<size_t>(end - start));
    stream.SetPosition(start);
    stream.ReadBuffer(buffer.data(), buffer.size());
    const size_t bar = buffer.rfind(JobOptionsTrailer::Separator);
    if (bar != std::string::npos) return start + static_cast<int64_t>(bar);
    end = start;
    blockSize = std::min(blockSize * 2, LargestBlock);
  }
  return -1;
}

// The block's bytes as they stand at the end of the stream, whose position is
// left at its end. Only bytes inside the stream are ever read, from the end
// back to the last separator and then the block itself: a job file read from
// disk is never loaded whole.
std::string ReadBlock(TStream& stream) {
  const int64_t size = stream.Size();
  const int64_t separator = FindLastSeparator(stream, size);
  if (separator < 0) {
    stream.Seek(0, SeekOrigin::End);
    throw EReadError("Stream read error");
  }
  std::string lengthText(static_cast<size_t>(size - separator - 1), '\0');
  stream.SetPosition(separator + 1);
  stream.ReadBuffer(lengthText.data(), lengthText.size());
  stream.Seek(0, SeekOrigin::End);
  int32_t length = StrToInt(lengthText);
  if (length < 0 || length > size) throw EReadError("Stream read error");
  std::string block(static_cast<size_t>(length), '\0');
  stream.SetPosition(size - length);
  stream.ReadBuffer(block.data(), block.size());
  return block;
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

void ReadTiffJobOptions(TZTIFOptions& options, TStream& stream, const TRsaKeyMaterial*) {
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

void ReadPdfJobOptions(TZPDFOptions& options, TStream& stream, const TRsaKeyMaterial* key, UserInterface& ui) {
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
