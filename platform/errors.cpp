/*
 * Builds the texts of operating-system and list-index errors and throws them as EOSError or
 * EListError. RaiseLastOSError reads errno, so it must be called before anything else can change
 * it.
 */
#include "platform/errors.h"

#include <cerrno>
#include <cstring>

namespace zorp {

std::string OSErrorMessage(int code) {
  if (code == 0) return "An operating system call failed.";
  return "System error, (OS Code " + std::to_string(code) + "):\n" + std::strerror(code);
}

void RaiseOSError(int code) { throw EOSError(OSErrorMessage(code)); }

void RaiseLastOSError() { RaiseOSError(errno); }

void RaiseListIndexError(long long index) {
  throw EListError("List index (" + std::to_string(index) + ") out of bounds");
}

}  // namespace zorp
