// The HTTP(S) client against the loopback servers of tests/services/30-http.sh.
#include "platform/httpclient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <tuple>

#include "app/exchange.h"
#include "platform/stream.h"
#include "platform/text.h"
#include "support/http_test_support.h"
#include "support/printer_listener.h"
#include "support/test_support.h"

namespace zorp {
namespace {

using namespace std::chrono_literals;
using test::RecordedRequests;

// The cases show the rules: name and value are percent-encoded separately, so '+', '/' and '=' in
// a value become %2B, %2F and %3D. A blank becomes %20, not '+'. Letters, digits and "~_.-" pass
// unchanged, and fields are joined with '&'. A field without '=' is sent as a bare name. A leading
// '=' with text after it is encoded with that text ("%3Dvalue"), while a lone "=" stays "=". Bytes
// above 0x7F and control bytes are encoded one by one, and no fields give an empty body.
TEST(FormEncodingTest, EncodesNameAndValueOfEachField) {
  struct Case {
    FormFields Fields;
    std::string Body;
  } cases[] = {
      {{"printersInfoContent=W10="}, "printersInfoContent=W10%3D"},
      {{"a=b+c/d=e"}, "a=b%2Bc%2Fd%3De"},
      {{"x y=1~2_3.4-5"}, "x%20y=1~2_3.4-5"},
      {{"a=1", "b=2"}, "a=1&b=2"},
      {{"noequals"}, "noequals"},
      {{"name="}, "name="},
      {{"=value"}, "%3Dvalue"},
      {{"="}, "="},
      {{"k=\xC3\xA9\x01"}, "k=%C3%A9%01"},
      {{}, ""},
  };
  // Streaming the expected body into the failure message identifies which case failed.
  for (const Case& c : cases) EXPECT_EQ(EncodeFormFields(c.Fields), c.Body) << c.Body;
}

// The protocol keeps the case it was written in, and the host loses user info, port and IPv6
// brackets but keeps its case. The query ends at '#', so a '?' that only appears after '#' gives
// no query.
TEST(SplitUrlTest, ProtocolHostAndQuery) {
  struct Case {
    std::string Url, Protocol, Host, Query;
  } cases[] = {
      {"https://example.com/a?b=1#frag", "https", "example.com", "b=1"},
      {"HTTPS://User:pw@Example.COM:8443/p", "HTTPS", "Example.COM", ""},
      {"Https://[::1]:443/x?q", "Https", "::1", "q"},
      {"example.com/path?encrypt=true", "http", "example.com", "encrypt=true"},
      {"http://10.0.0.1?x=1", "http", "10.0.0.1", "x=1"},
      {"http://h/p#f?notquery", "http", "h", ""},
      {"", "http", "", ""},
  };
  for (const Case& c : cases) {
    // The second argument is the protocol reported when the URL names none, as in the
    // "example.com/path" and empty-URL cases.
    UrlParts parts = SplitUrl(c.Url, "http");
    EXPECT_EQ(parts.Protocol, c.Protocol) << c.Url;
    EXPECT_EQ(parts.Host, c.Host) << c.Url;
    EXPECT_EQ(parts.Query, c.Query) << c.Url;
  }
}

// Kept entries are compared with wanted ones position by position, so the 13 kept must be the
// first 13 wanted, in the same order. Anything dropped can only come after them.
TEST(SignatureAlgorithmsTest, OpenSslRefusesOnlyMd5) {
  std::vector<SignatureAlgorithm> wanted(ServerSignatureAlgorithms.begin(), ServerSignatureAlgorithms.end());
  std::vector<SignatureAlgorithm> kept = SupportedSignatureAlgorithms(wanted);
  ASSERT_EQ(kept.size(), 13u);
  for (size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(kept[i].Hash, wanted[i].Hash);
    EXPECT_EQ(kept[i].Signature, wanted[i].Signature);
  }
}

// Runs each test against the loopback HTTP and HTTPS servers. Every URL starts with a fresh token
// as its first path segment, so Requests() returns only what the server recorded for the current
// test.
class HttpClientTest : public ::testing::Test {
 protected:
  // Each ZORP_REQUIRE_SERVICE line skips the test when the service variable it names is not set.
  void SetUp() override {
    ZORP_REQUIRE_SERVICE(http, "ZORP_HTTP_PORT");
    ZORP_REQUIRE_SERVICE(https, "ZORP_HTTPS_PORT");
    ZORP_REQUIRE_SERVICE(log, "ZORP_HTTP_LOG");
    httpPort = http;
    httpsPort = https;
    logDir = log;
    token = test::NewToken("client");
    // All response bodies are written into `body`; tests clear it between requests because it is
    // not emptied for them.
    client.OutputStream = &body;
    client.UserAgent = "ZORP/6.0(Linux)";
    client.SocketTimeout = 5s;
    // The handler turns whatever the library judged into Ok, so the loopback server's certificate
    // is accepted in every test that does not replace it.
    client.OnCertificateValidate = [](THttpClient&, const ServerCertificate&, CertificateValidity& validity,
                                      CertificateReasons&) { validity = CertificateValidity::Ok; };
  }
  std::string Http(const std::string& path) { return "http://127.0.0.1:" + httpPort + "/" + token + path; }
  std::string Https(const std::string& host, const std::string& path) {
    return "https://" + host + ":" + httpsPort + "/" + token + path;
  }
  // The recorded requests whose path starts with this test's token, in the order the server logged
  // them.
  std::vector<test::RecordedRequest> Requests() { return RecordedRequests(logDir, token); }
  // A missing variable gives port "0", so the request fails instead of reaching another server.
  static std::string Port(const char* name) { return test::ServiceVar(name).value_or("0"); }

