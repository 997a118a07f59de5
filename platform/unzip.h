// Unpacking ZIP archives (the file groups of print jobs). zip.h stays in
// the .cpp.
#pragma once

#include <string>

#include "platform/errors.h"

namespace zorp {

// A ZIP archive that cannot be read or unpacked: damaged, truncated, failing
// its checksums, or holding an entry that would land outside the folder.
ZORP_EXCEPTION_CLASS(EZipError, Exception);

// Unpacks every entry of the archive file into folder (created when missing),
// keeping the archive's folders. Entry names are taken byte for byte with "/"
// as the only separator. Every name is checked before anything is written: an
// absolute name or one with a ".." step raises EZipError and writes nothing.
// Raises EZipError for a damaged archive and EInOutError when a file or
// folder cannot be written; what was unpacked before the failure stays.
void UnzipAll(const std::string& archivePath, const std::string& folder);

}  // namespace zorp
