#include "app/program.h"

#include <exception>

#include "app/appinfo.h"
#include "app/mainform.h"
#include "platform/application.h"
#include "printers/QivPrinters.h"

namespace zorp {

int RunProgram(const std::vector<std::string>& args, UserInterface& ui, CommandRunner& commands) {
  // The printer object lives from start-up to shutdown (a test may have
  // installed its own before); a document still open at the end is aborted.
  TPrinterObjectScope printerObject;
  TApplication application(ui, args);
  application.Title = ApplicationTitle;
  TfrmMain frmMain(application, commands);
  frmMain.FormCreate();
  try {
    frmMain.FormShow();
  } catch (const std::exception& error) {
    // Whether the user answers OK or Abort, the request is over: the form is
    // never seen, so going on would leave an invisible program running.
    application.ShowException(error);
  }
  return 0;
}

}  // namespace zorp
