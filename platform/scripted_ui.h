// A UserInterface for in-process tests: records every box, form and dialog,
// and answers message boxes from a queue (the default button when empty).
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "platform/ui.h"

namespace zorp {

class ScriptedUserInterface final : public UserInterface {
 public:
  struct TextForm {
    std::string Caption;
    std::string Text;
  };

  DialogButton MessageBox(const MessageBoxRequest& request) override;
  void ShowTextForm(const std::string& caption, const std::string& text) override;
  PrintDialogResult ShowPrintDialog(const PrintDialogRequest& request) override;

  std::vector<MessageBoxRequest> Boxes;
  std::vector<TextForm> TextForms;
  std::vector<PrintDialogRequest> PrintDialogs;

  std::deque<DialogButton> BoxAnswers;
  std::deque<PrintDialogResult> PrintDialogAnswers;  // empty: cancelled
  // Called when a box is shown, before it answers (for example to check
  // what the program had done by then).
  std::function<void(const MessageBoxRequest&)> OnBox;
};

}  // namespace zorp
