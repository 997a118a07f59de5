#include "app/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <pugixml.hpp>

#include "app/appinfo.h"
#include "platform/errors.h"
#include "platform/filedescriptor.h"
#include "platform/text.h"

namespace zorp {

std::string SettingsFolder() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::string base;
  if (xdg && *xdg) {
    base = IncludeTrailingSlash(xdg);
  } else {
    const char* home = std::getenv("HOME");
    base = IncludeTrailingSlash(home ? home : "") + ".config/";
  }
  return base + ApplicationTitle + "/";
}

namespace {

constexpr char NewDocumentText[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<CONFIG/>\n";
// As the kernel follows links for open(2).
constexpr int MaxLinkHops = 40;

std::string EscapeAttribute(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        // Line breaks and tabs as references: literally they would read back as blanks.
        if (c < 0x20) {
          out += "&#" + std::to_string(c) + ";";
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

// The index just past the start tag whose name begins at nameStart. The
// parser has accepted the tag, so ">" outside an attribute value ends it.
size_t StartTagEnd(const std::string& text, size_t nameStart) {
  char quote = 0;
  for (size_t i = nameStart; i < text.size(); ++i) {
    char c = text[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i + 1;
    }
  }
  return text.size();
}

// Reads the whole file into text; false when there is no file.
bool ReadSettingsFile(const std::string& path, std::string& text) {
  TFileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.Get() < 0) {
    if (errno == ENOENT) return false;
    throw EFOpenError("Unable to open file \"" + path + "\"");
  }
  struct stat st {};
  // Only a regular file: a device or pipe there would never end or never answer.
  if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) throw EFOpenError("Unable to open file \"" + path + "\"");
  text.clear();
  text.reserve(static_cast<size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw EFOpenError("Unable to open file \"" + path + "\"");
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return true;
}

std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The file that writing to path changes: path itself, or the end of its
// chain of symbolic links (which need not exist yet). False for a loop.
bool FinalTarget(const std::string& path, std::string& target) {
  target = path;
  for (int hop = 0; hop < MaxLinkHops; ++hop) {
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return true;
    std::string link(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
    ssize_t n = ::readlink(target.c_str(), link.data(), link.size());
    if (n < 0 || static_cast<size_t>(n) >= link.size()) return false;
    link.resize(static_cast<size_t>(n));
    target = link.starts_with('/') ? link : DirectoryOf(target) + link;
  }
  return false;
}

// Replaces the file at path by text: written beside its final target and
// renamed over it, so that a failed write never leaves half a settings file.
void WriteSettingsFile(const std::string& path, const std::string& text) {
  auto fail = [&path]() -> void { throw EFCreateError("Unable to create file \"" + path + "\""); };
  std::string target;
  if (!FinalTarget(path, target)) fail();
  mode_t mode = S_IRUSR | S_IWUSR;
  struct stat st {};
  bool exists = ::stat(target.c_str(), &st) == 0;
  if (exists) {
    // Renaming over a device or a folder would replace it, not write to it.
    if (!S_ISREG(st.st_mode)) fail();
    // The rename needs only the folder's permission: a file the user may not
    // write (read-only bits, another owner, a read-only mount, an immutable
    // flag) must stay as it is. The kernel answers that for the effective
    // user without the file being opened, so no watcher sees a write and no
    // lease is broken.
    if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) fail();
    mode = st.st_mode & 07777;
  }

  std::string temp = target + ".XXXXXX";
  TFileDescriptor fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (fd.Get() < 0) fail();
  bool written = ::fchmod(fd.Get(), mode) == 0;
  // Run as another user (root for an installer), the file keeps its owner.
  if (written && exists && (st.st_uid != ::geteuid() || st.st_gid != ::getegid())) {
    if (::fchown(fd.Get(), st.st_uid, st.st_gid) != 0) {
      // Not allowed to: the file then belongs to us, with the same bits.
    }
  }
  for (size_t done = 0; written && done < text.size();) {
    ssize_t n = ::write(fd.Get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      written = false;
    else
      done += static_cast<size_t>(n);
  }
  written = written && ::fsync(fd.Get()) == 0;
  written = fd.Close() && written;
  if (!written || ::rename(temp.c_str(), target.c_str()) != 0) {
    ::unlink(temp.c_str());
    fail();
  }
}

}  // namespace

TSettingsDocument::TSettingsDocument() : TSettingsDocument(Parse(NewDocumentText, "")) {}

TSettingsDocument TSettingsDocument::Parse(const std::string& text, const std::string& path) {
  // Only the root's attributes are taken from the tree; the bytes around the
  // root's start tag are kept from text itself. As UTF-8 without conversion,
  // the parser's offsets are offsets into text.
  pugi::xml_document doc;
  pugi::xml_parse_result parsed = doc.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
  pugi::xml_node root = doc.document_element();
  if (!parsed || !root)
    throw EXMLReadError("In '" + path + "' (offset " + std::to_string(parsed.offset) + "): " + parsed.description());
  // The parser takes a sequence of elements as well; a document has one.
  for (pugi::xml_node next = root.next_sibling(); next; next = next.next_sibling()) {
    if (next.type() == pugi::node_element)
      throw EXMLReadError("In '" + path + "' (offset " + std::to_string(next.offset_debug() - 1) +
                          "): Junk after the root element");
  }
  size_t nameStart = static_cast<size_t>(root.offset_debug());
  size_t tagEnd = StartTagEnd(text, nameStart);

  TSettingsDocument result{Unparsed{}};
  result.FBefore.assign(text, 0, nameStart - 1);
  result.FRootName = root.name();
  for (pugi::xml_attribute attr : root.attributes()) result.FAttributes.emplace_back(attr.name(), attr.value());
  result.FEmptyRoot = tagEnd >= 2 && text[tagEnd - 2] == '/';
  result.FAfter.assign(text, tagEnd);
  return result;
}

std::string TSettingsDocument::Value(const std::string& name) const {
  for (const auto& [key, value] : FAttributes)
    if (key == name) return value;
  return "";
}

bool TSettingsDocument::Set(const std::string& name, const std::string& value) {
  for (auto& [key, stored] : FAttributes) {
    if (key != name) continue;
    if (stored == value) return false;
    stored = value;
    return true;
  }
  FAttributes.emplace_back(name, value);
  return true;
}

bool TSettingsDocument::Remove(const std::string& name) {
  for (auto it = FAttributes.begin(); it != FAttributes.end(); ++it) {
    if (it->first == name) {
      FAttributes.erase(it);
      return true;
    }
  }
  return false;
}

std::string TSettingsDocument::Text() const {
  std::string tag = "<" + FRootName;
  for (const auto& [key, value] : FAttributes) tag += " " + key + "=\"" + EscapeAttribute(value) + "\"";
  tag += FEmptyRoot ? "/>" : ">";
  return FBefore + tag + FAfter;
}

std::string AppSetting(const std::string& name, const std::string& value) {
  const std::string folder = SettingsFolder();
  ::mkdir(folder.c_str(), 0755);  // only the last level; a failure shows later, if at all
  const std::string path = folder + SettingsFileName;

  std::string text;
  TSettingsDocument doc = ReadSettingsFile(path, text) ? TSettingsDocument::Parse(text, path) : TSettingsDocument();
  text.clear();
  text.shrink_to_fit();
  if (value.empty()) return doc.Value(name);
  bool changed = value == "delete" ? doc.Remove(name) : doc.Set(name, value);
  if (changed) WriteSettingsFile(path, doc.Text());
  return "";
}

}  // namespace zorp
