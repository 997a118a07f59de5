// A loopback TCP listener standing in for a network printer, for tests.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zorp::test {

// Accepts connections on 127.0.0.1 (or ::1) at a free port and keeps what
// each connection delivered, in order.
class PrinterListener {
 public:
  explicit PrinterListener(int family = AF_INET);
  ~PrinterListener();
  PrinterListener(const PrinterListener&) = delete;
  PrinterListener& operator=(const PrinterListener&) = delete;
  // Waits (up to 10 s) until n connections have ended; returns them all.
  std::vector<std::string> Received(size_t n);
  int Port = 0;

 private:
  void Serve();
  int FFd = -1;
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
