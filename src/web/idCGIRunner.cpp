/*
 * Runs one CGI request from start to finish. Execute resolves the script path and the program,
 * builds the environment, starts the child on pipes and hands the child, the request-body feed and
 * the response stream to TCGIProcessExchange, which moves data until the output ends, the header
 * fails or the deadline passes. AnswerOutcome turns that outcome into a streamed answer or an
 * error page, AwaitEnd lets the program finish within its remaining time, and its standard error
 * text is logged last. TChildGuard and TCGIRunObservers hold the cleanup that must happen even
 * when a step throws.
 */
#include "web/idCGIRunner.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>

#include "platform/ChildProcess.h"
#include "platform/CommandLine.h"
#include "platform/Format.h"
#include "platform/Paths.h"
#include "platform/ProcessEnvironment.h"
#include "platform/Strings.h"
#include "platform/TcpConnection.h"
#include "web/uCGIInputFeed.h"
#include "web/uCGIOutputParser.h"
#include "web/uCGIProcessExchange.h"
#include "web/uCGIResponseStream.h"
#include "web/uQuorvelAliasHandler.h"
#include "web/uQuorvelHTTPRequestInfo.h"
#include "web/uQuorvelHTTPResponseInfo.h"
#include "web/uQuorvelHTTPServer.h"
#include "web/uRemoteHostName.h"
#include "web/uWebRequest.h"

namespace quorvel {
namespace {

constexpr uint8_t kMainEvents = 1;
constexpr uint8_t kDetails = 2;

// The program is never left running when Execute returns or throws.
class TChildGuard {
 public:
  // Holds only a reference, so it is declared after the child it guards; it is destroyed first and
  // stops a program still running when Execute is left by an exception.
  explicit TChildGuard(platform::ChildProcess& child) : child_(child) {}
  ~TChildGuard() {
    if (child_.Active()) child_.Stop(TidCGIRunner::kStopGracePeriod);
  }
  TChildGuard(const TChildGuard&) = delete;
  TChildGuard& operator=(const TChildGuard&) = delete;

