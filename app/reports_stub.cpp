// Report routines whose exchange is not built yet: each keeps the contract
// the dispatcher relies on and closes the main form.
#include "app/mainform.h"

namespace zorp {

void TfrmMain::Ping(const std::string&) { Close(); }
void TfrmMain::SendInstalledPrinters(const std::string&) { Close(); }
void TfrmMain::SendInstalledPrintersInfo(const std::string&) { Close(); }
void TfrmMain::SendInstalledVersion(const std::string&) { Close(); }

}  // namespace zorp
