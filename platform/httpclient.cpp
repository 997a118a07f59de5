// The HTTP(S) client over libcurl, with OpenSSL reached through libcurl's
// SSL_CTX hook for what libcurl has no option for: leaving the server name
// out or choosing it, the signature-algorithm list, the security level the
// old TLS versions need, the certificate event and the alert event.
#include "platform/httpclient.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>

#include "platform/memory.h"
#include "platform/stream.h"
#include "platform/text.h"

namespace zorp {

namespace {

using Clock = std::chrono::steady_clock;

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
using CurlMulti = std::unique_ptr<CURLM, MultiDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Slot of the SSL_CTX that points at the transfer in progress.
int TransferSlot() {
  static const int slot = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return slot;
}

const char* HashName(uint8_t code) {
  switch (code) {
    case 1:
      return "MD5";
    case 2:
      return "SHA1";
    case 3:
      return "SHA224";
    case 4:
      return "SHA256";
    case 5:
      return "SHA384";
    case 6:
      return "SHA512";
  }
  return nullptr;
}

const char* SignatureName(uint8_t code) {
  switch (code) {
    case 1:
      return "RSA";
    case 2:
      return "DSA";
    case 3:
      return "ECDSA";
  }
  return nullptr;
}

std::string SigalgListText(const std::vector<SignatureAlgorithm>& list) {
  std::string text;
  for (const SignatureAlgorithm& a : list) {
    if (!text.empty()) text += ':';
    text += std::string(SignatureName(a.Signature)) + "+" + HashName(a.Hash);
  }
  return text;
}

bool IsHttpsUrl(const std::string& url) { return SameText(SplitUrl(url, "http").Protocol, "https"); }

// libcurl refuses a URL holding blanks or control bytes, and would send
// other bytes beyond ASCII raw; the server gets them percent-encoded, as a
// browser sends them. Everything else goes as the page wrote it.
std::string EscapeUnsafeUrlBytes(const std::string& url) {
  static const char Hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(url.size());
  for (unsigned char c : url) {
    if (c <= 0x20 || c >= 0x7F) {
      out += '%';
      out += Hex[c >> 4];
      out += Hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

const char* TlsVersionSetName(TlsVersionSet set) {
  switch (set) {
    case TlsVersionSet::Tls10To12:
      return "TLS 1.0 to TLS 1.2";
    case TlsVersionSet::Tls12:
      return "TLS 1.2";
    case TlsVersionSet::Tls10:
      return "TLS 1.0";
    case TlsVersionSet::Tls11:
      return "TLS 1.1";
    case TlsVersionSet::Ssl3:
      return "SSL 3.0";
    case TlsVersionSet::Ssl2:
      return "SSL 2.0";
  }
  return "";
}

std::vector<SignatureAlgorithm> SupportedSignatureAlgorithms(const std::vector<SignatureAlgorithm>& wanted) {
  std::vector<SignatureAlgorithm> kept;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return kept;
  for (const SignatureAlgorithm& a : wanted) {
    if (!HashName(a.Hash) || !SignatureName(a.Signature)) continue;
    std::vector<SignatureAlgorithm> candidate = kept;
    candidate.push_back(a);
    if (SSL_CTX_set1_sigalgs_list(ctx.get(), SigalgListText(candidate).c_str()) == 1) kept = std::move(candidate);
  }
  ERR_clear_error();
  return kept;
}

namespace {

// OpenSSL's list text of the pairs it accepts; asking OpenSSL costs a context
// each time, so the answer for a list is kept.
std::string SupportedSignatureAlgorithmsText(const std::vector<SignatureAlgorithm>& wanted) {
  if (wanted.empty()) return "";
  static std::mutex lock;
  static std::map<std::string, std::string> known;
  std::string key;
  for (const SignatureAlgorithm& a : wanted) key += {static_cast<char>(a.Hash), static_cast<char>(a.Signature)};
  std::lock_guard<std::mutex> guard(lock);
  auto found = known.find(key);
  if (found == known.end()) found = known.emplace(key, SigalgListText(SupportedSignatureAlgorithms(wanted))).first;
  return found->second;
}

}  // namespace

// Everything one request needs inside libcurl's and OpenSSL's callbacks.
struct Transfer {
  THttpClient* Client = nullptr;
  TStream* Output = nullptr;
  std::vector<std::string>* Headers = nullptr;
  std::vector<std::string> Cookies;
  std::vector<std::string> Cookies2;
  std::string SignatureAlgorithms;  // OpenSSL's list text; empty for the library's defaults
  std::chrono::milliseconds IdleLimit{0};
  Clock::time_point LastActivity = Clock::now();
  curl_off_t LastUploaded = 0;
  bool IdleExpired = false;
  bool CertificateRefused = false;
  CURL* Easy = nullptr;
  uint64_t Received = 0;             // body bytes of this request, kept or not
  uint64_t Written = 0;              // of them, those in the output stream
  uint64_t SizeLimit = WholeBody;    // the most body bytes the bounds allow
  uint64_t MemoryLimit = WholeBody;  // the most the available memory allows to keep
  bool BodyComplete = false;         // the caller's end was reached: the transfer stopped on purpose
  bool OwnRedirections = false;      // redirections are followed by Perform, not by libcurl
  std::exception_ptr Failure;        // an exception of our own code, raised again after the transfer

  void Touch() { LastActivity = Clock::now(); }
};

struct THttpClient::Impl {
  char ErrorText[CURL_ERROR_SIZE] = {};
  std::string PostBody;  // must outlive the transfer: libcurl does not copy it
  // The TLS settings the open connections were made with.
  std::string TlsSettings;
  // The request in progress. OpenSSL's callbacks also run when libcurl
  // closes a connection later; without a request they do nothing.
  Transfer* Current = nullptr;
  // Declared last so that they go first, the request's handle before the
  // multi handle that keeps the open connections (closing one runs callbacks).
  CurlMulti Multi;
  CurlHandle Handle;

  void Reset() {
    Handle.reset();
    Multi.reset();
  }
};

namespace {

// A string's own reserve rounds a growth of less than double up to double.
void ReserveExactly(std::string& bytes, size_t capacity) {
  if (capacity <= bytes.capacity()) return;
  std::string grown;
  grown.reserve(capacity);
  grown.append(bytes);
  bytes.swap(grown);
}

// Makes room in a memory stream for the next piece of body before it is
// written, so that the string never grows by itself: a body whose end is
// known (the caller's, or the announced length of a body sent as it is) gets
// exactly that, once; otherwise the room doubles. Neither ever reaches past
// what the bounds let the body keep.
void MakeRoomForBody(Transfer& t, uint64_t keptEnd, size_t piece) {
  auto* memory = dynamic_cast<TMemoryStream*>(t.Output);
  if (!memory) return;
  std::string& bytes = memory->Bytes();
  const uint64_t position = static_cast<uint64_t>(memory->Position());
  const uint64_t needed = position + piece;
  if (needed <= bytes.capacity()) return;
  uint64_t end = keptEnd;
  curl_off_t announced = -1;
  if (end == WholeBody && curl_easy_getinfo(t.Easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
      announced > 0 && std::none_of(t.Headers->begin(), t.Headers->end(), [](const std::string& line) {
        return StartsText("Content-Encoding:", line);
      }))
    end = static_cast<uint64_t>(announced);
  // In the stream's coordinates: where this body started, and how far the
  // bounds let it go.
  const uint64_t start = position - std::min(position, t.Written);
  const uint64_t bound = std::min(t.SizeLimit, t.MemoryLimit);
  const uint64_t most = bound > UINT64_MAX - start ? UINT64_MAX : start + bound;
  uint64_t wanted = std::max<uint64_t>(needed, 2 * uint64_t{bytes.capacity()});
  if (end != WholeBody && end <= bound && start + end >= needed) wanted = start + end;
  try {
    ReserveExactly(bytes, static_cast<size_t>(std::max(needed, std::min(wanted, most))));
    return;
  } catch (const std::bad_alloc&) {
  }
  ReserveExactly(bytes, static_cast<size_t>(needed));  // what cannot be had here raises
}

// A response whose Location the request goes on to (libcurl names the
// target only once the transfer is over; the header is there before the body).
bool IsFollowedRedirection(const Transfer& t) {
  long status = 0;
  curl_easy_getinfo(t.Easy, CURLINFO_RESPONSE_CODE, &status);
  return status >= 300 && status <= 399 &&
         std::any_of(t.Headers->begin(), t.Headers->end(),
                     [](const std::string& line) { return StartsText("Location:", line); });
}

uint64_t CallerBodyEnd(Transfer& t) {
  if (!t.Client->BodyEnd) return WholeBody;
  long status = 0;
  curl_easy_getinfo(t.Easy, CURLINFO_RESPONSE_CODE, &status);
  return t.Client->BodyEnd(static_cast<int>(status));
}

uint64_t CallerBodyKept(Transfer& t) {
  if (!t.Client->BodyKept) return WholeBody;
  long status = 0;
  curl_easy_getinfo(t.Easy, CURLINFO_RESPONSE_CODE, &status);
  return t.Client->BodyKept(static_cast<int>(status));
}

// Takes a piece of the (decoded) body, as far as the caller's end and the
// bounds allow, keeping what the caller keeps. A count short of what libcurl
// offered stops the transfer.
size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  t->Touch();
  if (t->OwnRedirections && IsFollowedRedirection(*t)) return bytes;  // its body is not kept
  try {
    size_t done = 0;
    while (true) {
      const uint64_t end = CallerBodyEnd(*t);
      if (end <= t->Received) {
        t->BodyComplete = true;
        return 0;
      }
      if (done == bytes) return bytes;
      const size_t piece = static_cast<size_t>(std::min<uint64_t>(end - t->Received, bytes - done));
      if (t->Received + piece > t->SizeLimit)
        throw EResponseTooLarge("The response body is larger than " + std::to_string(t->SizeLimit) + " bytes");
      // What is kept is the body's beginning: after a byte dropped, nothing more.
      const uint64_t keptEnd = t->Written < t->Received ? t->Written : std::min(end, CallerBodyKept(*t));
      const size_t kept = static_cast<size_t>(std::min<uint64_t>(piece, keptEnd - std::min(keptEnd, t->Written)));
      if (kept > 0) {
        if (t->Written + kept > t->MemoryLimit)
          throw EResponseTooLarge("The response body is larger than the " + std::to_string(t->MemoryLimit) +
                                  " bytes of available memory");
        MakeRoomForBody(*t, keptEnd, kept);
        t->Output->Write(data + done, kept);
        t->Written += kept;
      }
      t->Received += piece;
      done += piece;
    }
  } catch (const std::bad_alloc&) {
    t->Failure = std::make_exception_ptr(EResponseTooLarge(
        "The available memory cannot hold a response body of more than " + std::to_string(t->Written) + " bytes"));
  } catch (...) {
    t->Failure = std::current_exception();
  }
  return bytes == 0 ? 1 : 0;
}

std::string_view StripLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

std::string HeaderValue(std::string_view line, size_t nameLength) {
  std::string_view value = line.substr(nameLength);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  return std::string(value);
}

// Every response (interim, redirection, final) starts with its status line;
// starting over there leaves the lists of the final response.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t bytes = size * count;
  t->Touch();
  std::string_view line = StripLineEnd(std::string_view(data, bytes));
  try {
    if (line.substr(0, 5) == "HTTP/") {
      t->Headers->clear();
      t->Cookies.clear();
      t->Cookies2.clear();
    } else if (!line.empty()) {
      t->Headers->emplace_back(line);
      if (StartsText("Set-Cookie:", line)) t->Cookies.push_back(HeaderValue(line, 11));
      if (StartsText("Set-Cookie2:", line)) t->Cookies2.push_back(HeaderValue(line, 12));
    }
  } catch (...) {
    t->Failure = std::current_exception();
    return 0;
  }
  return bytes;
}

// A connection is ready to carry the request: its connect and handshake are over.
int OnConnected(void* user, char*, char*, int, int) {
  static_cast<Transfer*>(user)->Touch();
  return CURL_PREREQFUNC_OK;
}

// The idle watchdog: a waiting operation that sees no byte for the limit ends
// the transfer. Connecting is bounded by libcurl's connect time-out instead.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded) {
  auto* t = static_cast<Transfer*>(user);
  if (uploaded != t->LastUploaded) {
    t->LastUploaded = uploaded;
    t->Touch();
  }
  if (Clock::now() - t->LastActivity > t->IdleLimit) {
    t->IdleExpired = true;
    return 1;
  }
  return 0;
}

CertificateValidity ValidityOf(int error, CertificateReasons& reasons) {
  switch (error) {
    case X509_V_OK:
      return CertificateValidity::Ok;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      reasons |= CertificateUnknownCA;
      return CertificateValidity::SelfSigned;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      reasons |= CertificateUnknownCA;
      return CertificateValidity::ChainUnvalidated;
    case X509_V_ERR_CERT_HAS_EXPIRED:
      reasons |= CertificateExpired;
      return CertificateValidity::Invalid;
    case X509_V_ERR_CERT_NOT_YET_VALID:
      reasons |= CertificateNotYetValid;
      return CertificateValidity::Invalid;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
      reasons |= CertificateInvalidSignature;
      return CertificateValidity::Invalid;
  }
  reasons |= CertificateOtherProblem;
  return CertificateValidity::Invalid;
}

std::string NameText(X509_NAME* name) {
  if (!name) return {};
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_ONELINE) < 0) return {};
  char* data = nullptr;
  long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(length));
}

// Replaces OpenSSL's chain check: its verdict goes to the client's event,
// which has the last word.
int VerifyCertificate(X509_STORE_CTX* store, void* user) {
  Transfer* t = static_cast<THttpClient::Impl*>(user)->Current;
  if (!t) return 0;
  int verdict = X509_verify_cert(store);
  int error = verdict == 1 ? X509_V_OK : X509_STORE_CTX_get_error(store);
  ERR_clear_error();
  CertificateReasons reasons = CertificateReasonNone;
  CertificateValidity validity = ValidityOf(error, reasons);
  if (t->Client->OnCertificateValidate) {
    ServerCertificate certificate;
    if (X509* leaf = X509_STORE_CTX_get0_cert(store)) {
      certificate.Subject = NameText(X509_get_subject_name(leaf));
      certificate.Issuer = NameText(X509_get_issuer_name(leaf));
    }
    try {
      t->Client->OnCertificateValidate(*t->Client, certificate, validity, reasons);
    } catch (...) {
      t->Failure = std::current_exception();
      validity = CertificateValidity::Invalid;
    }
  }
  if (validity == CertificateValidity::Ok) {
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return 1;
  }
  t->CertificateRefused = true;
  if (error == X509_V_OK) X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

void OnHandshakeEvent(const SSL* constSsl, int where, int value) {
  SSL* ssl = const_cast<SSL*>(constSsl);
  auto* impl = static_cast<THttpClient::Impl*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), TransferSlot()));
  Transfer* t = impl ? impl->Current : nullptr;
  if (!t) return;
  THttpClient& client = *t->Client;
  if (where & SSL_CB_HANDSHAKE_START) {
    // libcurl names every host it connects to by name; the client decides.
    const std::optional<std::string>& name = client.ServerName;
    void* text = name && !name->empty() ? const_cast<char*>(name->c_str()) : nullptr;
    SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, text);
  }
  if ((where & SSL_CB_ALERT) && client.OnError) {
    try {
      client.OnError(client, value & 0xFF, (value >> 8) == SSL3_AL_FATAL, (where & SSL_CB_READ) != 0);
    } catch (...) {
      if (!t->Failure) t->Failure = std::current_exception();
    }
  }
}