 private:
  platform::ChildProcess& child_;
};

// EMFILE means this process has no descriptors left, ENFILE that the system-wide table is full;
// either way no pipes can be made, whatever program is run.
bool IsOutOfDescriptors(int error) { return error == EMFILE || error == ENFILE; }

// Trims, then drops one pair of double quotes only when both ends carry one; a value with a quote
// at one end only is kept whole.
std::string Unquoted(std::string_view text) {
  std::string trimmed = Trim(text);
  if (trimmed.size() >= 2 && trimmed.front() == '"' && trimmed.back() == '"')
    return trimmed.substr(1, trimmed.size() - 2);
  return trimmed;
}

}  // namespace

// Zero gives a deadline that has already arrived; only a negative value means no limit.
std::optional<std::chrono::steady_clock::time_point> CGIDeadlineAfter(int timeOutMs) {
  if (timeOutMs < 0) return std::nullopt;
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(timeOutMs);
}

// after_ refers to the runner's own AfterExecute, so the runner must outlive this object. A
// BeforeExecute that throws leaves the constructor, so the destructor, and with it AfterExecute,
// never runs for that request.
TCGIRunObservers::TCGIRunObservers(const TidCGIRunner& runner) : after_(runner.AfterExecute) {
  if (runner.BeforeExecute) runner.BeforeExecute();
}

TCGIRunObservers::~TCGIRunObservers() {
  if (!after_) return;
  try {
    after_();
  } catch (...) {
    // An observer's failure must not replace the request's own outcome.
  }
}

// Splitting before substitution keeps a path with spaces whole: params "-f %s" with the script
// "/srv/a b.php" give the two arguments "-f" and "/srv/a b.php".
TCGICommand InterpreterCommand(std::string_view interpreter, std::string_view params, std::string_view scriptPath) {
  TCGICommand command{Unquoted(interpreter), platform::SplitArguments(Trim(params))};
  for (std::string& argument : command.Arguments) argument = ReplaceAll(argument, "%s", scriptPath);
  return command;
}

TCGICommand ProgramCommand(std::string_view programPath) { return TCGICommand{std::string(programPath), {}}; }

TCGICommand CommandFromLine(std::string_view commandLine) {
  std::vector<std::string> argv = platform::SplitCommandLine(commandLine);
  // An empty or blank line gives a command with an empty program and no arguments.
  if (argv.empty()) return {};
  TCGICommand command{std::move(argv.front()), {}};
  command.Arguments.assign(std::make_move_iterator(argv.begin() + 1), std::make_move_iterator(argv.end()));
  return command;
}

std::string ResolveCGIProgram(std::string_view program) {
  const std::string native = platform::ToNativePath(program);
  // A name without "/" after conversion is searched in PATH and kept unchanged when not found; one
  // with "/" goes through ResolveProgram.
  if (native.find('/') == std::string::npos) {
    const std::string found = platform::SearchProgramInPath(native);
    return found.empty() ? native : found;
  }
  return platform::ResolveProgram(native);
}

void SetCGIErrorPage(TQuorvelHTTPResponseInfo& response, const std::string& page, int responseNo) {
  // Everything the program may already have set, its stream, redirect, headers and cookies, is
  // cleared so none of it goes out with the error page.
  response.SetResponseNo(responseNo);
  response.ContentType = "text/html";
  response.ContentText = page;
  response.ContentLength = static_cast<int64_t>(page.size());
  response.ContentStream.reset();
  response.Location.clear();
  response.CustomHeaders.Clear();
  response.Cookies.clear();
}

void TidCGIRunner::SetCustomEnvList(const std::vector<std::pair<std::string, std::string>>& entries) {
  // The whole list is replaced; among entries the first occurrence of a name wins, so (A,1),(A,2)
  // keeps A=1.
  customEnvList_.clear();
  for (const auto& entry : entries) {
    const bool known = std::any_of(customEnvList_.begin(), customEnvList_.end(),
                                   [&](const TCGIVariable& present) { return present.first == entry.first; });
    if (!known) customEnvList_.push_back(entry);
  }
}

void TidCGIRunner::Log(uint8_t level, const std::string& text) const {
  // With no handler set the text is dropped.
  if (!OnLog) return;
  try {
    OnLog(level, text);
  } catch (...) {
    // A failing log must not change the answer.
  }
}

std::string TidCGIRunner::ScriptFileNameFor(const TWebRequest& web) const {
  if (!web.Resolved.Path.empty()) return web.Resolved.Path;
  const TQuorvelHTTPRequestInfo& request = web.Request;
  const std::string& documentRoot = DocumentRoot;
  if (AliasHandler != nullptr) {
    // Resolve works on copies, so a failed or empty alias resolution leaves the request and
    // DocumentRoot untouched for the steps below.
    std::string path = request.Document;
    std::string root = documentRoot;
    if (AliasHandler->Resolve(path, root) && !path.empty()) return path;
  }
  if (Server != nullptr) {
    if (auto mapped = Server->PathMapper.Map(documentRoot, request.Document)) return *mapped;
  }
  // The last resort is made absolute with no check that the file exists.
  return platform::MakeAbsolute(documentRoot + "/" + request.Document);
}

std::vector<std::string> TidCGIRunner::EnvironmentFor(const TWebRequest& web, const TCGICommand& command,
                                                      const std::string& scriptPath) const {
  const platform::TcpConnection& connection = web.Connection;
  const TQuorvelHTTPRequestInfo& request = web.Request;
  TCGIEnvironmentInput input;
  input.Request = &request;
  if (Server != nullptr) input.ServerSoftware = Server->ServerSoftware;
  if (Server != nullptr) input.Secure = Server->IsSecure;
  input.LocalIP = connection.LocalIP();
  input.LocalPort = connection.LocalPort();
  input.RemoteHost = TRemoteHostNames::Shared().Lookup(request.RemoteIP);
  input.PathInfo = web.Resolved.PathInfo;
  input.DocumentRoot = DocumentRoot;
  input.ScriptFileName = scriptPath;
  input.ServerAdmin = ServerAdmin;
  input.PHPSupport = PHPSupport;
  input.PHPIniPath = command.PHPIniPath;
  input.OriginalURL = web.OriginalURL;
  input.CustomEnvList = customEnvList_;
  // The program's environment is read once and passed to both builders.
  input.ProgramEnvironment = platform::ProcessEnvironment::Instance().Entries();
  return BuildCGIEnvironmentBlock(BuildCGIVariables(input), input.ProgramEnvironment);
}

void TidCGIRunner::AnswerOutcome(TCGIProcessExchange::TOutcome outcome, platform::ChildProcess& child, TCGIResponseStream& stream,
                                 TQuorvelHTTPResponseInfo& response, const std::string& ip,
                                 const std::string& scriptPath) const {
  switch (outcome) {
    case TCGIProcessExchange::TOutcome::OutputEnded:
      // Finish reports false when the output ended before a complete header, so nothing was sent
      // yet and a 500 page can still take its place.
      if (!stream.Finish()) {
        Log(kMainEvents, Format("%s CGI program ended without a response header: %s", {ip, scriptPath}));
        SetCGIErrorPage(response, ErrorMsg);
      }
      return;
    case TCGIProcessExchange::TOutcome::HeaderTooLarge:
      // Nothing it writes can become a response any more.
      Log(kMainEvents, Format("%s CGI response header too large: %s", {ip, scriptPath}));
      // Stopped at once rather than left to the deadline, since its output is of no use now.
      child.Stop(kStopGracePeriod);
      SetCGIErrorPage(response, ErrorMsg);
      return;
    case TCGIProcessExchange::TOutcome::HeaderRefused:
      // The client must get a final answer, and this program gives none.
      Log(kMainEvents, Format("%s CGI response header refused (%s): %s",
                              {ip, std::string(CGIHeaderErrorText(stream.HeaderError())), scriptPath}));
      child.Stop(kStopGracePeriod);
      SetCGIErrorPage(response, std::string(kBadGatewayMsg), kBadGateway);
      return;
    case TCGIProcessExchange::TOutcome::TimedOut:
      LogTimeOut(ip, scriptPath);
      child.Stop(kStopGracePeriod);
      // Once the header is on the wire the status cannot change, so the stream is abandoned;
      // before that the client gets the time-out page as a 500.
      if (stream.HeaderWritten()) {
        stream.Abandon();
      } else {
        SetCGIErrorPage(response, TimeOutMsg);
      }
      return;
  }
}

void TidCGIRunner::AwaitEnd(platform::ChildProcess& child, bool exited,
                            std::optional<std::chrono::steady_clock::time_point> deadline, const std::string& ip,
                            const std::string& scriptPath) const {
  // A program that closed its output but goes on running gets what is left of its time.
  if (child.Active() && !exited) {
    // The wait gets the time left until the deadline, rounded up so that 0.4 ms left waits 1 ms
    // instead of 0, and never less than zero; left stays empty when there is no deadline.
    std::optional<std::chrono::milliseconds> left;
    if (deadline) {
      left = std::max(std::chrono::milliseconds(0),
                      std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now()));
    }
    // Still running at the deadline: logged and stopped like a time-out during the exchange.
    if (!child.Wait(left)) {
      LogTimeOut(ip, scriptPath);
      child.Stop(kStopGracePeriod);
    }
  }
  // A last Wait, given no limit, runs on every path, after a Stop as well.
  child.Wait();
}

