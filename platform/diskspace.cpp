#include "platform/diskspace.h"

#include <sys/statvfs.h>

#include <algorithm>

namespace zorp {

namespace {

// Most desktops run with far less than a tenth of a large disk free; a fixed
// reserve still keeps the system writable, and a tenth keeps small disks from
// being filled to the brim.
constexpr uint64_t FixedReserve = uint64_t{1} << 30;

}  // namespace

std::optional<TDiskSpace> DiskSpaceOf(const std::string& folder) {
  struct statvfs info;
  if (::statvfs(folder.c_str(), &info) != 0) return std::nullopt;
  return TDiskSpace{static_cast<uint64_t>(info.f_blocks) * info.f_frsize,
                    static_cast<uint64_t>(info.f_bavail) * info.f_frsize};
}

uint64_t DiskReserve(uint64_t totalBytes) { return std::min(FixedReserve, totalBytes / 10); }

std::string DiskReserveText(uint64_t totalBytes) { return DiskReserve(totalBytes) == FixedReserve ? "1 GiB" : "10%"; }

uint64_t SpaceAboveReserve(const TDiskSpace& space) {
  const uint64_t reserve = DiskReserve(space.Total);
  return space.Free > reserve ? space.Free - reserve : 0;
}

}  // namespace zorp
