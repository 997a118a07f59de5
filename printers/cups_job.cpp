// TCupsJob: a held CUPS job whose document is streamed while it is written.
#include "printers/cups_job.h"

#include <cups/cups.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>

#include "platform/errors.h"

namespace zorp {

namespace {

// What may wait for the writer thread: enough to keep the connection busy
// while the canvas compresses the next band, little beside a page bitmap.
constexpr size_t MaxQueuedBytes = 16u << 20;

// How often the watcher asks for the job's state, and how long it waits for
// the scheduler to connect or answer: a refusal is seen within about a
// second, and a scheduler that hangs holds up the end of a document little.
constexpr auto WatchInterval = std::chrono::milliseconds(500);
constexpr int WatchConnectMs = 2000;
constexpr double WatchAnswerSeconds = 5.0;
// The same bounds for cancelling a job: a scheduler that is away holds up
// the end of a document, or the next one's beginning, little.
constexpr int CancelConnectMs = WatchConnectMs;

bool Failed(ipp_status_t status) { return status > IPP_STATUS_OK_EVENTS_COMPLETE; }

// The library's own statuses for an exchange that failed on our side of
// the connection, rather than an answer of the scheduler.
bool ConnectionFailed(ipp_status_t status) {
  return status == IPP_STATUS_ERROR_INTERNAL || status == IPP_STATUS_ERROR_SERVICE_UNAVAILABLE;
}

// The system's text for an error on the scheduler's connection. The library
// reports a connection the other end closed as a broken pipe.
std::string ConnectionError(int error) { return error == EPIPE ? SchedulerClosedConnection : std::strerror(error); }

}  // namespace

bool CancelCupsJob(const TCupsJobRef& job) {
  http_t* http =
      httpConnect2(job.Server.c_str(), job.Port, nullptr, AF_UNSPEC, cupsEncryption(), 1, CancelConnectMs, nullptr);
  if (!http) return false;
  httpSetTimeout(http, WatchAnswerSeconds, nullptr, nullptr);
  const ipp_status_t status = cupsCancelJob2(http, job.Queue.c_str(), job.JobId, 1);
  httpClose(http);
  // Any answer of the scheduler will do: a job it no longer knows, or one
  // already ended, is as good as cancelled.
  return !ConnectionFailed(status);
}

std::string AnswerFailure(http_t* http, ipp_t* response) {
  if (response) return Failed(ippGetStatusCode(response)) ? CupsFailureReason(http) : std::string();
  // No answer at all: the connection's own error, else it was closed.
  if (int error = http ? httpError(http) : 0) return ConnectionError(error);
  return SchedulerClosedConnection;
}

std::string CupsFailureReason(http_t* http) {
  const char* text = cupsLastErrorString();
  if (!ConnectionFailed(cupsLastError())) return text && *text ? text : "unknown error";
  // For a connection that failed under it, CUPS formats the system error of
  // that moment, which is none ("Success") when the scheduler just closed
  // the connection.
  if (int error = http ? httpError(http) : 0) return ConnectionError(error);
  if (text && *text && std::string_view(text) != std::strerror(0)) return text;
  return SchedulerClosedConnection;
}

void TRefusal::Refuse(const std::string& reason) {
  std::lock_guard lock(FMutex);
  if (FRefused.load(std::memory_order_relaxed)) return;
  FReason = reason.empty() ? "unknown error" : reason;
  FRefused.store(true, std::memory_order_release);
}

std::string TRefusal::Message() const {
  std::lock_guard lock(FMutex);
  return FRefused.load(std::memory_order_relaxed) ? "CUPS printing: " + FReason : std::string();
}

void TRefusal::Clear() {
  std::lock_guard lock(FMutex);
  FReason.clear();
  FRefused.store(false, std::memory_order_release);
}

TCupsJob::TCupsJob(const TCupsJobOptions& options, TSpoolBudget budget, TRefusal& refusal)
    : FOptions(options), FBudget(std::move(budget)), FRefusal(refusal), FServer(cupsServer()), FPort(ippPort()) {
  FHttp = httpConnect2(FServer.c_str(), FPort, nullptr, AF_UNSPEC, cupsEncryption(), 1, 30000, nullptr);
  if (!FHttp) {
    // What errno holds by now is the clean-up's, not the cause.
    Fail("the scheduler at " + (FServer.starts_with('/') ? FServer : FServer + ":" + std::to_string(FPort)) +
         " cannot be reached");
    return;
  }
  cups_option_t* jobOptions = nullptr;
  int count = cupsAddIntegerOption("copies", options.Copies, 0, &jobOptions);
  if (options.Raw) count = cupsAddOption("raw", "true", count, &jobOptions);
  if (!options.PaperOption.empty()) {
    count = cupsAddOption(options.PaperOption.c_str(), options.Paper.c_str(), count, &jobOptions);
  }
  count = cupsAddOption("job-hold-until", "indefinite", count, &jobOptions);
  FJobId = cupsCreateJob(FHttp, options.Queue.c_str(), options.Title.c_str(), count, jobOptions);
  cupsFreeOptions(count, jobOptions);
  // The scheduler answers from here on: what it turns down, it refuses
  // (a queue that rejects jobs or does not exist).
  if (FJobId == 0) {
    Refuse(CupsFailureReason(FHttp));
    return;
  }
  const char* format = options.Raw ? CUPS_FORMAT_RAW : CUPS_FORMAT_POSTSCRIPT;
  if (cupsStartDocument(FHttp, options.Queue.c_str(), FJobId, options.Title.c_str(), format, 1) !=
      HTTP_STATUS_CONTINUE) {
    Refuse(CupsFailureReason(FHttp));
    return;
  }
  FWriter = std::thread(&TCupsJob::WriterLoop, this);
  FWatcher = std::thread(&TCupsJob::WatcherLoop, this);
}

TCupsJob::~TCupsJob() { Cancel(); }

void TCupsJob::Fail(const std::string& reason) {
  std::lock_guard lock(FMutex);
  if (FError.empty()) FError = reason.empty() ? "unknown error" : reason;
  FAbandon = true;
  FChanged.notify_all();
}

void TCupsJob::Refuse(const std::string& reason) {
  FRefusal.Refuse(reason);
  Fail(reason);
}

void TCupsJob::Write(std::string&& bytes) {
  if (bytes.empty()) return;
  std::unique_lock lock(FMutex);
  if (FRefusal.Refused()) throw Exception(FRefusal.Message());
  // After another failure the rest of the document goes nowhere; Finish
  // reports it.
  if (FDone || FBudgetSpent || !FError.empty()) return;
  FSent += bytes.size();
  if (FBudget.Bytes && FSent > *FBudget.Bytes) {
    FBudgetSpent = true;
    FAbandon = true;
    FChanged.notify_all();
    throw Exception(FBudget.Message);
  }
  FChanged.wait(lock, [&] { return FQueued == 0 || FQueued + bytes.size() <= MaxQueuedBytes || FAbandon; });
  if (FRefusal.Refused()) throw Exception(FRefusal.Message());
  if (FAbandon) return;
  FQueued += bytes.size();
  FQueue.push_back(std::move(bytes));
  FChanged.notify_all();
}

void TCupsJob::RequireAccepted() {
  if (FRefusal.Refused()) throw Exception(FRefusal.Message());
}

void TCupsJob::WriterLoop() {
  for (;;) {
    std::string chunk;
    {
      std::unique_lock lock(FMutex);
      FChanged.wait(lock, [&] { return !FQueue.empty() || FEnd || FAbandon; });
      if (FAbandon || FQueue.empty()) return;
      chunk = std::move(FQueue.front());
      FQueue.pop_front();
    }
    http_status_t status = cupsWriteRequestData(FHttp, chunk.data(), chunk.size());
    std::lock_guard lock(FMutex);
    FQueued -= chunk.size();
    if (status != HTTP_STATUS_CONTINUE && FError.empty()) {
      // A scheduler that stops reading the document refuses it.
      if (Failed(cupsLastError())) {
        FError = CupsFailureReason(FHttp);
      } else if (int error = httpError(FHttp)) {
        FError = ConnectionError(error);
      } else if (status == HTTP_STATUS_ERROR) {
        FError = SchedulerClosedConnection;
      } else {
        FError = httpStatus(status);
      }
      FRefusal.Refuse(FError);
      FAbandon = true;
    }
    FChanged.notify_all();
    if (FAbandon) return;
  }
}

void TCupsJob::StopWriter(bool abandon) {
  {
    std::lock_guard lock(FMutex);
    if (abandon) FAbandon = true;
    FEnd = true;
    FChanged.notify_all();
  }
  if (FWriter.joinable()) FWriter.join();
}

void TCupsJob::WatcherLoop() {
  http_t* http = nullptr;
  std::unique_lock lock(FWatchMutex);
  while (!FWatchChanged.wait_for(lock, WatchInterval, [&] { return FWatchEnd; })) {
    lock.unlock();
    if (!http) {
      http = httpConnect2(FServer.c_str(), FPort, nullptr, AF_UNSPEC, cupsEncryption(), 1, WatchConnectMs, nullptr);
      if (http) httpSetTimeout(http, WatchAnswerSeconds, nullptr, nullptr);
    }
    std::string reason;
    bool ended = http && JobEnded(http, reason);
    if (ended) Refuse(reason);
    lock.lock();
    if (ended) break;
  }
  lock.unlock();
  if (http) httpClose(http);
}

void TCupsJob::StopWatcher() {
  {
    std::lock_guard lock(FWatchMutex);
    FWatchEnd = true;
    FWatchChanged.notify_all();
  }
  if (FWatcher.joinable()) FWatcher.join();
}

// A job that no longer exists, or was cancelled or aborted, takes nothing
// more. Any other answer, or none, is no refusal: a job pending on a stopped
// queue still gets its document.
bool TCupsJob::JobEnded(http_t* http, std::string& reason) const {
  char uri[HTTP_MAX_URI];
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", 0, "/jobs/%d", FJobId);
  ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "job-state");
  ipp_t* response = cupsDoRequest(http, request, "/jobs/");
  if (cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND) {
    ippDelete(response);
    reason = cupsLastErrorString();
    return true;
  }
  int state = 0;
  if (ipp_attribute_t* a = response ? ippFindAttribute(response, "job-state", IPP_TAG_ENUM) : nullptr) {
    state = ippGetInteger(a, 0);
  }
  ippDelete(response);
  if (state == IPP_JSTATE_CANCELED) {
    reason = "Job #" + std::to_string(FJobId) + " was canceled.";
    return true;
  }
  if (state == IPP_JSTATE_ABORTED) {
    reason = "Job #" + std::to_string(FJobId) + " was aborted.";
    return true;
  }
  return false;
}

