// TCUPSPrinter: the printer object over the CUPS client library.
#include <cups/cups.h>
#include <cups/ppd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "platform/errors.h"
#include "platform/text.h"
#include "printers/QivPrinters.h"
#include "printers/cups_job.h"

// The PPD interface is deprecated in CUPS 2 but is still the only one that
// gives the imageable area and the resolution of a queue's driver.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace zorp {

namespace {

constexpr int32_t DefaultDpi = 300;

// Jobs kept for a later cancel while their scheduler is away: one per
// document that failed meanwhile, the oldest given up beyond this.
constexpr size_t MaxUncancelledJobs = 16;

// What the Get-Printer-Attributes request brings for the selected printer.
struct PrinterAttributes {
  int32_t CopiesDefault = 1;
  PrinterOrientation Orientation = PrinterOrientation::Portrait;
  int32_t State = 0;  // 0 unknown, 1 idle, 2 processing, 3 stopped
  bool Remote = false;
  bool Accepting = true;
};

int32_t PointsToPixels(double points, int32_t dpi) { return static_cast<int32_t>(RoundHalfEven(points * dpi / 72.0)); }

// The scheduler keeps a document in its own spool until the job runs; on
// this machine that is, by CUPS's default, this folder.
constexpr const char* LocalSchedulerSpool = "/var/spool/cups/";

bool SchedulerIsLocal() {
  std::string server = cupsServer();
  if (server.empty() || server[0] == '/') return true;
  // "host", "host:port", "[v6 address]:port" or a bare v6 address.
  if (server[0] == '[') {
    server = server.substr(1, server.find(']') - 1);
  } else if (size_t colon = server.rfind(':'); colon != std::string::npos && server.find(':') == colon) {
    server.resize(colon);
  }
  return server == "localhost" || server == "127.0.0.1" || server == "::1";
}

// A document may send what leaves the reserve of the disk it lands on free:
// the local scheduler's spool. Nothing of it is stored on our side, and what
// a remote scheduler keeps is not ours to measure.
TSpoolBudget SpoolBudget(const TFreeSpaceProbe& probe) {
  TSpoolBudget budget;
  if (!SchedulerIsLocal()) return budget;
  const std::optional<TDiskSpace> space = probe(LocalSchedulerSpool);
  if (!space) return budget;
  budget.Bytes = SpaceAboveReserve(*space);
  budget.Message = "Not enough free disk space to print: the document would leave less than " +
                   DiskReserveText(space->Total) + " of the disk of \"" + std::string(LocalSchedulerSpool) + "\" free.";
  return budget;
}

// "600dpi" or "600x300dpi".
bool ParseResolution(const char* text, int32_t& x, int32_t& y) {
  if (!text) return false;
  int a = 0, b = 0;
  char unit[8] = {0};
  if (std::sscanf(text, "%dx%d%7s", &a, &b, unit) == 3 && a > 0 && b > 0) {
    x = a;
    y = b;
    return true;
  }
  if (std::sscanf(text, "%d%7s", &a, unit) == 2 && a > 0) {
    x = y = a;
    return true;
  }
  return false;
}

}  // namespace

struct TCUPSPrinter::Cups {
  cups_dest_t* Dests = nullptr;
  int DestCount = 0;

  // The selected destination and what was read for it, kept until another
  // printer is selected.
  cups_dest_t* Dest = nullptr;
  bool PpdLoaded = false;
  ppd_file_t* Ppd = nullptr;
  int32_t XDpi = DefaultDpi;
  int32_t YDpi = DefaultDpi;
  std::optional<PrinterAttributes> Attributes;
  // Job options set since the selection.
  std::optional<int32_t> Copies;
  std::optional<PrinterOrientation> Orientation;
  std::string PaperName;

  // Of the open document, or the last one until the next begins; declared
  // before the job, which records into it until it is gone.
  TRefusal Refusal;
  std::unique_ptr<TCupsJob> Job;  // the open document
  TFreeSpaceProbe FreeSpace = DiskSpaceOf;
  // Jobs of failed documents whose scheduler could not be reached to cancel
  // them: a scheduler that comes back would hold them for ever.
  std::vector<TCupsJobRef> Uncancelled;

  ~Cups() {
    Job.reset();
    CancelUncancelled();
    Release();
  }

