// Free space on disk, and the share of a disk that the program keeps free:
// whatever it writes or hands on (spooled documents, unpacked file groups)
// must leave a tenth of the disk untouched.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zorp {

// The size of the disk that holds a folder and what of it is free to us, in
// bytes.
struct TDiskSpace {
  uint64_t Total = 0;
  uint64_t Free = 0;
};

// The disk of the folder (statvfs); none when it cannot be told (errno says
// why).
std::optional<TDiskSpace> DiskSpaceOf(const std::string& folder);

// What may still be written to the disk: its free space less a tenth of the
// whole disk, 0 when less than that is free.
uint64_t SpaceAboveReserve(const TDiskSpace& space);

}  // namespace zorp
