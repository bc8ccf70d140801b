#pragma once
// The scheduler's own thread: at each minute it matches every job against the local time and
// hands the due ones to their workers (uCronJobRuns.h), so a slow job never delays the next
// minute. Which minutes are checked is uCronMinutes.h's to say. The clock is given, so that a
// test can drive the loop minute by minute.
#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

#include "services/mail/uCronJobRuns.h"
#include "services/mail/uCronMinutes.h"
#include "services/mail/uQuorvelCron.h"

namespace quorvel {

class TQuorvelCronThread {
 public:
  // Told, on the scheduler thread, of a clock that jumped (TCronCheck::JumpedMinutes).
  using TClockJumped = std::function<void(int64_t minutes)>;

  TQuorvelCronThread(TQuorvelCronList list, TCronClock& clock, TCronJobSettings settings, TCronNotify notify,
                     TClockJumped clockJumped = {});
  ~TQuorvelCronThread();
  TQuorvelCronThread(const TQuorvelCronThread&) = delete;
  TQuorvelCronThread& operator=(const TQuorvelCronThread&) = delete;

  // Starts the loop; its first check is the current minute.
  void Resume();
  // Ends the loop and the fetches under way, and waits for them (about a second at most);
  // programs still running go on by themselves.
  void Terminate();

 private:
  void Execute();
  void RunDue(const TCronCheck& check);

  TQuorvelCronList list_;
  TCronClock& clock_;
  TCronJobRuns runs_;
  TClockJumped clockJumped_;
  TCronMinuteTicker ticker_;
  std::atomic<bool> terminated_{false};
  std::thread thread_;
};

}  // namespace quorvel
