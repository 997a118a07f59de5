/*
 * Holds the text helpers that host checks use, the error-report formatter, and TServerExchange,
 * which owns one HTTP client and its memory output stream from set-up until Release. The
 * constructor binds the client to the main form's certificate and error handlers and copies the
 * form's transport settings. ApplyProxySettings runs before PerformWithFallback, which repeats the
 * caller's attempt on the same client across TLS version sets. ErrorReport reads the client's
 * headers, so it must run before Release. RunReportExchange chains these steps for the reports and
 * closes the main form on both of its paths.
 */
#include "app/exchange.h"

#include <algorithm>
#include <exception>

#include "app/appinfo.h"
#include "app/errorform.h"
#include "app/mainform.h"
#include "app/settings.h"
#include "platform/application.h"
#include "platform/stream.h"
#include "platform/text.h"
#include "platform/ui.h"

namespace zorp {

std::string TrimLeftSpaces(std::string_view s) {
  size_t start = s.find_first_not_of(' ');
  // A text that is empty or holds only spaces gives the empty text.
  return start == std::string_view::npos ? std::string() : std::string(s.substr(start));
}

std::string TrimRightSpaces(std::string_view s) {
  size_t end = s.find_last_not_of(' ');
  return end == std::string_view::npos ? std::string() : std::string(s.substr(0, end + 1));
}

std::string TrimSpaces(std::string_view s) { return TrimRightSpaces(TrimLeftSpaces(s)); }

std::string TextBefore(std::string_view s, std::string_view delimiter) {
  return std::string(s.substr(0, s.find(delimiter)));
}

std::string TextAfter(std::string_view s, std::string_view delimiter) {
  size_t at = s.find(delimiter);
  // With no delimiter this returns all of s, whereas SplitFirst empties rest.
  return std::string(at == std::string_view::npos ? s : s.substr(at + delimiter.size()));
}

std::string SplitFirst(std::string& rest, std::string_view delimiter) {
  size_t at = rest.find(delimiter);
  std::string part = rest.substr(0, at);
  // Example: rest "1.2.3" with "." returns "1" and leaves "2.3"; rest "3" returns "3" and leaves
  // "".
  rest = at == std::string::npos ? std::string() : rest.substr(at + delimiter.size());
  return part;
}

std::string SplitFirstTrimmed(std::string& rest, std::string_view delimiter) {
  std::string part = TrimSpaces(SplitFirst(rest, delimiter));
  rest = TrimSpaces(rest);
  return part;
}

bool IsByteNumber(std::string_view s) {
  if (s.empty()) return false;
  int value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
    // The check after each digit keeps value small on long digit strings: "0000255" passes, and
    // "256" fails at its last digit.
    if (value > 255) return false;
  }
  return true;
}

bool IsIPv4Address(std::string_view host) {
  std::string rest(host);
  for (int part = 0; part < 3; ++part)
    if (!IsByteNumber(SplitFirstTrimmed(rest, "."))) return false;
  // The fourth part is the whole remainder, so "1.2.3.4.5" fails on "4.5". "1.2.3" fails because
  // the third split leaves rest empty.
  return IsByteNumber(rest);
}

// Codes of the TLS 1.2 signature_algorithms extension, hash first.
const std::array<SignatureAlgorithm, 14> ServerSignatureAlgorithms = {{
    {4, 1},
    {4, 2},
    {4, 3},  // SHA-256 with RSA, DSA, ECDSA
    {2, 1},
    {2, 2},
    {2, 3},  // SHA-1
    {6, 1},
    {6, 3},  // SHA-512
    {5, 1},
    {5, 3},  // SHA-384
    {3, 1},
    {3, 2},
    {3, 3},  // SHA-224
    {1, 1},  // MD5 with RSA
}};

std::string DelimitedText(const std::vector<std::string>& items) {
  std::string text;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += ',';
    const std::string& item = items[i];
    // A lone empty item is quoted so that the output is "" rather than nothing; an empty item
    // among several stays bare, so ["a", ""] gives "a,".
    bool quote = item.empty() && items.size() == 1;
    for (unsigned char c : item)
      if (c <= 32 || c == '"' || c == ',') quote = true;
    if (!quote) {
      text += item;
      continue;
    }
    text += '"';
    for (char c : item) {
      // Example: a"b becomes "a""b".
      if (c == '"') text += '"';
      text += c;
    }
    text += '"';
  }
  return text;
}

std::string ExchangeErrorReport(std::string_view firstLine, const std::vector<std::string>* cookies,
                                const std::vector<std::string>& headers, std::string_view body,
                                uint64_t bodyBytesNotShown) {
  std::string report(firstLine);
  report += "\r\n\r\n";
  if (cookies) report += "Response Cookies: \r\n" + DelimitedText(*cookies) + "\r\n\r\n";
  report += "Headers received from that URL:\r\n\r\n" + DelimitedText(headers) + "\r\n\r\n";
  report += "Content received from that URL:\r\n\r\n";
  report += body;
  // Example: 1 byte not shown adds "... (1 more byte not shown)".
  if (bodyBytesNotShown > 0)
    report += "\r\n... (" + std::to_string(bodyBytesNotShown) +
              (bodyBytesNotShown == 1 ? " more byte not shown)" : " more bytes not shown)");
  return report;
}

