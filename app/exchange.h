// The exchange with the web server that every request routine shares: the
// print-job download and the four reports.
//
// A routine builds a TServerExchange (client creation with the main form's
// certificate and error events, URL split, TLS settings, transport settings:
// steps that raise to the routine's caller), then, inside its own exception
// handler, applies the proxy settings, performs its request with the TLS
// version fallback, reads status, headers, cookies and body, and releases
// the exchange. The report routines do all of that through
// RunReportExchange; the download uses the pieces:
//
//   TServerExchange exchange(form, url);                 // may raise
//   ... key parameters appended to its own URL copy ...
//   try {
//     exchange.ApplyProxySettings();
//     int status = exchange.PerformWithFallback(
//         [&](THttpClient& client) { return client.Get(urlWithKeys); });
//     if (status == -1) ... exchange.LastErrorMessage() ...
//     ... exchange.Client().ResponseCookies(), exchange.Output().Bytes() ...
//     ... exchange.ErrorReport(firstLine, &cookies, body) shown in TfrmError ...
//     exchange.Release();                                // jobs run after this
//   } catch (const std::exception& error) { exchange.Release(); ... }
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/httpclient.h"

namespace zorp {

class TfrmMain;
class TMemoryStream;

// The text helpers of IsIPv4Address. "Spaces" are the character 32 only.
std::string TrimLeftSpaces(std::string_view s);
std::string TrimRightSpaces(std::string_view s);
std::string TrimSpaces(std::string_view s);
// The text before / after the first delimiter; all of s when there is none.
std::string TextBefore(std::string_view s, std::string_view delimiter);
std::string TextAfter(std::string_view s, std::string_view delimiter);
// Returns the text before the first delimiter of rest and leaves in rest the
// text after it, or the empty text when rest holds no delimiter.
std::string SplitFirst(std::string& rest, std::string_view delimiter);
// SplitFirst, then TrimSpaces on both the part returned and rest.
std::string SplitFirstTrimmed(std::string& rest, std::string_view delimiter);
// Digits only, not empty, value at most 255 (leading zeros allowed).
bool IsByteNumber(std::string_view s);
// Four "."-separated byte numbers, each with spaces around it allowed.
bool IsIPv4Address(std::string_view host);

// The version set of each attempt of an exchange, in order; the next one is
// tried only when the attempt before it raised.
inline constexpr std::array<TlsVersionSet, 6> TlsVersionFallback = {TlsVersionSet::Tls10To12, TlsVersionSet::Tls12,
                                                                    TlsVersionSet::Tls10,     TlsVersionSet::Tls11,
                                                                    TlsVersionSet::Ssl3,      TlsVersionSet::Ssl2};

// The signature algorithms offered to an https server named by host name,
// in this order (the TLS library leaves out those it refuses).
extern const std::array<SignatureAlgorithm, 14> ServerSignatureAlgorithms;

// A list as delimited text: items joined by ","; an item holding a byte from
// 0 to 32, a double quote or a comma is enclosed in double quotes with its
// double quotes doubled. A list of one empty item gives "".
std::string DelimitedText(const std::vector<std::string>& items);

// The text of the error-report form after an unexpected status: the first
// line, the response cookies (only when cookies is not null), the response
// header lines and the body as received, with their headings. When the body
// shown is not all there was, one line after it says how many bytes more
// there were.
std::string ExchangeErrorReport(std::string_view firstLine, const std::vector<std::string>* cookies,
                                const std::vector<std::string>& headers, std::string_view body,
                                uint64_t bodyBytesNotShown = 0);

// One exchange: the client and its output stream, from set-up to release.
class TServerExchange {
 public:
  // Performs one attempt with the client's current version set: builds the
  // request (anything it raises fails the attempt) and returns the status.
  using Attempt = std::function<int(THttpClient& client)>;

  // Creates the client bound to the form's ValidateCert and ErrorHandler,
  // splits url (default protocol "http"), makes the TLS settings when the
  // protocol is exactly "https" or "HTTPS" and the host is no IPv4 address
  // (TLS 1.0 to 1.2, the host as server name, ServerSignatureAlgorithms),
  // and the transport settings (the form's SocketTimeout and
  // BodyBounds, user agent "ZORP/6.0(Linux)", an empty memory stream
  // as output, of which the form's ShownBodySize bytes are kept: a request
  // that keeps more sets the client's BodyKept itself).
  TServerExchange(TfrmMain& form, const std::string& url);
  ~TServerExchange();
  TServerExchange(const TServerExchange&) = delete;
  TServerExchange& operator=(const TServerExchange&) = delete;

  const UrlParts& Url() const { return FUrl; }

  // The proxy from the settings file: "ProxyHost" (none when empty), then
  // "ProxyPort" (3128 when empty), "ProxyUser", "ProxyPass" and "ProxyAuth"
  // (exactly "NTLM", "DIGEST" or "BASIC"). Raises what the settings file
  // raises, and EConvertError for a port that is not a decimal integer.
  void ApplyProxySettings();

  // Makes the attempts of TlsVersionFallback on the one client until one
  // returns; returns its status, or -1 when all six raised. Their messages
  // are dropped; the last one is kept in LastErrorMessage. Each attempt
  // starts with an empty output stream. A body too large for the client's
  // bounds (EResponseTooLarge) is not tried again: it leaves at once.
  int PerformWithFallback(const Attempt& attempt);
  int AttemptsMade() const { return FAttemptsMade; }
  const std::string& LastErrorMessage() const { return FLastErrorMessage; }

  // Valid until Release.
  THttpClient& Client() { return *FClient; }
  TMemoryStream& Output() { return *FOutput; }

  // The report of the latest answer after an unexpected status, with body
  // (what the output stream held) shown up to ShownBodySize bytes and the
  // rest of it, and whatever the client dropped, counted.
  std::string ErrorReport(std::string_view firstLine, const std::vector<std::string>* cookies,
                          std::string_view body) const;

  // Frees the output stream, closes the connection quietly and frees the
  // client. Later calls do nothing; the destructor calls it.
  void Release() noexcept;

 private:
  UrlParts FUrl;
  std::unique_ptr<THttpClient> FClient;
  std::unique_ptr<TMemoryStream> FOutput;
  uint64_t FShownBodySize = 0;
  int FAttemptsMade = 0;
  std::string FLastErrorMessage;
};

// A whole report exchange after its set-up: proxy, request with the
// fallback, and the outcome, then the main form is closed. url is the
// routine's URL without its suffix; reportSubject completes the error
// report's first line "Trellumo Error: Failed to send <subject> to the URL
// ...". Status -1 shows "Could not connect to the URL '<url>'."; 2xx shows
// nothing; any other status shows the error report; an exception (settings,
// proxy port, the report itself) shows "Connection to URL '<url>' failed."
// with its message.
void RunReportExchange(TfrmMain& form, TServerExchange& exchange, const std::string& url,
                       const std::string& reportSubject, const TServerExchange::Attempt& attempt);

}  // namespace zorp
