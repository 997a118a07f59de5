// A private CUPS scheduler of one test's own, with the queues of the shared
// ones (zorp-a-raw, zorp-b-office, zorp-c-laser as the default), for tests
// that stop and restart a scheduler: the shared schedulers serve the tests
// that run beside it. Made by tests/services/20-cupsd.sh ("own").
#pragma once

#include <string>

#include "support/test_support.h"

namespace zorp::test {

class OwnScheduler {
 public:
  // Started() is false (and Why() says why) when the services are absent or
  // the scheduler did not come up.
  OwnScheduler();
  ~OwnScheduler();  // stops it
  OwnScheduler(const OwnScheduler&) = delete;
  OwnScheduler& operator=(const OwnScheduler&) = delete;

  bool Started() const { return !FServer.empty(); }
  const std::string& Why() const { return FWhy; }
  // "127.0.0.1:PORT", for CUPS_SERVER.
  const std::string& Server() const { return FServer; }
  // Where the capture backend writes the jobs.
  std::string Jobs() const { return FDir.File("cupsd/jobs"); }
  // Stops the scheduler as a service stop does (SIGTERM) and waits until it
  // is gone; starts it again on the same port, its jobs kept.
  bool Halt();
  bool Resume();

 private:
  bool Script(const std::string& command, std::string* output = nullptr);
  TempDir FDir;
  std::string FScript;
  std::string FServer;
  std::string FWhy;
};

}  // namespace zorp::test
