/*
 * Runs one downloaded job buffer. ExecuteClientPrintJob splits the buffer and uses its target kind
 * to pick a printer: the default, one chosen by name, a network address, or the print dialog.
 * Dispatch then sends the payload to the file or file-group printers, or to the selected printer's
 * queue as raw commands. Every branch works through the global Printer selection, so the printer
 * is chosen before Dispatch runs. Recognised failures show the error box and terminate the
 * application. CopiesFromDialog is shared state that later lpr calls read.
 */
#include "jobs/clientjob.h"

#include "jobs/jobbuffer.h"
#include "jobs/rawprint.h"
#include "platform/application.h"
#include "platform/errors.h"
#include "platform/text.h"
#include "platform/ui.h"
#include "printers/QivPrinters.h"

namespace zorp {

// Set only by PrintOnDialogPrinter. PrintFileWithLpr then takes Printer's copies instead of the
// file's own copies tag.
bool CopiesFromDialog = false;

namespace {

void ShowJobError(JobContext& context, const std::string& text) {
  ShowMessageBox(context.Application.Ui(), "Trellumo Error", text, DialogType::Error);
}

void CloseMainForm(JobContext& context) { context.Application.Terminate(); }

// Prints on whatever printer is selected at the moment of the call. A payload that is neither a
// file job nor a file group goes out as raw commands.
void Dispatch(JobContext& context, std::string_view payload) {
  if (IsFileJob(payload)) {
    PrintFileJob(context, payload);
  } else if (IsFileGroupJob(payload)) {
    PrintFileGroupJob(context, payload);
  } else {
    PrintRawCommands(context.Commands, payload);
  }
}

// targetText is "name" or "name|flag". A flag of "1" falls back to the default printer when the
// name is not installed: "Office|1" with no Office printer prints on the default, while "Office"
// or "Office|0" shows the error and closes the form.
void PrintOnNamedPrinter(JobContext& context, std::string_view payload, std::string_view targetText) {
  const std::vector<std::string> fields = SplitDelimited(targetText, '|');
  if (fields.empty()) RaiseListIndexError(0);
  if (SelectPrinterByName(fields[0])) {
    Dispatch(context, payload);
  } else if (fields.size() >= 2 && fields[1] == "1") {
    Printer->SetPrinterIndex(-1);
    Dispatch(context, payload);
  } else {
    ShowJobError(context, "The specified printer name \"" + fields[0] +
                              "\" does not exist or is not installed in this machine.");
    CloseMainForm(context);
  }
}

void PrintOnNetworkPrinter(JobContext& context, std::string_view payload, std::string_view targetText) {
  const std::vector<std::string> fields = SplitDelimited(targetText, '|');
  if (fields.size() != 3) {
    ShowJobError(context, "Invalid Network (IP/Ethernet) Printer info.");
    CloseMainForm(context);
    return;
  }
  const std::string& host = fields[0].empty() ? fields[1] : fields[0];
  const int32_t port = StrToInt(fields[2]);
  if (!SendRawToNetworkPrinter(context.Application.Ui(), host, port, payload, context.NetworkTimeouts))
    CloseMainForm(context);
}

// The dialog starts from the current printer list, selection and copies. Cancelling closes the
// form and prints nothing.
void PrintOnDialogPrinter(JobContext& context, std::string_view payload) {
  PrintDialogRequest request;
  request.Printers = Printer->Printers();
  request.PrinterIndex = Printer->PrinterIndex();
  request.Copies = Printer->Copies();
  PrintDialogResult answer = context.Application.ShowModalPrintDialog(request);
  if (!answer.Accepted) {
    CloseMainForm(context);
    return;
  }
  Printer->SetPrinter(answer.PrinterName);
  Printer->SetCopies(answer.Copies);
  // From here on, every file that reaches lpr in this run prints with the dialog's copies.
  CopiesFromDialog = true;
  if (IsFileJob(payload) || IsFileGroupJob(payload)) {
    Dispatch(context, payload);
  } else {
    // lpr runs once per copy chosen in the dialog; a copies prefix still applies to each run.
    for (int32_t runs = 0; Printer->Copies() > runs; ++runs) PrintRawCommands(context.Commands, payload);
  }
}

}  // namespace

void ExecuteClientPrintJob(JobContext& context, std::string_view buffer) {
  const JobBufferParts job = SplitJobBuffer(buffer);
  // A non-empty Error means the buffer could not be split, so nothing is printed.
  if (!job.Error.empty()) {
    ShowJobError(context, job.Error);
    CloseMainForm(context);
    return;
  }
  switch (job.Kind) {
    case static_cast<uint8_t>(PrinterTargetKind::DefaultPrinter):
      // Index -1 is the system default printer, the same value SelectPrinterByName sets for
      // "default".
      Printer->SetPrinterIndex(-1);
      Dispatch(context, job.Payload);
      break;
    case static_cast<uint8_t>(PrinterTargetKind::NamedPrinter):
      PrintOnNamedPrinter(context, job.Payload, job.TargetText);
      break;
    case static_cast<uint8_t>(PrinterTargetKind::ParallelPort):
      ShowJobError(context,
                   "Direct printing to LPT port is not supported. Use CUPS to install the LPT printer and then specify "
                   "the assigned printer name instead of the LPT port number.");
      CloseMainForm(context);
      break;
    case static_cast<uint8_t>(PrinterTargetKind::SerialPort):
      ShowJobError(context,
                   "Direct printing to Serial port (RS232) is not supported. Use CUPS to install the Serial (RS232) "
                   "printer and then specify the assigned printer name instead of the Serial port info.");
      CloseMainForm(context);
      break;
    case static_cast<uint8_t>(PrinterTargetKind::NetworkPrinter):
      PrintOnNetworkPrinter(context, job.Payload, job.TargetText);
      break;
    case static_cast<uint8_t>(PrinterTargetKind::DialogPrinter):
      PrintOnDialogPrinter(context, job.Payload);
      break;
    default:
      break;  // an unknown target: the job is skipped
  }
}

// The index passed on is the position in Printer->Printers(), so the first exact, case-sensitive
// match wins.
bool SelectPrinterByName(const std::string& name) {
  if (LowerCase(name) == "default") {
    Printer->SetPrinterIndex(-1);
    return true;
  }
  const std::vector<std::string>& names = Printer->Printers();
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) {
      Printer->SetPrinterIndex(static_cast<int32_t>(i));
      return true;
    }
  }
  return false;
}

// The queue is the name of whichever printer is selected when this is called.
void PrintRawCommands(CommandRunner& commands, std::string_view data) {
  PrintRawCommandsToQueue(commands, Printer->PrinterName(), data);
}

}  // namespace zorp
