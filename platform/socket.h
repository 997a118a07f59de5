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
  // EAI code when the host has no address.
  int Connect(const std::string& host, int port, int timeoutMs);

  // Sends every byte, looping over partial sends. Raises ESocketError with
  // the errno value and the system's text when the connection fails.
  void SendAll(std::string_view data);

  // Closes at once without waiting for the peer; bytes already sent still
  // reach it.
  void Close();

 private:
  int FFd = -1;
};

}  // namespace zorp
