// Unpacking ZIP archives (the file groups of print jobs). zip.h stays in
// the .cpp.
#pragma once

#include <cstdint>
#include <string>

#include "platform/errors.h"

namespace zorp {

// A ZIP archive that cannot be read or unpacked: damaged, truncated, failing
// its checksums, or holding an entry that would land outside the folder.
ZORP_EXCEPTION_CLASS(EZipError, Exception);
// An archive that would unpack to more than its bounds allow, or whose entry
// turns out larger than the archive declares. Its message is for the user.
ZORP_EXCEPTION_CLASS(EZipBoundError, EZipError);

// What one archive may unpack to.
struct UnzipBounds {
  uint64_t MaxTotalBytes;  // the declared sizes of all files, added up
  uint64_t MaxEntries;     // files and folders
  // Why MaxTotalBytes is what it is, when the user needs to be told: ends
  // the message of an archive beyond it ("... that may be unpacked while
  // 1 GiB of the disk of "/tmp/" stays free.").
  std::string TotalBytesCondition = {};
};

// Unpacks every entry of the archive file into folder (created when missing),
// keeping the archive's folders; files are made 0600 and folders 0700, for
// the user alone. Entry names are taken byte for byte with "/" as the only
// separator. Every name and the bounds are checked before anything is
// written: an absolute name or one with a ".." step raises EZipError, too
// many entries or declared sizes beyond the bound raise EZipBoundError, and
// nothing is written. An entry whose data runs past its declared size raises
// EZipBoundError as soon as it does. Raises EZipError for a damaged archive
// and EInOutError when a file or folder cannot be written; what was unpacked
// before a failure stays, for the caller to remove.
void UnzipAll(const std::string& archivePath, const std::string& folder, const UnzipBounds& bounds);

}  // namespace zorp
