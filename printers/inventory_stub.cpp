// Placeholder until the printer object exists: no printers.
#include "printers/inventory.h"

#include "platform/text.h"

namespace zorp {

std::string EncodeInstalledPrinterNames() { return ""; }
std::string BuildPrinterDetailsJson(CommandRunner&) { return Base64Encode("[]"); }
std::string JsonEscape(const std::string& text) { return text; }

}  // namespace zorp
