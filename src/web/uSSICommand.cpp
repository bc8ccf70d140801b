/*
 * Runs an SSI exec command as a child process and collects its standard output within a time limit
 * and an output cap. RunSSICommand starts the child and makes the output pipe non-blocking. It
 * then polls the pipe together with the child's process descriptor until the child ends or the
 * deadline passes, draining the pipe through DrainPipe whenever it is readable. SSICommandText
 * turns the result into the text the directive prints.
 */
#include "web/uSSICommand.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <vector>

#include "platform/ChildProcess.h"
#include "platform/CommandLine.h"
#include "platform/TimeLocale.h"

namespace quorvel {
namespace {

constexpr size_t kReadChunkBytes = 64 * 1024;

// Reads what the pipe holds now; false once it reached its end.
bool DrainPipe(int fd, std::string& output, size_t maxBytes) {
  std::array<char, kReadChunkBytes> chunk{};
  for (;;) {
    const ssize_t got = ::read(fd, chunk.data(), chunk.size());
    if (got > 0) {
      // Reading goes on after the cap is reached, discarding the bytes, so a child writing more
      // than maxBytes is not left blocked on a full pipe.
      const size_t room = maxBytes - std::min(maxBytes, output.size());
      output.append(chunk.data(), std::min(room, static_cast<size_t>(got)));
      continue;
    }
    // True only when the pipe is empty for now (EAGAIN); end of file and any other read error
    // return false, which the caller treats as the pipe being finished.
    if (got == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

}  // namespace

TSSICommandResult RunSSICommand(const std::string& commandLine, const TSSICommandLimits& limits) {
  TSSICommandResult result;
  const std::vector<std::string> argv = platform::SplitCommandLine(commandLine);
  const std::string program = argv.empty() ? std::string() : platform::SearchProgramInPath(argv.front());
  // An empty command line, or a program not found in PATH, is reported as ENOENT without starting
  // anything.
  if (program.empty()) {
    result.StartError = ENOENT;
    return result;
  }

  platform::ChildProcessOptions options;
  options.program = program;
  options.argv0 = argv.front();
  options.arguments.assign(argv.begin() + 1, argv.end());
  options.input = platform::StreamMode::Null;
  options.output = platform::StreamMode::Pipe;
  options.error = platform::StreamMode::Null;
  platform::ChildProcess child;
  result.StartError = child.Start(options);
  if (result.StartError != 0) return result;
  result.Started = true;

  // Non-blocking, so DrainPipe stops at EAGAIN instead of waiting for data a still-running child
  // has not written.
  const int output = child.Output().Get();
  ::fcntl(output, F_SETFL, ::fcntl(output, F_GETFL) | O_NONBLOCK);
  const auto deadline = std::chrono::steady_clock::now() + limits.TimeLimit;
  // The process descriptor becomes readable when the child exits, so one poll waits for output and
  // for the child's end together.
  std::array<pollfd, 2> watched{pollfd{output, POLLIN, 0}, pollfd{child.PidFd(), POLLIN, 0}};
  bool ended = false;
  while (!ended) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The remaining time is truncated to whole milliseconds, so less than 1 ms left counts as the
    // deadline passed; the poll timeout is clamped to the int range.
    if (left.count() <= 0) break;
    const int ready = ::poll(watched.data(), watched.size(), static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX)));
    // A poll failure other than EINTR leaves the loop with ended still false, so it takes the same
    // stop path as a timeout.
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    // A negative fd makes poll ignore that entry, so after end of file only the child descriptor
    // is watched.
    if (watched[0].revents != 0 && !DrainPipe(output, result.Output, limits.MaxOutputBytes)) watched[0].fd = -1;
    ended = watched[1].revents != 0;
  }

  if (ended) {
    // What the program wrote before it ended; a background child still holding the pipe is not waited for.
    if (watched[0].fd >= 0) DrainPipe(output, result.Output, limits.MaxOutputBytes);
    child.Wait();
  } else {
    // Whatever output was gathered so far stays in result.Output.
    result.TimedOut = true;
    child.Stop(limits.StopGrace);
  }
  return result;
}

std::string SSICommandText(const TSSICommandResult& result) {
  // A started command prints its output, even a partial one after a timeout.
  if (result.Started) return result.Output;
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  return platform::TimeLocale::Session().LongTime(local) + " " + platform::ProcessErrorText(result.StartError);
}

}  // namespace quorvel
