// Free space on disk, and the reserve of a disk that the program keeps free:
// whatever it writes or hands on (spooled documents, unpacked file groups)
// must leave 1 GiB of the disk untouched, or a tenth of it on a disk smaller
// than 10 GiB.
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

// What must stay free on a disk of totalBytes: 1 GiB, or a tenth of the disk
// when that is less.
uint64_t DiskReserve(uint64_t totalBytes);

// The reserve as the user reads it, before "of the disk": "1 GiB" or "10%".
std::string DiskReserveText(uint64_t totalBytes);

// What may still be written to the disk: its free space less the reserve, 0
// when less than that is free.
uint64_t SpaceAboveReserve(const TDiskSpace& space);

}  // namespace zorp
