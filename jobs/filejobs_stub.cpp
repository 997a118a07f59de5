// File jobs and file groups are not printed by this version yet: the user
// is told so instead of the job vanishing silently.
#include "jobs/clientjob.h"
#include "platform/application.h"
#include "platform/ui.h"

namespace zorp {

namespace {

void RefuseFileJob(JobContext& context, const char* what) {
  ShowMessageBox(context.Application.Ui(), "Trellumo Error",
                 std::string("This version of Trellumo for Linux cannot print ") + what + " yet.", DialogType::Error);
  context.Application.Terminate();
}

}  // namespace

void PrintFileJob(JobContext& context, std::string_view) { RefuseFileJob(context, "file print jobs"); }
void PrintFileGroupJob(JobContext& context, std::string_view) { RefuseFileJob(context, "file group print jobs"); }

}  // namespace zorp
