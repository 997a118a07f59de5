// Placeholder until the PDF job printer is built: the user is told.
#include "jobs/clientjob.h"
#include "jobs/fileprinters.h"
#include "platform/application.h"
#include "platform/ui.h"

namespace zorp {

void PrintPdfFile(JobContext& context, const std::string&, int32_t) {
  ShowMessageBox(context.Application.Ui(), "Trellumo Error", "This version cannot print PDF job files yet.",
                 DialogType::Error);
  context.Application.Terminate();
}

}  // namespace zorp
