#pragma once
// Runs one CGI program per request: the CGI/1.1 environment, the program started directly (never
// through a shell) with its standard streams on pipes, the request body on its input (a large one
// streamed from the client as the program reads it), its output streamed into the response, and a
// time-out after which its whole process group is stopped.
//
// One runner serves every connection thread; its settings are made before the server starts and
// only read afterwards. What differs per request comes in the request object (TWebRequest: the
// script as the dispatcher resolved it, PATH_INFO, the URL before rewriting) and the command (the
// interpreter's folder).
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/uCGIEnvironment.h"
#include "web/uCGIProcessExchange.h"

namespace quorvel {

namespace platform {
class ChildProcess;
class TcpConnection;
}
class TCGIResponseStream;
class TQuorvelAliasHandler;
class TQuorvelHTTPRequestInfo;
class TQuorvelHTTPResponseInfo;
class TQuorvelHTTPServer;
struct TWebRequest;

// The program and its arguments, each argument exactly as the program receives it.
struct TCGICommand {
  std::string Program;
  std::vector<std::string> Arguments;
  // PHPRC: the folder of the interpreter that runs the script; empty for a stand-alone program.
  std::string PHPIniPath;
};

// A [CGI<n>] interpreter: Params are split into arguments with the C runtime rules first, then
// every "%s" inside an argument is replaced by the script's path, so the path stays one argument
// whatever characters its name holds. The interpreter is the program as written (surrounding
// double quotes dropped).
TCGICommand InterpreterCommand(std::string_view interpreter, std::string_view params, std::string_view scriptPath);
// A stand-alone CGI program, run with no arguments.
TCGICommand ProgramCommand(std::string_view programPath);
// A whole command line ("program args ..."), split with the C runtime rules.
TCGICommand CommandFromLine(std::string_view commandLine);

// Level 1 main events, 2 details; text begins with the client's address.
using TCGILogEvent = std::function<void(uint8_t level, const std::string& text)>;

class TidCGIRunner {
 public:
  static constexpr int kDefaultTimeOut = 5000;
  static constexpr std::string_view kDefaultTimeOutMsg =
      "<html><body><h1><center>Process was terminated.</body></html>";
  static constexpr std::string_view kDefaultErrorMsg = "<html><body><h1><center>Internal Server Error</body></html>";
  static constexpr std::string_view kDefaultServerAdmin = "webmaster@localhost";
  // The answer to a program whose answer cannot be one (an interim status, a broken protocol).
  static constexpr int kBadGateway = 502;
  static constexpr std::string_view kBadGatewayMsg = "<html><body><h1><center>Bad Gateway</body></html>";
  // After the time-out: SIGTERM to the process group, SIGKILL after this.
  static constexpr std::chrono::milliseconds kStopGracePeriod{1000};

  TQuorvelHTTPServer* Server = nullptr;  // SERVER_SOFTWARE; its path mapper finds the script's letter case
  // DOCUMENT_ROOT (absolute, without final "/"), and the folder a script is looked up below when
  // the request names no resolved file.
  std::string DocumentRoot;
  int TimeOut = kDefaultTimeOut;         // ms the program may run; negative: no limit
  std::string TimeOutMsg{kDefaultTimeOutMsg};
  std::string ErrorMsg{kDefaultErrorMsg};
  std::string ServerAdmin{kDefaultServerAdmin};
  std::function<void()> BeforeExecute;
  std::function<void()> AfterExecute;
  bool PHPSupport = true;
  TQuorvelAliasHandler* AliasHandler = nullptr;
  TCGILogEvent OnLog;

  // name=value entries added to every program's environment; a repeated name is ignored.
  void SetCustomEnvList(const std::vector<std::pair<std::string, std::string>>& entries);
  const TCGIVariableList& CustomEnvList() const { return customEnvList_; }

  // Runs the program for the request and answers it. The script is web.Resolved.Path (empty: the
  // alias handler, else DocumentRoot + Document finds it), PATH_INFO web.Resolved.PathInfo, the
  // URL before rewriting web.OriginalURL. The response is written on the connection
  // (streamed when long), or, when the program cannot give one (it cannot be started, runs past
  // the time-out before its header is complete, or ends without a header), it is left as a 500
  // page for the request loop to write; a header with no final status (1xx) leaves a 502.
  // Returns the body's length. Throws platform::NetError when the client goes away while the
  // answer is written (the program is stopped first), and std::system_error when the process has
  // no descriptors left for the pipes.
  int64_t Execute(const TCGICommand& command, TWebRequest& web) const;
  int64_t Execute(std::string_view commandLine, TWebRequest& web) const;

  // What a program run for the request is given, through a pipe or a FastCGI connection alike:
  // the script's path, and the environment ("NAME=value": the request's variables, then the
  // program's environment without names a request sets).
  std::string ScriptFileNameFor(const TWebRequest& web) const;
  std::vector<std::string> EnvironmentFor(const TWebRequest& web, const TCGICommand& command,
                                          const std::string& scriptPath) const;
  // What the program wrote to its standard error, a log line each.
  void LogErrorOutput(const std::string& errorOutput, bool truncated, const std::string& ip,
                      const std::string& scriptPath) const;
  void Log(uint8_t level, const std::string& text) const;

 private:
  void AnswerOutcome(TCGIProcessExchange::TOutcome outcome, platform::ChildProcess& child, TCGIResponseStream& stream,
                     TQuorvelHTTPResponseInfo& response, const std::string& ip, const std::string& scriptPath) const;
  void AwaitEnd(platform::ChildProcess& child, bool exited, std::optional<std::chrono::steady_clock::time_point> deadline,
                const std::string& ip, const std::string& scriptPath) const;
  void LogTimeOut(const std::string& ip, const std::string& scriptPath) const;

  TCGIVariableList customEnvList_;
};

// Around one run of a program: BeforeExecute now, AfterExecute however the run ends (its own
// failure never replaces the request's outcome).
class TCGIRunObservers {
 public:
  explicit TCGIRunObservers(const TidCGIRunner& runner);
  ~TCGIRunObservers();
  TCGIRunObservers(const TCGIRunObservers&) = delete;
  TCGIRunObservers& operator=(const TCGIRunObservers&) = delete;

 private:
  const std::function<void()>& after_;
};

// The moment a run of timeOutMs ends (none for a negative time-out).
std::optional<std::chrono::steady_clock::time_point> CGIDeadlineAfter(int timeOutMs);

// The answer when a program gives none: 500 (or responseNo) with the page as its HTML body,
// nothing else kept.
void SetCGIErrorPage(TQuorvelHTTPResponseInfo& response, const std::string& page, int responseNo = 500);
// The program as it is started: "\" read as "/", a Windows program name found under its Linux
// name, a bare name looked up in PATH.
std::string ResolveCGIProgram(std::string_view program);

}  // namespace quorvel
