// The per-user settings file: "zorp6.config" in the folder named after the
// application title under $XDG_CONFIG_HOME (or ~/.config). An XML document
// whose root element CONFIG holds one attribute per setting; attributes and
// elements the program does not know survive a rewrite.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace zorp {

inline constexpr char SettingsFileName[] = "zorp6.config";

// The settings folder, with a trailing "/".
std::string SettingsFolder();

// value empty: returns the stored value ("" when absent), changes nothing.
// value "delete": removes the setting. Any other value: stores it.
// The file is written only when the document changed: replaced atomically,
// through a symbolic link to its target, keeping the file's permission bits
// (a new file is made 0600, as it may hold the proxy password); a file that
// the user may not write is left as it is. A hard link to the file is not
// kept: the new file takes the name, the other names keep the old one. Raises
// EXMLReadError for a file that is not well-formed XML, EFOpenError for one
// that cannot be read and EFCreateError when a changed file cannot be written.
std::string AppSetting(const std::string& name, const std::string& value);

// A settings document held as its text. Only the root element's attributes
// are read and rewritten; every other byte (declaration, comments, processing
// instructions, nested elements, white space) is kept as it stands, so that
// a rewrite costs time and memory linear in the file's size.
class TSettingsDocument {
 public:
  // A new document: a declaration and an empty CONFIG root.
  TSettingsDocument();
  // Raises EXMLReadError, naming path and offset, when text is not
  // well-formed XML or has no root element.
  static TSettingsDocument Parse(const std::string& text, const std::string& path);

  // The root attribute's value, "" when absent.
  std::string Value(const std::string& name) const;
  // Each returns whether the document changed.
  bool Set(const std::string& name, const std::string& value);
  bool Remove(const std::string& name);

  std::string Text() const;

 private:
  struct Unparsed {};
  explicit TSettingsDocument(Unparsed) {}

  std::string FBefore;  // everything up to the root's "<"
  std::string FRootName;
  std::vector<std::pair<std::string, std::string>> FAttributes;
  bool FEmptyRoot = true;  // the start tag ends in "/>"
  std::string FAfter;      // everything after the root's start tag
};

}  // namespace zorp