  std::string httpPort, httpsPort, logDir, token;
  TMemoryStream body;
  THttpClient client;
};

// The /status/N path answers with status N, one header for each h= parameter and the body= text,
// so 299 also shows that an unusual 2xx status is passed through.
TEST_F(HttpClientTest, GetSendsHttp11WithUserAgentAndKeepsFinalResponse) {
  EXPECT_EQ(client.Get(Http("/status/299?h=Server:%20x&h=X-Tight:1&body=hello%20there")), 299);
  EXPECT_EQ(body.Bytes(), "hello there");
  // Headers are kept exactly as sent, without the status line: "X-Tight:1" keeps its missing
  // blank. Content-Length, which the server adds, comes last.
  EXPECT_EQ(client.ResponseHeaders(), (std::vector<std::string>{"Server: x", "X-Tight:1", "Content-Length: 11"}));
  auto requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  // The already-escaped %20 in the query is sent as it is, not escaped a second time.
  EXPECT_EQ(requests[0].Line, "GET /" + token + "/status/299?h=Server:%20x&h=X-Tight:1&body=hello%20there HTTP/1.1");
  EXPECT_EQ(requests[0].Header("User-Agent"), "ZORP/6.0(Linux)");
  // The header's value is not fixed here; the test only requires that some Accept-Encoding is
  // offered.
  EXPECT_NE(requests[0].Header("Accept-Encoding"), "");
}

// Error and redirect statuses without a Location come back as return values; none of them throws.
TEST_F(HttpClientTest, StatusesAreReturnedNotRaised) {
  for (int status : {200, 204, 300, 304, 400, 404, 500, 503}) {
    body.Clear();
    EXPECT_EQ(client.Get(Http("/status/" + std::to_string(status) + "?body=b")), status);
    // 204 and 304 carry no body even though body=b asked for one, so nothing is written for them.
    bool bodiless = status == 204 || status == 304;
    EXPECT_EQ(body.Bytes(), bodiless ? "" : "b") << status;
  }
}

// The interim 100 response's headers are dropped; only the final 500 response's headers remain.
TEST_F(HttpClientTest, InterimResponseLeavesOnlyTheFinalHeaders) {
  EXPECT_EQ(client.Get(Http("/continue/500?h=X-Final:yes&body=x")), 500);
  EXPECT_EQ(client.ResponseHeaders(), (std::vector<std::string>{"X-Final:yes", "Content-Length: 1"}));
}

// Cookie values stay percent-decoded in neither direction: %7C and %3D in the URL arrive as '|'
// and '=', which the cookie list keeps verbatim together with "; Path=/".
TEST_F(HttpClientTest, CookiesAreKeptRawWithTheirAttributes) {
  EXPECT_EQ(client.Get(Http("/cookies/200?c=qel_enc_metadata%3Dabc%7C%3D%3D;%20Path=/&c=b=2")), 200);
  EXPECT_EQ(client.ResponseCookies(), (std::vector<std::string>{"qel_enc_metadata=abc|==; Path=/", "b=2"}));
  // When both Set-Cookie and Set-Cookie2 arrive, only the Set-Cookie2 value is listed.
  EXPECT_EQ(client.Get(Http("/status/200?h=Set-Cookie:%20a=1&h=Set-Cookie2:%20c=3;%20Version=1")), 200);
  EXPECT_EQ(client.ResponseCookies(), (std::vector<std::string>{"c=3; Version=1"}));
  // Each request replaces the cookie list, so a response without cookies leaves it empty.
  EXPECT_EQ(client.Get(Http("/status/200")), 200);
  EXPECT_TRUE(client.ResponseCookies().empty());
}

// /redirect/N answers N redirections before the final "final body".
TEST_F(HttpClientTest, RedirectionsAreFollowedWithoutTheirBodies) {
  EXPECT_EQ(client.Get(Http("/redirect/10")), 200);
  EXPECT_EQ(body.Bytes(), "final body");
  EXPECT_EQ(client.ResponseHeaders(), (std::vector<std::string>{"Content-Length: 10"}));
  // 11 recorded requests are the 10 redirections followed plus the final request.
  EXPECT_EQ(Requests().size(), 11u);

  body.Clear();
  // An eleventh redirection or an endless loop raises. Neither writes any redirection body, as the
  // empty body afterwards shows.
  EXPECT_THROW(client.Get(Http("/redirect/11")), EHttpClientError);
  EXPECT_THROW(client.Get(Http("/loop")), EHttpClientError);
  EXPECT_EQ(body.Bytes(), "");
}

// The gzip body is decoded before it is written: its 3,000,000 bytes end in the 16 bytes that
// substr(2999984) takes.
TEST_F(HttpClientTest, CompressedAndLargeBodiesArriveDecoded) {
  EXPECT_EQ(client.Get(Http("/gzip/3000000")), 200);
  ASSERT_EQ(body.Bytes().size(), 3000000u);
  EXPECT_EQ(body.Bytes().substr(2999984), "0123456789abcdef");
  body.Clear();
  EXPECT_EQ(client.Get(Http("/big/40000000")), 200);
  EXPECT_EQ(body.Bytes().size(), 40000000u);
}

// BodyEnd is asked, with the status, how many body bytes to take; the transfer stops there even
// when far more would follow.
TEST_F(HttpClientTest, BodyEndStopsTheTransferWhereTheCallerSays) {
  std::vector<int> statuses;
  // Traced: the first call sees an empty body and returns 10; once 10 bytes are in, the next call
  // returns 1000. The body therefore stops at 1000 bytes: "ab" and 998 NUL bytes.
  client.BodyEnd = [&](int status) -> uint64_t {
    statuses.push_back(status);
    return body.Bytes().empty() ? 10 : 1000;  // asked again once the first 10 bytes are in
  };
  // A TiB plain or chunked: a transfer that did not stop would not end
  // within the test's time. Compressed bodies hold a GiB.
  struct Case {
    const char* Encoding;
    const char* Size;
  } cases[] = {{"plain", "1099511627776"},
               {"chunked", "1099511627776"},
               {"gzip", "1073741824"},
               {"deflate", "1073741824"},
               {"zstd", "1073741824"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Encoding);
    body.Clear();
    statuses.clear();
    // st=201 sets the status, and hex= sets the first bytes of a body whose remainder is zeros;
    // enc chooses how it is sent.
    EXPECT_EQ(client.Get(Http("/bomb/" + std::string(c.Size) + "?st=201&hex=6162&enc=" + c.Encoding)), 201);
    // Exactly the 1000 bytes allowed arrive, whatever the encoding.
    EXPECT_EQ(body.Bytes(), "ab" + std::string(998, '\0'));
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.front(), 201);
  }
  // The dropped connection leaves the client usable, and WholeBody takes everything.
  client.BodyEnd = [](int) { return WholeBody; };
  body.Clear();
  // 100,000 decoded bytes arrive whole after the transfers above were cut short.
  EXPECT_EQ(client.Get(Http("/bomb/100000?enc=gzip")), 200);
  EXPECT_EQ(body.Bytes().size(), 100000u);
}

// BodyKept bounds what is written to the stream; the bytes beyond it are still received but only
// counted in DroppedBodyBytes.
TEST_F(HttpClientTest, BodyKeptIsTheBeginningAndTheRestOnlyCounted) {
  client.BodyKept = [](int) -> uint64_t { return 1000; };
  for (const char* encoding : {"plain", "chunked", "gzip", "deflate", "zstd"}) {
    SCOPED_TRACE(encoding);
    body.Clear();
    EXPECT_EQ(client.Get(Http("/bomb/3000000?st=500&hex=6162&enc=" + std::string(encoding))), 500);
    EXPECT_EQ(body.Bytes(), "ab" + std::string(998, '\0'));
    // The buffer is allocated just for the 1000 kept bytes and never grows past them.
    EXPECT_EQ(body.Bytes().capacity(), 1000u);
    // Of the 3,000,002 bytes counted as received, 1000 are kept and 2,999,002 dropped.
    EXPECT_EQ(client.DroppedBodyBytes(), 3000002u - 1000);
  }
  // Only the bytes kept take memory; every byte received counts for the size.
  body.Clear();
  // With 1000 bytes of memory reported, the 3,000,000-byte body still arrives, because only the
  // 1000 kept bytes need room.
  client.BodyBounds.AvailableMemory = [] { return std::optional<uint64_t>(1000); };
  EXPECT_EQ(client.Get(Http("/bomb/3000000?enc=gzip")), 200);
  EXPECT_EQ(body.Bytes().size(), 1000u);
  // MaxSize counts every received byte, dropped ones included, so 3,000,000 decoded bytes exceed
  // 2,000,000 even though only 1000 were kept.
  client.BodyBounds.MaxSize = 2000000;
  body.Clear();
  try {
    client.Get(Http("/bomb/3000000?enc=gzip"));
    FAIL() << "the bound counts the bytes dropped";
  } catch (const EResponseTooLarge& e) {
    EXPECT_EQ(std::string(e.what()), "The response body is larger than 2000000 bytes");
  }
  // A later request keeps what it is told, and counts anew.
  client.BodyKept = nullptr;
  // Resetting the bounds and BodyKept shows that the next request neither inherits the old limits
  // nor the old dropped count.
  client.BodyBounds = ResponseBodyBounds{};
  body.Clear();
  EXPECT_EQ(client.Get(Http("/bomb/5000?enc=gzip")), 200);
  EXPECT_EQ(body.Bytes().size(), 5000u);
  // The count starts again at zero for each request.
  EXPECT_EQ(client.DroppedBodyBytes(), 0u);
}

// With a known end, the buffer is sized for it at once; with none, its growth is capped by
// BodyBounds.MaxSize.
TEST_F(HttpClientTest, BufferNeverGrowsPastTheDeclaredEndOrTheBounds) {
  // An end the caller knows, in pieces that a growing buffer would double for.
  const uint64_t end = (uint64_t{3} << 20) + 1;
  // Both callbacks return 3 MiB + 1 = 3,145,729 bytes, a size that doubling from a small buffer
  // would overshoot.
  client.BodyEnd = client.BodyKept = [&](int) { return end; };
  for (const char* encoding : {"plain", "chunked", "gzip", "zstd"}) {
    SCOPED_TRACE(encoding);
    body.Clear();
    body.Bytes().shrink_to_fit();
    EXPECT_EQ(client.Get(Http("/bomb/8000000?enc=" + std::string(encoding))), 200);
    EXPECT_EQ(body.Bytes().size(), end);
    // Capacity equal to the size shows a single allocation of exactly the declared end.
    EXPECT_EQ(body.Bytes().capacity(), end);
  }
  // Without one, the room doubles, but never past what the bounds allow.
  client.BodyEnd = client.BodyKept = nullptr;
  // 3,000,000 bytes allow a 2,900,000-byte body, so these requests succeed; the bound only limits
  // how far the buffer may double.
  client.BodyBounds.MaxSize = 3000000;
  for (const char* encoding : {"chunked", "gzip"}) {
    SCOPED_TRACE(encoding);
    body.Clear();
    body.Bytes().shrink_to_fit();
    EXPECT_EQ(client.Get(Http("/bomb/2900000?enc=" + std::string(encoding))), 200);
    EXPECT_EQ(body.Bytes().size(), 2900000u);
    // Doubling toward 2,900,000 bytes would pass 3,000,000 without the cap.
    EXPECT_LE(body.Bytes().capacity(), 3000000u);
  }
  // An announced length is the end of a body sent as it is.
  body.Clear();
  body.Bytes().shrink_to_fit();
  EXPECT_EQ(client.Get(Http("/bomb/2900000")), 200);
  // A plain body with a Content-Length of 2,900,000 is allocated to exactly that length.
  EXPECT_EQ(body.Bytes().capacity(), 2900000u);
}

// Every case makes one request against MaxSize and, if set, reported available memory. The smaller
// bound decides the message: memory 5000 under MaxSize 9000 names memory, while memory 6000 over
// MaxSize 5000 names MaxSize.
TEST_F(HttpClientTest, BodiesPastTheBoundsRaiseWhateverTheirStatus) {
  const std::optional<uint64_t> noBound;
  struct Case {
    std::string Path;
    uint64_t MaxSize;
    std::optional<uint64_t> Memory;
    std::string Message;  // empty: the body is taken whole
  } cases[] = {
      {"/bomb/5000", 5000, noBound, ""},
      {"/bomb/5001", 5000, noBound, "The response body is larger than 5000 bytes"},
      {"/bomb/5001", 9000, 5000, "The response body is larger than the 5000 bytes of available memory"},
      {"/bomb/5001", 5000, 6000, "The response body is larger than 5000 bytes"},
      {"/bomb/5001?st=404", 5000, noBound, "The response body is larger than 5000 bytes"},
      {"/bomb/10000000?enc=chunked", 1 << 20, noBound, "The response body is larger than 1048576 bytes"},
      // Counted decoded: 10 MB of zeros arrive in a few kilobytes.
      {"/bomb/10000000?enc=gzip", 1 << 20, noBound, "The response body is larger than 1048576 bytes"},
      {"/bomb/10000000?enc=deflate", 4 << 20, 1 << 20,
       "The response body is larger than the 1048576 bytes of available memory"},
      {"/bomb/10000000?enc=zstd", 1 << 20, noBound, "The response body is larger than 1048576 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Path);
    body.Clear();
    client.BodyBounds.MaxSize = c.MaxSize;
    // The lambda holds a reference to `c`, which stays valid for the whole Get of this iteration.
    client.BodyBounds.AvailableMemory = [&c] { return c.Memory; };
    try {
      client.Get(Http(c.Path));
      EXPECT_EQ(c.Message, "");
      EXPECT_EQ(body.Bytes().size(), 5000u);
    } catch (const EResponseTooLarge& e) {
      EXPECT_EQ(std::string(e.what()), c.Message);
      // On refusal, no more than the smaller of the two bounds has been written to the body.
      EXPECT_LE(body.Bytes().size(), std::min(c.MaxSize, c.Memory.value_or(c.MaxSize)));
    }
  }
  // One recorded request per case: a refused body is never retried.
  EXPECT_EQ(Requests().size(), std::size(cases));
}

// A stream that throws std::bad_alloc once more than 3000 bytes have been written stands in for
// memory running out. The client reports that as EResponseTooLarge, not as an allocation failure.
TEST_F(HttpClientTest, MemoryRunningOutEndsTheTransferAsTooLarge) {
  class Full final : public TStream {
   public:
    size_t Read(void*, size_t) override { return 0; }
    void Write(const void*, size_t count) override {
      // The running total is kept across calls, so the throw happens in the write that crosses
      // 3000 bytes.
      if ((FSize += count) > 3000) throw std::bad_alloc();
    }
    int64_t Seek(int64_t, SeekOrigin) override { return 0; }

   private:
    size_t FSize = 0;
  } full;
  client.OutputStream = &full;
  try {
    client.Get(Http("/bomb/100000"));
    FAIL() << "a body memory cannot hold must raise";
  } catch (const EResponseTooLarge& e) {
    // rfind with position 0 checks that the message starts with this text; the byte count that
    // follows it is not fixed here.
    EXPECT_EQ(std::string(e.what()).rfind("The available memory cannot hold a response body of more than ", 0), 0u)
        << e.what();
  }
}

// The form field is encoded as EncodeFormFields does, and the 300,000-byte value is sent in the
// request body.
TEST_F(HttpClientTest, PostFormSendsUrlEncodedBody) {
  std::string big(300000, 'A');
  EXPECT_EQ(client.PostForm(Http("/ok?x=1&printersInfo"), {"printersInfoContent=a+b/c=" + big}), 200);
  EXPECT_EQ(client.Get(Http("/ok")), 200);  // a GET after a POST is a plain GET again
  auto requests = Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Line, "POST /" + token + "/ok?x=1&printersInfo HTTP/1.1");
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  // No Expect header is sent, even for a large body, so the request does not wait for a 100
  // Continue.
  EXPECT_EQ(requests[0].Header("Expect"), "");
  EXPECT_EQ(requests[0].Body, "printersInfoContent=a%2Bb%2Fc%3D" + big);
  EXPECT_EQ(requests[1].Line, "GET /" + token + "/ok HTTP/1.1");
  // The later GET sends no leftover body and uses the GET method again.
  EXPECT_EQ(requests[1].Body, "");
}

// Blank, tab and bytes above 0x7F are percent-encoded, while '|' and '"' are sent unchanged.
TEST_F(HttpClientTest, UnsafeUrlBytesArePercentEncoded) {
  EXPECT_EQ(client.Get(Http("/ok?name=a b\t|\"\xC3\xA9")), 200);
  auto requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  // The two bytes of the UTF-8 'é' are encoded separately as %C3%A9.
  EXPECT_EQ(requests[0].Line, "GET /" + token + "/ok?name=a%20b%09|\"%C3%A9 HTTP/1.1");
}

// A refused port, an unclosed IPv6 bracket, an unsupported scheme and a server that closes without
// answering all throw EHttpClientError instead of returning a status.
TEST_F(HttpClientTest, FailuresRaise) {
  std::string refused = "http://127.0.0.1:" + Port("ZORP_REFUSED_PORT") + "/x";
  EXPECT_THROW(client.Get(refused), EHttpClientError);
  EXPECT_THROW(client.Get("http://[::1/x"), EHttpClientError);
  EXPECT_THROW(client.Get("ftp://127.0.0.1/x"), EHttpClientError);
  EXPECT_THROW(client.Get(Http("/silent/300")), EHttpClientError);  // connection closed without an answer
  // The failures above do not leave the client in a broken state.
  EXPECT_EQ(client.Get(Http("/ok")), 200);                          // the client is still usable
  try {
    client.Get(refused);
  } catch (const EHttpClientError& e) {
    EXPECT_NE(std::string(e.what()).find("127.0.0.1"), std::string::npos) << e.what();
  }
}

// SocketTimeout limits how long no data may move, not how long the whole transfer may take.
TEST_F(HttpClientTest, IdleWatchdogEndsAStalledTransferButNotASlowOne) {
  client.SocketTimeout = 400ms;
  auto start = std::chrono::steady_clock::now();
  try {
    client.Get(Http("/stall/10000"));
    FAIL() << "a stalled transfer must raise";
  } catch (const EHttpClientError& e) {
    // The message gives the limit in milliseconds.
    EXPECT_EQ(std::string(e.what()), "No data moved for 400 ms; the connection was given up");
  }
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, 400ms);
  EXPECT_LT(elapsed, 3s);

