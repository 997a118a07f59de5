#include "platform/socket.h"

#include <linux/sockios.h>
#include <netdb.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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

namespace {

// Bytes handed to the kernel that the peer has not acknowledged yet.
int64_t Unacknowledged(int fd) {
  int queued = 0;
  if (::ioctl(fd, SIOCOUTQ, &queued) != 0) {
    int code = errno;
    throw ESocketError(code, std::strerror(code));
  }
  return queued;
}

[[noreturn]] void RaiseSocketError(int fd) {
  int code = 0;
  socklen_t len = sizeof code;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &code, &len) != 0) code = errno;
  // A hang-up without a pending error: the peer has gone, and what it has not
  // acknowledged will never be.
  if (code == 0) code = EPIPE;
  throw ESocketError(code, std::strerror(code));
}

}  // namespace

void TTcpSocket::SendAll(std::string_view data, int idleTimeoutMs) {
  using Clock = std::chrono::steady_clock;
  if (FFd < 0) throw ESocketError(ENOTCONN, std::strerror(ENOTCONN));
  // Progress is what the peer acknowledges, not what the kernel takes: the
  // send buffer grows to megabytes, so a printer that reads a few kilobytes
  // at a time keeps it full for minutes, and a wait for room in it would take
  // a slow reader for a stalled one. The bytes still in the buffer once
  // everything is handed over are waited for too, so that a stall at the end
  // is caught like any other and the job counts as sent only when all of it
  // arrived.
  constexpr int LongestNap = 250;  // ms between looks at the acknowledgements
  // A printer that takes a little at a time acknowledges often: looking
  // again at once after each would spin for as long as it reads.
  constexpr int NapAfterProgress = 16;
  int64_t handed = 0;
  int64_t acknowledged = 0;
  auto lastProgress = Clock::now();
  int nap = 1;
  for (;;) {
    if (!data.empty()) {
      ssize_t sent = ::send(FFd, data.data(), data.size(), MSG_NOSIGNAL);
      if (sent >= 0) {
        handed += sent;
        data.remove_prefix(static_cast<size_t>(sent));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        int code = errno;
        throw ESocketError(code, std::strerror(code));
      }
    }
    const int64_t pending = Unacknowledged(FFd);
    if (data.empty() && pending == 0) return;
    const auto now = Clock::now();
    if (handed - pending > acknowledged) {
      acknowledged = handed - pending;
      lastProgress = now;
      nap = NapAfterProgress;
    }
    const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(now - lastProgress).count();
    if (idle >= idleTimeoutMs)
      throw ESocketError(ETIMEDOUT,
                         "No data moved for " + std::to_string(idleTimeoutMs) + " ms; the connection was given up");
    // Room in the buffer wakes the wait early; acknowledgements that leave
    // too little room to signal are seen at the next look.
    pollfd p{FFd, static_cast<short>(data.empty() ? 0 : POLLOUT), 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(nap, idleTimeoutMs - idle)));
    if (ready < 0 && errno != EINTR) {
      int code = errno;
      throw ESocketError(code, std::strerror(code));
    }
    if (ready > 0 && (p.revents & (POLLERR | POLLHUP))) RaiseSocketError(FFd);
    nap = std::min(nap * 2, LongestNap);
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
