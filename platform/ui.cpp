#include "platform/ui.h"

namespace zorp {

void ShowMessageBox(UserInterface& ui, const std::string& caption, const std::string& text, DialogType type) {
  MessageBoxRequest box;
  box.Caption = caption;
  box.Text = text;
  box.Type = type;
  ui.MessageBox(box);
}

}  // namespace zorp
