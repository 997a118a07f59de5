// The four reports and the exchange they share, in process: real loopback
// servers, the scripted user interface, and the printer texts from the test.
#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "app/errorform.h"
#include "app/exchange.h"
#include "app/mainform.h"
#include "app/settings.h"
#include "platform/application.h"
#include "platform/errors.h"
#include "platform/process.h"
#include "platform/scripted_ui.h"
#include "platform/stream.h"
#include "platform/ui.h"
#include "support/http_test_support.h"
#include "support/openssl_cli.h"
#include "support/test_support.h"

namespace zorp {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// Accepts exactly four dot-separated decimal parts, each 0 to 255, where only spaces may surround
// a part. Leading zeros are allowed, so "010" reads as ten.
TEST(IsIPv4AddressTest, FourByteNumbersWithSpacesAroundThem) {
  for (const char* yes : {"1.2.3.4", " 10 . 0 . 0 . 1 ", "010.001.000.255", "1.2.3.4   ", "255.255.255.255"})
    EXPECT_TRUE(IsIPv4Address(yes)) << yes;
  // Rejected: three or five parts, a part over 255, an empty part, a sign, a hex prefix, a
  // trailing tab (a tab is not a space here), an IPv6 literal, a host name, a space inside a part,
  // and a part too long to be a byte.
  for (const char* no : {"1.2.3", "1.2.3.4.5", "1.2.3.256", "1..2.3", "+1.2.3.4", "1.2.3.-1", "0x1.2.3.4", "1.2.3.4\t",
                         "", "::1", "localhost", "1.2.3.4 5", "99999999999.1.1.1"})
    EXPECT_FALSE(IsIPv4Address(no)) << no;
}

TEST(IsIPv4AddressTest, TextHelpers) {
  // Only spaces are trimmed, so the inner tab survives; TrimLeftSpaces stops at the leading tab.
  EXPECT_EQ(TrimSpaces("  a b\t "), "a b\t");
  EXPECT_EQ(TrimLeftSpaces("\t a"), "\t a");
  EXPECT_EQ(TextBefore("a.b.c", "."), "a");
  EXPECT_EQ(TextAfter("a.b.c", "."), "b.c");
  // When the separator is missing, both TextBefore and TextAfter return the whole text.
  EXPECT_EQ(TextBefore("abc", "."), "abc");
  EXPECT_EQ(TextAfter("abc", "."), "abc");
  // SplitFirst returns the text up to the first separator and leaves the remainder in its
  // argument. With no separator it takes everything and empties the argument.
  std::string rest = "abc";
  EXPECT_EQ(SplitFirst(rest, "."), "abc");
  EXPECT_EQ(rest, "");
  // SplitFirstTrimmed trims both the piece and the remainder: " 1 . 2 " gives "1" and leaves "2".
  rest = " 1 . 2 ";
  EXPECT_EQ(SplitFirstTrimmed(rest, "."), "1");
  EXPECT_EQ(rest, "2");
  // Leading zeros count toward the value and not toward the limit ("0255" is 255). A leading space
  // makes the text no number at all.
  EXPECT_TRUE(IsByteNumber("0255"));
  EXPECT_FALSE(IsByteNumber("256"));
  EXPECT_FALSE(IsByteNumber(" 1"));
}

// Items are joined with commas. An item is quoted only when it has a space, quote, comma or tab,
// and inner quotes are doubled; colons, semicolons, equals signs and slashes stay bare. A lone
// empty item comes out as two quotes, but an empty item after "a" only adds the comma.
TEST(ErrorReportTest, DelimitedTextQuotesOnlyWhatNeedsIt) {
  struct Case {
    std::vector<std::string> Items;
    std::string Text;
  } cases[] = {
      {{}, ""},
      {{""}, "\"\""},
      {{"a", ""}, "a,"},
      {{"Server: x"}, "\"Server: x\""},
      {{"X-A:b", "Content-Length:5"}, "X-A:b,Content-Length:5"},
      {{"a\"b"}, "\"a\"\"b\""},
      {{"a,b"}, "\"a,b\""},
      {{"tab\there"}, "\"tab\there\""},
      {{"q=1;Path=/"}, "q=1;Path=/"},
  };
  // The expected text is streamed with a failure so that a mismatch names its case.
  for (const Case& c : cases) EXPECT_EQ(DelimitedText(c.Items), c.Text) << c.Text;
}

// A report holds the first text, then an optional cookie section, a header section that is always
// present, and the body as received. Each section is separated by CRLF pairs.
TEST(ErrorReportTest, PiecesInOrderWithAndWithoutCookies) {
  std::vector<std::string> headers{"Server: x", "Content-Length: 4"};
  // With a null cookie pointer the "Response Cookies" section is left out entirely. "Server: x" is
  // quoted because of its space.
  EXPECT_EQ(ExchangeErrorReport("First", nullptr, headers, "body"),
            "First\r\n\r\nHeaders received from that URL:\r\n\r\n\"Server: x\",\"Content-Length: 4\"\r\n\r\n"
            "Content received from that URL:\r\n\r\nbody");
  // The first cookie is quoted for its space and the second stays bare, by the DelimitedText rule.
  std::vector<std::string> cookies{"qel_enc_metadata=abc; Path=/", "b=1"};
  // The s suffix keeps the NUL inside both strings, so the body must pass through byte for byte.
  // An empty header list still yields its heading and blank lines.
  EXPECT_EQ(ExchangeErrorReport("First", &cookies, {}, "x\0y"s),
            "First\r\n\r\nResponse Cookies: \r\n\"qel_enc_metadata=abc; Path=/\",b=1\r\n\r\n"
            "Headers received from that URL:\r\n\r\n\r\n\r\nContent received from that URL:\r\n\r\nx\0y"s);
  // A body shown in part ends with one line saying how much more there was.
  EXPECT_EQ(ExchangeErrorReport("First", nullptr, {}, "abc", 4294967296),
            "First\r\n\r\nHeaders received from that URL:\r\n\r\n\r\n\r\nContent received from that URL:\r\n\r\n"
            "abc\r\n... (4294967296 more bytes not shown)");
}

// Lines longer than MaxChars characters get a bare "\n"; CR and LF in the text end a line and
// restart the count. Within each window the break goes after the last blank in its final tenth, or
// at the limit if there is none.
TEST(ErrorReportTest, LongLinesAreBrokenForTheFormOnly) {
  const std::string tenth = "abcdefghi ";  // a blank at the end of every ten characters
  struct Case {
    std::string Text;
    // MaxChars counts UTF-8 characters, not bytes.
    size_t MaxChars;
    std::string Shown;
  } cases[] = {
      {"", 10, ""},
      {"short\r\nlines\rstay\nas they go", 10, "short\r\nlines\rstay\nas they go"},
      {std::string(25, 'x'), 10, std::string(10, 'x') + "\n" + std::string(10, 'x') + "\n" + std::string(5, 'x')},
      {"x\r\n" + std::string(11, 'y') + "\r\n", 10, "x\r\n" + std::string(10, 'y') + "\ny\r\n"},
      // Characters, not bytes: a two-byte letter is never cut.
      {std::string(6, 'a') + "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 10,
       std::string(6, 'a') + "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\n\xC3\xA9"},
      // After the last blank of the final tenth, where there is one.
      {"aaaaaaa bbbbbbb", 10, "aaaaaaa bb\nbbbbb"},
      {tenth + tenth + "tail", 100, tenth + tenth + "tail"},
      {"ab" + tenth + tenth + tenth, 20, "ab" + tenth + "abcdefgh\ni " + tenth},
  };
  // Trace for "aaaaaaa bbbbbbb" with a limit of 10: the final tenth is just position 9, a "b", so
  // the break falls at 10, giving "aaaaaaa bb\nbbbbb".
  for (const Case& c : cases) EXPECT_EQ(BreakLongLines(c.Text, c.MaxChars), c.Shown) << c.Text;
  // The window of the last tenth: a blank further back is not used.
  const std::string text = "a " + std::string(98, 'b') + "c";
  // The text is 101 characters long, and its only blank, at index 1, lies outside the final tenth
  // (indices 90 to 99), so the cut is a hard one at 100.
  EXPECT_EQ(BreakLongLines(text, 100), text.substr(0, 100) + "\nc");
  const std::string late = std::string(95, 'b') + " " + std::string(10, 'c');
  // The blank at index 95 falls inside the final tenth, so the first line keeps 96 characters
  // including that blank.
  EXPECT_EQ(BreakLongLines(late, 100), std::string(95, 'b') + " \n" + std::string(10, 'c'));
}

// A main form whose printer texts come from the test.
class ReportForm : public TfrmMain {
 public:
  using TfrmMain::TfrmMain;
  // Each call takes the next answer; an empty queue answers "".
  std::deque<std::function<std::string()>> Names;
  // The default answer for tests that set no Details; NoPrinterPostsTheEmptyArray sees it posted
  // form-encoded as W10%3D.
  std::function<std::string()> Details = [] { return std::string("W10="); };
  // Counts the reads of the names, so tests can check one read per attempt, or none when the
  // routine stops before any attempt.
  int NamesCalls = 0;

