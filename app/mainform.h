// The main form: its show handler reads the command line and dispatches
// every request. The form is never seen; closing it sets the application's
// termination flag, and the program ends when FormShow returns.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "jobs/rawprint.h"
#include "platform/httpclient.h"

namespace zorp {

// Where a command came from: the URL form of the command line is what a web
// page sends; separate arguments are typed by the user or an installer.
enum class CommandSource { CommandLine, WebPage };

class TApplication;
class CommandRunner;
class UserInterface;

class TfrmMain {
 public:
  TfrmMain(TApplication& application, CommandRunner& commands);
  virtual ~TfrmMain() = default;
  TfrmMain(const TfrmMain&) = delete;
  TfrmMain& operator=(const TfrmMain&) = delete;

  void FormCreate() {}
  // The dispatcher: reads the application's arguments and runs the requests.
  // Exceptions of a request leave it unhandled.
  void FormShow();
  void FormClick() { Close(); }
  void Image1Click() { Close(); }

  // Closing only sets the termination flag; the caller's code runs on.
  void Close();
  void Hide() { FVisible = false; }
  bool Visible() const { return FVisible; }
  bool Closed() const;

  // The request routines. Each closes the form itself on every way out that
  // does not raise. Virtual so that tests can observe the dispatch.
  virtual void ProcessPrintJob(const std::string& url);
  virtual void Ping(const std::string& url);
  virtual void SendInstalledPrinters(const std::string& url);
  virtual void SendInstalledPrintersInfo(const std::string& url);
  virtual void SendInstalledVersion(const std::string& url);
  // Runs one downloaded job buffer.
  // The buffer is a view into the download, valid for the call.
  virtual void ProcessClientPrintJob(std::string_view jobBuffer);

  // The HTTP(S) client events of every exchange: every certificate is
  // accepted, and errors reach the request as exceptions only.
  void ValidateCert(THttpClient& sender, const ServerCertificate& certificate, CertificateValidity& validity,
                    CertificateReasons& reasons);
  void ErrorHandler(THttpClient& sender, int errorCode, bool fatal, bool remote);
  // The limit of each waiting socket operation of an exchange.
  std::chrono::milliseconds SocketTimeout{600000};
  // The bounds of every response body of an exchange.
  ResponseBodyBounds BodyBounds;
  // How much of an answer that is only shown or ignored is kept (every
  // answer but an accepted envelope): the error report shows that much and
  // counts the rest.
  uint64_t ShownBodySize = 1 << 20;
  // How long a network printer may take to accept a connection, and to take
  // the next bytes of a job.
  NetworkPrinterTimeouts NetworkTimeouts;

  std::string lblVersion = "[Version]";

  TApplication& Application() { return FApplication; }
  UserInterface& Ui();
  CommandRunner& Commands() { return FCommands; }

 protected:
  // The printer inventory texts the reports send; virtual so that tests can
  // supply them without the printers of the machine.
  virtual std::string InstalledPrinterNames();
  virtual std::string PrinterDetailsJson();

 private:
  // Stores, removes or reads one proxy setting. A change that a web page
  // asks for is made only when the user agrees in a confirmation box.
  void StoreProxySetting(const std::string& name, const std::string& value, CommandSource source);

  TApplication& FApplication;
  CommandRunner& FCommands;
  bool FVisible = true;
};

// Splits the URL form of the command line: single spaces separate items,
// a double quote opens a quoted item, a space at the end adds an empty item.
std::vector<std::string> SplitUrlFormItems(const std::string& text);

// Registers the URL scheme with the desktop through gconftool-2.
void RegisterUrlProtocol(CommandRunner& commands, UserInterface& ui);

void ShowAboutBox(UserInterface& ui);

}  // namespace zorp
