#include "jobs/pagesequence.h"

#include <algorithm>
#include <memory>

#include "jobcrypto/jobcrypto.h"
#include "jobcrypto/jobstate.h"
#include "jobs/clientjob.h"
#include "jobs/joboptions.h"
#include "platform/application.h"
#include "platform/errors.h"
#include "platform/stream.h"
#include "platform/text.h"
#include "platform/ui.h"
#include "printers/QivPrinters.h"

namespace zorp {

TExpandedPages ExpandPageList(const std::string& pages) {
  TExpandedPages result;
  if (pages.empty() || pages == "A") return result;
  result.AllPages = false;
  // Single items first, then the numbers of every range in list order: the
  // order does not matter, as the sequence is sorted.
  std::vector<std::string> ranges;
  for (std::string& item : SplitDelimited(pages, ',')) {
    if (item.find('-') == std::string::npos) {
      result.Items.push_back(std::move(item));
    } else {
      ranges.push_back(std::move(item));
    }
  }
  int64_t expanded = 0;
  for (const std::string& range : ranges) {
    size_t dash = range.find('-');
    int64_t first = StrToInt(std::string_view(range).substr(0, dash));
    int64_t last = StrToInt(std::string_view(range).substr(dash + 1));
    if (last < first) continue;
    expanded += last - first + 1;
    if (expanded > MaxExpandedPages) throw Exception("The page list \"" + pages + "\" names too many pages.");
    for (int64_t page = first; page <= last; ++page) result.Items.push_back(std::to_string(page));
  }
  return result;
}

std::vector<int32_t> BuildPageOrder(int32_t pageCount, const TExpandedPages& pages, bool reverseOrder,
                                    bool manualDuplex) {
  if (pageCount < 2) manualDuplex = false;
  std::vector<int32_t> base;
  if (pages.AllPages) {
    for (int32_t page = 1; page <= pageCount; ++page) base.push_back(page);
  } else {
    // Each item converted once and the numbers sorted: the order of sorting
    // the texts by their integer values.
    base.reserve(pages.Items.size());
    for (const std::string& item : pages.Items) base.push_back(StrToInt(item));
    std::sort(base.begin(), base.end());
  }
  if (!manualDuplex) {
    if (reverseOrder) std::reverse(base.begin(), base.end());
    return base;
  }
  std::vector<int32_t> odd;   // positions 1, 3, 5, ...: the second half
  std::vector<int32_t> even;  // positions 2, 4, 6, ...: the first half, from the last back
  for (size_t i = 0; i < base.size(); ++i) (i % 2 == 0 ? odd : even).push_back(base[i]);
  if (reverseOrder) {
    std::reverse(odd.begin(), odd.end());
  } else {
    std::reverse(even.begin(), even.end());
  }
  std::vector<int32_t> sequence = std::move(even);
  sequence.push_back(DuplexPause);
  sequence.insert(sequence.end(), odd.begin(), odd.end());
  return sequence;
}

namespace {

// Asks to turn the printed sheets over; false when the user cancels.
bool ConfirmSecondHalf(UserInterface& ui, const std::string& prompt) {
  MessageBoxRequest box;
  box.Caption = "Duplex";
  box.Text = prompt;
  box.Type = DialogType::Information;
  box.Buttons = {DialogButton::OK, DialogButton::Cancel};
  box.DefaultButton = DialogButton::OK;
  return ui.MessageBox(box) != DialogButton::Cancel;
}

// drawn: the pages finished in the current printer document.
void PrintSequence(UserInterface& ui, const std::vector<int32_t>& sequence, const std::string& duplexPrompt,
                   TPageStep& step, int32_t& drawn) {
  Printer->BeginDoc();
  drawn = 0;
  for (int32_t entry : sequence) {
    if (entry == DuplexPause) {
      Printer->EndDoc();  // the first half goes out as a job of its own
      if (!ConfirmSecondHalf(ui, duplexPrompt)) return;
      drawn = 0;
      Printer->BeginDoc();
      continue;
    }
    // A document the printing system refused gets no further page.
    Printer->RequireDocumentAccepted();
    step.PreparePage(entry);
    if (drawn > 0) Printer->NewPage();
    step.DrawPage();
    ++drawn;
  }
}

void ShowJobError(JobContext& context, const std::string& text) {
  ShowMessageBox(context.Application.Ui(), "Trellumo Error", text, DialogType::Error);
  context.Application.Terminate();
}

std::string Described(const std::string& prefix, const std::exception& error) {
  return prefix + ExceptionClassName(error) + "\r\n" + ExceptionMessage(error);
}

// The printer's page step, aborting the document when a page fails because
// decryption failed under it: what the document read is not the file, and
// nothing of it may print.
class TDecryptionGuard final : public TPageStep {
 public:
  TDecryptionGuard(TPageStep& step, const TDecryptingStream* decrypting) : FStep(step), FDecrypting(decrypting) {}
  void PreparePage(int32_t pageNumber) override {
    Guarded([&] { FStep.PreparePage(pageNumber); });
  }
  void DrawPage() override {
    Guarded([&] { FStep.DrawPage(); });
  }

