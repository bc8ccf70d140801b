/*
 * Runs the cron loop on its own thread. Each pass asks the ticker which minutes are due for
 * checking, reports a clock jump, and hands each due job to TCronJobRuns. It then sleeps on the
 * given clock until the next minute. Terminate stops the loop through the flag and the clock's
 * Wake, joins the thread, and then stops the runs.
 */
#include "services/mail/uQuorvelCronThread.h"

namespace quorvel {

TQuorvelCronThread::TQuorvelCronThread(TQuorvelCronList list, TCronClock& clock, TCronJobSettings settings,
                                       TCronNotify notify, TClockJumped clockJumped)
    : list_(std::move(list)),
      clock_(clock),
      runs_(list_.Jobs.size(), std::move(settings), std::move(notify)),
      clockJumped_(std::move(clockJumped)) {}

TQuorvelCronThread::~TQuorvelCronThread() { Terminate(); }

void TQuorvelCronThread::Resume() {
  // Does nothing when the thread already runs or Terminate has been called, so the loop can be
  // started at most once.
  if (thread_.joinable() || terminated_) return;
  thread_ = std::thread([this] { Execute(); });
}

void TQuorvelCronThread::Terminate() {
  terminated_ = true;
  // Wakes the clock so that a Sleep in progress returns at once and the loop sees the flag instead
  // of waiting for the next minute.
  clock_.Wake();
  if (thread_.joinable()) thread_.join();
  runs_.StopAll();
}

void TQuorvelCronThread::Execute() {
  while (!terminated_) {
    if (std::optional<TCronCheck> check = ticker_.Advance(clock_.Now())) {
      if (check->JumpedMinutes != 0 && clockJumped_) clockJumped_(check->JumpedMinutes);
      RunDue(*check);
    }
    // Checked again after running jobs, so a Terminate that came in the meantime does not cost
    // another sleep.
    if (terminated_) break;
    clock_.Sleep(TCronMinuteTicker::SleepBeforeNextMinute(clock_.Now()));
  }
}

void TQuorvelCronThread::RunDue(const TCronCheck& check) {
  // Each job runs once per check, also when it was due in several of the minutes it covers.
  for (size_t job = 0; job < list_.Jobs.size(); ++job) {
    const TQuorvelCron& cron = list_.Jobs[job];
    for (int64_t minute = check.First; minute <= check.Last; ++minute) {
      if (cron.IsDue(LocalCronTime(minute))) {
        runs_.Run(job, cron.Command);
        break;
      }
    }
  }
}

}  // namespace quorvel
