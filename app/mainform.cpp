/*
 * Turns the program's arguments into requests. FormShow first handles the no-argument and
 * protocol-registration cases. It then decides whether a single argument holding the scheme marker
 * and one of UrlFormMarkers is the URL form, splits that into items, and dispatches each item by
 * the first marker it contains to a request routine or to StoreProxySetting. Proxy changes from
 * the URL form need the user's consent unless they change nothing.
 */
#include "app/mainform.h"

#include <array>
#include <string_view>

#include "app/appinfo.h"
#include "app/settings.h"
#include "platform/application.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/ui.h"
#include "platform/urlcodec.h"

namespace zorp {

namespace {

constexpr std::string_view SchemeMarker = "trellumovi:";
constexpr std::string_view AboutMarker = "-about";
constexpr std::string_view RegisterMarker = "-regProtocol";

// Any of these in the single argument makes it the URL form.
constexpr std::array<std::string_view, 11> UrlFormMarkers = {
    "-proxyHost:", "-proxyPort:", "-proxyUser:", "-proxyPass:", "-proxyAuth:", "zorpping",
    "-about",      "-getPrinters:", "-getPrintersInfo:", "-getZorpVersion:", "-update:"};

// The rest of an item: as many leading characters dropped as the marker has,
// wherever the marker stands.
std::string Rest(const std::string& item, std::string_view marker) {
  // An item no longer than the marker gives the empty text.
  return item.size() > marker.size() ? item.substr(marker.size()) : std::string();
}

// A value as the confirmation shows it: control characters spelled out, so
// that a value cannot break lines and pose as the box's own text.
std::string VisibleValue(const std::string& value) {
  static constexpr char Hex[] = "0123456789ABCDEF";
  std::string shown;
  for (unsigned char c : value) {
    if (c < 0x20 || c == 0x7F) {
      shown += "\\x";
      shown += Hex[c >> 4];
      // Example: a line feed becomes the four characters \x0A, while bytes from 0x80 up pass
      // unchanged.
      shown += Hex[c & 15];
    } else {
      shown += static_cast<char>(c);
    }
  }
  return shown;
}

bool ConfirmProxyChange(UserInterface& ui, const std::string& name, const std::string& value) {
  MessageBoxRequest box;
  box.Caption = ApplicationTitle;
  box.Text = "A web page asks to change the proxy setting " + name + " to \"" + VisibleValue(value) + "\"" +
             (value == "delete" ? ", which removes it." : ".") +
             "\r\n\r\nEvery later request to a print server goes through the proxy settings, print jobs "
             "included. Allow this change only if you expected it.\r\n\r\nChange " +
             name + "?";
  box.Type = DialogType::Confirmation;
  box.Buttons = {DialogButton::Yes, DialogButton::No};
  // Without a display the default answers: nothing changes.
  box.DefaultButton = DialogButton::No;
  return ui.MessageBox(box) == DialogButton::Yes;
}

}  // namespace

TfrmMain::TfrmMain(TApplication& application, CommandRunner& commands)
    : FApplication(application), FCommands(commands) {}

UserInterface& TfrmMain::Ui() { return FApplication.Ui(); }

void TfrmMain::Close() { FApplication.Terminate(); }

bool TfrmMain::Closed() const { return FApplication.Terminated(); }

std::vector<std::string> SplitUrlFormItems(const std::string& text) {
  return SplitDelimited(text, ' ', Delimiting::Strict);
}

void TfrmMain::FormShow() {
  lblVersion = ProgramVersion;
  Hide();
  const std::vector<std::string>& args = FApplication.Args();
  if (args.empty()) {
    Close();
    return;
  }
  // "-regProtocol" counts only when it is the sole argument.
  if (args.size() == 1 && args[0] == RegisterMarker) {
    RegisterUrlProtocol(FCommands, Ui());
    Close();
    return;
  }

  std::vector<std::string> items;
  bool urlForm = false;
  // A single argument with the scheme marker but none of UrlFormMarkers stays one item, which the
  // loop then runs as a print job.
  if (args.size() == 1 && ContainsText(args[0], SchemeMarker)) {
    for (std::string_view marker : UrlFormMarkers)
      if (ContainsText(args[0], marker)) urlForm = true;
  }
  if (urlForm) {
    items = SplitUrlFormItems(Rest(args[0], SchemeMarker));
  } else {
    items = args;
  }

  // Separate arguments count as the command line even when one holds the scheme marker, so their
  // proxy changes are not confirmed.
  const CommandSource source = urlForm ? CommandSource::WebPage : CommandSource::CommandLine;
  bool jobStarted = false;
  bool infoStarted = false;
  // Items run in order, and several may start requests. "-about" and "-update:" leave at once, so
  // later items are not run.
  for (const std::string& item : items) {
    if (item == AboutMarker) {
      ShowAboutBox(Ui());
      Close();
      return;
    }
    // The scheme marker is tested first, so an item that holds it along with another marker is a
    // print job.
    if (ContainsText(item, SchemeMarker)) {
      ProcessPrintJob(UrlDecode(Rest(item, SchemeMarker)));
      jobStarted = true;
    } else if (ContainsText(item, "zorpping")) {
      // The ping gets the whole decoded item, marker included.
      Ping(UrlDecode(item));
    } else if (ContainsText(item, "-getPrinters:")) {
      SendInstalledPrinters(UrlDecode(Rest(item, "-getPrinters:")));
    } else if (ContainsText(item, "-getPrintersInfo:")) {
      SendInstalledPrintersInfo(UrlDecode(Rest(item, "-getPrintersInfo:")));
      infoStarted = true;
    } else if (ContainsText(item, "-getZorpVersion:")) {
      SendInstalledVersion(UrlDecode(Rest(item, "-getZorpVersion:")));
    } else if (ContainsText(item, "-proxyHost:")) {
      // Proxy values are stored as written, without the URL decoding that request URLs get.
      StoreProxySetting("ProxyHost", Rest(item, "-proxyHost:"), source);
    } else if (ContainsText(item, "-proxyPort:")) {
      StoreProxySetting("ProxyPort", Rest(item, "-proxyPort:"), source);
    } else if (ContainsText(item, "-proxyUser:")) {
      StoreProxySetting("ProxyUser", Rest(item, "-proxyUser:"), source);
    } else if (ContainsText(item, "-proxyPass:")) {
      StoreProxySetting("ProxyPass", Rest(item, "-proxyPass:"), source);
    } else if (ContainsText(item, "-proxyAuth:")) {
      StoreProxySetting("ProxyAuth", Rest(item, "-proxyAuth:"), source);
    } else if (ContainsText(item, "-update:")) {
      Close();
      return;
    }
  }
  // A started print job or info report leaves the closing to that routine.
  if (!jobStarted && !infoStarted) Close();
}

void TfrmMain::StoreProxySetting(const std::string& name, const std::string& value, CommandSource source) {
  if (source == CommandSource::WebPage && !value.empty()) {
    // The proxy would see every later request, and every certificate is
    // accepted: a page must not reroute them without the user's consent.
    const std::string stored = AppSetting(name, "");
    // Example: "delete" with nothing stored, or a value equal to the stored one, counts as
    // unchanged and is stored without asking.
    const bool unchanged = value == "delete" ? stored.empty() : value == stored;
    if (!unchanged && !ConfirmProxyChange(Ui(), name, value)) return;
  }
  // Reached for the command line, an empty value, an unchanged value or a confirmed change.
  AppSetting(name, value);
}

void ShowAboutBox(UserInterface& ui) {
  ShowMessageBox(ui, std::string("About ") + ApplicationTitle,
                 std::string(ApplicationTitle) + "\rVersion: " + ProgramVersion, DialogType::Information);
}

void RegisterUrlProtocol(CommandRunner& commands, UserInterface& ui) {
  const std::string key = "/desktop/gnome/url-handlers/trellumovi/";
  int status = commands.RunShell("gconftool-2 -t string -s " + key + "command \"/usr/bin/zorp6 %s\"");
  // Only the first command's status is checked: if it fails, registration stops, and the results
  // of the three later commands are not looked at.
  if (status != 0) {
    ShowMessageBox(ui, "ZORP Error", "ZORP could not register trellumovi protocol. gconftool-2 utility is required.",
                   DialogType::Error);
    return;
  }
  commands.RunShell("gconftool-2 -t bool -s " + key + "needs_terminal false");
  commands.RunShell("gconftool-2 -t bool -s " + key + "enabled true");
  commands.RunShell("update-desktop-database");
}

}  // namespace zorp
