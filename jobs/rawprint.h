// Raw printer commands: through "lpr" in raw mode to a CUPS queue, or over
// TCP to a network printer; and the temporary-file writer the file jobs share.
#pragma once

#include <functional>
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

// Finds a free name in folder for a new file: create is called with folder +
// name, then with stand-ins for it (NumberedName 2 to 5, then the name with
// a random number in its place, as many as needed) until it answers other
// than EEXIST; it answers 0 when it made the file under that path, else an
// errno value. Returns the path it made; raises EInOutError with any other
// answer. The few numbered tries keep the cost flat however many names are
// taken.
std::string CreateUnderFreeName(const std::string& folder, const std::string& name,
                                const std::function<int(const std::string& path)>& create);

// Writes data to a new file in the temporary folder and returns its full
// path. The file is created exclusively, readable by the user alone (0600),
// under name (which holds no "/") or, when that is taken, under a free
// stand-in (CreateUnderFreeName); an existing file is never opened. Raises
// EInOutError when no file can be created or written (a file it created is
// removed again).
std::string WriteTempFile(const std::string& name, std::string_view data);

// WriteTempFile for a file that comes with a folder of its own beside it:
// the folder path + folderSuffix is made (0700) together with the file, and a
// name counts as taken when either is.
std::string WriteTempFileWithFolder(const std::string& name, const std::string& folderSuffix, std::string_view data);

// Writes the commands (without their copies prefix) to a temporary file
// named by a new GUID and runs "lpr -#copies -Pqueue -o raw path", where the
// queue is printerName with blanks turned into "_". Once lpr has ended, it
// has handed the commands to the scheduler or failed for good, and nothing
// reads the file again: it is removed either way. lpr's status is not
// looked at. Raises EConvertError for a bad copies prefix.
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