 protected:
  // The answer is popped before it is called, so an answer that throws is still used up and the
  // next attempt gets the next one.
  std::string InstalledPrinterNames() override {
    ++NamesCalls;
    if (Names.empty()) return "";
    auto next = Names.front();
    Names.pop_front();
    return next();
  }
  // Every call goes straight to Details, so a Details that throws escapes from the routine that
  // asked for it.
  std::string PrinterDetailsJson() override { return Details(); }
};

// The text is captured by value, so the answer outlives the argument.
std::function<std::string()> Answer(std::string text) {
  return [text] { return text; };
}
// Makes one read of the printer names fail with EPrinter, which the exchange treats as a failed
// attempt.
std::function<std::string()> Failure() {
  return []() -> std::string { throw EPrinter("no printer list"); };
}

// Each test gets its own token in every URL path, so its requests can be picked out of the shared
// server logs.
class ReportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZORP_REQUIRE_SERVICE(http, "ZORP_HTTP_PORT");
    ZORP_REQUIRE_SERVICE(https, "ZORP_HTTPS_PORT");
    ZORP_REQUIRE_SERVICE(log, "ZORP_HTTP_LOG");
    httpPort = http;
    httpsPort = https;
    logDir = log;
    token = test::NewToken("report");
    form.SocketTimeout = 3s;
  }
  std::string Http(const std::string& path) { return "http://127.0.0.1:" + httpPort + "/" + token + path; }
  // The caller gives the scheme and host together, so tests can vary the letter case of the scheme
  // and use names or addresses.
  std::string Https(const std::string& schemeAndHost, const std::string& path) {
    return schemeAndHost + ":" + httpsPort + "/" + token + path;
  }
  // A missing service variable yields port "0".
  static std::string Port(const char* name) { return test::ServiceVar(name).value_or("0"); }
  std::vector<test::RecordedRequest> Requests() { return test::RecordedRequests(logDir, token); }
  std::vector<std::string> RequestLines() {
    std::vector<std::string> lines;
    for (const auto& r : Requests()) lines.push_back(r.Line);
    return lines;
  }
  // Checks a single error box with only an OK button, no report form, and a closed form.
  void ExpectOnlyBox(const std::string& text) {
    ASSERT_EQ(ui.Boxes.size(), 1u);
    EXPECT_EQ(ui.Boxes[0].Caption, "Trellumo Error");
    EXPECT_EQ(ui.Boxes[0].Text, text);
    EXPECT_EQ(ui.Boxes[0].Type, DialogType::Error);
    EXPECT_EQ(ui.Boxes[0].Buttons, std::vector<DialogButton>{DialogButton::OK});
    EXPECT_TRUE(ui.TextForms.empty());
    EXPECT_TRUE(form.Closed());
  }
  void ExpectNothingShown() {
    // The streamed text is evaluated only when the check fails, which is when Boxes has an
    // element.
    EXPECT_TRUE(ui.Boxes.empty()) << ui.Boxes[0].Text;
    EXPECT_TRUE(ui.TextForms.empty());
    EXPECT_TRUE(form.Closed());
  }

  test::TempDir dir;
  // Members are built in declaration order: the temp dir exists before XDG_CONFIG_HOME points at
  // it, and ui and commands exist before app and form take them. Destruction runs in reverse, so
  // the variable is restored after the form is gone.
  test::ScopedEnv xdg{"XDG_CONFIG_HOME", dir.Path()};
  ScriptedUserInterface ui;
  test::RecordingCommandRunner commands;
  TApplication app{ui, {}};
  ReportForm form{app, commands};
  std::string httpPort, httpsPort, logDir, token;
};

