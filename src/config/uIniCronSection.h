#pragma once
// [Cron]: the scheduler's switch and its job lines, keys Cron0 ... Cron<Count>.
#include <cstdint>
#include <string>
#include <string_view>

#include "config/uIniDocument.h"

namespace quorvel {

struct TCronSection {
  static constexpr std::string_view kSectionName = "Cron";

  bool EnableCron = false;
  // Highest job key number; a negative value reads no job.
  int32_t Count = 0;
  // The non-empty job lines, trimmed, one per line in key order.
  std::string Lines;
  // Certificates trusted for the https addresses of the jobs (the project's own HTTPS listener,
  // say); "": the system's authorities.
  std::string CAFile;

  void Read(const TIniDocument& document);
};

// Whether key names job number n: "Cron" and the decimal number as written by the program
// ("Cron7", not "Cron07"), letter case ignored.
bool CronJobKeyNumber(std::string_view key, int64_t& number);

}  // namespace quorvel
