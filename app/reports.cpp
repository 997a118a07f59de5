// The four reports to the web server, and the client events every exchange
// binds to the main form.
#include "app/appinfo.h"
#include "app/exchange.h"
#include "app/mainform.h"
#include "platform/httpclient.h"
#include "printers/inventory.h"

namespace zorp {

namespace {

constexpr char VersionSubject[] = "ZORP Version";
constexpr char PrintersSubject[] = "list of installed printers";

void SendVersionReport(TfrmMain& form, const std::string& url) {
  TServerExchange exchange(form, url);
  RunReportExchange(form, exchange, url, VersionSubject,
                    [&url](THttpClient& client) { return client.Get(url + "&zorpVer=" + ProgramVersion); });
}

}  // namespace

void TfrmMain::ValidateCert(THttpClient&, const ServerCertificate&, CertificateValidity& validity,
                            CertificateReasons& reasons) {
  // The agent talks to whatever server the web page names, certificate or not.
  validity = CertificateValidity::Ok;
  reasons = CertificateReasonNone;
}

void TfrmMain::ErrorHandler(THttpClient&, int, bool, bool) {}

std::string TfrmMain::InstalledPrinterNames() { return EncodeInstalledPrinterNames(); }

std::string TfrmMain::PrinterDetailsJson() { return BuildPrinterDetailsJson(Commands()); }

void TfrmMain::Ping(const std::string& url) { SendVersionReport(*this, url); }

void TfrmMain::SendInstalledVersion(const std::string& url) { SendVersionReport(*this, url); }

void TfrmMain::SendInstalledPrinters(const std::string& url) {
  TServerExchange exchange(*this, url);
  // The names are read anew in every attempt; a failure to read them fails the attempt.
  RunReportExchange(*this, exchange, url, PrintersSubject, [this, &url](THttpClient& client) {
    return client.Get(url + "&printers=" + InstalledPrinterNames());
  });
}

void TfrmMain::SendInstalledPrintersInfo(const std::string& url) {
  TServerExchange exchange(*this, url);
  // Built once, before the exchange's own error handling: a failure here
  // reaches the dispatcher.
  const FormFields fields{"printersInfoContent=" + PrinterDetailsJson()};
  RunReportExchange(*this, exchange, url, PrintersSubject,
                    [&url, &fields](THttpClient& client) { return client.PostForm(url + "&printersInfo", fields); });
}

}  // namespace zorp