using Report = void (TfrmMain::*)(const std::string&);

// Statuses 200 to 299 all count as success, and none shows anything.
TEST_F(ReportsTest, EachReportSendsItsRequestAndShowsNothingOn2xx) {
  form.Names.push_back(Answer("ab+c/d=="));
  form.Details = Answer("a+b/c=");
  form.Ping(Http("/status/204?zorpping=1"));
  // The version goes on as "&zorpVer=6.0" whether or not the URL has a query.
  form.SendInstalledVersion(Http("/status/200"));  // no query: the suffix still begins with "&"
  form.SendInstalledPrinters(Http("/status/299?x=1"));
  // Names held only one answer, so this call reads the empty text and sends "printers=" with
  // nothing after it.
  form.SendInstalledPrinters(Http("/status/200?x=2"));  // no printer
  form.SendInstalledPrintersInfo(Http("/status/201?x=3"));
  ExpectNothingShown();
  auto requests = Requests();
  ASSERT_EQ(requests.size(), 5u);
  std::string p = "/" + token;
  EXPECT_EQ(requests[0].Line, "GET " + p + "/status/204?zorpping=1&zorpVer=6.0 HTTP/1.1");
  EXPECT_EQ(requests[1].Line, "GET " + p + "/status/200&zorpVer=6.0 HTTP/1.1");
  EXPECT_EQ(requests[2].Line, "GET " + p + "/status/299?x=1&printers=ab+c/d== HTTP/1.1");
  EXPECT_EQ(requests[3].Line, "GET " + p + "/status/200?x=2&printers= HTTP/1.1");
  EXPECT_EQ(requests[4].Line, "POST " + p + "/status/201?x=3&printersInfo HTTP/1.1");
  EXPECT_EQ(requests[4].Body, "printersInfoContent=a%2Bb%2Fc%3D");
  EXPECT_EQ(requests[4].Header("Content-Type"), "application/x-www-form-urlencoded");
  for (const auto& r : requests) EXPECT_EQ(r.Header("User-Agent"), "ZORP/6.0(Linux)");
}

