#include "jobs/filejobs.h"

#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "jobs/clientjob.h"
#include "jobs/fileprinters.h"
#include "jobs/jobbuffer.h"
#include "jobs/rawprint.h"
#include "platform/application.h"
#include "platform/diskspace.h"
#include "platform/errors.h"
#include "platform/filedescriptor.h"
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

int64_t MonotonicMilliseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Removes what a failed group left: its archive and its folder (ours alone).
void RemoveGroupFiles(const std::string& archivePath, const std::string& folder) {
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  ::unlink(archivePath.c_str());
}

// Stores the archive as "ZORP5-" and the millisecond clock (a free stand-in
// when taken) with its ".dir" folder beside it, both new and the user's
// alone. Returns the archive's path.
std::string StoreGroupArchive(std::string_view archive) {
  return WriteTempFileWithFolder(std::string(FileGroupArchivePrefix) + std::to_string(MonotonicMilliseconds()),
                                 std::string(GroupFolderSuffix), archive);
}

struct GroupEntry {
  std::string Name;      // the name the tags are read from
  std::string DiskName;  // the entry as it lies in the folder
};

// The user's collation (LC_ALL, LC_COLLATE, LANG); "C", byte order, when
// that locale is not installed.
class UserCollation {
 public:
  UserCollation() : FLocale(::newlocale(LC_COLLATE_MASK, "", nullptr)) {
    if (!FLocale) FLocale = ::newlocale(LC_COLLATE_MASK, "C", nullptr);
  }
  ~UserCollation() {
    if (FLocale) ::freelocale(FLocale);
  }
  UserCollation(const UserCollation&) = delete;
  UserCollation& operator=(const UserCollation&) = delete;
  int Compare(const std::string& a, const std::string& b) const {
    return FLocale ? ::strcoll_l(a.c_str(), b.c_str(), FLocale) : a.compare(b);
  }

 private:
  locale_t FLocale;
};

// The entries at the folder's top level, folders included, in ascending
// order of their upper-cased names by the user's collation.
std::vector<GroupEntry> ListGroupFolder(const std::string& folder) {
  std::vector<GroupEntry> entries;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), &::closedir);
  if (!dir) RaiseLastOSError();
  while (const dirent* item = ::readdir(dir.get())) {
    const std::string name = item->d_name;
    if (name == "." || name == "..") continue;
    entries.push_back({WithoutSeparators(name), name});
  }
  const UserCollation collation;
  std::vector<std::pair<std::string, GroupEntry>> keyed;
  keyed.reserve(entries.size());
  for (GroupEntry& entry : entries) keyed.emplace_back(UpperCase(entry.Name), std::move(entry));
  std::stable_sort(keyed.begin(), keyed.end(), [&collation](const auto& a, const auto& b) {
    const int order = collation.Compare(a.first, b.first);
    if (order != 0) return order < 0;
    return a.first != b.first ? a.first < b.first : a.second.DiskName < b.second.DiskName;
  });
  entries.clear();
  for (auto& [key, entry] : keyed) entries.push_back(std::move(entry));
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
// is to be kept. What went to "lpr" is removed only for single files: a
// group's folder keeps it.
void PrintAndDelete(JobContext& context, const FilePrinterSet& printers, const std::string& path, int32_t copies,
                    AfterLpr afterLpr) {
  const bool remove = !ContainsText(path, KeepFileTag);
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
    PrintFileWithLpr(context, path, Printer->PrinterName(), copies, remove ? afterLpr : AfterLpr::KeepFiles);
    return;
  }
  // A file the printer already removed stays as it is.
  if (remove) ::unlink(path.c_str());
}

// True when path is a folder of the user's that no one else may write into;
// made (0700) when missing. A link, someone else's folder or one open to
// others does not count.
bool IsOwnPrivateFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) == 0) return true;
  struct stat info;
  if (errno != EEXIST || ::lstat(path.c_str(), &info) != 0) return false;
  return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// LibreOffice's profile as its "-env:UserInstallation" takes it: a file URL
// in double quotes, safe there once percent-encoded.
std::string ProfileArgument(const std::string& profile) {
  static constexpr char Hex[] = "0123456789ABCDEF";
  std::string url = "\"file://";
  for (const char c : profile) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || std::strchr("/-._~", c)) {
      url += c;
    } else {
      url += '%';
      url += Hex[byte >> 4];
      url += Hex[byte & 15];
    }
  }
  return url + "\"";
}

