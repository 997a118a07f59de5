#include "platform/diskspace.h"

#include <sys/statvfs.h>

namespace zorp {

std::optional<TDiskSpace> DiskSpaceOf(const std::string& folder) {
  struct statvfs info;
  if (::statvfs(folder.c_str(), &info) != 0) return std::nullopt;
  return TDiskSpace{static_cast<uint64_t>(info.f_blocks) * info.f_frsize,
                    static_cast<uint64_t>(info.f_bavail) * info.f_frsize};
}

uint64_t SpaceAboveReserve(const TDiskSpace& space) {
  const uint64_t reserve = space.Total / 10;
  return space.Free > reserve ? space.Free - reserve : 0;
}

}  // namespace zorp
