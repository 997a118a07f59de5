// TCupsJob: a held CUPS job whose document is streamed while it is written.
#include "printers/cups_job.h"

#include <cups/cups.h>

#include <cerrno>
#include <chrono>
#include <cstring>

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

bool Failed(ipp_status_t status) { return status > IPP_STATUS_OK_EVENTS_COMPLETE; }

}  // namespace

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
    : FOptions(options), FBudget(std::move(budget)), FRefusal(refusal) {
  FHttp = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, 30000, nullptr);
  if (!FHttp) {
    Fail(std::strerror(errno));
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
    Refuse(cupsLastErrorString());
    return;
  }
  const char* format = options.Raw ? CUPS_FORMAT_RAW : CUPS_FORMAT_POSTSCRIPT;
  if (cupsStartDocument(FHttp, options.Queue.c_str(), FJobId, options.Title.c_str(), format, 1) !=
      HTTP_STATUS_CONTINUE) {
    Refuse(cupsLastErrorString());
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
  if (FRefusal.Refused()) throw EPrinter(FRefusal.Message());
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
  if (FRefusal.Refused()) throw EPrinter(FRefusal.Message());
  if (FAbandon) return;
  FQueued += bytes.size();
  FQueue.push_back(std::move(bytes));
  FChanged.notify_all();
}

void TCupsJob::RequireAccepted() {
  if (FRefusal.Refused()) throw EPrinter(FRefusal.Message());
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
        FError = cupsLastErrorString();
      } else if (int error = httpError(FHttp)) {
        FError = std::strerror(error);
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
      http = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, WatchConnectMs, nullptr);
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
  if (FError.empty() && started && Failed(cupsFinishDocument(FHttp, FOptions.Queue.c_str()))) {
    Refuse(cupsLastErrorString());
  }
  // The scheduler ends the document of a cancelled job without a word: a
  // job cancelled since the watcher last looked is caught here.
  if (std::string reason; FError.empty() && started && JobEnded(FHttp, reason)) Refuse(reason);
  if (FError.empty()) ReleaseJob(title, paper);
  if (FRefusal.Refused()) {
    Cancel();
    throw EPrinter(FRefusal.Message());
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
  ippDelete(cupsDoRequest(FHttp, request, "/jobs/"));
  if (Failed(cupsLastError())) Fail(cupsLastErrorString());
}

void TCupsJob::Cancel() noexcept {
  if (FDone) return;
  FDone = true;
  StopWriter(true);
  StopWatcher();
  CloseConnection();
  if (FJobId > 0) cupsCancelJob2(CUPS_HTTP_DEFAULT, FOptions.Queue.c_str(), FJobId, 1);
}

}  // namespace zorp
