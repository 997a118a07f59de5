#include "platform/runtimelib.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "platform/errors.h"
#include "platform/text.h"

namespace zorp {
namespace {

// The sanitizer runtimes refuse RTLD_DEEPBIND (a deep-bound library would
// bypass their malloc), so those builds load in the usual order.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool DeepBindAllowed = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool DeepBindAllowed = false;
#else
constexpr bool DeepBindAllowed = true;
#endif
#else
constexpr bool DeepBindAllowed = true;
#endif

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

enum class EntryKind { File, Folder, Other };

EntryKind KindOf(const std::string& path, const dirent& entry) {
  switch (entry.d_type) {
    case DT_REG:
      return EntryKind::File;
    case DT_DIR:
      return EntryKind::Folder;
    case DT_LNK: {
      // A link to a file is a file (Debian's lib*.so.N are links); links to
      // folders are not followed, which also keeps the walk free of cycles.
      struct stat target;
      return ::stat(path.c_str(), &target) == 0 && S_ISREG(target.st_mode) ? EntryKind::File : EntryKind::Other;
    }
    case DT_UNKNOWN: {
      struct stat own;
      if (::lstat(path.c_str(), &own) != 0) return EntryKind::Other;
      if (S_ISDIR(own.st_mode)) return EntryKind::Folder;
      struct stat target;
      return ::stat(path.c_str(), &target) == 0 && S_ISREG(target.st_mode) ? EntryKind::File : EntryKind::Other;
    }
    default:
      return EntryKind::Other;
  }
}

std::string FindIn(const std::string& folder, const std::string& name) {
  DirPtr dir(::opendir(folder.c_str()));
  if (!dir) return {};
  std::string prefix = IncludeTrailingSlash(folder);
  std::vector<std::string> subfolders;
  while (const dirent* entry = ::readdir(dir.get())) {
    std::string_view entryName = entry->d_name;
    if (entryName == "." || entryName == "..") continue;
    std::string path = prefix + std::string(entryName);
    // Only matching names and folders need the kind, which may cost a stat.
    bool nameMatches = SameText(entryName, name);
    if (!nameMatches && entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) continue;
    EntryKind kind = KindOf(path, *entry);
    if (kind == EntryKind::File && nameMatches) return path;
    if (kind == EntryKind::Folder) subfolders.push_back(std::move(path));
  }
  dir.reset();
  for (const std::string& subfolder : subfolders) {
    std::string found = FindIn(subfolder, name);
    if (!found.empty()) return found;
  }
  return {};
}

}  // namespace

void TRuntimeLibrary::Load(const std::string& fileName, SymbolScope scope) {
  Unload();
  int flags = RTLD_LAZY | RTLD_LOCAL;
  if (scope == SymbolScope::Own && DeepBindAllowed) flags |= RTLD_DEEPBIND;
  // The loader hands its system error code to errno only when its message is
  // fetched, and sets none for some failures (a file that is not a library):
  // clear errno first so that a stale code is not reported as the cause.
  errno = 0;
  FHandle = ::dlopen(fileName.c_str(), flags);
  if (!FHandle) {
    ::dlerror();
    RaiseOSError(errno);
  }
}

void* TRuntimeLibrary::Symbol(const char* name) const { return FHandle ? ::dlsym(FHandle, name) : nullptr; }

std::vector<std::string> TRuntimeLibrary::Bind(std::span<const TEntryPointRecord> table) const {
  std::vector<std::string> missing;
  for (const TEntryPointRecord& record : table) {
    if (record.Slot->IsBound()) continue;
    void* address = Symbol(record.Name);
    if (address)
      record.Slot->Bind(address);
    else
      missing.emplace_back(record.Name);
  }
  return missing;
}

void TRuntimeLibrary::Unload() {
  if (!FHandle) return;
  ::dlclose(FHandle);
  FHandle = nullptr;
}

void ResetEntryPoints(std::span<const TEntryPointRecord> table) {
  for (const TEntryPointRecord& record : table) record.Slot->Reset();
}

std::string FindFirstFile(const std::string& folder, const std::string& name) { return FindIn(folder, name); }

}  // namespace zorp