TEST_F(ReportsTest, NoPrinterPostsTheEmptyArray) {
  form.SendInstalledPrintersInfo(Http("/ok?x"));
  auto requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Body, "printersInfoContent=W10%3D");
  ExpectNothingShown();
}

// Any status outside 2xx, including a redirect, shows one report form. Ping and
// SendInstalledVersion share the subject "ZORP Version".
TEST_F(ReportsTest, UnexpectedStatusShowsTheExchangeOnce) {
  struct Case {
    Report Routine;
    std::string Path;
    std::string Subject;
    int Status;
  } cases[] = {
      {&TfrmMain::Ping, "/status/500?h=Server:%20x&h=X-A:b&body=broken%20%22server%22", "ZORP Version", 500},
      {&TfrmMain::SendInstalledVersion, "/status/500?h=Server:%20x&h=X-A:b&body=broken%20%22server%22", "ZORP Version",
       500},
      {&TfrmMain::SendInstalledPrinters, "/status/404?h=Server:%20x&h=X-A:b&body=broken%20%22server%22",
       "list of installed printers", 404},
      {&TfrmMain::SendInstalledPrintersInfo, "/status/302?h=Server:%20x&h=X-A:b&body=broken%20%22server%22",
       "list of installed printers", 302},
  };
  // Content-Length 15 is the length of the body broken "server", quotes included.
  for (const Case& c : cases) {
    // A fresh program each time: once closed, it shows no report form.
    ScriptedUserInterface ui;
    TApplication app(ui, {});
    ReportForm form(app, commands);
    std::string url = Http(c.Path);
    (form.*c.Routine)(url);
    ASSERT_EQ(ui.TextForms.size(), 1u) << c.Subject;
    EXPECT_EQ(ui.TextForms[0].Caption, "Error Report - Trellumo Processor");
    EXPECT_EQ(ui.TextForms[0].Text, "Trellumo Error: Failed to send " + c.Subject + " to the URL " + url +
                                        " (Status Code: " + std::to_string(c.Status) +
                                        ").\r\n\r\nHeaders received from that URL:\r\n\r\n"
                                        "\"Server: x\",X-A:b,\"Content-Length: 15\"\r\n\r\n"
                                        "Content received from that URL:\r\n\r\nbroken \"server\"");
    EXPECT_TRUE(ui.Boxes.empty());
    EXPECT_TRUE(form.Closed());
  }
  // One request per case: a status answer ends the exchange, and a 302 is not followed.
  EXPECT_EQ(Requests().size(), 4u);  // no status is retried
}

// A transfer that breaks off counts as a failed attempt and is retried; the report must not show
// the broken attempt's partial body.
TEST_F(ReportsTest, ReportShowsOnlyTheBodyOfTheAttemptThatAnswered) {
  // The first attempt breaks off half-way through the body; the second answers 500 with all of it.
  const std::string body = "0123456789abcdefghij";
  std::string url = Http("/cut?st=500&hex=" + test::Hex(body));
  form.Ping(url);
  ASSERT_EQ(ui.TextForms.size(), 1u);
  const std::string& report = ui.TextForms[0].Text;
  // Takes the blank line before the body plus the body, so a leftover from the first attempt would
  // show up here.
  EXPECT_EQ(report.substr(report.size() - body.size() - 4), "\r\n\r\n" + body) << report;
  EXPECT_EQ(Requests().size(), 2u);
}

