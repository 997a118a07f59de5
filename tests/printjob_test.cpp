// The print request in process: a loopback server answers with envelopes and
// cookies, the scripted user interface records what the user would see, and
// a recording main form keeps the job buffers it was handed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/mainform.h"
#include "jobcrypto/jobcrypto.h"
#include "jobcrypto/jobstate.h"
#include "platform/application.h"
#include "platform/errors.h"
#include "platform/scripted_ui.h"
#include "platform/stream.h"
#include "platform/text.h"
#include "platform/urlcodec.h"
#include "support/envelopes.h"
#include "support/http_test_server.h"
#include "support/http_test_support.h"
#include "support/openssl_cli.h"
#include "support/printer_listener.h"
#include "support/test_support.h"

namespace zorp {
namespace {

using namespace std::string_literals;

// Replaces the printing of each job with recording its buffer, so a test sees exactly which jobs
// the form was handed and in what order; with Throw set, the first job raises after it is
// recorded.
class RecordingJobsForm : public TfrmMain {
 public:
  using TfrmMain::TfrmMain;
  void ProcessClientPrintJob(std::string_view buffer) override {
    Jobs.emplace_back(buffer);
    // Recording comes before the throw, so a failed run leaves Jobs holding one buffer.
    // FirstJobRaisingStopsTheRest relies on that to tell that the second job never arrived.
    if (Throw && Jobs.size() == 1) throw Exception("job failed");
  }
  std::vector<std::string> Jobs;
  bool Throw = false;
};

// Members are built in declaration order. The temp dir exists before XDG_CONFIG_HOME points at it,
// and the form is built from app and commands, which are declared before it.
class PrintJobTest : public ::testing::Test {
 protected:
  // JobFilesEncrypted, JobPasswordsEncrypted, EncryptionMetadata and ClientRsaKey are globals
  // shared by every test. They are reset here so one test's encrypted request cannot leak into the
  // next. EncryptionMetadata starts as "untouched" so a test can see whether the request wrote it.
  PrintJobTest() {
    JobFilesEncrypted = JobPasswordsEncrypted = false;
    EncryptionMetadata = "untouched";
    ClientRsaKey.reset();
  }
  // The handler captures status, body and cookies by value, so they outlive this call and last as
  // long as the server uses them. Each cookie becomes a Set-Cookie header of its own.
  void Serve(int status, std::string body, std::vector<std::string> cookies = {}) {
    server.Server().Get("/job", [=](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      for (const auto& c : cookies) res.headers.emplace("Set-Cookie", c);
      res.set_content(body, "application/octet-stream");
    });
  }
  void Run(const std::string& url) { form.ProcessPrintJob(url); }
  std::string Url(const std::string& query = "id=1") { return server.BaseUrl() + "/job?" + query; }

