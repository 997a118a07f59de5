// Placeholder until the TIFF printer is built: the user is told.
#include "jobs/clientjob.h"
#include "jobs/fileprinters.h"
#include "platform/application.h"
#include "platform/ui.h"

namespace zorp {

namespace {
void Refuse(JobContext& context, const char* what) {
  ShowMessageBox(context.Application.Ui(), "Trellumo Error", std::string("This version cannot print ") + what + " yet.",
                 DialogType::Error);
  context.Application.Terminate();
}
}  // namespace

void PrintTiffFile(JobContext& context, const std::string&, int32_t) { Refuse(context, "TIFF job files"); }

}  // namespace zorp
