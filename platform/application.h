// The application object: title, program arguments, the termination flag
// that closing the main form sets, and the report of uncaught exceptions.
// One instance lives for a run of the program; CurrentApplication() reaches
// it from routines that are not methods of the main form.
#pragma once

#include <exception>
#include <string>
#include <vector>

#include "platform/ui.h"

namespace zorp {

class TApplication {
 public:
  TApplication(UserInterface& ui, std::vector<std::string> args);
  ~TApplication();
  TApplication(const TApplication&) = delete;
  TApplication& operator=(const TApplication&) = delete;

  UserInterface& Ui() { return FUi; }
  const std::vector<std::string>& Args() const { return FArgs; }

  std::string Title;

  // Set by closing the main form. Modal forms opened afterwards close at
  // once as cancelled; message boxes still wait.
  bool Terminated() const { return FTerminated; }
  void Terminate() { FTerminated = true; }

  // The modal text form (the error report). Returns at once, without
  // showing anything, once the application is terminated.
  void ShowModalTextForm(const std::string& caption, const std::string& text);
  // The modal print dialog; cancelled at once once terminated.
  PrintDialogResult ShowModalPrintDialog(const PrintDialogRequest& request);

  // Reports an exception that no routine caught: while the main form is open
  // a box captioned with the title with OK (default) and Abort; once closed,
  // the message goes to standard output.
  void ShowException(const std::exception& error);

 private:
  UserInterface& FUi;
  std::vector<std::string> FArgs;
  bool FTerminated = false;
};

// The running application object, or nullptr.
TApplication* CurrentApplication();

// The exception's message as the user sees it.
std::string ExceptionMessage(const std::exception& error);
// The exception's class name ("Exception" for the base and foreign ones).
std::string ExceptionClassName(const std::exception& error);

}  // namespace zorp
