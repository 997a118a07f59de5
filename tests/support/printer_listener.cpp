#include "support/printer_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include "support/test_support.h"

namespace zorp::test {

namespace {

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

PrinterListener::PrinterListener(int family) {
  FFd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  Port = BoundPort(FFd, family);
  listen(FFd, 16);
  FThread = std::thread([this] { Serve(); });
}

PrinterListener::~PrinterListener() {
  FStop = true;
  ::shutdown(FFd, SHUT_RDWR);
  ::close(FFd);
  FThread.join();
}

std::vector<std::string> PrinterListener::Received(size_t n) {
  WaitFor([&] { return FDone.load() >= n; }, std::chrono::seconds(10));
  std::lock_guard lock(FMutex);
  return FJobs;
}

void PrinterListener::Serve() {
  while (!FStop) {
    int c = ::accept(FFd, nullptr, nullptr);
    if (c < 0) return;
    std::string data;
    char buf[65536];
    ssize_t got;
    while ((got = ::read(c, buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(got));
    ::close(c);
    {
      std::lock_guard lock(FMutex);
      FJobs.push_back(std::move(data));
    }
    ++FDone;
  }
}

StalledPrinter::StalledPrinter() {
  FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  Port = BoundPort(FFd, AF_INET);
  listen(FFd, 16);  // the kernel completes connections that nobody accepts
}

StalledPrinter::~StalledPrinter() { ::close(FFd); }

int ClosedLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int port = BoundPort(fd, AF_INET);
  ::close(fd);
  return port;
}

}  // namespace zorp::test