  // A handshake with a server that never answers is bounded the same way.
  start = std::chrono::steady_clock::now();
  // The silent port accepts connections but never answers the TLS handshake; the timeout still
  // ends the attempt well within 3 s.
  EXPECT_THROW(client.Get("https://127.0.0.1:" + Port("ZORP_SILENT_PORT") + "/x"), EHttpClientError);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

  // The whole transfer may take longer than the limit while data keeps moving.
  body.Clear();
  client.SocketTimeout = 1500ms;
  // With 1500 ms, three redirections and a final answer complete because data keeps moving between
  // them.
  EXPECT_EQ(client.Get(Http("/redirect/3")), 200);
}

// An exception thrown by the output stream reaches the caller as its own type, EStreamError, not
// wrapped in EHttpClientError.
TEST_F(HttpClientTest, OutputStreamFailureRaisesItsOwnError) {
  class Refusing final : public TStream {
   public:
    size_t Read(void*, size_t) override { return 0; }
    void Write(const void*, size_t) override { throw EStreamError("Stream write error"); }
    int64_t Seek(int64_t, SeekOrigin) override { return 0; }
  } refusing;
  client.OutputStream = &refusing;
  // Any body write triggers the stream's exception.
  EXPECT_THROW(client.Get(Http("/big/1000")), EStreamError);
}

