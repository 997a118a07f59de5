// The HTTP(S) client of every exchange with the web server, over libcurl and
// OpenSSL. One client performs its requests one after the other on the
// calling thread; settings made between requests apply to the next one.
//
// A request returns the status of the final response (after at most
// MaxRedirections redirections, whose bodies are dropped) and writes the
// decoded body into the output stream; the header lines and the raw
// Set-Cookie values of that final response are kept until the next request.
// Anything that keeps the exchange from reaching a final response (refused or
// lost connection, unknown host, proxy or TLS failure, a waiting operation
// idle longer than SocketTimeout, too many redirections, a version set the
// TLS library cannot offer, a proxy setting that is not a plain host, port or
// credential) raises EHttpClientError with a readable message. A body that
// passes the client's bounds raises EResponseTooLarge.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/errors.h"

namespace zorp {

class TStream;

ZORP_EXCEPTION_CLASS(EHttpClientError, Exception);
// The response body passed BodyBounds, or memory could not hold it. Another
// attempt would meet the same body, so callers do not retry for it.
ZORP_EXCEPTION_CLASS(EResponseTooLarge, EHttpClientError);

// The bounds of every response body, counted as decoded: a body that would
// pass one of them ends the transfer with EResponseTooLarge.
struct ResponseBodyBounds {
  // Every byte received counts, whether the client keeps it or not.
  uint64_t MaxSize = 2147483647;
  // The memory that may hold the bytes kept, asked when each request starts.
  // When empty, the system's available memory (AvailableMemoryBytes) is
  // taken; an empty answer sets no bound.
  std::function<std::optional<uint64_t>()> AvailableMemory;
};

// What BodyEnd returns when the caller wants the body to its end.
inline constexpr uint64_t WholeBody = UINT64_MAX;

// The TLS protocol versions a request may negotiate. Every set stops at
// TLS 1.2. OpenSSL 3 refuses TLS 1.0 and 1.1 above security level 0, so the
// single-version sets Tls10 and Tls11 run at level 0; the others keep the
// library's default level unless SignatureAlgorithms is set (see there).
// SSL 3.0 and SSL 2.0 are not offered by the TLS library: a request for an
// https URL (or a redirection to one) made with those sets raises before any
// connection is made, and never runs with another set instead.
enum class TlsVersionSet { Tls10To12, Tls12, Tls10, Tls11, Ssl3, Ssl2 };
const char* TlsVersionSetName(TlsVersionSet set);

// One entry of the TLS 1.2 signature_algorithms extension, by its codes.
struct SignatureAlgorithm {
  uint8_t Hash;       // 1 MD5, 2 SHA-1, 3 SHA-224, 4 SHA-256, 5 SHA-384, 6 SHA-512
  uint8_t Signature;  // 1 RSA, 2 DSA, 3 ECDSA
};

// The part of a signature-algorithm list that the TLS library can send, in
// the given order; pairs it refuses (MD5 with OpenSSL 3) are left out.
std::vector<SignatureAlgorithm> SupportedSignatureAlgorithms(const std::vector<SignatureAlgorithm>& wanted);

enum class ProxyAuthentication { None, Basic, Digest, Ntlm };

// The server's certificate as the validation event sees it.
struct ServerCertificate {
  std::string Subject;  // one-line distinguished names
  std::string Issuer;
};

enum class CertificateValidity { Ok, SelfSigned, Invalid, ChainUnvalidated };

// Why the library found a certificate not valid (a bit set).
enum CertificateReason : unsigned {
  CertificateReasonNone = 0,
  CertificateExpired = 1u << 0,
  CertificateNotYetValid = 1u << 1,
  CertificateUnknownCA = 1u << 2,
  CertificateInvalidSignature = 1u << 3,
  CertificateIdentityMismatch = 1u << 4,
  CertificateOtherProblem = 1u << 5,
};
using CertificateReasons = unsigned;

class THttpClient;

// Called during each handshake with the library's verdict in validity and
// reasons; the connection goes on only when the handler leaves validity Ok.
// Without a handler the library's verdict stands.
using CertificateValidateEvent = std::function<void(THttpClient& sender, const ServerCertificate& certificate,
                                                    CertificateValidity& validity, CertificateReasons& reasons)>;
// Called for every TLS alert sent or received: the alert's description code,
// whether it is fatal, and whether the server sent it. Informational only:
// failures still reach the caller as exceptions of the request.
using ErrorEvent = std::function<void(THttpClient& sender, int errorCode, bool fatal, bool remote)>;

// One form field: a name, "=" and a value, as one text.
using FormFields = std::vector<std::string>;

// The body of a URL-encoded form. Each field is split at its first "=" into
// name and value, and both are percent-encoded (every byte but A-Z, a-z, 0-9
// and "-._~" as "%XX"); a field without "=", with an empty name or with an
// empty value is encoded whole, except that a final "=" stays as it is.
// Fields are joined by "&".
std::string EncodeFormFields(const FormFields& fields);

// The parts of a URL that the exchange looks at.
struct UrlParts {
  std::string Protocol;  // the text before the first "://", as written; the default when there is none
  std::string Host;      // without user information and port; an IPv6 address without brackets
  std::string Query;     // after the first "?" up to any "#"; empty when none
};
UrlParts SplitUrl(const std::string& url, const std::string& defaultProtocol);

class THttpClient {
 public:
  THttpClient();
  ~THttpClient();
  THttpClient(const THttpClient&) = delete;
  THttpClient& operator=(const THttpClient&) = delete;

