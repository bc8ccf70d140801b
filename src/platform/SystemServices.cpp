/*
 * Lists the system's service units by running systemctl with a plain listing that has no legend,
 * then parsing its text. ListServiceUnits finds the program, runs it under a time limit and an
 * output cap through RunProgram, and passes the output to ParseServiceUnits. ParseServiceUnits
 * reads one unit per line as fields separated by blanks, and takes the description as the rest of
 * the line.
 */
#include "platform/SystemServices.h"

#include <chrono>

#include "platform/ProgramRun.h"
#include "platform/RunAs.h"

namespace quorvel::platform {
namespace {

// systemctl answers from memory; a manager that does not answer in this time is not there.
constexpr std::chrono::milliseconds kListTimeout{15000};
constexpr size_t kMaxListBytes = 4 * 1024 * 1024;

constexpr std::string_view kServiceSuffix = ".service";

// Returns the next field separated by spaces or tabs and advances line past it; when only blanks
// remain, line becomes empty and so does the field.
std::string_view NextField(std::string_view& line) {
  size_t start = line.find_first_not_of(" \t");
  if (start == std::string_view::npos) {
    line = {};
    return {};
  }
  line.remove_prefix(start);
  size_t end = line.find_first_of(" \t");
  std::string_view field = line.substr(0, end);
  line.remove_prefix(end == std::string_view::npos ? line.size() : end);
  return field;
}

}  // namespace

std::vector<ServiceUnit> ParseServiceUnits(std::string_view text) {
  std::vector<ServiceUnit> units;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The last line may have no LF; the rest of the text is then taken whole.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    std::string_view unit = NextField(line);
    if (unit == "\xE2\x97\x8F" || unit == "*") unit = NextField(line);  // the "failed" mark
    // The name must be longer than ".service" and end with it; a bare ".service" and other unit
    // types are skipped.
    if (unit.size() <= kServiceSuffix.size() || unit.substr(unit.size() - kServiceSuffix.size()) != kServiceSuffix) continue;
    ServiceUnit service;
    service.name = std::string(unit.substr(0, unit.size() - kServiceSuffix.size()));
    service.load = std::string(NextField(line));
    service.active = std::string(NextField(line));
    service.sub = std::string(NextField(line));
    size_t start = line.find_first_not_of(" \t");
    std::string_view description = start == std::string_view::npos ? std::string_view() : line.substr(start);
    while (!description.empty() && (description.back() == '\r' || description.back() == ' ')) description.remove_suffix(1);
    service.description = std::string(description);
    // A line with fewer than four fields leaves sub empty and is dropped.
    if (service.sub.empty()) continue;  // not a unit line
    units.push_back(std::move(service));
  }
  return units;
}

std::optional<std::vector<ServiceUnit>> ListServiceUnits() {
  std::string systemctl = FindSystemProgram("systemctl");
  if (systemctl.empty()) return std::nullopt;
  ChildProcessOptions options;
  options.program = systemctl;
  options.arguments = {"list-units", "--type=service", "--all", "--plain", "--no-legend", "--no-pager"};
  ProgramRunResult result = RunProgram(options, kListTimeout, kMaxListBytes);
  // A start error, no status, a process that did not exit normally, or a nonzero exit code all
  // give nothing rather than an empty list.
  if (result.startError != 0 || !result.status || !result.status->exited || result.status->code != 0) return std::nullopt;
  return ParseServiceUnits(result.output);
}

}  // namespace quorvel::platform
