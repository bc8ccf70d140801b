/*
 * Turns dialog options into a message-box request and shows it through the current dialog
 * provider, taking button captions from the message catalogue when it has them.
 * LocalizedMessageDlg and TDialogEx both fill TMessageBoxOptions and go through BuildMessageBox.
 * TExecAndWaitThread starts a child process on its own thread and publishes the start result
 * through atomics. It then waits on the process and a wake-up object until the process ends or the
 * owner asks it to stop. RunAndWait starts a program that may outlive this one and waits for it a
 * bounded time.
 */
#include "services/core/uQuorvelUtily.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <optional>
#include <string_view>
#include <vector>

#include "config/uLangMessages.h"
#include "platform/CommandLine.h"
#include "platform/Paths.h"

namespace quorvel {
namespace {

// The order buttons appear in the request, whatever order the set was built in; it follows the bit
// order of TMsgDlgBtn.
constexpr std::array<TMsgDlgBtn, 11> kButtonOrder = {
    TMsgDlgBtn::Yes,    TMsgDlgBtn::No,  TMsgDlgBtn::OK,      TMsgDlgBtn::Cancel,   TMsgDlgBtn::Abort, TMsgDlgBtn::Retry,
    TMsgDlgBtn::Ignore, TMsgDlgBtn::All, TMsgDlgBtn::NoToAll, TMsgDlgBtn::YesToAll, TMsgDlgBtn::Help,
};

// The buttons whose captions the catalogue provides, and under which key.
std::optional<std::string_view> CatalogueKeyOf(TMsgDlgBtn button) {
  switch (button) {
    case TMsgDlgBtn::Yes:
      return "yes";
    case TMsgDlgBtn::No:
      return "no";
    case TMsgDlgBtn::Cancel:
      return "cancel";
    case TMsgDlgBtn::OK:
      return "ok";
    case TMsgDlgBtn::Retry:
      return "retry";
    case TMsgDlgBtn::Help:
      return "help";
    case TMsgDlgBtn::Ignore:
      return "ignore";
    default:
      return std::nullopt;
  }
}

std::string CaptionOf(TMsgDlgBtn button, const TLangMessages* messages) {
  std::string caption(platform::DialogButtonDefaultCaption(button));
  std::optional<std::string_view> key = CatalogueKeyOf(button);
  // Buttons without a catalogue key (Abort, All, No to all, Yes to all) and calls without a
  // catalogue keep the platform's caption.
  if (!messages || !key) return caption;
  // A catalogue that is not loaded answers "": a button without any caption helps nobody.
  std::string text = messages->GetMessage(*key);
  return text.empty() ? caption : text;
}

// The command line the engine gets: the quoted program, a blank, the parameters as written.
platform::ChildProcessOptions ProcessOptionsFor(const std::string& fileName, const std::string& parameters,
                                                uint16_t showWindow, const std::string& workingDir) {
  // The quoted program is the first word and is dropped below, so arguments hold only the
  // parameters: "/opt/db/bin/mysqld" with "--port=3306" gives arguments ["--port=3306"]. The
  // program is looked up in the search path and used as given when not found there.
  std::vector<std::string> argv = platform::SplitCommandLine("\"" + fileName + "\" " + parameters);
  platform::ChildProcessOptions options;
  options.program = platform::SearchProgramInPath(fileName);
  if (options.program.empty()) options.program = fileName;
  options.arguments.assign(argv.begin() + 1, argv.end());
  options.workingFolder = workingDir;
  // A hidden window shows nobody the program's output.
  if (showWindow == 0) {
    options.output = platform::StreamMode::Null;
    options.error = platform::StreamMode::Null;
  }
  return options;
}

}  // namespace

platform::MessageBoxRequest BuildMessageBox(const TMessageBoxOptions& options) {
  platform::MessageBoxRequest request;
  request.kind = options.DlgType;
  request.caption = options.Caption;
  request.text = options.Text;
  request.helpContext = options.HelpContext;
  request.helpFile = options.HelpFile;
  request.left = options.Left;
  request.top = options.Top;
  request.stayOnTop = options.StayOnTop;
  request.focusDefault = options.FocusDefault;
  request.checkBoxCaption = options.CheckBoxCaption;
  for (TMsgDlgBtn button : kButtonOrder) {
    if (!options.Buttons.Contains(button)) continue;
    // The default button is named exactly; "yes" is no name of a button, so no default then.
    bool isDefault = platform::DialogButtonName(button) == options.DefaultButton;
    request.buttons.push_back({button, CaptionOf(button, options.Messages), isDefault});
  }
  return request;
}

int LocalizedMessageDlg(const std::string& text, TMsgDlgType dlgType, TMsgDlgButtons buttons,
                        const std::string& caption, const std::string& defaultButton,
                        const TLangMessages* messages, int helpContext) {
  // Centred, with no help file; it stays on top and focuses the default, as the TMessageBoxOptions
  // defaults say.
  return LocalizedMessageDlg(text, dlgType, buttons, caption, defaultButton, messages, helpContext, kCentred, kCentred,
                             "");
}

int LocalizedMessageDlg(const std::string& text, TMsgDlgType dlgType, TMsgDlgButtons buttons,
                        const std::string& caption, const std::string& defaultButton,
                        const TLangMessages* messages, int helpContext, int left, int top,
                        const std::string& helpFile) {
  TMessageBoxOptions options;
  options.Text = text;
  options.DlgType = dlgType;
  options.Buttons = buttons;
  options.Caption = caption;
  options.DefaultButton = defaultButton;
  options.Messages = messages;
  options.HelpContext = helpContext;
  options.HelpFile = helpFile;
  options.Left = left;
  options.Top = top;
  return platform::CurrentDialogProvider()->ShowMessageBox(BuildMessageBox(options)).result;
}

int TDialogEx::Execute() {
  TMessageBoxOptions options;
  options.Text = Text;
  options.DlgType = DlgType;
  options.Buttons = Buttons;
  options.Caption = Caption;
  options.DefaultButton = DefaultButton;
  options.Messages = Messages;
  options.HelpContext = HelpContext;
  options.HelpFile = HelpFile;
  options.Left = Left;
  options.Top = Top;
  options.StayOnTop = StayOnTop;
  // Unlike LocalizedMessageDlg, the box does not focus its default button, and it stays on top
  // only when StayOnTop is set (off by default).
  options.FocusDefault = false;
  options.CheckBoxCaption = CheckBoxCaption;
  platform::MessageBoxAnswer answer = platform::CurrentDialogProvider()->ShowMessageBox(BuildMessageBox(options));
  // Without a check box caption Checked is always false, whatever the answer says.
  Checked = !CheckBoxCaption.empty() && answer.checked;
  return answer.result;
}

std::string SysErrorMessage(uint32_t code) { return platform::ProcessErrorText(static_cast<int>(code)); }

TExecAndWaitThread::TExecAndWaitThread() = default;

TExecAndWaitThread::~TExecAndWaitThread() {
  Terminate();
  WaitFor();
}

void TExecAndWaitThread::Resume() {
  if (thread_.joinable()) {
    // A run still going is left alone. A finished one is joined and its termination flag and
    // wake-up are cleared, so the new run does not end at once.
    if (!finished_) return;
    thread_.join();
    terminated_ = false;
    wake_.Clear();
  }
  finished_ = false;
  askedToEnd_ = false;
  endStatus_.reset();
  // Cleared before the thread starts so WaitForStart waits for this run, not the previous one.
  Started = false;
  thread_ = std::thread([this] { Execute(); });
}

void TExecAndWaitThread::Terminate() {
  terminated_ = true;
  wake_.Send();
}

void TExecAndWaitThread::AskToEnd() {
  askedToEnd_ = true;
  wake_.Send();
}

std::optional<platform::ExitStatus> TExecAndWaitThread::EndStatus() const {
  if (!finished_) return std::nullopt;
  return endStatus_;
}

void TExecAndWaitThread::WaitForStart() const {
  if (!thread_.joinable()) return;
  // Blocks until the body sets Started, which it does whether or not the program started.
  Started.wait(false);
}

void TExecAndWaitThread::WaitFor() {
  if (thread_.joinable()) thread_.join();
}

std::string TExecAndWaitThread::RecentOutput() const {
  std::lock_guard lock(outputMutex_);
  return output_;
}

void TExecAndWaitThread::Keep(std::string_view data) {
  std::lock_guard lock(outputMutex_);
  output_.append(data);
  // Only the tail is kept: with 16,000 bytes kept and 1,000 more arriving, the first 616 are
  // erased to stay at 16,384.
  if (output_.size() > KeptOutputBytes) output_.erase(0, output_.size() - KeptOutputBytes);
}

bool TExecAndWaitThread::WaitForExitOrTermination(platform::ChildProcess& child) {
  for (;;) {
    if (terminated_) return true;
    // exchange clears the request, so each AskToEnd sends SIGTERM once and the program is then
    // watched on.
    if (askedToEnd_.exchange(false)) child.SignalProcess(SIGTERM);
    // The engine's output, when kept, is read while it runs.
    switch (child.WaitForEndOrWakeUpReading(wake_.Handle(), [this](std::string_view data) { Keep(data); })) {
      case platform::ChildProcess::WaitOutcome::Ended:
        return false;
      case platform::ChildProcess::WaitOutcome::Failed:
        // When the wait itself fails, the result says whether a termination was asked for, so a
        // failure after Terminate still leads to stopping the program.
        return terminated_;
      case platform::ChildProcess::WaitOutcome::WokenUp:
      case platform::ChildProcess::WaitOutcome::TimedOut:
        break;
    }
  }
}

void TExecAndWaitThread::Execute() {
  Started = false;
  ProcessHandle = 0;
  // An empty working folder becomes the program's folder and is written back to the field.
  if (WorkingDir.empty()) WorkingDir = platform::FolderOf(FileName);
  platform::ChildProcessOptions options = ProcessOptionsFor(FileName, Parameters, ShowWindow, WorkingDir);
  if (Engine) {
    options.lifetime = platform::ChildLifetime::Engine;
    options.engine = *Engine;
  }
  // Kept output needs pipes, which replace the null streams a hidden window would get.
  if (KeepOutput) {
    options.output = platform::StreamMode::Pipe;
    options.error = platform::StreamMode::Pipe;
    std::lock_guard lock(outputMutex_);
    output_.clear();
  }
  platform::ChildProcess child;
  int error = child.Start(options);
  // ErrorCode and ProcessHandle are written before Started is set and waiters are woken, so an
  // owner past WaitForStart reads this run's values.
  ErrorCode = static_cast<uint32_t>(error);
  if (error == 0) ProcessHandle = child.Pid();
  Started = true;
  Started.notify_all();
  // A program that never started has ended as far as the owner is concerned.
  if (error == 0 && WaitForExitOrTermination(child)) {
    // Nobody reads its output any more: a write fails instead of blocking its shutdown.
    child.Output().Reset();
    child.Error().Reset();
    child.Stop(StopTimeout);
  }
  // endStatus_ is written before finished_, as EndStatus requires, and terminated_ is set so
  // Terminated reports the end.
  child.Wait();
  endStatus_ = child.Status();
  terminated_ = true;
  finished_ = true;
}

uint32_t RunAndWait(const std::string& program, const std::string& parameters, uint16_t showWindow, uint32_t timeoutMs) {
  platform::ChildProcessOptions options = ProcessOptionsFor(program, parameters, showWindow, platform::FolderOf(program));
  options.lifetime = platform::ChildLifetime::OutlivesProgram;
  platform::ChildProcess child;
  int error = child.Start(options);
  if (error != 0) return static_cast<uint32_t>(error);
  std::optional<std::chrono::milliseconds> timeout;
  // kWaitInfinite means no timeout. Otherwise a program still running when the time is up is
  // detached and left running, and 0 is returned as for one that ended.
  if (timeoutMs != kWaitInfinite) timeout = std::chrono::milliseconds(timeoutMs);
  if (!child.Wait(timeout)) child.Detach();
  return 0;
}

}  // namespace quorvel