  CertificateValidateEvent OnCertificateValidate;
  ErrorEvent OnError;

  // TLS: the versions of the next request, the server name sent in the
  // handshake (none at all when empty, also for a named host), and the
  // signature algorithms offered (the library's defaults when empty). A
  // non-empty list also lowers the library's security level so that the
  // SHA-1 entries go out as well.
  TlsVersionSet Versions = TlsVersionSet::Tls10To12;
  std::optional<std::string> ServerName;
  std::vector<SignatureAlgorithm> SignatureAlgorithms;

  // Limit for each waiting operation (connecting with its handshake, and
  // every wait for the next byte of the exchange); not a limit on the whole.
  std::chrono::milliseconds SocketTimeout{600000};
  std::string UserAgent;
  int MaxRedirections = 10;

  // Proxy; without UseHTTPProxy no proxy is used (also none from the
  // environment). The host is a host name or an IP address, never a URL: a
  // text with a scheme, a port, user information or percent signs fails the
  // request, as does a port outside 1 to 65535. User name and password go out
  // byte for byte, and only with an authentication; a NUL byte in the host or
  // in them fails the request, since it could not pass whole.
  bool UseHTTPProxy = false;
  std::string HTTPProxyHost;
  int HTTPProxyPort = 3128;
  std::string HTTPProxyUsername;
  std::string HTTPProxyPassword;
  ProxyAuthentication HTTPProxyAuthentication = ProxyAuthentication::None;

  // Where response bodies go; not owned. Must be set before a request. The
  // body is written at the stream's position; the client does not empty it.
  TStream* OutputStream = nullptr;
  ResponseBodyBounds BodyBounds;
  // Where the caller wants the body of a response to end, judged from what
  // the output stream holds by now: asked with the response's status before
  // body bytes are written and again after each write. The body is written
  // up to the size returned (counted from the body's first byte, WholeBody
  // for no end) before the next question; a size not above what was written
  // ends the body there: the rest is not received, the connection is dropped
  // and the request returns its status as usual. Without it, or answered
  // WholeBody, the whole body is taken.
  std::function<uint64_t(int status)> BodyEnd;
  // How much of the body the output stream keeps, asked like BodyEnd: the
  // bytes after that size are still received (up to BodyEnd and the bounds)
  // but only counted, in DroppedBodyBytes. What is kept is always the body's
  // beginning: once a byte has been dropped, none after it is kept. Without
  // it, everything received is kept.
  std::function<uint64_t(int status)> BodyKept;

  // HTTP/1.1 requests. Both return the final status code.
  int Get(const std::string& url);
  // Posts the fields as "application/x-www-form-urlencoded" (EncodeFormFields).
  int PostForm(const std::string& url, const FormFields& fields);

  // Of the final response of the latest request: header lines without the
  // status line and line ends, and each Set-Cookie value as received (the
  // Set-Cookie2 values instead when the response has any).
  const std::vector<std::string>& ResponseHeaders() const { return FResponseHeaders; }
  const std::vector<std::string>& ResponseCookies() const { return FResponseCookies; }
  // The body bytes of the latest request that were received but not kept.
  uint64_t DroppedBodyBytes() const { return FDroppedBodyBytes; }

  // Closes any open connection without waiting for the server.
  void Close();

  // The libcurl handle and the state its callbacks share; opaque.
  struct Impl;

 private:
  // redirections: how many this request followed so far on its own.
  int Perform(const std::string& url, const std::string* postBody, int redirections = 0);
  std::unique_ptr<Impl> FImpl;
  std::vector<std::string> FResponseHeaders;
  std::vector<std::string> FResponseCookies;
  uint64_t FDroppedBodyBytes = 0;
};

}  // namespace zorp