TEST_F(ReportsTest, ReportShowsAMebibyteOfTheBodyAndCountsTheRest) {
  // The report of one exchange, in a fresh program: once closed, it shows no report form.
  const auto reportOf = [this](Report routine, const std::string& path, uint64_t shownSize) {
    ScriptedUserInterface ui;
    TApplication app(ui, {});
    ReportForm form(app, commands);
    // Zero keeps the form's default limit, which the expected text below shows as one mebibyte.
    if (shownSize > 0) form.ShownBodySize = shownSize;
    (form.*routine)(Http(path));
    EXPECT_TRUE(ui.Boxes.empty());
    EXPECT_EQ(ui.TextForms.size(), 1u);
    const std::string intro = "Content received from that URL:\r\n\r\n";
    const std::string text = ui.TextForms.empty() ? "" : ui.TextForms[0].Text;
    return text.substr(std::min(text.size(), text.find(intro) + intro.size()));
  };
  // Sent compressed, 64 MiB arrive in a few kilobytes; kept whole, they would
  // take the form minutes and gigabytes.
  const std::string head = "<html>";
  // The limit applies to decoded bytes, both when the body arrives gzip-compressed and when it
  // arrives plain.
  for (const char* encoding : {"gzip", "plain"}) {
    SCOPED_TRACE(encoding);
    // Worked numbers: 67108864 + 6 - 1048576 = 66060294 bytes are counted as not shown.
    EXPECT_EQ(
        reportOf(&TfrmMain::Ping, "/bomb/67108864?st=500&enc=" + std::string(encoding) + "&hex=" + test::Hex(head), 0),
        head + std::string((1 << 20) - head.size(), '\0') + "\r\n... (" +
            std::to_string(67108864 + head.size() - (1 << 20)) + " more bytes not shown)");
  }
  // A body that fits is shown as it came, without the line.
  EXPECT_EQ(reportOf(&TfrmMain::SendInstalledPrinters, "/status/404?body=123456", 6), "123456");
  // With a limit of 6 and 7 bytes, the count line uses the singular "byte".
  EXPECT_EQ(reportOf(&TfrmMain::SendInstalledPrinters, "/status/404?body=1234567", 6),
            "123456\r\n... (1 more byte not shown)");
}

// A body over BodyBounds.MaxSize fails the exchange with an error box rather than a report form,
// and the exchange is not retried.
TEST_F(ReportsTest, BodyPastTheBoundsFailsTheExchangeWithoutRetry) {
  form.BodyBounds.MaxSize = 1000;
  std::string url = Http("/bomb/5000?st=500");
  form.SendInstalledVersion(url);
  ExpectOnlyBox("Connection to URL '" + url +
                "' failed.\r\nError Description: The response body is larger than 1000 bytes");
  EXPECT_EQ(Requests().size(), 1u);
}

// With no header lines, the header section holds only its heading and blank lines.
TEST_F(ReportsTest, ResponseWithoutHeaderLines) {
  std::string url = Http("/bare/500?body=x");
  form.Ping(url);
  ASSERT_EQ(ui.TextForms.size(), 1u);
  EXPECT_EQ(ui.TextForms[0].Text, "Trellumo Error: Failed to send ZORP Version to the URL " + url +
                                      " (Status Code: 500).\r\n\r\nHeaders received from that URL:\r\n\r\n\r\n\r\n"
                                      "Content received from that URL:\r\n\r\nx");
}

// The request is still sent after Terminate, but neither the report form nor a box appears.
TEST_F(ReportsTest, ReportIsNotShownOnceTheProgramIsClosing) {
  app.Terminate();
  form.SendInstalledVersion(Http("/status/500"));
  EXPECT_EQ(Requests().size(), 1u);
  EXPECT_TRUE(ui.TextForms.empty());
  EXPECT_TRUE(ui.Boxes.empty());
}

// Plain HTTP to a closed port connects once per entry of the fallback list, six times in all,
// before the box.
TEST_F(ReportsTest, SixFailedAttemptsGiveCouldNotConnect) {
  std::string closed = "127.0.0.1:" + Port("ZORP_CLOSED_PORT") + "/" + token;
  {
    test::SharedLogWatch watch(logDir, "closer");
    form.Ping("http://" + closed + "?zorpping");
    EXPECT_EQ(watch.NewLines().size(), 6u);  // plain HTTP: six real attempts
  }
  ExpectOnlyBox("Could not connect to the URL 'http://" + closed + "?zorpping'.");
  // Clears the first box, so the next ExpectOnlyBox sees only the HTTPS one.
  ui.Boxes.clear();
  {
    test::SharedLogWatch watch(logDir, "closer");
    form.SendInstalledVersion("https://" + closed);
    EXPECT_EQ(watch.NewLines().size(), 4u);  // SSL 3.0 and 2.0 cannot even start
  }
  ExpectOnlyBox("Could not connect to the URL 'https://" + closed + "'.");
}

