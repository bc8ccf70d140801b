#pragma once
// A look at the settings a service would start with, without starting anything: what they name
// must exist, a fixed port must be free, and what cannot work is said. Each service describes
// its own needs (TQuorvelService::CheckSettings), through the same code its Start uses to find
// them, so the check and the start cannot disagree.
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Strings.h"

namespace quorvel {

struct TSettingsFinding {
  std::string section;
  std::string key;  // "" for the section as a whole
  std::string text;
};

class TSettingsCheck {
 public:
  // A file the service reads (a certificate, a template, a picture).
  void NeedsFile(std::string_view section, std::string_view key, const std::string& path);
  // A folder that must exist before the start (a document root, an engine's installation).
  void NeedsFolder(std::string_view section, std::string_view key, const std::string& path);
  // A program the service starts: a bare name is looked for in PATH, as at start.
  void NeedsProgram(std::string_view section, std::string_view key, const std::string& program,
                    std::string_view installHint = {});
  // A port the service listens on without searching for a free one.
  void NeedsPort(std::string_view section, std::string_view key, const std::string& address, int port);
  void Problem(std::string_view section, std::string_view key, std::string text);
  // A section or key read by a service this build does not have: not this build's to judge.
  void UnbuiltSection(std::string_view section) { unbuiltSections_.emplace(section); }
  void UnbuiltKey(std::string_view section, std::string_view key) {
    unbuiltKeys_.insert(std::string(section) + "]" + std::string(key));
  }
  bool IsUnbuiltKey(std::string_view section, std::string_view key) const {
    return unbuiltKeys_.contains(std::string(section) + "]" + std::string(key));
  }

  const std::vector<TSettingsFinding>& Findings() const { return findings_; }
  const std::set<std::string, NoCaseLess>& UnbuiltSections() const { return unbuiltSections_; }

 private:
  struct TFixedPort {
    std::string section;
    std::string key;
    int port = 0;
  };
  std::vector<TSettingsFinding> findings_;
  std::vector<TFixedPort> ports_;
  std::set<std::string, NoCaseLess> unbuiltSections_;
  std::set<std::string, NoCaseLess> unbuiltKeys_;
};

}  // namespace quorvel
