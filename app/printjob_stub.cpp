// The print request is not built yet: it keeps the contract the dispatcher
// relies on and closes the main form.
#include "app/mainform.h"

namespace zorp {

void TfrmMain::ProcessPrintJob(const std::string&) { Close(); }
void TfrmMain::ProcessClientPrintJob(const std::string&) {}

}  // namespace zorp
