// A blocking TCP client socket for network printers.
#pragma once

#include <string>
#include <string_view>

namespace zorp {

class TTcpSocket {
 public:
  TTcpSocket() = default;
  ~TTcpSocket() { Close(); }
  TTcpSocket(const TTcpSocket&) = delete;
  TTcpSocket& operator=(const TTcpSocket&) = delete;

  // Resolves host (a name or an IPv4/IPv6 address) and connects to the first
  // address that answers within timeoutMs in all. Returns 0 when connected,
  // otherwise the error code: the system's errno value of the last failed
  // attempt (ETIMEDOUT when the time ran out), or the resolver's (negative)
  // EAI code when the host has no address. A port outside 1 to 65535 gives
  // EAI_SERVICE and a host with a NUL byte EAI_NONAME, without any lookup:
  // the resolver would take the port modulo 65536 and the host up to the NUL.
  int Connect(const std::string& host, int port, int timeoutMs);

  // Sends every byte and returns once the peer has acknowledged them all.
  // Raises ESocketError with the errno value and the system's text when the
  // connection fails, and with ETIMEDOUT when idleTimeoutMs pass in which the
  // peer acknowledges no byte at all (any byte taken restarts that time).
  void SendAll(std::string_view data, int idleTimeoutMs);

  // Closes at once without waiting for the peer; bytes already sent still
  // reach it.
  void Close();
  // Closes with a reset: bytes not yet delivered are dropped, and the peer
  // learns that the transfer broke off rather than ended.
  void Abort();

 private:
  int FFd = -1;
};

}  // namespace zorp
