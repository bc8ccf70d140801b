/*
 * Starts programs for the installer and engine services, either as the current user or under
 * another account through the platform run-as tool, and drives the run-as form that asks which
 * account to use. The free functions build the launch options, with a cleaned environment for
 * other accounts, and then start, wait for or detach the child. AskAdminCredentials loops over the
 * form and checks each answer with TestCredentials and CheckLogon before filling TAdminAuthData.
 * TRunAsThread starts one program on a worker thread and publishes the start result through
 * Started. It then waits on the child's pid descriptor and on an eventfd that Terminate writes to.
 */
#include "services/core/uRunAs.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <thread>

#include "config/uLangMessages.h"
#include "platform/AdminRights.h"
#include "platform/ChildProcess.h"
#include "platform/CommandLine.h"
#include "platform/Dialogs.h"
#include "platform/Folders.h"
#include "platform/Format.h"
#include "platform/Paths.h"
#include "platform/PrivateFile.h"
#include "platform/ProcessEnvironment.h"
#include "platform/RunAs.h"
#include "platform/Strings.h"
#include "platform/SystemServices.h"
#include "services/core/uQuorvelUtily.h"

namespace quorvel {
namespace {

// A copy of a password that is wiped however the scope is left.
class PasswordCopy {
 public:
  explicit PasswordCopy(const std::string& text) : text_(text) {}
  ~PasswordCopy() { platform::WipeString(text_); }
  PasswordCopy(const PasswordCopy&) = delete;
  PasswordCopy& operator=(const PasswordCopy&) = delete;
  // Hands out the held string itself, so Start reads this copy and no further copy is made here.
  std::string& Text() { return text_; }