void TCupsJob::CloseConnection() {
  // Closing in the middle of the document makes the scheduler drop it.
  if (FHttp) httpClose(FHttp);
  FHttp = nullptr;
}

void TCupsJob::Finish(const std::string& title, const std::string& paper) {
  if (FDone) return;
  bool started = FWriter.joinable();
  StopWriter(false);
  StopWatcher();
  if (FBudgetSpent) {
    Cancel();
    throw Exception(FBudget.Message);
  }
  // Only the scheduler's answer confirms the document: a connection closed
  // before it leaves the status of an earlier request in place.
  if (FError.empty() && started) {
    ipp_t* answer = cupsGetResponse(FHttp, ("/printers/" + FOptions.Queue).c_str());
    std::string failure = AnswerFailure(FHttp, answer);
    ippDelete(answer);
    if (!failure.empty()) Refuse(failure);
  }
  // The scheduler ends the document of a cancelled job without a word: a
  // job cancelled since the watcher last looked is caught here.
  if (std::string reason; FError.empty() && started && JobEnded(FHttp, reason)) Refuse(reason);
  if (FError.empty()) ReleaseJob(title, paper);
  if (FRefusal.Refused()) {
    Cancel();
    throw Exception(FRefusal.Message());
  }
  if (!FError.empty()) {
    std::string reason = FError;
    Cancel();
    throw Exception("CUPS printing: " + reason);
  }
  FDone = true;
  CloseConnection();
}

