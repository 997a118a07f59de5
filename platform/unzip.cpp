/*
 * Unpacks a ZIP archive through libzip in two passes. The first pass reads each entry's raw name
 * and declared size, splits the name into steps with SafeSteps and adds the sizes up against the
 * bounds, so a refused name or bound raises before anything touches the disk. The second pass
 * creates the target folder and each entry's folders with MakeFolder, then streams each file with
 * WriteEntry, which checks the bytes actually read against the declared size.
 */
#include "platform/unzip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/filedescriptor.h"

namespace zorp {

namespace {

// The archive is opened read-only, and zip_discard closes it without writing anything back.
struct ZipArchiveClose {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileClose {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

[[noreturn]] void RaiseInOut(const std::string& path, int code) {
  throw EInOutError(std::string(std::strerror(code)) + ": \"" + path + "\"");
}

[[noreturn]] void RaiseZip(const std::string& archivePath, const std::string& what) {
  throw EZipError("The ZIP archive \"" + archivePath + "\" cannot be unpacked: " + what);
}

// The "/"-separated steps of an entry name, empty steps and "." dropped.
// Raises for a name that would leave the folder.
std::vector<std::string> SafeSteps(const std::string& archivePath, const std::string& name) {
  if (name.empty() || name.front() == '/')
    RaiseZip(archivePath, "the entry \"" + name + "\" would be written outside its folder");
  std::vector<std::string> steps;
  size_t start = 0;
  // The <= also takes the empty step after a trailing slash, which is then dropped: "a/./b/" gives
  // a and b. Any ".." step raises, even in "a/b/../c".
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    std::string step = name.substr(start, end - start);
    if (step == "..") RaiseZip(archivePath, "the entry \"" + name + "\" would be written outside its folder");
    if (!step.empty() && step != ".") steps.push_back(std::move(step));
    start = end + 1;
  }
  return steps;
}

void MakeFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) == 0) return;
  // errno is saved before lstat can overwrite it, so the mkdir error is the one raised.
  const int code = errno;
  struct stat info;
  // Only a real folder will do: a file or a link of that name is not followed.
  if (code == EEXIST && ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return;
  RaiseInOut(path, code);
}

void WriteEntry(zip_t* archive, zip_uint64_t index, const std::string& archivePath, const std::string& name,
                uint64_t declaredSize, const std::string& target) {
  std::unique_ptr<zip_file_t, ZipFileClose> entry(zip_fopen_index(archive, index, 0));
  if (!entry) RaiseZip(archivePath, "the entry \"" + name + "\": " + zip_strerror(archive));
  // O_NOFOLLOW makes the open fail rather than write through a symbolic link of that name, and
  // O_TRUNC empties a file already there, such as one from an earlier entry with the same name.
  TFileDescriptor fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.Get() < 0) RaiseInOut(target, errno);
  std::vector<char> buffer(1 << 16);
  uint64_t written = 0;
  while (true) {
    const zip_int64_t got = zip_fread(entry.get(), buffer.data(), buffer.size());
    if (got < 0) RaiseZip(archivePath, "the entry \"" + name + "\": " + zip_file_strerror(entry.get()));
    if (got == 0) break;
    // The count is checked before the chunk is written: with 100 bytes declared and a first read
    // of 64 KiB, it raises and nothing of that chunk reaches the file.
    written += static_cast<uint64_t>(got);
    // The declared sizes are what the bounds were checked against.
    if (written > declaredSize)
      throw EZipBoundError("The file \"" + name + "\" of the ZIP archive holds more than the " +
                           std::to_string(declaredSize) + " bytes the archive declares for it.");
    const char* data = buffer.data();
    size_t left = static_cast<size_t>(got);
    // write may take fewer bytes than asked or be interrupted by a signal, so this loop resumes
    // until the whole chunk is in.
    while (left > 0) {
      const ssize_t put = ::write(fd.Get(), data, left);
      if (put < 0) {
        if (errno == EINTR) continue;
        RaiseInOut(target, errno);
      }
      data += put;
      left -= static_cast<size_t>(put);
    }
  }
  // close can report a write error the kernel held back, so its failure raises like a failed
  // write.
  if (!fd.Close()) RaiseInOut(target, errno);
}

}  // namespace

void UnzipAll(const std::string& archivePath, const std::string& folder, const UnzipBounds& bounds) {
  int error = 0;
  std::unique_ptr<zip_t, ZipArchiveClose> archive(zip_open(archivePath.c_str(), ZIP_RDONLY, &error));
  if (!archive) {
    zip_error_t details;
    zip_error_init_with_code(&details, error);
    std::string reason = zip_error_strerror(&details);
    zip_error_fini(&details);
    RaiseZip(archivePath, reason);
  }
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  if (count < 0) RaiseZip(archivePath, zip_strerror(archive.get()));
  if (static_cast<uint64_t>(count) > bounds.MaxEntries)
    throw EZipBoundError("The ZIP archive holds " + std::to_string(count) + " files and folders, more than the " +
                         std::to_string(bounds.MaxEntries) + " that may be unpacked.");
  struct Entry {
    std::string Name;
    std::vector<std::string> Steps;
    bool IsFolder;
    uint64_t Size;
  };
  std::vector<Entry> entries;
  uint64_t total = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    // ZIP_FL_ENC_RAW gives the stored name bytes without character set conversion, and an entry
    // whose name or size is unknown counts as damage.
    if (zip_stat_index(archive.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW, &stat) != 0 ||
        !(stat.valid & ZIP_STAT_NAME) || !(stat.valid & ZIP_STAT_SIZE))
      RaiseZip(archivePath, zip_strerror(archive.get()));
    std::string name = stat.name;
    std::vector<std::string> steps = SafeSteps(archivePath, name);
    // SafeSteps has refused empty names, so back() is safe here. A trailing slash marks a folder,
    // and a folder's size counts as 0.
    const bool isFolder = name.back() == '/';
    const uint64_t size = isFolder ? 0 : stat.size;
    // Added without overflow: a sum past the bound stops here.
    if (size > bounds.MaxTotalBytes - total)
      throw EZipBoundError("The files of the ZIP archive unpack to more than the " +
                           std::to_string(bounds.MaxTotalBytes) + " bytes that may be unpacked" +
                           (bounds.TotalBytesCondition.empty() ? "" : " " + bounds.TotalBytesCondition) + ".");
    // total therefore never exceeds MaxTotalBytes: with a bound of 100 and 90 already added, an
    // entry of 20 raises, since 20 > 10.
    total += size;
    // One element is added per archive index, in order, so entries[i] below still matches index i
    // for zip_fopen_index.
    entries.push_back({std::move(name), std::move(steps), isFolder, size});
  }

  MakeFolder(folder);
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& entry = entries[i];
    if (entry.Steps.empty()) continue;  // the folder itself
    std::string path = folder;
    // A file's last step is its own name, so only the steps before it are folders. A folder made
    // for an earlier entry is simply accepted again by MakeFolder.
    const size_t folders = entry.IsFolder ? entry.Steps.size() : entry.Steps.size() - 1;
    for (size_t s = 0; s < folders; ++s) {
      path += "/" + entry.Steps[s];
      MakeFolder(path);
    }
    if (!entry.IsFolder)
      WriteEntry(archive.get(), i, archivePath, entry.Name, entry.Size, path + "/" + entry.Steps.back());
  }
}

}  // namespace zorp
