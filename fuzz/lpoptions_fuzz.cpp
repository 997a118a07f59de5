// libFuzzer target: the lpoptions attribute line. Any line is split without
// fault; and for a line printed as the tool prints a queue, whatever its
// description and location hold, the queue's own device URI and state are
// read back exactly, once each, and so is its sharing while neither text
// holds a quote (with quotes, the two can imitate the attributes between
// them in a way the line cannot tell from the tool's own).
// Input: description, NUL, location, NUL, then bytes choosing the rest.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "printers/lpoptions_line.h"

namespace {

// As "lpoptions -p" prints one attribute.
std::string Printed(const std::string& name, const std::string& value) {
  if (value.empty()) return name;
  if (value.find_first_of(" \t") != std::string::npos) return name + "='" + value + "'";
  return name + "=" + value;
}

bool NoQuote(const std::vector<std::string>& parts) {
  return parts[0].find('\'') == std::string::npos && parts[1].find('\'') == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  (void)zorp::SplitLpoptionsAttributes(input);

  std::vector<std::string> parts;
  for (size_t start = 0;;) {
    size_t nul = input.find('\0', start);
    parts.push_back(input.substr(start, nul - start));
    if (nul == std::string::npos) break;
    start = nul + 1;
  }
  parts.resize(3);
  unsigned choice = parts[2].empty() ? 0 : static_cast<unsigned char>(parts[2][0]);
  const std::string uri = (choice & 1) ? "ipp://printer.lan/ipp/print" : "usb://Maker/Model?serial=1";
  const std::string shared = (choice & 2) ? "true" : "false";
  const std::string state = std::to_string(3 + (choice >> 2) % 3);
  const std::string line = Printed("copies", "1") + " " + Printed("device-uri", uri) + " " +
                           Printed("printer-info", parts[0]) + " " + Printed("printer-is-accepting-jobs", "true") +
                           " " + Printed("printer-is-shared", shared) + " " + Printed("printer-location", parts[1]) +
                           " " + Printed("printer-make-and-model", "Generic PostScript Printer") + " " +
                           Printed("printer-state", state) + " " + Printed("printer-type", "10498124");
  if (line.size() > 10240) return 0;  // the tool cuts its line there

  int uris = 0, shares = 0, states = 0;
  for (const std::string& attribute : zorp::SplitLpoptionsAttributes(line)) {
    if (attribute.starts_with("device-uri=")) {
      if (attribute != "device-uri=" + uri) __builtin_trap();
      ++uris;
    } else if (attribute.starts_with("printer-is-shared=")) {
      if (attribute != "printer-is-shared=" + shared && NoQuote(parts)) __builtin_trap();
      ++shares;
    } else if (attribute.starts_with("printer-state=")) {
      if (attribute != "printer-state=" + state) __builtin_trap();
      ++states;
    }
  }
  if (uris != 1 || states != 1) __builtin_trap();
  if (NoQuote(parts) && shares != 1) __builtin_trap();
  return 0;
}