// Server Name Indication is sent only when ServerName is set, whatever host the URL names.
TEST_F(HttpClientTest, HttpsServerNameOnlyWhenAsked) {
  EXPECT_EQ(client.Get(Https("localhost", "/ok")), 200);
  client.ServerName = "Named.Example";
  EXPECT_EQ(client.Get(Https("localhost", "/ok")), 200);
  EXPECT_EQ(client.Get(Https("127.0.0.1", "/ok")), 200);
  client.ServerName = "::1";
  EXPECT_EQ(client.Get(Https("[::1]", "/ok")), 200);
  auto requests = Requests();
  ASSERT_EQ(requests.size(), 4u);
  // "-" in the server's record means no SNI was sent, even though the URL names "localhost".
  EXPECT_EQ(requests[0].Sni, "-");
  EXPECT_EQ(requests[1].Sni, "Named.Example");
  // The ServerName is sent even when the URL host is an IP address.
  EXPECT_EQ(requests[2].Sni, "Named.Example");
  EXPECT_EQ(requests[3].Sni, "::1");
  for (const auto& r : requests) EXPECT_EQ(r.Tls, "TLSv1.2");
}

// The handler receives the client, the certificate and the library's verdict and reasons; whatever
// it leaves in `validity` and `reasons` decides whether the connection continues.
TEST_F(HttpClientTest, CertificateEventSeesTheServerCertificateAndDecides) {
  ServerCertificate seen;
  CertificateValidity libraryVerdict = CertificateValidity::Ok;
  CertificateReasons libraryReasons = 0;
  client.OnCertificateValidate = [&](THttpClient& sender, const ServerCertificate& certificate,
                                     CertificateValidity& validity, CertificateReasons& reasons) {
    EXPECT_EQ(&sender, &client);
    seen = certificate;
    libraryVerdict = validity;
    libraryReasons = reasons;
  };
  try {
    client.Get(Https("127.0.0.1", "/ok"));
    FAIL() << "a self-signed certificate left as the library judged it must be refused";
  } catch (const EHttpClientError& e) {
    // Leaving the library's SelfSigned verdict unchanged refuses the connection with this message.
    EXPECT_EQ(std::string(e.what()), "The server's certificate was not accepted");
  }
  EXPECT_EQ(seen.Subject, "CN = zorp-test");
  EXPECT_EQ(seen.Issuer, "CN = zorp-test");
  // The self-signed test certificate is judged SelfSigned, with the unknown-CA reason.
  EXPECT_EQ(libraryVerdict, CertificateValidity::SelfSigned);
  EXPECT_EQ(libraryReasons, CertificateUnknownCA);

  // Setting Ok and clearing the reasons accepts the same certificate.
  client.OnCertificateValidate = [](THttpClient&, const ServerCertificate&, CertificateValidity& validity,
                                    CertificateReasons& reasons) {
    validity = CertificateValidity::Ok;
    reasons = 0;
  };
  EXPECT_EQ(client.Get(Https("127.0.0.1", "/ok")), 200);
}