CURLcode OnSslContext(CURL*, void* sslContext, void* user) {
  auto* ctx = static_cast<SSL_CTX*>(sslContext);
  auto* impl = static_cast<THttpClient::Impl*>(user);
  Transfer* t = impl->Current;
  if (!t) return CURLE_SSL_CONNECT_ERROR;
  THttpClient& client = *t->Client;
  TlsVersionSet versions = client.Versions;
  // OpenSSL 3 refuses TLS 1.0 and 1.1 handshakes and drops SHA-1 signature
  // algorithms above security level 0.
  if (versions == TlsVersionSet::Tls10 || versions == TlsVersionSet::Tls11 || !client.SignatureAlgorithms.empty())
    SSL_CTX_set_security_level(ctx, 0);
  if (!client.SignatureAlgorithms.empty() &&
      (t->SignatureAlgorithms.empty() || SSL_CTX_set1_sigalgs_list(ctx, t->SignatureAlgorithms.c_str()) != 1))
    return CURLE_SSL_CIPHER;
  SSL_CTX_set_ex_data(ctx, TransferSlot(), impl);
  SSL_CTX_set_info_callback(ctx, OnHandshakeEvent);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, VerifyCertificate, impl);
  return CURLE_OK;
}

// Version bits for CURLOPT_SSLVERSION; 0 when libcurl cannot offer the set.
long CurlVersionBits(TlsVersionSet set) {
  constexpr long Tls10 = CURL_SSLVERSION_TLSv1_0, Tls11 = CURL_SSLVERSION_TLSv1_1, Tls12 = CURL_SSLVERSION_TLSv1_2;
  constexpr long Max10 = CURL_SSLVERSION_MAX_TLSv1_0, Max11 = CURL_SSLVERSION_MAX_TLSv1_1,
                 Max12 = CURL_SSLVERSION_MAX_TLSv1_2;
  switch (set) {
    case TlsVersionSet::Tls10To12:
      return Tls10 | Max12;
    case TlsVersionSet::Tls12:
      return Tls12 | Max12;
    case TlsVersionSet::Tls10:
      return Tls10 | Max10;
    case TlsVersionSet::Tls11:
      return Tls11 | Max11;
    case TlsVersionSet::Ssl3:
      return CURL_SSLVERSION_SSLv3;
    case TlsVersionSet::Ssl2:
      return CURL_SSLVERSION_SSLv2;
  }
  return 0;
}

