#include "jobs/rawprint.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "jobs/jobbuffer.h"
#include "platform/errors.h"
#include "platform/filedescriptor.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "platform/text.h"
#include "platform/ui.h"

namespace zorp {

namespace {

// The numbered stand-ins tried for a taken name, "name (2)" to this one;
// random ones follow.
constexpr int LastNumberedStandIn = 5;

[[noreturn]] void RaiseInOut(const std::string& path, int code) {
  throw EInOutError(std::string(std::strerror(code)) + ": \"" + path + "\"");
}

void ShowError(UserInterface& ui, const std::string& text) {
  ShowMessageBox(ui, "Trellumo Error", text, DialogType::Error);
}

// NumberedName with a random number of 12 digits: with any number of the
// user's files beside it, a free one is found in a try or two.
std::string RandomStandIn(const std::string& name) {
  static std::mt19937_64 random{std::random_device{}()};
  std::uniform_int_distribution<uint64_t> numbers(100'000'000'000, 999'999'999'999);
  return NumberedName(name, numbers(random));
}

void WriteAll(TFileDescriptor& fd, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    const ssize_t put = ::write(fd.Get(), data.data(), data.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      RaiseInOut(path, errno);
    }
    data.remove_prefix(static_cast<size_t>(put));
  }
  if (!fd.Close()) RaiseInOut(path, errno);
}

// The folder is shared and its names are predictable: only a file this call
// creates is ever written, so a file of the user's, one planted by someone
// else or one of a request running beside us stays untouched.
std::string WriteNewTempFile(const std::string& name, const std::string* folderSuffix, std::string_view data) {
  const std::string folder = TempFolder();
  // An empty name is the folder itself; a NUL would cut the name short.
  if (name.empty()) RaiseInOut(folder + name, EISDIR);
  if (name.find('\0') != std::string::npos || name.find('/') != std::string::npos) RaiseInOut(folder + name, EINVAL);
  int made = -1;
  const std::string path = CreateUnderFreeName(folder, name, [&made, folderSuffix](const std::string& candidate) {
    if (folderSuffix && ::mkdir((candidate + *folderSuffix).c_str(), 0700) != 0) return errno;
    made = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (made >= 0) return 0;
    const int code = errno;
    if (folderSuffix) ::rmdir((candidate + *folderSuffix).c_str());
    return code;
  });
  TFileDescriptor fd(made);
  try {
    WriteAll(fd, path, data);
  } catch (...) {
    ::unlink(path.c_str());
    if (folderSuffix) ::rmdir((path + *folderSuffix).c_str());
    throw;
  }
  return path;
}

}  // namespace

std::string CreateUnderFreeName(const std::string& folder, const std::string& name,
                                const std::function<int(const std::string& path)>& create) {
  for (int n = 1;; ++n) {
    const std::string path = folder + (n == 1                     ? name
                                       : n <= LastNumberedStandIn ? NumberedName(name, n)
                                                                  : RandomStandIn(name));
    const int answer = create(path);
    if (answer == 0) return path;
    if (answer != EEXIST) RaiseInOut(path, answer);
  }
}

std::string WriteTempFile(const std::string& name, std::string_view data) {
  return WriteNewTempFile(name, nullptr, data);
}

std::string WriteTempFileWithFolder(const std::string& name, const std::string& folderSuffix, std::string_view data) {
  return WriteNewTempFile(name, &folderSuffix, data);
}

void PrintRawCommandsToQueue(CommandRunner& commands, const std::string& printerName, std::string_view data) {
  int32_t start = 0;
  const int32_t copies = ParseRawCopies(data, start);
  std::string guid = NewGuidText();
  const std::string path = WriteTempFile(guid.substr(1, guid.size() - 2), data.substr(static_cast<size_t>(start)));
  std::string queue = printerName;
  for (char& c : queue)
    if (c == ' ') c = '_';
  commands.RunShell("lpr -#" + std::to_string(copies) + " " + ShellQuote("-P" + queue) + " -o raw " + ShellQuote(path));
  ::unlink(path.c_str());
}

bool SendRawToNetworkPrinter(UserInterface& ui, const std::string& host, int port, std::string_view data,
                             const NetworkPrinterTimeouts& timeouts) {
  int32_t start = 0;
  const int32_t copies = ParseRawCopies(data, start);
  const std::string_view commands = data.substr(static_cast<size_t>(start));
  bool ok = true;
  for (int32_t copy = 0; copy < copies; ++copy) {
    TTcpSocket socket;
    try {
      int result = socket.Connect(host, port, timeouts.ConnectMs);
      if (result != 0) {
        ShowError(ui, "Could not connect to \"" + host + "\". Connection Error: " + std::to_string(result));
        ok = false;
      } else {
        socket.SendAll(commands, timeouts.SendIdleMs);
      }
    } catch (const ESocketError& e) {
      socket.Abort();
      ShowError(ui, "Could not connect to \"" + host + "\".\r\nError: " + std::to_string(e.ErrorCode()) + " - " +
                        e.Message());
      ok = false;
    }
  }
  return ok;
}

}  // namespace zorp
