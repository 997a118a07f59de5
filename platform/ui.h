// The user interface seam: modal message boxes, the error-report form and
// the print dialog. The program uses the GTK implementation; tests use
// ScriptedUserInterface, which records what was shown and answers as told.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zorp {

enum class DialogType { Warning, Error, Information, Confirmation, Custom };

enum class DialogButton { None, OK, Cancel, Abort, Retry, Ignore, Yes, No, Close };

struct MessageBoxRequest {
  std::string Caption;
  std::string Text;
  DialogType Type = DialogType::Information;
  std::vector<DialogButton> Buttons{DialogButton::OK};
  DialogButton DefaultButton = DialogButton::OK;
};

struct PrintDialogRequest {
  std::vector<std::string> Printers;  // queue names, in the printer object's order
  int PrinterIndex = 0;               // the one shown as selected
  int Copies = 1;
};

struct PrintDialogResult {
  bool Accepted = false;
  std::string PrinterName;  // the queue the user chose
  int Copies = 1;
};

class UserInterface {
 public:
  virtual ~UserInterface() = default;
  // Shows a modal message box and returns the button pressed; closing the
  // box without a button answers Cancel.
  virtual DialogButton MessageBox(const MessageBoxRequest& request) = 0;
  // Shows a modal form with one read-only multi-line text of 564 x 305
  // pixels and returns when the user closes it.
  virtual void ShowTextForm(const std::string& caption, const std::string& text) = 0;
  // Shows the modal print dialog.
  virtual PrintDialogResult ShowPrintDialog(const PrintDialogRequest& request) = 0;
};

// GTK 3 implementation. Without a display it writes each message to
// standard error and answers with the default button (dialogs: cancelled).
std::unique_ptr<UserInterface> CreateGtkUserInterface();

// The text with a line feed added wherever a line (ended by CR, LF or the
// text's end) would run past maxChars characters of UTF-8, after the last
// blank of its final tenth when there is one, so that no word is cut where it
// can be helped. A text widget lays out a whole line at once, at a cost that
// grows faster than the line, so the report form shows a body this way.
std::string BreakLongLines(std::string_view text, size_t maxChars);

// Convenience for the usual box: caption, text, icon, one OK button.
void ShowMessageBox(UserInterface& ui, const std::string& caption, const std::string& text, DialogType type);

}  // namespace zorp