// Runs one transfer to its end. curl_easy_perform would only look at the
// idle watchdog about once a second; this loop wakes up when it is due.
CURLcode RunTransfer(CURLM* multi, CURL* easy, Transfer& transfer) {
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) throw EHttpClientError("HTTP client could not start");
  struct Attached {
    CURLM* Multi;
    CURL* Easy;
    ~Attached() { curl_multi_remove_handle(Multi, Easy); }
  } attached{multi, easy};
  int running = 1;
  while (true) {
    CURLMcode state = curl_multi_perform(multi, &running);
    if (state != CURLM_OK) throw EHttpClientError(std::string("HTTP client failed: ") + curl_multi_strerror(state));
    if (running == 0) break;
    auto idleLeft = std::chrono::duration_cast<std::chrono::milliseconds>(transfer.IdleLimit -
                                                                          (Clock::now() - transfer.LastActivity));
    int wait = static_cast<int>(std::clamp<int64_t>(idleLeft.count() + 1, 1, 1000));
    state = curl_multi_poll(multi, nullptr, 0, wait, nullptr);
    if (state != CURLM_OK) throw EHttpClientError(std::string("HTTP client failed: ") + curl_multi_strerror(state));
  }
  CURLcode result = CURLE_OK;
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi, &queued))
    if (message->msg == CURLMSG_DONE && message->easy_handle == easy) result = message->data.result;
  return result;
}

