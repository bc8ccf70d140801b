/*
 * Checks a configuration file without starting anything. The file is loaded through the same
 * reader a start uses, with an audit that records which sections and keys the readers ask for and
 * which values they reject; then every service from the creation table checks its own settings.
 * TChecker compares the file with that audit and turns unread sections and keys, repeats, rejected
 * values, the contradictions table and the services' findings into findings sorted by line.
 * RunConfigCheck picks the file from -f or the program folder, prints each finding and a summary,
 * and returns 1 when anything was found.
 */
#include "app/uConfigCheck.h"

#include <algorithm>
#include <functional>
#include <map>
#include <ostream>
#include <stdexcept>

#include "app/uParamsParser.h"
#include "app/uServiceCreation.h"
#include "config/uQuorvelHTTPIni.h"
#include "platform/Paths.h"
#include "platform/Strings.h"
#include "services/core/uQuorvelService.h"
#include "services/core/uSettingsCheck.h"

namespace quorvel {
namespace {

// Letters to change, add or remove to turn a into b, ignoring letter case.
size_t EditDistance(std::string_view a, std::string_view b) {
  // One row of the edit-distance table: row[j] is the distance from the first i letters of a to
  // the first j letters of b. Example: "Prot" to "Port" needs two letter changes, so the result is
  // 2.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    // diagonal holds the previous row's value at j-1 before that value is overwritten.
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      // Letters are compared one at a time after lowering, so a difference in case never counts as
      // an edit.
      const bool same = ToLowerAscii(a.substr(i - 1, 1)) == ToLowerAscii(b.substr(j - 1, 1));
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The known name a typing slip would most likely have come from, or "".
std::string ClosestName(std::string_view written, const std::vector<std::string>& known) {
  // The allowance is one edit per three letters, at least 1 and at most 3: "Port" (4 letters)
  // allows 1 edit and "ServerName" (10 letters) allows 3. Because bestDistance starts one above
  // the allowance, no name farther away than that is ever chosen.
  const size_t allowed = std::clamp<size_t>(written.size() / 3, 1, 3);
  std::string best;
  size_t bestDistance = allowed + 1;
  for (const std::string& name : known) {
    const size_t distance = EditDistance(written, name);
    // The strict comparison keeps the first of several equally close names.
    if (distance < bestDistance) {
      best = name;
      bestDistance = distance;
    }
  }
  return best;
}

std::string UnknownText(std::string_view what, const std::string& closest) {
  return closest.empty() ? "unknown " + std::string(what) : "unknown " + std::string(what) + ", did you mean " + closest + "?";
}

// "CGI3" of the numbered prefix "CGI": the digits after a known prefix.
std::string NumberedPrefixOf(std::string_view section, const std::set<std::string, NoCaseLess>& prefixes) {
  for (const std::string& prefix : prefixes) {
    // The section must be longer than the prefix, so the digit run is never empty and a bare
    // prefix is not a numbered section.
    if (section.size() <= prefix.size() || !StartsWithNoCase(section, prefix)) continue;
    std::string_view digits = section.substr(prefix.size());
    if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return prefix;
  }
  return "";
}

// Settings that each work alone but not together.
struct TContradiction {
  const char* section;
  const char* key;
  // Called on the loaded configuration; when it returns true, text is reported at the key's line,
  // or at the section's line if the key is absent.
  std::function<bool(const THTTPIni&)> applies;
  const char* text;
};

const std::vector<TContradiction>& Contradictions() {
  // The table is built once, on first use; its entries are checked in this order after loading.
  static const std::vector<TContradiction> table = {
      {"WebServer", "SSL.Start", [](const THTTPIni& ini) { return ini.WebServer.SSLStart && !ini.WebServer.Start; },
       "the HTTPS server runs only beside the HTTP server, and [WebServer] Start is off"},
      {"WebServer", "RewriteEngine.ReloadOnEveryRequest",
       [](const THTTPIni& ini) { return ini.WebServer.RewriteEngineReloadOnEveryRequest && !ini.WebServer.RewriteEngineStart; },
       "has no effect: RewriteEngine.Start is off"},
      {"Shutdown", "ShutDownOnBrowser", [](const THTTPIni& ini) { return ini.Shutdown.ShutDownOnBrowser && !ini.Browser.OpenUrl; },
       "never happens: [Browser] OpenUrl is off, so no browser is watched"},
      {"WebServer", "SSL.Port",
       [](const THTTPIni& ini) {
         const auto& web = ini.WebServer;
         // This is a clash only when both listeners start and have the same port and the same IP.
         return web.Start && web.SSLStart && web.SSLPort == web.Port && SameText(web.SSLIP, web.IP);
       },
       "is the port of the HTTP server: both listeners cannot have it"},
  };
  return table;
}

class TChecker {
 public:
  explicit TChecker(const std::string& iniPath) : iniPath_(iniPath) {}

  std::vector<TConfigFinding> Run() {
    // A missing file is refused before loading, so the caller can print a reason and return 1.
    if (!platform::FileExists(iniPath_)) throw std::runtime_error(iniPath_ + " does not exist");
    // While the file is loaded, the audit collects the sections and keys that are read and the
    // values that are rejected.
    ini_.Load(iniPath_, &audit_);
    const TIniDocument& document = ini_.Document;
    TSettingsCheck settings = CheckServices();
    // The audit is detached only after the service checks, so reads made by the services can still
    // be recorded.
    document.AttachAudit(nullptr);

    ReportSections(settings);
    ReportKeys(settings);
    for (const auto& bad : audit_.badValues)
      Add(document.KeyLineNumber(bad.section, bad.key), bad.section, bad.key, "\"" + bad.value + "\" " + bad.problem);
    for (const auto& contradiction : Contradictions())
      if (contradiction.applies(ini_)) AddAt(contradiction.section, contradiction.key, contradiction.text);
    for (const TSettingsFinding& finding : settings.Findings()) AddAt(finding.section, finding.key, finding.text);

    std::stable_sort(findings_.begin(), findings_.end(),
                     [](const TConfigFinding& a, const TConfigFinding& b) { return a.line < b.line; });
    return std::move(findings_);
  }

 private:
  TSettingsCheck CheckServices() {
    TSettingsCheck check;
    // A service list built like a start's, with both path variables set to the checked file,
    // filled from the creation table and asked to check its settings into check.
    TQuorvelServiceList services;
    services.SetIni(&ini_);
    services.Variables.Set("QUORVEL_INIPATH", iniPath_);
    services.Variables.Set("PRODUCT_INIPATH", iniPath_);
    for (const auto& create : ServiceCreationTable()) services.Add(create(services));
    services.CheckAll(check);
    return check;
  }

  void ReportSections(const TSettingsCheck& settings) {
    const TIniDocument& document = ini_.Document;
    // Candidates for suggestions: the sections this build reads plus the sections only unbuilt
    // services read.
    std::vector<std::string> known(audit_.sections.begin(), audit_.sections.end());
    known.insert(known.end(), settings.UnbuiltSections().begin(), settings.UnbuiltSections().end());
    for (const std::string& section : document.SectionNames()) {
      if (audit_.sections.contains(section) || OnlyUnbuiltReads(section, settings)) continue;
      const int line = document.SectionLine(section);
      // A numbered section the readers never reached, such as [CGI5] when [CGI3] is missing, gets
      // this explanation instead of a suggestion.
      if (std::string prefix = NumberedPrefixOf(section, audit_.numberedPrefixes); !prefix.empty())
        Add(line, section, "",
            "never read: the numbered [" + prefix + "<n>] sections are read from [" + prefix +
                "0] up to the first number missing");
      else
        Add(line, section, "", UnknownText("section", ClosestName(section, known)));
    }
    // Each later repetition of a section header is reported at its own line and points back to the
    // first one.
    for (const auto& [section, line] : document.RepeatedSections())
      Add(line, section, "",
          "repeated: only the lines under the first [" + section + "] (line " +
              std::to_string(document.SectionLine(section)) + ") are read");
  }

  void ReportKeys(const TSettingsCheck& settings) {
    const TIniDocument& document = ini_.Document;
    // Keys are remembered as the section, "]" and the name, without letter case, so in file order
    // the first occurrence is judged and every later one is reported as a repeat.
    std::set<std::string, NoCaseLess> seen;
    for (const TIniDocument::KeyLine& key : document.AllKeyLines()) {
      // Keys under an unknown section are skipped, because the section itself is already reported.
      if (!audit_.sections.contains(key.section) || OnlyUnbuiltReads(key.section, settings)) continue;
      if (!seen.insert(key.section + "]" + key.name).second) {
        Add(key.line, key.section, key.name,
            "repeated: the value on line " + std::to_string(document.KeyLineNumber(key.section, key.name)) + " is used");
        continue;
      }
      if (audit_.KnowsKey(key.section, key.name) || settings.IsUnbuiltKey(key.section, key.name)) continue;
      // Suggestions come only from the known keys of the same section.
      Add(key.line, key.section, key.name, UnknownText("key", ClosestName(key.name, audit_.KeysOf(key.section))));
    }
  }

  // A section only a service this build does not have reads: its keys are not judged here.
  bool OnlyUnbuiltReads(const std::string& section, const TSettingsCheck& settings) const {
    return settings.UnbuiltSections().contains(section) && !audit_.sections.contains(section);
  }

  // At the key's line, else its section's, else nowhere in the file.
  void AddAt(const std::string& section, const std::string& key, std::string text) {
    const TIniDocument& document = ini_.Document;
    // An empty key skips the key lookup, as for findings that concern a whole section.
    int line = key.empty() ? 0 : document.KeyLineNumber(section, key);
    if (line == 0) line = document.SectionLine(section);
    Add(line, section, key, std::move(text));
  }

  void Add(int line, const std::string& section, const std::string& key, std::string text) {
    findings_.push_back(TConfigFinding{line, section, key, std::move(text)});
  }

  std::string iniPath_;
  TIniReadAudit audit_;
  THTTPIni ini_;
  std::vector<TConfigFinding> findings_;
};

}  // namespace

// A fresh checker is made for each call, because it holds the loaded file and the findings as
// state.
std::vector<TConfigFinding> CheckConfiguration(const std::string& iniPath) { return TChecker(iniPath).Run(); }

std::string FormatFinding(const std::string& file, const TConfigFinding& finding) {
  std::string text = file + ":";
  if (finding.line > 0) text += std::to_string(finding.line) + ":";
  text += " [" + finding.section + "]";
  if (!finding.key.empty()) text += " " + finding.key;
  return text + ": " + finding.text;
}

bool AsksForConfigCheck(const std::vector<std::string>& arguments) {
  // argv[0] is skipped, so the program path never counts as the option; an empty list is searched
  // from its start.
  return std::find(arguments.begin() + (arguments.empty() ? 0 : 1), arguments.end(), "--check") != arguments.end();
}

int RunConfigCheck(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
  TParamsParser params(arguments);
  // -f names another file, which is made absolute; otherwise http.ini beside the program is
  // checked.
  const std::string iniPath =
      params.Has("f") ? platform::MakeAbsolute(params.Value("f")) : platform::ProgramFolder() + "/http.ini";
  std::vector<TConfigFinding> findings;
  try {
    findings = CheckConfiguration(iniPath);
  } catch (const std::exception& error) {
    err << "quorvel --check: " << error.what() << "\n";
    return 1;
  }
  for (const TConfigFinding& finding : findings) out << FormatFinding(iniPath, finding) << "\n";
  if (findings.empty())
    out << iniPath << ": no problems found\n";
  else
    out << iniPath << ": " << findings.size() << (findings.size() == 1 ? " problem" : " problems") << " found\n";
  return findings.empty() ? 0 : 1;
}

}  // namespace quorvel