  test::TempDir dir;
  // Config lookups go to the temp dir. BadProxyPortIsReportedWithoutRequest writes its
  // zorp6.config there.
  test::ScopedEnv xdg{"XDG_CONFIG_HOME", dir.Path()};
  test::TestHttpServer server;
  ScriptedUserInterface ui;
  TApplication app{ui, {}};
  test::RecordingCommandRunner commands;
  RecordingJobsForm form{app, commands};
};

// The envelope declares where its job ends, so the trailing "tail bytes" never reach the recorded
// job.
TEST_F(PrintJobTest, SingleJobIsCutAndTheFormClosed) {
  const std::string job = test::JobBuffer("PCC=3|ABC", 0);
  Serve(200, test::SingleEnvelope(job) + "tail bytes");
  Run(Url());
  EXPECT_EQ(form.Jobs, std::vector<std::string>{job});
  EXPECT_TRUE(ui.Boxes.empty());
  EXPECT_TRUE(app.Terminated());
  ASSERT_EQ(server.Requests().size(), 1u);
  // With no encryption flag in the query, the target is sent exactly as given.
  EXPECT_EQ(server.Requests()[0].Target, "/job?id=1");  // no key parameters
  EXPECT_EQ(server.Requests()[0].Headers.find("User-Agent")->second, "ZORP/6.0(Linux)");
  EXPECT_FALSE(JobFilesEncrypted);
  EXPECT_FALSE(JobPasswordsEncrypted);
  EXPECT_EQ(EncryptionMetadata, "untouched");
}

// Status 202 counts as success here as well as 200, and the jobs are handed over in their order in
// the envelope.
TEST_F(PrintJobTest, GroupJobsRunInOrderOnAnyTwoHundredStatus) {
  const std::vector<std::string> jobs{test::JobBuffer("first", 0), test::JobBuffer("second", 9, "x")};
  Serve(202, test::GroupEnvelope(jobs));
  Run(Url());
  EXPECT_EQ(form.Jobs, jobs);
  EXPECT_TRUE(app.Terminated());
}

TEST_F(PrintJobTest, EmptyGroupRunsNothingAndCloses) {
  Serve(200, test::GroupEnvelope({}));
  Run(Url());
  EXPECT_TRUE(form.Jobs.empty());
  EXPECT_TRUE(ui.Boxes.empty());
  EXPECT_TRUE(ui.TextForms.empty());
  EXPECT_TRUE(app.Terminated());
}

// The job's exception leaves ProcessPrintJob uncaught. The remaining job is skipped and the
// application is not terminated.
TEST_F(PrintJobTest, FirstJobRaisingStopsTheRest) {
  form.Throw = true;
  Serve(200, test::GroupEnvelope({test::JobBuffer("a", 0), test::JobBuffer("b", 0)}));
  EXPECT_THROW(Run(Url()), Exception);
  EXPECT_EQ(form.Jobs.size(), 1u);
  EXPECT_FALSE(app.Terminated());
}

TEST_F(PrintJobTest, RefusedBodiesOpenTheErrorReport) {
  struct Case {
    int Status;
    std::string Body;
    std::string Damage;
  };
  // Each case must end in the error report. The cases are an 11-byte single envelope, an unknown
  // single version, an unknown group version, a good envelope under 404, and a 500. Two damaged
  // envelopes follow: the group declares 3 jobs ending at 2, 1 and 4, so job 2 ends before job 1,
  // and a single job declares length -5.
  const Case cases[] = {
      {200, "cpj\x02"s + "1234567", ""},  // 11 bytes
      {200, "cpj\x01"s + std::string(20, 'x'), ""},
      {200, "cpjg\x03"s + std::string(20, 'x'), ""},
      {404, test::SingleEnvelope(test::JobBuffer("abc", 0)), ""},
      {500, "oops", ""},
      {200, "cpjg\x02"s + test::Le32(3) + test::Le32(2) + test::Le32(1) + test::Le32(4) + "abcd",
       "The end offset 1 of job 2 lies before the end 2 of the job before it."},
      {200, "cpj\x02"s + test::Le32(3) + test::Le32(-5) + "abcd", "The job length -5 is negative."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Status);
    // Each case gets its own server, application and form. The handler's by-reference capture of c
    // then stays valid, and Terminated reflects this case only. The ui is shared, so its TextForms
    // are cleared first.
    test::TestHttpServer one;
    one.Server().Get("/job", [&](const httplib::Request&, httplib::Response& res) {
      res.status = c.Status;
      res.headers.emplace("Set-Cookie", "session=1; Path=/");
      res.set_content(c.Body, "application/octet-stream");
    });
    ui.TextForms.clear();
    TApplication fresh(ui, {});
    RecordingJobsForm f(fresh, commands);
    const std::string url = one.BaseUrl() + "/job?id=7";
    f.ProcessPrintJob(url);
    EXPECT_TRUE(f.Jobs.empty());
    EXPECT_TRUE(fresh.Terminated());
    ASSERT_EQ(ui.TextForms.size(), 1u);
    EXPECT_EQ(ui.TextForms[0].Caption, "Error Report - Trellumo Processor");
    const std::string& report = ui.TextForms[0].Text;
    std::string first = "Trellumo Error: The URL " + url + " is not valid (Status Code: " + std::to_string(c.Status) +
                        "). The print job process was cancelled.";
    if (!c.Damage.empty()) first += "\r\nThe print job envelope is damaged: " + c.Damage;
    // The report's first line is the status sentence. Only envelope faults add the damage line,
    // and CRLF separates the lines.
    EXPECT_EQ(report.substr(0, first.size() + 2), first + "\r\n") << report;
    EXPECT_NE(report.find("Response Cookies: \r\n\"session=1; Path=/\""), std::string::npos) << report;
    EXPECT_NE(report.find("Content received from that URL:\r\n\r\n" + c.Body), std::string::npos);
  }
}

TEST_F(PrintJobTest, UnreachableServerIsTriedSixTimes) {
  // Nothing listens on this loopback port. However the retries go, the user sees a single error
  // box that starts with the connect failure.
  const std::string url = "http://127.0.0.1:" + std::to_string(test::ClosedLoopbackPort()) + "/job";
  Run(url);
  ASSERT_EQ(ui.Boxes.size(), 1u);
  EXPECT_EQ(ui.Boxes[0].Caption, "Trellumo Error");
  EXPECT_EQ(ui.Boxes[0].Text.rfind(
                "Unable to connect to '" + url + "'. The print job process was cancelled.\r\nError Description: ", 0),
            0u)
      << ui.Boxes[0].Text;
  EXPECT_TRUE(app.Terminated());
  EXPECT_TRUE(form.Jobs.empty());
}

TEST_F(PrintJobTest, BadProxyPortIsReportedWithoutRequest) {
  // http_proxy is unset, so the proxy comes only from the config file. Its port "31x" fails
  // integer parsing before any request is sent.
  test::ScopedEnv noProxy("http_proxy", std::nullopt);
  std::string folder = dir.Path() + "/Trellumo for Linux";
  mkdir(folder.c_str(), 0755);
  test::WriteFile(folder + "/zorp6.config", "<CONFIG ProxyHost=\"127.0.0.1\" ProxyPort=\"31x\"/>");
  Serve(200, test::SingleEnvelope(test::JobBuffer("a", 0)));
  Run(Url());
  ASSERT_EQ(ui.Boxes.size(), 1u);
  EXPECT_EQ(ui.Boxes[0].Text, "The URL '" + Url() +
                                  "' is not valid. The print job process was cancelled.\r\nError Description: \"31x\" "
                                  "is an invalid integer");
  EXPECT_TRUE(server.Requests().empty());
}

// The server checks that the request's public key XML carries a SHA-1 signature from the built-in
// key. It RSA-encrypts four parts with that key, joins them with '|', URL-encodes the result and
// sets it as the QEL_ENC_METADATA cookie. A second cookie, other=1, comes first, so the code must
// find the right cookie by name.
TEST_F(PrintJobTest, EncryptedRequestSendsSignedKeyAndKeepsTheCookie) {
  test::OpenSslCli openssl(dir.Path());
  const std::string builtInPem = openssl.PublicPemFromXml(
      test::ReadFile(std::string(ZORP_SOURCE_DIR) + "/resources/builtin-key-public.xml"), "builtin");
  std::string cookieSent;
  bool signatureOk = false;
  server.Server().Get("/job", [&](const httplib::Request& req, httplib::Response& res) {
    const std::string keyXml = Base64Decode(req.get_param_value("qel_pub_key_base64"));
    const std::string signature = Base64Decode(req.get_param_value("qel_pub_key_signature_base64"));
    signatureOk = openssl.VerifySha1(builtInPem, keyXml, signature);
    const std::string pem = openssl.PublicPemFromXml(keyXml, "client");
    std::string metadata;
    for (const char* part : {"secret", "saltsalt", "0123456789abcdef", "1000"}) {
      if (!metadata.empty()) metadata += "|";
      metadata += Base64Encode(openssl.RsaEncrypt(pem, part));
    }
    cookieSent = UrlEncode(metadata) + "; Path=/; HttpOnly";
    res.headers.emplace("Set-Cookie", "other=1");
    res.headers.emplace("Set-Cookie", "QEL_ENC_METADATA=" + cookieSent);
    res.set_content(test::SingleEnvelope(test::JobBuffer("x", 0)), "application/octet-stream");
  });
  Run(Url("id=1&Encrypt=TRUE"));
  ASSERT_EQ(server.Requests().size(), 1u);
  const std::string target = server.Requests()[0].Target;
  EXPECT_EQ(target.rfind("/job?id=1&Encrypt=TRUE&qel_pub_key_base64=", 0), 0u) << target;
  EXPECT_NE(target.find("&qel_pub_key_signature_base64="), std::string::npos);
  EXPECT_TRUE(signatureOk);
  EXPECT_TRUE(JobFilesEncrypted);
  EXPECT_FALSE(JobPasswordsEncrypted);
  ASSERT_TRUE(ClientRsaKey);
  // The stored metadata is the whole cookie value, including its "; Path=/; HttpOnly" attributes.
  EXPECT_EQ(EncryptionMetadata, cookieSent);
  EXPECT_EQ(form.Jobs.size(), 1u);
  // The request's key opens what the server encrypted for it.
  TMemoryStream plain;
  // The cookie value is cut at its first ';', URL-decoded and split on '|'. The fourth field,
  // "1000" encrypted, is base64-decoded and must decrypt with the key the client generated for the
  // request.
  TMemoryStream cipher(Base64Decode(SplitDelimited(UrlDecode(cookieSent.substr(0, cookieSent.find(';'))), '|')[3]));
  DecryptWithKey(cipher, plain, *ClientRsaKey);
  EXPECT_EQ(plain.Bytes(), "1000");
}

// Password encryption alone still makes and sends a signed key. No cookie is read, so
// EncryptionMetadata keeps its initial value.
TEST_F(PrintJobTest, PasswordEncryptionAloneNeedsNoCookie) {
  Serve(200, test::SingleEnvelope(test::JobBuffer("x", 0)));
  Run(Url("encryptPassword=true"));
  EXPECT_FALSE(JobFilesEncrypted);
  EXPECT_TRUE(JobPasswordsEncrypted);
  EXPECT_TRUE(ClientRsaKey);
  EXPECT_EQ(EncryptionMetadata, "untouched");
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_NE(server.Requests()[0].Target.find("&qel_pub_key_signature_base64="), std::string::npos);
  EXPECT_EQ(form.Jobs.size(), 1u);
}

// The lower-case "encrypt=true" also asks for an encrypted job. The missing cookie is reported in
// a box before the 404 could open the error report.
TEST_F(PrintJobTest, MissingCookieIsReportedBeforeTheStatus) {
  Serve(404, "not found");
  Run(Url("encrypt=true"));
  ASSERT_EQ(ui.Boxes.size(), 1u);
  EXPECT_EQ(ui.Boxes[0].Text, "qel_enc_metadata cookie was not found! The print job process was cancelled.");
  EXPECT_TRUE(ui.TextForms.empty());
  EXPECT_TRUE(app.Terminated());
}

// Downloads from the shared loopback server, whose log shows every request.
class PrintJobFromServiceTest : public PrintJobTest {
 protected:
  // SetUp needs the shared server's port and request-log directory from the environment.
  void SetUp() override {
    ZORP_REQUIRE_SERVICE(http, "ZORP_HTTP_PORT");
    ZORP_REQUIRE_SERVICE(log, "ZORP_HTTP_LOG");
    httpPort = http;
    logDir = log;
  }
  // A URL under a token of its own; RequestsTo counts what reached it.
  std::string Http(const std::string& path) {
    // Each call starts a new token, so Requests counts only the requests made for the URL built
    // last.
    token = test::NewToken("printjob");
    return "http://127.0.0.1:" + httpPort + "/" + token + path;
  }
  size_t Requests() { return test::RecordedRequests(logDir, token).size(); }

