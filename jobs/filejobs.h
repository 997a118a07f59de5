// File jobs and file groups: a single file ("qelPF:" name "|" content) or a
// ZIP archive of files ("qelPFG:" archive), stored in the temporary folder
// and printed one by one by their kind; PrintFileJob and PrintFileGroupJob
// (clientjob.h) are the entries.
//
// Tags in a file's name:
//   "PFC=" digits       copies of the file (1 without it)
//   "DEL=F", any case   keep the file after printing
//   "_PRINT_TO_" name   up to the extension, in groups only: print this and
//                       the later files of the group on that printer
//                       ("Default": the default printer; "BACKSLASHCHAR",
//                       any case, stands for "\")
//
// Kinds, by the extension in lower case, the first that fits: ".ztxt" text
// job, ".zpdf" PDF job, ".ztif" TIFF job, any file the image library reads,
// else "lpr" (office documents converted to PDF by LibreOffice first).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace zorp {

class CommandRunner;
struct JobContext;

inline constexpr std::string_view FileCopiesTag = "PFC=";
inline constexpr std::string_view KeepFileTag = "DEL=F";
inline constexpr std::string_view TargetPrinterTag = "_PRINT_TO_";
inline constexpr std::string_view DefaultPrinterTarget = "Default";
inline constexpr std::string_view BackslashMarker = "BACKSLASHCHAR";
inline constexpr std::string_view FileGroupArchivePrefix = "ZORP5-";
inline constexpr std::string_view GroupFolderSuffix = ".dir";

// What one group's archive may unpack to: at most this many files and
// folders, and declared sizes adding up to at most GroupUnpackBound.
inline constexpr uint64_t MaxGroupEntries = 10000;
inline constexpr uint64_t MaxGroupUnpackBytes = uint64_t{4} << 30;

// The printers a file is handed to, by kind. The real ones are those of
// fileprinters.h; tests put recorders in their place.
struct FilePrinterSet {
  std::function<void(JobContext&, const std::string&, int32_t)> Text;
  std::function<void(JobContext&, const std::string&, int32_t)> Pdf;
  std::function<void(JobContext&, const std::string&, int32_t)> Tiff;
  std::function<void(JobContext&, const std::string&, int32_t)> Image;
  std::function<bool(const std::string&)> IsImage;
};
const FilePrinterSet& StandardFilePrinters();

// Every file, archive and folder these store is new and the user's alone
// (0600, folders 0700): a taken name gets a free stand-in
// (CreateUnderFreeName) and the file there stays untouched. A single file
// whose name holds a NUL is refused as damaged; one that goes to "lpr" is
// removed once lpr has ended, unless its name holds the keep tag, while a
// group's folder keeps what went to lpr. A group's archive that holds more
// than MaxGroupEntries entries, declares more than GroupUnpackBound bytes
// for the temporary folder's disk, or whose file outgrows its declared size
// is refused with a message (the main form closes) and its archive and
// folder are removed.
void PrintFileJob(JobContext& context, std::string_view payload, const FilePrinterSet& printers);
void PrintFileGroupJob(JobContext& context, std::string_view payload, const FilePrinterSet& printers);

// The smaller of MaxGroupUnpackBytes and the free space of the disk less its
// reserve (DiskReserve).
uint64_t GroupUnpackBound(uint64_t freeBytes, uint64_t diskBytes);

// What becomes of the files "lpr" printed once it has ended.
enum class AfterLpr {
  KeepFiles,
  RemoveFiles,  // the file and the PDF made of it
};

// Prints the file through "lpr -#copies -Pqueue path" (queue: printerName
// with blanks turned into "_"); copies are the print dialog's once one was
// confirmed in the run. Office documents are first converted by LibreOffice
// into a PDF beside them (a free stand-in name when one is taken), which is
// printed instead; when LibreOffice fails the user is told, nothing is
// printed and the document stays. Conversions on one profile folder wait for
// each other. lpr's status is not looked at: once it has ended, the file and
// its PDF are removed or kept as afterLpr says.
void PrintFileWithLpr(JobContext& context, const std::string& path, const std::string& printerName, int32_t copies,
                      AfterLpr afterLpr);

// The folder LibreOffice keeps its profile in: sharedFolder when it is the
// user's own folder that no one else may write into (made when missing),
// else "zorp6/LibO_Conversion" in the user's cache folder ($XDG_CACHE_HOME,
// else ~/.cache), made when missing.
std::string LibreOfficeProfileFolder(const std::string& sharedFolder);

// Exact comparisons of an extension already in lower case.
bool IsTextJobFile(std::string_view extension);
bool IsPdfJobFile(std::string_view extension);
bool IsTiffJobFile(std::string_view extension);
bool IsOfficeDocument(std::string_view extension);

// The extension of the path's file name, from its last "." on; "" when the
// name has no "." or only a leading one.
std::string ExtensionOf(std::string_view path);

// Reads and cuts the first copies tag out of name; 1 without one. Raises
// EConvertError when no digit follows it or the number exceeds 32 bits.
int32_t TakeCopiesTag(std::string& name);

}  // namespace zorp
