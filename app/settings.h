// The per-user settings file: "zorp6.config" in the folder named after the
// application title under $XDG_CONFIG_HOME (or ~/.config). An XML document
// whose root element CONFIG holds one attribute per setting; attributes and
// elements the program does not know survive a rewrite.
#pragma once

#include <string>

namespace zorp {

inline constexpr char SettingsFileName[] = "zorp6.config";

// The settings folder, with a trailing "/".
std::string SettingsFolder();

// value empty: returns the stored value ("" when absent), changes nothing.
// value "delete": removes the setting. Any other value: stores it.
// The file is written only when the document changed. Raises EXMLReadError
// for a file that is not well-formed XML and EFCreateError when a changed
// file cannot be written.
std::string AppSetting(const std::string& name, const std::string& value);

}  // namespace zorp
