/*
 * Keeps one current TApplication in a global that its constructor sets and its destructor clears,
 * and routes modal text forms, print dialogs and exception messages to the user interface. Once
 * FTerminated is set, the dialogs are skipped (the print dialog returns an empty result) and
 * exceptions go to stdout.
 */
#include "platform/application.h"

#include <cstdio>

#include "platform/errors.h"

namespace zorp {

namespace {
TApplication* GCurrentApplication = nullptr;
}

TApplication::TApplication(UserInterface& ui, std::vector<std::string> args) : FUi(ui), FArgs(std::move(args)) {
  GCurrentApplication = this;
}

TApplication::~TApplication() {
  // Cleared only while it still points here, so a newer application is not lost when an older one
  // ends.
  if (GCurrentApplication == this) GCurrentApplication = nullptr;
}

TApplication* CurrentApplication() { return GCurrentApplication; }

void TApplication::ShowModalTextForm(const std::string& caption, const std::string& text) {
  if (FTerminated) return;
  FUi.ShowTextForm(caption, text);
}

PrintDialogResult TApplication::ShowModalPrintDialog(const PrintDialogRequest& request) {
  if (FTerminated) return PrintDialogResult{};
  return FUi.ShowPrintDialog(request);
}

std::string ExceptionMessage(const std::exception& error) { return error.what(); }

std::string ExceptionClassName(const std::exception& error) {
  // Any other std::exception is named "Exception".
  if (auto* e = dynamic_cast<const Exception*>(&error)) return e->ClassName();
  return "Exception";
}

void TApplication::ShowException(const std::exception& error) {
  std::string message = ExceptionMessage(error);
  // "Disk full" becomes "Disk full."; an empty message stays empty.
  if (!message.empty() && message.back() != '.') message += '.';
  if (FTerminated) {
    std::fputs((message + "\n").c_str(), stdout);
    std::fflush(stdout);
    return;
  }
  MessageBoxRequest box;
  box.Caption = Title;
  box.Text = message + "\r\n\r\nPress OK to ignore and risk data corruption.\r\nPress Abort to kill the program.";
  box.Type = DialogType::Error;
  box.Buttons = {DialogButton::OK, DialogButton::Abort};
  box.DefaultButton = DialogButton::OK;
  FUi.MessageBox(box);
}

}  // namespace zorp
