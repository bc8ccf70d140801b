/*
 * Runs each scheduler job on a worker thread kept in a per-job slot. Run checks the slot's Busy
 * flag, joins the previous worker, and starts a new one that either fetches a URL or starts a
 * program and waits for it. The worker clears Busy itself once its run is over, before it sends
 * its final note. StopAll sets stopping_, which blocks new runs and cancels fetches, wakes each
 * program wait through the slot's Stop, and joins every worker; the destructor calls StopAll.
 */
#include "services/mail/uCronJobRuns.h"

#include <cerrno>

#include "platform/ChildProcess.h"
#include "platform/CommandLine.h"
#include "platform/HttpClient.h"
#include "platform/ProgramRun.h"
#include "platform/Strings.h"

namespace quorvel {
namespace {

constexpr std::string_view kFetchPrefix = "GET ";

}  // namespace

bool IsCronFetch(const std::string& command) { return command.starts_with(kFetchPrefix); }

TCronJobRuns::TCronJobRuns(size_t jobCount, TCronJobSettings settings, TCronNotify notify)
    : settings_(std::move(settings)), notify_(std::move(notify)) {
  // Slots are held through unique_ptr because an atomic and a thread cannot be moved, so each slot
  // keeps one fixed address for the worker that refers to it.
  for (size_t i = 0; i < jobCount; ++i) slots_.push_back(std::make_unique<TSlot>());
}

TCronJobRuns::~TCronJobRuns() { StopAll(); }

void TCronJobRuns::Notify(TCronNoteKind kind, size_t job, const std::string& command, std::string detail) const {
  if (notify_) notify_(TCronNote{kind, job, command, std::move(detail)});
}

void TCronJobRuns::Run(size_t job, const std::string& command) {
  // A job index past the slots, or a run requested after StopAll, is dropped without a note.
  if (job >= slots_.size() || stopping_) return;
  TSlot& slot = *slots_[job];
  if (slot.Busy) {
    Notify(TCronNoteKind::StillRunning, job, command);
    return;
  }
  // The last run has ended; its worker is at most finishing its note.
  if (slot.Worker.joinable()) slot.Worker.join();
  // Clears any signal left on Stop, so it cannot end the new run's wait.
  slot.Stop.Clear();
  slot.Busy = true;
  // The lambda copies job and command but takes slot by reference; the slot stays at one address
  // for as long as slots_ lives.
  slot.Worker = std::thread([this, &slot, job, command] {
    if (IsCronFetch(command))
      Fetch(job, command);
    else
      RunProgram(slot, job, command);
  });
}

void TCronJobRuns::RunProgram(TSlot& slot, size_t job, const std::string& command) {
  const std::vector<std::string> argv = platform::SplitCommandLine(command);
  const std::string program = argv.empty() ? std::string() : platform::SearchProgramInPath(argv.front());
  platform::ChildProcess child;
  // ENOENT stays in place when the command line is empty or the program is not found on the PATH,
  // so both cases are reported with its text.
  int error = ENOENT;
  if (!program.empty()) {
    platform::ChildProcessOptions options;
    options.program = program;
    options.argv0 = argv.front();
    options.arguments.assign(argv.begin() + 1, argv.end());
    // Like a program started without inherited handles: nothing of ours on its streams.
    options.input = options.output = options.error = platform::StreamMode::Null;
    // Started for the project, as the user might start it: it is not ended with us.
    options.lifetime = platform::ChildLifetime::OutlivesProgram;
    error = child.Start(options);
  }
  if (error != 0) {
    slot.Busy = false;
    Notify(TCronNoteKind::StartFailed, job, command, platform::ProcessErrorText(error));
    return;
  }
  Notify(TCronNoteKind::Started, job, command, "process " + std::to_string(child.Pid()));
  // This returns either when the program ends or when StopAll sends Stop.
  if (child.WaitForEndOrWakeUp(slot.Stop.Handle()) == platform::ChildProcess::WaitOutcome::Ended) {
    platform::ProgramRunResult result;
    result.status = child.Wait();
    slot.Busy = false;
    Notify(TCronNoteKind::Ended, job, command, platform::DescribeProgramEnd(result));
    return;
  }
  // Stopping: the program goes on by itself and is reaped when it ends.
  child.Detach();
  slot.Busy = false;
}

void TCronJobRuns::Fetch(size_t job, const std::string& command) {
  // The URL is everything after "GET ", trimmed.
  const std::string url = Trim(std::string_view(command).substr(kFetchPrefix.size()));
  platform::HttpRequestOptions options;
  options.userAgent = kCronFetchUserAgent;
  options.headers = {"Accept: text/html, */*", "Content-Type: text/html"};
  options.http10 = true;
  options.cookies = true;
  options.keepBody = false;
  options.connectTimeout = settings_.FetchConnectTimeout;
  options.totalTimeout = settings_.FetchTimeout;
  options.caFile = settings_.CAFile;
  // The client watches stopping_, so StopAll ends a fetch that is still going.
  options.cancel = &stopping_;
  Notify(TCronNoteKind::Started, job, command, url);
  platform::HttpResponse response = platform::HttpGet(url, options);
  slots_[job]->Busy = false;
  // An error answer is no failure of the scheduler's: it is only reported.
  Notify(TCronNoteKind::Ended, job, command, response.Ok() ? response.statusLine : response.errorText);
}

void TCronJobRuns::StopAll() {
  stopping_ = true;
  for (auto& slot : slots_) slot->Stop.Send();
  for (auto& slot : slots_)
    if (slot->Worker.joinable()) slot->Worker.join();
}

}  // namespace quorvel
