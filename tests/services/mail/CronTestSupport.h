#pragma once
// What the scheduler's tests share: local wall-clock moments, a clock the test moves by hand,
// and the notes of the job runs gathered for waiting on.
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "services/mail/uCronJobRuns.h"
#include "services/mail/uCronMinutes.h"

namespace quorvel::testing {

// A moment of local time.
inline TCronWallClock::time_point LocalMoment(int year, int month, int day, int hour, int minute, int second = 0,
                                              int millisecond = 0) {
  std::tm local{};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = second;
  local.tm_isdst = -1;
  return TCronWallClock::from_time_t(std::mktime(&local)) + std::chrono::milliseconds(millisecond);
}

// Stands still until the test moves it; Sleep returns once it was moved (or woken), and the test
// can wait until the loop has looked at the new time and gone back to sleep.
class ManualCronClock : public TCronClock {
 public:
  explicit ManualCronClock(TCronWallClock::time_point start) : now_(start) {}

  TCronWallClock::time_point Now() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return now_;
  }
  void Sleep(std::chrono::milliseconds) override {
    std::unique_lock<std::mutex> lock(mutex_);
    ++sleeps_;
    changed_.notify_all();
    const uint64_t moves = moves_;
    changed_.wait(lock, [&] { return moves_ != moves || woken_; });
    woken_ = false;
  }
  void Wake() override {
    std::lock_guard<std::mutex> lock(mutex_);
    woken_ = true;
    changed_.notify_all();
  }
  void Set(TCronWallClock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    now_ = now;
    ++moves_;
    sleepsAtMove_ = sleeps_;
    changed_.notify_all();
  }
  // True once the loop has gone to sleep again since the clock was last moved (or since it began).
  bool WaitUntilChecked(std::chrono::milliseconds patience = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, patience, [&] { return sleeps_ > sleepsAtMove_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  TCronWallClock::time_point now_;
  uint64_t moves_ = 0;
  uint64_t sleeps_ = 0;
  uint64_t sleepsAtMove_ = 0;
  bool woken_ = false;
};

class CronNotes {
 public:
  TCronNotify Notify() {
    return [this](const TCronNote& note) {
      std::lock_guard<std::mutex> lock(mutex_);
      notes_.push_back(note);
      added_.notify_all();
    };
  }
  size_t Count(TCronNoteKind kind, size_t job) const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t count = 0;
    for (const TCronNote& note : notes_) count += note.Kind == kind && note.Job == job;
    return count;
  }
  // Waits until job has at least count notes of kind.
  bool WaitFor(TCronNoteKind kind, size_t job, size_t count, std::chrono::milliseconds patience = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return added_.wait_for(lock, patience, [&] {
      size_t seen = 0;
      for (const TCronNote& note : notes_) seen += note.Kind == kind && note.Job == job;
      return seen >= count;
    });
  }
  std::vector<TCronNote> All() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return notes_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable added_;
  std::vector<TCronNote> notes_;
};

}  // namespace quorvel::testing
