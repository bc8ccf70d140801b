#pragma once
// Administrator rights and running programs under another account, for the installer and
// installed-engine services: whether the user is an administrator (IsUserAdmin), asking for the
// account to use (AskAdminCredentials, the run-as form), running a program under it at once
// (RunProgramAsUser) or watched by a thread (TRunAsThread), and the installed services.
//
// Passwords: a password is kept only until the start that needs it has happened. TRunAsThread
// wipes its Password field once its start is over; RunProgramAsUser wipes its own copy; the
// TAdminAuthData a service keeps is wiped by Clear(), which its owner calls when it no longer
// needs the account. A password is never logged, never put in a file, on a command line or in an
// environment: it is typed into the run-as tool's terminal (platform/RunAs.h).
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "platform/UniqueFd.h"

namespace quorvel {

class TLangMessages;

struct TAdminAuthData {
  std::string UserName;
  std::string Password;
  std::string Domain;
  bool Entered = false;  // the user confirmed the form

  TAdminAuthData() = default;
  ~TAdminAuthData() { Clear(); }
  TAdminAuthData(const TAdminAuthData&) = delete;
  TAdminAuthData& operator=(const TAdminAuthData&) = delete;
  // Empties every field; the password's bytes are overwritten first.
  void Clear();
};

// Effective uid 0, or a member of the sudo group whom sudo lets act without asking.
bool IsUserAdmin();

// Starts program with parameters (a Windows-style argument text) in the program's folder;
// with wait, until it ends. 0 once started, else the errno of the failed start.
uint32_t RunProgram(const std::string& program, const std::string& parameters, uint16_t showWindow, bool wait);

// Runs program as user through sudo (or su), answering its password question with password.
// domain is not used on this system (accounts are the machine's own). With wait, until the
// program ends. 0 once started, else the code of the failure (platform/RunAs.h).
uint32_t RunProgramAsUser(const std::string& user, const std::string& domain, const std::string& password, bool wait,
                          uint16_t showWindow, const std::string& parameters, const std::string& program);

// Runs "true" as the account and waits: 0 when the account and password are good.
uint32_t TestCredentials(const std::string& user, const std::string& domain, const std::string& password);

// Whether the account may be used here at all: 0 when it exists, ENOENT when it does not.
uint32_t CheckLogon(const std::string& user, const std::string& domain, const std::string& password);

// Shows the run-as form through the current dialog provider (headless: nobody to ask, so it is
// logged and counts as cancelled). messageKey, when given, replaces the form's message. Returns
// true when the user confirmed with OK and the account was accepted (authData filled); wrong
// credentials show "runas_invalid_auth_data" and ask again.
bool AskAdminCredentials(TAdminAuthData& authData, const TLangMessages* messages, const std::string& messageKey = "");

// Service kinds and states of ListServices, kept for the callers' sake: every service unit is
// listed, whatever they ask.
inline constexpr uint32_t kServiceWin32 = 0x30;
inline constexpr uint32_t kServiceStateAll = 3;

// Adds the name of every systemd service unit ("mariadb" for mariadb.service) to list; leaves it
// unchanged when systemd cannot be asked. machine must be empty (this machine).
void ListServices(const std::string& machine, uint32_t serviceType, uint32_t serviceState, std::vector<std::string>& list);

// Runs one program under another account, watched on its own thread, as TExecAndWaitThread does
// for the current user. Fill the fields, Resume(), WaitForStart(), read ErrorCode. Terminate()
// ends the program (the run-as tool's terminal is hung up, which the tool passes on);
// Terminated() is also true once it has ended by itself or could not be started. With UserName,
// Password and Domain all empty the program runs as the current user, exactly as
// TExecAndWaitThread runs it.
class TRunAsThread {
 public:
  TRunAsThread();
  ~TRunAsThread();
  TRunAsThread(const TRunAsThread&) = delete;
  TRunAsThread& operator=(const TRunAsThread&) = delete;

  void Resume();
  void Terminate();
  bool Terminated() const { return terminated_.load(); }
  bool Finished() const { return finished_.load(); }
  void WaitForStart() const;
  void WaitFor();

  std::string FileName;
  std::string Parameters;
  uint16_t ShowWindow = 1;
  std::string UserName;
  std::string Password;  // wiped by the thread once the start is over
  std::string Domain;

  std::atomic<uint32_t> ErrorCode{0};
  std::atomic<bool> Started{false};
  std::atomic<pid_t> ProcessHandle{0};

  // Why the start failed, in the run-as tool's words (empty after a good start).
  std::string FailureReason() const;

 private:
  void Execute();
  void ExecuteAsCurrentUser();
  void MarkStarted(uint32_t error, pid_t pid);
  bool WaitForExitOrTermination(int pidFd);

  std::thread thread_;
  std::atomic<bool> terminated_{false};
  std::atomic<bool> finished_{false};
  platform::UniqueFd wake_;
  std::string failure_;  // written by the thread before Started
};

}  // namespace quorvel
