// The printer inventory reported to the server: the installed printer names
// and a JSON description of each printer, both Base64-encoded.
#pragma once

#include <string>

namespace zorp {

class CommandRunner;

// The names of the global Printer's list joined by "|" and Base64-encoded;
// the empty text when there is no printer. Raises when the list cannot be read.
std::string EncodeInstalledPrinterNames();

// The Base64 of the printer-details JSON array, or of its error text. Runs
// "lpstat" and "lpoptions" through commands. Catches its own failures.
std::string BuildPrinterDetailsJson(CommandRunner& commands);

// Escapes a text for a JSON string value.
std::string JsonEscape(const std::string& text);

}  // namespace zorp
