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

void PrintFileJob(JobContext& context, std::string_view payload, const FilePrinterSet& printers);
void PrintFileGroupJob(JobContext& context, std::string_view payload, const FilePrinterSet& printers);

// Prints the file through "lpr -#copies -Pqueue path" (queue: printerName
// with blanks turned into "_"); copies are the print dialog's once one was
// confirmed in the run. Office documents are first converted by LibreOffice
// into a PDF beside them, which is printed instead; when the conversion
// fails the user is told and nothing is printed. lpr's status is not looked at.
void PrintFileWithLpr(JobContext& context, const std::string& path, const std::string& printerName, int32_t copies);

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