// One-version servers, each behind a recorder of the ClientHellos it receives.
// Every test holds all three recorders (always locked in this order), so
// that tests in other processes do not connect in between.
class TlsVersionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZORP_REQUIRE_SERVICE(log, "ZORP_HTTP_LOG");
    logDir = log;
    // The three watches are created in the fixed order the class comment requires; std::optional
    // lets them be made only after the service check.
    tls1.emplace(logDir, "tls-tls1");
    tls11.emplace(logDir, "tls-tls11");
    tls12.emplace(logDir, "tls-tls12");
    client.OutputStream = &body;
    client.SocketTimeout = 5s;
    client.OnCertificateValidate = [](THttpClient&, const ServerCertificate&, CertificateValidity& validity,
                                      CertificateReasons&) { validity = CertificateValidity::Ok; };
  }
  // Example: Url("TLS11") reads ZORP_TLS_TLS11_PORT; a missing variable gives port 0.
  static std::string Url(const char* server, const std::string& host = "127.0.0.1") {
    std::string name = std::string("ZORP_TLS_") + server + "_PORT";
    return "https://" + host + ":" + test::ServiceVar(name.c_str()).value_or("0") + "/x";
  }
  // True only for status 200; EHttpClientError counts as not connecting, while any other exception
  // still ends the test.
  bool Connects(const std::string& url) {
    try {
      return client.Get(url) == 200;
    } catch (const EHttpClientError&) {
      return false;
    }
  }
  std::string logDir;
  std::optional<test::SharedLogWatch> tls1, tls11, tls12;
  TMemoryStream body;
  THttpClient client;
};