// A redirect loop, a stalled body and a silent server each end in the same box. With a 300 ms
// timeout all attempts finish well within 15 s.
TEST_F(ReportsTest, BadServersEndInCouldNotConnectWithinTheirTimeOuts) {
  form.SocketTimeout = 300ms;
  for (const std::string path : {"/loop", "/stall/2000", "/silent/2000"}) {
    ui.Boxes.clear();
    std::string url = Http(path);
    auto start = std::chrono::steady_clock::now();
    form.Ping(url);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s) << path;
    ExpectOnlyBox("Could not connect to the URL '" + url + "'.");
  }
  std::string refused = "http://127.0.0.1:" + Port("ZORP_REFUSED_PORT") + "/x";
  ui.Boxes.clear();
  form.SendInstalledPrintersInfo(refused);
  ExpectOnlyBox("Could not connect to the URL '" + refused + "'.");
}

// The servers accept only one old version each, and the log line of every connection shows the
// maximum it offered, so the order of the fallback is visible.
TEST_F(ReportsTest, FallbackOrderSeenByOneVersionServers) {
  struct Case {
    const char* Server;
    std::string Host;
    std::vector<std::string> Hellos;  // offered maximum of each connection
  } cases[] = {
      {"TLS1", "127.0.0.1", {"0303", "0303", "0301"}},           // connects on attempt 3
      {"TLS11", "127.0.0.1", {"0303", "0303", "0301", "0302"}},  // connects on attempt 4
      // A named host gets the TLS settings, whose signature list lowers the
      // security level, so the range itself reaches the old server.
      {"TLS1", "localhost", {"0303"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Server) + " " + c.Host);
    std::string name = std::string("tls-") + (std::string(c.Server) == "TLS1" ? "tls1" : "tls11");
    test::SharedLogWatch watch(logDir, name);
    std::string var = std::string("ZORP_TLS_") + c.Server + "_PORT";
    form.SendInstalledVersion("https://" + c.Host + ":" + Port(var.c_str()) + "/" + token + "?v=1");
    ExpectNothingShown();
    auto lines = watch.NewLines();
    ASSERT_EQ(lines.size(), c.Hellos.size());
    // The 19 characters are "CONNECT legacy=" followed by four hex digits.
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].substr(0, 19), "CONNECT legacy=" + c.Hellos[i]);
  }
}

// A server name is sent only when the scheme is "https" or "HTTPS" exactly and the host is a name
// or a bracketed IPv6 address. A dotted IPv4 address, or "Https", gets none.
TEST_F(ReportsTest, ServerNameOnlyForHttpsNamedHosts) {
  struct Case {
    std::string SchemeAndHost;
    std::string Sni;
  } cases[] = {
      {"https://localhost", "localhost"}, {"HTTPS://localhost", "localhost"}, {"Https://localhost", "-"},
      {"https://127.0.0.1", "-"},         {"https://[::1]", "::1"},
  };
  for (const Case& c : cases) form.Ping(Https(c.SchemeAndHost, "/ok?zorpping"));
  ExpectNothingShown();
  auto requests = Requests();
  // One request per case, in the order of the cases, so the two lists can be paired by index.
  ASSERT_EQ(requests.size(), std::size(cases));
  for (size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].Sni, cases[i].Sni) << cases[i].SchemeAndHost;
    EXPECT_EQ(requests[i].Tls, "TLSv1.2");
  }
}

// The first attempt fails while reading the names and sends nothing; the second reads "QQ==" and
// makes the only request.
TEST_F(ReportsTest, PrinterNamesAreReadInEveryAttempt) {
  form.Names = {Failure(), Answer("QQ==")};
  form.SendInstalledPrinters(Https("https://127.0.0.1", "/ok"));
  ExpectNothingShown();
  EXPECT_EQ(form.NamesCalls, 2);
  EXPECT_EQ(RequestLines(), std::vector<std::string>{"GET /" + token + "/ok&printers=QQ== HTTP/1.1"});

  ui.Boxes.clear();
  form.NamesCalls = 0;
  form.Names = {Failure(), Failure(), Failure(), Failure(), Failure(), Failure()};
  std::string url = Http("/ok?never");
  form.SendInstalledPrinters(url);
  EXPECT_EQ(form.NamesCalls, 6);
  ExpectOnlyBox("Could not connect to the URL '" + url + "'.");
  EXPECT_EQ(Requests().size(), 1u);
}

// Details are read before the exchange and outside its error handling: the exception escapes, the
// form stays open, and nothing is sent.
TEST_F(ReportsTest, DetailsFailureLeavesTheRoutineBeforeItsHandler) {
  form.Details = []() -> std::string { throw EConvertError("details failed"); };
  EXPECT_THROW(form.SendInstalledPrintersInfo(Http("/ok")), EConvertError);
  EXPECT_FALSE(form.Closed());
  EXPECT_TRUE(ui.Boxes.empty());
  EXPECT_TRUE(Requests().empty());
}

