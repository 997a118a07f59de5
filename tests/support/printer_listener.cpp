#include "support/printer_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include "support/test_support.h"

namespace zorp::test {

namespace {

// The address is zero-initialised, so it binds port 0 and the kernel chooses a free port;
// getsockname then reads back the port that was actually chosen.
int BoundPort(int fd, int family) {
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin6_port);
}

}  // namespace

// The order matters: the buffer size is set before listen, and the thread starts last because
// Serve uses the listening socket.
PrinterListener::PrinterListener(int family, ReadPace pace) : FPace(pace) {
  FFd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Accepted connections inherit the buffer size; set before listen, it
  // also sizes the window offered in the handshake.
  if (FPace.ReceiveBuffer > 0) setsockopt(FFd, SOL_SOCKET, SO_RCVBUF, &FPace.ReceiveBuffer, sizeof FPace.ReceiveBuffer);
  Port = BoundPort(FFd, family);
  listen(FFd, 16);
  FThread = std::thread([this] { Serve(); });
}

// Shutting down and closing the socket makes the blocked accept in Serve fail, which ends the
// thread so that join can return.
PrinterListener::~PrinterListener() {
  FStop = true;
  ::shutdown(FFd, SHUT_RDWR);
  ::close(FFd);
  FThread.join();
}

std::vector<std::string> PrinterListener::Received(size_t n, std::chrono::seconds within) {
  // The result of WaitFor is ignored, so on timeout this returns only the connections that have
  // ended so far.
  WaitFor([&] { return FDone.load() >= n; }, within);
  std::lock_guard lock(FMutex);
  return FJobs;
}

// Connections are served one after another, and the next accept happens only after the previous
// connection ends. A read of 0 (peer closed) or below 0 (such as a reset) ends the job and keeps
// the bytes read before it.
void PrinterListener::Serve() {
  while (!FStop) {
    int c = ::accept(FFd, nullptr, nullptr);
    if (c < 0) return;
    std::string data;
    std::string buffer(FPace.Chunk, '\0');
    ssize_t got;
    for (;;) {
      if (FPace.Pause.count() > 0) std::this_thread::sleep_for(FPace.Pause);
      if ((got = ::read(c, buffer.data(), buffer.size())) <= 0) break;
      data.append(buffer.data(), static_cast<size_t>(got));
    }
    ::close(c);
    {
      std::lock_guard lock(FMutex);
      FJobs.push_back(std::move(data));
    }
    // The counter is raised only after the job is stored, so once Received sees n, FJobs holds at
    // least n entries.
    ++FDone;
  }
}

StalledPrinter::StalledPrinter() {
  FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  Port = BoundPort(FFd, AF_INET);
  listen(FFd, 16);  // the kernel completes connections that nobody accepts
}

StalledPrinter::~StalledPrinter() { ::close(FFd); }

// Binds a free port and closes it at once, so connecting to it finds no listener.
int ClosedLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int port = BoundPort(fd, AF_INET);
  ::close(fd);
  return port;
}

}  // namespace zorp::test