TServerExchange::TServerExchange(TfrmMain& form, const std::string& url) {
  FClient = std::make_unique<THttpClient>();
  // The handlers hold the form by reference, so the form must outlive the client.
  FClient->OnCertificateValidate = [&form](THttpClient& sender, const ServerCertificate& certificate,
                                           CertificateValidity& validity, CertificateReasons& reasons) {
    form.ValidateCert(sender, certificate, validity, reasons);
  };
  FClient->OnError = [&form](THttpClient& sender, int errorCode, bool fatal, bool remote) {
    form.ErrorHandler(sender, errorCode, fatal, remote);
  };

  FUrl = SplitUrl(url, "http");
  // An https host given as an IPv4 address gets none of these three settings.
  if ((FUrl.Protocol == "https" || FUrl.Protocol == "HTTPS") && !IsIPv4Address(FUrl.Host)) {
    FClient->Versions = TlsVersionSet::Tls10To12;
    FClient->ServerName = FUrl.Host;
    FClient->SignatureAlgorithms.assign(ServerSignatureAlgorithms.begin(), ServerSignatureAlgorithms.end());
  }

  FClient->SocketTimeout = form.SocketTimeout;
  FClient->BodyBounds = form.BodyBounds;
  FShownBodySize = form.ShownBodySize;
  // The lambda captures the value, so BodyKept returns the same size whatever its argument and
  // never reads the exchange.
  FClient->BodyKept = [shown = FShownBodySize](int) { return shown; };
  FClient->UserAgent = std::string("ZORP/") + ProgramVersion + "(Linux)";
  FOutput = std::make_unique<TMemoryStream>();
  FClient->OutputStream = FOutput.get();
}

TServerExchange::~TServerExchange() { Release(); }

void TServerExchange::Release() noexcept {
  // The stream is freed first, and the client's pointer to it is cleared before Close, so the
  // client no longer refers to the freed stream when it closes.
  FOutput.reset();
  if (FClient) {
    FClient->OutputStream = nullptr;
    FClient->Close();
    FClient.reset();
  }
}

std::string TServerExchange::ErrorReport(std::string_view firstLine, const std::vector<std::string>* cookies,
                                         std::string_view body) const {
  // Example: a 3000-byte body with FShownBodySize 1000 shows 1000 bytes and counts 2000 plus the
  // client's dropped bytes.
  const std::string_view shown = body.substr(0, static_cast<size_t>(std::min<uint64_t>(body.size(), FShownBodySize)));
  return ExchangeErrorReport(firstLine, cookies, FClient->ResponseHeaders(), shown,
                             body.size() - shown.size() + FClient->DroppedBodyBytes());
}

void TServerExchange::ApplyProxySettings() {
  std::string host = AppSetting("ProxyHost", "");
  // Without a host, none of the other proxy settings are read.
  if (host.empty()) return;
  FClient->UseHTTPProxy = true;
  FClient->HTTPProxyHost = host;
  std::string port = AppSetting("ProxyPort", "");
  if (!port.empty()) FClient->HTTPProxyPort = StrToInt(port);
  std::string user = AppSetting("ProxyUser", "");
  if (!user.empty()) FClient->HTTPProxyUsername = user;
  std::string password = AppSetting("ProxyPass", "");
  if (!password.empty()) FClient->HTTPProxyPassword = password;
  std::string auth = AppSetting("ProxyAuth", "");
  // Any other text, lower case included, leaves the client's authentication setting as it was.
  if (auth == "NTLM")
    FClient->HTTPProxyAuthentication = ProxyAuthentication::Ntlm;
  else if (auth == "DIGEST")
    FClient->HTTPProxyAuthentication = ProxyAuthentication::Digest;
  else if (auth == "BASIC")
    FClient->HTTPProxyAuthentication = ProxyAuthentication::Basic;
}

int TServerExchange::PerformWithFallback(const Attempt& attempt) {
  FAttemptsMade = 0;
  FLastErrorMessage.clear();
  for (TlsVersionSet versions : TlsVersionFallback) {
    // The first attempt keeps the set the TLS settings (or the defaults) left.
    if (FAttemptsMade > 0) FClient->Versions = versions;
    ++FAttemptsMade;
    // Bytes a failed attempt left must not end up in front of the next body.
    FOutput->Clear();
    try {
      // Any returned status ends the loop, so a 500 is not retried with another version set.
      return attempt(*FClient);
    } catch (const EResponseTooLarge&) {
      throw;  // the same body would come again
    } catch (const std::exception& error) {
      FLastErrorMessage = ExceptionMessage(error);
    }
  }
  // Reached only after all six attempts raised; FLastErrorMessage then holds the sixth attempt's
  // message.
  return -1;
}

void RunReportExchange(TfrmMain& form, TServerExchange& exchange, const std::string& url,
                       const std::string& reportSubject, const TServerExchange::Attempt& attempt) {
  try {
    exchange.ApplyProxySettings();
    int status = exchange.PerformWithFallback(attempt);
    if (status == -1) {
      ShowMessageBox(form.Ui(), ErrorCaption, "Could not connect to the URL '" + url + "'.", DialogType::Error);
    } else if (status < 200 || status > 299) {
      TfrmError frmError(form.Application());
      frmError.Memo1.Text = exchange.ErrorReport("Trellumo Error: Failed to send " + reportSubject + " to the URL " +
                                                     url + " (Status Code: " + std::to_string(status) + ").",
                                                 nullptr, exchange.Output().Bytes());
      frmError.ShowModal();
    }
    // Release comes before Close here and in the handler, so the connection is closed on both
    // paths.
    exchange.Release();
    form.Close();
  } catch (const std::exception& error) {
    exchange.Release();
    ShowMessageBox(form.Ui(), ErrorCaption,
                   "Connection to URL '" + url + "' failed.\r\nError Description: " + ExceptionMessage(error),
                   DialogType::Error);
    form.Close();
  }
}

}  // namespace zorp
