#pragma once
// The scheduler service: with [Cron] EnableCron it loads the job lines of [Cron], expands the
// ##NAME## variables of each command once, and runs the jobs at their minutes on a thread of its
// own (uQuorvelCronThread.h) until the program stops. Nothing is remembered between runs of the
// program; a job missed while the program was not running is not made up.
#include <memory>
#include <string>

#include "services/core/uQuorvelService.h"
#include "services/mail/uCronMinutes.h"
#include "services/mail/uQuorvelCronThread.h"

namespace quorvel {

class TCrontabService : public TQuorvelService {
 public:
  explicit TCrontabService(TQuorvelServiceList& owner);
  ~TCrontabService() override;
  std::string ClassName() const override { return "TCrontabService"; }
  bool Start() override;
  void Stop() override;

  // The clock the scheduler reads; tests put their own in place before Start.
  TCronClock* Clock;

 private:
  void LogNote(const TCronNote& note) const;

  TSystemCronClock systemClock_;
  std::unique_ptr<TQuorvelCronThread> thread_;
};

}  // namespace quorvel
