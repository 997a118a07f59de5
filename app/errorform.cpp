/*
 * Shows the report text modally under the form's fixed caption.
 */
#include "app/errorform.h"

#include "platform/application.h"

namespace zorp {

void TfrmError::ShowModal() { FApplication.ShowModalTextForm(Caption, Memo1.Text); }

}  // namespace zorp