  void KeepUncancelled(const TCupsJob& job) {
    std::optional<TCupsJobRef> ref = job.Uncancelled();
    if (!ref) return;
    if (Uncancelled.size() == MaxUncancelledJobs) Uncancelled.erase(Uncancelled.begin());
    Uncancelled.push_back(std::move(*ref));
  }

  // Tries again, oldest first, until a scheduler is still away.
  void CancelUncancelled() {
    while (!Uncancelled.empty() && CancelCupsJob(Uncancelled.front())) Uncancelled.erase(Uncancelled.begin());
  }

  void ReleaseSelection() {
    if (Ppd) ppdClose(Ppd);
    Ppd = nullptr;
    PpdLoaded = false;
    Dest = nullptr;
    XDpi = YDpi = DefaultDpi;
    Attributes.reset();
    Copies.reset();
    Orientation.reset();
    PaperName.clear();
  }

  void Release() {
    ReleaseSelection();
    if (Dests) cupsFreeDests(DestCount, Dests);
    Dests = nullptr;
    DestCount = 0;
  }

  // The PPD of the selected queue, loaded on first use; nullptr for a queue
  // without one (a raw queue, a vanished queue, no scheduler).
  ppd_file_t* LoadPpd() {
    if (PpdLoaded || !Dest) return Ppd;
    PpdLoaded = true;
    const char* file = cupsGetPPD2(CUPS_HTTP_DEFAULT, Dest->name);
    if (!file) return nullptr;
    // cupsGetPPD2 leaves a copy in the temporary folder.
    std::string path = file;
    Ppd = ppdOpenFile(path.c_str());
    ::unlink(path.c_str());
    if (!Ppd) return nullptr;
    ppdMarkDefaults(Ppd);
    cupsMarkOptions(Ppd, Dest->num_options, Dest->options);
    const char* resolution = nullptr;
    if (ppd_choice_t* marked = ppdFindMarkedChoice(Ppd, "Resolution")) resolution = marked->choice;
    if (!resolution) {
      if (ppd_attr_t* attr = ppdFindAttr(Ppd, "DefaultResolution", nullptr)) resolution = attr->value;
    }
    if (!ParseResolution(resolution, XDpi, YDpi)) XDpi = YDpi = DefaultDpi;
    return Ppd;
  }

  const PrinterAttributes& LoadAttributes() {
    if (Attributes) return *Attributes;
    PrinterAttributes result;
    if (Dest) {
      // The options of the destination already carry a few of them.
      if (const char* state = cupsGetOption("printer-state", Dest->num_options, Dest->options)) {
        int value = std::atoi(state);
        if (value >= IPP_PSTATE_IDLE && value <= IPP_PSTATE_STOPPED) result.State = value - 2;
      }
      if (const char* type = cupsGetOption("printer-type", Dest->num_options, Dest->options)) {
        result.Remote = (std::strtoul(type, nullptr, 10) & CUPS_PRINTER_REMOTE) != 0;
      }
      if (const char* accepting = cupsGetOption("printer-is-accepting-jobs", Dest->num_options, Dest->options)) {
        result.Accepting = std::string_view(accepting) != "false";
      }
      ReadFromScheduler(result);
    }
    Attributes = result;
    return *Attributes;
  }

  void ReadFromScheduler(PrinterAttributes& result) {
    char uri[HTTP_MAX_URI];
    if (const char* supported = cupsGetOption("printer-uri-supported", Dest->num_options, Dest->options)) {
      std::snprintf(uri, sizeof uri, "%s", supported);
    } else {
      httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(), "/printers/%s",
                       Dest->name);
    }
    static const char* const Requested[] = {"copies-default", "orientation-requested-default", "printer-state",
                                            "printer-is-accepting-jobs", "printer-type"};
    ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                  static_cast<int>(std::size(Requested)), nullptr, Requested);
    ipp_t* response = cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/");
    if (!response) return;
    if (ipp_attribute_t* a = ippFindAttribute(response, "copies-default", IPP_TAG_INTEGER)) {
      result.CopiesDefault = ippGetInteger(a, 0);
    }
    if (ipp_attribute_t* a = ippFindAttribute(response, "orientation-requested-default", IPP_TAG_ENUM)) {
      int value = ippGetInteger(a, 0);
      result.Orientation =
          value >= 3 && value <= 6 ? static_cast<PrinterOrientation>(value - 3) : PrinterOrientation::Portrait;
    }
    if (ipp_attribute_t* a = ippFindAttribute(response, "printer-state", IPP_TAG_ENUM)) {
      int value = ippGetInteger(a, 0);
      result.State = value >= IPP_PSTATE_IDLE && value <= IPP_PSTATE_STOPPED ? value - 2 : 0;
    }
    if (ipp_attribute_t* a = ippFindAttribute(response, "printer-is-accepting-jobs", IPP_TAG_BOOLEAN)) {
      result.Accepting = ippGetBoolean(a, 0) != 0;
    }
    if (ipp_attribute_t* a = ippFindAttribute(response, "printer-type", IPP_TAG_ENUM)) {
      result.Remote = (ippGetInteger(a, 0) & CUPS_PRINTER_REMOTE) != 0;
    }
    ippDelete(response);
  }
};