// Through the proxy, plain HTTP goes as a GET with the absolute URL and HTTPS as a CONNECT. The
// origin server still records both requests.
TEST_F(ReportsTest, ProxyFromTheSettingsFile) {
  std::string user = test::NewToken("proxyuser");
  AppSetting("ProxyHost", "127.0.0.1");
  AppSetting("ProxyPort", Port("ZORP_PROXY_NTLM_PORT"));
  AppSetting("ProxyUser", user);
  AppSetting("ProxyPass", "zorp-secret");
  AppSetting("ProxyAuth", "NTLM");
  form.Ping(Http("/ok?zorpping"));
  form.SendInstalledVersion(Https("https://127.0.0.1", "/ok"));
  ExpectNothingShown();
  std::string proxyLog = test::ReadFile(logDir + "/proxy-" + user + ".log");
  EXPECT_NE(proxyLog.find("ntlm GET http://127.0.0.1:" + httpPort + "/" + token + "/ok?zorpping&zorpVer=6.0 HTTP/1.1"),
            std::string::npos)
      << proxyLog;
  EXPECT_NE(proxyLog.find("ntlm CONNECT 127.0.0.1:" + httpsPort + " HTTP/1.1 user=" + user), std::string::npos);
  EXPECT_EQ(Requests().size(), 2u);

  // Without a host, the other settings are not looked at.
  AppSetting("ProxyHost", "delete");
  // The port "not a number" does not stop this direct request, so with this host value it is not
  // parsed.
  AppSetting("ProxyPort", "not a number");
  form.Ping(Http("/ok?direct"));
  ExpectNothingShown();
  EXPECT_EQ(Requests().size(), 3u);
}

// "basic" in lower case does not match, so no credentials are sent. The proxy's 407 shows up as a
// report, and nothing reaches the origin server.
TEST_F(ReportsTest, ProxyAuthenticationInLowerCaseSwitchesNothingOn) {
  AppSetting("ProxyHost", "127.0.0.1");
  AppSetting("ProxyPort", Port("ZORP_PROXY_BASIC_PORT"));
  AppSetting("ProxyUser", "someone");
  AppSetting("ProxyPass", "zorp-secret");
  AppSetting("ProxyAuth", "basic");
  std::string url = Http("/ok?lower");
  form.Ping(url);
  ASSERT_EQ(ui.TextForms.size(), 1u);
  EXPECT_EQ(ui.TextForms[0].Text.rfind(
                "Trellumo Error: Failed to send ZORP Version to the URL " + url + " (Status Code: 407).", 0),
            0u);
  EXPECT_TRUE(Requests().empty());
}

// The port is parsed before the printer names are read and before any request, so the failure
// leaves NamesCalls at zero.
TEST_F(ReportsTest, ProxyPortThatIsNoIntegerStopsBeforeAnyRequest) {
  AppSetting("ProxyHost", "127.0.0.1");
  AppSetting("ProxyPort", "31a8");
  std::string url = Http("/ok?x");
  form.SendInstalledPrinters(url);
  ExpectOnlyBox("Connection to URL '" + url + "' failed.\r\nError Description: \"31a8\" is an invalid integer");
  EXPECT_EQ(form.NamesCalls, 0);
  EXPECT_TRUE(Requests().empty());
}

// A settings file that cannot be parsed fails the exchange with a box, before any request.
TEST_F(ReportsTest, UnreadableSettingsFileIsReported) {
  ASSERT_EQ(system(("mkdir -p " + ShellQuote(SettingsFolder())).c_str()), 0);
  test::WriteFile(SettingsFolder() + SettingsFileName, "<CONFIG");
  std::string url = Http("/ok");
  form.Ping(url);
  ASSERT_EQ(ui.Boxes.size(), 1u);
  EXPECT_EQ(ui.Boxes[0].Text.rfind("Connection to URL '" + url + "' failed.\r\nError Description: In '", 0), 0u)
      << ui.Boxes[0].Text;
  EXPECT_TRUE(form.Closed());
  EXPECT_TRUE(Requests().empty());
}

// The shared exchange as the download will use it.
class ServerExchangeTest : public ReportsTest {};