TEST_F(TlsVersionTest, EachVersionSetReachesExactlyItsServers) {
  struct Case {
    TlsVersionSet Set;
    bool Tls10, Tls11, Tls12;
  } cases[] = {
      // OpenSSL refuses TLS 1.0 and 1.1 at the default security level, which
      // the range keeps when no signature-algorithm list asks for level 0.
      {TlsVersionSet::Tls10To12, false, false, true}, {TlsVersionSet::Tls12, false, false, true},
      {TlsVersionSet::Tls10, true, false, false},     {TlsVersionSet::Tls11, false, true, false},
      {TlsVersionSet::Ssl3, false, false, false},     {TlsVersionSet::Ssl2, false, false, false},
  };
  // Each case sets Versions and tries all three servers with the same client.
  for (const Case& c : cases) {
    client.Versions = c.Set;
    SCOPED_TRACE(TlsVersionSetName(c.Set));
    EXPECT_EQ(Connects(Url("TLS1")), c.Tls10);
    EXPECT_EQ(Connects(Url("TLS11")), c.Tls11);
    EXPECT_EQ(Connects(Url("TLS12")), c.Tls12);
  }
}

TEST_F(TlsVersionTest, LegacySetsFailBeforeConnectingAndNeverFallBackToAnother) {
  for (TlsVersionSet set : {TlsVersionSet::Ssl3, TlsVersionSet::Ssl2}) {
    client.Versions = set;
    try {
      client.Get(Url("TLS12"));
      FAIL() << "SSL versions must not connect";
    } catch (const EHttpClientError& e) {
      EXPECT_EQ(std::string(e.what()), std::string(TlsVersionSetName(set)) + " is not supported by the TLS library");
    }
  }
  // No new line in the TLS 1.2 server's record shows that no other version was tried instead.
  EXPECT_TRUE(tls12->NewLines().empty());

  // Plain HTTP does not care about the version set, but may not be redirected into TLS.
  ZORP_REQUIRE_SERVICE(http, "ZORP_HTTP_PORT");
  client.Versions = TlsVersionSet::Ssl3;
  EXPECT_EQ(client.Get("http://127.0.0.1:" + http + "/" + test::NewToken("ssl3") + "/ok"), 200);
}

// Each ClientHello the TLS 1.2 server records shows the offered SNI and signature algorithms.
TEST_F(TlsVersionTest, ClientHelloCarriesTheConfiguredNameAndSignatureAlgorithms) {
  client.ServerName = "localhost";
  client.SignatureAlgorithms.assign(ServerSignatureAlgorithms.begin(), ServerSignatureAlgorithms.end());
  EXPECT_EQ(client.Get(Url("TLS12", "localhost")), 200);
  client.ServerName.reset();
  client.SignatureAlgorithms.clear();
  EXPECT_EQ(client.Get(Url("TLS12", "localhost")), 200);
  auto lines = tls12->NewLines();
  ASSERT_EQ(lines.size(), 2u);
  // The first hello carries the SNI and the 13 signature algorithms configured from
  // ServerSignatureAlgorithms, in that order.
  EXPECT_EQ(lines[0],
            "CONNECT legacy=0303 versions=- sni=localhost "
            "sigalgs=0401,0402,0403,0201,0202,0203,0601,0603,0501,0503,0301,0302,0303");
  EXPECT_NE(lines[1].find("sni=- "), std::string::npos) << lines[1];
  // Once the list is cleared, the hello no longer starts its algorithms with the configured ones,
  // and the SNI is "-".
  EXPECT_EQ(lines[1].find("sigalgs=0401,0402,0403,0201"), std::string::npos) << lines[1];
}

// Setting the signature-algorithm list, with Versions left at the fixture's default, is enough to
// reach the TLS 1.0 and 1.1 servers.
TEST_F(TlsVersionTest, SignatureAlgorithmListAlsoLetsTheRangeReachOldServers) {
  client.SignatureAlgorithms.assign(ServerSignatureAlgorithms.begin(), ServerSignatureAlgorithms.end());
  EXPECT_TRUE(Connects(Url("TLS1")));
  EXPECT_TRUE(Connects(Url("TLS11")));
}

// OnError receives the alert code and whether it is fatal and whether the peer sent it.
TEST_F(TlsVersionTest, AlertsReachTheErrorEvent) {
  std::vector<std::tuple<int, bool, bool>> alerts;
  // Every alert is recorded as a tuple of code, fatal and remote.
  client.OnError = [&](THttpClient&, int code, bool fatal, bool remote) { alerts.emplace_back(code, fatal, remote); };
  client.Versions = TlsVersionSet::Tls12;
  EXPECT_FALSE(Connects(Url("TLS1")));
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0], std::make_tuple(70, true, false));  // protocol_version: we refuse the server's TLS 1.0
  alerts.clear();
  client.Versions = TlsVersionSet::Tls10;
  EXPECT_FALSE(Connects(Url("TLS12")));
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0], std::make_tuple(70, true, true));  // the server refuses ours
}

