/*
 * Runs the program on the arguments after the program name, with a GTK interface and the system's
 * command runner.
 */
#include <string>
#include <vector>

#include "app/program.h"
#include "platform/process.h"
#include "platform/ui.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto ui = zorp::CreateGtkUserInterface();
  return zorp::RunProgram(args, *ui, zorp::SystemCommandRunner());
}
