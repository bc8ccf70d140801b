/*
 * Implements the helpers that the Java-run engine services share. Environment changes go through
 * the process-wide ProcessEnvironment instance, so they reach only children started after the
 * call. PublishVariable also writes the owner's variable table. The two waits poll:
 * WaitUntilListening checks whether the engine has ended before it checks the port on each round.
 * RunStopCommand runs a program to its end under a time-out of at least one second.
 */
#include "services/engines/uJavaEngine.h"

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "config/uLangMessages.h"
#include "platform/CommandLine.h"
#include "platform/Folders.h"
#include "platform/Format.h"
#include "platform/ProcessEnvironment.h"
#include "platform/ProgramRun.h"
#include "platform/Strings.h"
#include "services/core/uFreePort.h"
#include "services/core/uQuorvelService.h"

namespace quorvel {
namespace {

// Debian's link to the default Java installation.
constexpr const char* kDefaultJavaHome = "/usr/lib/jvm/default-java";
constexpr std::chrono::milliseconds kPollInterval{50};

// Falls back to the key itself when there is no message table or the key has no text, so the
// question shown is never blank.
std::string MessageOr(const TQuorvelService& service, const std::string& key) {
  std::string text = service.Messages ? service.Messages->GetMessage(key) : "";
  return text.empty() ? key : text;
}

}  // namespace

std::string JavaHomeOr(const std::string& home) {
  // A given home wins. Otherwise the Debian link is used, then the folder two levels above the
  // resolved java on PATH. Any failure along the way still yields the Debian path, so the result
  // is never empty.
  if (!home.empty()) return home;
  std::error_code error;
  if (std::filesystem::exists(kDefaultJavaHome, error)) return kDefaultJavaHome;
  // The installation of the java on PATH: /usr/lib/jvm/X/bin/java -> /usr/lib/jvm/X.
  std::string onPath = platform::SearchProgramInPath("java");
  if (onPath.empty()) return kDefaultJavaHome;
  std::filesystem::path real = std::filesystem::canonical(onPath, error);
  return error ? kDefaultJavaHome : real.parent_path().parent_path().string();
}

std::string JavaProgramIn(const std::string& home) {
  // For "/opt/jdk//" the loop leaves "/opt/jdk", giving "/opt/jdk/bin/java". A lone "/" is kept,
  // giving "//bin/java".
  std::string folder = home;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder + "/bin/java";
}

void SetChildEnvironment(const std::string& name, const std::string& value) {
  platform::ProcessEnvironment::Instance().Set(name, value);
}

void PrependToList(const std::string& variable, const std::string& folder) {
  auto& environment = platform::ProcessEnvironment::Instance();
  std::string previous = environment.Get(variable).value_or("");
  // Only the first entry is compared, so a folder further down the list is added again in front:
  // PATH "/a:/b" with "/b" becomes "/b:/a:/b".
  if (folder.empty() || previous == folder || previous.starts_with(folder + ":")) return;
  environment.Set(variable, previous.empty() ? folder : folder + ":" + previous);
}

void PublishVariable(TQuorvelService& service, const std::string& name, const std::string& value) {
  for (const char* prefix : {"QUORVEL_", "PRODUCT_"}) {
    service.Owner.Variables.Set(prefix + name, value);
    SetChildEnvironment(prefix + name, value);
  }
}

std::string EngineOutputTail(const TExecAndWaitThread& engine, size_t lines) {
  std::vector<std::string> all;
  for (const std::string& line : SplitString(engine.RecentOutput(), '\n'))
    if (!Trim(line).empty()) all.push_back(Trim(line));
  std::string text;
  for (size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i)
    text += (text.empty() ? "" : "\r\n") + all[i];
  return text;
}

TListenWait WaitUntilListening(TQuorvelService& service, const TExecAndWaitThread& engine, const std::string& address,
                               int port, int periodMs, bool ask, const std::string& messageKey) {
  // A negative period counts as 0, so the deadline is now: after one engine and port check the
  // wait gives up or asks.
  const auto period = std::chrono::milliseconds(std::max(periodMs, 0));
  auto deadline = std::chrono::steady_clock::now() + period;
  for (;;) {
    if (engine.Terminated()) return TListenWait::EngineEnded;
    if (IsPortInUse(address, port)) return TListenWait::Listening;
    if (std::chrono::steady_clock::now() >= deadline) {
      if (!ask) return TListenWait::GaveUp;
      int answer = LocalizedMessageDlg(MessageOr(service, messageKey), TMsgDlgType::Confirmation,
                                       {TMsgDlgBtn::Yes, TMsgDlgBtn::No}, "", "Yes", service.Messages);
      if (answer == kModalResultNo) return TListenWait::GaveUp;
      // Each Yes grants a full new period, counted from the moment of the answer.
      deadline = std::chrono::steady_clock::now() + period;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

TStopCommandResult RunStopCommand(const std::string& program, const std::string& parameters,
                                  const std::string& workingFolder, int timeoutMs) {
  platform::ChildProcessOptions options;
  options.program = program;
  options.arguments = platform::SplitArguments(parameters);
  options.workingFolder = workingFolder;
  // The time-out never goes below one second.
  platform::ProgramRunResult result = platform::RunProgram(options, std::chrono::milliseconds(std::max(timeoutMs, 1000)));
  // NotLaunched is set only when the program could not start. Any other end, including a time-out,
  // comes back as a Failure with the program's trimmed output appended.
  if (result.startError != 0) return {true, program + ": " + platform::ProcessErrorText(result.startError)};
  if (result.status && result.status->exited && result.status->code == 0) return {};
  std::string output = Trim(result.output);
  return {false, Format("%s %s%s", {program, platform::DescribeProgramEnd(result), output.empty() ? "" : ":\r\n" + output})};
}

}  // namespace quorvel
