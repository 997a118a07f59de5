// The print request: download the envelope (asking for encrypted jobs when
// the URL says so), check it, and run its jobs in order.
#include <string_view>
#include <vector>

#include "app/appinfo.h"
#include "app/envelope.h"
#include "app/errorform.h"
#include "app/exchange.h"
#include "app/mainform.h"
#include "jobcrypto/jobcrypto.h"
#include "jobcrypto/jobstate.h"
#include "jobs/clientjob.h"
#include "platform/application.h"
#include "platform/httpclient.h"
#include "platform/stream.h"
#include "platform/text.h"
#include "platform/ui.h"
#include "platform/urlcodec.h"

namespace zorp {

namespace {

constexpr std::string_view MetadataCookie = "qel_enc_metadata";

// The value after the first "=" of the first cookie whose name is the
// metadata cookie's, letter case ignored; attributes after the value stay.
std::string FindMetadataCookie(const std::vector<std::string>& cookies) {
  for (const std::string& cookie : cookies) {
    const size_t eq = cookie.find('=');
    if (eq == std::string::npos) continue;
    if (SameText(std::string_view(cookie).substr(0, eq), MetadataCookie)) return cookie.substr(eq + 1);
  }
  return "";
}

}  // namespace

void TfrmMain::ProcessPrintJob(const std::string& jobUrl) {
  std::string url = jobUrl;
  TServerExchange exchange(*this, url);

  JobFilesEncrypted = ContainsText(exchange.Url().Query, "encrypt=true");
  JobPasswordsEncrypted = ContainsText(exchange.Url().Query, "encryptPassword=true");
  if (JobFilesEncrypted || JobPasswordsEncrypted) {
    ClientRsaKey = CreateJobKeyPair(1024);
    ForgetDerivedJobKey();
    const std::string publicKey = ClientRsaKey->PublicKeyXml();
    url += "&qel_pub_key_base64=" + UrlEncode(Base64Encode(publicKey));
    url += "&qel_pub_key_signature_base64=" + UrlEncode(SignWithClientKey(publicKey));
  }

  std::string body;
  std::vector<EnvelopeJob> jobs;
  try {
    exchange.ApplyProxySettings();
    // No byte after the end the envelope declares is ever used: the download
    // stops there, so whatever follows costs neither memory nor time. Only an
    // envelope is kept whole; any other answer is only shown.
    const TMemoryStream& received = exchange.Output();
    exchange.Client().BodyEnd = [&received](int status) {
      return status >= 200 && status <= 299 ? EnvelopeBodyEnd(received.Bytes()) : WholeBody;
    };
    exchange.Client().BodyKept = [&received, shown = ShownBodySize](int status) {
      const uint64_t end = status >= 200 && status <= 299 ? EnvelopeBodyEnd(received.Bytes()) : NoEnvelopeEnd;
      return end == NoEnvelopeEnd ? shown : end;
    };
    const int status = exchange.PerformWithFallback([&url](THttpClient& client) { return client.Get(url); });
    if (status == -1) {
      exchange.Release();
      ShowMessageBox(Ui(), ErrorCaption,
                     "Unable to connect to '" + url +
                         "'. The print job process was cancelled.\r\nError Description: " + exchange.LastErrorMessage(),
                     DialogType::Error);
      Close();
      return;
    }
    if (JobFilesEncrypted) {
      EncryptionMetadata = FindMetadataCookie(exchange.Client().ResponseCookies());
      if (EncryptionMetadata.empty()) {
        exchange.Release();
        ShowMessageBox(Ui(), ErrorCaption,
                       "qel_enc_metadata cookie was not found! The print job process was cancelled.",
                       DialogType::Error);
        Close();
        return;
      }
    }
    body = std::move(exchange.Output().Bytes());
    const bool accepted = status >= 200 && status <= 299 && EnvelopeSignature(body) != EnvelopeKind::Invalid;
    // An envelope whose counts or offsets do not fit its body is refused
    // whole, before any of its jobs runs.
    const std::string damage = accepted ? LocateEnvelopeJobs(body, jobs) : std::string();
    if (!accepted || !damage.empty()) {
      std::string firstLine = "Trellumo Error: The URL " + url +
                              " is not valid (Status Code: " + std::to_string(status) +
                              "). The print job process was cancelled.";
      if (!damage.empty()) firstLine += "\r\nThe print job envelope is damaged: " + damage;
      TfrmError frmError(Application());
      frmError.Memo1.Text = exchange.ErrorReport(firstLine, &exchange.Client().ResponseCookies(), body);
      exchange.Release();
      frmError.ShowModal();
      Close();
      return;
    }
    exchange.Release();
  } catch (const std::exception& error) {
    exchange.Release();
    ShowMessageBox(Ui(), ErrorCaption,
                   "The URL '" + url + "' is not valid. The print job process was cancelled.\r\nError Description: " +
                       ExceptionMessage(error),
                   DialogType::Error);
    Close();
    return;
  }

  for (const EnvelopeJob& job : jobs) ProcessClientPrintJob(EnvelopeJobView(body, job));
  Close();
}

void TfrmMain::ProcessClientPrintJob(std::string_view jobBuffer) {
  JobContext context{Application(), Commands(), NetworkTimeouts};
  ExecuteClientPrintJob(context, jobBuffer);
}

}  // namespace zorp
