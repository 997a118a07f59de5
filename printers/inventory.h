// The printer inventory reported to the server: the installed printer names
// and a JSON description of each printer, both Base64-encoded.
#pragma once

#include <string>
#include <string_view>

namespace zorp {

class CommandRunner;

// The names of the global Printer's list joined by "|" and Base64-encoded;
// the empty text when there is no printer. Raises when the list cannot be read.
std::string EncodeInstalledPrinterNames();

// The Base64 of the printer-details JSON array, or of its error text. Runs
// "lpstat" and "lpoptions" through commands. Catches its own failures.
std::string BuildPrinterDetailsJson(CommandRunner& commands);

// A text as the inside of a JSON string value, for any bytes at all: the
// quote and the backslash escaped, control characters as \b \f \n \r \t or
// \u00XX, and every byte that is not part of well-formed UTF-8 as \ufffd
// (one per maximal ill-formed subpart). Well-formed UTF-8 passes unchanged,
// so a parser gives back the text itself wherever it was valid.
std::string JsonEscape(std::string_view text);

}  // namespace zorp