// One LibreOffice at a time per profile: a second instance on a profile in
// use hands its work to the first or gives up, so concurrent requests wait
// for each other here. Without a lock file the conversion runs unguarded.
class ProfileLock {
 public:
  explicit ProfileLock(const std::string& profile)
      : FFd(::open((profile + "/zorp6.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)) {
    if (FFd.Get() >= 0)
      while (::flock(FFd.Get(), LOCK_EX) != 0 && errno == EINTR) {
      }
  }

 private:
  TFileDescriptor FFd;
};

// Has LibreOffice convert the document into a folder of its own and moves
// the PDF beside the document under the document's name with ".pdf" for its
// last extension (a free stand-in when that is taken), so that no file that
// was there is replaced. Its path; "" when LibreOffice made no PDF; nothing
// when LibreOffice failed.
std::optional<std::string> ConvertToPdf(JobContext& context, const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
  std::string output = folder + "/LibO-XXXXXX";
  if (!::mkdtemp(output.data())) RaiseLastOSError();
  const std::unique_ptr<const std::string, void (*)(const std::string*)> removeOutput(
      &output, [](const std::string* p) {
        std::error_code ignored;
        std::filesystem::remove_all(*p, ignored);
      });
  const std::string profile = LibreOfficeProfileFolder(context.SharedLibreOfficeProfile);
  int status;
  {
    const ProfileLock lock(profile);
    status = context.Commands.RunShell("libreoffice -env:UserInstallation=" + ProfileArgument(profile) +
                                       " --headless --convert-to pdf -outdir " + ShellQuote(output) + " " +
                                       ShellQuote(path));
  }
  if (status != 0) return std::nullopt;
  const std::string name = FileNameOf(path);
  const std::string pdfName = name.substr(0, name.size() - ExtensionOf(name).size()) + ".pdf";
  const std::string made = output + "/" + pdfName;
  struct stat info;
  if (::lstat(made.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::string();
  if (::chmod(made.c_str(), 0600) != 0) RaiseLastOSError();
  return CreateUnderFreeName(folder + "/", pdfName, [&made](const std::string& target) {
    return ::link(made.c_str(), target.c_str()) == 0 ? 0 : errno;
  });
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

std::string LibreOfficeProfileFolder(const std::string& sharedFolder) {
  if (IsOwnPrivateFolder(sharedFolder)) return sharedFolder;
  std::string cache;
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && xdg[0] == '/') {
    cache = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    cache = std::string(home) + "/.cache";
  } else {
    throw EInOutError("No cache folder for LibreOffice's profile: HOME is not set.");
  }
  for (const std::string& folder : {cache, cache + "/zorp6", cache + "/zorp6/LibO_Conversion"}) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) RaiseLastOSError();
  }
  return cache + "/zorp6/LibO_Conversion";
}

void PrintFileWithLpr(JobContext& context, const std::string& path, const std::string& printerName, int32_t copies,
                      AfterLpr afterLpr) {
  std::string queue = printerName;
  std::replace(queue.begin(), queue.end(), ' ', '_');
  std::string printed = path;
  if (IsOfficeDocument(LowerCase(ExtensionOf(path)))) {
    const std::optional<std::string> pdf = ConvertToPdf(context, path);
    if (!pdf) {
      ShowJobError(context, "LibreOffice software is required for printing this kind of document.");
      return;
    }
    if (pdf->empty()) {
      // LibreOffice could not read it: as lpr would, print nothing.
      if (afterLpr == AfterLpr::RemoveFiles) ::unlink(path.c_str());
      return;
    }
    printed = *pdf;
  }
  const int32_t count = CopiesFromDialog ? Printer->Copies() : copies;
  context.Commands.RunShell("lpr -#" + std::to_string(count) + " " + ShellQuote("-P" + queue) + " " +
                            ShellQuote(printed));
  // lpr has handed the file to the scheduler, or failed for good: nothing
  // reads these again.
  if (afterLpr == AfterLpr::RemoveFiles) {
    ::unlink(printed.c_str());
    if (printed != path) ::unlink(path.c_str());
  }
}

uint64_t GroupUnpackBound(uint64_t freeBytes, uint64_t diskBytes) {
  return std::min(MaxGroupUnpackBytes, SpaceAboveReserve({diskBytes, freeBytes}));
}

void PrintFileJob(JobContext& context, std::string_view payload, const FilePrinterSet& printers) {
  const size_t bar = payload.find('|', FileJobPrefix.size());
  if (bar == std::string_view::npos) {
    ShowJobError(context, "The print job is damaged: its file name has no end.");
    context.Application.Terminate();
    return;
  }
  std::string name(payload.substr(FileJobPrefix.size(), bar - FileJobPrefix.size()));
  if (name.find('\0') != std::string::npos) {
    ShowJobError(context, "The print job is damaged: its file name holds a NUL byte.");
    context.Application.Terminate();
    return;
  }
  const int32_t copies = TakeCopiesTag(name);
  const std::string path = WriteTempFile(WithoutSeparators(std::move(name)), payload.substr(bar + 1));
  PrintAndDelete(context, printers, path, copies, AfterLpr::RemoveFiles);
}

void PrintFileGroupJob(JobContext& context, std::string_view payload, const FilePrinterSet& printers) {
  const std::string archivePath = StoreGroupArchive(payload.substr(FileGroupJobPrefix.size()));
  const std::string folder = archivePath + std::string(GroupFolderSuffix);
  try {
    const std::optional<TDiskSpace> disk = DiskSpaceOf(folder);
    if (!disk) RaiseLastOSError();
    UnzipBounds bounds{GroupUnpackBound(disk->Free, disk->Total), MaxGroupEntries};
    if (bounds.MaxTotalBytes < MaxGroupUnpackBytes)
      bounds.TotalBytesCondition =
          "while " + DiskReserveText(disk->Total) + " of the disk of \"" + TempFolder() + "\" stays free";
    UnzipAll(archivePath, folder, bounds);
  } catch (const EZipBoundError& e) {
    RemoveGroupFiles(archivePath, folder);
    ShowJobError(context, "The file group was not printed. " + e.Message());
    context.Application.Terminate();
    return;
  }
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
    PrintAndDelete(context, printers, path, copies, AfterLpr::KeepFiles);
  }
}

void PrintFileJob(JobContext& context, std::string_view payload) {
  PrintFileJob(context, payload, StandardFilePrinters());
}

void PrintFileGroupJob(JobContext& context, std::string_view payload) {
  PrintFileGroupJob(context, payload, StandardFilePrinters());
}

}  // namespace zorp