TCUPSPrinter::TCUPSPrinter() : FCups(std::make_unique<Cups>()) {}

TCUPSPrinter::~TCUPSPrinter() { Destroy(); }

void TCUPSPrinter::SetFreeSpaceProbe(TFreeSpaceProbe probe) { FCups->FreeSpace = std::move(probe); }

// The base aborts an open document first, which still needs the selected
// printer (its paper ends the page); only then is the CUPS data released.
void TCUPSPrinter::DoDestroy() {
  TPrinter::DoDestroy();
  FCups->Release();
}

void TCUPSPrinter::DoResetPrintersList() {
  FCups->Release();
  TPrinter::DoResetPrintersList();
}

void TCUPSPrinter::DoEnumPrinters(std::vector<std::string>& list) {
  FCups->Release();
  // No scheduler, or none that answers: no destinations and no error.
  FCups->DestCount = cupsGetDests2(CUPS_HTTP_DEFAULT, &FCups->Dests);
  for (int i = 0; i < FCups->DestCount; ++i) {
    const cups_dest_t& dest = FCups->Dests[i];
    std::string name = dest.name;
    if (dest.instance) name += std::string("/") + dest.instance;
    if (dest.is_default) {
      list.insert(list.begin(), name);
    } else {
      list.push_back(name);
    }
  }
}

int32_t TCUPSPrinter::DoSetPrinter(const std::string& name) {
  const std::vector<std::string>& list = Printers();
  int32_t position = -1;
  for (size_t i = 0; i < list.size(); ++i) {
    if (SameText(list[i], name)) {
      position = static_cast<int32_t>(i);
      break;
    }
  }
  if (position < 0) return -1;
  std::string queue = list[position], instance;
  if (size_t slash = queue.find('/'); slash != std::string::npos) {
    instance = queue.substr(slash + 1);
    queue.resize(slash);
  }
  cups_dest_t* dest =
      cupsGetDest(queue.c_str(), instance.empty() ? nullptr : instance.c_str(), FCups->DestCount, FCups->Dests);
  if (!dest) throw Exception("\"" + name + "\" is not a valid printer.");
  FCups->ReleaseSelection();
  FCups->Dest = dest;
  return position;
}

int32_t TCUPSPrinter::GetXDPI() {
  FCups->LoadPpd();
  return FCups->XDpi;
}

int32_t TCUPSPrinter::GetYDPI() {
  FCups->LoadPpd();
  return FCups->YDpi;
}

int32_t TCUPSPrinter::DoGetCopies() {
  if (FCups->Copies) return *FCups->Copies;
  return FCups->LoadAttributes().CopiesDefault;
}

void TCUPSPrinter::DoSetCopies(int32_t value) { FCups->Copies = value < 1 ? 1 : value; }

PrinterOrientation TCUPSPrinter::DoGetOrientation() {
  if (FCups->Orientation) return *FCups->Orientation;
  return FCups->LoadAttributes().Orientation;
}

void TCUPSPrinter::DoSetOrientation(PrinterOrientation value) { FCups->Orientation = value; }

int32_t TCUPSPrinter::DoGetPrinterState() { return FCups->LoadAttributes().State; }

int32_t TCUPSPrinter::GetPrinterType() { return FCups->LoadAttributes().Remote ? 1 : 0; }

