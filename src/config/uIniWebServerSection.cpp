/*
 * Reads the [WebServer] settings and the numbered CGI and ISAPI sections, then looks up handlers
 * by file extension. Read fills the scalar and list fields and rebuilds CGIList and ISAPIList. It
 * then rebuilds CGIMap and ISAPIMap, which map a lowercased extension to an index in those lists.
 * FindCGI and FindISAPI read through the maps, so the maps must be rebuilt whenever the lists
 * change.
 */
#include "config/uIniWebServerSection.h"

#include <charconv>
#include <system_error>

#include "config/uIniValues.h"
#include "config/uQuorvelEnvVars.h"
#include "platform/Strings.h"

namespace quorvel {
namespace {

std::vector<std::string> ReadList(const TIniDocument& document, std::string_view section, std::string_view key,
                                  const std::vector<std::string>& defaultValue) {
  std::optional<std::string> text = document.Get(section, key);
  // A key that is present but empty gives an empty list, not the default.
  return text ? SplitIniList(*text) : defaultValue;
}

template <class TRecord>
void MapExtensions(const std::vector<TRecord>& records, std::map<std::string, size_t>& map) {
  // Cleared first, so entries from an earlier Read cannot point at indexes of the new lists.
  map.clear();
  // Extensions are lowercased for case-free lookup. emplace keeps the first index, so when two
  // records claim an extension the earlier record wins.
  for (size_t i = 0; i < records.size(); ++i)
    for (const auto& extension : records[i].Extensions) map.emplace(ToLowerAscii(extension), i);  // first wins
}

}  // namespace

void TISAPI::Read(const TIniDocument& document, std::string_view section) {
  Path = ReadIniString(document, section, "Path", Path);
  Extensions = ReadList(document, section, "Extensions", Extensions);
}

void TCGI::Read(const TIniDocument& document, std::string_view section) {
  // Path and Extensions are read first, through the base, from the same section.
  TISAPI::Read(document, section);
  Params = ReadIniString(document, section, "Params", Params);
  FastCGI = ReadIniBool(document, section, "FastCGI", FastCGI);
  FastCGIWorkers = ReadIniInteger(document, section, "FastCGI.Workers", FastCGIWorkers);
  FastCGIMaxRequests = ReadIniInteger(document, section, "FastCGI.MaxRequests", FastCGIMaxRequests);
}

namespace {

// A size in bytes, beyond the range of the section's other integers; a value that is not a
// non-negative whole number keeps the default.
int64_t ReadByteCount(const TIniDocument& document, std::string_view section, std::string_view key,
                      int64_t defaultValue) {
  // An absent key reads as "", which falls to the default below.
  const std::string text = Trim(ReadIniString(document, section, key, ""));
  int64_t value = 0;
  // from_chars reads only plain decimal, so a leading "+", hexadecimal, trailing text and values
  // beyond int64_t all fail. "-1" converts but is rejected as negative. Example: "10485760" gives
  // 10485760.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < 0) return defaultValue;
  return value;
}

}  // namespace

void TWebServerSection::Read(const TIniDocument& document) {
  const std::string_view s = kSectionName;
  // Each key's default is the field's current value, so an absent key keeps what the struct
  // already held.
  Start = ReadIniBool(document, s, "Start", Start);
  Port = ReadIniInteger(document, s, "Port", Port);
  IP = ReadIniString(document, s, "IP", IP);
  FindFreePort = ReadIniBool(document, s, "FindFreePort", FindFreePort);
  DefaultDocuments = ReadList(document, s, "DefaultDocuments", DefaultDocuments);
  DirectoryListing = ReadIniBool(document, s, "DirectoryListing", DirectoryListing);
  Timeout = ReadIniInteger(document, s, "Timeout", Timeout);
  MaxRequestBodySize = ReadByteCount(document, s, "MaxRequestBodySize", MaxRequestBodySize);
  Disconnect = ReadIniBool(document, s, "Disconnect", Disconnect);
  LogLevel = ReadIniInteger(document, s, "LogLevel", LogLevel);
  LogPath = ReadIniString(document, s, "LogPath", LogPath);
  SSI = ReadIniBool(document, s, "SSI", SSI);
  // Unlike the other strings in this section, the charset is trimmed.
  DefaultCharset = Trim(ReadIniString(document, s, "DefaultCharset", DefaultCharset));
  CGIDocuments = ReadList(document, s, "CGIDocuments", CGIDocuments);
  CGIFolder = ReadIniString(document, s, "CGIFolder", CGIFolder);
  RewriteEngineStart = ReadIniBool(document, s, "RewriteEngine.Start", RewriteEngineStart);
  RewriteEngineFileName = ReadIniString(document, s, "RewriteEngine.FileName", RewriteEngineFileName);
  RewriteEngineReloadOnEveryRequest =
      ReadIniBool(document, s, "RewriteEngine.ReloadOnEveryRequest", RewriteEngineReloadOnEveryRequest);
  Aliases = ReadList(document, s, "Aliases", Aliases);
  SSLStart = ReadIniBool(document, s, "SSL.Start", SSLStart);
  SSLPort = ReadIniInteger(document, s, "SSL.Port", SSLPort);
  SSLIP = ReadIniString(document, s, "SSL.IP", SSLIP);
  SSLFindFreePort = ReadIniBool(document, s, "SSL.FindFreePort", SSLFindFreePort);
  SSLCertFile = ReadIniString(document, s, "SSL.CertFile", SSLCertFile);
  SSLKeyFile = ReadIniString(document, s, "SSL.KeyFile", SSLKeyFile);
  SSLKeyPassword = ReadIniString(document, s, "SSL.KeyPassword", SSLKeyPassword);
  SSLHandshakeTimeout = ReadIniInteger(document, s, "SSL.HandshakeTimeout", SSLHandshakeTimeout);
  EncryptionPassPhrase = ReadIniString(document, s, "Encryption.PassPhrase", EncryptionPassPhrase);

  // Records start from their own defaults on every Read, not from the earlier lists.
  CGIList = ReadNumberedSections<TCGI>(document, "CGI");
  ISAPIList = ReadNumberedSections<TISAPI>(document, "ISAPI");
  // Must follow the two list reads, since the maps hold indexes into them.
  MapExtensions(CGIList, CGIMap);
  MapExtensions(ISAPIList, ISAPIMap);
}

TWebServerSection::TInterpreter TWebServerSection::FindCGI(std::string_view extension) const {
  auto found = CGIMap.find(ToLowerAscii(extension));
  // The index check keeps a map that no longer matches its list from reading past the list's end.
  // No match gives an empty TInterpreter.
  if (found == CGIMap.end() || found->second >= CGIList.size()) return {};
  const TCGI& entry = CGIList[found->second];
  // The path is expanded on each lookup, while Params is returned as read. The third element is
  // the list index.
  return {ExpandProgramPath(entry.Path), entry.Params, found->second};
}

std::string TWebServerSection::FindISAPI(std::string_view extension) const {
  auto found = ISAPIMap.find(ToLowerAscii(extension));
  // "" means no ISAPI handler is set for the extension.
  if (found == ISAPIMap.end() || found->second >= ISAPIList.size()) return "";
  return ExpandProgramPath(ISAPIList[found->second].Path);
}

bool TWebServerSection::IsCGIDocument(std::string_view extension) const {
  // The extension is compared to each listed item as given; no dot is added or removed.
  for (const auto& item : CGIDocuments)
    if (SameText(item, extension)) return true;
  return false;
}

}  // namespace quorvel