void TidCGIRunner::LogTimeOut(const std::string& ip, const std::string& scriptPath) const {
  Log(kMainEvents,
      Format("%s CGI program stopped after the time-out of %d ms: %s", {ip, std::to_string(TimeOut), scriptPath}));
}

void TidCGIRunner::LogErrorOutput(const std::string& errorOutput, bool truncated, const std::string& ip,
                                  const std::string& scriptPath) const {
  // Each non-blank line of the error text becomes one detail entry with trailing whitespace
  // removed; only the truncation entry names the script.
  for (const std::string& line : SplitString(errorOutput, '\n')) {
    const std::string text = TrimRight(line);
    if (!text.empty()) Log(kDetails, Format("%s CGI error output: %s", {ip, text}));
  }
  if (truncated) Log(kDetails, Format("%s CGI error output truncated: %s", {ip, scriptPath}));
}

int64_t TidCGIRunner::Execute(std::string_view commandLine, TWebRequest& web) const {
  // The line is split with CommandFromLine, so no PHPIniPath is set this way.
  return Execute(CommandFromLine(commandLine), web);
}

// The steps run in this order so each guard is in place before what it cleans up: the observers
// before anything can throw, the child guard right after a successful start, and the deadline
// after the start so starting up does not count against TimeOut.
int64_t TidCGIRunner::Execute(const TCGICommand& command, TWebRequest& web) const {
  platform::TcpConnection& connection = web.Connection;
  TQuorvelHTTPResponseInfo& response = web.Response;
  const TQuorvelHTTPRequestInfo& request = web.Request;
  // 1. Observers.
  TCGIRunObservers observers(*this);
  const std::string& ip = web.ClientAddress;

  // 2. The script, its folder and the environment.
  const std::string scriptPath = ScriptFileNameFor(web);
  platform::ChildProcessOptions options;
  options.program = ResolveCGIProgram(command.Program);
  options.arguments = command.Arguments;
  options.environment = EnvironmentFor(web, command, scriptPath);
  // The script's folder becomes the working folder, so paths relative to the script's folder
  // resolve there.
  options.workingFolder = platform::FolderOf(scriptPath);
  options.input = platform::StreamMode::Pipe;
  options.output = platform::StreamMode::Pipe;
  options.error = platform::StreamMode::Pipe;

  // 3. The program, with its own pipes and process group.
  platform::ChildProcess child;
  // Start returns zero on success, else an error number. Running out of descriptors goes to the
  // caller as std::system_error; any other start error is logged and answered with TimeOutMsg as a
  // 500 page, whose length is returned.
  if (const int error = child.Start(options)) {
    if (IsOutOfDescriptors(error))
      throw std::system_error(error, std::generic_category(), "Cannot create the pipes of a CGI program");
    Log(kMainEvents, Format("%s CGI program cannot be started: %s (%s)",
                            {ip, options.program, platform::ProcessErrorText(error)}));
    SetCGIErrorPage(response, TimeOutMsg);
    return response.ContentLength;
  }
  TChildGuard childGuard(child);
  const auto deadline = CGIDeadlineAfter(TimeOut);

  // 4. Body in, output out, until the output ends or the time is up.
  TCGIResponseStream stream(connection, response, request);
  TCGIInputFeed input(request);
  TCGIProcessExchange exchange(child, input, stream, deadline);
  // Its outcome alone decides the answer below.
  const TCGIProcessExchange::TOutcome outcome = exchange.Run();

  // 5. The answer, 6. the program's end, 7. what it said on its standard error.
  AnswerOutcome(outcome, child, stream, response, ip, scriptPath);
  AwaitEnd(child, exchange.ChildExited(), exchange.Deadline(), ip, scriptPath);
  // Collected after AwaitEnd, so what the program wrote to standard error up to its end is logged
  // as well.
  exchange.CollectRemainingErrorOutput();
  LogErrorOutput(exchange.ErrorOutput(), exchange.ErrorOutputTruncated(), ip, scriptPath);
  // A streamed answer returns the body bytes sent; otherwise the length of the page left in
  // response for the request loop.
  return stream.HeaderWritten() ? stream.BodyBytes() : response.ContentLength;
}

}  // namespace quorvel