bool TCUPSPrinter::GetCanPrint() { return FCups->LoadAttributes().Accepting; }

void TCUPSPrinter::DoEnumPapers(std::vector<std::string>& list) {
  ppd_file_t* ppd = FCups->LoadPpd();
  if (!ppd) return;
  ppd_option_t* option = ppdFindOption(ppd, "PageSize");
  if (!option) return;
  for (int i = 0; i < option->num_choices; ++i) list.push_back(option->choices[i].choice);
}

std::string TCUPSPrinter::DoGetDefaultPaperName() {
  ppd_file_t* ppd = FCups->LoadPpd();
  if (!ppd) return "";
  if (ppd_choice_t* marked = ppdFindMarkedChoice(ppd, "PageSize")) return marked->choice;
  if (ppd_attr_t* attr = ppdFindAttr(ppd, "DefaultPageSize", nullptr); attr && attr->value) return attr->value;
  return "";
}

std::string TCUPSPrinter::DoGetPaperName() {
  if (!FCups->PaperName.empty()) return FCups->PaperName;
  return DoGetDefaultPaperName();
}

void TCUPSPrinter::DoSetPaperName(const std::string& name) {
  FCups->PaperName = name;
  if (ppd_file_t* ppd = FCups->LoadPpd()) ppdMarkOption(ppd, "PageSize", name.c_str());
}

int32_t TCUPSPrinter::DoGetPaperRect(const std::string& name, TPaperRect& rect) {
  ppd_file_t* ppd = FCups->LoadPpd();
  if (!ppd) return -1;
  ppd_size_t* size = ppdPageSize(ppd, name.c_str());
  if (!size) return -1;
  int32_t x = FCups->XDpi, y = FCups->YDpi;
  TPaperRect upright;
  upright.PhysicalRect = {0, 0, PointsToPixels(size->width, x), PointsToPixels(size->length, y)};
  upright.WorkRect = {PointsToPixels(size->left, x), PointsToPixels(size->length - size->top, y),
                      PointsToPixels(size->right, x), PointsToPixels(size->length - size->bottom, y)};
  rect = TurnPaperRect(upright, DoGetOrientation());
  return static_cast<int32_t>(size - ppd->sizes);
}

void TCUPSPrinter::DoBeginDoc() {
  if (FCups->Job) throw Exception("TCUPSPrinter.DoBeginDoc already called. Maybe you forgot an EndDoc?");
  TCupsJobOptions options;
  options.Queue = FCups->Dest ? FCups->Dest->name : PrinterName();
  options.Title = Title;
  options.Copies = Copies();
  options.Raw = RawMode();
  // The document is laid out on the current paper of the paper list; the
  // queue is told to feed that paper (by its PPD keyword when it has a PPD).
  if (!RawMode()) {
    options.Paper = PaperSize().PaperName();
    bool ppdPapers = FCups->LoadPpd() && ppdFindOption(FCups->Ppd, "PageSize");
    if (!options.Paper.empty()) options.PaperOption = ppdPapers ? "PageSize" : "media";
  }
  FCups->CancelUncancelled();
  FCups->Refusal.Clear();
  FCups->Job = std::make_unique<TCupsJob>(options, SpoolBudget(FCups->FreeSpace), FCups->Refusal);
  if (auto* canvas = dynamic_cast<TFilePrinterCanvas*>(ExistingCanvas())) canvas->Output = FCups->Job.get();
}

bool TCUPSPrinter::DoDocumentRefused() const noexcept { return FCups->Refusal.Refused(); }

std::string TCUPSPrinter::DoRefusalMessage() const { return FCups->Refusal.Message(); }

void TCUPSPrinter::DoEndDoc(bool aborted) {
  if (auto* canvas = dynamic_cast<TFilePrinterCanvas*>(ExistingCanvas())) canvas->Output = nullptr;
  std::unique_ptr<TCupsJob> job = std::move(FCups->Job);
  if (!job) return;
  if (aborted) {
    job->Cancel();
    FCups->KeepUncancelled(*job);
    return;
  }
  try {
    job->Finish(Title, RawMode() ? std::string() : PaperSize().PaperName());
  } catch (...) {
    job->Cancel();
    FCups->KeepUncancelled(*job);
    throw;
  }
}

}  // namespace zorp
