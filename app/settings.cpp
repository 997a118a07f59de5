#include "app/settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <pugixml.hpp>

#include "app/appinfo.h"
#include "platform/errors.h"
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

void WriteDocument(const pugi::xml_document& doc, const std::string& path) {
  std::ostringstream text;
  doc.save(text, "  ");
  // Written beside the file and renamed over it, so that a failed write never
  // leaves a half-written settings file behind.
  std::string temp = path + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) throw EFCreateError("Unable to create file \"" + path + "\"");
    out << text.str();
    out.flush();
    if (!out) {
      std::remove(temp.c_str());
      throw EFCreateError("Unable to create file \"" + path + "\"");
    }
  }
  if (std::rename(temp.c_str(), path.c_str()) != 0) {
    std::remove(temp.c_str());
    throw EFCreateError("Unable to create file \"" + path + "\"");
  }
}

}  // namespace

std::string AppSetting(const std::string& name, const std::string& value) {
  const std::string folder = SettingsFolder();
  ::mkdir(folder.c_str(), 0755);  // only the last level; a failure shows later, if at all
  const std::string path = folder + SettingsFileName;

  pugi::xml_document doc;
  pugi::xml_parse_result parsed = doc.load_file(path.c_str(), pugi::parse_default | pugi::parse_declaration);
  if (!parsed) {
    if (parsed.status == pugi::status_file_not_found) {
      doc.reset();
    } else if (parsed.status == pugi::status_io_error || parsed.status == pugi::status_out_of_memory) {
      throw EFOpenError("Unable to open file \"" + path + "\"");
    } else {
      throw EXMLReadError("In '" + path + "' (offset " + std::to_string(parsed.offset) + "): " + parsed.description());
    }
  }
  pugi::xml_node root = doc.document_element();
  if (!root) root = doc.append_child("CONFIG");

  bool changed = false;
  std::string result;
  if (value.empty()) {
    result = root.attribute(name.c_str()).as_string("");
  } else if (value == "delete") {
    changed = root.remove_attribute(name.c_str());
  } else {
    pugi::xml_attribute attr = root.attribute(name.c_str());
    if (!attr) {
      root.append_attribute(name.c_str()).set_value(value.c_str());
      changed = true;
    } else if (value != attr.value()) {
      attr.set_value(value.c_str());
      changed = true;
    }
  }
  if (changed) {
    if (!doc.first_child().type() || doc.first_child().type() != pugi::node_declaration) {
      pugi::xml_node decl = doc.prepend_child(pugi::node_declaration);
      decl.append_attribute("version") = "1.0";
      decl.append_attribute("encoding") = "utf-8";
    }
    WriteDocument(doc, path);
  }
  return result;
}

}  // namespace zorp
