#pragma once
// The toolbox the services share: watching an engine process (TExecAndWaitThread), a one-shot
// run (RunAndWait), and message boxes whose button captions come from the message catalogue
// (LocalizedMessageDlg, TDialogEx). The free-port helpers live in uFreePort.h.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/ChildProcess.h"
#include "platform/Dialogs.h"
#include "platform/WakeUp.h"

namespace quorvel {

class TLangMessages;

// 0 warning, 1 error, 2 information, 3 confirmation, 4 custom.
using TMsgDlgType = platform::DialogKind;
// Bit n of a button set: 0 Yes, 1 No, 2 OK, 3 Cancel, 4 Abort, 5 Retry, 6 Ignore, 7 All,
// 8 No to all, 9 Yes to all, 10 Help.
using TMsgDlgBtn = platform::DialogButton;

class TMsgDlgButtons {
 public:
  constexpr TMsgDlgButtons() = default;
  constexpr TMsgDlgButtons(std::initializer_list<TMsgDlgBtn> buttons) {
    for (TMsgDlgBtn button : buttons) bits_ |= BitOf(button);
  }
  static constexpr TMsgDlgButtons FromBits(uint32_t bits) {
    TMsgDlgButtons result;
    result.bits_ = bits;
    return result;
  }
  constexpr bool Contains(TMsgDlgBtn button) const { return (bits_ & BitOf(button)) != 0; }
  constexpr uint32_t Bits() const { return bits_; }

 private:
  static constexpr uint32_t BitOf(TMsgDlgBtn button) { return 1u << static_cast<unsigned>(button); }
  uint32_t bits_ = 0;
};

using platform::kModalResultAbort;
using platform::kModalResultAll;
using platform::kModalResultCancel;
using platform::kModalResultIgnore;
using platform::kModalResultNo;
using platform::kModalResultNone;
using platform::kModalResultNoToAll;
using platform::kModalResultOk;
using platform::kModalResultRetry;
using platform::kModalResultYes;
using platform::kModalResultYesToAll;

inline constexpr int kCentred = -1;

// How LocalizedMessageDlg and TDialogEx describe their box (no I/O; what the tests read).
struct TMessageBoxOptions {
  std::string Text;
  TMsgDlgType DlgType = TMsgDlgType::Warning;
  TMsgDlgButtons Buttons;
  std::string Caption;
  std::string DefaultButton;
  const TLangMessages* Messages = nullptr;
  int HelpContext = 0;
  std::string HelpFile;
  int Left = kCentred;
  int Top = kCentred;
  bool StayOnTop = true;
  bool FocusDefault = true;
  std::string CheckBoxCaption;
};
platform::MessageBoxRequest BuildMessageBox(const TMessageBoxOptions& options);

// Shows a box through the current dialog provider and returns its modal result
// (OK 1, Cancel 2, Abort 3, Retry 4, Ignore 5, Yes 6, No 7). Only a button whose name equals
// defaultButton exactly ("Yes", "No", "OK", ...) becomes the default button.
int LocalizedMessageDlg(const std::string& text, TMsgDlgType dlgType, TMsgDlgButtons buttons,
                        const std::string& caption, const std::string& defaultButton,
                        const TLangMessages* messages, int helpContext = 0);
int LocalizedMessageDlg(const std::string& text, TMsgDlgType dlgType, TMsgDlgButtons buttons,
                        const std::string& caption, const std::string& defaultButton,
                        const TLangMessages* messages, int helpContext, int left, int top,
                        const std::string& helpFile);

// One question, with an optional check box whose state is read from Checked after Execute.
class TDialogEx {
 public:
  explicit TDialogEx(const TLangMessages* messages = nullptr) : Messages(messages) {}
  int Execute();

  const TLangMessages* Messages;
  std::string Text;
  TMsgDlgType DlgType = TMsgDlgType::Warning;
  TMsgDlgButtons Buttons;
  int HelpContext = 0;
  std::string HelpFile;
  std::string Caption;
  std::string DefaultButton;
  std::string CheckBoxCaption;
  bool Checked = false;
  bool StayOnTop = false;
  int Left = kCentred;
  int Top = kCentred;
};

// The system's text for an error code of TExecAndWaitThread or RunAndWait.
std::string SysErrorMessage(uint32_t code);

// Starts an engine and watches it on its own thread. Fill the fields, Resume(), wait for Started
// (WaitForStart), read ErrorCode. Terminate() ends the process (SIGTERM to its group, SIGKILL
// after StopTimeout); Terminated() is also true once the process has ended by itself or could
// not be started. Destroying the watcher ends a process that still runs.
class TExecAndWaitThread {
 public:
  TExecAndWaitThread();
  ~TExecAndWaitThread();
  TExecAndWaitThread(const TExecAndWaitThread&) = delete;
  TExecAndWaitThread& operator=(const TExecAndWaitThread&) = delete;

  // Runs the body; does nothing while a run is still going.
  void Resume();
  // Ends the program: SIGTERM to its group, SIGKILL once StopTimeout has passed.
  void Terminate();
  // SIGTERM to the program alone, and it is watched on: the polite request of an engine whose
  // own way to shut down is that signal. Terminate still follows if it does not end.
  void AskToEnd();
  bool Terminated() const { return terminated_.load(); }
  // True once the body has returned (process ended and reaped, or start failed).
  bool Finished() const { return finished_.load(); }
  void WaitForStart() const;
  void WaitFor();

  std::string FileName;
  std::string Parameters;
  // 0 hidden: the program's output goes nowhere; otherwise it shares our terminal.
  uint16_t ShowWindow = 0;
  std::string WorkingDir;
  std::chrono::milliseconds StopTimeout = platform::ChildProcess::kDefaultStopTimeout;
  // Set for a database or application server: should the program end without stopping it, it
  // gets SIGTERM instead of SIGKILL, and its note lets the next start stop it (EngineRecords.h).
  std::optional<platform::EngineRegistration> Engine;
  // Set for an engine that writes its errors to its output streams (a Java server): they are
  // read while it runs and the last KeptOutputBytes kept for RecentOutput.
  bool KeepOutput = false;
  static constexpr size_t KeptOutputBytes = 16384;
  // What the program wrote to its output and error streams, the last bytes only.
  std::string RecentOutput() const;

  // How the program ended, once Finished (nothing when it never started).
  std::optional<platform::ExitStatus> EndStatus() const;

  // Written by the body, read by the owner after Started.
  std::atomic<uint32_t> ErrorCode{0};
  std::atomic<bool> Started{false};
  std::atomic<pid_t> ProcessHandle{0};

 private:
  void Execute();
  // Returns true when a termination request ended the wait.
  bool WaitForExitOrTermination(platform::ChildProcess& child);

  // Adds to the kept output, of which the last KeptOutputBytes stay.
  void Keep(std::string_view data);

  std::thread thread_;
  std::atomic<bool> terminated_{false};
  std::atomic<bool> askedToEnd_{false};
  std::atomic<bool> finished_{false};
  std::optional<platform::ExitStatus> endStatus_;  // written before finished_ is set
  platform::WakeUp wake_;
  mutable std::mutex outputMutex_;
  std::string output_;
};

inline constexpr uint32_t kWaitInfinite = 0xFFFFFFFF;

// Runs program with parameters in the program's folder and waits up to timeoutMs for it to end.
// Returns 0 once started (also when it is still running after the wait; it is left running, and
// outlives the program), else the error code of the failed start.
uint32_t RunAndWait(const std::string& program, const std::string& parameters, uint16_t showWindow, uint32_t timeoutMs);

}  // namespace quorvel
