// The common ground of job-printer tests: a temporary folder, the scripted
// user interface with its application object, recorded external commands,
// and the scripted printer the fixture installs as the global Printer.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "platform/application.h"
#include "platform/scripted_ui.h"
#include "printers/QivPrinters.h"
#include "support/fake_printer.h"
#include "support/test_support.h"

namespace zorp::test {

class JobTest : public ::testing::Test {
 protected:
  // Installs a scripted printer as the global Printer until the test ends;
  // configure it through the returned reference before its first use.
  TFakePrinter& InstallFakePrinter() {
    auto fake = std::make_unique<TFakePrinter>();
    printer = fake.get();
    scope = std::make_unique<TPrinterObjectScope>(std::move(fake));
    return *printer;
  }

  TempDir temp;
  ScriptedUserInterface ui;
  TApplication app{ui, {}};
  RecordingCommandRunner commands;
  TFakePrinter* printer = nullptr;
  std::unique_ptr<TPrinterObjectScope> scope;
};

}  // namespace zorp::test
