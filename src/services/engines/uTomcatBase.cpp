/*
 * Builds a private Tomcat base folder from a project's template folder. A new uniquely named
 * folder is made under the request's parent, conf is copied, the listed files in it are expanded,
 * and connectors in server.xml with no address are bound to 127.0.0.1. logs, work and temp are
 * created empty, lib, shared and bin are linked, and webapps is linked, copied or made empty. Any
 * failure while filling removes the partial folder and rethrows as std::runtime_error;
 * RemovePrivateTomcatBase deletes the folder later.
 */
#include "services/engines/uTomcatBase.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <pugixml.hpp>

#include "platform/Folders.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

constexpr const char* kLoopback = "127.0.0.1";

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(path.string() + " cannot be read");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteText(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // A failed open also leaves the stream failed, so this one check covers both opening and
  // writing.
  if (!out.flush()) throw std::runtime_error(path.string() + " cannot be written");
}

// Copies a tree; the copies are the user's own to change, though a medium's files are read-only
// (a copied folder keeps no read-only mode that would stop its own filling).
void CopyTree(const fs::path& source, const fs::path& target) {
  fs::create_directories(target);
  for (const auto& entry : fs::recursive_directory_iterator(source)) {
    // Each entry keeps its place relative to source; entries that are neither directories nor
    // regular files are not copied.
    const fs::path to = target / fs::relative(entry.path(), source);
    if (entry.is_directory()) {
      fs::create_directories(to);
    } else if (entry.is_regular_file()) {
      fs::copy_file(entry.path(), to, fs::copy_options::overwrite_existing);
      fs::permissions(to, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::add);
    }
  }
}

void Fill(const TTomcatBaseRequest& request, const fs::path& base) {
  const fs::path source = request.TemplateFolder;
  // Checked before anything is copied, so a template without server.xml leaves only the empty
  // private folder, which the caller removes.
  if (!fs::exists(source / "conf/server.xml"))
    throw std::runtime_error((source / "conf/server.xml").string() + " is missing: the project's Tomcat instance needs it");
  CopyTree(source / "conf", base / "conf");
  for (const char* name : kExpandedTomcatFiles) {
    const fs::path file = base / "conf" / name;
    // Listed files the template lacks are skipped, not created.
    if (!fs::exists(file)) continue;
    std::string text = request.Expand(ReadText(file));
    // Applied after expansion, so a connector whose address comes from an expanded value keeps
    // that address.
    if (std::string(name) == "server.xml") text = ConnectorsOnLoopback(text);
    WriteText(file, text);
  }
  for (const char* name : {"logs", "work", "temp"}) fs::create_directory(base / name);
  // What the server only reads is linked; the web applications are copied unless told otherwise.
  for (const char* name : {"lib", "shared", "bin"})
    if (fs::exists(source / name)) fs::create_directory_symlink(fs::absolute(source / name), base / name);
  if (!fs::exists(source / "webapps")) {
    fs::create_directory(base / "webapps");
  } else if (request.LinkWebApps) {
    fs::create_directory_symlink(fs::absolute(source / "webapps"), base / "webapps");
  } else {
    CopyTree(source / "webapps", base / "webapps");
  }
}

}  // namespace

std::string MakePrivateTomcatBase(const TTomcatBaseRequest& request) {
  std::string pattern;
  try {
    pattern = platform::MakeUniquePrivateFolder(request.ParentFolder, "tomcat-");
  } catch (const std::system_error&) {
    throw std::runtime_error("no private folder can be made in " + request.ParentFolder);
  }
  try {
    Fill(request, pattern);
  } catch (const std::exception& error) {
    // The half-filled folder is removed; only the message of the original error is carried on.
    RemovePrivateTomcatBase(pattern);
    throw std::runtime_error(error.what());
  }
  return pattern;
}

std::string ConnectorsOnLoopback(const std::string& serverXml) {
  pugi::xml_document document;
  if (!document.load_string(serverXml.c_str(), pugi::parse_default | pugi::parse_declaration | pugi::parse_comments))
    return serverXml;
  bool changed = false;
  for (pugi::xpath_node found : document.select_nodes("//Connector")) {
    pugi::xml_node connector = found.node();
    if (connector.attribute("address")) continue;
    connector.append_attribute("address") = kLoopback;
    changed = true;
  }
  if (!changed) return serverXml;
  std::ostringstream text;
  document.save(text, "  ", pugi::format_default, pugi::encoding_utf8);
  return text.str();
}

void RemovePrivateTomcatBase(const std::string& folder) {
  if (folder.empty()) return;
  // Failures to delete are ignored, so this can be called on any path.
  std::error_code ignored;
  // Links are removed, never followed: the project's own folders stay.
  fs::remove_all(folder, ignored);
}

}  // namespace quorvel