 private:
  template <typename Step>
  void Guarded(Step step) {
    try {
      step();
    } catch (...) {
      if (FDecrypting && FDecrypting->Failure() && Printer->Printing()) Printer->Abort();
      throw;
    }
  }
  TPageStep& FStep;
  const TDecryptingStream* FDecrypting;
};

// Closes the printer's document on every way out, before the stream goes.
class TDocumentCloser {
 public:
  explicit TDocumentCloser(TJobFilePrinter& printer) : FPrinter(printer) {}
  ~TDocumentCloser() { FPrinter.CloseDocument(); }
  TDocumentCloser(const TDocumentCloser&) = delete;
  TDocumentCloser& operator=(const TDocumentCloser&) = delete;

 private:
  TJobFilePrinter& FPrinter;
};

}  // namespace

void PrintPageSequence(UserInterface& ui, const std::vector<int32_t>& sequence, const std::string& duplexPrompt,
                       TPageStep& step) {
  int32_t drawn = 0;
  try {
    PrintSequence(ui, sequence, duplexPrompt, step, drawn);
  } catch (...) {
    // The pages drawn so far print; a document whose first page failed has
    // none, and would come out as a blank sheet. An ending that fails
    // itself replaces the first error.
    if (Printer->Printing() && drawn == 0) Printer->Abort();
    if (Printer->Printing()) Printer->EndDoc();
    throw;
  }
  if (Printer->Printing()) Printer->EndDoc();
}

void PrintJobFile(JobContext& context, const std::string& path, int32_t copies, TJobFilePrinter& printer) {
  // Declared before the closer: the document reads from them until closed.
  std::unique_ptr<TStream> file;
  std::unique_ptr<TStream> owned;
  TDecryptingStream* decrypting = nullptr;
  TDocumentCloser closer(printer);
  if (JobFilesEncrypted) {
    try {
      if (!ClientRsaKey) throw Exception("Decryption error: the request has no key pair");
      file = std::make_unique<TFileStream>(path, FileMode::OpenRead);
      if (printer.ReadsFromFile()) {
        // Decrypted block by block where the document reads: no plain copy.
        auto plain = std::make_unique<TDecryptingStream>(*file, JobKeyParams(EncryptionMetadata, *ClientRsaKey));
        decrypting = plain.get();
        owned = std::move(plain);
      } else {
        auto plain = std::make_unique<TMemoryStream>();
        DecryptJobFile(*file, *plain, EncryptionMetadata, *ClientRsaKey);
        file.reset();
        owned = std::move(plain);
      }
    } catch (const std::exception& error) {
      ShowJobError(context, Described("Error while decrypting: ", error));
      return;
    }
  } else if (printer.ReadsFromFile()) {
    // The file is opened once: whatever happens to the name afterwards, the
    // document reads the bytes that were stored.
    owned = std::make_unique<TFileStream>(path, FileMode::OpenRead);
  } else {
    auto loaded = std::make_unique<TMemoryStream>();
    loaded->LoadFromFile(path);
    owned = std::move(loaded);
  }
  TStream& stream = *owned;
  stream.SetPosition(0);
  const TRsaKeyMaterial* key = JobPasswordsEncrypted ? ClientRsaKey.get() : nullptr;
  // Decryption that fails while the job is read is reported as such,
  // whoever read.
  auto decryptionFailure = [&]() -> const Exception* { return decrypting ? decrypting->Failure() : nullptr; };
  const TJobOptions* read = nullptr;
  try {
    read = &printer.ReadOptions(stream, key, context.Application.Ui());
  } catch (const std::exception&) {
    if (!decryptionFailure()) throw;
    ShowJobError(context, Described("Error while decrypting: ", *decryptionFailure()));
    return;
  }
  const TJobOptions& options = *read;
  TExpandedPages pages = ExpandPageList(options.Pages);

  Printer->SetRawMode(false);
  Printer->SetCopies(copies);
  size_t slash = path.rfind('/');
  Printer->Title = slash == std::string::npos ? path : path.substr(slash + 1);

  try {
    int32_t pageCount = printer.OpenDocument(stream);
    std::vector<int32_t> sequence = BuildPageOrder(pageCount, pages, options.ReverseOrder, options.ManualDuplex);
    if (options.AutoRotate && options.Rotation == 0) Printer->SetOrientation(PrinterOrientation::Portrait);
    TDecryptionGuard step(printer, decrypting);
    PrintPageSequence(context.Application.Ui(), sequence, options.DuplexPrompt, step);
  } catch (const EPdfException& error) {
    const Exception* failure = decryptionFailure();
    ShowJobError(context, failure ? Described("Error while decrypting: ", *failure) : Described("PDF error: ", error));
  } catch (const std::exception& error) {
    const Exception* failure = decryptionFailure();
    ShowJobError(context, failure ? Described("Error while decrypting: ", *failure) : Described("Error: ", error));
  }
}

}  // namespace zorp