// One request lets the job go and carries what changed since it was created.
void TCupsJob::ReleaseJob(const std::string& title, const std::string& paper) {
  char uri[HTTP_MAX_URI];
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", 0, "/jobs/%d", FJobId);
  ipp_t* request = ippNewRequest(IPP_OP_SET_JOB_ATTRIBUTES);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
  if (title != FOptions.Title) ippAddString(request, IPP_TAG_JOB, IPP_TAG_NAME, "job-name", nullptr, title.c_str());
  if (!FOptions.PaperOption.empty() && paper != FOptions.Paper) {
    ipp_tag_t type = FOptions.PaperOption == "media" ? IPP_TAG_KEYWORD : IPP_TAG_NAME;
    ippAddString(request, IPP_TAG_JOB, type, FOptions.PaperOption.c_str(), nullptr, paper.c_str());
  }
  ippAddString(request, IPP_TAG_JOB, IPP_TAG_KEYWORD, "job-hold-until", nullptr, "no-hold");
  ipp_t* answer = cupsDoRequest(FHttp, request, "/jobs/");
  std::string failure = AnswerFailure(FHttp, answer);
  ippDelete(answer);
  if (!failure.empty()) Fail(failure);
}

void TCupsJob::Cancel() noexcept {
  if (FDone) return;
  FDone = true;
  StopWriter(true);
  StopWatcher();
  CloseConnection();
  if (FJobId > 0 && !CancelCupsJob(Ref())) FUncancelled = true;
}

std::optional<TCupsJobRef> TCupsJob::Uncancelled() const {
  if (!FUncancelled) return std::nullopt;
  return Ref();
}

TCupsJobRef TCupsJob::Ref() const { return TCupsJobRef{FServer, FPort, FOptions.Queue, FJobId}; }

}  // namespace zorp
