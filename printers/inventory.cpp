// The printer inventory: names and details of the installed printers, from
// the global Printer and the CUPS command-line tools.
#include "printers/inventory.h"

#include <array>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/application.h"
#include "platform/errors.h"
#include "platform/process.h"
#include "platform/text.h"
#include "printers/QivPrinters.h"
#include "printers/lpoptions_line.h"

namespace zorp {

namespace {

constexpr std::array<std::string_view, 6> NetworkPortPrefixes = {"ipp", "http",           "socket",
                                                                 "lpd", "canonijnetwork", "smb"};

TPrinter& ThePrinter() {
  if (!Printer) throw EPrinter("No printer object");
  return *Printer;
}

std::string Quoted(const std::string& text) { return "\"" + JsonEscape(text) + "\""; }

std::string Member(std::string_view key, const std::string& value) {
  return "\"" + std::string(key) + "\":" + value + ",";
}

std::string Bool(bool value) { return value ? "true" : "false"; }

// The queue name of an lpstat line: the text before its first blank, empty
// when the line has none.
std::string QueueNameOf(const std::string& line) {
  size_t blank = line.find(' ');
  return blank == std::string::npos ? std::string() : Trim(line.substr(0, blank + 1));
}

// The lpstat line of a printer is the one that names its queue: "lpstat"
// lists queues in its own order, while the printer list puts the default
// first. An instance "Q/I" is a queue Q with options of its own.
std::string QueueFor(const std::vector<std::string>& lpstatLines, const std::string& printerName, size_t index) {
  std::string queue = printerName.substr(0, printerName.find('/'));
  for (const std::string& line : lpstatLines) {
    std::string name = QueueNameOf(line);
    if (!name.empty() && SameText(name, queue)) return name;
  }
  RaiseListIndexError(static_cast<long long>(index));
}

// The choices of an option line as JSON strings joined by ",": the text
// after the first ":", split at single blanks; the tool marks the current
// choice with "*".
void AppendChoices(const std::string& line, std::string& elements) {
  size_t colon = line.find(':');
  std::string choices = colon == std::string::npos ? line : line.substr(colon + 1);
  for (const std::string& item : SplitDelimited(choices, ' ', Delimiting::Strict)) {
    if (item.empty()) continue;
    std::string choice;
    for (char c : item) {
      if (c != '*') choice += c;
    }
    if (!elements.empty()) elements += ",";
    elements += Quoted(choice);
  }
}

bool IsNetworkPort(const std::string& port) {
  for (std::string_view prefix : NetworkPortPrefixes) {
    if (StartsText(prefix, port)) return true;
  }
  return false;
}

std::string PrinterObject(CommandRunner& commands, TPrinter& printer, const std::string& name, const std::string& queue,
                          const std::string& defaultName) {
  std::vector<std::string> optionLines = commands.RunProgram("lpoptions", {"-p", queue, "-l"});
  std::vector<std::string> attributeLines = commands.RunProgram("lpoptions", {"-p", queue});
  if (attributeLines.empty()) RaiseListIndexError(0);
  // A description or location with a line break goes on over further lines.
  std::string attributeText = attributeLines[0];
  for (size_t i = 1; i < attributeLines.size(); ++i) attributeText += "\n" + attributeLines[i];
  std::vector<std::string> attributes = SplitLpoptionsAttributes(attributeText);

  std::string text = "{" + Member("name", Quoted(name));
  std::string trays, papers;
  bool duplex = false;
  for (const std::string& line : optionLines) {
    if (StartsText("InputSlot", line)) {
      AppendChoices(line, trays);
    } else if (StartsText("PageSize", line)) {
      AppendChoices(line, papers);
    } else if (ContainsText(line, "Duplex")) {
      duplex = true;
    }
  }
  text += Member("trays", "[" + trays + "]");
  text += Member("papers", "[" + papers + "]");
  text += Member("isBIDIEnabled", "false");
  text += Member("duplex", Bool(duplex));
  text += Member("isDefault", Bool(name == defaultName));
  text += Member("hRes", std::to_string(printer.XDPI()));
  text += Member("vRes", std::to_string(printer.YDPI()));

  std::string port;
  try {
    for (const std::string& attribute : attributes) {
      if (StartsText("device-uri=", attribute)) {
        port = attribute.substr(11);
        text += Member("portName", Quoted(port));
      } else if (StartsText("printer-is-shared=", attribute)) {
        // Only a Boolean: the text stands in the JSON without quotes.
        text += Member("isShared", Bool(SameText(attribute.substr(18), "true")));
      } else if (StartsText("printer-state=", attribute)) {
        text += Member("isConnected", Bool(attribute.substr(14) != "5"));
      }
    }
  } catch (const std::exception&) {
    // A printer whose attributes cannot be read keeps the members so far.
  }
  bool network = IsNetworkPort(port);
  text += Member("isLocal", Bool(!network));
  text += Member("isNetwork", Bool(network));
  text.back() = '}';
  return text;
}

std::string ErrorText(const std::string& printerName, const std::string& message) {
  return "[{\"Error\":" + Quoted("Printer Name: " + printerName + " - Error: " + message) + "}]";
}

}  // namespace

std::string EncodeInstalledPrinterNames() {
  const std::vector<std::string>& names = ThePrinter().Printers();
  if (names.empty()) return "";
  std::string joined;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) joined += "|";
    joined += names[i];
  }
  return Base64Encode(joined);
}

std::string BuildPrinterDetailsJson(CommandRunner& commands) {
  std::string text = "[";
  std::string inWork;
  try {
    std::vector<std::string> lpstatLines = commands.RunProgram("lpstat", {"-a"});
    TPrinter& printer = ThePrinter();
    printer.SetPrinterIndex(-1);
    std::string defaultName = printer.PrinterName();
    size_t count = printer.Printers().size();
    for (size_t i = 0; i < count; ++i) {
      printer.SetPrinterIndex(static_cast<int32_t>(i));
      inWork = printer.PrinterName();
      std::string queue = QueueFor(lpstatLines, inWork, i);
      text += PrinterObject(commands, printer, inWork, queue, defaultName) + ",";
    }
    if (text.back() == ',') text.pop_back();
    text += "]";
  } catch (const std::exception& error) {
    text = ErrorText(inWork, ExceptionMessage(error));
  }
  return Base64Encode(text);
}

namespace {

// How many bytes from at form one UTF-8 sequence, and whether it is whole
// and well formed. An ill-formed one covers its maximal subpart (the lead
// byte and the continuation bytes that could still have begun a valid
// sequence), as decoders that substitute U+FFFD count it.
std::pair<size_t, bool> Utf8Sequence(std::string_view text, size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  size_t continuations = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range of the first continuation byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    continuations = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    continuations = 2;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    continuations = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing beyond U+10FFFF
  } else {
    return {1, false};
  }
  size_t length = 1;
  for (size_t k = 0; k < continuations; ++k, ++length) {
    if (at + length >= text.size()) return {length, false};
    const auto byte = static_cast<unsigned char>(text[at + length]);
    if (byte < (k == 0 ? low : 0x80) || byte > (k == 0 ? high : 0xBF)) return {length, false};
  }
  return {length, true};
}

}  // namespace

std::string JsonEscape(std::string_view text) {
  constexpr char Hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 8);
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const auto [length, valid] = Utf8Sequence(text, i);
      if (valid) {
        out.append(text.substr(i, length));
      } else {
        out += "\\ufffd";
      }
      i += length;
      continue;
    }
    ++i;
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += Hex[c >> 4];
          out += Hex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
        break;
    }
  }
  return out;
}

}  // namespace zorp
