/*
 * Starts the scheduler thread from the ini settings. Start loads the job lines, logs any line or
 * range that was left out, and expands each command's variables. It then hands the list, the
 * Clock, and the note and clock-jump callbacks to a TQuorvelCronThread. LogNote turns the thread's
 * notes into log lines, and Stop ends and destroys the thread.
 */
#include "services/mail/uCrontabService.h"

#include "config/uQuorvelHTTPIni.h"
#include "platform/Format.h"

namespace quorvel {
namespace {
// This fills the client field at the start of each log line, since no client is involved.
constexpr const char* kNoClient = "0.0.0.0";
}  // namespace

TCrontabService::TCrontabService(TQuorvelServiceList& owner) : TQuorvelService(owner), Clock(&systemClock_) {}

TCrontabService::~TCrontabService() { Stop(); }

bool TCrontabService::Start() {
  // Start reports success in every case, including when cron is off or the setup throws; a failure
  // only leaves Started false and writes a log line.
  if (!Ini) return true;
  ShowWarnings = Ini->Warnings.CrontabService;
  if (!Ini->Cron.EnableCron) return true;
  try {
    Log(1, Format("%s Starting Crontab service.", {kNoClient}));
    TQuorvelCronList list;
    list.LoadLines(Ini->Cron.Lines);
    for (size_t i = 0; i < list.Jobs.size(); ++i) {
      TQuorvelCron& job = list.Jobs[i];
      if (job.Empty())
        Log(1, Format("%s Crontab: the line \"%s\" has fewer than six fields and never runs", {kNoClient, list.Lines[i]}));
      for (const std::string& item : job.SkippedItems)
        Log(1, Format("%s Crontab: the range \"%s\" of the line \"%s\" is not made of two whole numbers and is left out",
                      {kNoClient, item, list.Lines[i]}));
      // Commands are expanded once here, so a variable changed later does not reach them.
      job.Command = Owner.EnvVars.Expand(job.Command);
    }
    TCronJobSettings settings;
    settings.CAFile = Owner.EnvVars.Expand(Ini->Cron.CAFile);
    // Clock is read here, so a test clock must be in place before Start.
    thread_ = std::make_unique<TQuorvelCronThread>(
        std::move(list), *Clock, settings, [this](const TCronNote& note) { LogNote(note); },
        [this](int64_t minutes) {
          // The sign of minutes picks the message and its absolute value is printed, so -90 reads
          // as "set back by 90 minutes".
          Log(1, Format(minutes > 0 ? "%s Crontab: the clock jumped forward; the %s minutes between were not checked"
                                    : "%s Crontab: the clock was set back by %s minutes; checking goes on from the new time",
                        {kNoClient, std::to_string(minutes > 0 ? minutes : -minutes)}));
        });
    thread_->Resume();
    Started = true;
  } catch (const std::exception& error) {
    Log(1, Format("%s Crontab service could not start: %s", {kNoClient, error.what()}));
  }
  return true;
}

void TCrontabService::Stop() {
  if (!thread_) return;
  thread_->Terminate();
  thread_.reset();
  Started = false;
}

void TCrontabService::LogNote(const TCronNote& note) const {
  switch (note.Kind) {
    // Routine starts and ends are logged at level 2, and problems at level 1.
    case TCronNoteKind::Started:
      Log(2, Format("%s Crontab: started %s", {kNoClient, note.Command}));
      break;
    case TCronNoteKind::StillRunning:
      Log(1, Format("%s Crontab: %s is still running from its last start and is not started again",
                    {kNoClient, note.Command}));
      break;
    case TCronNoteKind::StartFailed:
      Log(1, Format("%s Crontab: cannot start %s: %s", {kNoClient, note.Command, note.Detail}));
      break;
    case TCronNoteKind::Ended:
      Log(2, Format("%s Crontab: %s ended: %s", {kNoClient, note.Command, note.Detail}));
      break;
  }
}

}  // namespace quorvel