bool IsHostNameByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c >= 0x80;
}

std::string PercentEncoded(const std::string& value) {
  static const char Hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : value) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += Hex[c >> 4];
      out += Hex[c & 15];
    }
  }
  return out;
}

// libcurl reads its proxy text as a URL: a scheme would switch the proxy
// type, ":digits" would override the port, and user information and percent
// escapes would be taken apart. Only a plain host name or address passes
// here, so that the host is used as it was given or not at all.
//
// The credentials travel inside that URL, percent-encoded: libcurl decodes
// proxy credentials however they are given, and it decodes a stored user
// name and password again for every further request of a transfer (an
// authentication round, a redirection); from the URL they are decoded afresh
// each time, and so arrive as they were given.
std::string ProxyUrl(const THttpClient& client, bool withCredentials) {
  const std::string& host = client.HTTPProxyHost;
  const int port = client.HTTPProxyPort;
  if (host.find('\0') != std::string::npos) throw EHttpClientError("The proxy host holds a NUL byte");
  in6_addr address{};
  const bool ipv6 = inet_pton(AF_INET6, host.c_str(), &address) == 1;
  if (!ipv6 && (host.empty() || !std::all_of(host.begin(), host.end(),
                                             [](char c) { return IsHostNameByte(static_cast<unsigned char>(c)); })))
    throw EHttpClientError("The proxy host \"" + host + "\" is not a host name or address");
  if (port < 1 || port > 65535) throw EHttpClientError("The proxy port " + std::to_string(port) + " is not a TCP port");
  std::string userInfo;
  if (withCredentials) {
    if (client.HTTPProxyUsername.find('\0') != std::string::npos)
      throw EHttpClientError("The proxy user name holds a NUL byte");
    if (client.HTTPProxyPassword.find('\0') != std::string::npos)
      throw EHttpClientError("The proxy password holds a NUL byte");
    userInfo = PercentEncoded(client.HTTPProxyUsername) + ":" + PercentEncoded(client.HTTPProxyPassword) + "@";
  }
  return "http://" + userInfo + (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// Whether percent-decoding the value gives a NUL byte.
bool DecodesToNul(const std::string& value) {
  for (size_t at = value.find('%'); at != std::string::npos; at = value.find('%', at + 1))
    if (value.compare(at + 1, 2, "00") == 0) return true;
  return false;
}

class Options {
 public:
  explicit Options(CURL* handle) : FHandle(handle) {}
  template <typename T>
  void Set(CURLoption option, T value) {
    CURLcode code = curl_easy_setopt(FHandle, option, value);
    if (code != CURLE_OK)
      throw EHttpClientError("HTTP client set-up failed (option " + std::to_string(option) +
                             "): " + curl_easy_strerror(code));
  }

 private:
  CURL* FHandle;
};

}  // namespace

THttpClient::THttpClient() : FImpl(std::make_unique<Impl>()) { InitCurlOnce(); }

THttpClient::~THttpClient() = default;

void THttpClient::Close() { FImpl->Reset(); }

int THttpClient::Get(const std::string& url) { return Perform(url, nullptr); }

int THttpClient::PostForm(const std::string& url, const FormFields& fields) {
  std::string body = EncodeFormFields(fields);
  return Perform(url, &body);
}

int THttpClient::Perform(const std::string& rawUrl, const std::string* postBody, int redirections) {
  if (!OutputStream) throw EHttpClientError("HTTP client has no output stream");
  std::string url = rawUrl.find("://") == std::string::npos ? "http://" + rawUrl : rawUrl;
  url = EscapeUnsafeUrlBytes(url);

  // An open connection made with other TLS settings must not carry this request.
  std::string sigalgs = SupportedSignatureAlgorithmsText(SignatureAlgorithms);
  std::string tlsSettings =
      std::to_string(static_cast<int>(Versions)) + "|" + ServerName.value_or("\n") + "|" + sigalgs;
  if (tlsSettings != FImpl->TlsSettings) FImpl->Reset();
  FImpl->TlsSettings = tlsSettings;
  if (!FImpl->Handle) {
    FImpl->Multi.reset(curl_multi_init());
    FImpl->Handle.reset(curl_easy_init());
    if (!FImpl->Multi || !FImpl->Handle) throw EHttpClientError("HTTP client could not be created");
  }
  CURL* curl = FImpl->Handle.get();
  curl_easy_reset(curl);  // keeps the open connections, forgets the previous request's options
  Options opt(curl);

  FResponseHeaders.clear();
  FResponseCookies.clear();
  Transfer transfer;
  transfer.Client = this;
  transfer.Output = OutputStream;
  transfer.Headers = &FResponseHeaders;
  transfer.IdleLimit = SocketTimeout;
  transfer.SignatureAlgorithms = sigalgs;
  transfer.SizeLimit = BodyBounds.MaxSize;
  const std::optional<uint64_t> memory =
      BodyBounds.AvailableMemory ? BodyBounds.AvailableMemory() : AvailableMemoryBytes();
  if (memory) transfer.MemoryLimit = *memory;
  struct CurrentTransfer {
    Impl& Owner;
    CurrentTransfer(Impl& owner, Transfer& transfer) : Owner(owner) { Owner.Current = &transfer; }
    ~CurrentTransfer() { Owner.Current = nullptr; }
  } current(*FImpl, transfer);

  bool secureUrl = IsHttpsUrl(url);
  long versionBits = CurlVersionBits(Versions);
  bool versionsOffered = curl_easy_setopt(curl, CURLOPT_SSLVERSION, versionBits) == CURLE_OK;
  if (!versionsOffered && secureUrl)
    throw EHttpClientError(std::string(TlsVersionSetName(Versions)) + " is not supported by the TLS library");

  FImpl->ErrorText[0] = '\0';
  opt.Set(CURLOPT_ERRORBUFFER, FImpl->ErrorText);
  opt.Set(CURLOPT_URL, url.c_str());
  opt.Set(CURLOPT_PROTOCOLS_STR, "http,https");
  // Without an offered TLS version set nothing may switch to TLS behind our back.
  opt.Set(CURLOPT_REDIR_PROTOCOLS_STR, versionsOffered ? "http,https" : "http");
  opt.Set(CURLOPT_NOSIGNAL, 1L);
  opt.Set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  opt.Set(CURLOPT_USERAGENT, UserAgent.c_str());
  opt.Set(CURLOPT_ACCEPT_ENCODING, "");
  // libcurl decodes the proxy credentials once more whenever a transfer
  // makes a further request (a challenge round, a redirection, a retry after
  // a reused connection turned out dead), and that decoding refuses one that
  // holds "%00". With such credentials every transfer makes exactly one: on a
  // fresh connection, with a challenge answered on a tunnel's CONNECT, and
  // with redirections followed here, each a transfer of its own.
  const bool oneRequestEach = UseHTTPProxy && HTTPProxyAuthentication != ProxyAuthentication::None &&
                              (DecodesToNul(HTTPProxyUsername) || DecodesToNul(HTTPProxyPassword));
  transfer.OwnRedirections = oneRequestEach;
  if (oneRequestEach) {
    opt.Set(CURLOPT_FRESH_CONNECT, 1L);
    opt.Set(CURLOPT_FORBID_REUSE, 1L);
  }
  opt.Set(CURLOPT_FOLLOWLOCATION, oneRequestEach ? 0L : 1L);
  opt.Set(CURLOPT_MAXREDIRS, static_cast<long>(MaxRedirections));
  opt.Set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(SocketTimeout.count()));
  opt.Set(CURLOPT_SSL_SESSIONID_CACHE, 0L);
  // A larger receive buffer speeds large downloads up by half. libcurl refuses
  // to change it while a buffer from an earlier transfer is still held, and
  // the default size works too, so a refusal is not an error.
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 256L * 1024);
  // The certificate is judged by VerifyCertificate, host names included.
  opt.Set(CURLOPT_SSL_VERIFYPEER, 0L);
  opt.Set(CURLOPT_SSL_VERIFYHOST, 0L);
  opt.Set(CURLOPT_SSL_CTX_FUNCTION, OnSslContext);
  opt.Set(CURLOPT_SSL_CTX_DATA, FImpl.get());

  transfer.Easy = curl;
  opt.Set(CURLOPT_WRITEFUNCTION, OnBody);
  opt.Set(CURLOPT_WRITEDATA, &transfer);
  opt.Set(CURLOPT_HEADERFUNCTION, OnHeader);
  opt.Set(CURLOPT_HEADERDATA, &transfer);
  opt.Set(CURLOPT_PREREQFUNCTION, OnConnected);
  opt.Set(CURLOPT_PREREQDATA, &transfer);
  opt.Set(CURLOPT_NOPROGRESS, 0L);
  opt.Set(CURLOPT_XFERINFOFUNCTION, OnProgress);
  opt.Set(CURLOPT_XFERINFODATA, &transfer);

  // An empty proxy also keeps libcurl from taking one from the environment.
  opt.Set(CURLOPT_NOPROXY, "");
  if (UseHTTPProxy) {
    unsigned long auth = CURLAUTH_NONE;
    switch (HTTPProxyAuthentication) {
      case ProxyAuthentication::None:
        break;
      case ProxyAuthentication::Basic:
        auth = CURLAUTH_BASIC;
        break;
      case ProxyAuthentication::Digest:
        auth = CURLAUTH_DIGEST;
        break;
      case ProxyAuthentication::Ntlm:
        auth = CURLAUTH_NTLM;
        break;
    }
    const std::string proxy = ProxyUrl(*this, auth != CURLAUTH_NONE);
    opt.Set(CURLOPT_PROXY, proxy.c_str());
    opt.Set(CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
    opt.Set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (auth != CURLAUTH_NONE) {
      opt.Set(CURLOPT_PROXYAUTH, auth);
      if (oneRequestEach && auth != CURLAUTH_BASIC) opt.Set(CURLOPT_HTTPPROXYTUNNEL, 1L);
    }
  } else {
    opt.Set(CURLOPT_PROXY, "");
  }

  Slist headers;
  if (postBody) {
    FImpl->PostBody = *postBody;
    headers.reset(curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded"));
    // A large body would otherwise wait for "100 Continue" first.
    if (headers) headers.reset(curl_slist_append(headers.release(), "Expect:"));
    if (!headers) throw EHttpClientError("HTTP client set-up failed: out of memory");
    opt.Set(CURLOPT_POSTFIELDS, FImpl->PostBody.data());
    opt.Set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(FImpl->PostBody.size()));
    opt.Set(CURLOPT_HTTPHEADER, headers.get());
  }

  FDroppedBodyBytes = 0;
  CURLcode code = RunTransfer(FImpl->Multi.get(), curl, transfer);
  FDroppedBodyBytes = transfer.Received - transfer.Written;
  if (transfer.Failure) std::rethrow_exception(transfer.Failure);
  if (code == CURLE_WRITE_ERROR && transfer.BodyComplete) code = CURLE_OK;
  FResponseCookies = transfer.Cookies2.empty() ? std::move(transfer.Cookies) : std::move(transfer.Cookies2);
  if (code != CURLE_OK) {
    std::string text = FImpl->ErrorText[0] ? FImpl->ErrorText : curl_easy_strerror(code);
    if (transfer.IdleExpired)
      text = "No data moved for " + std::to_string(SocketTimeout.count()) + " ms; the connection was given up";
    else if (transfer.CertificateRefused)
      text = "The server's certificate was not accepted";
    FResponseHeaders.clear();
    FResponseCookies.clear();
    throw EHttpClientError(text);
  }
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  char* target = nullptr;
  if (transfer.OwnRedirections && curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &target) == CURLE_OK && target &&
      status >= 300 && status <= 399) {
    if (redirections >= MaxRedirections) {
      FResponseHeaders.clear();
      FResponseCookies.clear();
      throw EHttpClientError("Maximum (" + std::to_string(MaxRedirections) + ") redirects followed");
    }
    const std::string next = target;
    // As libcurl does: after 301, 302 and 303 a form is not posted again.
    const bool keepsPost = status != 301 && status != 302 && status != 303;
    return Perform(next, keepsPost ? postBody : nullptr, redirections + 1);
  }
  return static_cast<int>(status);
}

}  // namespace zorp