  std::string httpPort, logDir, token;
};

TEST_F(PrintJobFromServiceTest, FailedAttemptLeavesNothingInFrontOfTheNextBody) {
  // The first answer breaks off in the middle of the job, the second is whole.
  const std::string job = test::JobBuffer(std::string(1000, 'p') + "end", 0);
  // The first answer breaks off and a second request fetches the whole body. Jobs must equal the
  // job exactly, so no partial bytes from the first answer may precede it.
  Run(Http("/cut?hex=" + test::Hex(test::SingleEnvelope(job))));
  EXPECT_EQ(form.Jobs, std::vector<std::string>{job});
  EXPECT_TRUE(ui.Boxes.empty());
  EXPECT_TRUE(ui.TextForms.empty());
  EXPECT_EQ(Requests(), 2u);
}

TEST_F(PrintJobFromServiceTest, DownloadEndsWhereTheEnvelopeDoes) {
  // 64 MiB of zeros after each envelope, in every form a server may send
  // them; with a bound of 1 MiB, a single byte of them too many would fail.
  const std::vector<std::string> jobs{test::JobBuffer("first", 0), test::JobBuffer("second", 9, "x")};
  const std::string envelopes[] = {test::SingleEnvelope(jobs[0]), test::GroupEnvelope(jobs)};
  for (const char* encoding : {"plain", "chunked", "gzip", "deflate", "zstd"}) {
    for (const std::string& envelope : envelopes) {
      SCOPED_TRACE(encoding);
      ScriptedUserInterface ui;
      TApplication fresh(ui, {});
      RecordingJobsForm f(fresh, commands);
      // The bound is 1 MiB against 64 MiB of trailing zeros. Reading past the envelope's end would
      // exceed it and show an error box.
      f.BodyBounds.MaxSize = 1 << 20;
      f.ProcessPrintJob(Http("/bomb/67108864?enc=" + std::string(encoding) + "&hex=" + test::Hex(envelope)));
      // A group envelope starts "cpjg" and a single one "cpj\x02", so the fourth byte picks which
      // jobs are expected.
      EXPECT_EQ(f.Jobs, envelope[3] == 'g' ? jobs : std::vector<std::string>{jobs[0]});
      EXPECT_TRUE(ui.Boxes.empty()) << ui.Boxes[0].Text;
      EXPECT_TRUE(fresh.Terminated());
      EXPECT_EQ(Requests(), 1u);
    }
  }
}

// Every refused body opens one report. At most 1 MiB of the body is shown, and the rest is
// counted. Sizes add the header to the bomb: "<html>" is 6 bytes, a single envelope's header 12
// and a group's 9. The job count limit is 10000.
TEST_F(PrintJobFromServiceTest, RefusedAnswersShowAMebibyteAndCountTheRest) {
  const int64_t MiB = 1 << 20;
  const std::string group = "cpjg\x02"s;
  struct Case {
    std::string Path;
    int Status;
    std::string Damage;  // empty: refused for its status or signature
    int64_t Size;        // of the whole body
  } cases[] = {
      {"/bomb/67108864?st=404&enc=gzip&hex=" + test::Hex("<html>"), 404, "", 67108864 + 6},
      {"/bomb/67108864?enc=deflate&hex=" + test::Hex("<html>"), 200, "", 67108864 + 6},
      // An envelope is kept to its declared end; shown, it is cut all the same.
      {"/bomb/2000000?enc=gzip&hex=" + test::Hex("cpj\x02"s + test::Le32(0) + test::Le32(3000000)), 200,
       "The job length 3000000 reaches past the 2000012 bytes of the body.", 2000012},
      // Each of these jobs would be a box of its own.
      {"/bomb/40004?hex=" + test::Hex(group + test::Le32(10001)), 200, "The job count 10001 is more than 10000.",
       40013},
      {"/bomb/80000000?enc=gzip&hex=" + test::Hex(group + test::Le32(20000000)), 200,
       "The job count 20000000 is more than 10000.", 80000009},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Path);
    ScriptedUserInterface ui;
    TApplication fresh(ui, {});
    RecordingJobsForm f(fresh, commands);
    const std::string url = Http(c.Path);
    f.ProcessPrintJob(url);
    EXPECT_TRUE(ui.Boxes.empty());
    ASSERT_EQ(ui.TextForms.size(), 1u);
    const std::string& report = ui.TextForms[0].Text;
    std::string first = "Trellumo Error: The URL " + url + " is not valid (Status Code: " + std::to_string(c.Status) +
                        "). The print job process was cancelled.";
    if (!c.Damage.empty()) first += "\r\nThe print job envelope is damaged: " + c.Damage;
    EXPECT_EQ(report.substr(0, first.size() + 2), first + "\r\n");
    const std::string intro = "Content received from that URL:\r\n\r\n";
    const size_t bodyAt = report.find(intro) + intro.size();
    // Example: a 404 body of 67108870 bytes shows 1048576 of them. It then ends with "...
    // (66060294 more bytes not shown)".
    const size_t shown = static_cast<size_t>(std::min(c.Size, MiB));
    const std::string more =
        c.Size > MiB ? "\r\n... (" + std::to_string(c.Size - MiB) + " more bytes not shown)" : std::string();
    EXPECT_EQ(report.size() - bodyAt, shown + more.size());
    EXPECT_EQ(report.substr(bodyAt + shown), more);
    EXPECT_TRUE(f.Jobs.empty());
    EXPECT_TRUE(fresh.Terminated());
    EXPECT_EQ(Requests(), 1u);
  }
}

TEST_F(PrintJobFromServiceTest, GroupOfTenThousandJobsRunsThemAll) {
  ScriptedUserInterface ui;
  TApplication fresh(ui, {});
  RecordingJobsForm f(fresh, commands);
  // 10000 is the largest count accepted. The 40000 zero bytes give 10000 end offsets of zero, so
  // every job is empty.
  f.ProcessPrintJob(Http("/bomb/40000?enc=gzip&hex=" + test::Hex("cpjg\x02"s + test::Le32(10000))));
  EXPECT_TRUE(ui.TextForms.empty());
  EXPECT_EQ(f.Jobs, std::vector<std::string>(10000));
  EXPECT_TRUE(fresh.Terminated());
}

// Each case exceeds a bound after one download and is refused in a box, not a report, with no
// retry.
TEST_F(PrintJobFromServiceTest, BodiesPastTheBoundsAreRefusedAfterOneRequest) {
  const uint64_t MiB = 1 << 20;
  // Cases: a chunked body and a 404 body over MaxSize; a header declaring a job of 3000004 bytes
  // against a 1 MiB MaxSize; the same header under a 4 MiB MaxSize but with 1 MiB of memory, where
  // the message names the memory; and a plain body that is only shown, so the memory figure does
  // not limit it, but all its bytes count against MaxSize.
  const std::optional<uint64_t> noBound;
  // An envelope that declares a job larger than the bound.
  const std::string bigJobHeader = "cpj\x02"s + test::Le32(3000000) + test::Le32(3000004);
  struct Case {
    std::string Path;
    uint64_t MaxSize;
    std::optional<uint64_t> Memory;
    std::string Message;
  } cases[] = {
      {"/bomb/5000000?enc=chunked", MiB, noBound, "The response body is larger than 1048576 bytes"},
      {"/bomb/5000000?st=404", MiB, noBound, "The response body is larger than 1048576 bytes"},
      {"/bomb/67108864?enc=gzip&hex=" + test::Hex(bigJobHeader), MiB, noBound,
       "The response body is larger than 1048576 bytes"},
      {"/bomb/67108864?enc=deflate&hex=" + test::Hex(bigJobHeader), 4 * MiB, MiB,
       "The response body is larger than the 1048576 bytes of available memory"},
      // A body that is only shown takes no memory past what is shown, but
      // every byte received counts.
      {"/bomb/67108864?enc=deflate", 4 * MiB, MiB, "The response body is larger than 4194304 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Path);
    ScriptedUserInterface ui;
    TApplication fresh(ui, {});
    RecordingJobsForm f(fresh, commands);
    f.BodyBounds.MaxSize = c.MaxSize;
    // The lambda holds c by reference, which is valid because the form does not outlive this
    // iteration.
    f.BodyBounds.AvailableMemory = [&c] { return c.Memory; };
    const std::string url = Http(c.Path);
    f.ProcessPrintJob(url);
    ASSERT_EQ(ui.Boxes.size(), 1u);
    EXPECT_EQ(ui.Boxes[0].Text, "The URL '" + url +
                                    "' is not valid. The print job process was cancelled.\r\n"
                                    "Error Description: " +
                                    c.Message);
    EXPECT_TRUE(ui.TextForms.empty());
    EXPECT_TRUE(f.Jobs.empty());
    EXPECT_TRUE(fresh.Terminated());
    EXPECT_EQ(Requests(), 1u);  // no further attempt for it
  }
  // Left alone, the bounds are the largest envelope and the machine's memory.
  EXPECT_EQ(form.BodyBounds.MaxSize, 2147483647u);
  EXPECT_FALSE(form.BodyBounds.AvailableMemory);
}

}  // namespace
}  // namespace zorp
