// Raw printer commands: through "lpr" in raw mode to a CUPS queue, or over
// TCP to a network printer; and the temporary-file writer the file jobs share.
#pragma once

#include <string>
#include <string_view>

namespace zorp {

class CommandRunner;
class UserInterface;

// How long a network printer may keep a copy waiting.
struct NetworkPrinterTimeouts {
  int ConnectMs = 1500;  // to accept the connection
  // To take any further byte of the job; the same ten minutes the server
  // exchange waits, since a label printer stops reading while its roll is
  // changed.
  int SendIdleMs = 600000;
};

// Writes data to a new file in the temporary folder and returns its full
// path. The file is created exclusively, readable by the user alone (0600),
// under name (which holds no "/") or, when that is taken, under the first
// free NumberedName of it; an existing file is never opened. Raises
// EInOutError when no file can be created or written (a file it created is
// removed again).
std::string WriteTempFile(const std::string& name, std::string_view data);

// Writes the commands (without their copies prefix) to a temporary file
// named by a new GUID and runs "lpr -#copies -Pqueue -o raw path", where the
// queue is printerName with blanks turned into "_". The file stays; lpr's
// status is not looked at. Raises EConvertError for a bad copies prefix.
void PrintRawCommandsToQueue(CommandRunner& commands, const std::string& printerName, std::string_view data);

// Sends the commands to host:port once per copy, each copy over a new
// connection. Failures are shown in the error box, one per copy, and the
// result is false when any copy failed. A port outside 1 to 65535 or a host
// with a NUL byte is a connection error of every copy, and nothing is sent;
// a copy counts as sent once the printer has acknowledged all of it. A
// printer that takes no byte at all for SendIdleMs fails its copy like a
// socket error, and the connection is reset so that it cannot take the cut
// job for a whole one.
bool SendRawToNetworkPrinter(UserInterface& ui, const std::string& host, int port, std::string_view data,
                             const NetworkPrinterTimeouts& timeouts = {});

}  // namespace zorp
