#include "jobs/filejobs.h"

#include <dirent.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "jobs/clientjob.h"
#include "jobs/fileprinters.h"
#include "jobs/jobbuffer.h"
#include "jobs/rawprint.h"
#include "platform/application.h"
#include "platform/errors.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/ui.h"
#include "platform/unzip.h"
#include "printers/QivPrinters.h"

namespace zorp {

namespace {

constexpr std::string_view OfficeExtensions[] = {".doc", ".docx", ".rtf",  ".xls", ".xlsx",
                                                 ".ppt", ".pps",  ".pptx", ".odt"};

void ShowJobError(JobContext& context, const std::string& text) {
  ShowMessageBox(context.Application.Ui(), "Trellumo Error", text, DialogType::Error);
}

std::string FileNameOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string WithoutSeparators(std::string name) {
  for (char& c : name)
    if (c == '\\' || c == '/') c = '-';
  return name;
}

bool PathExists(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0;
}

int64_t MonotonicMilliseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// "ZORP5-" and the millisecond clock; a later value when a group of the same
// millisecond (or an earlier run) left that archive or its folder behind.
std::string FreeArchiveName() {
  const std::string temp = TempFolder();
  for (int64_t ms = MonotonicMilliseconds();; ++ms) {
    std::string name = std::string(FileGroupArchivePrefix) + std::to_string(ms);
    if (!PathExists(temp + name) && !PathExists(temp + name + ".dir")) return name;
  }
}

struct GroupEntry {
  std::string Name;      // the name the tags are read from
  std::string DiskName;  // the entry as it lies in the folder
};

// The entries at the folder's top level, folders included, in ascending
// order of their upper-cased names.
std::vector<GroupEntry> ListGroupFolder(const std::string& folder) {
  std::vector<GroupEntry> entries;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), &::closedir);
  if (!dir) RaiseLastOSError();
  while (const dirent* item = ::readdir(dir.get())) {
    const std::string name = item->d_name;
    if (name == "." || name == "..") continue;
    entries.push_back({WithoutSeparators(name), name});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const GroupEntry& a, const GroupEntry& b) {
    const std::string upperA = UpperCase(a.Name), upperB = UpperCase(b.Name);
    return upperA != upperB ? upperA < upperB : a.DiskName < b.DiskName;
  });
  return entries;
}

std::string ReplaceBackslashMarkers(const std::string& text) {
  std::string result;
  const std::string upper = UpperCase(text);
  size_t pos = 0;
  while (true) {
    const size_t found = upper.find(BackslashMarker, pos);
    if (found == std::string::npos) break;
    result.append(text, pos, found - pos);
    result += '\\';
    pos = found + BackslashMarker.size();
  }
  result.append(text, pos, std::string::npos);
  return result;
}

// Prints one stored file by its kind and deletes it afterwards, unless it
// is to be kept or went to "lpr".
void PrintAndDelete(JobContext& context, const FilePrinterSet& printers, const std::string& path, int32_t copies) {
  bool remove = !ContainsText(path, KeepFileTag);
  const std::string extension = LowerCase(ExtensionOf(path));
  if (IsTextJobFile(extension)) {
    printers.Text(context, path, copies);
  } else if (IsPdfJobFile(extension)) {
    printers.Pdf(context, path, copies);
  } else if (IsTiffJobFile(extension)) {
    printers.Tiff(context, path, copies);
  } else if (printers.IsImage(path)) {
    printers.Image(context, path, copies);
  } else {
    PrintFileWithLpr(context, path, Printer->PrinterName(), copies);
    remove = false;
  }
  // A folder of a group, or a file the printer already removed, stays as it is.
  if (remove) ::unlink(path.c_str());
}

}  // namespace

const FilePrinterSet& StandardFilePrinters() {
  static const FilePrinterSet printers{PrintTextFile, PrintPdfFile, PrintTiffFile, PrintImageFile, IsImageFile};
  return printers;
}

bool IsTextJobFile(std::string_view extension) { return extension == ".ztxt"; }
bool IsPdfJobFile(std::string_view extension) { return extension == ".zpdf"; }
bool IsTiffJobFile(std::string_view extension) { return extension == ".ztif"; }

bool IsOfficeDocument(std::string_view extension) {
  return std::find(std::begin(OfficeExtensions), std::end(OfficeExtensions), extension) != std::end(OfficeExtensions);
}

