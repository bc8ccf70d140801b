#pragma once
// The private instance folder (CATALINA_BASE) a Tomcat run uses. The project's instance is a
// template that may sit on read-only media: it is never written. Each run gets a fresh folder of
// its own (mode 0700) holding the configuration with the variables expanded, its own logs, work
// and temp folders, and the project's web applications (copied, so they may write, or linked when
// the project runs in place). It goes when the run ends.
#include <functional>
#include <string>

namespace quorvel {

// The two configuration files whose ##NAME## variables are expanded.
inline constexpr const char* kExpandedTomcatFiles[] = {"server.xml", "web.xml"};

struct TTomcatBaseRequest {
  std::string TemplateFolder;  // the project's instance: conf/server.xml at least
  std::string ParentFolder;    // where the private folder is made
  bool LinkWebApps = false;    // link webapps instead of copying them
  std::function<std::string(const std::string&)> Expand;
};

// Makes the private folder; returns its path. Throws std::runtime_error naming what is missing or
// failed (nothing is left behind then).
std::string MakePrivateTomcatBase(const TTomcatBaseRequest& request);

// A server.xml's text with address="127.0.0.1" added to every Connector that names no address,
// so the server only answers this machine unless the project asks otherwise. Text that does not
// parse is returned unchanged (Tomcat then says what is wrong with it).
std::string ConnectorsOnLoopback(const std::string& serverXml);

// Removes the folder and everything in it; never fails.
void RemovePrivateTomcatBase(const std::string& folder);

}  // namespace quorvel
