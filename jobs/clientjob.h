// Execution of one downloaded print job: the job buffer's printer target
// selects the printer (default, by name, network address, print dialog) and
// the payload goes to the file printers or, as raw commands, to the queue.
#pragma once

#include <string>
#include <string_view>

#include "jobs/rawprint.h"

namespace zorp {

class TApplication;
class CommandRunner;

// What job execution needs of the program: the application object (its user
// interface, and closing the main form, which only terminates it) and the
// runner of external commands.
struct JobContext {
  TApplication& Application;
  CommandRunner& Commands;
  NetworkPrinterTimeouts NetworkTimeouts{};
  // The profile folder LibreOffice converts with when it is the user's own.
  std::string SharedLibreOfficeProfile = "/tmp/LibO_Conversion";
};

// True once the user confirmed a print dialog; never reset during a run.
extern bool CopiesFromDialog;

// Runs one job buffer. Recognised failures are shown in the error box and
// close the main form; later jobs still run. Other exceptions leave it.
void ExecuteClientPrintJob(JobContext& context, std::string_view buffer);

// "default" in any letter case selects the system default printer; else the
// first printer named exactly name. False, selection unchanged, otherwise.
bool SelectPrinterByName(const std::string& name);

// Raw commands to the selected printer's queue through "lpr" in raw mode
// (PrintRawCommandsToQueue: the file is removed once lpr has ended).
void PrintRawCommands(CommandRunner& commands, std::string_view data);

// A single file job ("qelPF:") and a ZIP file group ("qelPFG:").
void PrintFileJob(JobContext& context, std::string_view payload);
void PrintFileGroupJob(JobContext& context, std::string_view payload);

}  // namespace zorp
