// A loopback TCP listener standing in for a network printer, for tests.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zorp::test {

// How a printer reads: it waits Pause before each read of at most Chunk
// bytes; a ReceiveBuffer other than 0 keeps what the kernel takes in for it
// small, as a printer's own buffer is.
struct ReadPace {
  std::chrono::milliseconds Pause{0};
  size_t Chunk = 65536;
  int ReceiveBuffer = 0;
};

// Accepts connections on 127.0.0.1 (or ::1) at a free port and keeps what
// each connection delivered, in order (up to a reset, when the sender cuts
// it off).
class PrinterListener {
 public:
  explicit PrinterListener(int family = AF_INET, ReadPace pace = {});
  ~PrinterListener();
  PrinterListener(const PrinterListener&) = delete;
  PrinterListener& operator=(const PrinterListener&) = delete;
  // Waits (up to within) until n connections have ended; returns them all.
  std::vector<std::string> Received(size_t n, std::chrono::seconds within = std::chrono::seconds(10));
  int Port = 0;

 private:
  void Serve();
  int FFd = -1;
  ReadPace FPace;
  std::atomic<bool> FStop{false};
  std::atomic<size_t> FDone{0};
  std::mutex FMutex;
  std::vector<std::string> FJobs;
  std::thread FThread;
};

// A printer that lets connections in but never reads: once the socket
// buffers are full, a sender can make no more progress.
class StalledPrinter {
 public:
  StalledPrinter();
  ~StalledPrinter();
  StalledPrinter(const StalledPrinter&) = delete;
  StalledPrinter& operator=(const StalledPrinter&) = delete;
  int Port = 0;

 private:
  int FFd = -1;
};

// A port on 127.0.0.1 where nothing listens.
int ClosedLoopbackPort();

}  // namespace zorp::test
