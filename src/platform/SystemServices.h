#pragma once
// The system's installed services, as systemd lists its service units. Read only: nothing here
// starts, stops or changes a unit.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::platform {

struct ServiceUnit {
  std::string name;         // "mariadb" (the unit name without ".service")
  std::string load;         // "loaded", "not-found", "masked"
  std::string active;       // "active", "inactive", "failed"
  std::string sub;          // "running", "dead", "exited"
  std::string description;  // the rest of the line
};

// Parses the output of "systemctl list-units --type=service --all --plain --no-legend"; lines
// that are not service units are skipped. A leading state mark ("●", "*") is dropped.
std::vector<ServiceUnit> ParseServiceUnits(std::string_view text);

// Runs systemctl (found in the system's folders) and parses its answer; nothing when systemctl is
// missing or fails (no systemd running, as in a container).
std::optional<std::vector<ServiceUnit>> ListServiceUnits();

}  // namespace quorvel::platform