// TLS settings (a server name and 14 signature algorithms) follow the same scheme and host rule as
// the server name test. The version range, user agent, timeout and an empty output are set for
// every URL.
TEST_F(ServerExchangeTest, TlsSettingsOnlyForHttpsWithANamedHost) {
  struct Case {
    std::string Url;
    bool Applies;
  } cases[] = {{"https://example.com/x", true}, {"HTTPS://example.com", true},
               {"Https://example.com", false},  {"https://192.168.1.10/", false},
               {"https://[::1]:8443/", true},   {"http://example.com", false},
               {"example.com", false}};
  for (const Case& c : cases) {
    TServerExchange exchange(form, c.Url);
    THttpClient& client = exchange.Client();
    EXPECT_EQ(client.ServerName.has_value(), c.Applies) << c.Url;
    EXPECT_EQ(client.SignatureAlgorithms.size(), c.Applies ? 14u : 0u) << c.Url;
    if (c.Applies) {
      EXPECT_EQ(*client.ServerName, exchange.Url().Host);
    }
    EXPECT_EQ(client.Versions, TlsVersionSet::Tls10To12);
    EXPECT_EQ(client.UserAgent, "ZORP/6.0(Linux)");
    EXPECT_EQ(client.SocketTimeout, form.SocketTimeout);
    EXPECT_EQ(exchange.Output().Size(), 0);
  }
  // A form whose SocketTimeout is left alone gives the client 600000 ms.
  TfrmMain plain(app, commands);
  EXPECT_EQ(TServerExchange(plain, "https://h").Client().SocketTimeout, 600000ms);
}

TEST_F(ServerExchangeTest, ProxyPortDefaultsTo3128AndAuthMustBeExact) {
  AppSetting("ProxyHost", "proxy.example");
  AppSetting("ProxyUser", "u");
  AppSetting("ProxyAuth", "DIGEST");
  TServerExchange exchange(form, "http://h/");
  exchange.ApplyProxySettings();
  EXPECT_TRUE(exchange.Client().UseHTTPProxy);
  EXPECT_EQ(exchange.Client().HTTPProxyHost, "proxy.example");
  EXPECT_EQ(exchange.Client().HTTPProxyPort, 3128);
  EXPECT_EQ(exchange.Client().HTTPProxyUsername, "u");
  EXPECT_EQ(exchange.Client().HTTPProxyPassword, "");
  EXPECT_EQ(exchange.Client().HTTPProxyAuthentication, ProxyAuthentication::Digest);
}

// Each attempt takes the next version set from TlsVersionFallback. An EHttpClientError moves on to
// the next set, and the first status returned ends the loop without being judged.
TEST_F(ServerExchangeTest, FallbackTriesEachSetOnceInOrderUntilOneReturns) {
  TServerExchange exchange(form, "https://example.com/");
  std::vector<TlsVersionSet> seen;
  int failures = 1;
  int status = exchange.PerformWithFallback([&](THttpClient& client) {
    seen.push_back(client.Versions);
    if (failures-- > 0) throw EHttpClientError("attempt failed");
    return 404;
  });
  EXPECT_EQ(status, 404);
  EXPECT_EQ(seen, (std::vector<TlsVersionSet>{TlsVersionSet::Tls10To12, TlsVersionSet::Tls12}));
  EXPECT_EQ(exchange.AttemptsMade(), 2);

  // When every attempt throws, the result is -1 after six attempts, and the last message is kept.
  TServerExchange fresh(form, "http://example.com/");
  seen.clear();
  int n = 0;
  status = fresh.PerformWithFallback([&](THttpClient& client) -> int {
    seen.push_back(client.Versions);
    throw EHttpClientError("failure " + std::to_string(++n));
  });
  EXPECT_EQ(status, -1);
  EXPECT_EQ(seen, std::vector<TlsVersionSet>(TlsVersionFallback.begin(), TlsVersionFallback.end()));
  EXPECT_EQ(fresh.AttemptsMade(), 6);
  EXPECT_EQ(fresh.LastErrorMessage(), "failure 6");
}

TEST_F(ServerExchangeTest, DownloadPiecesCookiesHeadersBodyAndRelease) {
  TServerExchange exchange(form, Http("/cookies/200?c=qel_enc_metadata%3Dv%7C1;%20path=/&body=cpj"));
  exchange.ApplyProxySettings();
  int status = exchange.PerformWithFallback([&](THttpClient& client) {
    // The callback makes the request on the client it is handed, here with one more query item
    // than the URL the exchange was built with.
    return client.Get(Http("/cookies/200?c=qel_enc_metadata%3Dv%7C1;%20path=/&body=cpj&qel_pub_key_base64=k"));
  });
  EXPECT_EQ(status, 200);
  EXPECT_EQ(exchange.Output().Bytes(), "cpj");
  // The cookie arrives decoded: %3D becomes "=" and %7C becomes "|".
  EXPECT_EQ(exchange.Client().ResponseCookies(), std::vector<std::string>{"qel_enc_metadata=v|1; path=/"});
  EXPECT_EQ(exchange.AttemptsMade(), 1);
  // A second Release must go through without error.
  exchange.Release();
  exchange.Release();
}

}  // namespace
}  // namespace zorp
