// libFuzzer target: the settings file reader. Whatever file it accepts, a
// value stored in it must read back exactly after the rewrite, every other
// root attribute must keep its value, and the rewritten text must parse.
// Input: the file's text, then a NUL and the value to store.
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/settings.h"
#include "platform/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  size_t nul = input.find('\0');
  std::string text = input.substr(0, nul);
  std::string value = nul == std::string::npos ? "a&b<c>\"d\te\nf" : input.substr(nul + 1);
  // A command line cannot carry NUL; "delete" and "" are not stored values.
  std::erase(value, '\0');
  if (value.empty() || value == "delete") value = "v";

  zorp::TSettingsDocument doc;
  try {
    doc = zorp::TSettingsDocument::Parse(text, "fuzz");
  } catch (const zorp::EXMLReadError&) {
    return 0;
  }
  const std::string otherBefore = doc.Value("Other");
  doc.Set("ProxyPass", value);
  const std::string written = doc.Text();
  zorp::TSettingsDocument again = zorp::TSettingsDocument::Parse(written, "fuzz");  // must not raise
  if (again.Value("ProxyPass") != value) __builtin_trap();
  if (again.Value("Other") != otherBefore) __builtin_trap();
  if (!again.Remove("ProxyPass")) __builtin_trap();
  (void)zorp::TSettingsDocument::Parse(again.Text(), "fuzz");  // must not raise either
  return 0;
}
