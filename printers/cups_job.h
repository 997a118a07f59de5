// Internal to printers/: one printer document streamed to CUPS as it is
// written.
//
// The job is created held (job-hold-until "indefinite") with its title,
// copies and options when the document begins, and its one document is sent
// over a connection of its own while the canvas writes it: a writer thread
// hands the bytes to the scheduler, so drawing the next page and sending the
// last one overlap, and no copy of the document is kept on our side. Finish
// ends the document and releases the job in one request (updating a title or
// paper that changed meanwhile); Cancel, or destroying an unfinished job,
// cancels and purges it, so an abandoned document never prints and leaves
// nothing in the scheduler's history.
//
// The scheduler keeps the whole document until the job runs; so that no
// document can fill the disk, the bytes a job may send are bounded by a
// budget fixed when it is created (see TCUPSPrinter::SetFreeSpaceProbe).
// Write raises the message of an exhausted budget at once.
//
// A scheduler that will not take the document refuses it: it would not
// create the job, it stopped reading the data, or the job ended under us
// (cancelled, aborted, or gone with its queue). The scheduler goes on
// reading and discarding the data of a cancelled job, and accepts every
// byte of a job whose queue was deleted until the document ends, so a
// watcher asks for the job's state twice a second on a connection of its
// own. A refusal is recorded in the TRefusal the job was given; from then on
// nothing more is sent, Write raises Exception with its message, and Finish
// cancels the job and raises it. A queue that is stopped or rejects new
// jobs still takes the whole of a job it holds: neither refuses. Without a
// scheduler to talk to, what follows is dropped and Finish raises Exception
// "CUPS printing: " + the reason. A scheduler that goes away (or closes the
// connection) under a document refuses it.
//
// A job is cancelled whenever its document does not end well; when the
// scheduler cannot be reached to cancel it (it went away), the job is left
// to its owner to cancel later (Uncancelled): a scheduler that comes back
// would otherwise keep it, held, for ever.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "printers/QivPrinters.h"

typedef struct _http_s http_t;
typedef struct _ipp_s ipp_t;

namespace zorp {

// The text of "CUPS printing: " + the reason when the scheduler ended the
// connection without a word.
inline constexpr const char* SchedulerClosedConnection = "the scheduler closed the connection";

// Why the last exchange on http (the calling thread's) failed: CUPS's text
// for an answer of the scheduler; for a connection that failed, the
// system's error, or SchedulerClosedConnection when there was none.
std::string CupsFailureReason(http_t* http);
// "" when response is the scheduler's confirmation of a request on http;
// else why not: CupsFailureReason for an answer that is a failure, the
// connection's error or SchedulerClosedConnection for no answer.
std::string AnswerFailure(http_t* http, ipp_t* response);

// A job on a scheduler, by what it takes to reach it again.
struct TCupsJobRef {
  std::string Server;  // as cupsServer() gave it when the job was created
  int Port = 0;
  std::string Queue;
  int JobId = 0;
};

// Cancels and purges the job over a connection of its own (a couple of
// seconds at most); false when the scheduler could not be reached.
bool CancelCupsJob(const TCupsJobRef& job);

struct TCupsJobOptions {
  std::string Queue;
  std::string Title;
  int32_t Copies = 1;
  bool Raw = false;
  // The paper as a job option: "PageSize" (a PPD keyword) or "media"; none
  // when PaperOption is empty.
  std::string PaperOption;
  std::string Paper;
};

// The most a document may send, and the message that stops one that would
// send more.
struct TSpoolBudget {
  std::optional<uint64_t> Bytes;  // none: no limit known
  std::string Message;
};

// Whether, and why, the scheduler refused a document. Set by the job's
// threads, read from any thread; the first reason stays.
class TRefusal {
 public:
  bool Refused() const noexcept { return FRefused.load(std::memory_order_acquire); }
  void Refuse(const std::string& reason);
  // "CUPS printing: " + the reason; empty while not refused.
  std::string Message() const;
  void Clear();

 private:
  std::atomic<bool> FRefused{false};
  mutable std::mutex FMutex;
  std::string FReason;
};

class TCupsJob final : public TDocumentOutput {
 public:
  // The refusal outlives the job; the job clears nothing in it.
  TCupsJob(const TCupsJobOptions& options, TSpoolBudget budget, TRefusal& refusal);
  ~TCupsJob() override;
  TCupsJob(const TCupsJob&) = delete;
  TCupsJob& operator=(const TCupsJob&) = delete;

  void Write(std::string&& bytes) override;
  // Raises Exception with the refusal's message once the document is refused.
  void RequireAccepted() override;
  // Ends the document and lets the job print with this title and paper.
  // Raises Exception with the refusal's message, "CUPS printing: " + the
  // reason of another failure, or the budget's message, after cancelling
  // the job.
  void Finish(const std::string& title, const std::string& paper);
  // Drops the document: the job is cancelled and purged. Never raises.
  void Cancel() noexcept;
  // The job, when a Cancel could not reach its scheduler.
  std::optional<TCupsJobRef> Uncancelled() const;

 private:
  void Fail(const std::string& reason);
  // The scheduler will not take the document: sending stops at once.
  void Refuse(const std::string& reason);
  void WriterLoop();
  void WatcherLoop();
  void StopWatcher();
  // Asks the scheduler for the job's state over http; true when it has
  // ended or is gone, with CUPS's reason.
  bool JobEnded(http_t* http, std::string& reason) const;
  void StopWriter(bool abandon);
  void ReleaseJob(const std::string& title, const std::string& paper);
  void CloseConnection();
  TCupsJobRef Ref() const;

  TCupsJobOptions FOptions;
  TSpoolBudget FBudget;
  TRefusal& FRefusal;
  std::string FServer;  // where the job was created, for every connection of it
  int FPort = 0;
  bool FUncancelled = false;
  http_t* FHttp = nullptr;
  int FJobId = 0;
  uint64_t FSent = 0;  // bytes handed to Write
  bool FDone = false;  // finished or cancelled

  std::mutex FMutex;
  std::condition_variable FChanged;
  std::deque<std::string> FQueue;
  size_t FQueued = 0;
  bool FEnd = false;      // no more data is coming
  bool FAbandon = false;  // stop sending at once
  std::string FError;     // the first failure, "" while none
  bool FBudgetSpent = false;
  std::thread FWriter;

  std::mutex FWatchMutex;
  std::condition_variable FWatchChanged;
  bool FWatchEnd = false;
  std::thread FWatcher;
};

}  // namespace zorp
