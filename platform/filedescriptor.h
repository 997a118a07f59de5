// TFileDescriptor: owns a POSIX file descriptor and closes it on every path.
#pragma once

#include <unistd.h>

namespace zorp {

class TFileDescriptor {
 public:
  explicit TFileDescriptor(int fd = -1) : FFd(fd) {}
  ~TFileDescriptor() {
    if (FFd >= 0) ::close(FFd);
  }
  TFileDescriptor(const TFileDescriptor&) = delete;
  TFileDescriptor& operator=(const TFileDescriptor&) = delete;

  int Get() const { return FFd; }
  // Closes now, so that a failing close can be reported; false when it fails.
  bool Close() {
    int fd = FFd;
    FFd = -1;
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int FFd;
};

}  // namespace zorp