// Tests that send requests through the loopback proxies, one for each authentication scheme.
class ProxyTest : public HttpClientTest {
 protected:
  // Sets every proxy field at once, so no case inherits a host, port or credentials from the one
  // before.
  void UseProxy(const char* portVar, ProxyAuthentication auth, const std::string& user, const std::string& password) {
    client.UseHTTPProxy = true;
    client.HTTPProxyHost = "127.0.0.1";
    client.HTTPProxyPort = std::stoi(Port(portVar));
    client.HTTPProxyAuthentication = auth;
    client.HTTPProxyUsername = user;
    client.HTTPProxyPassword = password;
  }
  // The proxy writes one log per key; a missing file reads as empty, so a proxy that saw nothing
  // gives "".
  std::string ProxyLog(const std::string& key) {
    std::string path = logDir + "/proxy-" + key + ".log";
    return test::FileExists(path) ? test::ReadFile(path) : "";
  }
};

// Through each proxy, HTTP is sent as a GET with the absolute URL and HTTPS as a CONNECT tunnel;
// the proxy logs the scheme, request line and user of each.
TEST_F(ProxyTest, EachAuthenticationSchemeForHttpAndHttps) {
  struct Case {
    const char* Port;
    ProxyAuthentication Auth;
    const char* Scheme;
  } cases[] = {{"ZORP_PROXY_BASIC_PORT", ProxyAuthentication::Basic, "basic"},
               {"ZORP_PROXY_DIGEST_PORT", ProxyAuthentication::Digest, "digest"},
               {"ZORP_PROXY_NTLM_PORT", ProxyAuthentication::Ntlm, "ntlm"}};
  for (const Case& c : cases) {
    std::string user = test::NewToken(std::string("user-") + c.Scheme);
    UseProxy(c.Port, c.Auth, user, "zorp-secret");
    body.Clear();
    EXPECT_EQ(client.Get(Http("/status/200?body=via")), 200) << c.Scheme;
    EXPECT_EQ(body.Bytes(), "via");
    EXPECT_EQ(client.Get(Https("127.0.0.1", "/ok")), 200) << c.Scheme;
    std::string log = ProxyLog(user);
    // The logged GET line carries the whole absolute URL, not just the path.
    EXPECT_NE(log.find(std::string(c.Scheme) + " GET http://127.0.0.1:" + httpPort + "/" + token +
                       "/status/200?body=via HTTP/1.1 user=" + user),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(std::string(c.Scheme) + " CONNECT 127.0.0.1:" + httpsPort + " HTTP/1.1 user=" + user),
              std::string::npos)
        << log;
  }
  // 6 requests are 3 schemes × one HTTP and one HTTPS request that reached the server.
  EXPECT_EQ(Requests().size(), 6u);
}

// A refused login returns the proxy's 407 for plain HTTP, while a refused CONNECT raises because
// no tunnel exists to carry the request.
TEST_F(ProxyTest, RefusedCredentialsGiveStatus407ForHttpAndRaiseForHttps) {
  UseProxy("ZORP_PROXY_DIGEST_PORT", ProxyAuthentication::Digest, "someone", "wrong");
  EXPECT_EQ(client.Get(Http("/ok")), 407);
  EXPECT_THROW(client.Get(Https("127.0.0.1", "/ok")), EHttpClientError);
  // Without an authentication scheme the credentials are not sent at all.
  UseProxy("ZORP_PROXY_BASIC_PORT", ProxyAuthentication::None, "someone", "zorp-secret");
  // The Basic proxy refuses too, because with None the credentials are not sent.
  EXPECT_EQ(client.Get(Http("/ok")), 407);
  EXPECT_TRUE(Requests().empty());
  EXPECT_NE(ProxyLog(token).find("user=-"), std::string::npos);
}

// The user name differs between schemes: the Basic case uses a blank where the others use ':'.
TEST_F(ProxyTest, CredentialsReachTheProxyByteForByte) {
  // Percent escapes (one of them a NUL), colons and blanks: what the proxy's
  // password check and its log see must be exactly what was set.
  const std::string password = "p w%41:%00 x";
  struct Case {
    const char* Port;
    ProxyAuthentication Auth;
    std::string User;  // Basic cannot carry a colon in the user name
  } cases[] = {{"ZORP_PROXY_BASIC_PORT", ProxyAuthentication::Basic, "u %41 x%"},
               {"ZORP_PROXY_DIGEST_PORT", ProxyAuthentication::Digest, "u:%41 x%"},
               {"ZORP_PROXY_NTLM_PORT", ProxyAuthentication::Ntlm, "u:%41 x%"}};
  for (const Case& c : cases) {
    // Appending a fresh token makes the user name, and so the proxy log key, unique to this run.
    const std::string user = c.User + test::NewToken("");
    SCOPED_TRACE(user);
    // A new token per case keeps Requests() counting only this case's requests.
    token = test::NewToken("credentials");
    UseProxy(c.Port, c.Auth, user, password);
    EXPECT_EQ(client.Get(Http("/ok")), 200);
    EXPECT_EQ(client.Get(Https("127.0.0.1", "/ok")), 200);
    // Every request of a redirection carries them unchanged, too.
    body.Clear();
    // The password is changed between requests; each redirected request must carry the current
    // value.
    for (const std::string redirected : {"p w%41:x", "p w%41:%00 x"}) {
      client.HTTPProxyPassword = redirected;
      EXPECT_EQ(client.Get(Http("/redirect/2")), 200) << redirected;
      EXPECT_EQ(client.Get(Https("127.0.0.1", "/redirect/2")), 200) << redirected;
      EXPECT_EQ(body.Bytes(), "final bodyfinal body");  // no redirection's own body
      body.Clear();
    }
    try {
      client.Get(Http("/redirect/11"));
      ADD_FAILURE() << "ten redirections at most";
    } catch (const EHttpClientError& e) {
      EXPECT_EQ(std::string(e.what()), "Maximum (10) redirects followed");
    }
    // The log key is the user name with every byte other than letters, digits, '_', '.' and '-'
    // replaced by '_'.
    std::string key = user;
    for (char& ch : key)
      if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '_' && ch != '.' && ch != '-') ch = '_';
    // Each request (or its tunnel) reached the proxy with exactly these
    // credentials, and none was refused.
    const std::vector<std::string> lines = SplitLines(ProxyLog(key));
    // At least six logged lines come from the direct requests and the redirected ones, and every
    // line must end with the exact user.
    EXPECT_GE(lines.size(), 6u);
    for (const std::string& line : lines)
      EXPECT_TRUE(std::string_view(line).ends_with(" HTTP/1.1 user=" + user)) << line;
    // 2 direct requests, 4 /redirect/2 requests of 3 requests each, and 11 for /redirect/11 (the
    // first request plus 10 followed redirections).
    EXPECT_EQ(Requests().size(), 2u + 4 * 3 + 11);
  }
  // A NUL byte could only pass cut off: the request fails instead.
  UseProxy("ZORP_PROXY_BASIC_PORT", ProxyAuthentication::Basic, std::string("u\0v", 3), password);
  // A NUL in the user name or the password raises instead of sending a truncated credential.
  EXPECT_THROW(client.Get(Http("/ok")), EHttpClientError);
  UseProxy("ZORP_PROXY_BASIC_PORT", ProxyAuthentication::Basic, "u", std::string("p\0w", 3));
  EXPECT_THROW(client.Get(Http("/ok")), EHttpClientError);
}