 private:
  std::string text_;
};

// Folders whose programs and libraries an elevated child must never pick up through PATH: the
// program's own folder and the project's (the medium).
std::vector<std::string> UntrustedFolders() {
  // The program folder always comes first. QUORVEL_PATH is added only when it is set and
  // non-empty, so an unset or empty variable adds no entry.
  std::vector<std::string> folders{platform::ProgramFolder()};
  if (std::optional<std::string> project = platform::ProcessEnvironment::Instance().Get("QUORVEL_PATH")) {
    if (!project->empty()) folders.push_back(*project);
  }
  return folders;
}

std::vector<std::string> CleanEnvironment() {
  // A fresh snapshot is taken on each call, so the child gets the environment as it is at this
  // start.
  return platform::CleanRunAsEnvironment(platform::ProcessEnvironment::Instance().Snapshot(), UntrustedFolders());
}

// The program and its arguments from "program" + parameters, the program found in the cleaned
// PATH when it is given without a folder.
platform::RunAsOptions RunAsOptionsFor(const std::string& user, const std::string& program, const std::string& parameters) {
  platform::RunAsOptions options;
  options.user = user;
  options.environment = CleanEnvironment();
  // The program is quoted and put in front so that the split keeps a path with spaces as one word.
  // That first word is then dropped. Example: program "/opt/my tool" with parameters -a "b c"
  // gives the arguments -a and b c.
  std::vector<std::string> argv = platform::SplitCommandLine("\"" + program + "\" " + parameters);
  options.arguments.assign(argv.begin() + 1, argv.end());
  options.program = program;
  // A bare name is looked up in the PATH of the cleaned environment, which is the one the child
  // will get, not in this process's PATH. A name containing a slash is used as given.
  if (program.find('/') == std::string::npos) {
    for (const std::string& entry : options.environment) {
      // rfind at position 0 matches only a PATH= prefix, not a variable such as MANPATH.
      if (entry.rfind("PATH=", 0) == 0) options.program = platform::SearchProgram(program, entry.substr(5));
    }
  }
  return options;
}

platform::ChildProcessOptions CurrentUserOptions(const std::string& program, const std::string& parameters,
                                                 uint16_t showWindow, const std::string& workingFolder) {
  std::vector<std::string> argv = platform::SplitCommandLine("\"" + program + "\" " + parameters);
  platform::ChildProcessOptions options;
  // Unlike the run-as path, this looks in this process's PATH. When nothing is found, the name is
  // passed on as written.
  options.program = platform::SearchProgramInPath(program);
  if (options.program.empty()) options.program = program;
  options.arguments.assign(argv.begin() + 1, argv.end());
  options.workingFolder = workingFolder;
  // With showWindow 0 the child's stdout and stderr go to the null device. Any other value keeps
  // the ChildProcessOptions defaults.
  if (showWindow == 0) {
    options.output = platform::StreamMode::Null;
    options.error = platform::StreamMode::Null;
  }
  return options;
}

std::string Message(const TLangMessages* messages, const std::string& key) {
  // Without a message table the key itself becomes the text, so the form still shows something.
  return messages ? messages->GetMessage(key) : key;
}

void ShowFormError(const TLangMessages* messages, const std::string& text) {
  LocalizedMessageDlg(text, TMsgDlgType::Error, {TMsgDlgBtn::OK}, "", "OK", messages);
}

}  // namespace

void TAdminAuthData::Clear() {
  platform::WipeString(Password);
  UserName.clear();
  Domain.clear();
  Entered = false;
}

bool IsUserAdmin() { return platform::HasAdminRights(); }

uint32_t RunProgram(const std::string& program, const std::string& parameters, uint16_t showWindow, bool wait) {
  // The working folder is taken from program as written. The child is started with the
  // OutlivesProgram lifetime.
  platform::ChildProcessOptions options = CurrentUserOptions(program, parameters, showWindow, platform::FolderOf(program));
  options.lifetime = platform::ChildLifetime::OutlivesProgram;
  platform::ChildProcess child;
  int error = child.Start(options);
  // A return of 0 only means the start succeeded, not that the program did. Without wait the child
  // is detached rather than waited for.
  if (error != 0) return static_cast<uint32_t>(error);
  if (wait) {
    child.Wait();
  } else {
    child.Detach();
  }
  return 0;
}

uint32_t RunProgramAsUser(const std::string& user, const std::string&, const std::string& password, bool wait,
                          uint16_t, const std::string& parameters, const std::string& program) {
  platform::RunAsOptions options = RunAsOptionsFor(user, program, parameters);
  // The process is on the heap so that, without wait, ownership can move into a detached thread
  // that lives on after this call returns.
  auto process = std::make_unique<platform::RunAsProcess>();
  // This copy is wiped whichever way the function returns. The caller's password string is left
  // untouched.
  PasswordCopy secret(password);
  int error = process->Start(options, secret.Text());
  if (error != 0) return static_cast<uint32_t>(error);
  if (wait) {
    process->Wait();
  } else {
    // Someone must take the program's terminal output and reap the tool when it ends.
    std::thread([owned = std::move(process)] { owned->Wait(); }).detach();
  }
  return 0;
}

uint32_t TestCredentials(const std::string& user, const std::string&, const std::string& password) {
  // "true" exits 0 whatever it is given. A zero exit through the run-as tool therefore shows only
  // that the account and password were accepted.
  std::string truePath = platform::FindSystemProgram("true");
  if (truePath.empty()) return ENOENT;
  platform::RunAsOptions options;
  options.user = user;
  options.program = truePath;
  options.environment = CleanEnvironment();
  platform::RunAsProcess process;
  PasswordCopy secret(password);
  int error = process.Start(options, secret.Text());
  if (error != 0) return static_cast<uint32_t>(error);
  std::optional<platform::ExitStatus> status = process.Wait();
  // A start error is returned as it is. A run that cannot be waited for, ends by a signal or exits
  // non-zero counts as kRunAsNotAllowed.
  return status && status->exited && status->code == 0 ? 0 : platform::kRunAsNotAllowed;
}

uint32_t CheckLogon(const std::string& user, const std::string&, const std::string&) {
  // Only the account's existence is checked here. The domain and password are ignored.
  return platform::AccountExists(user) ? 0 : ENOENT;
}

bool AskAdminCredentials(TAdminAuthData& authData, const TLangMessages* messages, const std::string& messageKey) {
  // 1. An empty record and the form's texts; the account is shown as "machine\user".
  authData.Clear();
  const std::string currentUser = platform::CurrentUserName();
  const std::string account = Trim(platform::MachineName() + "\\" + currentUser);
  platform::RunAsFormRequest request;
  request.caption = Message(messages, "runas_form_title");
  request.message = Format(Message(messages, "runas_form_message"), {account});
  // 2. The caller's own explanation replaces the general one.
  if (!messageKey.empty()) request.message = Message(messages, messageKey);
  request.currentUserOption = Format(Message(messages, "runas_form_option_runascurrentuser"), {account});
  request.otherUserOption = Message(messages, "runas_form_option_runas");
  request.userNameLabel = Message(messages, "runas_form_username");
  request.passwordLabel = Message(messages, "runas_form_password");
  request.domainLabel = Message(messages, "runas_form_domain");
  request.okCaption = Message(messages, "ok");
  request.cancelCaption = Message(messages, "cancel");
  // 3. The form opens with this account and machine filled in.
  request.userName = currentUser;
  request.domain = platform::MachineName();

  std::shared_ptr<platform::DialogProvider> provider = platform::CurrentDialogProvider();
  for (;;) {
    // An empty answer ends the loop with false. authData stays as Clear left it.
    std::optional<platform::RunAsFormAnswer> answer = provider->AskRunAs(request);
    if (!answer) return false;
    PasswordCopy password(answer->password);
    // The answer's own password string is wiped at once. The copy is then wiped at the end of each
    // pass, so a retry holds no old password.
    platform::WipeString(answer->password);
    // 4. OK is accepted only for an account that works; otherwise the form comes back with what
    // was typed, except the password.
    request.userName = answer->userName;
    request.domain = answer->domain;
    if (answer->runAsOther) {
      // Wrong credentials get their own message here. CheckLogon runs only after an accepted
      // login, and it only checks that the account exists.
      if (TestCredentials(answer->userName, answer->domain, password.Text()) != 0) {
        ShowFormError(messages, Message(messages, "runas_invalid_auth_data"));
        continue;
      }
      if (uint32_t logon = CheckLogon(answer->userName, answer->domain, password.Text()); logon != 0) {
        ShowFormError(messages, Format(Message(messages, "runas_invalid_privileges"), {SysErrorMessage(logon)}));
        continue;
      }
    } else if (!IsUserAdmin()) {
      ShowFormError(messages, Trim(Format(Message(messages, "runas_invalid_privileges"), {""})));
      continue;
    }
    // 5. The account to use; the current user needs none.
    if (answer->runAsOther) {
      authData.UserName = answer->userName;
      authData.Password = password.Text();
      authData.Domain = answer->domain;
    }
    authData.Entered = true;
    return true;
  }
}

void ListServices(const std::string& machine, uint32_t, uint32_t, std::vector<std::string>& list) {
  if (!machine.empty()) return;  // other machines are not asked
  // When systemd cannot be listed, list is left as it was. Otherwise names are appended to
  // whatever list already holds.
  std::optional<std::vector<platform::ServiceUnit>> units = platform::ListServiceUnits();
  if (!units) return;
  for (const platform::ServiceUnit& unit : *units) list.push_back(unit.name);
}

// The eventfd is nonblocking so that Resume can drain it without waiting. It counts Terminate
// writes until they are read.
TRunAsThread::TRunAsThread() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

TRunAsThread::~TRunAsThread() {
  // Terminate comes before the join, so a thread watching a running program stops it instead of
  // keeping the destructor waiting for the program to end.
  Terminate();
  WaitFor();
  platform::WipeString(Password);
}

void TRunAsThread::Resume() {
  if (thread_.joinable()) {
    // While a previous run is still going, Resume does nothing. A finished run is joined, and its
    // terminated flag and pending wake count are reset so that the new run does not see the old
    // Terminate.
    if (!finished_) return;
    thread_.join();
    terminated_ = false;
    uint64_t pending = 0;
    [[maybe_unused]] ssize_t drained = ::read(wake_.Get(), &pending, sizeof pending);
  }
  // Both flags are reset before the thread starts, so WaitForStart waits for this run's start and
  // not the previous one's.
  finished_ = false;
  Started = false;
  thread_ = std::thread([this] { Execute(); });
}

void TRunAsThread::Terminate() {
  // The flag is set before the write, because the woken poll loop checks terminated_ first.
  terminated_ = true;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t written = ::write(wake_.Get(), &one, sizeof one);
}

void TRunAsThread::WaitForStart() const {
  if (!thread_.joinable()) return;
  // Blocks until MarkStarted sets Started and notifies. It returns at once when no thread was ever
  // started.
  Started.wait(false);
}

void TRunAsThread::WaitFor() {
  if (thread_.joinable()) thread_.join();
}

// failure_ is read only once Started is true, because the thread writes it before MarkStarted.
std::string TRunAsThread::FailureReason() const { return Started ? failure_ : std::string(); }

void TRunAsThread::MarkStarted(uint32_t error, pid_t pid) {
  ErrorCode = error;
  // On a failed start ProcessHandle is 0, so callers never see the pid of a process that did not
  // start.
  ProcessHandle = error == 0 ? pid : 0;
  Started = true;
  Started.notify_all();
}

// Returns true when Terminate was called, and the caller must then stop the child. Returns false
// when pidFd becomes readable, which marks the child's exit. poll has no timeout, and EINTR simply
// loops.
bool TRunAsThread::WaitForExitOrTermination(int pidFd) {
  for (;;) {
    if (terminated_) return true;
    std::array<pollfd, 2> entries{{{pidFd, POLLIN, 0}, {wake_.Get(), POLLIN, 0}}};
    int ready = ::poll(entries.data(), entries.size(), -1);
    if (ready < 0 && errno != EINTR) return terminated_;
    if (entries[0].revents != 0) return false;
  }
}

void TRunAsThread::Execute() {
  Started = false;
  ProcessHandle = 0;
  failure_.clear();
  // All three account fields empty selects the current-user path.
  if (UserName.empty() && Password.empty() && Domain.empty()) {
    ExecuteAsCurrentUser();
    return;
  }
  platform::RunAsProcess process;
  {
    platform::RunAsOptions options = RunAsOptionsFor(UserName, FileName, Parameters);
    int error = process.Start(options, Password);  // wipes Password
    failure_ = process.FailureReason();
    // failure_ is set before this call, so FailureReason sees it as soon as Started is true.
    MarkStarted(static_cast<uint32_t>(error), process.Pid());
    if (error != 0) {
      // A failed start marks the run terminated and finished, so Terminated() is true and a later
      // Resume can start again.
      terminated_ = true;
      finished_ = true;
      return;
    }
  }
  // Stop runs only after a Terminate. Wait then reaps the child in either case.
  if (WaitForExitOrTermination(process.PidFd())) process.Stop();
  process.Wait();
  terminated_ = true;
  finished_ = true;
}

void TRunAsThread::ExecuteAsCurrentUser() {
  platform::ChildProcess child;
  int error = child.Start(CurrentUserOptions(FileName, Parameters, ShowWindow, platform::FolderOf(FileName)));
  MarkStarted(static_cast<uint32_t>(error), child.Pid());
  // After a failed start there is no pid descriptor to watch, so only Wait runs.
  if (error == 0 && WaitForExitOrTermination(child.PidFd())) child.Stop();
  child.Wait();
  terminated_ = true;
  finished_ = true;
}

}  // namespace quorvel
