// The program body: one run carries out the request of its command line.
#pragma once

#include <string>
#include <vector>

namespace zorp {

class UserInterface;
class CommandRunner;

// Sets up the application object and the main form, runs the dispatcher and
// reports an exception that escaped it. Returns the exit code (always 0).
int RunProgram(const std::vector<std::string>& args, UserInterface& ui, CommandRunner& commands);

}  // namespace zorp
