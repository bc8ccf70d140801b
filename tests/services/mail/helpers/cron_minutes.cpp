// Lists the minutes at which the scheduler's matcher fires, for comparing it with other
// implementations of cron expressions (tests/services/mail/cron_oracle.py).
//
// Usage: cron_minutes FIRST COUNT < lines
// Each input line is a job line (five time fields and a command). For each, one output line: the
// minutes (since 1970, UTC) among FIRST ... FIRST+COUNT-1 at which the job is due in local time,
// separated by blanks.
#include <cstdint>
#include <iostream>
#include <string>

#include "services/mail/uCronMinutes.h"
#include "services/mail/uQuorvelCron.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: cron_minutes FIRST COUNT < lines\n";
    return 2;
  }
  const int64_t first = std::stoll(argv[1]);
  const int64_t count = std::stoll(argv[2]);
  std::string line;
  while (std::getline(std::cin, line)) {
    quorvel::TQuorvelCron job;
    job.ParseLine(line);
    std::string fired;
    for (int64_t minute = first; minute < first + count; ++minute)
      if (job.IsDue(quorvel::LocalCronTime(minute))) fired += (fired.empty() ? "" : " ") + std::to_string(minute);
    std::cout << fired << "\n";
  }
  return 0;
}
