/*
 * Each call appends its request to the matching public list, and answers come from the front of a
 * queue; an empty print queue gives a value-initialised result.
 */
#include "platform/scripted_ui.h"

namespace zorp {

DialogButton ScriptedUserInterface::MessageBox(const MessageBoxRequest& request) {
  Boxes.push_back(request);
  // The hook runs after the request is recorded, so it already sees this box in Boxes.
  if (OnBox) OnBox(request);
  if (BoxAnswers.empty()) return request.DefaultButton;
  DialogButton answer = BoxAnswers.front();
  BoxAnswers.pop_front();
  return answer;
}

void ScriptedUserInterface::ShowTextForm(const std::string& caption, const std::string& text) {
  TextForms.push_back({caption, text});
}

PrintDialogResult ScriptedUserInterface::ShowPrintDialog(const PrintDialogRequest& request) {
  PrintDialogs.push_back(request);
  if (PrintDialogAnswers.empty()) return PrintDialogResult{};
  PrintDialogResult answer = PrintDialogAnswers.front();
  PrintDialogAnswers.pop_front();
  return answer;
}

}  // namespace zorp