std::string ExtensionOf(std::string_view path) {
  const std::string name = FileNameOf(path);
  const size_t dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot);
}

int32_t TakeCopiesTag(std::string& name) {
  const size_t tag = name.find(FileCopiesTag);
  if (tag == std::string::npos) return 1;
  size_t end = tag + FileCopiesTag.size();
  while (end < name.size() && name[end] >= '0' && name[end] <= '9') ++end;
  const size_t digitsStart = tag + FileCopiesTag.size();
  const int32_t copies = StrToInt(std::string_view(name).substr(digitsStart, end - digitsStart));
  name.erase(tag, end - tag);
  return copies;
}

void PrintFileWithLpr(JobContext& context, const std::string& path, const std::string& printerName, int32_t copies) {
  std::string queue = printerName;
  std::replace(queue.begin(), queue.end(), ' ', '_');
  std::string printed = path;
  const std::string extension = ExtensionOf(path);
  if (IsOfficeDocument(LowerCase(extension))) {
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
    const int status = context.Commands.RunShell(
        "libreoffice -env:UserInstallation=\"file:///tmp/LibO_Conversion\" --headless --convert-to pdf -outdir " +
        ShellQuote(folder) + " " + ShellQuote(path));
    if (status != 0) {
      ShowJobError(context, "LibreOffice software is required for printing this kind of document.");
      return;
    }
    // LibreOffice names its output after the document, the last extension
    // replaced by ".pdf".
    const std::string name = FileNameOf(path);
    printed = folder + "/" + name.substr(0, name.size() - extension.size()) + ".pdf";
  }
  const int32_t count = CopiesFromDialog ? Printer->Copies() : copies;
  context.Commands.RunShell("lpr -#" + std::to_string(count) + " " + ShellQuote("-P" + queue) + " " +
                            ShellQuote(printed));
}

void PrintFileJob(JobContext& context, std::string_view payload, const FilePrinterSet& printers) {
  const size_t bar = payload.find('|', FileJobPrefix.size());
  if (bar == std::string_view::npos) {
    ShowJobError(context, "The print job is damaged: its file name has no end.");
    context.Application.Terminate();
    return;
  }
  std::string name(payload.substr(FileJobPrefix.size(), bar - FileJobPrefix.size()));
  const int32_t copies = TakeCopiesTag(name);
  const std::string path = WriteTempFile(WithoutSeparators(std::move(name)), payload.substr(bar + 1));
  PrintAndDelete(context, printers, path, copies);
}

void PrintFileGroupJob(JobContext& context, std::string_view payload, const FilePrinterSet& printers) {
  const std::string archivePath = WriteTempFile(FreeArchiveName(), payload.substr(FileGroupJobPrefix.size()));
  const std::string folder = archivePath + ".dir";
  UnzipAll(archivePath, folder);
  for (const GroupEntry& entry : ListGroupFolder(folder)) {
    // The entry is printed from where it lies; its tags come from its name.
    const std::string path = folder + "/" + entry.DiskName;
    std::string name = entry.Name;
    const int32_t copies = TakeCopiesTag(name);
    if (const size_t tag = name.find(TargetPrinterTag); tag != std::string::npos) {
      const size_t start = tag + TargetPrinterTag.size();
      const int64_t count = static_cast<int64_t>(name.size()) - static_cast<int64_t>(start) -
                            static_cast<int64_t>(ExtensionOf(path).size());
      std::string target = count > 0 ? name.substr(start, static_cast<size_t>(count)) : std::string();
      if (target == DefaultPrinterTarget) {
        Printer->SetPrinterIndex(-1);
      } else {
        target = ReplaceBackslashMarkers(target);
        if (!SelectPrinterByName(target)) {
          ShowJobError(context, "The specified printer name \"" + target +
                                    "\" does not exist or is not installed in this machine.");
          context.Application.Terminate();
          return;
        }
      }
    }
    PrintAndDelete(context, printers, path, copies);
  }
}

void PrintFileJob(JobContext& context, std::string_view payload) {
  PrintFileJob(context, payload, StandardFilePrinters());
}

void PrintFileGroupJob(JobContext& context, std::string_view payload) {
  PrintFileGroupJob(context, payload, StandardFilePrinters());
}

}  // namespace zorp
