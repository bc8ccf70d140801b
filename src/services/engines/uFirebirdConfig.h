#pragma once
// Firebird's configuration files (firebird.conf, databases.conf, aliases.conf) as this program
// prepares them for a run: lines of "Name = value", "#" starting a comment.
#include <functional>
#include <string>

namespace quorvel {

// The text with the setting name given value: every line with both a name and a value whose name
// does not begin with "#" is rewritten as the trimmed name, "=" and the value; then the first
// line setting name (letter case ignored) gets value, or a line is appended. A commented line
// stays as it is. Line ends become "\n".
std::string FirebirdConfWithSetting(const std::string& text, const std::string& name, const std::string& value);
// True when a line that is not commented out sets name.
bool FirebirdConfSets(const std::string& text, const std::string& name);
// The value an active line gives name; "" when none does.
std::string FirebirdConfValue(const std::string& text, const std::string& name);

// Loads file, gives RemoteServicePort the port as FirebirdConfWithSetting does, and saves it.
// Any failure is ignored.
void SetRemoteServicePort(const std::string& file, int port);
// When file exists, expands the variables of its whole text and saves it. Any failure is ignored.
void ExpandFileVariables(const std::string& file, const std::function<std::string(const std::string&)>& expand);

}  // namespace quorvel
