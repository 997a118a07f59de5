// The error-report form: one read-only multi-line text filling a fixed
// 564 x 305 client area, shown modally with the whole exchange after a server
// answered with an unexpected status.
#pragma once

#include <string>

namespace zorp {

class TApplication;

class TfrmError {
 public:
  static constexpr char Caption[] = "Error Report - Trellumo Processor";

  explicit TfrmError(TApplication& application) : FApplication(application) {}

  struct TMemo {
    std::string Text = "Memo1";
  };
  TMemo Memo1;

  // Returns when the user has closed the form; at once, showing nothing,
  // once the application has been terminated.
  void ShowModal();

 private:
  TApplication& FApplication;
};

}  // namespace zorp
