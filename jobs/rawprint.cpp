#include "jobs/rawprint.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "jobs/jobbuffer.h"
#include "platform/errors.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "platform/text.h"
#include "platform/ui.h"

namespace zorp {

namespace {

// How many numbered stand-ins for a taken name are tried before giving up.
constexpr int MaxNumberedTempNames = 10000;

[[noreturn]] void RaiseInOut(const std::string& path, int code) {
  throw EInOutError(std::string(std::strerror(code)) + ": \"" + path + "\"");
}

void ShowError(UserInterface& ui, const std::string& text) {
  ShowMessageBox(ui, "Trellumo Error", text, DialogType::Error);
}

}  // namespace

std::string WriteTempFile(const std::string& name, std::string_view data) {
  const std::string folder = TempFolder();
  // The folder is shared and its names are predictable: only a file this
  // call creates is ever written, so a file of the user's, one planted by
  // someone else or one of a request running beside us stays untouched.
  std::string path = folder + name;
  // An empty name is the folder itself; a NUL would cut the name short.
  if (name.empty()) RaiseInOut(path, EISDIR);
  if (name.find('\0') != std::string::npos || name.find('/') != std::string::npos) RaiseInOut(path, EINVAL);
  int fd = -1;
  for (int n = 2; fd < 0; ++n) {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) break;
    if (errno != EEXIST || n > MaxNumberedTempNames) RaiseInOut(path, errno);
    path = folder + NumberedName(name, n);
  }
  while (!data.empty()) {
    ssize_t put = ::write(fd, data.data(), data.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      ::close(fd);
      ::unlink(path.c_str());
      RaiseInOut(path, code);
    }
    data.remove_prefix(static_cast<size_t>(put));
  }
  if (::close(fd) != 0) {
    int code = errno;
    ::unlink(path.c_str());
    RaiseInOut(path, code);
  }
  return path;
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