// The proxy host must be a bare name or address, and the port must be from 1 to 65535; anything
// else raises before any connection.
TEST_F(ProxyTest, ProxyHostIsAHostAndNeverAUrl) {
  const std::string proxyPort = Port("ZORP_PROXY_BASIC_PORT");
  // Some cases use a closed loopback port, so that only the port inside the host string could
  // reach a proxy.
  const int closedPort = test::ClosedLoopbackPort();
  struct Case {
    std::string Host;
    int Port;
    std::string Message;
  } cases[] = {
      // The port after the host would have overridden the configured one.
      {"127.0.0.1:" + proxyPort, closedPort,
       "The proxy host \"127.0.0.1:" + proxyPort + "\" is not a host name or address"},
      {"http://127.0.0.1", std::stoi(proxyPort), "The proxy host \"http://127.0.0.1\" is not a host name or address"},
      {"socks5://127.0.0.1", std::stoi(proxyPort),
       "The proxy host \"socks5://127.0.0.1\" is not a host name or address"},
      {"user:p@127.0.0.1", std::stoi(proxyPort), "The proxy host \"user:p@127.0.0.1\" is not a host name or address"},
      {"127.0.0.%31", std::stoi(proxyPort), "The proxy host \"127.0.0.%31\" is not a host name or address"},
      {"127.0.0.1/x", std::stoi(proxyPort), "The proxy host \"127.0.0.1/x\" is not a host name or address"},
      {"[::1]", std::stoi(proxyPort), "The proxy host \"[::1]\" is not a host name or address"},
      {"", std::stoi(proxyPort), "The proxy host \"\" is not a host name or address"},
      {std::string("127.0.0.1\0.example", 19), std::stoi(proxyPort), "The proxy host holds a NUL byte"},
      {"127.0.0.1", 0, "The proxy port 0 is not a TCP port"},
      {"127.0.0.1", std::stoi(proxyPort) + 65536,
       "The proxy port " + std::to_string(std::stoi(proxyPort) + 65536) + " is not a TCP port"},
      {"127.0.0.1", -1, "The proxy port -1 is not a TCP port"},
  };
  // Each case starts from a valid Basic proxy setup and then replaces only the host and port.
  for (const Case& c : cases) {
    UseProxy("ZORP_PROXY_BASIC_PORT", ProxyAuthentication::Basic, "anyone", "zorp-secret");
    client.HTTPProxyHost = c.Host;
    client.HTTPProxyPort = c.Port;
    try {
      client.Get(Http("/ok"));
      ADD_FAILURE() << c.Host << " must not be used as a proxy";
    } catch (const EHttpClientError& e) {
      EXPECT_EQ(std::string(e.what()), c.Message);
    }
  }
  // Nothing reached the proxy log under this token, and no request reached the server.
  EXPECT_EQ(ProxyLog(token), "");
  EXPECT_TRUE(Requests().empty());

  // Names and both address families do reach it.
  for (const std::string host : {"localhost", "127.0.0.1", "::1"}) {
    UseProxy("ZORP_PROXY_BASIC_PORT", ProxyAuthentication::Basic, "anyone", "zorp-secret");
    client.HTTPProxyHost = host;
    // The unbracketed "::1" is accepted, while "[::1]" was refused above.
    EXPECT_EQ(client.Get(Http("/ok")), 200) << host;
  }
  // Three requests, one through each host form.
  EXPECT_EQ(Requests().size(), 3u);
}

// http_proxy and ALL_PROXY point at the Basic proxy, but the client connects directly unless
// UseHTTPProxy is set.
TEST_F(ProxyTest, EnvironmentProxyIsIgnored) {
  test::ScopedEnv proxy("http_proxy", "http://127.0.0.1:" + Port("ZORP_PROXY_BASIC_PORT"));
  test::ScopedEnv proxyAll("ALL_PROXY", "http://127.0.0.1:" + Port("ZORP_PROXY_BASIC_PORT"));
  // The request succeeds with nothing in the proxy log and one request recorded at the server.
  EXPECT_EQ(client.Get(Http("/ok")), 200);
  EXPECT_EQ(ProxyLog(token), "");
  EXPECT_EQ(Requests().size(), 1u);
}

}  // namespace
}  // namespace zorp
