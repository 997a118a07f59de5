#include "platform/socket.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include "platform/errors.h"

namespace zorp {

namespace {

struct AddrInfoDeleter {
  void operator()(addrinfo* p) const { freeaddrinfo(p); }
};

// Connects a non-blocking socket within the limit; returns 0 or an errno value.
int ConnectWithin(int fd, const addrinfo* ai, int timeoutMs) {
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return 0;
  if (errno != EINPROGRESS) return errno;
  pollfd p{fd, POLLOUT, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, timeoutMs);
  } while (ready < 0 && errno == EINTR);
  if (ready == 0) return ETIMEDOUT;
  if (ready < 0) return errno;
  int error = 0;
  socklen_t len = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return errno;
  return error;
}

}  // namespace

int TTcpSocket::Connect(const std::string& host, int port, int timeoutMs) {
  Close();
  if (port < 1 || port > 65535) return EAI_SERVICE;
  if (host.find('\0') != std::string::npos) return EAI_NONAME;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* raw = nullptr;
  int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &raw);
  if (rc != 0) return rc == EAI_SYSTEM ? errno : rc;
  std::unique_ptr<addrinfo, AddrInfoDeleter> list(raw);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  int lastError = ETIMEDOUT;
  for (const addrinfo* ai = list.get(); ai; ai = ai->ai_next) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return ETIMEDOUT;
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastError = errno;
      continue;
    }
    lastError = ConnectWithin(fd, ai, static_cast<int>(left.count()));
    if (lastError == 0) {
      FFd = fd;  // stays non-blocking: SendAll waits for progress itself
      return 0;
    }
    ::close(fd);
  }
  return lastError;
}

void TTcpSocket::SendAll(std::string_view data, int idleTimeoutMs) {
  if (FFd < 0) throw ESocketError(ENOTCONN, std::strerror(ENOTCONN));
  while (!data.empty()) {
    ssize_t sent = ::send(FFd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent >= 0) {
      data.remove_prefix(static_cast<size_t>(sent));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      int code = errno;
      throw ESocketError(code, std::strerror(code));
    }
    // The peer's window is full: wait until it takes something, but not forever.
    pollfd p{FFd, POLLOUT, 0};
    int ready;
    do {
      ready = ::poll(&p, 1, idleTimeoutMs);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) {
      int code = errno;
      throw ESocketError(code, std::strerror(code));
    }
    if (ready == 0)
      throw ESocketError(ETIMEDOUT,
                         "No data moved for " + std::to_string(idleTimeoutMs) + " ms; the connection was given up");
  }
}

void TTcpSocket::Abort() {
  if (FFd < 0) return;
  linger reset{1, 0};
  ::setsockopt(FFd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(FFd);
  FFd = -1;
}

void TTcpSocket::Close() {
  if (FFd < 0) return;
  // The close returns at once without waiting for the peer, but a zero
  // linger (a reset) would throw away sent bytes still in the kernel's
  // buffer: the printer must get the whole job, so the data drains normally.
  ::shutdown(FFd, SHUT_WR);
  ::close(FFd);
  FFd = -1;
}

}  // namespace zorp
